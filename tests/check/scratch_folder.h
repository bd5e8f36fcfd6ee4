// A temporary host folder for a preflight test, removed with everything in
// it (read-only entries included) when the test ends.
#ifndef BOOTSTRAP_TESTS_CHECK_SCRATCH_FOLDER_H
#define BOOTSTRAP_TESTS_CHECK_SCRATCH_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "preflight-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    work_ = pattern;
  }
  void TearDown() override {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto& item : fs::recursive_directory_iterator(work_, ignored)) {
      fs::permissions(item.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
    fs::remove_all(work_, ignored);
  }

  std::filesystem::path work_;
};

#endif  // BOOTSTRAP_TESTS_CHECK_SCRATCH_FOLDER_H
