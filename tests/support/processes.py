"""Starting the processes of a suite on a machine that may be loaded: a
start that fails for want of the machine's resources (EAGAIN: no process
or thread to be had; ENOMEM: no memory for the new process) is tried again a
few times, after a pause that doubles each time. Only the start is tried
again: the process never ran, so nothing was done twice. When every attempt
fails, ResourceShortage says what ran short, so that a suite tells the
machine's shortage apart from a fault of the program it tests."""

import errno
import os
import subprocess
import time

ATTEMPTS = 5
FIRST_PAUSE = 0.2  # seconds; 0.2 + 0.4 + 0.8 + 1.6 in all before giving up

# What a start that fails with each of these ran short of.
SHORT_OF = {errno.EAGAIN: "processes", errno.ENOMEM: "memory"}


class ResourceShortage(Exception):
    """The machine could not start a process the suite needs."""


def retried(start, argv):
    """start(), tried again while it fails for want of resources; argv names
    the process in the error."""
    pause = FIRST_PAUSE
    for attempt in range(1, ATTEMPTS + 1):
        try:
            return start()
        except OSError as error:
            if error.errno not in SHORT_OF:
                raise
            if attempt == ATTEMPTS:
                waited = FIRST_PAUSE * (2 ** (ATTEMPTS - 1) - 1)
                raise ResourceShortage(
                    "the machine ran short of %s: %s could not be started in %d attempts "
                    "over %.1f s (%s)" % (SHORT_OF[error.errno], os.fsdecode(argv[0]), ATTEMPTS,
                                          waited, os.strerror(error.errno))) from error
        time.sleep(pause)
        pause *= 2


def popen(argv, **kwargs):
    """subprocess.Popen(argv, **kwargs), its start tried again as above."""
    return retried(lambda: subprocess.Popen(argv, **kwargs), argv)


def run(argv, **kwargs):
    """subprocess.run(argv, **kwargs), its start tried again as above."""
    return retried(lambda: subprocess.run(argv, **kwargs), argv)
