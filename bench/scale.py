#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How each collector grows with the machine.

Builds synthetic machines (fixture trees pointed to by the ZORVIK_SYSTEM_STATS_*
settings) at three sizes for each dimension, plus a floor machine where that
dimension is (nearly) empty, and measures one one-shot request of the kind
that reads it:

  time    median wall time of the run (several runs)
  instr   instructions of the run (valgrind --tool=callgrind; noise does not
          move it)
  rss     peak resident memory (GNU time, %M)

The per-request cost of a size is its figure less the floor machine's, so the
program's start-up drops out; the growth column is the exponent k of n^k
between a size and the one before it, from those costs (1.00 is linear).

The mounts dimension preloads bench/statvfs_ids.c so that every synthetic
mount reports its own file-system identifier (all its directories live on one
real file system); "mounts-fixture" is the same request reading a statfs
fixture of the same size instead of the mount table, and "mounts-floor" the
floor of the mount-table request (bench/storage_floor.c: getmntent_r and one
statvfs per mount, no other work). "cpus-floor" is the floor of CPU
discovery on the same tree (bench/cpus_floor.c: the files the discovery must
read for each CPU, read once each, and nothing else).

Power zones are read from the settings only when not root: as root, that
dimension runs as uid 65534 through setpriv.

Usage: bench/scale.py [--binary PATH] [--only dim,dim] [--runs N] [--no-callgrind]
       (default binary: build/release/vantrel, built if missing)
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BASE_PROC = {
    "uptime": "12345.67 23456.78\n",
    "loadavg": "0.52 0.58 0.59 1/234 567\n",
    "meminfo": "MemTotal: 8000000 kB\nMemFree: 1000000 kB\nMemAvailable: 4000000 kB\n"
               "Buffers: 100000 kB\nCached: 2000000 kB\nSwapTotal: 1000000 kB\n"
               "SwapFree: 500000 kB\n",
    "net/route": "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                 "\tWindow\tIRTT\neth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
    "net/dev": "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
               "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n",
    "stat": "cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 100 20 30 400 50 6 7 8 9 10\n"
            "intr 1\nctxt 99\nbtime 1700000000\nprocs_running 2\nprocs_blocked 0\n",
    "mounts": "",
}

CPUINFO_FLAGS = " ".join(f"flag{i}" for i in range(160))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def base_machine(root, proc=None):
    for name, text in BASE_PROC.items():
        if proc is None or name not in proc:
            write(os.path.join(root, "proc", name), text)
    for name, text in (proc or {}).items():
        write(os.path.join(root, "proc", name), text)
    write(os.path.join(root, "passwd"), "root:x:0:0:root:/root:/bin/sh\n")
    os.makedirs(os.path.join(root, "sys"), exist_ok=True)


def process(root, pid, uid, command="worker"):
    d = os.path.join(root, "proc", str(pid))
    write(os.path.join(d, "stat"),
          f"{pid} ({command}) S 1 {pid} {pid} 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 1 0 "
          f"{1000 + pid} 100000000 500 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n")
    write(os.path.join(d, "status"),
          f"Name:\t{command}\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{pid}\nNgid:\t0\n"
          f"Pid:\t{pid}\nPPid:\t1\nTracerPid:\t0\nUid:\t{uid}\t{uid}\t{uid}\t{uid}\n"
          f"Gid:\t{uid}\t{uid}\t{uid}\t{uid}\nFDSize:\t64\n")


def passwd_lines(n):
    return "".join(f"user{i}:x:{1000 + i}:{1000 + i}:User {i}:/home/user{i}:/bin/sh\n"
                   for i in range(n))


# Each builder fills root with a machine of size n and returns the settings
# beyond the default ones (proc, sys, passwd, root below root).

def build_processes(root, n):
    base_machine(root)
    write(os.path.join(root, "passwd"), passwd_lines(10))
    for i in range(n):
        process(root, 100000 + i, 1000 + i % 10)
    return {}


def build_passwd(root, n):
    base_machine(root)
    write(os.path.join(root, "passwd"), passwd_lines(n))
    for i in range(10):
        process(root, 100000 + i, 1000 + i * 7)
    return {}


def build_cpus(root, n):
    # No cpufreq policies: the clock comes from the cpuinfo fallback, whose
    # size grows with the CPUs as well.
    stat = "cpu  100 20 30 400 50 6 7 8 9 10\n" + "".join(
        f"cpu{i} 100 20 30 400 50 6 7 8 9 10\n" for i in range(n)) + "intr 1\nctxt 99\n"
    cpuinfo = "".join(
        f"processor\t: {i}\nvendor_id\t: GenuineBench\ncpu family\t: 25\nmodel\t\t: 1\n"
        f"model name\t: Bench CPU 9000 64-Core Processor\nstepping\t: 1\n"
        f"cpu MHz\t\t: {2000 + i % 1000}.000\ncache size\t: 512 KB\nphysical id\t: {i // 64}\n"
        f"siblings\t: 128\ncore id\t\t: {i % 64}\ncpu cores\t: 64\napicid\t\t: {i}\n"
        f"fpu\t\t: yes\ncpuid level\t: 16\nwp\t\t: yes\nflags\t\t: {CPUINFO_FLAGS}\n"
        f"bogomips\t: 4000.00\nclflush size\t: 64\ncache_alignment\t: 64\n"
        f"address sizes\t: 48 bits physical, 48 bits virtual\npower management:\n\n"
        for i in range(n))
    base_machine(root, {"stat": stat, "cpuinfo": cpuinfo})
    cpu_root = os.path.join(root, "sys/devices/system/cpu")
    write(os.path.join(cpu_root, "online"), f"0-{max(n - 1, 0)}\n")
    caches = [("1", "Data", "{s}"), ("1", "Instruction", "{s}"), ("2", "Unified", "{s}"),
              ("3", "Unified", "{l3}")]
    for i in range(n):
        d = os.path.join(cpu_root, f"cpu{i}")
        write(os.path.join(d, "online"), "1\n")
        write(os.path.join(d, "topology/core_id"), f"{i // 2}\n")
        write(os.path.join(d, "topology/cluster_cpus_list"), f"{i - i % 2}-{i - i % 2 + 1}\n")
        write(os.path.join(d, "cpufreq/cpuinfo_max_freq"), "4000000\n")
        siblings = f"{i - i % 2}-{i - i % 2 + 1}"
        l3 = f"{i - i % 16}-{i - i % 16 + 15}"
        for index, (level, kind, shared) in enumerate(caches):
            c = os.path.join(d, f"cache/index{index}")
            write(os.path.join(c, "level"), level + "\n")
            write(os.path.join(c, "type"), kind + "\n")
            write(os.path.join(c, "shared_cpu_list"), shared.format(s=siblings, l3=l3) + "\n")
            write(os.path.join(c, "size"), "32K\n")
    return {}


def build_interfaces(root, n):
    dev = BASE_PROC["net/dev"] + "".join(
        f"  eth{i}: {1000 + i} 100 0 0 0 0 0 0 {2000 + i} 200 0 0 0 0 0 0\n" for i in range(n))
    base_machine(root, {"net/dev": dev})
    for i in range(n):
        write(os.path.join(root, f"sys/class/net/eth{i}/operstate"), "up\n")
    return {}


def build_disks(root, n):
    base_machine(root)
    for i in range(n):
        d = os.path.join(root, f"sys/class/block/vd{i:05d}")
        write(os.path.join(d, "device/uevent"), "DRIVER=virtio_blk\n")
        write(os.path.join(d, "dev"), f"253:{i}\n")
        write(os.path.join(d, "stat"), "     100 0 2000 10 50 0 1000 5 0 20 15 0 0 0 0\n")
        write(os.path.join(d, "size"), "1000000\n")
    return {}


def build_mounts(root, n):
    lines = [f"/dev/vda / ext4 rw,relatime 0 0\n", "proc /proc proc rw 0 0\n"]
    for i in range(n):
        point = os.path.join(root, "m", f"{i:05d}")
        os.makedirs(point)
        lines.append(f"/dev/bench{i} {point} ext4 rw,relatime 0 0\n")
    base_machine(root, {"mounts": "".join(lines)})
    return {"LD_PRELOAD": os.path.join(WORK, "statvfs_ids.so")}


def build_mounts_fixture(root, n):
    base_machine(root)
    lines = ["4096 1000 400 300\n"] + [
        f"{os.path.join(root, 'm', f'{i:05d}')} 4096 1000 400 300\n" for i in range(n)]
    write(os.path.join(root, "statfs"), "".join(lines))
    return {"ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH": os.path.join(root, "statfs")}


ENGINES = ("gfx", "compute", "dma", "dec", "enc")


def amd_gpu(root, card, slot, name=True):
    dev = os.path.join(root, "sys/devices/pci0000:00", slot)
    write(os.path.join(dev, "vendor"), "0x1002\n")
    write(os.path.join(dev, "device"), "0x73bf\n")
    write(os.path.join(dev, "uevent"), f"DRIVER=amdgpu\nPCI_SLOT_NAME={slot}\n")
    if name:
        write(os.path.join(dev, "product_name"), "Bench GPU\n")
    write(os.path.join(dev, "gpu_busy_percent"), "12\n")
    write(os.path.join(dev, "mem_info_vram_used"), "1048576\n")
    write(os.path.join(dev, "mem_info_vram_total"), "8589934592\n")
    write(os.path.join(dev, "pp_dpm_sclk"), "0: 500Mhz\n1: 1800Mhz *\n")
    os.makedirs(os.path.join(root, "sys/bus/pci/drivers/amdgpu"), exist_ok=True)
    link("../../../bus/pci/drivers/amdgpu", os.path.join(dev, "driver"))
    write(os.path.join(dev, f"drm/{card}/dev"), "226:0\n")
    link("../..", os.path.join(dev, f"drm/{card}/device"))
    link(f"../../devices/pci0000:00/{slot}/drm/{card}", os.path.join(root, "sys/class/drm", card))


def build_drm_clients(root, n):
    # n client processes, each with a few ordinary descriptors and one DRM
    # descriptor whose fdinfo names five engines: 5n engine rows.
    base_machine(root)
    amd_gpu(root, "card0", "0000:03:00.0")
    for i in range(n):
        pid = 100000 + i
        d = os.path.join(root, "proc", str(pid))
        for fd in range(4):
            link("/dev/pts/0" if fd < 3 else f"socket:[{40000 + i}]", os.path.join(d, "fd", str(fd)))
        link("/dev/dri/renderD128", os.path.join(d, "fd", "4"))
        write(os.path.join(d, "fdinfo", "4"),
              "pos:\t0\nflags:\t02100002\nmnt_id:\t24\ndrm-driver:\tamdgpu\n"
              f"drm-client-id:\t{i}\ndrm-pdev:\t0000:03:00.0\ndrm-resident-vram:\t{1024 + i} KiB\n"
              "drm-resident-gtt:\t2 MiB\n" +
              "".join(f"drm-engine-{e}:\t{1000000 + i} ns\n" for e in ENGINES))
    return {}


def build_gpus(root, n):
    # n AMD cards without a product name, so each is looked up by its IDs.
    base_machine(root)
    for i in range(n):
        amd_gpu(root, f"card{i}", f"0000:{(i >> 3) + 1:02x}:{i & 7:02x}.0", name=False)
    return {}


def build_hwmon(root, n):
    # Chips of eight inputs that are not CPU sensors, then the CPU chip last.
    base_machine(root)
    chips = max(n // 8, 0)
    for c in range(chips + 1):
        d = os.path.join(root, f"sys/devices/platform/chip{c}/hwmon/hwmon{c}")
        cpu = c == chips
        write(os.path.join(d, "name"), "k10temp\n" if cpu else "acpitz\n")
        for t in range(1 if cpu else 8):
            write(os.path.join(d, f"temp{t + 1}_input"), f"{40000 + t}\n")
            write(os.path.join(d, f"temp{t + 1}_label"), "Tctl\n" if cpu else f"zone{t}\n")
        link(f"../../devices/platform/chip{c}/hwmon/hwmon{c}",
             os.path.join(root, f"sys/class/hwmon/hwmon{c}"))
    return {}


def build_power(root, n):
    base_machine(root)
    for i in range(n):
        d = os.path.join(root, f"sys/devices/virtual/powercap/intel-rapl/intel-rapl:{i}")
        write(os.path.join(d, "name"), f"package-{i}\n")
        write(os.path.join(d, "energy_uj"), f"{123456789 + i}\n")
        write(os.path.join(d, "max_energy_range_uj"), "262143328850\n")
        link(f"../../devices/virtual/powercap/intel-rapl/intel-rapl:{i}",
             os.path.join(root, f"sys/class/powercap/intel-rapl:{i}"))
    return {}


def build_cgroups(root, n):
    # n groups in slices of a hundred, each with the files of a group whose
    # cpu, memory, io and pids controllers are on, io.stat naming one disk.
    base_machine(root)
    write(os.path.join(root, "sys/class/block/sda/dev"), "8:0\n")
    write(os.path.join(root, "sys/class/block/sda/device/uevent"), "DRIVER=sd\n")
    top = os.path.join(root, "cgroup")
    write(os.path.join(top, "cpu.stat"), "usage_usec 1000\nuser_usec 600\nsystem_usec 400\n")
    pressure = ("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
    for i in range(n):
        slice_dir = os.path.join(top, f"s{i // 100:03d}.slice")
        if i % 100 == 0:
            write(os.path.join(slice_dir, "cpu.stat"),
                  "usage_usec 100\nuser_usec 60\nsystem_usec 40\n")
        d = os.path.join(slice_dir, f"g{i:05d}.scope")
        write(os.path.join(d, "cgroup.events"), "populated 1\nfrozen 0\n")
        write(os.path.join(d, "cpu.stat"),
              f"usage_usec {i}\nuser_usec {i}\nsystem_usec 0\nnr_periods 0\nnr_throttled 0\n"
              "throttled_usec 0\n")
        for name in ("memory.current", "memory.peak", "memory.swap.current", "pids.current"):
            write(os.path.join(d, name), f"{4096 + i}\n")
        write(os.path.join(d, "io.stat"), "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0\n")
        for name in ("cpu.pressure", "memory.pressure", "io.pressure"):
            write(os.path.join(d, name), pressure)
    return {"ZORVIK_SYSTEM_STATS_CGROUP_PATH": top}


# name: (option, builder, floor size, sizes)
DIMENSIONS = {
    "processes": ("--activity-processes", build_processes, 0, (1000, 4000, 16000)),
    "passwd": ("--activity-processes", build_passwd, 10, (1000, 10000, 100000)),
    "cpus": ("--activity-resources", build_cpus, 1, (64, 512, 4096)),
    "cpus-floor": ("cpus_floor", build_cpus, 1, (64, 512, 4096)),
    "interfaces": ("--activity-resources", build_interfaces, 0, (100, 1000, 10000)),
    "disks": ("--activity-resources", build_disks, 0, (100, 1000, 4000)),
    "mounts": ("--activity-storage", build_mounts, 0, (1000, 5000, 20000)),
    "mounts-fixture": ("--activity-storage", build_mounts_fixture, 0, (1000, 5000, 20000)),
    "mounts-floor": ("storage_floor", build_mounts, 0, (1000, 5000, 20000)),
    "drm-clients": ("--activity-gpus", build_drm_clients, 0, (1200, 4000, 12000)),
    "gpus": ("--activity-gpus", build_gpus, 1, (4, 16, 64)),
    "hwmon": ("--activity-thermals", build_hwmon, 0, (100, 1000, 10000)),
    "power": ("--activity-process-power", build_power, 0, (4, 64, 512)),
    "cgroups": ("--activity-cgroups", build_cgroups, 0, (2000, 6000, 20000)),
}


def run(argv, env, outputs_to=None):
    """Seconds one run takes; its standard output goes to outputs_to or nowhere."""
    out = open(outputs_to, "wb") if outputs_to else subprocess.DEVNULL
    start = time.perf_counter()
    result = subprocess.run(argv, env=env, stdout=out, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if outputs_to:
        out.close()
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} exited with {result.returncode}")
    return elapsed


def measure(binary, option, env, prefix, runs, callgrind):
    if option == "storage_floor":  # on the same mount table
        binary = os.path.join(WORK, option)
        option = [os.path.join(env["ZORVIK_SYSTEM_STATS_PROC_PATH"], "mounts"),
                  env["ZORVIK_SYSTEM_STATS_ROOT_PATH"]]
    elif option == "cpus_floor":  # on the same sys tree
        binary = os.path.join(WORK, option)
        option = [env["ZORVIK_SYSTEM_STATS_SYS_PATH"]]
    else:
        option = [option]
    argv = prefix + [binary, *option]
    run(argv, env)  # warm the page cache
    seconds = statistics.median(run(argv, env) for _ in range(runs))
    report = os.path.join(WORK, "out", "time")
    if os.path.exists(report):
        os.remove(report)  # it may belong to another user
    run(prefix + ["/usr/bin/time", "-f", "%M", "-o", report, binary, *option], env)
    with open(report) as f:
        rss = int(f.read().split()[-1])
    instructions = None
    if callgrind:
        out = os.path.join(WORK, "out", "callgrind")
        # valgrind hands LD_PRELOAD on to the program it runs.
        cg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        run(prefix + cg + [binary, *option], env)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    instructions = int(line.split()[1])
        os.remove(out)
    return seconds, instructions, rss


def growth(previous, current):
    (n0, c0), (n1, c1) = previous, current
    if c0 is None or c1 is None or c0 <= 0 or c1 <= 0:
        return "-"
    return f"{math.log(c1 / c0) / math.log(n1 / n0):.2f}"


def main():
    global WORK
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/vantrel"))
    parser.add_argument("--only", default="")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.path.exists(binary):
        subprocess.run(["cmake", "--preset", "release"], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "vantrel"],
                       cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    callgrind = not args.no_callgrind and shutil.which("valgrind") is not None
    chosen = [d for d in args.only.split(",") if d] or list(DIMENSIONS)

    WORK = tempfile.mkdtemp(prefix="vantrel-scale-")
    os.chmod(WORK, 0o755)
    os.makedirs(os.path.join(WORK, "out"))
    os.chmod(os.path.join(WORK, "out"), 0o777)
    try:
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", os.path.join(WORK, "statvfs_ids.so"),
                        os.path.join(REPO, "bench/statvfs_ids.c"), "-ldl"], check=True)
        for floor in ("storage_floor", "cpus_floor"):
            subprocess.run(["cc", "-O2", "-o", os.path.join(WORK, floor),
                            os.path.join(REPO, f"bench/{floor}.c")], check=True)
        print(f"binary: {binary}")
        print("cost = figure less the floor machine's; growth = k of n^k between sizes")
        print(f"{'dimension':<15}{'n':>8}{'time ms':>10}{'instr':>14}{'rss KiB':>9}"
              f"{'cost ms':>9}{'cost instr':>13}{'growth t':>9}{'growth i':>9}")
        for name in chosen:
            option, builder, floor_size, sizes = DIMENSIONS[name]
            prefix = []
            if name == "power" and os.geteuid() == 0:
                prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            floor = None
            previous = None
            for n in (floor_size,) + sizes:
                root = os.path.join(WORK, "machine")
                os.makedirs(root)
                os.chmod(root, 0o755)
                env = {
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "ZORVIK_SYSTEM_STATS_PROC_PATH": os.path.join(root, "proc"),
                    "ZORVIK_SYSTEM_STATS_SYS_PATH": os.path.join(root, "sys"),
                    "ZORVIK_SYSTEM_STATS_PASSWD_PATH": os.path.join(root, "passwd"),
                    "ZORVIK_SYSTEM_STATS_ROOT_PATH": root,
                    "ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH": os.path.join(root, "udev"),
                }
                env.update(builder(root, n))
                seconds, instructions, rss = measure(binary, option, env, prefix, args.runs,
                                                     callgrind)
                shutil.rmtree(root)
                if floor is None:
                    floor = (seconds, instructions)
                    print(f"{name:<15}{n:>8}{seconds * 1e3:>10.2f}{instructions or 0:>14}"
                          f"{rss:>9}{'(floor)':>9}")
                    continue
                cost_s = seconds - floor[0]
                cost_i = instructions - floor[1] if instructions is not None else None
                gt = growth(previous[0], (n, cost_s)) if previous else "-"
                gi = growth(previous[1], (n, cost_i)) if previous else "-"
                print(f"{name:<15}{n:>8}{seconds * 1e3:>10.2f}{instructions or 0:>14}{rss:>9}"
                      f"{cost_s * 1e3:>9.2f}{cost_i or 0:>13}{gt:>9}{gi:>9}", flush=True)
                previous = ((n, cost_s), (n, cost_i))
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
