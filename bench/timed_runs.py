# SPDX-License-Identifier: MIT
"""Whole runs of a command for the benchmark scripts: standard output to
/dev/null, standard input from a file or /dev/null, wall time in seconds."""

import os
import sys
import time

_devnull = os.open(os.devnull, os.O_RDWR)


def request_file(work, kind, count):
    """A file of count request lines of one kind, in the directory work."""
    path = os.path.join(work, f"{kind}-requests-{count}")
    with open(path, "w") as f:
        f.write(f"{kind}\n" * count)
    return path


def spawn(argv, stdin_path=None):
    """Runs argv to its end; returns the seconds it took."""
    stdin = os.open(stdin_path, os.O_RDONLY) if stdin_path else _devnull
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, _devnull, 1)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if stdin_path:
        os.close(stdin)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed")
    return elapsed


def syscalls(work, argv, stdin_path=None):
    """The system calls of one whole run of argv (strace -c -f), its report
    kept in the directory work."""
    report = os.path.join(work, "strace")
    spawn(["/usr/bin/strace", "-c", "-f", "-o", report, *argv], stdin_path)
    with open(report) as f:
        for line in f:
            words = line.split()
            if words and words[-1] == "total":
                return int(words[3])
    return 0
