#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What one scrape of the Prometheus exporter costs, beside node_exporter's.

Brings the machine to --processes processes with sleeping children, starts
the exporter on a free port of 127.0.0.1 (and node_exporter, when it is
installed, likewise), scrapes each --scrapes times after a few warm-up
scrapes, and prints per scrape: the CPU time of the exporter's own process,
that of its vantrel reader (a process of its own, so not part of the first),
the wall time, and the resident memory of each server (now and at its
peak). CPU times come from the processes' stat files (clock ticks), so
the count of scrapes makes the resolution.

Usage: bench/exporter_cost.py [--binary build/release/vantrel]
           [--processes 1200] [--scrapes 200] [--collect KINDS]
           [--node-exporter prometheus-node-exporter]
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
EXPORTER = os.path.join(HERE, os.pardir, "examples", "vantrel_exporter.py")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as file:
                    if int(file.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(name))
            except OSError:
                pass
    return found


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return len(response.read())


def wait_for(url, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return scrape(url)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def measure(name, pid, url, scrapes, reader=None):
    for _ in range(5):
        size = scrape(url)
    own, readers = cpu_seconds(pid), cpu_seconds(reader) if reader else 0.0
    started = time.monotonic()
    for _ in range(scrapes):
        scrape(url)
    wall = time.monotonic() - started
    own = cpu_seconds(pid) - own
    readers = (cpu_seconds(reader) - readers) if reader else None
    rss, peak = memory_kib(pid)
    print("%-28s %9.2f %9s %9.2f %9.1f %9.1f %9d" % (
        name, own / scrapes * 1000, "-" if readers is None else "%.2f" % (readers / scrapes * 1000),
        wall / scrapes * 1000, rss / 1024, peak / 1024, size))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(HERE, os.pardir, "build", "release",
                                                         "vantrel"))
    parser.add_argument("--processes", type=int, default=1200)
    parser.add_argument("--scrapes", type=int, default=200)
    parser.add_argument("--collect", action="append", default=None,
                        help="kinds for one exporter run (repeat for more runs; default: the "
                             "exporter's default, and the same with processes)")
    parser.add_argument("--node-exporter", default="prometheus-node-exporter")
    args = parser.parse_args()
    runs = args.collect or ["resources,gpus,thermals,storage,system",
                            "resources,gpus,thermals,storage,system,processes"]

    sleepers = []
    servers = []
    try:
        while process_count() < args.processes:
            sleepers.append(subprocess.Popen(["sleep", "3600"]))
        print("processes: %d; %d scrapes each after 5 to warm up; figures per scrape"
              % (process_count(), args.scrapes))
        print("%-28s %9s %9s %9s %9s %9s %9s" % ("server", "own ms", "reader ms", "wall ms",
                                                 "RSS MiB", "peak MiB", "bytes"))
        for kinds in runs:
            exporter = subprocess.Popen(
                [sys.executable, EXPORTER, "--binary", os.path.abspath(args.binary),
                 "--listen", "127.0.0.1:0", "--collect", kinds],
                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            servers.append(exporter)
            line = exporter.stderr.readline().decode()
            port = int(re.search(r":(\d+)/metrics", line).group(1))
            url = "http://127.0.0.1:%d/metrics" % port
            wait_for(url)
            readers = children(exporter.pid)
            measure("exporter " + kinds.replace("resources,gpus,thermals,storage,system", "default"),
                    exporter.pid, url, args.scrapes, readers[0] if readers else None)
            exporter.terminate()
            exporter.wait(timeout=30)
        node = shutil.which(args.node_exporter)
        if node:
            port = free_port()
            process = subprocess.Popen([node, "--web.listen-address=127.0.0.1:%d" % port],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            servers.append(process)
            url = "http://127.0.0.1:%d/metrics" % port
            wait_for(url)
            measure("node_exporter (defaults)", process.pid, url, args.scrapes)
        else:
            print("%s is not installed: no comparison" % args.node_exporter)
    finally:
        for process in servers + sleepers:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
