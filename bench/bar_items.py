#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the bar's battery item costs: the status-bar module with
cpu,mem,bat,temp,power at a 2 s interval beside the same module with the
default items at the same interval, side by side in one run: CPU time of
each module and its readers per minute over --seconds after --warm-up
seconds (the scheduler's statistics), in --rounds rounds that take turns to
start which one first (target: at most 1.2).

Both read this machine's /proc and the sys tree of bench/sensors.py (60
hwmon readings, two batteries and mains), so that the battery item has
batteries to show; the power item finds no energy counters there.

Usage: bench/bar_items.py [--binary build/release/vantrel] [--seconds 60]
           [--warm-up 5] [--rounds 2]
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
from frontends_cost import PACKAGE, RUNNER, bar_round  # noqa: E402
import sensors  # noqa: E402

ITEMS = "cpu,mem,bat,temp,power"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(HERE, os.pardir, "build/release/vantrel"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warm-up", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp()
    try:
        sensors.build_fixture(work)
        env = dict(os.environ, ZORVIK_SYSTEM_STATS_SYS_PATH=os.path.join(work, "sys"))
        bar = [sys.executable, "-c", RUNNER % (PACKAGE, "bar"), "--binary", binary,
               "--interval", "2"]
        commands = {"default": bar, "battery": bar + ["--show", ITEMS]}
        steady = {"default": 0.0, "battery": 0.0}
        for number in range(args.rounds):
            order = ("default", "battery") if number % 2 == 0 else ("battery", "default")
            running, _ = bar_round(commands, order, args, env)
            for name in steady:
                steady[name] += running[name]
        minutes = args.seconds * args.rounds / 60
        print("bar at a 2 s interval, module + readers, CPU per minute over %d rounds:" %
              args.rounds)
        print("| items | ms per minute |")
        print("|---|---|")
        print("| default (cpu,cores,mem,net,temp) | %.1f |" % (steady["default"] / minutes * 1000))
        print("| %s | %.1f |" % (ITEMS, steady["battery"] / minutes * 1000))
        print("| ratio | %.3f (target: at most 1.2) |" % (steady["battery"] / steady["default"]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
