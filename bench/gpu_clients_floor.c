// SPDX-License-Identifier: MIT
/* Floors for the DRM client reader, the same system calls with no other work:
 * the walk (directory listing of the proc root and of every fd directory, one
 * readlink per descriptor), and the request between walks (open, read and
 * close of every fdinfo file of a /dev/dri descriptor).
 * gpu_clients_floor <proc dir> [rounds] */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  int rounds = argc > 2 ? atoi(argv[2]) : 200;
  long links = 0;
  static char infoPaths[20000][256];
  int infoCount = 0;
  double start = now();
  for (int r = 0; r < rounds; ++r) {
    DIR* proc = opendir(argv[1]);
    if (!proc) return 1;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char path[4096];
      snprintf(path, sizeof path, "%s/%s/fd", argv[1], entry->d_name);
      DIR* fds = opendir(path);
      if (!fds) continue;
      struct dirent* fd;
      char target[4096];
      while ((fd = readdir(fds))) {
        if (fd->d_name[0] == '.') continue;
        ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
        if (length <= 0) continue;
        ++links;
        if (r == 0 && length > 9 && memcmp(target, "/dev/dri/", 9) == 0 && infoCount < 20000) {
          int size = snprintf(infoPaths[infoCount], sizeof infoPaths[0], "%s/%s/fdinfo/%s", argv[1],
                              entry->d_name, fd->d_name);
          if (size > 0 && size < (int)sizeof infoPaths[0]) ++infoCount;
        }
      }
      closedir(fds);
    }
    closedir(proc);
  }
  printf("floor walk:             %10.1f us  (%ld links per walk)\n", (now() - start) / rounds,
         links / rounds);

  char buffer[65536];
  start = now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < infoCount; ++i) {
      int file = open(infoPaths[i], O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;
      while (read(file, buffer, sizeof buffer) > 0) {
      }
      close(file);
    }
  }
  printf("floor between walks:    %10.1f us  (%d fdinfo files)\n", (now() - start) / rounds,
         infoCount);
  return 0;
}
