// The C++ reader of scenario files refuses what the Python reference reader
// refuses: every file of tests/scenarios/malformed, with the reason its
// first line names; and it reads every file of the corpus.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/scenario_file.h"

namespace {

TEST(ScenarioFile, EveryMalformedFileIsRefusedWithItsReason) {
  const std::vector<std::string> files =
      scenario::CorpusFiles(std::string(BOOTSTRAP_SCENARIO_DIR) + "/malformed");
  ASSERT_GT(files.size(), 10u);
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    const std::string mark = "# refused: ";
    ASSERT_EQ(first.compare(0, mark.size(), mark), 0) << file << " names no reason";
    const std::string reason = first.substr(mark.size());
    scenario::Scenario s;
    std::string error;
    EXPECT_FALSE(scenario::Load(file, &s, &error)) << file << " was read";
    EXPECT_NE(error.find(reason), std::string::npos)
        << file << ": refused for another reason than \"" << reason << "\": " << error;
  }
}

TEST(ScenarioFile, EveryCorpusFileIsReadWithTheFoldersOnTheWay) {
  const std::vector<std::string> files = scenario::CorpusFiles(BOOTSTRAP_SCENARIO_DIR);
  ASSERT_GT(files.size(), 10u);
  for (const std::string& file : files) {
    scenario::Scenario s;
    std::string error;
    ASSERT_TRUE(scenario::Load(file, &s, &error)) << error;
    EXPECT_FALSE(s.about.empty()) << file;
    for (const auto& item : s.before) {
      const std::string parent = scenario::ParentOf(item.first);
      if (parent.empty()) continue;
      auto it = s.before.find(parent);
      EXPECT_TRUE(it != s.before.end() && it->second.folder)
          << file << ": " << item.first << " without its folder in the device before";
    }
  }
}

TEST(ScenarioFile, PathsSortFolderByFolderAsThePythonReaderSortsThem) {
  const scenario::PathOrder before;
  EXPECT_TRUE(before("a", "a\\b"));
  EXPECT_TRUE(before("a\\b", "a-b"));
  EXPECT_TRUE(before("UpdateTmp", "lib"));  // by code point: upper case first
  EXPECT_FALSE(before("a\\b", "a\\b"));
}

}  // namespace
