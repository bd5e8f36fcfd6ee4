#!/usr/bin/python3
"""A file system that never finishes anything: mounted with FUSE, it holds
a file whose reads never return and a folder whose listing never ends.

    stalling_fs.py MOUNT_POINT [--root-stalls | --file]

With --root-stalls, a status request of its root never returns either;
with --file, it is mounted over a file and is itself one file, whose reads
never return.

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
    def __init__(self, root_stalls=False, as_file=False):
        now = time.time()
        self.times = dict(st_atime=now - 3600, st_mtime=now - 3600, st_ctime=now - 3600)
        self.root_stalls = root_stalls
        self.as_file = as_file

    def getattr(self, path, fh=None):
        if path == "/" and self.root_stalls:
            NEVER.wait()
        if path == "/" and self.as_file:
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=FILE_SIZE, **self.times)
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
    options = sys.argv[2:]
    as_file = "--file" in options
    # Over a file that holds data: FUSE mounts over a file only when told
    # that it is not empty.
    more = dict(nonempty=True) if as_file else {}
    fuse.FUSE(Stalling(root_stalls="--root-stalls" in options, as_file=as_file),
              sys.argv[1], foreground=True, nothreads=False, ro=True, allow_other=True,
              direct_io=True, **more)


if __name__ == "__main__":
    main()
