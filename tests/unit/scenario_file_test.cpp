// The C++ reader of scenario files refuses what the Python reference reader
// refuses: every file of tests/scenarios/malformed, with the reason its
// first line names; and it reads every file of the corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scenario_file.h"

namespace {

// Tests the scenario reader and its helpers: whole files go through scenario::Load, while path
// order, run lines, system codes and system texts are tried mainly on small inputs made here.
// Malformed files carry their expected reason in the first line after a fixed mark, and the
// loader's error must contain it. Functions that can fail return false and put the cause in an
// error string, so a refusal is checked for its cause as well. The corpus tests demand more than
// ten files, so that an empty folder cannot pass.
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
    EXPECT_TRUE(s.expected.launch.has_value()) << file;
    for (const auto& item : s.before) {
      // ParentOf gives an empty result for a top-level entry, which needs no folder. For the rest,
      // the parent must be in the same map and be marked as a folder.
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
  // A plain string comparison would put a-b first, because the hyphen sorts before the backslash;
  // here a folder's contents stay next to it.
  EXPECT_TRUE(before("a\\b", "a-b"));
  EXPECT_TRUE(before("UpdateTmp", "lib"));  // by code point: upper case first
  // The order is strict: a path does not come before itself, as the comparison of a std::map
  // requires.
  EXPECT_FALSE(before("a\\b", "a\\b"));
}

TEST(ScenarioFile, ARunWithoutLaunchIsWrittenAsNotSaidAndLaunchNoneAsNone) {
  scenario::Run run;
  auto launchLine = [&run] {
    for (const std::string& line : scenario::RunLines(run)) {
      if (line.compare(0, 7, "launch ") == 0) return line;
    }
    return std::string("no launch line");
  };
  // The launch field is optional: unset prints as ?, and a default Launch, with made still false,
  // prints as none.
  EXPECT_EQ(launchLine(), "launch ?");
  run.launch = scenario::Launch();
  EXPECT_EQ(launchLine(), "launch none");
  run.launch->made = true;
  run.launch->file = "Corvantix.exe";
  run.launch->folder = ".";
  run.launch->program = scenario::AppContent(2);
  EXPECT_EQ(launchLine(), "launch Corvantix.exe . {app 2}");
}

TEST(ScenarioFile, AListOfSystemCodesIsReadOrRefusedWithItsReason) {
  const struct {
    const char* text;
    std::vector<unsigned long> codes;  // empty: refused
    const char* reason;
  } cases[] = {
      {"# codes\n\n2 ERROR_FILE_NOT_FOUND\n  145\tERROR_DIR_NOT_EMPTY  \n", {2, 145}, ""},
      {"193 ERROR_BAD_EXE_FORMAT\n5 ERROR_ACCESS_DENIED\n", {193, 5}, ""},  // in its order
      {"2\n", {}, "a line is a code and its name"},
      {"2 ERROR_FILE_NOT_FOUND extra\n", {}, "a line is a code and its name"},
      {"x2 ERROR_FILE_NOT_FOUND\n", {}, "a line is a code and its name"},
      {"-2 ERROR_FILE_NOT_FOUND\n", {}, "a line is a code and its name"},
      {"2 ERROR_FILE_NOT_FOUND\n3 ERROR_PATH_NOT_FOUND\n2 AGAIN\n", {}, ":3: code 2 a second time"},
      {"# nothing but a comment\n", {}, "no codes"},
  };
  const std::string file = ::testing::TempDir() + "system_codes_test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      // Truncating matters because the cases share one file name.
      std::ofstream out(file, std::ios::trunc);
      out << c.text;
    }
    std::vector<unsigned long> codes;
    std::string error;
    const bool read = scenario::SystemCodes(file, &codes, &error);
    // An empty codes list in a case stands for a refusal, so this line covers both outcomes. A
    // file that holds no codes is itself refused, which keeps the two apart.
    EXPECT_EQ(read, !c.codes.empty()) << error;
    if (read) {
      EXPECT_EQ(codes, c.codes);
    } else {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  // With the file gone, the same path now tests the case of a file that cannot be opened.
  std::remove(file.c_str());
  std::vector<unsigned long> codes;
  std::string error;
  EXPECT_FALSE(scenario::SystemCodes(file, &codes, &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST(ScenarioFile, SystemTextsNameTheListedCodesOnlyAndRefuseAmbiguousTexts) {
  std::vector<unsigned long> codes;
  std::string error;
  ASSERT_TRUE(scenario::SystemCodes(scenario::kSystemCodesFile, &codes, &error)) << error;
  // The test changes the texts of codes[1] and codes.back() but relies on that of codes[0], so two
  // codes are the least it can work with.
  ASSERT_GE(codes.size(), 2u);

  // Each listed code has a text of its own; one has none on this platform.
  std::map<unsigned long, std::string> platform;
  for (const unsigned long code : codes) platform[code] = "text of " + std::to_string(code);
  platform[codes[1]] = "";
  platform[99999] = "text of an unlisted code";
  // Captured by reference, so the change to platform further down is seen by the second Load.
  // Indexing a code that is not in the map adds it with an empty text.
  auto textOf = [&platform](unsigned long code) { return platform[code]; };

  scenario::SystemTexts texts;
  ASSERT_TRUE(texts.Load(textOf, &error)) << error;
  EXPECT_EQ(texts.Name("text of " + std::to_string(codes[0])),
            "{system " + std::to_string(codes[0]) + "}");
  EXPECT_EQ(texts.Name("text of an unlisted code"), "text of an unlisted code");
  EXPECT_EQ(texts.Name(""), "");
  EXPECT_EQ(texts.Name("Error copying"), "Error copying");

  // Two listed codes with one text: a box text's code would be in doubt.
  platform[codes.back()] = "text of " + std::to_string(codes[0]);
  scenario::SystemTexts ambiguous;
  EXPECT_FALSE(ambiguous.Load(textOf, &error));
  EXPECT_NE(error.find("the same system text"), std::string::npos) << error;
}

}  // namespace
