#!/usr/bin/python3
"""A file system that never finishes anything: mounted with FUSE, it holds
a file whose reads never return and a folder whose listing never ends.

    stalling_fs.py MOUNT_POINT

Runs in the foreground until it is unmounted or killed. Run with the
system's Python, where Debian's python3-fusepy is.
"""

import errno
import os
import stat
import sys
import threading
import time

sys.path.append("/usr/lib/python3/dist-packages")
try:
    import fusepy as fuse  # Debian's name
except ImportError:
    import fuse

NEVER = threading.Event()

FILE_SIZE = 1 << 16


class Stalling(fuse.Operations):
    def __init__(self):
        now = time.time()
        self.times = dict(st_atime=now - 3600, st_mtime=now - 3600, st_ctime=now - 3600)

    def getattr(self, path, fh=None):
        if path in ("/", "/endless") or path.startswith("/endless/"):
            if path.startswith("/endless/"):
                return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=16, **self.times)
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, **self.times)
        if path == "/stuck.bin":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=FILE_SIZE, **self.times)
        raise fuse.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path == "/":
            yield from [".", "..", "stuck.bin", "endless"]
            return
        if path == "/endless":
            # Entries with offsets: the kernel asks for more as long as it is
            # read, and each request begins the names again, for ever.
            offset = 1
            while True:
                yield ("entry-%012d-%s" % (offset, "x" * 160), None, offset)
                offset += 1
        raise fuse.FuseOSError(errno.ENOENT)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fuse.FuseOSError(errno.EACCES)
        return 0

    def read(self, path, size, offset, fh):
        NEVER.wait()
        return b""


def main():
    fuse.FUSE(Stalling(), sys.argv[1], foreground=True, nothreads=False, ro=True,
              allow_other=True, direct_io=True)


if __name__ == "__main__":
    main()
