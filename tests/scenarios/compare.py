#!/usr/bin/env python3
"""Compares the observed runs of the scenario corpus.

Holds every platform's observed run of every scenario against the
scenario's expectation, and the platforms' runs of one scenario against each
other (the device after, the boxes in order, the close request, the launch,
the exit code); prints a side-by-side diff for each difference and then one
table, scenario by platform. Exits non-zero when anything failed.

A platform with no observed runs at all counts as skipped, with the reason a
runner left in <runs>/<platform>/.skipped or else that none are there; with
CI=true missing Wine runs fail, as the Wine suite fails without Wine there.
The device and host runners are part of every build, so their runs missing
always fail.

    python3 tests/scenarios/compare.py [--runs FOLDER] [--width N]
"""

import argparse
import difflib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402

REQUIRED = ("device", "host")
SKIP_NOTE = ".skipped"


def side_by_side(left_title, left, right_title, right, width):
    """The two line lists in two columns; differing lines marked between."""
    half = max(20, (width - 3) // 2)

    def cell(text):
        return text if len(text) <= half else text[:half - 1] + "~"

    out = ["    %-*s   %s" % (half, cell(left_title), cell(right_title)),
           "    %s   %s" % ("-" * half, "-" * half)]
    matcher = difflib.SequenceMatcher(a=left, b=right, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "equal":
            for line in left[i1:i2]:
                out.append("    %-*s   %s" % (half, cell(line), cell(line)))
            continue
        a, b = left[i1:i2], right[j1:j2]
        for k in range(max(len(a), len(b))):
            la = a[k] if k < len(a) else ""
            lb = b[k] if k < len(b) else ""
            mark = "|" if la and lb else ("<" if la else ">")
            out.append("    %-*s %s %s" % (half, cell(la), mark, cell(lb)))
    return "\n".join(out)


def platform_state(runs, platform, ci):
    """(present, reason): whether the platform left runs, and if not why;
    reason starts with "FAIL" when their absence fails."""
    folder = os.path.join(runs, platform)
    names = [n for n in os.listdir(folder) if not n.startswith(".")] \
        if os.path.isdir(folder) else []
    if names:
        return True, None
    note = os.path.join(folder, SKIP_NOTE)
    if os.path.exists(note):
        with open(note, encoding="utf-8") as f:
            reason = f.read().strip() or "its runner skipped it"
    else:
        reason = "no observed runs in %s" % folder
    if platform in REQUIRED or (platform == "wine" and ci):
        return False, "FAIL: " + reason + ("" if platform in REQUIRED else " (CI=true)")
    return False, reason


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", default=scenario.runs_folder())
    parser.add_argument("--corpus", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--width", type=int, default=150)
    args = parser.parse_args()
    ci = os.environ.get("CI") == "true"

    try:
        corpus = scenario.corpus(args.corpus)
    except scenario.FormatError as error:
        print("compare: %s" % error)
        return 1
    if not corpus:
        print("compare: no scenarios in %s" % args.corpus)
        return 1

    states = {p: platform_state(args.runs, p, ci) for p in scenario.PLATFORMS}
    table = {}          # (scenario, platform) -> "pass" / "FAIL" / "skip"
    reports = []        # the differences, in order
    failed = False      # also set by differences between platforms

    for s in corpus:
        expected = scenario.format_lines(s.expected)
        ran = []        # (platform, lines) of the platforms that ran it
        for platform in scenario.PLATFORMS:
            present, reason = states[platform]
            if not present:
                table[s.name, platform] = "FAIL" if reason.startswith("FAIL") else "skip"
                continue
            path = os.path.join(args.runs, platform, s.name)
            if not os.path.exists(path):
                table[s.name, platform] = "FAIL"
                reports.append("%s on %s: no observed run (%s)" % (s.name, platform, path))
                continue
            try:
                run = scenario.load_run(path)
            except scenario.FormatError as error:
                table[s.name, platform] = "FAIL"
                reports.append("%s on %s: the observed run does not follow the format: %s"
                               % (s.name, platform, error))
                continue
            if "skipped" in run.header:
                if platform in s.skips:
                    table[s.name, platform] = "skip"
                else:
                    table[s.name, platform] = "FAIL"
                    reports.append("%s on %s: skipped (%s), but the scenario does not say so"
                                   % (s.name, platform, run.header["skipped"]))
                continue
            if "error" in run.header:
                table[s.name, platform] = "FAIL"
                reports.append("%s on %s: could not be set up: %s"
                               % (s.name, platform, run.header["error"]))
                continue
            if platform in s.skips:
                table[s.name, platform] = "FAIL"
                reports.append("%s on %s: run although the scenario skips it there (%s)"
                               % (s.name, platform, s.skips[platform]))
                continue
            lines = scenario.format_lines(run)
            ran.append((platform, lines))
            if lines == expected:
                table[s.name, platform] = "pass"
            else:
                table[s.name, platform] = "FAIL"
                reports.append("%s on %s differs from the expectation:\n%s" % (
                    s.name, platform,
                    side_by_side("expected", expected, "observed on " + platform, lines,
                                 args.width)))
        # The platforms against each other: each one against the first. A
        # difference fails the comparison; the table's cells keep saying
        # which of the two runs is not the expected one.
        for platform, lines in ran[1:]:
            first, first_lines = ran[0]
            if lines != first_lines:
                failed = True
                reports.append("%s: the runs on %s and %s differ:\n%s" % (
                    s.name, first, platform,
                    side_by_side(first, first_lines, platform, lines, args.width)))

    for report in reports:
        print(report)
        print()

    name_width = max(len("scenario"), max(len(s.name) for s in corpus))
    print("%-*s  %s" % (name_width, "scenario", "  ".join("%-6s" % p for p in scenario.PLATFORMS)))
    for s in corpus:
        print("%-*s  %s" % (name_width, s.name,
                            "  ".join("%-6s" % table[s.name, p] for p in scenario.PLATFORMS)))
    counts = []
    for platform in scenario.PLATFORMS:
        cells = [table[s.name, platform] for s in corpus]
        counts.append("%s %d passed, %d failed, %d skipped" % (
            platform, cells.count("pass"), cells.count("FAIL"), cells.count("skip")))
        if "FAIL" in cells:
            failed = True
    print("; ".join(counts))
    for platform in scenario.PLATFORMS:
        present, reason = states[platform]
        if not present:
            print("%s: %s" % (platform, reason if reason.startswith("FAIL")
                                        else "skipped: " + reason))
    for s in corpus:
        for platform, reason in sorted(s.skips.items()):
            print("%s skips %s: %s" % (s.name, platform, reason))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
