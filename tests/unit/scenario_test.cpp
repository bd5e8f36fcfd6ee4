// The scenario corpus on the test device: every tests/scenarios/*.scenario
// run in memory, with its faults scripted and the clock virtual, checked
// against its expectation and written as the device's observed run for the
// comparison of the platforms.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scenario_corpus.h"
#include "tests/support/test_device_test.h"
#include "platform/model/utf8.h"

// Runs the program's own entry point in-process, once per scenario, and turns what the simulated
// device recorded into a result the corpus runner can use. RunOnDevice resets the shared device,
// lays out files, application and faults, calls WinMain, then reads back the files, boxes, close
// time and launches. The helpers above it translate paths and program contents between scenario
// form and device form, so both directions must stay in step. The single test loads the system
// texts first, because box texts are named through them.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

namespace {

using namespace test_device;

const std::wstring kInstallation = L"\\Program Files\\Corvantix";
// What a {app N} file holds on the test device: the signature that makes it
// a program there, then the version.
const char kProgramSignature[] = "MZ sample application, version ";
std::wstring DevicePath(const std::string& path) {
  return kInstallation + L"\\" + utf8::Decode(path);
}

// A device path below the installation folder, relative to it; "." for the
// folder itself; any other path as it stands.
std::string RelativePath(const std::wstring& path) {
  // Checked on its own because the folder's path has no trailing backslash and so would not match
  // the prefix below.
  if (path == kInstallation) return ".";
  const std::wstring head = kInstallation + L"\\";
  if (path.compare(0, head.size(), head) == 0) return utf8::Encode(path.substr(head.size()));
  return utf8::Encode(path);
}

// AppVersion gives a negative number for content that is not an application, which passes
// unchanged. Version 3 becomes "MZ sample application, version 3".
std::string DeviceContent(const std::string& content) {
  const int version = scenario::AppVersion(content);
  return version < 0 ? content : kProgramSignature + std::to_string(version);
}

// The inverse of DeviceContent: "MZ sample application, version 3" comes back as AppContent(3).
std::string ScenarioContent(const std::string& content) {
  const std::string signature = kProgramSignature;
  if (content.compare(0, signature.size(), signature) == 0) {
    const std::string version = content.substr(signature.size());
    // The rest must be digits only, so a signature with nothing or other text after it is returned
    // as it stands.
    if (!version.empty() && version.find_first_not_of("0123456789") == std::string::npos) {
      return scenario::AppContent(std::atoi(version.c_str()));
    }
  }
  return content;
}

struct Outcome {
  scenario::Run run;
  std::vector<std::string> problems;  // what the runner itself found wrong
};

Outcome RunOnDevice(const scenario::Scenario& s, const scenario::SystemTexts& texts) {
  // All scenarios share one device, so this comes before any setup.
  Reset();
  RequireProgramSignature(kProgramSignature);
  AddFolder(kInstallation);
  for (const auto& item : s.before) {
    const std::wstring path = DevicePath(item.first);
    if (item.second.folder) {
      AddFolder(path);
    } else {
      AddFile(path, DeviceContent(item.second.content),
              item.second.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_ARCHIVE);
    }
  }
  if (s.app.mode != "none") {
    Application application;
    application.hasWindow = s.app.window;
    // Any mode but "none" starts the application; one that is neither of these two leaves both
    // times at their defaults.
    if (s.app.mode == "exits") application.holdUntil = s.app.ms;
    if (s.app.mode == "closes") application.exitAfterClose = s.app.ms;
    RunApplication(application);
  }
  // Each fault keeps its label beside its id, so that the count after the run can be reported by
  // name.
  std::vector<std::pair<std::string, FaultId>> faults;
  for (const scenario::Fault& fault : s.faults) {
    const std::wstring path = DevicePath(fault.path);
    const uint64_t until = fault.timed ? fault.until : kForever;
    if (fault.kind == "held") {
      faults.push_back({"held " + fault.path, HoldFile(path, until)});
    } else if (fault.kind == "open") {
      faults.push_back({"open " + fault.path, HoldFile(path, until, Sharing::kNone)});
    } else {
      // Every remaining kind lands here, and the end time computed above plays no part in it.
      faults.push_back({"unremovable " + fault.path, FailRemove(path, ERROR_DIR_NOT_EMPTY)});
    }
  }

  std::wstring commandLine;
  for (const std::string& argument : s.arguments) {
    commandLine += (commandLine.empty() ? L"" : L" ") + utf8::Decode(argument);
  }
  // WinMain takes a writable, null-terminated string, hence the copy. Without arguments it gets an
  // empty string, not a null pointer.
  std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');

  Outcome outcome;
  scenario::Run& run = outcome.run;
  run.exitCode = WinMain(nullptr, nullptr, line.data(), SW_SHOWNORMAL);

  for (const std::wstring& path : Paths()) {
    const std::string relative = RelativePath(path);
    // RelativePath returns a path outside the installation folder unchanged, so equality here
    // means outside. Those paths and the folder itself stay out of the result.
    if (relative == "." || relative == utf8::Encode(path)) continue;
    scenario::Entry entry;
    entry.folder = IsFolder(path);
    if (!entry.folder) {
      entry.content = ScenarioContent(Content(path));
      entry.readOnly = (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
    }
    run.after[relative] = entry;
  }
  for (const MessageBox& box : MessageBoxes()) {
    // The caption of an AfxMessageBox is not compared: "-" stands in its place.
    const bool framework = box.function == "AfxMessageBox";
    run.boxes.push_back({box.function, framework ? "-" : utf8::Encode(box.caption),
                         texts.Name(utf8::Encode(box.text))});
  }
  const uint64_t close = CloseReceivedAt();
  // No close request gives "none", 2500 gives "after probe 5", and any other time is written out,
  // so 1200 gives "at 1200".
  run.close = close == kForever ? "none"
              : close == 2500   ? "after probe 5"
                                : "at " + std::to_string(close);
  // Set even when nothing starts, since the loop writes through it.
  run.launch = scenario::Launch();
  for (const Launch& launch : Launches()) {
    // Failed attempts are not recorded. If a second one starts, it is reported and its details
    // replace the first's.
    if (!launch.started) continue;
    if (run.launch->made) outcome.problems.push_back("a second launch started");
    run.launch->made = true;
    run.launch->file = RelativePath(launch.file);
    run.launch->folder = RelativePath(launch.directory);
    run.launch->program = ScenarioContent(Content(launch.file));
  }
  for (const auto& fault : faults) {
    // A fault that never fired means the scenario did not test what it claims to, so it counts as
    // a problem; otherwise the count is only a note.
    if (FaultsFired(fault.second) == 0) {
      outcome.problems.push_back("the fault " + fault.first + " never fired");
    } else {
      run.notes.push_back("fault " + fault.first + " fired " +
                          std::to_string(FaultsFired(fault.second)) + " times");
    }
  }
  return outcome;
}

class ScenarioCorpus : public TestDeviceTest {};

TEST_F(ScenarioCorpus, EveryScenarioRunsOnTheTestDeviceAsExpected) {
  scenario::SystemTexts texts;
  std::string error;
  ASSERT_TRUE(texts.Load([](unsigned long code) { return utf8::Encode(SystemText(code)); },
                         &error))
      << error;
  scenario::RunCorpus("device", [&texts](const scenario::Scenario& s, scenario::Run* run,
                                         std::vector<std::string>* problems) {
    Outcome outcome = RunOnDevice(s, texts);
    *run = outcome.run;
    *problems = outcome.problems;
    // Each scenario leaves the device clean, as the fixture checks after the
    // last one.
    if (OpenListings() != 0) problems->push_back("listings left open");
    // These checks must follow the assignment to problems, which would overwrite their entries,
    // and come before the next scenario resets the device.
    if (OpenStreams() != 0) problems->push_back("streams left open");
    if (UnreleasedTexts() != 0) problems->push_back("text buffers not released");
    return true;
  });
}

}  // namespace
