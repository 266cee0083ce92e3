# SPDX-License-Identifier: MIT
"""What frontends show of each GPU: its busy share, or that it sleeps.

A GPU that the kernel has powered down is left alone by the program (its
readings are unknown) and should be shown asleep rather than idle or
unknown; one that is awake but idle has unknown readings too, so that the
program need not wake it, and is shown as 0 % busy. `states` gives both:

    for device, state in states(previous, current).items():
        print(device, state.name, "asleep" if state.asleep else state.share)

The sleeping state is the kernel's runtime power status, the rule the
program follows itself; this is the one place frontends read it.
"""

import os

from vantrel.rates import engine_key, gpu_engine_shares
from vantrel.records import Engine, Gpu, GpuProcess, GpuProcessEngine, GpuProcessUsage, \
    GpuWakeState


class GpuState:
    """One GPU as shown: `name`, busy `share` 0..1 (None when unknown) and
    whether it is `asleep` (no share then)."""

    __slots__ = ("name", "share", "asleep")

    def __init__(self, name, share, asleep):
        self.name = name
        self.share = share
        self.asleep = asleep

    def __iter__(self):
        return iter((self.name, self.share, self.asleep))

    def __eq__(self, other):
        return isinstance(other, GpuState) and tuple(other) == tuple(self)

    def __repr__(self):
        return "GpuState(%r, %r, %r)" % (self.name, self.share, self.asleep)


def busy(prev, cur):
    """{device: (name, busy share or None)} for every gpu record.

    The driver's busy reading when it has one; otherwise the busiest engine
    of the GPU summed over its clients, which needs two snapshots.
    """
    engines = gpu_engine_shares(prev, cur)
    shares = {}
    for gpu in Gpu.all(cur):
        if len(gpu.fields) < 6:
            continue
        reading = gpu.busy
        if reading is not None and reading >= 0:
            share = min(1.0, reading / 100)
        else:
            mine = [value for (device, _), value in engines.items() if device == gpu.address]
            share = max(mine) if mine else None
        shares[gpu.address] = (gpu.name, share)
    return shares


def device_directory(address, sys_root):
    """The sysfs directory of the GPU a gpu record names, or None.

    A PCI GPU is named by its PCI address (it holds a ":"), any other by its
    DRM card name. An address that cannot name one directory entry gives None.
    """
    if not address or address in (".", "..") or "/" in address or "\0" in address:
        return None
    if ":" in address:
        return os.path.join(sys_root, "bus", "pci", "devices", address)
    return os.path.join(sys_root, "class", "drm", address, "device")


def asleep(address, sys_root=None):
    """Whether the GPU with this address is powered down now.

    The device's power/runtime_status says "suspended" or "suspending"
    (blanks around it ignored); a missing or unreadable status means awake.
    Reading it wakes nothing. The sys root is the one the program reads
    ($ZORVIK_SYSTEM_STATS_SYS_PATH, else /sys).
    """
    if sys_root is None:
        sys_root = os.environ.get("ZORVIK_SYSTEM_STATS_SYS_PATH") or "/sys"
    directory = device_directory(address, sys_root)
    if directory is None:
        return False
    try:
        with open(os.path.join(directory, "power", "runtime_status"), "rb") as status:
            text = status.read(256)
    except OSError:
        return False
    first = text.split(b"\n", 1)[0].strip()
    return first in (b"suspended", b"suspending")


def states(prev, cur, sys_root=None, processes=None):
    """{device: GpuState} for every gpu record of the current snapshot.

    A GPU that is asleep has no share; a gpu-processes snapshot of the same
    moment (`processes`) says which are, else their power status does. One that is awake but whose busy
    reading is unknown and whose clients' engines did not move since the
    previous snapshot is idle, 0. A client seen for the first time leaves
    the share unknown for that interval.
    """
    result = {}
    before = {}
    if prev is not None:
        before = {engine_key(e): e.text("value") for e in Engine.all(prev) if len(e.fields) > 4}
    engines = Engine.all(cur)
    said = {state.address: state.state == "asleep" for state in GpuWakeState.all(processes)
            if state.complete}
    for device, (name, share) in busy(prev, cur).items():
        if said[device] if device in said else asleep(device, sys_root):
            result[device] = GpuState(name, None, True)
            continue
        if share is None and prev is not None and all(
                before.get(engine_key(e)) == e.text("value") for e in engines
                if len(e.fields) > 4 and e.device == device):
            share = 0.0
        result[device] = GpuState(name, share, False)
    return result


def users(prev, cur):
    """{device: (busiest, kept awake by)} from two gpu-processes snapshots.

    Each is a list of "command (pid)", busiest first: the processes whose
    engines moved since the previous snapshot, and NVIDIA's processes with
    a busy share. `kept awake by` is the same list for a GPU that could
    sleep but is awake (state `awake`), else empty.

    >>> from vantrel.protocol import parse_snapshot
    >>> def snapshot(value):
    ...     return parse_snapshot(["sample\\t1.00", "gpu-state\\tg\\tawake",
    ...         "gpu-process\\tg\\t42\\t7\\tann\\tfirefox\\t1",
    ...         "gpu-process-engine\\tg\\t42\\t3\\tgfx\\t%d\\t-1\\t1\\ttime" % value],
    ...         "gpu-processes")
    >>> users(snapshot(10), snapshot(25))
    {'g': (['firefox (42)'], ['firefox (42)'])}
    """
    before = {}
    for engine in GpuProcessEngine.all(prev):
        if engine.complete and engine.value is not None:
            key = (engine.address, engine.pid)
            before[key] = before.get(key, 0) + engine.value
    now = {}
    for engine in GpuProcessEngine.all(cur):
        if engine.complete and engine.value is not None:
            key = (engine.address, engine.pid)
            now[key] = now.get(key, 0) + engine.value
    moved = {}  # (device, pid) -> how much, in no common unit but within a GPU
    for key, value in now.items():
        if key in before and value > before[key]:
            moved[key] = value - before[key]
    for usage in GpuProcessUsage.all(cur):
        shares = [usage.sm, usage.memory, usage.encoder, usage.decoder, usage.jpeg, usage.ofa]
        busy_share = sum(share for share in shares if share is not None and share > 0)
        if usage.complete and busy_share > 0:
            moved[(usage.address, usage.pid)] = busy_share
    names = {(p.address, p.pid): "%s (%d)" % (p.command, p.pid)
             for p in GpuProcess.all(cur) if p.complete}
    result = {}
    for state in GpuWakeState.all(cur):
        if not state.complete:
            continue
        mine = sorted((key for key in moved if key[0] == state.address and key in names),
                      key=lambda key: (-moved[key], key[1]))
        busiest = [names[key] for key in mine]
        result[state.address] = (busiest, busiest if state.state == "awake" else [])
    return result


def process_shares(clients, processes):
    """{device: [(pid, command, {engine: busy share})]}, every process of
    each GPU busiest first, from the clients' engine shares
    ({(device, client): {engine: share}}, as `rates.gpu_client_engine_shares`
    gives them) and a gpu-processes snapshot, which says whose each client
    is."""
    owner = {}
    for engine in GpuProcessEngine.all(processes):
        if engine.complete:
            owner[(engine.address, engine.client)] = engine.pid
    found = {}
    for process in GpuProcess.all(processes):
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
