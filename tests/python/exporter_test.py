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


OWN_METRICS = ("vantrel_build_info", "process_cpu_seconds_total", "process_resident_memory_bytes",
               "process_virtual_memory_bytes", "process_start_time_seconds", "process_open_fds",
               "process_max_fds")


def without_durations(page):
    """The page without the values that move between scrapes: the durations,
    and the exporter's own metrics at its end (checked by name)."""
    own = page.find("# HELP vantrel_build_info ")
    if own >= 0:
        names = re.findall(r"^# TYPE (\S+) ", page[own:], flags=re.M)
        if tuple(names) != OWN_METRICS:
            return "own metrics %r\n" % (names,)
        page = page[:own]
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


def write_sensors(tree):
    """A board chip below its device (a temperature with its limit, a
    voltage, a negative current, an energy counter, humidity, a fan duty), a
    virtual chip without a device, an energy battery, a charge battery
    whose current is negative, and a mouse's battery."""
    tree.write("proc/uptime", "5.00 1.00\n")
    chip = "sys/devices/platform/it87.2608/hwmon/hwmon3/"
    for name, content in (("name", "it8792"), ("temp1_input", "40000"), ("temp1_max", "127000"),
                          ("temp1_label", "CPU"), ("in0_input", "1104"), ("curr1_input", "-1520"),
                          ("energy1_input", "123456789"), ("humidity1_input", "41500"),
                          ("pwm1", "128")):
        tree.write(chip + name, content + "\n")
    tree.symlink(chip + "device", "../../../it87.2608")
    tree.symlink("sys/class/hwmon/hwmon3", "../../devices/platform/it87.2608/hwmon/hwmon3")
    tree.write("sys/class/hwmon/hwmon0/name", "acpi_fan\n")
    tree.write("sys/class/hwmon/hwmon0/fan1_input", "2900\n")
    supplies = {"BAT0": {"type": "Battery", "status": "Discharging", "capacity": "80",
                         "energy_now": "40000000", "energy_full": "50000000",
                         "power_now": "8000000", "cycle_count": "211"},
                "BAT1": {"type": "Battery", "status": "Charging", "charge_now": "1000000",
                         "current_now": "-400000", "voltage_now": "10000000"},
                "hidpp_battery_0": {"type": "Battery", "scope": "Device", "capacity": "5"}}
    for name, files in supplies.items():
        for file, content in files.items():
            tree.write("sys/class/power_supply/%s/%s" % (name, file), content + "\n")


SENSORS_PAGE = """\
# HELP vantrel_hwmon_sensor_label Always 1: the label of each hwmon reading.
# TYPE vantrel_hwmon_sensor_label gauge
vantrel_hwmon_sensor_label{chip="acpi_fan",sensor="fan1",label="fan1"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="temp1",label="CPU"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="in0",label="in0"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="curr1",label="curr1"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="energy1",label="energy1"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="humidity1",label="humidity1"} 1
vantrel_hwmon_sensor_label{chip="platform_it87_2608",sensor="pwm1",label="pwm1"} 1
# HELP vantrel_hwmon_fan_rpm Speed of each fan, revolutions per minute.
# TYPE vantrel_hwmon_fan_rpm gauge
vantrel_hwmon_fan_rpm{chip="acpi_fan",sensor="fan1"} 2900
# HELP vantrel_hwmon_temp_celsius Temperature of each hwmon reading.
# TYPE vantrel_hwmon_temp_celsius gauge
vantrel_hwmon_temp_celsius{chip="platform_it87_2608",sensor="temp1"} 40
# HELP vantrel_hwmon_temp_max_celsius Upper limit of temperature of each hwmon reading.
# TYPE vantrel_hwmon_temp_max_celsius gauge
vantrel_hwmon_temp_max_celsius{chip="platform_it87_2608",sensor="temp1"} 127
# HELP vantrel_hwmon_in_volts Voltage of each hwmon reading.
# TYPE vantrel_hwmon_in_volts gauge
vantrel_hwmon_in_volts{chip="platform_it87_2608",sensor="in0"} 1.104
# HELP vantrel_hwmon_curr_amps Current of each hwmon reading.
# TYPE vantrel_hwmon_curr_amps gauge
vantrel_hwmon_curr_amps{chip="platform_it87_2608",sensor="curr1"} -1.52
# HELP vantrel_hwmon_energy_joule_total Energy counted by each hwmon reading.
# TYPE vantrel_hwmon_energy_joule_total counter
vantrel_hwmon_energy_joule_total{chip="platform_it87_2608",sensor="energy1"} 123.456789
# HELP vantrel_hwmon_humidity Relative humidity of each hwmon reading, a ratio.
# TYPE vantrel_hwmon_humidity gauge
vantrel_hwmon_humidity{chip="platform_it87_2608",sensor="humidity1"} 0.415
# HELP vantrel_hwmon_pwm Duty of each fan control, 0 to 255.
# TYPE vantrel_hwmon_pwm gauge
vantrel_hwmon_pwm{chip="platform_it87_2608",sensor="pwm1"} 128
# HELP vantrel_hwmon_chip_names Always 1: the name of each hwmon chip.
# TYPE vantrel_hwmon_chip_names gauge
vantrel_hwmon_chip_names{chip="acpi_fan",chip_name="acpi_fan"} 1
vantrel_hwmon_chip_names{chip="platform_it87_2608",chip_name="it8792"} 1
# HELP vantrel_power_supply_info Always 1: the type, scope and status of each power supply.
# TYPE vantrel_power_supply_info gauge
vantrel_power_supply_info{power_supply="BAT0",type="Battery",scope="Unknown",status="Discharging"} 1
vantrel_power_supply_info{power_supply="BAT1",type="Battery",scope="Unknown",status="Charging"} 1
vantrel_power_supply_info{power_supply="hidpp_battery_0",type="Battery",scope="Device",status="Unknown"} 1
# HELP vantrel_power_supply_capacity Charge left in each battery, percent.
# TYPE vantrel_power_supply_capacity gauge
vantrel_power_supply_capacity{power_supply="BAT0"} 80
vantrel_power_supply_capacity{power_supply="hidpp_battery_0"} 5
# HELP vantrel_power_supply_energy_watthour Energy left in each battery, watt-hours.
# TYPE vantrel_power_supply_energy_watthour gauge
vantrel_power_supply_energy_watthour{power_supply="BAT0"} 40
# HELP vantrel_power_supply_energy_full Energy of each battery when full, watt-hours.
# TYPE vantrel_power_supply_energy_full gauge
vantrel_power_supply_energy_full{power_supply="BAT0"} 50
# HELP vantrel_power_supply_power_watt Rate of charge or discharge of each battery (negative while discharging where the driver says so).
# TYPE vantrel_power_supply_power_watt gauge
vantrel_power_supply_power_watt{power_supply="BAT0"} 8
# HELP vantrel_power_supply_cyclecount Charge cycles of each battery.
# TYPE vantrel_power_supply_cyclecount gauge
vantrel_power_supply_cyclecount{power_supply="BAT0"} 211
# HELP vantrel_power_supply_charge_ampere Charge left in each battery, ampere-hours.
# TYPE vantrel_power_supply_charge_ampere gauge
vantrel_power_supply_charge_ampere{power_supply="BAT1"} 1
# HELP vantrel_power_supply_current_ampere Current of each supply.
# TYPE vantrel_power_supply_current_ampere gauge
vantrel_power_supply_current_ampere{power_supply="BAT1"} -0.4
# HELP vantrel_power_supply_voltage_volt Voltage of each supply.
# TYPE vantrel_power_supply_voltage_volt gauge
vantrel_power_supply_voltage_volt{power_supply="BAT1"} 10
# HELP vantrel_up 1 when vantrel answered the scrape (0 only in the textfile; over HTTP a scrape without an answer is a 503).
# TYPE vantrel_up gauge
vantrel_up 1
# HELP vantrel_scrape_collector_success 1 when the snapshot of the kind was read in this scrape.
# TYPE vantrel_scrape_collector_success gauge
vantrel_scrape_collector_success{collector="sensors"} 1
# HELP vantrel_scrape_collector_duration_seconds Time the snapshot of the kind took in this scrape.
# TYPE vantrel_scrape_collector_duration_seconds gauge
vantrel_scrape_collector_duration_seconds{collector="sensors"} D
# HELP vantrel_scrape_duration_seconds Time this scrape took, reading and converting.
# TYPE vantrel_scrape_duration_seconds gauge
vantrel_scrape_duration_seconds D
"""


class SensorsPageTest(TreeTestCase):
    # In base units: 40 °C, 1.104 V, -1.52 A, 123.456789 J, 41.5 % as a
    # ratio; 40 Wh, 8 W, 1 Ah, -0.4 A, 10 V. A chip without a device is
    # named by its name.
    def test_hwmon_and_power_supply_families(self):
        write_sensors(self.tree)
        status, page = self.exporter("--collect", "sensors").request()
        self.assertEqual(status, 200, page)
        self.assertEqual(without_durations(page), SENSORS_PAGE)
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool is not installed (apt-get install prometheus)")
        result = subprocess.run([promtool, "check", "metrics"], input=page,
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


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
    def test_killed_reader_is_started_again_within_the_scrape(self):
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        exporter = self.exporter()
        self.assertEqual(exporter.request()[0], 200)
        readers = exporter.reader_pids()
        self.assertEqual(len(readers), 1)
        os.kill(readers[0], signal.SIGKILL)
        status, page = exporter.request()
        self.assertEqual(status, 200)
        self.assertIn("\nvantrel_memory_used_bytes 512000\n", page)
        self.assertIn("\nvantrel_up 1\n", page)
        self.assertNotEqual(exporter.reader_pids(), readers)

    def test_a_reader_that_dies_again_gives_503(self):
        # Ends at once after the first start: the retry fails as well.
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n")
        script = write_script(self.tree, "dies-after-first", (
            "[ -e %s/started ] && exit 3\ntouch %s/started\nexec %s \"$@\"\n") % (
                self.tree.root, self.tree.root, BINARY))
        exporter = self.exporter(binary=script)
        self.assertEqual(exporter.request()[0], 200)
        os.kill(exporter.reader_pids()[0], signal.SIGKILL)
        self.assertEqual(exporter.request(), (503, "vantrel exited with status 3\n"))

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


class RulesTest(unittest.TestCase):
    """examples/prometheus/vantrel-rules.yml is valid, and its recording
    rules and alerts give what its unit tests say for their input series."""

    def test_promtool_checks_and_tests_the_rules(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool is not installed (apt-get install prometheus)")
        directory = os.path.join(support.SOURCE, "examples", "prometheus")
        for command in (["check", "rules", "vantrel-rules.yml"],
                        ["test", "rules", "vantrel-rules-test.yml"]):
            result = subprocess.run([promtool] + command, cwd=directory, capture_output=True,
                                    text=True, timeout=WAIT)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def samples(page, leave_out=("core_class",)):
    """{(name, frozenset of label pairs): value} of a text-format page, the
    labels named in `leave_out` left out."""
    found = {}
    for line in page.splitlines():
        match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{([^}]*)\})? (\S+)", line)
        if match:
            labels = frozenset((k, v) for k, v in re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"',
                                                              match.group(2) or "")
                               if k not in leave_out)
            found[(match.group(1), labels)] = float(match.group(3))
    return found


class NodeExporterTest(unittest.TestCase):
    """The same quantities from the real machine, read in the same second by
    the node exporter and by this exporter: equal, or a counter of ours
    between the node exporter's two reads around it."""

    def test_the_same_quantities_agree(self):
        node = shutil.which("prometheus-node-exporter")
        if node is None:
            self.skipTest("prometheus-node-exporter is not installed "
                          "(apt-get install prometheus-node-exporter)")
        node_port = free_port()
        process = subprocess.Popen(
            [node, "--web.listen-address=127.0.0.1:%d" % node_port,
             "--collector.disable-defaults", "--collector.loadavg", "--collector.stat",
             "--collector.cpu", "--collector.netdev", "--collector.diskstats",
             "--collector.filesystem"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait, WAIT)
        self.addCleanup(process.terminate)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVIK_SYSTEM_STATS_")}
        ours = subprocess.Popen([sys.executable, SCRIPT, "--listen", "127.0.0.1:0", "--binary",
                                 BINARY, "--collect", "resources,storage,system"],
                                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.addCleanup(ours.wait, WAIT)
        self.addCleanup(ours.terminate)
        line = ours.stderr.readline().decode()
        port = int(re.search(r":(\d+)/metrics", line).group(1))

        def page(port):
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                                timeout=WAIT) as response:
                        return samples(response.read().decode())
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)

        page(node_port), page(port)  # both started and warm
        # Ours is read between two reads of theirs, so that a counter of ours
        # lies between their two values however busy the machine is.
        theirs, mine, after = page(node_port), page(port), page(node_port)

        def node_name(name):
            return "node_" + name[len("vantrel_"):]

        compared = 0
        for (name, labels), value in mine.items():
            other = theirs.get((node_name(name), labels))
            if other is None:
                continue
            with self.subTest(metric=name, labels=labels):
                if name.startswith("vantrel_load"):
                    # The kernel moves the averages every five seconds, by up
                    # to a twelfth of the way to the tasks running then.
                    self.assertAlmostEqual(value, other, delta=0.5 + 0.25 * max(value, other))
                elif name == "vantrel_cpu_seconds_total":
                    later = after.get((node_name(name), labels), other)
                    self.assertGreaterEqual(value, min(other, later) - 0.02)
                    self.assertLessEqual(value, max(other, later) + 0.02)
                elif name in ("vantrel_boot_time_seconds",):
                    self.assertLessEqual(abs(value - other), 1)
                elif name.startswith(("vantrel_network_", "vantrel_disk_")) and \
                        name.endswith("_total"):
                    later = after.get((node_name(name), labels), other)
                    slack = 50  # a packet or a few sectors between two reads
                    self.assertGreaterEqual(value, min(other, later) - slack)
                    self.assertLessEqual(value, max(other, later) + slack)
                elif name.startswith("vantrel_filesystem_files"):
                    if name == "vantrel_filesystem_files":
                        self.assertEqual(value, other)
                else:
                    continue
                compared += 1
        self.assertGreater(compared, 10)
        matched = {name for (name, labels) in mine if (node_name(name), labels) in theirs}
        for family in ("vantrel_load1", "vantrel_boot_time_seconds", "vantrel_cpu_seconds_total",
                       "vantrel_filesystem_files", "vantrel_network_receive_packets_total",
                       "vantrel_disk_reads_completed_total"):
            self.assertIn(family, matched)


def write_system(tree):
    """The system snapshot's files; the environment that reads them."""
    files = {
        "proc/uptime": "100.00 50.00\n",
        "proc/loadavg": "0.52 1.07 2.30 3/512 4242\n",
        "proc/stat": "cpu  10 1 5 100 4 2 3 7 8 9\ncpu0 10 1 5 100 4 2 3 7 8 9\n"
                     "intr 120 0 9\nctxt 5000\nbtime 1700000000\nprocesses 777\n"
                     "procs_running 3\nprocs_blocked 1\n",
        "proc/vmstat": "nr_free_pages 1\npgfault 987654\npgmajfault 321\noom_kill 2\n",
        "proc/pressure/memory": "some avg10=0.00 avg60=0.00 avg300=0.00 total=2500000\n"
                                "full avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\n",
        "proc/net/dev": "h\nh\n  eth0: 9 405 1 2 3 4 5 6 9 286 7 8 9 10 11 12\n",
        "sys/class/block/sda/device/uevent": "",
        "sys/class/block/sda/stat": "10 2 300 40 20 4 600 80 1 1500 2500\n",
        "statfs": "/ 4096 100 40 30 65536 60000 1 ext4 /dev/sda2\n",
    }
    for relative, content in files.items():
        tree.write(relative, content)
    env = tree.environment()
    env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path("statfs")
    return env


class SystemFamiliesTest(TreeTestCase):
    """The system snapshot's families, named as the node exporter names the
    same quantities, in base units."""

    def setUp(self):
        super().setUp()
        self.env = write_system(self.tree)

    def test_families_and_their_values(self):
        status, page = self.exporter("--collect", "resources,system", env=self.env).request()
        self.assertEqual(status, 200, page)
        for line in (
                'vantrel_load1 0.52', 'vantrel_load5 1.07', 'vantrel_load15 2.3',
                'vantrel_cpu_seconds_total{cpu="0",core_class="unknown",mode="user"} 0.1',
                'vantrel_cpu_seconds_total{cpu="0",core_class="unknown",mode="iowait"} 0.04',
                'vantrel_cpu_seconds_total{cpu="0",core_class="unknown",mode="steal"} 0.07',
                'vantrel_cpu_guest_seconds_total{cpu="0",mode="nice"} 0.09',
                'vantrel_boot_time_seconds 1700000000', 'vantrel_context_switches_total 5000',
                'vantrel_forks_total 777', 'vantrel_intr_total 120', 'vantrel_procs_running 3',
                'vantrel_procs_blocked 1', 'vantrel_vmstat_pgfault 987654',
                'vantrel_vmstat_pgmajfault 321', 'vantrel_vmstat_oom_kill 2',
                'vantrel_pressure_memory_waiting_seconds_total 2.5',
                'vantrel_pressure_memory_stalled_seconds_total 1.5',
                'vantrel_network_receive_packets_total{device="eth0"} 405',
                'vantrel_network_receive_errs_total{device="eth0"} 1',
                'vantrel_network_transmit_carrier_total{device="eth0"} 11',
                'vantrel_disk_reads_completed_total{device="sda"} 10',
                'vantrel_disk_read_time_seconds_total{device="sda"} 0.04',
                'vantrel_disk_io_now{device="sda"} 1',
                'vantrel_disk_io_time_seconds_total{device="sda"} 1.5',
                'vantrel_filesystem_files{mountpoint="/",fstype="ext4",device="/dev/sda2"} 65536',
                'vantrel_filesystem_files_free{mountpoint="/",fstype="ext4",device="/dev/sda2"} 60000',
                'vantrel_filesystem_readonly{mountpoint="/",fstype="ext4",device="/dev/sda2"} 1'):
            self.assertIn("\n" + line + "\n", page)
        # An older kernel's missing columns and absent pressure files give no series.
        self.assertNotIn("vantrel_disk_discards_completed_total", page)
        self.assertNotIn("vantrel_pressure_cpu", page)
        # The CPU family is by the kernel's modes now; the class sums keep busy and idle.
        self.assertNotIn('mode="busy"}', page.split("vantrel_core_class_cpu_seconds_total")[0])
        promtool = shutil.which("promtool")
        if promtool is not None:
            result = subprocess.run([promtool, "check", "metrics"], input=page,
                                    capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_own_metrics_over_http(self):
        status, page = self.exporter("--collect", "system", env=self.env).request()
        self.assertEqual(status, 200, page)
        self.assertRegex(page, r'\nvantrel_build_info\{version="[0-9.]+",pythonversion="[0-9.]+"\} 1\n')
        for name in OWN_METRICS[1:]:
            self.assertRegex(page, r"\n%s [0-9.e+]+\n" % name)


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

    def test_many_scrapes_at_once_each_get_the_page_or_a_503(self):
        def scrape(results, index):
            try:
                with socket.create_connection(("127.0.0.1", self.server.port),
                                              timeout=WAIT) as connection:
                    connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    data = b""
                    while True:
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        data += chunk
            except OSError as error:
                data = repr(error).encode()
            results[index] = data.split(b"\r\n", 1)[0]
        for _ in range(5):
            results = [None] * 50
            threads = [threading.Thread(target=scrape, args=(results, i)) for i in range(50)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(WAIT)
            self.assertTrue(all(r in (b"HTTP/1.0 200 OK", b"HTTP/1.0 503 Service Unavailable")
                                for r in results), results)

    def test_the_scrapers_timeout_shortens_the_wait(self):
        script = write_script(self.tree, "silent", "exec sleep 60\n")
        exporter = self.exporter("--timeout", "5", binary=script)
        connection = http.client.HTTPConnection("127.0.0.1", exporter.port, timeout=WAIT)
        self.addCleanup(connection.close)
        started = time.monotonic()
        connection.request("GET", "/metrics",
                           headers={"X-Prometheus-Scrape-Timeout-Seconds": "1"})
        response = connection.getresponse()
        self.assertEqual(response.status, 503)
        self.assertLess(time.monotonic() - started, 1.0)

    def test_oversized_request_is_refused(self):
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"a" * 20000 + b"\r\n\r\n"),
                         "HTTP/1.0 431 Request Header Fields Too Large")


def write_cgroups(tree):
    """Control groups at several depths, with and without controllers."""
    tree.write("proc/uptime", "5.00 1.00\n")
    tree.write("sys/class/block/sda/dev", "8:0\n")
    tree.write("sys/class/block/sda/device/uevent", "DRIVER=sd\n")
    stat = "usage_usec %d\nuser_usec %d\nsystem_usec %d\n"
    tree.write("cgroup/cpu.stat", stat % (3000000, 2000000, 1000000))
    tree.write("cgroup/cpu.pressure",
               "some avg10=1.00 avg60=0.50 avg300=0.10 total=2500000\n"
               "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
    service = "cgroup/system.slice/cron.service/"
    tree.write(service + "cgroup.events", "populated 1\nfrozen 0\n")
    tree.write(service + "cpu.stat", stat % (1500000, 1000000, 500000)
               + "nr_periods 10\nnr_throttled 4\nthrottled_usec 250000\n")
    tree.write(service + "memory.current", "1048576\n")
    tree.write(service + "memory.peak", "2097152\n")
    tree.write(service + "memory.swap.current", "0\n")
    tree.write(service + "pids.current", "3\n")
    tree.write(service + "io.stat", "8:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=0 "
                                    "dios=0\n253:0 rbytes=4096 wbytes=8192 rios=1 wios=2\n")
    tree.write("cgroup/system.slice/cpu.stat", stat % (1500000, 1000000, 500000))
    tree.write("cgroup/system.slice/cgroup.events", "populated 1\n")
    app = "cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-42.scope/"
    for depth in range(1, 6):
        group = "cgroup/" + "/".join(app.split("/")[1:depth + 1]) + "/"
        tree.write(group + "cpu.stat", stat % (700000, 600000, 100000))
        tree.write(group + "cgroup.events", "populated 1\n")


class CgroupsTest(TreeTestCase):
    """The control groups on the page: those within --cgroup-depth of the root
    and those --cgroup-match finds, in base units, nothing for a file the
    group does not have."""

    def setUp(self):
        super().setUp()
        write_cgroups(self.tree)

    def groups_on_the_page(self, *options):
        status, page = self.exporter("--collect", "cgroups", *options).request()
        self.assertEqual(status, 200, page)
        return page, sorted(set(re.findall(r'^vantrel_cgroup_\w+\{cgroup="([^"]*)"', page, re.M)))

    def test_groups_by_depth_and_match(self):
        user = "/user.slice/user-1000.slice/user@1000.service"
        for options, expected in (
                ((), ["/", "/system.slice", "/system.slice/cron.service", "/user.slice",
                      "/user.slice/user-1000.slice", user]),
                (("--cgroup-depth", "1"), ["/", "/system.slice", "/user.slice"]),
                (("--cgroup-depth", "0", "--cgroup-match", r"app-firefox-\d+\.scope$"),
                 ["/", user + "/app.slice/app-firefox-42.scope"])):
            with self.subTest(options=options):
                self.assertEqual(self.groups_on_the_page(*options)[1], expected)

    def test_values_in_base_units_and_none_for_missing_files(self):
        page, _ = self.groups_on_the_page("--cgroup-depth", "2")
        service = 'cgroup="/system.slice/cron.service"'
        for line in (
                'vantrel_cgroup_populated{%s} 1' % service,
                'vantrel_cgroup_cpu_seconds_total{%s,mode="user"} 1' % service,
                'vantrel_cgroup_cpu_seconds_total{%s,mode="system"} 0.5' % service,
                'vantrel_cgroup_cpu_throttled_periods_total{%s} 4' % service,
                'vantrel_cgroup_cpu_throttled_seconds_total{%s} 0.25' % service,
                'vantrel_cgroup_memory_bytes{%s} 1048576' % service,
                'vantrel_cgroup_memory_peak_bytes{%s} 2097152' % service,
                'vantrel_cgroup_swap_bytes{%s} 0' % service,
                'vantrel_cgroup_tasks{%s} 3' % service,
                # The device-mapper volume on the disk is not counted again.
                'vantrel_cgroup_disk_read_bytes_total{%s} 4096' % service,
                'vantrel_cgroup_disk_written_bytes_total{%s} 8192' % service,
                'vantrel_cgroup_disk_reads_total{%s} 1' % service,
                'vantrel_cgroup_disk_writes_total{%s} 2' % service,
                'vantrel_cgroup_cpu_seconds_total{cgroup="/",mode="user"} 2',
                'vantrel_cgroup_pressure_waiting_seconds_total{cgroup="/",resource="cpu"} 2.5',
                'vantrel_cgroup_pressure_stalled_seconds_total{cgroup="/",resource="cpu"} 0'):
            self.assertIn("\n" + line + "\n", page)
        # The root has no events, memory or task files; the slice no controllers.
        for absent in ('vantrel_cgroup_populated{cgroup="/"}',
                       'vantrel_cgroup_memory_bytes{cgroup="/system.slice"}',
                       'vantrel_cgroup_cpu_throttled_periods_total{cgroup="/system.slice"}',
                       'vantrel_cgroup_disk_reads_total{cgroup="/system.slice"}'):
            self.assertNotIn(absent, page)
        promtool = shutil.which("promtool")
        if promtool is not None:
            result = subprocess.run([promtool, "check", "metrics"], input=page,
                                    capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


EVERY_KIND = "resources,gpus,thermals,storage,processes,power,system,cgroups,sensors,gpu-processes"


def reference_families():
    """The names in the first column of docs/prometheus.md's metric table,
    `{a,b}` expanded."""
    def expand(name):
        match = re.search(r"\{([^}]*)\}", name)
        if not match:
            return [name]
        return [whole for part in match.group(1).split(",")
                for whole in expand(name[:match.start()] + part + name[match.end():])]
    with open(os.path.join(support.SOURCE, "docs", "prometheus.md")) as file:
        table = file.read().split("\n| Metric | Type |")[1].split("\n\n")[0]
    return {whole for row in table.splitlines()[2:]
            for name in re.findall(r"`([^`]+)`", row.split("|")[1]) for whole in expand(name)}


class ReferenceTest(TreeTestCase):
    """docs/prometheus.md's metric table names every family the exporter
    writes and none it does not: pages with every kind collected, from
    fixtures that between them give every family (every kind of hwmon
    reading with its limits, every pressure file, every vmstat line used,
    an NVIDIA GPU through the fake library), against the table."""

    def page(self, write, scrapes=1, binary=BINARY):
        tree = fixtures.FixtureTree()
        self.addCleanup(tree.remove)
        env = write(tree) or tree.environment()
        exporter = self.exporter("--collect", EVERY_KIND, "--top", "1", "--top-gpu", "1",
                                 binary=unprivileged_binary(tree, binary), env=env)
        for scrape in range(scrapes):
            if scrape:
                write_counters(tree, second=True)
            status, page = exporter.request()
            self.assertEqual(status, 200, page)
        return set(re.findall(r"^# TYPE (\S+) ", page, flags=re.M))

    def test_table_names_the_families_on_the_pages(self):
        def machine(tree):
            write_machine(tree)
            write_counters(tree, second=False)
            env = tree.environment()
            env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path("statfs")
            return env

        def system(tree):
            env = write_system(tree)
            for resource in ("cpu", "io", "irq"):
                tree.write("proc/pressure/" + resource,
                           "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n"
                           "full avg10=0.00 avg60=0.00 avg300=0.00 total=1\n")
            tree.write("proc/vmstat", "".join(
                "%s 1\n" % name for name in ("pgpgin", "pgpgout", "pswpin", "pswpout", "pgfault",
                                             "pgmajfault", "oom_kill")))
            return env

        def sensors(tree):
            write_sensors(tree)
            chip = "sys/class/hwmon/hwmon7/"
            tree.write(chip + "name", "limits\n")
            for reading in ("temp1", "fan1", "in1", "curr1", "power1", "humidity1", "pwm1"):
                value = reading if reading == "pwm1" else reading + "_input"
                for name in (value, reading + "_min", reading + "_max", reading + "_crit"):
                    tree.write(chip + name, "1\n")
            for name, content in (("AC/type", "Mains"), ("AC/online", "1"),
                                  ("BAT0/energy_full_design", "52000000"),
                                  ("BAT1/charge_full", "2000000"),
                                  ("BAT1/charge_full_design", "2200000")):
                tree.write("sys/class/power_supply/" + name, content + "\n")

        # NVIDIA's per-process busy shares come only from its library: the
        # project's fake one, with process 777 holding the GPU's node.
        library = os.path.join(support.BUILD, "tests", "gpu", "fake_nvml", "full")
        if not os.path.exists(os.path.join(library, "libnvidia-ml.so.1")):
            self.skipTest("the fake NVIDIA library is not built in %s" % library)

        def nvidia(tree):
            tree.write("proc/uptime", "5.00 1.00\n")
            device = write_gpu(tree, "card0", "0000:01:00.0", "0x10de", "nvidia", "GPU", "active")
            tree.write(device + "/power/control", "auto\n")
            tree.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "Device Minor:\t0\n")
            tree.write("proc/777/stat", process_stat(777, "app", 5, 5, 10))
            tree.write("proc/777/status", "Name:\tapp\nUid:\t1000\t1000\t1000\t1000\n")
            tree.symlink("proc/777/fd/3", "/dev/nvidia0")
            # Copied into the tree, which the program reads as nobody when the
            # suite runs as root: the build may lie in a directory only its
            # owner can enter.
            copy = tree.path("fake_nvml")
            shutil.copytree(library, copy)
            env = tree.environment()
            env.update({"LD_LIBRARY_PATH": copy, "FAKE_NVML_COMPUTE": "777:1048576",
                        "FAKE_NVML_SAMPLES": "777:5000:40:10:0:0:1:2"})
            return env

        written = (self.page(machine, scrapes=2) | self.page(system) | self.page(sensors)
                   | self.page(write_cgroups) | self.page(nvidia))
        documented = reference_families()
        self.assertEqual(sorted(written - documented), [], "on the page, not in the reference")
        self.assertEqual(sorted(documented - written), [], "in the reference, on no page")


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
                (["--cgroup-depth", "-1"], "argument --cgroup-depth: '-1' is not a depth"),
                (["--cgroup-match", "app("], "argument --cgroup-match: 'app(' is not a regular"),
                (["--frobnicate"], "unrecognized arguments: --frobnicate")):
            with self.subTest(options=options):
                result = subprocess.run([sys.executable, SCRIPT, "--binary", "/nonexistent"]
                                        + options, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, "")
                self.assertIn("\nvantrel_exporter: " + message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_listen_forms_and_the_scrape_timeout_header(self):
        from vantrel import exporter as module
        family, address = module.listen_address(":9864")
        self.assertEqual((family, address[1]), (socket.AF_INET6 if socket.has_ipv6
                                                else socket.AF_INET, 9864))
        self.assertIn(address[0], ("::", "0.0.0.0"))
        self.assertEqual(module.listen_address("[::1]:9864"), (socket.AF_INET6, ("::1", 9864)))
        head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Prometheus-Scrape-Timeout-Seconds: %s\r\n\r\n"
        self.assertAlmostEqual(module.scrape_timeout(head % b"10"), 8.75)
        self.assertAlmostEqual(module.scrape_timeout(head % b"0.1"), 0.05)
        for value in (b"0", b"-1", b"nan", b"x", b"inf"):
            self.assertIsNone(module.scrape_timeout(head % value), value)
        self.assertIsNone(module.scrape_timeout(b"GET /metrics HTTP/1.1\r\n\r\n"))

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
