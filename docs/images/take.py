#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Takes the README's pictures again from the real programs.

    docs/images/take.py [--build build/release] [--only top|bar]

The build is installed into a temporary prefix with `cmake --install`, and
the commands are run from there, as a user runs them. Both run on a made-up
machine (a temporary proc and sys tree whose counters
move on by themselves, read through the ZORVIK_SYSTEM_STATS_* settings), so
that the pictures show the same kind of figures wherever they are taken:

- top.svg: vantrel-top in a 100x30 tmux window after half a minute, captured
  with its colours (tmux capture-pane -e) and drawn as an SVG by this script;
- bar.png: the bar module in waybar, as the README's snippet configures it,
  inside a headless sway, through grim.

Needs tmux for the first; waybar, sway and grim (Debian packages of those
names) for the second. Only the standard library is used. As root the
compositor and the bar run as nobody, as they refuse root.
"""

import argparse
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
NOBODY = 65534
CPUS = 12
PROCESSES = (("firefox", 1000, 0.9, 412000), ("cc1plus", 1000, 1.2, 198000),
             ("cc1plus", 1000, 1.1, 176000), ("make", 1000, 0.02, 9000),
             ("Xorg", 0, 0.3, 88000), ("pipewire", 1000, 0.1, 21000),
             ("gnome-shell", 1000, 0.5, 301000), ("sshd", 0, 0.0, 8000),
             ("systemd", 0, 0.0, 12000), ("python3", 1000, 0.2, 64000),
             ("emacs", 1000, 0.1, 143000), ("journald", 0, 0.02, 30000),
             ("dbus-daemon", 101, 0.01, 5000), ("thunderbird", 1000, 0.2, 356000),
             ("cargo", 1000, 0.3, 120000), ("rustc", 1000, 2.4, 540000))
FIRST_PID = 4100


class Machine:
    """A fixture machine whose counters advance every `step` seconds."""

    def __init__(self, root, step=0.25):
        self.root = root
        self.step = step
        self.random = random.Random(28)
        self.uptime = 86400 * 3 + 4321.0
        self.start = self.uptime
        self.cpu = [[0, 0] for _ in range(CPUS)]  # busy, idle ticks
        self.net = [10 ** 9, 10 ** 8]
        self.disk = [10 ** 7, 10 ** 7]
        self.ticks = [0] * len(PROCESSES)
        self.engines = [0, 0, 0]
        self.stopped = threading.Event()
        self.write_static()
        self.advance()

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "w") as file:
            file.write(text)
        os.replace(path + ".new", path)  # a reader never sees half a file

    def write_static(self):
        self.write("passwd", "root:x:0:0::/root:/bin/sh\nmessagebus:x:101:101::/:/bin/false\n"
                   "ada:x:1000:1000::/home/ada:/bin/sh\n")
        self.write("proc/loadavg", "1.50 1.20 0.90 3/400 4242\n")
        self.write("proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\t"
                   "Mask\tMTU\tWindow\tIRTT\neth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t"
                   "00000000\t0\t0\t0\n")
        self.write("sys/class/net/eth0/operstate", "up\n")
        self.write("sys/class/net/eth0/device/uevent", "")
        self.write("sys/class/block/nvme0n1/dev", "259:0\n")
        self.write("sys/class/block/nvme0n1/device/uevent", "")
        hwmon = "sys/class/hwmon/hwmon1/"
        self.write(hwmon + "name", "coretemp\n")
        self.write(hwmon + "temp1_label", "Package id 0\n")
        device = "sys/devices/pci0000:00/0000:03:00.0/"
        self.write(device + "vendor", "0x1002\n")
        self.write(device + "device", "0x73bf\n")
        self.write(device + "product_name", "Radeon RX 6800\n")
        os.makedirs(os.path.join(self.root, "sys/bus/pci/drivers/amdgpu"), exist_ok=True)
        for link, target in ((device + "driver", "../../../bus/pci/drivers/amdgpu"),
                             ("sys/class/drm/card0/device", "../../../devices/pci0000:00/0000:03:00.0")):
            path = os.path.join(self.root, link)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.lexists(path):
                os.symlink(target, path)
        for index, pid in enumerate((FIRST_PID, FIRST_PID + 6)):
            path = os.path.join(self.root, "proc/%d/fd/5" % pid)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.lexists(path):
                os.symlink("/dev/dri/renderD128", path)

    def advance(self):
        self.uptime += self.step
        # The load swells and ebbs every 19 s, at its height when the
        # picture of the live view is taken, half a minute in.
        wave = 0.5 + 0.4 * math.cos((self.uptime - self.start - 30) / 3)
        ticks = int(100 * self.step)
        lines, total_busy, total_idle = [], 0, 0
        for number, counters in enumerate(self.cpu):
            share = max(0.0, min(1.0, wave * (0.3 + 0.7 * ((number * 5) % CPUS) / CPUS)
                                 + self.random.uniform(-0.1, 0.1)))
            busy = int(ticks * share + self.random.random())
            counters[0] += busy
            counters[1] += ticks - busy
            total_busy += counters[0]
            total_idle += counters[1]
            lines.append("cpu%d %d 0 0 %d 0 0 0 0 0 0" % (number, counters[0], counters[1]))
        self.write("proc/stat", "\n".join(["cpu  %d 0 0 %d 0 0 0 0 0 0" % (total_busy, total_idle)]
                                          + lines + ["intr 1", "ctxt 1", "btime 1", ""]))
        self.write("proc/uptime", "%.2f 1000.00\n" % self.uptime)
        self.write("proc/meminfo", "MemTotal: 32594000 kB\nMemFree: 9000000 kB\nMemAvailable: "
                   "%d kB\nCached: 7000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"
                   % int(5200000 - 600000 * wave))  # past the bar's warning
        self.net[0] += int(self.step * 2_400_000 * wave * self.random.uniform(0.5, 1.5))
        self.net[1] += int(self.step * 180_000 * self.random.uniform(0.2, 1.8))
        self.write("proc/net/dev", "Inter-|   Receive |  Transmit\n face |bytes packets errs drop "
                   "fifo frame compressed multicast|bytes packets errs drop fifo colls carrier "
                   "compressed\n  eth0: %d 10 0 0 0 0 0 0 %d 10 0 0 0 0 0 0\n" % tuple(self.net))
        self.disk[0] += int(self.step * 2 * 4096 * self.random.uniform(0, 1))
        self.disk[1] += int(self.step * 2 * 30000 * max(0.0, math.sin(self.uptime / 2)))  # bursts
        self.write("sys/class/block/nvme0n1/stat", "100 0 %d 50 200 0 %d 80 0 120 130 0 0 0 0 0 0\n"
                   % tuple(self.disk))
        self.write("sys/class/hwmon/hwmon1/temp1_input", "%d\n" % (52000 + 20000 * wave))
        self.write("sys/devices/pci0000:00/0000:03:00.0/gpu_busy_percent", "%d\n" % (30 + 40 * wave))
        for index, (command, uid, load, resident) in enumerate(PROCESSES):
            self.ticks[index] += int(ticks * load * wave * self.random.uniform(0.6, 1.4))
            pid = FIRST_PID + index
            after = ["S", "1", str(pid), str(pid), "0", "-1", "4194304"] + ["0"] * 4 + [
                str(self.ticks[index]), "0", "0", "0", "20", "0", "1", "0", str(1000 + index),
                "1000000", str(resident // 4)] + ["0"] * 20
            self.write("proc/%d/stat" % pid, "%d (%s) %s\n" % (pid, command, " ".join(after)))
            self.write("proc/%d/status" % pid, "Name:\t%s\nUid:\t%d\t%d\t%d\t%d\n"
                       % ((command,) + (uid,) * 4))
        self.engines[0] += int(self.step * 1e9 * 0.5 * wave)
        self.engines[1] += int(self.step * 1e9 * 0.2)
        self.engines[2] += int(self.step * 1e9 * 0.1 * wave)
        for pid, client, engines in ((FIRST_PID, 7, {"gfx": self.engines[0], "compute": self.engines[1]}),
                                     (FIRST_PID + 6, 8, {"gfx": self.engines[2]})):
            lines = ["drm-driver:\tamdgpu", "drm-client-id:\t%d" % client,
                     "drm-pdev:\t0000:03:00.0"]
            lines += ["drm-engine-%s:\t%d ns" % item for item in engines.items()]
            self.write("proc/%d/fdinfo/5" % pid, "\n".join(lines) + "\n")

    def run(self):
        while not self.stopped.wait(self.step):
            self.advance()

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVIK_SYSTEM_STATS_")}
        env.update({
            "ZORVIK_SYSTEM_STATS_PROC_PATH": os.path.join(self.root, "proc"),
            "ZORVIK_SYSTEM_STATS_SYS_PATH": os.path.join(self.root, "sys"),
            "ZORVIK_SYSTEM_STATS_PASSWD_PATH": os.path.join(self.root, "passwd"),
            "ZORVIK_SYSTEM_STATS_ROOT_PATH": self.root,
            "ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH": os.path.join(self.root, "udev"),
            "ZORVIK_SYSTEM_STATS_CLOCK_TICKS": "100",
            "ZORVIK_SYSTEM_STATS_PAGE_SIZE": "4096",
        })
        return env


# ---------------------------------------------------------------------------
# A terminal's screen, as tmux captures it with its attributes, drawn as SVG.

PALETTE = ["#1e1e1e", "#e05561", "#8cc265", "#d18f52", "#4aa5f0", "#c162de", "#42b3c2",
           "#d7dae0", "#5c6370", "#ff616e", "#a5e075", "#f0a45d", "#4dc4ff", "#de73ff",
           "#4cd1e0", "#e6e6e6"]
FOREGROUND, BACKGROUND = "#d7dae0", "#1e1e1e"
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def colour_256(number):
    if number < 16:
        return PALETTE[number]
    if number >= 232:
        level = 8 + 10 * (number - 232)
        return "#%02x%02x%02x" % (level, level, level)
    number -= 16
    steps = [0, 95, 135, 175, 215, 255]
    return "#%02x%02x%02x" % (steps[number // 36], steps[number // 6 % 6], steps[number % 6])


def cells_of(line):
    """[(character, style)] of one captured line; a style is (foreground,
    background, bold, dim)."""
    style = {"fg": None, "bg": None, "bold": False, "dim": False, "reverse": False}
    cells, at = [], 0
    for match in list(SGR.finditer(line)) + [None]:
        end = match.start() if match else len(line)
        for character in line[at:end]:
            fg, bg = style["fg"] or FOREGROUND, style["bg"] or BACKGROUND
            if style["reverse"]:
                fg, bg = bg, fg
            cells.append((character, (fg, bg, style["bold"], style["dim"])))
        if match is None:
            break
        at = match.end()
        codes = [int(code) if code else 0 for code in match.group(1).split(";")]
        index = 0
        while index < len(codes):
            code = codes[index]
            if code == 0:
                style = {"fg": None, "bg": None, "bold": False, "dim": False, "reverse": False}
            elif code in (1, 2, 7):
                style[{1: "bold", 2: "dim", 7: "reverse"}[code]] = True
            elif code == 22:
                style["bold"] = style["dim"] = False
            elif code == 27:
                style["reverse"] = False
            elif 30 <= code <= 37 or 90 <= code <= 97:
                style["fg"] = PALETTE[code - 30 if code < 90 else code - 82]
            elif 40 <= code <= 47 or 100 <= code <= 107:
                style["bg"] = PALETTE[code - 40 if code < 100 else code - 92]
            elif code in (39, 49):
                style["fg" if code == 39 else "bg"] = None
            elif code in (38, 48) and index + 2 < len(codes) and codes[index + 1] == 5:
                style["fg" if code == 38 else "bg"] = colour_256(codes[index + 2])
                index += 2
            elif code in (38, 48) and index + 4 < len(codes) and codes[index + 1] == 2:
                style["fg" if code == 38 else "bg"] = "#%02x%02x%02x" % tuple(codes[index + 2:index + 5])
                index += 4
            index += 1
    return cells


def screen_svg(text, columns, rows, title):
    """An SVG picture of a captured screen: a window with a title bar."""
    cell_width, cell_height, size, top = 8.4, 18, 14, 28
    width, height = columns * cell_width + 20, rows * cell_height + top + 12
    parts = ['<!-- SPDX-License-Identifier: MIT -->',
             '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d">' % (width, height, width, height),
             '<rect width="100%%" height="100%%" rx="8" fill="%s"/>' % BACKGROUND,
             '<rect width="100%%" height="%d" rx="8" fill="#2c2f36"/>' % (top - 6),
             '<text x="%d" y="16" fill="#9da5b4" font-family="DejaVu Sans, sans-serif" '
             'font-size="12" text-anchor="middle">%s</text>' % (width / 2, escape(title)),
             '<g font-family="DejaVu Sans Mono, Menlo, Consolas, monospace" font-size="%d" '
             'xml:space="preserve">' % size]
    for row, line in enumerate(text.split("\n")[:rows]):
        cells = cells_of(line)[:columns]
        y = top + row * cell_height
        column = 0
        while column < len(cells):
            style = cells[column][1]
            end = column
            while end < len(cells) and cells[end][1] == style:
                end += 1
            run = "".join(character for character, _ in cells[column:end])
            fg, bg, bold, dim = style
            x = 10 + column * cell_width
            if bg != BACKGROUND:
                parts.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
                             % (x, y, (end - column) * cell_width, cell_height, bg))
            if run.strip():
                parts.append('<text x="%.1f" y="%d" fill="%s"%s%s textLength="%.1f" '
                             'lengthAdjust="spacingAndGlyphs">%s</text>' % (
                                 x, y + 14, fg, ' font-weight="bold"' if bold else "",
                                 ' opacity="0.6"' if dim else "", (end - column) * cell_width,
                                 escape(run)))
            column = end
    parts += ["</g>", "</svg>"]
    return "\n".join(parts) + "\n"


def take_top(prefix, machine, out, columns=100, rows=30, seconds=30):
    session = "vantrel-images-%d" % os.getpid()
    env = dict(machine.environment(), TERM="xterm-256color", LC_ALL="C.UTF-8")
    env.pop("NO_COLOR", None)
    env.pop("TMUX", None)
    command = "%s/bin/vantrel-top --no-power --interval 0.5; sleep 600" % prefix
    subprocess.run(["tmux", "-L", session, "new-session", "-d", "-s", session, "-x", str(columns),
                    "-y", str(rows), command], check=True, env=env)
    try:
        time.sleep(seconds)
        shot = subprocess.run(["tmux", "-L", session, "capture-pane", "-p", "-e", "-t", session],
                              check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run(["tmux", "-L", session, "kill-server"], capture_output=True)
    with open(os.path.join(out, "top.svg"), "w") as file:
        file.write(screen_svg(shot, columns, rows, "vantrel-top"))
    print("wrote", os.path.join(out, "top.svg"))


# ---------------------------------------------------------------------------
# The bar: waybar in a headless sway, with the README's snippet.


def readme_snippet(heading, language):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("\n### %s\n" % heading):]
    return re.search(r"```%s\n(.*?)```" % language, section, re.S).group(1)


def as_bar_user(command):
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command


def take_bar(prefix, machine, out, work, seconds=12):
    for program in ("waybar", "sway", "grim"):
        if not shutil.which(program):
            sys.exit("take.py: %s is not installed (apt-get install waybar sway grim)" % program)
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    if os.geteuid() == 0:
        os.chown(runtime, NOBODY, NOBODY)
    env = machine.environment()
    env.update({"XDG_RUNTIME_DIR": runtime, "HOME": runtime, "WLR_BACKENDS": "headless",
                "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"})
    files = {}
    for name, text in (("sway.conf", "output * resolution 900x200 bg #3b4252 solid_color\n"),
                       ("waybar.json", json.dumps({
                           "layer": "top", "position": "top", "height": 26,
                           "modules-left": ["sway/workspaces"], "modules-right": ["custom/vantrel"],
                           "custom/vantrel": json.loads("{%s}" % readme_snippet("waybar", "json")
                                                        )["custom/vantrel"]})),
                       ("style.css", readme_snippet("waybar", "css") +
                        "* { font-family: 'DejaVu Sans'; font-size: 13px; }\n"
                        "window#waybar { background: #2e3440; color: #eceff4; }\n"
                        "#custom-vantrel { padding: 0 10px; }\n")):
        files[name] = os.path.join(work, name)
        with open(files[name], "w") as file:
            file.write(text.replace("/usr/local/", prefix + "/"))
        os.chmod(files[name], 0o644)
    logs = open(os.path.join(work, "log"), "w")
    started = []
    try:
        started.append(subprocess.Popen(as_bar_user(["sway", "-c", files["sway.conf"]]),
                                        env=env, stdout=logs, stderr=logs))
        deadline = time.monotonic() + 15
        sockets = []
        while time.monotonic() < deadline and not sockets:
            time.sleep(0.1)
            sockets = [name for name in os.listdir(runtime)
                       if name.startswith("wayland-") and not name.endswith(".lock")]
        if not sockets:
            sys.exit("take.py: sway did not start (see %s)" % logs.name)
        env["WAYLAND_DISPLAY"] = sockets[0]
        started.append(subprocess.Popen(as_bar_user(["waybar", "-c", files["waybar.json"], "-s",
                                                     files["style.css"]]),
                                        env=env, stdout=logs, stderr=logs))
        time.sleep(seconds)
        shot = subprocess.run(as_bar_user(["grim", "-g", "380,0 520x26", "-"]), env=env,
                              capture_output=True, timeout=30, check=True).stdout
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        logs.close()
    with open(os.path.join(out, "bar.png"), "wb") as file:
        file.write(shot)
    print("wrote", os.path.join(out, "bar.png"))


def main():
    parser = argparse.ArgumentParser(description="Take the README's pictures again.")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"),
                        help="the build tree to install and take the pictures of")
    parser.add_argument("--out", default=HERE)
    parser.add_argument("--only", choices=("top", "bar"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vantrel-images-")
    os.chmod(work, 0o755)  # the bar's user reads the machine and runs the prefix
    try:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", os.path.abspath(args.build), "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        machine = Machine(os.path.join(work, "machine"))
        os.chmod(machine.root, 0o755)
        thread = threading.Thread(target=machine.run, daemon=True)
        thread.start()
        if args.only in (None, "top"):
            take_top(prefix, machine, args.out)
        if args.only in (None, "bar"):
            take_bar(prefix, machine, args.out, work)
        machine.stopped.set()
        thread.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
