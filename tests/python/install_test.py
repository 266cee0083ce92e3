# SPDX-License-Identifier: MIT
"""The examples as `cmake --install` lays them out: both the copies in
share/vantrel and those in share/doc/vantrel/examples find the program
installed in the same prefix, with no --binary, no $VANTREL and no vantrel
on PATH.

Run as every test here (support.py says how).
"""

import os
import shutil
import subprocess
import sys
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

    def test_examples_find_the_program_installed_beside_them(self):
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "vantrel"), os.X_OK))
        for directory in ("share/vantrel", "share/doc/vantrel/examples"):
            for script, options, expected in (
                    ("vantrel_bar.py", ["--show", "mem", "--count", "1"], "MEM  25%\n"),
                    ("monitor.py", ["--report", "--iterations", "1", "--no-power"],
                     "memory   1.9 GiB of 7.6 GiB used (25.0%)\n")):
                with self.subTest(script=os.path.join(directory, script)):
                    path = os.path.join(self.prefix, directory, script)
                    self.assertTrue(os.access(path, os.X_OK), path)
                    result = self.run_example(path, *options)
                    self.assertEqual((result.stderr, result.returncode), ("", 0))
                    self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
