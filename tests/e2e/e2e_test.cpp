// End-to-end tests: the real bootstrap program, driven only through the host
// contract (BOOTSTRAP_DEVICE_ROOT, BOOTSTRAP_TIME_SCALE, message lines on
// standard error), on a temporary device folder with the sample application
// really running as Corvantix.
//
// Every run also checks that the program exits with 0 and that nothing beside
// the device root changed: a sentinel folder next to it, which is also the
// program's working folder and holds a decoy installation, is compared before
// and after.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const char kBootstrap[] = E2E_BOOTSTRAP;
const char* const kSample[] = {nullptr, E2E_SAMPLE_V1, E2E_SAMPLE_V2};

const char kStagingDevicePath[] = "\\Program Files\\Corvantix\\UpdateTmp";

// How long the launched application stays before it exits by itself.
const int kLaunchedLifetimeMs = 300;
// Time scale of the runs: the whole wait is 2.1 s, the close request comes
// after 250 ms, a file's 50 copy retries take 1 s.
const char kTimeScale[] = "0.1";

// How the sample application behaves (see sample/sample_app.cpp).
struct AppMode {
  int exitAfterMs = -1;  // -1: does not exit by itself
  bool ignoreClose = false;
};
const AppMode kExitsSoon{300, false};
const AppMode kStaysUntilClosed{-1, false};
const AppMode kNeverExits{-1, true};

struct RunOptions {
  std::string display;  // empty: no display
  std::vector<std::string> arguments;
};

struct RunResult {
  bool exited = false;
  int exitCode = -1;
  std::vector<std::string> messages;  // the program's standard error, by line
};

class BootstrapRun : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = MakeTemporaryFolder("bootstrap-e2e");
    ASSERT_FALSE(top_.empty());
    root_ = top_ / "device";
    sentinel_ = top_ / "sentinel";
    out_ = top_ / "out";
    fs::create_directories(Install());
    fs::create_directories(out_);
    // The sentinel holds a decoy installation in the same layout, so that a
    // path taken relative to the working folder instead of the device root
    // shows up as a change here.
    WriteFile(sentinel_ / "notes.txt", "not part of the device\n");
    WriteFile(sentinel_ / "Program Files/Corvantix/Corvantix.exe", "decoy\n", fs::perms(0755));
    WriteFile(sentinel_ / "Program Files/Corvantix/UpdateTmp/Readme.txt", "decoy staging\n");
    outsideBefore_ = Outside();
  }

  void TearDown() override {
    for (pid_t pid : started_) Stop(pid);
    // Processes the program launched end by themselves soon; any that stays
    // (an environment that did not reach it) is ended by its pid, when it is
    // plainly one of ours: running in this device.
    for (const StartLine& line : AllStartLines()) {
      if (std::find(started_.begin(), started_.end(), line.pid) != started_.end()) continue;
      if (WaitForExit(line.pid, 5000, nullptr)) continue;
      const fs::path folder = WorkingFolderOf(line.pid);
      if (!folder.empty() && folder.string().rfind(root_.string(), 0) == 0) Stop(line.pid);
    }
    ReapEndedChildren();

    EXPECT_EQ(DescribeChanges(outsideBefore_, Outside()), "")
        << "something outside the device root changed";

    if (HasFailure() && std::getenv("E2E_KEEP") != nullptr) {
      std::printf("kept the device of the failed test in %s\n", top_.c_str());
      return;
    }
    std::error_code ignored;
    fs::permissions(top_, fs::perms(0700), ignored);
    fs::remove_all(top_, ignored);
  }

  fs::path Install() const { return root_ / "Program Files" / "Corvantix"; }
  fs::path Staging() const { return Install() / "UpdateTmp"; }
  fs::path Executable() const { return Install() / "Corvantix.exe"; }
  fs::path Log() const { return Install() / "Corvantix.log"; }

  Snapshot Outside() const { return TakeSnapshot(top_, {"device", "out"}); }

  // "sample version <n>" when the file is a copy of that sample build, else
  // its summarized content.
  static std::string Identify(const fs::path& file) {
    const std::string content = ReadFile(file);
    for (int version : {1, 2}) {
      if (content == ReadFile(kSample[version])) return "sample version " + std::to_string(version);
    }
    return Summarize(content);
  }

  void InstallApp(int version) { CopyExecutable(kSample[version], Executable()); }
  void StageApp(int version) { CopyExecutable(kSample[version], Staging() / "Corvantix.exe"); }

  // Starts the sample executable at exe (a copy of one sample build), in its
  // own folder, and waits for its start line. Fails the test when it does not
  // come.
  pid_t StartApp(const fs::path& exe, AppMode mode, const std::string& display = "") {
    Environment environment = BaseEnvironment();
    if (mode.exitAfterMs >= 0) environment["SAMPLE_EXIT_AFTER_MS"] = std::to_string(mode.exitAfterMs);
    if (mode.ignoreClose) environment["SAMPLE_IGNORE_CLOSE"] = "1";
    if (!display.empty()) environment["DISPLAY"] = display;
    const pid_t pid = Spawn({{exe.string()},
                             environment,
                             exe.parent_path(),
                             out_ / ("app-" + std::to_string(started_.size()) + ".out"),
                             out_ / ("app-" + std::to_string(started_.size()) + ".err")});
    if (pid < 0) return pid;
    started_.push_back(pid);
    const bool up = WaitForStartLine(exe.parent_path() / "Corvantix.log", pid, 10000);
    EXPECT_TRUE(up) << "the sample at " << exe << " did not report its start";
    return pid;
  }

  // Runs the program on the device, with its working folder in the sentinel,
  // its input not a terminal and a deadline. Checks the exit code 0.
  RunResult RunBootstrap(const RunOptions& options = {}) {
    Environment environment = BaseEnvironment();
    environment["BOOTSTRAP_DEVICE_ROOT"] = root_.string();
    environment["BOOTSTRAP_TIME_SCALE"] = kTimeScale;
    // Inherited by the application that the program launches.
    environment["SAMPLE_EXIT_AFTER_MS"] = std::to_string(kLaunchedLifetimeMs);
    if (!options.display.empty()) environment["DISPLAY"] = options.display;
    std::vector<std::string> argv{kBootstrap};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());

    const std::string run = std::to_string(++runs_);
    const fs::path stdoutPath = out_ / ("bootstrap-" + run + ".out");
    const fs::path stderrPath = out_ / ("bootstrap-" + run + ".err");
    RunResult result;
    const pid_t pid = Spawn({argv, environment, sentinel_, stdoutPath, stderrPath});
    if (pid < 0) return result;
    int status = 0;
    if (!WaitForExit(pid, 60000, &status)) {
      ADD_FAILURE() << "bootstrap did not end within 60 s; stopped";
      Stop(pid);
      return result;
    }
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.messages = ReadLines(stderrPath);
    EXPECT_TRUE(result.exited) << "bootstrap ended by signal " << WTERMSIG(status);
    EXPECT_EQ(result.exitCode, 0) << "bootstrap's exit code";
    return result;
  }

  // Every start line in every Corvantix.log of the device.
  std::vector<StartLine> AllStartLines() const {
    std::vector<StartLine> lines;
    std::error_code error;
    if (!fs::exists(root_)) return lines;
    for (auto it = fs::recursive_directory_iterator(root_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() != "Corvantix.log" || !it->is_regular_file()) continue;
      for (const std::string& text : ReadLines(it->path())) {
        StartLine line;
        if (ParseStartLine(text, &line)) lines.push_back(line);
      }
    }
    return lines;
  }

  // The start lines of processes that the program launched (not the test).
  std::vector<StartLine> LaunchedStartLines() const {
    std::vector<StartLine> launched;
    for (const StartLine& line : AllStartLines()) {
      if (std::find(started_.begin(), started_.end(), line.pid) == started_.end()) {
        launched.push_back(line);
      }
    }
    return launched;
  }

  // Waits for the launched application's start line and checks it: the given
  // version, started in the installation folder without arguments.
  void ExpectLaunched(int version) {
    const bool launched = WaitUntil([&] { return !LaunchedStartLines().empty(); }, 10000);
    ASSERT_TRUE(launched) << "no launched application reported its start; log:\n"
                          << ReadFile(Log());
    const std::vector<StartLine> lines = LaunchedStartLines();
    ASSERT_THAT(lines, SizeIs(1)) << "launched more than once; log:\n" << ReadFile(Log());
    EXPECT_EQ(lines[0].version, version);
    EXPECT_EQ(lines[0].folder, Install().string()) << "working folder of the launch";
    EXPECT_THAT(lines[0].rest, StartsWith("0 arguments"));
  }

  // Starts a private X server; fails the test when none can be had.
  bool StartDisplay(Xvfb* server) {
    std::string error;
    if (!server->Start(&error)) {
      ADD_FAILURE() << "no X server for this test: " << error;
      return false;
    }
    return true;
  }

  // The top-level windows of display titled "Corvantix".
  std::vector<TopLevelWindow> CorvantixWindows(const std::string& display) {
    std::vector<TopLevelWindow> all, titled;
    std::string error;
    EXPECT_TRUE(ListTopLevelWindows(display, &all, &error)) << error;
    for (const TopLevelWindow& window : all) {
      if (window.wmName == "Corvantix" || window.netWmName == "Corvantix") titled.push_back(window);
    }
    return titled;
  }

  // Whether the file's text contains the line (whole-line match).
  static bool HasLine(const fs::path& file, const std::string& wanted) {
    const std::vector<std::string> lines = ReadLines(file);
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }

  fs::path top_, root_, sentinel_, out_;
  Snapshot outsideBefore_;
  std::vector<pid_t> started_;
  int runs_ = 0;
};

// ---- The sample application itself -------------------------------------------
// The runs below rely on these properties of the stand-in.

TEST_F(BootstrapRun, SampleHoldsItsExecutableWhileRunning) {
  InstallApp(1);
  const pid_t app = StartApp(Executable(), kNeverExits);
  ASSERT_GT(app, 0);
  const int fd = open(Executable().c_str(), O_WRONLY | O_APPEND);
  const int error = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0) << "a running sample's executable could be opened for writing";
  EXPECT_EQ(error, ETXTBSY);
}

TEST_F(BootstrapRun, SampleShowsTitledWindowAndClosesOnCloseRequest) {
  ASSERT_TRUE(HaveX11()) << "the tests were built without X11 (install libx11-dev)";
  Xvfb server;
  ASSERT_TRUE(StartDisplay(&server));
  InstallApp(1);
  const pid_t app = StartApp(Executable(), kStaysUntilClosed, server.display());
  ASSERT_GT(app, 0);
  ASSERT_THAT(ReadFile(Log()), HasSubstr("window \"Corvantix\" shown"));

  const std::vector<TopLevelWindow> windows = CorvantixWindows(server.display());
  ASSERT_THAT(windows, SizeIs(1));
  EXPECT_EQ(windows[0].wmName, "Corvantix");
  EXPECT_EQ(windows[0].netWmName, "Corvantix");
  EXPECT_TRUE(windows[0].takesDeleteWindow);

  std::string error;
  ASSERT_TRUE(SendCloseRequest(server.display(), windows[0].id, &error)) << error;
  int status = -1;
  ASSERT_TRUE(WaitForExit(app, 5000, &status)) << "the sample did not close";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(HasLine(Log(), "Corvantix version 1 close request received, closing"));
  EXPECT_THAT(CorvantixWindows(server.display()), IsEmpty());
}

// ---- The host's own file system ---------------------------------------------------
// The runs of the situations that every platform shares are the scenario
// corpus (tests/scenarios); here stand those that only the host has: links,
// FIFOs, names differing only in case, paths too long for the device.

TEST_F(BootstrapRun, StagedLinksAndFifoAreNotFollowedAndReported) {
  InstallApp(1);
  StageApp(2);
  WriteFile(Staging() / "ok.dat", "ok\n");
  fs::create_symlink(sentinel_, Staging() / "outside-folder");
  fs::create_symlink(sentinel_ / "notes.txt", Staging() / "outside-file");
  fs::create_directories(Staging() / "sub");
  ASSERT_EQ(mkfifo((Staging() / "sub/pipe").c_str(), 0644), 0);
  const Snapshot stagingBefore = TakeSnapshot(Staging());

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  const std::string staging = kStagingDevicePath;
  EXPECT_THAT(run.messages,
              UnorderedElementsAre(staging + "\\outside-folder: Error copying",
                                   staging + "\\outside-file: Error copying",
                                   staging + "\\sub\\pipe: Error copying"));
  EXPECT_EQ(ReadFile(Install() / "ok.dat"), "ok\n");
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  for (const char* name : {"outside-folder", "outside-file", "sub/pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(Install() / name))) << name << " was copied";
  }
  EXPECT_EQ(DescribeChanges(stagingBefore, TakeSnapshot(Staging())), "");
  ExpectLaunched(2);
}

// Names match as on the device, without regard to case: a staged name that
// differs from the installed one only in case replaces the installed file,
// which keeps its name, and fills the installed folder.
TEST_F(BootstrapRun, StagedNamesDifferingOnlyInCaseReplaceTheInstalledOnes) {
  InstallApp(1);
  WriteFile(Install() / "Readme.txt", "Corvantix 1\n");
  WriteFile(Install() / "Data/old.dat", "old\n");
  StageApp(2);
  WriteFile(Staging() / "README.TXT", "Corvantix 2\n");
  WriteFile(Staging() / "data/new.dat", "new\n");

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages, IsEmpty());
  const std::map<std::string, std::string> expected{
      {"Corvantix.exe", Summarize(ReadFile(kSample[2]))},
      {"Data", "<folder>"},
      {"Data/new.dat", "new\n"},
      {"Data/old.dat", "old\n"},
      {"Readme.txt", "Corvantix 2\n"}};
  EXPECT_EQ(Contents(Install(), {"Corvantix.log"}), expected);
  ExpectLaunched(2);
}

// A staged folder whose path is too long for the device (260 characters or
// more) cannot be listed: it is reported by its path, the rest of the update
// is made, and the staging tree stays whole, so that what it holds is kept.
TEST_F(BootstrapRun, StagedFolderWithTooLongAPathIsReportedAndKeepsTheStagingTree) {
  InstallApp(1);
  StageApp(2);
  const std::string longName(240, 'a');  // "\Program Files\Corvantix\UpdateTmp\" + 240 > 259
  WriteFile(Staging() / longName / "file.txt", "deep\n");
  WriteFile(Staging() / "short.txt", "short\n");
  const Snapshot stagingBefore = TakeSnapshot(Staging());

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages,
              ElementsAre(std::string(kStagingDevicePath) + "\\" + longName + ": Error copying"));
  EXPECT_EQ(ReadFile(Install() / "short.txt"), "short\n");
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Install() / longName)));
  EXPECT_EQ(DescribeChanges(stagingBefore, TakeSnapshot(Staging())), "");
  ExpectLaunched(2);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::RunTests(argc, argv); }
