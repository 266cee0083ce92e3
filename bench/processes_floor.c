// SPDX-License-Identifier: MIT
/* The floor of one steady-state processes request: list the proc root and
 * open, read and close each process's stat file once, into one fixed buffer,
 * and nothing else. One short line is written per request, as the reader
 * writes its closing line.
 * With a cap, the floor of a reader that holds the stat files: the first
 * request opens each and keeps up to cap of them open (the soft descriptor
 * limit raised to the hard one at start), and every request reads a held
 * file with one pread from offset 0; files beyond the cap are opened, read
 * and closed as above.
 * Either way, each request also opens, reads and closes the status file of
 * the processes whose turn it is (request number plus process ID a multiple
 * of 20), as the reader reads each process's user again once in twenty
 * requests.
 * Usage: processes_floor N [proc-root [cap]] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static char buffer[4096];
static long cap;       /* 0: nothing held */
static long held;      /* descriptors held */
static int* heldFds;   /* by process ID; 0 when none */
static long pidLimit;

static int allDigits(const char* name) {
  if (*name == '\0') return 0;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return 0;
  return 1;
}

static void readStat(const char* procRoot, const char* name, long pid) {
  char path[512];
  if (cap > 0 && pid < pidLimit && heldFds[pid] > 0) {
    if (pread(heldFds[pid], buffer, sizeof buffer, 0) < 0) buffer[0] = '\0';
    return;
  }
  snprintf(path, sizeof path, "%s/%s/stat", procRoot, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = '\0';
  if (held < cap && pid < pidLimit) {
    heldFds[pid] = fd;
    ++held;
    return;
  }
  close(fd);
}

static void readStatus(const char* procRoot, const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s/status", procRoot, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = '\0';
  close(fd);
}

static void request(const char* procRoot, long number) {
  DIR* dir = opendir(procRoot);
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (!allDigits(entry->d_name)) continue;
    long pid = atol(entry->d_name);
    readStat(procRoot, entry->d_name, pid);
    if ((number + pid) % 20 == 0) readStatus(procRoot, entry->d_name);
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
  cap = argc > 3 ? atol(argv[3]) : 0;
  if (cap > 0) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    pidLimit = 4194304; /* the kernel's largest pid_max */
    heldFds = calloc((size_t)pidLimit, sizeof *heldFds);
    if (!heldFds) return 1;
  }
  for (long i = 1; i <= n; ++i) request(procRoot, i);
  return 0;
}
