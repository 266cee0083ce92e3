# SPDX-License-Identifier: MIT
"""vantrel's readings for Prometheus, `vantrel-exporter`.

It keeps one `vantrel --activity-reader` open (and, with --collect power,
one `vantrel --activity-process-power-reader`), asks for the snapshot kinds it
exports whenever it is scraped, and turns the records into the Prometheus text
format (version 0.0.4) in base units: seconds, bytes, joules, hertz, degrees
Celsius. Every metric is named in docs/prometheus.md.

With --collect sensors, every hwmon reading (vantrel_hwmon_*, labelled by
chip and sensor) and every power supply (vantrel_power_supply_*, labelled
power_supply) are exported too.

Two routes:

  --listen ADDRESS:PORT  serve GET /metrics over HTTP (default 127.0.0.1:9864,
                         loopback only unless told otherwise)
  --textfile PATH        write the page to PATH every --interval seconds, for
                         node_exporter's textfile collector (temporary file in
                         the same directory, then a rename); no port is opened
                         unless --listen is given too

A scrape waits at most --timeout seconds for vantrel; when it gets no answer,
or vantrel is missing or has ended, it answers 503 with the reason (the
textfile gets a page with vantrel_up 0), and vantrel is started again at the
next scrape.

Usage: vantrel-exporter [--listen ADDRESS:PORT] [--textfile PATH]
                        [--interval SECONDS] [--collect KINDS] [--top N] [--top-gpu N]
                        [--timeout SECONDS] [--binary PATH]
                        [--cgroup-depth N] [--cgroup-match REGEX]
"""

import argparse
import math
import resource
import os
import re
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import time
import traceback
from http import HTTPStatus

import vantrel
from vantrel import gpus, protocol, rates, records

EX_USAGE = 64
KINDS = ("resources", "gpus", "thermals", "storage", "processes", "power", "system", "cgroups",
         "sensors", "gpu-processes")
DEFAULT_COLLECT = "resources,gpus,thermals,storage,system,gpu-processes"
GPU_STATES = ("asleep", "idle", "awake", "on")
DEFAULT_LISTEN = "127.0.0.1:9864"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# A scrape request is a line and a few headers; one that is larger, or that
# takes longer than this to arrive, is not a scraper's.
REQUEST_LIMIT = 8192
REQUEST_TIMEOUT = 2.0
# Connections served at once, and connections beyond them that wait with
# their request read. A waiting connection whose request has come takes the
# place of a served one that is still sending its request, the one that has
# taken longest; so idle connections hold a bounded number of threads and
# cannot keep a scraper out, and a well-formed scrape gets its page, or a 503
# with the reason when every place is taken by a scrape, never no answer.
MAX_CONNECTIONS = 16
MAX_WAITING = 64
# A served connection still sending its request after this long is a slow
# client, not a scraper, and gives way to a waiting one.
SLOW_REQUEST = 0.5
# Connections the kernel keeps waiting to be accepted.
LISTEN_BACKLOG = 128
# Updates a vanished GPU client is remembered for, so that one that is missed
# once is not counted again from zero when it comes back.
CLIENT_MEMORY = 100
LONGEST_INTERVAL = 86400.0
# Seconds kept back from a scraper's timeout for the page to reach it.
SCRAPE_MARGIN = 0.25
# The system snapshot's CPU modes as the CPU family's mode label.
CPU_MODES = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")
PRESSURE_RESOURCES = ("cpu", "memory", "io", "irq")
# (source, name) of a kernel-value record -> (metric, type, help). The vmstat
# counters are untyped, as the node exporter has them (they are counters).
KERNEL_VALUES = {
    ("stat", "btime"): ("vantrel_boot_time_seconds", "gauge",
                        "When the machine booted, in seconds since the epoch."),
    ("stat", "ctxt"): ("vantrel_context_switches_total", "counter", "Context switches."),
    ("stat", "processes"): ("vantrel_forks_total", "counter",
                            "Processes and threads created."),
    ("stat", "intr"): ("vantrel_intr_total", "counter", "Interrupts served."),
    ("stat", "procs_running"): ("vantrel_procs_running", "gauge", "Tasks running now."),
    ("stat", "procs_blocked"): ("vantrel_procs_blocked", "gauge",
                                "Tasks waiting for I/O now."),
    ("vmstat", "pgfault"): ("vantrel_vmstat_pgfault", "untyped", "Page faults."),
    ("vmstat", "pgmajfault"): ("vantrel_vmstat_pgmajfault", "untyped",
                               "Major page faults (that read from disk)."),
    ("vmstat", "pswpin"): ("vantrel_vmstat_pswpin", "untyped", "Pages swapped in."),
    ("vmstat", "pswpout"): ("vantrel_vmstat_pswpout", "untyped", "Pages swapped out."),
    ("vmstat", "pgpgin"): ("vantrel_vmstat_pgpgin", "untyped", "KiB paged in from disk."),
    ("vmstat", "pgpgout"): ("vantrel_vmstat_pgpgout", "untyped", "KiB paged out to disk."),
    ("vmstat", "oom_kill"): ("vantrel_vmstat_oom_kill", "untyped",
                             "Processes the out-of-memory killer ended."),
}
# network-detail fields -> (metric, help), each labelled by device.
NETWORK_DETAIL = tuple(
    (field, "vantrel_network_%s_total" % name, text) for field, name, text in (
        ("rx_packets", "receive_packets", "Packets received."),
        ("rx_errors", "receive_errs", "Receive errors."),
        ("rx_dropped", "receive_drop", "Received packets dropped."),
        ("rx_fifo", "receive_fifo", "Receive FIFO overruns."),
        ("rx_frame", "receive_frame", "Receive framing errors."),
        ("rx_multicast", "receive_multicast", "Multicast packets received."),
        ("tx_packets", "transmit_packets", "Packets transmitted."),
        ("tx_errors", "transmit_errs", "Transmit errors."),
        ("tx_dropped", "transmit_drop", "Transmitted packets dropped."),
        ("tx_fifo", "transmit_fifo", "Transmit FIFO errors."),
        ("tx_collisions", "transmit_colls", "Collisions while transmitting."),
        ("tx_carrier", "transmit_carrier", "Carrier losses while transmitting.")))
# disk-detail fields -> (metric, type, help, scale to base units), by device.
DISK_DETAIL = (
    ("reads", "vantrel_disk_reads_completed_total", "counter", "Reads completed.", 1),
    ("reads_merged", "vantrel_disk_reads_merged_total", "counter", "Adjacent reads merged.", 1),
    ("ms_reading", "vantrel_disk_read_time_seconds_total", "counter", "Time spent reading.",
     0.001),
    ("writes", "vantrel_disk_writes_completed_total", "counter", "Writes completed.", 1),
    ("writes_merged", "vantrel_disk_writes_merged_total", "counter",
     "Adjacent writes merged.", 1),
    ("ms_writing", "vantrel_disk_write_time_seconds_total", "counter", "Time spent writing.",
     0.001),
    ("in_flight", "vantrel_disk_io_now", "gauge", "I/Os in progress.", 1),
    ("ms_io", "vantrel_disk_io_time_seconds_total", "counter", "Time the disk was busy.", 0.001),
    ("ms_weighted", "vantrel_disk_io_time_weighted_seconds_total", "counter",
     "Busy time weighted by the I/Os in progress.", 0.001),
    ("discards", "vantrel_disk_discards_completed_total", "counter", "Discards completed.", 1),
    ("discards_merged", "vantrel_disk_discards_merged_total", "counter",
     "Adjacent discards merged.", 1),
    ("sectors_discarded", "vantrel_disk_discarded_sectors_total", "counter",
     "Sectors discarded.", 1),
    ("ms_discarding", "vantrel_disk_discard_time_seconds_total", "counter",
     "Time spent discarding.", 0.001),
    ("flushes", "vantrel_disk_flush_requests_total", "counter", "Flushes completed.", 1),
    ("ms_flushing", "vantrel_disk_flush_requests_time_seconds_total", "counter",
     "Time spent flushing.", 0.001),
)
# Control groups exported: those this deep below the root (3 takes in
# system.slice/<service> and user.slice/user-<uid>.slice/user@<uid>.service),
# and those whose path matches --cgroup-match.
DEFAULT_CGROUP_DEPTH = 3
MICROSECONDS_PER_SECOND = 1000000


class Busy(protocol.ReaderError):
    """Another scrape held the reader for the whole timeout."""

    def __init__(self, seconds):
        super().__init__("vantrel is busy with another scrape; no answer within %g s" % seconds)


# ---------------------------------------------------------------------------
# The text format.


def escape_label(value):
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def escape_help(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def number_text(value):
    """A sample value: integers without a fraction, other values as Python
    writes them shortest (both forms Prometheus reads)."""
    if isinstance(value, float):
        if value.is_integer() and abs(value) < 2 ** 53:
            return str(int(value))
        return repr(value)
    return str(value)


# hwmon readings by type: the unit of the metric name, the factor from the
# kernel's unit to the base unit, and the help text.
HWMON_UNITS = {
    "temp": ("_celsius", 1000, "Temperature of each hwmon reading."),
    "fan": ("_rpm", 1, "Speed of each fan, revolutions per minute."),
    "in": ("_volts", 1000, "Voltage of each hwmon reading."),
    "curr": ("_amps", 1000, "Current of each hwmon reading."),
    "power": ("_watt", 1000000, "Power of each hwmon reading."),
    "energy": ("_joule", 1000000, "Energy counted by each hwmon reading."),
    "humidity": ("", 100000, "Relative humidity of each hwmon reading, a ratio."),
    "pwm": ("", 1, "Duty of each fan control, 0 to 255."),
}

# The power-supply record's numbers: field, metric name after
# vantrel_power_supply_, the divisor to the base unit (watt-hours, ampere-hours,
# watts, amperes, volts) and help text.
POWER_SUPPLY_METRICS = (
    ("online", "online", 1, "1 while the mains or USB supply is plugged in."),
    ("capacity", "capacity", 1, "Charge left in each battery, percent."),
    ("energy_now", "energy_watthour", 1000000, "Energy left in each battery, watt-hours."),
    ("energy_full", "energy_full", 1000000, "Energy of each battery when full, watt-hours."),
    ("energy_full_design", "energy_full_design", 1000000,
     "Energy of each battery when full as new, watt-hours."),
    ("charge_now", "charge_ampere", 1000000, "Charge left in each battery, ampere-hours."),
    ("charge_full", "charge_full", 1000000, "Charge of each battery when full, ampere-hours."),
    ("charge_full_design", "charge_full_design", 1000000,
     "Charge of each battery when full as new, ampere-hours."),
    ("power_now", "power_watt", 1000000,
     "Rate of charge or discharge of each battery (negative while discharging where the "
     "driver says so)."),
    ("current_now", "current_ampere", 1000000, "Current of each supply."),
    ("voltage_now", "voltage_volt", 1000000, "Voltage of each supply."),
    ("cycle_count", "cyclecount", 1, "Charge cycles of each battery."),
)


def hwmon_chip_label(device, chip):
    """The chip label of an hwmon reading: its device path with every
    character but letters, digits and ':' made '_' (platform_coretemp_0),
    or the chip's name for a chip without a device."""
    if device in (None, "", "-"):
        return chip or ""
    return "".join(c if c.isascii() and (c.isalnum() or c == ":") else "_" for c in device)


class Page:
    """Metric families in the order they are first added, each with its
    samples; a label set given twice keeps its first value (Prometheus
    refuses a page with a repeated series)."""

    def __init__(self):
        self.families = {}

    def add(self, name, kind, text, value, /, **labels):
        family = self.families.get(name)
        if family is None:
            family = self.families[name] = (kind, text, {})
        key = tuple(labels.items())
        if value is not None and key not in family[2]:
            family[2][key] = value

    def text(self):
        lines = []
        for name, (kind, text, samples) in self.families.items():
            if not samples:
                continue
            lines.append("# HELP %s %s" % (name, escape_help(text)))
            lines.append("# TYPE %s %s" % (name, kind))
            for labels, value in samples.items():
                if labels:
                    names = ",".join('%s="%s"' % (k, escape_label(v)) for k, v in labels)
                    lines.append("%s{%s} %s" % (name, names, number_text(value)))
                else:
                    lines.append("%s %s" % (name, number_text(value)))
        return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Counters kept by the exporter: sums over members that come and go (the CPUs
# of a class, the clients of a GPU engine) and the wrapping energy counters
# must never go backwards while it runs.


class MemberSums:
    """Per group, the growth of its members' counters since the first update.

    A member seen at the first update counts with its whole value; one that
    appears later counts from then on (a CPU brought online brings its old
    ticks). A member whose counter went backwards counts from zero again.
    """

    def __init__(self):
        self.totals = {}
        self.last = {}
        self.started = False

    def update(self, members):
        """`members`: {member: (group, value)}."""
        for member, (group, value) in members.items():
            old = self.last.get(member)
            if old is None:
                grown = 0 if self.started else value
            else:
                delta = rates.counter_delta(old, value)
                grown = value if delta is None else delta
            self.totals[group] = self.totals.get(group, 0) + grown
        self.last = {member: value for member, (_, value) in members.items()}
        self.started = True


class EngineTotals:
    """Busy seconds per GPU engine summed over its clients, and per client.

    Each client's engines are compared with the last record seen of them:
    time values by their nanoseconds, cycles by their share of the total
    cycles over the uptime between the two snapshots. A client seen for the
    first time counts its whole time value (its work since it opened the GPU,
    found at most one search of the program later); its cycles count from its
    second snapshot on.
    """

    def __init__(self):
        self.engines = {}  # (device, engine) -> seconds
        self.clients = {}  # (device, client, engine) -> seconds
        self.last = {}  # (device, client, engine) -> (record, uptime, updates missing)
        self.grown = {}  # (device, client) -> seconds in the last update

    def update(self, snapshot):
        uptime = snapshot.uptime
        seen = set()
        self.grown = {}
        for record in records.Engine.all(snapshot):
            if not record.complete:
                continue
            key = rates.engine_key(record)
            if key in seen:
                continue
            seen.add(key)
            before = self.last.get(key)
            grown = None
            if before is not None:
                seconds = uptime - before[1] if uptime and before[1] else None
                grown = rates.engine_busy_seconds(before[0], record, seconds)
            if grown is None:  # new, or its counter started again
                zero = records.Engine(record[:4] + ("0",) + record[5:])
                grown = rates.engine_busy_seconds(zero, record, None) or 0.0
            self.last[key] = (record, uptime, 0)
            self.clients[key] = self.clients.get(key, 0.0) + grown
            engine = (key[0], key[2])
            self.engines[engine] = self.engines.get(engine, 0.0) + grown
            client = (key[0], key[1])
            self.grown[client] = self.grown.get(client, 0.0) + grown
        for key in list(self.last):
            if key not in seen:
                record, uptime_then, missing = self.last[key]
                if missing + 1 >= CLIENT_MEMORY:
                    del self.last[key]
                    self.clients.pop(key, None)
                else:
                    self.last[key] = (record, uptime_then, missing + 1)


class EnergyTotals:
    """Joules per package zone since the first reading, wraps included."""

    def __init__(self):
        self.microjoules = {}
        self.last = {}

    def update(self, snapshot):
        for package in records.Package.all(snapshot):
            if not package.complete:
                continue
            energy = package.energy
            if energy is None:
                continue
            zone = package.zone
            if zone not in self.last:
                self.microjoules[zone] = energy
            else:
                used = rates.energy_delta(self.last[zone], energy, package.energy_range)
                if used is not None:
                    self.microjoules[zone] += used
            self.last[zone] = energy


# ---------------------------------------------------------------------------

def cgroup_value(value, scale=1):
    """A field of a control group's record in base units; None where the
    group has no such file (-1) or the field is not a number."""
    if value is None or value < 0:
        return None
    return value / scale if scale != 1 else value


# ---------------------------------------------------------------------------
# Scrapes.


class Exporter:
    """The reader processes and what the counters of the exporter keep.

    `scrape` may be called from several threads; one at a time talks to the
    readers, and none waits longer than `timeout` seconds in all.
    """

    def __init__(self, binary, collect, top=0, timeout=5.0, cgroup_depth=DEFAULT_CGROUP_DEPTH,
                 cgroup_match=None, top_gpu=0):
        self.binary = binary
        self.collect = collect
        self.top = top
        self.top_gpu = top_gpu
        self.timeout = timeout
        self.cgroup_depth = cgroup_depth
        self.cgroup_match = cgroup_match
        self.lock = threading.Lock()
        self.reader = None
        self.power_reader = None
        self.power_unreadable = False
        self.clock_ticks = None
        self.previous = {}
        self.class_ticks = MemberSums()
        self.engines = EngineTotals()
        self.energy = EnergyTotals()
        self.failing = None  # the failure last said on standard error
        self.power_failing = None

    # -- talking to the readers

    def _request(self, reader, word, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise protocol.ReaderTimeout(self.timeout)
        reader.timeout = left
        try:
            return reader.request(word)
        except protocol.ReaderTimeout:
            raise protocol.ReaderTimeout(self.timeout) from None

    @staticmethod
    def _stop(reader):
        if reader is not None:
            try:
                reader.kill()
            except OSError:
                pass

    def _sample(self, deadline):
        """({kind: snapshot}, {collector: (success, seconds)})."""
        snapshots, collectors = {}, {}
        try:
            if self.reader is None:
                self.reader = protocol.Reader(self.binary, protocol.ACTIVITY, timeout=self.timeout)
            if self.clock_ticks is None and "processes" not in self.collect:
                # The clock-tick rate is written only in the processes sample
                # line; it does not change, so it is asked for once.
                self.clock_ticks = self._clock_ticks(self._request(self.reader, "processes",
                                                                   deadline))
            for kind in self.collect:
                if kind == "power":
                    continue
                started = time.monotonic()
                snapshots[kind] = self._request(self.reader, kind, deadline)
                collectors[kind] = (1, time.monotonic() - started)
        except protocol.ReaderError:
            self._stop(self.reader)
            self.reader = None
            raise
        if "processes" in snapshots:
            self.clock_ticks = self._clock_ticks(snapshots["processes"]) or self.clock_ticks
        if "power" in self.collect:
            started = time.monotonic()
            power = self._sample_power(deadline)
            if power is not None:
                snapshots["power"] = power
            collectors["power"] = (int(power is not None), time.monotonic() - started)
        return snapshots, collectors

    def _sample_power(self, deadline):
        if self.power_unreadable:
            return None
        try:
            if self.power_reader is None:
                self.power_reader = protocol.Reader(self.binary, protocol.PROCESS_POWER,
                                                    timeout=self.timeout)
            snapshot = self._request(self.power_reader, protocol.POWER_WORD, deadline)
        except protocol.ReaderError as error:
            self._stop(self.power_reader)
            self.power_reader = None
            self._say_power("package power: %s" % error)
            return None
        packages = [p for p in records.Package.all(snapshot) if p.complete]
        if packages and not any(p.text("energy") for p in packages):
            # The counters exist but this user may not read them (root only
            # on most systems); they will not become readable in this run.
            self.power_unreadable = True
            self.power_reader.close()
            self.power_reader = None
            self._say_power("the package energy counters are not readable by this user; "
                            "the power metrics are left out")
            return None
        self._say_power(None)
        return snapshot

    @staticmethod
    def _clock_ticks(snapshot):
        ticks = records.ProcessesSample.first(snapshot).clock_tick_rate
        return ticks if ticks and ticks > 0 else None

    def _say(self, failure):
        """Says a failure of the reader on standard error once, and that it
        answers again when it does (`failure` None)."""
        if failure != self.failing:
            if failure is not None or self.failing is not None:
                print("vantrel_exporter: %s" % (failure or "vantrel answers again"),
                      file=sys.stderr, flush=True)
            self.failing = failure

    def _say_power(self, failure):
        if failure != self.power_failing:
            if failure is not None:
                print("vantrel_exporter: %s" % failure, file=sys.stderr, flush=True)
            self.power_failing = failure

    def scrape(self, own_metrics=False, timeout=None):
        """The page of one scrape as bytes; raises protocol.ReaderError.

        `timeout`, the scraper's own (less a margin), shortens the wait when
        it is below the exporter's. A reader that has ended is started again
        and asked once more within the same wait, so that one crash costs no
        failed scrape. `own_metrics` adds the exporter's build and process
        metrics (not to a textfile page, where the node exporter has its own).
        """
        started = time.monotonic()
        wait = self.timeout if timeout is None else max(0.0, min(self.timeout, timeout))
        deadline = started + wait
        if not self.lock.acquire(timeout=wait):
            raise Busy(wait)
        try:
            try:
                try:
                    snapshots, collectors = self._sample(deadline)
                except protocol.ReaderExited:
                    snapshots, collectors = self._sample(deadline)  # the reader is new
            except protocol.ReaderError as error:
                self._say(str(error))
                raise
            self._say(None)
            page = Page()
            self._write(page, snapshots)
            self._write_scrape(page, 1, collectors, started)
            if own_metrics:
                write_own_metrics(page)
            return page.text().encode("utf-8")
        finally:
            self.lock.release()

    def failure_page(self, started):
        """The page that says a scrape failed (for the textfile route)."""
        page = Page()
        self._write_scrape(page, 0, {}, started)
        return page.text().encode("utf-8")

    def close(self):
        for reader in (self.reader, self.power_reader):
            if reader is not None:
                try:
                    reader.close()
                except OSError:
                    pass
        self.reader = self.power_reader = None

    # -- the page

    def _write(self, page, snapshots):
        previous, self.previous = self.previous, dict(self.previous, **snapshots)
        if "resources" in snapshots:
            self._write_resources(page, snapshots["resources"], snapshots.get("system"))
        if "processes" in snapshots:
            self._write_processes(page, previous.get("processes"), snapshots["processes"])
        if "thermals" in snapshots:
            for sensor in records.Temperature.all(snapshots["thermals"]):
                millidegrees = sensor.temperature
                if millidegrees:
                    page.add("vantrel_package_temperature_celsius", "gauge",
                             "CPU package temperature from the sensor that represents it best.",
                             millidegrees / 1000, sensor=sensor.sensor, chip=sensor.chip,
                             label=sensor.label)
        if "storage" in snapshots:
            self._write_storage(page, snapshots["storage"])
        if "power" in snapshots:
            self._write_power(page, snapshots["power"])
        if "gpus" in snapshots:
            self._write_gpus(page, snapshots["gpus"], snapshots.get("gpu-processes"))
        if "gpu-processes" in snapshots:
            self._write_gpu_processes(page, snapshots["gpu-processes"], "gpus" in snapshots)
        if "system" in snapshots:
            self._write_system(page, snapshots["system"])
        if "cgroups" in snapshots:
            self._write_cgroups(page, snapshots["cgroups"])
        if "sensors" in snapshots:
            self._write_sensors(page, snapshots["sensors"])

    def _write_resources(self, page, snapshot, system=None):
        ticks = self.clock_ticks
        classes = rates.cpu_classes(snapshot)
        if system is not None:
            self._write_cpu_modes(page, system, classes)
        members = {}
        for cpu in records.Cpu.all(snapshot):
            name = cpu.name
            if not cpu.complete or name == "cpu" or ticks is None:
                continue
            total, idle = cpu.total, cpu.idle
            if total is None or idle is None or idle > total:
                continue
            core_class = classes.get(name, "unknown")
            for mode, value in (("busy", total - idle), ("idle", idle)):
                if system is None:
                    page.add("vantrel_cpu_seconds_total", "counter",
                             "Time each logical CPU spent busy (user, nice, system, irq, "
                             "softirq, steal) and idle (idle, iowait).",
                             value / ticks, cpu=name[3:], core_class=core_class, mode=mode)
                members[(name, mode)] = ((core_class, mode), value)
        if members:
            self.class_ticks.update(members)
            for (core_class, mode), value in sorted(self.class_ticks.totals.items(),
                                                    key=lambda item: rates.class_order(
                                                        item[0][0]) + (item[0][1],)):
                page.add("vantrel_core_class_cpu_seconds_total", "counter",
                         "Time the CPUs of each class of core spent busy and idle, summed; "
                         "it never goes backwards while CPUs come and go.",
                         value / ticks, core_class=core_class, mode=mode)
        for topo in records.CpuTopology.all(snapshot):
            khz = topo.maximum_frequency
            if khz:
                page.add("vantrel_cpu_max_frequency_hertz", "gauge",
                         "Highest clock each logical CPU can run at.", khz * 1000,
                         cpu=topo.text("cpu"))
        # The memory transfer rate comes first in a snapshot, the CPU clock last.
        for memory in records.MemoryFrequency.all(snapshot):
            if memory.rate is not None:
                page.add("vantrel_memory_transfer_rate_hertz", "gauge",
                         "Memory transfers per second: the lowest configured speed of the "
                         "installed modules.", memory.rate * 1000000)
        for cpu in records.CpuFrequency.all(snapshot):
            if cpu.clock is not None:
                page.add("vantrel_cpu_frequency_hertz", "gauge",
                         "Mean current clock of the CPUs.", cpu.clock * 1000000)
        for memory in records.Memory.all(snapshot):
            values = [memory.total, memory.available, memory.swap_total, memory.swap_free,
                      memory.cache]
            if None in values:
                continue
            use = rates.memory_use(snapshot)
            for name, text, value in (
                    ("vantrel_memory_total_bytes", "Usable memory.", values[0]),
                    ("vantrel_memory_available_bytes",
                     "Memory available for new work without swapping.", values[1]),
                    ("vantrel_memory_used_bytes", "Memory in use: total minus available.",
                     use[0] if use else None),
                    ("vantrel_memory_cache_bytes",
                     "Page cache and reclaimable kernel memory.", values[4]),
                    ("vantrel_swap_total_bytes", "Swap space.", values[2]),
                    ("vantrel_swap_free_bytes", "Unused swap space.", values[3])):
                page.add(name, "gauge", text, None if value is None else value * 1024)
            break
        for tasks in records.Tasks.all(snapshot):
            if tasks.complete:
                page.add("vantrel_tasks_runnable", "gauge", "Tasks that can run now.",
                         tasks.runnable)
                page.add("vantrel_tasks", "gauge", "Tasks (threads) that exist.", tasks.total)
        for network in records.Network.all(snapshot):
            if not network.complete:
                continue
            name = network.interface
            page.add("vantrel_network_receive_bytes_total", "counter",
                     "Bytes received by each network interface.", network.received,
                     interface=name)
            page.add("vantrel_network_transmit_bytes_total", "counter",
                     "Bytes transmitted by each network interface.", network.transmitted,
                     interface=name)
            page.add("vantrel_network_default_route", "gauge",
                     "1 for the interface of the default route with the lowest metric.",
                     int(network.default), interface=name)
            page.add("vantrel_network_info", "gauge",
                     "Operational state of each interface and whether a hardware device "
                     "backs it; the value is always 1.", 1, interface=name,
                     operstate=network.state, device_backed=network.text("device_backed"))
        for disk in records.Disk.all(snapshot):
            if not disk.complete:
                continue
            for name, text, sectors in (
                    ("vantrel_disk_read_bytes_total", "Bytes read from each whole disk.",
                     disk.sectors_read),
                    ("vantrel_disk_written_bytes_total", "Bytes written to each whole disk.",
                     disk.sectors_written)):
                page.add(name, "counter", text,
                         None if sectors is None else sectors * rates.SECTOR_BYTES,
                         disk=disk.name)

    def _write_cpu_modes(self, page, system, classes):
        """The CPU family by the kernel's modes, from the system snapshot."""
        ticks = self.clock_ticks
        if ticks is None:
            return
        for cpu in records.CpuModes.all(system):
            name = cpu.name
            if name is None or name == "cpu":
                continue
            core_class = classes.get(name, "unknown")
            for mode in CPU_MODES:
                value = getattr(cpu, mode)
                if value is not None and value >= 0:
                    page.add("vantrel_cpu_seconds_total", "counter",
                             "Time each logical CPU spent in each of the kernel's modes "
                             "(user and nice include guest time).",
                             value / ticks, cpu=name[3:], core_class=core_class, mode=mode)
            for mode, value in (("user", cpu.guest), ("nice", cpu.guest_nice)):
                if value is not None and value >= 0:
                    page.add("vantrel_cpu_guest_seconds_total", "counter",
                             "Time each logical CPU spent running guests, at normal (user) "
                             "and low (nice) priority.", value / ticks, cpu=name[3:], mode=mode)

    def _write_system(self, page, snapshot):
        for load in records.Load.all(snapshot):
            for name, value in (("vantrel_load1", load.avg1), ("vantrel_load5", load.avg5),
                                ("vantrel_load15", load.avg15)):
                page.add(name, "gauge", "Load average over %s minute%s." % (
                    name[12:], "" if name.endswith("load1") else "s"), value)
        for value in records.KernelValue.all(snapshot):
            family = KERNEL_VALUES.get((value.source, value.name))
            if family is not None and value.value is not None:
                page.add(family[0], family[1], family[2], value.value)
        for pressure in records.Pressure.all(snapshot):
            if pressure.total is None or pressure.resource not in PRESSURE_RESOURCES:
                continue
            stall = {"some": "waiting", "full": "stalled"}.get(pressure.kind)
            if stall is None:
                continue
            page.add("vantrel_pressure_%s_%s_seconds_total" % (pressure.resource, stall),
                     "counter",
                     "Time %s tasks were stalled on %s (pressure stall information)." % (
                         "some" if stall == "waiting" else "all non-idle", pressure.resource),
                     pressure.total / 1e6)
        for network in records.NetworkDetail.all(snapshot):
            for field, name, text in NETWORK_DETAIL:
                value = getattr(network, field)
                if value is not None and value >= 0:
                    page.add(name, "counter", text, value, device=network.interface)
        for disk in records.DiskDetail.all(snapshot):
            for field, name, kind, text, scale in DISK_DETAIL:
                value = getattr(disk, field)
                if value is not None and value >= 0:
                    page.add(name, kind, text, value * scale, device=disk.name)
        for storage in records.StorageDetail.all(snapshot):
            labels = dict(mountpoint=storage.mount_point, fstype=storage.type or "",
                          device=storage.device or "")
            page.add("vantrel_filesystem_files", "gauge",
                     "Inodes of each mounted file system (0 where it keeps no count).",
                     storage.inodes, **labels)
            page.add("vantrel_filesystem_files_free", "gauge",
                     "Free inodes of each mounted file system.", storage.inodes_free, **labels)
            page.add("vantrel_filesystem_readonly", "gauge",
                     "1 when the file system is mounted read-only.",
                     None if storage.read_only is None else int(storage.read_only), **labels)

    def _write_processes(self, page, previous, snapshot):
        states = {}
        processes = records.Process.all(snapshot)
        for process in processes:
            if process.complete:
                states[process.state] = states.get(process.state, 0) + 1
        for state, count in sorted(states.items()):
            page.add("vantrel_processes", "gauge", "User-space processes by state.", count,
                     state=state)
        if not self.top or previous is None or not self.clock_ticks:
            return
        by_pid = {p.text("pid"): p for p in processes if p.complete}
        for share in rates.process_shares(previous, snapshot)[:self.top]:
            process = by_pid[str(share.pid)]
            labels = dict(pid=process.text("pid"), command=process.command, user=process.user)
            ticks, kib = process.cpu_ticks, process.resident_memory
            page.add("vantrel_process_cpu_seconds_total", "counter",
                     "CPU time of each of the busiest processes (--top) since it started.",
                     None if ticks is None else ticks / self.clock_ticks, **labels)
            page.add("vantrel_process_resident_memory_bytes", "gauge",
                     "Resident memory of each of the busiest processes (--top).",
                     None if kib is None else kib * 1024, **labels)

    def _write_storage(self, page, snapshot):
        for storage in records.Storage.all(snapshot):
            if not storage.complete:
                continue
            for name, text, value in (
                    ("vantrel_filesystem_size_bytes", "Size of each mounted file system.",
                     storage.total),
                    ("vantrel_filesystem_used_bytes", "Used space: size minus free space.",
                     storage.used),
                    ("vantrel_filesystem_available_bytes",
                     "Space an unprivileged user can still use.", storage.available)):
                page.add(name, "gauge", text, value, mount_point=storage.mount_point)

    def exports_cgroup(self, path):
        """Whether a group's series are on the page: within --cgroup-depth
        of the root ("/" is depth 0), or matching --cgroup-match."""
        depth = 0 if path == "/" else path.count("/")
        if depth <= self.cgroup_depth:
            return True
        return self.cgroup_match is not None and self.cgroup_match.search(path) is not None

    def _write_cgroups(self, page, snapshot):
        seconds = MICROSECONDS_PER_SECOND
        for group in records.Cgroup.all(snapshot):
            path = group.path
            if not group.complete or not self.exports_cgroup(path):
                continue

            page.add("vantrel_cgroup_populated", "gauge",
                     "1 while the control group or one below it has a task.",
                     cgroup_value(group.populated), cgroup=path)
            for mode, value in (("user", group.cpu_user), ("system", group.cpu_system)):
                page.add("vantrel_cgroup_cpu_seconds_total", "counter",
                         "CPU time of each control group's tasks, in user mode and in the "
                         "kernel.", cgroup_value(value, seconds), cgroup=path, mode=mode)
            page.add("vantrel_cgroup_cpu_throttled_periods_total", "counter",
                     "Periods in which each control group's CPU limit held it back.",
                     cgroup_value(group.throttled_count), cgroup=path)
            page.add("vantrel_cgroup_cpu_throttled_seconds_total", "counter",
                     "Time each control group's CPU limit held it back.",
                     cgroup_value(group.throttled_time, seconds), cgroup=path)
            for name, text, value in (
                    ("vantrel_cgroup_memory_bytes", "Memory in use by each control group.",
                     group.memory),
                    ("vantrel_cgroup_memory_peak_bytes",
                     "The most memory each control group has used.", group.memory_peak),
                    ("vantrel_cgroup_swap_bytes", "Swap in use by each control group.",
                     group.swap),
                    ("vantrel_cgroup_tasks", "Tasks in each control group and below it.",
                     group.pids)):
                page.add(name, "gauge", text, cgroup_value(value), cgroup=path)
            for name, text, value in (
                    ("vantrel_cgroup_disk_read_bytes_total",
                     "Bytes each control group read from the whole disks.", group.io_read_bytes),
                    ("vantrel_cgroup_disk_written_bytes_total",
                     "Bytes each control group wrote to the whole disks.", group.io_write_bytes),
                    ("vantrel_cgroup_disk_reads_total",
                     "Read operations of each control group on the whole disks.", group.io_reads),
                    ("vantrel_cgroup_disk_writes_total",
                     "Write operations of each control group on the whole disks.",
                     group.io_writes)):
                page.add(name, "counter", text, cgroup_value(value), cgroup=path)
        for pressure in records.CgroupPressure.all(snapshot):
            if not pressure.complete or not self.exports_cgroup(pressure.path):
                continue
            total = pressure.total
            if total is None:
                continue
            if pressure.kind == "some":
                name, text = ("vantrel_cgroup_pressure_waiting_seconds_total",
                              "Time some of each control group's tasks waited for a resource.")
            elif pressure.kind == "full":
                name, text = ("vantrel_cgroup_pressure_stalled_seconds_total",
                              "Time all of each control group's tasks waited for a resource "
                              "at once.")
            else:
                continue
            page.add(name, "counter", text, total / seconds, cgroup=pressure.path,
                     resource=pressure.resource)

    def _write_power(self, page, snapshot):
        self.energy.update(snapshot)
        for package in records.Package.all(snapshot):
            if not package.complete:
                continue
            if package.zone in self.energy.microjoules:
                page.add("vantrel_package_energy_joules_total", "counter",
                         "Energy used by each CPU package; the kernel's counter wraps, this "
                         "one does not.",
                         self.energy.microjoules[package.zone] / rates.MICROJOULES_PER_JOULE,
                         zone=package.zone, name=package.name)
            limit = package.energy_range
            if limit:
                page.add("vantrel_package_energy_range_joules", "gauge",
                         "Where the kernel's energy counter of each package starts again "
                         "from zero.", limit / rates.MICROJOULES_PER_JOULE,
                         zone=package.zone, name=package.name)

    def _write_gpus(self, page, snapshot, processes=None):
        found = [gpu for gpu in records.Gpu.all(snapshot) if gpu.complete]
        # The program's own word on each GPU's state where the gpu-processes
        # kind is collected; its power status otherwise.
        states = {state.address: state.state for state in records.GpuWakeState.all(processes)}
        for gpu in found:
            device = gpu.address
            page.add("vantrel_gpu_info", "gauge",
                     "Vendor, driver and product name of each GPU; the value is always 1.", 1,
                     gpu=device, vendor=gpu.vendor, driver=gpu.driver, name=gpu.name)
            page.add("vantrel_gpu_asleep", "gauge",
                     "1 while the kernel has the GPU powered down; its readings are then "
                     "left out rather than waking it.",
                     int(states[device] == "asleep" if device in states else gpus.asleep(device)),
                     gpu=device)
            busy = gpu.busy
            if busy is not None and busy >= 0:
                page.add("vantrel_gpu_busy_ratio", "gauge",
                         "Busy share of each GPU as its driver reports it (0 to 1).",
                         busy / 100, gpu=device)
            used, total = gpu.memory_used, gpu.memory_total
            if used is not None and used >= 0:
                page.add("vantrel_gpu_memory_used_bytes", "gauge",
                         "GPU memory in use, dedicated (vram) or shared system memory.", used,
                         gpu=device, kind=gpu.memory_kind)
            if total is not None and total >= 0:
                page.add("vantrel_gpu_memory_total_bytes", "gauge",
                         "Dedicated memory of each GPU.", total, gpu=device)
            mhz = gpu.frequency
            if mhz is not None and mhz >= 0:
                page.add("vantrel_gpu_frequency_hertz", "gauge", "Current clock of each GPU.",
                         mhz * 1000000, gpu=device)
        if not found:
            return
        self.engines.update(snapshot)
        clients = {}
        capacity = {}
        for engine in records.Engine.all(snapshot):
            if engine.complete:
                device, client, name = rates.engine_key(engine)
                clients.setdefault(device, set()).add(client)
                key = (device, name)
                capacity[key] = max(capacity.get(key, 1), engine.capacity or 1)
        for gpu in found:
            page.add("vantrel_gpu_clients", "gauge",
                     "DRM clients (open GPU file descriptions) with engine counters.",
                     len(clients.get(gpu.address, ())), gpu=gpu.address)
        for (device, engine), seconds in sorted(self.engines.engines.items()):
            page.add("vantrel_gpu_engine_busy_seconds_total", "counter",
                     "Time each GPU engine was busy, summed over its clients.", seconds,
                     gpu=device, engine=engine)
        for (device, engine), count in sorted(capacity.items()):
            page.add("vantrel_gpu_engine_capacity", "gauge",
                     "Identical engines behind each engine name.", count, gpu=device,
                     engine=engine)
        for memory in records.GpuMemory.all(snapshot):
            if memory.complete:
                page.add("vantrel_gpu_client_memory_bytes", "gauge",
                         "Resident memory of each GPU's clients, by kind.", memory.bytes,
                         gpu=memory.device, kind=memory.kind)

    def _write_gpu_processes(self, page, snapshot, engines_read):
        states = [state for state in records.GpuWakeState.all(snapshot) if state.complete]
        for state in states:
            for name in GPU_STATES:
                page.add("vantrel_gpu_state", "gauge",
                         "The wake state of each GPU: 1 for the current one of asleep, idle "
                         "(could sleep, nothing moved), awake (could sleep, in use) and on "
                         "(cannot sleep).", int(state.state == name), gpu=state.address,
                         state=name)
        holders = {state.address: 0 for state in states}
        processes = {}
        for process in records.GpuProcess.all(snapshot):
            if process.complete and process.address in holders:
                holders[process.address] += process.holders or 0
                processes[(process.address, process.pid)] = process
        for device, count in holders.items():
            page.add("vantrel_gpu_holders", "gauge",
                     "Descriptors that processes hold on each GPU's device nodes.", count,
                     gpu=device)
        if self.top_gpu:
            self._write_gpu_process_top(page, snapshot, processes, engines_read)

    def _write_gpu_process_top(self, page, snapshot, processes, engines_read):
        """The --top-gpu processes of each GPU: by engine time since the last
        scrape (which needs the gpus kind too), then NVIDIA's sm share, then
        memory."""
        clients = {}  # (device, pid) -> client IDs
        for engine in records.GpuProcessEngine.all(snapshot):
            if engine.complete:
                clients.setdefault((engine.address, engine.pid), set()).add(engine.client)
        usage = {(u.address, u.pid): u for u in records.GpuProcessUsage.all(snapshot)
                 if u.complete}
        memory = {}
        for record in records.GpuProcessMemory.all(snapshot):
            if record.complete:
                memory.setdefault((record.address, record.pid), []).append(record)

        def rank(key):
            grown = sum(self.engines.grown.get((key[0], c), 0.0) for c in clients.get(key, ()))
            sm = usage[key].sm if key in usage and usage[key].sm is not None else -1
            vram = max((m.vram or 0 for m in memory.get(key, ())), default=0)
            return (-grown, -sm, -vram, key[1])

        chosen = []
        for device in dict.fromkeys(device for device, _ in processes):
            mine = sorted((key for key in processes if key[0] == device), key=rank)
            chosen.extend(mine[:self.top_gpu])
        for key in chosen:
            device, pid = key
            labels = {"gpu": device, "pid": str(pid), "command": processes[key].command}
            if engines_read:
                seconds = {}
                for (d, client, engine), value in self.engines.clients.items():
                    if d == device and client in clients.get(key, ()):
                        seconds[engine] = seconds.get(engine, 0.0) + value
                for engine, value in sorted(seconds.items()):
                    page.add("vantrel_gpu_process_engine_busy_seconds_total", "counter",
                             "Time each engine was busy for the processes using each GPU most "
                             "(--top-gpu), summed over the clients that are theirs.", value,
                             **labels, engine=engine)
            if key in usage:
                for unit in ("sm", "memory", "encoder", "decoder", "jpeg", "ofa"):
                    percent = getattr(usage[key], unit)
                    if percent is not None and percent >= 0:
                        page.add("vantrel_gpu_process_busy_ratio", "gauge",
                                 "NVIDIA's latest per-process busy share of each unit (0 to 1), "
                                 "for the --top-gpu processes.", percent / 100, **labels,
                                 unit=unit)
            for record in memory.get(key, ()):
                for kind in ("vram", "shared"):
                    value = getattr(record, kind)
                    if value is not None and value >= 0:
                        page.add("vantrel_gpu_process_memory_bytes", "gauge",
                                 "GPU memory of the --top-gpu processes, from their DRM clients "
                                 "or NVIDIA's library.", value, **labels,
                                 source=record.source, kind=kind)

    def _write_sensors(self, page, snapshot):
        chips = {}
        for sensor in records.Sensor.all(snapshot):
            if not sensor.complete or sensor.type not in HWMON_UNITS:
                continue
            chip = hwmon_chip_label(sensor.device, sensor.chip)
            name = "%s%d" % (sensor.type, sensor.index)
            unit, divisor, help_text = HWMON_UNITS[sensor.type]
            chips.setdefault(chip, sensor.chip)
            page.add("vantrel_hwmon_sensor_label", "gauge",
                     "Always 1: the label of each hwmon reading.", 1,
                     chip=chip, sensor=name, label=sensor.label)
            counter = sensor.type == "energy"
            for limit in ("", "min", "max", "crit"):
                value = getattr(sensor, {"": "value", "min": "minimum", "max": "maximum",
                                         "crit": "critical"}[limit])
                if value is None or (counter and limit):
                    continue
                metric = "vantrel_hwmon_" + sensor.type + ("_" + limit if limit else "") + unit
                text = help_text if not limit else "%s limit of %s" % (
                    {"min": "Lower", "max": "Upper", "crit": "Critical"}[limit], help_text[0].lower()
                    + help_text[1:])
                page.add(metric + ("_total" if counter else ""), "counter" if counter else "gauge",
                         text, value / divisor, chip=chip, sensor=name)
        for chip, chip_name in chips.items():
            page.add("vantrel_hwmon_chip_names", "gauge",
                     "Always 1: the name of each hwmon chip.", 1, chip=chip, chip_name=chip_name)
        for supply in records.PowerSupply.all(snapshot):
            if not supply.complete:
                continue
            page.add("vantrel_power_supply_info", "gauge",
                     "Always 1: the type, scope and status of each power supply.", 1,
                     power_supply=supply.name, type=supply.type, scope=supply.scope,
                     status=supply.status)
            for field, metric, divisor, text in POWER_SUPPLY_METRICS:
                value = getattr(supply, field)
                if value is not None:
                    page.add("vantrel_power_supply_" + metric, "gauge", text, value / divisor,
                             power_supply=supply.name)

    def _write_scrape(self, page, up, collectors, started):
        page.add("vantrel_up", "gauge",
                 "1 when vantrel answered the scrape (0 only in the textfile; over HTTP a "
                 "scrape without an answer is a 503).", up)
        for kind in KINDS:
            if kind in collectors:
                page.add("vantrel_scrape_collector_success", "gauge",
                         "1 when the snapshot of the kind was read in this scrape.",
                         collectors[kind][0], collector=kind)
        for kind in KINDS:
            if kind in collectors:
                page.add("vantrel_scrape_collector_duration_seconds", "gauge",
                         "Time the snapshot of the kind took in this scrape.",
                         round(collectors[kind][1], 6), collector=kind)
        page.add("vantrel_scrape_duration_seconds", "gauge",
                 "Time this scrape took, reading and converting.",
                 round(time.monotonic() - started, 6))


def write_own_metrics(page):
    """The exporter's version and its process's figures, as every exporter
    writes them."""
    page.add("vantrel_build_info", "gauge",
             "The exporter's version (that of its package); the value is always 1.", 1,
             version=vantrel.__version__,
             pythonversion="%d.%d.%d" % sys.version_info[:3])
    try:
        with open("/proc/self/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        page_size = os.sysconf("SC_PAGE_SIZE")
        with open("/proc/stat", "rb") as machine:
            boot = next((int(line.split()[1]) for line in machine
                         if line.startswith(b"btime ")), None)
    except (OSError, ValueError, IndexError):
        return
    # Fields after the command: state is 0, utime 11, stime 12, starttime 19,
    # vsize 20, rss 21.
    page.add("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.",
             (int(fields[11]) + int(fields[12])) / ticks)
    page.add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             int(fields[21]) * page_size)
    page.add("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             int(fields[20]))
    if boot is not None:
        page.add("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.",
                 boot + int(fields[19]) / ticks)
    try:
        page.add("process_open_fds", "gauge", "Number of open file descriptors.",
                 len(os.listdir("/proc/self/fd")))
    except OSError:
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    page.add("process_max_fds", "gauge", "Maximum number of open file descriptors.", soft)


def scrape_timeout(head):
    """The scraper's timeout from its X-Prometheus-Scrape-Timeout-Seconds
    header, less a margin for the answer to travel, or None."""
    for line in head.split(b"\n")[1:]:
        name, colon, value = line.partition(b":")
        if colon and name.strip().lower() == b"x-prometheus-scrape-timeout-seconds":
            try:
                seconds = float(value.strip())
            except ValueError:
                return None
            if seconds > 0 and math.isfinite(seconds):
                return max(seconds * 0.9 - SCRAPE_MARGIN, 0.05)
    return None


# ---------------------------------------------------------------------------
# HTTP: one request per connection, GET or HEAD, answered and closed. The
# standard library's HTTP server is not used: it would double the memory.


def read_head(connection, timeout=REQUEST_TIMEOUT):
    """The request line and headers, read within `timeout` in all and at
    most REQUEST_LIMIT bytes long; (head, failure status or None)."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        if len(data) > REQUEST_LIMIT:
            return data, HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE
        left = deadline - time.monotonic()
        if left <= 0:
            return data, HTTPStatus.REQUEST_TIMEOUT
        connection.settimeout(left)
        try:
            chunk = connection.recv(4096)
        except (socket.timeout, TimeoutError):
            return data, HTTPStatus.REQUEST_TIMEOUT
        except OSError:
            chunk = b""
        if not chunk:
            return data, HTTPStatus.BAD_REQUEST  # closed before the end of the head
        data += chunk
    return data, None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head, failure = read_head(self.request)
        self.server.read(self.request)
        self.respond(head, failure)

    @classmethod
    def respond_to(cls, server, connection, head, failure):
        """Answers a request read elsewhere (by a waiting connection)."""
        handler = cls.__new__(cls)
        handler.request, handler.client_address, handler.server = connection, None, server
        handler.respond(head, failure)

    def respond(self, head, failure):
        connection = self.request
        connection.settimeout(REQUEST_TIMEOUT)
        words = head.split(b"\n", 1)[0].split()
        if failure is None and (len(words) != 3 or not words[2].startswith(b"HTTP/")):
            failure = HTTPStatus.BAD_REQUEST
        if failure is HTTPStatus.SERVICE_UNAVAILABLE:
            self.answer(failure, b"too many scrapes at once; every place is taken\n",
                        extra=("Retry-After: 1",))
        elif failure is not None:
            self.answer(failure, ("%s\n" % failure.phrase.lower()).encode())
            # Read a little of what the client still sends before closing, or
            # the kernel answers it with a reset that can destroy the answer.
            try:
                connection.shutdown(socket.SHUT_WR)
                connection.settimeout(0.2)
                for _ in range(16):
                    if not connection.recv(4096):
                        break
            except OSError:
                pass
            return
        method = words[0].decode("latin-1")
        path = words[1].decode("latin-1").split("?", 1)[0]
        head_only = method == "HEAD"
        if method not in ("GET", "HEAD"):
            self.answer(HTTPStatus.METHOD_NOT_ALLOWED, b"only GET and HEAD are served\n",
                        extra=("Allow: GET, HEAD",))
        elif path == "/metrics":
            try:
                page = self.server.exporter.scrape(own_metrics=True,
                                                   timeout=scrape_timeout(head))
            except protocol.ReaderError as error:
                self.answer(HTTPStatus.SERVICE_UNAVAILABLE, (str(error) + "\n").encode("utf-8"),
                            head_only=head_only)
            except Exception:  # a fault of the exporter: said, and the scrape fails
                traceback.print_exc()
                self.answer(HTTPStatus.INTERNAL_SERVER_ERROR,
                            b"the exporter failed; see its log\n", head_only=head_only)
            else:
                self.answer(HTTPStatus.OK, page, CONTENT_TYPE, head_only=head_only)
        elif path == "/":
            self.answer(HTTPStatus.OK, b"vantrel exporter: the metrics are at /metrics\n",
                        head_only=head_only)
        else:
            self.answer(HTTPStatus.NOT_FOUND, b"not found; the metrics are at /metrics\n",
                        head_only=head_only)

    def answer(self, status, body, content_type="text/plain; charset=utf-8", extra=(),
               head_only=False):
        lines = ["HTTP/1.0 %d %s" % (status, status.phrase), "Content-Type: " + content_type,
                 "Content-Length: %d" % len(body), "Connection: close"] + list(extra)
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        try:
            self.request.sendall(data if head_only else data + body)
        except OSError:
            pass  # the client went away


def answer_at_once(connection, body):
    """A 503 written without waiting for the request: what has come of it is
    read first, so that closing does not reset the answer away."""
    try:
        connection.setblocking(False)
        try:
            connection.recv(REQUEST_LIMIT)
        except (BlockingIOError, InterruptedError):
            pass
        connection.send(b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain; "
                        b"charset=utf-8\r\nContent-Length: %d\r\nRetry-After: 1\r\n"
                        b"Connection: close\r\n\r\n%s" % (len(body), body))
        connection.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address, family, exporter):
        self.address_family = family
        self.exporter = exporter
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.waiting = threading.BoundedSemaphore(MAX_WAITING)
        self.reading = {}  # served connection -> when it was accepted, while its request comes
        self.reading_lock = threading.Lock()
        super().__init__(address, Handler)

    def _evict_oldest_reading(self, older_than=0.0):
        """Ends the served connection that has been sending its request
        longest, when that is longer than `older_than` seconds; its thread
        then frees its slot. False when there is none."""
        with self.reading_lock:
            oldest = min(self.reading, key=self.reading.get) if self.reading else None
            if oldest is None or time.monotonic() - self.reading[oldest] < older_than:
                return False
            self.reading.pop(oldest)
        try:
            oldest.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return True

    def _wait(self, connection):
        """A connection beyond the slots: its request read first, then served
        in the place of one still sending its request, or answered 503."""
        try:
            head, failure = read_head(connection)
            if failure is None:
                # A place comes free when a scrape is answered, or is taken
                # from a slow client; 503 when neither happens in a scrape's time.
                deadline = time.monotonic() + self.exporter.timeout
                while not self.slots.acquire(timeout=0.05):
                    self._evict_oldest_reading(SLOW_REQUEST)
                    if time.monotonic() >= deadline:
                        Handler.respond_to(self, connection, head,
                                           HTTPStatus.SERVICE_UNAVAILABLE)
                        return
            else:
                Handler.respond_to(self, connection, head, failure)
                return
            try:
                Handler.respond_to(self, connection, head, None)
            finally:
                self.slots.release()
        except OSError:
            pass
        finally:
            self.shutdown_request(connection)
            self.waiting.release()

    def read(self, connection):
        """The request of `connection` has arrived (or failed)."""
        with self.reading_lock:
            self.reading.pop(connection, None)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            if self.waiting.acquire(blocking=False):
                threading.Thread(target=self._wait, args=(request,), daemon=True).start()
                return
            # Every place taken: a slow client gives way, with a short wait
            # so that accepting never stalls, or the connection is answered
            # 503 at once.
            if not (self._evict_oldest_reading(SLOW_REQUEST) and self.slots.acquire(timeout=0.2)):
                answer_at_once(request, b"too many connections at once; every place is taken\n")
                self.shutdown_request(request)
                return
        with self.reading_lock:
            self.reading[request] = time.monotonic()
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.read(request)
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


# ---------------------------------------------------------------------------
# The textfile route.


def write_atomically(path, data):
    """Replaces the file at `path` by `data` in one rename, so that a reader
    sees the old page or the new one, never a part."""
    directory, name = os.path.split(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            os.fchmod(file.fileno(), 0o644)  # node_exporter runs as another user
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def run_textfile(exporter, path, interval, stop):
    written = None
    while not stop.is_set():
        started = time.monotonic()
        try:
            page = exporter.scrape()
        except protocol.ReaderError:
            page = exporter.failure_page(started)
        try:
            write_atomically(path, page)
            written = True
        except OSError as error:
            if written is not False:
                print("vantrel_exporter: cannot write %s: %s" % (path, error.strerror or error),
                      file=sys.stderr, flush=True)
                written = False
        stop.wait(max(0.0, interval - (time.monotonic() - started)))


# ---------------------------------------------------------------------------
# Options.


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("vantrel_exporter: %s" % message, file=sys.stderr)
        sys.exit(EX_USAGE)


def listen_address(text):
    """'127.0.0.1:9864', '[::1]:9864' or ':9864' (every address) ->
    (family, (host, port))."""
    host, colon, port = text.rpartition(":")
    if colon and host == "":
        host = "::" if socket.has_ipv6 else "0.0.0.0"
    elif host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        host = ""  # an IPv6 address needs its brackets
    if not colon or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(
            "%r is not ADDRESS:PORT (such as 127.0.0.1:9864 or [::1]:9864)" % text)
    try:
        family, _, _, _, address = socket.getaddrinfo(
            host, int(port), type=socket.SOCK_STREAM,
            flags=socket.AI_PASSIVE | socket.AI_NUMERICSERV)[0]
    except (socket.gaierror, UnicodeError) as error:
        raise argparse.ArgumentTypeError("cannot listen on %r: %s" % (text, error)) from None
    return family, address[:2]


def kind_list(text):
    kinds = [word.strip() for word in text.split(",") if word.strip()]
    unknown = [kind for kind in kinds if kind not in KINDS]
    if unknown or not kinds:
        raise argparse.ArgumentTypeError("the kinds are %s, not %r" % (", ".join(KINDS), text))
    return tuple(kind for kind in KINDS if kind in kinds)


def seconds_value(longest):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not math.isfinite(value) or value <= 0 or value > longest:
            raise argparse.ArgumentTypeError(
                "%r is not a number of seconds above 0 and at most %g" % (text, longest))
        return value
    return parse


def top_count(text):
    if not text.isdigit() or int(text) > 10000:
        raise argparse.ArgumentTypeError("%r is not a count from 0 to 10000" % text)
    return int(text)


def depth_count(text):
    if not text.isdigit() or int(text) > 1000:
        raise argparse.ArgumentTypeError("%r is not a depth from 0 to 1000" % text)
    return int(text)


def pattern(text):
    try:
        return re.compile(text)
    except re.error as error:
        raise argparse.ArgumentTypeError("%r is not a regular expression: %s" % (text, error))


def textfile_path(text):
    directory = os.path.dirname(os.path.abspath(text))
    if not text or text.endswith(os.sep) or not os.path.isdir(directory):
        raise argparse.ArgumentTypeError("%r is not a file in an existing directory" % text)
    return text


def parse_arguments(argv):
    parser = Parser(description="Serve vantrel's readings to Prometheus.")
    parser.add_argument("--listen", type=listen_address, default=None, metavar="ADDRESS:PORT",
                        help="ADDRESS:PORT to serve /metrics on (default %s unless "
                             "--textfile is given)" % DEFAULT_LISTEN)
    parser.add_argument("--textfile", type=textfile_path, default=None, metavar="PATH",
                        help="write the page to this file every interval, for node_exporter's "
                             "textfile collector")
    parser.add_argument("--interval", type=seconds_value(LONGEST_INTERVAL), default=15.0,
                        metavar="SECONDS",
                        help="seconds between two writes of the textfile (default 15)")
    parser.add_argument("--collect", type=kind_list, default=kind_list(DEFAULT_COLLECT),
                        metavar="KINDS",
                        help="comma-separated kinds from %s (default %s)" % (
                            ",".join(KINDS), DEFAULT_COLLECT))
    parser.add_argument("--top", type=top_count, default=0, metavar="N",
                        help="series for the N busiest processes (with processes collected), "
                             "with pid and command labels (default 0: none)")
    parser.add_argument("--top-gpu", type=top_count, default=0, metavar="N",
                        help="series for the N processes using each GPU most (with "
                             "gpu-processes collected), with pid and command labels "
                             "(default 0: none)")
    parser.add_argument("--timeout", type=seconds_value(300.0), default=5.0, metavar="SECONDS",
                        help="seconds a scrape waits for vantrel at most (default 5)")
    parser.add_argument("--binary", default=None, metavar="PATH",
                        help="path of the vantrel program (default: $VANTREL, the one "
                             "installed beside this script, or vantrel on PATH)")
    parser.add_argument("--cgroup-depth", type=depth_count, default=DEFAULT_CGROUP_DEPTH,
                        metavar="N",
                        help="series for the control groups up to N below the root (with "
                             "cgroups collected; default %d)" % DEFAULT_CGROUP_DEPTH)
    parser.add_argument("--cgroup-match", type=pattern, default=None, metavar="REGEX",
                        help="series also for the deeper control groups whose path (such as "
                             "/user.slice/user-1000.slice/user@1000.service/app.slice/"
                             "app-firefox-42.scope) this regular expression finds")
    args = parser.parse_args(argv)
    if args.listen is None and args.textfile is None:
        args.listen = listen_address(DEFAULT_LISTEN)
    args.binary = args.binary or protocol.default_binary()
    return args


def main(argv=None):
    args = parse_arguments(argv)
    stop = threading.Event()

    def terminate(*_):
        stop.set()
        # The textfile loop ends by itself once the page in hand is in place:
        # an exit in the middle of a write would leave its temporary file.
        if args.textfile is None:
            raise SystemExit(0)

    signal.signal(signal.SIGTERM, terminate)
    exporter = Exporter(args.binary, args.collect, args.top, args.timeout, args.cgroup_depth,
                        args.cgroup_match, args.top_gpu)
    server = None
    try:
        if args.listen is not None:
            family, address = args.listen
            try:
                server = Server(address, family, exporter)
            except OSError as error:
                print("vantrel_exporter: cannot listen on %s port %d: %s" % (
                    address[0], address[1], error.strerror or error), file=sys.stderr)
                return 1
            host, port = server.server_address[:2]
            shown = "[%s]" % host if ":" in host else host
            print("vantrel_exporter: listening on http://%s:%d/metrics" % (shown, port),
                  file=sys.stderr, flush=True)
        if args.textfile is None:
            server.serve_forever()
        else:
            if server is not None:
                threading.Thread(target=server.serve_forever, daemon=True).start()
            run_textfile(exporter, args.textfile, args.interval, stop)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        if server is not None:
            server.server_close()
        exporter.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
