"""The Wine runner of the scenario corpus (tests/scenarios): runs scenarios
with bootstrap.exe in one private Wine prefix, realising each scenario's
device, application and faults with Win32 means, and writes what it saw as
observed runs in the shared format.

    corpus_runner.py plan <groups> <scenario-file>...
        prints one line per group, the longest group first: the names of
        the scenarios it runs, spread so that the groups take about as long
    corpus_runner.py run <scenario-file>...
        runs them one after another in $WINEPREFIX, whose wineserver is
        running; the cross-built programs come from $WIN32_BUILD; appends
        "PASS <name> <ms>", "FAIL <name>" or "SKIP <name> <reason>" per
        scenario to $RESULTS and writes the observed runs to
        $BOOTSTRAP_SCENARIO_RUNS/wine (default <repo>/build/scenario-runs)

The means, scenario element by element:

- the device before: files and folders written from the host into the
  prefix's drive_c; {app N} is a copy of sample_app_vN.exe; read-only by
  SetFileAttributesW (win_tool read-only);
- the application: the Win32 sample started from the installed
  Corvantix.exe, with its window titled "Corvantix" or none; "exits" and
  "closes" as the sample's own timers;
- fault held: the Win32 sample started from that file, without a window, so
  that Wine holds it as a running program's executable; "until" as its timer;
- fault open: the Win32 sample of the suite, without a window, holding that
  file open and shared with no one (--hold); "until" as its timer;
- fault unremovable: a read-only file of the runner's in the folder, so that
  it cannot be deleted and the folder is not empty; that file and its copy
  are left out of the device after;
- time: the sample's timers count from the moment the runner starts
  bootstrap.exe (a file that the samples watch for), on GetTickCount.

What it observes: the device after through the Win32 listing (win_tool tree)
and the files' bytes; the boxes through the box helper; the close request
and the launch through the samples' logs; the exit code as Wine returns it.
A box text that is the system's text for a code, as FormatMessageW gives it
here and now, is written {system N}.

Every Wine program runs with its working folder inside the prefix's
drive_c, checked before each run; a prefix whose drive C: is not its drive_c
or that has a drive for the host's root is refused.

A process that cannot be started for want of processes, memory or
descriptors (a fork refused on a loaded machine) is tried again after a
pause, a few times; a scenario that still cannot be run, or that runs out of
disk space, fails with the resource named.
"""

import contextlib
import difflib
import errno
import os
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import scenario  # noqa: E402

PLATFORM = "wine"
WINE_TIMEOUT = 90      # any single Wine program; the longest run takes 21 s
HELPER_TIMEOUT = 150   # the box helper outlives the program it watches
SAMPLE_TIMEOUT = 150   # a sample started by the runner
# How long a Wine program of the suite may take to show that it has started.
# Four prefixes run side by side, on a machine that may be busy with more:
# a start has been seen to take over 10 s there. The wait ends as soon as
# the program shows, or as soon as it has ended.
START_WAIT_S = 60
# How long a launch may take to show in the log: longer where one is
# expected, since a loaded machine starts a Wine program slowly; the wait
# ends as soon as it shows.
LAUNCH_WAIT_S = 5
EXPECTED_LAUNCH_WAIT_S = 20
GIVE_UP_MS = 21000     # the run's give-up, on its clock
CLOSE_MS = 2500        # the close request, on the run's clock
FRAMEWORK_CAPTION = "bootstrap"
UNREMOVABLE_MARKER = "~wine-runner-unremovable"


# Starting a process: how often, and the pause before the next try (times
# the number of the try).
SPAWN_TRIES = 5
SPAWN_PAUSE_S = 0.5
# The errors that say a resource ran short, and the resource; those of
# process creation are tried again.
SHORT_OF = {
    errno.EAGAIN: "processes",
    errno.ENOMEM: "memory",
    errno.EMFILE: "descriptors",
    errno.ENFILE: "descriptors",
    errno.ENOSPC: "disk space",
    errno.EDQUOT: "disk space",
}
SPAWN_RETRIED = (errno.EAGAIN, errno.ENOMEM, errno.EMFILE, errno.ENFILE)


class Refused(Exception):
    """Something is wrong with the prefix or the machine: the scenario fails,
    or the whole group when it comes before the first scenario."""


class ResourceShort(Refused):
    """The machine ran short of a resource that a run needs."""


def short_of(error):
    """The resource an OSError says ran short, or None."""
    return SHORT_OF.get(getattr(error, "errno", None))


@contextlib.contextmanager
def resources_named():
    """Makes an OSError that says a resource ran short a ResourceShort."""
    try:
        yield
    except OSError as error:
        if short_of(error) is None:
            raise
        raise ResourceShort("out of %s: %s" % (short_of(error), error)) from None


def spawn(args, wait=True, **options):
    """subprocess.run(args) (wait) or subprocess.Popen(args), tried again
    after a pause while the system is short of processes, memory or
    descriptors (no process was made, so nothing ran twice); ResourceShort
    names the resource when the last try failed too."""
    for attempt in range(1, SPAWN_TRIES + 1):
        try:
            return subprocess.run(args, **options) if wait else subprocess.Popen(args, **options)
        except OSError as error:
            if error.errno not in SPAWN_RETRIED:
                raise
            if attempt == SPAWN_TRIES:
                raise ResourceShort("cannot start %s: out of %s (%s) in %d tries"
                                    % (" ".join(args[:4]), short_of(error),
                                       os.strerror(error.errno), SPAWN_TRIES)) from None
            time.sleep(SPAWN_PAUSE_S * attempt)


class Prefix:
    """The private prefix and the suite's folders in its drive C:."""

    def __init__(self, root, build):
        self.root = root
        self.build = build
        self.drive_c = os.path.join(root, "drive_c")
        self.suite = os.path.join(self.drive_c, "suite")
        self.bin = os.path.join(self.suite, "bin")
        self.work = os.path.join(self.suite, "work")
        self.inst = os.path.join(self.drive_c, "Program Files", "Corvantix")
        self.w_bin = "C:\\suite\\bin"
        self.w_work = "C:\\suite\\work"
        self.w_inst = "C:\\Program Files\\Corvantix"

    def check(self):
        drive = os.path.realpath(self.drive_c)
        if os.path.realpath(os.path.join(self.root, "dosdevices", "c:")) != drive:
            raise Refused("drive C: of %s is not its drive_c" % self.root)
        if os.path.lexists(os.path.join(self.root, "dosdevices", "z:")):
            raise Refused("%s has a drive z: for the host's root" % self.root)

    def inside(self, folder):
        drive = os.path.realpath(self.drive_c)
        here = os.path.realpath(folder)
        if here != drive and not here.startswith(drive + os.sep):
            raise Refused("working folder %s is outside %s" % (here, drive))

    def command(self, program, *args, timeout=WINE_TIMEOUT):
        return ["timeout", str(timeout), "wine",
                os.path.join(self.bin, program)] + list(args)

    def run(self, program, *args, timeout=WINE_TIMEOUT):
        """Runs a Wine program of the suite in the work folder; (exit code,
        its output as text, carriage returns dropped)."""
        self.check()
        self.inside(self.work)
        done = spawn(self.command(program, *args, timeout=timeout), cwd=self.work,
                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r", "")

    def start(self, program_path, *args, timeout=SAMPLE_TIMEOUT):
        """Starts a Wine program (a host path inside drive_c) in the
        background, working folder the work folder."""
        self.check()
        self.inside(self.work)
        self.inside(program_path)
        return spawn(["timeout", str(timeout), "wine", program_path] + list(args), wait=False,
                     cwd=self.work, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def host_path(self, relative):
        """The host path of a path relative to the installation folder."""
        return os.path.join(self.inst, *relative.split("\\"))

    def wine_path(self, relative):
        return self.w_inst + "\\" + relative


# ---- The samples' logs ---------------------------------------------------------

def read_log(path):
    """The log's lines as (event, {field: value}); "file" and "folder" run
    to the end of the line, folder last."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    events = []
    for line in lines:
        event, _, rest = line.partition(" ")
        fields = {}
        if " folder=" in rest:
            rest, _, fields["folder"] = rest.partition(" folder=")
        if " file=" in rest:
            rest, _, fields["file"] = rest.partition(" file=")
        for word in rest.split():
            key, _, value = word.partition("=")
            fields[key] = value
        events.append((event, fields))
    return events


def wait_for(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def started(log):
    return [fields for event, fields in read_log(log) if event == "start"]


# ---- One scenario ----------------------------------------------------------------

class ScenarioRun:
    def __init__(self, prefix, s, system_texts, samples):
        self.prefix = prefix
        self.s = s
        self.system_texts = system_texts  # escaped text -> code
        self.samples = samples            # version -> bytes of sample_app_vN.exe
        self.run = scenario.Run()
        self.processes = []               # (Popen, log) of what the runner started
        self.markers = set()              # paths the runner put there
        self.changed_beside = False       # whether the run changed anything beside
        self.go = os.path.join(prefix.work, "go")

    def note(self, text):
        self.run.notes.append(text)

    # -- setting up

    def reset(self):
        for folder in (self.prefix.inst, self.prefix.work):
            shutil.rmtree(folder, ignore_errors=True)
            if os.path.exists(folder):
                raise Refused("cannot clear %s" % folder)
        os.makedirs(self.prefix.inst)
        os.makedirs(self.prefix.work)

    def make_device(self):
        read_only = []
        for path in sorted(self.s.before, key=scenario.sort_key):
            entry = self.s.before[path]
            target = self.prefix.host_path(path)
            if entry.folder:
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            version = scenario.app_version(entry.content)
            with open(target, "wb") as f:
                f.write(self.sample(version) if version is not None
                        else entry.content.encode("utf-8"))
            if entry.read_only:
                read_only.append(path)
        for fault in self.s.faults:
            if fault.kind == "unremovable":
                marker = fault.path + "\\" + UNREMOVABLE_MARKER
                with open(self.prefix.host_path(marker), "w") as f:
                    f.write("kept by the runner\n")
                read_only.append(marker)
                self.markers.add(marker)
                self.note("unremovable %s: a read-only file %s of the runner's in it, "
                          "left out of the device after with its copy"
                          % (fault.path, UNREMOVABLE_MARKER))
        for path in read_only:
            code, out = self.prefix.run("win_tool.exe", "read-only", self.prefix.wine_path(path))
            if code != 0:
                raise Refused("cannot make %s read-only: %s" % (path, out.strip()))

    def sample(self, version):
        if version not in self.samples:
            with open(os.path.join(self.prefix.bin, "sample_app_v%d.exe" % version), "rb") as f:
                self.samples[version] = f.read()
        return self.samples[version]

    def start_sample(self, program, log_name, options):
        """Starts the sample at the host path program, logging to the work
        folder; waits until it has started."""
        log = os.path.join(self.prefix.work, log_name)
        process = self.prefix.start(
            program, *options,
            "--log", self.prefix.w_work + "\\" + log_name,
            "--start-on", self.prefix.w_work + "\\go")
        self.processes.append((process, log))
        if not wait_for(lambda: started(log) or process.poll() is not None, START_WAIT_S):
            raise Refused("%s did not start in %d s" % (program, START_WAIT_S))
        if not started(log):
            raise Refused("%s did not start: %s" % (program, read_log(log)))

    def start_faults(self):
        for number, fault in enumerate(self.s.faults):
            if fault.kind not in ("held", "open"):
                continue
            options = ["--no-window"]
            if fault.until is not None:
                options += ["--exit-after", str(fault.until)]
            if fault.kind == "held":
                program = self.prefix.host_path(fault.path)
            else:
                program = os.path.join(self.prefix.bin, "sample_app_v1.exe")
                options += ["--hold", self.prefix.wine_path(fault.path)]
            self.start_sample(program, "%s-%d.log" % (fault.kind, number), options)

    def start_app(self):
        app = self.s.app
        if app.mode == "none":
            return
        options = [] if app.window else ["--no-window"]
        if app.mode == "exits":
            options += ["--exit-after", str(app.ms)]
        elif app.mode == "closes" and app.ms:
            options += ["--close-delay", str(app.ms)]
        elif app.mode == "stays" and app.window:
            options += ["--ignore-close"]
        self.start_sample(self.prefix.host_path("Corvantix.exe"), "app.log", options)

    # -- the run

    def run_bootstrap(self):
        boxes = os.path.join(self.prefix.work, "boxes.txt")
        stop = os.path.join(self.prefix.work, "stop")
        helper = self.prefix.start(
            os.path.join(self.prefix.bin, "box_helper.exe"),
            self.prefix.w_work + "\\boxes.txt", self.prefix.w_work + "\\stop",
            timeout=HELPER_TIMEOUT)
        try:
            begun = time.monotonic()
            if not wait_for(lambda: os.path.exists(boxes) or helper.poll() is not None,
                            START_WAIT_S):
                raise Refused("the box helper did not start in %d s" % START_WAIT_S)
            if not os.path.exists(boxes):
                raise Refused("the box helper ended with %d before it started" % helper.poll())
            took = time.monotonic() - begun
            if took > 10:
                self.note("the box helper took %.1f s to start" % took)
            self.prefix.check()
            self.prefix.inside(self.prefix.work)
            open(self.go, "w").close()
            done = spawn(
                self.prefix.command("bootstrap.exe", *self.s.arguments), cwd=self.prefix.work,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.run.exit = done.returncode
        finally:
            open(stop, "w").close()
            try:
                helper_code = helper.wait(HELPER_TIMEOUT)
            except subprocess.TimeoutExpired:
                helper.kill()
                helper_code = helper.wait()
        if helper_code != 0:
            self.note("the box helper ended with %d" % helper_code)
        # Each program the runner started must have been running when the
        # run began, or its fault or wait was never part of the run.
        for process, log in self.processes:
            events = read_log(log)
            if not any(event == "go" for event, _ in events):
                raise Refused("%s was not running when the run began: %s" % (log, events))
        with open(boxes, encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                caption, _, text = line.partition("\t")
                self.run.boxes.append(self.box(caption, text))

    def box(self, caption, text):
        if text in self.system_texts:
            text = "{system %d}" % self.system_texts[text]
        if caption == FRAMEWORK_CAPTION:
            return ("AfxMessageBox", "-", text)
        return ("MessageBoxW", caption, text)

    # -- what happened

    def observe_close(self):
        events = read_log(os.path.join(self.prefix.work, "app.log"))
        go = [int(f["tick"]) for event, f in events if event == "go"]
        closes = [int(f["tick"]) - go[0] for event, f in events if event == "close" and go]
        if not closes:
            self.run.close = "none"
        elif len(closes) == 1 and CLOSE_MS <= closes[0] < GIVE_UP_MS:
            self.run.close = "after probe 5"
            self.note("close request at %d ms" % closes[0])
        else:
            self.run.close = "at " + ", ".join("%d" % ms for ms in closes)

    def observe_launch(self):
        log = os.path.join(self.prefix.inst, "sample_app.log")
        wait_for(lambda: started(log),
                 LAUNCH_WAIT_S if self.s.expected.launch == "none" else EXPECTED_LAUNCH_WAIT_S)
        launches = started(log)
        if not launches:
            self.run.launch = "none"
            return
        if len(launches) > 1:
            self.note("%d programs started: %s" % (len(launches), launches))
        first = launches[0]
        self.run.launch = (self.relative(first.get("file", "?")),
                           self.relative(first.get("folder", "?")) or ".",
                           "{app %s}" % first.get("version", "?"))
        for fields in launches:
            self.processes.append((None, fields.get("pid")))

    def relative(self, wine_path):
        """A Wine path below the installation folder, relative to it; any
        other path as it stands."""
        base = self.prefix.w_inst
        if wine_path.lower() == base.lower():
            return ""
        if wine_path.lower().startswith(base.lower() + "\\"):
            return wine_path[len(base) + 1:]
        return wine_path

    def observe_tree(self):
        code, out = self.prefix.run("win_tool.exe", "tree", self.prefix.w_inst)
        if code != 0:
            raise Refused("cannot list the installation folder: %s" % out.strip())
        markers = {m.split("\\")[-1] for m in self.markers}
        for line in out.splitlines():
            attributes, _, path = line.partition("\t")
            name = path.split("\\")[-1]
            if path == "sample_app.log" or name in markers:
                continue
            bits = int(attributes, 16)
            if bits & 0x10:
                self.run.after[path] = scenario.Entry(path, True)
                continue
            with open(self.prefix.host_path(path), "rb") as f:
                data = f.read()
            content = None
            for version in (1, 2):
                if data == self.sample(version):
                    content = "{app %d}" % version
            if content is None:
                content = data.decode("utf-8", "replace")
            self.run.after[path] = scenario.Entry(path, False, content, bool(bits & 0x1))

    def end_processes(self):
        """Ends what the runner started and what the run launched."""
        pids = set()
        for process, log in self.processes:
            if process is None:
                pids.add(log)
                continue
            if process.poll() is None:
                pids.update(f.get("pid") for f in started(log))
        for pid in sorted(p for p in pids if p):
            self.prefix.run("win_tool.exe", "end-pid", pid)
        for process, _ in self.processes:
            if process is None:
                continue
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def outside(self):
        """What stands beside the installation where a stray device path
        would land: the top of drive C: and of its Program Files."""
        names = set()
        for folder in (self.prefix.drive_c, os.path.dirname(self.prefix.inst)):
            names.update(os.path.join(folder, name) for name in os.listdir(folder))
        return names

    def execute(self):
        self.reset()
        beside = self.outside()
        try:
            self.make_device()
            self.start_faults()
            self.start_app()
            self.run_bootstrap()
            self.observe_close()
            self.observe_launch()
        finally:
            self.end_processes()
        self.observe_tree()
        changed = sorted(beside ^ self.outside())
        if changed:
            self.note("changed beside the installation: %s" % ", ".join(changed))
        self.changed_beside = bool(changed)
        return self.run


def differences(expected, seen):
    """The unified diff of the expected and the seen run, or []."""
    return list(difflib.unified_diff(scenario.format_lines(expected), scenario.format_lines(seen),
                                     "expected", "wine", lineterm="", n=2))


def system_texts(prefix):
    """The escaped system text of each code of the corpus's list, here and
    now -> the code."""
    codes = scenario.system_codes()
    code, out = prefix.run("win_tool.exe", "message", *[str(c) for c in codes])
    texts = out.splitlines()
    if code != 0 or len(texts) != len(codes):
        raise Refused("cannot look up the system texts: %r" % out)
    named = {}
    for c, text in zip(codes, texts):
        if text == "<none>":
            continue
        if text in named:
            raise Refused("codes %d and %d have the same system text %r" % (named[text], c, text))
        named[text] = c
    return named


def run_all(files):
    prefix = Prefix(os.environ["WINEPREFIX"], os.environ["WIN32_BUILD"])
    results = os.environ["RESULTS"]
    runs = scenario.runs_folder(REPO)

    def result(line):
        with open(results, "a") as f:
            f.write(line + "\n")

    scenarios = [scenario.load(path) for path in files]
    prefix.check()
    os.makedirs(prefix.bin, exist_ok=True)
    os.makedirs(prefix.work, exist_ok=True)
    for program in ("bootstrap", "box_helper", "win_tool", "sample_app_v1", "sample_app_v2"):
        shutil.copy(os.path.join(prefix.build, program + ".exe"), prefix.bin)
    code, cwd = prefix.run("win_tool.exe", "cwd")
    if cwd.strip() != prefix.w_work:
        raise Refused("Wine sees the working folder as [%s], not [%s]" % (cwd.strip(), prefix.w_work))
    texts = system_texts(prefix)
    samples = {}
    for s in scenarios:
        if PLATFORM in s.skips:
            print("  %s: skipped - %s" % (s.name, s.skips[PLATFORM]))
            scenario.write_run(runs, PLATFORM, s.name, skipped=s.skips[PLATFORM])
            result("SKIP %s %s" % (s.name, s.skips[PLATFORM]))
            continue
        print("  " + s.name, flush=True)
        start = time.monotonic()
        try:
            job = ScenarioRun(prefix, s, texts, samples)
            with resources_named():
                seen = job.execute()
        except Refused as error:
            scenario.write_run(runs, PLATFORM, s.name, error=str(error))
            print("    FAIL: %s" % error)
            result("FAIL %s" % s.name)
            continue
        scenario.write_run(runs, PLATFORM, s.name, seen)
        diff = differences(s.expected, seen)
        for note in seen.notes:
            print("    note: " + note)
        if diff:
            print("    FAIL: the run differs from the scenario's")
            print("\n".join("      " + line for line in diff))
            result("FAIL %s" % s.name)
        elif job.changed_beside:
            print("    FAIL: the run changed what stands beside the installation")
            result("FAIL %s" % s.name)
        else:
            result("PASS %s %d" % (s.name, (time.monotonic() - start) * 1000))
    return 0


# ---- Groups ------------------------------------------------------------------------

def estimate_ms(s):
    """About how long the scenario takes under Wine."""
    ms = 2500  # the programs' starts and the observation
    app = s.app
    if app.mode == "stays" or (app.mode == "closes" and not app.window):
        ms += GIVE_UP_MS + LAUNCH_WAIT_S * 1000
    elif app.mode == "closes":
        ms += CLOSE_MS + app.ms
    elif app.mode == "exits":
        ms += app.ms
    # A file that cannot be copied costs its 50 retries: a destination that
    # cannot be replaced, a staged file open elsewhere.
    for path, entry in s.before.items():
        if not path.startswith("UpdateTmp\\"):
            continue
        installed = path[len("UpdateTmp\\"):]
        destination = s.before.get(installed)
        held = [f for f in s.faults if (f.kind in ("held", "open") and f.path == installed)
                or (f.kind == "open" and f.path == path)]
        if (destination is not None and destination.read_only) or any(
                f.until is None for f in held):
            ms += 10000
        ms += max([f.until for f in held if f.until is not None] or [0])
    return ms


def plan(groups, files):
    """Spreads the scenarios over the groups, longest first, each to the
    group with the least time so far."""
    scenarios = sorted((scenario.load(path) for path in files),
                       key=lambda s: (-estimate_ms(s), s.name))
    loads = [[0, []] for _ in range(groups)]
    for s in scenarios:
        ms = 0 if PLATFORM in s.skips else estimate_ms(s)
        least = min(loads, key=lambda load: load[0])
        least[0] += ms
        least[1].append(s.name)
    for _, names in sorted(loads, key=lambda load: -load[0]):
        if names:
            print(" ".join(names))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "plan" and argv[2].isdigit():
        return plan(int(argv[2]), argv[3:])
    if len(argv) >= 2 and argv[1] == "run":
        try:
            with resources_named():
                return run_all(argv[2:])
        except Refused as error:
            print("REFUSED: %s" % error)
            with open(os.environ["RESULTS"], "a") as f:
                f.write("FAIL refused\n")
            return 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
