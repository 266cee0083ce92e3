#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Valgrind memcheck of every mode of the program: the bar widget, each one-shot
# snapshot, the version and usage texts, and short sessions of both readers,
# once on this machine's own /proc and /sys and once on the small fixture
# machine of the reliability tests (tests/reliability/fixture_system.h), which
# has records of every kind. Any memcheck error (invalid access, use of
# uninitialised memory, bad free, a definite or indirect leak) fails the run.
#
# Needs (Debian 12): valgrind, cmake, g++, make, python3. Installs nothing.
#
# Settings: VALGRIND_BUILD (build directory, default build/valgrind).
# One mode by hand:
#   valgrind --error-exitcode=99 --leak-check=full build/valgrind/vantrel --activity-gpus
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VALGRIND_BUILD:-build/valgrind}
echo "valgrind: building in $build"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF &&
  cmake --build "$build" -j"$(nproc)" --target vantrel; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "valgrind: the program does not build"
  exit 1
fi
binary=$build/vantrel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture machine, from the description the tests use.
python3 - tests/reliability/fixture_system.h "$work/tree" <<'EOF'
import os, sys
source, root = sys.argv[1], sys.argv[2]
text = open(source).read()
description = text.split('R"(', 1)[1].split(')";', 1)[0]
def unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == '\\' and i + 1 < len(s):
            n = s[i + 1]
            if n == 'x':
                out.append(int(s[i + 2:i + 4], 16)); i += 4; continue
            out += {'n': b'\n', 't': b'\t', 'r': b'\r', '0': b'\0'}.get(n, n.encode()); i += 2; continue
        out += s[i].encode(); i += 1
    return bytes(out)
for line in description.splitlines():
    line = line.strip(' \t')
    if not line or line.startswith('#'):
        continue
    if ' -> ' in line:
        path, target = line.split(' -> ', 1)
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    elif ': ' in line:
        path, content = line.split(': ', 1)
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, 'wb').write(unescape(content))
    elif line.endswith(':'):
        path = os.path.join(root, line[:-1])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, 'wb').close()
    elif line.endswith('/'):
        os.makedirs(os.path.join(root, line[:-1]), exist_ok=True)
EOF
tree=$work/tree
fixture_env=(
  ZORVIK_SYSTEM_STATS_PROC_PATH="$tree/proc" ZORVIK_SYSTEM_STATS_SYS_PATH="$tree/sys"
  ZORVIK_SYSTEM_STATS_PASSWD_PATH="$tree/passwd" ZORVIK_SYSTEM_STATS_ROOT_PATH="$tree"
  ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH="$tree/udev"
  ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH="$tree/statfs"
  ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH="$tree/nvidia"
  ZORVIK_SYSTEM_STATS_CGROUP_PATH="$tree/cgroup"
)

memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --track-origins=yes --child-silent-after-fork=yes)

failures=0
# check <label> <expected status> <input> <environment...> -- <arguments...>
check() {
  local label=$1 expected=$2 input=$3
  shift 3
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  local log=$work/log status=0
  printf '%s' "$input" | env -i PATH="$PATH" "${envs[@]}" "${memcheck[@]}" --log-file="$log" \
    "$binary" "$@" >"$work/out" 2>"$work/err" || status=$?
  if [[ $status != "$expected" || -s $log ]]; then
    echo "valgrind: FAILED $label $* (status $status, expected $expected)"
    cat "$log" "$work/err"
    failures=$((failures + 1))
  else
    echo "valgrind: ok     $label $* ($(wc -l <"$work/out") lines)"
  fi
}

reader_input=$'resources\nprocesses\nthermals\ngpus\nstorage\nresources\nprocesses\nthermals\ngpus\nstorage\nbogus\n'
reader_input+=$'system\nsystem\n'
reader_input+=$'cgroups\ncgroups\n'
for setting in live fixture; do
  envs=()
  [[ $setting == fixture ]] && envs=("${fixture_env[@]}")
  for option in --bar-widget --activity-resources --activity-processes --activity-thermals \
    --activity-gpus --activity-process-power --activity-storage --version \
    --activity-system --activity-cgroups; do
    check "$setting" 0 "" "${envs[@]}" -- "$option"
  done
  check "$setting" 0 "$reader_input" "${envs[@]}" -- --activity-reader
  check "$setting" 0 $'sample\nsample\nsamples\n' "${envs[@]}" -- --activity-process-power-reader
  check "$setting" 0 "" "${envs[@]}" --
  check "$setting" 64 "" "${envs[@]}" -- --help
  check "$setting" 64 "" "${envs[@]}" -- --activity-resources extra
done

if ((failures)); then
  echo "valgrind: $failures runs with errors"
  exit 1
fi
echo "valgrind: every mode clean"
