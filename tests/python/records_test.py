# SPDX-License-Identifier: MIT
"""The package's table of records against the field tables of
docs/protocol.md: the same records in every kind, the same fields in the
same order, of the same types. Also the docstrings' examples."""

import doctest
import os
import re
import unittest

import support  # noqa: F401  (puts the package on the path)
from vantrel import gpus, protocol, rates, records

DOCS = os.path.join(support.SOURCE, "docs", "protocol.md")
SECTIONS = {"Resources snapshot": "resources", "Processes snapshot": "processes",
            "Thermals snapshot": "thermals", "Storage snapshot": "storage",
            "GPU snapshot": "gpus", "Power snapshot": "power",
            "Bar-widget summary": "bar-widget", "System snapshot": "system",
            "Control-group snapshot": "cgroups", "Sensors snapshot": "sensors",
            "GPU processes snapshot": "gpu-processes"}
ALL_KINDS = ("resources", "processes", "thermals", "storage", "gpus", "power", "system",
             "cgroups", "sensors", "gpu-processes")


def doc_type(text):
    """The table's type of a field from the protocol's wording of it."""
    text = text.strip()
    if text.startswith(("text counter", "text (decimal)", "unsigned", "signed integer")):
        return "int"
    if text.startswith("real"):
        return "real"
    if text.startswith("0 or 1"):
        return "flag"
    if text.startswith("text"):
        return "text"
    raise AssertionError("a field type the table cannot hold: %r" % text)


def doc_name(text):
    """A field's name as the protocol words it, without the explanation."""
    text = re.split(r"[,:(]", text)[0]
    return records.field_name(text.replace("`", ""))


def read_docs():
    """{(kind, tag, subject): [(name, type or None), ...]} from the docs."""
    found = {}
    kind = key = None
    with open(DOCS, encoding="utf-8") as docs:
        for line in docs:
            line = line.rstrip("\n")
            if line.startswith("### "):
                kind, key = SECTIONS.get(line[4:].strip()), None
            elif line.startswith("## "):
                kind = key = None
            elif line.startswith("#### ") and kind:
                heading = re.match(r"#### `([^`]+)`(?: with subject `([^`]+)`)?", line)
                key = (kind, heading.group(1), heading.group(2)) if heading else None
                if key:
                    found[key] = []
            elif line.startswith("| ") and key and re.match(r"\| \d+ \|", line):
                cells = [cell.strip() for cell in line.strip("|").split("|")]
                found[key].append((doc_name(cells[1]), doc_type(cells[2])))
            elif line.startswith("| ") and kind == "bar-widget" and line.startswith("| `"):
                cells = [cell.strip() for cell in line.strip("|").split("|")]
                names = [doc_name(part.split(".", 1)[1]) for part in cells[1].split(";")]
                found[(kind, cells[0].strip("`"), None)] = [(n, doc_type(cells[2])) for n in names]
            elif line.startswith("| ") and kind is None and re.match(r"\| [a-z, -]+ \| 1\. ", line):
                cells = [cell.strip() for cell in line.strip("|").split("|")]
                names = [doc_name(part.split(".", 1)[1]) for part in cells[1].split(";")]
                for word in (w.strip() for w in cells[0].split(",")):
                    found[(word, "sample", None)] = [(n, None) for n in names]
    return found


class TableAgainstDocsTest(unittest.TestCase):
    def test_every_record_of_the_docs_has_its_type_and_fields(self):
        docs = read_docs()
        # The parse itself must have found every kind's records.
        self.assertEqual({kind for kind, _, _ in docs}, set(ALL_KINDS) | {"bar-widget"})
        self.assertIn(("resources", "frequency", "memory"), docs)
        table = {(t.KIND, t.TAG, t.SUBJECT): t for t in records.TYPES.values()}
        self.assertEqual(sorted(table, key=str), sorted(docs, key=str))
        for key, fields in docs.items():
            record_type = table[key]
            with self.subTest(record=record_type.__name__):
                self.assertEqual(len(record_type.FIELDS), len(fields))
                for (name, kind), (words, wording) in zip(record_type.FIELDS, fields):
                    # The table's name is the protocol's, or its first words.
                    self.assertTrue(words == name or words.startswith(name + "_"),
                                    "%s against %s" % (name, words))
                    if wording is not None:
                        self.assertEqual(kind, wording, name)

    def test_the_same_tag_is_a_different_type_in_each_kind(self):
        cpu = protocol.parse_snapshot(["cpu\tcpu\t1000\t800"], "resources")
        self.assertEqual((records.Cpu.first(cpu).total, records.BarCpu.all(cpu)), (1000, []))
        bar = records.parse_bar_widget("cpu\t800\t1000\nmemory\t25.50\nload\t0.42\n")
        self.assertEqual((records.BarCpu.first(bar).total, records.BarCpu.first(bar).idle,
                          records.BarMemory.first(bar).memory_in_use, records.Cpu.all(bar)),
                         (1000, 800, 25.5, []))
        self.assertIs(records.record_type("resources", "frequency", "cpu"), records.CpuFrequency)
        self.assertIs(records.record_type("bar-widget", "cpu"), records.BarCpu)


class FieldValuesTest(unittest.TestCase):
    def test_unknown_and_malformed_values(self):
        # Empty, missing, not a number, not finite: None; a flag is "1" only.
        gpu = records.Gpu(["gpu", "card0", "GPU", "", "n", "nan", "12x", "-1", "vram"])
        self.assertEqual((gpu.driver, gpu.busy, gpu.memory_used, gpu.memory_total,
                          gpu.frequency, gpu.complete), ("", None, None, -1, None, False))
        network = records.Network(["network", "eth0", "1", "2", "up", "1", "yes"])
        self.assertEqual((network.default, network.device_backed, network.complete),
                         (True, False, True))
        for text in ("inf", "-inf", "1e999"):
            self.assertIsNone(records.Gpu(["gpu", "a", "b", "c", "d", text]).busy, text)
        self.assertEqual(records.Memory(["memory", "8", "2"]).asdict(),
                         {"total": 8, "available": 2, "swap_total": None, "swap_free": None,
                          "cache": None})


class DocstringExamplesTest(unittest.TestCase):
    def test_examples_hold(self):
        for module in (protocol, records, rates, gpus):
            with self.subTest(module=module.__name__):
                result = doctest.testmod(module)
                self.assertEqual(result.failed, 0)
                self.assertGreater(result.attempted, 0) if module is not gpus else None


if __name__ == "__main__":
    unittest.main()
