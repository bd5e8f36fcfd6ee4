#!/usr/bin/env python3
"""Crash-state (power cut) explorer of the host program `bootstrap`.

Records the real program updating a small device under strace, replays every
file-system call on a model of the file system and, after each call, derives
the states that a power cut may leave on disk under two models (below). Each
distinct state is laid out as a real device folder, checked, and the program
is run on it again: the rerun must reach the full update. The replay is
checked against the real run (the model's final state equals the device) and
the explorer itself is checked on small programs that update a file the wrong
ways. The last line of the output counts the cases.

The models
----------
What a crash leaves is made of two parts: folder entries (name -> inode, in a
folder) and file data. Every call that changes a folder's entries (create,
link, rename, unlink, mkdir, rmdir) is one unit: its assignments of entries of
one folder, applied together (a rename is atomic; a rename between two folders
is two units). A file's data has versions: its content after each call that
changed it (write, copy, truncate) since its last fsync; the oldest one is
durable. A file's mode is not modelled for durability (the current one is
laid out).

(A) POSIX-minimal. fsync (or fdatasync) of a file makes its current data
    durable; fsync of a folder makes its current entries durable; syncfs and
    sync make everything durable; nothing else is durable (sync_file_range
    neither). On disk: the durable entries with any subset of the later units
    applied in program order, and each file holding any of its versions since
    its last flush (the durable one, empty for a file never flushed, or a
    prefix that a later write extended). Explored: the minimal state (no later
    unit, durable data), the maximal one (every unit, last data), each single
    unit added to the minimal or taken from the maximal, each version of each
    file with the rest minimal or maximal, and random combinations (fixed
    seed).
(B) Ordered metadata. Folder units reach the disk as a prefix of program
    order; an fsync of a folder, syncfs or sync forces every unit before it.
    File data as in (A): only an fsync makes it durable. Explored: every
    prefix, with all files at their durable versions and at their last ones.

A state is reachable from the device root only: an inode that no entry of
the state names is gone. An entry on disk says nothing of its file's data: a
file that a state names holds its durable version (empty for a file never
flushed) or one of its later versions, never data it did not have at some
point.

What is checked
---------------
In every distinct state, before any rerun: each installed file holds its
whole old or its whole new content (a missing old file fails too); each
staged file's content is still whole in the staging tree or whole at its
place in the installation. Then the program runs on the state and the device
must be the full update: every path, type and content as expected, the
staging tree gone, nothing else left (a copy temporary, ".bootstrap-copy."
followed by "<pid>.<n>", or ".bootstrap-copy\\" followed by
"<boot id>.<pid>.<n>", is named as such).
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from scratch import mount_scratch, release_scratch  # noqa: E402

INSTALL_REL = b"Program Files/Corvantix"
STAGING_REL = INSTALL_REL + b"/UpdateTmp"
TEMPORARY = re.compile(rb"^\.bootstrap-copy(\.|\\[0-9a-f]*\.)\d+\.\d+$")
IS_ROOT = os.geteuid() == 0
# Contents this large are copied into states from a cache by the kernel
# (copy_file_range), not written from here. They are not linked: links of
# one inode are one file, which the program rightly takes for in use while
# the run of another state, or its own copy from the staged link, has it
# open.
BIG_FILE = 64 * 1024


class SuiteError(Exception):
    """A failure of the suite's own machinery: the case fails."""


# ---- contents ---------------------------------------------------------------------

CONTENTS = {}  # sha -> bytes, every content the model has seen


def digest(data):
    sha = hashlib.sha256(data).hexdigest()
    CONTENTS.setdefault(sha, data)
    return sha


# ---- strace lines ------------------------------------------------------------------

LINE = re.compile(r"^(\d+) +(\d+\.\d+) (.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
UNFINISHED = " <unfinished ...>"
FD_TOKEN = re.compile(r"^(-?\d+|AT_FDCWD)<((?:\\x[0-9a-f]{2})*)>(\(deleted\))?$")
STRING_TOKEN = re.compile(r'^"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?$')


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


class Fd:
    def __init__(self, number, path, deleted):
        self.number = number  # None for AT_FDCWD
        self.path = path
        self.deleted = deleted


class Text:
    def __init__(self, data, truncated):
        self.data = data
        self.truncated = truncated


def split_arguments(text):
    """The top-level, comma separated arguments of a call. Strings and paths
    are all hexadecimal (-xx), so only brackets need counting."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    last = text[start:].strip()
    if last or parts:
        parts.append(last)
    return parts


def token(text):
    m = FD_TOKEN.match(text)
    if m:
        number = None if m.group(1) == "AT_FDCWD" else int(m.group(1))
        return Fd(number, unhex(m.group(2)), bool(m.group(3)))
    m = STRING_TOKEN.match(text)
    if m:
        return Text(unhex(m.group(1)), bool(m.group(2)))
    return text


class Call:
    def __init__(self, tid, when, name, args, result, raw):
        self.tid = tid
        self.when = when
        self.name = name
        self.raw_args = args
        self.args = [token(a) for a in split_arguments(args)]
        self.raw = raw
        self.ret = None  # the number returned, None for "?"
        self.ret_fd = None
        m = re.match(r"^(-?\d+|0x[0-9a-f]+)", result)
        if m:
            self.ret = int(m.group(1), 0)
        m = FD_TOKEN.match(result.split(" ")[0])
        if m and m.group(1) != "AT_FDCWD":
            self.ret_fd = Fd(int(m.group(1)), unhex(m.group(2)), bool(m.group(3)))

    def text(self, root):
        """The call as a person reads it: strings decoded, the device root
        shown as "@"."""
        def decode(m):
            data = unhex(m.group(0)).replace(root, b"@")
            return data.decode(errors="backslashreplace")
        return re.sub(r"(?:\\x[0-9a-f]{2})+", decode, "%s(%s) = %s" % (
            self.name, self.raw_args, self.ret))[:200]

    @property
    def ok(self):
        return self.ret is not None and self.ret >= 0


def parse_trace(path):
    """The calls of an strace -f -ttt -y -xx log, each whole (an unfinished
    call joined with its resumption), in the order they completed."""
    calls, pending = [], {}
    with open(path, encoding="ascii", errors="replace") as log:
        for raw in log:
            raw = raw.rstrip("\n")
            m = LINE.match(raw)
            if not m:
                raise SuiteError("unparsed strace line: %r" % raw[:200])
            tid, when, rest = int(m.group(1)), float(m.group(2)), m.group(3)
            if rest.startswith("---") or rest.startswith("+++"):
                continue
            r = RESUMED.match(rest)
            if r:
                if tid not in pending:
                    raise SuiteError("resumption without its start: %r" % raw[:200])
                name, head = pending.pop(tid)
                rest = head + r.group(2)
                if not rest.startswith(name + "("):
                    raise SuiteError("resumed call mismatch: %r" % raw[:200])
            elif rest.endswith(UNFINISHED):
                name = rest.split("(", 1)[0]
                pending[tid] = (name, rest[: -len(UNFINISHED)])
                continue
            cm = re.match(r"^(\w+)\((.*)\) += (.*)$", rest)
            if not cm:
                if rest.endswith("= ?") or rest.endswith(") ?"):
                    continue  # a call the process did not return from (exit)
                raise SuiteError("unparsed call: %r" % raw[:200])
            calls.append(Call(tid, when, cm.group(1), cm.group(2), cm.group(3), raw))
    for tid, (name, head) in pending.items():
        if name not in ("exit_group", "exit", "wait4", "execve", "execveat"):
            raise SuiteError("call never completed: %r" % head[:200])
    return calls


# ---- the model -------------------------------------------------------------------

class Inode:
    def __init__(self, ident, kind, mode, data=b""):
        self.ident = ident
        self.kind = kind  # "f" or "d"
        self.mode = mode
        self.data = data
        self.versions = [data]  # since the last flush; the first is durable
        self.links = 0

    def set_data(self, data):
        self.data = data
        if self.versions[-1] != data:
            self.versions.append(data)


class Unit:
    """One call's change to the entries of one folder."""

    def __init__(self, seq, folder, changes):
        self.seq = seq
        self.folder = folder
        self.changes = changes  # name -> inode id or None


class OpenFile:
    def __init__(self, inode, append):
        self.inode = inode  # model id, None for a file outside the device
        self.offset = 0
        self.append = append


class Model:
    def __init__(self, root):
        self.root_path = root
        self.inodes = {}
        self.entries = {}  # folder id -> {name: id}
        self.root = self.new_inode("d", 0o755)
        self.durable_a = {}
        self.durable_b = {}
        self.units_a = []
        self.units_b = []
        self.seq = 0

    def new_inode(self, kind, mode, data=b""):
        ident = len(self.inodes) + 1
        self.inodes[ident] = Inode(ident, kind, mode, data)
        if kind == "d":
            self.entries[ident] = {}
        return ident

    @classmethod
    def scan(cls, root):
        """The model of the device folder root, all of it durable."""
        model = cls(root)
        model.inodes[model.root].mode = stat.S_IMODE(os.lstat(root).st_mode)

        def walk(path, folder):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                st = os.lstat(full)
                if stat.S_ISDIR(st.st_mode):
                    ident = model.new_inode("d", stat.S_IMODE(st.st_mode))
                    walk(full, ident)
                elif stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        ident = model.new_inode("f", stat.S_IMODE(st.st_mode), f.read())
                else:
                    raise SuiteError("the device holds a special file: %r" % full)
                model.entries[folder][name] = ident
                model.inodes[ident].links += 1

        walk(root, model.root)
        model.durable_a = {k: dict(v) for k, v in model.entries.items()}
        model.durable_b = {k: dict(v) for k, v in model.entries.items()}
        return model

    # ---- changes ----

    def change_entries(self, folder, changes):
        for name, new in changes.items():
            old = self.entries[folder].get(name)
            if old is not None:
                self.inodes[old].links -= 1
            if new is None:
                self.entries[folder].pop(name, None)
            else:
                self.entries[folder][name] = new
                self.inodes[new].links += 1
        self.seq += 1
        unit = Unit(self.seq, folder, dict(changes))
        self.units_a.append(unit)
        self.units_b.append(unit)

    def flush_folder(self, folder):
        self.durable_a[folder] = dict(self.entries[folder])
        self.units_a = [u for u in self.units_a if u.folder != folder]
        self.durable_b = {k: dict(v) for k, v in self.entries.items()}
        self.units_b = []

    def flush_file(self, ident):
        inode = self.inodes[ident]
        inode.versions = [inode.data]

    def flush_all(self):
        for ident, inode in self.inodes.items():
            if inode.kind == "f":
                self.flush_file(ident)
            else:
                self.flush_folder(ident)

    # ---- lookups ----

    def walk(self, start, relative):
        """(folder id, last name) for the path relative beneath folder start;
        last is None when the path names start's descendant folder itself.
        None when a folder on the way is missing."""
        parts = [p for p in relative.split(b"/") if p not in (b"", b".")]
        stack = [start]
        for i, part in enumerate(parts):
            if part == b"..":
                if len(stack) > 1:
                    stack.pop()
                continue
            if i == len(parts) - 1:
                return stack[-1], part
            child = self.entries.get(stack[-1], {}).get(part)
            if child is None or self.inodes[child].kind != "d":
                return None
            stack.append(child)
        return stack[-1], None

    def lookup(self, folder, name):
        if name is None:
            return folder
        return self.entries[folder].get(name)

    def device_relative(self, path):
        """The part of a host path beneath the device root, None outside."""
        root = self.root_path
        if path == root:
            return b""
        if path.startswith(root + b"/"):
            return path[len(root) + 1:]
        return None

    # ---- trees ----

    def tree(self, entries, content):
        """{relative path: (kind, sha or None, mode)} reachable from the root
        through entries (folder id -> {name: id}); content(id) gives a file's
        data."""
        out = {}

        def walk(folder, prefix, depth):
            if depth > 64:
                raise SuiteError("a cycle of folders in a state")
            for name, ident in entries.get(folder, {}).items():
                inode = self.inodes[ident]
                rel = prefix + name
                if inode.kind == "d":
                    out[rel] = ("d", None, inode.mode)
                    walk(ident, rel + b"/", depth + 1)
                else:
                    out[rel] = ("f", digest(content(ident)), inode.mode)

        walk(self.root, b"", 0)
        return out

    def current_tree(self):
        return self.tree(self.entries, lambda i: self.inodes[i].data)

    def link_counts(self):
        return {i: n.links for i, n in self.inodes.items() if n.kind == "f"}


def apply_units(durable, units):
    entries = dict(durable)
    copied = set()
    for unit in units:
        if unit.folder not in copied:
            entries[unit.folder] = dict(entries.get(unit.folder, {}))
            copied.add(unit.folder)
        for name, new in unit.changes.items():
            if new is None:
                entries[unit.folder].pop(name, None)
            else:
                entries[unit.folder][name] = new
    return entries


# ---- replay ------------------------------------------------------------------------

# Calls that change nothing on disk, the folder notifications' among them
# (inotify's watches, fanotify's group, marks and file handles live in the
# kernel's memory).
READ_ONLY = {
    "newfstatat", "fstat", "stat", "lstat", "statx", "access", "faccessat",
    "faccessat2", "getdents64", "getdents", "readlink", "readlinkat",
    "fadvise64", "fstatfs", "statfs", "inotify_add_watch", "fanotify_init",
    "fanotify_mark", "name_to_handle_at", "fchdir", "chdir",
    "execve", "execveat", "flock", "getxattr", "lgetxattr", "fgetxattr",
    "listxattr", "llistxattr", "flistxattr", "ioctl", "poll", "ppoll",
    "select", "pselect6", "sync_file_range", "utimensat", "getcwd", "close",
    "read", "pread64", "readv", "preadv", "preadv2", "lseek",
    "dup", "dup2", "dup3", "mmap", "openat", "openat2", "open", "creat",
    "wait4", "exit_group", "clone", "clone3", "fork", "vfork",
}
O_FLAGS = re.compile(r"\bO_[A-Z]+\b")
# The fcntl commands the model knows, none of which changes the disk: a
# descriptor's flags, its duplicates, and the leases that tell whether
# another process has a file open (F_SETLEASE taken and given up, its
# signal set by F_SETSIG), which live in the kernel's memory only. Any
# other command on a device path is a call the model does not know.
FCNTL_KNOWN = {
    "F_GETFD", "F_SETFD", "F_GETFL", "F_SETFL", "F_DUPFD", "F_DUPFD_CLOEXEC",
    "F_GETSIG", "F_SETSIG", "F_GETLEASE", "F_SETLEASE",
}


class Replay:
    """Applies the calls of one recorded run to a model and, after each call
    that changed the device, hands the model to on_crash_point."""

    def __init__(self, model, on_crash_point):
        self.model = model
        self.on_crash_point = on_crash_point
        self.tables = {}  # tid -> {fd: [OpenFile, cloexec]}
        self.waiting = {}  # tid -> calls seen before its creation
        self.unknown = []  # calls on device paths that the model does not know
        self.crash_points = 0
        self.renames = []  # (folder id, name) of each rename's target, and of
        # each link that puts a file in place
        self.file_write_threads = set()  # the threads that wrote file data
        self.file_system_flushes = 0     # syncfs and sync calls
        self.calls_seen = 0

    def run(self, calls):
        self.calls_seen = len(calls)
        for call in calls:
            if not self.tables:
                self.tables[call.tid] = {}
            if call.tid not in self.tables:
                self.waiting.setdefault(call.tid, []).append(call)
                continue
            self.step(call)
        for tid, waiting in list(self.waiting.items()):
            self.tables[tid] = {}
            for call in waiting:
                self.step(call)

    def step(self, call):
        try:
            changed = self.apply(call)
        except SuiteError:
            raise
        except Exception as error:
            raise SuiteError("replay of %r raised %s: %s" % (call.raw[:200], type(error).__name__, error))
        if changed:
            self.crash_points += 1
            self.on_crash_point(self.model, call)

    # ---- helpers ----

    def table(self, call):
        return self.tables[call.tid]

    def open_file(self, call, fd):
        """The OpenFile of an fd argument, from the descriptor table, else from
        the path strace shows."""
        if not isinstance(fd, Fd) or fd.number is None:
            return None
        held = self.table(call).get(fd.number)
        if held:
            return held[0]
        rel = self.model.device_relative(fd.path)
        if rel is None or fd.deleted:
            return OpenFile(None, False)
        found = self.model.walk(self.model.root, rel)
        ident = self.model.lookup(*found) if found else None
        if ident is None:
            raise SuiteError("descriptor of an unknown device file: %r" % call.raw[:200])
        return OpenFile(ident, False)

    def place(self, call, dirfd, name):
        """(folder id, last name) for dirfd and name, None outside the
        device."""
        model = self.model
        if isinstance(name, Text):
            name = name.data
        if name.startswith(b"/"):
            rel = model.device_relative(name)
            if rel is None:
                return None
            return model.walk(model.root, rel)
        if isinstance(dirfd, Fd) and dirfd.number is not None:
            held = self.table(call).get(dirfd.number)
            if held and held[0].inode is not None and model.inodes[held[0].inode].kind == "d":
                return model.walk(held[0].inode, name)
        base = dirfd.path if isinstance(dirfd, Fd) else b""
        rel = model.device_relative(os.path.join(base, name) if name else base)
        if rel is None:
            return None
        return model.walk(model.root, rel)

    def touches_device(self, call):
        for arg in call.args:
            if isinstance(arg, Fd) and self.model.device_relative(arg.path) is not None:
                return True
            if isinstance(arg, Text) and self.model.device_relative(arg.data) is not None:
                return True
        return False

    def set_fd(self, call, number, open_file, cloexec):
        self.table(call)[number] = [open_file, cloexec]

    def write_at(self, ident, offset, data):
        inode = self.model.inodes[ident]
        old = inode.data
        if offset > len(old):
            old = old + b"\0" * (offset - len(old))
        inode.set_data(old[:offset] + data + old[offset + len(data):])

    def data_of(self, call, buffer):
        if buffer.truncated:
            raise SuiteError("a write's data was cut short in the trace: %r" % call.raw[:200])
        return buffer.data[: call.ret]

    # ---- calls ----

    def apply(self, call):
        name, a, model = call.name, call.args, self.model
        if name in ("clone", "clone3", "fork", "vfork"):
            if call.ok and call.ret > 0:
                shared = "CLONE_FILES" in call.raw_args
                parent = self.table(call)
                self.tables[call.ret] = parent if shared else {k: list(v) for k, v in parent.items()}
                for waiting in self.waiting.pop(call.ret, []):
                    self.step(waiting)
            return False
        if not call.ok:
            return False
        if name in ("execve", "execveat"):
            table = self.table(call)
            for fd in [fd for fd, held in table.items() if held[1]]:
                del table[fd]
            return False
        if name in ("openat", "openat2", "open", "creat"):
            return self.do_open(call)
        if name == "close":
            if isinstance(a[0], Fd):
                self.table(call).pop(a[0].number, None)
            return False
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in a[1]):
            source = self.open_file(call, a[0])
            cloexec = "CLOEXEC" in call.raw_args
            self.set_fd(call, call.ret, source or OpenFile(None, False), cloexec)
            return False
        if name == "fcntl":
            held = self.table(call).get(a[0].number) if isinstance(a[0], Fd) else None
            if held and a[1] == "F_SETFD":
                held[1] = "FD_CLOEXEC" in a[2]
            if held and a[1] == "F_SETFL":
                held[0].append = "O_APPEND" in a[2]
            if a[1] not in FCNTL_KNOWN and self.touches_device(call):
                self.unknown.append(call.text(model.root_path))
            return False
        if name == "lseek":
            held = self.open_file(call, a[0])
            if held:
                held.offset = call.ret
            return False
        if name in ("read", "readv"):
            held = self.open_file(call, a[0])
            if held:
                held.offset += call.ret
            return False
        if name in ("write", "pwrite64", "writev"):
            return self.do_write(call)
        if name in ("copy_file_range", "sendfile"):
            return self.do_copy(call)
        if name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                held = self.open_file(call, a[0])
                ident = held.inode if held else None
            else:
                found = self.place(call, None, a[0])
                ident = model.lookup(*found) if found else None
            if ident is None:
                return False
            size = int(a[1])
            data = model.inodes[ident].data
            model.inodes[ident].set_data(data[:size] + b"\0" * max(0, size - len(data)))
            return True
        if name in ("fchmod", "fchmodat", "chmod"):
            if name == "fchmod":
                held = self.open_file(call, a[0])
                ident, mode = (held.inode if held else None), a[1]
            else:
                found = self.place(call, a[0], a[1]) if name == "fchmodat" else self.place(call, None, a[0])
                ident = model.lookup(*found) if found else None
                mode = a[2] if name == "fchmodat" else a[1]
            if ident is None:
                return False
            model.inodes[ident].mode = int(mode, 8) & 0o7777
            return True
        if name in ("fsync", "fdatasync"):
            held = self.open_file(call, a[0])
            if not held or held.inode is None:
                return False
            if model.inodes[held.inode].kind == "d":
                model.flush_folder(held.inode)
            else:
                model.flush_file(held.inode)
            return True
        if name in ("syncfs", "sync"):
            model.flush_all()
            self.file_system_flushes += 1
            return True
        if name in ("mkdir", "mkdirat"):
            found = self.place(call, a[0], a[1]) if name == "mkdirat" else self.place(call, None, a[0])
            if found is None:
                return False
            mode = a[2] if name == "mkdirat" else a[1]
            ident = model.new_inode("d", int(mode, 8) & 0o777 & ~0o022)
            model.change_entries(found[0], {found[1]: ident})
            return True
        if name in ("unlink", "unlinkat", "rmdir"):
            found = self.place(call, a[0], a[1]) if name == "unlinkat" else self.place(call, None, a[0])
            if found is None:
                return False
            model.change_entries(found[0], {found[1]: None})
            return True
        if name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old, new = self.place(call, None, a[0]), self.place(call, None, a[1])
            else:
                old, new = self.place(call, a[0], a[1]), self.place(call, a[2], a[3])
            if old is None and new is None:
                return False
            if old is None or new is None:
                raise SuiteError("a rename into or out of the device: %r" % call.raw[:200])
            moving = model.lookup(*old)
            target = model.lookup(*new)
            exchange = name == "renameat2" and "RENAME_EXCHANGE" in a[4]
            if old[0] == new[0]:
                model.change_entries(old[0], {old[1]: target if exchange else None, new[1]: moving})
            else:
                model.change_entries(new[0], {new[1]: moving})
                model.change_entries(old[0], {old[1]: target if exchange else None})
            self.renames.append(new)
            return True
        if name in ("link", "linkat"):
            return self.do_link(call)
        if name in READ_ONLY:
            return False
        if self.touches_device(call):
            self.unknown.append(call.text(model.root_path))
        return False

    def do_open(self, call):
        a, model = call.args, self.model
        if call.name == "openat2":
            flags = a[2]
        elif call.name == "openat":
            flags = a[2]
        elif call.name == "open":
            flags = a[1]
        else:
            flags = "O_CREAT|O_WRONLY|O_TRUNC"
        flag_set = set(O_FLAGS.findall(flags))
        dirfd, name = (None, a[0]) if call.name in ("open", "creat") else (a[0], a[1])
        found = self.place(call, dirfd, name)
        cloexec = "O_CLOEXEC" in flag_set
        if found is None:
            self.set_fd(call, call.ret, OpenFile(None, False), cloexec)
            return False
        folder, last = found
        changed = False
        if "O_TMPFILE" in flag_set:
            # An unnamed file in the folder named; no entry until a link.
            ident = model.new_inode("f", 0o600)
            changed = True
        else:
            ident = model.lookup(folder, last)
            if ident is None:
                if "O_CREAT" not in flag_set:
                    raise SuiteError("an open of a file the model lacks: %r" % call.raw[:200])
                ident = model.new_inode("f", 0o644)
                model.change_entries(folder, {last: ident})
                changed = True
            elif "O_TRUNC" in flag_set and model.inodes[ident].kind == "f" and \
                    ("O_WRONLY" in flag_set or "O_RDWR" in flag_set):
                if model.inodes[ident].data:
                    model.inodes[ident].set_data(b"")
                    changed = True
        self.set_fd(call, call.ret, OpenFile(ident, "O_APPEND" in flag_set), cloexec)
        return changed

    def do_write(self, call):
        a = call.args
        held = self.open_file(call, a[0])
        if not held or held.inode is None:
            return False
        if call.name == "writev":
            pieces = re.findall(r'iov_base="((?:\\x[0-9a-f]{2})*)"(\.\.\.)?', call.raw_args)
            if any(cut for _, cut in pieces):
                raise SuiteError("a write's data was cut short in the trace: %r" % call.raw[:200])
            data = b"".join(unhex(p) for p, _ in pieces)[: call.ret]
        else:
            data = self.data_of(call, a[1])
        inode = self.model.inodes[held.inode]
        if call.name == "pwrite64":
            offset = int(a[3])
        elif held.append:
            offset = len(inode.data)
        else:
            offset = held.offset
        self.write_at(held.inode, offset, data)
        if data:
            self.file_write_threads.add(call.tid)
        if call.name != "pwrite64":
            held.offset = offset + len(data)
        return len(data) > 0

    def do_copy(self, call):
        a = call.args
        if call.name == "copy_file_range":
            source, source_offset, dest, dest_offset = a[0], a[1], a[2], a[3]
        else:
            dest, source, source_offset, dest_offset = a[0], a[1], a[2], "NULL"
        into = self.open_file(call, dest)
        source_file = self.open_file(call, source)
        if not into or into.inode is None:
            if source_file and source_offset == "NULL":
                source_file.offset += call.ret
            return False
        if not source_file or source_file.inode is None:
            raise SuiteError("a copy into the device from outside it: %r" % call.raw[:200])

        def start(offset_text, held):
            if offset_text == "NULL":
                return held.offset, True
            return int(re.search(r"-?\d+", offset_text).group(0)), False

        read_at, moves_source = start(source_offset, source_file)
        write_at, moves_dest = start(dest_offset, into)
        data = self.model.inodes[source_file.inode].data[read_at: read_at + call.ret]
        if len(data) != call.ret:
            raise SuiteError("a copy of more than the model's source holds: %r" % call.raw[:200])
        if into.append:
            write_at = len(self.model.inodes[into.inode].data)
        self.write_at(into.inode, write_at, data)
        if data:
            self.file_write_threads.add(call.tid)
        if moves_source:
            source_file.offset = read_at + call.ret
        if moves_dest:
            into.offset = write_at + call.ret
        return call.ret > 0

    def do_link(self, call):
        a, model = call.args, self.model
        if call.name == "link":
            source_dir, source_name, dest_dir, dest_name, flags = None, a[0], None, a[1], ""
        else:
            source_dir, source_name, dest_dir, dest_name, flags = a[0], a[1], a[2], a[3], a[4]
        target = self.place(call, dest_dir, dest_name)
        if target is None:
            return False
        name = source_name.data if isinstance(source_name, Text) else source_name
        proc = re.match(rb"^/proc/(?:self|\d+)/fd/(\d+)$", name)
        if name == b"" and "AT_EMPTY_PATH" in flags:
            held = self.open_file(call, source_dir)
            ident = held.inode if held else None
        elif proc:
            held = self.table(call).get(int(proc.group(1)))
            ident = held[0].inode if held else None
        else:
            found = self.place(call, source_dir, source_name)
            ident = model.lookup(*found) if found else None
        if ident is None:
            raise SuiteError("a link of a file the model lacks: %r" % call.raw[:200])
        model.change_entries(target[0], {target[1]: ident})
        # A file linked straight to its name is put in place as by a rename.
        if not TEMPORARY.match(target[1]):
            self.renames.append(target)
        return True


# ---- crash states ------------------------------------------------------------------

class Explorer:
    """Collects the distinct crash states of a replay under both models."""

    def __init__(self, seed, randoms=6):
        self.rng = random.Random(seed)
        self.randoms = randoms
        self.states = {}  # key -> (tree, {model: the first origin there})
        self.generated = {"A": 0, "B": 0}
        self.distinct = {"A": set(), "B": set()}

    def add(self, model_name, tree, origin):
        key = hashlib.sha256(repr(sorted(tree.items())).encode()).hexdigest()
        self.generated[model_name] += 1
        self.distinct[model_name].add(key)
        if key not in self.states:
            self.states[key] = (tree, {})
        self.states[key][1].setdefault(model_name, origin)

    def crash_point(self, model, call):
        where = "after " + call.text(model.root_path) if call else "before the run"
        unflushed = [i for i, n in model.inodes.items() if n.kind == "f" and len(n.versions) > 1]

        def content(choice):
            return lambda i: choice.get(i, model.inodes[i].versions[0])

        lowest = {}
        highest = {i: model.inodes[i].versions[-1] for i in unflushed}

        def state(durable, units, choice):
            return model.tree(apply_units(durable, units), content(choice))

        # (A) POSIX-minimal.
        units = model.units_a
        durable = model.durable_a
        variants = [([], lowest, "minimal"), (units, highest, "maximal")]
        for i, unit in enumerate(units):
            variants.append(([unit], lowest, "minimal + unit %d" % i))
            variants.append((units[:i] + units[i + 1:], highest, "maximal - unit %d" % i))
        for ident in unflushed:
            for v, data in enumerate(model.inodes[ident].versions):
                variants.append(([], {**lowest, ident: data},
                                 "minimal, file %d version %d" % (ident, v)))
                variants.append((units, {**highest, ident: data},
                                 "maximal, file %d version %d" % (ident, v)))
        for r in range(self.randoms):
            chosen = [u for u in units if self.rng.random() < 0.5]
            choice = {i: self.rng.choice(model.inodes[i].versions) for i in unflushed}
            variants.append((chosen, choice, "random %d" % r))
        for chosen, choice, label in variants:
            self.add("A", state(durable, chosen, choice), "A %s: %s" % (where, label))

        # (B) ordered metadata.
        units = model.units_b
        for p in range(len(units) + 1):
            for choice, label in ((lowest, "durable data"), (highest, "last data")):
                self.add("B", state(model.durable_b, units[:p], choice),
                         "B %s: %d of %d folder units, %s" % (where, p, len(units), label))


# ---- devices on disk ------------------------------------------------------------------

def snapshot(root):
    """{relative path: (kind, sha or None, mode)} of a real folder."""
    out = {}
    for path, folders, files in os.walk(root):
        rel_dir = os.path.relpath(path, root)
        rel_dir = b"" if rel_dir == b"." else rel_dir + b"/"
        for name in folders + files:
            full = os.path.join(path, name)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                out[rel_dir + name] = ("d", None, stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    out[rel_dir + name] = ("f", digest(f.read()), stat.S_IMODE(st.st_mode))
            else:
                out[rel_dir + name] = ("other", None, stat.S_IMODE(st.st_mode))
    return out


def lay_out(tree, root, cache):
    os.makedirs(root)
    for rel in sorted(tree):
        kind, sha, mode = tree[rel]
        full = os.path.join(root, rel)
        if kind == "d":
            os.mkdir(full, 0o755)
        else:
            data = CONTENTS[sha]
            if len(data) >= BIG_FILE:
                shutil.copyfile(os.path.join(cache, sha.encode()), full)
                os.chmod(full, mode)
            else:
                with open(full, "wb") as f:
                    f.write(data)
                os.chmod(full, mode)


def fill_cache(trees, cache):
    """Writes each large content of trees once into cache, for lay_out to
    copy."""
    for tree in trees:
        for kind, sha, _ in tree.values():
            cached = os.path.join(cache, sha.encode()) if kind == "f" else None
            if cached and len(CONTENTS[sha]) >= BIG_FILE and not os.path.exists(cached):
                with open(cached, "wb") as f:
                    f.write(CONTENTS[sha])


def remove_tree(root):
    for path, folders, _ in os.walk(root):
        for name in folders:
            os.chmod(os.path.join(path, name), 0o755)
    shutil.rmtree(root, ignore_errors=True)


def describe_differences(expected, actual, limit=4):
    problems = []
    for rel in sorted(set(expected) | set(actual)):
        want, got = expected.get(rel), actual.get(rel)
        if want is not None and got is not None and want[:2] == got[:2]:
            continue
        name = os.path.basename(rel)
        if want is None:
            what = "a temporary left" if TEMPORARY.match(name) else "an entry of neither device"
            problems.append("%s: %s" % (rel.decode(errors="replace"), what))
        elif got is None:
            problems.append("%s: missing" % rel.decode(errors="replace"))
        else:
            problems.append("%s: %s where %s was expected" % (
                rel.decode(errors="replace"), kind_text(got), kind_text(want)))
    if len(problems) > limit:
        problems = problems[:limit] + ["... %d more" % (len(problems) - limit)]
    return problems


def kind_text(entry):
    if entry[0] == "f":
        return "file %s (%d bytes)" % (entry[1][:8], len(CONTENTS[entry[1]]))
    return {"d": "folder", "other": "special file"}[entry[0]]


# ---- updates ----------------------------------------------------------------------------

class Update:
    """A device before an update, and what the update must make of it."""

    def __init__(self, files, folders=(), targets=None):
        self.files = files  # relative path -> (content, mode)
        self.folders = set(folders)
        self.targets = targets  # staging path -> install path, where not alike

    def old(self):
        return {r: v for r, v in self.files.items() if not r.startswith(STAGING_REL + b"/")}

    def staged(self):
        """{staging path: install path} of every staged file."""
        if self.targets is not None:
            return dict(self.targets)
        prefix = STAGING_REL + b"/"
        return {r: INSTALL_REL + b"/" + r[len(prefix):]
                for r in self.files if r.startswith(prefix)}

    def lay(self, root):
        os.makedirs(root)
        for rel in sorted(self.folders):
            os.makedirs(os.path.join(root, rel), exist_ok=True)
        for rel, (data, mode) in sorted(self.files.items()):
            full = os.path.join(root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, mode)

    def expected(self):
        """The device after the full update: staged entries laid over the
        installation, the staging tree gone."""
        tree = {}
        prefix = STAGING_REL + b"/"

        def add_folders(rel):
            parts = rel.split(b"/")
            for i in range(1, len(parts)):
                tree[b"/".join(parts[:i])] = ("d", None)

        for rel in self.folders:
            if rel == STAGING_REL or rel.startswith(prefix):
                target = INSTALL_REL + rel[len(STAGING_REL):]
            else:
                target = rel
            if target != INSTALL_REL:
                add_folders(target + b"/x")
        for rel, (data, _) in self.old().items():
            add_folders(rel)
            tree[rel] = ("f", digest(data))
        for staged, target in self.staged().items():
            add_folders(target)
            tree[target] = ("f", digest(self.files[staged][0]))
        return tree


def check_state(update, tree):
    """Problems of a crash state before any rerun: an installed file that is
    neither whole old nor whole new, a staged file whose content is lost."""
    problems = []
    staged = update.staged()
    new_of = {target: digest(update.files[s][0]) for s, target in staged.items()}
    old = {r: digest(d) for r, (d, _) in update.old().items()}
    for rel in sorted(set(old) | set(new_of)):
        entry = tree.get(rel)
        allowed = {old.get(rel), new_of.get(rel)} - {None}
        if entry is None:
            if rel in old:
                problems.append("%s: installed file missing" % rel.decode(errors="replace"))
            continue
        if entry[0] != "f" or entry[1] not in allowed:
            problems.append("%s: neither the old nor the new content (%s)"
                            % (rel.decode(errors="replace"), kind_text(entry)))
    for source, target in sorted(staged.items()):
        want = digest(update.files[source][0])
        kept = tree.get(source)
        installed = tree.get(target)
        if (kept and kept[1] == want) or (installed and installed[1] == want):
            continue
        problems.append("%s: staged content lost" % source.decode(errors="replace"))
    return problems


def strip_modes(tree):
    return {r: v[:2] for r, v in tree.items()}


# ---- recording ---------------------------------------------------------------------------

STRACE_SETS = "%file,%desc,%process,sync"


def record(command, log, env, timeout):
    """Runs command under strace, every file-system call logged with its
    arguments, its result and its descriptors' paths."""
    os.sync()  # what the device holds before the run is on disk
    strace = ["strace", "-f", "-ttt", "-y", "-xx", "-s", "262144", "-qq",
              "-e", "trace=" + STRACE_SETS, "-o", log, "--"] + command
    done = subprocess.run(strace, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return done


def explore(command, update, scratch, env, seed, timeout=120, lose=None, settle=0):
    """Records command on update's device, replays it and collects the crash
    states: (explorer, replay, problems of the replay, the real device after
    the run). lose, when given, picks calls that the replay is not given (to
    show that a lost call is noticed); settle is the time in seconds between
    laying the device and the run."""
    root = os.path.join(scratch, b"recorded")
    update.lay(root)
    time.sleep(settle)
    log = os.path.join(scratch, b"trace.log")
    done = record(command(root), log, env(root), timeout)
    problems = []
    if done.returncode != 0:
        problems.append("the recorded run ended with %d: %s"
                        % (done.returncode, done.stderr.decode(errors="replace")[-300:]))
    # The model is of the device as it stood before the run.
    fresh = os.path.join(scratch, b"fresh")
    update.lay(fresh)
    model = Model.scan(fresh)
    model.root_path = os.path.realpath(root)
    remove_tree(fresh)
    explorer = Explorer(seed)
    explorer.crash_point(model, None)
    replay = Replay(model, explorer.crash_point)
    calls = parse_trace(log)
    if lose is not None:
        calls = [c for c in calls if not lose(c)]
    replay.run(calls)
    for raw in replay.unknown:
        problems.append("a call the model does not know, on the device: %s" % raw)
    # The replay must have seen what the run did.
    real = snapshot(root)
    modelled = model.current_tree()
    if strip_modes(real) != strip_modes(modelled):
        problems.append("the model's final state differs from the real device: "
                        + "; ".join(describe_differences(strip_modes(real), strip_modes(modelled))))
    counts = model.link_counts()
    for rel, ident in sorted(_files_by_path(model).items()):
        if real.get(rel, ("",))[0] != "f":
            continue  # reported above
        real_links = os.lstat(os.path.join(root, rel)).st_nlink
        if counts[ident] != real_links:
            problems.append("%s: link count %d in the model, %d on disk"
                            % (rel.decode(errors="replace"), counts[ident], real_links))
    return explorer, replay, problems, real


def _files_by_path(model):
    out = {}

    def walk(folder, prefix):
        for name, ident in model.entries[folder].items():
            if model.inodes[ident].kind == "d":
                walk(ident, prefix + name + b"/")
            else:
                out[prefix + name] = ident

    walk(model.root, b"")
    return out


# ---- the shipped program ---------------------------------------------------------------

def launcher(version):
    return (b"#!/bin/sh\n# Corvantix stand-in, version %d\nexit 0\n" % version, 0o755)


def shipped_update():
    rng = random.Random(8)
    big = bytes(rng.getrandbits(8) for _ in range(256)) * (3 * 4096 + 17)
    i = INSTALL_REL + b"/"
    s = STAGING_REL + b"/"
    files = {
        i + b"Corvantix.exe": launcher(1),
        i + b"readme.txt": (b"old readme\n", 0o644),
        i + b"data/config.ini": (b"[old]\nvalue=1\n", 0o644),
        i + b"data/keep.txt": (b"not in the update\n", 0o644),
        s + b"Corvantix.exe": launcher(2),
        s + b"readme.txt": (b"new readme, longer than the old one\n", 0o644),
        s + b"data/config.ini": (b"[new]\nvalue=2\n", 0o644),
        s + b"big.bin": (big, 0o644),
        s + b"empty.dat": (b"", 0o644),
        s + b"media/icons/app.ico": (b"icon data\n", 0o644),
        s + b"media/icons/logo.png": (b"logo data\n", 0o644),
        s + b"media/sounds.dat": (b"sounds\n", 0o644),
        s + b"zlast/deeper/only.txt": (b"the last file copied\n", 0o644),
    }
    return Update(files, folders=[s + b"emptyfolder"])


def bootstrap_env(bootstrap_path):
    def env(root):
        e = dict(os.environ)
        e.pop("DISPLAY", None)
        e["BOOTSTRAP_DEVICE_ROOT"] = os.fsdecode(root)
        e["BOOTSTRAP_TIME_SCALE"] = "0.001"
        return e
    return env


def run_state(args, update, expected, tree, index, states_dir, cache):
    """Lays one crash state out, checks it and reruns the program on it."""
    problems = check_state(update, tree)
    root = os.path.join(states_dir, b"%d" % index)
    try:
        lay_out(tree, root, cache)
        env = bootstrap_env(args.bootstrap)(root)
        try:
            done = subprocess.run([args.bootstrap], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return problems + ["the rerun did not end within 60 s"]
        if done.returncode != 0:
            problems.append("the rerun ended with %d" % done.returncode)
        if done.stderr.strip():
            problems.append("the rerun reported: %s" % done.stderr.decode(errors="replace").strip()[:200])
        after = strip_modes(snapshot(root))
        if after != expected:
            problems += ["after the rerun: " + p for p in describe_differences(expected, after)]
    finally:
        remove_tree(root)
    return problems


def shipped_case(args, scratch):
    update = shipped_update()
    explorer, replay, problems, real = explore(
        lambda root: [args.bootstrap], update, scratch, bootstrap_env(args.bootstrap), args.seed,
        settle=0.1)
    # Copies prepared ahead, whose data worker threads write, are in the
    # record: the staged files were old enough to be prepared. They are
    # flushed together, by a flush of the whole file system.
    if len(replay.file_write_threads) < 2:
        problems.append("the recorded run wrote files from %d thread(s): no copy was prepared ahead"
                        % len(replay.file_write_threads))
    if replay.file_system_flushes == 0:
        problems.append("the recorded run never flushed the whole file system: "
                        "no prepared copy was flushed in a batch")
    expected = update.expected()
    if strip_modes(real) != expected:
        problems.append("the recorded run did not make the full update: "
                        + "; ".join(describe_differences(expected, strip_modes(real))))
    # The last file copied is in a folder that the run created.
    if not replay.renames:
        problems.append("the recorded run renamed nothing")
    else:
        folder, _ = replay.renames[-1]
        created = any(folder == i for i in _folder_ids_created(replay.model, update))
        if not created:
            problems.append("the last file copied is not in a new folder")
    if problems:
        return problems, ""
    states_dir = os.path.join(scratch, b"states")
    cache = os.path.join(scratch, b"contents")
    os.makedirs(states_dir)
    os.makedirs(cache)
    states = list(explorer.states.values())
    fill_cache([tree for tree, _ in states], cache)
    violations = []
    workers = max(1, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(run_state, args, update, expected, tree, n, states_dir, cache)
                   for n, (tree, _) in enumerate(states)]
        for (tree, origins), future in zip(states, futures):
            found = future.result()
            if found:
                violations.append((" / ".join(origins[m] for m in sorted(origins)), found))
    detail = ("%d calls replayed, %d crash points; states A %d (%d distinct), B %d (%d distinct);"
              " %d distinct states run; %d violations"
              % (replay.calls_seen, replay.crash_points, explorer.generated["A"],
                 len(explorer.distinct["A"]), explorer.generated["B"],
                 len(explorer.distinct["B"]), len(states), len(violations)))
    out = []
    for origin, found in violations[:10]:
        out.append("%s -> %s" % (origin, "; ".join(found)))
    if len(violations) > 10:
        out.append("... %d more states with violations" % (len(violations) - 10))
    return out, detail


def _folder_ids_created(model, update):
    """The model ids of the installation's folders that the update created."""
    old_folders = set()
    for rel in update.old():
        parts = rel.split(b"/")
        for n in range(1, len(parts)):
            old_folders.add(b"/".join(parts[:n]))
    ids = []

    def walk(folder, prefix):
        for name, ident in model.entries[folder].items():
            if model.inodes[ident].kind == "d":
                rel = prefix + name
                if rel not in old_folders:
                    ids.append(ident)
                walk(ident, rel + b"/")

    walk(model.root, b"")
    return ids


# ---- the explorer's own tests: updates done the wrong ways -------------------------------

PROTOCOL = r'''
import os, sys
root = sys.argv[1]
way = sys.argv[2]
# The correct way, done by a worker thread while the main one waits; or
# with the leases first that tell whether the files are in use.
threaded = way == "correct, in a worker thread"
leases = way == "correct, with leases"
if threaded or leases:
    way = "correct"
install = os.path.join(root, "Program Files", "Corvantix")
staged = os.path.join(install, "UpdateTmp", "f.txt")
into = os.path.join(install, "new", "deeper") if way == "new folders unflushed" else install
target = os.path.join(into, "f.txt")
temporary = os.path.join(into, ".tmp")
with open(staged, "rb") as f:
    data = f.read()

def flush(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)

def write_temporary(sync):
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, data[:5])
    os.write(fd, data[5:])
    if sync:
        os.fsync(fd)
    return fd

def lease(path, kind):
    import fcntl, signal
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, fcntl.F_SETSIG, signal.SIGURG)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, kind)
    fcntl.fcntl(fd, fcntl.F_GETLEASE)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    os.close(fd)

def update():
    if leases:
        import fcntl
        lease(staged, fcntl.F_RDLCK)
        lease(target, fcntl.F_WRLCK)
    if way == "locked":
        import fcntl
        fd = os.open(staged, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        os.close(fd)
        sys.exit(0)
    if way == "new folders unflushed":
        os.mkdir(os.path.join(install, "new"))
        os.mkdir(into)
    if way == "preallocated":
        fd = os.open(staged, os.O_WRONLY)
        os.posix_fallocate(fd, 0, 4096)
        os.close(fd)
        sys.exit(0)
    if way == "in place":
        fd = os.open(target, os.O_WRONLY | os.O_TRUNC)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
    elif way == "fsync after the rename":
        fd = write_temporary(False)
        os.rename(temporary, target)
        os.fsync(fd)
        os.close(fd)
        flush(into)
    else:
        fd = write_temporary(way != "no fsync before the rename")
        os.close(fd)
        if way == "unlink before the rename":
            os.unlink(target)
            flush(into)
        os.rename(temporary, target)
        if way not in ("no folder flush", "deletion before the folder flush"):
            flush(into)
    if way == "deletion before the folder flush":
        os.unlink(staged)
        flush(into)
    else:
        os.unlink(staged)
    flush(os.path.dirname(staged))

if threaded:
    import threading
    worker = threading.Thread(target=update)
    worker.start()
    worker.join()
else:
    update()
'''

# Each way, and whether the explorer must find it unsafe.
PROTOCOLS = [
    ("correct", False),
    ("correct, in a worker thread", False),
    ("correct, with leases", False),
    ("no fsync before the rename", True),
    ("fsync after the rename", True),
    ("no folder flush", True),
    ("deletion before the folder flush", True),
    ("in place", True),
    ("unlink before the rename", True),
    ("new folders unflushed", True),
]

# The replay's own checks: a call that the replay loses, a call on the device
# that the model does not know.
REPLAY_CHECKS = [
    ("a lost rename", "correct", lambda call: call.name.startswith("rename"),
     "the model's final state differs from the real device"),
    ("a call the model does not know", "preallocated", None,
     "a call the model does not know, on the device"),
    ("an fcntl command the model does not know", "locked", None,
     "a call the model does not know, on the device"),
]


def protocol_update(way):
    """One staged file replacing an installed one; or, for the new folders,
    going into two levels of new folders."""
    staged = INSTALL_REL + b"/UpdateTmp/f.txt"
    files = {staged: (b"the new content, longer\n", 0o644)}
    if way == "new folders unflushed":
        files[INSTALL_REL + b"/other.txt"] = (b"something installed\n", 0o644)
        return Update(files, targets={staged: INSTALL_REL + b"/new/deeper/f.txt"})
    files[INSTALL_REL + b"/f.txt"] = (b"the old content\n", 0o644)
    return Update(files)


def replay_check_case(args, scratch, way, lose, expected):
    """The correct update, with its trace changed by lose or its program
    changed by way; the replay check must report expected."""
    script = os.path.join(scratch, b"protocol.py")
    with open(script, "w") as f:
        f.write(PROTOCOL)
    _, _, problems, _ = explore(
        lambda root: [sys.executable, "-I", os.fsdecode(script), os.fsdecode(root), way],
        protocol_update(way), scratch, lambda root: dict(os.environ), args.seed, lose=lose)
    if not any(expected in p for p in problems):
        return ["the replay check did not report %r (it said: %s)"
                % (expected, "; ".join(problems) or "nothing")], ""
    return [], "reported: " + next(p for p in problems if expected in p)[:160]


def protocol_case(args, scratch, way, unsafe):
    script = os.path.join(scratch, b"protocol.py")
    with open(script, "w") as f:
        f.write(PROTOCOL)
    update = protocol_update(way)
    explorer, replay, problems, real = explore(
        lambda root: [sys.executable, "-I", os.fsdecode(script), os.fsdecode(root), way],
        update, scratch, lambda root: dict(os.environ), args.seed)
    if problems:
        return problems, ""
    found = {"A": 0, "B": 0}
    example = None
    for tree, origins in explorer.states.values():
        issues = check_state(update, tree)
        if issues:
            for model_name, origin in sorted(origins.items()):
                found[model_name] += 1
                example = example or "%s -> %s" % (origin, "; ".join(issues))
    detail = "%d crash points, %d distinct states, unsafe states: A %d, B %d" % (
        replay.crash_points, len(explorer.states), found["A"], found["B"])
    total = found["A"] + found["B"]
    if unsafe and total == 0:
        return ["the explorer found no unsafe state"], detail
    if not unsafe and total:
        return ["the explorer reported a correct update: %s" % example], detail
    return [], detail + ("; e.g. " + example if example else "")


# ---- main ------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bootstrap", required=True, help="the host program to record")
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--scratch", help="work here instead of a tmpfs of its own")
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    args = parser.parse_args()
    args.bootstrap = os.path.abspath(args.bootstrap)
    if shutil.which("strace") is None:
        print("crash suite: strace is missing")
        print("crash suite: 0 passed, 1 failed, 0 skipped")
        return 1

    scratch, mounted, note = mount_scratch(args.scratch, "bootstrap-crash-")
    print("crash suite: %s, bootstrap %s" % (note, args.bootstrap), flush=True)
    tests = [("the shipped program", lambda s: shipped_case(args, s))]
    for way, unsafe in PROTOCOLS:
        tests.append(("update %s" % way, lambda s, w=way, u=unsafe: protocol_case(args, s, w, u)))
    for name, way, lose, expected in REPLAY_CHECKS:
        tests.append(("replay check: %s" % name,
                      lambda s, w=way, l=lose, e=expected: replay_check_case(args, s, w, l, e)))

    counts = {"passed": 0, "failed": 0, "skipped": 0}
    began = time.monotonic()
    try:
        for n, (name, test) in enumerate(tests):
            if args.only and args.only not in name:
                continue
            case_scratch = os.path.join(scratch, b"case%d" % n)
            os.makedirs(case_scratch)
            started = time.monotonic()
            try:
                problems, detail = test(case_scratch)
            except Exception as error:  # a broken case fails, the rest go on
                problems, detail = ["raised %s: %s" % (type(error).__name__, error)], ""
            remove_tree(case_scratch)
            counts["failed" if problems else "passed"] += 1
            lines = ["%s %s (%.1f s) %s" % ("FAIL" if problems else "ok  ", name,
                                             time.monotonic() - started, detail)]
            print("\n".join(lines + ["     " + p for p in problems]), flush=True)
    finally:
        release_scratch(scratch, mounted, args.scratch, remove_tree)
    print("crash suite: %(passed)d passed, %(failed)d failed, %(skipped)d skipped" % counts
          + " in %.0f s" % (time.monotonic() - began), flush=True)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
