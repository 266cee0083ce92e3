# SPDX-License-Identifier: MIT
"""The frontends as `cmake --install` lays them out: the commands in bin,
found on a PATH of the prefix's bin and /usr/bin alone, and the scripts of
earlier releases in share/vantrel and share/doc/vantrel/examples, all run
the package installed with them and find the program of the same prefix,
with no --binary and no $VANTREL.

Run as every test here (support.py says how).
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

import support
CMAKE, BUILD = support.CMAKE, support.BUILD
from fixtures import FixtureTree, write_resources_fixture  # noqa: E402
from installed import install, program_free_path  # noqa: E402


class InstalledExamplesTest(unittest.TestCase):
    def setUp(self):
        self.prefix = install(CMAKE, BUILD)
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.tree = FixtureTree()
        self.addCleanup(self.tree.remove)
        write_resources_fixture(self.tree)
        self.tree.write("proc/uptime", "500.00 1.00\n")

    def run_example(self, path, *options):
        env = self.tree.environment()
        env.pop("VANTREL", None)
        env["PATH"] = program_free_path(self.tree.root)
        return subprocess.run([sys.executable, path] + list(options), capture_output=True,
                              text=True, env=env, timeout=60)

    def test_commands_on_path_run_the_installed_package(self):
        env = self.tree.environment()
        env.pop("VANTREL", None)
        env.pop("PYTHONPATH", None)
        env["PATH"] = os.pathsep.join([os.path.join(self.prefix, "bin"), "/usr/bin"])
        for command, expected in (
                (["vantrel-bar", "--show", "mem", "--count", "1"], "MEM \u200725%\n"),
                (["vantrel-top", "--report", "--iterations", "1", "--no-power"],
                 "memory   1.9 GiB of 7.6 GiB used (25.0%)\n")):
            with self.subTest(command=command[0]):
                result = subprocess.run(command, capture_output=True, text=True, env=env,
                                        timeout=60, cwd=self.tree.root)
                self.assertEqual((result.stderr, result.returncode), ("", 0))
                self.assertIn(expected, result.stdout)
        self.assert_exporter_page(["vantrel-exporter"], env)

    def assert_exporter_page(self, command, env):
        """The exporter writes a textfile page with the fixture's figures."""
        page = self.tree.path("page.prom")
        if os.path.exists(page):
            os.remove(page)
        exporter = subprocess.Popen(command + ["--textfile", page, "--interval", "1",
                                               "--collect", "resources"],
                                    env=env, cwd=self.tree.root,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for _ in range(200):
                if os.path.exists(page) and os.path.getsize(page):
                    break
                time.sleep(0.05)
        finally:
            exporter.terminate()
            exporter.wait(timeout=30)
            errors = exporter.stderr.read().decode()
            exporter.stderr.close()
        with open(page) as text:
            self.assertIn("\nvantrel_memory_available_bytes 6144000000\n", text.read())
        self.assertEqual(errors, "")

    def test_examples_find_the_program_installed_beside_them(self):
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "vantrel"), os.X_OK))
        for directory in ("share/vantrel", "share/doc/vantrel/examples"):
            for script, options, expected in (
                    ("vantrel_bar.py", ["--show", "mem", "--count", "1", "--pad", "ascii"],
                     "MEM  25%\n"),
                    ("monitor.py", ["--report", "--iterations", "1", "--no-power"],
                     "memory   1.9 GiB of 7.6 GiB used (25.0%)\n")):
                with self.subTest(script=os.path.join(directory, script)):
                    path = os.path.join(self.prefix, directory, script)
                    self.assertTrue(os.access(path, os.X_OK), path)
                    result = self.run_example(path, *options)
                    self.assertEqual((result.stderr, result.returncode), ("", 0))
                    self.assertIn(expected, result.stdout)
        env = self.tree.environment()
        env.pop("VANTREL", None)
        env["PATH"] = program_free_path(self.tree.root)
        self.assert_exporter_page(
            [sys.executable, os.path.join(self.prefix, "share/vantrel/vantrel_exporter.py")], env)


if __name__ == "__main__":
    unittest.main()
