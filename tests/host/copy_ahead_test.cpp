// Copies prepared ahead: a walk lists a staged folder and copies its first
// file, which shows where the folder goes; the rest of its files (and those
// of folders listed below it) are then copied ahead, and each later call
// takes its prepared file only when that is still exactly what the call
// itself would copy, deciding everything else at the call.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/copy_ahead.h"
#include "platform/posix/host.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/running_program.h"
#include "tests/host/system_call_faults.h"

namespace {

const wchar_t kStaging[] = L"\\Program Files\\Corvantix\\UpdateTmp";
const wchar_t kInstall[] = L"\\Program Files\\Corvantix";
const char kStagingHost[] = "Program Files/Corvantix/UpdateTmp";
const char kInstallHost[] = "Program Files/Corvantix";

// The open unnamed files of this process (a prepared copy is one).
int UnnamedFilesOpen() {
  int open = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (struct dirent* entry = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    target[size] = '\0';
    if (strstr(target, "/#") != nullptr && strstr(target, "(deleted)") != nullptr) ++open;
  }
  closedir(fds);
  return open;
}

class CopyAheadTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    host::testing::ResumeCopyAhead();
    MakeFolder(std::string(kStagingHost) + "/sub");
    for (int i = 0; i < 10; ++i) {
      Write(Staged(File(i)), "version 2 of " + File(i) + std::string(i * 1000, 'x'),
            i == 3 ? 0640 : 0644);
      if (i % 2 == 0) Write(Installed(File(i)), "version 1");
    }
    for (int i = 0; i < 4; ++i) Write(Staged("sub/" + File(i)), "sub version 2 " + File(i));
    MakeFolder(std::string(kInstallHost) + "/sub");
    // Preparations take only sources whose times lie clearly in the past.
    usleep(60 * 1000);
  }
  void TearDown() override {
    host::DropPreparedCopies();
    HostFolderTest::TearDown();
  }

  static std::string File(int i) { return "f" + std::to_string(i) + ".dat"; }
  static std::string Staged(const std::string& name) {
    return std::string(kStagingHost) + "/" + name;
  }
  static std::string Installed(const std::string& name) {
    return std::string(kInstallHost) + "/" + name;
  }
  // The device path form of a relative host path.
  static std::wstring Wide(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
    return wide;
  }
  static BOOL Copy(const std::string& name) {
    return CopyFileW((std::wstring(kStaging) + L"\\" + Wide(name)).c_str(),
                     (std::wstring(kInstall) + L"\\" + Wide(name)).c_str(), FALSE);
  }

  // Lists the staging folder, as the tree copy does, and copies its first
  // file, which shows where the folder goes; waits for the preparations.
  HANDLE StartWalk() {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((std::wstring(kStaging) + L"\\*.*").c_str(), &entry);
    EXPECT_NE(listing, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Copy(File(0))) << GetLastError();
    host::testing::WaitForPreparedCopies();
    return listing;
  }
};

TEST_F(CopyAheadTest, TheFilesStillToComeArePreparedAndTaken) {
  HANDLE listing = StartWalk();
  EXPECT_EQ(host::testing::PreparedCopiesHeld(), 9);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 9);
  // A folder listed below is planned as it is listed.
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  host::testing::WaitForPreparedCopies();
  EXPECT_EQ(host::testing::PreparedCopiesHeld(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Copy("sub/" + File(i))) << GetLastError();
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 13);
  FindClose(sub);
  FindClose(listing);

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    struct stat status;
    ASSERT_EQ(stat(Host(Installed(File(i))).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, i == 3 ? 0640u : 0644u) << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Read(Installed("sub/" + File(i))), Read(Staged("sub/" + File(i))));
  std::vector<std::string> names = {"UpdateTmp"};
  for (int i = 0; i < 10; ++i) names.push_back(File(i));
  names.push_back("sub");
  EXPECT_EQ(HostNames(kInstallHost), names);
  EXPECT_EQ(UnnamedFilesOpen(), 0);
}

// A source changed in any way after its copy was prepared is copied anew at
// its call; the unchanged ones are taken.
TEST_F(CopyAheadTest, ASourceChangedSinceItsPreparationIsCopiedAnew) {
  HANDLE listing = StartWalk();
  ASSERT_EQ(host::testing::PreparedCopiesHeld(), 9);
  struct Change {
    const char* what;
    std::function<void(const std::string& host)> make;
  } changes[] = {
      {"same size, other data", [](const std::string& h) {
         std::string data = "VERSION 3 of ";
         FILE* f = fopen(h.c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         fwrite(data.data(), 1, data.size(), f);
         fclose(f);
       }},
      {"longer", [this](const std::string& h) { WriteHostFile(h, "a longer version 3 of it all"); }},
      {"emptied", [this](const std::string& h) { WriteHostFile(h, ""); }},
      {"permission bits", [](const std::string& h) { ASSERT_EQ(chmod(h.c_str(), 0600), 0); }},
      {"another file in its place", [this](const std::string& h) {
         WriteHostFile(h + ".new", "replaced by version 3");
         ASSERT_EQ(rename((h + ".new").c_str(), h.c_str()), 0);
       }},
  };
  int changed = 0;
  for (const Change& change : changes) change.make(Host(Staged(File(++changed))));
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
    EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    struct stat staged, installed;
    ASSERT_EQ(stat(Host(Staged(File(i))).c_str(), &staged), 0);
    ASSERT_EQ(stat(Host(Installed(File(i))).c_str(), &installed), 0);
    EXPECT_EQ(staged.st_mode & 0777, installed.st_mode & 0777) << i;
  }
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 9 - changed);
  FindClose(listing);
  EXPECT_EQ(UnnamedFilesOpen(), 0);
}

// The files prepared in a destination folder that was since replaced by
// another are not the call's: it copies by itself into the folder that
// stands there now.
TEST_F(CopyAheadTest, ADestinationFolderReplacedSinceIsCopiedIntoByTheCall) {
  HANDLE listing = StartWalk();
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  host::testing::WaitForPreparedCopies();
  ASSERT_EQ(host::testing::PreparedCopiesHeld(), 13);
  ASSERT_EQ(rename(Host(Installed("sub")).c_str(), Host(Installed("sub.old")).c_str()), 0);
  MakeFolder(Installed("sub"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Copy("sub/" + File(i))) << GetLastError();
    EXPECT_EQ(Read(Installed("sub/" + File(i))), Read(Staged("sub/" + File(i))));
  }
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);
  EXPECT_TRUE(HostNames(Installed("sub.old")).empty());
  FindClose(sub);
  FindClose(listing);
}

// A source whose times are as new as the clock's step could still change
// without its times showing it: it is not prepared, and its call copies it.
// (Here every source is that new: an hour of slack.)
TEST_F(CopyAheadTest, ASourceWrittenJustNowIsLeftToItsCall) {
  host::testing::SetPreparationSlack(3600LL * 1000 * 1000 * 1000);
  HANDLE listing = StartWalk();
  EXPECT_EQ(host::testing::PreparedCopiesHeld(), 0);
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(Copy(File(i))) << i;
    EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
  }
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);
  FindClose(listing);
}

// Whatever happened to the destination since the preparation, the call
// refuses what it would refuse without one, and leaves the old file whole;
// once the refusal is gone the prepared copy goes in.
TEST_F(CopyAheadTest, RefusalsAreDecidedAtTheCall) {
  HANDLE listing = StartWalk();
  ASSERT_EQ(host::testing::PreparedCopiesHeld(), 9);
  ASSERT_EQ(chmod(Host(Installed(File(2))).c_str(), 0444), 0);
  MakeFolder(Installed(File(3)));
  RunningProgram running(Host(Installed(File(4))));
  ASSERT_TRUE(running.running());
  struct Refused {
    int file;
    DWORD error;
  } refused[] = {{2, ERROR_ACCESS_DENIED}, {3, ERROR_ACCESS_DENIED}, {4, ERROR_SHARING_VIOLATION}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(Copy(File(r.file))) << r.file;
    EXPECT_EQ(GetLastError(), r.error) << r.file;
  }
  EXPECT_EQ(Read(Installed(File(2))), "version 1");
  EXPECT_TRUE(Read(Installed(File(4))) != Read(Staged(File(4))));
  // The folder itself made read-only: no file goes in or is replaced.
  ASSERT_EQ(chmod(Host(kInstallHost).c_str(), 0555), 0);
  for (int i : {5, 6}) {
    EXPECT_FALSE(Copy(File(i))) << i;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(Exists(Installed(File(5))));
  EXPECT_EQ(Read(Installed(File(6))), "version 1");
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);

  ASSERT_EQ(chmod(Host(kInstallHost).c_str(), 0755), 0);
  ASSERT_EQ(chmod(Host(Installed(File(2))).c_str(), 0644), 0);
  running.Stop();
  for (int i : {2, 4, 5, 6}) {
    EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
    EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
  }
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 4);
  FindClose(listing);
}

// A full disk while preparing stops the preparations, and every call copies
// by itself as it would without them; a call of its own that finds the disk
// full while copies are held drops them and tries again.
TEST_F(CopyAheadTest, AFullDiskLeavesTheCopiesToTheCalls) {
  host::testing::FailPreparations(ENOSPC);
  HANDLE listing = StartWalk();
  EXPECT_EQ(host::testing::PreparedCopiesHeld(), 0);
  host::testing::FailPreparations(0);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i))));
  FindClose(listing);

  host::testing::ResumeCopyAhead();
  listing = StartWalk();
  ASSERT_EQ(host::testing::PreparedCopiesHeld(), 9);
  Write(Staged("late.dat"), "not listed, not prepared");
  PlantedDataFault data;
  data.FailAt(1, ENOSPC);
  EXPECT_TRUE(Copy("late.dat")) << GetLastError();
  EXPECT_EQ(data.failed(), 1);
  EXPECT_EQ(host::testing::PreparedCopiesHeld(), 0);
  EXPECT_EQ(UnnamedFilesOpen(), 0);
  EXPECT_EQ(Read(Installed("late.dat")), "not listed, not prepared");
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);
  FindClose(listing);
}

// Nothing prepared outlives a deletion, a folder's removal, a launch or the
// end of the run; the copies after it are the calls' own.
TEST_F(CopyAheadTest, NothingPreparedOutlivesADeletionALaunchOrTheEnd) {
  Write("other.txt", "to delete");
  MakeFolder("empty");
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"deletion", [] { DeleteFileW(L"\\other.txt"); }},
      {"folder removal", [] { RemoveDirectoryW(L"\\empty"); }},
      {"launch", [] {
         SHELLEXECUTEINFO info = {};
         info.cbSize = sizeof info;
         info.lpVerb = L"open";
         info.lpFile = L"\\missing.exe";
         info.nShow = SW_SHOWNORMAL;
         ShellExecuteEx(&info);
       }},
      {"end of the run", [] { host::SettleCopies(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::testing::ResumeCopyAhead();
    HANDLE listing = StartWalk();
    EXPECT_EQ(host::testing::PreparedCopiesHeld(), 9);
    EXPECT_EQ(UnnamedFilesOpen(), 9);
    c.act();
    EXPECT_EQ(host::testing::PreparedCopiesHeld(), 0);
    EXPECT_EQ(UnnamedFilesOpen(), 0);
    EXPECT_TRUE(Copy(File(1)));
    host::testing::WaitForPreparedCopies();
    EXPECT_EQ(host::testing::PreparedCopiesHeld(), 0);
    EXPECT_EQ(host::testing::PreparedCopiesTaken(), 0);
    FindClose(listing);
  }
  EXPECT_FALSE(Exists("other.txt"));
  EXPECT_FALSE(Exists("empty"));
}

// A run killed while copies are prepared or held leaves the old files whole
// and nothing but them and the copies done: the prepared files have no name.
TEST_F(CopyAheadTest, AKillLeavesNoTemporaryBehind) {
  for (bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "with copies held" : "while preparing");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WIN32_FIND_DATAW entry;
      FindFirstFileW((std::wstring(kStaging) + L"\\*.*").c_str(), &entry);
      Copy(File(0));
      if (waited) host::testing::WaitForPreparedCopies();
      if (!waited || host::testing::PreparedCopiesHeld() == 9) kill(getpid(), SIGKILL);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> names = {"UpdateTmp"};
    for (int i = 0; i < 10; i += 2) names.push_back(File(i));
    names.push_back("sub");
    EXPECT_EQ(HostNames(kInstallHost), names);
    EXPECT_EQ(Read(Installed(File(0))), Read(Staged(File(0))));
    for (int i = 2; i < 10; i += 2) EXPECT_EQ(Read(Installed(File(i))), "version 1");
  }
}

}  // namespace
