# SPDX-License-Identifier: MIT
"""Fixture trees for the example programs' tests: temporary proc and sys
copies that the built binary reads through the ZORVIK_SYSTEM_STATS_* settings.
"""

import os
import shutil
import tempfile
import unittest

NOBODY = 65534


class FixtureTree:
    """A temporary directory holding copies of the files vantrel reads."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vantrel-example-")
        os.chmod(self.root, 0o755)  # readable by the unprivileged power reader

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, content):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(content)

    def symlink(self, relative, target):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVIK_SYSTEM_STATS_")}
        env.update({
            "ZORVIK_SYSTEM_STATS_PROC_PATH": self.path("proc"),
            "ZORVIK_SYSTEM_STATS_SYS_PATH": self.path("sys"),
            "ZORVIK_SYSTEM_STATS_PASSWD_PATH": self.path("passwd"),
            "ZORVIK_SYSTEM_STATS_ROOT_PATH": self.root,
            "ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH": self.path("udev"),
            "ZORVIK_SYSTEM_STATS_CLOCK_TICKS": "100",
            "ZORVIK_SYSTEM_STATS_PAGE_SIZE": "4096",
        })
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class TreeTestCase(unittest.TestCase):
    """A test with its own fixture tree, created with the usual umask."""

    def setUp(self):
        previous = os.umask(0o022)
        self.addCleanup(os.umask, previous)
        self.tree = FixtureTree()
        self.addCleanup(self.tree.remove)


def unprivileged_binary(tree, binary):
    """The program to start: as root, a wrapper that runs a copy as nobody,
    since as root the power snapshot reads the real /sys."""
    if os.geteuid() != 0:
        return binary
    copy = tree.path("vantrel")
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    wrapper = tree.path("vantrel-as-nobody")
    with open(wrapper, "w") as file:
        file.write("#!/bin/sh\nexec setpriv --reuid=%d --regid=%d --clear-groups %s \"$@\"\n"
                   % (NOBODY, NOBODY, copy))
    os.chmod(wrapper, 0o755)
    return wrapper


def stat_file(cpu, cpu0, cpu1):
    """A proc stat file: aggregate line and two CPUs, columns user..steal."""
    lines = ["cpu  " + " ".join(map(str, cpu)) + " 0 0",
             "cpu0 " + " ".join(map(str, cpu0)) + " 0 0",
             "cpu1 " + " ".join(map(str, cpu1)) + " 0 0",
             "intr 12345 0 0", "ctxt 999", "btime 1700000000", ""]
    return "\n".join(lines)


def net_dev(eth0_rx, eth0_tx, wlan0_rx, wlan0_tx):
    header = ("Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes"
              "    packets errs drop fifo colls carrier compressed\n")
    row = "%6s: %d 10 0 0 0 0 0 0 %d 10 0 0 0 0 0 0\n"
    return (header + row % ("lo", 5000, 5000) + row % ("eth0", eth0_rx, eth0_tx)
            + row % ("wlan0", wlan0_rx, wlan0_tx))


def disk_stat(read_sectors, written_sectors):
    return "100 0 %d 50 200 0 %d 80 0 120 130 0 0 0 0 0 0\n" % (read_sectors, written_sectors)


def write_resources_counters(tree, uptime, cpu, cpu0, cpu1, net, sda, nvme):
    tree.write("proc/uptime", "%s 1000.00\n" % uptime)
    tree.write("proc/stat", stat_file(cpu, cpu0, cpu1))
    tree.write("proc/net/dev", net_dev(*net))
    tree.write("sys/class/block/sda/stat", disk_stat(*sda))
    tree.write("sys/class/block/nvme0n1/stat", disk_stat(*nvme))


def write_resources_fixture(tree):
    """Memory, tasks, the default route, two interfaces and two disks."""
    tree.write("proc/meminfo", "MemTotal: 8000000 kB\nMemFree: 1000000 kB\n"
               "MemAvailable: 6000000 kB\nCached: 500000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n")
    tree.write("proc/loadavg", "0.50 0.40 0.30 2/300 4242\n")
    tree.write("proc/net/route",
               "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n")
    for name in ("eth0", "wlan0"):
        tree.write("sys/class/net/%s/operstate" % name, "up\n")
        tree.write("sys/class/net/%s/device/uevent" % name, "")
    for name, number in (("sda", "8:0"), ("nvme0n1", "259:0")):
        tree.write("sys/class/block/%s/dev" % name, number + "\n")
        tree.write("sys/class/block/%s/device/uevent" % name, "")
    tree.write("sys/class/block/sda1/partition", "1\n")
    tree.write("sys/class/block/sda1/stat", disk_stat(1, 1))
