// Folder path creation on the test device: how many create calls, which
// levels end up existing, and the odd paths.
#include <string>
#include <vector>

#include "filetree/filetree.h"
#include "tests/support/test_device_test.h"

namespace {

using namespace test_device;

// Checks CreateDirectoryPath against a simulated device that records platform calls and answers
// from its own tree or from scripted results. The walk tries the full path, cuts it at the last
// separator while the answer is ERROR_PATH_NOT_FOUND, and steps back down once a level exists. The
// fixture puts \Base on the device before a test; loops that call Reset start from a bare device,
// so they add what they need again.
const std::wstring kBase = L"\\Base";

class CreateDirectoryPathTest : public TestDeviceTest {
 protected:
  void SetUp() override {
    TestDeviceTest::SetUp();
    AddFolder(kBase);
  }
  // Level(0) is \Base itself and Level(2) is \Base\L1\L2, so the argument equals the number of
  // folders missing after SetUp.
  static std::wstring Level(int n) {
    std::wstring path = kBase;
    for (int i = 1; i <= n; ++i) path += L"\\L" + std::to_wstring(i);
    return path;
  }
};

struct MissingCase {
  int missing;      // levels missing below \Base
  size_t calls;     // create calls made
  BOOL result;
  int created;      // the topmost levels that exist afterwards
};

class MissingLevelsTest : public CreateDirectoryPathTest,
                          public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingLevelsTest, MakesUpToFiveLevelsInTenCalls) {
  const MissingCase c = GetParam();
  const std::wstring path = Level(c.missing);

  EXPECT_EQ(CreateDirectoryPath(path.c_str()), c.result);

  EXPECT_EQ(CallsOf("CreateDirectoryW").size(), c.calls);
  for (int level = 1; level <= c.missing; ++level) {
    EXPECT_EQ(IsFolder(Level(level)), level <= c.created) << "level " << level;
  }
}

// With n levels missing, n calls go up, the last of them making L1, and n - 1 go down, so 5 levels
// take 9 calls. Ten calls are the limit: 6 levels would need 11, so the walk stops with L5 made; 8
// levels leave two calls for the way down and end at L3; 11 levels use up the limit before L1 is
// tried.
INSTANTIATE_TEST_SUITE_P(
    Levels, MissingLevelsTest,
    ::testing::Values(MissingCase{0, 1, TRUE, 0}, MissingCase{1, 1, TRUE, 1},
                      MissingCase{2, 3, TRUE, 2}, MissingCase{3, 5, TRUE, 3},
                      MissingCase{5, 9, TRUE, 5}, MissingCase{6, 10, FALSE, 5},
                      MissingCase{8, 10, FALSE, 3}, MissingCase{10, 10, FALSE, 1},
                      MissingCase{11, 10, FALSE, 0}, MissingCase{12, 10, FALSE, 0}),
    [](const ::testing::TestParamInfo<MissingCase>& param) {
      return "Missing" + std::to_string(param.param.missing);
    });

TEST_F(CreateDirectoryPathTest, WorkedExamplesStepUpThenDown) {
  struct Example {
    int missing;
    std::vector<std::wstring> named;
  };
  const Example examples[] = {
      {2, {L"\\Base\\L1\\L2", L"\\Base\\L1", L"\\Base\\L1\\L2"}},
      {3,
       {L"\\Base\\L1\\L2\\L3", L"\\Base\\L1\\L2", L"\\Base\\L1",
        L"\\Base\\L1\\L2", L"\\Base\\L1\\L2\\L3"}},
  };
  for (const Example& example : examples) {
    Reset();
    AddFolder(kBase);
    EXPECT_TRUE(CreateDirectoryPath(Level(example.missing).c_str()));
    EXPECT_EQ(Arguments("CreateDirectoryW"), example.named);
  }
}

// Paths whose walk depends on scripted answers of the platform.
TEST_F(CreateDirectoryPathTest, PathWithoutSeparatorFailsAfterOneCall) {
  const FaultId fault = ScriptCreateDirectory(L"Loose", FALSE, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateDirectoryPath(L"Loose"));
  EXPECT_EQ(FaultsFired(fault), 1);
  EXPECT_EQ(Arguments("CreateDirectoryW"), std::vector<std::wstring>{L"Loose"});
}

// The one separator stands at the front, so the cut leaves no name before it and the second call
// gets that remainder. Its answer decides the rest: existing or created sends the walk down to
// \Top again, a further ERROR_PATH_NOT_FOUND ends it.
TEST_F(CreateDirectoryPathTest, FolderUnderTheRootCutsItsOnlySeparator) {
  struct RootCase {
    BOOL rootResult;
    DWORD rootCode;
    BOOL expected;
    std::vector<std::wstring> named;
  };
  const RootCase cases[] = {
      {FALSE, ERROR_PATH_NOT_FOUND, FALSE, {L"\\Top", L""}},
      {FALSE, ERROR_ALREADY_EXISTS, TRUE, {L"\\Top", L"", L"\\Top"}},
      {TRUE, 0, TRUE, {L"\\Top", L"", L"\\Top"}},
  };
  for (const RootCase& c : cases) {
    Reset();
    const FaultId first = ScriptCreateDirectory(L"\\Top", FALSE, ERROR_PATH_NOT_FOUND);
    const FaultId root = ScriptCreateDirectory(L"", c.rootResult, c.rootCode);

    EXPECT_EQ(CreateDirectoryPath(L"\\Top"), c.expected);

    EXPECT_EQ(FaultsFired(first), 1);
    EXPECT_EQ(FaultsFired(root), 1);
    EXPECT_EQ(Arguments("CreateDirectoryW"), c.named);
  }
}

// Cutting at the last separator drops just the closing backslash, so \Base\New is made by the
// second call and the third finds it there.
TEST_F(CreateDirectoryPathTest, TrailingSeparatorIsTheFirstCut) {
  const FaultId fault =
      ScriptCreateDirectory(L"\\Base\\New\\", FALSE, ERROR_PATH_NOT_FOUND);

  EXPECT_TRUE(CreateDirectoryPath(L"\\Base\\New\\"));

  EXPECT_EQ(FaultsFired(fault), 1);
  EXPECT_EQ(Arguments("CreateDirectoryW"),
            (std::vector<std::wstring>{L"\\Base\\New\\", L"\\Base\\New",
                                       L"\\Base\\New\\"}));
  EXPECT_TRUE(IsFolder(L"\\Base\\New"));
}

TEST_F(CreateDirectoryPathTest, OtherErrorsFailAtOnceAndKeepWhatWasMade) {
  // Two levels made on the way down, then the third is refused.
  const FaultId fault =
      ScriptCreateDirectory(Level(3), FALSE, ERROR_PATH_NOT_FOUND);
  ScriptCreateDirectory(Level(4), FALSE, ERROR_PATH_NOT_FOUND);
  // Answers for one path are used in the order they were scripted: Level(3) is first not found on
  // the way up, then denied on the way down.
  ScriptCreateDirectory(Level(3), FALSE, ERROR_ACCESS_DENIED);

  EXPECT_FALSE(CreateDirectoryPath(Level(4).c_str()));

  EXPECT_EQ(FaultsFired(fault), 1);
  EXPECT_EQ(Arguments("CreateDirectoryW"),
            (std::vector<std::wstring>{Level(4), Level(3), Level(2), Level(1),
                                       Level(2), Level(3)}));
  EXPECT_TRUE(IsFolder(Level(2)));
  EXPECT_FALSE(IsFolder(Level(3)));
}

TEST_F(CreateDirectoryPathTest, OtherErrorOnTheFirstCallFailsAtOnce) {
  ScriptCreateDirectory(Level(1), FALSE, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateDirectoryPath(Level(1).c_str()));
  EXPECT_EQ(CallsOf("CreateDirectoryW").size(), 1u);
}

// The platform reports a name in use the same way for a file and a folder, so TRUE does not prove
// that a folder exists.
TEST_F(CreateDirectoryPathTest, ExistingFileCountsAsTaken) {
  AddFile(kBase + L"\\name", "a file");
  EXPECT_TRUE(CreateDirectoryPath(L"\\Base\\name"));
  EXPECT_EQ(CallsOf("CreateDirectoryW").size(), 1u);
}

// A successful create leaves the stale code in place, so the walk must look at the call's result
// before it reads the last error; otherwise it would cut the path here and call again.
TEST_F(CreateDirectoryPathTest, SuccessCountsWhateverTheLastErrorHolds) {
  SetLastError(ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(CreateDirectoryPath(Level(1).c_str()));
  EXPECT_EQ(CallsOf("CreateDirectoryW").size(), 1u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(CreateDirectoryPathTest, PathsThatDoNotFitTheBufferAreRefused) {
  // "\Base\" and a name: 259 characters fit with the terminator, 260 do not.
  for (size_t length : {259u, 260u, 300u}) {
    Reset();
    AddFolder(kBase);
    const std::wstring path = kBase + L"\\" + std::wstring(length - 6, L'n');
    ASSERT_EQ(path.size(), length);

    EXPECT_EQ(CreateDirectoryPath(path.c_str()), length < MAX_PATH ? TRUE : FALSE);

    EXPECT_EQ(CallsOf("CreateDirectoryW").size(), length < MAX_PATH ? 1u : 0u);
    EXPECT_EQ(IsFolder(path), length < MAX_PATH);
  }
}

}  // namespace
