#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A small system monitor built on vantrel's record protocol.

It keeps one `vantrel --activity-reader` open (and a second process,
`vantrel --activity-process-power-reader`, for the package power), asks for a
snapshot of every kind once per interval and shows, from the differences
between two successive snapshots:

  * the busy share of every CPU (and of every class of core),
  * the memory in use,
  * receive and transmit rates per network interface,
  * read and write rates per disk,
  * the five processes using the most CPU,
  * the CPU package temperature and power,
  * the busy share of every GPU and of every engine of its clients.

In a terminal that can draw it is a live view (curses) with a short history
drawn as sparklines; otherwise, or with --report, it prints a text report per
interval.

Only the Python standard library is used. The rate computations are plain
functions of two parsed snapshots, and the live view's screen is a plain
function of those rates, so both can be reused (and are tested) without a
running program or a terminal; see docs/protocol.md for the record formats.

Usage: monitor.py [--binary PATH] [--interval SECONDS] [--iterations N]
                  [--no-power] [--report]
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import time

SECTOR_BYTES = 512
NANOSECONDS_PER_SECOND = 1_000_000_000
MICROJOULES_PER_JOULE = 1_000_000
KINDS = ("resources", "processes", "thermals", "gpus")
# An answer longer than this is not a snapshot (a machine has far fewer
# processes); the reader is treated as broken rather than read for ever.
MAX_ANSWER_LINES = 1_000_000


class ReaderError(RuntimeError):
    """The reader process could not be started, ended or stopped answering.

    The message is one line meant for the user, for instance
    "vantrel: not found at /opt/bin/vantrel".
    """


class ReaderNotFound(ReaderError):
    """The program does not exist at the path given."""

    def __init__(self, binary):
        where = binary if os.sep in binary else binary + " (searched PATH)"
        super().__init__("vantrel: not found at " + where)
        self.binary = binary


class ReaderExited(ReaderError):
    """The reader process ended; `status` is its exit status, or minus the
    number of the signal that ended it."""

    def __init__(self, status):
        if status is not None and status < 0:
            text = "vantrel was ended by signal %d" % -status
        else:
            text = "vantrel exited with status %s" % status
        super().__init__(text)
        self.status = status


class ReaderTimeout(ReaderError):
    """The reader gave no complete answer in time."""

    def __init__(self, seconds):
        super().__init__("vantrel gave no answer within %g s" % seconds)


class Snapshot:
    """One parsed snapshot: schema name, sample fields and records.

    Records are lists of fields with the tag first, exactly as split at the
    tabs of the line.
    """

    def __init__(self, schema, sample, records):
        self.schema = schema
        self.sample = sample
        self.records = records

    @property
    def uptime(self):
        """Seconds since boot from the sample line, or None when unknown."""
        value = parse_number(self.sample[0] if self.sample else None, float)
        return value if value and value > 0 else None

    def fields(self, tag):
        """The fields after the tag of every record with this tag, in order."""
        return [record[1:] for record in self.records if record[0] == tag]


def split_line(line):
    """The tab-separated fields of one record line (without its line feed)."""
    return line.split("\t")


def parse_snapshot(lines):
    """Parses the lines of one snapshot (closing line not included)."""
    schema = None
    sample = []
    records = []
    for line in lines:
        fields = split_line(line)
        if fields[0] == "schema" and len(fields) >= 2:
            schema = fields[1]
        elif fields[0] == "sample":
            sample = fields[1:]
        else:
            records.append(fields)
    return Snapshot(schema, sample, records)


class Reader:
    """One long-lived vantrel reader process.

    `mode` is "--activity-reader" (request words resources, processes,
    thermals, gpus, storage) or "--activity-process-power-reader" (request
    word sample, answered as kind power). With a `timeout` in seconds, a
    request that gets no complete answer in that time raises ReaderTimeout;
    without one it waits as long as the reader lives.
    """

    def __init__(self, binary, mode="--activity-reader", env=None, timeout=None, **popen_options):
        self.timeout = timeout
        self.pending = b""
        self.offset = 0
        try:
            self.process = subprocess.Popen(
                [binary, mode],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                env=env,
                **popen_options,
            )
        except FileNotFoundError:
            raise ReaderNotFound(binary) from None
        except OSError as error:
            raise ReaderError("vantrel: cannot start %s: %s" % (binary, error.strerror or error)) from None

    def _ended(self):
        """The error for a reader that closed its pipes: its exit status."""
        try:
            status = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        return ReaderExited(status)

    def _read_line(self, deadline):
        """The next line of the answer without its line feed, as bytes.

        What was read and not yet returned is `pending` from `offset` on.
        """
        stdout = self.process.stdout
        if deadline is not None and time.monotonic() > deadline:
            raise ReaderTimeout(self.timeout)  # lines, but never the closing one
        end = self.pending.find(b"\n", self.offset)
        while end < 0:
            if deadline is not None:
                left = deadline - time.monotonic()
                ready = select.select([stdout], [], [], max(0.0, left))[0] if left > 0 else []
                if not ready:
                    raise ReaderTimeout(self.timeout)
            chunk = os.read(stdout.fileno(), 65536)
            if not chunk:
                raise self._ended()
            searched = len(self.pending) - self.offset
            self.pending = self.pending[self.offset:] + chunk
            self.offset = 0
            end = self.pending.find(b"\n", searched)
        line = self.pending[self.offset:end]
        self.offset = end + 1
        return line

    def request(self, word, kind=None):
        """Sends one request word and returns the parsed answer."""
        kind = kind or word
        try:
            self.process.stdin.write(word.encode() + b"\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise self._ended() from None
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        closing = b"snapshot-end\t" + kind.encode()
        lines = []
        while True:
            line = self._read_line(deadline)
            if line == closing:
                return parse_snapshot(lines)
            lines.append(line.decode("utf-8", errors="replace"))
            if len(lines) > MAX_ANSWER_LINES:
                raise ReaderError("vantrel answered %s with more than %d lines" % (
                    word, MAX_ANSWER_LINES))

    def sample_power(self):
        """The request of the process-power reader."""
        return self.request("sample", "power")

    def kill(self):
        """Ends a reader that does not answer; returns its exit status."""
        self.process.kill()
        return self.close()

    def close(self):
        """Ends the reader by closing its input; returns its exit status."""
        try:
            if self.process.stdin and not self.process.stdin.closed:
                self.process.stdin.close()
        except BrokenPipeError:
            pass  # it has ended already; its status tells
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Rate computations. Each takes the previous and the current snapshot of one
# kind and returns only what can be computed from both.


def parse_number(text, kind=int):
    """The field as a number, or None when it is empty or not a number."""
    if text is None or text == "":
        return None
    try:
        return kind(text)
    except ValueError:
        return None


def counter_delta(old, new):
    """The growth of a cumulative counter; None when unknown or reset."""
    old, new = parse_number(old), parse_number(new)
    if old is None or new is None or new < old:
        return None
    return new - old


def elapsed(prev, cur):
    """Seconds between two snapshots by their uptimes, or None."""
    if prev is None or cur is None or prev.uptime is None or cur.uptime is None:
        return None
    seconds = cur.uptime - prev.uptime
    return seconds if seconds > 0 else None


def cpu_busy_shares(prev, cur):
    """{cpu name: busy share 0..1} from two resources snapshots.

    Each cpu record holds cumulative total and idle ticks; the busy share of
    an interval is (Δtotal − Δidle) / Δtotal.
    """
    if prev is None:
        return {}
    before = {f[0]: f for f in prev.fields("cpu") if len(f) >= 3}
    shares = {}
    for fields in cur.fields("cpu"):
        if len(fields) < 3 or fields[0] not in before:
            continue
        old = before[fields[0]]
        total = counter_delta(old[1], fields[1])
        idle = counter_delta(old[2], fields[2])
        if total and idle is not None and idle <= total:
            shares[fields[0]] = (total - idle) / total
    return shares


def cpu_classes(snapshot):
    """{cpu record name: core class} from the cpu-topo records."""
    return {"cpu" + f[0]: f[1] for f in snapshot.fields("cpu-topo") if len(f) >= 2}


def cpu_class_shares(prev, cur):
    """{core class: busy share 0..1} over the CPUs of each class.

    The busy and total ticks of the class's CPUs are added before dividing,
    as for the machine's own cpu record. Empty when every CPU has the same
    class (the machine's share says it all then).
    """
    if prev is None:
        return {}
    classes = cpu_classes(cur)
    if len(set(classes.values())) < 2:
        return {}
    before = {f[0]: f for f in prev.fields("cpu") if len(f) >= 3}
    sums = {}
    for fields in cur.fields("cpu"):
        kind = classes.get(fields[0]) if fields else None
        if kind is None or len(fields) < 3 or fields[0] not in before:
            continue
        total = counter_delta(before[fields[0]][1], fields[1])
        idle = counter_delta(before[fields[0]][2], fields[2])
        if total is None or idle is None or idle > total:
            continue
        busy_sum, total_sum = sums.get(kind, (0, 0))
        sums[kind] = (busy_sum + total - idle, total_sum + total)
    return {kind: sums[kind][0] / sums[kind][1] for kind in sorted(sums, key=class_order)
            if sums[kind][1]}


CORE_LABELS = {"performance": "P", "efficiency": "E", "lowpower": "LP"}


def class_order(kind):
    """Sort key of the core classes: performance, efficiency, lowpower, others."""
    return {"performance": 0, "efficiency": 1, "lowpower": 2}.get(kind, 3), kind


def memory_use(snapshot):
    """(used KiB, total KiB, share) from a resources snapshot, or None."""
    for fields in snapshot.fields("memory"):
        total = parse_number(fields[0])
        available = parse_number(fields[1]) if len(fields) > 1 else None
        if not total:
            return None
        used = total - min(available or 0, total)
        return used, total, used / total
    return None


def _keyed_rates(prev, cur, tag, key_index, counter_indexes, scale):
    seconds = elapsed(prev, cur)
    if seconds is None:
        return {}
    last = max(counter_indexes)
    before = {f[key_index]: f for f in prev.fields(tag) if len(f) > last}
    rates = {}
    for fields in cur.fields(tag):
        if len(fields) <= last or fields[key_index] not in before:
            continue
        old = before[fields[key_index]]
        deltas = [counter_delta(old[i], fields[i]) for i in counter_indexes]
        if None not in deltas:
            rates[fields[key_index]] = tuple(d * scale / seconds for d in deltas)
    return rates


def network_rates(prev, cur):
    """{interface: (receive, transmit) bytes per second}."""
    return _keyed_rates(prev, cur, "network", 0, (1, 2), 1)


def disk_rates(prev, cur):
    """{disk: (read, write) bytes per second}; counters are 512-byte sectors."""
    return _keyed_rates(prev, cur, "disk", 1, (2, 3), SECTOR_BYTES)


class ProcessShare:
    """CPU use of one process over an interval."""

    def __init__(self, pid, user, command, ticks, of_busy, of_one_cpu):
        self.pid = pid
        self.user = user
        self.command = command
        self.ticks = ticks
        self.of_busy = of_busy  # share of the machine's busy CPU ticks, 0..1
        self.of_one_cpu = of_one_cpu  # share of one CPU, may exceed 1

    def __repr__(self):
        return "ProcessShare(%d, %r, %r, %d, %r, %r)" % (
            self.pid, self.user, self.command, self.ticks, self.of_busy, self.of_one_cpu)


def cpu_count(snapshot):
    """Number of logical CPUs: the cpu<N> records of a resources snapshot."""
    if snapshot is None:
        return None
    count = sum(1 for fields in snapshot.fields("cpu") if fields and fields[0] != "cpu")
    return count or None


def process_shares(prev, cur, cpus=None):
    """Processes present in both snapshots, by CPU use, largest first.

    A process is the pair (pid, start time); the share of the machine's CPU
    work is Δticks / Δbusy ticks of the sample lines, the share of one CPU is
    Δticks / (clock ticks per second × Δuptime).

    Tick counts and the uptime are whole ticks and hundredths read at
    slightly different moments, so a process keeping one CPU busy can come
    out a tick or two above the interval. Neither share can truly exceed what
    the machine has: the first is capped at 1, the second at the number of
    CPUs `cpus` when it is known.
    """
    if prev is None:
        return []
    seconds = elapsed(prev, cur)
    busy = counter_delta(prev.sample[2], cur.sample[2]) if len(prev.sample) > 2 and len(
        cur.sample) > 2 else None
    ticks_per_second = parse_number(cur.sample[1]) if len(cur.sample) > 1 else None
    before = {(f[0], f[3]): f for f in prev.fields("process") if len(f) >= 7}
    shares = []
    for fields in cur.fields("process"):
        if len(fields) < 7 or (fields[0], fields[3]) not in before:
            continue
        ticks = counter_delta(before[(fields[0], fields[3])][4], fields[4])
        pid = parse_number(fields[0])
        if ticks is None or pid is None:
            continue
        of_busy = min(1.0, ticks / busy) if busy else None
        of_one = ticks / (ticks_per_second * seconds) if ticks_per_second and seconds else None
        if of_one is not None and cpus:
            of_one = min(float(cpus), of_one)
        shares.append(ProcessShare(pid, fields[1], fields[6], ticks, of_busy, of_one))
    shares.sort(key=lambda share: (-share.ticks, share.pid))
    return shares


def top_processes(prev, cur, count=5, cpus=None):
    return process_shares(prev, cur, cpus)[:count]


def package_temperature(snapshot):
    """(label, degrees Celsius) of the temperature record, or None."""
    for fields in snapshot.fields("temperature"):
        millidegrees = parse_number(fields[3]) if len(fields) > 3 else None
        if millidegrees:
            return fields[2], millidegrees / 1000
    return None


def energy_delta(old, new, energy_range):
    """Energy used between two readings of a counter that wraps at the range."""
    old, new, limit = parse_number(old), parse_number(new), parse_number(energy_range)
    if old is None or new is None:
        return None
    if new >= old:
        return new - old
    if not limit or old > limit:
        return None
    return new + limit - old


def package_power(prev, cur):
    """{zone name: watts} from two power snapshots."""
    seconds = elapsed(prev, cur)
    if seconds is None:
        return {}
    before = {f[0]: f for f in prev.fields("package") if len(f) >= 4}
    # A zone is shown by its name, or by the zone itself where several
    # share one (the kernel may name every package zone just "package").
    names = {}
    for fields in cur.fields("package"):
        if len(fields) >= 2:
            names[fields[1]] = names.get(fields[1], 0) + 1
    power = {}
    for fields in cur.fields("package"):
        if len(fields) < 4 or fields[0] not in before:
            continue
        used = energy_delta(before[fields[0]][2], fields[2], fields[3])
        if used is not None:
            key = fields[1] if fields[1] and names[fields[1]] == 1 else fields[0]
            power[key] = used / MICROJOULES_PER_JOULE / seconds
    return power


def engine_share(old, new, seconds):
    """Busy share of one client's engine between two engine records.

    Fields: device, client, engine, value, total cycles, capacity, kind.
    Time values are nanoseconds over the uptime difference; cycle values
    carry their own time base, the total cycles.
    """
    value = counter_delta(old[3], new[3])
    capacity = parse_number(new[5]) or 1
    if value is None or capacity <= 0:
        return None
    if new[6] == "cycles":
        total = counter_delta(old[4], new[4])
        return value / (total * capacity) if total else None
    if new[6] == "time" and seconds:
        return value / (seconds * NANOSECONDS_PER_SECOND * capacity)
    return None


def gpu_engine_shares(prev, cur):
    """{(device, engine): busy share 0..1}, summed over the GPU's clients."""
    if prev is None:
        return {}
    seconds = elapsed(prev, cur)
    before = {(f[0], f[1], f[2]): f for f in prev.fields("engine") if len(f) >= 7}
    shares = {}
    for fields in cur.fields("engine"):
        if len(fields) < 7 or (fields[0], fields[1], fields[2]) not in before:
            continue
        share = engine_share(before[(fields[0], fields[1], fields[2])], fields, seconds)
        if share is not None:
            key = (fields[0], fields[2])
            shares[key] = min(1.0, shares.get(key, 0.0) + share)
    return shares


def gpu_client_engine_shares(prev, cur):
    """{(device, client): {engine: busy share}} for every client in both."""
    if prev is None:
        return {}
    seconds = elapsed(prev, cur)
    before = {(f[0], f[1], f[2]): f for f in prev.fields("engine") if len(f) >= 7}
    clients = {}
    for fields in cur.fields("engine"):
        if len(fields) < 7 or (fields[0], fields[1], fields[2]) not in before:
            continue
        share = engine_share(before[(fields[0], fields[1], fields[2])], fields, seconds)
        if share is not None:
            clients.setdefault((fields[0], fields[1]), {})[fields[2]] = min(1.0, share)
    return clients


def engine_busy_seconds(old, new, seconds):
    """Busy engine-seconds of one client's engine between two engine records.

    Time values are nanoseconds as they stand; a cycles value becomes
    seconds through its share of the total cycles over the `seconds` between
    the two snapshots. Not divided by the capacity: an engine name with two
    engines behind it can be busy for two seconds a second, as CPU time is.
    None when the counter went backwards or a cycles value has no time base.
    """
    if new[6] == "time":
        value = counter_delta(old[3], new[3])
        return None if value is None else value / NANOSECONDS_PER_SECOND
    share = engine_share(old, new, seconds)
    if share is None or not seconds:
        return None
    return share * (parse_number(new[5]) or 1) * seconds


def gpu_busy(prev, cur):
    """{device: (name, busy share or None)} for every gpu record.

    The driver's busy reading when it has one; otherwise the busiest engine
    of the GPU summed over its clients, which needs two snapshots.
    """
    engines = gpu_engine_shares(prev, cur)
    busy = {}
    for fields in cur.fields("gpu"):
        if len(fields) < 5:
            continue
        reading = parse_number(fields[4], float)
        if reading is not None and reading >= 0:
            share = min(1.0, reading / 100)
        else:
            mine = [value for (device, _), value in engines.items() if device == fields[0]]
            share = max(mine) if mine else None
        busy[fields[0]] = (fields[3], share)
    return busy


def gpu_device_directory(address, sys_root):
    """The sysfs directory of the GPU a gpu record names, or None.

    A PCI GPU is named by its PCI address (it holds a ":"), any other by its
    DRM card name. An address that cannot name one directory entry gives None.
    """
    if not address or address in (".", "..") or "/" in address or "\0" in address:
        return None
    if ":" in address:
        return os.path.join(sys_root, "bus", "pci", "devices", address)
    return os.path.join(sys_root, "class", "drm", address, "device")


def gpu_asleep(address, sys_root=None):
    """Whether the GPU with this address is powered down now.

    The program's own rule: the device's power/runtime_status says
    "suspended" or "suspending" (blanks around it ignored). A missing or
    unreadable status means awake. Reading it wakes nothing. The sys root is
    the one the program reads ($ZORVIK_SYSTEM_STATS_SYS_PATH, else /sys).
    """
    if sys_root is None:
        sys_root = os.environ.get("ZORVIK_SYSTEM_STATS_SYS_PATH") or "/sys"
    directory = gpu_device_directory(address, sys_root)
    if directory is None:
        return False
    try:
        with open(os.path.join(directory, "power", "runtime_status"), "rb") as status:
            text = status.read(256)
    except OSError:
        return False
    first = text.split(b"\n", 1)[0].strip()
    return first in (b"suspended", b"suspending")


def gpu_states(prev, cur, sys_root=None):
    """{device: (name, busy share or None, asleep)} for every gpu record.

    A GPU that is asleep (`gpu_asleep`) has no share. One that is awake but
    whose busy reading is unknown and whose clients' engines did not move
    since the previous snapshot is idle, 0: a reader leaves the readings of
    such a GPU unknown so as not to wake it. A client seen for the first time
    leaves the share unknown for that interval.
    """
    states = {}
    before = {(f[0], f[1], f[2]): f[3] for f in prev.fields("engine")
              if len(f) >= 4} if prev is not None else {}
    for device, (name, share) in gpu_busy(prev, cur).items():
        if gpu_asleep(device, sys_root):
            states[device] = (name, None, True)
            continue
        if share is None and prev is not None and all(
                before.get((f[0], f[1], f[2])) == f[3] for f in cur.fields("engine")
                if len(f) >= 4 and f[0] == device):
            share = 0.0
        states[device] = (name, share, False)
    return states


# ---------------------------------------------------------------------------
# Presentation.


def format_bytes(count):
    """1536 -> '1.5 KiB'."""
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            return ("%d %s" % (value, unit)) if unit == "B" else ("%.1f %s" % (value, unit))
        value /= 1024
    return "%.1f TiB" % value


def format_share(share):
    return "  -  " if share is None else "%5.1f%%" % (share * 100)


def format_report(prev, cur, sys_root=None):
    """The text printed for one interval; prev and cur map kinds to snapshots.

    `sys_root` is the one the program reads, for the GPUs' power state."""
    prev = prev or {}
    lines = []
    resources = cur.get("resources")
    if resources is not None:
        uptime = resources.uptime
        lines.append("== uptime %s s" % ("%.2f" % uptime if uptime else "?"))
        shares = cpu_busy_shares(prev.get("resources"), resources)
        if shares:
            cells = ["%-6s%s" % (name, format_share(share)) for name, share in shares.items()]
            for start in range(0, len(cells), 6):
                lines.append(("cpu      " if start == 0 else "         ") + "  ".join(
                    cells[start:start + 6]))
        else:
            lines.append("cpu      (busy shares from the next sample on)")
        memory = memory_use(resources)
        if memory:
            used, total, share = memory
            lines.append("memory   %s of %s used (%s)" % (
                format_bytes(used * 1024), format_bytes(total * 1024), format_share(share).strip()))
        for name, (rx, tx) in network_rates(prev.get("resources"), resources).items():
            lines.append("net      %-12s rx %10s/s  tx %10s/s" % (
                name, format_bytes(rx), format_bytes(tx)))
        for name, (read, write) in disk_rates(prev.get("resources"), resources).items():
            lines.append("disk     %-12s read %10s/s  write %10s/s" % (
                name, format_bytes(read), format_bytes(write)))
    processes = cur.get("processes")
    if processes is not None:
        top = top_processes(prev.get("processes"), processes, cpus=cpu_count(resources))
        if top:
            lines.append("top      %7s %-10s %7s %7s  %s" % ("PID", "USER", "BUSY", "ONE CPU", "COMMAND"))
            for share in top:
                lines.append("         %7d %-10s %7s %7s  %s" % (
                    share.pid, share.user[:10], format_share(share.of_busy),
                    format_share(share.of_one_cpu), share.command))
    thermals = cur.get("thermals")
    temperature = package_temperature(thermals) if thermals is not None else None
    if temperature:
        lines.append("temp     %s %.1f °C" % temperature)
    power = cur.get("power")
    if power is not None:
        for zone, watts in package_power(prev.get("power"), power).items():
            lines.append("power    %s %.2f W" % (zone, watts))
    gpus = cur.get("gpus")
    if gpus is not None:
        for fields in gpus.fields("gpu"):
            if len(fields) >= 4:
                lines.append("gpu      %s %s%s" % (fields[0], fields[3], "  asleep" if gpu_asleep(
                    fields[0], sys_root) else ""))
        for (device, engine), share in sorted(gpu_engine_shares(prev.get("gpus"), gpus).items()):
            lines.append("engine   %s %-10s %s" % (device, engine, format_share(share)))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# The live view: what it shows is computed by live_rates and kept over time by
# push_history; draw_frame turns both into the lines of one screen, without
# touching the terminal.

HISTORY_LENGTH = 240
SPARK_UNICODE = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
SPARK_ASCII = "_.-:=+*#"


def live_rates(prev, cur, sys_root=None):
    """Everything the live view shows for one interval, as plain values.

    `sys_root` is the one the program reads, for the GPUs' power state."""
    prev = prev or {}
    rates = {}
    resources, before = cur.get("resources"), prev.get("resources")
    if resources is not None:
        rates["uptime"] = resources.uptime
        shares = cpu_busy_shares(before, resources)
        rates["cpu"] = shares.get("cpu")
        rates["cpus"] = [(f[0], shares.get(f[0])) for f in resources.fields("cpu")
                         if f and f[0] != "cpu"]
        rates["classes"] = cpu_class_shares(before, resources)
        rates["memory"] = memory_use(resources)
        net = network_rates(before, resources)
        rates["net"] = [(f[0], net.get(f[0]), f[4] == "1") for f in resources.fields("network")
                        if len(f) >= 6 and (f[4] == "1" or f[5] == "1")]
        rates["net"].sort(key=lambda entry: not entry[2])  # the default route first
        disks = disk_rates(before, resources)
        rates["disks"] = [(f[1], disks.get(f[1])) for f in resources.fields("disk") if len(f) >= 4]
    processes = cur.get("processes")
    if processes is not None:
        rates["top"] = top_processes(prev.get("processes"), processes,
                                     cpus=cpu_count(resources))
    thermals = cur.get("thermals")
    if thermals is not None:
        rates["temperature"] = package_temperature(thermals)
    power = cur.get("power")
    if power is not None:
        rates["power"] = package_power(prev.get("power"), power)
    gpus = cur.get("gpus")
    if gpus is not None:
        states = gpu_states(prev.get("gpus"), gpus, sys_root)
        rates["gpus"] = [(device, name, share) for device, (name, share, _) in states.items()]
        rates["asleep"] = [device for device, (_, _, asleep) in states.items() if asleep]
        rates["clients"] = gpu_client_engine_shares(prev.get("gpus"), gpus)
    return rates


def push_history(history, rates, length=HISTORY_LENGTH):
    """The history with this interval's figures appended (None where unknown)."""
    net = rates.get("net") or []
    default = next((entry[1] for entry in net if entry[2]), None)
    disks = [entry[1] for entry in rates.get("disks") or [] if entry[1] is not None]
    memory = rates.get("memory")
    figures = {
        "cpu": rates.get("cpu"),
        "mem": memory[2] if memory else None,
        "rx": default[0] if default else None,
        "tx": default[1] if default else None,
        "read": sum(r for r, _ in disks) if disks else None,
        "write": sum(w for _, w in disks) if disks else None,
    }
    return {name: ((history or {}).get(name, []) + [value])[-length:]
            for name, value in figures.items()}


def sparkline(values, width, scale=None, unicode=True):
    """The last `width` values as one character each; blank where unknown.

    Shares are drawn against 1, other figures against the largest value
    shown (`scale`).
    """
    marks = SPARK_UNICODE if unicode else SPARK_ASCII
    shown = values[-width:] if width > 0 else []
    top = scale if scale is not None else max([v for v in shown if v is not None] or [0])
    text = ""
    for value in shown:
        if value is None:
            text += " "
        else:
            level = int(value / top * (len(marks) - 1) + 0.5) if top > 0 else 0
            text += marks[max(0, min(len(marks) - 1, level))]
    return text


def meter(share, size):
    """A bar of `size` cells between brackets, filled to the share."""
    filled = 0 if share is None else max(0, min(size, int(share * size + 0.5)))
    return "[" + "|" * filled + " " * (size - filled) + "]"


def draw_frame(rates, history, width, height, unicode=True):
    """The lines of one screen of the live view, each at most `width` long."""
    lines = []
    uptime = rates.get("uptime")
    title = "vantrel live view"
    right = "uptime %s s   q quits" % ("%.2f" % uptime if uptime else "?")
    lines.append(title + " " * max(1, width - len(title) - len(right)) + right)

    columns = max(1, min(4, (width - 3) // 27))
    cell = (width - 3) // columns
    size = max(5, min(30, cell - 17))

    def cpu_cell(name, share):
        return "%-5s %s %s" % (name, meter(share, size), format_share(share))

    if "cpus" in rates:
        head = cpu_cell("all", rates.get("cpu"))
        classes = rates.get("classes") or {}
        if classes:
            head += "  " + "  ".join("%s-cores %s" % (CORE_LABELS.get(kind, kind),
                                                      format_share(share).strip())
                                     for kind, share in classes.items())
        lines.append("CPU  " + head)
        cells = [cpu_cell(name.replace("cpu", "", 1), share) for name, share in rates["cpus"]]
        for start in range(0, len(cells), columns):
            lines.append("     " + "  ".join(cells[start:start + columns]))
    memory = rates.get("memory")
    if memory:
        used, total, share = memory
        lines.append("MEM  %s  %s of %s" % (cpu_cell("used", share), format_bytes(used * 1024),
                                           format_bytes(total * 1024)))
    for name, pair, default in rates.get("net") or []:
        rx, tx = pair if pair else (None, None)
        lines.append("NET  %-12s rx %12s  tx %12s" % (
            name + ("*" if default else ""), rate_text(rx), rate_text(tx)))
    for name, pair in rates.get("disks") or []:
        read, write = pair if pair else (None, None)
        lines.append("DISK %-12s rd %12s  wr %12s" % (name, rate_text(read), rate_text(write)))
    temperature = rates.get("temperature")
    if temperature:
        lines.append("TEMP %s %.1f %s" % (temperature[0], temperature[1],
                                          "\u00b0C" if unicode else "C"))
    for zone, watts in (rates.get("power") or {}).items():
        lines.append("PWR  %s %.2f W" % (zone, watts))
    clients = rates.get("clients") or {}
    asleep = rates.get("asleep") or ()
    for device, name, share in rates.get("gpus") or []:
        lines.append("GPU  %s %s  %s" % (device, name, "asleep" if device in asleep else
                                         "busy " + format_share(share).strip()))
        for (client_device, client), engines in sorted(clients.items()):
            if client_device == device:
                lines.append("       client %-6s %s" % (client, "  ".join(
                    "%s %s" % (engine, format_share(value).strip())
                    for engine, value in sorted(engines.items()))))
    top = rates.get("top")
    if top:
        lines.append("TOP  %7s %-10s %7s %7s  %s" % ("PID", "USER", "BUSY", "ONE CPU", "COMMAND"))
        for share in top:
            lines.append("     %7d %-10s %7s %7s  %s" % (
                share.pid, share.user[:10], format_share(share.of_busy),
                format_share(share.of_one_cpu), share.command))

    spark = max(0, width - 11)
    history = history or {}
    rows = []
    for name, scale in (("cpu", 1.0), ("mem", 1.0), ("rx", None), ("tx", None),
                        ("read", None), ("write", None)):
        values = history.get(name, [])
        known = [value for value in values[-spark:] if value is not None] if spark else []
        if not known:
            continue
        if scale is None:
            # Drawn against the largest rate shown, which is written after it.
            line = sparkline(values, max(0, spark - 12), None, unicode)
            rows.append("     %-6s%s %s" % (name, line, rate_text(max(known))))
        else:
            rows.append("     %-6s%s" % (name, sparkline(values, spark, scale, unicode)))
    if rows:
        rows[0] = "HIST" + rows[0][4:]
        lines.extend(rows)
    return [line[:width].rstrip() for line in lines[:height]]


def rate_text(rate):
    return "-" if rate is None else format_bytes(rate) + "/s"


def default_binary():
    """$VANTREL, else the program installed beside this file, else PATH.

    The examples are installed in <prefix>/share/vantrel beside
    <prefix>/bin/vantrel, and copied to <prefix>/share/doc/vantrel/examples;
    every example finds the program this way.
    """
    if os.environ.get("VANTREL"):
        return os.environ["VANTREL"]
    here = os.path.dirname(os.path.realpath(__file__))
    up = 2  # <prefix>/share/vantrel
    if here.split(os.sep)[-3:] == ["doc", "vantrel", "examples"]:
        up = 4
    sibling = os.path.normpath(os.path.join(here, *[os.pardir] * up, "bin", "vantrel"))
    if os.path.isfile(sibling) and os.access(sibling, os.X_OK):
        return sibling
    return shutil.which("vantrel") or "vantrel"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Show system activity from vantrel every interval.")
    parser.add_argument("--binary", default=None,
                        help="path of the vantrel program (default: $VANTREL, else the one "
                             "installed beside this file, else vantrel on PATH)")
    parser.add_argument("--interval", type=float, default=1.0,
                        help="seconds between samples (default 1)")
    parser.add_argument("--iterations", type=int, default=0,
                        help="number of samples to take, 0 for no limit (default 0)")
    parser.add_argument("--no-power", action="store_true",
                        help="do not start the process-power reader")
    parser.add_argument("--report", action="store_true",
                        help="print a text report per interval instead of the live view "
                             "(also when the terminal cannot draw one)")
    args = parser.parse_args(argv)
    args.binary = args.binary or default_binary()
    return args


class Sampling:
    """The readers of one run and the previous snapshots."""

    def __init__(self, args):
        self.reader = self.power_reader = None
        self.reader = Reader(args.binary)
        try:
            if not args.no_power:
                self.power_reader = Reader(args.binary, "--activity-process-power-reader")
        except BaseException:
            self.reader.close()
            raise

    def sample(self):
        current = {kind: self.reader.request(kind) for kind in KINDS}
        if self.power_reader is not None:
            current["power"] = self.power_reader.sample_power()
        return current

    def close(self):
        """The readers' exit statuses."""
        return [reader.close() for reader in (self.reader, self.power_reader) if reader]


def run_report(args, sampling, out):
    previous = None
    count = 0
    while args.iterations <= 0 or count < args.iterations:
        started = time.monotonic()
        current = sampling.sample()
        out.write(format_report(previous, current))
        out.flush()
        previous = current
        count += 1
        if args.iterations <= 0 or count < args.iterations:
            time.sleep(max(0.0, args.interval - (time.monotonic() - started)))


def terminal_can_draw(out):
    """True when `out` is a terminal whose description allows a live view."""
    import curses
    try:
        if not out.isatty():
            return False
        curses.setupterm(fd=out.fileno())
        return bool(curses.tigetstr("cup")) and curses.tigetnum("lines") != 0
    except (curses.error, OSError, ValueError, AttributeError):
        return False


def run_live(args, sampling):
    import curses
    import locale
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error:
        pass  # an unknown locale in the environment: plain characters then
    unicode = locale.getpreferredencoding(False).lower().replace("-", "") == "utf8"

    def loop(screen):
        try:
            curses.curs_set(0)
        except curses.error:
            pass
        previous = history = None
        count = 0
        while args.iterations <= 0 or count < args.iterations:
            started = time.monotonic()
            current = sampling.sample()
            rates = live_rates(previous, current)
            history = push_history(history, rates)
            previous = current
            count += 1
            while True:
                height, width = screen.getmaxyx()
                screen.erase()
                for row, line in enumerate(draw_frame(rates, history, width - 1, height, unicode)):
                    try:
                        screen.addstr(row, 0, line)
                    except curses.error:
                        pass  # the last cell of a small window
                screen.refresh()
                if args.iterations > 0 and count >= args.iterations:
                    return
                left = args.interval - (time.monotonic() - started)
                screen.timeout(max(0, int(left * 1000)))
                key = screen.getch()
                if key in (ord("q"), ord("Q")):
                    return
                if key == -1:
                    break  # the interval is over
                # a resize or another key: draw again and wait for the rest

    curses.wrapper(loop)


def run(args, out=sys.stdout):
    """Samples and shows until the iterations are done; returns the exit status."""
    sampling = Sampling(args)
    interrupted = False
    try:
        drawn = False
        if not args.report and terminal_can_draw(out):
            import curses
            try:
                run_live(args, sampling)
                drawn = True
            except curses.error:
                pass  # the terminal refused after all: the report it is
        if not drawn:
            run_report(args, sampling, out)
    except KeyboardInterrupt:
        interrupted = True  # the readers got the interrupt as well
    finally:
        statuses = sampling.close()
    return 0 if interrupted or all(status == 0 for status in statuses) else 1


def main(argv=None):
    args = parse_arguments(argv)
    try:
        return run(args)
    except ReaderError as error:
        print(error, file=sys.stderr)
        return 1
    except OSError as error:
        print("monitor.py: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
