// The fixture of the end-to-end tests: a temporary device folder, the sample
// application started as Corvantix, the real bootstrap program run on the
// device with its working folder in a sentinel folder beside it. Every run
// checks that the program exits with 0, and every test that nothing beside
// the device root changed: the sentinel, which holds a decoy installation,
// is compared before and after.
#ifndef BOOTSTRAP_TESTS_E2E_BOOTSTRAP_RUN_H
#define BOOTSTRAP_TESTS_E2E_BOOTSTRAP_RUN_H

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {

using ::testing::StartsWith;
using ::testing::SizeIs;
using ::testing::HasSubstr;

inline const char kBootstrap[] = E2E_BOOTSTRAP;
inline const char* const kSample[] = {nullptr, E2E_SAMPLE_V1, E2E_SAMPLE_V2};

inline const char kStagingDevicePath[] = "\\Program Files\\Corvantix\\UpdateTmp";

// How long the launched application stays before it exits by itself.
inline const int kLaunchedLifetimeMs = 300;
// Time scale of the runs: the whole wait is 2.1 s, the close request comes
// after 250 ms, a file's 50 copy retries take 1 s.
inline const char kTimeScale[] = "0.1";

// How the sample application behaves (see sample/sample_app.cpp).
struct AppMode {
  int exitAfterMs = -1;  // -1: does not exit by itself
  bool ignoreClose = false;
};
inline const AppMode kExitsSoon{300, false};
inline const AppMode kStaysUntilClosed{-1, false};
inline const AppMode kNeverExits{-1, true};

struct RunOptions {
  std::string display;  // empty: no display
  std::vector<std::string> arguments;
  std::string timeScale = kTimeScale;
  // Variables set for the run beside the usual ones; an empty value unsets
  // the variable (BOOTSTRAP_DEVICE_ROOT among them).
  Environment environment;
  fs::path workingFolder;  // empty: the sentinel
  fs::path errorsTo;       // standard error; empty: a file of the test's own
};

struct RunResult {
  bool exited = false;
  int exitCode = -1;
  std::vector<std::string> messages;  // the program's standard error, by line
  std::string output;                 // the program's standard output
};

// A run of the program that was started: its process and where its
// standard output and error go.
struct StartedRun {
  pid_t pid = -1;
  fs::path output, errors;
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

  // Starts the program on the device, with its working folder in the
  // sentinel and its input not a terminal; pid -1 when it cannot be
  // started.
  StartedRun StartBootstrap(const RunOptions& options) {
    Environment environment = BaseEnvironment();
    environment["BOOTSTRAP_DEVICE_ROOT"] = root_.string();
    environment["BOOTSTRAP_TIME_SCALE"] = options.timeScale;
    // Inherited by the application that the program launches.
    environment["SAMPLE_EXIT_AFTER_MS"] = std::to_string(kLaunchedLifetimeMs);
    if (!options.display.empty()) environment["DISPLAY"] = options.display;
    for (const auto& [name, value] : options.environment) {
      if (value.empty()) {
        environment.erase(name);
      } else {
        environment[name] = value;
      }
    }
    std::vector<std::string> argv{kBootstrap};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());

    const std::string run = std::to_string(++runs_);
    StartedRun started;
    started.output = out_ / ("bootstrap-" + run + ".out");
    started.errors = options.errorsTo.empty() ? out_ / ("bootstrap-" + run + ".err") : options.errorsTo;
    const fs::path folder = options.workingFolder.empty() ? sentinel_ : options.workingFolder;
    started.pid = Spawn({argv, environment, folder, started.output, started.errors});
    return started;
  }

  // Runs the program as StartBootstrap does, with a deadline. Checks the
  // exit code (0 unless said).
  RunResult RunBootstrap(const RunOptions& options = {}, int expectedExitCode = 0) {
    return EndOfBootstrap(StartBootstrap(options), expectedExitCode);
  }

  // Waits for the program started as run to end, within 60 s.
  RunResult EndOfBootstrap(const StartedRun& run, int expectedExitCode = 0) {
    RunResult result;
    const pid_t pid = run.pid;
    if (pid < 0) return result;
    int status = 0;
    if (!WaitForExit(pid, 60000, &status)) {
      ADD_FAILURE() << "bootstrap did not end within 60 s; stopped";
      Stop(pid);
      return result;
    }
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.messages = ReadLines(run.errors);
    result.output = ReadFile(run.output);
    EXPECT_TRUE(result.exited) << "bootstrap ended by signal " << WTERMSIG(status);
    EXPECT_EQ(result.exitCode, expectedExitCode) << "bootstrap's exit code";
    return result;
  }

  // Every start line in every Corvantix.log of the device.
  std::vector<StartLine> AllStartLines() const { return StartLinesBelow(root_); }

  // The start lines of processes that the program launched (not the test).
  std::vector<StartLine> LaunchedStartLines() const {
    return LaunchedStartLinesBelow(root_, started_);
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

}  // namespace e2e

#endif  // BOOTSTRAP_TESTS_E2E_BOOTSTRAP_RUN_H
