#!/bin/sh
# SPDX-License-Identifier: MIT
# The long soak, run by hand: one activity reader answering 100,000 requests
# (or the count given) that cycle over every kind, on a fixture machine that
# changes before every request: processes appearing and leaving, a process ID
# reused, files shrinking and growing, a sensor failing and coming back. Every
# answer is checked against the one-shot snapshot of the same state, and the
# reader's descriptors and resident memory must stay flat after the warm-up.
# Prints the figures: requests, time, descriptors and resident memory.
#
#   tests/reliability/long_soak.sh [requests]
#   PRESET=sanitize tests/reliability/long_soak.sh 20000
set -eu
requests=${1:-100000}
preset=${PRESET:-release}
cd "$(dirname "$0")/../.."
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target vantrel test_reliability >/dev/null
VANTREL_SOAK_REQUESTS=$requests "build/$preset/tests/reliability/test_reliability" \
  --gtest_filter='Soak.MachineChangingUnderTheReaderIsAnsweredRightEveryTime'
