#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A system monitor or an exporter keeps one activity reader open and asks it
# for "system" every few seconds. This measures the steady-state cost of one
# such request on the real /proc and /sys against a C floor
# (bench/system_floor.c) that makes the same calls: preads of the same held
# files, the block class listed and checked, the mount table read and the
# same statvfs calls.
#
# Per-request cost = (time of N requests - time of 1 request) / (N - 1), so
# the start-up and the first request drop out; reader and floor run in turn
# in every round, and the median of the rounds is reported for both, with
# their ratio (reader / floor), and the system calls per steady-state request
# from strace -c -f, counted the same way.
#
# Usage: bench/system_reader.sh [N] [rounds]
#   VANTREL_BIN=path/to/vantrel to measure another build (default: the release
#   preset, built if missing). Needs strace for the call counts.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-2000}
rounds=${2:-9}
binary=${VANTREL_BIN:-build/release/vantrel}
if [[ ! -x $binary ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target vantrel >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" bench/system_floor.c
seq "$n" | sed "s/.*/system/" >"$work/many"
echo system >"$work/one"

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
ratios=()
for ((round = 0; round < rounds; ++round)); do
  r=$((($(elapsed reader_n) - $(elapsed reader_1)) / (n - 1)))
  f=$((($(elapsed floor_n) - $(elapsed floor_1)) / (n - 1)))
  reader_costs+=("$r")
  floor_costs+=("$f")
  ratios+=("$(awk -v r="$r" -v f="$f" 'BEGIN {printf "%.3f", r / f}')")
done
reader_ns=$(printf '%s\n' "${reader_costs[@]}" | median)
floor_ns=$(printf '%s\n' "${floor_costs[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)

calls() { strace -c -f -o "$work/strace" "$@" >/dev/null; awk '$NF == "total" {print $4}' "$work/strace"; }
reader_calls=-
floor_calls=-
if command -v strace >/dev/null; then
  reader_calls=$((($(calls "$binary" --activity-reader <"$work/many") -
    $(calls "$binary" --activity-reader <"$work/one")) / (n - 1)))
  floor_calls=$((($(calls "$work/floor" "$n") - $(calls "$work/floor" 1)) / (n - 1)))
fi

echo "requests per run: $n, rounds: $rounds (medians)"
echo "| | ns/request | system calls/request |"
echo "|---|---|---|"
echo "| reader | $reader_ns | $reader_calls |"
echo "| C floor | $floor_ns | $floor_calls |"
echo "ratio reader/floor (median of the rounds' ratios): $ratio (target: at most 1.15)"
