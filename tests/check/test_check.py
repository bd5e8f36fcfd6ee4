"""corvantix-bootstrap-check as a package builder runs it: a clean update,
each device rule, an installation with a read-only file, too little free
space, --json, nothing written on the host, bad usage, names the host
cannot hand to the device, a folder that cannot be read, --help against the
manual page; and staged trees that the host program copies but the
handheld refuses, run through both.

    python3 tests/check/test_check.py CHECK BOOTSTRAP [unittest options]
"""

import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MANUAL = os.path.join(ROOT, "man", "corvantix-bootstrap-check.1")
CHECK = None
BOOTSTRAP = None

INSTALLATION = "\\Program Files\\Corvantix"
STAGING = INSTALLATION + "\\UpdateTmp"
PROGRAM = b"MZ a program"
EMOJI = "\U0001F600"  # two UTF-16 units


def make_tree(top, files):
    """files: {relative path (str or bytes, "/" separated): content bytes,
    None for a folder}."""
    os.makedirs(top, exist_ok=True)
    for relative, content in files.items():
        path = os.path.join(os.fsencode(top), os.fsencode(relative))
        if content is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


def snapshot(top):
    """Every entry below top (and top), without following a link: its mode,
    size, modification time and, for a file, its bytes."""
    seen = {}
    top = os.fsencode(top)
    for folder, folders, files in os.walk(top):
        for name in [b"."] + folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            content = None
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as source:
                    content = source.read()
            seen[os.path.relpath(path, top)] = (status.st_mode, status.st_size,
                                                status.st_mtime_ns, content)
    return seen


class Run:
    def __init__(self, done):
        self.status = done.returncode
        self.out = done.stdout
        self.err = done.stderr
        self.lines = done.stdout.splitlines()

    def boxes(self):
        """The box lines, as the host program writes them."""
        count = int(self.lines[0].split(": ")[1])
        return [line[2:] for line in self.lines[1:1 + count]]

    def value(self, key):
        for line in self.lines:
            if line.startswith(key + ": "):
                return line[len(key) + 2:]
        raise AssertionError("no %s line in %r" % (key, self.out))

    def rules(self):
        """(path, rule) of each rule broken."""
        at = self.lines.index(next(l for l in self.lines if l.startswith("rules broken: ")))
        return [tuple(line[2:].split(": ")[:2]) for line in self.lines[at + 1:]]


def check(*arguments, limit_files=None, cwd=None):
    def limit():
        if limit_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
    done = subprocess.run([CHECK] + [os.fsencode(a) if isinstance(a, str) else a
                                     for a in arguments],
                          capture_output=True, text=True, errors="replace", timeout=60,
                          preexec_fn=limit, cwd=cwd)
    return Run(done)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bootstrap-check-")
        self.staged = os.path.join(self.work, "staged")
        self.installed = os.path.join(self.work, "installed")

    def tearDown(self):
        for folder, folders, files in os.walk(self.work):
            for name in folders + files:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        shutil.rmtree(self.work)

    def copying_box(self, relative):
        return STAGING + "\\" + relative + ": Error copying"


class CleanUpdate(Fixture):
    def test_a_clean_update_applies_with_no_box_and_status_0(self):
        make_tree(self.staged, {"Corvantix.exe": PROGRAM, "data/maps/region.map": b"map 2",
                                "Readme.txt": b"2"})
        make_tree(self.installed, {"Corvantix.exe": PROGRAM, "Readme.txt": b"1",
                                   "settings.ini": b"volume=3"})
        run = check("--installed", self.installed, self.staged)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertEqual(run.boxes(), [])
        self.assertEqual(run.value("outcome"), "updated")
        self.assertEqual(run.value("installation"), "2 replaced, 1 added, 1 kept")
        self.assertIn("  replaced: Corvantix.exe, Readme.txt", run.lines)
        self.assertIn("  added: data\\maps\\region.map", run.lines)
        self.assertIn("  kept: settings.ini", run.lines)
        self.assertEqual(run.value("rules broken"), "0")
        self.assertEqual(run.err, "")

    def test_without_installed_the_installation_holds_only_corvantix(self):
        make_tree(self.staged, {"a.txt": b"a"})
        run = check(self.staged)
        self.assertEqual(run.status, 0, run.out)
        self.assertEqual(run.value("installation"), "0 replaced, 1 added, 1 kept")
        self.assertIn("  kept: Corvantix.exe", run.lines)

    def test_a_staged_executable_that_is_no_program_fails_its_launch(self):
        make_tree(self.staged, {"Corvantix.exe": b"#!/bin/sh\n"})
        run = check(self.staged)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.value("outcome"), "launch-failed")
        self.assertEqual(run.boxes(), ["Error attempting to Bootstrap Corvantix: "
                                       "The file is not a valid program."])


class DeviceRules(Fixture):
    # (what, staged files, options, the rule broken at that path or None,
    # the staged path whose copy shows a box or None)
    LONG = (EMOJI * 60) + "/" + (EMOJI * 60) + "/f.txt"
    CASES = [
        ("a name with a colon", {"data/a:b.txt": b"x"}, [],
         ("UpdateTmp\\data\\a:b.txt", "name-characters"), "data\\a:b.txt"),
        ("a name with a control character", {"a\x01b": b"x"}, [],
         ("UpdateTmp\\a\\x01b", "name-characters"), "a\\x01b"),
        ("a name ending in a dot", {"notes.": b"x"}, [],
         ("UpdateTmp\\notes.", "trailing-dot-space"), "notes."),
        ("a name ending in a space", {"notes ": b"x"}, [],
         ("UpdateTmp\\notes ", "trailing-dot-space"), "notes "),
        ("a name ending in a dot, rule off", {"notes.": b"x"}, ["--no-rule", "trailing-dot-space"],
         None, None),
        ("two names differing only in case", {"Map.dat": b"1", "map.DAT": b"2"}, [],
         ("UpdateTmp\\map.DAT", "case"), None),
        ("a path of 260 UTF-16 units in fewer characters", {LONG: b"x"}, [],
         ("UpdateTmp\\" + (EMOJI * 60) + "\\" + (EMOJI * 60), "path-length"),
         (EMOJI * 60) + "\\" + (EMOJI * 60)),
    ]

    def test_each_rule_is_reported_with_the_box_the_device_shows(self):
        for what, files, options, rule, box in self.CASES:
            with self.subTest(what):
                shutil.rmtree(self.staged, ignore_errors=True)
                make_tree(self.staged, files)
                run = check(*(options + [self.staged]))
                self.assertEqual(run.rules(), [rule] if rule else [], run.out)
                self.assertEqual(run.boxes(), [self.copying_box(box)] if box else [], run.out)
                self.assertEqual(run.value("outcome"), "update-kept" if box else "updated")
                self.assertEqual(run.status, 1 if rule else 0)

    def test_a_file_of_4_gib_is_refused_on_fat_unless_the_rule_is_off(self):
        make_tree(self.staged, {})
        with open(os.path.join(self.staged, "huge.bin"), "wb") as huge:
            huge.truncate(4 << 30)  # sparse: no disk used
        run = check(self.staged)
        self.assertEqual(run.rules(), [("UpdateTmp\\huge.bin", "fat-size")])
        self.assertEqual(run.boxes(), [self.copying_box("huge.bin")])
        self.assertEqual(run.status, 1)
        run = check("--no-rule", "fat-size", self.staged)
        self.assertEqual((run.status, run.rules(), run.boxes()), (0, [], []), run.out)

    def test_a_name_the_host_cannot_hand_over_is_reported_not_skipped(self):
        make_tree(self.staged, {b"bad\xff.txt": b"x", "ok.txt": b"y"})
        os.mkfifo(os.path.join(self.staged, "pipe"))
        os.symlink("/etc", os.path.join(self.staged, "link"))
        run = check(self.staged)
        self.assertEqual(run.status, 1, run.out)
        self.assertEqual(sorted(r for _, r in run.rules()),
                         ["host-name", "not-a-file", "not-a-file"], run.out)
        self.assertIn("added: ok.txt", run.out)
        self.assertNotIn("passwd", run.out, "the link was followed")


class Installed(Fixture):
    def test_a_read_only_installed_file_keeps_the_update(self):
        make_tree(self.installed, {"Corvantix.exe": PROGRAM, "data/locked.dat": b"1"})
        os.chmod(os.path.join(self.installed, "data", "locked.dat"), 0o444)
        make_tree(self.staged, {"data/locked.dat": b"2", "data/new.dat": b"new"})
        run = check("--installed", self.installed, self.staged)
        self.assertEqual(run.boxes(), [self.copying_box("data\\locked.dat")])
        self.assertEqual(run.value("outcome"), "update-kept")
        self.assertIn("  kept: Corvantix.exe, data\\locked.dat", run.lines)
        self.assertEqual(run.status, 1)

    def test_a_read_only_corvantix_is_never_released(self):
        make_tree(self.installed, {"Corvantix.exe": PROGRAM})
        os.chmod(os.path.join(self.installed, "Corvantix.exe"), 0o555)
        make_tree(self.staged, {"a.txt": b"a"})
        run = check("--installed", self.installed, self.staged)
        self.assertEqual(run.boxes(), ["Error: Corvantix will not exit - Cannot update files."])
        self.assertEqual(run.value("outcome"), "gave-up")
        self.assertEqual(run.status, 1)

    def test_an_installation_holding_an_updatetmp_is_refused(self):
        make_tree(self.installed, {"Corvantix.exe": PROGRAM, "updatetmp/x": b"x"})
        make_tree(self.staged, {"a.txt": b"a"})
        run = check("--installed", self.installed, self.staged)
        self.assertEqual((run.status, run.out), (2, ""))
        self.assertIn("UpdateTmp of its own", run.err)


class FreeSpace(Fixture):
    def test_too_little_free_space_shows_the_box_of_the_copy_that_runs_short(self):
        make_tree(self.staged, {"a.bin": b"a" * 600, "b.bin": b"b" * 400})
        run = check("--free", "1000", self.staged)
        self.assertEqual((run.status, run.boxes()), (0, []), run.out)
        run = check("--free", "999", self.staged)
        self.assertEqual(run.boxes(), [self.copying_box("b.bin")])
        self.assertEqual(run.value("outcome"), "update-kept")
        self.assertEqual(run.status, 1)


class Json(Fixture):
    def test_json_gives_the_same_as_the_text(self):
        make_tree(self.staged, {"a:b": b"x", "Corvantix.exe": PROGRAM, "n.txt": b"n"})
        make_tree(self.installed, {"Corvantix.exe": PROGRAM, "keep.txt": b"k"})
        text = check("--installed", self.installed, self.staged)
        run = check("--json", "--installed", self.installed, self.staged)
        self.assertEqual(run.status, text.status)
        self.assertEqual(len(run.lines), 1)
        report = json.loads(run.out)
        self.assertEqual([b["caption"] + ": " + b["text"] for b in report["boxes"]], text.boxes())
        self.assertEqual(report["outcome"], text.value("outcome"))
        self.assertEqual(report["installation"]["replaced"], {"count": 1,
                                                              "first": ["Corvantix.exe"]})
        self.assertEqual(report["installation"]["added"], {"count": 1, "first": ["n.txt"]})
        self.assertEqual(report["installation"]["kept"], {"count": 1, "first": ["keep.txt"]})
        self.assertEqual([(r["path"], r["rule"]) for r in report["rules_broken"]], text.rules())
        self.assertEqual(report["status"], 1)


class NothingWritten(Fixture):
    def test_neither_the_folders_nor_the_working_folder_change(self):
        make_tree(self.staged, {"Corvantix.exe": PROGRAM, "x/y.txt": b"y", "ro.txt": b"r"})
        os.chmod(os.path.join(self.staged, "ro.txt"), 0o444)
        make_tree(self.installed, {"old.txt": b"o"})  # no Corvantix.exe: the probe makes one
        outside = os.path.join(self.work, "outside")
        make_tree(outside, {"secret.txt": b"s"})
        os.symlink(outside, os.path.join(self.staged, "x", "link"))
        here = os.path.join(self.work, "here")
        os.mkdir(here)
        before = [snapshot(self.work)]
        run = check("--installed", self.installed, self.staged, cwd=here)
        self.assertEqual(run.value("outcome"), "staging-left", run.out)
        self.assertIn("  added: Corvantix.exe, ro.txt, x\\y.txt", run.lines)
        self.assertEqual([snapshot(self.work)], before)
        self.assertNotIn("secret", run.out)


class Usage(Fixture):
    def test_bad_usage_and_unreadable_folders_exit_2_with_a_message(self):
        make_tree(self.staged, {"a.txt": b"a"})
        a_file = os.path.join(self.staged, "a.txt")
        link = os.path.join(self.work, "link")
        os.symlink(self.staged, link)
        cases = [
            ("no staged folder", []),
            ("two staged folders", [self.staged, self.staged]),
            ("an unknown option", ["--bogus", self.staged]),
            ("a value for --json", ["--json=yes", self.staged]),
            ("no value for --free", ["--free"]),
            ("a free space that is no count", ["--free", "12k", self.staged]),
            ("a negative free space", ["--free", "-1", self.staged]),
            ("a rule that cannot be turned off", ["--no-rule", "case", self.staged]),
            ("a missing staged folder", [os.path.join(self.work, "missing")]),
            ("a file as the staged folder", [a_file]),
            ("a link as the staged folder", [link]),
            ("a missing installation", ["--installed", os.path.join(self.work, "none"),
                                        self.staged]),
        ]
        for what, arguments in cases:
            with self.subTest(what):
                run = check(*arguments)
                self.assertEqual(run.status, 2, run.out + run.err)
                self.assertEqual(run.out, "")
                self.assertTrue(run.err.startswith("corvantix-bootstrap-check: "), run.err)

    def test_a_tree_deeper_than_the_descriptors_allow_fails_with_their_code(self):
        make_tree(self.staged, {"/".join(["d"] * 40) + "/f.txt": b"f"})
        run = check(self.staged, limit_files=16)
        self.assertEqual(run.status, 2, run.out)
        self.assertIn("Too many open files", run.err)
        self.assertEqual(check(self.staged).status, 0)  # with the usual limit it reads


class Manual(unittest.TestCase):
    @staticmethod
    def words(text):
        return " ".join(text.split())

    def test_the_manual_page_says_what_help_says(self):
        done = subprocess.run([CHECK, "--help"], capture_output=True, text=True, check=True)
        help_options = {}
        option = None
        for line in done.stdout.split("Options:\n")[1].split("\n\n")[0].splitlines():
            if line.startswith("  --"):
                option = self.words(line)
                help_options[option] = ""
            else:
                help_options[option] += " " + line
        with open(MANUAL) as page:
            manual = page.read()
        page_options = {}
        for entry in manual.split(".SH OPTIONS\n")[1].split("\n.SH ")[0].split(".TP\n")[1:]:
            head, body = entry.split("\n", 1)
            head = re.sub(r'^\.BI? ', "", head).replace("\\-", "-").replace('"', "")
            page_options[self.words(head)] = self.words(body.replace("\\-", "-"))
        self.assertEqual({k: self.words(v) for k, v in help_options.items()}, page_options)
        usage = done.stdout.splitlines()[0]
        self.assertEqual(usage, "Usage: corvantix-bootstrap-check [OPTION]... STAGED")
        self.assertIn(self.words(done.stdout.split("Exit status: ")[1]),
                      self.words(manual.split(".SH EXIT STATUS\n")[1].split(".SH")[0]))

    def test_version_matches_the_manual_page(self):
        done = subprocess.run([CHECK, "--version"], capture_output=True, text=True, check=True)
        self.assertRegex(done.stdout, r"^corvantix-bootstrap-check \(Corvantix bootstrapper\) "
                                      r"[0-9]+\.[0-9]+\.[0-9]+\n$")
        version = done.stdout.split()[-1]
        with open(MANUAL) as page:
            self.assertIn('"corvantix-bootstrap %s"' % version, page.readline())


class HostCopiesDeviceRefuses(Fixture):
    """The same staged tree through the host program on a device folder and
    through the preflight: the host takes names the device refuses."""

    def host_run(self, files):
        device = os.path.join(self.work, "device")
        shutil.rmtree(device, ignore_errors=True)
        install = os.path.join(device, "Program Files", "Corvantix")
        make_tree(install, {"Corvantix.exe": b"#!/bin/sh\nexit 0\n"})
        os.chmod(os.path.join(install, "Corvantix.exe"), 0o755)
        make_tree(os.path.join(install, "UpdateTmp"), files)
        environment = dict(os.environ, BOOTSTRAP_DEVICE_ROOT=device, BOOTSTRAP_TIME_SCALE="0.001")
        environment.pop("DISPLAY", None)
        environment.pop("BOOTSTRAP_RECORD", None)
        done = subprocess.run([BOOTSTRAP], env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        return done, install

    def test_names_the_host_takes_show_the_device_box_in_the_preflight(self):
        for name in ["a:b.txt", "notes."]:
            with self.subTest(name):
                files = {"data/" + name: b"x", "data/ok.txt": b"ok"}
                done, install = self.host_run(files)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(os.path.exists(os.path.join(install, "data", name)))
                self.assertFalse(os.path.exists(os.path.join(install, "UpdateTmp")))
                shutil.rmtree(self.staged, ignore_errors=True)
                make_tree(self.staged, files)
                run = check(self.staged)
                self.assertEqual(run.boxes(), [self.copying_box("data\\" + name)])
                self.assertEqual(run.value("outcome"), "update-kept")
                self.assertEqual(run.status, 1)

    def test_a_path_long_in_utf16_units_shows_the_device_box_in_the_preflight(self):
        # Fewer than 260 characters, 276 UTF-16 units. A host layer that
        # counts characters copies it; one that counts UTF-16 units as the
        # device does shows the device's box: either way the preflight
        # shows the box.
        files = {DeviceRules.LONG: b"x"}
        folder = STAGING + "\\" + (EMOJI * 60) + "\\" + (EMOJI * 60)
        self.assertLess(len(folder + "\\f.txt"), 260)
        done, install = self.host_run(files)
        if done.stderr:
            self.assertEqual(done.stderr.splitlines(), [folder + ": Error copying"])
        else:
            self.assertEqual(done.returncode, 0)
            self.assertTrue(os.path.exists(os.path.join(install, *DeviceRules.LONG.split("/"))))
        make_tree(self.staged, files)
        run = check(self.staged)
        self.assertEqual(run.boxes(), [folder + ": Error copying"])
        self.assertEqual(run.rules(), [("UpdateTmp\\" + (EMOJI * 60) + "\\" + (EMOJI * 60),
                                        "path-length")])

if __name__ == "__main__":
    CHECK, BOOTSTRAP = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
