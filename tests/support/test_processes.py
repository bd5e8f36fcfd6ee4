#!/usr/bin/env python3
"""Tests of the suites' process starts (processes.py): a start that fails
for want of resources is tried again after doubling pauses and, when it
never succeeds, ends in ResourceShortage naming what ran short; any other
failure is raised at once."""

import errno
import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processes  # noqa: E402


def failing(errors, result="started"):
    """A start that fails with each errno of errors in turn, then returns
    result; its calls are counted in .calls."""
    def start():
        start.calls += 1
        if start.calls <= len(errors):
            raise OSError(errors[start.calls - 1], os.strerror(errors[start.calls - 1]))
        return result
    start.calls = 0
    return start


class Retried(unittest.TestCase):
    def test_starts(self):
        always = processes.ATTEMPTS * [errno.EAGAIN]
        cases = [
            # (what, errors in turn, calls, pauses, result or the error raised)
            ("at once", [], 1, [], "started"),
            ("after two failed forks", [errno.EAGAIN, errno.EAGAIN], 3, [0.2, 0.4], "started"),
            ("after a fork short of memory", [errno.ENOMEM], 2, [0.2], "started"),
            ("on the last attempt", always[:-1], processes.ATTEMPTS, [0.2, 0.4, 0.8, 1.6],
             "started"),
            ("never: no processes", always, processes.ATTEMPTS, [0.2, 0.4, 0.8, 1.6],
             (processes.ResourceShortage, "short of processes")),
            ("never: no memory", processes.ATTEMPTS * [errno.ENOMEM], processes.ATTEMPTS,
             [0.2, 0.4, 0.8, 1.6], (processes.ResourceShortage, "short of memory")),
            ("a missing program", [errno.ENOENT], 1, [], (FileNotFoundError, "")),
            ("a shortage after another failure", [errno.EACCES, errno.EAGAIN], 1, [],
             (PermissionError, "")),
        ]
        for what, errors, calls, pauses, outcome in cases:
            with self.subTest(what), mock.patch.object(processes.time, "sleep") as sleep:
                start = failing(errors)
                if isinstance(outcome, tuple):
                    kind, text = outcome
                    with self.assertRaises(kind) as raised:
                        processes.retried(start, ["prog"])
                    self.assertIn(text, str(raised.exception))
                else:
                    self.assertEqual(processes.retried(start, ["prog"]), outcome)
                self.assertEqual(start.calls, calls)
                self.assertEqual([c.args[0] for c in sleep.call_args_list], pauses)

    def test_shortage_names_the_program_and_the_time_waited(self):
        with mock.patch.object(processes.time, "sleep"):
            with self.assertRaises(processes.ResourceShortage) as raised:
                processes.retried(failing(processes.ATTEMPTS * [errno.EAGAIN]), [b"/bin/prog"])
        self.assertEqual(str(raised.exception),
                         "the machine ran short of processes: /bin/prog could not be started "
                         "in 5 attempts over 3.0 s (%s)" % os.strerror(errno.EAGAIN))

    def test_real_processes_start(self):
        self.assertEqual(processes.run(["sh", "-c", "exit 3"]).returncode, 3)
        child = processes.popen(["sh", "-c", "exit 4"])
        self.assertEqual(child.wait(), 4)


if __name__ == "__main__":
    unittest.main()
