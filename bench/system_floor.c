// SPDX-License-Identifier: MIT
/* The floor of one steady-state system request in a reader: the reads and
 * calls the reader makes after its first request, and nothing else. The
 * kernel files are opened at their first read and read again with pread from
 * offset 0: once for a file of one record (uptime, loadavg, stat, the
 * pressure files, a disk's stat), until a read returns nothing for vmstat and
 * net/dev (the kernel hands their records over a page at a time). A pressure
 * file that cannot be opened is tried again at every request, as the reader
 * does. The block class is listed at every request and each entry checked as
 * the reader checks it (loop, RAM and compressed-RAM names skipped, then a
 * "partition" and a "device/uevent" lookup); a disk's stat file is held by
 * name, its path looked up once more before each read (a disk's name can
 * pass to another disk). The mount table is opened, checked to be a regular file and read
 * with getmntent_r; the root path and each mount of an accepted type that is
 * not excluded and not a bind mount get one statvfs call. One short line is
 * written per request.
 * Usage: system_floor N [proc-root [sys-root [root-path]]] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define PATH_ROOM 1024
#define MAX_HELD 256

static char buffer[256 * 1024];
static const char* procRoot = "/proc";
static const char* sysRoot = "/sys";
static const char* rootPath = "/";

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

/* Bytes read, or -1; records: read until a read returns nothing. */
static long readHeld(const char* path, int records) {
  int fd = heldFd(path);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer + total, sizeof buffer - (size_t)total, total);
    if (got <= 0) break;
    total += got;
    if (!records && (size_t)got < sizeof buffer - (size_t)(total - got)) break;
  }
  return total;
}

static int exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

static int startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static void disks(void) {
  char dir[PATH_ROOM], path[PATH_ROOM];
  snprintf(dir, sizeof dir, "%s/class/block", sysRoot);
  DIR* d = opendir(dir);
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d))) {
    const char* n = e->d_name;
    if (n[0] == '.' || startsWith(n, "loop") || startsWith(n, "ram") || startsWith(n, "zram"))
      continue;
    snprintf(path, sizeof path, "%s/%s/partition", dir, n);
    if (exists(path)) continue;
    snprintf(path, sizeof path, "%s/%s/device/uevent", dir, n);
    if (!exists(path)) continue;
    snprintf(path, sizeof path, "%s/%s/stat", dir, n);
    exists(path); /* the reader checks that the name still names the disk held */
    readHeld(path, 0);
  }
  closedir(d);
}

static const char* const acceptedTypes[] = {
    "ext2", "ext3",     "ext4",    "xfs",  "btrfs", "f2fs",  "bcachefs", "zfs",     "zfs3",
    "nilfs2", "jfs",    "reiserfs", "reiser4", "vfat", "msdos", "exfat", "ntfs", "ntfs3",
    "fuseblk", "ufs", "erofs"};

static int accepted(const struct mntent* m) {
  const char* dir = m->mnt_dir;
  int known = 0;
  for (size_t i = 0; i < sizeof acceptedTypes / sizeof *acceptedTypes; ++i)
    known |= strcmp(m->mnt_type, acceptedTypes[i]) == 0;
  if (!known || dir[0] == '\0' || strcmp(dir, "/") == 0) return 0;
  if (startsWith(dir, "/boot") || startsWith(dir, "/efi") || startsWith(dir, "/snap") ||
      startsWith(dir, "/proc") || startsWith(dir, "/sys") || startsWith(dir, "/dev") ||
      (startsWith(dir, "/run") && !startsWith(dir, "/run/media/")))
    return 0;
  return hasmntopt(m, "bind") == NULL;
}

static unsigned long mounts(void) {
  struct statvfs info;
  unsigned long inodes = 0;
  if (statvfs(rootPath, &info) == 0) inodes += info.f_files;
  char path[PATH_ROOM];
  snprintf(path, sizeof path, "%s/mounts", procRoot);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return inodes;
  struct stat st;
  FILE* table = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : NULL;
  if (!table) {
    close(fd);
    return inodes;
  }
  static char line[64 * 1024];
  struct mntent m;
  while (getmntent_r(table, &m, line, sizeof line) != NULL) {
    if (accepted(&m) && statvfs(m.mnt_dir, &info) == 0) inodes += info.f_files;
  }
  endmntent(table);
  return inodes;
}

static void request(void) {
  static const char* const single[] = {"uptime", "loadavg", "stat"};
  static const char* const pressure[] = {"cpu", "memory", "io", "irq"};
  char path[PATH_ROOM];
  for (size_t i = 0; i < sizeof single / sizeof *single; ++i) {
    snprintf(path, sizeof path, "%s/%s", procRoot, single[i]);
    readHeld(path, 0);
  }
  snprintf(path, sizeof path, "%s/vmstat", procRoot);
  readHeld(path, 1);
  for (size_t i = 0; i < sizeof pressure / sizeof *pressure; ++i) {
    snprintf(path, sizeof path, "%s/pressure/%s", procRoot, pressure[i]);
    readHeld(path, 0);
  }
  snprintf(path, sizeof path, "%s/net/dev", procRoot);
  readHeld(path, 1);
  disks();
  char line[64];
  int length = snprintf(line, sizeof line, "snapshot-end\tsystem\t%lu\n", mounts());
  if (write(1, line, (size_t)length) < 0) exit(1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s N [proc-root [sys-root [root-path]]]\n", argv[0]);
    return 2;
  }
  long n = atol(argv[1]);
  if (argc > 2) procRoot = argv[2];
  if (argc > 3) sysRoot = argv[3];
  if (argc > 4) rootPath = argv[4];
  for (long i = 0; i < n; ++i) request();
  return 0;
}
