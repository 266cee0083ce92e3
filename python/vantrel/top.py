# SPDX-License-Identifier: MIT
"""vantrel-top: a live view of the machine in the terminal.

Once per interval it asks one activity reader (and a process-power reader,
for the package power) for a snapshot of every kind and shows, from the
differences between two successive snapshots, the busy share of every CPU
and class of core, memory, network and disk rates, the package temperature
and power, the batteries, fans and temperatures, the GPUs and their
processes, the processes (or the applications and services, by their
control groups), and a history of the machine's figures as sparklines.

The screen is a plain function of what was measured and of the view's state
(`render`), so that it can be tested without a terminal; the curses loop
around it only draws the lines and turns key presses into `handle_key`
calls. Where the terminal cannot draw, or with --report, a text report is
printed per interval instead.
"""

import argparse
import math
import os
import sys
import time

from vantrel import batteries, gpus, protocol, rates
from vantrel.records import Cpu, Disk, Network, Process, Sensor, Temperature

KINDS = ("resources", "processes", "thermals", "gpus", "gpu-processes", "sensors", "cgroups")
HISTORY_LENGTH = 240
LONGEST_INTERVAL = 86400
SPARK_UNICODE = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
SPARK_ASCII = "_.-:=+*#"
CORE_LABELS = {"performance": "P", "efficiency": "E", "lowpower": "LP"}
# The process list keeps at least this many rows before the other blocks
# give up detail (or as many as the processes, when there are fewer).
PROCESS_ROWS_WANTED = 5
# The keys that sort the process list: CPU and memory largest first, pid and
# name in their natural order.
SORTS = {"c": "cpu", "m": "memory", "p": "pid", "n": "name", "g": "gpu", "i": "io"}
# Those of each list (I/O, bytes read and written, largest first).
PROCESS_SORTS = ("cpu", "memory", "pid", "name", "gpu")
APPLICATION_SORTS = ("cpu", "memory", "io", "name")
HELP = (
    ("c m p n g", "sort the processes by CPU, memory, pid, name or GPU"),
    ("a", "applications and services instead of processes, or back"),
    ("c m i n", "sort the applications by CPU, memory, I/O or name"),
    ("", "(the same key again: the other way round)"),
    ("/", "filter the processes by command, user or pid"),
    ("", "(Enter keeps the filter, Escape clears it)"),
    ("Up Down", "scroll the process list by a row"),
    ("PgUp PgDn", "scroll it by a page"),
    ("Home End", "go to its top or its end"),
    ("?", "this help (any key closes it)"),
    ("q", "quit"),
)


# ---------------------------------------------------------------------------
# Presentation helpers.


def format_bytes(count):
    """1536 -> '1.5 KiB'."""
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            return ("%d %s" % (value, unit)) if unit == "B" else ("%.1f %s" % (value, unit))
        value /= 1024
    return "%.1f TiB" % value  # not reached


def format_share(share):
    return "  -  " if share is None else "%5.1f%%" % (share * 100)


def rate_text(rate):
    return "-" if rate is None else format_bytes(rate) + "/s"


def level_style(share):
    """The colour style of a share: low, mid or high, None when unknown."""
    if share is None:
        return "dim"
    return "high" if share >= 0.8 else "mid" if share >= 0.5 else "low"


def format_uptime(seconds):
    if seconds is None:
        return "?"
    seconds = int(seconds)
    days, rest = divmod(seconds, 86400)
    text = "%d:%02d:%02d" % (rest // 3600, rest // 60 % 60, rest % 60)
    return ("%dd %s" % (days, text)) if days else text


def sparkline(values, width, scale=None, unicode=True):
    """The last `width` values as one character each; blank where unknown.

    Shares are drawn against 1, other figures against the largest value
    shown (`scale` None).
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
    """A bar of `size` cells between brackets, filled to the share, as
    segments: the brackets plain, the filled part in the share's colour."""
    filled = 0 if share is None else max(0, min(size, int(share * size + 0.5)))
    return [("[", None), ("|" * filled, level_style(share)), (" " * (size - filled) + "]", None)]


# ---------------------------------------------------------------------------
# The view's state and the keys.


class ViewState:
    """What the user chose: sort, filter, scroll position, help, and the
    message of the status row (a reader that ended, say)."""

    def __init__(self):
        self.sort = "cpu"
        self.reverse = False
        self.view = "processes"  # or "applications"
        self.filter = ""
        self.editing = False  # typing a filter after "/"
        self.offset = 0  # first process row shown
        self.help = False
        self.message = None
        self.page = 1  # process rows on the screen, set by render


def handle_key(state, key):
    """Applies one key to the state; returns False for the key that quits.

    `key` is a one-character string, or a name: "up", "down", "pgup",
    "pgdn", "home", "end", "enter", "escape", "backspace", "resize".
    """
    if state.editing:
        if key == "enter":
            state.editing = False
        elif key == "escape":
            state.editing, state.filter = False, ""
        elif key == "backspace":
            state.filter = state.filter[:-1]
        elif len(key) == 1 and key.isprintable():
            state.filter += key
        state.offset = 0
        return True
    if state.help:
        state.help = key == "resize"
        return key not in ("q", "Q")
    if key in ("q", "Q"):
        return False
    if key == "?":
        state.help = True
    elif key == "/":
        state.editing = True
    elif key == "escape":
        state.filter = ""
        state.offset = 0
    elif key == "a":
        state.view = "applications" if state.view == "processes" else "processes"
        if state.sort not in (APPLICATION_SORTS if state.view == "applications"
                              else PROCESS_SORTS):
            state.sort, state.reverse = "cpu", False
        state.offset = 0
    elif key in SORTS and SORTS[key] in (APPLICATION_SORTS if state.view == "applications"
                                         else PROCESS_SORTS):
        name = SORTS[key]
        state.reverse = not state.reverse if state.sort == name else False
        state.sort = name
        state.offset = 0
    elif key == "up":
        state.offset = max(0, state.offset - 1)
    elif key == "down":
        state.offset += 1
    elif key == "pgup":
        state.offset = max(0, state.offset - state.page)
    elif key == "pgdn":
        state.offset += state.page
    elif key == "home":
        state.offset = 0
    elif key == "end":
        state.offset = 1 << 30  # render keeps it within the list
    return True


class ProcessRow:
    """One process of the list: its record's fields and its CPU use over
    the interval (None for a process seen for the first time)."""

    __slots__ = ("pid", "user", "command", "resident", "ticks", "of_busy", "of_one_cpu", "gpu")

    def __init__(self, pid, user, command, resident, ticks=None, of_busy=None, of_one_cpu=None,
                 gpu=None):
        self.pid = pid
        self.user = user
        self.command = command
        self.resident = resident  # KiB
        self.ticks = ticks
        self.of_busy = of_busy  # share of the machine's busy CPU ticks, 0..1
        self.of_one_cpu = of_one_cpu  # share of one CPU, up to the number of CPUs
        self.gpu = gpu  # busy share of its GPU engines, None for a process on no GPU

    def __repr__(self):
        return "ProcessRow(%d, %r, %r)" % (self.pid, self.user, self.command)


def visible_processes(processes, state):
    """The processes that pass the filter, in the chosen order."""
    wanted = state.filter.lower()
    if wanted:
        processes = [p for p in processes if wanted in p.command.lower()
                     or wanted in p.user.lower() or wanted in str(p.pid)]
    name = state.sort
    if name == "memory":
        key = lambda p: (-(p.resident or 0), p.pid)  # noqa: E731
    elif name == "gpu":
        key = lambda p: (-(p.gpu if p.gpu is not None else -1), p.pid)  # noqa: E731
    elif name == "pid":
        key = lambda p: p.pid  # noqa: E731
    elif name == "name":
        key = lambda p: (p.command.lower(), p.pid)  # noqa: E731
    else:
        key = lambda p: (-(p.ticks if p.ticks is not None else -1), p.pid)  # noqa: E731
    return sorted(processes, key=key, reverse=state.reverse)


def visible_applications(applications, state):
    """The applications and services (`rates.ApplicationRate`) whose name
    or kind passes the filter, in the chosen order."""
    wanted = state.filter.lower()
    if wanted:
        applications = [a for a in applications if wanted in a.name.lower() or wanted in a.kind]
    name = state.sort
    if name == "memory":
        key = lambda a: (-(a.memory if a.memory is not None else -1), a.name, a.path)  # noqa: E731
    elif name == "io":
        key = lambda a: (-((a.read_rate or 0) + (a.write_rate or 0)), a.name, a.path)  # noqa: E731
    elif name == "name":
        key = lambda a: (a.name.lower(), a.path)  # noqa: E731
    else:
        key = lambda a: (-a.cpu_share, a.name, a.path)  # noqa: E731
    return sorted(applications, key=key, reverse=state.reverse)


# ---------------------------------------------------------------------------
# The screen. A line is a list of (text, style) segments; style None is the
# terminal's own colour, the others are mapped to colours by the curses loop
# (and ignored where the terminal has none).


def text_of(line):
    return "".join(text for text, _ in line)


def clip(line, width):
    """The segments of a line cut to `width` characters, trailing blanks off."""
    out, left = [], width
    for text, style in line:
        if left <= 0:
            break
        out.append((text[:left], style))
        left -= len(text[:left])
    while out and out[-1][0].rstrip() != out[-1][0]:
        stripped = out[-1][0].rstrip()
        if stripped:
            out[-1] = (stripped, out[-1][1])
            break
        out.pop()
    return out


def meter_layout(cpus, width):
    """(name width, columns, meter size) of the CPU meters in this width."""
    name_width = max([len(name) for name, _ in cpus] + [3])
    avail = max(10, width - 5)
    # A cell is the name, a blank, the meter with its brackets, a blank and
    # the share (6); cells are two apart; meters of 10 to 30 marks.
    columns = max(1, min(8, (avail + 2) // (name_width + 10 + 10 + 2), len(cpus) or 1))
    size = max(5, min(30, (avail + 2) // columns - 2 - name_width - 10))
    return name_width, columns, size


def cpu_grids(cpus, width, unicode):
    """The ways of drawing the per-CPU rows, richest first: meters, compact
    figures, one mark per CPU. Each is a list of lines."""
    avail = max(10, width - 5)
    grids = []
    # Meters: "12  [|||||     ]  45.0%".
    name_width, columns, size = meter_layout(cpus, width)
    cells = [[("%-*s " % (name_width, name), None)] + meter(share, size)
             + [(" " + format_share(share), level_style(share))] for name, share in cpus]
    grids.append(rows_of(cells, columns, "  "))
    # Compact: "12 45%", one blank apart.
    name_width = max(len(name) for name, _ in cpus)
    columns = max(1, (avail + 1) // (name_width + 6))
    cells = [[("%*s " % (name_width, name), "label"),
              ("  - " if share is None else "%3d%%" % round(share * 100), level_style(share))]
             for name, share in cpus]
    grids.append(rows_of(cells, columns, " "))
    # One mark per CPU, after the range of CPU numbers of its row.
    marks = SPARK_UNICODE if unicode else SPARK_ASCII
    label = max(len("%s-%s " % (cpus[0][0], cpus[-1][0])), 6)
    per_row = max(1, avail - label)
    lines = []
    for start in range(0, len(cpus), per_row):
        part = cpus[start:start + per_row]
        line = [("%-*s" % (label, "%s-%s" % (part[0][0], part[-1][0])), "label")]
        for _, share in part:
            mark = " " if share is None else marks[max(0, min(len(marks) - 1, int(
                share * (len(marks) - 1) + 0.5)))]
            line.append((mark, level_style(share)))
        lines.append(line)
    grids.append(lines)
    return [[[("     ", None)] + line for line in grid] for grid in grids]


def rows_of(cells, columns, gap):
    lines = []
    for start in range(0, len(cells), columns):
        line = []
        for index, cell in enumerate(cells[start:start + columns]):
            if index:
                line.append((gap, None))
            line.extend(cell)
        lines.append(line)
    return lines


def history_rows(history, width, unicode):
    """One row per figure of the history, the rates drawn against their peak,
    each labelled with the peak of the window it shows."""
    peak_width = len(" peak 1023.9 KiB/s")
    spark = max(0, width - 11 - peak_width)
    rows = []
    for name, scale in (("cpu", 1.0), ("mem", 1.0), ("rx", None), ("tx", None),
                        ("read", None), ("write", None)):
        values = (history or {}).get(name, [])
        known = [value for value in values[-spark:] if value is not None] if spark else []
        if not known:
            continue
        peak = format_share(max(known)).strip() if scale else rate_text(max(known))
        rows.append([("     %-6s" % name, "label"), (sparkline(values, spark, scale, unicode), "spark"),
                     (" peak " + peak, "dim")])
    if rows:
        rows[0][0] = ("HIST " + rows[0][0][0][5:], "label")
    return rows


def render(found, history, state, width, height, unicode=True):
    """The lines of one screen, each a list of (text, style) segments and at
    most `width` characters, at most `height` lines.

    It also keeps the state's scroll position within the list and notes
    the list's rows as the page that Page Up and Page Down move by.

    The blocks above the process list give up detail, in a fixed order,
    until the list has its rows: the CPU meters fold into compact figures,
    the history keeps its CPU and memory rows, the sensors fold (the
    batteries together, the fastest fan, the temperatures side by side), the
    GPU clients and then the history go, the sensors go, the CPUs become one
    mark each; the list then takes all the rows that are left.
    """
    width, height = max(1, width), max(1, height)
    applications = state.view == "applications"
    if applications:
        processes = visible_applications(found.get("applications") or [], state)
    else:
        processes = visible_processes(found.get("processes") or [], state)
    title = title_line(found, state, width)
    footer = footer_line(state)

    if state.help:
        lines = [title, []] + [[("  %-10s" % key, "label"), (text, None)] for key, text in HELP]
        return [clip(line, width) for line in lines[:height]]

    grids = cpu_grids(found["cpus"], width, unicode) if found.get("cpus") else [[]]
    head, others = cpu_head(found, width), other_lines(found, unicode)
    hist = history_rows(history, width, unicode)
    gpu_rows, client_rows = gpu_lines(found)
    sensors = {"full": sensor_lines(found, width, unicode),
               "compact": sensor_lines(found, width, unicode, compact=True), "none": []}
    listed = found.get("applications" if applications else "processes") is not None
    choice = {"grid": 0, "hist": hist, "clients": True, "sensors": "full"}
    steps = (("grid", 1), ("hist", hist[:2]), ("sensors", "compact"), ("clients", False),
             ("hist", []), ("sensors", "none"), ("grid", 2))
    wanted = min(PROCESS_ROWS_WANTED, len(processes)) + 1 if listed else 0

    def above():
        lines = [title] + head + grids[min(choice["grid"], len(grids) - 1)] + others
        lines += sensors[choice["sensors"]]
        for device, row in gpu_rows.items():
            lines.append(row)
            if choice["clients"]:
                lines += client_rows.get(device, [])
        return lines + choice["hist"]

    for name, value in steps:
        rows = len(above())
        if height - rows - (1 if footer else 0) >= wanted:
            break
        kept, choice[name] = choice[name], value
        if len(above()) >= rows:
            choice[name] = kept  # it saves no row here: the detail stays
    lines = above()
    if listed:
        room = max(0, height - len(lines) - (1 if footer else 0) - 1)
        state.page = max(1, room)
        state.offset = max(0, min(state.offset, len(processes) - room))
        shown = processes[state.offset:state.offset + room]
        if applications:
            lines.append(application_header(state, len(processes), len(shown), width, unicode))
            lines += [application_line(a) for a in shown]
        # The GPU column where there is a GPU whose processes are known.
        else:
            gpu = bool(found.get("gpus")) and found.get("gpu_processes") is not None
            lines.append(process_header(state, len(processes), len(shown), width, unicode, gpu))
            lines += [process_line(p, gpu) for p in shown]
    if footer:
        lines = lines[:height - 1] + [[]] * max(0, height - 1 - len(lines)) + [footer]
    return [clip(line, width) for line in lines[:height]]


def title_line(found, state, width):
    left = "vantrel-top"
    pieces = ["uptime " + format_uptime(found.get("uptime")),
              "sort " + state.sort + (" reversed" if state.reverse else ""),
              "? help  q quits"]
    if state.view == "applications":
        pieces.insert(1, "applications")
    if state.filter and not state.editing:
        pieces.insert(2, "filter " + state.filter)
    while pieces:
        right = "   ".join(pieces)
        if len(left) + 1 + len(right) <= width:
            return [(left, "title"), (" " * (width - len(left) - len(right)), None), (right, "dim")]
        pieces.pop(0)
    return [(left, "title")]


def footer_line(state):
    if state.editing:
        return [("filter: ", "label"), (state.filter + "_", None)]
    if state.message:
        return [(state.message, "error")]
    return None


def cpu_head(found, width):
    if "cpus" not in found:
        return []
    name_width, _, size = meter_layout(found["cpus"], width)
    share = found.get("cpu")
    line = [("CPU  ", "label"), ("%-*s " % (name_width, "all"), None)] + meter(share, size) + [
        (" " + format_share(share), level_style(share))]
    for kind, value in (found.get("classes") or {}).items():
        line += [("  %s-cores " % CORE_LABELS.get(kind, kind), None),
                 (format_share(value).strip(), level_style(value))]
    return [line]


def other_lines(found, unicode):
    """Memory, network, disks, temperature and power."""
    lines = []
    memory = found.get("memory")
    if memory:
        used, total, share = memory
        lines.append([("MEM  ", "label"), ("used ", None)] + meter(share, 20) + [
            (" " + format_share(share), level_style(share)),
            ("  %s of %s" % (format_bytes(used * 1024), format_bytes(total * 1024)), None)])
    for name, pair, default in found.get("net") or []:
        rx, tx = pair if pair else (None, None)
        lines.append([("NET  ", "label"), ("%-12s rx %12s  tx %12s" % (
            name + ("*" if default else ""), rate_text(rx), rate_text(tx)), None)])
    for name, pair in found.get("disks") or []:
        read, write = pair if pair else (None, None)
        lines.append([("DISK ", "label"), ("%-12s rd %12s  wr %12s" % (
            name, rate_text(read), rate_text(write)), None)])
    temperature = found.get("temperature")
    if temperature and not found.get("temperatures"):  # else every one, by label, below
        lines.append([("TEMP ", "label"), ("%s %.1f %s" % (
            temperature[0], temperature[1], "\u00b0C" if unicode else "C"), None)])
    for zone, watts in (found.get("power") or {}).items():
        lines.append([("PWR  ", "label"), ("%s %.2f W" % (zone, watts), None)])
    return lines


def sensor_lines(found, width, unicode, compact=False):
    """The batteries, fans and temperatures: a row for each, or, compact,
    the batteries together, the fastest fan and the temperatures side by
    side."""
    degrees = "\u00b0C" if unicode else "C"
    lines = []
    if compact and found.get("battery"):
        share, direction, watts = found["battery"]
        lines.append([("BAT  ", "label"), ("all ", None),
                      (format_share(share).strip(), level_style(1 - share if share is not None
                                                                else None)),
                      (" %s%s" % ({"+": "charging", "-": "discharging"}.get(direction, ""),
                                  "" if watts is None else " %.2f W" % watts), None)])
    else:
        for name, share, status, watts in found.get("batteries") or []:
            lines.append([("BAT  ", "label"), ("%s " % name, None),
                          (format_share(share).strip(),
                           level_style(1 - share if share is not None else None)),
                          (" %s%s" % (status or "", "" if watts is None else " %.2f W" % watts),
                           None)])
    fans = found.get("fans") or []
    if compact:
        fans = sorted(fans, key=lambda fan: -fan[2])[:1]
    for label, chip, rpm in fans:
        lines.append([("FAN  ", "label"), ("%s %s %d RPM" % (chip, label, rpm), None)])
    cells = ["%s %s %.1f %s" % (chip, label, value, degrees)
             for label, chip, value in found.get("temperatures") or []]
    if compact:
        line = ""
        for cell in cells:
            if line and 5 + len(line) + 2 + len(cell) > width:
                lines.append([("TEMP ", "label"), (line, None)])
                line = ""
            line = line + "  " + cell if line else cell
        if line:
            lines.append([("TEMP ", "label"), (line, None)])
    else:
        lines += [[("TEMP ", "label"), (cell, None)] for cell in cells]
    return lines


def gpu_lines(found):
    """({device: its row}, {device: the rows of its clients, or of its
    processes where the gpu-processes kind says whose each client is})."""
    rows, clients = {}, {}
    asleep = found.get("asleep") or ()
    for device, name, share in found.get("gpus") or []:
        state = [("asleep", "dim")] if device in asleep else [
            ("busy ", None), (format_share(share).strip(), level_style(share))]
        rows[device] = [("GPU  ", "label"), ("%s %s  " % (device, name), None)] + state
    by_process = found.get("gpu_processes")
    if by_process is not None:
        # Each GPU's processes, their clients' engines summed, instead.
        for device, entries in by_process.items():
            for pid, command, engines in entries:
                clients.setdefault(device, []).append([("       %7d %-12s %s" % (
                    pid, command[:12], "  ".join(
                        "%s %s" % (engine, format_share(value).strip())
                        for engine, value in sorted(engines.items()))), None)])
        return rows, clients
    for (device, client), engines in sorted((found.get("clients") or {}).items()):
        clients.setdefault(device, []).append([("       client %-6s %s" % (client, "  ".join(
            "%s %s" % (engine, format_share(value).strip())
            for engine, value in sorted(engines.items()))), None)])
    return rows, clients


PROCESS_FORMAT = "     %7s %-10s %7s %7s %9s  %s"


GPU_FORMAT = "     %7s %-10s %7s %7s %9s %7s  %s"


def list_place(state, total, shown, nothing):
    """Which rows of the list are shown, and the filter."""
    where = ("%d-%d of %d" % (state.offset + 1, state.offset + shown, total)) if shown else (
        "none of %d" % total if total else nothing)
    return where + (" matching " + state.filter if state.filter else "")


def sort_marks(state, marks, unicode):
    arrow = ("\u25b4" if state.reverse else "\u25be") if unicode else ("^" if state.reverse else "v")
    return {name: text + arrow if name == state.sort else text for name, text in marks.items()}


APPLICATION_FORMAT = "     %-8s %7s %9s %12s %12s  %s"


def application_header(state, total, shown, width, unicode):
    names = sort_marks(state, {"cpu": "CPU", "memory": "MEM", "io": "READ", "name": "NAME"},
                       unicode)
    text = "APPS" + APPLICATION_FORMAT[4:] % ("KIND", names["cpu"], names["memory"],
                                             names["io"], "WRITE", names["name"])
    where = list_place(state, total, shown, "no applications")
    gap = max(2, width - len(text) - len(where))
    return [(text, "header"), (" " * gap, "header"), (where, "header")]


def application_line(a):
    return [(APPLICATION_FORMAT % (a.kind, format_share(a.cpu_share),
                                   format_bytes(a.memory) if a.memory is not None else "-",
                                   rate_text(a.read_rate), rate_text(a.write_rate), a.name), None)]


def process_header(state, total, shown, width, unicode, gpu=False):
    names = sort_marks(state, {"pid": "PID", "cpu": "BUSY", "memory": "MEM", "name": "COMMAND",
                               "gpu": "GPU"}, unicode)
    if gpu:
        text = "TOP" + GPU_FORMAT[3:] % (names["pid"], "USER", names["cpu"], "ONE CPU",
                                         names["memory"], names["gpu"], names["name"])
    else:
        text = "TOP" + PROCESS_FORMAT[3:] % (names["pid"], "USER", names["cpu"], "ONE CPU",
                                             names["memory"], names["name"])
    where = list_place(state, total, shown, "no processes")
    gap = max(2, width - len(text) - len(where))
    return [(text, "header"), (" " * gap, "header"), (where, "header")]


def process_line(p, gpu=False):
    memory = format_bytes(p.resident * 1024) if p.resident is not None else "-"
    if gpu:
        return [(GPU_FORMAT % (p.pid, p.user[:10], format_share(p.of_busy),
                               format_share(p.of_one_cpu), memory, format_share(p.gpu),
                               p.command), None)]
    return [(PROCESS_FORMAT % (p.pid, p.user[:10], format_share(p.of_busy),
                               format_share(p.of_one_cpu), memory, p.command), None)]


def push_history(history, found, length=HISTORY_LENGTH):
    """The history with this interval's figures appended (None where unknown)."""
    net = found.get("net") or []
    default = next((entry[1] for entry in net if entry[2]), None)
    disks = [entry[1] for entry in found.get("disks") or [] if entry[1] is not None]
    memory = found.get("memory")
    figures = {
        "cpu": found.get("cpu"),
        "mem": memory[2] if memory else None,
        "rx": default[0] if default else None,
        "tx": default[1] if default else None,
        "read": sum(r for r, _ in disks) if disks else None,
        "write": sum(w for _, w in disks) if disks else None,
    }
    return {name: ((history or {}).get(name, []) + [value])[-length:]
            for name, value in figures.items()}


# ---------------------------------------------------------------------------
# What is measured: plain values from two samples (each {kind: Snapshot}).


def gather(prev, cur, sys_root=None):
    """Everything the view shows for one interval, as plain values.

    `sys_root` is the one the program reads, for the GPUs' power state."""
    prev = prev or {}
    found = {}
    resources, before = cur.get("resources"), prev.get("resources")
    if resources is not None:
        found["uptime"] = resources.uptime
        shares = rates.cpu_busy_shares(before, resources)
        found["cpu"] = shares.get("cpu")
        found["cpus"] = [(cpu.name[3:] if cpu.name.startswith("cpu") else cpu.name,
                          shares.get(cpu.name))
                         for cpu in Cpu.all(resources) if cpu.name and cpu.name != "cpu"]
        found["classes"] = rates.cpu_class_shares(before, resources)
        found["memory"] = rates.memory_use(resources)
        net = rates.network_rates(before, resources)
        found["net"] = [(n.interface, net.get(n.interface), bool(n.default))
                        for n in Network.all(resources) if n.complete and (n.default or n.device_backed)]
        found["net"].sort(key=lambda entry: not entry[2])  # the default route first
        disks = rates.disk_rates(before, resources)
        found["disks"] = [(d.name, disks.get(d.name)) for d in Disk.all(resources)
                          if len(d.fields) > 4]
    processes = cur.get("processes")
    if processes is not None:
        shares = {share.pid: share for share in rates.process_shares(
            prev.get("processes"), processes, cpus=rates.cpu_count(resources))}
        on_gpus = rates.gpu_process_busy(prev.get("gpu-processes"), cur.get("gpu-processes"))
        rows = []
        for process in Process.all(processes):
            if not process.complete or process.pid is None:
                continue
            share = shares.get(process.pid)
            rows.append(ProcessRow(process.pid, process.user or "", process.command or "",
                                   process.resident_memory, share and share.ticks,
                                   share and share.of_busy, share and share.of_one_cpu,
                                   on_gpus.get(process.pid)))
        found["processes"] = rows
    thermals = cur.get("thermals")
    if thermals is not None:
        found["temperature"] = package_temperature(thermals)
    power = cur.get("power")
    if power is not None:
        found["power"] = rates.package_power(prev.get("power"), power)
    sensors = cur.get("sensors")
    if sensors is not None:
        found["batteries"] = [(b.name, batteries.battery_share(b), b.status,
                               batteries.battery_watts(b))
                              for b in batteries.machine_batteries(sensors)]
        together = batteries.battery_state(sensors, {})
        if together:
            found["battery"] = (together["share"], together["direction"], together["watts"])
        readings = [r for r in Sensor.all(sensors) if r.complete and r.value is not None]
        found["fans"] = [(r.label or "", r.chip or "", r.value) for r in readings
                         if r.type == "fan"]
        found["temperatures"] = [(r.label or "", r.chip or "", r.value / 1000) for r in readings
                                 if r.type == "temp"]
    if cur.get("cgroups") is not None:
        found["applications"] = rates.application_rates(prev.get("cgroups"), cur["cgroups"])
    gpu_snapshot = cur.get("gpus")
    if gpu_snapshot is not None:
        processes = cur.get("gpu-processes")
        states = gpus.states(prev.get("gpus"), gpu_snapshot, sys_root, processes)
        found["gpus"] = [(device, state.name, state.share) for device, state in states.items()]
        found["asleep"] = [device for device, state in states.items() if state.asleep]
        found["clients"] = rates.gpu_client_engine_shares(prev.get("gpus"), gpu_snapshot)
        if processes is not None:
            found["gpu_processes"] = gpus.process_shares(found["clients"], processes)
    return found


def package_temperature(snapshot):
    """(label, degrees Celsius) of the temperature record, or None."""
    for record in Temperature.all(snapshot):
        if record.temperature:
            return record.label or "", record.temperature / 1000
    return None


# ---------------------------------------------------------------------------
# The text report, for output that is not a terminal that can draw.


def format_report(prev, cur, sys_root=None):
    """The text printed for one interval; prev and cur map kinds to snapshots."""
    found = gather(prev, cur, sys_root)
    prev = prev or {}
    lines = []
    if "uptime" in found:
        uptime = found["uptime"]
        lines.append("== uptime %s s" % ("%.2f" % uptime if uptime else "?"))
        shares = rates.cpu_busy_shares(prev.get("resources"), cur["resources"])
        if shares:
            cells = ["%-6s%s" % (name, format_share(share)) for name, share in shares.items()]
            for start in range(0, len(cells), 6):
                lines.append(("cpu      " if start == 0 else "         ") + "  ".join(
                    cells[start:start + 6]))
        else:
            lines.append("cpu      (busy shares from the next sample on)")
        if found["memory"]:
            used, total, share = found["memory"]
            lines.append("memory   %s of %s used (%s)" % (
                format_bytes(used * 1024), format_bytes(total * 1024), format_share(share).strip()))
        for name, (rx, tx) in rates.network_rates(prev.get("resources"), cur["resources"]).items():
            lines.append("net      %-12s rx %10s/s  tx %10s/s" % (
                name, format_bytes(rx), format_bytes(tx)))
        for name, (read, write) in rates.disk_rates(prev.get("resources"), cur["resources"]).items():
            lines.append("disk     %-12s read %10s/s  write %10s/s" % (
                name, format_bytes(read), format_bytes(write)))
    top = [p for p in visible_processes(found.get("processes") or [], ViewState())
           if p.ticks is not None][:5]
    if top:
        lines.append("top      %7s %-10s %7s %7s  %s" % ("PID", "USER", "BUSY", "ONE CPU", "COMMAND"))
        for p in top:
            lines.append("         %7d %-10s %7s %7s  %s" % (
                p.pid, p.user[:10], format_share(p.of_busy), format_share(p.of_one_cpu), p.command))
    if found.get("temperature") and not found.get("temperatures"):
        lines.append("temp     %s %.1f \u00b0C" % found["temperature"])
    for zone, watts in (found.get("power") or {}).items():
        lines.append("power    %s %.2f W" % (zone, watts))
    for line in sensor_lines(found, 0, True):  # a row for each, as on the screen
        label = line[0][0].strip().lower()
        lines.append("%-9s%s" % ({"bat": "battery"}.get(label, label), text_of(line[1:])))
    for device, name, share in found.get("gpus") or []:
        lines.append("gpu      %s %s%s" % (device, name, "  asleep" if device in found["asleep"]
                                           else ""))
    if cur.get("gpus") is not None:
        for (device, engine), share in sorted(rates.gpu_engine_shares(prev.get("gpus"),
                                                                      cur["gpus"]).items()):
            lines.append("engine   %s %-10s %s" % (device, engine, format_share(share)))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Options, the readers, and the two ways of showing.


def interval_value(text):
    """An interval in seconds: a finite number above 0, at most a day."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value <= LONGEST_INTERVAL):  # also refuses nan
        raise argparse.ArgumentTypeError(
            "%r is not a number of seconds above 0 and at most %d" % (text, LONGEST_INTERVAL))
    return value


def count_value(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError("%r is not a whole number, 0 or more" % text)
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="vantrel-top", description="Show the machine's activity, from vantrel, every interval.")
    parser.add_argument("--binary", default=None,
                        help="path of the vantrel program (default: $VANTREL, else the one "
                             "installed beside this package, else vantrel on PATH)")
    parser.add_argument("--interval", type=interval_value, default=1.0,
                        help="seconds between samples, above 0 and at most %d (default 1)"
                             % LONGEST_INTERVAL)
    parser.add_argument("--iterations", type=count_value, default=0,
                        help="number of samples to take, 0 for no limit (default 0)")
    parser.add_argument("--no-power", action="store_true",
                        help="do not start the process-power reader")
    parser.add_argument("--report", action="store_true",
                        help="print a text report per interval instead of the live view "
                             "(also when the terminal cannot draw one)")
    args = parser.parse_args(argv)
    args.binary = args.binary or protocol.default_binary()
    return args


class Sampling:
    """The readers of one run. A reader that fails is started again after
    the pause of its failures in a row; `message` says what happened."""

    def __init__(self, args, timeout=10):
        self.reader = protocol.Reader(args.binary, protocol.ACTIVITY, timeout=timeout,
                                      interval=args.interval)
        self.power = None if args.no_power else protocol.Reader(
            args.binary, protocol.PROCESS_POWER, timeout=timeout, interval=args.interval)
        self.message = None
        self.answered = False

    def sample(self):
        """{kind: Snapshot}, or None when the reader failed or waits to be
        started again (the message says so). Raises the error of a reader
        that has never answered."""
        readers = [reader for reader in (self.reader, self.power) if reader is not None]
        waiting = max(reader.pause() for reader in readers)
        if waiting > 0:
            self.message = self.message and self.message.split(";")[0] + (
                "; restarting in %d s" % math.ceil(waiting))
            return None
        try:
            self.reader.send(*KINDS)
            if self.power is not None:
                self.power.send(protocol.POWER_WORD)
            current = self.reader.collect()
            if self.power is not None:
                current.update(self.power.collect())
        except protocol.ReaderError as error:
            for reader in readers:
                reader.stop(kill=True)  # the answers still due are lost
            if not self.answered:
                raise  # it never worked: said plainly, not retried
            self.message = "%s; restarting" % error
            return None
        self.answered = True
        self.message = None
        return current

    def close(self):
        """The readers' exit statuses (0 for one not running)."""
        return [reader.stop() or 0 for reader in (self.reader, self.power) if reader is not None]


def run_report(args, sampling, out):
    previous = None
    count = 0
    while args.iterations <= 0 or count < args.iterations:
        started = time.monotonic()
        current = sampling.sample()
        if current is None:
            raise protocol.ReaderError(sampling.message.rsplit(";", 1)[0])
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


def key_name(curses, code):
    """The name handle_key knows for a curses key code, or None."""
    names = {curses.KEY_UP: "up", curses.KEY_DOWN: "down", curses.KEY_PPAGE: "pgup",
             curses.KEY_NPAGE: "pgdn", curses.KEY_HOME: "home", curses.KEY_END: "end",
             curses.KEY_ENTER: "enter", 10: "enter", 13: "enter", 27: "escape",
             curses.KEY_BACKSPACE: "backspace", 127: "backspace", 8: "backspace",
             curses.KEY_RESIZE: "resize"}
    if code in names:
        return names[code]
    if 32 <= code < 0x110000 and chr(code).isprintable():
        return chr(code)
    return None


def colour_styles(curses):
    """{style: curses attribute}; colours where the terminal has them."""
    styles = {None: curses.A_NORMAL, "title": curses.A_BOLD, "label": curses.A_BOLD,
              "header": curses.A_REVERSE, "dim": curses.A_DIM, "error": curses.A_BOLD,
              "low": curses.A_NORMAL, "mid": curses.A_BOLD, "high": curses.A_BOLD,
              "spark": curses.A_NORMAL}
    if not curses.has_colors():
        return styles
    try:
        curses.start_color()
        # The terminal's own colours stay where nothing else is asked for
        # (curses would paint white on black otherwise).
        curses.use_default_colors()
        background = -1
    except curses.error:
        background = curses.COLOR_BLACK
    if os.environ.get("NO_COLOR"):
        return styles
    pairs = {"low": curses.COLOR_GREEN, "mid": curses.COLOR_YELLOW, "high": curses.COLOR_RED,
             "label": curses.COLOR_CYAN, "spark": curses.COLOR_CYAN, "error": curses.COLOR_RED}
    for number, (style, colour) in enumerate(pairs.items(), 1):
        try:
            curses.init_pair(number, colour, background)
            styles[style] = styles[style] | curses.color_pair(number)
        except curses.error:
            pass  # fewer pairs than that: this style keeps its attribute
    return styles


def run_live(args, sampling):
    import curses
    import locale
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error:
        pass  # an unknown locale in the environment: plain characters then
    unicode = locale.getpreferredencoding(False).lower().replace("-", "") == "utf8"
    os.environ.setdefault("ESCDELAY", "25")  # Escape on its own, not a sequence's start

    def loop(screen):
        try:
            curses.curs_set(0)
        except curses.error:
            pass
        styles = colour_styles(curses)
        state = ViewState()
        previous = history = None
        found = {}
        count = 0
        while args.iterations <= 0 or count < args.iterations:
            started = time.monotonic()
            current = sampling.sample()
            if current is not None:
                found = gather(previous, current)
                history = push_history(history, found)
                previous = current
                count += 1
            state.message = sampling.message
            while True:
                height, width = screen.getmaxyx()
                draw(screen, render(found, history, state, width - 1, height, unicode), styles)
                if args.iterations > 0 and count >= args.iterations:
                    return
                left = args.interval - (time.monotonic() - started)
                screen.timeout(max(0, int(left * 1000)))
                code = screen.getch()
                if code == -1:
                    break  # the interval is over
                key = key_name(curses, code)
                if key is not None and not handle_key(state, key):
                    return
                # a resize or another key: draw again and wait for the rest

    curses.wrapper(loop)


def draw(screen, lines, styles):
    import curses
    screen.erase()
    for row, line in enumerate(lines):
        column = 0
        for text, style in line:
            try:
                screen.addstr(row, column, text, styles.get(style, 0))
            except curses.error:
                pass  # the last cell of a small window
            column += len(text)
    screen.refresh()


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
    except protocol.ReaderError as error:
        print(error, file=sys.stderr)
        return 1
    except OSError as error:
        print("vantrel-top: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
