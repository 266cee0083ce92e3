#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A reader keeps the kernel's files open and reads them again with pread.
# This measures, in one run on the real /proc and /sys, at the machine's own
# process count and with K1 and K2 sleeping processes added (default 1000 and
# 5000):
#
#  - the steady-state cost of a processes request in a reader against two C
#    floors (bench/processes_floor.c): listing /proc and opening, reading and
#    closing every stat file, and the same with the stat files held open and
#    read with one pread each (up to the 3584 files of its cap of 4096 that
#    a reader gives per-process files, the rest opened, read and closed);
#    both also open, read and close the status files of one process in
#    twenty, as the reader does;
#  - the same for a resources request (bench/resources_floor.c, without and
#    with "held");
#  - system calls per request of each (strace -c -f, N requests less 1);
#  - the kernel memory the held files take: Slab of /proc/meminfo before a
#    reader's first processes request and after it, with the reader still
#    running, per held descriptor.
#
# Per-request cost = (time of N requests - time of 1 request) / (N - 1), so
# start-up and the first request drop out; the runs are interleaved and the
# median of the rounds is reported; ratios are reader / floor.
#
# Usage: bench/held_files.sh [K1] [K2] [rounds]
#   VANTREL_BIN=path/to/vantrel to measure another build (default: the release
#   preset, built if missing). Needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
more=${1:-1000}
most=${2:-5000}
rounds=${3:-5}
binary=${VANTREL_BIN:-build/release/vantrel}
if [[ ! -x $binary ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target vantrel >/dev/null
fi
binary=$(realpath "$binary")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/processes_floor" bench/processes_floor.c
cc -O2 -o "$work/resources_floor" bench/resources_floor.c
# Sleepers need descriptors for nothing, but a few thousand processes need
# room under the user's process limit.
ulimit -u unlimited 2>/dev/null || true

python3 - "$binary" "$work" "$more" "$most" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time

sys.path.insert(0, "bench")
from timed_runs import request_file, spawn

binary, work = sys.argv[1], sys.argv[2]
more, most, rounds = map(int, sys.argv[3:])
held_cap = 3584  # what a reader holds of process files: its cap of 4096 less an eighth

def requests(kind, count):
    return request_file(work, kind, count)

def syscalls(argv, stdin_path=None):
    report = os.path.join(work, "strace")
    spawn(["/usr/bin/strace", "-c", "-f", "-o", report, *argv], stdin_path)
    with open(report) as f:
        for line in f:
            words = line.split()
            if words and words[-1] == "total":
                return int(words[3])
    return 0

def commands(kind, n):
    """name -> (argv for N requests, argv for 1, stdin for N, stdin for 1)."""
    floor = os.path.join(work, f"{kind}_floor")
    extra_open = ["/proc"] if kind == "processes" else ["/proc", "/sys"]
    extra_held = ["/proc", str(held_cap)] if kind == "processes" else ["/proc", "/sys", "held"]
    return {
        "reader": ([binary, "--activity-reader"], [binary, "--activity-reader"],
                   requests(kind, n), requests(kind, 1)),
        "open/read/close": ([floor, str(n), *extra_open], [floor, "1", *extra_open], None, None),
        "held": ([floor, str(n), *extra_held], [floor, "1", *extra_held], None, None),
    }

def measure(kind, n):
    cmds = commands(kind, n)
    for many, one, many_in, one_in in cmds.values():
        spawn(one, one_in)  # warm the caches
    costs = {name: [] for name in cmds}
    for r in range(rounds):
        names = list(cmds)
        if r % 2:
            names.reverse()
        for name in names:
            many, one, many_in, one_in = cmds[name]
            costs[name].append((spawn(many, many_in) - spawn(one, one_in)) / (n - 1))
    times = {name: statistics.median(c) * 1e6 for name, c in costs.items()}
    calls_n = 11 if kind == "processes" else 51
    calls = {}
    for name, (many, one, many_in, one_in) in commands(kind, calls_n).items():
        calls[name] = (syscalls(many, many_in) - syscalls(one, one_in)) / (calls_n - 1)
    return times, calls

def slab_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Slab:"):
                return int(line.split()[1])
    return 0

def held_memory():
    """Slab before and after one processes request of a running reader, and
    the descriptors it then holds; the median of five readers."""
    samples = []
    for _ in range(5):
        reader = subprocess.Popen([binary, "--activity-reader"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        time.sleep(0.05)
        before = slab_kib()
        reader.stdin.write(b"processes\n")
        reader.stdin.flush()
        while not reader.stdout.readline().startswith(b"snapshot-end"):
            pass
        after = slab_kib()
        held = len(os.listdir(f"/proc/{reader.pid}/fd")) - 3
        reader.stdin.close()
        reader.wait()
        samples.append((before, after, held))
    samples.sort(key=lambda s: s[1] - s[0])
    return samples[len(samples) // 2]

def processes():
    return sum(name.isdigit() for name in os.listdir("/proc"))

rows = []
sleepers = []
try:
    for added in (0, more, most):
        while len(sleepers) < added:
            sleepers.append(subprocess.Popen(["sleep", "100000"]))
        time.sleep(0.5)
        count = processes()
        n = max(20, min(300, 100000 // max(count, 1)))
        p_times, p_calls = measure("processes", n)
        r_times, r_calls = measure("resources", 1000)
        before, after, held = held_memory()
        rows.append((added, count, n, p_times, p_calls, r_times, r_calls, before, after, held))
        print(f"done: +{added} sleepers ({count} processes)", file=sys.stderr)
finally:
    for s in sleepers:
        s.kill()
    for s in sleepers:
        s.wait()

print(f"rounds: {rounds}; figures: median us per request; ratios reader / floor")
print()
print("processes request")
print(f"{'added':>6} {'procs':>6} {'N':>4} {'reader':>9} {'o/r/c':>9} {'held':>9} "
      f"{'r/orc':>6} {'r/held':>6} {'calls r':>8} {'o/r/c':>7} {'held':>7} {'r/proc':>6}")
for added, count, n, t, c, *_ in rows:
    print(f"{added:>6} {count:>6} {n:>4} {t['reader']:>9.0f} {t['open/read/close']:>9.0f} "
          f"{t['held']:>9.0f} {t['reader'] / t['open/read/close']:>6.2f} "
          f"{t['reader'] / t['held']:>6.2f} {c['reader']:>8.0f} {c['open/read/close']:>7.0f} "
          f"{c['held']:>7.0f} {c['reader'] / count:>6.2f}")
print()
print("resources request")
print(f"{'added':>6} {'reader':>9} {'o/r/c':>9} {'held':>9} {'r/orc':>6} {'r/held':>6} "
      f"{'calls r':>8} {'o/r/c':>7} {'held':>7}")
for added, count, n, _, _, t, c, *_ in rows:
    print(f"{added:>6} {t['reader']:>9.0f} {t['open/read/close']:>9.0f} {t['held']:>9.0f} "
          f"{t['reader'] / t['open/read/close']:>6.2f} {t['reader'] / t['held']:>6.2f} "
          f"{c['reader']:>8.0f} {c['open/read/close']:>7.0f} {c['held']:>7.0f}")
print()
print("kernel memory of a reader after its first processes request (Slab, /proc/meminfo)")
print(f"{'added':>6} {'before KiB':>11} {'after KiB':>10} {'held fds':>9} {'KiB/fd':>7}")
for added, *_, before, after, held in rows:
    print(f"{added:>6} {before:>11} {after:>10} {held:>9} {(after - before) / max(held, 1):>7.2f}")
PY
