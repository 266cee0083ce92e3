# SPDX-License-Identifier: MIT
"""Named, typed records: one type per record of each snapshot kind.

Every type is built from the table below: one block per kind, one line per
record (the tag, `/subject` where one tag has several forms in a kind, the
type's name, then the fields in order, `name:type`). The same tag can mean
different records in different kinds: the bar widget's `cpu` (idle first)
is `BarCpu`, the resources `cpu` (total first) is `Cpu`.

    >>> from vantrel.protocol import parse_snapshot
    >>> snapshot = parse_snapshot(["sample\\t50.00", "cpu\\tcpu\\t1000\\t800",
    ...                            "frequency\\tcpu\\t2400\\tMHz"], "resources")
    >>> cpu = Cpu.first(snapshot)
    >>> cpu.name, cpu.total, cpu.idle
    ('cpu', 1000, 800)
    >>> CpuFrequency.first(snapshot).clock, MemoryFrequency.first(snapshot)
    (2400, None)
    >>> Cpu(["cpu", "cpu0", "12", "x"]).idle is None    # not a number: unknown
    True

A field that is missing or does not hold its type reads as None (a text
field that is missing too); `text(name)` gives a field as written, and
`fields` keeps the record as split, tag first (field N of docs/protocol.md
is `fields[N]`). A record is `complete` when it has every field of its type.

Field types: `text` (the default), `int` (whole numbers and counters, also
those the protocol writes as text), `real` (finite decimal numbers) and
`flag` (`0` or `1`, read as a bool).

Adding a kind: write one more block at the end of the table with `_kind`
(request word, schema name, then the lines of its records, field names as
in the protocol's field tables with blanks and hyphens as underscores,
words from the end may be left out) and the test that compares this table
with docs/protocol.md checks it against its field tables.
"""

import keyword

KINDS = {}  # request word -> Kind
TYPES = {}  # type name -> record type


def _real(value):
    try:
        number = float(value)
    except ValueError:
        return None
    return number if number - number == 0 else None  # neither nan nor infinite


def _getter(index, kind):
    """The property of field `index` of this type (its own code per type of
    field: frontends read thousands of fields a second)."""
    if kind == "text":
        def get(self):
            try:
                return self[index]
            except IndexError:
                return None
    elif kind == "int":
        def get(self):
            try:
                return int(self[index])
            except (IndexError, ValueError):
                return None
    elif kind == "real":
        def get(self):
            try:
                return _real(self[index])
            except IndexError:
                return None
    elif kind == "flag":
        def get(self):
            try:
                return self[index] == "1"
            except IndexError:
                return None
    else:
        raise ValueError("no field type %r" % kind)
    return property(get)


class Record(tuple):
    """A record of a snapshot, the tuple of its fields as split (tag first);
    the types of the table are its subclasses."""

    __slots__ = ()
    KIND = None  # request word of the kind
    TAG = None
    SUBJECT = None  # field 1, for tags with several forms in one kind
    FIELDS = ()  # (name, type) in order: field 1, 2, ...
    _INDEX = {}  # name -> index in `fields`

    @property
    def fields(self):
        """The fields as split, tag first: field N of the protocol is
        `fields[N]`."""
        return self

    @classmethod
    def all(cls, snapshot):
        """The records of this type in the snapshot, in order (none when the
        snapshot is of another kind). The list is kept with the snapshot
        and given again: do not change it."""
        if snapshot is None or (snapshot.kind is not None and snapshot.kind != cls.KIND):
            return []
        found = snapshot.typed.get(cls)
        if found is None:
            if cls.TAG == "sample":
                found = [cls(["sample"] + snapshot.sample)]
            elif cls.SUBJECT is None:
                found = [cls(fields) for fields in snapshot.tagged(cls.TAG)]
            else:
                found = [cls(fields) for fields in snapshot.tagged(cls.TAG)
                         if len(fields) > 1 and fields[1] == cls.SUBJECT]
            snapshot.typed[cls] = found
        return found

    @classmethod
    def first(cls, snapshot):
        """The first record of this type in the snapshot, or None."""
        found = cls.all(snapshot)
        return found[0] if found else None

    @property
    def complete(self):
        """Whether the record has all the fields of its type."""
        return len(self) > len(self.FIELDS)

    def text(self, name):
        """The field as written (None when missing), for keys and labels."""
        index = self._INDEX[name]
        return self[index] if len(self) > index else None

    def asdict(self):
        """{field name: value} of every field of the type."""
        return {name: getattr(self, name) for name, _ in self.FIELDS}

    def __eq__(self, other):
        return type(other) is type(self) and tuple.__eq__(self, other)

    def __ne__(self, other):
        return not self == other

    __hash__ = tuple.__hash__

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(
            "%s=%r" % item for item in self.asdict().items()))


class Kind:
    """One snapshot kind: request word, schema name and record types."""

    def __init__(self, word, schema, types):
        self.word = word
        self.schema = schema
        self.types = types

    def __repr__(self):
        return "Kind(%r, %r, %s)" % (self.word, self.schema, [t.__name__ for t in self.types])


def _kind(word, schema, table):
    """Makes the record types of one kind from its lines of the table."""
    types = []
    for line in table.strip().splitlines():
        tag, name, *columns = line.split()
        tag, _, subject = tag.partition("/")
        fields = []
        namespace = {"__slots__": (), "KIND": word, "TAG": tag, "SUBJECT": subject or None}
        for index, column in enumerate(columns, 1):
            field, _, kind = column.partition(":")
            kind = kind or "text"
            fields.append((field, kind))
            namespace[field] = _getter(index, kind)
        namespace["FIELDS"] = tuple(fields)
        namespace["_INDEX"] = {field: index for index, (field, _) in enumerate(fields, 1)}
        namespace["__doc__"] = "`%s` record of the %s kind: %s." % (
            tag + (" " + subject if subject else ""), word, ", ".join(f for f, _ in fields))
        record_type = type(name, (Record,), namespace)
        record_type.__module__ = __name__
        TYPES[name] = record_type
        globals()[name] = record_type
        types.append(record_type)
    KINDS[word] = Kind(word, schema, tuple(types))


def record_type(kind, tag, subject=None):
    """The type of a record by kind, tag and (where needed) subject, or None."""
    for candidate in KINDS[kind].types if kind in KINDS else ():
        if candidate.TAG == tag and candidate.SUBJECT in (None, subject):
            return candidate
    return None


def field_name(text):
    """The attribute name of a field named in words: 'sectors read' ->
    'sectors_read', 'class' -> 'class_'."""
    name = text.strip().lower().replace(" ", "_").replace("-", "_")
    return name + "_" if keyword.iskeyword(name) else name


# ---------------------------------------------------------------------------
# The table: one block per kind.

_kind("resources", "activity-resources", """
    sample            Sample           uptime:real
    frequency/memory  MemoryFrequency  subject rate:int unit
    cpu               Cpu              name total:int idle:int
    cpu-topo          CpuTopology      cpu:int class_ cache_domain cluster core:int maximum_frequency:int
    memory            Memory           total:int available:int swap_total:int swap_free:int cache:int
    tasks             Tasks            runnable:int total:int
    network           Network          interface received:int transmitted:int state default:flag device_backed:flag
    disk              Disk             device_number name sectors_read:int sectors_written:int
    frequency/cpu     CpuFrequency     subject clock:int unit
""")

_kind("processes", "activity-processes", """
    sample            ProcessesSample  uptime:real clock_tick_rate:int busy_cpu_ticks:int
    process           Process          pid:int user state start_time:int cpu_ticks:int resident_memory:int command
""")

_kind("thermals", "activity-thermals", """
    sample            ThermalsSample   uptime:real
    temperature       Temperature      sensor chip label temperature:int
""")

_kind("storage", "activity-storage", """
    sample            StorageSample    uptime:real
    storage           Storage          mount_point total:int used:int available:int
""")

_kind("gpus", "activity-gpus", """
    sample            GpusSample       uptime:real
    gpu               Gpu              address vendor driver name busy:real memory_used:int memory_total:int memory_kind frequency:real
    engine            Engine           device client engine value:int total_cycles:int capacity:int kind
    gpu-memory        GpuMemory        device kind bytes:int
""")

_kind("power", "activity-process-power", """
    sample            PowerSample      uptime:real
    package           Package          zone name energy:int energy_range:int
""")

_kind("system", "activity-system", """
    sample            SystemSample     uptime:real
    load              Load             avg1:real avg5:real avg15:real runnable:int tasks:int last_pid:int
    cpu-modes         CpuModes         name user:int nice:int system:int idle:int iowait:int irq:int softirq:int steal:int guest:int guest_nice:int
    kernel-value      KernelValue      source name value:int
    pressure          Pressure         resource kind avg10:real avg60:real avg300:real total:int
    network-detail    NetworkDetail    interface rx_packets:int rx_errors:int rx_dropped:int rx_fifo:int rx_frame:int rx_multicast:int tx_packets:int tx_errors:int tx_dropped:int tx_fifo:int tx_collisions:int tx_carrier:int
    disk-detail       DiskDetail       name reads:int reads_merged:int sectors_read:int ms_reading:int writes:int writes_merged:int sectors_written:int ms_writing:int in_flight:int ms_io:int ms_weighted:int discards:int discards_merged:int sectors_discarded:int ms_discarding:int flushes:int ms_flushing:int
    storage-detail    StorageDetail    mount_point inodes:int inodes_free:int read_only:flag type device
""")
_kind("gpu-processes", "activity-gpu-processes", """
    sample              GpuProcessesSample  uptime:real
    gpu-state           GpuWakeState        address state
    gpu-process         GpuProcess          address pid:int start:int user command holders:int
    gpu-process-engine  GpuProcessEngine    address pid:int client engine value:int total_cycles:int capacity:int kind
    gpu-process-usage   GpuProcessUsage     address pid:int sm:int memory:int encoder:int decoder:int jpeg:int ofa:int sample_time:int
    gpu-process-memory  GpuProcessMemory    address pid:int source vram:int shared:int
""")

# The one-shot bar widget: records without framing (see `parse_bar_widget`).
_kind("bar-widget", None, """
    cpu               BarCpu           idle:int total:int
    memory            BarMemory        memory_in_use:real
    load              BarLoad          one_minute_load_average
""")

_kind("cgroups", "activity-cgroups", """
    sample            CgroupsSample    uptime:real
    cgroup            Cgroup           path populated:int cpu_usage:int cpu_user:int cpu_system:int throttled_count:int throttled_time:int memory:int memory_peak:int swap:int pids:int io_read_bytes:int io_write_bytes:int io_reads:int io_writes:int
    cgroup-pressure   CgroupPressure   path resource kind avg10:real avg60:real avg300:real total:int
""")
_kind("sensors", "activity-sensors", """
    sample            SensorsSample    uptime:real
    sensor            Sensor           chip device type index:int label value:int minimum:int maximum:int critical:int
    power-supply      PowerSupply      name type scope online:int status capacity:int energy_now:int energy_full:int energy_full_design:int charge_now:int charge_full:int charge_full_design:int power_now:int current_now:int voltage_now:int cycle_count:int
""")


def parse_bar_widget(text):
    """The records `vantrel --bar-widget` wrote, as a snapshot of the
    bar-widget kind.

    >>> BarCpu.first(parse_bar_widget("cpu\\t800\\t1000\\nload\\t0.42\\n")).total
    1000
    """
    from vantrel.protocol import Snapshot
    return Snapshot(None, [], [line.split("\t") for line in text.splitlines() if line],
                    "bar-widget")
