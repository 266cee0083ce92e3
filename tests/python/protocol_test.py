# SPDX-License-Identifier: MIT
"""The package's Reader: requests answered by the built program, pipelined
requests with a deadline, and the failures (not found, ended, silent) with
the back-off before the next start, and the parent's end."""

import os
import subprocess
import sys
import textwrap
import time
import unittest

import support
from fixtures import TreeTestCase, write_resources_counters, write_resources_fixture
from vantrel import protocol, rates, records


class RequestsTest(TreeTestCase):
    def setUp(self):
        super().setUp()
        write_resources_fixture(self.tree)
        write_resources_counters(self.tree, "100.00", [100, 0, 100, 800, 0, 0, 0, 0],
                                 [50, 0, 50, 400, 0, 0, 0, 0], [50, 0, 50, 400, 0, 0, 0, 0],
                                 (1000, 500, 0, 0), (10, 10), (20, 20))
        self.reader = protocol.Reader(support.BINARY, env=self.tree.environment(), timeout=30)
        self.addCleanup(self.reader.close)

    def test_one_request_then_several_sent_at_once(self):
        first = self.reader.request("resources")
        self.assertEqual((first.kind, first.schema, first.uptime), ("resources",
                                                                   "activity-resources", 100.0))
        write_resources_counters(self.tree, "102.00", [200, 0, 200, 1000, 0, 0, 0, 0],
                                 [100, 0, 100, 500, 0, 0, 0, 0], [100, 0, 100, 500, 0, 0, 0, 0],
                                 (3000, 1524, 0, 0), (10, 10), (20, 20))
        self.reader.send("resources", "thermals")
        self.assertEqual(self.reader.waiting, ["resources", "thermals"])
        # A deadline already past gives nothing yet; the answers stay there.
        self.assertIsNone(self.reader.collect(until=time.monotonic() - 1))
        answers = self.reader.collect()
        self.assertEqual(sorted(answers), ["resources", "thermals"])
        self.assertEqual(self.reader.waiting, [])
        second = answers["resources"]
        self.assertEqual(rates.cpu_busy_shares(first, second)["cpu"], 0.5)
        self.assertEqual(rates.network_rates(first, second)["eth0"], (1000.0, 512.0))
        self.assertEqual(records.Memory.first(second).available, 6000000)
        self.assertEqual(self.reader.close(), 0)
        self.assertFalse(self.reader.running)


def fake_program(tree, name, body):
    """A stand-in for the program that misbehaves as told (shell)."""
    path = tree.path(name)
    tree.write(name, "#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, 0o755)
    return path


class FramingTest(TreeTestCase):
    def test_answers_split_anywhere_and_closing_lines_only_at_a_line_start(self):
        # The answer comes in pieces cut inside a record and inside the
        # closing line; a field that holds the closing text is no closing.
        program = fake_program(self.tree, "pieces", """\
            read word
            printf 'schema\\tactivity-resources\\t1\\nsample\\t5.00\\nmem'
            sleep 0.05
            printf 'ory\\t8\\t2\\t0\\t0\\t0\\nx\\tsnapshot-end\\tresources\\nsnapshot-e'
            sleep 0.05
            printf 'nd\\tresources\\nsnapshot-end\\tthermals\\n'
            read word
            exit 0
        """)
        reader = protocol.Reader(program, timeout=30)
        self.addCleanup(reader.close)
        reader.send("resources", "thermals")
        answers = reader.collect()
        self.assertEqual(answers["resources"].records,
                         [["memory", "8", "2", "0", "0", "0"], ["x", "snapshot-end", "resources"]])
        self.assertEqual((answers["thermals"].records, answers["thermals"].sample), ([], []))

    def test_an_endless_answer_is_a_failure(self):
        program = fake_program(self.tree, "endless", "read word\nexec yes memory\n")
        reader = protocol.Reader(program, timeout=60)
        original = protocol.MAX_ANSWER_LINES
        protocol.MAX_ANSWER_LINES = 50000
        self.addCleanup(setattr, protocol, "MAX_ANSWER_LINES", original)
        with self.assertRaisesRegex(protocol.ReaderError, "more than 50000 lines"):
            reader.request("resources")
        self.assertFalse(reader.running)


class FailuresTest(TreeTestCase):
    def test_not_found_and_the_back_off_of_failures_in_a_row(self):
        reader = protocol.Reader(self.tree.path("missing"), interval=2)
        for failures, pause in ((1, 2), (2, 4), (3, 8)):
            with self.assertRaises(protocol.ReaderNotFound) as raised:
                reader.request("resources")
            self.assertEqual(str(raised.exception),
                             "vantrel: not found at " + self.tree.path("missing"))
            self.assertEqual(reader.failures, failures)
            self.assertAlmostEqual(reader.pause(), pause, delta=0.5)
        self.assertEqual(protocol.pause_after(100, 2), protocol.LONGEST_PAUSE)
        self.assertEqual(protocol.pause_after(1, 0.1), protocol.SHORTEST_PAUSE)

    def test_an_ended_reader_is_started_again_and_an_answer_clears_the_failures(self):
        # Answers one request, then ends with status 3.
        program = fake_program(self.tree, "once", """\
            read word
            printf 'schema\\tactivity-resources\\t1\\nsample\\t5.00\\nsnapshot-end\\tresources\\n'
            exit 3
        """)
        reader = protocol.Reader(program, timeout=30)
        self.addCleanup(reader.close)
        self.assertEqual(reader.request("resources").uptime, 5.0)
        with self.assertRaises(protocol.ReaderExited) as raised:
            reader.request("resources")
        self.assertEqual((raised.exception.status, str(raised.exception), reader.running,
                          reader.failures), (3, "vantrel exited with status 3", False, 1))
        self.assertEqual(reader.request("resources").uptime, 5.0)  # a new process
        self.assertEqual(reader.failures, 0)

    def test_a_silent_reader_times_out_and_is_killed(self):
        program = fake_program(self.tree, "silent", "exec sleep 60\n")
        reader = protocol.Reader(program, timeout=0.3)
        started = time.monotonic()
        reader.send("resources")
        process = reader.process
        with self.assertRaises(protocol.ReaderTimeout):
            reader.collect(until=time.monotonic() + 10)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((reader.running, process.returncode), (False, -9))

    def test_waiting_stops_when_the_parent_ends(self):
        # A child of a short-lived process waits on a silent reader; once its
        # parent is gone, it is told, well before the reader's timeout.
        program = fake_program(self.tree, "silent", "exec sleep 60\n")
        result = self.tree.path("result")
        script = textwrap.dedent("""\
            import os, sys, time
            sys.path.insert(0, %r)
            from vantrel import protocol
            parent = os.getpid()
            if os.fork():
                time.sleep(0.1)
                os._exit(0)
            reader = protocol.Reader(%r, timeout=30, parent=parent)
            time.sleep(0.3)  # the parent is gone by now
            reader.send("resources")
            started = time.monotonic()
            try:
                reader.collect()
                text = "answered"
            except protocol.ParentGone:
                text = "gone after %%.1f s" %% (time.monotonic() - started)
            reader.kill()
            with open(%r, "w") as out:
                out.write(text)
        """ % (support.PACKAGE_DIR, program, result))
        subprocess.run([sys.executable, "-c", script], timeout=30, check=True)
        for _ in range(100):
            if os.path.exists(result) and os.path.getsize(result):
                break
            time.sleep(0.05)
        with open(result) as done:
            self.assertRegex(done.read(), r"^gone after [01]\.\d s$")


class ProgramLookupTest(TreeTestCase):
    def test_variable_then_prefix_then_path(self):
        program = fake_program(self.tree, "bin/vantrel", "exit 0\n")
        environment = dict(os.environ, PATH=self.tree.path("bin"))
        environment.pop("VANTREL", None)
        code = "from vantrel import protocol; print(protocol.default_binary())"
        for variable, expected in ((None, program), ("/opt/x/vantrel", "/opt/x/vantrel")):
            env = dict(environment, **({"VANTREL": variable} if variable else {}))
            found = subprocess.run([sys.executable, "-c", code], cwd=support.PACKAGE_DIR, env=env,
                                   capture_output=True, text=True, timeout=30).stdout.strip()
            self.assertEqual(found, expected)


if __name__ == "__main__":
    unittest.main()
