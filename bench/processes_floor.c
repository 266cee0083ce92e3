// SPDX-License-Identifier: MIT
/* The floor of one steady-state processes request: list the proc root and
 * open, read and close each process's stat file once, into one fixed buffer,
 * and nothing else. One short line is written per request, as the reader
 * writes its closing line.
 * Usage: processes_floor N [proc-root] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[4096];

static int allDigits(const char* name) {
  if (*name == '\0') return 0;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return 0;
  return 1;
}

static void request(const char* procRoot) {
  char path[512];
  DIR* dir = opendir(procRoot);
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (!allDigits(entry->d_name)) continue;
    snprintf(path, sizeof path, "%s/%s/stat", procRoot, entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = '\0';
    close(fd);
  }
  closedir(dir);
  static const char line[] = "snapshot-end\tprocesses\n";
  if (write(1, line, sizeof line - 1) < 0) exit(1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s N [proc-root]\n", argv[0]);
    return 2;
  }
  long n = atol(argv[1]);
  const char* procRoot = argc > 2 ? argv[2] : "/proc";
  for (long i = 0; i < n; ++i) request(procRoot);
  return 0;
}
