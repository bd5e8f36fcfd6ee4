// The tree removal on the test device: what goes, in which order, and the
// box for every folder that stays.
#include <string>
#include <vector>

#include "filetree/filetree.h"
#include "tests/support/test_device_test.h"

namespace {

using namespace test_device;

// Checks RemoveDirectoryTree by building \Stage on the simulated device, removing it and comparing
// what is left, the recorded calls and the boxes shown. A file that cannot be deleted raises no
// box of its own; the folder holding it then fails to go, as do the folders above, and each of
// these gets a box with the system text of its error. The function returns TRUE in these tests
// even when folders stay, so the leftovers and the boxes, not the result, tell how a removal went.
const std::wstring kTree = L"\\Stage";

class RemoveDirectoryTreeTest : public TestDeviceTest {
 protected:
  static BOOL Remove() { return RemoveDirectoryTree(kTree.c_str()); }

  // Every box must be the framework's, with the system text of its code.
  static void ExpectFrameworkBoxes(const std::vector<DWORD>& codes) {
    // The size is asserted first because the loop indexes the boxes by the position of their code.
    // A failed ASSERT_EQ returns from this helper alone, not from the test that calls it.
    ASSERT_EQ(MessageBoxes().size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      const MessageBox& box = MessageBoxes()[i];
      EXPECT_EQ(box.function, "AfxMessageBox");
      EXPECT_EQ(box.text, SystemText(codes[i])) << "box " << i;
      EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
      EXPECT_EQ(box.helpContext, 0u);
    }
  }
};

TEST_F(RemoveDirectoryTreeTest, DeletesTheTreeEachFolderAfterItsContents) {
  InEachListingStyle([] {
    AddFile(kTree + L"\\a.txt", "1");
    AddFile(kTree + L"\\sub\\b.txt", "2");
    AddFolder(kTree + L"\\sub\\empty");
    AddFile(kTree + L"\\z.txt", "3");
    AddFile(L"\\Beside\\keep.txt", "4");

    EXPECT_TRUE(Remove());

    EXPECT_EQ(Paths(), (std::vector<std::wstring>{L"\\Beside", L"\\Beside\\keep.txt"}));
    EXPECT_TRUE(MessageBoxes().empty());
    std::vector<std::wstring> steps;
    // Both kinds of call go into one list, so the order between deletions and removals is checked
    // too: \Stage\sub goes after its contents and before z.txt.
    for (const Call& call : Calls()) {
      if (call.function == "DeleteFileW") steps.push_back(L"delete " + call.argument);
      if (call.function == "RemoveDirectoryW") steps.push_back(L"remove " + call.argument);
    }
    EXPECT_EQ(steps, (std::vector<std::wstring>{
                         L"delete \\Stage\\a.txt",
                         L"delete \\Stage\\sub\\b.txt",
                         L"remove \\Stage\\sub\\empty",
                         L"remove \\Stage\\sub",
                         L"delete \\Stage\\z.txt",
                         L"remove \\Stage",
                     }));
  });
}

// On Windows an open search handle can keep a folder in use, so FindClose has to come before
// RemoveDirectoryW.
TEST_F(RemoveDirectoryTreeTest, ListingIsClosedBeforeTheFolderIsRemoved) {
  AddFile(kTree + L"\\a.txt", "1");
  Remove();
  EXPECT_EQ(Trace({"FindFirstFileW", "DeleteFileW", "FindNextFileW", "FindClose",
                   "RemoveDirectoryW"}),
            (std::vector<std::string>{"FindFirstFileW", "DeleteFileW",
                                      "FindNextFileW", "FindClose",
                                      "RemoveDirectoryW"}));
}

TEST_F(RemoveDirectoryTreeTest, EmptyFolderIsRemovedInBothListingStyles) {
  InEachListingStyle([] {
    AddFolder(kTree);
    EXPECT_TRUE(Remove());
    EXPECT_FALSE(Exists(kTree));
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(CallsOf("DeleteFileW").empty());
  });
}

// Nothing can be listed, yet the removal is still tried, and its error supplies the text of the
// one box.
TEST_F(RemoveDirectoryTreeTest, MissingFolderGetsOneBox) {
  AddFile(L"\\Other", "stays");

  EXPECT_TRUE(Remove());

  ExpectFrameworkBoxes({ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(Paths(), std::vector<std::wstring>{L"\\Other"});
  ASSERT_EQ(SystemTextLookups().size(), 1u);
  const SystemTextLookup& lookup = SystemTextLookups()[0];
  EXPECT_EQ(lookup.flags, static_cast<DWORD>(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                             FORMAT_MESSAGE_FROM_SYSTEM));
  EXPECT_FALSE(lookup.hasSource);
  EXPECT_EQ(lookup.language, 0u);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the size is a minimum for the allocation, not the room
  // available, and the buffer has to be released with LocalFree.
  EXPECT_EQ(lookup.size, 100u);
  EXPECT_FALSE(lookup.hasArguments);
  EXPECT_EQ(ReleasedTexts(), 1) << "released once the box is dismissed";
  EXPECT_EQ(Trace({"RemoveDirectoryW", "FormatMessageW", "AfxMessageBox", "LocalFree"}),
            (std::vector<std::string>{"RemoveDirectoryW", "FormatMessageW",
                                      "AfxMessageBox", "LocalFree"}));
}

// One undeletable file N levels down: N + 1 boxes, innermost first.
class UndeletableFileTest : public RemoveDirectoryTreeTest,
                            public ::testing::WithParamInterface<int> {};

// With depth 2 the stuck file lies in \Stage\d1\d2, so three folders cannot go and three boxes
// appear. zz.txt sorts after d1 and must still be deleted, which shows that a failure below does
// not end the walk.
TEST_P(UndeletableFileTest, ReportsEveryFolderThatHoldsItInnermostFirst) {
  const int depth = GetParam();
  std::wstring folder = kTree;
  std::vector<std::wstring> folders = {kTree};
  for (int i = 1; i <= depth; ++i) {
    folder += L"\\d" + std::to_wstring(i);
    folders.push_back(folder);
    AddFile(folder + L"\\free.txt", "gone");
  }
  AddFile(folder + L"\\stuck.txt", "stays");
  AddFile(kTree + L"\\zz.txt", "gone too");
  const FaultId fault = FailDelete(folder + L"\\stuck.txt", ERROR_ACCESS_DENIED);

  EXPECT_TRUE(Remove());

  EXPECT_EQ(FaultsFired(fault), 1) << "deleted once, no retry";
  ExpectFrameworkBoxes(std::vector<DWORD>(static_cast<size_t>(depth) + 1,
                                          ERROR_DIR_NOT_EMPTY));
  std::vector<std::wstring> expected(folders.rbegin(), folders.rend());
  expected.push_back(folder + L"\\stuck.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Paths(), expected) << "everything else is deleted";
  EXPECT_EQ(ReleasedTexts(), depth + 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, UndeletableFileTest, ::testing::Values(0, 1, 2, 3));

TEST_F(RemoveDirectoryTreeTest, CommonFolderIsReportedOnceAfterThoseBelow) {
  AddFile(kTree + L"\\common\\a\\stuck1", "x", FILE_ATTRIBUTE_READONLY);
  AddFile(kTree + L"\\common\\b\\stuck2", "x", FILE_ATTRIBUTE_READONLY);
  AddFile(kTree + L"\\common\\c\\free", "x");

  EXPECT_TRUE(Remove());

  std::vector<std::wstring> reported;
  for (const Call& call : Calls()) {
    if (call.function == "RemoveDirectoryW") reported.push_back(call.argument);
    // A box belongs to the removal recorded last; back() needs at least one entry, which holds
    // because a box follows a failed RemoveDirectoryW.
    if (call.function == "AfxMessageBox") reported.back() += L" reported";
  }
  EXPECT_EQ(reported, (std::vector<std::wstring>{
                          L"\\Stage\\common\\a reported",
                          L"\\Stage\\common\\b reported",
                          L"\\Stage\\common\\c",
                          L"\\Stage\\common reported",
                          L"\\Stage reported",
                      }));
  EXPECT_EQ(CallsOf("DeleteFileW").size(), 3u);
  EXPECT_FALSE(Exists(kTree + L"\\common\\c"));
}

TEST_F(RemoveDirectoryTreeTest, CodeWithoutTextShowsAnEmptyBoxAndReleasesNothing) {
  AddFolder(kTree + L"\\locked");
  AddFolder(kTree + L"\\after");
  FailRemove(kTree + L"\\locked", ERROR_SHARING_VIOLATION);
  DropSystemText(ERROR_SHARING_VIOLATION);

  EXPECT_TRUE(Remove());

  ASSERT_EQ(MessageBoxes().size(), 2u);
  EXPECT_TRUE(MessageBoxes()[0].textWasNull);
  EXPECT_EQ(MessageBoxes()[0].text, L"");
  EXPECT_FALSE(Exists(kTree + L"\\after")) << "the walk goes on";
  EXPECT_EQ(MessageBoxes()[1].text, SystemText(ERROR_DIR_NOT_EMPTY));
  // The first box had no buffer, and LocalFree accepts a null handle, so both boxes go through the
  // same release call. The second box is for \Stage, which still holds the locked folder.
  EXPECT_EQ(Arguments("LocalFree"), (std::vector<std::wstring>{L"none", L"buffer"}));
  EXPECT_EQ(ReleasedTexts(), 1);
}

TEST_F(RemoveDirectoryTreeTest, ReadOnlyFileIsHandedOverUntouched) {
  AddFile(kTree + L"\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);

  EXPECT_TRUE(Remove());

  EXPECT_EQ(Arguments("DeleteFileW"), std::vector<std::wstring>{L"\\Stage\\ro.txt"});
  EXPECT_EQ(Trace({"DeleteFileW", "CopyFileW", "CreateDirectoryW"}).size(), 1u);
  ExpectFrameworkBoxes({ERROR_DIR_NOT_EMPTY});
}

TEST_F(RemoveDirectoryTreeTest, DotsAreSkippedAndFolderBitDecides) {
  SetListing(Listing::Desktop);
  AddFile(kTree + L"\\.profile", "x");
  AddFolder(kTree + L"\\..cache",
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  AddFile(kTree + L"\\..cache\\f", "x");
  AddFile(kTree + L"\\sysfile", "x", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);

  EXPECT_TRUE(Remove());

  EXPECT_TRUE(Paths().empty());
  EXPECT_TRUE(MessageBoxes().empty());
  for (const std::wstring& path : Arguments("DeleteFileW")) {
    EXPECT_NE(path, kTree + L"\\.");
    EXPECT_NE(path, kTree + L"\\..");
  }
  EXPECT_EQ(Arguments("RemoveDirectoryW"),
            (std::vector<std::wstring>{L"\\Stage\\..cache", L"\\Stage"}));
}

TEST_F(RemoveDirectoryTreeTest, FailingNextEntryEndsTheListingThenRemoves) {
  AddFile(kTree + L"\\a", "1");
  AddFile(kTree + L"\\b", "2");
  // The listing breaks off after the first entry, so a is deleted, b is not reached, and the
  // removal of \Stage then fails because b is still in it.
  const FaultId fault = FailFindNext(kTree, 1, ERROR_ACCESS_DENIED);

  EXPECT_TRUE(Remove());

  EXPECT_EQ(FaultsFired(fault), 1);
  EXPECT_FALSE(Exists(kTree + L"\\a"));
  EXPECT_TRUE(Exists(kTree + L"\\b"));
  ExpectFrameworkBoxes({ERROR_DIR_NOT_EMPTY});
}

}  // namespace
