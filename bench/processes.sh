#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A system monitor keeps one activity reader open and asks it for "processes"
# every second or two; a status bar may start the program for one snapshot.
# With K extra sleeping processes started first (default 1000), this measures
# in one run, on the real /proc:
#
#  1. the steady-state cost of one request in a long-lived reader against a C
#     floor (bench/processes_floor.c) that lists /proc and opens, reads and
#     closes each /proc/PID/stat once per request, and the status file of one
#     process in twenty, whose user the reader reads again. Per-request cost =
#     (time of N requests - time of 1 request) / (N - 1), so the start-up and
#     the first request (which also reads every status file) drop out; rounds
#     are interleaved and the medians compared (target: at most 1.25);
#  2. the one-shot snapshot against ps -e -o pid,user,stat,lstart,time,rss,comm,
#     interleaved pairs of whole runs, median of each (target: ps / one-shot
#     at least 2.5);
#  3. the peak resident memory of the one-shot and of a reader after 1 and
#     after R requests (default 1000) while processes keep starting and
#     ending beside the sleepers: the cache follows the live processes, so
#     the two readers' peaks must stay close.
#
# Usage: bench/processes.sh [K] [N] [rounds] [pairs] [R]
#   VANTREL_BIN=path/to/vantrel to measure another build (default: the release
#   preset, built if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
sleepers=${1:-1000}
n=${2:-100}
rounds=${3:-7}
pairs=${4:-31}
requests=${5:-1000}
binary=${VANTREL_BIN:-build/release/vantrel}
if [[ ! -x $binary ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target vantrel >/dev/null
fi
binary=$(realpath "$binary")
work=$(mktemp -d)
sleeper_pids=()
cleanup() {
  if ((${#sleeper_pids[@]})); then kill "${sleeper_pids[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -o "$work/floor" bench/processes_floor.c

for ((i = 0; i < sleepers; ++i)); do
  sleep 100000 &
  sleeper_pids+=($!)
done

python3 - "$binary" "$work" "$n" "$rounds" "$pairs" "$requests" <<'PY'
import os, statistics, subprocess, sys, time

sys.path.insert(0, "bench")
from timed_runs import request_file as requests_of, spawn

binary, work, n, rounds, pairs, requests = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])

def request_file(count):
    return requests_of(work, "processes", count)

def peak_kib(argv, stdin_path=None):
    """Peak resident memory of a run, from GNU time (a small C parent, so the
    figure is the program's own and not inherited from this interpreter)."""
    report = os.path.join(work, "peak")
    spawn(["/usr/bin/time", "-f", "%M", "-o", report, *argv], stdin_path)
    with open(report) as f:
        return int(f.read().split()[-1])

def processes():
    return sum(name.isdigit() for name in os.listdir("/proc"))

many, one = request_file(n), request_file(1)
reader_many = lambda: spawn([binary, "--activity-reader"], many)
reader_one = lambda: spawn([binary, "--activity-reader"], one)
floor_many = lambda: spawn([os.path.join(work, "floor"), str(n)])
floor_one = lambda: spawn([os.path.join(work, "floor"), "1"])
reader_one(); floor_one()  # warm the caches

print(f"processes under /proc: {processes()}")
reader_costs, floor_costs, ratios = [], [], []
for r in range(rounds):
    steps = [("reader", reader_many, reader_one), ("floor", floor_many, floor_one)]
    if r % 2:
        steps.reverse()
    costs = {}
    for name, many_run, one_run in steps:
        costs[name] = (many_run() - one_run()) / (n - 1)
    reader_costs.append(costs["reader"])
    floor_costs.append(costs["floor"])
    ratios.append(costs["reader"] / costs["floor"])
reader_us = statistics.median(reader_costs) * 1e6
floor_us = statistics.median(floor_costs) * 1e6
print(f"steady state, {n} requests per run, {rounds} rounds:")
print(f"  reader: {reader_us:.0f} us/request   floor: {floor_us:.0f} us/request")
print(f"  ratio reader/floor: {reader_us / floor_us:.3f} (median of rounds: "
      f"{statistics.median(ratios):.3f}; target: at most 1.25)")

ps = ["/usr/bin/ps", "-e", "-o", "pid,user,stat,lstart,time,rss,comm"]
one_shot = [binary, "--activity-processes"]
for _ in range(3):
    spawn(one_shot); spawn(ps)
times = {"one-shot": [], "ps": []}
pair_ratios = []
for i in range(pairs):
    order = [("one-shot", one_shot), ("ps", ps)]
    if i % 2:
        order.reverse()
    got = {}
    for name, argv in order:
        got[name] = spawn(argv)
        times[name].append(got[name])
    pair_ratios.append(got["ps"] / got["one-shot"])
one_ms = statistics.median(times["one-shot"]) * 1e3
ps_ms = statistics.median(times["ps"]) * 1e3
print(f"one-shot against ps, {pairs} interleaved pairs:")
print(f"  one-shot: {one_ms:.2f} ms   ps: {ps_ms:.2f} ms")
print(f"  ps/one-shot: {ps_ms / one_ms:.2f} (median of pairs: "
      f"{statistics.median(pair_ratios):.2f}; target: at least 2.5)")

# Processes that come and go beside the sleepers during the reader runs.
churn = subprocess.Popen(
    ["bash", "-c", "while :; do for i in $(seq 50); do sleep 0.2 & done; wait; done"],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
try:
    reader_first = peak_kib([binary, "--activity-reader"], one)
    start = time.perf_counter()
    reader_last = peak_kib([binary, "--activity-reader"], request_file(requests))
    lasted = time.perf_counter() - start
finally:
    os.killpg(churn.pid, 15)
    churn.wait()
one_peak = statistics.median(peak_kib(one_shot) for _ in range(5))
ps_peak = statistics.median(peak_kib(ps) for _ in range(5))
print("peak resident memory:")
print(f"  one-shot: {one_peak} KiB   ps: {ps_peak} KiB")
print(f"  reader after 1 request: {reader_first} KiB   after {requests} requests "
      f"({lasted:.1f} s, processes starting and ending meanwhile): {reader_last} KiB")
PY
