// SPDX-License-Identifier: MIT
/* The floor of one steady-state resources request: exactly the reads the
 * reader makes after its first request, and nothing else. Each file is opened,
 * read whole into a fixed buffer and closed; per network interface (taken
 * afresh from net/dev each time) it reads operstate and tests device/uevent.
 * The disks and cpufreq policies are found once at start, as the reader does.
 * One short line is written per request, as the reader writes its answer.
 * With "held", the floor of a reader that keeps these files open: each is
 * opened at its first read and read again with pread from offset 0, once for
 * a file of one record and until a read returns nothing for net/route and
 * net/dev (the kernel may hand their records over a page at a time); the
 * operstate files are held per interface name.
 * Usage: resources_floor N [proc-root [sys-root [held]]]
 * Prints nothing but one line per request to standard output. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_PATHS 512
#define PATH_ROOM 512

static char buffer[64 * 1024];
static const char* procRoot = "/proc";
static const char* sysRoot = "/sys";

static int holding;

/* Held descriptors by path. */
#define MAX_HELD 1024
static char heldPaths[MAX_HELD][PATH_ROOM];
static int heldFds[MAX_HELD];
static int heldCount;

static int heldFd(const char* path) {
  for (int i = 0; i < heldCount; ++i)
    if (strcmp(heldPaths[i], path) == 0) return heldFds[i];
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0 && heldCount < MAX_HELD) {
    snprintf(heldPaths[heldCount], PATH_ROOM, "%s", path);
    heldFds[heldCount++] = fd;
  }
  return fd;
}

/* Bytes read, or -1. Reads until end of file, as the reader does; a held
 * file of one record (records == 0) with one pread. */
static long readFile(const char* path, int records) {
  if (holding) {
    int fd = heldFd(path);
    if (fd < 0) return -1;
    long total = 0;
    for (;;) {
      ssize_t got = pread(fd, buffer, sizeof buffer, total);
      if (got <= 0) break;
      total += got;
      if (!records && (size_t)got < sizeof buffer) break;
    }
    return total;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    total += got;
  }
  close(fd);
  return total;
}

static long readWhole(const char* path) {
  return readFile(path, 0);
}

static int exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

static char diskFiles[MAX_PATHS][PATH_ROOM];
static int diskFileCount;
static char policyFiles[MAX_PATHS][PATH_ROOM];
static int policyFileCount;

static int startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static void findDisks(void) {
  char dir[PATH_ROOM], probe[PATH_ROOM];
  snprintf(dir, sizeof dir, "%s/class/block", sysRoot);
  DIR* d = opendir(dir);
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d)) && diskFileCount + 2 <= MAX_PATHS) {
    const char* n = e->d_name;
    if (n[0] == '.' || startsWith(n, "loop") || startsWith(n, "ram") || startsWith(n, "zram"))
      continue;
    snprintf(probe, sizeof probe, "%s/%s/partition", dir, n);
    if (exists(probe)) continue;
    snprintf(probe, sizeof probe, "%s/%s/device/uevent", dir, n);
    if (!exists(probe)) continue;
    snprintf(diskFiles[diskFileCount++], PATH_ROOM, "%s/%s/dev", dir, n);
    snprintf(diskFiles[diskFileCount++], PATH_ROOM, "%s/%s/stat", dir, n);
  }
  closedir(d);
}

static void findPolicies(void) {
  char dir[PATH_ROOM];
  snprintf(dir, sizeof dir, "%s/devices/system/cpu/cpufreq", sysRoot);
  DIR* d = opendir(dir);
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d)) && policyFileCount < MAX_PATHS) {
    if (!startsWith(e->d_name, "policy")) continue;
    snprintf(policyFiles[policyFileCount], PATH_ROOM, "%s/%s/scaling_cur_freq", dir, e->d_name);
    if (exists(policyFiles[policyFileCount])) ++policyFileCount;
  }
  closedir(d);
}

/* The interface names of net/dev (after its two heading lines), lo left out. */
static int interfaceNames(char names[][64], int room) {
  char path[PATH_ROOM];
  snprintf(path, sizeof path, "%s/net/dev", procRoot);
  long size = readFile(path, 1);
  if (size <= 0) return 0;
  if ((size_t)size >= sizeof buffer) size = sizeof buffer - 1;
  buffer[size] = '\0';
  int count = 0, line = 0;
  for (char* p = buffer; *p && count < room; ++line) {
    char* end = strchr(p, '\n');
    if (end) *end = '\0';
    char* colon = strchr(p, ':');
    if (line >= 2 && colon) {
      while (*p == ' ') ++p;
      size_t length = (size_t)(colon - p);
      if (length > 0 && length < 64 && !(length == 2 && strncmp(p, "lo", 2) == 0)) {
        memcpy(names[count], p, length);
        names[count++][length] = '\0';
      }
    }
    if (!end) break;
    p = end + 1;
  }
  return count;
}

static void request(void) {
  static const char* const counters[] = {"uptime", "stat", "meminfo", "loadavg", "net/route"};
  char path[PATH_ROOM];
  for (size_t i = 0; i < sizeof counters / sizeof *counters; ++i) {
    snprintf(path, sizeof path, "%s/%s", procRoot, counters[i]);
    readFile(path, strcmp(counters[i], "net/route") == 0);
  }
  char names[64][64];
  int count = interfaceNames(names, 64);
  for (int i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/class/net/%s/operstate", sysRoot, names[i]);
    readWhole(path);
    snprintf(path, sizeof path, "%s/class/net/%s/device/uevent", sysRoot, names[i]);
    exists(path);
  }
  for (int i = 0; i < diskFileCount; ++i) readWhole(diskFiles[i]);
  int policiesRead = 0;
  for (int i = 0; i < policyFileCount; ++i) policiesRead += readWhole(policyFiles[i]) > 0;
  if (policiesRead == 0) {
    snprintf(path, sizeof path, "%s/cpuinfo", procRoot);
    readFile(path, 1);
  }
  static const char line[] = "snapshot-end\tresources\n";
  if (write(1, line, sizeof line - 1) < 0) exit(1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s N [proc-root] [sys-root]\n", argv[0]);
    return 2;
  }
  long n = atol(argv[1]);
  if (argc > 2) procRoot = argv[2];
  if (argc > 3) sysRoot = argv[3];
  holding = argc > 4 && strcmp(argv[4], "held") == 0;
  findDisks();
  findPolicies();
  for (long i = 0; i < n; ++i) request();
  return 0;
}
