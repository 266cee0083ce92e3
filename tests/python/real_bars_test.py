# SPDX-License-Identifier: MIT
"""The status-bar module inside the real bars, each started with the
README's snippet for it (only the prefix changed to a temporary install) for
a few seconds, against a fixture machine whose memory is critical.

i3blocks runs without a display and its output is read. polybar needs an X
server (Xvfb) and waybar a Wayland compositor (sway, headless); their tests
skip when these are not installed. polybar tells in its trace log how wide
it drew the module; waybar is looked at in a screenshot (grim).

Run as every test here (support.py says how).
"""

import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import support
CMAKE, BUILD, SOURCE = support.CMAKE, support.BUILD, support.SOURCE
from fixtures import FixtureTree  # noqa: E402
from installed import install, program_free_path  # noqa: E402

NOBODY = 65534
F, D = "\u2007", "\u2012"  # the padding: figure spaces and dashes
CRITICAL = (0xff, 0x55, 0x55)


def readme_snippet(heading, language):
    """The first code block of this language after the README's heading."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("\n### %s\n" % heading):]
    match = re.search(r"```%s\n(.*?)```" % language, section, re.S)
    return match.group(1)


def stat_text(busy, idle):
    line = "%d 0 0 %d 0 0 0 0 0 0" % (busy, idle)
    return "cpu  %s\ncpu0 %s\nintr 1\n" % (line, line)


def descendants(pid):
    """{pid: start time} of every process below this one."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as file:
                    fields = file.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents.setdefault(int(fields[1]), []).append((int(name), fields[19]))
    found, queue = {}, [pid]
    while queue:
        for child, start in parents.get(queue.pop(), []):
            found[child] = start
            queue.append(child)
    return found


def alive(pid, start):
    try:
        with open("/proc/%d/stat" % pid) as file:
            fields = file.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X") and fields[19] == start


def png_rows(data):
    """The rows of an 8-bit RGB or RGBA PNG as lists of (r, g, b)."""
    width, height, depth, colour = (int.from_bytes(data[16:20], "big"),
                                    int.from_bytes(data[20:24], "big"), data[24], data[25])
    if depth != 8 or colour not in (2, 6) or data[28] != 0:
        raise ValueError("not an 8-bit non-interlaced RGB(A) PNG")
    step = 3 if colour == 2 else 4
    chunks, offset = b"", 8
    while offset < len(data):
        length = int.from_bytes(data[offset:offset + 4], "big")
        if data[offset + 4:offset + 8] == b"IDAT":
            chunks += data[offset + 8:offset + 8 + length]
        offset += 12 + length
    raw, stride, rows, previous = zlib.decompress(chunks), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up, corner = previous[x], previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                best = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))[2]
                line[x] = (line[x] + best) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return rows


class RealBarTestCase(unittest.TestCase):
    def setUp(self):
        previous = os.umask(0o022)
        self.addCleanup(os.umask, previous)
        self.prefix = install(CMAKE, BUILD)
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.tree = FixtureTree()
        self.addCleanup(self.tree.remove)
        # Memory 98 % in use (critical), the package at 50 °C (normal).
        self.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 20 kB\n")
        self.tree.write("proc/uptime", "500.00 1.00\n")
        self.tree.write("proc/stat", stat_text(100, 100))
        self.tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n")
        self.tree.write("sys/class/hwmon/hwmon0/temp1_input", "50000\n")
        self.work = tempfile.mkdtemp(prefix="vantrel-bar-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)

    def environment(self):
        env = self.tree.environment()
        for name in ("VANTREL", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SWAYSOCK"):
            env.pop(name, None)
        # The module must find the program of its prefix, not one on PATH.
        env["PATH"] = os.pathsep.join([program_free_path(self.work), "/usr/bin", "/bin"])
        return env

    def snippet(self, heading, language):
        return readme_snippet(heading, language).replace("/usr/local/", self.prefix + "/")

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def start(self, command, log=None, **options):
        """A process ended at the end of the test (with what it started)."""
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=options.pop("stdout", log or subprocess.DEVNULL),
                                   stderr=log or subprocess.DEVNULL, **options)

        def end():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.addCleanup(end)
        return process

    def assert_ends_with_its_module(self, bar):
        """Ends the bar: the module and its readers must end with it."""
        below = descendants(bar.pid)
        self.assertTrue(below, "the bar started nothing")
        bar.terminate()
        bar.wait(timeout=10)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(alive(p, s) for p, s in below.items()):
            time.sleep(0.05)
        self.assertEqual([p for p, s in below.items() if alive(p, s)], [])


class I3blocksTest(RealBarTestCase):
    def test_readme_snippet_gives_coloured_urgent_blocks(self):
        if not shutil.which("i3blocks"):
            self.skipTest("i3blocks is not installed (apt-get install i3blocks)")
        config = self.write("i3blocks.conf", self.snippet("i3blocks", "ini"))
        errors = open(os.path.join(self.work, "i3blocks.log"), "w+")
        self.addCleanup(errors.close)
        bar = subprocess.Popen(["i3blocks", "-c", config], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=errors, env=self.environment())
        self.addCleanup(bar.stdout.close)
        self.addCleanup(lambda: bar.poll() is None and (bar.kill(), bar.wait()))
        # The i3bar protocol: a header line, "[", then one array of blocks
        # per update, each line after the first starting with a comma.
        block, buffer, deadline = None, b"", time.monotonic() + 20
        while block is None and time.monotonic() < deadline:
            if not select.select([bar.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(bar.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                line = line.decode("utf-8").strip().lstrip(",")
                if not line.startswith("[{"):
                    continue  # the header, or the opening of the endless array
                for candidate in json.loads(line):
                    if candidate.get("name") == "vantrel" and "MEM" in candidate.get(
                            "full_text", ""):
                        block = candidate
        self.assertIsNotNone(block, "no vantrel block in 20 s")
        self.assertEqual((block["full_text"], block["short_text"], block["color"],
                          block["urgent"]),
                         ("CPU {0}{1}{1}% MEM {0}98% {0}50\u00b0C".format(F, D), F.join(["MEM ", "98%"]),
                          "#ff5555", True))
        self.assert_ends_with_its_module(bar)
        errors.seek(0)
        self.assertEqual(errors.read(), "")


class PolybarTest(RealBarTestCase):
    """The width polybar draws the module at stays the same while its
    figures change, in a proportional font."""

    def x_server(self):
        if not shutil.which("polybar"):
            self.skipTest("polybar is not installed (apt-get install polybar)")
        if not shutil.which("Xvfb"):
            self.skipTest("no X server for polybar: Xvfb is not installed (apt-get install xvfb)")
        read, write = os.pipe()
        log = open(os.path.join(self.work, "xvfb.log"), "w")
        self.addCleanup(log.close)
        self.start(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                    "1280x200x24"], log=log, pass_fds=(write,))
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            deadline = time.monotonic() + 15
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                if not select.select([pipe], [], [], max(0, deadline - time.monotonic()))[0]:
                    break
                chunk = os.read(pipe.fileno(), 64)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.skipTest("no X server for polybar: Xvfb did not start")
        return ":" + number.decode().strip()

    def test_readme_snippet_draws_a_module_of_fixed_width(self):
        display = self.x_server()
        config = self.write("polybar.ini", "[bar/test]\nwidth = 100%\nheight = 24\n"
                            "modules-right = vantrel\nfont-0 = DejaVu Sans:pixelsize=13\n\n"
                            + self.snippet("polybar", "ini"))
        changing = threading.Event()

        def change():
            # Busy shares of 0, 3, 25 and 100 % in turn, a second each.
            busy = idle = 0
            for step in range(600):
                gained = (0, 1, 10, 40)[step // 10 % 4]
                busy, idle = busy + gained, idle + 40 - gained
                self.tree.write("proc/stat.new", stat_text(busy, idle))
                os.replace(self.tree.path("proc/stat.new"), self.tree.path("proc/stat"))
                if changing.wait(0.1):
                    return
        thread = threading.Thread(target=change, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(changing.set)
        env = self.environment()
        env["DISPLAY"] = display
        log_path = os.path.join(self.work, "polybar.log")
        log = open(log_path, "w")
        self.addCleanup(log.close)
        bar = self.start(["polybar", "-c", config, "-l", "trace", "test"], log=log, env=env)
        widths, deadline = [], time.monotonic() + 30
        while len(widths) < 4 and time.monotonic() < deadline and bar.poll() is None:
            time.sleep(0.2)
            with open(log_path) as file:
                text = file.read()
            widths = [int(w) for w in re.findall(r"renderer: flush\(\d+ geom=(\d+)x", text)]
        self.assertGreaterEqual(len(widths), 4, text)
        self.assertEqual(set(widths), {widths[0]}, widths)
        self.assertIn("Invoking shell command: \"exec %s/bin/vantrel-bar" % self.prefix, text)
        self.assertNotIn("|error:", text)
        self.assert_ends_with_its_module(bar)


class WaybarTest(RealBarTestCase):
    """Only the critical item is red, not the whole module."""

    def as_bar_user(self, command):
        # A compositor refuses to run as root.
        if os.geteuid() != 0:
            return command
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                "--clear-groups"] + command

    def test_readme_snippet_colours_only_the_critical_item(self):
        for program, package in (("waybar", "waybar"), ("sway", "sway"), ("grim", "grim")):
            if not shutil.which(program):
                self.skipTest("no Wayland compositor and screenshot tool for waybar: %s is "
                              "not installed (apt-get install waybar sway grim)" % program)
        runtime = os.path.join(self.work, "runtime")
        os.mkdir(runtime, 0o700)
        if os.geteuid() == 0:
            os.chown(runtime, NOBODY, NOBODY)
        env = self.environment()
        env.update({"XDG_RUNTIME_DIR": runtime, "HOME": runtime, "WLR_BACKENDS": "headless",
                    "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"})
        sway_log = open(os.path.join(self.work, "sway.log"), "w")
        self.addCleanup(sway_log.close)
        self.start(self.as_bar_user(["sway", "-c", self.write("sway.conf", "")]),
                   log=sway_log, env=env)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not any(
                name.startswith("wayland-") and not name.endswith(".lock")
                for name in os.listdir(runtime)):
            time.sleep(0.1)
        sockets = [name for name in os.listdir(runtime)
                   if name.startswith("wayland-") and not name.endswith(".lock")]
        if not sockets:
            self.skipTest("no Wayland compositor for waybar: sway did not start")
        env["WAYLAND_DISPLAY"] = sockets[0]
        config = self.write("waybar.json", '{"layer": "top", "position": "top", "height": 24, '
                            '"modules-right": ["custom/vantrel"],\n%s}'
                            % self.snippet("waybar", "json"))
        style = self.write("style.css", readme_snippet("waybar", "css"))
        waybar_log = open(os.path.join(self.work, "waybar.log"), "w")
        self.addCleanup(waybar_log.close)
        bar = self.start(self.as_bar_user(["waybar", "-c", config, "-s", style]),
                         log=waybar_log, env=env)
        red = dark = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and bar.poll() is None:
            time.sleep(0.3)
            shot = subprocess.run(self.as_bar_user(["grim", "-g", "0,0 1280x24", "-"]),
                                  capture_output=True, env=env, timeout=30)
            if shot.returncode != 0:
                continue
            rows = png_rows(shot.stdout)
            red = sorted({x for row in rows for x, (r, g, b) in enumerate(row)
                          if r > 200 and r - g > 100 and abs(g - b) < 30})
            dark = sorted({x for row in rows for x, (r, g, b) in enumerate(row)
                           if max(r, g, b) < 110})
            # "CPU  --% MEM  98%  50°C": the red MEM between text of the
            # bar's own colour on both sides.
            if red and any(x < red[0] for x in dark) and any(x > red[-1] for x in dark):
                break
        self.assertTrue(red, "no red item in the module")
        self.assertTrue(any(x < red[0] for x in dark) and any(x > red[-1] for x in dark),
                        "the items beside the critical one are not in the bar's colour")
        self.assert_ends_with_its_module(bar)


if __name__ == "__main__":
    unittest.main()
