#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A system monitor keeps one activity reader open and asks it for "resources"
# every second. This measures the steady-state cost of one such request on the
# real /proc and /sys against a C floor (bench/resources_floor.c) that makes
# exactly the reads a request after the first needs, and nothing else.
#
# Per-request cost = (time of N requests - time of 1 request) / (N - 1), so the
# start-up and the one-time discovery drop out; the median of several rounds
# is reported for both, with their ratio (reader / floor), and the system calls
# per steady-state request from strace -c -f, counted the same way.
#
# Usage: bench/resources_reader.sh [N] [rounds]
#   VANTREL_BIN=path/to/vantrel to measure another build (default: the release
#   preset, built if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-2000}
rounds=${2:-7}
binary=${VANTREL_BIN:-build/release/vantrel}
if [[ ! -x $binary ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target vantrel >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" bench/resources_floor.c
seq "$n" | sed "s/.*/resources/" >"$work/many"
echo resources >"$work/one"

# Nanoseconds taken by one command run.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $((end - start))
}
reader_n() { "$binary" --activity-reader <"$work/many" >/dev/null; }
reader_1() { "$binary" --activity-reader <"$work/one" >/dev/null; }
floor_n() { "$work/floor" "$n" >/dev/null; }
floor_1() { "$work/floor" 1 >/dev/null; }

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

reader_costs=()
floor_costs=()
for ((round = 0; round < rounds; ++round)); do
  reader_costs+=($((($(elapsed reader_n) - $(elapsed reader_1)) / (n - 1))))
  floor_costs+=($((($(elapsed floor_n) - $(elapsed floor_1)) / (n - 1))))
done
reader_ns=$(printf '%s\n' "${reader_costs[@]}" | median)
floor_ns=$(printf '%s\n' "${floor_costs[@]}" | median)

# System calls of a whole run, from strace's summary line.
calls() { strace -c -f -o "$work/strace" "$@" >/dev/null; awk '$NF == "total" {print $4}' "$work/strace"; }
reader_calls=$((($(calls "$binary" --activity-reader <"$work/many") -
  $(calls "$binary" --activity-reader <"$work/one")) / (n - 1)))
floor_calls=$((($(calls "$work/floor" "$n") - $(calls "$work/floor" 1)) / (n - 1)))

echo "requests per run: $n, rounds: $rounds (median of per-request costs)"
echo "reader: $reader_ns ns/request, $reader_calls system calls/request"
echo "floor:  $floor_ns ns/request, $floor_calls system calls/request"
awk -v r="$reader_ns" -v f="$floor_ns" 'BEGIN {printf "ratio reader/floor: %.2f (target: at most 1.50)\n", r / f}'
