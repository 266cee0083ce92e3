# SPDX-License-Identifier: MIT
"""Talking to vantrel: the reader processes and the snapshots they answer.

A `Reader` keeps one `vantrel --activity-reader` (or
`--activity-process-power-reader`) running, sends it request words and
collects the answers, each parsed into a `Snapshot`:

    from vantrel.protocol import Reader
    with Reader() as reader:
        first = reader.request("resources")
        print(first.schema)                   # activity-resources

Several requests can be sent at once and their answers collected as they
come, with a deadline, so that a frontend can say meanwhile that its figures
are getting old:

    reader.send("resources", "thermals")
    answers = reader.collect(until=time.monotonic() + 1)
    if answers is None:                       # not all in yet: say so, go on
        answers = reader.collect()
    answers["thermals"].schema                # activity-thermals

A reader that cannot be started, that ends or that keeps a request waiting
past its `timeout` raises a `ReaderError` (one line for the user in its
text). It is then stopped, and `pause()` says how long to wait before the
next `start()`: a pause that grows with every failure in a row, the back-off
status bars use. A reader given its parent's process ID (`parent=`) raises
`ParentGone` while waiting once that process has ended, so that nobody keeps
sampling for a bar that is gone; the program itself ends when its input
closes, that is with this process.

The typed records are in `vantrel.records`, the formulas of the rates in
`vantrel.rates`. Only the standard library is used, and this module imports
little, so that a status bar starts fast.
"""

import os
import select
import subprocess
import time

ACTIVITY = "--activity-reader"
PROCESS_POWER = "--activity-process-power-reader"
# The request word of the process-power reader, answered as kind "power".
POWER_WORD = "sample"
# An answer longer than this is not a snapshot (a machine has far fewer
# processes); the reader is treated as broken rather than read for ever.
MAX_ANSWER_LINES = 1_000_000
# The first pause after a failure is at least this long (or one interval);
# it doubles with every failure in a row up to the longest.
SHORTEST_PAUSE = 0.5
LONGEST_PAUSE = 60.0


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


class ParentGone(Exception):
    """The process that started this one has ended: nobody reads any more."""


class Snapshot:
    """One parsed snapshot: its kind, schema name, sample fields and records.

    `records` are lists of fields with the tag first, as split at the tabs
    of the line, so that field N of a record in docs/protocol.md is
    `record[N]`; `vantrel.records` gives them names and types:

    >>> snapshot = parse_snapshot(["schema\\tactivity-resources", "sample\\t12.5",
    ...                            "memory\\t8000\\t6000\\t0\\t0\\t0"], "resources")
    >>> snapshot.uptime, snapshot.tagged("memory")
    (12.5, [['memory', '8000', '6000', '0', '0', '0']])
    """

    __slots__ = ("kind", "schema", "sample", "records", "_tagged", "typed")

    def __init__(self, schema, sample, records, kind=None):
        self.kind = kind
        self.schema = schema
        self.sample = sample
        self.records = records
        self._tagged = None
        self.typed = {}  # record type -> its records here (vantrel.records keeps them)

    @property
    def uptime(self):
        """Seconds since boot from the sample line, or None when unknown."""
        try:
            value = float(self.sample[0])
        except (IndexError, ValueError):
            return None
        return value if value > 0 and value != float("inf") else None

    def tagged(self, tag):
        """The records with this tag (tag included), in order."""
        if self._tagged is None:
            groups = {}
            for record in self.records:
                group = groups.get(record[0])
                if group is None:
                    groups[record[0]] = [record]
                else:
                    group.append(record)
            self._tagged = groups
        return self._tagged.get(tag, [])

    def __repr__(self):
        return "Snapshot(%r, %d records)" % (self.schema, len(self.records))


def parse_snapshot(lines, kind=None):
    """The snapshot of these lines (text, the closing line not included)."""
    schema = None
    sample = []
    records = []
    for line in lines:
        fields = line.split("\t")
        tag = fields[0]
        if tag == "schema" and len(fields) >= 2:
            schema = fields[1]
        elif tag == "sample":
            sample = fields[1:]
        else:
            records.append(fields)
    return Snapshot(schema, sample, records, kind)


def default_binary():
    """The program to start: $VANTREL, else the one installed with this
    package (`<prefix>/bin/vantrel` for a package in `<prefix>/lib/...`),
    else `vantrel` on PATH.

    >>> os.path.basename(default_binary())
    'vantrel'
    """
    if os.environ.get("VANTREL"):
        return os.environ["VANTREL"]
    parts = os.path.dirname(os.path.realpath(__file__)).split(os.sep)
    for index in range(len(parts) - 1, 0, -1):
        if parts[index] in ("lib", "lib64"):
            sibling = os.sep.join(parts[:index] + ["bin", "vantrel"])
            if os.path.isfile(sibling) and os.access(sibling, os.X_OK):
                return sibling
            break
    for directory in os.environ.get("PATH", os.defpath).split(os.pathsep):
        candidate = os.path.join(directory or ".", "vantrel")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return "vantrel"


def pause_after(failures, interval=0.0):
    """Seconds to wait before starting again after `failures` in a row.

    >>> [pause_after(n, 2) for n in (1, 2, 3, 10)]
    [2, 4, 8, 60.0]
    """
    if failures <= 0:
        return 0.0
    first = max(SHORTEST_PAUSE, interval)
    # The longest pause is reached long before 2**64; past it the doubling
    # would overflow a float after a day or so of failures.
    return min(max(LONGEST_PAUSE, interval), first * 2 ** min(failures - 1, 64))


class Reader:
    """One long-lived vantrel reader process, started again after a failure.

    `binary` is the program (`default_binary()` when None), `mode` is
    ACTIVITY (request words resources, processes, thermals, gpus, storage,
    system, cgroups, sensors, gpu-processes) or PROCESS_POWER (request word
    "sample", answered as kind power). With a `timeout` in seconds, requests
    that get no complete answer in that time raise ReaderTimeout; without
    one they wait as long as the reader lives.
    `interval` is the frontend's own, the shortest first pause after a
    failure. `parent` is a process ID to watch (see the module's text).
    Other keywords go to subprocess.Popen.

    reader = Reader(timeout=10, parent=os.getppid())
    while True:
        try:
            show(reader.request("resources"))     # starts it when needed
        except ReaderError as error:
            print(error)                          # stopped; started again below
        if not sleep(reader.pause() or 2, reader.parent):
            break                                 # the parent is gone
    """

    def __init__(self, binary=None, mode=ACTIVITY, env=None, timeout=None, interval=0.0,
                 parent=None, **popen_options):
        self.binary = binary or default_binary()
        self.mode = mode
        self.env = env
        self.timeout = timeout
        self.interval = interval
        self.parent = parent
        self.popen_options = popen_options
        self.process = None
        self.failures = 0  # in a row; a complete answer clears them
        self.failed_at = None
        self.waiting = []  # kinds sent and not yet answered, in order
        self._pending = b""
        self._offset = 0
        self._scanned = 0  # what was searched for a closing line already
        self._lines_read = 0  # lines read and not yet answered
        self._answers = {}
        self._deadline = None

    # -- the process

    @property
    def running(self):
        return self.process is not None

    def start(self):
        """Starts the program unless it runs; raises ReaderError when it
        cannot (a failure, as below)."""
        if self.process is not None:
            return
        try:
            self.process = subprocess.Popen(
                [self.binary, self.mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                env=self.env, **self.popen_options)
        except FileNotFoundError:
            raise self._failed(ReaderNotFound(self.binary)) from None
        except OSError as error:
            raise self._failed(ReaderError("vantrel: cannot start %s: %s" % (
                self.binary, error.strerror or error))) from None
        self._pending, self._offset, self._scanned, self._lines_read = b"", 0, 0, 0

    def pause(self):
        """Seconds left to wait before starting again after the failures in
        a row so far (0 when there were none)."""
        if not self.failures or self.failed_at is None:
            return 0.0
        return max(0.0, self.failed_at + pause_after(self.failures, self.interval)
                   - time.monotonic())

    def _failed(self, error):
        """Counts a failure and stops the process; returns the error."""
        self.failures += 1
        self.failed_at = time.monotonic()
        self.stop(kill=True)
        return error

    def _ended(self):
        """The error for a reader that closed its pipes: its exit status."""
        try:
            status = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        return self._failed(ReaderExited(status))

    def stop(self, kill=False):
        """Ends the program (closing its input, or killing it); returns its
        exit status, or None when none was running."""
        process, self.process = self.process, None
        self.waiting, self._answers = [], {}
        if process is None:
            return None
        if kill:
            try:
                process.kill()
            except OSError:
                pass
        try:
            if process.stdin and not process.stdin.closed:
                process.stdin.close()
        except OSError:
            pass  # it has ended already; its status tells
        try:
            return process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait()
        finally:
            process.stdout.close()

    def close(self):
        """Ends the program by closing its input; returns its exit status."""
        return self.stop()

    def kill(self):
        """Ends a program that does not answer; returns its exit status."""
        return self.stop(kill=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- requests

    def send(self, *words):
        """Sends request words (starting the program if needed); their
        answers are for `collect`. The deadline of `timeout` starts now."""
        self.start()
        try:
            self.process.stdin.write("".join(word + "\n" for word in words).encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            raise self._ended() from None
        self.waiting.extend("power" if word == POWER_WORD else word for word in words)
        if self.timeout is not None:
            self._deadline = time.monotonic() + self.timeout

    def collect(self, until=None):
        """The answers to what was sent, {kind: Snapshot}, once all are in;
        None when the monotonic time `until` comes first (call again to go
        on). Raises ReaderTimeout past the `timeout` and ParentGone when
        the parent has ended."""
        while self.waiting:
            kind = self.waiting[0]
            closing = b"snapshot-end\t" + kind.encode() + b"\n"
            while True:
                end = self._closing_at(closing)
                if end >= 0:
                    break
                if not self._fill(until):
                    return None
            body = self._pending[self._offset:end]
            self._offset = end + len(closing)
            self._scanned = self._offset
            self._lines_read = self._pending.count(b"\n", self._offset)
            lines = body.decode("utf-8", errors="replace").split("\n") if body else []
            if lines and lines[-1] == "":
                lines.pop()  # the line feed before the closing line
            self._answers[kind] = parse_snapshot(lines, kind)
            self.waiting.pop(0)
        answers, self._answers = self._answers, {}
        self.failures = 0
        return answers

    def _closing_at(self, closing):
        """Where the closing line starts in what was read, or -1."""
        pending, offset = self._pending, self._offset
        if pending.startswith(closing, offset):
            return offset
        found = pending.find(b"\n" + closing, max(offset, self._scanned - len(closing) - 1))
        if found < 0:
            self._scanned = len(pending)
            return -1
        return found + 1

    def _fill(self, until):
        """Reads what the program wrote next; False when `until` has come
        first."""
        stdout = self.process.stdout
        while True:
            limit = until
            if self._deadline is not None and (limit is None or self._deadline < limit):
                limit = self._deadline
            if self.parent is not None:
                # Looked for once a second at least while waiting.
                soon = time.monotonic() + 1.0
                limit = soon if limit is None else min(limit, soon)
            if limit is None:
                break
            left = limit - time.monotonic()
            if left > 0 and select.select([stdout], [], [], left)[0]:
                break
            now = time.monotonic()
            if self._deadline is not None and now >= self._deadline:
                raise self._failed(ReaderTimeout(self.timeout))
            if self.orphaned():
                raise ParentGone()
            if until is not None and now >= until:
                return False
        chunk = os.read(stdout.fileno(), 65536)
        if not chunk:
            raise self._ended()
        self._pending = self._pending[self._offset:] + chunk
        self._scanned -= self._offset
        self._offset = 0
        self._lines_read += chunk.count(b"\n")
        if self._lines_read > MAX_ANSWER_LINES:
            raise self._failed(ReaderError("vantrel answered %s with more than %d lines" % (
                self.waiting[0], MAX_ANSWER_LINES)))
        return True

    def request(self, word):
        """Sends one request word and returns its answer, a Snapshot."""
        self.send(word)
        answers = self.collect()
        return answers["power" if word == POWER_WORD else word]

    def orphaned(self):
        """Whether the parent given is gone (False when none was given)."""
        return self.parent is not None and os.getppid() != self.parent


def sleep(seconds, parent=None, step=1.0):
    """Sleeps; returns False as soon as the `parent` (a process ID) is found
    gone, which is looked for every `step` seconds."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return parent is None or os.getppid() == parent
        time.sleep(min(left, step))
        if parent is not None and os.getppid() != parent:
            return False
