# SPDX-License-Identifier: MIT
"""The live view's report and screen (monitor.py), on hand-written snapshots."""

import os
import sys
import tempfile
import unittest

import rates_test
import support
sys.path.insert(0, support.EXAMPLES)
import monitor  # noqa: E402

# The views look up each GPU's power state below the sys root; these snapshots
# are hand-written, so that must be an empty tree, not this machine's /sys.
EMPTY_SYS_ROOT = tempfile.TemporaryDirectory()
os.environ["ZORVIK_SYSTEM_STATS_SYS_PATH"] = EMPTY_SYS_ROOT.name


def snapshot(text):
    """A snapshot from record lines written with '|' for the tabs."""
    lines = [line.strip().replace("|", "\t") for line in text.strip().splitlines()]
    return monitor.parse_snapshot(lines)


# The resources snapshots of the package's rate tests.
OLD, NEW = rates_test.ResourcesRatesTest.old, rates_test.ResourcesRatesTest.new


class ReportTest(unittest.TestCase):
    def test_report_of_first_and_second_sample(self):
        first = {"resources": OLD,
                 "thermals": snapshot("temperature|hwmon0/temp1|k10temp|Tctl|51000")}
        second = {"resources": NEW, "thermals": first["thermals"]}
        text = monitor.format_report(None, first)
        self.assertIn("(busy shares from the next sample on)", text)
        self.assertIn("temp     Tctl 51.0 °C", text)
        text = monitor.format_report(first, second)
        self.assertRegex(text, r"cpu +cpu +25.0%  cpu0 +50.0%")
        self.assertIn("memory   600.0 KiB of 800.0 KiB used (75.0%)", text)
        self.assertRegex(text, r"net +eth0 +rx +1000 B/s +tx +512 B/s")
        self.assertRegex(text, r"disk +sda +read +1.0 MiB/s +write +0 B/s")

class LiveViewTest(unittest.TestCase):
    RATES = {
        "uptime": 502.0, "cpu": 0.325,
        "cpus": [("cpu0", 0.8), ("cpu1", 0.2), ("cpu2", 0.1), ("cpu3", None)],
        "classes": {"performance": 0.5, "efficiency": 0.15},
        "memory": (2000000, 8000000, 0.25),
        "net": [("eth0", (2048.0, 500.0), True), ("wlan0", None, False)],
        "disks": [("sda", (262144.0, 10485760.0))],
        "temperature": ("Package id 0", 81.5),
        "power": {"package-0": 5.0},
        "gpus": [("0000:03:00.0", "Radeon Test", 0.37)],
        "clients": {("0000:03:00.0", "8"): {"gfx": 0.5},
                    ("0000:03:00.0", "7"): {"gfx": 0.25, "compute": 0.2}},
        "top": [monitor.ProcessShare(4242, "ada", "make", 200, 0.5, 1.0)],
    }
    # Shares are drawn against 1 (0.5 is the fifth of eight marks), rates
    # against the largest one shown; an unknown value is a blank.
    HISTORY = {"cpu": [None, 0.0, 0.5, 1.0], "mem": [0.25] * 4, "rx": [None, 0.0, 1024.0, 2048.0],
               "tx": [None, 500.0, 0.0, 500.0], "read": [None] * 4, "write": []}

    def test_frame_of_a_fixed_set_of_rates(self):
        self.assertEqual(monitor.draw_frame(self.RATES, self.HISTORY, 72, 40), [
            "vantrel live view                              uptime 502.00 s   q quits",
            "CPU  all   [||||||           ]  32.5%  P-cores 50.0%  E-cores 15.0%",
            "     0     [||||||||||||||   ]  80.0%  1     [|||              ]  20.0%",
            "     2     [||               ]  10.0%  3     [                 ]   -",
            "MEM  used  [||||             ]  25.0%  1.9 GiB of 7.6 GiB",
            "NET  eth0*        rx    2.0 KiB/s  tx      500 B/s",
            "NET  wlan0        rx            -  tx            -",
            "DISK sda          rd  256.0 KiB/s  wr   10.0 MiB/s",
            "TEMP Package id 0 81.5 \u00b0C",
            "PWR  package-0 5.00 W",
            "GPU  0000:03:00.0 Radeon Test  busy 37.0%",
            "       client 7      compute 20.0%  gfx 25.0%",
            "       client 8      gfx 50.0%",
            "TOP      PID USER          BUSY ONE CPU  COMMAND",
            "        4242 ada          50.0%  100.0%  make",
            "HIST cpu    \u2581\u2585\u2588",
            "     mem   \u2583\u2583\u2583\u2583",
            "     rx     \u2581\u2585\u2588 2.0 KiB/s",
            "     tx     \u2588\u2581\u2588 500 B/s",
        ])

    def test_small_terminal_gets_one_column_cut_to_its_size(self):
        self.assertEqual(monitor.draw_frame(self.RATES, self.HISTORY, 40, 6, unicode=False), [
            "vantrel live view uptime 502.00 s   q qu",
            "CPU  all   [|||||||             ]  32.5%",
            "     0     [||||||||||||||||    ]  80.0%",
            "     1     [||||                ]  20.0%",
            "     2     [||                  ]  10.0%",
            "     3     [                    ]   -",
        ])
        self.assertEqual(monitor.sparkline([None, 0.0, 0.5, 1.0], 3, 1.0, unicode=False), "_=#")

    def test_rates_and_history_from_snapshots(self):
        old, new = OLD, NEW
        rates = monitor.live_rates({"resources": old}, {"resources": new})
        self.assertEqual(rates["cpus"], [("cpu0", 0.5), ("cpu1", None), ("cpu2", None),
                                         ("cpu3", None)])
        # The default route first, interfaces without a device (tun0) left out.
        self.assertEqual(rates["net"], [("eth0", (1000.0, 512.0), True), ("wlan0", None, False),
                                        ("eth1", None, False)])
        history = monitor.push_history(None, monitor.live_rates(None, {"resources": old}))
        history = monitor.push_history(history, rates, length=2)
        history = monitor.push_history(history, rates, length=2)
        self.assertEqual(history["cpu"], [0.25, 0.25])
        self.assertEqual(history["rx"], [1000.0, 1000.0])
        self.assertEqual(history["write"], [1024 * 512 / 2] * 2)


if __name__ == "__main__":
    unittest.main()
