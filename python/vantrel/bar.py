# SPDX-License-Identifier: MIT
"""The status-bar module, `vantrel-bar`.

It keeps one `vantrel --activity-reader` open (and, when the package power
is shown, one `vantrel --activity-process-power-reader`), asks for the
snapshots it needs every interval and prints one line per interval in the
format of the bar it serves:

  waybar    a custom-module JSON object: text (Pango markup, the items past a
            threshold coloured), tooltip, class, percentage
  i3blocks  a JSON object (format=json, interval=persist): full_text,
            short_text, color, urgent
  polybar   a plain text line (tail = true); values past a threshold are
            coloured with polybar's own %{F#rrggbb} tags
  plain     a plain text line for anything else

Every figure is padded to a fixed width (percentages to three digits, rates
to four characters and a unit), so that a right-aligned bar does not move.
The padding is made of figure spaces (U+2007), as wide as a digit in
proportional fonts too; --pad ascii pads with spaces, --pad none (or
--no-pad) leaves the padding out. The first line comes at once, the first
line with rates a quarter of a second later, then one line per interval;
apart from that quick second line, a line never follows the one before by
less than half an interval, so that no rate is over a shorter time.

The items shown are chosen with --show from:

  cpu    CPU busy share of the whole machine
  cores  CPU busy share per class of core (only where the machine has classes)
  mem    memory in use
  net    receive and send rate of the interface carrying the default route
  disk   read and write rate of all disks
  temp   CPU package temperature
  gpu    GPU busy share (the driver's reading, else the busiest engine)
  power  CPU package power (energy counters; root only on most systems)
  bat    the machine's batteries (not a mouse's or a keyboard's): charge,
         "+" charging, "-" discharging, "=" neither; the draw in watts; and
         the time to empty or to full, from the rate smoothed over a minute
  fan    the fastest fan, in RPM

A value at or above its --warning threshold gives the class "warning", at or
above its --critical threshold "critical"; otherwise the class is "normal".
Thresholds are percent for cpu, cores, mem and gpu, °C for temp and W for
power; for bat they count downward: a charge at or below the threshold. A GPU that the kernel has powered down shows "zz". An item the
machine cannot give (no GPU, no sensor, no default route) is left out of the
line and said in waybar's tooltip; when no item is left, the line says why
("no GPU").

When a reader has not answered for one interval, the last figures are shown
again marked as stale (class "stale" in waybar, dimmed in i3blocks and
polybar, "(stale)" after the plain line) until it answers or is restarted.

When vantrel cannot be started or ends, one line says so ("vantrel: not
found at ...", "vantrel exited with status N; restarting"), dimmed where the
format has colours, and it is started again after a pause that grows with
every failure in a row. When the bar closes the pipe, or the process that
started the module ends, the module ends with its readers.

Usage: vantrel-bar [--format waybar|i3blocks|polybar|plain]
                   [--interval SECONDS] [--binary PATH] [--show ITEMS]
                   [--warning ITEM=VALUE,...] [--critical ITEM=VALUE,...]
                   [--pad figure|ascii|none] [--count N]
"""

import argparse
import json
import math
import os
import signal
import sys
import time

from vantrel import gpus, protocol, rates, records
from vantrel.batteries import battery_state

FORMATS = ("waybar", "i3blocks", "polybar", "plain")
ITEMS = ("cpu", "cores", "mem", "net", "disk", "temp", "gpu", "power", "bat", "fan")
DEFAULT_SHOW = "cpu,cores,mem,net,temp"
THRESHOLD_ITEMS = ("cpu", "cores", "mem", "temp", "gpu", "power", "bat")
# The items whose thresholds count downward: the figure at or below one.
DOWNWARD_ITEMS = ("bat",)
DEFAULT_WARNING = {"cpu": 70.0, "cores": 70.0, "mem": 80.0, "temp": 80.0, "gpu": 80.0,
                   "bat": 20.0}
DEFAULT_CRITICAL = {"cpu": 90.0, "cores": 90.0, "mem": 95.0, "temp": 95.0, "gpu": 95.0,
                    "bat": 10.0}
# Colours of the items past a threshold, and of a line whose figures are stale.
COLOURS = {"warning": "#ffb52a", "critical": "#ff5555", "stale": "#888888"}
# The items whose figure the waybar "percentage" carries: the first one shown.
PERCENTAGE_ITEMS = ("cpu", "cores", "mem", "gpu", "bat")
GPU_USERS = 3  # processes named in the tooltip per GPU
ANSWER_TIMEOUT = 10.0
# The pause between the first two snapshots of a reader, so that the first
# rates come at once rather than one interval late.
QUICK_START = 0.25
LONGEST_INTERVAL = 86400
# The value of the power item when the energy counters exist but cannot be read.
UNREADABLE = "unreadable"
PADS = ("figure", "ascii", "none")
# With --pad figure: blanks as wide as a digit, a blank as wide as a point
# (for a whole figure in the place of one with a decimal point), and dashes
# as wide as a digit for an unknown figure, so that widths hold in
# proportional fonts too.
FIGURE_SPACE = "\u2007"
PUNCTUATION_SPACE = "\u2008"
FIGURE_DASH = "\u2012"
# What an item the machine cannot give says instead.
HINTS = {"cpu": "no CPU counters", "cores": "one class of cores", "mem": "no memory figures",
         "net": "no default route", "disk": "no disks", "temp": "no temperature sensor",
         "gpu": "no GPU", "power": "no energy counters", "bat": "no battery",
         "fan": "no fan"}
# The battery's figures move over seconds, not at every tick (its firmware
# updates them every few seconds; the time left follows a rate smoothed over
# a minute), so for the bat item alone the sensors are asked for once in this
# many seconds at most intervals, the last answer kept in between. Each
# answer reads every hwmon chip of the machine.
BATTERY_REFRESH = 10.0
# Energy counters that cannot be read (none, or root's only) stay so: the
# power item asks again once in this many seconds.
UNREADABLE_POWER_REFRESH = 30.0


def kinds_for(show):
    """The snapshot kinds the items need, in request order."""
    kinds = []
    for item, kind in (("cpu", "resources"), ("cores", "resources"), ("mem", "resources"),
                       ("net", "resources"), ("disk", "resources"), ("temp", "thermals"),
                       ("gpu", "gpus"), ("gpu", "gpu-processes"), ("power", "power"),
                       ("bat", "sensors"), ("fan", "sensors")):
        if item in show and kind not in kinds:
            kinds.append(kind)
    return kinds


def kinds_every(show, interval):
    """{kind: n} for the kinds asked for once in n intervals only."""
    if "bat" in show and "fan" not in show and interval < BATTERY_REFRESH:
        return {"sensors": max(1, int(BATTERY_REFRESH // interval))}
    return {}


# ---------------------------------------------------------------------------
# Values: one dict per interval, item -> value, computed from the previous and
# the current snapshots of each kind with the protocol's formulas. An item
# whose value needs two snapshots is None until it has them; an item that the
# machine cannot give (no sensor, no default route) is left out.


def measure(show, prev, cur, sys_root=None, state=None):
    """The values of the items; `sys_root` is the one the readers read.
    `state` is a dict kept from one interval to the next (the smoothed
    battery rate)."""
    prev = prev or {}
    values = {}
    resources, before = cur.get("resources"), prev.get("resources")
    if resources is not None:
        if "cpu" in show:
            values["cpu"] = rates.cpu_busy_shares(before, resources, only=("cpu",)).get("cpu")
        classes = sorted(set(rates.cpu_classes(resources).values()), key=rates.class_order)
        if "cores" in show and len(classes) > 1:
            shares = rates.cpu_class_shares(before, resources)
            values["cores"] = {kind: shares.get(kind) for kind in classes}
        if "mem" in show:
            memory = rates.memory_use(resources)
            if memory:
                values["mem"] = memory
        if "net" in show:
            default = [record.interface for record in records.Network.all(resources)
                       if len(record.fields) > 5 and record.default]
            if default:
                values["net"] = (default[0], rates.network_rates(before, resources).get(default[0]))
        if "disk" in show:
            found = list(rates.disk_rates(before, resources).values())
            if records.Disk.all(resources):
                values["disk"] = (sum(r for r, _ in found), sum(w for _, w in found)) \
                    if found else None
    thermals = cur.get("thermals")
    if "temp" in show and thermals is not None:
        temperature = package_temperature(thermals)
        if temperature:
            values["temp"] = temperature
    snapshot = cur.get("gpus")
    if "gpu" in show and snapshot is not None:
        processes = cur.get("gpu-processes")
        states = gpus.states(prev.get("gpus"), snapshot, sys_root, processes)
        users = gpus.users(prev.get("gpu-processes"), processes)
        if states:
            # (name, share, asleep, (busiest processes, processes keeping it awake))
            values["gpu"] = [tuple(state) + (users.get(device, ([], [])),)
                             for device, state in states.items()]
    power = cur.get("power")
    if "power" in show and power is not None:
        packages = records.Package.all(power)
        readable = readable_packages(power)
        if readable:
            zones = rates.package_power(prev.get("power"), power)
            values["power"] = zones if len(zones) == len(readable) else None
        elif packages:
            values["power"] = UNREADABLE
    sensors = cur.get("sensors")
    if "bat" in show and sensors is not None:
        battery = battery_state(sensors, {} if state is None else state)
        if battery:
            values["bat"] = battery
    if "fan" in show and sensors is not None:
        fans = [(record.label, record.chip, record.value) for record in records.Sensor.all(sensors)
                if record.type == "fan" and record.value is not None]
        if fans:
            values["fan"] = sorted(fans, key=lambda fan: -fan[2])
    return values


def readable_packages(snapshot):
    """The packages of a power snapshot whose energy counters were read."""
    return [package for package in records.Package.all(snapshot)
            if package.complete and package.text("energy") and package.text("energy_range")]


def package_temperature(snapshot):
    """(label, degrees Celsius) of the first temperature record with a
    reading, or None."""
    for record in records.Temperature.all(snapshot):
        if record.temperature:
            return record.label, record.temperature / 1000
    return None


def threshold_value(item, value):
    """The figure compared with the item's thresholds, or None."""
    if value is None:
        return None
    if item == "cpu":
        return value * 100
    if item == "cores":
        known = [share for share in value.values() if share is not None]
        return max(known) * 100 if known else None
    if item == "mem":
        return value[2] * 100
    if item == "temp":
        return value[1]
    if item == "gpu":
        # A GPU that sleeps does nothing.
        known = [0.0 if asleep else share for _, share, asleep, *_ in value
                 if asleep or share is not None]
        return max(known) * 100 if known else None
    if item == "power" and value != UNREADABLE:
        return sum(value.values())
    if item == "bat" and value["share"] is not None:
        return value["share"] * 100
    return None


def item_state(item, value, warning, critical):
    figure = threshold_value(item, value)
    if figure is None:
        return "normal"
    def past(threshold):
        return figure <= threshold if item in DOWNWARD_ITEMS else figure >= threshold
    if item in critical and past(critical[item]):
        return "critical"
    if item in warning and past(warning[item]):
        return "warning"
    return "normal"


# ---------------------------------------------------------------------------
# Text.


def whole(number):
    """Rounded to the nearest integer, halves up (no banker's rounding)."""
    return int(math.floor(number + 0.5))


def fit(text, width, pad, point=False):
    """The figure right-aligned in `width` characters: with figure spaces
    (pad "figure"), with spaces ("ascii"), or as it is ("none"). With
    figure spaces, an unknown figure "--" has figure dashes, and `point`
    makes one blank as wide as the decimal point of the figures beside."""
    if pad == "none" or pad is False:
        return text
    if pad == "ascii":
        return text.rjust(width)
    if text == "--":
        text = FIGURE_DASH * 2
    if point and len(text) < width:
        text = PUNCTUATION_SPACE + text
    return text.rjust(width, FIGURE_SPACE)


UNKNOWN = "--"


def percent(share, pad="figure"):
    """' 33%', '100%', ' --%' (the blanks figure spaces); '33%' unpadded."""
    return fit(UNKNOWN if share is None else "%d" % whole(share * 100), 3, pad) + "%"


def short_rate(rate, pad="figure"):
    """Bytes per second in four characters and a unit: ' 500B', ' 2.0K', '  12M'.

    An unknown rate is '--', padded to the same five characters.
    """
    if rate is None:
        return fit(UNKNOWN, 5, pad)
    value = float(rate)
    for unit in ("B", "K", "M", "G"):
        if whole(value) < 1024 or unit == "G":
            break
        value /= 1024
    if unit == "B" or value >= 9.95:
        return fit("%d" % whole(value), 4, pad, point=True) + unit
    return fit("%.1f" % value, 4, pad) + unit


def long_rate(rate):
    if rate is None:
        return "--"
    value = float(rate)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            break
        value /= 1024
    return ("%d B/s" % whole(value)) if unit == "B" else ("%.1f %s/s" % (value, unit))


# A GPU that the kernel has powered down: no figure, and none is asked of it.
ASLEEP_TEXT = "zz"


def hours_text(hours):
    """'3:07' (hours and minutes), '--' when unknown or beyond 99 hours."""
    if hours is None or hours >= 99.99:
        return UNKNOWN
    minutes = whole(hours * 60)
    return "%d:%02d" % (minutes // 60, minutes % 60)


def item_text(item, value, pad="figure"):
    """The short text of one item for the bar."""
    if item == "cpu":
        return "CPU " + percent(value, pad)
    if item == "cores":
        return " ".join("%s %s" % (rates.CORE_LABELS.get(kind, kind), percent(share, pad))
                        for kind, share in value.items())
    if item == "mem":
        return "MEM " + percent(value[2], pad)
    if item == "net":
        pair = value[1] or (None, None)
        return "NET \u2193%s \u2191%s" % (short_rate(pair[0], pad), short_rate(pair[1], pad))
    if item == "disk":
        pair = value or (None, None)
        return "DISK r%s w%s" % (short_rate(pair[0], pad), short_rate(pair[1], pad))
    if item == "temp":
        return fit("%d" % whole(value[1]), 3, pad) + "\u00b0C"
    if item == "gpu":
        return "GPU " + " ".join(fit(ASLEEP_TEXT, 4, pad) if asleep else percent(share, pad)
                                 for _, share, asleep, *_ in value)
    if item == "power":
        if value is None or value == UNREADABLE:
            return "PWR " + fit(UNKNOWN, 5, pad) + "W"
        return "PWR " + fit("%.1f" % sum(value.values()), 5, pad) + "W"
    if item == "bat":
        watts = UNKNOWN if value["watts"] is None else "%.1f" % value["watts"]
        return "BAT %s%s %sW %s" % (percent(value["share"], pad), value["direction"],
                                    fit(watts, 4, pad), fit(hours_text(value["hours"]), 5, pad))
    if item == "fan":
        return "FAN " + fit("%d" % value[0][2], 4, pad)
    return ""


def item_tooltip(item, value):
    """The longer lines of one item for the tooltip."""
    if item == "cpu":
        return ["CPU busy " + percent(value, "none")]
    if item == "cores":
        return ["%s cores busy %s" % (kind.capitalize(), percent(share, "none"))
                for kind, share in value.items()]
    if item == "mem":
        used, total, share = value
        return ["Memory %s used (%.1f of %.1f GiB)" % (
            percent(share, "none"), used / 1048576, total / 1048576)]
    if item == "net":
        name, pair = value
        pair = pair or (None, None)
        return ["%s receive %s, send %s" % (name, long_rate(pair[0]), long_rate(pair[1]))]
    if item == "disk":
        pair = value or (None, None)
        return ["Disks read %s, write %s" % (long_rate(pair[0]), long_rate(pair[1]))]
    if item == "temp":
        return ["%s %.1f \u00b0C" % value]
    if item == "gpu":
        lines = []
        for name, share, asleep, *rest in value:
            lines.append("%s asleep" % name if asleep else
                         "%s busy %s" % (name, percent(share, "none")))
            busiest, awake = rest[0] if rest else ([], [])
            if awake:
                lines.append("  kept awake by " + ", ".join(awake[:GPU_USERS]))
            elif busiest:
                lines.append("  busiest: " + ", ".join(busiest[:GPU_USERS]))
        return lines
    if item == "power":
        if value == UNREADABLE:
            return ["Package energy counters not readable (root only on most systems)"]
        if value is None:
            return ["Package power from the next sample on"]
        return ["%s %.2f W" % (zone, watts) for zone, watts in value.items()]
    if item == "bat":
        what = {"+": "charging", "-": "discharging", "=": "not charging"}[value["direction"]]
        line = "Battery %s %s" % (percent(value["share"], "none"), what)
        if value["watts"] is not None:
            line += ", %.2f W" % value["watts"]
        if value["hours"] is not None and value["direction"] != "=":
            line += ", %s to %s" % (hours_text(value["hours"]),
                                    "empty" if value["direction"] == "-" else "full")
        return [line] + ["%s %s %s" % (name, "--%" if capacity is None else "%d%%" % capacity,
                                       status or "Unknown")
                         for name, capacity, status in value["batteries"]]
    if item == "fan":
        return ["%s (%s) %d RPM" % (label, chip, rpm) for label, chip, rpm in value]
    return []


def escape_markup(text):
    """Text that Pango markup shows as it is."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def worst(states):
    for state in ("critical", "warning"):
        if state in states:
            return state
    return "normal"


def format_line(fmt, show, values, warning, critical, pad="figure", stale_for=None):
    """The line for one interval in the bar's format, without its line feed.

    `stale_for` is the number of seconds the readers have not answered for
    when `values` are the last figures shown again, else None.
    """
    shown = [item for item in show if item in values]
    missing = [HINTS[item] for item in show if item not in values and item in HINTS]
    states = {item: item_state(item, values[item], warning, critical) for item in shown}
    klass = "stale" if stale_for is not None else worst(states.values())
    texts = [item_text(item, values[item], pad) for item in shown]
    if not texts:
        # Nothing to show: say why rather than leave the module empty.
        texts = [", ".join(missing)]

    def coloured(wrap, escape=lambda text: text):
        if stale_for is not None or not shown:
            return " ".join(escape(text) for text in texts)
        return " ".join(escape(text) if states[item] == "normal" else
                        wrap(COLOURS[states[item]], escape(text))
                        for item, text in zip(shown, texts))

    if fmt == "polybar":
        text = coloured(lambda colour, text: "%%{F%s}%s%%{F-}" % (colour, text))
        return "%%{F%s}%s%%{F-}" % (COLOURS["stale"], text) if stale_for is not None else text
    if fmt == "i3blocks":
        urgent = [text for item, text in zip(shown, texts) if states[item] != "normal"]
        block = {"full_text": " ".join(texts),
                 "short_text": " ".join(urgent or texts[:1])}
        if klass != "normal":
            block["color"] = COLOURS[klass]
        if klass == "critical":
            # i3blocks takes the flag as a text and hands i3bar a true; it
            # drops a JSON true.
            block["urgent"] = "true"
        return json.dumps(block, ensure_ascii=False)
    if fmt != "waybar":
        return " ".join(texts) + (" (stale)" if stale_for is not None else "")
    tooltip = [line for item in shown for line in item_tooltip(item, values[item])]
    if shown:
        tooltip += [hint[0].upper() + hint[1:] for hint in missing]
    if stale_for is not None:
        tooltip.insert(0, "No answer from vantrel for %d s: the figures are older" %
                       whole(stale_for))
    line = {"text": coloured(lambda colour, text: '<span color="%s">%s</span>' % (colour, text),
                             escape_markup),
            "tooltip": escape_markup("\n".join(tooltip or texts)), "class": klass}
    # The percentage belongs to the first of its items shown, and is left
    # out while that item has no figure: it never changes meaning.
    owner = next((item for item in shown if item in PERCENTAGE_ITEMS), None)
    figure = threshold_value(owner, values[owner]) if owner else None
    if figure is not None:
        line["percentage"] = whole(figure)
    return json.dumps(line, ensure_ascii=False)


def format_message(fmt, message):
    """A line that tells the user something went wrong, in the bar's format:
    dimmed wherever the format has colours."""
    dim = COLOURS["stale"]
    if fmt == "i3blocks":
        return json.dumps({"full_text": message, "color": dim}, ensure_ascii=False)
    if fmt == "polybar":
        return "%%{F%s}%s%%{F-}" % (dim, message)
    if fmt != "waybar":
        return message
    return json.dumps({"text": '<span color="%s">%s</span>' % (dim, escape_markup(message)),
                       "tooltip": escape_markup(message), "class": "error"}, ensure_ascii=False)


# ---------------------------------------------------------------------------
# Running.


class Sampler:
    """The reader processes and the previous snapshots of each kind.

    The requests of an interval are sent at once (`ask`) and their answers
    read as they come (`collect`), so that the module can say, while a
    reader keeps it waiting, that its figures are getting old.
    """

    def __init__(self, binary, kinds, env=None, timeout=ANSWER_TIMEOUT, parent=None,
                 every=None, interval=None):
        self.kinds = kinds
        self.every = dict(every or {})  # kind -> asked for once in this many intervals
        self.interval = interval
        self.asked = 0  # intervals since the readers started
        self.readers = []  # (reader, its kinds)
        words = [kind for kind in kinds if kind != "power"]
        if words:
            self.readers.append((protocol.Reader(binary, protocol.ACTIVITY, env=env,
                                                 timeout=timeout, parent=parent), words))
        if "power" in kinds:
            self.readers.append((protocol.Reader(binary, protocol.PROCESS_POWER, env=env,
                                                 timeout=timeout, parent=parent),
                                 [protocol.POWER_WORD]))
        self.previous = None
        self.current = {}

    @property
    def running(self):
        return any(reader.running for reader, _ in self.readers)

    def start(self):
        """Starts the readers; raises ReaderError when one cannot start."""
        try:
            for reader, _ in self.readers:
                reader.start()
        except BaseException:
            self.stop()
            raise

    def ask(self):
        """Sends the requests of one interval; a kind not due keeps its last
        answer."""
        kept = self.previous or {}
        self.current = {kind: kept[kind] for kind, every in self.every.items()
                        if self.asked % every and kind in kept}
        self.asked += 1
        for reader, words in self.readers:
            due = [word for word in words
                   if ("power" if word == protocol.POWER_WORD else word) not in self.current]
            if due:
                reader.send(*due)

    def collect(self, until):
        """Reads answers until all are in or the monotonic time `until` has
        come. Returns (previous, current) snapshots by kind, or None while
        answers are missing; a new process starts afresh. Raises
        ReaderTimeout once the readers have kept it waiting too long."""
        for reader, _ in self.readers:
            if reader.waiting:
                answers = reader.collect(until)
                if answers is None:
                    return None
                self.current.update(answers)
                if "power" in answers and self.interval:
                    self.every.pop("power", None)
                    if not readable_packages(answers["power"]):
                        self.every["power"] = max(1, int(UNREADABLE_POWER_REFRESH //
                                                         self.interval))
        previous, self.previous = self.previous, self.current
        return previous, self.current

    def stop(self, kill=False):
        for reader, _ in self.readers:
            reader.stop(kill=kill)
        self.previous = None
        self.asked = 0


def pause_after(failures, interval):
    """Seconds to wait after the given number of failures in a row."""
    return protocol.pause_after(failures, interval)


def failure_text(error):
    if isinstance(error, protocol.ReaderNotFound):
        return str(error)
    return "%s; restarting" % error


def write_line(out, line):
    out.write(line.encode("utf-8", errors="replace") + b"\n")
    out.flush()


def run(args, out, env=None, sleep=time.sleep, parent=None):
    """Prints lines until --count lines are out (0: for ever), or until the
    process `parent` (by default the one that started the module) is gone."""
    show = args.show
    sys_root = (os.environ if env is None else env).get("ZORVIK_SYSTEM_STATS_SYS_PATH") or "/sys"
    parent = os.getppid() if parent is None else parent
    sampler = Sampler(args.binary, kinds_for(show), env=env,
                      timeout=max(ANSWER_TIMEOUT, 5 * args.interval), parent=parent,
                      every=kinds_every(show, args.interval), interval=args.interval)
    # Apart from the quick second line of a start, no line comes sooner
    # than this after the one before, and no rate is over less time.
    spacing = args.interval / 2
    printed = failures = 0
    shown = None  # the values of the last line with figures
    kept = {}  # what measure keeps from one interval to the next
    last_line = None  # the monotonic time of the last line
    quick = False  # whether the last line was the first of a start
    orphaned = False

    def done(line):
        nonlocal printed, last_line
        write_line(out, line)
        last_line = time.monotonic()
        printed += 1
        return bool(args.count) and printed >= args.count

    def rest(seconds):
        """Sleeps; False as soon as the parent is found gone, which is looked
        for once an interval at least (pauses after failures are longer).
        The bar ended, or ended the shell it started the module with,
        without closing the pipe: nobody reads any more."""
        while True:
            step = min(seconds, args.interval)
            sleep(step)
            seconds -= step
            if os.getppid() != parent:
                return False
            if seconds <= 0:
                return True

    try:
        while True:
            started = time.monotonic()
            try:
                if not sampler.running:
                    sampler.start()
                fresh = sampler.previous is None
                sampler.ask()
                stale_at = started + args.interval
                while True:
                    answers = sampler.collect(stale_at)
                    if answers is not None:
                        break
                    if os.getppid() != parent:
                        orphaned = True
                        return
                    if shown is not None:
                        quick = False
                        if done(format_line(args.format, show, shown, args.warning,
                                            args.critical, args.pad,
                                            stale_for=time.monotonic() - started)):
                            return
                    stale_at += args.interval
                shown = measure(show, *answers, sys_root=sys_root, state=kept)
                line = format_line(args.format, show, shown, args.warning, args.critical,
                                   args.pad)
                if fresh:
                    wait = min(QUICK_START, args.interval)
                else:
                    wait = max(0.0, args.interval - (time.monotonic() - started), spacing)
                    # A late answer after a stale line waits its turn too
                    # (the quick second line of a start excepted).
                    early = last_line + spacing - time.monotonic() if not quick else 0
                    if early > 0 and not rest(early):
                        orphaned = True
                        return
                quick = fresh
                failures = 0
            except protocol.ParentGone:
                orphaned = True
                return
            except protocol.ReaderError as error:
                sampler.stop(kill=True)  # a reader that failed has nothing more to say
                quick = False
                failures += 1
                shown = None
                line = format_message(args.format, failure_text(error))
                wait = pause_after(failures, args.interval)
            except BrokenPipeError:
                raise  # the bar's end of the pipe (a reader's is a ReaderError)
            except Exception as error:  # never a traceback on the bar
                sampler.stop(kill=True)
                quick = False
                failures += 1
                shown = None
                line = format_message(args.format, "vantrel-bar: %s: %s; restarting" % (
                    type(error).__name__, error))
                wait = pause_after(failures, args.interval)
            if done(line):
                return
            if not rest(wait):
                orphaned = True
                return
    finally:
        # Readers that do not answer are not waited for when nobody reads.
        sampler.stop(kill=orphaned)


def item_list(text):
    items = [item.strip() for item in text.split(",") if item.strip()]
    unknown = [item for item in items if item not in ITEMS]
    if unknown or not items:
        raise argparse.ArgumentTypeError("items are %s, not %r" % (", ".join(ITEMS), text))
    return items


def thresholds(text):
    """'cpu=70,temp=85' -> {'cpu': 70.0, 'temp': 85.0}; 'cpu=off' removes one."""
    result = {}
    for part in (p.strip() for p in text.split(",") if p.strip()):
        item, _, number = part.partition("=")
        item = item.strip()
        if item not in THRESHOLD_ITEMS:
            raise argparse.ArgumentTypeError("thresholds are for %s, not %r" % (
                ", ".join(THRESHOLD_ITEMS), item))
        if number.strip() == "off":
            result[item] = None
            continue
        try:
            result[item] = float(number)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not ITEM=NUMBER" % part) from None
        if not math.isfinite(result[item]):
            raise argparse.ArgumentTypeError("%r is not ITEM=NUMBER" % part)
    return result


def interval_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    # Past a day a bar shows nothing worth the name, and far past it the
    # pause no longer fits the clock.
    if not math.isfinite(value) or value <= 0 or value > LONGEST_INTERVAL:
        raise argparse.ArgumentTypeError(
            "the interval must be a positive number of seconds, at most %d" % LONGEST_INTERVAL)
    return value


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # The bar shows standard output only: say it there, in its format.
        fmt = "plain"
        argv = sys.argv[1:]
        for index, word in enumerate(argv):
            if word.startswith("--format="):
                fmt = word.split("=", 1)[1]
            elif word == "--format" and index + 1 < len(argv):
                fmt = argv[index + 1]
        line = format_message(fmt if fmt in FORMATS else "plain", "%s: %s" % (self.prog, message))
        try:
            write_line(sys.stdout.buffer, line)
        except OSError:
            pass
        self.print_usage(sys.stderr)
        sys.exit(2)


def parse_arguments(argv, prog=None):
    parser = Parser(prog=prog, description="Print one status-bar line of system activity per "
                                           "interval.")
    parser.add_argument("--format", choices=FORMATS, default="plain",
                        help="line format of the bar (default plain)")
    parser.add_argument("--interval", type=interval_seconds, default=2.0,
                        help="seconds between lines (default 2)")
    parser.add_argument("--binary", default=None,
                        help="path of the vantrel program (default: $VANTREL, the program "
                             "installed with this package, or vantrel on PATH)")
    parser.add_argument("--show", type=item_list, default=item_list(DEFAULT_SHOW),
                        help="comma-separated items from %s (default %s)" % (
                            ",".join(ITEMS), DEFAULT_SHOW))
    parser.add_argument("--warning", type=thresholds, default={},
                        help="ITEM=VALUE,... at which an item is a warning (defaults: %s)" % (
                            ",".join("%s=%g" % kv for kv in DEFAULT_WARNING.items())))
    parser.add_argument("--critical", type=thresholds, default={},
                        help="ITEM=VALUE,... at which an item is critical (defaults: %s)" % (
                            ",".join("%s=%g" % kv for kv in DEFAULT_CRITICAL.items())))
    parser.add_argument("--pad", choices=PADS, default="figure",
                        help="pad the figures to a fixed width with figure spaces (U+2007, "
                             "the default), with ascii spaces, or not at all (none)")
    parser.add_argument("--no-pad", dest="pad", action="store_const", const="none",
                        help="the same as --pad none")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many lines, 0 for never (default 0)")
    args = parser.parse_args(argv)
    args.binary = args.binary or protocol.default_binary()
    for name, defaults in (("warning", DEFAULT_WARNING), ("critical", DEFAULT_CRITICAL)):
        merged = dict(defaults)
        merged.update(getattr(args, name))
        setattr(args, name, {k: v for k, v in merged.items() if v is not None})
    return args


def main(argv=None, prog=None):
    out = sys.stdout.buffer
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    args = parse_arguments(argv, prog)
    status = 0
    try:
        run(args, out)
    except (BrokenPipeError, KeyboardInterrupt, SystemExit):
        pass
    except OSError:  # the bar's end of the pipe failed otherwise: nobody to tell
        status = 1
    # A pipe the bar closed cannot take what is still buffered: drop it
    # rather than have it reported at exit.
    try:
        out.flush()
    except OSError:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except OSError:
            pass
    return status
