#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the Python frontends cost on the package, beside the scripts of an
earlier revision, side by side in one run.

  bar       the status-bar module at its default items and interval, the
            package's and the earlier one running at the same time: CPU
            time of the module and its reader per minute over --seconds
            after --warm-up seconds (the scheduler's statistics), and over the
            whole run with the start (from wait4 once each has ended); in
            --rounds rounds that take turns to start which one first
  exporter  both exporters serving at once, scraped in turn --scrapes
            times after a few warm-up scrapes: CPU time of each server
            and its reader per scrape (from their stat files)
  import    `python3 -X importtime -c 'import vantrel.protocol'`: the
            cumulative import time of vantrel.protocol, the median of
            --imports runs

The earlier scripts (examples/vantrel_bar.py, vantrel_exporter.py and the
monitor.py they import) are taken from git at --base (default: the commit
before the package came, `git merge-base main HEAD` when main has no
package yet, else main~). Ratios above 1 mean the package costs more.

Usage: bench/frontends_cost.py [--binary build/release/vantrel] [--base REV]
           [--seconds 60] [--warm-up 5] [--rounds 2] [--scrapes 300] [--imports 20]
           [--only bar,exporter,import]
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from exporter_cost import children, cpu_seconds

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, os.pardir))
PACKAGE = os.path.join(SOURCE, "python")
# The package's frontends as their commands run them.
RUNNER = "import sys; sys.path.insert(0, %r); from vantrel.%s import main; sys.exit(main())"


def git(*args):
    return subprocess.run(["git", "-C", SOURCE] + list(args), check=True, capture_output=True,
                          text=True).stdout


def base_revision(given):
    if given:
        return given
    for candidate in ("main", "main~"):
        try:
            git("cat-file", "-e", candidate + ":examples/monitor.py")
            if "vantrel/protocol.py" not in git("ls-tree", "-r", "--name-only", candidate):
                return candidate
        except subprocess.CalledProcessError:
            continue
    raise SystemExit("no earlier revision with the scripts: give --base")


def earlier_scripts(revision, directory):
    for name in ("monitor.py", "vantrel_bar.py", "vantrel_exporter.py"):
        with open(os.path.join(directory, name), "w") as file:
            file.write(git("show", "%s:examples/%s" % (revision, name)))
    return directory


def ended_cpu(process):
    """Ends a module (SIGTERM: it closes its readers and waits for them) and
    returns the CPU seconds of it and its readers."""
    process.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_utime + usage.ru_stime


def precise_cpu(pid):
    """CPU seconds so far of a process's threads, to the nanosecond (the
    scheduler's statistics; the stat files count in clock ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as file:
            total += int(file.read().split()[0])
    return total / 1e9


def running_cpu(pid):
    """CPU seconds so far of a module and its readers."""
    return precise_cpu(pid) + sum(precise_cpu(child) for child in children(pid))


def bar_round(commands, order, args, env):
    """({name: CPU seconds running}, {name: CPU seconds of the whole run})."""
    # Started one after the other: the first pays for loading files the
    # other then finds in memory, so the rounds take turns to be first.
    processes = {}
    for name in order:
        processes[name] = subprocess.Popen(commands[name], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, env=env)
        time.sleep(1)
    try:
        # The steady state, after the start (imports, the first snapshots).
        time.sleep(args.warm_up)
        before = {name: running_cpu(process.pid) for name, process in processes.items()}
        time.sleep(args.seconds)
        steady = {name: running_cpu(process.pid) - before[name]
                  for name, process in processes.items()}
    finally:
        whole = {name: ended_cpu(process) for name, process in processes.items()}
    return steady, whole


def bench_bar(args, old_dir, env):
    commands = {
        "package": [sys.executable, "-c", RUNNER % (PACKAGE, "bar"), "--binary", args.binary],
        "earlier": [sys.executable, os.path.join(old_dir, "vantrel_bar.py"), "--binary",
                    args.binary],
    }
    steady, whole = {"earlier": 0.0, "package": 0.0}, {"earlier": 0.0, "package": 0.0}
    for number in range(args.rounds):
        order = ("earlier", "package") if number % 2 == 0 else ("package", "earlier")
        running, started = bar_round(commands, order, args, env)
        for name in steady:
            steady[name] += running[name]
            whole[name] += started[name]
        print("bar round %d (%s first): running ratio %.3f, whole run %.3f" % (
            number + 1, order[0], running["package"] / running["earlier"],
            started["package"] / started["earlier"]))
    seconds = args.seconds * args.rounds
    print("bar, default items and interval, side by side (module + reader), CPU per minute "
          "over %d rounds:" % args.rounds)
    print("  %-8s %10s %24s" % ("", "running", "whole run with start"))
    for name in ("earlier", "package"):
        print("  %-8s %7.1f ms %21.1f ms" % (
            name, steady[name] / seconds * 60000,
            whole[name] / (seconds + args.rounds * (args.warm_up + 1)) * 60000))
    print("  ratio    %10.3f %24.3f" % (steady["package"] / steady["earlier"],
                                        whole["package"] / whole["earlier"]))


def start_exporter(command, env):
    process = subprocess.Popen(command + ["--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env)
    line = process.stderr.readline().decode()
    port = int(re.search(r":(\d+)/metrics", line).group(1))
    return process, "http://127.0.0.1:%d/metrics" % port


def scrape(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.read()


def bench_exporter(args, old_dir, env):
    commands = {
        "package": [sys.executable, "-c", RUNNER % (PACKAGE, "exporter"), "--binary",
                    args.binary],
        "earlier": [sys.executable, os.path.join(old_dir, "vantrel_exporter.py"), "--binary",
                    args.binary],
    }
    servers = {}
    try:
        for name, command in commands.items():
            servers[name] = start_exporter(command, env)
        pages = {}
        for _ in range(5):
            for name, (_, url) in servers.items():
                pages[name] = scrape(url)
        start = {name: [cpu_seconds(p.pid)] + [cpu_seconds(c) for c in children(p.pid)]
                 for name, (p, _) in servers.items()}
        orders = (("package", "earlier"), ("earlier", "package"))
        for number in range(args.scrapes):
            # Each goes first in every other pair of scrapes.
            for name in orders[number % 2]:
                scrape(servers[name][1])
        spent = {}
        for name, (process, _) in servers.items():
            now = [cpu_seconds(process.pid)] + [cpu_seconds(c) for c in children(process.pid)]
            spent[name] = [b - a for a, b in zip(start[name], now)]
    finally:
        for process, _ in servers.values():
            process.kill()
            process.wait()
            process.stderr.close()
    print("exporter, default kinds, %d scrapes each, in turns (server + reader):" % args.scrapes)
    for name in ("earlier", "package"):
        own, readers = spent[name][0], sum(spent[name][1:])
        print("  %-8s %7.3f ms own %7.3f ms reader %7.3f ms in all per scrape, page %d bytes"
              % (name, own / args.scrapes * 1000, readers / args.scrapes * 1000,
                 (own + readers) / args.scrapes * 1000, len(pages[name])))
    print("  ratio    %7.3f own %17.3f in all" % (
        spent["package"][0] / spent["earlier"][0], sum(spent["package"]) / sum(spent["earlier"])))


def bench_import(args):
    times = []
    env = dict(os.environ, PYTHONPATH=PACKAGE, PYTHONDONTWRITEBYTECODE="1")
    for _ in range(args.imports):
        result = subprocess.run([sys.executable, "-X", "importtime", "-c",
                                 "import vantrel.protocol"], capture_output=True, text=True,
                                env=env, check=True)
        for line in result.stderr.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2] == "vantrel.protocol":
                times.append(int(fields[1]))
    print("import vantrel.protocol (-X importtime, cumulative, %d runs): median %.1f ms, "
          "largest %.1f ms" % (len(times), statistics.median(times) / 1000, max(times) / 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(SOURCE, "build", "release", "vantrel"))
    parser.add_argument("--base", default=None)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--warm-up", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--scrapes", type=int, default=300)
    parser.add_argument("--imports", type=int, default=20)
    parser.add_argument("--only", default="bar,exporter,import")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    only = args.only.split(",")
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    with tempfile.TemporaryDirectory(prefix="vantrel-earlier-") as directory:
        revision = base_revision(args.base)
        print("earlier scripts from %s (%s)" % (revision, git("rev-parse", "--short",
                                                              revision).strip()))
        earlier_scripts(revision, directory)
        if "import" in only:
            bench_import(args)
        if "exporter" in only:
            bench_exporter(args, directory, env)
        if "bar" in only:
            bench_bar(args, directory, env)


if __name__ == "__main__":
    main()
