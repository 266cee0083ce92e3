// SPDX-License-Identifier: MIT
// The floor of CPU discovery: for each cpuN below <sys root>/devices/system/cpu
// the system calls the discovery cannot do without (the topology directory's
// status; the online, core_id, cluster_cpus_list, cpuinfo_max_freq and
// cpu_capacity files; one listing of the cache directory with each index's
// level file and the type and shared_cpu_list files of the unified level-2
// and level-3 caches), each file opened relative to the CPU root and read
// once, and nothing else.
//
//   cpus_floor <sys root>
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[4096];

static long readAt(int dir, const char* path) {
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  long got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got > 0 && buffer[got - 1] == '\n') --got;
  buffer[got > 0 ? got : 0] = '\0';
  return got;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  char path[4096];
  snprintf(path, sizeof path, "%s/devices/system/cpu", argv[1]);
  DIR* root = opendir(path);
  if (root == NULL) return 1;
  const int rootFd = dirfd(root);
  long bytes = 0;
  struct dirent* entry;
  while ((entry = readdir(root)) != NULL) {
    if (strncmp(entry->d_name, "cpu", 3) != 0 || entry->d_name[3] < '0' || entry->d_name[3] > '9')
      continue;
    const char* cpu = entry->d_name;
    struct stat info;
    snprintf(path, sizeof path, "%s/topology", cpu);
    if (fstatat(rootFd, path, &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
    static const char* files[] = {"online", "topology/core_id", "topology/cluster_cpus_list",
                                  "cpufreq/cpuinfo_max_freq", "cpu_capacity"};
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; ++i) {
      snprintf(path, sizeof path, "%s/%s", cpu, files[i]);
      bytes += readAt(rootFd, path);
    }
    snprintf(path, sizeof path, "%s/cache", cpu);
    int cacheFd = openat(rootFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* cache = cacheFd < 0 ? NULL : fdopendir(cacheFd);
    if (cache == NULL) continue;
    struct dirent* index;
    while ((index = readdir(cache)) != NULL) {
      if (strncmp(index->d_name, "index", 5) != 0) continue;
      snprintf(path, sizeof path, "%s/level", index->d_name);
      bytes += readAt(cacheFd, path);
      if (strcmp(buffer, "2") != 0 && strcmp(buffer, "3") != 0) continue;
      snprintf(path, sizeof path, "%s/type", index->d_name);
      bytes += readAt(cacheFd, path);
      snprintf(path, sizeof path, "%s/shared_cpu_list", index->d_name);
      bytes += readAt(cacheFd, path);
    }
    closedir(cache);
  }
  closedir(root);
  printf("%ld\n", bytes);
  return 0;
}
