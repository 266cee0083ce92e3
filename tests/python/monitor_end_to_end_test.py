# SPDX-License-Identifier: MIT
"""The package's rates driving the built binary against fixture trees.

Each test builds a small proc/sys tree in a temporary directory, points the
program at it with the ZORVIK_SYSTEM_STATS_* settings, asks one reader for a
snapshot, changes the counters, asks again, and checks the rates the package
computes against values worked out by hand.

Run as every test here (support.py says how).
"""

import os
import shutil
import unittest

import support
BINARY = support.BINARY
from vantrel import protocol, rates, top  # noqa: E402
from fixtures import (FixtureTree, stat_file, write_resources_counters,  # noqa: E402
                      write_resources_fixture)

NOBODY = 65534


class ReaderTestCase(unittest.TestCase):
    def setUp(self):
        self.tree = FixtureTree()
        self.addCleanup(self.tree.remove)

    def reader(self, mode="--activity-reader", **popen):
        reader = protocol.Reader(BINARY, mode, env=self.tree.environment(), **popen)
        self.addCleanup(reader.close)
        return reader


class ResourcesTest(ReaderTestCase):
    def setUp(self):
        super().setUp()
        write_resources_fixture(self.tree)

    def write_counters(self, *args, **kwargs):
        write_resources_counters(self.tree, *args, **kwargs)

    def test_rates_from_two_resources_requests(self):
        self.write_counters("500.00", cpu=(1000, 0, 500, 8000, 500, 0, 0, 0),
                            cpu0=(600, 0, 300, 3900, 200, 0, 0, 0),
                            cpu1=(400, 0, 200, 4100, 300, 0, 0, 0),
                            net=(10000, 20000, 5000, 6000), sda=(2048, 4096), nvme=(0, 0))
        reader = self.reader()
        first = reader.request("resources")
        # Two seconds later: cpu0 was busy for 150 of 200 ticks, cpu1 for 10 of
        # 200; eth0 received 4000 and sent 1000 bytes; sda read 1024 and wrote
        # 2048 sectors; nvme0n1 wrote 4 sectors.
        self.write_counters("502.00", cpu=(1120, 0, 540, 8180, 560, 0, 0, 0),
                            cpu0=(700, 0, 350, 3920, 230, 0, 0, 0),
                            cpu1=(420, 0, 190, 4260, 330, 0, 0, 0),
                            net=(14000, 21000, 5000, 6000), sda=(3072, 6144), nvme=(0, 4))
        second = reader.request("resources")

        self.assertEqual(rates.elapsed(first, second), 2.0)
        shares = rates.cpu_busy_shares(first, second)
        # cpu: total 10000 -> 10400, idle 8500 -> 8740: (400 - 240) / 400.
        self.assertEqual(shares, {"cpu": 0.4, "cpu0": 0.75, "cpu1": 0.05})
        self.assertEqual(rates.memory_use(second), (2000000, 8000000, 0.25))
        self.assertEqual(rates.network_rates(first, second),
                         {"eth0": (2000.0, 500.0), "wlan0": (0.0, 0.0)})
        self.assertEqual(rates.disk_rates(first, second),
                         {"nvme0n1": (0.0, 1024.0), "sda": (262144.0, 524288.0)})

    def test_counter_reset_gives_no_rate(self):
        self.write_counters("500.00", cpu=(1, 0, 0, 1, 0, 0, 0, 0), cpu0=(1, 0, 0, 1, 0, 0, 0, 0),
                            cpu1=(0, 0, 0, 0, 0, 0, 0, 0), net=(10000, 20000, 5000, 6000),
                            sda=(2048, 4096), nvme=(0, 0))
        reader = self.reader()
        first = reader.request("resources")
        self.write_counters("501.00", cpu=(2, 0, 0, 1, 0, 0, 0, 0), cpu0=(2, 0, 0, 1, 0, 0, 0, 0),
                            cpu1=(0, 0, 0, 0, 0, 0, 0, 0), net=(100, 20000, 5100, 6000),
                            sda=(2048, 4096), nvme=(0, 0))
        second = reader.request("resources")
        # eth0 was re-created (its receive counter went back); cpu1 did not advance.
        self.assertEqual(rates.network_rates(first, second), {"wlan0": (100.0, 0.0)})
        self.assertEqual(rates.cpu_busy_shares(first, second), {"cpu": 1.0, "cpu0": 1.0})


class ThermalsTest(ReaderTestCase):
    def test_package_temperature(self):
        self.tree.write("proc/uptime", "10.00 5.00\n")
        self.tree.write("sys/class/hwmon/hwmon0/name", "acpitz\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_input", "80000\n")
        self.tree.write("sys/class/hwmon/hwmon1/name", "coretemp\n")
        self.tree.write("sys/class/hwmon/hwmon1/temp1_input", "52000\n")
        self.tree.write("sys/class/hwmon/hwmon1/temp1_label", "Package id 0\n")
        self.tree.write("sys/class/hwmon/hwmon1/temp2_input", "61000\n")
        self.tree.write("sys/class/hwmon/hwmon1/temp2_label", "Core 0\n")
        reader = self.reader()
        self.assertEqual(top.package_temperature(reader.request("thermals")),
                         ("Package id 0", 52.0))
        self.tree.write("sys/class/hwmon/hwmon1/temp1_input", "48500\n")
        self.assertEqual(top.package_temperature(reader.request("thermals")),
                         ("Package id 0", 48.5))


def process_stat(pid, command, utime, stime, start, rss, flags=0x400000):
    """A proc <pid>/stat line; fields after the command from the state on."""
    after = ["S", "1", str(pid), str(pid), "0", "-1", str(flags), "0", "0", "0", "0",
             str(utime), str(stime), "0", "0", "20", "0", "1", "0", str(start), "1000000",
             str(rss)] + ["0"] * 20
    return "%d (%s) %s\n" % (pid, command, " ".join(after))


# Process IDs far above any real one, so that none is the program's own.
WORKER, EDITOR, SHELL = 4000001, 4000002, 4000003


class ProcessesTest(ReaderTestCase):
    def write_process(self, pid, command, uid, utime, stime, start):
        self.tree.write("proc/%d/stat" % pid, process_stat(pid, command, utime, stime, start, 250))
        self.tree.write("proc/%d/status" % pid,
                        "Name:\t%s\nUid:\t%d\t%d\t%d\t%d\n" % (command, uid, uid, uid, uid))

    def write_machine(self, uptime, user, system):
        self.tree.write("proc/uptime", "%s 10.00\n" % uptime)
        self.tree.write("proc/stat", stat_file((user, 0, system, 5000, 0, 0, 0, 0),
                                               (user, 0, system, 5000, 0, 0, 0, 0), (0,) * 8))

    def test_top_processes_by_share_of_busy_ticks(self):
        self.tree.write("passwd", "root:x:0:0:root:/root:/bin/sh\nada:x:1000:1000::/home/ada:/bin/sh\n")
        self.write_machine("300.00", 2000, 1000)
        self.write_process(WORKER, "make worker", 1000, 500, 100, 1000)
        self.write_process(EDITOR, "ed", 1000, 40, 10, 2000)
        self.write_process(SHELL, "sh", 0, 10, 0, 3000)
        reader = self.reader()
        first = reader.request("processes")
        # Four seconds later the machine has 800 more busy ticks: the worker
        # used 400 of them, the editor 40; the shell's ID now belongs to a new
        # process (another start time), which has no share yet.
        self.write_machine("304.00", 2600, 1200)
        self.write_process(WORKER, "make worker", 1000, 800, 200, 1000)
        self.write_process(EDITOR, "ed", 1000, 70, 20, 2000)
        self.write_process(SHELL, "sh", 0, 500, 0, 29000)
        second = reader.request("processes")

        top = rates.process_shares(first, second)[:5]
        self.assertEqual([(p.pid, p.user, p.command, p.ticks, p.of_busy, p.of_one_cpu) for p in top],
                         [(WORKER, "ada", "make worker", 400, 0.5, 1.0),
                          (EDITOR, "ada", "ed", 40, 0.05, 0.1)])


class GpuTest(ReaderTestCase):
    DEVICE = "0000:03:00.0"

    def write_client(self, pid, client, engines):
        if not os.path.lexists(self.tree.path("proc/%d/fd/5" % pid)):
            self.tree.symlink("proc/%d/fd/5" % pid, "/dev/dri/renderD128")
        lines = ["drm-driver:\tamdgpu", "drm-client-id:\t%d" % client, "drm-pdev:\t" + self.DEVICE]
        lines += ["drm-engine-%s:\t%d ns" % (name, value) for name, value in engines.items()]
        lines.append("drm-resident-vram:\t2048 KiB")
        self.tree.write("proc/%d/fdinfo/5" % pid, "\n".join(lines) + "\n")

    def test_engine_shares_summed_over_clients(self):
        tree = self.tree
        device = "sys/devices/pci0000:00/" + self.DEVICE
        tree.write(device + "/vendor", "0x1002\n")
        tree.write(device + "/device", "0x73bf\n")
        tree.write(device + "/product_name", "Radeon Test\n")
        tree.write(device + "/gpu_busy_percent", "37\n")
        os.makedirs(tree.path("sys/bus/pci/drivers/amdgpu"))
        tree.symlink(device + "/driver", "../../../bus/pci/drivers/amdgpu")
        tree.symlink("sys/class/drm/card0/device", "../../../devices/pci0000:00/" + self.DEVICE)
        tree.write("proc/uptime", "50.00 1.00\n")
        self.write_client(WORKER, 7, {"gfx": 1000000000, "compute": 0})
        self.write_client(EDITOR, 8, {"gfx": 0})
        reader = self.reader()
        first = reader.request("gpus")
        self.assertEqual(first.tagged("gpu")[0][1:6], [self.DEVICE, "AMD", "amdgpu", "Radeon Test", "37"])
        # Two seconds later: client 7 was busy 0.5 s on gfx and 0.4 s on
        # compute, client 8 1 s on gfx.
        tree.write("proc/uptime", "52.00 1.00\n")
        self.write_client(WORKER, 7, {"gfx": 1500000000, "compute": 400000000})
        self.write_client(EDITOR, 8, {"gfx": 1000000000})
        second = reader.request("gpus")
        self.assertEqual(rates.gpu_engine_shares(first, second),
                         {(self.DEVICE, "gfx"): 0.75, (self.DEVICE, "compute"): 0.2})


class PowerTest(ReaderTestCase):
    def test_package_power_across_a_wrap(self):
        zone = "sys/class/powercap/intel-rapl:0/"
        self.tree.write(zone + "name", "package-0\n")
        self.tree.write(zone + "max_energy_range_uj", "262143328850\n")
        self.tree.write(zone + "energy_uj", "262140000000\n")
        self.tree.write("proc/uptime", "70.00 1.00\n")
        options = {}
        binary = BINARY
        if os.geteuid() == 0:
            # As root the power snapshot reads the real /sys whatever the
            # settings say: run the reader as nobody, from a copy of the
            # binary nobody can execute.
            binary = self.tree.path("vantrel")
            shutil.copy(BINARY, binary)
            os.chmod(binary, 0o755)
            options = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        reader = protocol.Reader(binary, "--activity-process-power-reader",
                                env=self.tree.environment(), **options)
        self.addCleanup(reader.close)
        first = reader.request("sample")
        # The counter wrapped: 3328850 µJ to the range, then 6671150 µJ, 10 J
        # in all over 2 s.
        self.tree.write(zone + "energy_uj", "6671150\n")
        self.tree.write("proc/uptime", "72.00 1.00\n")
        second = reader.request("sample")
        self.assertEqual(first.schema, "activity-process-power")
        self.assertEqual(rates.package_power(first, second), {"package-0": 5.0})


if __name__ == "__main__":
    unittest.main()
