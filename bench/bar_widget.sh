#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A status bar starts the bar widget every second or two. This compares one
# --bar-widget run with `cat` of the same three proc files, interleaved, as the
# median of the pairwise ratios (below 1.0 means faster than cat).
# Usage: bench/bar_widget.sh [pairs]   (builds the release preset if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-2000}
[[ -x build/release/vantrel ]] || { cmake --preset release >/dev/null && cmake --build --preset release --target vantrel >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/run_pairs" bench/run_pairs.c
"$work/run_pairs" "$pairs" build/release/vantrel --bar-widget -- cat /proc/stat /proc/meminfo /proc/loadavg
