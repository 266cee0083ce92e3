// SPDX-License-Identifier: MIT
// Preloaded by bench/scale.py for the mounts dimension: a directory tree on
// one file system reports one file-system identifier for every directory, so
// a synthetic mount table of distinct file systems needs distinct ones. The
// real statvfs call is made; only f_fsid is replaced, by a number that counts
// the calls (the program measures each mount once), so that the stand-in
// costs next to nothing beside the program's own work.
//
//   cc -O2 -shared -fPIC -o statvfs_ids.so bench/statvfs_ids.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/statvfs.h>

int statvfs(const char* path, struct statvfs* info) {
  static int (*real)(const char*, struct statvfs*);
  if (real == 0) real = (int (*)(const char*, struct statvfs*))dlsym(RTLD_NEXT, "statvfs");
  int result = real(path, info);
  static unsigned long calls;
  if (result == 0) info->f_fsid = ++calls;
  return result;
}
