#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""CPU time of a gpu-processes request against a gpus request of the same reader.

One reader answers both kinds in turn; the CPU time of each request comes
from the scheduler's count in /proc/<pid>/schedstat before and after it.
Two machines:

  fixture   a generated proc tree of N processes with K descriptors each
            (symbolic links; every N/C-th process holds a DRM client of the
            one AMD GPU, with its fdinfo file), opened afresh at every
            request, alike for both kinds
  real      this machine's /proc plus N extra processes holding K
            descriptors each (bench/hold_descriptors.c) and the same GPU

each with the walks off (the largest rescan interval: only the first
request walks, later ones read the clients found) and with a walk of all
processes at every request (a 1 ms interval, the nodes not watched).

  bench/gpu_processes.py [--rounds 200] [--processes 2000] [--descriptors 30]
                         [--clients 50] [--binary build/release/vantrel]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gpu_clients_reader as reader_bench  # noqa: E402
from gpu_clients_reader import LARGEST_INTERVAL, REPO, start_holders, write  # noqa: E402


def make_sys_tree(root):
    """The AMD card of the gpus reader benchmark, awake and unable to sleep."""
    reader_bench.make_sys_tree(root)
    device = os.path.join(root, "sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0")
    write(os.path.join(device, "power/runtime_status"), "active\n")
    write(os.path.join(device, "power/control"), "on\n")


def make_proc_tree(root, processes, descriptors, clients):
    proc = os.path.join(root, "proc")
    write(os.path.join(proc, "uptime"), "1000.00 900.00\n")
    write(os.path.join(proc, "loadavg"), "0.00 0.00 0.00 1/100 99999\n")
    every = max(1, processes // max(1, clients))
    for i in range(processes):
        pid = 1000 + i
        base = os.path.join(proc, str(pid))
        write(os.path.join(base, "stat"),
              f"{pid} (app{i}) S 1 1 1 0 -1 4194304 0 0 0 0 5 5 0 0 20 0 1 0 {pid} "
              "1000 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n")
        write(os.path.join(base, "status"), f"Name:\tapp{i}\nUid:\t1000\t1000\t1000\t1000\n")
        fd = os.path.join(base, "fd")
        os.makedirs(fd)
        os.makedirs(os.path.join(base, "fdinfo"))
        for n in range(descriptors):
            os.symlink("/dev/null", os.path.join(fd, str(n)))
        if i % every == 0 and i // every < clients:
            os.remove(os.path.join(fd, "3"))
            os.symlink("/dev/dri/renderD128", os.path.join(fd, "3"))
            write(os.path.join(base, "fdinfo/3"),
                  "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
                  f"drm-client-id:\t{i}\ndrm-engine-gfx:\t{1000 * i} ns\n"
                  "drm-engine-compute:\t5 ns\ndrm-resident-vram:\t4096 KiB\n"
                  "drm-resident-gtt:\t64 KiB\n")
    write(os.path.join(root, "passwd"), "alice:x:1000:1000::/:/bin/sh\n")


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as stats:
        return int(stats.read().split()[0])


def request(reader, kind):
    before = cpu_ns(reader.pid)
    reader.stdin.write(kind.encode() + b"\n")
    reader.stdin.flush()
    closing = b"snapshot-end\t" + kind.encode() + b"\n"
    records = 0
    while True:
        line = reader.stdout.readline()
        if not line or line == closing:
            break
        records += 1
    return cpu_ns(reader.pid) - before, records


def measure(binary, env, rounds, walks):
    reader = subprocess.Popen([binary, "--activity-reader"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        times = {"gpus": [], "gpu-processes": []}
        records = {}
        request(reader, "gpus")  # the first walk, which every reader makes
        for i in range(rounds):
            # Alternating which kind goes first, so that neither always follows
            # the other's walk.
            order = ("gpus", "gpu-processes") if i % 2 == 0 else ("gpu-processes", "gpus")
            for kind in order:
                if walks:
                    time.sleep(0.002)  # the 1 ms interval has passed
                spent, count = request(reader, kind)
                times[kind].append(spent)
                records[kind] = count
        return times, records
    finally:
        reader.stdin.close()
        reader.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--processes", type=int, default=2000)
    parser.add_argument("--descriptors", type=int, default=30)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/vantrel"))
    parser.add_argument("--no-real", action="store_true", help="the fixture machine only")
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    holders = None
    try:
        make_sys_tree(work)
        make_proc_tree(work, args.processes, args.descriptors, args.clients)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "ZORVIK_SYSTEM_STATS_SYS_PATH": os.path.join(work, "sys"),
                "ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH": os.path.join(work, "no-dri"),
                "ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH": os.path.join(work, "no-dev")}
        fixture = dict(base, ZORVIK_SYSTEM_STATS_PROC_PATH=os.path.join(work, "proc"),
                       ZORVIK_SYSTEM_STATS_PASSWD_PATH=os.path.join(work, "passwd"))
        machines = [("fixture", fixture)]
        if not args.no_real:
            holders = start_holders(work, args.processes, args.descriptors)
            machines.append(("real", base))
        print(f"{args.rounds} rounds of one gpus and one gpu-processes request; "
              f"{args.processes} processes x {args.descriptors} descriptors, "
              f"{args.clients} clients on the fixture machine")
        print(f"{'machine':<8} {'walks':<14} {'records':>9} {'gpus us':>9} "
              f"{'gpu-proc us':>12} {'ratio':>7} {'ratio of medians':>17}")
        for machine, env in machines:
            for walks in (False, True):
                env = dict(env, ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS=(
                    "1" if walks else LARGEST_INTERVAL))
                times, records = measure(args.binary, env, args.rounds, walks)
                gpus = sum(times["gpus"]) / len(times["gpus"]) / 1000
                processes = sum(times["gpu-processes"]) / len(times["gpu-processes"]) / 1000
                medians = (statistics.median(times["gpu-processes"]) /
                           statistics.median(times["gpus"]))
                print(f"{machine:<8} {'every request' if walks else 'off':<14} "
                      f"{records['gpus']:>4}/{records['gpu-processes']:<4} {gpus:>9.1f} "
                      f"{processes:>12.1f} {processes / gpus:>6.2f}x {medians:>16.2f}x")
    finally:
        if holders:
            holders.stdin.close()
            holders.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
