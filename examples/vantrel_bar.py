#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A status-bar module built on vantrel.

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
to four characters and a unit), so that a right-aligned bar does not move;
--no-pad leaves the padding out. The first line comes at once, the first
line with rates a quarter of a second later, then one line per interval.

The items shown are chosen with --show from:

  cpu    CPU busy share of the whole machine
  cores  CPU busy share per class of core (only where the machine has classes)
  mem    memory in use
  net    receive and send rate of the interface carrying the default route
  disk   read and write rate of all disks
  temp   CPU package temperature
  gpu    GPU busy share (the driver's reading, else the busiest engine)
  power  CPU package power (energy counters; root only on most systems)

A value at or above its --warning threshold gives the class "warning", at or
above its --critical threshold "critical"; otherwise the class is "normal".
Thresholds are percent for cpu, cores, mem and gpu, °C for temp and W for
power. A GPU that the kernel has powered down shows "zz".

When a reader has not answered for one interval, the last figures are shown
again marked as stale (class "stale" in waybar, dimmed elsewhere) until it
answers or is restarted.

When vantrel cannot be started or ends, one line says so ("vantrel: not
found at ...", "vantrel exited with status N; restarting") and it is started
again after a pause that grows with every failure in a row. When the bar
closes the pipe, or the process that started the module ends, the module
ends with its readers.

Only the Python standard library is used; the record formats and formulas
are those of docs/protocol.md, computed by monitor.py beside this file.

Usage: vantrel_bar.py [--format waybar|i3blocks|polybar|plain]
                      [--interval SECONDS] [--binary PATH] [--show ITEMS]
                      [--warning ITEM=VALUE,...] [--critical ITEM=VALUE,...]
                      [--no-pad]
"""

import argparse
import json
import math
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
try:
    import monitor  # the protocol's reader and formulas, installed beside this file
except ImportError as error:
    monitor = None
    MONITOR_MISSING = error

FORMATS = ("waybar", "i3blocks", "polybar", "plain")
ITEMS = ("cpu", "cores", "mem", "net", "disk", "temp", "gpu", "power")
DEFAULT_SHOW = "cpu,cores,mem,net,temp"
THRESHOLD_ITEMS = ("cpu", "cores", "mem", "temp", "gpu", "power")
DEFAULT_WARNING = {"cpu": 70.0, "cores": 70.0, "mem": 80.0, "temp": 80.0, "gpu": 80.0}
DEFAULT_CRITICAL = {"cpu": 90.0, "cores": 90.0, "mem": 95.0, "temp": 95.0, "gpu": 95.0}
# Colours of the items past a threshold, and of a line whose figures are stale.
COLOURS = {"warning": "#ffb52a", "critical": "#ff5555", "stale": "#888888"}
# The items whose figure the waybar "percentage" carries: the first one shown.
PERCENTAGE_ITEMS = ("cpu", "cores", "mem", "gpu")
# The first pause after a failure, at least; it doubles up to the longest.
SHORTEST_PAUSE = 0.5
LONGEST_PAUSE = 60.0
ANSWER_TIMEOUT = 10.0
# The pause between the first two snapshots of a reader, so that the first
# rates come at once rather than one interval late.
QUICK_START = 0.25
LONGEST_INTERVAL = 86400
# The value of the power item when the energy counters exist but cannot be read.
UNREADABLE = "unreadable"


def kinds_for(show):
    """The snapshot kinds the items need, in request order."""
    kinds = []
    for item, kind in (("cpu", "resources"), ("cores", "resources"), ("mem", "resources"),
                       ("net", "resources"), ("disk", "resources"), ("temp", "thermals"),
                       ("gpu", "gpus"), ("power", "power")):
        if item in show and kind not in kinds:
            kinds.append(kind)
    return kinds


# ---------------------------------------------------------------------------
# Values: one dict per interval, item -> value, computed from the previous and
# the current snapshots of each kind with the protocol's formulas. An item
# whose value needs two snapshots is None until it has them; an item that the
# machine cannot give (no sensor, no default route) is left out.


def measure(show, prev, cur, sys_root=None):
    """The values of the items; `sys_root` is the one the readers read."""
    prev = prev or {}
    values = {}
    resources, before = cur.get("resources"), prev.get("resources")
    if resources is not None:
        if "cpu" in show:
            values["cpu"] = monitor.cpu_busy_shares(before, resources).get("cpu")
        classes = sorted(set(monitor.cpu_classes(resources).values()), key=monitor.class_order)
        if "cores" in show and len(classes) > 1:
            shares = monitor.cpu_class_shares(before, resources)
            values["cores"] = {kind: shares.get(kind) for kind in classes}
        if "mem" in show:
            memory = monitor.memory_use(resources)
            if memory:
                values["mem"] = memory
        if "net" in show:
            default = [f[0] for f in resources.fields("network") if len(f) >= 5 and f[4] == "1"]
            if default:
                rates = monitor.network_rates(before, resources)
                values["net"] = (default[0], rates.get(default[0]))
        if "disk" in show:
            rates = list(monitor.disk_rates(before, resources).values())
            if resources.fields("disk"):
                values["disk"] = (sum(r for r, _ in rates), sum(w for _, w in rates)) \
                    if rates else None
    thermals = cur.get("thermals")
    if "temp" in show and thermals is not None:
        temperature = monitor.package_temperature(thermals)
        if temperature:
            values["temp"] = temperature
    gpus = cur.get("gpus")
    if "gpu" in show and gpus is not None:
        states = monitor.gpu_states(prev.get("gpus"), gpus, sys_root)
        if states:
            values["gpu"] = list(states.values())  # (name, share, asleep) per GPU
    power = cur.get("power")
    if "power" in show and power is not None:
        packages = power.fields("package")
        readable = [f for f in packages if len(f) >= 4 and f[2] and f[3]]
        if readable:
            zones = monitor.package_power(prev.get("power"), power)
            values["power"] = zones if len(zones) == len(readable) else None
        elif packages:
            values["power"] = UNREADABLE
    return values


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
        known = [0.0 if asleep else share for _, share, asleep in value
                 if asleep or share is not None]
        return max(known) * 100 if known else None
    if item == "power" and value != UNREADABLE:
        return sum(value.values())
    return None


def item_state(item, value, warning, critical):
    figure = threshold_value(item, value)
    if figure is None:
        return "normal"
    if item in critical and figure >= critical[item]:
        return "critical"
    if item in warning and figure >= warning[item]:
        return "warning"
    return "normal"


# ---------------------------------------------------------------------------
# Text.


def whole(number):
    """Rounded to the nearest integer, halves up (no banker's rounding)."""
    return int(math.floor(number + 0.5))


def percent(share, pad=True):
    """' 33%', '100%', ' --%'; without padding '33%', '--%'."""
    figure = "--" if share is None else "%d" % whole(share * 100)
    return (figure.rjust(3) if pad else figure) + "%"


def short_rate(rate, pad=True):
    """Bytes per second in four characters and a unit: ' 500B', ' 2.0K', '  12M'.

    An unknown rate is '--', padded to the same five characters.
    """
    if rate is None:
        return "--".rjust(5) if pad else "--"
    value = float(rate)
    for unit in ("B", "K", "M", "G"):
        if whole(value) < 1024 or unit == "G":
            break
        value /= 1024
    if unit == "B" or value >= 9.95:
        figure = "%d" % whole(value)
    else:
        figure = "%.1f" % value
    return (figure.rjust(4) if pad else figure) + unit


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


def item_text(item, value, pad=True):
    """The short text of one item for the bar."""
    if item == "cpu":
        return "CPU " + percent(value, pad)
    if item == "cores":
        return " ".join("%s %s" % (monitor.CORE_LABELS.get(kind, kind), percent(share, pad))
                        for kind, share in value.items())
    if item == "mem":
        return "MEM " + percent(value[2], pad)
    if item == "net":
        rates = value[1] or (None, None)
        return "NET \u2193%s \u2191%s" % (short_rate(rates[0], pad), short_rate(rates[1], pad))
    if item == "disk":
        rates = value or (None, None)
        return "DISK r%s w%s" % (short_rate(rates[0], pad), short_rate(rates[1], pad))
    if item == "temp":
        return ("%3d\u00b0C" if pad else "%d\u00b0C") % whole(value[1])
    if item == "gpu":
        width = 4 if pad else 0
        return "GPU " + " ".join(ASLEEP_TEXT.rjust(width) if asleep else percent(share, pad)
                                 for _, share, asleep in value)
    if item == "power":
        if value is None or value == UNREADABLE:
            return "PWR " + ("--".rjust(5) if pad else "--") + "W"
        return ("PWR %5.1fW" if pad else "PWR %.1fW") % sum(value.values())
    return ""


def item_tooltip(item, value):
    """The longer lines of one item for the tooltip."""
    if item == "cpu":
        return ["CPU busy " + percent(value, False)]
    if item == "cores":
        return ["%s cores busy %s" % (kind.capitalize(), percent(share, False))
                for kind, share in value.items()]
    if item == "mem":
        used, total, share = value
        return ["Memory %s used (%.1f of %.1f GiB)" % (
            percent(share, False), used / 1048576, total / 1048576)]
    if item == "net":
        name, rates = value
        rates = rates or (None, None)
        return ["%s receive %s, send %s" % (name, long_rate(rates[0]), long_rate(rates[1]))]
    if item == "disk":
        rates = value or (None, None)
        return ["Disks read %s, write %s" % (long_rate(rates[0]), long_rate(rates[1]))]
    if item == "temp":
        return ["%s %.1f \u00b0C" % value]
    if item == "gpu":
        return ["%s asleep" % name if asleep else "%s busy %s" % (name, percent(share, False))
                for name, share, asleep in value]
    if item == "power":
        if value == UNREADABLE:
            return ["Package energy counters not readable (root only on most systems)"]
        if value is None:
            return ["Package power from the next sample on"]
        return ["%s %.2f W" % (zone, watts) for zone, watts in value.items()]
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


def format_line(fmt, show, values, warning, critical, pad=True, stale_for=None):
    """The line for one interval in the bar's format, without its line feed.

    `stale_for` is the number of seconds the readers have not answered for
    when `values` are the last figures shown again, else None.
    """
    shown = [item for item in show if item in values]
    states = {item: item_state(item, values[item], warning, critical) for item in shown}
    klass = "stale" if stale_for is not None else worst(states.values())
    texts = [item_text(item, values[item], pad) for item in shown]

    def coloured(wrap, escape=lambda text: text):
        if stale_for is not None:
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
        return " ".join(texts)
    tooltip = [line for item in shown for line in item_tooltip(item, values[item])]
    if stale_for is not None:
        tooltip.insert(0, "No answer from vantrel for %d s: the figures are older" %
                       whole(stale_for))
    line = {"text": coloured(lambda colour, text: '<span color="%s">%s</span>' % (colour, text),
                             escape_markup),
            "tooltip": escape_markup("\n".join(tooltip)), "class": klass}
    # The percentage belongs to the first of its items shown, and is left
    # out while that item has no figure: it never changes meaning.
    owner = next((item for item in shown if item in PERCENTAGE_ITEMS), None)
    figure = threshold_value(owner, values[owner]) if owner else None
    if figure is not None:
        line["percentage"] = whole(figure)
    return json.dumps(line, ensure_ascii=False)


def format_message(fmt, message):
    """A line that tells the user something went wrong, in the bar's format."""
    if fmt == "i3blocks":
        return json.dumps({"full_text": message}, ensure_ascii=False)
    if fmt != "waybar":
        return message
    return json.dumps({"text": escape_markup(message), "tooltip": escape_markup(message),
                       "class": "error"}, ensure_ascii=False)


# ---------------------------------------------------------------------------
# Running.


class Sampler:
    """The reader processes and the previous snapshots of each kind.

    The requests of an interval are sent at once (`ask`) and their answers
    read as they come (`collect`), so that the module can say, while a
    reader keeps it waiting, that its figures are getting old.
    """

    def __init__(self, binary, kinds, env=None, timeout=ANSWER_TIMEOUT):
        self.binary = binary
        self.kinds = kinds
        self.env = env
        self.timeout = timeout
        self.reader = None
        self.power_reader = None
        self.previous = None
        self.waiting = []
        self.current = {}
        self.lines = []
        self.deadline = None

    @property
    def running(self):
        return self.reader is not None or self.power_reader is not None

    def start(self):
        """Starts the readers; raises ReaderError when one cannot start."""
        try:
            if any(kind != "power" for kind in self.kinds):
                self.reader = monitor.Reader(self.binary, "--activity-reader",
                                             env=self.env, timeout=self.timeout)
            if "power" in self.kinds:
                self.power_reader = monitor.Reader(
                    self.binary, "--activity-process-power-reader", env=self.env,
                    timeout=self.timeout)
        except BaseException:
            self.stop()
            raise

    def ask(self):
        """Sends the requests of one interval."""
        self.waiting, self.current, self.lines = [], {}, []
        for kind in self.kinds:
            reader = self.power_reader if kind == "power" else self.reader
            try:
                reader.process.stdin.write(("sample" if kind == "power" else kind).encode()
                                           + b"\n")
                reader.process.stdin.flush()
            except BrokenPipeError:
                raise reader._ended() from None
            self.waiting.append((reader, kind))
        self.deadline = time.monotonic() + self.timeout

    def collect(self, until):
        """Reads answers until all are in or the monotonic time `until` has
        come. Returns (previous, current) snapshots by kind, or None while
        answers are missing; a new process starts afresh. Raises
        ReaderTimeout once the readers have kept it waiting too long."""
        while self.waiting:
            reader, kind = self.waiting[0]
            try:
                line = reader._read_line(min(until, self.deadline))
            except monitor.ReaderTimeout:
                if time.monotonic() >= self.deadline:
                    raise monitor.ReaderTimeout(self.timeout) from None
                return None
            if line == b"snapshot-end\t" + kind.encode():
                self.current[kind] = monitor.parse_snapshot(self.lines)
                self.lines = []
                self.waiting.pop(0)
                continue
            self.lines.append(line.decode("utf-8", errors="replace"))
            if len(self.lines) > monitor.MAX_ANSWER_LINES:
                raise monitor.ReaderError("vantrel answered %s with more than %d lines" % (
                    kind, monitor.MAX_ANSWER_LINES))
        previous, self.previous = self.previous, self.current
        return previous, self.current

    def stop(self, kill=False):
        for reader in (self.reader, self.power_reader):
            if reader is not None:
                try:
                    reader.kill() if kill else reader.close()
                except OSError:
                    pass
        self.reader = self.power_reader = None
        self.previous = None
        self.waiting = []


def pause_after(failures, interval):
    """Seconds to wait after the given number of failures in a row."""
    first = max(SHORTEST_PAUSE, interval)
    # The longest pause is reached long before 2**64; past it the doubling
    # would overflow a float after a day or so of failures.
    return min(max(LONGEST_PAUSE, interval), first * 2 ** min(failures - 1, 64))


def failure_text(error):
    if isinstance(error, monitor.ReaderNotFound):
        return str(error)
    return "%s; restarting" % error


def write_line(out, line):
    out.write(line.encode("utf-8", errors="replace") + b"\n")
    out.flush()


def run(args, out, env=None, sleep=time.sleep, parent=None):
    """Prints lines until --count lines are out (0: for ever), or until the
    process `parent` (by default the one that started the module) is gone."""
    if monitor is None:
        raise MONITOR_MISSING

    show = args.show
    sys_root = (os.environ if env is None else env).get("ZORVIK_SYSTEM_STATS_SYS_PATH") or "/sys"
    parent = os.getppid() if parent is None else parent
    sampler = Sampler(args.binary, kinds_for(show), env=env,
                      timeout=max(ANSWER_TIMEOUT, 5 * args.interval))
    printed = failures = 0
    shown = None  # the values of the last line with figures
    orphaned = False

    def done(line):
        nonlocal printed
        write_line(out, line)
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
                    if shown is not None and done(format_line(
                            args.format, show, shown, args.warning, args.critical,
                            args.pad, stale_for=time.monotonic() - started)):
                        return
                    stale_at += args.interval
                shown = measure(show, *answers, sys_root=sys_root)
                line = format_line(args.format, show, shown, args.warning, args.critical,
                                   args.pad)
                if fresh:
                    wait = min(QUICK_START, args.interval)
                else:
                    wait = max(0.0, args.interval - (time.monotonic() - started))
                failures = 0
            except monitor.ReaderError as error:
                sampler.stop(kill=True)  # a reader that failed has nothing more to say
                failures += 1
                shown = None
                line = format_message(args.format, failure_text(error))
                wait = pause_after(failures, args.interval)
            except BrokenPipeError:
                raise  # the bar's end of the pipe (a reader's is a ReaderError)
            except Exception as error:  # never a traceback on the bar
                sampler.stop(kill=True)
                failures += 1
                shown = None
                line = format_message(args.format, "vantrel_bar: %s: %s; restarting" % (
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
        line = format_message(fmt if fmt in FORMATS else "plain", "vantrel_bar: " + message)
        try:
            write_line(sys.stdout.buffer, line)
        except OSError:
            pass
        self.print_usage(sys.stderr)
        sys.exit(2)


def parse_arguments(argv):
    parser = Parser(description="Print one status-bar line of system activity per interval.")
    parser.add_argument("--format", choices=FORMATS, default="plain",
                        help="line format of the bar (default plain)")
    parser.add_argument("--interval", type=interval_seconds, default=2.0,
                        help="seconds between lines (default 2)")
    parser.add_argument("--binary", default=None,
                        help="path of the vantrel program (default: $VANTREL, the program "
                             "installed beside this module, or vantrel on PATH)")
    parser.add_argument("--show", type=item_list, default=item_list(DEFAULT_SHOW),
                        help="comma-separated items from %s (default %s)" % (
                            ",".join(ITEMS), DEFAULT_SHOW))
    parser.add_argument("--warning", type=thresholds, default={},
                        help="ITEM=VALUE,... at which an item is a warning (defaults: %s)" % (
                            ",".join("%s=%g" % kv for kv in DEFAULT_WARNING.items())))
    parser.add_argument("--critical", type=thresholds, default={},
                        help="ITEM=VALUE,... at which an item is critical (defaults: %s)" % (
                            ",".join("%s=%g" % kv for kv in DEFAULT_CRITICAL.items())))
    parser.add_argument("--no-pad", dest="pad", action="store_false",
                        help="do not pad the figures to a fixed width")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many lines, 0 for never (default 0)")
    args = parser.parse_args(argv)
    if not args.binary and monitor is not None:
        args.binary = monitor.default_binary()
    for name, defaults in (("warning", DEFAULT_WARNING), ("critical", DEFAULT_CRITICAL)):
        merged = dict(defaults)
        merged.update(getattr(args, name))
        setattr(args, name, {k: v for k, v in merged.items() if v is not None})
    return args


def main(argv=None):
    out = sys.stdout.buffer
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    args = parse_arguments(argv)
    status = 0
    try:
        run(args, out)
    except (BrokenPipeError, KeyboardInterrupt, SystemExit):
        pass
    except ImportError as error:  # monitor.py is missing beside this file
        try:
            write_line(out, format_message(args.format, "vantrel_bar: %s" % error))
        except OSError:
            pass
        status = 1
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


if __name__ == "__main__":
    sys.exit(main())
