# SPDX-License-Identifier: MIT
"""vantrel-top against the built program on fixture machines: the screen at
80x24 with 64 CPUs and at 200x50, the keys, the command in a terminal (keys
through a pty, a reader that dies and is started again), its options, and
the text report.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

import support
from fixtures import (TreeTestCase, disk_stat, net_dev, write_resources_counters,
                      write_resources_fixture)
from vantrel import protocol, top

CPUS = 64
PROCESSES = 60
FIRST_PID = 4000001  # far above any real one, so that none is the program's own


def command(*options):
    return [sys.executable, "-m", "vantrel.top", "--binary", support.BINARY] + list(options)


def environment(tree, **more):
    env = dict(tree.environment(), PYTHONPATH=support.PACKAGE_DIR)
    env.pop("NO_COLOR", None)
    env.update(more)
    return env


def write_machine(tree, step):
    """64 CPUs, one busier than the next; 60 processes using more CPU and
    memory the higher their number; counters advanced `step` times."""
    write_resources_fixture(tree)
    tree.write("proc/uptime", "%.2f 10.00\n" % (500 + 2 * step))
    lines = ["cpu  %d 0 0 %d 0 0 0 0 0 0" % (6400 * step, 6400 * step)]
    for cpu in range(CPUS):
        busy = 2 * cpu * step  # of 200 ticks an interval
        lines.append("cpu%d %d 0 0 %d 0 0 0 0 0 0" % (cpu, busy, 200 * step - busy))
    tree.write("proc/stat", "\n".join(lines + ["intr 1", "ctxt 1", "btime 1", ""]))
    tree.write("proc/net/dev", net_dev(2000 * step, 500 * step, 0, 0))
    tree.write("sys/class/block/sda/stat", disk_stat(512 * step, 2048 * step))
    tree.write("sys/class/block/nvme0n1/stat", disk_stat(0, 0))
    tree.write("passwd", "root:x:0:0::/:/bin/sh\nada:x:1000:1000::/:/bin/sh\n")
    for index in range(PROCESSES):
        pid = FIRST_PID + index
        after = ["S", "1", str(pid), str(pid), "0", "-1", "4194304"] + ["0"] * 4 + [
            str(index * step), "0", "0", "0", "20", "0", "1", "0", "100", "1000000",
            str(256 * (index % 7 + 1))] + ["0"] * 20
        tree.write("proc/%d/stat" % pid, "%d (job%02d) %s\n" % (pid, index, " ".join(after)))
        tree.write("proc/%d/status" % pid, "Name:\tjob%02d\nUid:\t%d\t%d\t%d\t%d\n"
                   % ((index,) + (1000 if index % 2 else 0,) * 4))


def sample(reader):
    reader.send(*top.KINDS)
    return reader.collect()


class ScreenTest(TreeTestCase):
    """The screen of two real samples of a 64-CPU machine."""

    def setUp(self):
        super().setUp()
        write_machine(self.tree, 1)
        reader = protocol.Reader(support.BINARY, env=self.tree.environment(), timeout=10)
        self.addCleanup(reader.stop)
        first = sample(reader)
        write_machine(self.tree, 2)
        second = sample(reader)
        self.found = top.gather(first, second, self.tree.path("sys"))
        self.history = top.push_history(top.push_history(None, top.gather(None, first)),
                                        self.found)

    def screen(self, width, height, state=None):
        lines = top.render(self.found, self.history, state or top.ViewState(), width, height)
        texts = [top.text_of(line) for line in lines]
        self.assertLessEqual(len(texts), height)
        for text in texts:
            self.assertLessEqual(len(text), width, text)
        return texts

    def process_rows(self, texts):
        header = next(i for i, text in enumerate(texts) if text.startswith("TOP"))
        return texts[header + 1:]

    def test_small_terminal_folds_the_cpus_and_keeps_the_process_list(self):
        texts = self.screen(80, 24)
        self.assertEqual(len(texts), 24)
        # The per-CPU meters became figures: 64 of them, cpu63 at 126 of 200.
        grid = texts[2:next(i for i, text in enumerate(texts) if text.startswith("MEM"))]
        cells = " ".join(grid).split()
        self.assertEqual(cells[:4], ["0", "0%", "1", "1%"])
        self.assertEqual(cells[-2:], ["63", "63%"])
        self.assertEqual(len(cells), 2 * CPUS)
        self.assertEqual(sum("[" in text for text in texts), 2)  # all CPUs, memory
        rows = self.process_rows(texts)
        self.assertGreaterEqual(len(rows), top.PROCESS_ROWS_WANTED)
        self.assertIn("job59", rows[0])  # the busiest first
        self.assertTrue(any(text.startswith("HIST cpu") and "peak 50.0%" in text
                            for text in texts), texts)

    def test_large_terminal_gives_every_row_left_to_the_process_list(self):
        texts = self.screen(200, 50)
        self.assertEqual(len(texts), 50)
        meters = [text for text in texts if text.startswith("     ") and "[" in text]
        self.assertEqual(sum(text.count("[") for text in meters), CPUS)
        rows = self.process_rows(texts)
        self.assertGreater(len(rows), 5)
        self.assertTrue(all(rows), rows)  # no empty row below the list's head
        self.assertTrue(all("job" in row for row in rows), rows)
        self.assertIn("1-%d of %d" % (len(rows), PROCESSES), texts[-len(rows) - 1])
        for name in ("rx", "tx", "read", "write"):
            self.assertTrue(any(text.split()[:1] == [name] or text.startswith("HIST " + name)
                                for text in texts if "peak" in text), name)

    def test_keys_sort_filter_scroll_and_help(self):
        # job N has pid FIRST_PID + N, N ticks a step and 256 * (N % 7 + 1) KiB.
        cases = (
            ((), "job59"),
            (("c",), "job00"),  # the same sort again: the other way round
            (("m",), "job06"),  # the most memory, the lowest pid first
            (("p",), "job00"),
            (("p", "p"), "job59"),
            (("n",), "job00"),
            (("/", "j", "o", "b", "4", "enter"), "job49"),
            (("/", "x", "escape"), "job59"),
            (("down", "down"), "job57"),
            (("end",), None),
            (("end", "home"), "job59"),
        )
        for keys, first in cases:
            with self.subTest(keys=keys):
                state = top.ViewState()
                self.screen(80, 24, state)
                for key in keys:
                    self.assertTrue(top.handle_key(state, key))
                rows = self.process_rows(self.screen(80, 24, state))
                if first is None:
                    self.assertIn("job00", rows[-1])  # the end of the list at the bottom
                else:
                    self.assertIn(first, rows[0])
        state = top.ViewState()
        top.handle_key(state, "/")
        top.handle_key(state, "q")  # typed into the filter, not quitting
        rows = self.process_rows(self.screen(80, 24, state))
        self.assertEqual((set(rows[:-1]), rows[-1]), ({""}, "filter: q_"))
        state = top.ViewState()
        top.handle_key(state, "?")
        self.assertIn("sort the processes by CPU, memory, pid, name or GPU",
                      "\n".join(self.screen(80, 24, state)))
        self.assertTrue(top.handle_key(state, "x"))  # any key closes the help
        self.assertFalse(state.help)
        self.assertFalse(top.handle_key(state, "q"))

    def test_colours_follow_the_shares(self):
        styles = {}
        for line in top.render(self.found, self.history, top.ViewState(), 200, 50):
            for text, style in line:
                styles.setdefault(text.strip(), style)
        header = next(style for text, style in styles.items() if text.startswith("TOP"))
        self.assertEqual((styles["0.0%"], styles["63.0%"], header), ("low", "mid", "header"))
        self.assertEqual([top.level_style(share) for share in (None, 0.49, 0.5, 0.8)],
                         ["dim", "low", "mid", "high"])


GPU_PID = FIRST_PID + 3  # job03, which uses little CPU


def write_laptop(tree, step):
    """write_machine's, plus a laptop's sensors and batteries (an energy
    battery, a charge battery, a mouse's, mains) and an Intel GPU whose one
    client, job03's, moves its render and video engines."""
    write_machine(tree, step)
    for chip, files in (("coretemp", {"temp1_label": "Package id 0", "temp1_input": "81500",
                                      "temp2_label": "Core 0", "temp2_input": "70000"}),
                        ("thinkpad", {"fan1_input": "2900", "fan2_input": "3100",
                                      "fan2_label": "Fan 2"}),
                        ("acpitz", {"temp1_input": "45000"})):
        number = ("coretemp", "thinkpad", "acpitz").index(chip)
        tree.write("sys/class/hwmon/hwmon%d/name" % number, chip + "\n")
        for name, content in files.items():
            tree.write("sys/class/hwmon/hwmon%d/%s" % (number, name), content + "\n")
    for name, files in {
            "BAT0": {"type": "Battery", "status": "Discharging", "capacity": "80",
                     "energy_now": "40000000", "energy_full": "50000000", "power_now": "8000000"},
            "BAT1": {"type": "Battery", "status": "Discharging", "charge_now": "1000000",
                     "charge_full": "4000000", "voltage_now": "10000000", "current_now": "-400000"},
            "hidpp_battery_0": {"type": "Battery", "scope": "Device", "status": "Discharging",
                                "capacity": "5"},
            "AC": {"type": "Mains", "online": "0"}}.items():
        for file, content in files.items():
            tree.write("sys/class/power_supply/%s/%s" % (name, file), content + "\n")
    device = "sys/devices/pci0000:00/0000:00:02.0"
    if step == 1:
        tree.write(device + "/vendor", "0x8086\n")
        tree.write(device + "/product_name", "Iris Test\n")
        tree.write(device + "/power/runtime_status", "active\n")
        os.makedirs(tree.path("sys/bus/pci/drivers/i915"), exist_ok=True)
        tree.symlink(device + "/driver", "../../../bus/pci/drivers/i915")
        tree.symlink("sys/class/drm/card1/device", "../../../devices/pci0000:00/0000:00:02.0")
        tree.symlink("proc/%d/fd/5" % GPU_PID, "/dev/dri/renderD129")
    # 1.2 s of render and 0.2 s of video work in the two seconds.
    render, video = (1200000000, 200000000) if step == 2 else (0, 0)
    tree.write("proc/%d/fdinfo/5" % GPU_PID,
               "drm-driver:\ti915\ndrm-client-id:\t3\ndrm-pdev:\t0000:00:02.0\n"
               "drm-engine-render:\t%d ns\ndrm-engine-video:\t%d ns\n" % (render, video))


class LaptopTest(TreeTestCase):
    """The screen of two real samples of a laptop with sensors, batteries
    and a GPU: the sensors' block and the process list's GPU column."""

    def setUp(self):
        super().setUp()
        write_laptop(self.tree, 1)
        reader = protocol.Reader(support.BINARY, env=self.tree.environment(), timeout=10)
        self.addCleanup(reader.stop)
        self.first = sample(reader)
        write_laptop(self.tree, 2)
        self.second = sample(reader)
        self.found = top.gather(self.first, self.second, self.tree.path("sys"))

    def screen(self, width, height, state=None):
        texts = [top.text_of(line) for line in top.render(
            self.found, {}, state or top.ViewState(), width, height, unicode=False)]
        self.assertLessEqual(len(texts), height)
        return texts

    def test_batteries_fans_and_every_temperature_then_folded_then_gone(self):
        # BAT0 40 of 50 Wh drawing 8 W; BAT1 1 of 4 Ah at 10 V drawing
        # 0.4 A, 4 W; the mouse's left out. Together 50 of 90 Wh, 12 W.
        sensors = ("BAT", "FAN", "TEMP")
        self.assertEqual([text for text in self.screen(100, 60) if text.startswith(sensors)], [
            "BAT  BAT0 80.0% Discharging 8.00 W",
            "BAT  BAT1 25.0% Discharging 4.00 W",
            "FAN  thinkpad fan1 2900 RPM",
            "FAN  thinkpad Fan 2 3100 RPM",
            "TEMP acpitz temp1 45.0 C",
            "TEMP coretemp Package id 0 81.5 C",
            "TEMP coretemp Core 0 70.0 C",
        ])
        for width, height, expected in (
                (100, 24, ["BAT  all 55.6% discharging 12.00 W", "FAN  thinkpad Fan 2 3100 RPM",
                           "TEMP acpitz temp1 45.0 C  coretemp Package id 0 81.5 C  "
                           "coretemp Core 0 70.0 C"]),
                (60, 28, ["BAT  all 55.6% discharging 12.00 W", "FAN  thinkpad Fan 2 3100 RPM",
                          "TEMP acpitz temp1 45.0 C  coretemp Package id 0 81.5 C",
                          "TEMP coretemp Core 0 70.0 C"]),
                (100, 16, [])):
            with self.subTest(width=width, height=height):
                texts = self.screen(width, height)
                self.assertEqual([text for text in texts if text.startswith(sensors)], expected)
                header = next(i for i, text in enumerate(texts) if text.startswith("TOP"))
                self.assertGreaterEqual(len(texts) - header - 1, top.PROCESS_ROWS_WANTED)
        # The text report has a row for each, the package sensor's among them.
        report = top.format_report(self.first, self.second, self.tree.path("sys")).splitlines()
        self.assertEqual([line for line in report if line.startswith(("battery", "fan", "temp"))], [
            "battery  BAT0 80.0% Discharging 8.00 W",
            "battery  BAT1 25.0% Discharging 4.00 W",
            "fan      thinkpad fan1 2900 RPM",
            "fan      thinkpad Fan 2 3100 RPM",
            "temp     acpitz temp1 45.0 \u00b0C",
            "temp     coretemp Package id 0 81.5 \u00b0C",
            "temp     coretemp Core 0 70.0 \u00b0C",
        ])

    def test_gpu_column_and_sort(self):
        # job03's render 60 % and video 10 % of the two seconds; the other
        # processes are on no GPU.
        state = top.ViewState()
        top.handle_key(state, "g")
        texts = self.screen(100, 60, state)
        header = next(i for i, text in enumerate(texts) if text.startswith("TOP"))
        self.assertEqual(texts[header].split()[:8],
                         ["TOP", "PID", "USER", "BUSY", "ONE", "CPU", "MEM", "GPUv"])
        first, second = texts[header + 1], texts[header + 2]
        self.assertEqual(first.split()[-2:], ["70.0%", "job03"])
        self.assertEqual(second.split()[-2:], ["-", "job00"])  # then by pid
        top.handle_key(state, "g")  # the other way round: job03 last
        texts = self.screen(100, 200, state)
        self.assertTrue(texts[-1].endswith("70.0%  job03"), texts[-1])
        # Without a GPU, no GPU column.
        self.found.pop("gpus")
        header = next(text for text in self.screen(100, 60) if text.startswith("TOP"))
        self.assertNotIn("GPU", header)


USER_APPS = "cgroup/user.slice/user-1000.slice/user@1000.service/"


def write_groups(tree, step):
    """write_machine's, plus control groups: two services, one of them
    without I/O accounting, a desktop application and a session service.
    Over the two seconds firefox uses 1.6 s of CPU and writes 4 MiB, cron
    0.5 s and reads 4 KiB, ssh 0.1 s, pipewire 0.2 s."""
    write_machine(tree, step)
    stat = "usage_usec %d\nuser_usec 0\nsystem_usec 0\n"
    tree.write("cgroup/cpu.stat", stat % (10000000 * step))
    for group, usage, memory, io in (
            ("cgroup/system.slice", 600000, None, None),
            ("cgroup/system.slice/cron.service", 500000, 1048576, (4096, 0)),
            ("cgroup/system.slice/ssh.service", 100000, 3145728, None),
            ("cgroup/user.slice", 1800000, None, None),
            ("cgroup/user.slice/user-1000.slice", 1800000, None, None),
            (USER_APPS, 1800000, None, None),
            (USER_APPS + "app.slice", 1600000, None, None),
            (USER_APPS + "session.slice", 200000, None, None),
            (USER_APPS + "app.slice/app-gnome-firefox-4242.scope", 1600000, 524288000,
             (0, 4194304)),
            (USER_APPS + "session.slice/pipewire.service", 200000, 8388608, (0, 0))):
        tree.write(group + "/cgroup.events", "populated 1\n")
        tree.write(group + "/cpu.stat", stat % (usage * step))
        if memory is not None:
            tree.write(group + "/memory.current", "%d\n" % memory)
        if io is not None:
            tree.write(group + "/io.stat", "8:0 rbytes=%d wbytes=%d rios=1 wios=1\n"
                       % (io[0] * step, io[1] * step))


class ApplicationsTest(TreeTestCase):
    """The applications view of two real samples of a machine's control
    groups: names, shares and rates, the sort keys, the filter, and back."""

    maxDiff = None

    def test_applications_sorted_filtered_and_back_to_processes(self):
        write_groups(self.tree, 1)
        reader = protocol.Reader(support.BINARY, env=self.tree.environment(), timeout=10)
        self.addCleanup(reader.stop)
        first = sample(reader)
        write_groups(self.tree, 2)
        found = top.gather(first, sample(reader))
        state = top.ViewState()

        def rows(*keys):
            for key in keys:
                top.handle_key(state, key)
            texts = [top.text_of(line) for line in top.render(found, {}, state, 100, 40, False)]
            header = next(i for i, text in enumerate(texts) if text.startswith(("APPS", "TOP")))
            title = [piece.strip() for piece in texts[0].split("   ") if piece.strip()]
            return [title[1:-1], texts[header]] + texts[header + 1:]

        # The slices and the root are no application; ssh has no io.stat.
        self.assertEqual(rows("a"), [
            ["uptime 0:08:24", "applications", "sort cpu"],
            "APPS KIND        CPUv       MEM         READ        WRITE  NAME"
            "                             1-4 of 4",
            "     app        80.0% 500.0 MiB        0 B/s    2.0 MiB/s  firefox",
            "     service    25.0%   1.0 MiB    2.0 KiB/s        0 B/s  cron",
            "     session    10.0%   8.0 MiB        0 B/s        0 B/s  pipewire",
            "     service     5.0%   3.0 MiB            -            -  ssh",
        ])
        for keys, names in ((("m",), ["firefox", "pipewire", "ssh", "cron"]),
                            (("i",), ["firefox", "cron", "pipewire", "ssh"]),
                            (("n",), ["cron", "firefox", "pipewire", "ssh"]),
                            (("n",), ["ssh", "pipewire", "firefox", "cron"]),
                            (("p", "g"), ["ssh", "pipewire", "firefox", "cron"]),  # not here
                            (("c", "/", "s", "e", "r", "v", "enter"), ["cron", "ssh"])):
            with self.subTest(keys=keys):
                self.assertEqual([row.split()[-1] for row in rows(*keys)[2:]], names)
        # Back to the processes, sorted by CPU again as I/O is not theirs.
        top.handle_key(state, "escape")
        top.handle_key(state, "i")
        screen = rows("a")
        self.assertEqual(screen[0], ["uptime 0:08:24", "sort cpu"])
        self.assertTrue(screen[1].startswith("TOP"), screen[1])
        self.assertIn("job59", screen[2])


class FrameTest(unittest.TestCase):
    """The whole screen of a fixed set of figures, and the figures of two
    hand-written snapshots."""

    FOUND = {
        "uptime": 502.0, "cpu": 0.325,
        "cpus": [("0", 0.8), ("1", 0.2), ("2", 0.1), ("3", None)],
        "classes": {"performance": 0.5, "efficiency": 0.15},
        "memory": (2000000, 8000000, 0.25),
        "net": [("eth0", (2048.0, 500.0), True), ("wlan0", None, False)],
        "disks": [("sda", (262144.0, 10485760.0))],
        "temperature": ("Package id 0", 81.5),
        "power": {"package-0": 5.0},
        "gpus": [("0000:03:00.0", "Radeon Test", 0.37), ("0000:04:00.0", "Arc", None)],
        "asleep": ["0000:04:00.0"],
        "clients": {("0000:03:00.0", "8"): {"gfx": 0.5},
                    ("0000:03:00.0", "7"): {"gfx": 0.25, "compute": 0.2}},
        "processes": [top.ProcessRow(4242, "ada", "make", 2048, 200, 0.5, 1.0),
                      top.ProcessRow(77, "root", "new", None)],
    }
    # Shares are drawn against 1 (0.5 is the fifth of eight marks), rates
    # against the largest one shown, which the row gives as its peak; an
    # unknown value is a blank.
    HISTORY = {"cpu": [None, 0.0, 0.5, 1.0], "mem": [0.25] * 4, "rx": [None, 0.0, 1024.0, 2048.0],
               "tx": [None, 500.0, 0.0, 500.0], "read": [None] * 4, "write": []}

    def frame(self, width, height, unicode=True):
        return [top.text_of(line) for line in top.render(
            self.FOUND, self.HISTORY, top.ViewState(), width, height, unicode)]

    def test_frame_of_a_fixed_set_of_figures(self):
        self.assertEqual(self.frame(72, 40), [
            "vantrel-top                  uptime 0:08:22   sort cpu   ? help  q quits",
            "CPU  all [||||||             ]  32.5%  P-cores 50.0%  E-cores 15.0%",
            "     0   [|||||||||||||||    ]  80.0%  1   [||||               ]  20.0%",
            "     2   [||                 ]  10.0%  3   [                   ]   -",
            "MEM  used [|||||               ]  25.0%  1.9 GiB of 7.6 GiB",
            "NET  eth0*        rx    2.0 KiB/s  tx      500 B/s",
            "NET  wlan0        rx            -  tx            -",
            "DISK sda          rd  256.0 KiB/s  wr   10.0 MiB/s",
            "TEMP Package id 0 81.5 \u00b0C",
            "PWR  package-0 5.00 W",
            "GPU  0000:03:00.0 Radeon Test  busy 37.0%",
            "       client 7      compute 20.0%  gfx 25.0%",
            "       client 8      gfx 50.0%",
            "GPU  0000:04:00.0 Arc  asleep",
            "HIST cpu    \u2581\u2585\u2588 peak 100.0%",
            "     mem   \u2583\u2583\u2583\u2583 peak 25.0%",
            "     rx     \u2581\u2585\u2588 peak 2.0 KiB/s",
            "     tx     \u2588\u2581\u2588 peak 500 B/s",
            "TOP      PID USER         BUSY\u25be ONE CPU       MEM  COMMAND      1-2 of 2",
            "        4242 ada          50.0%  100.0%   2.0 MiB  make",
            "          77 root           -       -           -  new",
        ])

    def test_narrow_terminal_folds_and_cuts_to_its_size(self):
        self.assertEqual(self.frame(40, 12, unicode=False), [
            "vantrel-top   sort cpu   ? help  q quits",
            "CPU  all [|||||||               ]  32.5%",
            "     0  80% 1  20% 2  10% 3   -",
            "MEM  used [|||||               ]  25.0%",
            "NET  eth0*        rx    2.0 KiB/s  tx",
            "NET  wlan0        rx            -  tx",
            "DISK sda          rd  256.0 KiB/s  wr",
            "TEMP Package id 0 81.5 C",
            "PWR  package-0 5.00 W",
            "GPU  0000:03:00.0 Radeon Test  busy 37.0",
            "GPU  0000:04:00.0 Arc  asleep",
            "TOP      PID USER         BUSYv ONE CPU",
        ])
        self.assertEqual(top.sparkline([None, 0.0, 0.5, 1.0], 3, 1.0, unicode=False), "_=#")

    def test_figures_of_two_snapshots(self):
        def snapshot(kind, text):
            return protocol.parse_snapshot(
                [line.strip().replace("|", "\t") for line in text.strip().splitlines()], kind)

        old = snapshot("resources", """
            sample|100.00
            cpu|cpu|1000|800
            cpu|cpu0|500|400
            cpu|cpu1|500|400
            memory|800|200|0|0|50
            network|eth0|1000|500|up|1|1
            network|wlan0|7000|7000|up|0|1
            network|tun0|10|10|unknown|0|0
            disk|8:0|sda|2048|100
            """)
        new = snapshot("resources", """
            sample|102.00
            cpu|cpu|1200|950
            cpu|cpu0|600|450
            cpu|cpu1|500|400
            cpu|cpu3|10|5
            memory|800|200|0|0|50
            network|eth0|3000|1524|up|1|1
            network|wlan0|10|7000|up|0|1
            network|eth1|5|5|up|0|1
            disk|8:0|sda|6144|1124
            """)
        found = top.gather({"resources": old}, {"resources": new})
        self.assertEqual(found["cpu"], 0.25)
        # cpu1 did not move, cpu3 is new: no share for either.
        self.assertEqual(found["cpus"], [("0", 0.5), ("1", None), ("3", None)])
        # The default route first, interfaces without a device (tun0) left
        # out, a counter that went back (wlan0) gives no rate.
        self.assertEqual(found["net"], [("eth0", (1000.0, 512.0), True), ("wlan0", None, False),
                                        ("eth1", None, False)])
        self.assertEqual(found["memory"], (600, 800, 0.75))
        history = top.push_history(None, top.gather(None, {"resources": old}))
        history = top.push_history(history, found, length=2)
        history = top.push_history(history, found, length=2)
        self.assertEqual(history["cpu"], [0.25, 0.25])
        self.assertEqual(history["rx"], [1000.0, 1000.0])
        self.assertEqual(history["write"], [1024 * 512 / 2] * 2)


class Terminal:
    """The command on a pseudo-terminal of a given size."""

    def __init__(self, test, options, columns=80, rows=24, term="xterm", **more):
        primary, secondary = pty.openpty()
        fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        env = environment(test.tree, TERM=term, LC_ALL="C.UTF-8", **more)
        self.process = subprocess.Popen(command(*options), stdin=secondary, stdout=secondary,
                                        stderr=secondary, env=env, start_new_session=True)
        os.close(secondary)
        self.primary = primary
        self.output = b""
        test.addCleanup(self.close)

    def wait_for(self, text, seconds=10):
        """Reads until the text has been written; True when it was."""
        deadline = time.monotonic() + seconds
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.primary], [], [], left)[0]:
                return False
            try:
                chunk = os.read(self.primary, 65536)
            except OSError:  # the terminal closed with the program
                return False
            if not chunk:
                return False
            self.output += chunk
        return True

    def send(self, keys):
        os.write(self.primary, keys.encode())

    def finish(self, seconds=10):
        """The exit status, reading what is left meanwhile."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.wait_for("\0never\0", 0.1)
        return self.process.wait(timeout=1)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        try:
            os.close(self.primary)
        except OSError:
            pass


def children(pid, word):
    """Process IDs whose parent is `pid` and whose command line has `word`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as file:
                parent = int(file.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as file:
                line = file.read()
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid and word.encode() in line:
            found.append(int(name))
    return found


def can_draw(term):
    probe = subprocess.run([sys.executable, "-c", "import curses; curses.setupterm(%r, 2)" % term],
                           capture_output=True)
    return probe.returncode == 0


class TerminalTest(TreeTestCase):
    def setUp(self):
        super().setUp()
        if not can_draw("xterm"):
            self.skipTest("no terminal description for xterm here")
        write_machine(self.tree, 1)

    def test_keys_in_a_terminal(self):
        terminal = Terminal(self, ["--no-power", "--interval", "0.2"])
        self.assertTrue(terminal.wait_for("vantrel-top"), terminal.output)
        terminal.send("?")
        self.assertTrue(terminal.wait_for("filter the processes"), terminal.output)
        terminal.send(" m")  # closes the help, then sorts by memory
        self.assertTrue(terminal.wait_for("sort memory"), terminal.output)
        terminal.send("q")
        self.assertEqual(terminal.finish(), 0)

    def test_a_reader_that_dies_is_started_again_with_a_message(self):
        terminal = Terminal(self, ["--no-power", "--interval", "0.2"], 200, 50)
        self.assertTrue(terminal.wait_for("TOP"), terminal.output)
        readers = children(terminal.process.pid, "--activity-reader")
        self.assertEqual(len(readers), 1)
        os.kill(readers[0], signal.SIGKILL)
        self.assertTrue(terminal.wait_for("vantrel was ended by signal 9; restarting"),
                        terminal.output)
        deadline = time.monotonic() + 10
        again = []
        while time.monotonic() < deadline and not again:
            terminal.wait_for("\0never\0", 0.1)
            again = [pid for pid in children(terminal.process.pid, "--activity-reader")
                     if pid != readers[0]]
        self.assertTrue(again, "no new reader")
        terminal.send("q")
        self.assertEqual(terminal.finish(), 0)

    def test_colours_where_the_terminal_has_them_unless_no_color(self):
        colour = re.compile(rb"\x1b\[(?:[0-9;]*;)?3[0-7](?:;[0-9;]*)?m")
        for term, more, coloured in (("xterm-256color", {}, True),
                                     ("xterm-256color", {"NO_COLOR": "1"}, False),
                                     ("vt100", {}, False)):
            with self.subTest(term=term, more=more):
                if not can_draw(term):
                    self.skipTest("no terminal description for %s here" % term)
                terminal = Terminal(self, ["--no-power", "--interval", "0.05", "--iterations", "2"],
                                    term=term, **more)
                self.assertEqual(terminal.finish(), 0, terminal.output)
                self.assertIn(b"TOP", terminal.output)
                self.assertEqual(bool(colour.search(terminal.output)), coloured)

    def test_a_terminal_that_cannot_draw_gets_the_report(self):
        terminal = Terminal(self, ["--no-power", "--interval", "0.05", "--iterations", "1"],
                            term="dumb")
        self.assertTrue(terminal.wait_for("== uptime 502.00 s"), terminal.output)
        self.assertEqual(terminal.finish(), 0)
        self.assertNotIn(b"vantrel-top ", terminal.output)


class CommandTest(TreeTestCase):
    def run_top(self, *options, binary=None):
        argv = command(*options)
        if binary:
            argv[argv.index("--binary") + 1] = binary
        return subprocess.run(argv, env=environment(self.tree), capture_output=True, text=True,
                              timeout=60)

    def test_intervals_that_are_no_interval_are_refused(self):
        for value in ("0", "-1", "nan", "inf", "86401", "soon"):
            with self.subTest(value=value):
                result = self.run_top("--report", "--interval=" + value, "--iterations", "1")
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn("argument --interval: %r is not a number of seconds" % value,
                              result.stderr)
        result = self.run_top("--report", "--iterations", "-1")
        self.assertEqual(result.returncode, 2)
        self.assertIn("argument --iterations", result.stderr)

    def test_two_iterations_print_two_reports(self):
        write_resources_fixture(self.tree)
        write_resources_counters(self.tree, "500.00", cpu=(1, 0, 0, 1, 0, 0, 0, 0),
                                 cpu0=(1, 0, 0, 1, 0, 0, 0, 0), cpu1=(0, 0, 0, 0, 0, 0, 0, 0),
                                 net=(1, 1, 1, 1), sda=(1, 1), nvme=(1, 1))
        result = self.run_top("--interval", "0.01", "--iterations", "2")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        reports = result.stdout.split("== uptime 500.00 s\n")
        self.assertEqual(len(reports), 3, result.stdout)
        self.assertIn("(busy shares from the next sample on)", reports[1])
        self.assertIn("memory   1.9 GiB of 7.6 GiB used (25.0%)", reports[2])
        # The uptime did not advance between the two requests: no rates.
        self.assertNotIn("net ", reports[2])

    def test_report_of_a_busy_machine(self):
        write_machine(self.tree, 1)
        first = self.run_top("--no-power", "--iterations", "1").stdout
        self.assertIn("cpu      (busy shares from the next sample on)", first)
        reader = protocol.Reader(support.BINARY, env=self.tree.environment(), timeout=10)
        self.addCleanup(reader.stop)
        before = sample(reader)
        write_machine(self.tree, 2)
        report = top.format_report(before, sample(reader), self.tree.path("sys"))
        self.assertIn("cpu      cpu    50.0%  cpu0    0.0%  cpu1    1.0%", report)
        self.assertIn("         %7d %-10s %7s %7s  %s" % (FIRST_PID + 59, "ada", "0.9%", "29.5%",
                                                          "job59"), report)

    def test_program_missing_or_ending_is_said_plainly(self):
        missing = self.tree.path("bin/vantrel")
        exits = self.tree.path("exits")
        with open(exits, "w") as file:
            file.write("#!/bin/sh\nexit 64\n")
        os.chmod(exits, 0o755)
        for binary, message in ((missing, "vantrel: not found at " + missing),
                                (exits, "vantrel exited with status 64")):
            with self.subTest(binary=binary):
                result = self.run_top("--iterations", "1", binary=binary)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", message + "\n"))


if __name__ == "__main__":
    unittest.main()
