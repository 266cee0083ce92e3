// SPDX-License-Identifier: MIT
/* The floor of one steady-state cgroups request in a reader: walk the
 * hierarchy depth first (children in byte order), and for each group open
 * its directory, list it with getdents64, read each of the group's files
 * that the listing shows, and close the directory; nothing is parsed or
 * written but one short line per request, as the reader writes its closing
 * line.
 * With "held", the first CAP files read (in the order of the walk) are kept
 * open, as the reader's descriptor budget keeps them, and read with one pread
 * from offset 0 afterwards; the rest are opened, read and closed at every
 * request. The hierarchy must not change while the floor runs: a group is
 * known by its place in the walk.
 * Usage: cgroups_floor N ROOT [held CAP] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#define FILES 11
static const char* const names[FILES] = {
    "cgroup.events", "memory.current", "memory.peak", "memory.swap.current",
    "pids.current",  "io.stat",        "cpu.pressure", "memory.pressure",
    "io.pressure",   "irq.pressure",   "cpu.stat"};

static char buffer[65536];
static char listing[32768];
static int hold;
static long cap;        /* files that may be held */
static long heldCount;
static int* heldFds;    /* FILES per group, in walk order; 0: not held */
static long groups;     /* groups with a slot */
static long slots;

static char** stack;    /* relative paths still to visit, the next one last */
static long depth, stackRoom;

static void push(char* path) {
  if (depth == stackRoom) {
    stackRoom = stackRoom ? stackRoom * 2 : 1024;
    stack = realloc(stack, (size_t)stackRoom * sizeof *stack);
    if (!stack) exit(1);
  }
  stack[depth++] = path;
}

static int byName(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static void readFile(int dirFd, const char* name, int* slot) {
  if (slot && *slot > 0) {
    if (pread(*slot, buffer, sizeof buffer, 0) < 0) buffer[0] = '\0';
    return;
  }
  int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = '\0';
  if (slot && heldCount < cap) {
    *slot = fd;
    ++heldCount;
    return;
  }
  close(fd);
}

static void request(int rootFd) {
  long index = 0;
  push(strdup(""));
  char** children = NULL;
  long childRoom = 0;
  while (depth > 0) {
    char* relative = stack[--depth];
    int dirFd = openat(rootFd, *relative ? relative : ".",
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      free(relative);
      continue;
    }
    int present[FILES] = {0};
    long count = 0;
    ssize_t filled;
    while ((filled = getdents64(dirFd, listing, sizeof listing)) > 0) {
      for (ssize_t at = 0; at < filled;) {
        struct dirent64* entry = (struct dirent64*)(listing + at);
        at += entry->d_reclen;
        if (entry->d_name[0] == '.') continue;
        if (entry->d_type == DT_DIR) {
          if (count == childRoom) {
            childRoom = childRoom ? childRoom * 2 : 64;
            children = realloc(children, (size_t)childRoom * sizeof *children);
            if (!children) exit(1);
          }
          children[count++] = strdup(entry->d_name);
          continue;
        }
        for (int i = 0; i < FILES; ++i)
          if (strcmp(entry->d_name, names[i]) == 0) present[i] = 1;
      }
    }
    if (hold && index == slots) {
      slots = slots ? slots * 2 : 1024;
      heldFds = realloc(heldFds, (size_t)slots * FILES * sizeof *heldFds);
      if (!heldFds) exit(1);
      memset(heldFds + (size_t)index * FILES, 0, (size_t)(slots - index) * FILES * sizeof *heldFds);
    }
    for (int i = 0; i < FILES; ++i)
      if (present[i]) readFile(dirFd, names[i], hold ? &heldFds[(size_t)index * FILES + i] : NULL);
    ++index;
    close(dirFd);
    qsort(children, (size_t)count, sizeof *children, byName);
    size_t prefix = strlen(relative);
    for (long c = count - 1; c >= 0; --c) {
      char* path = malloc(prefix + strlen(children[c]) + 2);
      if (!path) exit(1);
      if (prefix) {
        sprintf(path, "%s/%s", relative, children[c]);
      } else {
        strcpy(path, children[c]);
      }
      free(children[c]);
      push(path);
    }
    free(relative);
  }
  free(children);
  groups = index;
  static const char line[] = "snapshot-end\tcgroups\n";
  if (write(1, line, sizeof line - 1) < 0) exit(1);
}

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  long n = atol(argv[1]);
  hold = argc > 4 && strcmp(argv[3], "held") == 0;
  cap = hold ? atol(argv[4]) : 0;
  struct rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) == 0) {
    limits.rlim_cur = limits.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limits);
  }
  int rootFd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return 1;
  /* The reader holds the uptime file of its sample line. */
  int uptime = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  for (long i = 0; i < n; ++i) {
    if (uptime >= 0 && pread(uptime, buffer, sizeof buffer, 0) < 0) buffer[0] = '\0';
    request(rootFd);
  }
  return 0;
}
