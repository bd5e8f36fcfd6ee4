#!/usr/bin/env python3
"""Fault and hostile-input suite of the host program `bootstrap`.

Runs the real executable on real folders standing in for the device:

- kill and rerun: SIGKILL at random moments of the copy, then a run to the end;
- full disk: the device root on a small tmpfs;
- hostile staging trees: links, FIFOs, sockets, device nodes, odd names, names
  that would forge message lines, long paths, deep and wide trees, read-only
  folders; displays that never answer.

Every case checks that the run ends within its bound with exit code 0, that
nothing outside the device root changes, that no staged file is lost unless
it reached the installation, that nothing but old and staged entries is left
in the device (no temporary files) and that every message box line has the
form "<caption>: <text>". The last line of the output counts the cases.
"""

import argparse
import errno
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import processes  # noqa: E402
from scratch import mount_scratch, release_scratch  # noqa: E402
import scarce_resources  # noqa: E402

INSTALL_REL = os.path.join(b"Program Files", b"Corvantix")
STAGING_NAME = b"UpdateTmp"
EXE_NAME = b"Corvantix.exe"
STAGING_DEVICE = "\\Program Files\\Corvantix\\UpdateTmp"

OUTSIDE_MARK = b"OUTSIDE-THE-DEVICE-ROOT"
DATA_MARK = b"DEVICE-DATA-NOT-INSTALLED"

LINE_FORMS = [
    # The program's own notes beside the boxes; none is expected of a run
    # here, and one counts as a message.
    ("note", re.compile(r"^bootstrap note: (.*)$", re.S)),
    ("copy", re.compile(r"^(\\Program Files\\Corvantix\\UpdateTmp\\.+): Error copying$", re.S)),
    ("removal", re.compile(r"^bootstrap: (.*)$", re.S)),
    ("launch", re.compile(r"^Error attempting to Bootstrap Corvantix: (.+)$", re.S)),
    ("give-up", re.compile(r"^Error: Corvantix will not exit - Cannot update files\.$")),
]

# What a message line shows escaped (as "\x1B" or "\u2028"): the C0 and C1
# controls, DEL, the line and paragraph separators, the bidirectional
# controls. CR, LF and CR LF are shown as one space.
UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")

IS_ROOT = os.geteuid() == 0


def shown(text):
    """text as a message line shows it."""
    text = re.sub("\r\n|\r|\n", " ", text)
    return UNSAFE.sub(lambda m: ("\\x%02X" if ord(m.group()) < 0x100 else "\\u%04X") % ord(m.group()),
                      text)


# ---- the device ---------------------------------------------------------------

class Device:
    """A host folder standing for the device, with Corvantix installed."""

    def __init__(self, root, exe_source):
        self.root = os.fsencode(root)
        self.install = os.path.join(self.root, INSTALL_REL)
        self.staging = os.path.join(self.install, STAGING_NAME)
        os.makedirs(self.staging)
        shutil.copy2(exe_source, os.path.join(self.install, EXE_NAME))

    def path(self, *parts):
        return os.path.join(self.root, *[os.fsencode(p) for p in parts])


class Run:
    def __init__(self, returncode, stdout, stderr, seconds, timed_out):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.timed_out = timed_out


def bootstrap_env(device, scale, display=None, record=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # no windows to look for, unless given
    env.pop("BOOTSTRAP_RECORD", None)
    if display is not None:
        env["DISPLAY"] = display
    if record is not None:
        env["BOOTSTRAP_RECORD"] = record
    env["BOOTSTRAP_DEVICE_ROOT"] = os.fsdecode(device.root)
    env["BOOTSTRAP_TIME_SCALE"] = str(scale)
    return env


def start_bootstrap(args, device, scale, out, err, stack_kib=None, display=None, record=None,
                    file_size_kib=None):
    def limit_stack():
        if stack_kib is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kib << 10, stack_kib << 10))
        if file_size_kib is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_kib << 10, file_size_kib << 10))
    return processes.popen([args.bootstrap], cwd=tempfile.gettempdir(),
                           env=bootstrap_env(device, scale, display, record),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           start_new_session=True, preexec_fn=limit_stack)


def signal_text(number):
    """"signal 6 (SIGABRT)"."""
    try:
        return "signal %d (%s)" % (number, signal.Signals(number).name)
    except ValueError:
        return "signal %d" % number


def ended_text(returncode):
    """How a process with returncode ended, in words."""
    return signal_text(-returncode) if returncode < 0 else "exit code %d" % returncode


def run_end_problems(run, bound):
    """What is amiss with how run (timed_out, returncode) ended: anything
    but exit code 0 within bound seconds."""
    if run.timed_out:
        return ["did not end within %d s" % bound]
    if run.returncode < 0:
        return ["ended by %s" % signal_text(-run.returncode)]
    if run.returncode != 0:
        return ["exit code %s" % run.returncode]
    return []


def run_bootstrap(args, device, timeout, scale=0.001, stack_kib=None, display=None, record=None,
                  file_size_kib=None):
    """Runs bootstrap on device to its end, or kills it after timeout;
    stack_kib: the size of its stack; display: its DISPLAY; record: its
    BOOTSTRAP_RECORD; file_size_kib: its limit on the size of a file it
    writes (ulimit -f)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        began = time.monotonic()
        process = start_bootstrap(args, device, scale, out, err, stack_kib, display, record,
                                  file_size_kib)
        timed_out = False
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        seconds = time.monotonic() - began
        out.seek(0)
        err.seek(0)
        return Run(process.returncode, out.read(), err.read(), seconds, timed_out)


def parse_messages(stderr):
    """(kind, caption or text) for each line; problems for malformed ones."""
    messages, problems = [], []
    try:
        text = stderr.decode("utf-8")
    except UnicodeDecodeError:
        return messages, ["stderr is not valid UTF-8: %r" % stderr[:200]]
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()  # after the last line break
    for line in lines:
        if UNSAFE.search(line):
            problems.append("raw control character in a message line: %r" % line[:200])
            continue
        for kind, form in LINE_FORMS:
            match = form.match(line)
            if match:
                messages.append((kind, match.group(1) if form.groups else line))
                break
        else:
            problems.append("message line not of the form '<caption>: <text>': %r" % line[:200])
    return messages, problems


# ---- trees ----------------------------------------------------------------------

def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def snapshot(top, skip=None):
    """Every entry below top by relative path (bytes), with its kind, mode
    bits and content: a checksum listing. Follows no link. skip: a path below
    top left out with all it holds."""
    listing = {}
    if not os.path.lexists(top):
        return listing
    pending = [b""]
    while pending:
        rel = pending.pop()
        with os.scandir(os.path.join(top, rel) if rel else top) as entries:
            for entry in entries:
                sub = os.path.join(rel, entry.name) if rel else entry.name
                if skip is not None and sub == skip:
                    continue
                status = entry.stat(follow_symlinks=False)
                mode = status.st_mode
                if stat.S_ISDIR(mode):
                    listing[sub] = ("folder", stat.S_IMODE(mode), None)
                    pending.append(sub)
                elif stat.S_ISREG(mode):
                    listing[sub] = ("file", stat.S_IMODE(mode), file_digest(entry.path))
                elif stat.S_ISLNK(mode):
                    listing[sub] = ("link", None, os.readlink(entry.path))
                else:
                    listing[sub] = ("special", stat.S_IFMT(mode), status.st_rdev)
    return listing


def diff_listings(before, after, limit=5):
    """The first few entries that differ between two listings."""
    def kind(listing, rel):
        return listing[rel][0] if rel in listing else "absent"
    changed = ["%r: %s -> %s" % (rel, kind(before, rel), kind(after, rel))
               for rel in sorted(set(before) | set(after)) if before.get(rel) != after.get(rel)]
    if len(changed) > limit:
        changed = changed[:limit] + ["... %d more" % (len(changed) - limit)]
    return changed


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def write_file(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def make_writable(top):
    """Gives every folder below top its owner write permission back, so that
    the case can be cleared away."""
    for here, folders, _ in os.walk(top):
        for name in folders:
            path = os.path.join(here, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
    if os.path.isdir(top) and not os.path.islink(top):
        os.chmod(top, 0o755)


def remove_tree(top):
    if os.path.lexists(top):
        make_writable(top)
        shutil.rmtree(top)


# ---- hostile staging trees ------------------------------------------------------

def rel(*parts):
    return os.path.join(*[p if isinstance(p, bytes) else p.encode() for p in parts])


def case_links_outside(dev, outside):
    os.symlink(os.path.join(outside, b"secret.txt"), os.path.join(dev.staging, b"file-link"))
    os.symlink(os.path.join(outside, b"folder"), os.path.join(dev.staging, b"folder-link"))
    os.symlink(b"/", os.path.join(dev.staging, b"root-link"))
    return dict(copy_errors={"file-link", "folder-link", "root-link"}, staging_gone=False)


def case_links_inside(dev, outside):
    os.symlink(b"../../../Data/inside.txt", os.path.join(dev.staging, b"file-link"))
    os.symlink(b"../../../Data/folder", os.path.join(dev.staging, b"folder-link"))
    os.symlink(b"..", os.path.join(dev.staging, b"parent-loop"))
    os.symlink(b".", os.path.join(dev.staging, b"self-loop"))
    os.symlink(b"nowhere", os.path.join(dev.staging, b"dangling"))
    return dict(copy_errors={"file-link", "folder-link", "parent-loop", "self-loop", "dangling"},
                staging_gone=False)


def case_links_in_installation(dev, outside):
    # The installation itself holds links where the staged tree has a file
    # and a folder: a copy must replace the link or fail, never write
    # through it.
    os.symlink(os.path.join(outside, b"secret.txt"), os.path.join(dev.install, b"config.ini"))
    os.symlink(os.path.join(outside, b"folder"), os.path.join(dev.install, b"plugins"))
    write_file(os.path.join(dev.staging, b"config.ini"), b"staged config\n")
    write_file(os.path.join(dev.staging, b"plugins", b"plugin.dll"), b"staged plugin\n")
    return dict(copy_errors={"plugins/plugin.dll"}, installed={"config.ini"}, staging_gone=False)


def case_staging_is_link(dev, outside):
    os.rmdir(dev.staging)
    os.symlink(os.path.join(outside, b"folder"), dev.staging)
    return dict(copy_errors=set(), messages=0, companion=False)


def case_staging_is_file(dev, outside):
    os.rmdir(dev.staging)
    write_file(dev.staging, b"not a folder\n")
    return dict(copy_errors=set(), messages=0, companion=False)


def case_fifo(dev, outside):
    os.mkfifo(os.path.join(dev.staging, b"pipe"))
    os.makedirs(os.path.join(dev.staging, b"sub"))
    os.mkfifo(os.path.join(dev.staging, b"sub", b"pipe"))
    return dict(copy_errors={"pipe", "sub/pipe"}, staging_gone=False)


def case_socket(dev, outside):
    here = os.getcwd()
    os.chdir(dev.staging)  # a socket path must be short
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind("socket")
            listener.listen(1)
    finally:
        os.chdir(here)
    return dict(copy_errors={"socket"}, staging_gone=False)


def case_device_node(dev, outside):
    # A reader of this node would never reach its end.
    os.mknod(os.path.join(dev.staging, b"zero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    return dict(copy_errors={"zero"}, staging_gone=False)


def case_backslash_names(dev, outside):
    write_file(os.path.join(dev.staging, b"back\\slash.txt"), b"backslash file\n")
    write_file(os.path.join(dev.staging, b"folder\\name", b"inner.txt"), b"inside a backslash folder\n")
    # Not nameable on the device: neither copied nor deleted, so the staging
    # folder stays, and its removal is reported.
    return dict(copy_errors=set(), messages_removal=1, staging_gone=False)


def case_invalid_utf8(dev, outside):
    write_file(os.path.join(dev.staging, b"bad\xff.txt"), b"invalid name\n")
    write_file(os.path.join(dev.staging, b"bad\xc3(", b"inner.txt"), b"inside an invalid folder\n")
    write_file(os.path.join(dev.staging, b"surrogate\xed\xa0\x80.txt"), b"surrogate name\n")
    return dict(copy_errors=set(), messages_removal=1, staging_gone=False)


def case_dots_and_spaces(dev, outside):
    names = [b".hidden", b"..two", b"...", b".folder/.inner", b"space ", b"folder /file ",
             b" lead", b"dots.../x.", b"a b/c d"]
    for name in names:
        write_file(os.path.join(dev.staging, name), b"odd name " + name + b"\n")
    return dict(copy_errors=set(), messages=0, staging_gone=True,
                installed={os.fsdecode(n) for n in names})


def case_long_path(dev, outside):
    # Device paths: the staged file's is over 300 characters, its folder's
    # 278, which the device refuses as too long: that folder cannot be
    # listed, so it is reported as not copied and the staging tree stays.
    parts = [("L%d" % i).ljust(60, "x") for i in range(4)]
    deep = os.path.join(*parts, "file".ljust(40, "f"))
    shallow = os.path.join(*parts[:3], "fits.txt")
    write_file(os.path.join(dev.staging, deep.encode()), b"deep file\n")
    write_file(os.path.join(dev.staging, shallow.encode()), b"shallow file\n")
    assert len(STAGING_DEVICE) + 1 + len(deep) >= 300
    return dict(installed={shallow}, copy_errors={os.path.join(*parts)}, messages_removal=0,
                staging_gone=False)


def deep_tree(dev, levels):
    """Files at a few depths of a chain of folders levels deep; those whose
    device path stays under 260 characters are to be installed, the deeper
    ones to stay staged. The first folder of the chain whose listing pattern
    (its device path and "\\*.*") reaches 260 characters cannot be listed
    and is reported."""
    chain = [b"d"] * levels
    expected = set()
    for depth in sorted({1, 2, 50, 100, levels}):
        name = os.path.join(*chain[:depth], b"level%d.txt" % depth)
        write_file(os.path.join(dev.staging, name), b"depth %d\n" % depth)
        if depth <= 100:  # a device path well under 260 characters
            expected.add(os.fsdecode(name))
    unlisted = next(depth for depth in range(1, levels + 1)
                    if len(STAGING_DEVICE) + 2 * depth + len("\\*.*") >= 260)
    return dict(installed=expected, copy_errors={os.fsdecode(os.path.join(*chain[:unlisted]))},
                staging_gone=False)


def case_deep_tree(dev, outside):
    return deep_tree(dev, 200)


def case_very_deep_tree(dev, outside):
    # Deep enough to overflow a 1 MiB stack if the walks went all the way
    # down; the device's path length stops them near 110 levels.
    expect = deep_tree(dev, 1200)
    expect["stack_kib"] = 1024
    return expect


# ---- displays that do not answer ------------------------------------------------

def bind_display_socket():
    """A listening socket on the abstract name of an unused X display, as any
    local user can bind one, and its display number."""
    for number in range(150, 400):
        if os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind("\0/tmp/.X11-unix/X%d" % number)
        except OSError:
            listener.close()
            continue
        listener.listen(16)
        return listener, number
    raise RuntimeError("no free display number")


class SilentDisplay:
    """A display that accepts connections and then never answers; with a
    real server behind it (after_connection), one that answers until the
    connection is made and the window lookup begins (its first request names
    WM_STATE), then never again, as a server stopped at that moment."""

    def __init__(self, after_connection):
        self.after_connection = after_connection
        self.server = None
        self.connections = []
        self.listener = None

    def start(self):
        """The DISPLAY to give; None when there is no Xvfb to stand behind."""
        real = None
        if self.after_connection:
            if shutil.which("Xvfb") is None:
                return None
            ready_read, ready_write = os.pipe()
            self.server = processes.popen(
                ["Xvfb", "-displayfd", str(ready_write), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", "320x240x24"], pass_fds=(ready_write,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(ready_write)
            with os.fdopen(ready_read, "rb") as ready:
                real = int(ready.readline())
        self.listener, number = bind_display_socket()
        threading.Thread(target=self.serve, args=(real,), daemon=True).start()
        return ":%d" % number

    def serve(self, real):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # stopped
            self.connections.append(client)
            if real is not None:
                upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                upstream.connect("\0/tmp/.X11-unix/X%d" % real)
                self.connections.append(upstream)
                silent = threading.Event()
                threading.Thread(target=self.forward, args=(client, upstream, silent, True),
                                 daemon=True).start()
                threading.Thread(target=self.forward, args=(upstream, client, silent, False),
                                 daemon=True).start()

    @staticmethod
    def forward(source, target, silent, requests):
        """Passes what source sends on to target: every request, and the
        answers until the lookup's first request has gone out."""
        seen = b""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            if requests:
                seen = seen[-16:] + data
                if b"WM_STATE" in seen:
                    silent.set()  # before the request reaches the server
            elif silent.is_set():
                continue
            try:
                target.sendall(data)
            except OSError:
                return

    def stop(self):
        if self.listener is not None:
            self.listener.close()
        for connection in self.connections:
            connection.close()
        if self.server is not None:
            self.server.terminate()
            self.server.wait()


def display_case(dev, after_connection):
    # Corvantix holds its executable for a while, so that the close request
    # looks up its window on the display that does not answer; the staged
    # update replaces it with a program that says nothing.
    sleeper = shutil.which("sleep")
    shutil.copy2(sleeper, os.path.join(dev.install, EXE_NAME))
    shutil.copy2("/bin/true", os.path.join(dev.staging, EXE_NAME))
    return dict(display=SilentDisplay(after_connection), hold=1.0, copy_errors=set(), messages=0,
                staging_gone=True, installed={EXE_NAME.decode()})


def case_silent_display(dev, outside):
    return display_case(dev, after_connection=False)


def case_display_silent_after_setup(dev, outside):
    return display_case(dev, after_connection=True)


def start_holder(dev, seconds):
    """Runs the installed executable for seconds, holding its file."""
    exe = os.path.join(dev.install, EXE_NAME)
    holder = processes.popen([exe, str(seconds)])
    for _ in range(200):
        try:
            os.close(os.open(exe, os.O_WRONLY))
        except OSError as error:
            if error.errno == errno.ETXTBSY:
                break
        time.sleep(0.005)
    return holder


HOSTILE_NAMES = [
    "\x1b]0;retitled\x07.txt", "\x1b[2K\x1b[1Afake: Error copying", "vt\x0bff\x0c.txt",
    "nel\x85.txt", "csi\x9b31m.txt", "ls\u2028ps\u2029.txt", "\u202etxt.exe",
    "\u2066isolate\u2069\u200e\u200f\u061c.txt", "line\nbreak\r.txt", "tab\tdel\x7f.txt",
]


def case_hostile_names(dev, outside):
    # Names that would forge, hide or reorder message lines, or act on the
    # terminal: each staged once where it can be installed and once over a
    # read-only installed file, whose message then names it.
    failing = set()
    for name in HOSTILE_NAMES + ["\x1b[31mred\u2028/in.txt"]:
        encoded = name.encode()
        write_file(os.path.join(dev.install, b"locked", encoded), b"read-only\n", 0o444)
        write_file(os.path.join(dev.staging, b"locked", encoded), b"staged " + encoded + b"\n")
        write_file(os.path.join(dev.staging, b"fine", encoded), b"staged " + encoded + b"\n")
        failing.add("locked/" + name)
    return dict(copy_errors=failing, staging_gone=False,
                installed={"fine/" + name for name in HOSTILE_NAMES})


def case_wide_folder(dev, outside):
    folder = os.path.join(dev.staging, b"wide")
    os.makedirs(folder)
    for i in range(100_000):
        with open(os.path.join(folder, b"entry%06d.dat" % i), "wb") as f:
            f.write(b"%d\n" % i)
    return dict(copy_errors=set(), messages=0, staging_gone=True,
                installed={"wide/entry000000.dat", "wide/entry099999.dat"})


def case_read_only_folder(dev, outside):
    write_file(os.path.join(dev.staging, b"locked", b"a.txt"), b"in a read-only folder\n")
    write_file(os.path.join(dev.staging, b"locked", b"b.txt"), b"in a read-only folder too\n")
    os.chmod(os.path.join(dev.staging, b"locked"), 0o555)
    return dict(copy_errors=set(), installed={"locked/a.txt", "locked/b.txt"})


def case_file_size_limit(dev, outside):
    # ulimit -f of 64 KiB: the staged big file cannot be written whole, the
    # small one can; the write past the limit is a failed write (the file
    # too large), not the end of the run.
    write_file(os.path.join(dev.install, b"big.dat"), b"old big\n")
    write_file(os.path.join(dev.staging, b"big.dat"), b"new big " + random.Random(153).randbytes(256 << 10))
    write_file(os.path.join(dev.staging, b"folder", b"small.txt"), b"small staged file\n")
    return dict(copy_errors={"big.dat"}, staging_gone=False, installed={"folder/small.txt"},
                file_size_kib=64, failure_codes={"big.dat": 223})


def case_read_only_installed_file(dev, outside):
    write_file(os.path.join(dev.install, b"frozen.dat"), b"old frozen\n", 0o444)
    write_file(os.path.join(dev.staging, b"frozen.dat"), b"new frozen\n")
    return dict(copy_errors={"frozen.dat"}, staging_gone=False)


HOSTILE_CASES = [
    # name, builder, needs root, bound in seconds
    ("links outside the device root", case_links_outside, False, 60),
    ("links inside the device root, loops, dangling", case_links_inside, False, 60),
    ("links in the installation", case_links_in_installation, False, 60),
    ("staging folder is a link", case_staging_is_link, False, 60),
    ("staging folder is a file", case_staging_is_file, False, 60),
    ("FIFOs", case_fifo, False, 60),
    ("Unix socket", case_socket, False, 60),
    ("device node", case_device_node, True, 60),
    ("names with a backslash", case_backslash_names, False, 60),
    ("names of invalid UTF-8", case_invalid_utf8, False, 60),
    ("leading dots and trailing spaces", case_dots_and_spaces, False, 60),
    ("names with escape sequences, controls, separators and bidi marks", case_hostile_names,
     False, 60),
    ("300-character path", case_long_path, False, 60),
    ("a display that never answers", case_silent_display, False, 30),
    ("a display that stops answering after the connection", case_display_silent_after_setup,
     False, 30),
    ("200 levels deep", case_deep_tree, False, 60),
    ("1,200 levels deep on a 1 MiB stack", case_very_deep_tree, False, 60),
    ("100,000 entries in one folder", case_wide_folder, False, 180),
    ("read-only subfolder", case_read_only_folder, False, 60),
    ("read-only installed file", case_read_only_installed_file, False, 60),
    ("a file-size limit smaller than a staged file", case_file_size_limit, False, 60),
]


def prepare_outside(top):
    """The sentinel folder beside the device root, which holds the targets
    of the links that lead out of it."""
    write_file(os.path.join(top, b"secret.txt"), OUTSIDE_MARK + b" secret\n")
    write_file(os.path.join(top, b"folder", b"inner.txt"), OUTSIDE_MARK + b" inner\n")
    write_file(os.path.join(top, b"folder", b"deeper", b"more.txt"), OUTSIDE_MARK + b" more\n")


def prepare_data(dev):
    """A folder of the device outside the installation, the target of links
    that stay inside the device root."""
    write_file(dev.path("Data", "inside.txt"), DATA_MARK + b" inside\n")
    write_file(dev.path("Data", "folder", "x.txt"), DATA_MARK + b" x\n")


def installed_contents_with(install, marks, skip):
    """Installed regular files (the staging folder skip left out) whose
    beginning holds one of marks."""
    hits = []
    for here, folders, files in os.walk(install):
        folders[:] = [f for f in folders if os.path.join(here, f) != os.path.join(install, skip)]
        for name in files:
            path = os.path.join(here, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(4096)
            if any(mark in head for mark in marks):
                hits.append(os.path.relpath(path, install))
    return hits


def staged_tree_problems(staged_files, staged, root_before, root_after):
    """What the device root after a run (snapshot root_after) shows amiss:
    a staged regular file (staged_files: its digest by path below the
    staging folder) lost, neither still staged nor installed whole; an
    entry that is neither in root_before nor the installed counterpart of a
    staged entry (staged: every staged path)."""
    problems = []
    staging_rel = os.path.join(INSTALL_REL, STAGING_NAME)
    lost = []
    for r, digest in staged_files.items():
        in_staging = root_after.get(os.path.join(staging_rel, r))
        in_install = root_after.get(os.path.join(INSTALL_REL, r))
        if (in_staging is None or in_staging[2] != digest) and \
                (in_install is None or in_install[2] != digest):
            lost.append(r)
    if lost:
        problems.append("%d of %d staged files lost: %r"
                        % (len(lost), len(staged_files), sorted(lost)[:5]))
    allowed = set(root_before) | {os.path.join(INSTALL_REL, r) for r in staged}
    extra = sorted(set(root_after) - allowed)
    if extra:
        problems.append("entries that are neither old nor staged: %r" % extra[:5])
    return problems


def device_path_to_rel(caption):
    tail = caption[len(STAGING_DEVICE) + 1:]
    return tail.replace("\\", "/")


def record_problems(path, copy_errors, removals, staged_folder, failure_codes=None):
    """What is wrong with the record at path of a run whose boxes said that
    copy_errors (staged paths, "/" separated) were not copied and showed
    removals removal reports, on a device whose staging folder was a folder
    (staged_folder): each line a JSON object of the one run, the start
    first, the end last, the same failures as the boxes (with the codes
    that failure_codes gives by staged path), the outcome that fits."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        return ["no record: %s" % e]
    problems = []
    if UNSAFE.search(raw.decode("utf-8", "replace").replace("\n", "")):
        problems.append("a raw control character in the record")
    try:
        lines = [json.loads(line) for line in raw.decode("utf-8").splitlines()]
    except ValueError as e:
        return problems + ["a record line that is no JSON: %s" % e]
    if not lines or lines[0].get("event") != "start" or lines[-1].get("event") != "end":
        return problems + ["the record does not run from start to end: %r" % raw[:300]]
    if len({line.get("run") for line in lines}) != 1:
        problems.append("more than one run id in the record")
    recorded = sorted(device_path_to_rel(line.get("file") or line.get("folder"))
                      for line in lines if line.get("event") in ("copy-failed", "folder-not-copied"))
    if recorded != sorted(copy_errors):
        problems.append("the record's failures %r, the boxes' %r" % (recorded[:5], sorted(copy_errors)[:5]))
    left = sum(1 for line in lines if line.get("event") == "folder-left")
    if left != removals:
        problems.append("the record has %d folders left, the boxes %d" % (left, removals))
    for line in lines:
        if line.get("event") != "copy-failed":
            continue
        r = device_path_to_rel(line.get("file"))
        if r in (failure_codes or {}) and line.get("code") != failure_codes[r]:
            problems.append("the record's code for %s is %r, expected %d"
                            % (r, line.get("code"), failure_codes[r]))
    outcome = lines[-1].get("outcome")
    fits = ("update-kept" if copy_errors else "staging-left" if removals else
            "updated" if staged_folder else "nothing-staged")
    if outcome != fits:
        problems.append("the outcome is %r, the run calls for %r" % (outcome, fits))
    return problems


def hostile_case(args, scratch, name, builder, bound):
    top = os.path.join(scratch, b"hostile")
    remove_tree(top)
    outside = os.path.join(top, b"outside")
    prepare_outside(outside)
    dev = Device(os.path.join(top, b"root"), args.exe)
    prepare_data(dev)
    write_file(os.path.join(dev.install, b"old.txt"), b"old version\n")
    expect = builder(dev, outside)
    if expect.get("companion", True):
        write_file(os.path.join(dev.staging, b"old.txt"), b"new version\n")
        write_file(os.path.join(dev.staging, b"companion.txt"), b"an ordinary staged file\n")
        expect.setdefault("installed", set()).update({"old.txt", "companion.txt"})

    staged_folder = os.path.isdir(dev.staging) and not os.path.islink(dev.staging)
    staged = snapshot(dev.staging) if staged_folder else {}
    staged_files = {r: v[2] for r, v in staged.items() if v[0] == "file"}
    outside_before = snapshot(outside)
    root_before = snapshot(dev.root)

    display, holder = expect.get("display"), None
    try:
        display_name = display.start() if display else None
        if display and display_name is None:
            remove_tree(top)
            return None, "Xvfb is not installed"
        if "hold" in expect:
            holder = start_holder(dev, expect["hold"])
        run = run_bootstrap(args, dev, bound, stack_kib=expect.get("stack_kib"),
                            display=display_name, record=os.path.join(top, b"record.jsonl"),
                            file_size_kib=expect.get("file_size_kib"))
    finally:
        if display:
            display.stop()
        if holder:
            holder.wait()
    problems = run_end_problems(run, bound)
    if run.stdout:
        problems.append("wrote to standard output: %r" % run.stdout[:200])
    messages, malformed = parse_messages(run.stderr)
    problems += malformed

    outside_after = snapshot(outside)
    if outside_after != outside_before:
        problems.append("outside the device root changed: " + "; ".join(diff_listings(outside_before, outside_after)))
    root_after = snapshot(dev.root)
    data_before = {r: v for r, v in root_before.items() if r.startswith(b"Data")}
    data_after = {r: v for r, v in root_after.items() if r.startswith(b"Data")}
    if data_before != data_after:
        problems.append("link targets inside the device root changed: " + "; ".join(diff_listings(data_before, data_after)))
    leaked = installed_contents_with(dev.install, [OUTSIDE_MARK, DATA_MARK], STAGING_NAME)
    if leaked:
        problems.append("link targets' contents copied into the installation: %r" % leaked[:5])

    problems += staged_tree_problems(staged_files, staged, root_before, root_after)

    # Each caption back to the staged entry it names, as it is shown.
    by_caption = {shown(STAGING_DEVICE + "\\" + os.fsdecode(r).replace("/", "\\")): os.fsdecode(r)
                  for r in staged}
    copy_errors = []
    for kind, caption in messages:
        if kind != "copy":
            continue
        if caption not in by_caption:
            problems.append("'Error copying' for %r, which is no staged entry" % caption)
        copy_errors.append(by_caption.get(caption, caption))
    staging_left = os.path.lexists(dev.staging)
    if copy_errors and not staging_left:
        problems.append("staging tree removed although files were not copied")
    if any(kind == "launch" for kind, _ in messages):
        problems.append("the launch failed: %r" % [c for k, c in messages if k == "launch"])
    if any(kind == "give-up" for kind, _ in messages):
        problems.append("gave up waiting for the executable")

    # What this case's tree must lead to.
    if "copy_errors" in expect and set(copy_errors) != expect["copy_errors"]:
        problems.append("'Error copying' for %r, expected for %r" % (sorted(copy_errors), sorted(expect["copy_errors"])))
    if len(copy_errors) != len(set(copy_errors)):
        problems.append("a file reported more than once: %r" % copy_errors)
    if "messages" in expect and len(messages) != expect["messages"]:
        problems.append("%d messages, expected %d: %r" % (len(messages), expect["messages"], messages[:5]))
    removals = sum(1 for kind, _ in messages if kind == "removal")
    if "messages_removal" in expect and removals != expect["messages_removal"]:
        problems.append("%d removal reports, expected %d" % (removals, expect["messages_removal"]))
    for r in sorted(expect.get("installed", ())):
        want = staged_files.get(os.fsencode(r))
        have = root_after.get(os.path.join(INSTALL_REL, os.fsencode(r)))
        if have is None or have[0] != "file" or have[2] != want:
            problems.append("%r not installed" % r)
    if "staging_gone" in expect and expect["staging_gone"] == staging_left:
        problems.append("staging folder %s" % ("left in place" if staging_left else "removed"))
    if not run.timed_out:
        problems += record_problems(os.path.join(top, b"record.jsonl"), copy_errors, removals,
                                    staged_folder, expect.get("failure_codes", {}))

    remove_tree(top)
    return problems, "%.1f s, %d messages" % (run.seconds, len(messages))


# ---- a record named in a shared folder -----------------------------------------------

PLANTS = [
    # what another account plants at the record's name, what each leaves
    ("a dangling link into a root-only folder", "dangling"),
    ("a link to a root-only file", "link"),
    ("a file of that account", "own-file"),
    ("a FIFO whose reader never reads", "fifo"),
]


def planted_record(args, scratch):
    """BOOTSTRAP_RECORD in a world-writable sticky folder, where a second
    account (made for the case, removed after it) planted the name first:
    the run, as root, ends as ever, installs the staged files, writes
    nothing through or into what was planted, and says so in one note."""
    if not IS_ROOT:
        return None, "needs root, to run as root beside a second account"
    account = "bootstrap-fault-%d" % os.getpid()
    made = processes.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", account],
                         capture_output=True, text=True)
    if made.returncode != 0:
        return None, "no second account could be made: %s" % made.stderr.strip()
    try:
        import pwd
        user = pwd.getpwnam(account)
        top = os.path.join(scratch, b"planted")
        problems, runs = [], []
        for what, kind in PLANTS:
            remove_tree(top)
            os.makedirs(top)
            shared = os.path.join(top, b"shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            private = os.path.join(top, b"private")
            os.mkdir(private, 0o700)
            secret = os.path.join(private, b"secret")
            write_file(secret, b"root's own file\n", 0o600)
            os.chmod(top, 0o755)
            record = os.path.join(shared, b"record.jsonl")
            # Planted by the second account itself.
            child = os.fork()
            if child == 0:
                try:
                    os.setgid(user.pw_gid)
                    os.setuid(user.pw_uid)
                    if kind == "dangling":
                        os.symlink(os.path.join(private, b"created"), record)
                    elif kind == "link":
                        os.symlink(secret, record)
                    elif kind == "own-file":
                        with open(record, "wb"):
                            pass
                    else:
                        os.mkfifo(record, 0o666)
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            _, status = os.waitpid(child, 0)
            if status != 0:
                problems.append("%s: could not be planted" % what)
                continue
            reader = os.open(record, os.O_RDONLY | os.O_NONBLOCK) if kind == "fifo" else None
            dev = Device(os.path.join(top, b"root"), args.exe)
            write_file(os.path.join(dev.install, b"old.txt"), b"old version\n")
            write_file(os.path.join(dev.staging, b"old.txt"), b"new version\n")
            write_file(os.path.join(dev.staging, b"sub", b"more.txt"), b"more\n")
            staged = snapshot(dev.staging)
            staged_files = {r: v[2] for r, v in staged.items() if v[0] == "file"}
            root_before = snapshot(dev.root)
            planted_before = os.lstat(record)
            try:
                run = run_bootstrap(args, dev, 30, record=record)
            finally:
                got = b""
                if reader is not None:
                    try:
                        got = os.read(reader, 4096)
                    except BlockingIOError:
                        pass
                    os.close(reader)
            runs.append(run.seconds)
            found = run_end_problems(run, 30)
            messages, malformed = parse_messages(run.stderr)
            found += malformed
            notes = [text for k, text in messages if k == "note"]
            if len(notes) != 1 or "record" not in notes[0] or len(messages) != 1:
                found.append("messages %r, expected one note of the record" % messages[:3])
            root_after = snapshot(dev.root)
            found += staged_tree_problems(staged_files, staged, root_before, root_after)
            if os.path.lexists(dev.staging):
                found.append("the staging folder was kept")
            if os.path.lexists(os.path.join(private, b"created")):
                found.append("a file was created in the root-only folder")
            if read_or_none(secret) != b"root's own file\n":
                found.append("the root-only file was written")
            planted_after = os.lstat(record)
            if (planted_after.st_ino, planted_after.st_size, planted_after.st_uid) != \
                    (planted_before.st_ino, planted_before.st_size, planted_before.st_uid):
                found.append("what was planted changed")
            if got:
                found.append("the FIFO got %d bytes" % len(got))
            problems += ["%s: %s" % (what, problem) for problem in found]
        remove_tree(top)
        return problems, "%d plants, runs of %s s" % (len(PLANTS), ", ".join("%.1f" % t for t in runs))
    finally:
        processes.run(["userdel", account], capture_output=True)


# ---- full disk ------------------------------------------------------------------

def on_small_disk(scratch, case):
    """case(mount point) on a 4 MiB tmpfs of its own; skipped where the
    machine refuses the mount."""
    mount_point = os.path.join(scratch, b"small-disk")
    os.makedirs(mount_point, exist_ok=True)
    mounted = processes.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=755", "tmpfs",
                             mount_point], capture_output=True, text=True)
    if mounted.returncode != 0:
        return None, ("this machine refuses the mount of a 4 MiB tmpfs (%s); the same has to be shown "
                      "through an injected ENOSPC in the host layer's tests"
                      % (mounted.stderr.strip() or "exit %d" % mounted.returncode))
    try:
        return case(mount_point)
    finally:
        processes.run(["umount", mount_point], check=False)


def fill_disk(dev, mount_point, leave):
    """Fills the disk of mount_point until about leave bytes are free; the
    bytes free."""
    filler = os.path.join(dev.root, b"filler")
    with open(filler, "wb") as f:
        while True:
            fs = os.statvfs(mount_point)
            free = fs.f_bavail * fs.f_frsize
            if free <= leave:
                break
            f.write(b"\0" * min(256 << 10, free - leave))
            f.flush()
    fs = os.statvfs(mount_point)
    return fs.f_bavail * fs.f_frsize


def full_disk(args, scratch):
    def case(mount_point):
        dev = Device(os.path.join(mount_point, b"root"), args.exe)
        rng = random.Random(112)
        old_big = b"old big " + rng.randbytes(64 << 10)
        new_big = b"new big " + rng.randbytes(1536 << 10)
        write_file(os.path.join(dev.install, b"big.dat"), old_big)
        write_file(os.path.join(dev.install, b"keep.txt"), b"kept\n")
        write_file(os.path.join(dev.staging, b"big.dat"), new_big)
        write_file(os.path.join(dev.staging, b"small.txt"), b"small staged file\n")
        # Less free than the big file needs, but enough for the small one.
        free = fill_disk(dev, mount_point, len(new_big) // 2)
        problems = []
        if not (64 << 10) <= free < len(new_big):
            return ["could not set up the disk: %d bytes free" % free], ""
        root_before = snapshot(dev.root)
        run = run_bootstrap(args, dev, 60)
        if run.timed_out or run.returncode != 0:
            problems.append("run: timed out %s, exit code %s" % (run.timed_out, run.returncode))
        messages, malformed = parse_messages(run.stderr)
        problems += malformed
        copy_errors = [device_path_to_rel(c) for kind, c in messages if kind == "copy"]
        if copy_errors != ["big.dat"]:
            problems.append("'Error copying' for %r, expected for big.dat alone" % copy_errors)
        if len(messages) != len(copy_errors):
            problems.append("other messages: %r" % messages)
        if read_or_none(os.path.join(dev.install, b"big.dat")) != old_big:
            problems.append("the installed big.dat is not its old version")
        if read_or_none(os.path.join(dev.staging, b"big.dat")) != new_big:
            problems.append("the staged big.dat is not intact")
        root_after = snapshot(dev.root)
        expected = dict(root_before)
        small = os.path.join(INSTALL_REL, b"small.txt")
        expected[small] = root_before[os.path.join(INSTALL_REL, STAGING_NAME, b"small.txt")]
        if root_after != expected:
            problems.append("the device differs from old plus small.txt: " + "; ".join(diff_listings(expected, root_after)))
        return problems, "%d bytes free for a %d-byte file, %.1f s" % (free, len(new_big), run.seconds)
    return on_small_disk(scratch, case)


def sparse_on_small_disk(args, scratch):
    """A staged file of 1 GiB that takes a few KiB (a sparse file) on a
    device of 4 MiB: it is installed, taking about what its staged one
    takes, and the staging folder goes."""
    def case(mount_point):
        dev = Device(os.path.join(mount_point, b"root"), args.exe)
        write_file(os.path.join(dev.install, b"sparse.img"), b"old image\n")
        staged_path = os.path.join(dev.staging, b"sparse.img")
        with open(staged_path, "wb") as f:
            f.write(b"head of the image\n")
            f.seek(512 << 20)
            f.write(b"middle of the image\n")
            f.truncate(1 << 30)
        staged = os.stat(staged_path)
        digest = file_digest(staged_path)
        if staged.st_blocks * 512 >= 1 << 20:
            return None, "this tmpfs keeps no holes"
        record = os.path.join(mount_point, b"record.jsonl")
        run = run_bootstrap(args, dev, 60, record=record)
        problems = run_end_problems(run, 60)
        messages, malformed = parse_messages(run.stderr)
        problems += malformed
        if messages:
            problems.append("messages: %r" % messages[:3])
        installed = os.path.join(dev.install, b"sparse.img")
        if not os.path.isfile(installed) or file_digest(installed) != digest:
            problems.append("the installed sparse.img is not the staged one")
        else:
            blocks = os.stat(installed).st_blocks
            if blocks > staged.st_blocks + 64:
                problems.append("the installed file takes %d blocks, the staged one %d"
                                % (blocks, staged.st_blocks))
        if os.path.lexists(dev.staging):
            problems.append("the staging folder was kept")
        problems += record_problems(record, [], 0, True)
        return problems, "%.1f s" % run.seconds
    return on_small_disk(scratch, case)


def full_disk_replacements(args, scratch):
    """A disk with room for two more files than are installed: each staged
    file replaces an installed one of its size, so the copies fit one after
    the other, and every one must go through, however many the program
    would like to have under way at once."""
    def case(mount_point):
        dev = Device(os.path.join(mount_point, b"root"), args.exe)
        rng = random.Random(113)
        size, count = 64 << 10, 16
        staged = {}
        for i in range(count):
            name = b"part%02d.dat" % i
            write_file(os.path.join(dev.install, name), b"old " + rng.randbytes(size - 4))
            staged[name] = b"new " + rng.randbytes(size - 4)
            write_file(os.path.join(dev.staging, name), staged[name])
        free = fill_disk(dev, mount_point, 2 * size + size // 2)
        if not 2 * size <= free < 3 * size:
            return ["could not set up the disk: %d bytes free" % free], ""
        # Sources older than the moment they are read, as staged files are.
        time.sleep(0.1)
        run = run_bootstrap(args, dev, 60)
        problems = []
        if run.timed_out or run.returncode != 0:
            problems.append("run: timed out %s, exit code %s" % (run.timed_out, run.returncode))
        messages, malformed = parse_messages(run.stderr)
        problems += malformed
        if messages:
            problems.append("messages: %r" % messages[:5])
        for name, data in staged.items():
            if read_or_none(os.path.join(dev.install, name)) != data:
                problems.append("%s: not the staged version" % name.decode())
        if os.path.exists(dev.staging):
            problems.append("the staging folder is still there")
        return problems, "%d files of %d bytes, %d bytes free, %.1f s" % (count, size, free, run.seconds)
    return on_small_disk(scratch, case)


# ---- kill and rerun -------------------------------------------------------------

def kill_tree_contents(seed, files):
    """Old and new contents, distinct and known, of a tree of files: about
    two thirds staged over old versions, the rest either staged anew or
    left old; a few large ones so that kills hit a copy half way."""
    rng = random.Random(seed)
    folders = [b""]
    for i in range(files // 20):
        parent = rng.choice([f for f in folders if f.count(b"/") < 4])
        folders.append(os.path.join(parent, b"f%03d" % i) if parent else b"f%03d" % i)
    old, new = {}, {}
    for i in range(files):
        path = os.path.join(rng.choice(folders), b"file%05d.bin" % i).lstrip(b"/")
        size = rng.randint(1 << 20, 3 << 20) if i % 150 == 0 else rng.randint(1, 16 << 10)
        body = rng.randbytes(size)
        kind = rng.random()
        if kind < 0.67:
            old[path] = b"old " + body[: max(1, size // 2)]
            new[path] = b"new " + body
        elif kind < 0.85:
            new[path] = b"new " + body
        else:
            old[path] = b"old " + body
    return old, new


def lay_kill_tree(dev, old, new):
    for path, data in old.items():
        write_file(os.path.join(dev.install, path), data)
    for path, data in new.items():
        write_file(os.path.join(dev.staging, path), data)


def read_files(top, skip=None):
    found = {}
    others = []
    for here, folders, files in os.walk(top):
        if skip is not None:
            folders[:] = [f for f in folders if os.path.join(here, f) != skip]
        for name in files:
            path = os.path.join(here, name)
            r = os.path.relpath(path, top)
            if os.path.islink(path) or not os.path.isfile(path):
                others.append(r)
                continue
            with open(path, "rb") as f:
                found[r] = f.read()
    return found, others


def kill_and_rerun(args, scratch):
    rng = random.Random(args.seed)
    old, new = kill_tree_contents(args.seed, args.kill_files)
    final = dict(old)
    final.update(new)
    top = os.path.join(scratch, b"kill")

    def fresh_device():
        remove_tree(top)
        dev = Device(os.path.join(top, b"root"), args.exe)
        lay_kill_tree(dev, old, new)
        return dev

    # The length of the copy alone: the same tree with one file that can
    # never be replaced, so that the staged tree stays and nothing is removed.
    dev = fresh_device()
    blocker = os.path.join(dev.install, b"zz-blocked.bin")
    write_file(blocker, b"blocked", 0o444)
    write_file(os.path.join(dev.staging, b"zz-blocked.bin"), b"staged over a read-only file")
    calibration = run_bootstrap(args, dev, 120, scale=0.0001)
    copy_seconds = calibration.seconds
    problems = []
    if calibration.timed_out or calibration.returncode != 0:
        return ["calibration run failed (%s): %r"
                % ("timed out" if calibration.timed_out else ended_text(calibration.returncode),
                   calibration.stderr[:300])], ""

    kills = mid_copy = torn = lost = leftovers = leftovers_after_kill = late = 0
    attempts = 0
    exe = {EXE_NAME}
    while kills < args.kills and attempts < args.kills * 3:
        attempts += 1
        dev = fresh_device()
        moment = rng.uniform(0.0, copy_seconds)
        with open(os.devnull, "wb") as null:
            process = start_bootstrap(args, dev, 0.001, null, null)
            time.sleep(moment)
            # Its process group: the one process, unless a wrapper runs it.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if process.returncode != -signal.SIGKILL:
            # It ended before the kill: not a kill during the copy. It ends
            # with exit code 0 whatever happened; anything else is a fault.
            if process.returncode != 0:
                problems.append("run %d ended by itself before the kill, by %s"
                                % (attempts, ended_text(process.returncode)))
            late += 1
            continue

        installed, odd = read_files(dev.install, skip=dev.staging)
        staging, staging_odd = read_files(dev.staging)
        if staging != new or staging_odd:
            late += 1  # the removal had begun: the copy was over
            continue
        kills += 1
        updated = 0
        for path in set(old) | set(new):
            have = installed.get(path)
            if have is None and path not in old:
                continue  # a new file not yet copied
            if have not in (old.get(path), new.get(path)):
                torn += 1
                problems.append("kill %d at %.3f s: %r torn" % (kills, moment, path))
            elif path in new and have == new[path]:
                updated += 1
        if 0 < updated < len(new):
            mid_copy += 1
        leftovers_after_kill += len(set(installed) - set(final) - exe) + len(odd)

        rerun = run_bootstrap(args, dev, 120)
        if rerun.timed_out or rerun.returncode != 0 or rerun.stderr:
            problems.append("rerun after kill %d: %s, messages %r"
                            % (kills, "timed out" if rerun.timed_out else ended_text(rerun.returncode),
                               rerun.stderr[:200]))
        installed, odd = read_files(dev.install)
        for path, data in final.items():
            if installed.get(path) != data:
                if path in new and installed.get(path) != new[path]:
                    lost += 1
                else:
                    torn += 1
                problems.append("after rerun %d: %r is not the expected version" % (kills, path))
        extra = set(installed) - set(final) - exe
        leftovers += len(extra) + len(odd)
        if extra or odd:
            problems.append("after rerun %d: left over %r" % (kills, sorted(extra | set(odd))[:3]))
        if os.path.lexists(dev.staging):
            problems.append("after rerun %d: the staging folder is still there" % kills)
        outside_root = set(os.listdir(top)) - {b"root"}
        if outside_root:
            problems.append("entries beside the device root: %r" % sorted(outside_root))
    remove_tree(top)
    if kills < args.kills:
        problems.append("only %d of %d kills landed during the copy" % (kills, args.kills))
    summary = ("kills %d (%d with the installation half updated, %d landed after the copy and were "
               "not counted), torn files %d, lost staged files %d, leftover temporaries %d "
               "(%d right after the kills); %d files, copy %.2f s"
               % (kills, mid_copy, late, torn, lost, leftovers, leftovers_after_kill,
                  len(final), copy_seconds))
    return problems[:10], summary


# ---- runner ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bootstrap", required=True, help="the host program to test")
    parser.add_argument("--exe", default="/bin/true",
                        help="a trivial program installed as Corvantix.exe")
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--kill-files", type=int, default=3000)
    parser.add_argument("--scratch", help="work here instead of a tmpfs of its own")
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    args = parser.parse_args()
    # The deepest trees are walked and removed by recursion here too.
    sys.setrecursionlimit(10000)
    args.bootstrap = os.path.abspath(args.bootstrap)

    scratch, mounted, note = mount_scratch(args.scratch, "bootstrap-fault-")
    print("fault suite: %s, bootstrap %s" % (note, args.bootstrap), flush=True)
    tests = [("kill and rerun", lambda: kill_and_rerun(args, scratch)),
             ("full disk", lambda: full_disk(args, scratch)),
             ("full disk, replacements one at a time",
              lambda: full_disk_replacements(args, scratch)),
             ("a sparse staged file of 1 GiB on a 4 MiB device",
              lambda: sparse_on_small_disk(args, scratch)),
             ("hostile: a record planted in a shared folder by another account",
              lambda: planted_record(args, scratch))]
    for name, builder, needs_root, bound in HOSTILE_CASES:
        if needs_root and not IS_ROOT:
            tests.append((name, lambda: (None, "needs root")))
        else:
            tests.append(("hostile: " + name,
                          lambda b=builder, n=name, t=bound: hostile_case(args, scratch, n, b, t)))
    tests += scarce_resources.tests(sys.modules[__name__], args, scratch)

    passed = failed = skipped = 0
    began = time.monotonic()
    try:
        for name, test in tests:
            if args.only and args.only not in name:
                continue
            started = time.monotonic()
            try:
                problems, detail = test()
            except processes.ResourceShortage as error:  # the machine's, not the program's
                problems, detail = [str(error)], "(the machine ran short, not a fault of bootstrap)"
            except Exception as error:  # a broken case fails, the rest go on
                problems, detail = ["raised %s: %s" % (type(error).__name__, error)], ""
            seconds = time.monotonic() - started
            if problems is None:
                skipped += 1
                print("SKIP %s: %s" % (name, detail), flush=True)
            elif problems:
                failed += 1
                print("FAIL %s (%.1f s) %s" % (name, seconds, detail), flush=True)
                for problem in problems:
                    print("     " + problem, flush=True)
            else:
                passed += 1
                print("ok   %s (%.1f s) %s" % (name, seconds, detail), flush=True)
    finally:
        release_scratch(scratch, mounted, args.scratch, remove_tree)
    print("fault suite: %d passed, %d failed, %d skipped in %.0f s"
          % (passed, failed, skipped, time.monotonic() - began), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
