// SPDX-License-Identifier: MIT
// The floor of a storage request on the mount table: the mount table read
// with getmntent_r and one statvfs per mount, nothing else.
//
//   storage_floor <mounts file> [root path]
#include <mntent.h>
#include <stdio.h>
#include <sys/statvfs.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  struct statvfs info;
  unsigned long blocks = 0;
  if (argc > 2 && statvfs(argv[2], &info) == 0) blocks += info.f_blocks;
  FILE* table = setmntent(argv[1], "r");
  if (table == NULL) return 1;
  static char line[64 * 1024];
  struct mntent mount;
  while (getmntent_r(table, &mount, line, sizeof line) != NULL) {
    if (statvfs(mount.mnt_dir, &info) == 0) blocks += info.f_blocks;
  }
  endmntent(table);
  printf("%lu\n", blocks);
  return 0;
}
