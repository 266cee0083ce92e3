#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, the program's sources compiled with coverage)
# and runs each one for a short, bounded time from its seed corpus. Exits
# non-zero when a target reports a crash, a failed check, a sanitizer finding,
# a timeout or runaway memory; the input that did it is left in
# build/fuzz/findings/ and the end of the target's log is printed.
#
# Needs (Debian 12): clang, libclang-rt-14-dev (libFuzzer and the sanitizer
# runtimes), cmake, make. Installs nothing itself.
#
# Settings:
#   FUZZ_SECONDS   seconds per target (default 10)
#   FUZZ_BUILD     build directory (default build/fuzz)
#   FUZZ_TARGETS   space-separated target names to run (default: all)
#
# A longer run of one target, keeping what it finds in its corpus:
#   .ci/fuzz.sh                       # builds build/fuzz once
#   mkdir -p /tmp/corpus && build/fuzz/process_text -max_total_time=3600 \
#     -timeout=10 -rss_limit_mb=2048 -dict=fuzz/dictionaries/process_text.dict \
#     /tmp/corpus fuzz/corpus/process_text
# Everything, ten minutes each:
#   FUZZ_SECONDS=600 .ci/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build/fuzz}
CC=${CC:-clang} CXX=${CXX:-clang++}
if [[ $CXX != *clang* ]]; then CC=clang CXX=clang++; fi

echo "fuzz: building targets in $build"
mkdir -p "$build"
if ! { CC=$CC CXX=$CXX cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j"$(nproc)"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "fuzz: the targets do not build"
  exit 1
fi

mapfile -t all < <(find fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
seconds=${FUZZ_SECONDS:-10}

findings=$build/findings
rm -rf "$findings" && mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  work=$(mktemp -d)
  # The seeds are copied so that a run never writes into the repository.
  if [[ -d $seeds ]]; then cp -r "$seeds/." "$work/"; fi
  log=$findings/$target.log
  # Key words the fuzzer cannot guess, where the target has them.
  dict=()
  if [[ -f fuzz/dictionaries/$target.dict ]]; then dict=(-dict="fuzz/dictionaries/$target.dict"); fi
  printf 'fuzz: %-24s %3ss ... ' "$target" "$seconds"
  if "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$target-" "${dict[@]}" \
    "$work" >"$log" 2>&1; then
    echo "ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "FINDING"
    tail -n 40 "$log"
    failed+=("$target")
  fi
  rm -rf "$work"
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
