#!/usr/bin/env python3
"""Tests of the scenario reader: every corpus file is read, every file of
malformed/ is refused with the reason its first line names, a run written
and read again is the same run, and the list of system codes is read as the
C++ reader reads it."""

import os
import sys
import tempfile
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

    def test_a_list_of_system_codes_is_read_or_refused_with_its_reason(self):
        cases = [
            ("# codes\n\n2 ERROR_FILE_NOT_FOUND\n  145\tERROR_DIR_NOT_EMPTY  \n", (2, 145), ""),
            ("193 ERROR_BAD_EXE_FORMAT\n5 ERROR_ACCESS_DENIED\n", (193, 5), ""),  # in its order
            ("2\n", None, "a line is a code and its name"),
            ("2 ERROR_FILE_NOT_FOUND extra\n", None, "a line is a code and its name"),
            ("x2 ERROR_FILE_NOT_FOUND\n", None, "a line is a code and its name"),
            ("-2 ERROR_FILE_NOT_FOUND\n", None, "a line is a code and its name"),
            ("2 ERROR_FILE_NOT_FOUND\n3 ERROR_PATH_NOT_FOUND\n2 AGAIN\n", None,
             ":3: code 2 a second time"),
            ("# nothing but a comment\n", None, "no codes"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "system_codes")
            for text, codes, reason in cases:
                with self.subTest(text):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    if codes is not None:
                        self.assertEqual(scenario.system_codes(path), codes)
                        continue
                    with self.assertRaises(scenario.FormatError) as refused:
                        scenario.system_codes(path)
                    self.assertIn(reason, str(refused.exception))
            with self.assertRaises(scenario.FormatError) as refused:
                scenario.system_codes(os.path.join(folder, "absent"))
            self.assertIn("cannot be read", str(refused.exception))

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
