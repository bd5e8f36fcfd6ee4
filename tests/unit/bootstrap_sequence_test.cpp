// The whole run on the test device: the wait for the application, the close
// request, the update decision, the launch and its messages.
#include <cwctype>
#include <string>
#include <vector>

#include "tests/support/test_device_test.h"

// Calls the program's entry point directly, as an ordinary function, on a device prepared by each
// test, then judges the run by what the device recorded: calls with their arguments and times,
// message boxes, launches and the files left behind. The fixture supplies a fresh device with an
// installed executable; a test adds a running application, staged files or a fault before it
// starts the run. Time is the device's own clock, so exact milliseconds can be expected.
// Parameterized suites repeat one check over boundary cases.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

namespace {

using namespace test_device;

const std::wstring kInstallation = L"\\Program Files\\Corvantix";
// Built from kInstallation, which therefore has to stay defined above: globals of one file are
// initialized in the order they are written.
const std::wstring kStaging = kInstallation + L"\\UpdateTmp";
const std::wstring kExecutable = kInstallation + L"\\Corvantix.exe";
const std::wstring kGiveUpText = L"Corvantix will not exit - Cannot update files.";
const std::wstring kLaunchCaption = L"Error attempting to Bootstrap Corvantix";

int RunBootstrap() {
  // WinMain takes a writable LPWSTR, so the empty command line is an array and not a literal.
  WCHAR commandLine[] = L"";
  return WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
}

class BootstrapSequenceTest : public TestDeviceTest {
 protected:
  void SetUp() override {
    // The base resets the device, so the executable can only be added afterwards.
    TestDeviceTest::SetUp();
    AddFile(kExecutable, "version 1");
  }

  // The application holds its executable until the given probe (1-based)
  // finds it released: probe k is made after k - 1 sleeps of 500 ms.
  static void ReleaseAtProbe(int probe, bool hasWindow = true) {
    Application application;
    // Probe 1 gives 0, not held at all; probe 6 gives 2500 and probe 42 gives 20500, the exact
    // time of that probe.
    application.holdUntil = 500u * static_cast<uint64_t>(probe - 1);
    application.hasWindow = hasWindow;
    RunApplication(application);
  }

  static std::vector<uint64_t> TimesOf(const std::string& function) {
    std::vector<uint64_t> times;
    for (const Call& call : CallsOf(function)) times.push_back(call.time);
    return times;
  }
};

// ---- The wait -------------------------------------------------------------

struct WaitCase {
  int releasedAtProbe;
  bool closeRequest;  // whether the run reaches retry pass 5
  bool posted;        // whether the window is still there then
};

class WaitTimelineTest : public BootstrapSequenceTest,
                         public ::testing::WithParamInterface<WaitCase> {};

// The application here ignores the close request and leaves only at its set time, so the number of
// probes follows from the case alone.
TEST_P(WaitTimelineTest, ProbesEvery500msAndAsksToCloseOnceAtPassFive) {
  const WaitCase c = GetParam();
  ReleaseAtProbe(c.releasedAtProbe);

  EXPECT_EQ(RunBootstrap(), 0);

  const std::vector<uint64_t> probes = TimesOf("_wfopen");
  // Asserted, not just expected: a wrong count would make the timeline below meaningless.
  ASSERT_EQ(probes.size(), static_cast<size_t>(c.releasedAtProbe));
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i], 500u * i) << "probe " << i + 1;
  }
  for (const std::wstring& argument : Arguments("_wfopen")) {
    // Mode "ab" asks for write access, which a running executable refuses, and unlike "wb" it does
    // not empty the file once the open succeeds.
    EXPECT_EQ(argument, kExecutable + L" ab");
  }
  const std::vector<Call> sleeps = CallsOf("Sleep");
  // A sleep follows each failed probe only, so release at probe 7 means six sleeps, or 3,000 ms.
  EXPECT_EQ(sleeps.size(), static_cast<size_t>(c.releasedAtProbe - 1));
  for (const Call& sleep : sleeps) EXPECT_EQ(sleep.argument, L"500");
  // Failed probes give no stream, which leaves exactly one to close.
  EXPECT_EQ(CallsOf("fclose").size(), 1u) << "the released probe is closed";

  if (c.closeRequest) {
    // Five failed probes at 0 to 2,000 ms and five sleeps lead to 2,500 ms; the request comes
    // there, ahead of probe 6.
    EXPECT_EQ(TimesOf("FindWindowW"), std::vector<uint64_t>{2500});
    EXPECT_EQ(Arguments("FindWindowW"), std::vector<std::wstring>{L"Corvantix"});
    if (c.posted) {
      EXPECT_EQ(TimesOf("PostMessageW"), std::vector<uint64_t>{2500});
      // The message and its two parameters: 16 is WM_CLOSE, which asks the window to close and
      // does not force it.
      EXPECT_EQ(Arguments("PostMessageW"), std::vector<std::wstring>{L"16 0 0"});
    } else {
      // Released at probe 6 means gone at 2,500 ms, the very time of the request: the window is
      // looked for, not found, and nothing is posted.
      EXPECT_TRUE(CallsOf("PostMessageW").empty());
    }
  } else {
    EXPECT_TRUE(CallsOf("FindWindowW").empty());
    EXPECT_TRUE(CallsOf("PostMessageW").empty());
  }
  EXPECT_TRUE(MessageBoxes().empty());
  // The probe's stream has to be closed before the update and the launch, or the program itself
  // would still hold the executable open.
  EXPECT_EQ(Trace({"fclose", "GetFileAttributesW", "ShellExecuteExW"}),
            (std::vector<std::string>{"fclose", "GetFileAttributesW",
                                      "ShellExecuteExW"}));
}

// The cases sit on the edges: 5 is the last release without a request, 6 the first with one but
// with the window already gone, 7 the first with a message posted, and 42 the last probe that can
// still succeed.
INSTANTIATE_TEST_SUITE_P(
    Probes, WaitTimelineTest,
    ::testing::Values(WaitCase{1, false, false}, WaitCase{2, false, false},
                      WaitCase{3, false, false}, WaitCase{4, false, false},
                      WaitCase{5, false, false}, WaitCase{6, true, false},
                      WaitCase{7, true, true}, WaitCase{42, true, true}),
    [](const ::testing::TestParamInfo<WaitCase>& param) {
      // GoogleTest accepts only letters, digits and underscores here and needs each name once; the
      // probe number gives both, as in "Probe42".
      return "Probe" + std::to_string(param.param.releasedAtProbe);
    });

// No application is started, so nothing holds the executable.
TEST_F(BootstrapSequenceTest, FirstProbeSuccessGoesStraightToTheUpdate) {
  EXPECT_EQ(RunBootstrap(), 0);
  EXPECT_EQ(Trace({"_wfopen", "fclose", "Sleep", "FindWindowW",
                   "GetFileAttributesW"}),
            (std::vector<std::string>{"_wfopen", "fclose",
                                      "GetFileAttributesW"}));
  EXPECT_EQ(Content(kExecutable), "version 1") << "the probe writes nothing";
}

TEST_F(BootstrapSequenceTest, NeverReleasedGivesUpAfter42ProbesAnd21Seconds) {
  // A default Application has a window, keeps its executable for the whole run and does not react
  // to the close request.
  RunApplication(Application());
  // Something to copy, so that an update made in spite of giving up would be noticed.
  AddFile(kStaging + L"\\new.dll", "v2");

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(CallsOf("_wfopen").size(), 42u);
  // As many sleeps as probes, unlike a wait that succeeds: probe 42 fails at 20,500 ms and one
  // more sleep brings the clock to 42 x 500 = 21,000.
  EXPECT_EQ(CallsOf("Sleep").size(), 42u);
  EXPECT_EQ(Now(), 21000u);
  EXPECT_EQ(TimesOf("FindWindowW"), std::vector<uint64_t>{2500});
  EXPECT_EQ(CallsOf("PostMessageW").size(), 1u);
  ASSERT_EQ(MessageBoxes().size(), 1u);
  const MessageBox& box = MessageBoxes()[0];
  EXPECT_EQ(box.function, "MessageBoxW");
  EXPECT_FALSE(box.hasOwner);
  EXPECT_EQ(box.text, kGiveUpText);
  EXPECT_EQ(box.caption, L"Error");
  EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(box.time, 21000u) << "right after the 42nd sleep, no probe between";
  EXPECT_EQ(Calls().back().function, "MessageBoxW") << "nothing after the box";
  EXPECT_TRUE(Launches().empty());
  EXPECT_EQ(Content(kStaging + L"\\new.dll"), "v2") << "staging untouched";
  // No probe got a stream, so there was none to close.
  EXPECT_EQ(CallsOf("fclose").size(), 0u);
}

TEST_F(BootstrapSequenceTest, ReleasedJustAfterProbe42StillGivesUp) {
  Application application;
  // One millisecond after the last probe at 20,500 ms. The executable is free during the final
  // sleep, but no probe looks again.
  application.holdUntil = 20500 + 1;
  RunApplication(application);

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(CallsOf("_wfopen").size(), 42u);
  ASSERT_EQ(MessageBoxes().size(), 1u);
  EXPECT_EQ(MessageBoxes()[0].text, kGiveUpText);
}

TEST_F(BootstrapSequenceTest, CloseRequestEndsTheWaitWhenTheWindowCloses) {
  Application application;
  // Asked at 2,500 ms, the application is gone at 2,800, between probe 6 and probe 7.
  application.exitAfterClose = 300;
  RunApplication(application);

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(CloseReceivedAt(), 2500u);
  // Probe 6 comes right after the request and still fails; probe 7 at
  // 3,000 ms finds the executable released.
  EXPECT_EQ(CallsOf("_wfopen").size(), 7u);
  // One search, one message and seven probes make nine.
  EXPECT_EQ(Trace({"FindWindowW", "PostMessageW", "_wfopen"}).size(), 9u);
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(BootstrapSequenceTest, ApplicationClosingAtOnceIsFoundReleasedByProbe6) {
  Application application;
  // The application lets go at the moment of the request, so the probe that follows without a
  // sleep already succeeds.
  application.exitAfterClose = 0;
  RunApplication(application);

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(Trace({"Sleep", "FindWindowW", "PostMessageW", "_wfopen"}),
            (std::vector<std::string>{"_wfopen", "Sleep", "_wfopen", "Sleep",
                                      "_wfopen", "Sleep", "_wfopen", "Sleep",
                                      "_wfopen", "Sleep", "FindWindowW",
                                      "PostMessageW", "_wfopen"}));
  // Five sleeps and no sixth: the request itself costs no time.
  EXPECT_EQ(Now(), 2500u);
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(BootstrapSequenceTest, CloseRequestIsNeverRepeated) {
  // Without a window the search finds nothing, and even then it is not tried again in a later
  // pass.
  for (bool hasWindow : {true, false}) {
    // Each round needs an empty device, which also drops the executable from SetUp; hence the
    // AddFile after it.
    Reset();
    AddFile(kExecutable, "version 1");
    Application application;
    application.hasWindow = hasWindow;
    RunApplication(application);

    EXPECT_EQ(RunBootstrap(), 0);

    EXPECT_EQ(CallsOf("FindWindowW").size(), 1u) << "window " << hasWindow;
    EXPECT_EQ(CallsOf("PostMessageW").size(), hasWindow ? 1u : 0u);
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0].text, kGiveUpText);
  }
}

TEST_F(BootstrapSequenceTest, MissingExecutableIsCreatedEmptyByTheProbe) {
  // Removes the executable that SetUp added, leaving just the folder.
  Reset();
  AddFolder(kInstallation);

  EXPECT_EQ(RunBootstrap(), 0);

  // Needed beside the content check, because Content gives an empty string for a path that does
  // not exist as well.
  EXPECT_TRUE(Exists(kExecutable));
  EXPECT_EQ(Content(kExecutable), "");
  // Opening for append creates a missing file, so the first probe succeeds and there is no wait.
  EXPECT_TRUE(CallsOf("Sleep").empty());
  ASSERT_EQ(Launches().size(), 1u);
  // The launch does not look at the file's content: the empty file is started like any other.
  EXPECT_EQ(Launches()[0].file, kExecutable);
}

// ---- The update decision -------------------------------------------------

TEST_F(BootstrapSequenceTest, NoStagingFolderMeansNoUpdate) {
  AddFile(kInstallation + L"\\app.dll", "v1");

  EXPECT_EQ(RunBootstrap(), 0);

  // One attribute query decides whether there is an update; nothing is listed, created or removed
  // when it finds no staging folder.
  EXPECT_EQ(Arguments("GetFileAttributesW"), std::vector<std::wstring>{kStaging});
  EXPECT_TRUE(CallsOf("CreateDirectoryW").empty());
  EXPECT_TRUE(CallsOf("FindFirstFileW").empty());
  EXPECT_TRUE(CallsOf("RemoveDirectoryW").empty());
  EXPECT_EQ(Launches().size(), 1u);
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(BootstrapSequenceTest, StagedTreeIsCopiedThenRemoved) {
  AddFile(kInstallation + L"\\app.dll", "v1");
  AddFile(kInstallation + L"\\extra.txt", "kept");
  AddFile(kStaging + L"\\app.dll", "v2");
  // Two folders that the installation lacks, so the copy has to create them on its way down.
  AddFile(kStaging + L"\\data\\maps\\city.map", "v2 map");

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(Content(kInstallation + L"\\app.dll"), "v2");
  // The staged tree is laid over the installation: files it does not contain stay as they are.
  EXPECT_EQ(Content(kInstallation + L"\\extra.txt"), "kept");
  EXPECT_EQ(Content(kInstallation + L"\\data\\maps\\city.map"), "v2 map");
  EXPECT_FALSE(Exists(kStaging));
  EXPECT_TRUE(MessageBoxes().empty());
  // The copy starts with the installation folder and lists the staging
  // folder; the removal comes after, and the launch last.
  EXPECT_EQ(Arguments("CreateDirectoryW").front(), kInstallation);
  EXPECT_EQ(Arguments("FindFirstFileW").front(), kStaging + L"\\*.*");
  // Windows removes only empty folders, so those inside go first and the staging folder itself is
  // last.
  EXPECT_EQ(Arguments("RemoveDirectoryW").back(), kStaging);
  EXPECT_EQ(Calls().back().function, "ShellExecuteExW");
}

// The decision asks only whether the path exists, not whether it is a folder. The listing then
// fails, which keeps the file and does not stop the launch.
TEST_F(BootstrapSequenceTest, FileAtTheStagingPathCountsAsPresent) {
  AddFile(kStaging, "not a folder");

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(Arguments("FindFirstFileW"),
            std::vector<std::wstring>{kStaging + L"\\*.*"});
  EXPECT_TRUE(CallsOf("RemoveDirectoryW").empty()) << "the copy returned false";
  EXPECT_EQ(Content(kStaging), "not a folder");
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(BootstrapSequenceTest, UnlistableStagingFolderIsKept) {
  AddFolder(kStaging);  // empty: lists no entry at all on the device

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_TRUE(IsFolder(kStaging));
  // A listing that gives nothing counts as a failed copy and not as an empty update, so there is
  // no removal.
  EXPECT_TRUE(CallsOf("RemoveDirectoryW").empty());
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(BootstrapSequenceTest, StagingTreeStaysWhenAFileCouldNotBeCopied) {
  AddFile(kInstallation + L"\\locked.dll", "v1");
  AddFile(kStaging + L"\\locked.dll", "v2");
  AddFile(kStaging + L"\\free.dll", "v2");
  // The fault is tied to the source path, so free.dll beside it copies normally.
  const FaultId fault = FailCopy(kStaging + L"\\locked.dll", kAlways,
                                 ERROR_SHARING_VIOLATION);

  EXPECT_EQ(RunBootstrap(), 0);

  // All attempts on this one file, refused each time, before the program gives up on it.
  EXPECT_EQ(FaultsFired(fault), 51);
  // One box for the file and not one for each refused attempt.
  ASSERT_EQ(MessageBoxes().size(), 1u);
  EXPECT_EQ(MessageBoxes()[0].text, L"Error copying");
  // The failure does not end the copy: the other staged file still arrives, while the whole
  // staging tree is kept.
  EXPECT_EQ(Content(kInstallation + L"\\free.dll"), "v2");
  EXPECT_EQ(Content(kStaging + L"\\locked.dll"), "v2") << "not lost";
  EXPECT_TRUE(CallsOf("RemoveDirectoryW").empty());
  EXPECT_EQ(Launches().size(), 1u);
}

// A staged folder whose listing cannot be started or ends with an error
// keeps the staging tree, as a file that cannot be copied does: one box,
// the rest of the update made.
struct UnlistedCase {
  const char* name;
  bool atStart;  // FindFirstFileW fails; otherwise FindNextFileW after two entries
  DWORD code;
};
// GoogleTest finds this through the argument's type and prints the name in place of the struct's
// raw bytes, so it must stay in the struct's namespace.
void PrintTo(const UnlistedCase& c, std::ostream* out) { *out << c.name; }

class UnlistedFolderTest : public BootstrapSequenceTest,
                           public ::testing::WithParamInterface<UnlistedCase> {};

TEST_P(UnlistedFolderTest, KeepsTheStagingTree) {
  const UnlistedCase c = GetParam();
  // Two levels below the staging folder, so the failure has to be carried up through maps to the
  // top for the removal to be called off.
  const std::wstring folder = kStaging + L"\\maps\\eu";
  AddFile(kStaging + L"\\app.dll", "v2");
  AddFile(folder + L"\\a.map", "a");
  AddFile(folder + L"\\b.map", "b");
  AddFile(folder + L"\\c.map", "c");
  AddFile(kStaging + L"\\maps\\world.map", "world");
  const FaultId fault = c.atStart ? FailFindFirst(folder, c.code)
                                  : FailFindNext(folder, 2, c.code);

  EXPECT_EQ(RunBootstrap(), 0);

  // A listing that fails is not tried again, unlike a file copy.
  EXPECT_EQ(FaultsFired(fault), 1);
  ASSERT_EQ(MessageBoxes().size(), 1u);
  EXPECT_EQ(MessageBoxes()[0].function, "MessageBoxW");
  EXPECT_EQ(MessageBoxes()[0].text, L"Error copying");
  // The caption names the folder that could not be listed, not the staging folder at the top.
  EXPECT_EQ(MessageBoxes()[0].caption, folder);
  EXPECT_EQ(Content(kInstallation + L"\\app.dll"), "v2");
  EXPECT_EQ(Content(kInstallation + L"\\maps\\world.map"), "world");
  // In both cases the copy does not get as far as c.map: the listing never starts or breaks off
  // after two entries.
  EXPECT_FALSE(Exists(kInstallation + L"\\maps\\eu\\c.map"));
  for (const char* name : {"a", "b", "c"}) {
    // Each file holds its own name as content. The range name to name + 1 widens exactly one
    // character, so these names must stay one letter long.
    EXPECT_EQ(Content(folder + L"\\" + std::wstring(name, name + 1) + L".map"), name)
        << "not lost";
  }
  EXPECT_TRUE(CallsOf("RemoveDirectoryW").empty());
  // Nothing is deleted from the staging tree, not even app.dll, which was copied without trouble.
  EXPECT_TRUE(CallsOf("DeleteFileW").empty());
  EXPECT_EQ(Launches().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, UnlistedFolderTest,
    ::testing::Values(UnlistedCase{"StartFails", true, ERROR_TOO_MANY_OPEN_FILES},
                      UnlistedCase{"NextFails", false, ERROR_READ_FAULT}),
    [](const ::testing::TestParamInfo<UnlistedCase>& param) {
      return std::string(param.param.name);
    });

// The copy never writes into the staging tree: a staged folder whose
// destination is the staging folder (names compare without regard to case)
// is left to the removal, without a box. The same name deeper down, or a
// longer name, is an ordinary folder.
struct StagedFolderCase {
  const char* name;
  const wchar_t* folder;  // below the staging folder
  bool copied;            // to the same place below the installation
};
void PrintTo(const StagedFolderCase& c, std::ostream* out) { *out << c.name; }

class StagedFolderTest : public BootstrapSequenceTest,
                         public ::testing::WithParamInterface<StagedFolderCase> {
 protected:
  // Folds one character at a time, which is enough for the plain ASCII names of these cases. Both
  // sides of a comparison must go through it.
  static std::wstring Folded(std::wstring path) {
    for (wchar_t& ch : path) ch = static_cast<wchar_t>(towlower(ch));
    return path;
  }
};

TEST_P(StagedFolderTest, OnlyTheStagingFoldersNameIsNotCopied) {
  const StagedFolderCase c = GetParam();
  AddFile(kStaging + L"\\app.dll", "v2");
  // One file directly in the folder and one a level deeper, so that skipping the folder has to
  // cover all that is below it.
  AddFile(kStaging + L"\\" + c.folder + L"\\s\\big", "inner");
  AddFile(kStaging + L"\\" + c.folder + L"\\top.txt", "top");

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_EQ(Content(kInstallation + L"\\app.dll"), "v2");
  const std::wstring target = kInstallation + L"\\" + c.folder;
  // For a name that is not copied the target is the staging folder itself, gone by now, so its
  // files read as empty.
  EXPECT_EQ(Content(target + L"\\s\\big"), c.copied ? "inner" : "");
  EXPECT_EQ(Content(target + L"\\top.txt"), c.copied ? "top" : "");
  // Nothing created or written at the staging folder or below it.
  const std::wstring staging = Folded(kStaging);
  for (const Call& call : Calls()) {
    std::wstring written = call.argument;
    if (call.function == "CopyFileW") {
      // The device records a copy as "source -> destination"; the separator is four characters
      // long, so the destination starts 4 after it.
      written = written.substr(written.find(L" -> ") + 4);
    } else if (call.function != "CreateDirectoryW") {
      continue;
    }
    written = Folded(written);
    // Compares one character beyond the staging path, the backslash included. "...\UpdateTmp\s" is
    // then below it, while "...\UpdateTmp2" is not, although it begins with the same letters.
    EXPECT_TRUE(written != staging && written.compare(0, staging.size() + 1, staging + L"\\") != 0)
        << std::string(call.argument.begin(), call.argument.end());
  }
  EXPECT_FALSE(Exists(kStaging)) << "the staging tree is removed as a whole";
  EXPECT_EQ(Launches().size(), 1u);
}

// The longer and the shorter name would expose a comparison by prefix, the deeper one a comparison
// of the last component alone, and the two spellings one that minds case.
INSTANTIATE_TEST_SUITE_P(
    Names, StagedFolderTest,
    ::testing::Values(StagedFolderCase{"StagingName", L"UpdateTmp", false},
                      StagedFolderCase{"StagingNameLowerCase", L"updatetmp", false},
                      StagedFolderCase{"StagingNameUpperCase", L"UPDATETMP", false},
                      StagedFolderCase{"LongerName", L"UpdateTmp2", true},
                      StagedFolderCase{"ShorterName", L"UpdateTm", true},
                      StagedFolderCase{"SameNameDeeper", L"sub\\UpdateTmp", true}),
    [](const ::testing::TestParamInfo<StagedFolderCase>& param) {
      return std::string(param.param.name);
    });

// A staged file of that name is left alone in the same way: its
// destination is the staging folder itself, which it could never replace.
class StagedFileTest : public StagedFolderTest {};

TEST_P(StagedFileTest, OnlyTheStagingFoldersNameIsNotCopied) {
  const StagedFolderCase c = GetParam();
  AddFile(kStaging + L"\\app.dll", "v2");
  // The name now belongs to a file; for "sub\UpdateTmp" the file lies in an ordinary staged
  // folder.
  AddFile(kStaging + L"\\" + c.folder, "a file");

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_EQ(Content(kInstallation + L"\\app.dll"), "v2");
  const std::wstring target = kInstallation + L"\\" + c.folder;
  EXPECT_EQ(Content(target), c.copied ? "a file" : "");
  const std::wstring staging = Folded(kStaging);
  int copies = 0;
  for (const Call& call : Calls()) {
    if (call.function != "CopyFileW") continue;
    ++copies;
    const std::wstring written = Folded(call.argument.substr(call.argument.find(L" -> ") + 4));
    EXPECT_TRUE(written != staging && written.compare(0, staging.size() + 1, staging + L"\\") != 0)
        << std::string(call.argument.begin(), call.argument.end());
  }
  // app.dll is always copied, and the second copy is the named file. A count of 1 shows that the
  // copy was not even attempted, which the contents alone could not tell.
  EXPECT_EQ(copies, c.copied ? 2 : 1);
  EXPECT_FALSE(Exists(kStaging)) << "the staging tree is removed as a whole";
  EXPECT_EQ(Launches().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, StagedFileTest,
    ::testing::Values(StagedFolderCase{"StagingName", L"UpdateTmp", false},
                      StagedFolderCase{"StagingNameLowerCase", L"updatetmp", false},
                      StagedFolderCase{"LongerName", L"UpdateTmp.txt", true},
                      StagedFolderCase{"SameNameDeeper", L"sub\\UpdateTmp", true}),
    [](const ::testing::TestParamInfo<StagedFolderCase>& param) {
      return std::string(param.param.name);
    });

// ---- The launch ----------------------------------------------------------

TEST_F(BootstrapSequenceTest, LaunchOpensTheExecutableInItsFolder) {
  EXPECT_EQ(RunBootstrap(), 0);

  ASSERT_EQ(Launches().size(), 1u);
  const Launch& launch = Launches()[0];
  // ShellExecuteExW requires the structure's size in this field.
  EXPECT_EQ(launch.cbSize, sizeof(SHELLEXECUTEINFO));
  // With no mask the call is not asked for a process handle, so the program has none to close.
  EXPECT_EQ(launch.fMask, 0u);
  EXPECT_FALSE(launch.hasOwner);
  EXPECT_EQ(launch.verb, L"open");
  EXPECT_EQ(launch.file, kExecutable);
  EXPECT_FALSE(launch.hasParameters);
  EXPECT_EQ(launch.directory, kInstallation);
  EXPECT_EQ(launch.nShow, SW_SHOWNORMAL);
  // The system text is looked up only after a failed launch.
  EXPECT_TRUE(SystemTextLookups().empty());
}

TEST_F(BootstrapSequenceTest, FailedLaunchShowsTheSystemText) {
  const FaultId fault = FailLaunch(ERROR_BAD_EXE_FORMAT);

  EXPECT_EQ(RunBootstrap(), 0);

  EXPECT_EQ(FaultsFired(fault), 1);
  // The device records the attempt even though it failed, so one entry here means that there was
  // no second try.
  EXPECT_EQ(Launches().size(), 1u) << "no retry";
  ASSERT_EQ(SystemTextLookups().size(), 1u);
  const SystemTextLookup& lookup = SystemTextLookups()[0];
  // The system flag alone, without the one that allocates: the text goes into a buffer of the
  // program's own, with room for 100 characters.
  EXPECT_EQ(lookup.flags, static_cast<DWORD>(FORMAT_MESSAGE_FROM_SYSTEM));
  EXPECT_FALSE(lookup.hasSource);
  EXPECT_EQ(lookup.code, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(lookup.language, 0u);
  EXPECT_EQ(lookup.size, 100u);
  EXPECT_FALSE(lookup.hasArguments);
  ASSERT_EQ(MessageBoxes().size(), 1u);
  const MessageBox& box = MessageBoxes()[0];
  EXPECT_EQ(box.function, "MessageBoxW");
  EXPECT_FALSE(box.hasOwner);
  EXPECT_EQ(box.text, SystemText(ERROR_BAD_EXE_FORMAT));
  // Without this the check above would also pass if both texts were empty.
  EXPECT_FALSE(box.text.empty());
  EXPECT_EQ(box.caption, kLaunchCaption);
  EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
  // The code is fetched right after the failed launch.
  EXPECT_EQ(Trace({"ShellExecuteExW", "FormatMessageW", "MessageBoxW"}),
            (std::vector<std::string>{"ShellExecuteExW", "FormatMessageW",
                                      "MessageBoxW"}));
}

TEST_F(BootstrapSequenceTest, FailedLaunchWithoutSystemTextNamesTheCode) {
  struct Case {
    DWORD code;
    // False drops the system's text for the code. Code 0 keeps its text on purpose: the number
    // must be shown even though a text is there.
    bool hasText;
    const wchar_t* shown;
  };
  // A shell that fails without setting a code (as some do) must not show
  // the text of success.
  const Case cases[] = {
      {ERROR_BAD_EXE_FORMAT, false, L"Corvantix could not be started: error 193"},
      {ERROR_SUCCESS, true, L"Corvantix could not be started: error 0"},
      {4294967295u, false, L"Corvantix could not be started: error 4294967295"},
  };
  // The largest code must appear as 4294967295; formatted as a signed number it would read -1.
  for (const Case& c : cases) {
    Reset();
    AddFile(kExecutable, "version 1");
    FailLaunch(c.code);
    if (!c.hasText) DropSystemText(c.code);

    EXPECT_EQ(RunBootstrap(), 0);

    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0].caption, kLaunchCaption);
    EXPECT_EQ(MessageBoxes()[0].text, c.shown);
  }
}

TEST_F(BootstrapSequenceTest, CommandLineAndShowCommandChangeNothing) {
  AddFile(kStaging + L"\\a.txt", "v2");
  RunBootstrap();
  // A copy of its own, because the Reset that follows clears the device's record.
  const std::vector<Call> plain = Calls();

  Reset();
  AddFile(kExecutable, "version 1");
  AddFile(kStaging + L"\\a.txt", "v2");
  WCHAR commandLine[] = L"/update \\Other\\Folder";
  // Both arguments differ from the first run: a command line that names another folder, and a show
  // command of 0 in place of SW_SHOWNORMAL.
  EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 0);

  // Equal sizes are asserted first, since the loop uses one index for both lists.
  ASSERT_EQ(Calls().size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(Calls()[i].function, plain[i].function);
    EXPECT_EQ(Calls()[i].argument, plain[i].argument);
  }
}

// ---- One run at a time ------------------------------------------------------

const std::wstring kRunMutex = L"Corvantix bootstrap";

TEST_F(BootstrapSequenceTest, TakesTheRunMutexFirstAndHoldsItToTheEnd) {
  AddFile(kStaging + L"\\a.txt", "v2");

  EXPECT_EQ(RunBootstrap(), 0);

  ASSERT_FALSE(Calls().empty());
  // The mutex comes before the first probe, so that a second run is stopped before it can touch
  // anything.
  EXPECT_EQ(Calls().front().function, "CreateMutexW");
  EXPECT_EQ(Arguments("CreateMutexW"), std::vector<std::wstring>{kRunMutex});
  EXPECT_EQ(MutexesHeld(), std::vector<std::wstring>{kRunMutex})
      << "held until the process ends";
  // Closing the handle would let another run start while this one is still going; Windows closes
  // it when the process ends.
  EXPECT_TRUE(CallsOf("CloseHandle").empty());
  EXPECT_EQ(Content(kInstallation + L"\\a.txt"), "v2");
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(BootstrapSequenceTest, RunThatFindsAnotherGoingOrCannotTellTouchesNothing) {
  // The mutex exists already, or it cannot be created at all. Both must end the run in the same
  // way, as the second leaves it unknown whether another run is going.
  enum class Other { kRunning, kLockFails };
  for (const Other other : {Other::kRunning, Other::kLockFails}) {
    SCOPED_TRACE(other == Other::kRunning ? "another run holds the mutex" : "no mutex to be had");
    Reset();
    AddFile(kExecutable, "version 1");
    AddFile(kStaging + L"\\a.txt", "v2");
    // The application still running: a run would wait, ask it to close and
    // copy; this one must do none of it.
    RunApplication(Application());
    const FaultId fault = other == Other::kRunning ? HoldMutexElsewhere(kRunMutex)
                                                   : FailMutex(ERROR_NOT_ENOUGH_MEMORY);
    // Taken after the setup, to compare every path on the device with what is there after the run.
    const std::vector<std::wstring> before = Paths();

    EXPECT_EQ(RunBootstrap(), 0);

    EXPECT_EQ(FaultsFired(fault), 1);
    EXPECT_EQ(Trace({"CreateMutexW", "_wfopen", "Sleep", "FindWindowW", "PostMessageW",
                     "GetFileAttributesW", "CopyFileW", "ShellExecuteExW"}),
              std::vector<std::string>{"CreateMutexW"});
    // Stricter than the trace above, which sees only the functions it names.
    EXPECT_EQ(Calls().size(), 1u) << "nothing after the mutex";
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(Launches().empty());
    EXPECT_EQ(Paths(), before);
    EXPECT_EQ(Content(kStaging + L"\\a.txt"), "v2");
    EXPECT_EQ(Now(), 0u) << "no sleep";
    // kForever is the answer when no close request has reached the application.
    EXPECT_EQ(CloseReceivedAt(), kForever);
  }
}

}  // namespace
