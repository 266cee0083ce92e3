#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""CPU time of an activity reader asked for "gpus" once a second.

One GPU (a generated sys tree), the real /proc of this machine plus N extra
processes holding K descriptors each (bench/hold_descriptors.c), and readers
run side by side, each for the same time with the same requests:

  walk every interval   the DRM directory is not there, so nothing is
                        watched and every interval walks all processes
  watched nodes         the DRM directory is a generated one whose nodes
                        nothing opens
  walks off             the largest interval: only the first walk
  base binary           with --base: another build (main's, say), as run
                        by a status bar (DRM directory not there)

The CPU time (user + system) of each reader comes from wait4 once its
standard input has ended; the time after its first answer, which leaves out
the first walk that every reader makes, from the scheduler's count in
/proc/<pid>/schedstat.

With the nodes watched, a due interval lists the proc root only when the
kernel has created a process since the last look (its last process ID in
loadavg moved); listing it costs about 1.5 us of kernel time per process. On a
machine where other work keeps creating processes that happens at every
interval; under `unshare --pid --fork --mount-proc` (as root) only the
benchmark's own processes exist, as on a quiet machine.

  bench/gpu_clients_reader.py [--seconds 10] [--interval-ms 2000]
                              [--processes 2000] [--descriptors 30]
                              [--binary build/release/vantrel] [--base PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LARGEST_INTERVAL = str(2**64 - 1)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def make_sys_tree(root):
    """An AMD card at 0000:03:00.0 with its readings and no power files."""
    device = os.path.join(root, "sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0")
    for name, text in {
        "vendor": "0x1002\n",
        "device": "0x73bf\n",
        "product_name": "AMD Radeon RX 6800 XT\n",
        "gpu_busy_percent": "37\n",
        "mem_info_vram_used": "1073741824\n",
        "mem_info_vram_total": "8589934592\n",
        "pp_dpm_sclk": "0: 500Mhz\n1: 2400Mhz *\n",
    }.items():
        write(os.path.join(device, name), text)
    os.makedirs(os.path.join(device, "drm/card0"))
    os.symlink("../../../0000:03:00.0", os.path.join(device, "drm/card0/device"))
    os.makedirs(os.path.join(root, "sys/class/drm"))
    os.symlink("../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0",
               os.path.join(root, "sys/class/drm/card0"))
    for node in ("card0", "renderD128"):
        write(os.path.join(root, "dri", node), "")


def start_holders(work, processes, descriptors):
    helper = os.path.join(work, "hold_descriptors")
    subprocess.run(["cc", "-O2", "-o", helper, os.path.join(REPO, "bench/hold_descriptors.c")],
                   check=True)
    holders = subprocess.Popen([helper, str(processes), str(descriptors)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = holders.stdout.readline().split()
    if ready != ["ready", str(processes)]:
        sys.exit("could not start the processes: " + " ".join(ready))
    return holders


def read_answer(stream):
    while True:
        line = stream.readline()
        if not line or line == b"snapshot-end\tgpus\n":
            return


def cpu_seconds(pid):
    """Time on a CPU so far, user and system, from the scheduler's own count."""
    with open(f"/proc/{pid}/schedstat") as stats:
        return int(stats.read().split()[0]) / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--interval-ms", default="2000")
    parser.add_argument("--processes", type=int, default=2000)
    parser.add_argument("--descriptors", type=int, default=30)
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/vantrel"))
    parser.add_argument("--base", help="another build to run as the status bar does")
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    holders = None
    try:
        make_sys_tree(work)
        holders = start_holders(work, args.processes, args.descriptors)
        common = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                  "ZORVIK_SYSTEM_STATS_SYS_PATH": os.path.join(work, "sys"),
                  "ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS": args.interval_ms}
        missing = {"ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH": os.path.join(work, "no-dri")}
        readers = [
            ("walk every interval", args.binary, missing),
            ("watched nodes", args.binary,
             {"ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH": os.path.join(work, "dri")}),
            ("walks off", args.binary,
             dict(missing, ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS=LARGEST_INTERVAL)),
        ]
        if args.base:
            readers.append(("base binary", args.base, missing))
        running = []
        for name, binary, extra in readers:
            env = dict(common, **extra)
            running.append((name, subprocess.Popen([binary, "--activity-reader"], env=env,
                                                   stdin=subprocess.PIPE,
                                                   stdout=subprocess.PIPE)))
        first = {}
        start = time.monotonic()
        requests = 0
        while requests < args.seconds:
            time.sleep(max(0.0, start + requests - time.monotonic()))
            for _, reader in running:
                reader.stdin.write(b"gpus\n")
                reader.stdin.flush()
            for name, reader in running:
                read_answer(reader.stdout)
                if requests == 0:
                    first[name] = cpu_seconds(reader.pid)
            requests += 1
        time.sleep(max(0.0, start + requests - time.monotonic()))
        elapsed = time.monotonic() - start
        steady = {}
        total = {}
        for name, reader in running:
            steady[name] = cpu_seconds(reader.pid) - first[name]
            reader.stdin.close()
            reader.stdout.read()
            _, status, usage = os.wait4(reader.pid, 0)
            reader.returncode = status
            total[name] = usage.ru_utime + usage.ru_stime

        print(f"{requests} gpus requests over {elapsed:.0f} s, interval {args.interval_ms} ms, "
              f"{args.processes} extra processes x {args.descriptors} descriptors, "
              f"{len(os.listdir('/proc'))} /proc entries")
        print("CPU seconds (user + system); 'after first' leaves out the first request, "
              "whose walk every reader makes")
        print(f"{'reader':<20} {'total':>8} {'per min':>8} {'vs every':>9} {'after first':>12} "
              f"{'per min':>8} {'vs every':>9} {'vs off':>8}")
        for name, _ in running:
            print(f"{name:<20} {total[name]:>8.3f} {total[name] / elapsed * 60:>8.3f} "
                  f"{total[name] / total['walk every interval']:>9.1%} {steady[name]:>12.3f} "
                  f"{steady[name] / elapsed * 60:>8.3f} "
                  f"{steady[name] / steady['walk every interval']:>9.1%} "
                  f"{steady[name] / steady['walks off']:>7.2f}x")
    finally:
        if holders:
            holders.stdin.close()
            holders.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
