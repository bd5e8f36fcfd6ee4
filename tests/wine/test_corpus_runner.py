#!/usr/bin/env python3
"""Tests of the Wine runner that need no Wine: a process that cannot be made
for want of a resource is tried again, and named when it never can be; the
system texts are named by the corpus's own list of codes."""

import errno
import os
import subprocess
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_runner  # noqa: E402

COMMAND = ["timeout", "90", "wine", "C:\\suite\\bin\\bootstrap.exe"]


def refused(code):
    """The error a refused fork or pipe raises (EAGAIN as BlockingIOError)."""
    return OSError(code, os.strerror(code))


class Spawn(unittest.TestCase):
    def setUp(self):
        sleep = mock.patch.object(corpus_runner.time, "sleep")
        self.sleep = sleep.start()
        self.addCleanup(sleep.stop)

    def test_a_refused_process_is_made_on_a_later_try(self):
        done = subprocess.CompletedProcess(COMMAND, 0)
        for wait, function in ((True, "run"), (False, "Popen")):
            for code in corpus_runner.SPAWN_RETRIED:
                with self.subTest(function=function, code=errno.errorcode[code]):
                    self.sleep.reset_mock()
                    outcomes = [refused(code), refused(code), done]
                    with mock.patch.object(corpus_runner.subprocess, function,
                                           side_effect=outcomes) as made:
                        self.assertIs(corpus_runner.spawn(COMMAND, wait=wait, cwd="/"), done)
                    self.assertEqual(made.call_count, 3)
                    made.assert_called_with(COMMAND, cwd="/")
                    self.assertEqual(self.sleep.call_count, 2)

    def test_a_process_refused_every_time_fails_naming_the_resource(self):
        cases = ((errno.EAGAIN, "out of processes"), (errno.ENOMEM, "out of memory"),
                 (errno.EMFILE, "out of descriptors"), (errno.ENFILE, "out of descriptors"))
        for code, named in cases:
            with self.subTest(errno.errorcode[code]):
                with mock.patch.object(corpus_runner.subprocess, "run",
                                       side_effect=refused(code)) as made:
                    with self.assertRaises(corpus_runner.ResourceShort) as failure:
                        corpus_runner.spawn(COMMAND)
                self.assertEqual(made.call_count, corpus_runner.SPAWN_TRIES)
                self.assertIn(named, str(failure.exception))
                self.assertIn("bootstrap.exe", str(failure.exception))
                self.assertIn("%d tries" % corpus_runner.SPAWN_TRIES, str(failure.exception))

    def test_any_other_failure_to_start_is_not_tried_again(self):
        with mock.patch.object(corpus_runner.subprocess, "run",
                               side_effect=FileNotFoundError(errno.ENOENT, "no wine")) as made:
            with self.assertRaises(FileNotFoundError):
                corpus_runner.spawn(COMMAND)
        self.assertEqual(made.call_count, 1)
        self.sleep.assert_not_called()


class ResourcesNamed(unittest.TestCase):
    def test_a_resource_that_ran_short_is_named_and_any_other_error_passes(self):
        cases = ((errno.ENOSPC, "out of disk space"), (errno.EDQUOT, "out of disk space"),
                 (errno.EAGAIN, "out of processes"), (errno.ENOMEM, "out of memory"))
        for code, named in cases:
            with self.subTest(errno.errorcode[code]):
                with self.assertRaises(corpus_runner.ResourceShort) as failure:
                    with corpus_runner.resources_named():
                        raise refused(code)
                self.assertIn(named, str(failure.exception))
        with self.assertRaises(PermissionError):
            with corpus_runner.resources_named():
                raise PermissionError(errno.EACCES, "denied")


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
