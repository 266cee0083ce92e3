# SPDX-License-Identifier: MIT
"""The rates of docs/protocol.md, each formula once.

Each function takes the previous and the current snapshot of one kind (or
two records) and returns only what can be computed from both: a record in
one snapshot only, a time base that did not grow, or a counter that went
backwards (an interface re-created, a device re-attached) gives no rate.

    >>> from vantrel.protocol import parse_snapshot
    >>> def resources(uptime, total, idle):
    ...     return parse_snapshot(["sample\\t%s" % uptime,
    ...                            "cpu\\tcpu\\t%d\\t%d" % (total, idle)], "resources")
    >>> cpu_busy_shares(resources(10, 1000, 800), resources(12, 1200, 950))
    {'cpu': 0.25}
    >>> cpu_busy_shares(resources(10, 1000, 800), resources(12, 900, 850))
    {}
    >>> energy_delta(262143000000, 1000000, 262143328850)      # the counter wrapped
    1328850
"""

import re

from vantrel.records import (Cgroup, Cpu, CpuTopology, Disk, Engine, GpuProcess,
                             GpuProcessEngine, GpuProcessUsage, Memory, Network, Package,
                             Process, ProcessesSample)

SECTOR_BYTES = 512
NANOSECONDS_PER_SECOND = 1_000_000_000
MICROJOULES_PER_JOULE = 1_000_000
CORE_LABELS = {"performance": "P", "efficiency": "E", "lowpower": "LP"}


def counter_delta(old, new):
    """The growth of a cumulative counter; None when unknown or gone back.

    >>> counter_delta(5, 7), counter_delta(7, 5), counter_delta(None, 5)
    (2, None, None)
    """
    if old is None or new is None or new < old:
        return None
    return new - old


def elapsed(prev, cur):
    """Seconds between two snapshots by their uptimes, or None."""
    if prev is None or cur is None:
        return None
    before, now = prev.uptime, cur.uptime
    if before is None or now is None or now <= before:
        return None
    return now - before


def busy_share(old_total, old_idle, new_total, new_idle):
    """(Δtotal − Δidle) / Δtotal of two readings of tick counters, or None
    (no ticks passed, a counter went back, or more idle than total)."""
    total = counter_delta(old_total, new_total)
    idle = counter_delta(old_idle, new_idle)
    if not total or idle is None or idle > total:
        return None
    return (total - idle) / total


def cpu_busy_shares(prev, cur, only=None):
    """{cpu record name: busy share 0..1} from two resources snapshots; with
    `only`, a collection of names, of those CPUs alone ("cpu" is the
    machine)."""
    if prev is None:
        return {}
    before = {cpu.name: cpu for cpu in Cpu.all(prev)
              if cpu.complete and (only is None or cpu.name in only)}
    shares = {}
    for cpu in Cpu.all(cur):
        old = before.get(cpu.name) if cpu.complete else None
        if old is not None:
            share = busy_share(old.total, old.idle, cpu.total, cpu.idle)
            if share is not None:
                shares[cpu.name] = share
    return shares


def class_order(kind):
    """Sort key of the core classes: performance, efficiency, lowpower, others."""
    return {"performance": 0, "efficiency": 1, "lowpower": 2}.get(kind, 3), kind


def cpu_classes(snapshot):
    """{cpu record name: core class} from the cpu-topo records."""
    return {"cpu%s" % topo.text("cpu"): topo.class_ for topo in CpuTopology.all(snapshot)
            if len(topo.fields) > 2}


def cpu_class_shares(prev, cur):
    """{core class: busy share 0..1} over the CPUs of each class, by class.

    The busy and total ticks of the class's CPUs are added before dividing,
    as for the machine's own cpu record. Empty when every CPU has the same
    class (the machine's share says it all then).
    """
    if prev is None:
        return {}
    classes = cpu_classes(cur)
    if len(set(classes.values())) < 2:
        return {}
    before = {cpu.name: cpu for cpu in Cpu.all(prev) if cpu.complete}
    sums = {}
    for cpu in Cpu.all(cur):
        kind = classes.get(cpu.name)
        old = before.get(cpu.name) if kind is not None and cpu.complete else None
        if old is None:
            continue
        total = counter_delta(old.total, cpu.total)
        idle = counter_delta(old.idle, cpu.idle)
        if total is None or idle is None or idle > total:
            continue
        busy_sum, total_sum = sums.get(kind, (0, 0))
        sums[kind] = (busy_sum + total - idle, total_sum + total)
    return {kind: sums[kind][0] / sums[kind][1] for kind in sorted(sums, key=class_order)
            if sums[kind][1]}


def cpu_count(snapshot):
    """Number of logical CPUs: the cpu<N> records of a resources snapshot."""
    count = sum(1 for cpu in Cpu.all(snapshot) if cpu.name != "cpu")
    return count or None


def memory_use(snapshot):
    """(used KiB, total KiB, share) from a resources snapshot, or None."""
    memory = Memory.first(snapshot)
    if memory is None:
        return None
    total, available = memory.total, memory.available
    if not total:
        return None
    used = total - min(available or 0, total)
    return used, total, used / total


def _pair_rates(old, new, seconds, first, second, scale):
    a = counter_delta(getattr(old, first), getattr(new, first))
    b = counter_delta(getattr(old, second), getattr(new, second))
    if a is None or b is None:
        return None
    return a * scale / seconds, b * scale / seconds


def network_rates(prev, cur):
    """{interface: (receive, transmit) bytes per second}."""
    seconds = elapsed(prev, cur)
    if seconds is None:
        return {}
    before = {record.interface: record for record in Network.all(prev) if len(record.fields) > 3}
    rates = {}
    for record in Network.all(cur):
        old = before.get(record.interface) if len(record.fields) > 3 else None
        if old is not None:
            pair = _pair_rates(old, record, seconds, "received", "transmitted", 1)
            if pair is not None:
                rates[record.interface] = pair
    return rates


def disk_rates(prev, cur):
    """{disk: (read, write) bytes per second}; counters are 512-byte sectors."""
    seconds = elapsed(prev, cur)
    if seconds is None:
        return {}
    before = {record.name: record for record in Disk.all(prev) if record.complete}
    rates = {}
    for record in Disk.all(cur):
        old = before.get(record.name) if record.complete else None
        if old is not None:
            pair = _pair_rates(old, record, seconds, "sectors_read", "sectors_written",
                               SECTOR_BYTES)
            if pair is not None:
                rates[record.name] = pair
    return rates


class ProcessShare:
    """CPU use of one process over an interval."""

    __slots__ = ("pid", "user", "command", "ticks", "of_busy", "of_one_cpu")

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


def process_shares(prev, cur, cpus=None):
    """Processes present in both snapshots, by CPU use, largest first.

    A process is the pair (pid, start time); the share of the machine's CPU
    work is Δticks / Δbusy ticks of the sample lines, the share of one CPU is
    Δticks / (clock-tick rate × Δuptime).

    Tick counts and the uptime are whole ticks and hundredths read at
    slightly different moments, so a process keeping one CPU busy can come
    out a tick or two above the interval. Neither share can truly exceed what
    the machine has: the first is capped at 1, the second at the number of
    CPUs `cpus` when it is known.
    """
    if prev is None:
        return []
    seconds = elapsed(prev, cur)
    old_sample, new_sample = ProcessesSample.first(prev), ProcessesSample.first(cur)
    busy = counter_delta(old_sample.busy_cpu_ticks, new_sample.busy_cpu_ticks)
    ticks_per_second = new_sample.clock_tick_rate
    before = {(p.text("pid"), p.text("start_time")): p for p in Process.all(prev) if p.complete}
    shares = []
    for process in Process.all(cur):
        old = before.get((process.text("pid"), process.text("start_time"))) \
            if process.complete else None
        if old is None:
            continue
        ticks = counter_delta(old.cpu_ticks, process.cpu_ticks)
        pid = process.pid
        if ticks is None or pid is None:
            continue
        of_busy = min(1.0, ticks / busy) if busy else None
        of_one = ticks / (ticks_per_second * seconds) if ticks_per_second and seconds else None
        if of_one is not None and cpus:
            of_one = min(float(cpus), of_one)
        shares.append(ProcessShare(pid, process.user, process.command, ticks, of_busy, of_one))
    shares.sort(key=lambda share: (-share.ticks, share.pid))
    return shares


def energy_delta(old, new, energy_range):
    """Energy used between two readings of a counter that wraps at the range."""
    if old is None or new is None:
        return None
    if new >= old:
        return new - old
    if not energy_range or old > energy_range:
        return None
    return new + energy_range - old


def package_power(prev, cur):
    """{zone name: watts} from two power snapshots.

    A zone is shown by its name, or by the zone itself where several share
    one (the kernel may name every package zone just "package").
    """
    seconds = elapsed(prev, cur)
    if seconds is None:
        return {}
    before = {package.zone: package for package in Package.all(prev) if package.complete}
    names = {}
    packages = Package.all(cur)
    for package in packages:
        if len(package.fields) > 2:
            names[package.name] = names.get(package.name, 0) + 1
    power = {}
    for package in packages:
        old = before.get(package.zone) if package.complete else None
        if old is None:
            continue
        used = energy_delta(old.energy, package.energy, package.energy_range)
        if used is not None:
            key = package.name if package.name and names[package.name] == 1 else package.zone
            power[key] = used / MICROJOULES_PER_JOULE / seconds
    return power


def engine_share(old, new, seconds):
    """Busy share of one client's engine between two Engine records.

    Time values are nanoseconds over the `seconds` of the uptimes; cycle
    values carry their own time base, the total cycles.
    """
    value = counter_delta(old.value, new.value)
    capacity = new.capacity or 1
    if value is None or capacity <= 0:
        return None
    kind = new.kind
    if kind == "cycles":
        total = counter_delta(old.total_cycles, new.total_cycles)
        return value / (total * capacity) if total else None
    if kind == "time" and seconds:
        return value / (seconds * NANOSECONDS_PER_SECOND * capacity)
    return None


def engine_busy_seconds(old, new, seconds):
    """Busy engine-seconds of one client's engine between two Engine records.

    Time values are nanoseconds as they stand; a cycles value becomes
    seconds through its share of the total cycles over the `seconds` between
    the two snapshots. Not divided by the capacity: an engine name with two
    engines behind it can be busy for two seconds a second, as CPU time is.
    None when the counter went backwards or a cycles value has no time base.
    """
    if new.kind == "time":
        value = counter_delta(old.value, new.value)
        return None if value is None else value / NANOSECONDS_PER_SECOND
    share = engine_share(old, new, seconds)
    if share is None or not seconds:
        return None
    return share * (new.capacity or 1) * seconds


def engine_key(engine):
    """What identifies an engine record between snapshots."""
    return engine.text("device"), engine.text("client"), engine.text("engine")


def engine_pairs(prev, cur):
    """(previous, current) Engine records present in both snapshots."""
    if prev is None:
        return []
    before = {engine_key(engine): engine for engine in Engine.all(prev) if engine.complete}
    pairs = []
    for engine in Engine.all(cur):
        old = before.get(engine_key(engine)) if engine.complete else None
        if old is not None:
            pairs.append((old, engine))
    return pairs


def gpu_engine_shares(prev, cur):
    """{(device, engine): busy share 0..1}, summed over the GPU's clients."""
    seconds = elapsed(prev, cur)
    shares = {}
    for old, new in engine_pairs(prev, cur):
        share = engine_share(old, new, seconds)
        if share is not None:
            key = (new.device, new.engine)
            shares[key] = min(1.0, shares.get(key, 0.0) + share)
    return shares


def gpu_client_engine_shares(prev, cur):
    """{(device, client): {engine: busy share}} for every client in both."""
    seconds = elapsed(prev, cur)
    clients = {}
    for old, new in engine_pairs(prev, cur):
        share = engine_share(old, new, seconds)
        if share is not None:
            clients.setdefault((new.device, new.client), {})[new.engine] = min(1.0, share)
    return clients


def gpu_process_busy(prev, cur):
    """{pid: GPU busy share} of two gpu-processes snapshots, for every
    process either lists on a GPU: its engines' shares (as `engine_share`
    gives them) summed over its clients, its engines and its GPUs, plus the
    NVIDIA library's sm share where it gives one; 0 for a process that only
    holds a GPU's device node, or whose engines are new. Like a CPU share of
    one CPU it can pass 1, for a process busy on several engines at once.

    >>> from vantrel.protocol import parse_snapshot
    >>> def processes(uptime, value, sm):
    ...     return parse_snapshot(["sample\\t%s" % uptime,
    ...         "gpu-process\\tg\\t42\\t7\\tann\\tfirefox\\t1",
    ...         "gpu-process-engine\\tg\\t42\\t3\\tgfx\\t%d\\t-1\\t1\\ttime" % value,
    ...         "gpu-process-engine\\tg\\t42\\t4\\tvideo\\t%d\\t-1\\t1\\ttime" % value,
    ...         "gpu-process\\tn\\t43\\t7\\tann\\tcuda\\t1",
    ...         "gpu-process\\tn\\t44\\t7\\tann\\tholder\\t1",
    ...         "gpu-process-usage\\tn\\t43\\t%d\\t5\\t-1\\t-1\\t-1\\t-1\\t9" % sm],
    ...         "gpu-processes")
    >>> gpu_process_busy(processes("10.00", 0, -1), processes("12.00", 500000000, 30))
    {42: 0.5, 43: 0.3, 44: 0.0}
    """
    seconds = elapsed(prev, cur)

    def key(engine):
        return engine.address, engine.pid, engine.client, engine.engine

    before = {key(engine): engine for engine in GpuProcessEngine.all(prev) if engine.complete}
    busy = {process.pid: 0.0 for process in GpuProcess.all(cur)
            if process.complete and process.pid is not None}
    for engine in GpuProcessEngine.all(cur):
        if not engine.complete or engine.pid is None:
            continue
        old = before.get(key(engine))
        share = engine_share(old, engine, seconds) if old is not None else None
        busy[engine.pid] = busy.get(engine.pid, 0.0) + (share or 0.0)
    for usage in GpuProcessUsage.all(cur):
        if usage.complete and usage.pid is not None:
            share = usage.sm / 100 if usage.sm is not None and usage.sm >= 0 else 0.0
            busy[usage.pid] = busy.get(usage.pid, 0.0) + share
    return busy


# ---------------------------------------------------------------------------
# Applications and services: the control groups a desktop and systemd make
# for them, named as people know them.

MICROSECONDS_PER_SECOND = 1_000_000
# Launchers that systemd's application scopes name before the application.
LAUNCHERS = ("gnome", "kde", "xfce", "flatpak", "snap", "cinnamon", "mate", "lxqt", "sway",
             "dbus", "systemd", "ubuntu", "budgie")
_RANDOM = re.compile(r"[-@][0-9a-fA-F]+$")
_ESCAPE = re.compile(r"\\x([0-9a-fA-F]{2})")


def application_name(path):
    """The name people know a group by, from the last part of its path:
    the unit without its suffix, an application scope or service without
    `app-`, its launcher and its random or process-ID part, and an
    application ID in reverse-DNS form by its last part.

    >>> application_name("/user.slice/user-1000.slice/user@1000.service/app.slice/"
    ...                  "app-gnome-firefox-4242.scope")
    'firefox'
    >>> application_name("/user.slice/.../app-org.gnome.Terminal-1234.scope")
    'Terminal'
    >>> application_name("app-gnome-google\\\\x2dchrome-99.scope")  # systemd escapes a '-'
    'google-chrome'
    >>> application_name("/system.slice/cron.service")
    'cron'
    """
    name = path.rsplit("/", 1)[-1]
    for suffix in (".scope", ".service", ".slice"):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
            break
    if not name.startswith("app-"):
        return _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), name) or path
    name = _RANDOM.sub("", name[4:])
    launcher, dash, rest = name.partition("-")
    if dash and rest and launcher in LAUNCHERS:
        name = rest
    name = _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), name)
    if "." in name:
        name = name.rsplit(".", 1)[-1] or name
    return name or path


def application_kind(path):
    """'app' for a group in a user's app.slice, 'session' in session.slice,
    'service' for a unit of system.slice, else None (slices, the root, the
    groups below those)."""
    parts = path.strip("/").split("/")
    if len(parts) == 2 and parts[0] == "system.slice" and parts[1].endswith(".service"):
        return "service"
    if len(parts) >= 2 and parts[-2] in ("app.slice", "session.slice"):
        return "app" if parts[-2] == "app.slice" else "session"
    return None


class ApplicationRate:
    """An application or service between two cgroups snapshots."""

    __slots__ = ("path", "name", "kind", "cpu_share", "memory", "read_rate", "write_rate")

    def __init__(self, path, name, kind, cpu_share, memory, read_rate, write_rate):
        self.path, self.name, self.kind = path, name, kind
        self.cpu_share = cpu_share  # of one CPU
        self.memory = memory  # bytes, None without the memory controller
        self.read_rate, self.write_rate = read_rate, write_rate  # bytes a second, or None

    def __repr__(self):
        return "ApplicationRate(%s)" % ", ".join(
            "%s=%r" % (name, getattr(self, name)) for name in self.__slots__)


def application_rates(prev, cur):
    """The applications and services of two cgroups snapshots, busiest
    first: CPU share of one CPU, memory in use, disk bytes read and written
    a second (None where the group has no such file).

    >>> from vantrel.protocol import parse_snapshot
    >>> def groups(uptime, usage):
    ...     return parse_snapshot(["sample\\t%s" % uptime, "\\t".join(
    ...         ["cgroup", "/system.slice/cron.service", "1", str(usage), "0", "0"]
    ...         + ["-1"] * 10)], "cgroups")
    >>> [(a.name, a.kind, a.cpu_share, a.memory) for a in application_rates(
    ...     groups(10, 1000000), groups(12, 2000000))]
    [('cron', 'service', 0.5, None)]
    """
    seconds = elapsed(prev, cur)
    if seconds is None:
        return []
    before = {group.path: group for group in Cgroup.all(prev) if group.complete}
    found = []
    for group in Cgroup.all(cur):
        kind = application_kind(group.path or "")
        old = before.get(group.path) if group.complete and kind else None
        if old is None:
            continue
        usage = counter_delta(_known(old.cpu_usage), _known(group.cpu_usage))
        if usage is None:
            continue

        def per_second(field):
            grown = counter_delta(_known(getattr(old, field)), _known(getattr(group, field)))
            return None if grown is None else grown / seconds

        found.append(ApplicationRate(group.path, application_name(group.path), kind,
                                     usage / MICROSECONDS_PER_SECOND / seconds,
                                     _known(group.memory), per_second("io_read_bytes"),
                                     per_second("io_write_bytes")))
    found.sort(key=lambda a: (-a.cpu_share, a.name, a.path))
    return found


def _known(value):
    """A field of a group's record; None for the -1 of a file it lacks."""
    return None if value is None or value < 0 else value
