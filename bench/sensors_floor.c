// SPDX-License-Identifier: MIT
// The floor of a sensors request in a reader on a fixture tree: the system
// calls a request after the first makes, replayed from a list, and nothing
// else. Each line of the list is one step:
//   F <path>   open, one read into a 64 KiB buffer, close (the open may fail)
//   D <path>   open the directory, read its entries to the end, close
//   L <path>   readlink
// What the F steps read is copied into one output buffer, written with one
// write at the end of each request.
//
//   sensors_floor <list> <requests>
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxSteps = 4096 };

struct Step {
  char kind;
  char* path;
};

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) return 1;
  static struct Step steps[kMaxSteps];
  int count = 0;
  char line[8192];
  while (count < kMaxSteps && fgets(line, sizeof line, list) != NULL) {
    size_t length = strlen(line);
    if (length < 3) continue;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    steps[count].kind = line[0];
    steps[count].path = strdup(line + 2);
    ++count;
  }
  fclose(list);
  const long requests = atol(argv[2]);
  static char buffer[64 * 1024];
  static char out[256 * 1024];
  char target[4096];
  for (long request = 0; request < requests; ++request) {
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
      const char* path = steps[i].path;
      if (steps[i].kind == 'F') {
        int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got = read(fd, buffer, sizeof buffer);
        close(fd);
        if (got > 0 && used + (size_t)got < sizeof out) {
          memcpy(out + used, buffer, (size_t)got);
          used += (size_t)got;
        }
      } else if (steps[i].kind == 'D') {
        DIR* dir = opendir(path);
        if (dir == NULL) continue;
        while (readdir(dir) != NULL) {
        }
        closedir(dir);
      } else if (steps[i].kind == 'L') {
        if (readlink(path, target, sizeof target) < 0) continue;
      }
    }
    static const char end[] = "snapshot-end\tsensors\n";
    memcpy(out + used, end, sizeof end - 1);
    used += sizeof end - 1;
    if (write(1, out, used) < 0) return 1;
  }
  return 0;
}
