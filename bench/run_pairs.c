// SPDX-License-Identifier: MIT
/* Times two commands in turn, N pairs, each as a whole process (spawn to exit),
 * and prints the median of each and the median of the pairwise ratios A/B.
 * Usage: run_pairs N cmdA [args...] -- cmdB [args...]
 * Output of both commands goes to /dev/null. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static double run_once(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  double start = now_ns();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(2);
  }
  int status;
  waitpid(pid, &status, 0);
  double elapsed = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);
  return elapsed;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s N cmdA [args...] -- cmdB [args...]\n", argv[0]);
    return 2;
  }
  int n = atoi(argv[1]);
  char** a = argv + 2;
  char** b = NULL;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  if (b == NULL || *b == NULL || n < 1) return 2;
  double* ta = calloc((size_t)n, sizeof *ta);
  double* tb = calloc((size_t)n, sizeof *tb);
  double* ratio = calloc((size_t)n, sizeof *ratio);
  for (int i = 0; i < 10; ++i) {
    run_once(a);
    run_once(b);
  } /* warm up */
  for (int i = 0; i < n; ++i) {
    if (i % 2) {
      tb[i] = run_once(b);
      ta[i] = run_once(a);
    } else {
      ta[i] = run_once(a);
      tb[i] = run_once(b);
    }
    ratio[i] = ta[i] / tb[i];
  }
  printf("pairs: %d\nA median: %.1f us\nB median: %.1f us\nmedian ratio A/B: %.3f\n", n,
         median(ta, n) / 1e3, median(tb, n) / 1e3, median(ratio, n));
  return 0;
}
