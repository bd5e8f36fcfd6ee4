#!/usr/bin/env python3
"""Tests of the scenario reader: every corpus file is read, every file of
malformed/ is refused with the reason its first line names, and a run
written and read again is the same run."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenario  # noqa: E402

MALFORMED = os.path.join(HERE, "malformed")


def malformed_cases():
    for name in sorted(os.listdir(MALFORMED)):
        path = os.path.join(MALFORMED, name)
        with open(path, encoding="utf-8") as f:
            first = f.readline()
        yield name, path, first.split("# refused:", 1)[1].strip()


class ScenarioFormat(unittest.TestCase):
    def test_every_corpus_file_is_read_and_writes_back_the_same(self):
        corpus = scenario.corpus(HERE)
        self.assertGreater(len(corpus), 10)
        for s in corpus:
            with self.subTest(s.name):
                text = scenario.format_run(s.expected, s.name, "device")
                again = scenario.parse_run(text)
                self.assertEqual(scenario.format_lines(again), scenario.format_lines(s.expected))
                self.assertEqual(again.header, {"scenario": s.name, "platform": "device"})

    def test_every_malformed_file_is_refused_with_its_reason(self):
        cases = list(malformed_cases())
        self.assertGreater(len(cases), 10)
        for name, path, reason in cases:
            with self.subTest(name):
                with self.assertRaises(scenario.FormatError) as refused:
                    scenario.load(path)
                self.assertIn(reason, str(refused.exception))

    def test_quoted_texts_keep_backslashes_and_double_quotes(self):
        s = scenario.parse('about x\napp none\nbefore\n  file "a b.txt" "say ""hi"" \\n"\n'
                           'close none\nlaunch none\nexit 0\n')
        self.assertEqual(s.before["a b.txt"].content, 'say "hi" \\n')
        self.assertEqual(scenario.format_entry(s.before["a b.txt"]),
                         'file "a b.txt" "say ""hi"" \\n"')

    def test_a_skipped_run_keeps_its_reason(self):
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "scenario-format-test-%d" % os.getpid())
        try:
            scenario.write_run(folder, "wine", "x", skipped="no Wine here")
            run = scenario.load_run(os.path.join(folder, "wine", "x"))
            self.assertEqual(run.header["skipped"], "no Wine here")
        finally:
            for root, _, files in os.walk(folder, topdown=False):
                for f in files:
                    os.remove(os.path.join(root, f))
                os.rmdir(root)


if __name__ == "__main__":
    unittest.main()
