# SPDX-License-Identifier: MIT
"""The package's parsing and rates, on hand-written snapshots."""

import os
import tempfile
import unittest

import support  # noqa: F401  (puts the package on the path)
from vantrel import gpus, protocol, rates

# The views look up each GPU's power state below the sys root; these snapshots
# are hand-written, so that must be an empty tree, not this machine's /sys.
EMPTY_SYS_ROOT = tempfile.TemporaryDirectory()
os.environ["ZORVIK_SYSTEM_STATS_SYS_PATH"] = EMPTY_SYS_ROOT.name


def snapshot(text, kind=None):
    """A snapshot from record lines written with '|' for the tabs."""
    lines = [line.strip().replace("|", "\t") for line in text.strip().splitlines()]
    return protocol.parse_snapshot(lines, kind)


class ParsingTest(unittest.TestCase):
    def test_framing_and_empty_fields_are_kept(self):
        snap = snapshot("""
            schema|activity-process-power|1
            sample|100.25
            package|intel-rapl:0|package-0||
            package|intel-rapl:1|package-1|5|10
        """)
        self.assertEqual(snap.schema, "activity-process-power")
        self.assertEqual(snap.uptime, 100.25)
        self.assertEqual(snap.tagged("package"),
                         [["package", "intel-rapl:0", "package-0", "", ""],
                          ["package", "intel-rapl:1", "package-1", "5", "10"]])

    def test_unknown_uptime_gives_no_interval(self):
        known = snapshot("sample|10.00")
        for text in ("sample|0", "sample|", "sample|abc", "sample|9.00", "sample|10.00"):
            with self.subTest(text=text):
                self.assertIsNone(rates.elapsed(known, snapshot(text)))


class ResourcesRatesTest(unittest.TestCase):
    old = snapshot("""
        schema|activity-resources|1
        sample|100.00
        cpu|cpu|1000|800
        cpu|cpu0|500|400
        cpu|cpu1|500|400
        cpu|cpu2|900|100
        memory|800|200|0|0|50
        network|eth0|1000|500|up|1|1
        network|wlan0|7000|7000|up|0|1
        network|tun0|10|10|unknown|0|0
        disk|8:0|sda|2048|100
        disk||vdb|5|5
    """)
    new = snapshot("""
        schema|activity-resources|1
        sample|102.00
        cpu|cpu|1200|950
        cpu|cpu0|600|450
        cpu|cpu1|500|400
        cpu|cpu2|800|90
        cpu|cpu3|10|5
        memory|800|200|0|0|50
        network|eth0|3000|1524|up|1|1
        network|wlan0|10|7000|up|0|1
        network|eth1|5|5|up|0|1
        disk|8:0|sda|6144|100
        disk||vdb|5|1029
    """)

    def test_cpu_busy_shares(self):
        # cpu: (200 - 150) / 200; cpu0: (100 - 50) / 100; cpu1 did not advance,
        # cpu2 went backwards (no value), cpu3 is new.
        self.assertEqual(rates.cpu_busy_shares(self.old, self.new), {"cpu": 0.25, "cpu0": 0.5})
        self.assertEqual(rates.cpu_busy_shares(None, self.new), {})
        self.assertEqual(rates.cpu_busy_shares(self.old, self.new, only=("cpu", "cpu2")),
                         {"cpu": 0.25})

    def test_memory_use(self):
        self.assertEqual(rates.memory_use(self.new), (600, 800, 0.75))
        self.assertEqual(rates.memory_use(snapshot("memory|800|900|0|0|0")), (0, 800, 0.0))
        self.assertIsNone(rates.memory_use(snapshot("memory|0|0|0|0|0")))

    def test_network_rates_over_the_uptime_difference(self):
        # eth0: 2000 and 1024 bytes over 2 s; wlan0's receive counter was reset
        # and eth1 is new: neither has a rate.
        self.assertEqual(rates.network_rates(self.old, self.new), {"eth0": (1000.0, 512.0)})

    def test_disk_rates_count_512_byte_sectors(self):
        self.assertEqual(rates.disk_rates(self.old, self.new),
                         {"sda": (4096 * 512 / 2, 0.0), "vdb": (0.0, 1024 * 512 / 2)})

    def test_no_rates_without_a_positive_interval(self):
        for old in (None, snapshot("sample|102.00\nnetwork|eth0|0|0|up|1|1"),
                    snapshot("sample|0\nnetwork|eth0|0|0|up|1|1")):
            with self.subTest(old=old):
                self.assertEqual(rates.network_rates(old, self.new), {})
                self.assertEqual(rates.disk_rates(old, self.new), {})


class ProcessSharesTest(unittest.TestCase):
    def test_shares_of_busy_ticks_and_of_one_cpu(self):
        old = snapshot("""
            sample|50.00|100|10000
            process|10|root|S|5|1000|100|init
            process|20|ada|R|900|300|100|worker (2)
            process|30|bob|S|950|70|100|old
            process|40|bob|S|960|0|100|idle
        """)
        new = snapshot("""
            sample|52.00|100|10400
            process|10|root|S|5|1100|100|init
            process|20|ada|R|900|500|100|worker (2)
            process|30|bob|S|1190|1|100|reused pid
            process|40|bob|S|960|0|100|idle
            process|50|eve|R|1195|20|100|new
        """)
        shares = rates.process_shares(old, new)
        # Over 2 s at 100 ticks/s with 400 busy ticks: the worker used 200
        # ticks, half the machine's work and one whole CPU; init 100 ticks.
        # Pid 30 has another start time, pid 50 is new: no share for either.
        self.assertEqual([(s.pid, s.ticks, s.of_busy, s.of_one_cpu) for s in shares],
                         [(20, 200, 0.5, 1.0), (10, 100, 0.25, 0.5), (40, 0, 0.0, 0.0)])
        self.assertEqual((shares[0].user, shares[0].command), ("ada", "worker (2)"))

    def test_shares_capped_at_what_the_machine_has(self):
        # Whole ticks against an uptime in hundredths: 101 ticks in 1 s, more
        # than the one CPU there is, and more than the busy ticks counted.
        old = snapshot("sample|10.00|100|1000\nprocess|7|ada|R|5|0|1|spin")
        new = snapshot("sample|11.00|100|1100\nprocess|7|ada|R|5|101|1|spin")
        for cpus, one_cpu in ((1, 1.0), (2, 1.01), (None, 1.01)):
            with self.subTest(cpus=cpus):
                share = rates.process_shares(old, new, cpus)[0]
                self.assertEqual((share.of_busy, share.of_one_cpu), (1.0, one_cpu))
        self.assertEqual(rates.cpu_count(ResourcesRatesTest.new), 4)

    def test_top_five_and_no_busy_ticks(self):
        old = snapshot("sample|1.00|100|500\n" + "\n".join(
            "process|%d|u|S|1|0|1|p%d" % (pid, pid) for pid in range(1, 9)))
        new = snapshot("sample|2.00|100|500\n" + "\n".join(
            "process|%d|u|S|1|%d|1|p%d" % (pid, pid, pid) for pid in range(1, 9)))
        top = rates.process_shares(old, new)[:5]
        self.assertEqual([s.pid for s in top], [8, 7, 6, 5, 4])
        self.assertIsNone(top[0].of_busy)  # the busy ticks did not advance
        self.assertEqual(top[0].of_one_cpu, 0.08)


class PowerTest(unittest.TestCase):
    def test_package_power_with_wrap_and_unknown_counters(self):
        old = snapshot("""
            sample|10.00
            package|intel-rapl:0|package-0|262143000000|262143328850
            package|intel-rapl:1|package-1|5000000|262143328850
            package|intel-rapl:2|package-2||262143328850
            package|intel-rapl:3|package-3|9000|
        """)
        new = snapshot("""
            sample|12.00
            package|intel-rapl:0|package-0|1000000|262143328850
            package|intel-rapl:1|package-1|35000000|262143328850
            package|intel-rapl:2|package-2|100|262143328850
            package|intel-rapl:3|package-3|10|
        """)
        power = rates.package_power(old, new)
        # package-0 wrapped: 1000000 + 262143328850 - 262143000000 µJ in 2 s.
        self.assertAlmostEqual(power.pop("package-0"), 1328850 / 1e6 / 2)
        # package-1: 30 J in 2 s. package-2 had no reading; package-3 went
        # backwards without a known range.
        self.assertEqual(power, {"package-1": 15.0})

    def test_zones_sharing_a_name_keep_a_figure_each(self):
        # The kernel may name every package zone just "package": each is then
        # keyed by its zone, and none hides another.
        old = snapshot("""
            sample|10.00
            package|intel-rapl:0|package|1000000|262143328850
            package|intel-rapl:1|package|1000000|262143328850
            package|intel-rapl:2|package-2|1000000|262143328850
        """)
        new = snapshot("""
            sample|11.00
            package|intel-rapl:0|package|3000000|262143328850
            package|intel-rapl:1|package|5000000|262143328850
            package|intel-rapl:2|package-2|2000000|262143328850
        """)
        self.assertEqual(rates.package_power(old, new),
                         {"intel-rapl:0": 2.0, "intel-rapl:1": 4.0, "package-2": 1.0})



class GpuEngineTest(unittest.TestCase):
    def test_time_and_cycle_engines_summed_per_gpu(self):
        old = snapshot("""
            sample|20.00
            engine|0000:03:00.0|7|gfx|2000000000|-1|1|time
            engine|0000:03:00.0|9|gfx|0|-1|1|time
            engine|0000:03:00.0|7|video|0|-1|2|time
            engine|0000:00:02.0|3|rcs|100|1000|2|cycles
            engine|0000:00:02.0|3|vcs|100|1000|1|cycles
            engine|0000:00:02.0|4|rcs|0|0|1|cycles
        """)
        new = snapshot("""
            sample|21.00
            engine|0000:03:00.0|7|gfx|2500000000|-1|1|time
            engine|0000:03:00.0|9|gfx|900000000|-1|1|time
            engine|0000:03:00.0|7|video|1000000000|-1|2|time
            engine|0000:00:02.0|3|rcs|400|2000|2|cycles
            engine|0000:00:02.0|3|vcs|200|1000|1|cycles
            engine|0000:00:02.0|4|rcs|50|500|1|cycles
            engine|0000:00:02.0|5|rcs|50|500|1|cycles
        """)
        shares = rates.gpu_engine_shares(old, new)
        expected = {
            ("0000:03:00.0", "gfx"): 1.0,  # 0.5 + 0.9, capped at 1
            ("0000:03:00.0", "video"): 0.5,  # 1 s of 2 engines
            ("0000:00:02.0", "rcs"): 0.15 + 0.1,  # 300 / (1000 × 2), then 50 / 500
        }
        # vcs: total cycles did not advance; client 5 is new.
        self.assertEqual(shares.keys(), expected.keys())
        for key, value in expected.items():
            self.assertAlmostEqual(shares[key], value, msg=key)


class GpuAsleepTest(unittest.TestCase):
    def test_runtime_status_of_pci_and_platform_gpus(self):
        with tempfile.TemporaryDirectory() as sys_root:
            def status(directory, text):
                os.makedirs(os.path.join(sys_root, directory, "power"))
                with open(os.path.join(sys_root, directory, "power", "runtime_status"), "w") as f:
                    f.write(text)

            status("bus/pci/devices/0000:01:00.0", "suspended\n")
            status("bus/pci/devices/0000:02:00.0", " suspending \n")
            status("bus/pci/devices/0000:03:00.0", "active\n")
            status("class/drm/card0/device", "suspended\n")
            cases = {"0000:01:00.0": True, "0000:02:00.0": True, "0000:03:00.0": False,
                     "card0": True, "0000:09:00.0": False, "card9": False,
                     "": False, "..": False, "../card0": False}
            for address, asleep in cases.items():
                with self.subTest(address=address):
                    self.assertEqual(gpus.asleep(address, sys_root), asleep)

class GpuStatesTest(unittest.TestCase):
    def test_asleep_idle_busy_and_unknown(self):
        with tempfile.TemporaryDirectory() as sys_root:
            os.makedirs(os.path.join(sys_root, "bus/pci/devices/0000:01:00.0/power"))
            with open(os.path.join(sys_root, "bus/pci/devices/0000:01:00.0/power/runtime_status"),
                      "w") as status:
                status.write("suspended\n")
            old = snapshot("""
                sample|10.00
                gpu|0000:01:00.0|NVIDIA|nvidia|Sleeper|-1|-1|-1|unknown|-1
                gpu|0000:02:00.0|AMD|amdgpu|Reader|37.5|-1|-1|vram|-1
                gpu|0000:03:00.0|Intel|i915|Idle|-1|-1|-1|shared|-1
                gpu|0000:04:00.0|Intel|i915|Newcomer|-1|-1|-1|shared|-1
                engine|0000:03:00.0|1|rcs|500|-1|1|time
            """, "gpus")
            new = snapshot("""
                sample|11.00
                gpu|0000:01:00.0|NVIDIA|nvidia|Sleeper|-1|-1|-1|unknown|-1
                gpu|0000:02:00.0|AMD|amdgpu|Reader|37.5|-1|-1|vram|-1
                gpu|0000:03:00.0|Intel|i915|Idle|-1|-1|-1|shared|-1
                gpu|0000:04:00.0|Intel|i915|Newcomer|-1|-1|-1|shared|-1
                engine|0000:03:00.0|1|rcs|500|-1|1|time
                engine|0000:04:00.0|2|rcs|900|-1|1|time
            """, "gpus")
            states = {device: tuple(state)
                      for device, state in gpus.states(old, new, sys_root).items()}
            self.assertEqual(states, {
                "0000:01:00.0": ("Sleeper", None, True),
                "0000:02:00.0": ("Reader", 0.375, False),
                "0000:03:00.0": ("Idle", 0.0, False),  # its engines did not move
                "0000:04:00.0": ("Newcomer", None, False),  # a new client: not known yet
            })
            # The first snapshot tells nothing of engines.
            self.assertEqual(gpus.states(None, new, sys_root)["0000:03:00.0"].share, None)


if __name__ == "__main__":
    unittest.main()
