"""The fault suite's scarce resources: the real program started with few
descriptors, little address space, without an inotify instance (and without
a fanotify group either), on staging trees beyond the copy-ahead's bounds,
with a staged folder that names the staging folder while another process
moves folders away, and with a staged folder on a file system whose reads
never return and whose listing never ends.

In every case the run ends within its bound with exit code 0 and no signal,
every staged file is installed or still staged, nothing is created outside
the device root, and every message line has its form. A file or folder that
could not be copied keeps the staging tree.

tests(fs, args, scratch) gives the cases as (name, test) pairs for the
suite's runner; fs is the fault suite's own module, whose helpers they use.
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import processes

# What a launch that failed for want of descriptors or memory may say: the
# want itself, never another cause.
SHORT_TEXTS = {"Too many files are open at once.",
               "Not enough memory is left for this operation."}

HERE = os.path.dirname(os.path.abspath(__file__))


class Limited:
    """One run of the program under resource limits."""

    def __init__(self, returncode, stderr, seconds, timed_out, peak_fds):
        self.returncode = returncode
        self.stderr = stderr
        self.seconds = seconds
        self.timed_out = timed_out
        self.peak_fds = peak_fds


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def run_limited(fs, args, dev, bound, nofile=None, address_space=None, on_timeout=None,
                argv=None):
    """Runs the program on dev with RLIMIT_NOFILE nofile and RLIMIT_AS
    address_space (bytes), both soft and hard, killing it after bound
    seconds; on_timeout() is called then too, to release whatever holds it.
    argv: the command that runs the program, if not the program alone.
    Samples the program's open descriptors while it runs."""
    def limit():
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    with tempfile.TemporaryFile() as err:
        began = time.monotonic()
        process = processes.popen(argv or [args.bootstrap], cwd=tempfile.gettempdir(),
                                   env=fs.bootstrap_env(dev, 0.001), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err,
                                   start_new_session=True, preexec_fn=limit)
        peak, timed_out = 0, False
        while process.poll() is None:
            peak = max(peak, open_descriptors(process.pid))
            if time.monotonic() - began > bound:
                timed_out = True
                os.killpg(process.pid, signal.SIGKILL)
                if on_timeout:
                    on_timeout()
                process.wait()
                break
            time.sleep(0.002)
        seconds = time.monotonic() - began
        err.seek(0)
        return Limited(process.returncode, err.read(), seconds, timed_out, peak)


def staged_files(fs, dev, skip=None):
    listing = fs.snapshot(dev.staging, skip=skip)
    return {r: v[2] for r, v in listing.items() if v[0] == "file"}, listing


def check(fs, dev, run, staged, listing, outside, outside_before, root_before, bound,
          skip=None):
    """The problems of one run: the run's end, its lines, lost files,
    changes outside the device root and entries that are neither old nor
    staged."""
    problems = fs.run_end_problems(run, bound)
    messages, malformed = fs.parse_messages(run.stderr)
    problems += malformed
    for kind, text in messages:
        if kind == "launch" and text not in SHORT_TEXTS:
            problems.append("the launch failed with %r" % text)
    if outside is not None and fs.snapshot(outside) != outside_before:
        problems.append("outside the device root changed: " + "; ".join(
            fs.diff_listings(outside_before, fs.snapshot(outside))))

    staging_rel = os.path.join(fs.INSTALL_REL, fs.STAGING_NAME)
    skip_rel = os.path.join(staging_rel, skip) if skip else None
    root_after = fs.snapshot(dev.root, skip=skip_rel)
    problems += fs.staged_tree_problems(staged, listing, root_before, root_after)
    copy_errors = [c for k, c in messages if k == "copy"]
    if copy_errors and not os.path.lexists(dev.staging):
        problems.append("staging tree removed although %d entries were not copied"
                        % len(copy_errors))
    return problems, messages


# ---- trees ------------------------------------------------------------------------

def lay_chains(fs, dev, chains, depth, files_per_level=1, top_files=0, size=64):
    """chains chains of folders depth deep with files at every level, and
    top_files files at the top that the walk reaches last."""
    for c in range(chains):
        here = dev.staging
        for level in range(depth):
            here = os.path.join(here, b"c%03d" % c if level == 0 else b"d")
            for f in range(files_per_level):
                fs.write_file(os.path.join(here, b"f%d.txt" % f),
                              (b"chain %d level %d file %d\n" % (c, level, f)).ljust(size, b"."))
    if top_files:
        # Copied first, so that the top folder's later files are prepared
        # at once.
        fs.write_file(os.path.join(dev.staging, b"a-first.txt"), b"first\n")
    for f in range(top_files):
        fs.write_file(os.path.join(dev.staging, b"zz-%03d.txt" % f), b"top %d\n" % f)
    fs.write_file(os.path.join(dev.install, b"c000", b"old.txt"), b"installed before\n")


def fresh_device(fs, args, scratch, name):
    top = os.path.join(scratch, b"scarce", name)
    fs.remove_tree(top)
    outside = os.path.join(top, b"outside")
    fs.write_file(os.path.join(outside, b"sentinel.txt"), b"outside the device root\n")
    return top, outside, fs.Device(os.path.join(top, b"root"), args.exe)


def limited_case(fs, args, scratch, lay, bound, **limits):
    top, outside, dev = fresh_device(fs, args, scratch, b"limited")
    lay(dev)
    staged, listing = staged_files(fs, dev)
    outside_before, root_before = fs.snapshot(outside), fs.snapshot(dev.root)
    run = run_limited(fs, args, dev, bound, **limits)
    problems, messages = check(fs, dev, run, staged, listing, outside, outside_before,
                               root_before, bound)
    kept = os.path.lexists(dev.staging)
    fs.remove_tree(top)
    return problems, run, messages, kept


def lowest_start(fs, args, scratch, limit_name, candidates):
    """The lowest of candidates at which the program runs to its end on a
    device without staging folder (exit 0, no signal); None if none does."""
    for value in candidates:
        top, _, dev = fresh_device(fs, args, scratch, b"probe")
        os.rmdir(dev.staging)
        run = run_limited(fs, args, dev, 30, **{limit_name: value})
        fs.remove_tree(top)
        if not run.timed_out and run.returncode == 0:
            return value
    return None


def sweep(fs, args, scratch, limit_name, values, lay, bound, unit):
    problems, shown = [], []
    for value in values:
        found, run, messages, kept = limited_case(fs, args, scratch, lay, bound,
                                                  **{limit_name: value})
        copy_errors = sum(1 for k, _ in messages if k == "copy")
        shown.append("%s%s: %d boxes%s" % (value // unit, "" if unit == 1 else "M", copy_errors,
                                           ", staging kept" if kept else ""))
        problems += ["at %s: %s" % (value // unit, p) for p in found]
    return problems, "; ".join(shown)


def descriptor_sweep(fs, args, scratch):
    lowest = lowest_start(fs, args, scratch, "nofile", range(3, 64))
    if lowest is None:
        return ["the program ends with an error at every descriptor limit below 64"], ""
    values = sorted({lowest, lowest + 1, lowest + 2, lowest + 4, 8, 12, 16, 24, 32, 48, 64, 128}
                    - set(range(lowest)))
    problems, detail = sweep(fs, args, scratch, "nofile", values,
                             lambda dev: lay_chains(fs, dev, 2, 14, files_per_level=9), 120, 1)
    return problems, "starts at %d descriptors; %s" % (lowest, detail)


def address_space_sweep(fs, args, scratch):
    mib = 1 << 20
    lowest = lowest_start(fs, args, scratch, "address_space", [m * mib for m in range(4, 200, 4)])
    if lowest is None:
        return ["the program ends with an error at every address-space limit below 200 MiB"], ""

    def lay(dev):
        lay_chains(fs, dev, 3, 10, files_per_level=2)
        fs.write_file(os.path.join(dev.staging, b"big.bin"), os.urandom(6 * mib))

    values = sorted({lowest + k * mib for k in (0, 4, 8, 16, 32, 64)} | {40 * mib})
    values = [v for v in values if v >= lowest]
    problems, detail = sweep(fs, args, scratch, "address_space", values, lay, 120, mib)
    return problems, "starts at %d MiB; %s" % (lowest // mib, detail)


# What platform/posix/copy/copy_ahead.h promises a walk of any depth at a
# soft limit of 1,024: descriptors::kRestOfLayer for the rest of the layer
# and DescriptorBudget(1024) for the copy-ahead on top. The host test
# DescriptorPromise.TheFaultSuiteQuotesTheLayersBounds holds these two to
# those constants.
REST_OF_LAYER = 94
BUDGET_AT_1024 = 232


def deep_chains(fs, args, scratch):
    # Chains deeper than the copy-ahead keeps listings, behind 70 files at
    # the top whose calls come last, so that its workers wait with their
    # window full while the walk goes down.
    problems, run, messages, kept = limited_case(
        fs, args, scratch, lambda dev: lay_chains(fs, dev, 40, 100, top_files=70), 300,
        nofile=1024)
    if messages:
        problems.append("%d boxes: %r" % (len(messages), messages[:3]))
    if kept:
        problems.append("the staging tree was kept")
    promised = REST_OF_LAYER + BUDGET_AT_1024
    if run.peak_fds > promised:
        problems.append("%d descriptors open at once, more than the %d promised"
                        % (run.peak_fds, promised))
    return problems, "%.1f s, at most %d descriptors open" % (run.seconds, run.peak_fds)


def folders_of_folders(fs, args, scratch):
    # 1,100 new folders that hold one new folder each and no file: no copy
    # into them ever flushes them, so each waits for the flush of its new
    # entry, and those waiting must not hold a descriptor each.
    count = 1100
    top, outside, dev = fresh_device(fs, args, scratch, b"limited")
    for i in range(count):
        os.makedirs(os.path.join(dev.staging, b"f%04d" % i, b"s"))
    staged, listing = staged_files(fs, dev)
    outside_before, root_before = fs.snapshot(outside), fs.snapshot(dev.root)
    run = run_limited(fs, args, dev, 120, nofile=1024)
    problems, messages = check(fs, dev, run, staged, listing, outside, outside_before,
                               root_before, 120)
    if messages:
        problems.append("%d boxes: %r" % (len(messages), messages[:3]))
    if os.path.lexists(dev.staging):
        problems.append("the staging tree was kept")
    missing = [i for i in range(count)
               if not os.path.isdir(os.path.join(dev.install, b"f%04d" % i, b"s"))]
    if missing:
        problems.append("%d folders not installed, f%04d/s the first" % (len(missing), missing[0]))
    fs.remove_tree(top)
    return problems, "%.1f s, at most %d descriptors open" % (run.seconds, run.peak_fds)


# ---- no notifications of folder changes -----------------------------------------

# What tells, in the namespace, whether an inotify instance and a fanotify
# group (in the form that needs no privilege) can be had.
NOTIFICATION_PROBE = (
    "import ctypes\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "FAN_REPORT_DFID_NAME = 0xc00\n"
    "print(libc.inotify_init1(0) >= 0, libc.fanotify_init(FAN_REPORT_DFID_NAME, 0) >= 0)\n")


def in_user_namespace(limits, argv):
    """argv run in a new user namespace, its user root there, whose limits
    /proc/sys/user/<limit> are set to 0 first: as when the account's other
    processes hold every inotify instance (max_inotify_instances) or every
    fanotify group (max_fanotify_groups)."""
    setting = " && ".join("echo 0 > /proc/sys/user/%s" % limit for limit in limits)
    return ["unshare", "--user", "--map-root-user", "sh", "-c", setting + ' && exec "$@"',
            "sh"] + argv


def without_notifications(fs, args, scratch, limits, new_files):
    """The program where the kernel's notifications of folder changes cannot
    be had as limits say: a staged folder of new_files new files that holds
    a case variant of an installed file, and another variant at the top. The
    run ends as usual, each variant replaces the installed file under its
    installed name, every other staged file arrives."""
    if shutil.which("unshare") is None:
        return None, "unshare (util-linux) is missing"
    probe = subprocess.run(in_user_namespace(limits, [sys.executable, "-c", NOTIFICATION_PROBE]),
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return None, "no user namespace with these limits can be made here: %s" % (
            probe.stderr.strip()[-200:] or "exit code %d" % probe.returncode)
    inotify, fanotify = (word == "True" for word in probe.stdout.split())
    if inotify or ("max_fanotify_groups" in limits and fanotify):
        return None, "the namespace's limits did not refuse %s" % (
            "inotify" if inotify else "fanotify")
    top, outside, dev = fresh_device(fs, args, scratch, b"unnotified")
    fs.write_file(os.path.join(dev.install, b"Readme.TXT"), b"installed before\n")
    fs.write_file(os.path.join(dev.install, b"Data", b"Table.BIN"), b"installed before\n")
    fs.write_file(os.path.join(dev.staging, b"README.txt"), b"the new readme\n")
    fs.write_file(os.path.join(dev.staging, b"Data", b"table.bin"), b"the new table\n")
    for i in range(new_files):
        fs.write_file(os.path.join(dev.staging, b"Data", b"new%05d.dat" % i),
                      b"new file %d\n" % i)
    # Each variant's installed name, where the staged one must land.
    variants = {b"README.txt": b"Readme.TXT", os.path.join(b"Data", b"table.bin"):
                os.path.join(b"Data", b"Table.BIN")}
    staged, listing = staged_files(fs, dev)
    others = {r: d for r, d in staged.items() if r not in variants}
    outside_before, root_before = fs.snapshot(outside), fs.snapshot(dev.root)
    run = run_limited(fs, args, dev, 300, argv=in_user_namespace(limits, [args.bootstrap]))
    problems, messages = check(fs, dev, run, others, listing, outside, outside_before,
                               root_before, 300)
    if messages:
        problems.append("%d boxes: %r" % (len(messages), messages[:3]))
    if os.path.lexists(dev.staging):
        problems.append("the staging tree was kept")
    root_after = fs.snapshot(dev.root)
    for variant, installed in variants.items():
        landed = root_after.get(os.path.join(fs.INSTALL_REL, installed))
        if landed is None or landed[2] != staged[variant]:
            problems.append("%s did not replace %s" % (os.fsdecode(variant), os.fsdecode(installed)))
        if os.path.join(fs.INSTALL_REL, variant) in root_after:
            problems.append("%s installed beside %s" % (os.fsdecode(variant), os.fsdecode(installed)))
    fs.remove_tree(top)
    return problems, "%.1f s, fanotify %s" % (run.seconds, "to be had" if fanotify else "refused")


# ---- a staged folder that names the staging folder ------------------------------

def staging_in_staging(fs, args, scratch):
    """A staged UpdateTmp folder at the top, whose destination is the staging
    folder itself, while another process moves the staged folder s (that
    destination's subfolder) out of the device root and back."""
    top, outside, dev = fresh_device(fs, args, scratch, b"nested")
    for i in range(40):
        fs.write_file(os.path.join(dev.staging, b"UpdateTmp", b"s", b"intruder-%02d.bin" % i),
                      os.urandom(256 << 10))
    fs.write_file(os.path.join(dev.staging, b"s", b"kept.txt"), b"staged in s\n")
    fs.write_file(os.path.join(dev.staging, b"plain.txt"), b"staged at the top\n")
    # The nested staged folder is neither copied nor kept: it goes with the
    # staging tree.
    staged, listing = staged_files(fs, dev, skip=b"UpdateTmp")
    # What the mover moves in and out may be missed by the copy's listing
    # and found by the removal's, as any file staged during the run: only
    # the rest must arrive.
    staged = {r: d for r, d in staged.items() if not r.startswith(b"s/")}
    away = os.path.join(outside, b"moved-s")
    outside_before, root_before = fs.snapshot(outside), fs.snapshot(dev.root)
    stop = threading.Event()

    def mover():
        source = os.path.join(dev.staging, b"s")
        while not stop.is_set():
            try:
                os.rename(source, away)
                time.sleep(0.0005)
                os.rename(away, source)
            except OSError:
                pass
            time.sleep(0.0005)

    thread = threading.Thread(target=mover)
    thread.start()
    try:
        run = run_limited(fs, args, dev, 120)
    finally:
        stop.set()
        thread.join()
    if os.path.lexists(away):  # back where it was, the staging tree gone or not
        os.makedirs(dev.staging, exist_ok=True)
        os.rename(away, os.path.join(dev.staging, b"s"))
    problems, messages = check(fs, dev, run, staged, listing, outside, outside_before,
                               root_before, 120, skip=b"UpdateTmp")
    # The folder moved away stood outside the device root at times: nothing
    # of the nested staged folder may have been copied anywhere.
    nested = os.path.join(dev.staging, b"UpdateTmp")
    for here, _, files in os.walk(dev.root):
        if here == nested or here.startswith(nested + b"/"):
            continue
        strays = [f for f in files if f.startswith(b"intruder-")]
        if strays:
            problems.append("staged files of UpdateTmp\\UpdateTmp copied to %r" % here)
    # The staged s may be away when its turn comes (then it is reported and
    # the staging tree kept); the nested staged folder is never tried.
    nested_caption = fs.STAGING_DEVICE + "\\UpdateTmp"
    tried = [c for k, c in messages if k == "copy" and
             (c == nested_caption or c.startswith(nested_caption + "\\"))]
    if tried:
        problems.append("'Error copying' for %r, which is not to be copied" % tried[:3])
    fs.remove_tree(top)
    return problems, "%.1f s" % run.seconds


# ---- a staged folder on a file system that never finishes ------------------------

def is_mount_point(path):
    """Whether a file system is mounted at path, told from the mount table
    alone: a status of the mounted root may never return."""
    escaped = path.replace(b"\\", b"\\134").replace(b" ", b"\\040").replace(b"\t", b"\\011") \
        .replace(b"\n", b"\\012")
    with open("/proc/self/mountinfo", "rb") as table:
        return any(line.split(b" ")[4] == escaped for line in table)


def fuse_case(fs, args, scratch, at_staging, mode=None):
    """A FUSE file system that never answers, mounted on the staging folder
    (at_staging), or on a staged folder named plugin, or (mode "file") over
    a staged file named stuck.dat; with mode "root-stalls" a status of the
    mounted folder's root never returns either."""
    system_python = "/usr/bin/python3"
    if not os.path.exists("/dev/fuse") or not os.path.exists(system_python):
        return None, "no FUSE here (/dev/fuse or the system's Python missing)"
    probe = subprocess.run([system_python, "-c", "import sys; sys.path.append("
                            "'/usr/lib/python3/dist-packages'); import fusepy"],
                           capture_output=True)
    if probe.returncode != 0:
        return None, "python3-fusepy is not installed"
    top, outside, dev = fresh_device(fs, args, scratch, b"fuse")
    fs.write_file(os.path.join(dev.install, b"old.txt"), b"old version\n")
    if at_staging:
        mount_point, skip = dev.staging, None
    elif mode == "file":
        fs.write_file(os.path.join(dev.staging, b"old.txt"), b"new version\n")
        mount_point = os.path.join(dev.staging, b"stuck.dat")
        fs.write_file(mount_point, b"the staged file beneath the mount\n")
        skip = None
    else:
        fs.write_file(os.path.join(dev.staging, b"old.txt"), b"new version\n")
        fs.write_file(os.path.join(dev.staging, b"zz-after.txt"), b"after the mount\n")
        mount_point = os.path.join(dev.staging, b"plugin")
        os.makedirs(mount_point)
        skip = None  # an empty folder, which the walk creates in the installation
    staged, listing = staged_files(fs, dev, skip=skip)
    outside_before = fs.snapshot(outside)
    root_before = fs.snapshot(dev.root, skip=os.path.join(fs.INSTALL_REL, fs.STAGING_NAME, skip)
                              if skip else None)
    options = {"file": ["--file"], "root-stalls": ["--root-stalls"]}.get(mode, [])
    server = processes.popen([system_python, os.path.join(HERE, "stalling_fs.py"), mount_point]
                             + options, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    released = []

    def release():
        if not released:
            released.append(True)
            subprocess.run(["umount", "-l", mount_point], capture_output=True)
            server.kill()  # ends every request the mount still waits on
            server.wait()

    try:
        for _ in range(200):
            if is_mount_point(mount_point):
                break
            if server.poll() is not None:
                return None, "FUSE mount refused: %s" % server.stderr.read().decode()[-200:]
            time.sleep(0.02)
        else:
            return None, "FUSE mount did not appear"
        run = run_limited(fs, args, dev, 60, on_timeout=release)
    finally:
        release()
    # The run's end, its lines, lost staged files, changes outside the
    # device root, entries neither old nor staged.
    problems, messages = check(fs, dev, run, staged, listing, outside, outside_before,
                               root_before, 60, skip=skip)
    if not os.path.isdir(dev.staging):
        problems.append("the staging tree was removed")
    copy_errors = [c for k, c in messages if k == "copy"]
    if at_staging:
        # No box: one note that the staging folder could not be listed.
        if len(messages) != 1 or messages[0][0] != "note" or \
                not messages[0][1].startswith("the staging folder "):
            problems.append("messages %r, expected the staging folder's note alone" % messages)
    else:
        mounted = fs.STAGING_DEVICE + ("\\stuck.dat" if mode == "file" else "\\plugin")
        if copy_errors != [mounted]:
            problems.append("'Error copying' for %r, expected for the mounted entry" % copy_errors)
        with open(os.path.join(dev.install, b"old.txt"), "rb") as f:
            if f.read() != b"new version\n":
                problems.append("old.txt not installed")
        if mode != "file" and fs.read_or_none(os.path.join(dev.install, b"zz-after.txt")) != \
                b"after the mount\n":
            problems.append("zz-after.txt, after the mounted folder, not installed")
        plugin = os.path.join(dev.install, b"plugin")
        if (mode == "file" and os.path.lexists(os.path.join(dev.install, b"stuck.dat"))) or \
                (mode != "file" and os.path.isdir(plugin) and os.listdir(plugin)):
            problems.append("a file of the foreign file system was copied")
    if any(k == "launch" for k, _ in messages):
        problems.append("the launch failed")
    fs.remove_tree(top)
    return problems, "%.1f s, %d boxes" % (run.seconds, len(messages))


def tests(fs, args, scratch):
    return [
        ("scarce: descriptor limits from the lowest that starts",
         lambda: descriptor_sweep(fs, args, scratch)),
        ("scarce: address-space limits from the lowest that starts",
         lambda: address_space_sweep(fs, args, scratch)),
        ("scarce: 40 chains 100 deep behind 70 files, 1,024 descriptors",
         lambda: deep_chains(fs, args, scratch)),
        ("scarce: 1,100 new folders holding only a new folder each, 1,024 descriptors",
         lambda: folders_of_folders(fs, args, scratch)),
        ("scarce: no inotify instance, 4,000 new files in one folder",
         lambda: without_notifications(fs, args, scratch, ["max_inotify_instances"], 4000)),
        ("scarce: neither an inotify instance nor a fanotify group, 4,000 new files in one folder",
         lambda: without_notifications(fs, args, scratch,
                                       ["max_inotify_instances", "max_fanotify_groups"], 4000)),
        ("scarce: a staged UpdateTmp folder while its destination is moved away",
         lambda: staging_in_staging(fs, args, scratch)),
        ("scarce: a staged folder on a file system that never answers",
         lambda: fuse_case(fs, args, scratch, at_staging=False)),
        ("scarce: the staging folder on a file system that never answers",
         lambda: fuse_case(fs, args, scratch, at_staging=True)),
        ("hostile: a staged folder on a file system whose root never answers a status",
         lambda: fuse_case(fs, args, scratch, at_staging=False, mode="root-stalls")),
        ("hostile: a staged file with a file system mounted over it that never answers a read",
         lambda: fuse_case(fs, args, scratch, at_staging=False, mode="file")),
    ]
