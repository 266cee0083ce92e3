# SPDX-License-Identifier: MIT
"""The Prometheus exporter driving the built binary against fixture trees.

A fixture machine is scraped twice with known changes of its counters in
between, and the second page must be the one worked out by hand; promtool
must find nothing wrong with it. A real Prometheus server scrapes the
exporter every second while the fixture's counters grow at known rates, and
its rate() of the CPU and GPU engine counters must give those rates. The
textfile route must never show a part of a page; a killed or silent reader
gives 503 and then recovers; the HTTP side refuses what it does not serve and
is not held up by a slow client; a bad option exits 64.

Run as every test here (support.py says how).
"""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import support
BINARY, EXAMPLES = support.BINARY, support.EXAMPLES
sys.path.insert(0, EXAMPLES)
import fixtures  # noqa: E402
from fixtures import (disk_stat, net_dev, unprivileged_binary,  # noqa: E402
                      write_resources_fixture)

SCRIPT = os.path.join(EXAMPLES, "vantrel_exporter.py")
BLENDER, GAME = 4000001, 4000002
WAIT = 60  # seconds: the longest any one step may take on a loaded machine


def stat_text(cpus):
    """A proc stat file; `cpus` maps CPU numbers to columns user..steal."""
    machine = [sum(column) for column in zip(*cpus.values())]
    lines = ["cpu  " + " ".join(map(str, machine)) + " 0 0"]
    lines += ["cpu%d %s 0 0" % (n, " ".join(map(str, cpus[n]))) for n in sorted(cpus)]
    return "\n".join(lines + ["intr 1 0", "btime 1700000000", ""])


def process_stat(pid, command, utime, stime, rss_pages):
    fields = ["S", "1", str(pid), str(pid), "0", "-1", "4194304", "100", "0", "0", "0",
              str(utime), str(stime), "0", "0", "20", "0", "1", "0", "5000", "100000000",
              str(rss_pages), "18446744073709551615", "0", "0"]
    return "%d (%s) %s\n" % (pid, command, " ".join(fields))


def write_atomically(tree, relative, content):
    """Replaces a fixture file in one rename, as the kernel's files never
    show a part of their contents."""
    path = tree.path(relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as file:
        file.write(content)
    os.replace(path + ".new", path)


def write_cpus(tree, capacities, max_khz=None):
    for cpu, capacity in enumerate(capacities):
        base = "sys/devices/system/cpu/cpu%d/" % cpu
        tree.write(base + "topology/core_id", "%d\n" % cpu)
        tree.write(base + "cpu_capacity", "%d\n" % capacity)
        if max_khz:
            tree.write(base + "cpufreq/cpuinfo_max_freq", "%d\n" % max_khz[cpu])


def write_gpu(tree, card, address, vendor, driver, name, status):
    device = "sys/devices/pci0000:00/" + address
    tree.write(device + "/vendor", vendor + "\n")
    tree.write(device + "/product_name", name + "\n")
    tree.write(device + "/power/runtime_status", status + "\n")
    os.makedirs(tree.path("sys/bus/pci/drivers/" + driver), exist_ok=True)
    tree.symlink(device + "/driver", "../../../bus/pci/drivers/" + driver)
    tree.symlink("sys/class/drm/%s/device" % card, "../../../devices/pci0000:00/" + address)
    tree.symlink("sys/bus/pci/devices/" + address, "../../../devices/pci0000:00/" + address)
    return device


def write_client(tree, pid, descriptor, node, lines):
    if not os.path.lexists(tree.path("proc/%d/fd/%d" % (pid, descriptor))):
        tree.symlink("proc/%d/fd/%d" % (pid, descriptor), "/dev/dri/" + node)
    write_atomically(tree, "proc/%d/fdinfo/%d" % (pid, descriptor), "".join(
        "%s:\t%s\n" % pair for pair in lines))



def write_script(tree, name, body):
    path = tree.path(name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


class Exporter:
    """The exporter as a process listening on a free port of 127.0.0.1."""

    def __init__(self, tree, *options, binary=BINARY, env=None):
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, "--listen", "127.0.0.1:0", "--binary", binary]
            + list(options), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=env or tree.environment())
        line = self.stderr_line()
        match = re.fullmatch(r"vantrel_exporter: listening on http://127\.0\.0\.1:(\d+)/metrics",
                             line)
        if not match:
            self.stop()
            raise AssertionError("the exporter said %r" % line)
        self.port = int(match.group(1))

    def stderr_line(self, seconds=WAIT):
        if not select.select([self.process.stderr], [], [], seconds)[0]:
            return ""
        return self.process.stderr.readline().decode("utf-8", errors="replace").rstrip("\n")

    def request(self, path="/metrics", method="GET"):
        """(status, body text) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8")
        finally:
            connection.close()

    def reader_pids(self):
        """The exporter's child processes."""
        pids = []
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % name) as file:
                    text = file.read()
            except OSError:
                continue
            if int(text[text.rfind(")") + 2:].split()[1]) == self.process.pid:
                pids.append(int(name))
        return pids

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        return self.process.returncode


def without_durations(page):
    return re.sub(r"^(vantrel_scrape_(?:collector_)?duration_seconds(?:\{[^}]*\})?) \S+$",
                  r"\1 D", page, flags=re.M)


# ---------------------------------------------------------------------------
# The fixture machine of the hand-worked page.
#
# Three CPUs: 0 and 1 of capacity 1024 (performance), 2 of 512 (efficiency);
# CPU 1 is offline at the second scrape. Two GPUs: an awake AMD card with a
# busy reading and a client counting gfx cycles, and a sleeping Intel card
# whose client counts render and video time. Two processes, a package energy
# counter that wraps, two file systems.

CPUS_BEFORE = {0: (100, 0, 100, 700, 100, 0, 0, 0), 1: (100, 0, 100, 750, 50, 0, 0, 0),
               2: (50, 0, 50, 800, 100, 0, 0, 0)}
CPUS_AFTER = {0: (200, 0, 160, 740, 100, 0, 0, 0), 2: (60, 0, 60, 960, 120, 0, 0, 0)}


def write_machine(tree):
    write_resources_fixture(tree)
    write_cpus(tree, (1024, 1024, 512), (4200000, 4200000, 2800000))
    tree.write("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "2100000\n")
    tree.write("udev", "E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=4800\n")
    tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n")
    tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n")
    tree.write("sys/class/hwmon/hwmon0/temp1_input", "81500\n")
    tree.write("statfs", "4096 1000 400 300\n/home 4096 2000 1500 1000\n")
    amd = write_gpu(tree, "card0", "0000:03:00.0", "0x1002", "amdgpu", "Radeon Test", "active")
    tree.write(amd + "/gpu_busy_percent", "37\n")
    tree.write(amd + "/mem_info_vram_used", "1073741824\n")
    tree.write(amd + "/mem_info_vram_total", "8589934592\n")
    tree.write(amd + "/hwmon/hwmon3/freq1_input", "1850000000\n")
    write_gpu(tree, "card1", "0000:00:02.0", "0x8086", "i915", "Iris Test", "suspended")
    tree.write("passwd", "ada:x:1000:1000::/home/ada:/bin/sh\n")
    for pid in (BLENDER, GAME):
        tree.write("proc/%d/status" % pid, "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n")
    zone = "sys/class/powercap/intel-rapl:0/"
    tree.write(zone + "name", "package-0\n")
    tree.write(zone + "max_energy_range_uj", "262143328850\n")


def write_counters(tree, second):
    tree.write("proc/uptime", "502.00 10.00\n" if second else "500.00 10.00\n")
    tree.write("proc/stat", stat_text(CPUS_AFTER if second else CPUS_BEFORE))
    tree.write("proc/net/dev", net_dev(14096, 21000, 90000, 90000) if second else
               net_dev(10000, 20000, 5000, 6000))
    tree.write("sys/class/block/sda/stat", disk_stat(3072, 45056) if second else
               disk_stat(2048, 4096))
    tree.write("sys/class/block/nvme0n1/stat", disk_stat(0, 8192) if second else disk_stat(0, 0))
    tree.write("proc/%d/stat" % BLENDER, process_stat(BLENDER, "blender", *(
        (300, 100) if second else (100, 50)), 25600))
    tree.write("proc/%d/stat" % GAME, process_stat(GAME, "game", *(
        (1050, 0) if second else (1000, 0)), 2560))
    write_client(tree, BLENDER, 5, "renderD129", [
        ("drm-driver", "i915"), ("drm-client-id", "3"), ("drm-pdev", "0000:00:02.0"),
        ("drm-engine-render", "%d ns" % (2000000000 if second else 500000000)),
        ("drm-engine-video", "%d ns" % (250000000 if second else 0)),
        ("drm-resident-system0", "2048 KiB")])
    write_client(tree, GAME, 7, "renderD128", [
        ("drm-driver", "amdgpu"), ("drm-client-id", "9"), ("drm-pdev", "0000:03:00.0"),
        ("drm-cycles-gfx", "400" if second else "100"),
        ("drm-total-cycles-gfx", "2000" if second else "1000"),
        ("drm-engine-capacity-gfx", "2"), ("drm-resident-vram0", "512 MiB")])
    # The counter wraps: 3328850 µJ up to the range, then 6671150 µJ.
    tree.write("sys/class/powercap/intel-rapl:0/energy_uj",
               "6671150\n" if second else "262140000000\n")


# Over the 2 s between the scrapes (uptime 500 -> 502, 100 ticks a second):
# CPU 0 went from 200 busy and 800 idle ticks to 360 and 840; CPU 1 (200 and
# 800) went offline, and its class keeps what it had: performance 400 + 160
# busy, 1600 + 40 idle. The energy counter wrapped: 262140 J + 10 J. The
# Intel client's render time was 0.5 s when first seen and 2.0 s now; the
# AMD client's gfx cycles grew 300 of 1000 total cycles on 2 engines, a 15 %
# share of 2 engines over 2 s: 0.6 busy engine-seconds. The busiest client
# of the last interval is the Intel one (1.75 s), the busiest process
# blender (250 ticks).
EXPECTED_PAGE = """\
# HELP vantrel_cpu_seconds_total Time each logical CPU spent busy (user, nice, system, irq, softirq, steal) and idle (idle, iowait).
# TYPE vantrel_cpu_seconds_total counter
vantrel_cpu_seconds_total{cpu="0",core_class="performance",mode="busy"} 3.6
vantrel_cpu_seconds_total{cpu="0",core_class="performance",mode="idle"} 8.4
vantrel_cpu_seconds_total{cpu="2",core_class="efficiency",mode="busy"} 1.2
vantrel_cpu_seconds_total{cpu="2",core_class="efficiency",mode="idle"} 10.8
# HELP vantrel_core_class_cpu_seconds_total Time the CPUs of each class of core spent busy and idle, summed; it never goes backwards while CPUs come and go.
# TYPE vantrel_core_class_cpu_seconds_total counter
vantrel_core_class_cpu_seconds_total{core_class="performance",mode="busy"} 5.6
vantrel_core_class_cpu_seconds_total{core_class="performance",mode="idle"} 16.4
vantrel_core_class_cpu_seconds_total{core_class="efficiency",mode="busy"} 1.2
vantrel_core_class_cpu_seconds_total{core_class="efficiency",mode="idle"} 10.8
# HELP vantrel_cpu_max_frequency_hertz Highest clock each logical CPU can run at.
# TYPE vantrel_cpu_max_frequency_hertz gauge
vantrel_cpu_max_frequency_hertz{cpu="0"} 4200000000
vantrel_cpu_max_frequency_hertz{cpu="1"} 4200000000
vantrel_cpu_max_frequency_hertz{cpu="2"} 2800000000
# HELP vantrel_memory_transfer_rate_hertz Memory transfers per second: the lowest configured speed of the installed modules.
# TYPE vantrel_memory_transfer_rate_hertz gauge
vantrel_memory_transfer_rate_hertz 4800000000
# HELP vantrel_cpu_frequency_hertz Mean current clock of the CPUs.
# TYPE vantrel_cpu_frequency_hertz gauge
vantrel_cpu_frequency_hertz 2100000000
# HELP vantrel_memory_total_bytes Usable memory.
# TYPE vantrel_memory_total_bytes gauge
vantrel_memory_total_bytes 8192000000
# HELP vantrel_memory_available_bytes Memory available for new work without swapping.
# TYPE vantrel_memory_available_bytes gauge
vantrel_memory_available_bytes 6144000000
# HELP vantrel_memory_used_bytes Memory in use: total minus available.
# TYPE vantrel_memory_used_bytes gauge
vantrel_memory_used_bytes 2048000000
# HELP vantrel_memory_cache_bytes Page cache and reclaimable kernel memory.
# TYPE vantrel_memory_cache_bytes gauge
vantrel_memory_cache_bytes 512000000
# HELP vantrel_swap_total_bytes Swap space.
# TYPE vantrel_swap_total_bytes gauge
vantrel_swap_total_bytes 0
# HELP vantrel_swap_free_bytes Unused swap space.
# TYPE vantrel_swap_free_bytes gauge
vantrel_swap_free_bytes 0
# HELP vantrel_tasks_runnable Tasks that can run now.
# TYPE vantrel_tasks_runnable gauge
vantrel_tasks_runnable 2
# HELP vantrel_tasks Tasks (threads) that exist.
# TYPE vantrel_tasks gauge
vantrel_tasks 300
# HELP vantrel_network_receive_bytes_total Bytes received by each network interface.
# TYPE vantrel_network_receive_bytes_total counter
vantrel_network_receive_bytes_total{interface="eth0"} 14096
vantrel_network_receive_bytes_total{interface="wlan0"} 90000
# HELP vantrel_network_transmit_bytes_total Bytes transmitted by each network interface.
# TYPE vantrel_network_transmit_bytes_total counter
vantrel_network_transmit_bytes_total{interface="eth0"} 21000
vantrel_network_transmit_bytes_total{interface="wlan0"} 90000
# HELP vantrel_network_default_route 1 for the interface of the default route with the lowest metric.
# TYPE vantrel_network_default_route gauge
vantrel_network_default_route{interface="eth0"} 1
vantrel_network_default_route{interface="wlan0"} 0
# HELP vantrel_network_info Operational state of each interface and whether a hardware device backs it; the value is always 1.
# TYPE vantrel_network_info gauge
vantrel_network_info{interface="eth0",operstate="up",device_backed="1"} 1
vantrel_network_info{interface="wlan0",operstate="up",device_backed="1"} 1
# HELP vantrel_disk_read_bytes_total Bytes read from each whole disk.
# TYPE vantrel_disk_read_bytes_total counter
vantrel_disk_read_bytes_total{disk="nvme0n1"} 0
vantrel_disk_read_bytes_total{disk="sda"} 1572864
# HELP vantrel_disk_written_bytes_total Bytes written to each whole disk.
# TYPE vantrel_disk_written_bytes_total counter
vantrel_disk_written_bytes_total{disk="nvme0n1"} 4194304
vantrel_disk_written_bytes_total{disk="sda"} 23068672
# HELP vantrel_processes User-space processes by state.
# TYPE vantrel_processes gauge
vantrel_processes{state="S"} 2
# HELP vantrel_process_cpu_seconds_total CPU time of each of the busiest processes (--top) since it started.
# TYPE vantrel_process_cpu_seconds_total counter
vantrel_process_cpu_seconds_total{pid="4000001",command="blender",user="ada"} 4
# HELP vantrel_process_resident_memory_bytes Resident memory of each of the busiest processes (--top).
# TYPE vantrel_process_resident_memory_bytes gauge
vantrel_process_resident_memory_bytes{pid="4000001",command="blender",user="ada"} 104857600
# HELP vantrel_package_temperature_celsius CPU package temperature from the sensor that represents it best.
# TYPE vantrel_package_temperature_celsius gauge
vantrel_package_temperature_celsius{sensor="hwmon0/temp1",chip="coretemp",label="Package id 0"} 81.5
# HELP vantrel_filesystem_size_bytes Size of each mounted file system.
# TYPE vantrel_filesystem_size_bytes gauge
vantrel_filesystem_size_bytes{mount_point="/"} 4096000
vantrel_filesystem_size_bytes{mount_point="/home"} 8192000
# HELP vantrel_filesystem_used_bytes Used space: size minus free space.
# TYPE vantrel_filesystem_used_bytes gauge
vantrel_filesystem_used_bytes{mount_point="/"} 2457600
vantrel_filesystem_used_bytes{mount_point="/home"} 2048000
# HELP vantrel_filesystem_available_bytes Space an unprivileged user can still use.
# TYPE vantrel_filesystem_available_bytes gauge
vantrel_filesystem_available_bytes{mount_point="/"} 1228800
vantrel_filesystem_available_bytes{mount_point="/home"} 4096000
# HELP vantrel_package_energy_joules_total Energy used by each CPU package; the kernel's counter wraps, this one does not.
# TYPE vantrel_package_energy_joules_total counter
vantrel_package_energy_joules_total{zone="intel-rapl:0",name="package-0"} 262150
# HELP vantrel_package_energy_range_joules Where the kernel's energy counter of each package starts again from zero.
# TYPE vantrel_package_energy_range_joules gauge
vantrel_package_energy_range_joules{zone="intel-rapl:0",name="package-0"} 262143.32885
# HELP vantrel_gpu_info Vendor, driver and product name of each GPU; the value is always 1.
# TYPE vantrel_gpu_info gauge
vantrel_gpu_info{gpu="0000:03:00.0",vendor="AMD",driver="amdgpu",name="Radeon Test"} 1
vantrel_gpu_info{gpu="0000:00:02.0",vendor="Intel",driver="i915",name="Iris Test"} 1
# HELP vantrel_gpu_asleep 1 while the kernel has the GPU powered down; its readings are then left out rather than waking it.
# TYPE vantrel_gpu_asleep gauge
vantrel_gpu_asleep{gpu="0000:03:00.0"} 0
vantrel_gpu_asleep{gpu="0000:00:02.0"} 1
# HELP vantrel_gpu_busy_ratio Busy share of each GPU as its driver reports it (0 to 1).
# TYPE vantrel_gpu_busy_ratio gauge
vantrel_gpu_busy_ratio{gpu="0000:03:00.0"} 0.37
# HELP vantrel_gpu_memory_used_bytes GPU memory in use, dedicated (vram) or shared system memory.
# TYPE vantrel_gpu_memory_used_bytes gauge
vantrel_gpu_memory_used_bytes{gpu="0000:03:00.0",kind="vram"} 1073741824
# HELP vantrel_gpu_memory_total_bytes Dedicated memory of each GPU.
# TYPE vantrel_gpu_memory_total_bytes gauge
vantrel_gpu_memory_total_bytes{gpu="0000:03:00.0"} 8589934592
# HELP vantrel_gpu_frequency_hertz Current clock of each GPU.
# TYPE vantrel_gpu_frequency_hertz gauge
vantrel_gpu_frequency_hertz{gpu="0000:03:00.0"} 1850000000
# HELP vantrel_gpu_clients DRM clients (open GPU file descriptions) with engine counters.
# TYPE vantrel_gpu_clients gauge
vantrel_gpu_clients{gpu="0000:03:00.0"} 1
vantrel_gpu_clients{gpu="0000:00:02.0"} 1
# HELP vantrel_gpu_engine_busy_seconds_total Time each GPU engine was busy, summed over its clients.
# TYPE vantrel_gpu_engine_busy_seconds_total counter
vantrel_gpu_engine_busy_seconds_total{gpu="0000:00:02.0",engine="render"} 2
vantrel_gpu_engine_busy_seconds_total{gpu="0000:00:02.0",engine="video"} 0.25
vantrel_gpu_engine_busy_seconds_total{gpu="0000:03:00.0",engine="gfx"} 0.6
# HELP vantrel_gpu_engine_capacity Identical engines behind each engine name.
# TYPE vantrel_gpu_engine_capacity gauge
vantrel_gpu_engine_capacity{gpu="0000:00:02.0",engine="render"} 1
vantrel_gpu_engine_capacity{gpu="0000:00:02.0",engine="video"} 1
vantrel_gpu_engine_capacity{gpu="0000:03:00.0",engine="gfx"} 2
# HELP vantrel_gpu_client_memory_bytes Resident memory of each GPU's clients, by kind.
# TYPE vantrel_gpu_client_memory_bytes gauge
vantrel_gpu_client_memory_bytes{gpu="0000:03:00.0",kind="vram"} 536870912
vantrel_gpu_client_memory_bytes{gpu="0000:00:02.0",kind="shared"} 2097152
# HELP vantrel_gpu_state The wake state of each GPU: 1 for the current one of asleep, idle (could sleep, nothing moved), awake (could sleep, in use) and on (cannot sleep).
# TYPE vantrel_gpu_state gauge
vantrel_gpu_state{gpu="0000:03:00.0",state="asleep"} 0
vantrel_gpu_state{gpu="0000:03:00.0",state="idle"} 0
vantrel_gpu_state{gpu="0000:03:00.0",state="awake"} 0
vantrel_gpu_state{gpu="0000:03:00.0",state="on"} 1
vantrel_gpu_state{gpu="0000:00:02.0",state="asleep"} 1
vantrel_gpu_state{gpu="0000:00:02.0",state="idle"} 0
vantrel_gpu_state{gpu="0000:00:02.0",state="awake"} 0
vantrel_gpu_state{gpu="0000:00:02.0",state="on"} 0
# HELP vantrel_gpu_holders Descriptors that processes hold on each GPU's device nodes.
# TYPE vantrel_gpu_holders gauge
vantrel_gpu_holders{gpu="0000:03:00.0"} 1
vantrel_gpu_holders{gpu="0000:00:02.0"} 1
# HELP vantrel_gpu_process_engine_busy_seconds_total Time each engine was busy for the processes using each GPU most (--top-gpu), summed over the clients that are theirs.
# TYPE vantrel_gpu_process_engine_busy_seconds_total counter
vantrel_gpu_process_engine_busy_seconds_total{gpu="0000:03:00.0",pid="4000002",command="game",engine="gfx"} 0.6
vantrel_gpu_process_engine_busy_seconds_total{gpu="0000:00:02.0",pid="4000001",command="blender",engine="render"} 2
vantrel_gpu_process_engine_busy_seconds_total{gpu="0000:00:02.0",pid="4000001",command="blender",engine="video"} 0.25
# HELP vantrel_gpu_process_memory_bytes GPU memory of the --top-gpu processes, from their DRM clients or NVIDIA's library.
# TYPE vantrel_gpu_process_memory_bytes gauge
vantrel_gpu_process_memory_bytes{gpu="0000:03:00.0",pid="4000002",command="game",source="drm",kind="vram"} 536870912
vantrel_gpu_process_memory_bytes{gpu="0000:03:00.0",pid="4000002",command="game",source="drm",kind="shared"} 0
vantrel_gpu_process_memory_bytes{gpu="0000:00:02.0",pid="4000001",command="blender",source="drm",kind="vram"} 0
vantrel_gpu_process_memory_bytes{gpu="0000:00:02.0",pid="4000001",command="blender",source="drm",kind="shared"} 2097152
# HELP vantrel_up 1 when vantrel answered the scrape (0 only in the textfile; over HTTP a scrape without an answer is a 503).
# TYPE vantrel_up gauge
vantrel_up 1
# HELP vantrel_scrape_collector_success 1 when the snapshot of the kind was read in this scrape.
# TYPE vantrel_scrape_collector_success gauge
vantrel_scrape_collector_success{collector="resources"} 1
vantrel_scrape_collector_success{collector="gpus"} 1
vantrel_scrape_collector_success{collector="thermals"} 1
vantrel_scrape_collector_success{collector="storage"} 1
vantrel_scrape_collector_success{collector="processes"} 1
vantrel_scrape_collector_success{collector="power"} 1
vantrel_scrape_collector_success{collector="gpu-processes"} 1
# HELP vantrel_scrape_collector_duration_seconds Time the snapshot of the kind took in this scrape.
# TYPE vantrel_scrape_collector_duration_seconds gauge
vantrel_scrape_collector_duration_seconds{collector="resources"} D
vantrel_scrape_collector_duration_seconds{collector="gpus"} D
vantrel_scrape_collector_duration_seconds{collector="thermals"} D
vantrel_scrape_collector_duration_seconds{collector="storage"} D
vantrel_scrape_collector_duration_seconds{collector="processes"} D
vantrel_scrape_collector_duration_seconds{collector="power"} D
vantrel_scrape_collector_duration_seconds{collector="gpu-processes"} D
# HELP vantrel_scrape_duration_seconds Time this scrape took, reading and converting.
# TYPE vantrel_scrape_duration_seconds gauge
vantrel_scrape_duration_seconds D
"""


class TreeTestCase(fixtures.TreeTestCase):
    def exporter(self, *options, **keywords):
        exporter = Exporter(self.tree, *options, **keywords)
        self.addCleanup(exporter.stop)
        return exporter


class PageTest(TreeTestCase):
    def scraped_page(self):
        write_machine(self.tree)
        write_counters(self.tree, second=False)
        env = self.tree.environment()
        env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = self.tree.path("statfs")
        exporter = self.exporter(
            "--collect", "resources,gpus,thermals,storage,processes,power,gpu-processes",
            "--top", "1", "--top-gpu", "1", binary=unprivileged_binary(self.tree, BINARY),
            env=env)
        self.assertEqual(exporter.request()[0], 200)
        write_counters(self.tree, second=True)
        status, page = exporter.request()
        self.assertEqual(status, 200, page)
        return page

    def test_page_is_the_hand_worked_one(self):
        self.assertEqual(without_durations(self.scraped_page()), EXPECTED_PAGE)

    def test_promtool_finds_no_problem(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool is not installed (apt-get install prometheus)")
        result = subprocess.run([promtool, "check", "metrics"], input=self.scraped_page(),
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_label_values_are_escaped(self):
        self.tree.write("proc/uptime", "5.00 1.00\n")
        self.tree.write("sys/class/hwmon/hwmon0/name", "k10temp\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_label", 'Tctl "die" \\ 0\n')
        self.tree.write("sys/class/hwmon/hwmon0/temp1_input", "50000\n")
        status, page = self.exporter("--collect", "thermals").request()
        self.assertIn('{sensor="hwmon0/temp1",chip="k10temp",label="Tctl \\"die\\" \\\\ 0"} 50\n',
                      page)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Ticker:
    """Keeps the fixture's counters growing at fixed rates of real time."""

    CPU_BUSY = (30, 10)  # ticks a second of CPU 0 (performance) and 1 (efficiency)
    RENDER = 0.6  # busy seconds a second of the client's render engine

    def __init__(self, tree):
        self.tree = tree
        self.started = time.monotonic()
        self.stopped = threading.Event()
        self.write()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self):
        elapsed = time.monotonic() - self.started
        busy = [int(rate * elapsed) for rate in self.CPU_BUSY]
        idle = [int((100 - rate) * elapsed) for rate in self.CPU_BUSY]
        write_atomically(self.tree, "proc/uptime", "%.2f 1.00\n" % (1000 + elapsed))
        write_atomically(self.tree, "proc/stat", stat_text(
            {cpu: (busy[cpu], 0, 0, idle[cpu], 0, 0, 0, 0) for cpu in (0, 1)}))
        write_client(self.tree, BLENDER, 5, "renderD129", [
            ("drm-client-id", "3"), ("drm-pdev", "0000:00:02.0"),
            ("drm-engine-render", "%d ns" % int(self.RENDER * elapsed * 1e9))])

    def run(self):
        while not self.stopped.wait(0.02):
            self.write()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=WAIT)


class Prometheus:
    """A Prometheus server of its own on 127.0.0.1, scraping one target
    every second, with its storage in `directory`."""

    def __init__(self, directory, target):
        self.binary = shutil.which("prometheus")
        config = os.path.join(directory, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       "scrape_configs:\n  - job_name: vantrel\n    static_configs:\n"
                       "      - targets: ['%s']\n" % target)
        self.process = None
        for attempt in range(3):  # the free port can be taken before it binds
            self.port = free_port()
            log = open(os.path.join(directory, "prometheus.log"), "wb")
            self.process = subprocess.Popen(
                [self.binary, "--config.file=" + config,
                 "--storage.tsdb.path=" + os.path.join(directory, "data%d" % attempt),
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=info"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=directory)
            log.close()
            if self.wait_ready():
                return
            self.stop()
        raise AssertionError("prometheus did not start: " + open(
            os.path.join(directory, "prometheus.log"), errors="replace").read()[-2000:])

    def wait_ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port,
                                            timeout=5) as response:
                    if response.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def query(self, expression):
        """The values of an instant query, one per series."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=WAIT) as response:
            answer = json.load(response)
        return [float(series["value"][1]) for series in answer["data"]["result"]]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class PrometheusTest(TreeTestCase):
    def test_a_real_server_scrapes_the_rates(self):
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed (apt-get install prometheus)")
        write_cpus(self.tree, (1024, 512))
        write_gpu(self.tree, "card0", "0000:00:02.0", "0x8086", "i915", "Iris Test", "active")
        ticker = Ticker(self.tree)
        self.addCleanup(ticker.stop)
        exporter = self.exporter("--collect", "resources,gpus")
        storage = tempfile.mkdtemp(prefix="vantrel-prometheus-")
        self.addCleanup(shutil.rmtree, storage, True)
        server = Prometheus(storage, "127.0.0.1:%d" % exporter.port)
        self.addCleanup(server.stop)

        # The first scrape comes about five seconds after the start (the server
        # gathers its targets that long); seven, so that a five-second window
        # is covered by samples.
        deadline = time.monotonic() + WAIT
        while max(server.query("count_over_time(vantrel_up[1m])") or [0]) < 7:
            self.assertLess(time.monotonic(), deadline, "prometheus scraped too few times")
            time.sleep(0.5)
        # On a loaded machine one scrape can miss its second; the next ones
        # are asked for then, within the bounded wait.
        for expression, expected in (
                ('up{job="vantrel"}', 1),
                ('rate(vantrel_cpu_seconds_total{cpu="0",mode="busy"}[5s])', 0.3),
                ('rate(vantrel_cpu_seconds_total{cpu="1",mode="idle"}[5s])', 0.9),
                ('rate(vantrel_core_class_cpu_seconds_total{core_class="efficiency",'
                 'mode="busy"}[5s])', 0.1),
                ('rate(vantrel_gpu_engine_busy_seconds_total{engine="render"}[5s])', 0.6)):
            with self.subTest(expression=expression):
                while True:
                    values = server.query(expression)
                    if len(values) == 1 and abs(values[0] - expected) <= expected * 0.15:
                        break
                    self.assertLess(time.monotonic(), deadline, "%s gives %s" % (
                        expression, values))
                    time.sleep(0.5)


class TextfileTest(TreeTestCase):
    def run_textfile(self, binary, seconds):
        """The contents the file showed while the exporter ran, as read over
        and over; the directory's names afterwards; the exit status."""
        directory = self.tree.path("textfile")
        os.makedirs(directory)
        path = os.path.join(directory, "vantrel.prom")
        exporter = subprocess.Popen(
            [sys.executable, SCRIPT, "--textfile", path, "--interval", "0.05", "--binary",
             binary], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.tree.environment())
        self.addCleanup(lambda: exporter.poll() is not None or (exporter.kill(), exporter.wait()))
        seen = []
        deadline = time.monotonic() + WAIT
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no textfile written")
            time.sleep(0.01)
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            with open(path) as file:
                seen.append(file.read())
        mode = os.stat(path).st_mode & 0o777
        exporter.send_signal(signal.SIGTERM)
        status = exporter.wait(timeout=WAIT)
        return seen, sorted(os.listdir(directory)), mode, status

    def test_file_is_always_a_whole_page(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        write_cpus(self.tree, (1024, 512))
        ticker = Ticker(self.tree)
        self.addCleanup(ticker.stop)
        seen, names, mode, status = self.run_textfile(BINARY, 1.5)
        self.assertEqual((names, mode, status), (["vantrel.prom"], 0o644, 0))
        self.assertGreater(len(set(seen)), 3, "the page was not rewritten")
        for page in seen:
            self.assertIn("\nvantrel_up 1\n", page)
            self.assertRegex(page, r"\nvantrel_scrape_duration_seconds [0-9.e-]+\n\Z")
        promtool = shutil.which("promtool")
        if promtool is not None:
            result = subprocess.run([promtool, "check", "metrics"], input=seen[-1],
                                    capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_missing_program_writes_a_page_that_says_so(self):
        seen, names, _, status = self.run_textfile(self.tree.path("nowhere/vantrel"), 0.2)
        self.assertEqual((names, status), (["vantrel.prom"], 0))
        self.assertIn("\nvantrel_up 0\n", seen[-1])
        self.assertNotIn("vantrel_cpu", seen[-1])


class ReaderFailureTest(TreeTestCase):
    def test_killed_reader_gives_one_503_and_recovers(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        exporter = self.exporter()
        self.assertEqual(exporter.request()[0], 200)
        readers = exporter.reader_pids()
        self.assertEqual(len(readers), 1)
        os.kill(readers[0], signal.SIGKILL)
        self.assertEqual(exporter.request(), (503, "vantrel was ended by signal 9\n"))
        self.assertEqual(exporter.stderr_line(), "vantrel_exporter: vantrel was ended by signal 9")
        status, page = exporter.request()
        self.assertEqual(status, 200)
        self.assertIn("\nvantrel_memory_used_bytes 512000\n", page)
        self.assertEqual(exporter.stderr_line(), "vantrel_exporter: vantrel answers again")

    def test_silent_reader_gives_503_within_the_timeout(self):
        # Answers nothing at first, then is the real program.
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        script = write_script(self.tree, "silent-once", (
            "[ -e %s/started ] || { touch %s/started; exec sleep 60; }\n"
            "exec %s \"$@\"\n") % (self.tree.root, self.tree.root, BINARY))
        exporter = self.exporter("--timeout", "0.5", binary=script)
        started = time.monotonic()
        self.assertEqual(exporter.request(), (503, "vantrel gave no answer within 0.5 s\n"))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(exporter.request()[0], 200)

    def test_missing_program_is_named(self):
        missing = self.tree.path("nowhere/vantrel")
        exporter = self.exporter(binary=missing)
        self.assertEqual(exporter.request(), (503, "vantrel: not found at %s\n" % missing))


class HttpTest(TreeTestCase):
    def setUp(self):
        super().setUp()
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        self.server = self.exporter("--collect", "resources")

    def test_paths_and_methods(self):
        for method, path, status, body in (
                ("GET", "/", 200, "vantrel exporter: the metrics are at /metrics\n"),
                ("GET", "/metrics?x=1", 200, None),
                ("HEAD", "/metrics", 200, ""),
                ("GET", "/metrics/", 404, "not found; the metrics are at /metrics\n"),
                ("GET", "/favicon.ico", 404, "not found; the metrics are at /metrics\n"),
                ("POST", "/metrics", 405, "only GET and HEAD are served\n"),
                ("DELETE", "/", 405, "only GET and HEAD are served\n")):
            with self.subTest(method=method, path=path):
                answer = self.server.request(path, method)
                self.assertEqual(answer[0], status)
                if body is not None:
                    self.assertEqual(answer[1], body)
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Type"),
                         "text/plain; version=0.0.4; charset=utf-8")
        self.assertIn("\nvantrel_up 1\n", response.read().decode())
        connection.close()

    def raw(self, data):
        """The status line answered to `data` sent as it stands."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT) as raw:
            raw.sendall(data)
            return raw.makefile("rb").readline().decode().rstrip("\r\n")

    def test_slow_client_holds_up_nobody_and_is_cut_off(self):
        self.assertEqual(self.server.request()[0], 200)  # the reader runs
        slow = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
        self.addCleanup(slow.close)
        slow.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        for _ in range(3):
            self.assertEqual(self.server.request()[0], 200)
        self.assertEqual(select.select([slow], [], [], 0)[0], [], "answered before the others")
        self.assertEqual(slow.makefile("rb").readline(), b"HTTP/1.0 408 Request Timeout\r\n")

    def test_idle_connections_do_not_keep_a_scraper_out(self):
        idle = []
        for _ in range(40):  # more than the exporter serves at once
            connection = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            self.addCleanup(connection.close)
            connection.sendall(b"GET /metrics HTTP/1.1\r\n")
            idle.append(connection)
        for _ in range(3):
            self.assertEqual(self.server.request()[0], 200)

    def test_oversized_request_is_refused(self):
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"a" * 20000 + b"\r\n\r\n"),
                         "HTTP/1.0 431 Request Header Fields Too Large")


class OptionsTest(unittest.TestCase):
    def test_bad_option_exits_64_with_a_clear_message(self):
        missing_directory = os.path.join(tempfile.gettempdir(), "vantrel-nowhere-%d" % os.getpid(),
                                         "vantrel.prom")
        for options, message in (
                (["--listen", "9864"], "argument --listen: '9864' is not ADDRESS:PORT"),
                (["--listen", "127.0.0.1:65536"], "argument --listen: '127.0.0.1:65536' is not"),
                (["--listen", "::1:9864"], "argument --listen: '::1:9864' is not ADDRESS:PORT"),
                (["--collect", "resources,fans"], "argument --collect: the kinds are"),
                (["--top", "-1"], "argument --top: '-1' is not a count"),
                (["--top-gpu", "x"], "argument --top-gpu: 'x' is not a count"),
                (["--timeout", "0"], "argument --timeout: '0' is not a number of seconds"),
                (["--interval", "nan"], "argument --interval: 'nan' is not a number of seconds"),
                (["--textfile", missing_directory], "argument --textfile: "),
                (["--frobnicate"], "unrecognized arguments: --frobnicate")):
            with self.subTest(options=options):
                result = subprocess.run([sys.executable, SCRIPT, "--binary", "/nonexistent"]
                                        + options, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, "")
                self.assertIn("\nvantrel_exporter: " + message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_port_in_use_is_said(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = subprocess.run([sys.executable, SCRIPT, "--listen", "127.0.0.1:%d" % port],
                                    capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^vantrel_exporter: cannot listen on 127\.0\.0\.1 port "
                                        r"\d+: Address already in use\n\Z")


if __name__ == "__main__":
    unittest.main()
