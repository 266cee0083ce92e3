#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The steady-state cost of a "sensors" request in a long-lived activity
reader, against a C floor (bench/sensors_floor.c) that makes the same system
calls, side by side in one run.

The fixture is a generated sys tree laid out as the kernel lays out hwmon and
the power-supply class: five chips with 60 readings in all (coretemp, a board
chip with voltages, fans, temperatures and fan duties, an NVMe drive, the ACPI
zone, and an awake amdgpu whose power comes from "_average"), most with
limits beside them, and three power supplies (an energy battery, a charge
battery, mains). A fixture is not a kernel file system, so the reader opens,
reads and closes every file at every request, as the floor does: per
request the uptime file, both class directories, one readlink per class
entry and every value file. The tree has no DRM class, so the GPU wake
policy has no GPU to decide on and costs nothing per request.

Per-request cost = (time of N requests - time of 1 request) / (N - 1), so the
start-up and the first request (which finds the chips and reads their labels)
drop out; rounds alternate between the two and the medians are compared
(target: at most 1.15). The system calls per steady-state request, from
strace -c -f counted the same way, are printed for both.

  bench/sensors.py [--requests 2000] [--rounds 9] [--binary build/release/vantrel]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timed_runs  # noqa: E402


def chips():
    """(device, class entry, {file: content}) of each chip."""
    coretemp = {"name": "coretemp"}
    for i in range(1, 18):
        coretemp[f"temp{i}_input"] = str(40000 + i * 500)
        coretemp[f"temp{i}_label"] = "Package id 0" if i == 1 else f"Core {i - 2}"
        coretemp[f"temp{i}_max"] = "100000"
        coretemp[f"temp{i}_crit"] = "100000"
    board = {"name": "nct6799"}
    for i in range(12):
        board[f"in{i}_input"] = str(900 + 37 * i)
        board[f"in{i}_min"] = "0"
        board[f"in{i}_max"] = "2040"
        board[f"in{i}_label"] = f"in{i}"
    for i in range(1, 8):
        board[f"fan{i}_input"] = str(900 + 11 * i)
        board[f"fan{i}_min"] = "0"
        board[f"pwm{i}"] = str(100 + i)
        board[f"pwm{i}_enable"] = "5"
    for i in range(1, 7):
        board[f"temp{i}_input"] = str(30000 + 250 * i)
        board[f"temp{i}_max"] = "80000"
        board[f"temp{i}_label"] = ["SYSTIN", "CPUTIN", "AUXTIN0", "AUXTIN1", "AUXTIN2", "AUXTIN3"][i - 1]
    nvme = {"name": "nvme"}
    for i in range(1, 4):
        nvme[f"temp{i}_input"] = str(38850 + i * 1000)
        nvme[f"temp{i}_label"] = "Composite" if i == 1 else f"Sensor {i - 1}"
        nvme[f"temp{i}_min"] = "-273150"
        nvme[f"temp{i}_max"] = "81850"
        nvme[f"temp{i}_crit"] = "84850"
    acpitz = {"name": "acpitz", "temp1_input": "50000", "temp1_crit": "128000"}
    gpu = {"name": "amdgpu", "fan1_input": "1200", "fan1_max": "3300", "in0_input": "800",
           "in0_label": "vddgfx", "power1_average": "9000000", "power1_label": "PPT",
           "power1_cap": "35000000", "pwm1": "80", "freq1_input": "300000000"}
    for i, label in enumerate(["edge", "junction", "mem"], start=1):
        gpu[f"temp{i}_input"] = str(45000 + i * 1000)
        gpu[f"temp{i}_label"] = label
        gpu[f"temp{i}_crit"] = "100000"
    return [
        ("platform/coretemp.0", "hwmon4", coretemp),
        ("platform/nct6775.2592", "hwmon5", board),
        ("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "hwmon2", nvme),
        ("virtual/thermal/thermal_zone0", "hwmon1", acpitz),
        ("pci0000:00/0000:00:01.0/0000:01:00.0", "hwmon6", gpu),
    ]


ACPI = "LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/PNP0C09:00"
SUPPLIES = [
    (ACPI + "/PNP0C0A:00", "BAT0",
     {"type": "Battery", "status": "Discharging", "present": "1", "capacity": "87",
      "energy_now": "45120000", "energy_full": "51840000", "energy_full_design": "57020000",
      "power_now": "8512000", "voltage_now": "12388000", "cycle_count": "211",
      "technology": "Li-poly", "model_name": "5B10W13975"}),
    (ACPI + "/PNP0C0A:01", "BAT1",
     {"type": "Battery", "status": "Charging", "capacity": "54", "charge_now": "2430000",
      "charge_full": "4500000", "charge_full_design": "5000000", "current_now": "1200000",
      "voltage_now": "11800000"}),
    (ACPI + "/ACPI0003:00", "AC", {"type": "Mains", "online": "1"}),
]
SUPPLY_NUMBERS = ["online", "status", "capacity", "energy_now", "energy_full",
                  "energy_full_design", "charge_now", "charge_full", "charge_full_design",
                  "power_now", "current_now", "voltage_now", "cycle_count"]


def is_value_file(name):
    base, _, suffix = name.partition("_")
    kind = base.rstrip("0123456789")
    if kind not in ("temp", "fan", "in", "curr", "power", "energy", "humidity", "pwm"):
        return False
    if kind == "pwm":
        return suffix in ("", "min", "max", "crit")
    return suffix in ("input", "average", "min", "max", "crit")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def build_fixture(root):
    """Writes the tree and returns the floor's list of steps."""
    sys_root = os.path.join(root, "sys")
    write(os.path.join(root, "proc/uptime"), "8123.45 30000.00")
    steps = ["F " + os.path.join(root, "proc/uptime"), "D " + os.path.join(sys_root, "class/hwmon")]
    reads = []
    for device, entry, files in chips():
        directory = os.path.join(sys_root, "devices", device, "hwmon", entry)
        for name, content in files.items():
            write(os.path.join(directory, name), content)
        os.symlink("../../../" + device.rsplit("/", 1)[-1], os.path.join(directory, "device"))
        link = os.path.join(sys_root, "class/hwmon", entry)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(f"../../devices/{device}/hwmon/{entry}", link)
        steps.append("L " + link)
        for name in sorted(files):
            if is_value_file(name):
                reads.append("F " + os.path.join(link, name))
    steps += reads
    steps.append("D " + os.path.join(sys_root, "class/power_supply"))
    reads = []
    for device, name, files in SUPPLIES:
        directory = os.path.join(sys_root, "devices", device, "power_supply", name)
        for file, content in files.items():
            write(os.path.join(directory, file), content)
        link = os.path.join(sys_root, "class/power_supply", name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(f"../../devices/{device}/power_supply/{name}", link)
        steps.append("L " + link)
        reads += ["F " + os.path.join(link, file) for file in SUPPLY_NUMBERS if file in files]
    return steps + reads


def per_request(run_n, run_1, n):
    return (run_n() - run_1()) / (n - 1)


def system_calls(argv, stdin_path, work):
    trace = os.path.join(work, "strace")
    with open(stdin_path) as stdin:
        subprocess.run(["strace", "-c", "-f", "-o", trace] + argv, stdin=stdin,
                       stdout=subprocess.DEVNULL, check=True)
    with open(trace) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                return int(parts[3] if len(parts) >= 5 else parts[2])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--binary", default="build/release/vantrel")
    args = parser.parse_args()
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp()
    try:
        steps = build_fixture(work)
        step_list = os.path.join(work, "steps")
        with open(step_list, "w") as f:
            f.write("\n".join(steps) + "\n")
        floor = os.path.join(work, "floor")
        subprocess.run(["cc", "-O2", "-o", floor, "bench/sensors_floor.c"], check=True)
        os.environ["ZORVIK_SYSTEM_STATS_PROC_PATH"] = os.path.join(work, "proc")
        os.environ["ZORVIK_SYSTEM_STATS_SYS_PATH"] = os.path.join(work, "sys")
        n = args.requests
        many = timed_runs.request_file(work, "sensors", n)
        one = timed_runs.request_file(work, "sensors", 1)
        reader = [binary, "--activity-reader"]
        out = subprocess.run(reader, stdin=open(one), capture_output=True, text=True).stdout
        readings = sum(1 for line in out.splitlines() if line.startswith("sensor\t"))
        supplies = sum(1 for line in out.splitlines() if line.startswith("power-supply\t"))
        reader_costs, floor_costs = [], []
        for _ in range(args.rounds):
            reader_costs.append(per_request(lambda: timed_runs.spawn(reader, many),
                                            lambda: timed_runs.spawn(reader, one), n))
            floor_costs.append(per_request(lambda: timed_runs.spawn([floor, step_list, str(n)]),
                                           lambda: timed_runs.spawn([floor, step_list, "1"]), n))
        reader_us = statistics.median(reader_costs) * 1e6
        floor_us = statistics.median(floor_costs) * 1e6
        calls = {}
        if shutil.which("strace"):
            calls["reader"] = (system_calls(reader, many, work) - system_calls(reader, one, work)) / (n - 1)
            devnull = os.devnull
            calls["floor"] = (system_calls([floor, step_list, str(n)], devnull, work) -
                              system_calls([floor, step_list, "1"], devnull, work)) / (n - 1)
        print(f"fixture: {readings} readings, {supplies} power supplies; "
              f"{n} requests per run, {args.rounds} rounds (medians)")
        print("| | us/request | system calls/request |")
        print("|---|---|---|")
        print(f"| reader | {reader_us:.1f} | {calls.get('reader', float('nan')):.1f} |")
        print(f"| C floor | {floor_us:.1f} | {calls.get('floor', float('nan')):.1f} |")
        print(f"| ratio | {reader_us / floor_us:.3f} (target: at most 1.15) | |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
