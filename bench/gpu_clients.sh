#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# DRM client reader: cost of a request that walks all processes' descriptors
# versus a request between walks (cached fdinfo files only), on a generated
# proc tree (default 1,000 processes with 20 descriptors each, every 10th
# process holding two /dev/dri descriptors), next to the floor of the same
# system calls with no other work.
#
#   bench/gpu_clients.sh [processes] [descriptors] [drm every n-th process] [rounds]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"${CXX:-g++}" -O2 -std=c++20 -I"$repo/src" \
  "$repo/bench/gpu_clients_bench.cpp" "$repo"/src/gpu/*.cpp "$repo"/src/util/*.cpp \
  -o "$work/gpu_clients_bench" -ldl
"${CC:-cc}" -O2 "$repo/bench/gpu_clients_floor.c" -o "$work/gpu_clients_floor"

rounds=${4:-100}
"$work/gpu_clients_bench" "$work" "${1:-1000}" "${2:-20}" "${3:-10}" "$rounds"
"$work/gpu_clients_floor" "$work/proc" "$rounds"
