// The tree copy on the test device: what lands where, in which order, and
// how a file that cannot be copied is retried and reported.
#include <algorithm>
#include <string>
#include <vector>

#include "filetree/filetree.h"
#include "platform/posix/run/program.h"
#include "tests/support/test_device_test.h"

namespace {

using namespace test_device;

// Device paths start at a backslash with no drive letter. The tests append names such as
// L"\\a.txt" to these two roots, so neither may end in a backslash.
const std::wstring kSource = L"\\Stage";
const std::wstring kDestination = L"\\App";

// Shared by every suite below, the parameterized ones included, so that all of them run the same
// copy from kSource to kDestination.
class CopyDirectoryTreeTest : public TestDeviceTest {
 protected:
  // Static, because the first test calls it from a lambda that captures nothing and so has no
  // this. The raw BOOL is returned so that tests can compare it with TRUE or FALSE.
  static BOOL Copy() { return CopyDirectoryTree(kSource.c_str(), kDestination.c_str()); }
  // Cuts each wide character down to one char, which is right only for ASCII. The paths staged in
  // these tests keep to that.
  static std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
  }
};

TEST_F(CopyDirectoryTreeTest, LaysTheTreeOverTheDestination) {
  InEachListingStyle([] {
    AddFile(kSource + L"\\a.txt", "new a");
    AddFile(kSource + L"\\sub\\b.txt", "new b");
    AddFile(kSource + L"\\sub\\deeper\\c.txt", "new c");
    // Only a.txt is on both sides, so it shows replacement. The two only-here files have no
    // counterpart in the source and would vanish if the copy cleared folders before filling them.
    AddFile(kDestination + L"\\a.txt", "old a");
    AddFile(kDestination + L"\\only-here.txt", "mine");
    AddFile(kDestination + L"\\sub\\only-here-too.txt", "mine too");

    EXPECT_TRUE(Copy());

    EXPECT_EQ(Content(kDestination + L"\\a.txt"), "new a");
    EXPECT_EQ(Content(kDestination + L"\\sub\\b.txt"), "new b");
    EXPECT_EQ(Content(kDestination + L"\\sub\\deeper\\c.txt"), "new c");
    EXPECT_EQ(Content(kDestination + L"\\only-here.txt"), "mine");
    EXPECT_EQ(Content(kDestination + L"\\sub\\only-here-too.txt"), "mine too");
    EXPECT_EQ(Content(kSource + L"\\sub\\deeper\\c.txt"), "new c") << "source kept";
    EXPECT_TRUE(MessageBoxes().empty());
    // A wait belongs to a failed attempt, so a copy in which nothing fails must not sleep at all.
    EXPECT_TRUE(CallsOf("Sleep").empty());
  });
}

TEST_F(CopyDirectoryTreeTest, WalksDepthFirstCreatingEachFolderBeforeListingIt) {
  AddFile(kSource + L"\\a\\x.txt", "1");
  AddFile(kSource + L"\\a\\y\\z.txt", "2");
  AddFile(kSource + L"\\b.txt", "3");

  EXPECT_TRUE(Copy());

  std::vector<std::wstring> steps;
  // The log holds the device calls in the order they were made. Keeping just these three functions
  // leaves the walk itself, so that other calls do not disturb the comparison.
  for (const Call& call : Calls()) {
    if (call.function == "CreateDirectoryW" || call.function == "FindFirstFileW" ||
        call.function == "CopyFileW") {
      // The function name is narrow and the argument wide, so the name is widened character by
      // character. For CopyFileW the argument already reads "source -> destination".
      steps.push_back(std::wstring(call.function.begin(), call.function.end()) +
                      L" " + call.argument);
    }
  }
  // Folder a is finished, its subfolder y included, before b.txt is copied. Each CreateDirectoryW
  // stands right before the listing of the matching source folder, so a file's destination folder
  // exists by the time the file is copied.
  const std::vector<std::wstring> expected = {
      L"CreateDirectoryW \\App",
      L"FindFirstFileW \\Stage\\*.*",
      L"CreateDirectoryW \\App\\a",
      L"FindFirstFileW \\Stage\\a\\*.*",
      L"CopyFileW \\Stage\\a\\x.txt -> \\App\\a\\x.txt",
      L"CreateDirectoryW \\App\\a\\y",
      L"FindFirstFileW \\Stage\\a\\y\\*.*",
      L"CopyFileW \\Stage\\a\\y\\z.txt -> \\App\\a\\y\\z.txt",
      L"CopyFileW \\Stage\\b.txt -> \\App\\b.txt",
  };
  EXPECT_EQ(steps, expected);
}

TEST_F(CopyDirectoryTreeTest, CreatesMissingDestinationParentsFirst) {
  AddFile(kSource + L"\\f.txt", "x");
  // Neither \One nor \One\Two is staged, so the file can land only if the copy makes the whole
  // chain of parents.
  EXPECT_TRUE(CopyDirectoryTree(kSource.c_str(), L"\\One\\Two\\Three"));
  EXPECT_EQ(Content(L"\\One\\Two\\Three\\f.txt"), "x");
}

// ---- The result -----------------------------------------------------------

struct ResultCase {
  const char* name;
  Listing style;
  bool sourceExists;
  // Read only when sourceExists is true; the missing-source cases leave it false without staging a
  // file.
  bool sourceEmpty;
  DWORD startFault;  // FindFirstFileW of the source fails so; 0: no fault
  BOOL expected;
};
// GoogleTest finds this overload by argument type and prints the case name on failure. Without it
// the struct would be dumped as raw bytes.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class CopyResultTest : public CopyDirectoryTreeTest,
                       public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CopyResultTest, FalseWithoutABoxWhenTheSourceCannotBeListed) {
  const ResultCase c = GetParam();
  SetListing(c.style);
  if (c.sourceExists) AddFolder(kSource);
  if (c.sourceExists && !c.sourceEmpty) AddFile(kSource + L"\\f.txt", "x");
  // -1 stands for "no fault staged", and the check after the copy relies on real ids being zero or
  // more.
  const FaultId fault = c.startFault ? FailFindFirst(kSource, c.startFault) : -1;

  EXPECT_EQ(Copy(), c.expected);

  if (fault >= 0) {
    EXPECT_EQ(FaultsFired(fault), 1);
  }
  EXPECT_TRUE(IsFolder(kDestination)) << "created before the listing";
  EXPECT_TRUE(MessageBoxes().empty());
}

// The two empty cases differ by listing style alone. The device style hands out nothing for an
// empty source, so the listing never starts and the result is FALSE; the desktop style hands out
// the dots, which is enough for TRUE. This holds for the top folder; an empty folder deeper in the
// tree is no failure in either style.
INSTANTIATE_TEST_SUITE_P(
    Sources, CopyResultTest,
    ::testing::Values(
        ResultCase{"Missing", Listing::Device, false, false, 0, FALSE},
        ResultCase{"MissingDesktop", Listing::Desktop, false, false, 0, FALSE},
        ResultCase{"EmptyListsNothing", Listing::Device, true, true, 0, FALSE},
        ResultCase{"EmptyListsDots", Listing::Desktop, true, true, 0, TRUE},
        ResultCase{"Filled", Listing::Device, true, false, 0, TRUE},
        ResultCase{"FilledButUnlistable", Listing::Device, true, false,
                   ERROR_TOO_MANY_OPEN_FILES, FALSE}),
    [](const ::testing::TestParamInfo<ResultCase>& param) {
      return std::string(param.param.name);
    });

// ---- Listings inside the tree ----------------------------------------------

// A folder whose listing cannot be started, or ends with an error other
// than "no more files", is reported once by its source path and fails the
// copy; the rest of the tree is copied all the same. A folder that holds
// nothing is no failure, whether it lists nothing at all or only the dots.

enum class ListingFault { kNone, kStart, kNext };

// The fields fails and uncopied are independent: a listing cut short by ERROR_NO_MORE_FILES leaves
// files uncopied and still counts as a success.
struct ListingCase {
  const char* name;
  Listing style;
  ListingFault fault;
  const wchar_t* folder;  // below kSource; L"" is kSource itself
  // The dots count as entries too, so the same number reaches less far in the desktop style.
  int yielded;            // for kNext: the entries handed out before it fails
  DWORD code;
  bool fails;             // false result and one box for the folder
  // Written relative to the root with a leading backslash, exactly as in the test's own file list,
  // because the two are compared as strings.
  std::vector<std::wstring> uncopied;  // staged files not in the destination
};
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class ListingFaultTest : public CopyDirectoryTreeTest,
                         public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingFaultTest, AFolderNotWhollyListedIsReportedOnceAndTheRestCopied) {
  const ListingCase c = GetParam();
  SetListing(c.style);
  // Listed in name order: in a\b first the folder c, then f1, f2, f3.
  const std::vector<std::wstring> files = {
      L"\\top.txt", L"\\a\\one.txt", L"\\a\\b\\c\\deep.txt", L"\\a\\b\\f1",
      L"\\a\\b\\f2", L"\\a\\b\\f3", L"\\a\\z.txt", L"\\y\\last.txt"};
  // Each file holds its own relative path, so a file copied to the wrong place or under another's
  // name shows up as wrong content.
  for (const std::wstring& file : files) AddFile(kSource + file, Narrow(file));
  AddFolder(kSource + L"\\a\\empty");
  const std::wstring folder = kSource + c.folder;
  FaultId fault = -1;
  if (c.fault == ListingFault::kStart) fault = FailFindFirst(folder, c.code);
  if (c.fault == ListingFault::kNext) fault = FailFindNext(folder, c.yielded, c.code);

  EXPECT_EQ(Copy(), c.fails ? FALSE : TRUE);

  if (fault >= 0) {
    EXPECT_EQ(FaultsFired(fault), 1) << "the listing is not tried again";
  }
  if (c.fails) {
    // ASSERT rather than EXPECT, since the next line indexes the first box and must not run when
    // there is none.
    ASSERT_EQ(MessageBoxes().size(), 1u);
    const MessageBox& box = MessageBoxes()[0];
    EXPECT_EQ(box.function, "MessageBoxW");
    EXPECT_FALSE(box.hasOwner);
    EXPECT_EQ(box.text, host::program::kCopyFailure);
    // The caption is the folder itself, without the \*.* pattern used to list it.
    EXPECT_EQ(box.caption, folder);
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
  } else {
    EXPECT_TRUE(MessageBoxes().empty());
  }
  for (const std::wstring& file : files) {
    // Files outside the faulty folder must arrive even when they come later in the walk, such as
    // \a\z.txt after a failure in \a\b.
    const bool uncopied =
        std::find(c.uncopied.begin(), c.uncopied.end(), file) != c.uncopied.end();
    EXPECT_EQ(Exists(kDestination + file), !uncopied) << Narrow(file);
    if (!uncopied) {
      EXPECT_EQ(Content(kDestination + file), Narrow(file));
    }
    EXPECT_EQ(Content(kSource + file), Narrow(file)) << "source kept";
  }
  EXPECT_TRUE(IsFolder(kDestination + c.folder)) << "created before its listing";
  EXPECT_TRUE(IsFolder(kDestination + L"\\a\\empty"));
  // Retries with a wait are for files; a failed listing is reported without one.
  EXPECT_TRUE(CallsOf("Sleep").empty());
}

// Everything below \a\b, the nested deep.txt included: if that folder yields no real entry, its
// subfolder c is never entered.
const std::vector<std::wstring> kAllOfB = {L"\\a\\b\\c\\deep.txt", L"\\a\\b\\f1",
                                           L"\\a\\b\\f2", L"\\a\\b\\f3"};

// With two entries yielded in \a\b, the device style hands out c and f1, so deep.txt and f1 are
// copied and f2 and f3 are not. In the desktop style the two are the dots, and nothing of \a\b is
// copied. In the top folder the two are a and top.txt, which leaves out only \y\last.txt. At the
// start of a listing, ERROR_FILE_NOT_FOUND means an empty folder, while ERROR_PATH_NOT_FOUND is a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListingFaultTest,
    ::testing::Values(
        ListingCase{"EmptyFolderListsNothing", Listing::Device, ListingFault::kNone, L"", 0, 0,
                    false, {}},
        ListingCase{"EmptyFolderListsTheDots", Listing::Desktop, ListingFault::kNone, L"", 0, 0,
                    false, {}},
        ListingCase{"EmptyFolderListsNoMatch", Listing::Device, ListingFault::kStart,
                    L"\\a\\empty", 0, ERROR_FILE_NOT_FOUND, false, {}},
        ListingCase{"StartFailsAtDepth2", Listing::Device, ListingFault::kStart, L"\\a\\b",
                    0, ERROR_TOO_MANY_OPEN_FILES, true, kAllOfB},
        ListingCase{"StartFailsAtDepth2Desktop", Listing::Desktop, ListingFault::kStart,
                    L"\\a\\b", 0, ERROR_ACCESS_DENIED, true, kAllOfB},
        ListingCase{"StartFindsNoPathAtDepth2", Listing::Device, ListingFault::kStart,
                    L"\\a\\b", 0, ERROR_PATH_NOT_FOUND, true, kAllOfB},
        ListingCase{"StartFailsAtDepth3", Listing::Device, ListingFault::kStart,
                    L"\\a\\b\\c", 0, ERROR_NOT_ENOUGH_MEMORY, true,
                    {L"\\a\\b\\c\\deep.txt"}},
        ListingCase{"NextFailsAfterSecondEntry", Listing::Device, ListingFault::kNext,
                    L"\\a\\b", 2, ERROR_READ_FAULT, true, {L"\\a\\b\\f2", L"\\a\\b\\f3"}},
        ListingCase{"NextFailsAfterTheDots", Listing::Desktop, ListingFault::kNext,
                    L"\\a\\b", 2, ERROR_READ_FAULT, true, kAllOfB},
        ListingCase{"NextFailsInTheTopFolder", Listing::Device, ListingFault::kNext, L"", 2,
                    ERROR_ACCESS_DENIED, true, {L"\\y\\last.txt"}},
        ListingCase{"NextEndsWithNoMoreFiles", Listing::Device, ListingFault::kNext,
                    L"\\a\\b", 2, ERROR_NO_MORE_FILES, false, {L"\\a\\b\\f2", L"\\a\\b\\f3"}}),
    [](const ::testing::TestParamInfo<ListingCase>& param) {
      return std::string(param.param.name);
    });

// ---- Retries --------------------------------------------------------------

struct RetryCase {
  // How many attempts fail before one succeeds.
  int failures;   // kAlways: the file never copies
};

class CopyRetryTest : public CopyDirectoryTreeTest,
                      public ::testing::WithParamInterface<RetryCase> {};

TEST_P(CopyRetryTest, RetriesEvery200msUpTo50TimesThenReports) {
  const int failures = GetParam().failures;
  const bool never = failures == kAlways;
  AddFile(kSource + L"\\a.dll", "new");
  // Comes after a.dll in the walk, so its arrival shows that a failure does not end the copy.
  AddFile(kSource + L"\\b.dll", "new b");
  AddFile(kDestination + L"\\a.dll", "old");
  const FaultId fault = FailCopy(kSource + L"\\a.dll", failures, ERROR_SHARING_VIOLATION);

  const BOOL result = Copy();

  // One first attempt plus at most 50 retries makes 51. A file that fails 50 times is therefore
  // still copied, by the very last attempt.
  const int attempts = never ? 51 : failures + 1;
  EXPECT_EQ(FaultsFired(fault), never ? 51 : failures);
  // The one extra call is the copy of b.dll, which succeeds at once.
  EXPECT_EQ(Arguments("CopyFileW").size(), static_cast<size_t>(attempts + 1));
  const std::vector<Call> sleeps = CallsOf("Sleep");
  // Waits fall only between attempts: 3 attempts take 2 sleeps, and a first-time success takes
  // none.
  EXPECT_EQ(sleeps.size(), static_cast<size_t>(attempts - 1));
  for (const Call& sleep : sleeps) EXPECT_EQ(sleep.argument, L"200");
  // Attempt and sleep alternate, the attempts first and last.
  const std::vector<std::string> trace = Trace({"CopyFileW", "Sleep", "MessageBoxW"});
  for (int i = 0; i + 1 < 2 * attempts - 1; ++i) {
    EXPECT_EQ(trace[static_cast<size_t>(i)], i % 2 == 0 ? "CopyFileW" : "Sleep");
  }

  if (never) {
    EXPECT_FALSE(result) << "a file left uncopied fails the copy";
    ASSERT_EQ(MessageBoxes().size(), 1u);
    const MessageBox& box = MessageBoxes()[0];
    EXPECT_EQ(box.function, "MessageBoxW");
    EXPECT_FALSE(box.hasOwner);
    EXPECT_EQ(box.text, host::program::kCopyFailure);
    EXPECT_EQ(box.caption, kSource + L"\\a.dll");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
    // 50 waits of 200 ms make 10000 on the model's clock. A further wait after attempt 51 would
    // show here as 10200.
    EXPECT_EQ(box.time, 50u * 200u) << "shown at once after the last attempt";
    EXPECT_EQ(Content(kDestination + L"\\a.dll"), "old");
  } else {
    EXPECT_TRUE(result);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(Content(kDestination + L"\\a.dll"), "new");
  }
  EXPECT_EQ(Content(kDestination + L"\\b.dll"), "new b") << "the walk goes on";
}

// 49 and 50 sit at the edge of the retry limit: they need 50 and 51 attempts, and both must end in
// a copied file without a box.
INSTANTIATE_TEST_SUITE_P(Failures, CopyRetryTest,
                         ::testing::Values(RetryCase{0}, RetryCase{1},
                                           RetryCase{2}, RetryCase{49},
                                           RetryCase{50}, RetryCase{kAlways}),
                         [](const ::testing::TestParamInfo<RetryCase>& param) {
                           // kAlways is a marker and not a count, so it gets a name of its own.
                           return param.param.failures == kAlways
                                      ? std::string("Never")
                                      : "FailsTimes" + std::to_string(param.param.failures);
                         });

TEST_F(CopyDirectoryTreeTest, EveryUncopiedFileIsReportedByItsOwnSourcePath) {
  AddFile(kSource + L"\\a.dll", "1");
  AddFile(kSource + L"\\sub\\deep\\b.dll", "2");
  AddFile(kSource + L"\\sub\\deep\\c.dll", "3");
  AddFile(kSource + L"\\z.dll", "4");
  // Another error code than in the retry test above, with the same 51 attempts: the retry does not
  // depend on a sharing violation.
  FailCopy(kSource + L"\\a.dll", kAlways, ERROR_ACCESS_DENIED);
  FailCopy(kSource + L"\\sub\\deep\\b.dll", kAlways, ERROR_ACCESS_DENIED);

  EXPECT_FALSE(Copy()) << "a nested uncopied file fails the outermost copy";

  ASSERT_EQ(MessageBoxes().size(), 2u);
  EXPECT_EQ(MessageBoxes()[0].caption, kSource + L"\\a.dll");
  EXPECT_EQ(MessageBoxes()[0].time, 10000u);
  EXPECT_EQ(MessageBoxes()[1].caption, kSource + L"\\sub\\deep\\b.dll");
  // The clock runs on across files: 10000 for a.dll, then another 10000 for b.dll. Each file has
  // its full set of retries, whatever earlier files used up.
  EXPECT_EQ(MessageBoxes()[1].time, 20000u) << "after its own 51 attempts";
  // c.dll follows the failed b.dll in the same folder, and z.dll follows in the top folder, so the
  // walk goes on at both levels.
  EXPECT_EQ(Content(kDestination + L"\\sub\\deep\\c.dll"), "3");
  EXPECT_EQ(Content(kDestination + L"\\z.dll"), "4");
}

TEST_F(CopyDirectoryTreeTest, ReadOnlyDestinationCannotBeReplaced) {
  AddFile(kSource + L"\\a.txt", "new");
  AddFile(kDestination + L"\\a.txt", "old", FILE_ATTRIBUTE_READONLY);

  EXPECT_FALSE(Copy());

  // The copy does not clear the read-only attribute; it spends all its attempts and leaves the old
  // file as it was.
  EXPECT_EQ(Arguments("CopyFileW").size(), 51u);
  EXPECT_EQ(Content(kDestination + L"\\a.txt"), "old");
}

// A staged file that another program holds: shared for reading (a running
// program's file) it is copied; shared with no one it cannot be read, is
// tried again, and is copied once let go or reported after its attempts.
TEST_F(CopyDirectoryTreeTest, AStagedFileHeldWithoutSharingIsCopiedOnlyOnceLetGo) {
  struct Case {
    Sharing sharing;
    // The time on the model's clock at which the file is let go.
    uint64_t until;
    BOOL copied;
    size_t attempts;
  };
  // With the file held until 1000, the attempts at 0, 200, 400, 600 and 800 fail and the sixth, at
  // 1000, succeeds. So the hold is already over at the very time it names.
  for (const Case& c : {Case{Sharing::kRead, kForever, TRUE, 1},
                        Case{Sharing::kNone, 1000, TRUE, 6},
                        Case{Sharing::kNone, kForever, FALSE, 51}}) {
    // The counts below are taken over the whole call log, so each case has to begin with an empty
    // one.
    Reset();
    AddFile(kSource + L"\\data.bin", "new");
    AddFile(kDestination + L"\\data.bin", "old");
    const FaultId held = HoldFile(kSource + L"\\data.bin", c.until, c.sharing);

    EXPECT_EQ(Copy(), c.copied);

    EXPECT_EQ(Arguments("CopyFileW").size(), c.attempts);
    // Each failed attempt fires the hold once. When the file is copied the last attempt did not
    // fail, so it is taken off: 6 attempts give 5, and the shared file gives 0.
    EXPECT_EQ(FaultsFired(held), static_cast<int>(c.attempts) - (c.copied ? 1 : 0));
    EXPECT_EQ(Content(kDestination + L"\\data.bin"), c.copied ? "new" : "old");
    EXPECT_EQ(MessageBoxes().size(), c.copied ? 0u : 1u);
  }
}

// ---- Entries --------------------------------------------------------------

TEST_F(CopyDirectoryTreeTest, SkipsDotsButNotDotNames) {
  // The desktop style is needed because it lists the "." and ".." entries that the copy has to
  // skip.
  SetListing(Listing::Desktop);
  AddFile(kSource + L"\\.config", "dot file");
  // Begins with both dots, so a test of only the first one or two characters would wrongly skip
  // it. The whole name has to match.
  AddFile(kSource + L"\\..data", "two dots");
  AddFile(kSource + L"\\.hidden\\f", "in a dot folder");

  EXPECT_TRUE(Copy());

  EXPECT_EQ(Content(kDestination + L"\\.config"), "dot file");
  EXPECT_EQ(Content(kDestination + L"\\..data"), "two dots");
  EXPECT_EQ(Content(kDestination + L"\\.hidden\\f"), "in a dot folder");
  // One argument holds both source and destination, so each search covers the two paths at once.
  for (const std::wstring& argument : Arguments("CopyFileW")) {
    EXPECT_EQ(argument.find(L"\\.\\"), std::wstring::npos) << argument;
    EXPECT_EQ(argument.find(L"\\..\\"), std::wstring::npos) << argument;
  }
  // Entering the "." entry would list \Stage\.\*.* and walk the same folder again.
  for (const std::wstring& argument : Arguments("FindFirstFileW")) {
    EXPECT_EQ(argument.find(L"\\.\\*"), std::wstring::npos) << argument;
  }
}

TEST_F(CopyDirectoryTreeTest, OnlyTheFolderBitMakesAFolder) {
  // The folder bit comes with three others here, so it has to be tested with a mask; comparing the
  // whole attribute value would take sys for a file.
  AddFolder(kSource + L"\\sys",
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  AddFile(kSource + L"\\sys\\f", "in");
  // No extension and several attribute bits, but not the folder bit: neither the name nor a
  // nonzero attribute value may turn it into a folder.
  AddFile(kSource + L"\\odd", "file",
          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);

  EXPECT_TRUE(Copy());

  EXPECT_EQ(Content(kDestination + L"\\sys\\f"), "in");
  EXPECT_EQ(Content(kDestination + L"\\odd"), "file");
}

}  // namespace
