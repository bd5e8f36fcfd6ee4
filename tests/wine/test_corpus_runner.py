#!/usr/bin/env python3
"""Tests of the Wine runner that need no Wine: the system texts are named by
the corpus's own list of codes."""

import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_runner  # noqa: E402

class SystemTexts(unittest.TestCase):
    def prefix(self, out, code=0):
        prefix = mock.Mock()
        prefix.run.return_value = (code, out)
        return prefix

    def test_the_texts_of_the_listed_codes_are_named_and_one_without_text_left_out(self):
        codes = corpus_runner.scenario.system_codes()
        lines = ["text %d" % c for c in codes]
        lines[1] = "<none>"
        prefix = self.prefix("\n".join(lines) + "\n")
        named = corpus_runner.system_texts(prefix)
        prefix.run.assert_called_once_with("win_tool.exe", "message", *[str(c) for c in codes])
        expected = {"text %d" % c: c for c in codes}
        del expected["text %d" % codes[1]]
        self.assertEqual(named, expected)

    def test_two_codes_with_one_text_or_a_short_answer_are_refused(self):
        codes = corpus_runner.scenario.system_codes()
        same = ["text"] * len(codes)
        for out, reason in (("\n".join(same) + "\n", "the same system text"),
                            ("only one line\n", "cannot look up")):
            with self.subTest(reason):
                with self.assertRaises(corpus_runner.Refused) as failure:
                    corpus_runner.system_texts(self.prefix(out))
                self.assertIn(reason, str(failure.exception))


if __name__ == "__main__":
    unittest.main()
