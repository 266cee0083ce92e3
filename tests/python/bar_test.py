# SPDX-License-Identifier: MIT
"""The status-bar module driving the built binary against fixture trees.

The counters of a small machine change by known amounts between the first and
the second interval, and the second line must be exactly the one worked out
by hand, in every format. A missing program, a program that exits and one
that stops answering must each give their one clear line and a restart after
a growing pause; a bar that closes the pipe must end the module quietly.

Run as every test here (support.py says how).
"""

import io
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

import support
BINARY, EXAMPLES = support.BINARY, support.EXAMPLES
sys.path.insert(0, EXAMPLES)
import vantrel.bar as vantrel_bar  # noqa: E402
from vantrel import protocol, top  # noqa: E402
from fixtures import FixtureTree, TreeTestCase, disk_stat, unprivileged_binary  # noqa: E402

# The module at its path of earlier releases, which runs the package's.
SCRIPT = os.path.join(EXAMPLES, "vantrel_bar.py")
# The default padding: figure spaces (as wide as a digit), a punctuation
# space (as wide as a point) and figure dashes.
F, P, D = "\u2007", "\u2008", "\u2012"
DIM = "#888888"
CLIENT_PID = 4000001
ALL_ITEMS = "cpu,cores,mem,net,disk,temp,gpu,power"

# Columns user nice system idle iowait irq softirq steal of each CPU, first
# and second interval, two seconds apart (uptime 500.00 -> 502.00).
CPUS_BEFORE = [(100, 0, 100, 700, 100, 0, 0, 0), (100, 0, 100, 700, 100, 0, 0, 0),
               (50, 0, 50, 800, 100, 0, 0, 0), (50, 0, 50, 800, 100, 0, 0, 0)]
CPUS_AFTER = [(200, 0, 160, 740, 100, 0, 0, 0), (120, 0, 120, 850, 110, 0, 0, 0),
              (60, 0, 60, 960, 120, 0, 0, 0), (70, 0, 70, 950, 110, 0, 0, 0)]


def stat_text(cpus):
    machine = [sum(column) for column in zip(*cpus)]
    lines = ["cpu  " + " ".join(map(str, machine)) + " 0 0"]
    lines += ["cpu%d %s 0 0" % (n, " ".join(map(str, columns))) for n, columns in enumerate(cpus)]
    return "\n".join(lines + ["intr 1 0", "btime 1700000000", ""])


def net_dev(eth0, wlan0):
    header = ("Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes"
              "    packets errs drop fifo colls carrier compressed\n")
    row = "%6s: %d 10 0 0 0 0 0 0 %d 10 0 0 0 0 0 0\n"
    return header + row % ("lo", 1, 1) + row % (("eth0",) + eth0) + row % (("wlan0",) + wlan0)


def write_machine(tree):
    """Four CPUs in two capacity classes, memory, two interfaces, two disks,
    a package sensor, an AMD GPU with a busy file, an Intel GPU without one
    and a package energy counter."""
    tree.write("proc/meminfo", "MemTotal: 8000000 kB\nMemAvailable: 6000000 kB\n")
    for cpu in range(4):
        base = "sys/devices/system/cpu/cpu%d/" % cpu
        tree.write(base + "topology/core_id", "%d\n" % cpu)
        tree.write(base + "cpu_capacity", "1024\n" if cpu < 2 else "512\n")
    tree.write("proc/net/route",
               "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n")
    for name in ("eth0", "wlan0"):
        tree.write("sys/class/net/%s/operstate" % name, "up\n")
    for name, number in (("sda", "8:0"), ("nvme0n1", "259:0")):
        tree.write("sys/class/block/%s/dev" % name, number + "\n")
        tree.write("sys/class/block/%s/device/uevent" % name, "")
    tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n")
    tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n")
    tree.write("sys/class/hwmon/hwmon0/temp1_input", "81500\n")
    for card, address, vendor, driver, name in (
            ("card0", "0000:03:00.0", "0x1002", "amdgpu", "Radeon Test"),
            ("card1", "0000:00:02.0", "0x8086", "i915", "Iris Test")):
        device = "sys/devices/pci0000:00/" + address
        tree.write(device + "/vendor", vendor + "\n")
        tree.write(device + "/product_name", name + "\n")
        os.makedirs(tree.path("sys/bus/pci/drivers/" + driver), exist_ok=True)
        tree.symlink(device + "/driver", "../../../bus/pci/drivers/" + driver)
        tree.symlink("sys/class/drm/%s/device" % card, "../../../devices/pci0000:00/" + address)
    tree.write("sys/devices/pci0000:00/0000:03:00.0/gpu_busy_percent", "37\n")
    tree.symlink("proc/%d/fd/5" % CLIENT_PID, "/dev/dri/renderD129")
    zone = "sys/class/powercap/intel-rapl:0/"
    tree.write(zone + "name", "package-0\n")
    tree.write(zone + "max_energy_range_uj", "262143328850\n")


def write_resources_only(tree):
    """Memory and nothing else: no GPU, no sensor."""
    tree.write("proc/meminfo", "MemTotal: 8000000 kB\nMemAvailable: 6000000 kB\n")
    tree.write("proc/uptime", "5.00 1.00\n")


def write_counters(tree, second):
    tree.write("proc/uptime", "502.00 10.00\n" if second else "500.00 10.00\n")
    tree.write("proc/stat", stat_text(CPUS_AFTER if second else CPUS_BEFORE))
    tree.write("proc/net/dev", net_dev((14096, 21000), (90000, 90000)) if second else
               net_dev((10000, 20000), (5000, 6000)))
    tree.write("sys/class/block/sda/stat", disk_stat(3072, 45056) if second else disk_stat(2048, 4096))
    tree.write("sys/class/block/nvme0n1/stat", disk_stat(0, 8192) if second else disk_stat(0, 0))
    render, video = (1200000000, 200000000) if second else (0, 0)
    tree.write("proc/%d/fdinfo/5" % CLIENT_PID,
               "drm-driver:\ti915\ndrm-client-id:\t3\ndrm-pdev:\t0000:00:02.0\n"
               "drm-engine-render:\t%d ns\ndrm-engine-video:\t%d ns\n" % (render, video))
    # The counter wraps: 3328850 µJ up to the range, then 6671150 µJ.
    tree.write("sys/class/powercap/intel-rapl:0/energy_uj",
               "6671150\n" if second else "262140000000\n")



class Pauses:
    """Stands in for time.sleep: records the pauses and runs a step at each.

    A long pause is slept in steps of at most one interval; `between_lines`
    adds up the steps taken between two lines."""

    def __init__(self, *steps):
        self.steps = list(steps)
        self.seconds = []
        self.out = None
        self.lines = []

    def __call__(self, seconds):
        self.seconds.append(seconds)
        self.lines.append(self.out.getvalue().count(b"\n") if self.out else 0)
        if self.steps:
            self.steps.pop(0)()

    def between_lines(self):
        totals = {}
        for line, seconds in zip(self.lines, self.seconds):
            totals[line] = totals.get(line, 0) + seconds
        return [totals[line] for line in sorted(totals)]


def run_bar(options, env=None, pauses=None):
    """The lines the module prints, run in this process with recorded pauses;
    padded with spaces unless the options say otherwise."""
    out = io.BytesIO()
    pauses = pauses or Pauses()
    pauses.out = out
    if not any(option in ("--pad", "--no-pad") for option in options):
        options = ["--pad", "ascii"] + list(options)
    vantrel_bar.run(vantrel_bar.parse_arguments(options), out, env=env, sleep=pauses)
    return out.getvalue().decode("utf-8").splitlines()



class FormatsTest(TreeTestCase):
    # Over the 2 s interval: the machine's CPUs did 260 busy of 800 ticks
    # (32.5 %, shown 33 %); cpu0 and cpu1 (capacity 1024) 200 of 400 (50 %),
    # cpu2 and cpu3 (capacity 512) 60 of 400 (15 %). 2 of 8 GB are in use.
    # eth0, the default route, received 4096 and sent 1000 bytes: 2048 B/s
    # and 500 B/s. sda read 1024 sectors (256 KiB/s) and wrote 40960 (10 MiB/s),
    # nvme0n1 wrote 8192 (2 MiB/s). The sensor reads 81.5 °C, a warning at the
    # default 80. The AMD GPU's busy file says 37 %; the Intel GPU's one client
    # kept render busy 1.2 s of 2 (60 %) and video 0.2 s. The energy counter
    # wrapped, 10 J in 2 s: 5.0 W, critical at the 5 W set below.
    ITEMS = ["CPU  33%", "P  50% E  15%", "MEM  25%", "NET \u2193 2.0K \u2191 500B",
             "DISK r 256K w  12M", " 82\u00b0C", "GPU  37%  60%", "PWR   5.0W"]
    PLAIN = " ".join(ITEMS)
    UNPADDED = ("CPU 33% P 50% E 15% MEM 25% NET \u21932.0K \u2191500B DISK r256K w12M 82\u00b0C "
                "GPU 37% 60% PWR 5.0W")
    UNPADDED_FIRST = ("CPU --% P --% E --% MEM 25% NET \u2193-- \u2191-- DISK r-- w-- 82\u00b0C "
                      "GPU 37% --% PWR --W")
    POLYBAR = " ".join(ITEMS[:5] + ["%{F#ffb52a} 82\u00b0C%{F-}", ITEMS[6],
                                    "%{F#ff5555}PWR   5.0W%{F-}"])
    TOOLTIP = "\n".join([
        "CPU busy 33%", "Performance cores busy 50%", "Efficiency cores busy 15%",
        "Memory 25% used (1.9 of 7.6 GiB)", "eth0 receive 2.0 KiB/s, send 500 B/s",
        "Disks read 256.0 KiB/s, write 12.0 MiB/s", "Package id 0 81.5 \u00b0C",
        "Radeon Test busy 37%", "Iris Test busy 60%", "package-0 5.00 W"])
    FIRST = ("CPU  --% P  --% E  --% MEM  25% NET \u2193   -- \u2191   -- DISK r   -- w   --  82\u00b0C "
             "GPU  37%  --% PWR    --W")
    # The default padding: figure spaces, as wide as a digit in any font.
    FIGURES = ("CPU {0}33% P {0}50% E {0}15% MEM {0}25% NET \u2193{0}2.0K \u2191{1}500B "
               "DISK r{1}256K w{0}{1}12M {0}82\u00b0C GPU {0}37% {0}60% PWR {0}{0}5.0W").format(F, P)

    def lines(self, *options):
        tree = FixtureTree()
        self.addCleanup(tree.remove)
        write_machine(tree)
        write_counters(tree, second=False)
        pauses = Pauses(lambda: write_counters(tree, second=True))
        lines = run_bar(["--interval", "2", "--show", ALL_ITEMS, "--critical", "power=5",
                         "--count", "2", "--binary", unprivileged_binary(tree, BINARY)] + list(options),
                        env=tree.environment(), pauses=pauses)
        self.assertEqual(len(lines), 2, lines)
        # The rates come a quarter of a second after the first line, not
        # one interval later.
        self.assertEqual(pauses.seconds, [vantrel_bar.QUICK_START])
        return lines

    def test_text_formats(self):
        for options, first, second in (
                (["--format", "plain"], self.FIRST, self.PLAIN),
                (["--format", "plain", "--pad", "figure"], None, self.FIGURES),
                (["--format", "polybar"], None, self.POLYBAR),
                (["--pad", "none"], self.UNPADDED_FIRST, self.UNPADDED),
                (["--no-pad"], self.UNPADDED_FIRST, self.UNPADDED)):
            with self.subTest(options=options):
                lines = self.lines(*options)
                if first is not None:
                    self.assertEqual(lines[0], first)
                self.assertEqual(lines[1], second)

    def test_i3blocks_json(self):
        first, second = (json.loads(line) for line in self.lines("--format", "i3blocks"))
        self.assertEqual(second, {"full_text": self.PLAIN, "short_text": " 82\u00b0C PWR   5.0W",
                                  "color": "#ff5555", "urgent": "true"})
        self.assertEqual(first, {"full_text": self.FIRST, "short_text": " 82\u00b0C",
                                 "color": "#ffb52a"})

    def test_waybar_json(self):
        first, second = (json.loads(line) for line in self.lines("--format", "waybar"))
        # Only the items past their thresholds are coloured; the class is
        # the whole module's.
        text = " ".join(self.ITEMS[:5] + ['<span color="#ffb52a"> 82\u00b0C</span>', self.ITEMS[6],
                                          '<span color="#ff5555">PWR   5.0W</span>'])
        self.assertEqual(second, {"text": text, "tooltip": self.TOOLTIP, "class": "critical",
                                  "percentage": 33})
        # No CPU figure yet: no percentage rather than another item's.
        self.assertEqual(first["class"], "warning")
        self.assertNotIn("percentage", first)

    def test_items_and_thresholds_chosen_by_the_user(self):
        write_machine(self.tree)
        write_counters(self.tree, second=False)
        lines = run_bar(["--format", "waybar", "--show", "mem,temp", "--count", "2",
                         "--warning", "temp=off,mem=20", "--binary", BINARY],
                        env=self.tree.environment())
        self.assertEqual([json.loads(line)["text"] for line in lines],
                         ['<span color="#ffb52a">MEM  25%</span>  82\u00b0C'] * 2)
        self.assertEqual([json.loads(line)["class"] for line in lines], ["warning"] * 2)
        # Memory needs one snapshot only: its percentage is there at once.
        self.assertEqual([json.loads(line)["percentage"] for line in lines], [25, 25])

    def test_unreadable_energy_counters_are_said_in_the_tooltip(self):
        self.tree.write("proc/uptime", "5.00 1.00\n")
        self.tree.write("sys/class/powercap/intel-rapl:0/name", "package-0\n")
        lines = run_bar(["--format", "waybar", "--show", "power", "--count", "2",
                         "--binary", unprivileged_binary(self.tree, BINARY)], env=self.tree.environment())
        self.assertEqual([json.loads(line)["text"] for line in lines], ["PWR    --W"] * 2)
        self.assertEqual(json.loads(lines[1])["tooltip"],
                         "Package energy counters not readable (root only on most systems)")

    def test_unreadable_energy_counters_are_asked_for_once_in_30_seconds(self):
        # At a 2 s interval the counters that became readable after the
        # first line are seen at the sixteenth.
        self.tree.write("proc/uptime", "5.00 1.00\n")
        self.tree.write("sys/class/powercap/intel-rapl:0/name", "package-0\n")
        def readable():
            self.tree.write("sys/class/powercap/intel-rapl:0/max_energy_range_uj",
                            "262143328850\n")
            write_counters(self.tree, False)
        pauses = Pauses(readable)
        lines = run_bar(["--format", "waybar", "--show", "power", "--count", "16",
                         "--interval", "2", "--binary", unprivileged_binary(self.tree, BINARY)],
                        env=self.tree.environment(), pauses=pauses)
        unreadable = "Package energy counters not readable (root only on most systems)"
        self.assertEqual([json.loads(line)["tooltip"] == unreadable for line in lines],
                         [True] * 15 + [False])

    def test_machine_text_is_escaped(self):
        # A sensor label and the program's path hold markup and quotes:
        # waybar renders Pango markup, i3blocks (without markup) plain text.
        self.tree.write("proc/uptime", "5.00 1.00\n")
        self.tree.write("sys/class/hwmon/hwmon0/name", "k10temp\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_label", "Tctl <die> & \"co\" 'x'\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_input", "97000\n")
        line = json.loads(run_bar(["--format", "waybar", "--show", "temp", "--count", "1",
                                   "--binary", BINARY], env=self.tree.environment())[0])
        self.assertEqual((line["text"], line["tooltip"]), (
            '<span color="#ff5555"> 97\u00b0C</span>',
            "Tctl &lt;die&gt; &amp; &quot;co&quot; &apos;x&apos; 97.0 \u00b0C"))
        missing = os.path.join(self.tree.path('a<b & "c" \\d'), "vantrel")
        message = "vantrel: not found at " + missing
        markup = (message.replace("&", "&amp;").replace("<", "&lt;")
                  .replace('"', "&quot;"))
        # The error line is dimmed wherever the format has colours.
        for fmt, expected in (
                ("waybar", {"text": '<span color="%s">%s</span>' % (DIM, markup),
                            "tooltip": markup, "class": "error"}),
                ("i3blocks", {"full_text": message, "color": DIM}),
                ("polybar", "%%{F%s}%s%%{F-}" % (DIM, message)),
                ("plain", message)):
            with self.subTest(fmt=fmt):
                line = run_bar(["--format", fmt, "--binary", missing, "--count", "1"])[0]
                self.assertEqual(line if isinstance(expected, str) else json.loads(line),
                                 expected)

    def test_an_item_with_nothing_to_show_says_so(self):
        # No GPU, no sensor: the line says why it is empty, and the tooltip
        # says what is missing beside what is shown.
        write_resources_only(self.tree)
        for options, expected in (
                (["--show", "gpu"], "no GPU"),
                (["--show", "gpu,temp"], "no GPU, no temperature sensor"),
                (["--show", "mem,gpu"], "MEM  25%")):
            with self.subTest(options=options):
                self.assertEqual(run_bar(options + ["--count", "1", "--binary", BINARY],
                                         env=self.tree.environment()), [expected])
        line = json.loads(run_bar(["--format", "waybar", "--show", "mem,gpu", "--count", "1",
                                   "--binary", BINARY], env=self.tree.environment())[0])
        self.assertEqual((line["text"], line["tooltip"]),
                         ("MEM  25%", "Memory 25% used (1.9 of 7.6 GiB)\nNo GPU"))


class FixedWidthTest(unittest.TestCase):
    """Every figure keeps its width from one line to the next."""

    FIGURES = {
        "cpu": [None, 0.0, 0.004, 0.05, 0.333, 0.999, 1.0],
        "cores": [{"performance": a, "efficiency": b}
                  for a, b in ((None, None), (0.0, 1.0), (0.5, 0.07))],
        "mem": [(0, 8, 0.0), (1, 8, 0.125), (8, 8, 1.0)],
        "net": [("eth0", None)] + [("eth0", (r, r)) for r in
                                   (0, 9.4, 999, 1023.4, 1023.6, 10189, 10240, 1048575, 5e9, 2e12)],
        "disk": [None, (0, 0), (512, 40 * 1048576), (9.9 * 1024, 1e12)],
        "temp": [("Tctl", 5.0), ("Tctl", 45.5), ("Tctl", 100.0)],
        "gpu": [[("A", None, False), ("B", None, True)], [("A", 1.0, False), ("B", 0.0, False)],
                [("A", 0.05, False), ("B", None, False)]],
        "power": [None, vantrel_bar.UNREADABLE, {"package-0": 0.04}, {"a": 5.0, "b": 7.35},
                  {"package-0": 999.9}],
    }

    def test_padded_figures_keep_their_width(self):
        for pad in ("figure", "ascii"):
            for item, figures in self.FIGURES.items():
                with self.subTest(item=item, pad=pad):
                    texts = [vantrel_bar.item_text(item, value, pad) for value in figures]
                    self.assertEqual(len(set(map(len, texts))), 1, texts)

    def test_padding_and_its_absence(self):
        # Padded with spaces ("ascii"), then with figure spaces where those
        # were padding (the default), and unpadded.
        for item, value, padded, figure, bare in (
                ("cpu", 0.05, "CPU   5%", "CPU {0}{0}5%", "CPU 5%"),
                ("cpu", None, "CPU  --%", "CPU {0}{2}{2}%", "CPU --%"),
                ("net", ("eth0", (1023.6, 10189)), "NET \u2193 1.0K \u2191  10K",
                 "NET \u2193{0}1.0K \u2191{0}{1}10K", "NET \u21931.0K \u219110K"),
                ("net", ("eth0", (1023, 5)), "NET \u21931023B \u2191   5B",
                 "NET \u21931023B \u2191{0}{0}{1}5B", "NET \u21931023B \u21915B"),
                ("disk", None, "DISK r   -- w   --", "DISK r{0}{0}{0}{2}{2} w{0}{0}{0}{2}{2}",
                 "DISK r-- w--"),
                ("temp", ("Tctl", 45.5), " 46\u00b0C", "{0}46\u00b0C", "46\u00b0C"),
                ("gpu", [("A", 1.0, False), ("B", None, True)], "GPU 100%   zz",
                 "GPU 100% {0}{0}zz", "GPU 100% zz"),
                ("power", {"package-0": 12.34}, "PWR  12.3W", "PWR {0}12.3W", "PWR 12.3W")):
            with self.subTest(item=item, value=value):
                self.assertEqual(vantrel_bar.item_text(item, value, "ascii"), padded)
                self.assertEqual(vantrel_bar.item_text(item, value), figure.format(F, P, D))
                self.assertEqual(vantrel_bar.item_text(item, value, "none"), bare)


class StaleLineTest(unittest.TestCase):
    VALUES = {"cpu": 0.97, "mem": (1, 4, 0.25)}

    def test_stale_line_in_every_format(self):
        for fmt, expected in (
                ("plain", "CPU  97% MEM  25% (stale)"),
                ("polybar", "%{F#888888}CPU  97% MEM  25%%{F-}"),
                ("i3blocks", {"full_text": "CPU  97% MEM  25%", "short_text": "CPU  97%",
                              "color": "#888888"}),
                ("waybar", {"text": "CPU  97% MEM  25%", "class": "stale", "percentage": 97,
                            "tooltip": "No answer from vantrel for 3 s: the figures are older\n"
                                       "CPU busy 97%\nMemory 25% used (0.0 of 0.0 GiB)"})):
            with self.subTest(fmt=fmt):
                line = vantrel_bar.format_line(fmt, ["cpu", "mem"], self.VALUES,
                                               vantrel_bar.DEFAULT_WARNING,
                                               vantrel_bar.DEFAULT_CRITICAL, "ascii",
                                               stale_for=2.6)
                self.assertEqual(line if isinstance(expected, str) else json.loads(line),
                                 expected)


class GpuUsersTest(TreeTestCase):
    """The Intel GPU could sleep; its one client's engines move between the
    two snapshots, so its process keeps it awake. The AMD GPU cannot sleep
    (no power control) and has no client."""

    def setUp(self):
        super().setUp()
        write_machine(self.tree)
        write_counters(self.tree, second=False)
        intel = "sys/devices/pci0000:00/0000:00:02.0"
        self.tree.write(intel + "/power/runtime_status", "active\n")
        self.tree.write(intel + "/power/control", "auto\n")
        self.tree.write("proc/%d/stat" % CLIENT_PID,
                        "%d (blender) S 1 1 1 0 -1 4194304 0 0 0 0 5 5 0 0 20 0 1 0 900 1000 "
                        "10 0 0 0\n" % CLIENT_PID)
        self.tree.write("proc/%d/status" % CLIENT_PID, "Name:\tblender\nUid:\t0\t0\t0\t0\n")

    def test_tooltip_names_the_process_keeping_a_gpu_awake(self):
        reader = protocol.Reader(BINARY, env=self.tree.environment(), timeout=60)
        self.addCleanup(reader.close)
        kinds = vantrel_bar.kinds_for(["gpu"])
        self.assertEqual(kinds, ["gpus", "gpu-processes"])
        first = {kind: reader.request(kind) for kind in kinds}
        write_counters(self.tree, second=True)
        second = {kind: reader.request(kind) for kind in kinds}
        values = vantrel_bar.measure(["gpu"], first, second, self.tree.path("sys"))
        self.assertEqual(vantrel_bar.item_tooltip("gpu", values["gpu"]),
                         ["Radeon Test busy 37%", "Iris Test busy 60%",
                          "  kept awake by blender (%d)" % CLIENT_PID])
        self.assertEqual(vantrel_bar.item_text("gpu", values["gpu"], "none"), "GPU 37% 60%")

        # The live view lists each GPU's processes rather than its clients.
        frame = [top.text_of(line) for line in top.render(
            top.gather(first, second, self.tree.path("sys")), {}, top.ViewState(), 80, 40)]
        self.assertEqual([line for line in frame if line.startswith(("GPU", "       "))],
                         ["GPU  0000:03:00.0 Radeon Test  busy 37.0%",
                          "GPU  0000:00:02.0 Iris Test  busy 60.0%",
                          "       %d blender      render 60.0%%  video 10.0%%" % CLIENT_PID])


class SleepingGpuTest(TreeTestCase):
    """The AMD GPU is powered down; the Intel one is awake, has no busy
    reading and no client: it is idle."""

    def setUp(self):
        super().setUp()
        write_machine(self.tree)
        write_counters(self.tree, second=False)
        os.remove(self.tree.path("proc/%d/fdinfo/5" % CLIENT_PID))
        amd = "sys/devices/pci0000:00/0000:03:00.0"
        self.tree.write(amd + "/power/runtime_status", "suspended\n")
        self.tree.write(amd + "/power/control", "auto\n")
        self.tree.write("sys/devices/pci0000:00/0000:00:02.0/power/runtime_status", "active\n")
        for address in ("0000:03:00.0", "0000:00:02.0"):
            self.tree.symlink("sys/bus/pci/devices/" + address,
                              "../../../devices/pci0000:00/" + address)

    def test_bar_shows_asleep_and_idle(self):
        lines = [json.loads(line) for line in run_bar(
            ["--format", "waybar", "--show", "gpu", "--count", "2", "--binary", BINARY],
            env=self.tree.environment())]
        self.assertEqual([line["text"] for line in lines], ["GPU   zz  --%", "GPU   zz   0%"])
        self.assertEqual(lines[1]["tooltip"], "Radeon Test asleep\nIris Test busy 0%")
        self.assertEqual(lines[1]["percentage"], 0)

    def test_live_view_and_report_show_asleep(self):
        reader = protocol.Reader(BINARY, env=self.tree.environment(), timeout=60)
        self.addCleanup(reader.close)
        first, second = ({"gpus": reader.request("gpus")} for _ in range(2))
        sys_root = self.tree.path("sys")
        frame = [top.text_of(line) for line in top.render(
            top.gather(first, second, sys_root), {}, top.ViewState(), 80, 40)]
        self.assertEqual([line for line in frame if line.startswith("GPU")],
                         ["GPU  0000:03:00.0 Radeon Test  asleep",
                          "GPU  0000:00:02.0 Iris Test  busy 0.0%"])
        report = top.format_report(first, second, sys_root).splitlines()
        self.assertEqual([line for line in report if line.startswith("gpu")],
                         ["gpu      0000:03:00.0 Radeon Test  asleep",
                          "gpu      0000:00:02.0 Iris Test"])


def write_script(tree, name, body):
    path = tree.path(name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def write_batteries(tree, uptime="500.00", bat0_watts=8000000, status="Discharging"):
    """An energy battery (40 of 50 Wh), a charge battery (1 of 4 Ah at 10 V,
    its current negative while discharging), a mouse's battery of Device
    scope, a fan chip with two fans."""
    tree.write("proc/uptime", uptime + " 1.00\n")
    supplies = {
        "BAT0": {"type": "Battery", "status": status, "capacity": "80", "energy_now": "40000000",
                 "energy_full": "50000000", "power_now": str(bat0_watts)},
        "BAT1": {"type": "Battery", "status": status, "charge_now": "1000000",
                 "charge_full": "4000000", "voltage_now": "10000000", "current_now": "-400000"},
        "hidpp_battery_0": {"type": "Battery", "scope": "Device", "status": "Discharging",
                            "capacity": "5"},
        "AC": {"type": "Mains", "online": "0" if status == "Discharging" else "1"},
    }
    for name, files in supplies.items():
        for file, content in files.items():
            tree.write("sys/class/power_supply/%s/%s" % (name, file), content + "\n")
    for file, content in (("name", "thinkpad"), ("fan1_input", "2900"), ("fan2_input", "3100"),
                          ("fan2_label", "Fan 2")):
        tree.write("sys/class/hwmon/hwmon0/" + file, content + "\n")


class BatteryAndFanTest(TreeTestCase):
    # Together 50 of 90 Wh (56 %), the mouse's 5 % left out; the draw 8 W and
    # 0.4 A at 10 V, 12 W, and 50 Wh at 12 W last 4 h 10 min.
    def test_charge_draw_and_time_left_of_the_machines_batteries(self):
        write_batteries(self.tree)
        lines = run_bar(["--format", "waybar", "--show", "bat,fan", "--count", "1",
                         "--binary", BINARY], env=self.tree.environment())
        line = json.loads(lines[0])
        self.assertEqual(line, {
            "text": "BAT  56%- 12.0W  4:10 FAN 3100",
            "tooltip": "Battery 56% discharging, 12.00 W, 4:10 to empty\nBAT0 80% Discharging\n"
                       "BAT1 --% Discharging\nFan 2 (thinkpad) 3100 RPM\nfan1 (thinkpad) 2900 RPM",
            "class": "normal", "percentage": 56})

    def test_the_time_left_follows_a_smoothed_rate(self):
        # A minute later BAT0 draws 20 W, 24 W in all: the rate moves 1 - 1/e
        # of the way, to 19.59 W, and 50 Wh last 2 h 33 min at it.
        write_batteries(self.tree)
        pauses = Pauses(lambda: write_batteries(self.tree, "560.00", 20000000))
        lines = run_bar(["--show", "bat", "--count", "2", "--interval", "60",
                         "--binary", BINARY], env=self.tree.environment(), pauses=pauses)
        self.assertEqual(lines, ["BAT  56%- 12.0W  4:10", "BAT  56%- 24.0W  2:33"])

    def test_the_battery_alone_is_asked_for_once_in_ten_seconds(self):
        # At a 2 s interval the bat item keeps the sensors' answer for five
        # intervals: BAT0's new 20 W shows at the sixth line; beside the fan
        # item, which follows the fans at every interval, at the second.
        for show, changed_at in (("bat", 5), ("bat,fan", 1)):
            with self.subTest(show=show):
                write_batteries(self.tree)
                pauses = Pauses(lambda: write_batteries(self.tree, "560.00", 20000000))
                lines = run_bar(["--show", show, "--count", "7", "--interval", "2",
                                 "--binary", BINARY], env=self.tree.environment(),
                                pauses=pauses)
                self.assertEqual([line.split(" FAN")[0] for line in lines],
                                 ["BAT  56%- 12.0W  4:10"] * changed_at +
                                 ["BAT  56%- 24.0W  2:33"] * (7 - changed_at))

    def test_charging_and_downward_thresholds(self):
        # Charging: 40 Wh to go at 12 W, 3 h 20 min to full. A charge at or
        # below a bat threshold is past it.
        write_batteries(self.tree, status="Charging")
        for options, klass in ((["--warning", "bat=60"], "warning"),
                               (["--warning", "bat=60", "--critical", "bat=56"], "critical"),
                               (["--warning", "bat=50"], "normal")):
            with self.subTest(options=options):
                line = json.loads(run_bar(["--format", "waybar", "--show", "bat", "--count", "1",
                                           "--binary", BINARY] + options,
                                          env=self.tree.environment())[0])
                self.assertEqual(line["class"], klass)
                self.assertIn("BAT  56%+ 12.0W  3:20", line["text"])

    def test_no_battery_and_no_fan_are_said(self):
        write_resources_only(self.tree)
        self.tree.write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n")
        self.tree.write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n")
        self.assertEqual(run_bar(["--show", "bat,fan", "--count", "1", "--binary", BINARY],
                                 env=self.tree.environment()), ["no battery, no fan"])


class FailuresTest(TreeTestCase):
    def test_missing_program_is_named_and_tried_again_with_growing_pauses(self):
        missing = self.tree.path("bin/vantrel")
        pauses = Pauses()
        lines = run_bar(["--interval", "1", "--binary", missing, "--count", "5"], pauses=pauses)
        self.assertEqual(lines, ["vantrel: not found at " + missing] * 5)
        self.assertEqual(pauses.between_lines(), [1, 2, 4, 8])
        # The parent is looked for once an interval during the long pauses.
        self.assertEqual(max(pauses.seconds), 1)

    def test_pause_stays_at_the_longest_after_a_day_of_failures(self):
        # 1100 failures a minute apart: the doubling must not overflow.
        for interval in (0.5, 2.0, 90.0):
            self.assertEqual(vantrel_bar.pause_after(1100, interval), max(60.0, interval))

    def test_program_that_exits_is_restarted(self):
        # Exits with status 3 the first two times it is started, then runs
        # the real program.
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n")
        self.tree.write("proc/uptime", "5.00 1.00\n")
        script = write_script(self.tree, "flaky", (
            "count=$(cat %s/starts 2>/dev/null || echo 0)\n"
            "echo $((count + 1)) > %s/starts\n"
            "[ \"$count\" -ge 2 ] || exit 3\n"
            "exec %s \"$@\"\n") % (self.tree.root, self.tree.root, BINARY))
        pauses = Pauses()
        lines = run_bar(["--format", "plain", "--interval", "0.25", "--show", "mem",
                         "--binary", script, "--count", "4"], env=self.tree.environment(),
                        pauses=pauses)
        self.assertEqual(lines, ["vantrel exited with status 3; restarting"] * 2 + ["MEM  75%"] * 2)
        self.assertEqual(pauses.between_lines()[:3], [0.5, 1.0, vantrel_bar.QUICK_START])

    def test_program_that_dies_between_answers_is_restarted(self):
        # Answers one request with the real program, then is killed.
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        script = write_script(self.tree, "once", (
            "read word; printf '%%s\\n' \"$word\" | %s \"$@\"; kill -9 $$\n") % BINARY)
        lines = run_bar(["--show", "mem", "--binary", script, "--count", "3"],
                        env=self.tree.environment())
        self.assertEqual(lines, ["MEM  50%", "vantrel was ended by signal 9; restarting",
                                 "MEM  50%"])

    def test_program_that_stops_answering_is_ended_and_restarted(self):
        script = write_script(self.tree, "silent", "exec sleep 30\n")
        original = vantrel_bar.ANSWER_TIMEOUT
        vantrel_bar.ANSWER_TIMEOUT = 0.2
        self.addCleanup(setattr, vantrel_bar, "ANSWER_TIMEOUT", original)
        lines = run_bar(["--format", "waybar", "--interval", "0.01", "--binary", script,
                         "--count", "1"])
        self.assertEqual(json.loads(lines[0]), {
            "text": '<span color="%s">vantrel gave no answer within 0.2 s; restarting</span>' % DIM,
            "tooltip": "vantrel gave no answer within 0.2 s; restarting",
            "class": "error"})


def process_start(pid):
    """The start time of a live process, or None when it has ended (or is a
    zombie). With the start time a reused process ID is not taken for it."""
    try:
        with open("/proc/%d/stat" % pid) as file:
            fields = file.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def children(pid):
    """{child pid: start time} of a process."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found[int(name)] = fields[19]
    return found


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


class LineReader:
    """Lines from a pipe, each waited for at most `timeout` seconds."""

    def __init__(self, pipe, timeout=20.0):
        self.pipe = pipe
        self.timeout = timeout
        self.buffer = b""

    def line(self):
        """The next line without its line feed; None at the end of the pipe."""
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.pipe], [], [], left)[0]:
                raise AssertionError("no line within %g s" % self.timeout)
            chunk = os.read(self.pipe.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")


class Ticking:
    """Keeps the CPU counters of a fixture moving, 10 busy ticks of 40 every
    20 ms, until stopped."""

    def __init__(self, tree):
        self.tree = tree
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for step in range(3000):  # a minute at most
            cpus = [(100 + 10 * step, 0, 0, 100 + 30 * step, 0, 0, 0, 0)] * 2
            temporary = self.tree.path("proc/stat.new")
            with open(temporary, "w") as file:
                file.write(stat_text(cpus))
            os.replace(temporary, self.tree.path("proc/stat"))
            if self.stopping.wait(0.02):
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()


class ProcessTest(TreeTestCase):
    """The module as the bar starts it."""

    def start(self, *options):
        """The module as a bar starts it, padding with spaces unless told."""
        if not any(option in ("--pad", "--no-pad") for option in options):
            options = ("--pad", "ascii") + options
        return subprocess.Popen([sys.executable, SCRIPT] + list(options),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.tree.environment())

    def running(self, *options):
        """The module started with these options, ended at the end of the test."""
        bar = self.start(*options)

        def end():
            bar.kill()
            bar.wait()
            bar.stdout.close()
            bar.stderr.close()
        self.addCleanup(end)
        return bar

    def test_first_figure_comes_at_once_then_one_per_interval(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        ticking = Ticking(self.tree)
        self.addCleanup(ticking.stop)
        bar = self.running("--binary", BINARY, "--interval", "30", "--show", "cpu,mem")
        lines = LineReader(bar.stdout, timeout=20)
        self.assertEqual(lines.line(), "CPU  --% MEM  50%")
        # A quarter of a second later, not one interval (30 s) later.
        self.assertEqual(lines.line(), "CPU  25% MEM  50%")

    def test_reader_that_stops_answering_makes_the_line_stale(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        bar = self.running("--binary", BINARY, "--interval", "0.2", "--show", "mem",
                           "--format", "waybar")
        lines = LineReader(bar.stdout)
        self.assertEqual(json.loads(lines.line())["class"], "normal")
        readers = children(bar.pid)
        self.assertEqual(len(readers), 1, readers)
        reader = next(iter(readers))
        os.kill(reader, signal.SIGSTOP)
        self.addCleanup(resume, reader)
        stale = None
        for _ in range(50):
            line = json.loads(lines.line())
            if line["class"] == "stale":
                stale = line
                break
        self.assertIsNotNone(stale, "no stale line while the reader was stopped")
        self.assertEqual(stale["text"], "MEM  50%")
        self.assertTrue(stale["tooltip"].startswith("No answer from vantrel for "), stale)
        os.kill(reader, signal.SIGCONT)
        for _ in range(50):
            line = json.loads(lines.line())
            if line["class"] != "stale":
                break
        self.assertEqual(line, {"text": "MEM  50%", "tooltip": "Memory 50% used (0.0 of 0.0 GiB)",
                                "class": "normal", "percentage": 50})
        # The same reader answered again: it was not restarted.
        self.assertEqual(children(bar.pid), readers)

    def test_after_a_stall_lines_and_rates_keep_half_an_interval(self):
        # Once a stopped reader answers again, the next request waits half an
        # interval at least: its CPU figure is over that time, not over the
        # millisecond the reader takes to answer (no ticks: "--").
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        ticking = Ticking(self.tree)
        self.addCleanup(ticking.stop)
        bar = self.running("--binary", BINARY, "--interval", "0.4", "--show", "cpu",
                           "--format", "plain")
        lines = LineReader(bar.stdout)
        self.assertEqual([lines.line(), lines.line()], ["CPU  --%", "CPU  25%"])
        reader = next(iter(children(bar.pid)))
        os.kill(reader, signal.SIGSTOP)
        self.addCleanup(resume, reader)
        for _ in range(50):
            if lines.line().endswith("(stale)"):
                break
        os.kill(reader, signal.SIGCONT)
        after = []
        for _ in range(50):
            line = lines.line()
            if not line.endswith("(stale)"):
                after.append(line)
                if len(after) == 3:
                    break
        self.assertEqual(after, ["CPU  25%"] * 3)

    def test_module_ends_with_its_readers_when_its_parent_ends(self):
        # As a bar starts it: through a shell, which the bar ends alone.
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        shell = subprocess.Popen(
            ["sh", "-c", '"$0" "$@" & echo $!; exec sleep 60', sys.executable, SCRIPT,
             "--binary", BINARY, "--interval", "0.3", "--show", "mem", "--format", "waybar",
             "--pad", "ascii"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.tree.environment())
        self.addCleanup(shell.stdout.close)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)
        lines = LineReader(shell.stdout)
        module = int(lines.line())
        self.assertEqual(json.loads(lines.line())["text"], "MEM  50%")
        readers = children(module)
        self.assertEqual(len(readers), 1, readers)
        shell.kill()
        shell.wait()
        # The module writes until it notices, then its end closes the pipe.
        for _ in range(100):
            if lines.line() is None:
                break
        else:
            self.fail("the module kept writing after its parent ended")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(
                process_start(pid) == start for pid, start in readers.items()):
            time.sleep(0.05)
        self.assertFalse([pid for pid, start in readers.items() if process_start(pid) == start])

    def test_missing_program_gives_lines_and_no_traceback(self):
        missing = self.tree.path("nowhere/vantrel")
        result = subprocess.run([sys.executable, SCRIPT, "--binary", missing, "--interval",
                                 "0.1", "--count", "2"], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.stdout, ("vantrel: not found at %s\n" % missing) * 2)
        self.assertEqual((result.stderr, result.returncode), ("", 0))

    def test_closed_pipe_ends_the_module_quietly(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        bar = self.start("--binary", BINARY, "--interval", "0.05", "--show", "mem")
        self.assertEqual(bar.stdout.readline(), b"MEM  50%\n")  # unbuffered: it comes at once
        bar.stdout.close()
        self.assertEqual(bar.wait(timeout=60), 0)
        self.assertEqual(bar.stderr.read(), b"")
        bar.stderr.close()

    def test_bad_option_is_said_on_the_bar(self):
        # An interval longer than a day cannot be slept (the clock's range
        # ends first for the largest).
        for option, value in (("--show", "fans"), ("--interval", "0"), ("--interval", "nan"),
                              ("--interval", "1e12"), ("--interval", "1e300")):
            with self.subTest(option=option, value=value):
                result = subprocess.run(
                    [sys.executable, SCRIPT, "--format", "waybar", "--binary",
                     self.tree.path("nowhere/vantrel"), option, value],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                line = json.loads(result.stdout)
                self.assertEqual(line["class"], "error")
                self.assertTrue(line["tooltip"].startswith("vantrel_bar: argument " + option), line)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
