// The loop that every C++ runner of the scenario corpus shares: each
// scenario file read (a file that does not follow the format fails), the
// platform's skips written as such, each run checked against the scenario's
// expectation and written as the platform's observed run, and the count of
// runs and skips printed at the end. SCENARIO_ONLY=<name> runs one scenario.
#ifndef BOOTSTRAP_TESTS_SUPPORT_SCENARIO_CORPUS_H
#define BOOTSTRAP_TESTS_SUPPORT_SCENARIO_CORPUS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scenario_file.h"

namespace scenario {

inline std::string JoinedLines(const Run& run) {
  std::string text;
  for (const std::string& line : RunLines(run)) text += line + "\n";
  return text;
}

// runOne(scenario, &run, &problems) makes one run on the platform; false
// when the scenario could not be set up there (the reason in problems).
template <typename RunOne>
void RunCorpus(const std::string& platform, RunOne runOne) {
  const std::vector<std::string> files = CorpusFiles(BOOTSTRAP_SCENARIO_DIR);
  ASSERT_FALSE(files.empty()) << "no scenarios in " << BOOTSTRAP_SCENARIO_DIR;
  const std::string runs = RunsFolder(BOOTSTRAP_SCENARIO_RUNS_DEFAULT);
  const char* only = std::getenv("SCENARIO_ONLY");
  int ran = 0, skipped = 0;
  for (const std::string& file : files) {
    Scenario s;
    std::string error;
    if (!Load(file, &s, &error)) {
      ADD_FAILURE() << error;
      continue;
    }
    if (only != nullptr && *only != '\0' && s.name != only) continue;
    SCOPED_TRACE("scenario " + s.name + " on the " + platform);
    auto skip = s.skips.find(platform);
    if (skip != s.skips.end()) {
      ++skipped;
      EXPECT_TRUE(WriteRun(runs, platform, s.name, {}, skip->second));
      continue;
    }
    ++ran;
    Run run;
    std::vector<std::string> problems;
    const bool made = runOne(s, &run, &problems);
    for (const std::string& problem : problems) ADD_FAILURE() << s.name << ": " << problem;
    if (!made) {
      EXPECT_TRUE(WriteRun(runs, platform, s.name, {}, "",
                           problems.empty() ? "could not be set up" : problems.front()));
      continue;
    }
    EXPECT_EQ(JoinedLines(run), JoinedLines(s.expected))
        << s.name << ": the run on the " << platform << " (left) is not the expected one (right)";
    EXPECT_TRUE(WriteRun(runs, platform, s.name, run))
        << "cannot write the observed run into " << runs;
  }
  std::printf("%s scenarios: %d ran, %d skipped\n", platform.c_str(), ran, skipped);
}

}  // namespace scenario

#endif  // BOOTSTRAP_TESTS_SUPPORT_SCENARIO_CORPUS_H
