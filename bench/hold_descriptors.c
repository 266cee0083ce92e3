// SPDX-License-Identifier: MIT
/* Starts N processes that each hold K open descriptors (all of /dev/null) and
 * sleep until this program's standard input ends, as the many processes of a
 * desktop with browsers do; writes "ready" once all of them are there.
 * Usage: hold_descriptors N K */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void hold(int descriptors) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  for (int i = 3; i < descriptors; ++i) open("/dev/null", O_RDONLY);
  for (;;) pause();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s processes descriptors\n", argv[0]);
    return 64;
  }
  int processes = atoi(argv[1]);
  int descriptors = atoi(argv[2]);
  pid_t* children = calloc((size_t)processes, sizeof *children);
  if (!children) return 1;
  int started = 0;
  for (; started < processes; ++started) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) hold(descriptors);
    children[started] = pid;
  }
  printf("ready %d\n", started);
  fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  for (int i = 0; i < started; ++i) kill(children[i], SIGKILL);
  for (int i = 0; i < started; ++i) waitpid(children[i], NULL, 0);
  free(children);
  return started == processes ? 0 : 1;
}
