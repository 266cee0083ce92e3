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
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import vantrel_path  # noqa: E402,F401  (finds the package, beside this file or in the prefix)
from vantrel import gpus as _gpus, records as _records  # noqa: E402
from vantrel.protocol import (Reader, ReaderError, default_binary,  # noqa: E402
                              parse_snapshot)  # noqa: F401  (for the view's tests)
from vantrel.rates import (CORE_LABELS, ProcessShare, cpu_busy_shares,  # noqa: E402,F401
                           cpu_class_shares, cpu_count, disk_rates, gpu_client_engine_shares,
                           gpu_engine_shares, memory_use, network_rates, package_power,
                           process_shares)

KINDS = ("resources", "processes", "thermals", "gpus", "gpu-processes")
gpu_asleep = _gpus.asleep


def top_processes(prev, cur, count=5, cpus=None):
    return process_shares(prev, cur, cpus)[:count]


def package_temperature(snapshot):
    """(label, degrees Celsius) of the temperature record, or None."""
    for record in _records.Temperature.all(snapshot):
        if record.temperature:
            return record.label, record.temperature / 1000
    return None


def gpu_states(prev, cur, sys_root=None, processes=None):
    """{device: (name, busy share or None, asleep)} for every gpu record."""
    return {device: tuple(state)
            for device, state in _gpus.states(prev, cur, sys_root, processes).items()}


def gpu_process_shares(clients, processes):
    """{device: [(pid, command, {engine: busy share})]} from the clients'
    engine shares and a gpu-processes snapshot, which says whose each client
    is; every process of each GPU, busiest first."""
    owner = {}
    for engine in _records.GpuProcessEngine.all(processes):
        if engine.complete:
            owner[(engine.address, engine.client)] = engine.pid
    found = {}
    for process in _records.GpuProcess.all(processes):
        if process.complete:
            found.setdefault(process.address, {})[process.pid] = (process.command, {})
    for (device, client), engines in clients.items():
        pid = owner.get((device, client))
        if pid is None or pid not in found.get(device, {}):
            continue
        shares = found[device][pid][1]
        for engine, share in engines.items():
            shares[engine] = min(1.0, shares.get(engine, 0.0) + share)
    return {device: sorted(((pid, command, shares) for pid, (command, shares) in mine.items()),
                           key=lambda entry: (-max(entry[2].values(), default=0.0), entry[0]))
            for device, mine in found.items()}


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
        for gpu in _records.Gpu.all(gpus):
            if len(gpu.fields) > 4:
                lines.append("gpu      %s %s%s" % (gpu.address, gpu.name, "  asleep" if gpu_asleep(
                    gpu.address, sys_root) else ""))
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
        rates["cpus"] = [(cpu.name, shares.get(cpu.name)) for cpu in _records.Cpu.all(resources)
                         if cpu.name != "cpu"]
        rates["classes"] = cpu_class_shares(before, resources)
        rates["memory"] = memory_use(resources)
        net = network_rates(before, resources)
        rates["net"] = [(n.interface, net.get(n.interface), n.default)
                        for n in _records.Network.all(resources)
                        if len(n.fields) > 6 and (n.default or n.device_backed)]
        rates["net"].sort(key=lambda entry: not entry[2])  # the default route first
        disks = disk_rates(before, resources)
        rates["disks"] = [(d.name, disks.get(d.name)) for d in _records.Disk.all(resources)
                          if len(d.fields) > 4]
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
        processes = cur.get("gpu-processes")
        states = gpu_states(prev.get("gpus"), gpus, sys_root, processes)
        rates["gpus"] = [(device, name, share) for device, (name, share, _) in states.items()]
        rates["asleep"] = [device for device, (_, _, asleep) in states.items() if asleep]
        rates["clients"] = gpu_client_engine_shares(prev.get("gpus"), gpus)
        if processes is not None:
            rates["gpu_processes"] = gpu_process_shares(rates["clients"], processes)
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
    by_gpu = rates.get("gpu_processes")
    for device, name, share in rates.get("gpus") or []:
        lines.append("GPU  %s %s  %s" % (device, name, "asleep" if device in asleep else
                                         "busy " + format_share(share).strip()))
        if by_gpu is not None:
            # Each process of the GPU, with its clients' engines summed.
            for pid, command, engines in by_gpu.get(device, ()):
                lines.append("       %7d %-12s %s" % (pid, command[:12], "  ".join(
                    "%s %s" % (engine, format_share(value).strip())
                    for engine, value in sorted(engines.items()))))
            continue
        for (client_device, client), engines in sorted(clients.items()):
            if client_device == device:
                lines.append("       client %-6s %s" % (client, "  ".join(
                    "%s %s" % (engine, format_share(value).strip())
                    for engine, value in sorted(engines.items()))))
    top = rates.get("top")
    if top:
        # With the GPUs' processes known, a column for the busiest engine of
        # any GPU each process uses.
        on_gpu = {}
        for entries in (by_gpu or {}).values():
            for pid, _, engines in entries:
                on_gpu[pid] = max([on_gpu.get(pid, 0.0)] + list(engines.values()))
        gpu_column = by_gpu is not None
        lines.append("TOP  %7s %-10s %7s %7s %s %s" % (
            "PID", "USER", "BUSY", "ONE CPU", "%7s " % "GPU" if gpu_column else "", "COMMAND"))
        for share in top:
            gpu = format_share(on_gpu[share.pid]) if share.pid in on_gpu else ""
            lines.append("     %7d %-10s %7s %7s %s %s" % (
                share.pid, share.user[:10], format_share(share.of_busy),
                format_share(share.of_one_cpu), "%7s " % gpu if gpu_column else "",
                share.command))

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


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Show system activity from vantrel every interval.")
    parser.add_argument("--binary", default=None,
                        help="path of the vantrel program (default: $VANTREL, else the one "
                             "installed with the package, else vantrel on PATH)")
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
            current["power"] = self.power_reader.request("sample")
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
