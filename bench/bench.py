#!/usr/bin/env python3
"""Benchmark of the host program `bootstrap` against cp, rsync, rm and its
reference loops.

Builds the trees with a fixed seed in one folder on one disk and times whole
processes side by side, several rounds each, the order of the contenders
turned round from one round to the next:

- small files: a staging tree of 20,000 files (1-16 KiB) in 2,000 folders,
  6 levels deep, over an installation that already holds half of them;
- large files: a staging tree of 8 files of 64 MiB;
- removal of the small files' staging tree;
- the removal alone of the same tree, through the program's own removal on
  the host layer (remove_tree.cpp), against rm -rf, and, with
  --trace-removal, where the time of each goes, system call by call;
- scaling: the copy time per file of trees of 5,000 and 80,000 files, with
  the overlapped-flush limit's beside it;
- peak memory (maximum resident size) of a run at 10,000 and 100,000 files;
- a listing of one folder of 1,000,000 entries through the host layer;
- new files: 20,000 new small files in one staging folder, copied with an
  inotify instance and without one (in a user namespace whose limit of
  inotify instances is 0, so that fanotify's notifications serve);
- a run with nothing to do against the start of a trivial C program.

(The sizes are the defaults; the options change them, and the table names
the sizes and rounds that were run.)

The reference loops (durable_loop.c, built here) walk the same trees: the
bare durable protocol, and the undurable walk, the fastest copy of the same
files with no guarantee at all, the disk's limit.

The overlapped-flush limit (overlapped_loop.c, built with the project) has
the durability of the bare protocol with the flushes of 8 threads
overlapped: the limit of a durable copy on this disk. Its CPU time per file
(user and system) stands against that of bootstrap's copy, read from
/proc at the first deletion.

A run of bootstrap copies, then removes the staging tree, then launches the
(trivial) installed program. The moment the copy ends is taken from the
first deletion in the staging tree (inotify watches on all its folders), so
one run yields the copy and the removal. The peers get the same watches.

The batched loop (batched_loop.c, built with the project) has the same
durability with the flushes gathered: every file written to a temporary
first, then all of them flushed by 8 threads, then renamed, then the
folders flushed. On a journaled file system, where each flush commits the
journal, it is the limit of a durable copy; cp -a followed by one sync -f
(a flush of the whole file system) is its undurable peer. The same loop
with --one-flush makes one flush of the whole file system for all the
files and one for the renames: the floor of a durable copy that puts its
files in place only once all are written, shown beside the others.

With --fs the cases run on each file system named, each but "disk" (the
work folder's own) made afresh on a loop device over an image file in the
build folder: ext4 with its journal, XFS, Btrfs. A file system that cannot
be made here (no mkfs for it, no loop devices, not root, the kernel lacks
it) is skipped with its reason. Every loop device and mount made is undone
on every way out (an error, Ctrl-C, SIGTERM or SIGHUP); one left by a run
that was killed outright is undone by the next run before it begins.

With --record the small-files, scaling and memory cases time bootstrap
with BOOTSTRAP_RECORD set too, beside the runs without it.

Prints a table of medians with the ratio to each peer and the goals, one
for each file system, and, with the small-files case, a table of the
medians of the per-round ratios across the file systems.
"""

import argparse
import ctypes
import os
import platform
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
INSTALL_REL = os.path.join("Program Files", "Corvantix")
MiB = 1 << 20


# ---- processes ------------------------------------------------------------------

def cpu_seconds(pid):
    """User and system time so far of the live process pid, all its threads
    together (to the clock tick); None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime and stime, the 14th and 15th fields, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DeletionClock:
    """The moment of the first deletion in any of the given folders, and the
    CPU time the process pid (set once it is started) had spent by then."""

    IN_DELETE = 0x200
    IN_DELETE_SELF = 0x400

    def __init__(self, folders):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        for folder in folders:
            if self.libc.inotify_add_watch(self.fd, os.fsencode(folder),
                                           self.IN_DELETE | self.IN_DELETE_SELF) < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch %s" % folder)
        self.first = None
        self.first_cpu = None
        self.pid = None
        self.stop = False
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not self.stop:
            if poller.poll(20):
                self.first = time.perf_counter_ns()
                if self.pid is not None:
                    self.first_cpu = cpu_seconds(self.pid)
                return

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)
        return self.first


# The processes started here and not yet waited for: ended (by their id)
# when the benchmark stops early, so that none holds a mount to be undone.
RUNNING = set()


def spawn(argv, env=None, stderr_path=None):
    """Starts argv; its output goes to /dev/null, its errors to stderr_path."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, stderr_path or "/dev/null",
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    pid = os.posix_spawnp(argv[0], argv, env if env is not None else os.environ,
                          file_actions=actions)
    RUNNING.add(pid)
    return pid


def end_running():
    """Ends and waits for every process started here that is still running."""
    for pid in sorted(RUNNING):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    RUNNING.clear()


class Run:
    """One timed process: seconds to its end; seconds to the first deletion
    in the watched folders (None without watches or deletions); its CPU
    time (user and system, from wait4) and the CPU time it had spent at the
    first deletion (None where not seen)."""

    def __init__(self, seconds, first, cpu, first_cpu):
        self.seconds, self.first, self.cpu, self.first_cpu = seconds, first, cpu, first_cpu


def timed(argv, env=None, stderr_path=None, watch=None):
    """Runs argv to its end: its Run."""
    clock = DeletionClock(watch) if watch else None
    began = time.perf_counter_ns()
    pid = spawn(argv, env, stderr_path)
    if clock:
        clock.pid = pid
    _, status, usage = os.wait4(pid, 0)
    ended = time.perf_counter_ns()
    RUNNING.discard(pid)
    first = clock.close() if clock else None
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("%s exited with %d" % (argv[0], code))
    return Run((ended - began) / 1e9, None if first is None else (first - began) / 1e9,
               usage.ru_utime + usage.ru_stime, clock.first_cpu if clock else None)


def peak_kib(argv, env, stderr_path):
    """Maximum resident size of argv's process, through time(1): a process
    started from here would count this interpreter's pages, which its child
    shares until the exec."""
    record = stderr_path + ".peak"
    argv = ["/usr/bin/time", "-o", record, "-f", "%M"] + argv
    timed(argv, env, stderr_path)
    with open(record) as f:
        return int(f.read().split()[-1])


# In a user namespace, its user root there, whose limits /proc/sys/user/<limit>
# are set to 0 first: as when the account's other processes hold every
# inotify instance or every fanotify group. None: no namespace.
DENIED = {"inotify": None,
          "fanotify": ["max_inotify_instances"],
          "neither": ["max_inotify_instances", "max_fanotify_groups"]}

# Whether an inotify instance and a fanotify group (in the form that needs
# no privilege) can be had.
NOTIFICATION_PROBE = (
    "import ctypes\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "print(libc.inotify_init1(0) >= 0, libc.fanotify_init(0xc00, 0) >= 0)\n")


def denied(limits, argv):
    """argv run where limits are 0 (see DENIED)."""
    if not limits:
        return argv
    setting = " && ".join("echo 0 > /proc/sys/user/%s" % limit for limit in limits)
    return ["unshare", "--user", "--map-root-user", "sh", "-c", setting + ' && exec "$@"',
            "sh"] + argv


def sh(*argv):
    subprocess.run(argv, check=True)


def sync():
    os.sync()


# ---- trees ----------------------------------------------------------------------

def folder_tree(rng, count, depth):
    """count folders (relative paths), none deeper than depth levels, one
    chain reaching depth."""
    folders = []
    chain = ""
    for level in range(depth):
        chain = os.path.join(chain, "c%d" % level)
        folders.append(chain)
    while len(folders) < count:
        parent = rng.choice([""] + [f for f in folders if f.count(os.sep) + 1 < depth])
        folders.append(os.path.join(parent, "d%05d" % len(folders)))
    return folders


def write_tree(top, files):
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def small_tree(seed, files, folders, depth, sizes):
    """A staging tree and the old versions of half its files."""
    rng = random.Random(seed)
    where = folder_tree(rng, folders, depth)
    staged, old = {}, {}
    for i in range(files):
        rel = os.path.join(where[i % folders] if i < folders else rng.choice(where),
                           "file%06d.dat" % i)
        staged[rel] = rng.randbytes(rng.randint(*sizes))
    for rel in rng.sample(sorted(staged), files // 2):
        old[rel] = b"old version " + rng.randbytes(rng.randint(*sizes))
    return staged, old, where


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = os.path.abspath(work)
        self.master = os.path.join(self.work, "master")
        self.dev = os.path.join(self.work, "device")
        self.install = os.path.join(self.dev, INSTALL_REL)
        self.staging = os.path.join(self.install, "UpdateTmp")
        self.exe = os.path.join(self.work, "trivial")
        self.loop = os.path.join(self.work, "durable_loop")
        self.limit = args.limit
        self.batched = args.batched
        self.errors = os.path.join(self.work, "bootstrap.stderr")
        self.env = dict(os.environ, BOOTSTRAP_DEVICE_ROOT=self.dev, BOOTSTRAP_TIME_SCALE="1")
        self.env.pop("DISPLAY", None)
        self.env.pop("BOOTSTRAP_RECORD", None)
        self.record = os.path.join(self.work, "record.jsonl")
        self.recorded_env = dict(self.env, BOOTSTRAP_RECORD=self.record)

    def env_of(self, recorded):
        """The environment of a run of bootstrap, with the record or without;
        the record of an earlier run is gone first."""
        if os.path.exists(self.record):
            os.unlink(self.record)
        return self.recorded_env if recorded else self.env

    def check_record(self):
        """The record of the run just made ends in an update."""
        with open(self.record) as f:
            last = f.read().splitlines()[-1]
        if '"outcome":"updated"' not in last:
            raise RuntimeError("the record's last line is no update: %s" % last[:300])

    def lay_device(self, case):
        """A fresh device from the master copy of case, flushed to disk."""
        if os.path.exists(self.dev):
            shutil.rmtree(self.dev)
        os.makedirs(self.install)
        if os.path.isdir(os.path.join(self.master, case, "install")):
            sh("cp", "-a", os.path.join(self.master, case, "install") + "/.", self.install)
        sh("cp", "-a", os.path.join(self.master, case, "staging"), self.staging)
        shutil.copy2(self.exe, os.path.join(self.install, "Corvantix.exe"))
        sync()

    def staging_folders(self):
        return [here for here, _, _ in os.walk(self.staging)]

    def check_run(self):
        with open(self.errors, "rb") as f:
            messages = f.read()
        if messages:
            raise RuntimeError("bootstrap reported: %r" % messages[:500])
        if os.path.exists(self.staging):
            raise RuntimeError("bootstrap left the staging folder")

    def run_bootstrap(self, limits=None, recorded=False):
        """(whole run, copy, removal, the Run) of one run of bootstrap, where
        limits (see DENIED) are 0, with the record when recorded."""
        run = timed(denied(limits, [self.args.bootstrap]), self.env_of(recorded), self.errors,
                    watch=self.staging_folders())
        self.check_run()
        if recorded:
            self.check_record()
        if run.first is None:
            raise RuntimeError("no deletion seen")
        return run.seconds, run.first, run.seconds - run.first, run

    def run_loop(self, mode):
        """Seconds of one run of the reference loop over the device's trees."""
        return timed([self.loop, mode, self.staging, self.install]).seconds

    def check_installed(self, staged, old):
        """The installation is the old one overlaid with the staged one."""
        expected = dict(old)
        expected.update(staged)
        for rel, data in expected.items():
            with open(os.path.join(self.install, rel), "rb") as f:
                if f.read() != data:
                    raise RuntimeError("%s: wrong contents after the copy" % rel)

    # ---- the cases ----

    def small_files(self, results):
        a = self.args
        staged, old, _ = small_tree(a.seed, a.small_files, a.small_folders, 6, (1024, 16 * 1024))
        write_tree(os.path.join(self.master, "small", "staging"), staged)
        write_tree(os.path.join(self.master, "small", "install"), old)
        times = {k: [] for k in ("bootstrap", "copy", "removal", "rsync", "cp", "rm",
                                 "loop", "undurable", "limit", "batched", "one-flush",
                                 "cp+sync")}
        # CPU time (user and system) of the copy (to the first deletion), of
        # the whole run and of the limit program, per round.
        cpu = {k: [] for k in ("copy", "bootstrap", "limit")}
        contenders = ["bootstrap", "rsync", "cp", "loop", "undurable", "limit", "batched",
                      "one-flush", "cp+sync"]
        if a.record:
            times.update({"recorded copy": [], "recorded removal": []})
            contenders.append("recorded")
        for round_ in range(a.runs):
            shift = round_ % len(contenders)
            for tool in contenders[shift:] + contenders[:shift]:
                self.lay_device("small")
                if tool == "recorded":
                    _, copy, removal, _ = self.run_bootstrap(recorded=True)
                    times["recorded copy"].append(copy)
                    times["recorded removal"].append(removal)
                elif tool == "bootstrap":
                    whole, copy, removal, run = self.run_bootstrap()
                    if run.first_cpu is None:
                        raise RuntimeError("bootstrap's CPU time at the first deletion not seen")
                    cpu["copy"].append(run.first_cpu)
                    cpu["bootstrap"].append(run.cpu)
                    times["bootstrap"].append(whole)
                    times["copy"].append(copy)
                    times["removal"].append(removal)
                    if round_ == 0:
                        self.check_installed(staged, old)
                elif tool == "rsync":
                    # --ignore-times: an old version of the same size and
                    # second would otherwise be skipped, and left wrong.
                    times["rsync"].append(timed(["rsync", "-a", "--fsync", "--ignore-times",
                                                 self.staging + "/", self.install + "/"]).seconds)
                    if round_ == 0:
                        self.check_installed(staged, old)
                    # The removal's peer, on the tree just read, as after
                    # bootstrap's own copy.
                    watch = self.staging_folders()
                    times["rm"].append(timed(["rm", "-rf", self.staging], watch=watch).seconds)
                elif tool == "limit":
                    run = timed([self.limit, self.staging, self.install])
                    times["limit"].append(run.seconds)
                    cpu["limit"].append(run.cpu)
                    if round_ == 0:
                        self.check_installed(staged, old)
                elif tool == "batched":
                    times["batched"].append(timed([self.batched, self.staging, self.install]).seconds)
                    if round_ == 0:
                        self.check_installed(staged, old)
                elif tool == "one-flush":
                    times["one-flush"].append(timed([self.batched, "--one-flush", self.staging,
                                                     self.install]).seconds)
                    if round_ == 0:
                        self.check_installed(staged, old)
                elif tool == "cp+sync":
                    # One flush of the whole file system after the copy.
                    times["cp+sync"].append(timed(["sh", "-c", 'cp -a "$0"/. "$1" && sync -f "$1"',
                                                   self.staging, self.install]).seconds)
                elif tool in ("loop", "undurable"):
                    times[tool].append(self.run_loop("durable" if tool == "loop" else "undurable"))
                    if round_ == 0:
                        self.check_installed(staged, old)
                else:
                    times["cp"].append(timed(["cp", "-a", self.staging + "/.", self.install]).seconds)
            print("  small files, round %d: %s" % (round_ + 1, ", ".join(
                "%s %.3f" % (k, v[-1]) for k, v in times.items() if v)), flush=True)
        results["small"] = times
        results["small_cpu"] = cpu
        results["small_tree"] = (a.small_files, a.small_folders)
        shutil.rmtree(os.path.join(self.master, "small"))

    def removal(self, results):
        """The removal alone of the small files' staging tree: the
        program's own removal on the host layer (remove_tree.cpp) against
        rm -rf, the rounds alternated; with --trace-removal, then one run of
        each under strace -f -w -c, whose table (wall time per system call)
        is printed."""
        a = self.args
        staged, _, _ = small_tree(a.seed, a.small_files, a.small_folders, 6, (1024, 16 * 1024))
        write_tree(os.path.join(self.master, "removal", "staging"), staged)
        del staged
        device_staging = "\\" + os.path.relpath(self.staging, self.dev).replace(os.sep, "\\")
        argv = {"remove_tree": [self.args.remover, device_staging], "rm": ["rm", "-rf", self.staging]}
        times = {tool: [] for tool in argv}
        for round_ in range(a.runs):
            for tool in list(argv) if round_ % 2 == 0 else reversed(list(argv)):
                self.lay_device("removal")
                times[tool].append(timed(argv[tool], self.env, self.errors).seconds)
                if os.path.exists(self.staging):
                    raise RuntimeError("%s left the staging folder" % tool)
            print("  removal, round %d: %s" % (round_ + 1, ", ".join(
                "%s %.3f" % (k, v[-1]) for k, v in times.items())), flush=True)
        if a.trace_removal:
            for tool in argv:
                self.lay_device("removal")
                table = os.path.join(self.work, "strace.txt")
                timed(["strace", "-f", "-w", "-c", "-o", table] + argv[tool], self.env, self.errors)
                with open(table) as f:
                    print("  %s under strace -f -w -c (wall time per call):\n%s"
                          % (tool, "".join("    " + line for line in f.readlines()[:16])), flush=True)
        results["removal"] = times
        shutil.rmtree(os.path.join(self.master, "removal"))

    def large_files(self, results):
        a = self.args
        rng = random.Random(a.seed + 1)
        top = os.path.join(self.master, "large", "staging")
        os.makedirs(top)
        for i in range(a.large_files):
            with open(os.path.join(top, "large%d.bin" % i), "wb") as f:
                for _ in range(a.large_mib):
                    f.write(rng.randbytes(MiB))
        times = {k: [] for k in ("copy", "loop", "cp", "rsync", "cp+sync")}
        contenders = ["bootstrap", "loop", "rsync", "cp", "cp+sync"]
        for round_ in range(a.runs):
            shift = round_ % len(contenders)
            for tool in contenders[shift:] + contenders[:shift]:
                self.lay_device("large")
                if tool == "bootstrap":
                    times["copy"].append(self.run_bootstrap()[1])
                elif tool == "loop":
                    times["loop"].append(self.run_loop("durable"))
                elif tool == "rsync":
                    times["rsync"].append(timed(["rsync", "-a", "--fsync", self.staging + "/",
                                                 self.install + "/"]).seconds)
                elif tool == "cp":
                    times["cp"].append(timed(["cp", "-a", self.staging + "/.", self.install]).seconds)
                else:
                    times["cp+sync"].append(timed(["sh", "-c", 'cp -a "$0"/. "$1" && sync "$1"/*',
                                                   self.staging, self.install]).seconds)
            print("  large files, round %d: %s" % (round_ + 1, ", ".join(
                "%s %.3f" % (k, v[-1]) for k, v in times.items() if v)), flush=True)
        results["large"] = times
        results["large_tree"] = (a.large_files, a.large_mib)
        shutil.rmtree(os.path.join(self.master, "large"))

    def memory(self, results):
        a = self.args
        peaks, recorded = {}, {}
        for files in a.memory_files:
            staged, _, _ = small_tree(a.seed + files, files, files // 10, 6, (1, 1024))
            case = "memory%d" % files
            write_tree(os.path.join(self.master, case, "staging"), staged)
            del staged
            peaks[files], recorded[files] = [], []
            for round_ in range(a.memory_runs):
                kinds = [False, True] if a.record else [False]
                for with_record in kinds if round_ % 2 == 0 else reversed(kinds):
                    self.lay_device(case)
                    peak = peak_kib([self.args.bootstrap], self.env_of(with_record), self.errors)
                    self.check_run()
                    if with_record:
                        self.check_record()
                    (recorded if with_record else peaks)[files].append(peak)
            print("  peak memory at %d files in %d folders: %s KiB%s"
                  % (files, files // 10, peaks[files],
                     ", with the record %s KiB" % recorded[files] if a.record else ""), flush=True)
            shutil.rmtree(os.path.join(self.master, case))
        results["memory"] = peaks
        if a.record:
            results["memory_recorded"] = recorded

    def scaling(self, results):
        """Copy time per file of bootstrap at two sizes of the same kind of
        tree (10 files per folder, 6 levels, half of them replacing old
        versions), the rounds of the two sizes interleaved; beside it the
        overlapped-flush limit's time per file, so that a disk that slows
        down between the two sizes shows in the limit too."""
        a = self.args
        sizes = tuple(a.scaling_files)
        for files in sizes:
            staged, old, _ = small_tree(a.seed + 7 * files, files, files // 10, 6, (1024, 4096))
            write_tree(os.path.join(self.master, "scale%d" % files, "staging"), staged)
            write_tree(os.path.join(self.master, "scale%d" % files, "install"), old)
            del staged, old
        per_file = {files: [] for files in sizes}
        limit = {files: [] for files in sizes}
        recorded = {files: [] for files in sizes}
        tools = ["bootstrap", "limit"] + (["recorded"] if a.record else [])
        for round_ in range(a.scaling_runs):
            forward = round_ % 2 == 0
            for files in sizes if forward else tuple(reversed(sizes)):
                for tool in tools if forward else reversed(tools):
                    self.lay_device("scale%d" % files)
                    if tool == "bootstrap":
                        per_file[files].append(self.run_bootstrap()[1] / files)
                    elif tool == "recorded":
                        recorded[files].append(self.run_bootstrap(recorded=True)[1] / files)
                    else:
                        limit[files].append(
                            timed([self.limit, self.staging, self.install]).seconds / files)
            print("  scaling, round %d: %s" % (round_ + 1, ", ".join(
                "%d files %.1f us/file (limit %.1f%s)"
                % (f, per_file[f][-1] * 1e6, limit[f][-1] * 1e6,
                   ", with the record %.1f" % (recorded[f][-1] * 1e6) if a.record else "")
                for f in sizes)), flush=True)
        for files in sizes:
            shutil.rmtree(os.path.join(self.master, "scale%d" % files))
        results["scaling"] = per_file
        results["scaling_limit"] = limit
        if a.record:
            results["scaling_recorded"] = recorded

    def big_folder(self, results):
        """Peak memory of listing one folder of a million empty files through
        the host layer (list_folder.cpp), against the same program listing an
        empty folder."""
        a = self.args
        top = os.path.join(self.dev, "big")
        if os.path.exists(self.dev):
            shutil.rmtree(self.dev)
        os.makedirs(os.path.join(self.dev, "empty"))
        os.makedirs(top)
        name_bytes = 0
        for i in range(a.folder_entries):
            name = "file%07d.dat" % i
            name_bytes += len(name)
            os.close(os.open(os.path.join(top, name), os.O_CREAT | os.O_WRONLY, 0o644))
        sync()
        env = dict(os.environ, BOOTSTRAP_DEVICE_ROOT=self.dev)
        empty = peak_kib([self.args.lister, "\\empty\\*.*"], env, self.errors)
        full = peak_kib([self.args.lister, "\\big\\*.*"], env, self.errors)
        with open(self.errors) as f:
            said = f.read().split()
        if not said or int(said[-1]) != a.folder_entries + 2:
            raise RuntimeError("list_folder listed %r entries" % said)
        print("  one folder of %d entries: %d KiB (empty folder %d KiB)"
              % (a.folder_entries, full, empty), flush=True)
        results["folder"] = {"entries": a.folder_entries, "empty": empty, "full": full,
                             "name_bytes": name_bytes}
        shutil.rmtree(self.dev)

    def new_files(self, results):
        """Copy time of a staging folder of new small files (1 B-1 KiB), all
        in one folder, into an empty installation: with an inotify instance,
        without one (fanotify's notifications then serve) and, where the
        folder is small or asked for, without either (every name not found
        exactly then reads the folder: quadratic). The rounds interleaved."""
        a = self.args
        contenders = ["inotify", "fanotify"]
        if a.new_files <= 5_000 or a.new_files_neither:
            contenders.append("neither")
        for how in contenders[1:]:
            probe = subprocess.run(denied(DENIED[how], [sys.executable, "-c", NOTIFICATION_PROBE]),
                                   capture_output=True, text=True)
            if probe.returncode != 0:
                raise RuntimeError("no user namespace with %s at 0: %s"
                                   % (" and ".join(DENIED[how]), probe.stderr.strip()[-200:]))
            if probe.stdout.split() != ["False", "True" if how == "fanotify" else "False"]:
                raise RuntimeError("in the namespace for %s, inotify and fanotify to be had: %s"
                                   % (how, probe.stdout.strip()))
        rng = random.Random(a.seed + 5)
        staged = {"new%06d.dat" % i: rng.randbytes(rng.randint(1, 1024))
                  for i in range(a.new_files)}
        write_tree(os.path.join(self.master, "newfiles", "staging"), staged)
        times = {how: [] for how in contenders}
        for round_ in range(a.runs):
            shift = round_ % len(contenders)
            for how in contenders[shift:] + contenders[:shift]:
                self.lay_device("newfiles")
                times[how].append(self.run_bootstrap(DENIED[how])[1])
                if round_ == 0:
                    self.check_installed(staged, {})
            print("  new files, round %d: %s" % (round_ + 1, ", ".join(
                "%s %.3f" % (k, v[-1]) for k, v in times.items())), flush=True)
        results["newfiles"] = times
        results["newfiles_count"] = a.new_files
        shutil.rmtree(os.path.join(self.master, "newfiles"))

    def nothing_to_do(self, results):
        if os.path.exists(self.dev):
            shutil.rmtree(self.dev)
        os.makedirs(self.install)
        shutil.copy2(self.exe, os.path.join(self.install, "Corvantix.exe"))
        sync()
        timed([self.args.bootstrap], self.env, self.errors)
        with open(self.errors, "rb") as f:
            if f.read():
                raise RuntimeError("bootstrap reported something with nothing to do")
        runs = {"bootstrap": [], "trivial": []}
        for _ in range(self.args.start_runs):
            runs["bootstrap"].append(timed([self.args.bootstrap], self.env).seconds)
            runs["trivial"].append(timed([self.exe]).seconds)
        results["start"] = runs
        results["start_peak"] = peak_kib([self.args.bootstrap], self.env, self.errors)


# ---- report ---------------------------------------------------------------------

def median(values):
    return statistics.median(values)


def verdict(ok):
    return "met" if ok else "MISSED"


def counted(number, one, many=None):
    """"1 run", "3 runs", "20,000 files"."""
    return "%s %s" % (format(number, ","), one if number == 1 else many or one + "s")


def report(results, machine):
    lines = ["Machine: %s" % machine, "",
             "| Case | Contender | Median | Ratio, goal | Goal |",
             "|---|---|---|---|---|"]
    if "small" in results:
        files, folders = results["small_tree"]
        t = {k: median(v) for k, v in results["small"].items()}
        ratio = t["copy"] / t["undurable"]
        lines += [
            "| %s in %s (%s) | bootstrap, copy | %.3f s | %.2f x the undurable walk, goal <= 1.3 | %s |"
            % (counted(files, "small file"), counted(folders, "folder"),
               counted(len(results["small"]["copy"]), "run"), t["copy"], ratio,
               verdict(ratio <= 1.3)),
        ]
        ratio = t["copy"] / t["limit"]
        lines += [
            "| | | | %.2f x the overlapped-flush limit, goal <= 1.3 | %s |"
            % (ratio, verdict(ratio <= 1.3)),
        ]
        ratio = t["copy"] / t["rsync"]
        lines += [
            "| | | | %.2f x rsync, goal <= 0.35 | %s |" % (ratio, verdict(ratio <= 0.35)),
            "| | bare durable loop | %.3f s | bootstrap %.2f x the loop | |"
            % (t["loop"], t["copy"] / t["loop"]),
            "| | overlapped-flush limit | %.3f s | %.2f x the undurable walk | |"
            % (t["limit"], t["limit"] / t["undurable"]),
            "| | undurable walk | %.3f s | cp -a %.2f x the walk | |"
            % (t["undurable"], t["cp"] / t["undurable"]),
            "| | rsync -a --fsync --ignore-times | %.3f s | | |" % t["rsync"],
            "| | cp -a | %.3f s | bootstrap %.2f x cp | |" % (t["cp"], t["copy"] / t["cp"]),
            "| | bootstrap, whole run | %.3f s | %.2f x (rsync + rm -rf) | |"
            % (t["bootstrap"], t["bootstrap"] / (t["rsync"] + t["rm"])),
        ]
        ratio = t["copy"] / t["batched"]
        lines += [
            "| | batched durable loop | %.3f s | bootstrap %.2f x the batched loop, goal <= 1.2 | %s |"
            % (t["batched"], ratio, verdict(ratio <= 1.2)),
        ]
        ratio = t["copy"] / t["cp+sync"]
        lines += [
            "| | cp -a, then sync -f | %.3f s | bootstrap %.2f x cp -a + sync -f, goal <= 1.2 | %s |"
            % (t["cp+sync"], ratio, verdict(ratio <= 1.2)),
            "| | batched loop, one flush of the files and one of the folders | %.3f s "
            "| bootstrap %.2f x it; it %.2f x cp -a + sync -f | |"
            % (t["one-flush"], t["copy"] / t["one-flush"], t["one-flush"] / t["cp+sync"]),
        ]
        if "recorded copy" in t:
            lines += [
                "| | bootstrap with the record, copy | %.3f s | %.2f x without it | |"
                % (t["recorded copy"], t["recorded copy"] / t["copy"]),
            ]
        ratio = t["removal"] / t["rm"]
        lines += [
            "| removal of the %s tree | bootstrap, removal | %.3f s | %.2f x rm -rf, goal <= 1.1 | %s |"
            % (format(files, ",") + "-file", t["removal"], ratio,
               verdict(ratio <= 1.1)),
            "| | rm -rf | %.3f s | | |" % t["rm"],
        ]
        if "recorded removal" in t:
            lines += [
                "| | bootstrap with the record, removal | %.3f s | %.2f x without it | |"
                % (t["recorded removal"], t["recorded removal"] / t["removal"]),
            ]
        c = {k: median(v) / files * 1e6 for k, v in results["small_cpu"].items()}
        ratio = c["copy"] / c["limit"]
        lines += [
            "| CPU per file (user + system) of the %s copy | bootstrap, copy | %.1f us | %.2f x the limit's, goal <= 2 | %s |"
            % (format(files, ",") + "-file", c["copy"], ratio, verdict(ratio <= 2)),
            "| | bootstrap, whole run | %.1f us | %.2f x the limit's | |"
            % (c["bootstrap"], c["bootstrap"] / c["limit"]),
            "| | overlapped-flush limit | %.1f us | | |" % c["limit"],
        ]
    if "removal" in results:
        t = {k: median(v) for k, v in results["removal"].items()}
        ratio = median([a / b for a, b in zip(results["removal"]["remove_tree"], results["removal"]["rm"])])
        lines += [
            "| removal alone of the small files' tree (%s) | remove_tree | %.3f s | %.2f x rm -rf (median of the rounds' ratios), goal <= 1.1 | %s |"
            % (counted(len(results["removal"]["rm"]), "round"), t["remove_tree"], ratio,
               verdict(ratio <= 1.1)),
            "| | rm -rf | %.3f s | | |" % t["rm"],
        ]
    if "large" in results:
        files, mib = results["large_tree"]
        size = files * mib
        t = {k: median(v) for k, v in results["large"].items()}
        rate = {k: size / v for k, v in t.items()}
        ratio = t["copy"] / t["loop"]
        lines += [
            "| %s of %d MiB (%s) | bootstrap, copy | %.3f s, %.0f MiB/s | %.2f x the bare loop's time, goal <= 1.1 | %s |"
            % (counted(files, "file"), mib, counted(len(results["large"]["copy"]), "run"),
               t["copy"], rate["copy"], ratio, verdict(ratio <= 1.1)),
            "| | bare durable loop | %.3f s, %.0f MiB/s | | |" % (t["loop"], rate["loop"]),
            "| | cp -a | %.3f s, %.0f MiB/s | bootstrap %.2f x cp's throughput | |"
            % (t["cp"], rate["cp"], rate["copy"] / rate["cp"]),
            "| | rsync -a --fsync | %.3f s, %.0f MiB/s | bootstrap %.2f x rsync's throughput | |"
            % (t["rsync"], rate["rsync"], rate["copy"] / rate["rsync"]),
            "| | cp -a, then sync | %.3f s, %.0f MiB/s | bootstrap %.2f x its throughput | |"
            % (t["cp+sync"], rate["cp+sync"], rate["copy"] / rate["cp+sync"]),
        ]
    if "memory" in results:
        (few, low), (many, high) = ((k, max(v)) for k, v in results["memory"].items())
        lines += [
            "| peak memory, nothing to do | bootstrap | %d KiB | | |" % results["start_peak"]
        ] if "start_peak" in results else []
        lines += [
            "| peak memory, %s in %s | bootstrap | %d KiB | | |"
            % (counted(few, "file"), counted(few // 10, "folder"), low),
            "| peak memory, %s in %s | bootstrap | %d KiB | %+d KiB, goal within 1024 KiB | %s |"
            % (counted(many, "file"), counted(many // 10, "folder"), high, high - low,
               verdict(abs(high - low) <= 1024)),
        ]
        for files, peaks in results.get("memory_recorded", {}).items():
            extra = max(peaks) - max(results["memory"][files])
            lines += [
                "| peak memory, %s in %s | bootstrap with the record | %d KiB | %+d KiB, goal within 512 KiB | %s |"
                % (counted(files, "file"), counted(files // 10, "folder"), max(peaks), extra,
                   verdict(abs(extra) <= 512)),
            ]
    if "folder" in results:
        f = results["folder"]
        extra = (f["full"] - f["empty"]) * 1024
        lines += [
            "| one folder of %s, listed | list_folder | %d KiB | %.0f MiB, goal < 200 MiB | %s |"
            % (counted(f["entries"], "entry", "entries"), f["full"], f["full"] / 1024, verdict(f["full"] < 200 * 1024)),
            "| | | | %.0f bytes per entry beyond its name, goal <= 100 | %s |"
            % ((extra - f["name_bytes"]) / f["entries"],
               verdict(extra - f["name_bytes"] <= 100 * f["entries"])),
        ]
    if "scaling" in results:
        (few, low), (many, high) = ((k, median(v)) for k, v in results["scaling"].items())
        ratio = high / low
        lines += [
            "| copy time per file (%s) | bootstrap, %s | %.1f us | | |"
            % (counted(len(results["scaling"][few]), "run"), counted(few, "file"), low * 1e6),
            "| | bootstrap, %s | %.1f us | %.2f x, goal <= 1.2 | %s |"
            % (counted(many, "file"), high * 1e6, ratio, verdict(ratio <= 1.2)),
        ]
        limit_low, limit_high = (median(results["scaling_limit"][k]) for k in (few, many))
        lines += [
            "| | overlapped-flush limit, %s | %.1f us | | |" % (counted(few, "file"), limit_low * 1e6),
            "| | overlapped-flush limit, %s | %.1f us | %.2f x; bootstrap %.2f x the limit | |"
            % (counted(many, "file"), limit_high * 1e6, limit_high / limit_low, high / limit_high),
        ]
        if "scaling_recorded" in results:
            rec_low, rec_high = (median(results["scaling_recorded"][k]) for k in (few, many))
            lines += [
                "| | bootstrap with the record, %s | %.1f us | | |" % (counted(few, "file"), rec_low * 1e6),
                "| | bootstrap with the record, %s | %.1f us | %.2f x, goal <= 1.2 | %s |"
                % (counted(many, "file"), rec_high * 1e6, rec_high / rec_low,
                   verdict(rec_high / rec_low <= 1.2)),
            ]
    if "newfiles" in results:
        t = {k: median(v) for k, v in results["newfiles"].items()}
        ratio = t["fanotify"] / t["inotify"]
        lines += [
            "| %s in one folder, new (%s) | bootstrap, copy, with inotify | %.3f s | | |"
            % (counted(results["newfiles_count"], "file"),
               counted(len(results["newfiles"]["inotify"]), "run"), t["inotify"]),
            "| | bootstrap, copy, without inotify (fanotify) | %.3f s | %.2f x with inotify, goal <= 2 | %s |"
            % (t["fanotify"], ratio, verdict(ratio <= 2)),
        ]
        if "neither" in t:
            lines += [
                "| | bootstrap, copy, without inotify or fanotify | %.3f s | %.2f x with inotify | |"
                % (t["neither"], t["neither"] / t["inotify"]),
            ]
    if "start" in results:
        t = {k: median(v) for k, v in results["start"].items()}
        extra = (t["bootstrap"] - t["trivial"]) * 1000
        lines += [
            "| nothing to do (%s) | bootstrap | %.2f ms | %+.2f ms, goal within 5 ms | %s |"
            % (counted(len(results["start"]["trivial"]), "run"), t["bootstrap"] * 1000, extra,
               verdict(extra <= 5)),
            "| | trivial C program | %.2f ms | | |" % (t["trivial"] * 1000),
        ]
    return "\n".join(lines)


def across_file_systems(runs):
    """The small-files case on each file system, as medians of the ratios
    of each round (the contenders of one round ran side by side), and the
    file systems skipped with their reasons. runs: (name, results or the
    reason it was skipped) in the order run."""
    lines = ["| File system | Copy vs the batched durable loop (goal <= 1.2) "
             "| Copy vs cp -a + sync -f (goal <= 1.2) | Removal vs rm -rf (goal <= 1.1) "
             "| The one-flush loop vs cp -a + sync -f |",
             "|---|---|---|---|---|"]
    for name, results in runs:
        if isinstance(results, str):
            lines.append("| %s | skipped: %s | | | |" % (name, results))
            continue
        if "small" not in results:
            continue
        t = results["small"]
        cells = []
        for mine, peer, goal in (("copy", "batched", 1.2), ("copy", "cp+sync", 1.2),
                                 ("removal", "rm", 1.1)):
            ratio = median([a / b for a, b in zip(t[mine], t[peer])])
            cells.append("%.2f x, %s" % (ratio, verdict(ratio <= goal)))
        # The floor of a durable copy there: no goal of its own.
        cells.append("%.2f x" % median([a / b for a, b in zip(t["one-flush"], t["cp+sync"])]))
        lines.append("| %s (%s) | %s |" % (FILE_SYSTEMS[name][0], counted(len(t["copy"]), "round"),
                                         " | ".join(cells)))
    return "\n".join(lines)


# The file systems of --fs: what the table calls each, and the command that
# makes it on a device (None: the work folder's own disk, as it is).
FILE_SYSTEMS = {
    "disk": ("the work folder's disk", None),
    "ext4": ("ext4 with its journal",
             # The inode tables and the journal written now, not by the
             # kernel in the background while the rounds run; inodes enough
             # for the folder of a million entries.
             ["mkfs.ext4", "-F", "-q", "-O", "has_journal", "-N", "2500000",
              "-E", "lazy_itable_init=0,lazy_journal_init=0"]),
    "xfs": ("XFS", ["mkfs.xfs", "-f", "-q"]),
    "btrfs": ("Btrfs", ["mkfs.btrfs", "-f", "-q"]),
}


class StopSignal(Exception):
    """SIGTERM or SIGHUP came: the benchmark stops, undoing what it made."""


def stop_on_signal(number, _frame):
    raise StopSignal("signal %d" % number)


class LoopFileSystem:
    """A file system of FILE_SYSTEMS made on a loop device over a sparse
    image file, mounted for the time of a with block: image is the file,
    mount the folder it is mounted on. Undone (unmounted, detached, the
    image deleted) on leaving the block however it is left; one that a
    killed run left behind over the same image is undone on entering."""

    def __init__(self, name, folder, gib):
        self.name = name
        self.image = os.path.join(folder, name + ".img")
        self.mount = os.path.join(folder, name + ".mnt")
        self.gib = gib
        self.device = None
        self.mounted = False

    def unavailable(self):
        """Why this file system cannot be made here; None when it can."""
        mkfs = FILE_SYSTEMS[self.name][1][0]
        if os.geteuid() != 0:
            return "loop devices need root"
        if not os.path.exists("/dev/loop-control"):
            return "no loop devices (/dev/loop-control is missing)"
        for tool in ("losetup", "mount", "umount", mkfs):
            if shutil.which(tool) is None:
                return "%s not found%s" % (tool, {"mkfs.xfs": " (Debian: xfsprogs)",
                                                  "mkfs.btrfs": " (Debian: btrfs-progs)"}.get(tool, ""))
        return None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.image), exist_ok=True)
        self.undo_left_behind()
        try:
            with open(self.image, "wb") as f:
                f.truncate(self.gib << 30)
            self.device = subprocess.run(["losetup", "--find", "--show", self.image], check=True,
                                         capture_output=True, text=True).stdout.strip()
            subprocess.run(FILE_SYSTEMS[self.name][1] + [self.device], check=True,
                           stdout=subprocess.DEVNULL)
            os.makedirs(self.mount, exist_ok=True)
            sh("mount", "-t", self.name, self.device, self.mount)
            self.mounted = True
        except BaseException:
            self.undo()
            raise
        return self

    def __exit__(self, *exc):
        self.undo()
        return False

    def undo_left_behind(self):
        """Unmounts and detaches the loop devices over this image that an
        earlier run left."""
        if not os.path.exists(self.image):
            return
        listed = subprocess.run(["losetup", "--noheadings", "--output", "NAME", "-j", self.image],
                                capture_output=True, text=True).stdout.split()
        for device in listed:
            print("  undoing %s over %s, left by an earlier run" % (device, self.image), flush=True)
            self.device, self.mounted = device, os.path.ismount(self.mount)
            self.undo()

    def undo(self):
        """Unmounts, detaches and deletes what was made; says what it could
        not undo. A second signal does not cut it short."""
        held = {number: signal.signal(number, signal.SIG_IGN)
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        try:
            self.undo_now()
        finally:
            for number, handler in held.items():
                signal.signal(number, handler)

    def undo_now(self):
        end_running()
        if self.mounted:
            for attempt in range(10):
                if subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.5)
            else:
                # Still busy: detached from the tree now, gone when let go.
                subprocess.run(["umount", "--lazy", self.mount])
            self.mounted = False
        if self.device:
            # On a device still busy, this marks it to be detached when let go.
            if subprocess.run(["losetup", "-d", self.device]).returncode != 0:
                print("  could not detach %s: see losetup -a" % self.device, file=sys.stderr)
            else:
                # A file system lets its device go a moment after its unmount.
                backing = "/sys/block/%s/loop/backing_file" % os.path.basename(self.device)
                for _ in range(100):
                    if not os.path.exists(backing):
                        break
                    time.sleep(0.1)
                else:
                    print("  %s is still attached: see losetup -a" % self.device, file=sys.stderr)
            self.device = None
        if os.path.isdir(self.mount) and not os.path.ismount(self.mount):
            os.rmdir(self.mount)
        if os.path.exists(self.image):
            os.unlink(self.image)


def machine_text(work):
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    fs, device = subprocess.run(["df", "--output=fstype,source", work], capture_output=True,
                                text=True).stdout.split()[-2:]
    return "%d cores (%s), %s GiB RAM, Linux %s, %s on %s" % (
        os.cpu_count(), model, round(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 2**30),
        platform.release(), fs, device)


def build(args):
    """Builds in build-bench what is not given: bootstrap, list_folder, and
    always the overlapped-flush limit (overlapped_loop), the batched loop
    (batched_loop) and the removal alone (remove_tree); sets args.lister,
    args.limit, args.batched and args.remover and returns the bootstrap to
    measure."""
    programs = ["overlapped_loop", "batched_loop", "remove_tree"] + [p for p, given in (("bootstrap", args.bootstrap),
                                                         ("list_folder", args.lister)) if not given]
    out = os.path.join(REPO, "build-bench")
    sh("cmake", "-S", REPO, "-B", out, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF")
    sh("cmake", "--build", out, "--target", *programs, "-j", str(min(8, os.cpu_count())))
    found = {}
    for here, folders, files in os.walk(out):
        folders[:] = [f for f in folders if f != "work"]
        for program in programs:
            if program in files and os.access(os.path.join(here, program), os.X_OK):
                found[program] = os.path.join(here, program)
    missing = [p for p in programs if p not in found]
    if missing:
        raise RuntimeError("%s not built in %s" % (", ".join(missing), out))
    args.lister = os.path.abspath(args.lister) if args.lister else found["list_folder"]
    args.limit = found["overlapped_loop"]
    args.batched = found["batched_loop"]
    args.remover = found["remove_tree"]
    return os.path.abspath(args.bootstrap) if args.bootstrap else found["bootstrap"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bootstrap", help="the program to measure (default: build it in build-bench)")
    parser.add_argument("--lister", help="the host layer's listing program (default: build it)")
    parser.add_argument("--dir", default=os.path.join(REPO, "build-bench", "work"),
                        help="where the trees are laid (their disk is the one measured)")
    parser.add_argument("--runs", type=int, default=5, help="rounds of the copy cases")
    parser.add_argument("--memory-runs", type=int, default=1)
    parser.add_argument("--memory-files", type=int, nargs=2, default=[10_000, 100_000],
                        help="the two sizes of the memory case (its trees have 10 files a folder)")
    parser.add_argument("--scaling-runs", type=int, default=3)
    parser.add_argument("--scaling-files", type=int, nargs=2, default=[5_000, 80_000])
    parser.add_argument("--folder-entries", type=int, default=1_000_000)
    parser.add_argument("--start-runs", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20261218)
    parser.add_argument("--small-files", type=int, default=20_000)
    parser.add_argument("--small-folders", type=int, default=2_000)
    parser.add_argument("--large-files", type=int, default=8)
    parser.add_argument("--large-mib", type=int, default=64)
    parser.add_argument("--new-files", type=int, default=20_000,
                        help="new files in the one folder of the newfiles case")
    parser.add_argument("--new-files-neither", action="store_true",
                        help="time the newfiles case without inotify or fanotify too, "
                             "which it does by itself up to 5,000 files")
    cases = ["small", "removal", "large", "scaling", "memory", "folder", "newfiles", "start"]
    parser.add_argument("--only", nargs="+", choices=cases, default=cases)
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder (on the disk only: a file system made for "
                             "--fs goes with its image)")
    parser.add_argument("--fs", nargs="+", choices=list(FILE_SYSTEMS), default=["disk"],
                        help="the file systems to run the cases on, one after another: the work "
                             "folder's disk, or one made on a loop device over an image file in "
                             "--images (default: disk)")
    parser.add_argument("--images", default=os.path.join(REPO, "build-bench", "file-systems"),
                        help="where the image files of --fs are made, and mounted")
    parser.add_argument("--image-gib", type=int, default=16,
                        help="the size of each image file (sparse: it takes what is written)")
    parser.add_argument("--record", action="store_true",
                        help="time bootstrap with BOOTSTRAP_RECORD set too, beside the runs "
                             "without it, in the small-files, scaling and memory cases")
    parser.add_argument("--trace-removal", action="store_true",
                        help="in the removal case, trace one run of each contender with strace "
                             "and print where its time went")
    args = parser.parse_args()
    args.memory_files.sort()
    args.scaling_files.sort()

    args.bootstrap = build(args)
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    runs = []
    for name in args.fs:
        if FILE_SYSTEMS[name][1] is None:
            runs.append((name, run_cases(args, args.dir, args.keep)))
            continue
        made = LoopFileSystem(name, os.path.abspath(args.images), args.image_gib)
        reason = made.unavailable()
        if reason:
            print("%s: skipped, %s" % (FILE_SYSTEMS[name][0], reason), flush=True)
            runs.append((name, reason))
            continue
        with made:
            runs.append((name, run_cases(args, os.path.join(made.mount, "work"), False,
                                         "%s on %s over %s" % (FILE_SYSTEMS[name][0],
                                                               made.device, made.image))))
    if "small" in args.only:
        print()
        print("Across the file systems, the small files (%s in %s): medians of the per-round ratios"
              % (counted(args.small_files, "file"), counted(args.small_folders, "folder")))
        print(across_file_systems(runs))
    return 0


def run_cases(args, work, keep, where=None):
    """The cases of args run in the folder work, their table printed;
    their results."""
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    bench = Bench(args, work)
    sh("cc", "-O2", "-o", bench.exe, os.path.join(HERE, "trivial.c"))
    sh("cc", "-O2", "-o", bench.loop, os.path.join(HERE, "durable_loop.c"))
    machine = machine_text(bench.work) + ("; " + where if where else "")
    print("bootstrap benchmark: %s\nwork folder %s" % (machine, bench.work), flush=True)

    results = {}
    try:
        for name in args.only:
            print("%s ..." % name, flush=True)
            {"small": bench.small_files, "removal": bench.removal, "large": bench.large_files,
             "scaling": bench.scaling, "memory": bench.memory, "folder": bench.big_folder,
             "newfiles": bench.new_files, "start": bench.nothing_to_do}[name](results)
    finally:
        if not keep:
            shutil.rmtree(bench.work, ignore_errors=True)
    print()
    print(report(results, machine))
    return results


if __name__ == "__main__":
    sys.exit(main())
