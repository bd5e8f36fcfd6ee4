"""Reads and writes the scenario corpus and the observed runs.

A scenario file holds the device before a run, the application, the faults
and the expected run; an observed run holds what one platform saw. Both are
the line format that README.md beside this file describes; this module is
its reference reader, used by the comparison and by the Wine runner.

    import scenario
    s = scenario.load("tests/scenarios/exits_during_wait.scenario")
    run = scenario.load_run(path)          # an observed run
    text = scenario.format_run(run)        # the same run, as written
    codes = scenario.system_codes()        # the codes that {system N} may name
"""

import os
import re

PLATFORMS = ("device", "host", "wine")
BOX_KINDS = ("MessageBoxW", "AfxMessageBox")
APP_MODES = ("none", "exits", "closes", "stays")
SUFFIX = ".scenario"
# The codes whose system texts the corpus shows, and no others.
SYSTEM_CODES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "system_codes")

_APP_CONTENT = re.compile(r"^\{app (\d+)\}$")
_SCRIPT_CONTENT = re.compile(r"^\{script (\d+)\}$")
_SYSTEM_TEXT = re.compile(r"^\{system (\d+)\}$")


class FormatError(ValueError):
    """A line that does not follow the format; names the file and line."""


class Entry:
    """One path of the device: a folder, or a file with its content."""

    def __init__(self, path, folder, content="", read_only=False):
        self.path = path
        self.folder = folder
        self.content = content
        self.read_only = read_only

    def __eq__(self, other):
        return (self.path, self.folder, self.content, self.read_only) == (
            other.path, other.folder, other.content, other.read_only)

    def __repr__(self):
        return format_entry(self)


class App:
    """The application: mode (APP_MODES), ms, and whether it has a window."""

    def __init__(self, mode="none", ms=0, window=False):
        self.mode = mode
        self.ms = ms
        self.window = window


class Fault:
    """kind "held" or "open" (path, until: ms or None), or "unremovable"
    (path)."""

    def __init__(self, kind, path, until=None):
        self.kind = kind
        self.path = path
        self.until = until


class Run:
    """An observable run: what a scenario expects or a platform saw."""

    def __init__(self):
        self.after = {}        # path -> Entry
        self.boxes = []        # (kind, caption, text), in order
        self.close = None      # "none" or "after probe 5" (or what was seen)
        self.launch = None     # "none" or (file, folder, program)
        self.exit = None       # int
        self.notes = []        # free lines a runner adds ("note ...")


class Scenario:
    def __init__(self, name):
        self.name = name
        self.about = ""
        self.before = {}       # path -> Entry
        self.app = App()
        self.faults = []
        self.skips = {}        # platform -> reason
        self.arguments = []    # the command line given to the program
        self.expected = Run()


# ---- Tokens ---------------------------------------------------------------

def tokenize(line):
    """Splits a line into tokens: bare words, "quoted" texts ("" inside is
    one quote; nothing else is an escape) and {braced} names. Returns the
    token texts; quoted ones keep no quotes, braced ones keep their braces."""
    tokens = []
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c in " \t":
            i += 1
        elif c == '"':
            j, text = i + 1, []
            while True:
                if j >= n:
                    raise ValueError("unterminated quoted text")
                if line[j] == '"':
                    if j + 1 < n and line[j + 1] == '"':
                        text.append('"')
                        j += 2
                        continue
                    break
                text.append(line[j])
                j += 1
            tokens.append(Token("".join(text), quoted=True))
            i = j + 1
        elif c == "{":
            j = line.find("}", i)
            if j < 0:
                raise ValueError("unterminated {braced} name")
            tokens.append(Token(line[i:j + 1]))
            i = j + 1
        else:
            j = i
            while j < n and line[j] not in " \t":
                j += 1
            tokens.append(Token(line[i:j]))
            i = j
    return tokens


class Token(str):
    """A token's text; quoted tells a "quoted" text from a bare word."""

    def __new__(cls, text, quoted=False):
        token = str.__new__(cls, text)
        token.quoted = quoted
        return token


def quote(text):
    """The token for a text: bare when it is a plain word, else quoted."""
    if text and not re.search(r'[\s"{}]', text) and text != "-":
        return text
    return '"' + text.replace('"', '""') + '"'


def format_content(content):
    """A file's content as written: {app N} and {script N}, else always
    quoted."""
    if _APP_CONTENT.match(content) or _SCRIPT_CONTENT.match(content):
        return content
    return '"' + content.replace('"', '""') + '"'


def format_text(text):
    return text if _SYSTEM_TEXT.match(text) else quote(text)


def app_version(content):
    """N for the content "{app N}", else None."""
    m = _APP_CONTENT.match(content)
    return int(m.group(1)) if m else None


def script_version(content):
    """N for the content "{script N}", else None."""
    m = _SCRIPT_CONTENT.match(content)
    return int(m.group(1)) if m else None


def system_code(text):
    """N for the text "{system N}", else None."""
    m = _SYSTEM_TEXT.match(text)
    return int(m.group(1)) if m else None


def check_path(path):
    """A path relative to the installation folder, "\\"-separated."""
    if not path or path.startswith("\\") or path.endswith("\\") or "\\\\" in path:
        raise ValueError("bad path %r: relative to the installation folder, "
                         "components joined by one \\" % path)
    for part in path.split("\\"):
        if part in (".", ".."):
            raise ValueError("bad path %r: no . or .. components" % path)
    return path


def sort_key(path):
    return path.split("\\")


# ---- Reading ----------------------------------------------------------------

def _entry_line(words, tree):
    keyword = words[0]
    if keyword == "folder":
        _arity(words, 2)
        path = check_path(words[1])
        tree[path] = Entry(path, True)
    elif keyword == "file":
        _arity(words, 3)
        path = check_path(words[1])
        content = words[2]
        if content.startswith("{") and not words[2].quoted and app_version(content) is None \
                and script_version(content) is None:
            raise ValueError("unknown content %s (only {app N} and {script N})" % content)
        tree[path] = Entry(path, False, str(content))
    elif keyword == "read-only":
        _arity(words, 2)
        path = check_path(words[1])
        if path not in tree or tree[path].folder:
            raise ValueError("read-only %s: no file of that path above" % path)
        tree[path].read_only = True
    else:
        return False
    return True


def _arity(words, count):
    if len(words) != count:
        raise ValueError("%s takes %d field(s), got %d" % (words[0], count - 1, len(words) - 1))


def _run_line(words, run, codes=None):
    """Reads one line of the observable run into run; False if not one. With
    codes, a box text {system N} must name one of them."""
    keyword = words[0]
    if keyword == "box":
        _arity(words, 4)
        kind, caption, text = words[1], words[2], words[3]
        if kind not in BOX_KINDS:
            raise ValueError("box kind %s: one of %s" % (kind, ", ".join(BOX_KINDS)))
        if kind == "AfxMessageBox" and not (caption == "-" and not caption.quoted):
            raise ValueError("an AfxMessageBox has the framework's caption: write -")
        if kind == "MessageBoxW" and caption == "-" and not caption.quoted:
            raise ValueError("a MessageBoxW has a caption of the program's own")
        if codes is not None and system_code(text) is not None and system_code(text) not in codes:
            raise ValueError("%s: not a code of system_codes" % text)
        run.boxes.append((kind, str(caption), str(text)))
    elif keyword == "close":
        value = " ".join(words[1:])
        if not value:
            raise ValueError("close: none, or after probe 5")
        run.close = value
    elif keyword == "launch":
        if len(words) == 2 and words[1] == "none":
            run.launch = "none"
        else:
            _arity(words, 4)
            folder = words[2]
            run.launch = (check_path(words[1]), "." if folder == "." else check_path(folder),
                          str(words[3]))
    elif keyword == "exit":
        _arity(words, 2)
        run.exit = int(words[1])
    elif keyword == "note":
        run.notes.append(" ".join(words[1:]))
    else:
        return False
    return True


def _lines(text):
    """(line number, tokens) of every line that is not blank or a comment."""
    for number, raw in enumerate(text.splitlines(), 1):
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            continue
        yield number, raw, stripped


def parse(text, name="<text>"):
    """A Scenario from the text of a scenario file."""
    s = Scenario(name)
    codes = system_codes()
    section = None
    seen_app = False
    for number, raw, stripped in _lines(text):
        try:
            if stripped.startswith("about "):
                s.about = stripped[len("about "):].strip()
                continue
            m = re.match(r"^skip\s+(\w+)\s*:?(.*)$", stripped)
            if m:
                platform, reason = m.group(1), m.group(2).strip()
                if platform not in PLATFORMS:
                    raise ValueError("skip of unknown platform %s" % platform)
                if not stripped.startswith("skip %s:" % platform) or not reason:
                    raise ValueError("a skip needs its reason: skip %s: <reason>" % platform)
                s.skips[platform] = reason
                continue
            words = tokenize(stripped)
            keyword = words[0]
            if keyword in ("before", "after"):
                _arity(words, 1)
                section = keyword
            elif keyword in ("folder", "file", "read-only"):
                if section is None:
                    raise ValueError("%s outside a before or after section" % keyword)
                _entry_line(words, s.before if section == "before" else s.expected.after)
            elif keyword == "app":
                if seen_app:
                    raise ValueError("a second app line")
                seen_app = True
                s.app = _parse_app(words)
            elif keyword == "arguments":
                s.arguments = [str(word) for word in words[1:]]
            elif keyword == "fault":
                s.faults.append(_parse_fault(words))
            elif keyword == "note":
                raise ValueError("note belongs to observed runs")
            elif not _run_line(words, s.expected, codes):
                raise ValueError("unknown line %r" % keyword)
        except ValueError as error:
            raise FormatError("%s:%d: %s\n    %s" % (name, number, error, raw)) from None
    missing = [what for what, value in (("about", s.about), ("close", s.expected.close),
                                        ("launch", s.expected.launch),
                                        ("exit", s.expected.exit)) if value in (None, "")]
    if missing:
        raise FormatError("%s: missing %s" % (name, ", ".join(missing)))
    if not seen_app:
        raise FormatError("%s: missing app (write app none when it is not running)" % name)
    # The device before may leave folders on the way implicit; the device
    # after names every path.
    for path in list(s.before):
        for parent in _parents(path):
            s.before.setdefault(parent, Entry(parent, True))
    for path in s.expected.after:
        for parent in _parents(path):
            if parent not in s.expected.after or not s.expected.after[parent].folder:
                raise FormatError("%s: after holds %s but not its folder %s"
                                  % (name, path, parent))
    for fault in s.faults:
        if fault.path not in s.before:
            raise FormatError("%s: fault on %s, which the device before does not hold"
                              % (name, fault.path))
        entry = s.before[fault.path]
        if fault.kind == "held" and (entry.folder or app_version(entry.content) is None):
            raise FormatError("%s: a held file is a program: %s must be {app N}"
                              % (name, fault.path))
        if fault.kind == "open" and entry.folder:
            raise FormatError("%s: an open file is a file: %s is a folder" % (name, fault.path))
        if fault.kind == "unremovable" and not entry.folder:
            raise FormatError("%s: unremovable names a folder: %s" % (name, fault.path))
    return s


def _parse_app(words):
    if len(words) < 2 or words[1] not in APP_MODES:
        raise ValueError("app: one of %s" % ", ".join(APP_MODES))
    mode = words[1]
    rest = list(words[2:])
    if mode == "none":
        if rest:
            raise ValueError("app none takes nothing more")
        return App()
    ms = 0
    if mode in ("exits", "closes"):
        if not rest or not rest[0].isdigit():
            raise ValueError("app %s <ms> window|no-window" % mode)
        ms = int(rest.pop(0))
    if rest not in (["window"], ["no-window"]):
        raise ValueError("app %s: end with window or no-window" % mode)
    return App(mode, ms, rest[0] == "window")


def _parse_fault(words):
    if len(words) >= 3 and words[1] in ("held", "open"):
        kind, path = words[1], check_path(words[2])
        if len(words) == 3:
            return Fault(kind, path)
        if len(words) == 5 and words[3] == "until" and words[4].isdigit():
            return Fault(kind, path, int(words[4]))
        raise ValueError("fault %s <path> [until <ms>]" % kind)
    if len(words) == 3 and words[1] == "unremovable":
        return Fault("unremovable", check_path(words[2]))
    raise ValueError("fault held|open <path> [until <ms>], or fault unremovable <folder>")


def _parents(path):
    parts = path.split("\\")
    return ["\\".join(parts[:i]) for i in range(1, len(parts))]


def load(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return parse(text, os.path.basename(path)[:-len(SUFFIX)]
                 if path.endswith(SUFFIX) else path)


def system_codes(path=SYSTEM_CODES_FILE):
    """The codes of a list in the format of system_codes, in its order: a
    code and its name a line, each code once, one code at least."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise FormatError("%s: cannot be read: %s" % (path, error.strerror)) from None
    codes = []
    for number, raw, stripped in _lines(text):
        fields = stripped.split()
        if len(fields) != 2 or not re.match(r"^[0-9]{1,9}$", fields[0]):
            raise FormatError("%s:%d: a line is a code and its name\n    %s" % (path, number, raw))
        if int(fields[0]) in codes:
            raise FormatError("%s:%d: code %s a second time" % (path, number, fields[0]))
        codes.append(int(fields[0]))
    if not codes:
        raise FormatError("%s: no codes" % path)
    return tuple(codes)


def corpus(folder=None):
    """Every scenario of the corpus, by name, in name order."""
    folder = folder or os.path.dirname(os.path.abspath(__file__))
    return [load(os.path.join(folder, f)) for f in sorted(os.listdir(folder))
            if f.endswith(SUFFIX)]


def parse_run(text, name="<run>"):
    """A Run from the text of an observed run. Its header lines (scenario,
    platform, skipped, error) land in run.header."""
    run = Run()
    run.header = {}
    in_after = False
    for number, raw, stripped in _lines(text):
        try:
            words = tokenize(stripped)
            keyword = words[0]
            if keyword in ("scenario", "platform"):
                _arity(words, 2)
                run.header[keyword] = str(words[1])
            elif keyword in ("skipped", "error"):
                run.header[keyword] = stripped[len(keyword):].strip()
            elif keyword == "after":
                in_after = True
            elif keyword in ("folder", "file", "read-only"):
                if not in_after:
                    raise ValueError("%s outside the after section" % keyword)
                _entry_line(words, run.after)
            elif not _run_line(words, run):
                raise ValueError("unknown line %r" % keyword)
        except ValueError as error:
            raise FormatError("%s:%d: %s\n    %s" % (name, number, error, raw)) from None
    return run


def load_run(path):
    with open(path, encoding="utf-8") as f:
        return parse_run(f.read(), path)


# ---- Writing ----------------------------------------------------------------

def format_entry(entry):
    if entry.folder:
        return "folder %s" % quote(entry.path)
    line = "file %s %s" % (quote(entry.path), format_content(entry.content))
    if entry.read_only:
        line += "\nread-only %s" % quote(entry.path)
    return line


def format_launch(launch):
    if launch is None:
        return "launch ?"
    if launch == "none":
        return "launch none"
    return "launch %s %s %s" % (quote(launch[0]), launch[1], format_content(launch[2]))


def format_lines(run):
    """The observable run as lines, in the written order: the device after
    sorted by path, the boxes in order, the close request, the launch, the
    exit code. Every line stands alone, so that two runs diff line by line."""
    lines = ["after"]
    for path in sorted(run.after, key=sort_key):
        lines.extend("  " + line for line in format_entry(run.after[path]).split("\n"))
    for kind, caption, text in run.boxes:
        lines.append("box %s %s %s" % (kind, "-" if kind == "AfxMessageBox" else quote(caption),
                                       format_text(text)))
    lines.append("close %s" % (run.close or "?"))
    lines.append(format_launch(run.launch))
    lines.append("exit %s" % ("?" if run.exit is None else run.exit))
    return lines


def format_run(run, scenario_name=None, platform=None):
    head = []
    if scenario_name:
        head.append("scenario %s" % scenario_name)
    if platform:
        head.append("platform %s" % platform)
    head.extend("note %s" % note for note in run.notes)
    return "\n".join(head + format_lines(run)) + "\n"


def runs_folder(repo=None):
    """Where runners write their observed runs: $BOOTSTRAP_SCENARIO_RUNS, by
    default <repo>/build/scenario-runs."""
    folder = os.environ.get("BOOTSTRAP_SCENARIO_RUNS")
    if folder:
        return folder
    repo = repo or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(repo, "build", "scenario-runs")


def write_run(folder, platform, name, run=None, skipped=None, error=None):
    """Writes one observed run to <folder>/<platform>/<name>; a skipped
    scenario as "skipped <reason>", a run that could not be made as
    "error <reason>"."""
    target = os.path.join(folder, platform)
    os.makedirs(target, exist_ok=True)
    if skipped is not None:
        text = "scenario %s\nplatform %s\nskipped %s\n" % (name, platform, skipped)
    elif error is not None:
        text = "scenario %s\nplatform %s\nerror %s\n" % (name, platform, error)
    else:
        text = format_run(run, name, platform)
    with open(os.path.join(target, name), "w", encoding="utf-8") as f:
        f.write(text)
