// The host program's start-up, on the real program: its own options, a
// device root that is no folder, one run at a time per device, and what the
// started Corvantix inherits.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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

class StartUp : public BootstrapRun {
 protected:
  fs::path RecordPath(const std::string& name = "record") const {
    return out_ / (name + ".jsonl");
  }

  // The record's lines of its one run, checked as every record is.
  static std::vector<RecordLine> Record(const fs::path& path) {
    std::vector<std::string> problems;
    const std::vector<RecordLine> lines = ReadRecord(path, &problems);
    const std::vector<std::string> shape = RecordProblems(lines);
    problems.insert(problems.end(), shape.begin(), shape.end());
    EXPECT_THAT(problems, IsEmpty()) << ReadFile(path);
    return lines;
  }

  static std::vector<std::string> Events(const std::vector<RecordLine>& lines) {
    std::vector<std::string> events;
    for (const RecordLine& line : lines) events.push_back(line.Event());
    return events;
  }

  // An update of version 1 to version 2, version 1 exiting after
  // exitAfterMs.
  void ArrangeUpdate(int exitAfterMs) {
    InstallApp(1);
    StageApp(2);
    WriteFile(Staging() / "maps/eu/paris.map", "paris");
    ASSERT_GT(StartApp(Executable(), AppMode{exitAfterMs, false}), 0);
  }

  // Whether /proc/locks shows pid holding a lock on the device root.
  bool HoldsRootLock(pid_t pid) const {
    struct stat root;
    if (stat(root_.c_str(), &root) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string owner = " " + std::to_string(pid) + " ";
    const std::string inode = ":" + std::to_string(root.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find("FLOCK") != std::string::npos && line.find(owner) != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// ---- Its own options ----------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* output;  // how standard output begins; null: a real run
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class Options : public StartUp, public ::testing::WithParamInterface<OptionCase> {};

// --help, -h and --version alone answer and exit 0 without touching the
// device, even one with an update waiting; with anything beside them they
// are the device's command line, which changes nothing of the run.
TEST_P(Options, AloneAnswerAndTouchNothing) {
  const OptionCase& c = GetParam();
  ArrangeUpdate(0);
  const Snapshot before = TakeSnapshot(root_);
  RunOptions options;
  options.arguments = c.arguments;
  options.environment["BOOTSTRAP_RECORD"] = RecordPath().string();
  const RunResult run = RunBootstrap(options);

  if (c.output != nullptr) {
    EXPECT_THAT(run.output, StartsWith(c.output));
    EXPECT_THAT(run.messages, IsEmpty());
    EXPECT_EQ(DescribeChanges(before, TakeSnapshot(root_)), "");
    EXPECT_FALSE(fs::exists(RecordPath())) << "a record of a run that was not made";
    SleepMs(300);
    EXPECT_THAT(LaunchedStartLines(), IsEmpty());
  } else {
    EXPECT_EQ(run.output, "");
    ExpectLaunched(2);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_EQ(Record(RecordPath()).back().Text("outcome"), "updated");
  }
}

const OptionCase kOptionCases[] = {
    {"Help", {"--help"}, "Usage: bootstrap [--help | --version]\n"},
    {"ShortHelp", {"-h"}, "Usage: bootstrap [--help | --version]\n"},
    {"Version", {"--version"}, "bootstrap (Corvantix bootstrapper) " E2E_VERSION "\n"},
    {"HelpWithMore", {"--help", "now"}, nullptr},
    {"UnknownOption", {"--bogus"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(, Options, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// The manual page's text with roff's escapes and requests taken out.
std::string ManualText() {
  std::string text;
  std::istringstream page(ReadFile(E2E_MANUAL_PAGE));
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    if (!line.empty() && line[0] == '.') {
      const size_t space = line.find(' ');
      line = space == std::string::npos ? "" : line.substr(space + 1);
    }
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\e)"), "\\");
    line = std::regex_replace(line, std::regex(R"(")"), "");
    text += line + "\n";
  }
  return text;
}

// Every option, variable, exit status and outcome word that --help names
// is in the manual page, which names no option or variable beside them.
TEST_F(StartUp, TheManualPageSaysWhatHelpSays) {
  RunOptions options;
  options.arguments = {"--help"};
  const std::string help = RunBootstrap(options).output;
  const std::string manual = ManualText();
  ASSERT_FALSE(manual.empty());

  auto all = [](const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex expression(pattern);
    for (auto at = std::sregex_iterator(text.begin(), text.end(), expression);
         at != std::sregex_iterator(); ++at) {
      found.insert((*at)[1].str());
    }
    return found;
  };
  const std::string option = R"((?:^|[\s\[|,])(--?[a-z]+))";
  const std::string variable = R"(\b((?:BOOTSTRAP_[A-Z_]+)|DISPLAY)\b)";
  EXPECT_EQ(all(manual, option), all(help, option));
  EXPECT_EQ(all(manual, variable), all(help, variable));
  ASSERT_THAT(all(help, option), ElementsAre("--help", "--version", "-h"));

  std::smatch outcomes;
  ASSERT_TRUE(std::regex_search(help, outcomes, std::regex(R"(Outcomes in the record: ([^.]*)\.)")));
  std::istringstream words(std::regex_replace(outcomes[1].str(), std::regex(R"([,\s]+)"), " "));
  int count = 0;
  for (std::string word; words >> word; ++count) {
    EXPECT_THAT(manual, HasSubstr(word)) << "outcome word";
  }
  EXPECT_EQ(count, 9);
  for (const std::string& status : all(help, R"(\n  ([0-9])  )")) {
    EXPECT_TRUE(std::regex_search(manual, std::regex("(^|\n)" + status + "\n")))
        << "exit status " << status << " in the manual page";
  }
}

// ---- A device root that is no folder ------------------------------------------------

struct RootCase {
  const char* name;
  const char* says;
  bool file;  // a file stands at the root's path; else nothing does
};

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class RootNoFolder : public StartUp, public ::testing::WithParamInterface<RootCase> {};

// Said at once, naming the path, and no run: no wait, no note of Corvantix,
// exit code 2; the record says so in its own outcome word.
TEST_P(RootNoFolder, IsSaidAtOnceAndThereIsNoRun) {
  const RootCase& c = GetParam();
  const fs::path root = out_ / "no-root";
  if (c.file) WriteFile(root, "a file\n");
  RunOptions options;
  options.environment["BOOTSTRAP_DEVICE_ROOT"] = root.string();
  options.environment["BOOTSTRAP_RECORD"] = RecordPath().string();
  const RunResult run = RunBootstrap(options, 2);

  EXPECT_THAT(run.messages,
              ElementsAre("bootstrap error: the device root " + root.string() + " " + c.says +
                          "; no run: point BOOTSTRAP_DEVICE_ROOT at the folder that stands for "
                          "the device"));
  EXPECT_EQ(fs::exists(root), c.file);
  if (c.file) {
    EXPECT_EQ(ReadFile(root), "a file\n");
  }
  const std::vector<RecordLine> lines = Record(RecordPath());
  EXPECT_THAT(Events(lines), ElementsAre("start", "no-device-root", "end"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text("outcome"), "no-device-root");
  EXPECT_LT(lines.back().Number("duration_ms"), 2100) << "no wait for Corvantix";
}

const RootCase kRootCases[] = {
    {"Missing", "does not exist", false},
    {"AFile", "is no folder", true},
};

INSTANTIATE_TEST_SUITE_P(, RootNoFolder, ::testing::ValuesIn(kRootCases),
                         [](const ::testing::TestParamInfo<RootCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// A link as Program Files is not followed, and is said as a link; the run
// goes on as on a device without Corvantix.
TEST_F(StartUp, ALinkAsProgramFilesIsSaidAsSuch) {
  const fs::path elsewhere = out_ / "elsewhere";
  fs::create_directories(elsewhere / "Corvantix");
  fs::remove_all(root_ / "Program Files");
  fs::create_directory_symlink(elsewhere, root_ / "Program Files");
  const RunResult run = RunBootstrap();

  ASSERT_THAT(run.messages, SizeIs(2));
  EXPECT_EQ(run.messages[0], "bootstrap note: the device root " + root_.string() +
                                 " holds Program Files as a symbolic link, which is not followed; "
                                 "the run goes on as on a device without Corvantix: it waits for "
                                 "Corvantix to exit and then gives up");
  EXPECT_EQ(run.messages[1], "Error: Corvantix will not exit - Cannot update files.");
  EXPECT_TRUE(fs::is_empty(elsewhere / "Corvantix")) << "the link was followed";
}

// An empty BOOTSTRAP_DEVICE_ROOT stands for the current folder, as an unset
// one does, and the note says which of the two it was.
TEST_F(StartUp, AnEmptyDeviceRootIsSaidAsEmpty) {
  const fs::path plain = out_ / "plain";
  fs::create_directories(plain);
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    Environment environment = BaseEnvironment();
    environment.erase("BOOTSTRAP_DEVICE_ROOT");
    environment["BOOTSTRAP_TIME_SCALE"] = "0.01";
    if (empty) environment["BOOTSTRAP_DEVICE_ROOT"] = "";
    const fs::path errors = out_ / (empty ? "empty.err" : "unset.err");
    const pid_t pid = Spawn({{kBootstrap}, environment, plain, out_ / "root.out", errors});
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(WaitForExit(pid, 60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> lines = ReadLines(errors);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], StartsWith(std::string("bootstrap note: the device root (the current folder, "
                                                 "BOOTSTRAP_DEVICE_ROOT being ") +
                                     (empty ? "empty" : "unset") + ") " + plain.string() + " "));
  }
}

// ---- One run at a time ----------------------------------------------------------------

// Two real runs on one device: the second, started while the first waits
// for Corvantix, ends at once, touching and starting nothing, with a note
// and no box; the first updates the device and starts Corvantix once.
TEST_F(StartUp, ASecondRunEndsAtOnceWhileTheFirstGoesOn) {
  // Room enough for the second run to end while the first still waits.
  ArrangeUpdate(3000);
  RunOptions first;
  first.timeScale = "1";  // waits until version 1 exits, up to 21 s
  first.environment["BOOTSTRAP_RECORD"] = RecordPath("first").string();
  const StartedRun going = StartBootstrap(first);
  ASSERT_GT(going.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return HoldsRootLock(going.pid); }, 10000))
      << "the first run never held the device's lock";

  const Snapshot before = TakeSnapshot(root_, {"Corvantix.log"});
  RunOptions second;
  second.environment["BOOTSTRAP_RECORD"] = RecordPath("second").string();
  const RunResult run = RunBootstrap(second);
  const bool firstStillGoing = IsRunning(going.pid);

  EXPECT_THAT(run.messages,
              ElementsAre("bootstrap note: another run is going on the device root " +
                          root_.string() + "; this one ends at once, touching and starting nothing"));
  EXPECT_EQ(DescribeChanges(before, TakeSnapshot(root_, {"Corvantix.log"})), "");
  EXPECT_TRUE(firstStillGoing) << "the second run was not made while the first went on";
  const std::vector<RecordLine> lines = Record(RecordPath("second"));
  EXPECT_THAT(Events(lines), ElementsAre("start", "already-running", "end"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text("outcome"), "already-running");

  const RunResult firstRun = EndOfBootstrap(going);
  EXPECT_THAT(firstRun.messages, IsEmpty());
  EXPECT_EQ(Record(RecordPath("first")).back().Text("outcome"), "updated");
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_EQ(ReadFile(Install() / "maps/eu/paris.map"), "paris");
  EXPECT_FALSE(fs::exists(Staging()));
  ExpectLaunched(2);
}

// Once the run that held it has ended, however it ended, the lock is free:
// a run killed while it waits leaves nothing that stops the next.
TEST_F(StartUp, AKilledRunLeavesNoLockBehind) {
  ArrangeUpdate(1500);
  RunOptions first;
  first.timeScale = "1";
  const StartedRun going = StartBootstrap(first);
  ASSERT_GT(going.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return HoldsRootLock(going.pid); }, 10000));
  Stop(going.pid);

  RunOptions next;
  next.environment["BOOTSTRAP_RECORD"] = RecordPath().string();
  const RunResult run = RunBootstrap(next);
  EXPECT_THAT(run.messages, IsEmpty());
  EXPECT_EQ(Record(RecordPath()).back().Text("outcome"), "updated");
  ExpectLaunched(2);
}

// ---- Progress on a terminal ---------------------------------------------------------

struct ProgressCase {
  const char* name;
  bool readOnlyInstalled;  // the staged file's installed counterpart is read-only
  std::string step;        // a line of progress, before its number
  int steps;               // how many there are
  std::string box;         // the box line that follows them
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class Progress : public StartUp, public ::testing::WithParamInterface<ProgressCase> {};

// With standard error on a terminal, the wait's probes and a file's attempts
// are shown on one line, rewritten, and cleared before the box that follows;
// with standard error in a file (every other test) nothing of it is written.
TEST_P(Progress, IsOneRewrittenLineClearedBeforeTheBox) {
  const ProgressCase& c = GetParam();
  InstallApp(1);
  if (c.readOnlyInstalled) {
    WriteFile(Install() / "map.dat", "old", fs::perms(0444));
    WriteFile(Staging() / "map.dat", "new");
  } else {
    ASSERT_GT(StartApp(Executable(), kNeverExits), 0);
  }
  int terminal = -1, secondary = -1;
  ASSERT_EQ(openpty(&terminal, &secondary, nullptr, nullptr, nullptr), 0);
  RunOptions options;
  options.errorsTo = ttyname(secondary);
  const StartedRun run = StartBootstrap(options);
  close(secondary);
  ASSERT_GT(run.pid, 0);
  std::string shown;
  int status = -1;
  bool ended = false;
  for (int waited = 0; !ended && waited < 60000; waited += 10) {
    pollfd ready = {terminal, POLLIN, 0};
    char buffer[4096];
    while (poll(&ready, 1, 10) == 1) {
      const ssize_t got = read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<size_t>(got));
    }
    ended = WaitForExit(run.pid, 0, &status);
  }
  close(terminal);
  ASSERT_TRUE(ended) << "bootstrap did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string expected;
  for (int step = 1; step <= c.steps; ++step) {
    expected += "\r" + c.step + std::to_string(step) + " of " + std::to_string(c.steps) + "\x1b[K";
  }
  expected += "\r\x1b[K" + c.box + "\r\n";
  // Nothing after the box's line: the launch, where it follows, shows none.
  EXPECT_EQ(shown, expected);
}

const ProgressCase kProgressCases[] = {
    {"TheWait", false, "Corvantix still holds its executable: probe ", 42,
     "Error: Corvantix will not exit - Cannot update files."},
    {"AFilesAttempts", true,
     "\\Program Files\\Corvantix\\UpdateTmp\\map.dat: not copied yet, attempt ", 51,
     "\\Program Files\\Corvantix\\UpdateTmp\\map.dat: Error copying"},
};

INSTANTIATE_TEST_SUITE_P(, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const ::testing::TestParamInfo<ProgressCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// ---- What the started Corvantix inherits -------------------------------------------------

// Standard input, output and error of the started program are /dev/null,
// whatever the program's own are, so that a caller reading the program's
// output is not held until Corvantix ends.
TEST_F(StartUp, TheStartedProgramHasNoneOfTheRunsDescriptors) {
  ArrangeUpdate(0);
  RunOptions options;
  options.environment["SAMPLE_EXIT_AFTER_MS"] = "3000";
  const RunResult run = RunBootstrap(options);
  EXPECT_THAT(run.messages, IsEmpty());
  ASSERT_TRUE(WaitUntil([&] { return !LaunchedStartLines().empty(); }, 10000));
  const pid_t launched = LaunchedStartLines()[0].pid;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    const fs::path target =
        fs::read_symlink("/proc/" + std::to_string(launched) + "/fd/" + std::to_string(fd), error);
    EXPECT_FALSE(error) << "descriptor " << fd << " of the started program";
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << " of the started program";
  }
}


// The signals that process pid ignores, one bit for each (signal n is bit
// n - 1), from its /proc status; fails the test when it cannot be read.
uint64_t IgnoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigIgn line for process " << pid;
  return 0;
}

// The run ignores the signals whose default would end it for no fault of
// its own (a reader of standard error gone, a file-size limit, the break of
// an in-use check's lease); the started program begins with none ignored,
// as a program that a shell starts.
TEST_F(StartUp, TheRunIgnoresWhatWouldEndItAndTheStartedProgramNothing) {
  ArrangeUpdate(1500);
  RunOptions options;
  options.timeScale = "1";  // waits while version 1 runs
  options.environment["SAMPLE_EXIT_AFTER_MS"] = "3000";
  const StartedRun going = StartBootstrap(options);
  ASSERT_GT(going.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return HoldsRootLock(going.pid); }, 10000));
  const uint64_t ofRun = IgnoredSignals(going.pid);
  const RunResult run = EndOfBootstrap(going);
  EXPECT_THAT(run.messages, IsEmpty());
  for (const int signal : {SIGPIPE, SIGXFSZ, SIGIO}) {
    EXPECT_NE(ofRun & (uint64_t{1} << (signal - 1)), 0u) << strsignal(signal);
  }
  ASSERT_TRUE(WaitUntil([&] { return !LaunchedStartLines().empty(); }, 10000));
  EXPECT_EQ(IgnoredSignals(LaunchedStartLines()[0].pid), 0u);
}

}  // namespace
}  // namespace e2e
