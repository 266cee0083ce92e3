#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line coverage of the program's sources reached by the fuzz corpora: builds
# the targets of fuzz/ with clang's source-based coverage (no sanitizers),
# replays every target's corpus once (no fuzzing), merges the profiles and
# prints llvm-cov's report per source file of src/.
#
# Needs (Debian 12): clang, llvm-14 (llvm-profdata-14, llvm-cov-14),
# libclang-rt-14-dev, cmake, make. Installs nothing itself.
#
# Settings:
#   FUZZ_COVERAGE_BUILD  build directory (default build/fuzz-coverage)
#   FUZZ_TARGETS         space-separated target names to replay (default: all)
#   FUZZ_CORPUS          corpus root holding one directory per target
#                        (default fuzz/corpus)
#
#   .ci/fuzz-coverage.sh                    # the table for every file
#   .ci/fuzz-coverage.sh --show src/storage # then the annotated lines below it
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_COVERAGE_BUILD:-build/fuzz-coverage}
corpus=${FUZZ_CORPUS:-fuzz/corpus}
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_FUZZ_COVERAGE=ON && cmake --build "$build" -j"$(nproc)"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "fuzz-coverage: the targets do not build"
  exit 1
fi

mapfile -t all < <(find fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"

profiles=$build/profiles
rm -rf "$profiles" && mkdir -p "$profiles"
objects=()
for target in "${targets[@]}"; do
  seeds=$corpus/$target
  [[ -d $seeds ]] || continue
  # -runs=0 executes every input of the corpus once and stops.
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" \
    "$build/$target" -runs=0 -timeout=30 -rss_limit_mb=4096 "$seeds" >"$profiles/$target.log" 2>&1 ||
    { echo "fuzz-coverage: $target failed on its corpus"; tail -n 20 "$profiles/$target.log"; exit 1; }
  printf 'fuzz-coverage: %-24s %5s inputs\n' "$target" "$(find "$seeds" -type f | wc -l)"
  objects+=(-object "$build/$target")
done

"$profdata" merge -sparse -o "$build/corpus.profdata" "$profiles"/*.profraw
"$cov" report -instr-profile="$build/corpus.profdata" "${objects[@]:1}" \
  -show-region-summary=false -show-branch-summary=false "$PWD/src" | sed "s|$PWD/||"
if [[ ${1:-} == --show ]]; then
  "$cov" show -instr-profile="$build/corpus.profdata" "${objects[@]:1}" \
    -show-line-counts-or-regions "$PWD/${2:-src}"
fi
