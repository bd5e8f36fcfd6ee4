// The scenario corpus on the host: every tests/scenarios/*.scenario run by
// the real bootstrap program on a temporary device folder, with the sample
// application really running (under a private Xvfb where the scenario wants
// a window) and its faults made with real means. Each run is checked
// against its expectation and written as the host's observed run for the
// comparison of the platforms.
//
// Every run keeps its record (BOOTSTRAP_RECORD), which is checked against
// what the runner saw: every failure that a box shows is in it, the
// launched program's process id too, and its outcome fits the run.
//
// Faults on the host:
//   held <path>          the file (a sample build) is started as a program,
//                        which holds it; "until <ms>" makes it exit then
//   open <path>          a sample build from outside the device holds the
//                        file open for reading and writing (SAMPLE_HOLD);
//                        "until <ms>" makes it exit then
//   unremovable <path>   the folder holds a host file whose name contains
//                        "\", which no device listing yields, so the folder
//                        never becomes empty
//
// A {script N} file is a #!/bin/sh script that runs the sample of version N
// in the foreground and waits for it: started as Corvantix, the script's
// interpreter holds its file while the sample runs, with the sample's
// window, its close request and its timers.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "record_support.h"
#include "platform/platform.h"
#include "tests/support/scenario_corpus.h"
#include "platform/model/utf8.h"

namespace e2e {
namespace {

const char kBootstrap[] = E2E_BOOTSTRAP;
const char* const kSample[] = {nullptr, E2E_SAMPLE_V1, E2E_SAMPLE_V2};
const int kVersions = 2;

// Every sleep of the program takes a tenth: the wait is 2.1 s, the close
// request comes at 250 ms, a file's retries take 1 s.
const double kTimeScale = 0.1;
const char kTimeScaleText[] = "0.1";
// How long a program that the run launched stays, so that the runner can
// see which file it runs.
const int kLaunchedLifetimeMs = 3000;
// What the run's clock says at the close request and at the give-up.
const double kCloseRequestMs = 2500;
const double kGiveUpMs = 21000;

// The host's text for code, as FormatMessageW gives it; "" when it has none.
std::string TextOf(unsigned long code) {
  WCHAR buffer[512] = {};
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer, 512, nullptr) == 0) {
    return "";
  }
  return utf8::Encode(buffer);
}

std::string HostRelative(const std::string& path) {
  std::string host = path;
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

std::string DeviceRelative(const fs::path& relative) {
  std::string device = relative.generic_string();
  std::replace(device.begin(), device.end(), '/', '\\');
  return device;
}

// The text of a {script N} file.
std::string ScriptText(int version) {
  return "#!/bin/sh\n"
         "# Corvantix " + std::to_string(version) + ", as a script: it runs the sample and waits for it.\n"
         "\"" + std::string(kSample[version]) + "\"\n"
         "exit $?\n";
}

// A file's content as the scenario writes it: {app N} for a sample build,
// {script N} for the script that runs it.
std::string Identify(const std::string& content) {
  for (int version = 1; version <= kVersions; ++version) {
    if (content == ReadFile(kSample[version])) return scenario::AppContent(version);
    if (content == ScriptText(version)) return "{script " + std::to_string(version) + "}";
  }
  return content;
}

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

class HostRun {
 public:
  HostRun(const scenario::Scenario& s, const scenario::SystemTexts& texts) : s_(s), texts_(texts) {}
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  ~HostRun() {
    for (pid_t pid : started_) Stop(pid);
    ReapEndedChildren();
    if (!top_.empty()) {
      std::error_code ignored;
      for (auto it = fs::recursive_directory_iterator(top_, ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms(0755), ignored);
      }
      if (std::getenv("E2E_KEEP") == nullptr) {
        fs::remove_all(top_, ignored);
      } else {
        std::printf("kept the device of scenario %s in %s\n", s_.name.c_str(), top_.c_str());
      }
    }
  }

  // Sets the device up, runs the program, observes. False with the reason
  // when the scenario could not be set up.
  bool Run(scenario::Run* run, std::string* error) {
    if (!MakeDevice(error) || !StartPrograms(error)) return false;
    outsideBefore_ = Outside();
    RunBootstrap(run);
    ObserveLaunch(run);
    CheckRecord(*run);
    ObserveDevice(run);
    const std::string changed = DescribeChanges(outsideBefore_, Outside());
    if (!changed.empty()) problems_.push_back("outside the installation folder:\n" + changed);
    return true;
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  fs::path Install() const { return root_ / "Program Files" / "Corvantix"; }

  Snapshot Outside() const {
    // The installation folder and the runner's own output apart: the device
    // root around it, and the working folder of the program.
    return TakeSnapshot(top_, {"device/Program Files/Corvantix", "out"});
  }

  bool MakeDevice(std::string* error) {
    top_ = MakeTemporaryFolder("bootstrap-scenario");
    if (top_.empty()) {
      *error = "no temporary folder";
      return false;
    }
    root_ = top_ / "device";
    work_ = top_ / "work";
    out_ = top_ / "out";
    fs::create_directories(Install());
    fs::create_directories(work_);
    fs::create_directories(out_);
    WriteFile(work_ / "Program Files/Corvantix/Corvantix.exe", "decoy\n", fs::perms(0755));
    WriteFile(root_ / "notes.txt", "beside the installation\n");

    // Files first, so that the read-only modes come last; every file may be
    // started (the device has no such permission), whether it is a program
    // is its content's affair.
    for (const auto& [path, entry] : s_.before) {
      const fs::path host = Install() / HostRelative(path);
      if (entry.folder) {
        fs::create_directories(host);
        continue;
      }
      const int version = scenario::AppVersion(entry.content);
      const int script = scenario::ScriptVersion(entry.content);
      if (version > kVersions || script > kVersions) {
        *error = "no sample application of version " + std::to_string(std::max(version, script));
        return false;
      }
      if (version > 0) {
        CopyExecutable(kSample[version], host);
      } else if (script > 0) {
        WriteFile(host, ScriptText(script), fs::perms(0755));
      } else {
        WriteFile(host, entry.content, fs::perms(0755));
      }
    }
    for (const scenario::Fault& fault : s_.faults) {
      if (fault.kind == "unremovable") {
        WriteFile(Install() / HostRelative(fault.path) / "kept\\by the host", "unseen\n");
      }
    }
    for (const auto& [path, entry] : s_.before) {
      if (!entry.folder && entry.readOnly) {
        fs::permissions(Install() / HostRelative(path), fs::perms(0555));
      }
    }
    return true;
  }

  // Starts a sample build at exe, or a script that runs one; the log goes
  // to its own folder in out. A script's sample is a process of its own,
  // told by its start line.
  pid_t StartProgram(const fs::path& exe, const fs::path& folder, Environment environment,
                     std::string* error) {
    fs::create_directories(folder);
    const std::string tag = std::to_string(started_.size());
    const pid_t pid = Spawn({{exe.string()}, environment, folder, out_ / ("program-" + tag + ".out"),
                             out_ / ("program-" + tag + ".err")});
    if (pid < 0) {
      *error = "cannot start " + exe.string();
      return pid;
    }
    started_.push_back(pid);
    const bool script = scenario::ScriptVersion(Identify(ReadFile(exe))) > 0;
    pid_t sample = -1;
    const bool up = WaitUntil(
        [&] {
          for (const StartLine& line : StartLinesOf(folder / "Corvantix.log")) {
            if (script ? std::find(started_.begin(), started_.end(), line.pid) == started_.end()
                       : line.pid == pid) {
              sample = line.pid;
              return true;
            }
          }
          return false;
        },
        10000);
    if (!up) {
      *error = exe.string() + " did not report its start";
      return -1;
    }
    if (sample != pid) started_.push_back(sample);
    return pid;
  }

  bool StartPrograms(std::string* error) {
    const bool window = s_.app.mode != "none" && s_.app.window;
    if (window) {
      std::string why;
      if (!HaveX11()) {
        *error = "the tests were built without X11 (install libx11-dev)";
        return false;
      }
      if (!server_.Start(&why)) {
        *error = "no X server: " + why;
        return false;
      }
      display_ = server_.display();
    }
    int holders = 0;
    for (const scenario::Fault& fault : s_.faults) {
      if (fault.kind != "held" && fault.kind != "open") continue;
      Environment environment = BaseEnvironment();
      environment["SAMPLE_IGNORE_CLOSE"] = "1";
      if (fault.timed) {
        environment["SAMPLE_EXIT_AFTER_MS"] =
            std::to_string(static_cast<long>(static_cast<double>(fault.until) * kTimeScale));
      }
      const fs::path file = Install() / HostRelative(fault.path);
      if (fault.kind == "open") environment["SAMPLE_HOLD"] = file.string();
      const fs::path folder = out_ / ("holder-" + std::to_string(holders++));
      const pid_t holder =
          StartProgram(fault.kind == "open" ? fs::path(kSample[1]) : file, folder, environment, error);
      if (holder < 0) return false;
      holders_.push_back({fault.kind + " " + fault.path, holder});
    }
    if (s_.app.mode == "none") return true;
    Environment environment = BaseEnvironment();
    if (window) environment["DISPLAY"] = display_;
    if (s_.app.mode == "exits") {
      environment["SAMPLE_EXIT_AFTER_MS"] =
          std::to_string(static_cast<long>(static_cast<double>(s_.app.ms) * kTimeScale));
    } else if (s_.app.mode == "closes") {
      environment["SAMPLE_CLOSE_DELAY_MS"] =
          std::to_string(static_cast<long>(static_cast<double>(s_.app.ms) * kTimeScale));
    } else {
      environment["SAMPLE_IGNORE_CLOSE"] = "1";
    }
    app_ = StartProgram(Install() / "Corvantix.exe", Install(), environment, error);
    return app_ > 0;
  }

  // The application's log lines that tell a close request reached it.
  int CloseLines() const {
    int count = 0;
    for (const std::string& line : ReadLines(Install() / "Corvantix.log")) {
      if (line.find(" close request received") != std::string::npos ||
          line.find(" close request ignored") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  void RunBootstrap(scenario::Run* run) {
    Environment environment = BaseEnvironment();
    environment["BOOTSTRAP_DEVICE_ROOT"] = root_.string();
    environment["BOOTSTRAP_TIME_SCALE"] = kTimeScaleText;
    environment["SAMPLE_EXIT_AFTER_MS"] = std::to_string(kLaunchedLifetimeMs);
    environment["BOOTSTRAP_RECORD"] = Record().string();
    if (!display_.empty()) environment["DISPLAY"] = display_;
    std::vector<std::string> argv{kBootstrap};
    argv.insert(argv.end(), s_.arguments.begin(), s_.arguments.end());
    const fs::path errors = out_ / "bootstrap.err";

    const auto start = std::chrono::steady_clock::now();
    // A fault that has ended before the run begins shows nothing.
    for (const auto& [fault, holder] : holders_) {
      if (!IsRunning(holder)) problems_.push_back("the fault " + fault + " ended before the run");
    }
    const pid_t pid = Spawn({argv, environment, work_, out_ / "bootstrap.out", errors});
    if (pid < 0) {
      problems_.push_back("bootstrap could not be started");
      return;
    }
    // Watches for the close request while the program runs.
    long closeAt = -1;
    int status = 0;
    bool ended = false;
    while (ElapsedMs(start) < 60000) {
      if (closeAt < 0 && CloseLines() > 0) closeAt = ElapsedMs(start);
      if (WaitForExit(pid, 0, &status)) {
        ended = true;
        break;
      }
      SleepMs(2);
    }
    if (!ended) {
      problems_.push_back("bootstrap did not end within 60 s; stopped");
      Stop(pid);
      return;
    }
    if (closeAt < 0 && CloseLines() > 0) closeAt = ElapsedMs(start);
    if (CloseLines() > 1) problems_.push_back("more than one close request reached the window");
    run->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const double runMs = static_cast<double>(closeAt) / kTimeScale;
    if (closeAt < 0) {
      run->close = "none";
    } else if (runMs >= kCloseRequestMs && runMs < kGiveUpMs) {
      run->close = "after probe 5";
    } else {
      run->close = "at " + std::to_string(static_cast<long>(runMs));
    }
    run->notes.push_back("the run took " + std::to_string(ElapsedMs(start)) + " ms at time scale " +
                         kTimeScaleText);

    for (const std::string& line : ReadLines(errors)) {
      // The program's own notes are no boxes; none is expected here.
      if (line.rfind(kNotePrefix, 0) == 0) {
        problems_.push_back("a note: " + line);
        continue;
      }
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) {
        problems_.push_back("a message line without caption: " + line);
        continue;
      }
      const std::string caption = line.substr(0, colon);
      const std::string text = texts_.Name(line.substr(colon + 2));
      // The framework's box bears the program's name as its caption.
      if (caption == "bootstrap") {
        run->boxes.push_back({"AfxMessageBox", "-", text});
      } else {
        run->boxes.push_back({"MessageBoxW", caption, text});
      }
    }
  }

  // Start lines of the programs that the run launched: in the device, by
  // processes the runner did not start.
  std::vector<StartLine> LaunchedStartLines() const {
    return LaunchedStartLinesBelow(root_, started_);
  }

  void ObserveLaunch(scenario::Run* run) {
    // How long to look: a launch that is expected shows within seconds; one
    // that is not is given a second to show all the same.
    if (s_.expected.launch && s_.expected.launch->made) {
      WaitUntil([&] { return !LaunchedStartLines().empty(); }, 10000);
    } else {
      SleepMs(1000);
    }
    const std::vector<StartLine> lines = LaunchedStartLines();
    if (lines.size() > 1) problems_.push_back("more than one program was launched");
    run->launch = scenario::Launch();
    if (lines.empty()) return;
    const StartLine& line = lines[0];
    launchedPid_ = line.pid;
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(line.pid) + "/exe", error);
    const fs::path folder = WorkingFolderOf(line.pid);
    if (!folder.empty() && folder.string().rfind(root_.string(), 0) == 0) {
      launched_.push_back(line.pid);
    }
    scenario::Launch& launch = *run->launch;
    launch.made = true;
    launch.program = scenario::AppContent(line.version);
    launch.folder = fs::path(line.folder) == Install()
                        ? "."
                        : DeviceRelative(fs::path(line.folder).lexically_relative(Install()));
    if (error) {
      launch.file = "?";
      problems_.push_back("the launched program's file could not be read: " + error.message());
    } else {
      launch.file = DeviceRelative(exe.lexically_relative(Install()));
    }
    if (line.rest.rfind("0 arguments", 0) != 0) {
      problems_.push_back("the launched program got arguments: " + line.rest);
    }
    for (pid_t pid : launched_) Stop(pid);
  }

  fs::path Record() const { return out_ / "record.jsonl"; }

  // The outcome word that the observed run calls for.
  std::string ExpectedOutcome(const scenario::Run& run) const {
    auto shown = [&](const std::string& kind, const std::string& caption, const std::string& text) {
      return std::any_of(run.boxes.begin(), run.boxes.end(), [&](const scenario::Box& box) {
        return box.kind == kind && (caption.empty() || box.caption == caption) &&
               (text.empty() || box.text == text);
      });
    };
    if (shown("MessageBoxW", "Error", "Corvantix will not exit - Cannot update files.")) return "gave-up";
    if (shown("MessageBoxW", "", "Error copying")) return "update-kept";
    if (shown("AfxMessageBox", "", "")) return "staging-left";
    if (shown("MessageBoxW", "Error attempting to Bootstrap Corvantix", "")) return "launch-failed";
    const auto staging = s_.before.find("UpdateTmp");
    const bool staged = std::any_of(s_.before.begin(), s_.before.end(), [](const auto& entry) {
      return entry.first.rfind("UpdateTmp\\", 0) == 0;
    });
    return staged || (staging != s_.before.end() && staging->second.folder) ? "updated"
                                                                           : "nothing-staged";
  }

  // The record against what was seen: its own shape, every box's failure
  // in it with the box's text, the launch, the close request, the outcome.
  void CheckRecord(const scenario::Run& run) {
    std::vector<std::string> problems;
    const std::vector<RecordLine> lines = ReadRecord(Record(), &problems);
    const std::vector<std::string> shape = RecordProblems(lines);
    problems.insert(problems.end(), shape.begin(), shape.end());
    if (!lines.empty() && lines.back().Text("outcome") != ExpectedOutcome(run)) {
      problems.push_back("the outcome is " + lines.back().Text("outcome") + ", the run calls for " +
                         ExpectedOutcome(run));
    }
    // The failures the boxes show, and those the record has, by their
    // lines: "<event> <path> <text>".
    std::vector<std::string> shown, recorded;
    for (const scenario::Box& box : run.boxes) {
      if (box.text == "Error copying") shown.push_back("not copied " + box.caption);
      if (box.kind == "AfxMessageBox") shown.push_back("left " + box.text);
      if (box.caption == "Error attempting to Bootstrap Corvantix") shown.push_back("launch " + box.text);
    }
    for (const RecordLine& line : lines) {
      const std::string event = line.Event();
      if (event == "copy-failed") recorded.push_back("not copied " + line.Text("file"));
      if (event == "folder-not-copied") recorded.push_back("not copied " + line.Text("folder"));
      if (event == "folder-left") recorded.push_back("left " + texts_.Name(line.Text("text")));
      if (event == "launch" && line.Has("code")) recorded.push_back("launch " + texts_.Name(line.Text("text")));
      if (event == "launch" && line.Has("pid") && line.Number("pid") != launchedPid_) {
        problems.push_back("the record's launch is process " + std::to_string(line.Number("pid")) +
                           ", the program started is " + std::to_string(launchedPid_));
      }
      if (event == "wait" && (run.close == "after probe 5") != (line.Text("close_request") == "posted")) {
        problems.push_back("the record's close request is " + line.Text("close_request") +
                           ", the window saw " + run.close);
      }
    }
    if (shown != recorded) {
      std::string both = "the failures in the boxes and in the record differ:";
      for (const std::string& line : shown) both += "\n  box:    " + line;
      for (const std::string& line : recorded) both += "\n  record: " + line;
      problems.push_back(both);
    }
    for (const std::string& problem : problems) problems_.push_back("record: " + problem);
    if (!problems.empty()) problems_.push_back("the record:\n" + ReadFile(Record()));
  }

  void ObserveDevice(scenario::Run* run) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(Install(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) {
        problems_.push_back("cannot walk the installation folder: " + error.message());
        return;
      }
      const fs::path relative = it->path().lexically_relative(Install());
      const std::string name = it->path().filename().string();
      // What no device path can name, and the application's own log.
      if (name.find('\\') != std::string::npos || relative == "Corvantix.log") {
        it.disable_recursion_pending();
        continue;
      }
      const fs::file_status status = it->symlink_status();
      scenario::Entry entry;
      if (fs::is_directory(status)) {
        entry.folder = true;
      } else if (fs::is_regular_file(status)) {
        entry.content = Identify(ReadFile(it->path()));
        entry.readOnly = (status.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                                                  fs::perms::others_write)) == fs::perms::none;
      } else {
        entry.content = "<not a file or folder>";
      }
      run->after[DeviceRelative(relative)] = entry;
    }
  }

  const scenario::Scenario& s_;
  const scenario::SystemTexts& texts_;
  fs::path top_, root_, work_, out_;
  Snapshot outsideBefore_;
  Xvfb server_;
  std::string display_;
  pid_t app_ = -1;
  pid_t launchedPid_ = -1;
  std::vector<pid_t> started_;
  std::vector<pid_t> launched_;
  std::vector<std::pair<std::string, pid_t>> holders_;  // the programs that make faults
  std::vector<std::string> problems_;
};

TEST(ScenarioCorpus, EveryScenarioRunsOnTheHostAsExpected) {
  scenario::SystemTexts texts;
  std::string why;
  ASSERT_TRUE(texts.Load(TextOf, &why)) << why;
  scenario::RunCorpus("host", [&texts](const scenario::Scenario& s, scenario::Run* run,
                                       std::vector<std::string>* problems) {
    HostRun host(s, texts);
    std::string error;
    if (!host.Run(run, &error)) {
      problems->push_back("could not be set up on the host: " + error);
      return false;
    }
    *problems = host.problems();
    return true;
  });
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::RunTests(argc, argv); }
