// The folders that copies were renamed into reach the disk once per folder:
// flushed on another thread when the copies move on to another folder (on
// the caller's where no thread can be had), and before anything is deleted
// or started, so that no staged file goes before its copy is on disk. So do
// the folders that new folders were created in, so that a copy in a new
// folder is reachable on disk too.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/folder_flush.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

// The folders the layer flushed, as its fsync calls show them (from any
// thread), whether the staged file being watched still stood there at that
// moment, and whether the call came from the test's own thread.
struct Flush {
  ino_t folder;
  bool stagedThere;
  bool onCaller;
};
std::mutex g_flushesLock;
std::vector<Flush> g_flushes;  // guarded by g_flushesLock
std::string g_watched;         // host path of the staged file
pthread_t g_caller;

void RecordFlush(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return;
  const ino_t inode = status.st_ino;
  const bool there = lstat(g_watched.c_str(), &status) == 0;
  std::lock_guard<std::mutex> hold(g_flushesLock);
  g_flushes.push_back({inode, there, pthread_equal(pthread_self(), g_caller) != 0});
}

std::vector<Flush> Flushes() {
  std::lock_guard<std::mutex> hold(g_flushesLock);
  return g_flushes;
}

void ClearFlushes() {
  std::lock_guard<std::mutex> hold(g_flushesLock);
  g_flushes.clear();
}

class FolderFlushTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    // Whatever earlier tests left pending is not this test's.
    host::SettleCopies();
    g_caller = pthread_self();
    ClearFlushes();
    flushes_.Observe(RecordFlush);
    MakeFolder("Program Files/Corvantix/UpdateTmp/sub");
    MakeFolder("Program Files/Corvantix/sub");
    Write("Program Files/Corvantix/UpdateTmp/a.dat", "a");
    Write("Program Files/Corvantix/UpdateTmp/b.dat", "b");
    Write("Program Files/Corvantix/UpdateTmp/sub/c.dat", "c");
    g_watched = Host("Program Files/Corvantix/UpdateTmp/a.dat");
  }
  ino_t Inode(const std::string& relative) const {
    struct stat status;
    EXPECT_EQ(stat(Host(relative).c_str(), &status), 0);
    return status.st_ino;
  }
  std::vector<ino_t> Inodes(std::vector<std::string> relatives) const {
    std::vector<ino_t> inodes;
    for (const std::string& relative : relatives) inodes.push_back(Inode(relative));
    std::sort(inodes.begin(), inodes.end());
    return inodes;
  }
  static void Copy(const wchar_t* from, const wchar_t* to) {
    ASSERT_TRUE(CopyFileW((std::wstring(L"\\Program Files\\Corvantix\\UpdateTmp\\") + from).c_str(),
                          (std::wstring(L"\\Program Files\\Corvantix\\") + to).c_str(), FALSE))
        << GetLastError();
  }

  PlantedFault<&host::SystemCalls::fsync> flushes_;
};

// The folder the copies leave is flushed once, on another thread while
// they go on, or on the caller's at once where no thread can be started;
// the folder they are in when the copies are settled, on the caller's.
TEST_F(FolderFlushTest, EachFolderIsFlushedOnceWhenTheCopiesMoveOn) {
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "a thread to flush on" : "no thread to be had");
    // No background thread is left from before.
    host::AwaitBackground();
    PlantedFault<&host::SystemCalls::create_thread> refused;
    if (!threads) refused.FailAt(1, EAGAIN, true);
    ClearFlushes();
    Copy(L"a.dat", L"a.dat");
    Copy(L"b.dat", L"b.dat");
    EXPECT_EQ(Flushes().size(), 0u);
    Copy(L"sub\\c.dat", L"sub\\c.dat");
    if (!threads) {
      ASSERT_EQ(Flushes().size(), 1u);
      EXPECT_EQ(Flushes()[0].folder, Inode("Program Files/Corvantix"));
    }
    Copy(L"a.dat", L"sub\\a.dat");
    host::SettleCopies();
    const std::vector<Flush> flushes = Flushes();
    ASSERT_EQ(flushes.size(), 2u);
    std::vector<ino_t> flushed = {flushes[0].folder, flushes[1].folder};
    std::sort(flushed.begin(), flushed.end());
    EXPECT_EQ(flushed, Inodes({"Program Files/Corvantix", "Program Files/Corvantix/sub"}));
    for (const Flush& flush : flushes) {
      const bool left = flush.folder == Inode("Program Files/Corvantix");
      EXPECT_EQ(flush.onCaller, !left || !threads) << (left ? "the folder left" : "the last folder");
    }
    EXPECT_EQ(refused.failed() > 0, !threads);
    // Nothing is left to flush.
    host::SettleCopies();
    EXPECT_EQ(Flushes().size(), 2u);
  }
}

// A settle returns only once the flushes made on other threads are done.
TEST_F(FolderFlushTest, ASettleWaitsForTheFlushesOnOtherThreads) {
  static std::atomic<int> slowFlushesDone{0};
  slowFlushesDone = 0;
  flushes_.Observe([](int fd) {
    if (pthread_equal(pthread_self(), g_caller)) {
      RecordFlush(fd);
      return;
    }
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    RecordFlush(fd);
    ++slowFlushesDone;
  });
  Copy(L"a.dat", L"a.dat");
  Copy(L"sub\\c.dat", L"sub\\c.dat");
  host::SettleCopies();
  EXPECT_EQ(slowFlushesDone.load(), 1);
  const std::vector<Flush> flushes = Flushes();
  ASSERT_EQ(flushes.size(), 2u);
  std::vector<ino_t> flushed = {flushes[0].folder, flushes[1].folder};
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, Inodes({"Program Files/Corvantix", "Program Files/Corvantix/sub"}));
}

// Whatever comes after the copies, the folder they went to is flushed first:
// before the staged file is deleted, before a folder is removed, before a
// program is started.
TEST_F(FolderFlushTest, TheCopiesAreOnDiskBeforeAnythingIsDeletedOrStarted) {
  struct Case {
    const char* what;
    std::function<void()> next;
    const char* created;  // the folder that a folder was created in, if any
  } cases[] = {
      {"a staged file deleted",
       [] { EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat")); },
       nullptr},
      {"a deletion that fails",
       [] {
         EXPECT_FALSE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\missing"));
         EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
       },
       nullptr},
      {"a folder removed",
       [] {
         EXPECT_TRUE(CreateDirectoryW(L"\\Program Files\\Corvantix\\UpdateTmp\\empty", nullptr));
         EXPECT_TRUE(RemoveDirectoryW(L"\\Program Files\\Corvantix\\UpdateTmp\\empty"));
       },
       "Program Files/Corvantix/UpdateTmp"},
      {"a program started",
       [] {
         EXPECT_FALSE(Launch(L"\\Program Files\\Corvantix\\missing.exe",
                             L"\\Program Files\\Corvantix"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Program Files/Corvantix/UpdateTmp/a.dat", "a");
    ClearFlushes();
    Copy(L"a.dat", L"sub\\a.dat");
    Copy(L"b.dat", L"sub\\b.dat");
    EXPECT_EQ(Flushes().size(), 0u);
    c.next();
    // The renames' folder first, then the one created in.
    const std::vector<Flush> flushes = Flushes();
    ASSERT_EQ(flushes.size(), c.created ? 2u : 1u);
    EXPECT_EQ(flushes[0].folder, Inode("Program Files/Corvantix/sub"));
    if (c.created) {
      EXPECT_EQ(flushes[1].folder, Inode(c.created));
    }
    for (const Flush& flush : flushes) EXPECT_TRUE(flush.stagedThere);
  }
  EXPECT_FALSE(Exists("Program Files/Corvantix/UpdateTmp/empty"));
}

// A copy that fails renames nothing: nothing is pending for it.
TEST_F(FolderFlushTest, AFailedCopyLeavesNothingToFlush) {
  Write("Program Files/Corvantix/sub/locked.dat", "old", 0444);
  EXPECT_FALSE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
                         L"\\Program Files\\Corvantix\\sub\\locked.dat", FALSE));
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat"));
  EXPECT_EQ(Flushes().size(), 0u);
}

// The flushed folders' inodes, in flush order.
std::vector<ino_t> FlushedFolders() {
  std::vector<ino_t> folders;
  for (const Flush& flush : Flushes()) folders.push_back(flush.folder);
  return folders;
}

// A copy into two levels of new folders: the installation, the first new
// folder and the second are each flushed once, before the staged file goes,
// whichever way the run goes on.
TEST_F(FolderFlushTest, NewFoldersAreOnDiskInTheirParentsBeforeAnythingGoes) {
  struct Case {
    const char* what;
    std::function<void()> next;
  } cases[] = {
      {"a staged file deleted",
       [] { EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat")); }},
      {"a folder removed",
       [] { EXPECT_FALSE(RemoveDirectoryW(L"\\Program Files\\Corvantix\\UpdateTmp\\none")); }},
      {"the end of the run", [] { host::SettleCopies(); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Program Files/Corvantix/UpdateTmp/a.dat", "a");
    ClearFlushes();
    const std::wstring first = L"\\Program Files\\Corvantix\\new" + std::to_wstring(round++);
    ASSERT_TRUE(CreateDirectoryW(first.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((first + L"\\deeper").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((first + L"\\empty").c_str(), nullptr));
    const std::wstring to = first.substr(first.rfind(L'\\') + 1) + L"\\deeper\\a.dat";
    Copy(L"a.dat", to.c_str());
    EXPECT_EQ(Flushes().size(), 0u);
    c.next();
    std::vector<ino_t> flushed = FlushedFolders();
    std::sort(flushed.begin(), flushed.end());
    const std::string relative = "Program Files/Corvantix/new" + std::to_string(round - 1);
    std::vector<ino_t> expected = {Inode("Program Files/Corvantix"), Inode(relative),
                                   Inode(relative + "/deeper")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flushed, expected);
    for (const Flush& flush : Flushes()) EXPECT_TRUE(flush.stagedThere);
    // Nothing is left to flush.
    ClearFlushes();
    host::SettleCopies();
    EXPECT_EQ(Flushes().size(), 0u);
  }
}

// A folder that files are renamed into and folders created in is flushed
// once for both; a folder created in again after its flush is flushed again.
TEST_F(FolderFlushTest, OneFlushServesRenamesAndNewFoldersAlike) {
  ASSERT_TRUE(CreateDirectoryW(L"\\Program Files\\Corvantix\\one", nullptr));
  Copy(L"a.dat", L"a.dat");
  ASSERT_TRUE(CreateDirectoryW(L"\\Program Files\\Corvantix\\two", nullptr));
  host::SettleCopies();
  EXPECT_EQ(FlushedFolders(), std::vector<ino_t>{Inode("Program Files/Corvantix")});
  ClearFlushes();
  ASSERT_TRUE(CreateDirectoryW(L"\\Program Files\\Corvantix\\three", nullptr));
  host::SettleCopies();
  EXPECT_EQ(FlushedFolders(), std::vector<ino_t>{Inode("Program Files/Corvantix")});
}

// A chain of new folders longer than the set of pending folders holds: each
// parent is still flushed, once.
TEST_F(FolderFlushTest, ALongChainOfNewFoldersIsFlushedWhole) {
  std::wstring path = L"\\Program Files\\Corvantix";
  std::string relative = "Program Files/Corvantix";
  std::vector<ino_t> expected;
  for (int level = 0; level < 100; ++level) {
    expected.push_back(Inode(relative));
    path += L"\\d";
    relative += "/d";
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << level;
  }
  host::SettleCopies();
  std::vector<ino_t> flushed = FlushedFolders();
  std::sort(flushed.begin(), flushed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(flushed, expected);
}

}  // namespace
