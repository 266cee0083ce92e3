#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A long fuzzing campaign over every target of fuzz/: the targets run side by
# side (FUZZ_JOBS at a time), each for FUZZ_CAMPAIGN_SECONDS, growing a
# working copy of its corpus. A target that reports a finding is started
# again for the rest of its time, so one finding does not end its share.
# Prints the executions per target and in all, and the findings.
#
# Needs what .ci/fuzz.sh needs. Installs nothing.
#
# Settings:
#   FUZZ_CAMPAIGN_SECONDS  seconds per target (default 480: with 16 targets
#                          and 4 jobs, about 32 minutes of wall time)
#   FUZZ_JOBS              targets at once (default 4)
#   FUZZ_BUILD             build directory (default build/fuzz)
#   FUZZ_CAMPAIGN_DIR      corpora, logs and findings (default build/fuzz-campaign)
#   FUZZ_TARGETS           space-separated target names (default: all)
#
# What the campaign found worth keeping goes back into the seeds with
#   build/fuzz/<target> -merge=1 -use_counters=0 fuzz/corpus/<target> \
#     build/fuzz-campaign/corpus/<target>
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build/fuzz}
dir=${FUZZ_CAMPAIGN_DIR:-build/fuzz-campaign}
seconds=${FUZZ_CAMPAIGN_SECONDS:-480}
jobs=${FUZZ_JOBS:-4}

echo "fuzz-campaign: building targets in $build"
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j"$(nproc)"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "fuzz-campaign: the targets do not build"
  exit 1
fi

mapfile -t all < <(find fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
mkdir -p "$dir/corpus" "$dir/logs" "$dir/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1 build=$2 dir=$3 seconds=$4
  local corpus=$dir/corpus/$target start now left run=0
  mkdir -p "$corpus"
  [[ -d fuzz/corpus/$target ]] && cp -rn "fuzz/corpus/$target/." "$corpus/"
  local dict=()
  [[ -f fuzz/dictionaries/$target.dict ]] && dict=(-dict="fuzz/dictionaries/$target.dict")
  start=$(date +%s)
  while :; do
    now=$(date +%s)
    left=$((start + seconds - now))
    ((left > 0)) || break
    run=$((run + 1))
    "$build/$target" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" "${dict[@]}" \
      "$corpus" >"$dir/logs/$target.$run.log" 2>&1 || true
  done
}
export -f run_target

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$build" "$dir" "$seconds"

total=0
for target in "${targets[@]}"; do
  runs=$(cat "$dir/logs/$target".*.log 2>/dev/null |
    grep -o 'stat::number_of_executed_units: *[0-9]*' | grep -o '[0-9]*$' | awk '{s += $1} END {print s + 0}')
  runs=${runs:-0}
  total=$((total + runs))
  printf 'fuzz-campaign: %-24s %12s executions\n' "$target" "$runs"
done
printf 'fuzz-campaign: %-24s %12s executions\n' "all" "$total"
if compgen -G "$dir/findings/*" >/dev/null; then
  echo "fuzz-campaign: findings:"
  ls -1 "$dir/findings"
  exit 1
fi
echo "fuzz-campaign: no findings"
