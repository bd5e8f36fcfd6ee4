// The record of a run (BOOTSTRAP_RECORD) and the notes beside the message
// lines, on the real program: one run for each outcome word, records that
// cannot be written, names that JSON must escape, and device roots without
// an installation.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootstrap_run.h"
#include "e2e_support.h"
#include "record_support.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kInstallDevicePath = "\\Program Files\\Corvantix";

class RecordRun : public BootstrapRun {
 protected:
  fs::path RecordPath() const { return out_ / "record.jsonl"; }

  // Runs the program with the record at RecordPath().
  RunResult RunRecorded(RunOptions options = {}) {
    options.environment["BOOTSTRAP_RECORD"] = RecordPath().string();
    return RunBootstrap(options);
  }

  // The record's lines of its one run, checked as every record is.
  std::vector<RecordLine> Record() const {
    std::vector<std::string> problems;
    const std::vector<RecordLine> lines = ReadRecord(RecordPath(), &problems);
    const std::vector<std::string> shape = RecordProblems(lines);
    problems.insert(problems.end(), shape.begin(), shape.end());
    EXPECT_THAT(problems, IsEmpty()) << ReadFile(RecordPath());
    return lines;
  }

  static RecordLine Only(const std::vector<RecordLine>& lines, const std::string& event) {
    const std::vector<RecordLine> found = EventsOf(lines, event);
    EXPECT_EQ(found.size(), 1u) << "lines of event " << event;
    return found.empty() ? RecordLine() : found[0];
  }

  // The copied lines: folder -> "created=<0|1> files=<n> bytes=<n>".
  static std::map<std::string, std::string> CopiedFolders(const std::vector<RecordLine>& lines) {
    std::map<std::string, std::string> folders;
    for (const RecordLine& line : EventsOf(lines, "copied")) {
      folders[line.Text("folder")] = "created=" + std::to_string(line.Flag("created")) +
                                     " files=" + std::to_string(line.Number("files")) +
                                     " bytes=" + std::to_string(line.Number("bytes"));
    }
    return folders;
  }

  // An update of version 1, exiting soon, to version 2 with a new folder.
  void ArrangeUpdate() {
    InstallApp(1);
    StageApp(2);
    WriteFile(Staging() / "maps/eu/paris.map", "paris");
    ASSERT_GT(StartApp(Executable(), kExitsSoon), 0);
  }

  // The launched program's process id, once it has reported its start.
  pid_t LaunchedPid() {
    WaitUntil([&] { return !LaunchedStartLines().empty(); }, 10000);
    const std::vector<StartLine> lines = LaunchedStartLines();
    return lines.empty() ? -1 : lines[0].pid;
  }
};

// ---- One run for each outcome ---------------------------------------------------

class RecordOutcome;

struct OutcomeCase {
  const char* name;
  std::function<void(RecordOutcome*)> arrange;
  std::vector<std::string> messages;  // the run's standard error, by line
  const char* outcome;
  // What the record says beside the outcome.
  std::function<void(RecordOutcome*, const std::vector<RecordLine>&)> check;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class RecordOutcome : public RecordRun, public ::testing::WithParamInterface<OutcomeCase> {
 public:
  static RecordLine OnlyOf(const std::vector<RecordLine>& lines, const std::string& event) {
    return Only(lines, event);
  }
  static std::map<std::string, std::string> FoldersOf(const std::vector<RecordLine>& lines) {
    return CopiedFolders(lines);
  }
  using BootstrapRun::Install;
  using BootstrapRun::InstallApp;
  using BootstrapRun::StageApp;
  using BootstrapRun::Staging;
  using BootstrapRun::StartApp;
  using BootstrapRun::Executable;
  using RecordRun::ArrangeUpdate;
  using RecordRun::LaunchedPid;
};

const std::string kStaged = "\\Program Files\\Corvantix\\UpdateTmp";

const OutcomeCase kOutcomeCases[] = {
    {"Updated", [](RecordOutcome* t) { t->ArrangeUpdate(); },
     {}, "updated",
     [](RecordOutcome* t, const std::vector<RecordLine>& lines) {
       const RecordLine wait = RecordOutcome::OnlyOf(lines, "wait");
       EXPECT_TRUE(wait.Has("released_after_ms"));
       // Corvantix exits by itself 300 ms after its start, mostly after the
       // close request at 250 ms (before the sixth probe), which finds no
       // window; on a loaded machine the run may begin later.
       EXPECT_GE(wait.Number("probes"), 1);
       EXPECT_EQ(wait.Text("close_request"), wait.Number("probes") >= 6 ? "no-window" : "none");
       EXPECT_EQ(RecordOutcome::OnlyOf(lines, "staging").Text("found"), "folder");
       const std::string exe = std::to_string(fs::file_size(kSample[2]));
       const std::map<std::string, std::string> expected{
           {kInstallDevicePath, "created=0 files=1 bytes=" + exe},
           {kInstallDevicePath + "\\maps", "created=1 files=0 bytes=0"},
           {kInstallDevicePath + "\\maps\\eu", "created=1 files=1 bytes=5"}};
       EXPECT_EQ(RecordOutcome::FoldersOf(lines), expected);
       EXPECT_EQ(RecordOutcome::OnlyOf(lines, "launch").Number("pid"), t->LaunchedPid());
       const RecordLine start = RecordOutcome::OnlyOf(lines, "start");
       EXPECT_TRUE(start.Flag("installation"));
       ASSERT_TRUE(start.Has("time_scale"));
       EXPECT_DOUBLE_EQ(start.fields.at("time_scale").number, 0.1);
     }},
    {"NothingStaged", [](RecordOutcome* t) { t->InstallApp(1); },
     {}, "nothing-staged",
     [](RecordOutcome* t, const std::vector<RecordLine>& lines) {
       EXPECT_EQ(RecordOutcome::OnlyOf(lines, "staging").Text("found"), "none");
       EXPECT_THAT(EventsOf(lines, "copied"), IsEmpty());
       EXPECT_EQ(RecordOutcome::OnlyOf(lines, "launch").Number("pid"), t->LaunchedPid());
     }},
    {"GaveUp",
     [](RecordOutcome* t) {
       t->InstallApp(1);
       t->StageApp(2);
       ASSERT_GT(t->StartApp(t->Executable(), kNeverExits), 0);
     },
     {"Error: Corvantix will not exit - Cannot update files."}, "gave-up",
     [](RecordOutcome*, const std::vector<RecordLine>& lines) {
       const RecordLine wait = RecordOutcome::OnlyOf(lines, "wait");
       EXPECT_EQ(wait.Number("probes"), 42);
       EXPECT_EQ(wait.Text("close_request"), "no-window");
       // 41 sleeps of 500 ms at a tenth.
       EXPECT_GE(wait.Number("gave_up_after_ms"), 2050);
       // Why the last probe failed: the running program holds the file.
       EXPECT_EQ(wait.Number("code"), 32);
       EXPECT_THAT(EventsOf(lines, "staging"), IsEmpty());
       EXPECT_THAT(EventsOf(lines, "launch"), IsEmpty());
     }},
    // Nothing holds an executable without write permission: the wait is no
    // use, and the note and the record say the true cause beside the box.
    {"GaveUpOnAnExecutableThatCannotBeWritten",
     [](RecordOutcome* t) {
       t->InstallApp(1);
       t->StageApp(2);
       fs::permissions(t->Executable(), fs::perms(0555));
     },
     {std::string(kNotePrefix) + "no program holds \\Program Files\\Corvantix\\Corvantix.exe, but "
      "it cannot be opened for writing: Permission to change or open this item is refused. "
      "(code 5); nothing was copied or started",
      "Error: Corvantix will not exit - Cannot update files."},
     "gave-up",
     [](RecordOutcome*, const std::vector<RecordLine>& lines) {
       const RecordLine wait = RecordOutcome::OnlyOf(lines, "wait");
       EXPECT_EQ(wait.Number("probes"), 42);
       EXPECT_EQ(wait.Number("code"), 5);
       EXPECT_EQ(wait.Text("text"), "Permission to change or open this item is refused.");
     }},
    {"UpdateKept",
     [](RecordOutcome* t) {
       t->InstallApp(1);
       t->StageApp(2);
       WriteFile(t->Install() / "data/locked.dat", "locked 1", fs::perms(0444));
       WriteFile(t->Staging() / "data/locked.dat", "locked 2");
     },
     {kStaged + "\\data\\locked.dat: Error copying"}, "update-kept",
     [](RecordOutcome*, const std::vector<RecordLine>& lines) {
       const RecordLine failed = RecordOutcome::OnlyOf(lines, "copy-failed");
       EXPECT_EQ(failed.Text("file"), kStaged + "\\data\\locked.dat");
       EXPECT_EQ(failed.Number("attempts"), 51);
       EXPECT_EQ(failed.Number("code"), 5);
       EXPECT_FALSE(failed.Text("text").empty());
       EXPECT_THAT(EventsOf(lines, "folder-left"), IsEmpty());
     }},
    {"StagingLeft",
     [](RecordOutcome* t) {
       t->InstallApp(1);
       t->StageApp(2);
       WriteFile(t->Staging() / "locked.dat", "locked", fs::perms(0444));
     },
     {}, "staging-left",
     [](RecordOutcome*, const std::vector<RecordLine>& lines) {
       const RecordLine file = RecordOutcome::OnlyOf(lines, "file-left");
       EXPECT_EQ(file.Text("file"), kStaged + "\\locked.dat");
       EXPECT_EQ(file.Number("code"), 5);
       const RecordLine folder = RecordOutcome::OnlyOf(lines, "folder-left");
       EXPECT_EQ(folder.Text("folder"), kStaged);
       EXPECT_EQ(folder.Number("code"), 145);
       EXPECT_FALSE(folder.Text("text").empty());
     }},
    {"LaunchFailed",
     [](RecordOutcome* t) {
       t->InstallApp(1);
       WriteFile(t->Staging() / "Corvantix.exe", "not a program", fs::perms(0755));
     },
     {}, "launch-failed",
     [](RecordOutcome*, const std::vector<RecordLine>& lines) {
       const RecordLine launch = RecordOutcome::OnlyOf(lines, "launch");
       EXPECT_EQ(launch.Number("code"), 193);
       EXPECT_FALSE(launch.Has("pid"));
     }},
};

TEST_P(RecordOutcome, TheRecordNamesTheOutcomeAndWhatLedToIt) {
  const OutcomeCase& c = GetParam();
  c.arrange(this);
  if (HasFatalFailure()) return;
  const RunResult run = RunRecorded();
  std::vector<std::string> messages = run.messages;
  // The removal's box and the launch's box say the system's text.
  if (std::string(c.outcome) == "staging-left") {
    ASSERT_THAT(messages, SizeIs(1));
    EXPECT_THAT(messages[0], StartsWith("bootstrap: "));
  } else if (std::string(c.outcome) == "launch-failed") {
    ASSERT_THAT(messages, SizeIs(1));
    EXPECT_THAT(messages[0], StartsWith("Error attempting to Bootstrap Corvantix: "));
  } else {
    EXPECT_EQ(messages, c.messages);
  }
  const std::vector<RecordLine> lines = Record();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text("outcome"), c.outcome);
  c.check(this, lines);
}

INSTANTIATE_TEST_SUITE_P(, RecordOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// A staging folder that cannot be listed (here: another file system is
// mounted on it) copies nothing, without a box; the note and the record
// say why, and the staging tree is kept.
TEST_F(RecordRun, AStagingFolderThatCannotBeListedIsSaidInTheNoteAndTheRecord) {
  InstallApp(1);
  StageApp(2);
  if (mount("bootstrap-test", Staging().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  }
  WriteFile(Staging() / "Corvantix.exe", "on the other file system");
  const RunResult run = RunRecorded();
  umount2(Staging().c_str(), MNT_DETACH);
  EXPECT_THAT(run.messages,
              ElementsAre(std::string(kNotePrefix) + "the staging folder " + kStaged +
                          " cannot be listed: The folder lies on another file system, which is not "
                          "entered. (code 17); nothing was copied, and it is kept"));
  const std::vector<RecordLine> lines = Record();
  const RecordLine failed = Only(lines, "staging-not-listed");
  EXPECT_EQ(failed.Text("folder"), kStaged);
  EXPECT_EQ(failed.Number("code"), 17);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text("outcome"), "update-kept");
  EXPECT_EQ(lines.back().Number("folders_not_copied"), 1);
  EXPECT_EQ(Identify(Executable()), "sample version 1");
  EXPECT_TRUE(fs::is_directory(Staging()));
}

// An installation on a file system mounted read-only: no wait can help.
// The box stays the give-up's; the note and the record's wait line say the
// true cause.
TEST_F(RecordRun, AReadOnlyInstallationIsSaidAsSuchAtTheGiveUp) {
  fs::create_directories(Install());
  if (mount("bootstrap-test", Install().c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  }
  InstallApp(1);
  StageApp(2);
  const bool readOnly =
      mount(nullptr, Install().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  const RunResult run = readOnly ? RunRecorded() : RunResult();
  umount2(Install().c_str(), MNT_DETACH);
  ASSERT_TRUE(readOnly) << strerror(errno);
  EXPECT_THAT(run.messages,
              ElementsAre(std::string(kNotePrefix) + "no program holds " + kInstallDevicePath +
                              "\\Corvantix.exe, but it cannot be opened for writing: The file "
                              "system is mounted read-only. (code 19); nothing was copied or started",
                          "Error: Corvantix will not exit - Cannot update files."));
  const std::vector<RecordLine> lines = Record();
  const RecordLine wait = Only(lines, "wait");
  EXPECT_EQ(wait.Number("probes"), 42);
  EXPECT_EQ(wait.Number("code"), 19);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text("outcome"), "gave-up");
}

// ---- The record file itself ---------------------------------------------------

// A record that cannot be written is said once, in a note, and the run is
// the run without it.
struct UnwritableCase {
  const char* name;
  std::function<fs::path(const fs::path& out)> make;  // the record's path
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class UnwritableRecord : public RecordRun, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableRecord, IsSaidOnceAndTheRunGoesOnAsWithoutIt) {
  ArrangeUpdate();
  if (HasFatalFailure()) return;
  const fs::path record = GetParam().make(out_);
  RunOptions options;
  options.environment["BOOTSTRAP_RECORD"] = record.string();
  const RunResult run = RunBootstrap(options);

  ASSERT_THAT(run.messages, SizeIs(1));
  EXPECT_THAT(run.messages[0], StartsWith(std::string(kNotePrefix) + "the record " + record.string() +
                                          " cannot be written ("));
  EXPECT_THAT(run.messages[0], HasSubstr("the run goes on without it"));
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_EQ(ReadFile(Install() / "maps/eu/paris.map"), "paris");
  EXPECT_FALSE(fs::exists(Staging()));
  ExpectLaunched(2);
}

const UnwritableCase kUnwritableCases[] = {
    {"AFolder", [](const fs::path& out) { return out; }},
    {"InAMissingFolder", [](const fs::path& out) { return out / "missing" / "record.jsonl"; }},
    {"AFullDisk", [](const fs::path&) { return fs::path("/dev/full"); }},
    {"AFifoWithoutReader",
     [](const fs::path& out) {
       const fs::path fifo = out / "record.fifo";
       EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
       return fifo;
     }},
};

INSTANTIATE_TEST_SUITE_P(, UnwritableRecord, ::testing::ValuesIn(kUnwritableCases),
                         [](const ::testing::TestParamInfo<UnwritableCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// Each run appends; a last line that an earlier run left without its end
// (a full disk) stays apart from this run's first.
TEST_F(RecordRun, RunsAppendAndATornLastLineStaysApart) {
  InstallApp(1);
  WriteFile(RecordPath(), "{\"torn\":");
  RunRecorded();
  RunRecorded();
  const std::vector<std::string> raw = ReadLines(RecordPath());
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], "{\"torn\":");

  std::vector<std::string> problems;
  const std::vector<RecordLine> lines = ReadRecord(RecordPath(), &problems);
  EXPECT_THAT(problems, SizeIs(1)) << "only the torn line is no object";
  std::vector<std::string> runs;
  for (const RecordLine& line : lines) {
    if (runs.empty() || runs.back() != line.Text("run")) runs.push_back(line.Text("run"));
  }
  ASSERT_THAT(runs, SizeIs(2)) << "two runs, one after the other";
  EXPECT_NE(runs[0], runs[1]);
  for (const std::string& id : runs) {
    std::vector<std::string> ignored;
    const std::vector<RecordLine> one = ReadRecord(RecordPath(), &ignored, id);
    EXPECT_THAT(RecordProblems(one), IsEmpty());
    EXPECT_EQ(one.back().Text("outcome"), "nothing-staged");
  }
}

// Names hold what JSON must escape and what a terminal would act on: the
// record gives each back exactly, and holds no raw control character.
TEST_F(RecordRun, NamesAreEscapedAndReadBackExactly) {
  InstallApp(1);
  const std::vector<std::string> names{"quote\"d", "tab\there", "esc\x1b[31mred", "new\nline",
                                       "sep\xe2\x80\xa8" "arator", "bidi\xe2\x80\xae" "txt",
                                       "emoji \xf0\x9f\x98\x80", "del\x7f" "c1\xc2\x9b"};
  std::map<std::string, std::string> expected;
  for (const std::string& name : names) {
    WriteFile(Staging() / name / "f.txt", "1");
    expected[kInstallDevicePath + "\\" + name] = "created=1 files=1 bytes=1";
  }
  // One copy that fails, under an odd name too.
  WriteFile(Install() / "held \"x\"\t.dat", "old", fs::perms(0444));
  WriteFile(Staging() / "held \"x\"\t.dat", "new");
  RunRecorded();

  const std::vector<RecordLine> lines = Record();
  EXPECT_EQ(CopiedFolders(lines), expected);
  EXPECT_EQ(Only(lines, "copy-failed").Text("file"), kStaged + "\\held \"x\"\t.dat");
  const std::string raw = ReadFile(RecordPath());
  for (const char c : raw) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << "a raw control character";
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') break;
  }
  EXPECT_EQ(raw.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(raw.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(raw.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(raw.find('\x7f'), std::string::npos);
}

// ---- A device root without an installation --------------------------------------------

// One note at the start names the path; the run goes on as a device's
// would: the probe cannot open the executable, so it waits and gives up.
struct MissingCase {
  const char* name;
  const char* root;     // beneath the output folder; "" leaves the variable unset
  bool make;            // the root is made (empty)
  const char* says;     // what the note says of it
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class MissingInstallation : public RecordRun, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInstallation, IsSaidAtStartAndTheRunGoesOn) {
  const MissingCase& c = GetParam();
  const fs::path plain = out_ / "plain";
  fs::create_directories(plain);
  const fs::path root = std::string(c.root).empty() ? plain : out_ / c.root;
  if (c.make) fs::create_directories(root);
  RunOptions options;
  options.environment["BOOTSTRAP_DEVICE_ROOT"] = std::string(c.root).empty() ? "" : root.string();
  options.workingFolder = plain;
  const RunResult run = RunRecorded(options);

  ASSERT_THAT(run.messages, SizeIs(2));
  EXPECT_THAT(run.messages[0], StartsWith(std::string(kNotePrefix) + "the device root "));
  EXPECT_THAT(run.messages[0], HasSubstr(root.string() + " " + c.says));
  EXPECT_EQ(run.messages[1], "Error: Corvantix will not exit - Cannot update files.");
  const std::vector<RecordLine> lines = Record();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].Text("device_root"), root.string());
  EXPECT_FALSE(lines[0].Flag("installation"));
  EXPECT_EQ(lines.back().Text("outcome"), "gave-up");
  EXPECT_TRUE(fs::is_empty(plain)) << "the program made something in its working folder";
}

const MissingCase kMissingCases[] = {
    {"RootWithoutInstallation", "empty-root", true, "holds no Program Files/Corvantix folder"},
    {"CurrentFolderWithoutInstallation", "", true, "holds no Program Files/Corvantix folder"},
};

INSTANTIATE_TEST_SUITE_P(, MissingInstallation, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

}  // namespace
}  // namespace e2e
