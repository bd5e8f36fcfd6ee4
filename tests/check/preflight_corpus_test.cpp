// The scenario corpus through the preflight: every scenario whose run
// follows from its trees alone, its staged and installed trees made as host
// folders and read by the preflight, which must show the corpus's boxes and
// reach the outcome that the corpus's expected run means.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check/preflight.h"
#include "platform/model/utf8.h"
#include "tests/check/scratch_folder.h"
#include "tests/support/scenario_file.h"

namespace {

namespace fs = std::filesystem;

const char kStaging[] = "UpdateTmp";

// Why the preflight cannot run a scenario; empty when it can. It runs with
// Corvantix not running and nothing else on the device, from a staged
// folder: a scenario where Corvantix lets go by itself or on request ends
// the wait as one where it is not running, and leaves the same update.
std::string WhyNot(const scenario::Scenario& s) {
  if (s.skips.count("device")) return "the device runner skips it: " + s.skips.at("device");
  for (const scenario::Fault& fault : s.faults) {
    if (fault.kind == "unremovable") return "a staged folder that cannot be removed: no tree shows it";
    return "another program holds a file: the device has none in the preflight";
  }
  if (s.app.mode == "stays") return "Corvantix never exits: the preflight runs it not running";
  auto staging = s.before.find(kStaging);
  if (staging == s.before.end()) return "nothing staged: the preflight checks a staged folder";
  if (!staging->second.folder) return "UpdateTmp is a file: the preflight takes a staged folder";
  return "";
}

// The outcome the expected run means, in the record's words, the first that
// applies: a copy left undone keeps the staging tree; a staging tree left
// otherwise is the removal's; a failed launch; else updated.
std::string ExpectedOutcome(const scenario::Run& run) {
  for (const scenario::Box& box : run.boxes) {
    if (box.text == "Corvantix will not exit - Cannot update files.") return "gave-up";
  }
  for (const scenario::Box& box : run.boxes) {
    if (box.kind == "MessageBoxW" && box.text == "Error copying") return "update-kept";
  }
  if (run.after.count(kStaging)) return "staging-left";
  if (run.launch && !run.launch->made) return "launch-failed";
  return "updated";
}

// A file's bytes on the host: a program's begin as a Windows CE one does.
std::string HostContent(const std::string& content) {
  const int version = scenario::AppVersion(content);
  return version < 0 ? content : "MZ sample application, version " + std::to_string(version);
}

class PreflightCorpus : public ScratchFolderTest {
 protected:
  // The scenario's trees before the run: UpdateTmp's into staged, the rest
  // into installed.
  void MakeTrees(const scenario::Scenario& s, const fs::path& staged, const fs::path& installed) {
    fs::create_directories(staged);
    fs::create_directories(installed);
    const std::string prefix = std::string(kStaging) + "\\";
    for (const auto& item : s.before) {
      if (item.first == kStaging) continue;
      const bool isStaged = item.first.compare(0, prefix.size(), prefix) == 0;
      std::string relative = isStaged ? item.first.substr(prefix.size()) : item.first;
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      const fs::path path = (isStaged ? staged : installed) / relative;
      if (item.second.folder) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << HostContent(item.second.content);
      if (item.second.readOnly) fs::permissions(path, fs::perms(0444));
    }
  }

};

TEST_F(PreflightCorpus, EveryTreeScenarioShowsTheDeviceBoxesAndOutcome) {
  scenario::SystemTexts texts;
  std::string error;
  ASSERT_TRUE(texts.Load([](unsigned long code) { return utf8::Encode(model::SystemText(code)); },
                         &error))
      << error;
  int ran = 0;
  for (const std::string& file : scenario::CorpusFiles(BOOTSTRAP_SCENARIO_DIR)) {
    scenario::Scenario s;
    ASSERT_TRUE(scenario::Load(file, &s, &error)) << error;
    const std::string why = WhyNot(s);
    if (!why.empty()) {
      printf("preflight corpus: %s left out: %s\n", s.name.c_str(), why.c_str());
      continue;
    }
    SCOPED_TRACE("scenario " + s.name);
    ++ran;
    const fs::path staged = work_ / s.name / "staged", installed = work_ / s.name / "installed";
    MakeTrees(s, staged, installed);

    check::Request request;
    request.staged = staged.string();
    request.installed = installed.string();
    check::Result result;
    ASSERT_TRUE(check::Run(request, &result, &error)) << error;

    std::vector<std::string> shown, expected;
    for (const check::Box& box : result.boxes) {
      const bool framework = box.caption == L"bootstrap";
      shown.push_back(std::string(framework ? "AfxMessageBox -" : "MessageBoxW " +
                                                                       utf8::Encode(box.caption)) +
                      " " + texts.Name(utf8::Encode(box.text)));
    }
    for (const scenario::Box& box : s.expected.boxes) {
      expected.push_back(box.kind + " " +
                         (box.kind == "AfxMessageBox" ? "-" : box.caption) + " " + box.text);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(result.outcome, ExpectedOutcome(s.expected));
    EXPECT_TRUE(result.findings.empty());
    EXPECT_EQ(result.status, expected.empty() && result.outcome == "updated" ? 0 : 1);
  }
  printf("preflight corpus: %d scenarios ran\n", ran);
  // The corpus holds seven such scenarios; fewer means some were lost.
  EXPECT_GE(ran, 7) << "fewer tree scenarios than the corpus holds";
}

}  // namespace
