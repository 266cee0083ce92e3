#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A cgroups request in a reader on the machine's own unified hierarchy, over
groups the benchmark makes (in slices of a hundred, below one group of its
own that the reader is pointed at) and removes afterwards, against the C
floor bench/cgroups_floor.c run side by side:

  held    the floor of a reader: each group's directory opened, listed and
          closed, and its files read with one pread on descriptors kept open
          as far as the reader's descriptor budget holds group files (the rest
          opened, read and closed), the same system calls as the reader makes
  o/r/c   the same walk with every file opened, read and closed (what a
          one-shot run does), for reference

Per-request cost = (time of N requests - time of 1 request) / (N - 1), so the
start-up and the first request (which opens the files) drop out; the runs
are interleaved and the median of the rounds is reported. Ratios are reader /
floor; "us/group" is the reader's cost per group in the answer (linear cost
keeps it flat); system calls per request from strace -c -f.

Needs root and a writable unified hierarchy (cgroup2) and strace.
Usage: bench/cgroups_reader.py [--binary PATH] [--sizes 100,3000] [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

# The files of groups a reader holds: its descriptor budget (4096) less the
# eighth kept for the files every request of a kind reads, less the uptime
# file that a cgroups request holds first.
HELD_GROUP_FILES = 4096 - 4096 // 8 - 1
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "bench"))
from timed_runs import request_file, spawn, syscalls  # noqa: E402


def cgroup2_mount():
    with open("/proc/mounts") as f:
        for line in f:
            words = line.split()
            if len(words) >= 3 and words[2] == "cgroup2":
                return words[1].replace("\\040", " ")
    return None


def make_groups(base, n):
    """n groups in slices of a hundred below base; the directories made."""
    made = []
    for i in range(n):
        slice_dir = os.path.join(base, f"s{i // 100:03d}.slice")
        if i % 100 == 0:
            os.mkdir(slice_dir)
            made.append(slice_dir)
        group = os.path.join(slice_dir, f"g{i:05d}.scope")
        os.mkdir(group)
        made.append(group)
    return made


def remove_groups(made):
    for path in reversed(made):
        try:
            os.rmdir(path)
        except FileNotFoundError:
            pass


def groups_in_answer(binary):
    out = subprocess.run([binary, "--activity-cgroups"], capture_output=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.startswith(b"cgroup\t"))


def held_descriptors(binary, base):
    reader = subprocess.Popen([binary, "--activity-reader"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    reader.stdin.write(b"cgroups\n")
    reader.stdin.flush()
    while not reader.stdout.readline().startswith(b"snapshot-end"):
        pass
    held = 0
    for fd in os.listdir(f"/proc/{reader.pid}/fd"):
        try:
            if os.readlink(f"/proc/{reader.pid}/fd/{fd}").startswith(base + "/"):
                held += 1
        except OSError:
            pass
    reader.stdin.close()
    reader.wait()
    return held


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/vantrel"))
    parser.add_argument("--sizes", default="100,3000")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if os.geteuid() != 0:
        sys.exit("needs root, to make control groups")
    mount = cgroup2_mount()
    if mount is None:
        sys.exit("no unified control-group hierarchy is mounted")
    work = tempfile.mkdtemp(prefix="vantrel-cgroups-")
    floor = os.path.join(work, "cgroups_floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(REPO, "bench/cgroups_floor.c")],
                   check=True)
    base = os.path.join(mount, f"vantrel-bench-{os.getpid()}")
    os.mkdir(base)
    os.environ["ZORVIK_SYSTEM_STATS_CGROUP_PATH"] = base
    rows = []
    made = []
    try:
        for n in (int(s) for s in args.sizes.split(",")):
            made = make_groups(base, n)
            groups = groups_in_answer(binary)
            count = max(20, min(500, 200000 // groups))
            cmds = {
                "reader": ([binary, "--activity-reader"], request_file(work, "cgroups", count),
                           [binary, "--activity-reader"], request_file(work, "cgroups", 1)),
                "held": ([floor, str(count), base, "held", str(HELD_GROUP_FILES)], None,
                         [floor, "1", base, "held", str(HELD_GROUP_FILES)], None),
                "o/r/c": ([floor, str(count), base], None, [floor, "1", base], None),
            }
            for many, many_in, one, one_in in cmds.values():
                spawn(one, one_in)  # warm the caches
            costs = {name: [] for name in cmds}
            for r in range(args.rounds):
                names = list(cmds) if r % 2 == 0 else list(reversed(cmds))
                for name in names:
                    many, many_in, one, one_in = cmds[name]
                    costs[name].append((spawn(many, many_in) - spawn(one, one_in)) / (count - 1))
            times = {name: statistics.median(c) * 1e6 for name, c in costs.items()}
            calls = {}
            for name, (many, many_in, one, one_in) in cmds.items():
                many = [a if a != str(count) else "11" for a in many]
                many_in = request_file(work, "cgroups", 11) if many_in else None
                calls[name] = (syscalls(work, many, many_in) - syscalls(work, one, one_in)) / 10
            rows.append((n, groups, count, times, calls, held_descriptors(binary, base)))
            remove_groups(made)
            made = []
            print(f"done: {n} groups", file=sys.stderr)
    finally:
        remove_groups(made)
        os.rmdir(base)
        subprocess.run(["rm", "-rf", work])

    print(f"hierarchy: {mount}; rounds: {args.rounds}; figures: median us per request")
    print(f"{'made':>6} {'groups':>6} {'N':>4} {'reader':>9} {'held':>9} {'o/r/c':>9} "
          f"{'r/held':>6} {'r/orc':>6} {'us/group':>8} {'calls r':>8} {'held':>7} {'o/r/c':>7} "
          f"{'fds':>6}")
    for n, groups, count, t, c, fds in rows:
        print(f"{n:>6} {groups:>6} {count:>4} {t['reader']:>9.0f} {t['held']:>9.0f} "
              f"{t['o/r/c']:>9.0f} {t['reader'] / t['held']:>6.2f} {t['reader'] / t['o/r/c']:>6.2f} "
              f"{t['reader'] / groups:>8.2f} {c['reader']:>8.0f} {c['held']:>7.0f} "
              f"{c['o/r/c']:>7.0f} {fds:>6}")


if __name__ == "__main__":
    main()
