#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Records every run of the built binary that the test suite makes, so that two
builds can be compared byte for byte on every mode and every fixture machine.

  record_runs.py install BUILD_DIR LOG_DIR [BINARY]
      Copies BUILD_DIR/vantrel (or BINARY, say the build of an earlier
      commit, so that one suite drives both) into LOG_DIR/bin and puts a
      recording proxy in the place of BUILD_DIR/vantrel. Run the suite
      (ctest) afterwards; each run of the binary is written to LOG_DIR/runs as
      one JSON file: the test that made it, its arguments, environment,
      standard input, output and status, with the temporary fixture
      directories replaced by a placeholder.
  record_runs.py uninstall BUILD_DIR LOG_DIR
      Puts the binary back; after recording another BINARY it removes the
      proxy instead, and the next build links the binary again.
  record_runs.py compare LOG_A LOG_B [--ignore NOISE_LOG | --ignore LOG_X:LOG_Y]...
      Lists the runs whose records differ (or exist on one side only). Tests
      whose runs also differ between NOISE_LOG and LOG_A, or between LOG_X and
      LOG_Y (each pair the same build recorded twice), depend on the moment,
      not on the build, and are reported apart.

For instance, with an earlier commit built in build/base (one suite drives
both binaries; each recorded twice to tell the moment from the build):

  for log in before1 before2; do
    tests/support/record_runs.py install build/release /tmp/$log build/base/build/release/vantrel
    ctest --preset release; tests/support/record_runs.py uninstall build/release /tmp/$log
  done
  cmake --build --preset release
  for log in after1 after2; do
    tests/support/record_runs.py install build/release /tmp/$log
    ctest --preset release; tests/support/record_runs.py uninstall build/release /tmp/$log
  done
  tests/support/record_runs.py compare /tmp/before1 /tmp/after1 \
      --ignore /tmp/before1:/tmp/before2 --ignore /tmp/after1:/tmp/after2

Under the proxy the tests that look at the binary's own process (its ID,
its descriptors, its exit by a signal) fail; that is expected and changes
nothing in the comparison.

The proxy passes standard input and output through as they come, so reader
sessions and tests that change a fixture tree between requests see the same
timing as with the binary itself.
"""

import fcntl
import hashlib
import json
import os
import re
import select
import shutil
import signal
import sys

REAL_BINARY = "@REAL_BINARY@"
LOG_DIR = "@LOG_DIR@"
SOURCE_ROOT = "@SOURCE_ROOT@"

TEMP_NAME = re.compile(rb"/tmp/vantrel-[A-Za-z]+-[A-Za-z0-9_]+")
# Storage records measure real file systems (the one the fixture trees live
# on, for one), whose free space moves while the suite runs.
STORAGE_SIZES = re.compile(rb"^(storage\t[^\t\n]*\t[0-9]+)\t[0-9]+\t[0-9]+$", re.M)


def normalise(data):
    data = data.replace(SOURCE_ROOT.encode() + b"/", b"<src>/")
    data = STORAGE_SIZES.sub(rb"\1\t<used>\t<available>", data)
    return TEMP_NAME.sub(b"<tmp>", data).decode("latin-1")


def test_name():
    """The command line of the test process that started this run."""
    try:
        with open("/proc/%d/cmdline" % os.getppid(), "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return "unknown"
    words = [w for w in words if w]
    if not words:
        return "unknown"
    words[0] = os.path.basename(words[0])
    return normalise(b" ".join(words))


def next_sequence(name):
    counters = os.path.join(LOG_DIR, "counters")
    path = os.path.join(counters, hashlib.sha1(name.encode()).hexdigest())
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        try:
            os.fchmod(fd, 0o666)  # runs as another user count on as well
        except OSError:
            pass
        fcntl.flock(fd, fcntl.LOCK_EX)
        text = os.read(fd, 64)
        number = int(text) if text else 0
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, str(number + 1).encode())
    finally:
        os.close(fd)
    return number


def proxy(argv):
    name = test_name()
    # Counted per test and arguments: a test may start readers of two modes
    # at once, in either order.
    name += " | " + " ".join(normalise(a.encode("latin-1", "replace")) for a in argv[1:])
    sequence = next_sequence(name)
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(in_r, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        for fd in (in_r, in_w, out_r, out_w, err_r, err_w):
            os.close(fd)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.execve(REAL_BINARY, [argv[0]] + argv[1:], dict(os.environ))
    os.close(in_r)
    os.close(out_w)
    os.close(err_w)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    stdin_data, stdout_data, stderr_data = bytearray(), bytearray(), bytearray()
    readers = {out_r: (stdout_data, 1), err_r: (stderr_data, 2)}
    stdin_open = True
    while readers:
        wanted = list(readers) + ([0] if stdin_open else [])
        ready, _, _ = select.select(wanted, [], [])
        for fd in ready:
            if fd == 0:
                try:
                    chunk = os.read(0, 65536)
                except OSError:
                    chunk = b""
                if chunk:
                    stdin_data += chunk
                    try:
                        os.write(in_w, chunk)
                    except OSError:
                        pass
                else:
                    stdin_open = False
                    os.close(in_w)
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                os.close(fd)
                del readers[fd]
                continue
            sink, target = readers[fd]
            sink += chunk
            try:
                os.write(target, chunk)
            except BrokenPipeError:
                # The reader went away: the binary itself would get SIGPIPE.
                os.close(fd)
                del readers[fd]
            except OSError:
                pass
    if stdin_open:
        os.close(in_w)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    # OLDPWD is the shell's that started the suite, no setting of a run.
    env = {k: normalise(v.encode("latin-1", "replace")) for k, v in os.environ.items()
           if k != "OLDPWD"}
    record = {
        "test": name,
        "sequence": sequence,
        "args": [normalise(a.encode("latin-1", "replace")) for a in argv[1:]],
        "env": env,
        "stdin": normalise(bytes(stdin_data)),
        "stdout": normalise(bytes(stdout_data)),
        "stderr": normalise(bytes(stderr_data)),
        "status": code,
    }
    key = hashlib.sha1(("%s#%d" % (name, sequence)).encode()).hexdigest()
    with open(os.path.join(LOG_DIR, "runs", key + ".json"), "w") as f:
        json.dump(record, f, sort_keys=True)
    if code < 0:
        signal.signal(-code, signal.SIG_DFL)
        os.kill(os.getpid(), -code)
    sys.exit(code)


def install(build_dir, log_dir, recorded=None):
    log_dir = os.path.abspath(log_dir)
    shutil.rmtree(log_dir, ignore_errors=True)
    for sub in ("bin", "runs", "counters"):
        os.makedirs(os.path.join(log_dir, sub))
    os.chmod(log_dir, 0o755)
    os.chmod(os.path.join(log_dir, "bin"), 0o755)
    os.chmod(os.path.join(log_dir, "runs"), 0o777)
    os.chmod(os.path.join(log_dir, "counters"), 0o777)
    binary = os.path.join(build_dir, "vantrel")
    real = os.path.join(log_dir, "bin", "vantrel")
    shutil.copy2(recorded or binary, real)
    if recorded:
        with open(os.path.join(log_dir, "foreign"), "w") as f:
            f.write(recorded + "\n")
    os.chmod(real, 0o755)
    with open(__file__) as f:
        text = f.read()
    text = text.replace('"@REAL_' + 'BINARY@"', json.dumps(real), 1)
    text = text.replace('"@LOG_' + 'DIR@"', json.dumps(log_dir), 1)
    source_root = os.path.realpath(os.path.join(build_dir, "..", ".."))
    text = text.replace('"@SOURCE_' + 'ROOT@"', json.dumps(source_root), 1)
    with open(binary + ".proxy", "w") as f:
        f.write(text)
    os.chmod(binary + ".proxy", 0o755)
    os.replace(binary + ".proxy", binary)


def uninstall(build_dir, log_dir):
    binary = os.path.join(build_dir, "vantrel")
    if os.path.exists(os.path.join(log_dir, "foreign")):
        os.remove(binary)  # the build makes its own again
    else:
        shutil.copy2(os.path.join(log_dir, "bin", "vantrel"), binary)


def load(log_dir):
    runs = {}
    directory = os.path.join(log_dir, "runs")
    for entry in os.listdir(directory):
        with open(os.path.join(directory, entry)) as f:
            record = json.load(f)
        record["env"].pop("OLDPWD", None)
        runs["%s #%d" % (record["test"], record["sequence"])] = record
    return runs


def differing(a, b):
    return sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))


def compare(log_a, log_b, noise_logs):
    a, b = load(log_a), load(log_b)
    # A run that differs between recordings of one build makes every run of
    # its test with the same arguments noise: such tests read the live system
    # or race with it, and how many runs they make varies too.
    noise = set()
    for log in noise_logs:
        # X:Y compares two recordings of one build; a lone Y is one of LOG_A's.
        x, y = log.split(":", 1) if ":" in log else (None, log)
        noise.update(k.rsplit(" #", 1)[0] for k in differing(load(x) if x else a, load(y)))
    changed = differing(a, b)
    real = [k for k in changed if k.rsplit(" #", 1)[0] not in noise]
    moment = [k for k in changed if k.rsplit(" #", 1)[0] in noise]
    compared = [k for k in set(a) | set(b) if k.rsplit(" #", 1)[0] not in noise]
    print("runs recorded: %d and %d" % (len(a), len(b)))
    print("tests and modes whose runs differ between recordings of the same build: %d"
          % len(noise))
    print("runs compared byte for byte: %d" % len(compared))
    for key in moment:
        print("  differs, also between same-build recordings: " + key)
    for key in real:
        print("DIFFERS: " + key)
        ra, rb = a.get(key), b.get(key)
        if ra is None or rb is None:
            print("  only in " + (log_b if ra is None else log_a))
            continue
        for field in sorted(set(ra) | set(rb)):
            x, y = ra.get(field), rb.get(field)
            if x == y:
                continue
            if isinstance(x, str) and isinstance(y, str):
                at = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
                x, y = x[max(0, at - 80):at + 80], y[max(0, at - 80):at + 80]
            print("  %s: %r\n   vs %r" % (field, x, y))
    print("differences: %d" % len(real))
    return 1 if real else 0


def main():
    if REAL_BINARY.startswith("@"):
        command = sys.argv[1:2]
        if command == ["install"]:
            install(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
        elif command == ["uninstall"]:
            uninstall(sys.argv[2], sys.argv[3])
        elif command == ["compare"]:
            rest = sys.argv[2:]
            noise = [rest[i + 1] for i, word in enumerate(rest) if word == "--ignore"]
            logs = [w for i, w in enumerate(rest) if w != "--ignore" and (i == 0 or rest[i - 1] != "--ignore")]
            sys.exit(compare(logs[0], logs[1], noise))
        else:
            sys.exit(__doc__)
    else:
        proxy(sys.argv)


if __name__ == "__main__":
    main()
