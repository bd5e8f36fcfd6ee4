// The folders that copies were renamed into reach the disk once per folder:
// when the copies move on to another folder, and before anything is deleted
// or started, so that no staged file goes before its copy is on disk. So do
// the folders that new folders were created in, so that a copy in a new
// folder is reachable on disk too.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/host.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

// The folders the layer flushed, as its fsync calls show them, and whether
// the staged file being watched still stood there at that moment.
struct Flush {
  ino_t folder;
  bool stagedThere;
};
std::vector<Flush> g_flushes;
std::string g_watched;  // host path of the staged file

void RecordFlush(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return;
  const ino_t inode = status.st_ino;
  g_flushes.push_back({inode, lstat(g_watched.c_str(), &status) == 0});
}

class FolderFlushTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    // Whatever earlier tests left pending is not this test's.
    host::SettleCopies();
    g_flushes.clear();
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
  static void Copy(const wchar_t* from, const wchar_t* to) {
    ASSERT_TRUE(CopyFileW((std::wstring(L"\\Program Files\\Corvantix\\UpdateTmp\\") + from).c_str(),
                          (std::wstring(L"\\Program Files\\Corvantix\\") + to).c_str(), FALSE))
        << GetLastError();
  }

 private:
  PlantedFault<&host::SystemCalls::fsync> flushes_;
};

TEST_F(FolderFlushTest, EachFolderIsFlushedOnceWhenTheCopiesMoveOn) {
  Copy(L"a.dat", L"a.dat");
  Copy(L"b.dat", L"b.dat");
  EXPECT_EQ(g_flushes.size(), 0u);
  Copy(L"sub\\c.dat", L"sub\\c.dat");
  ASSERT_EQ(g_flushes.size(), 1u);
  EXPECT_EQ(g_flushes[0].folder, Inode("Program Files/Corvantix"));
  Copy(L"a.dat", L"sub\\a.dat");
  EXPECT_EQ(g_flushes.size(), 1u);
  host::SettleCopies();
  ASSERT_EQ(g_flushes.size(), 2u);
  EXPECT_EQ(g_flushes[1].folder, Inode("Program Files/Corvantix/sub"));
  // Nothing is left to flush.
  host::SettleCopies();
  EXPECT_EQ(g_flushes.size(), 2u);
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
    g_flushes.clear();
    Copy(L"a.dat", L"sub\\a.dat");
    Copy(L"b.dat", L"sub\\b.dat");
    EXPECT_EQ(g_flushes.size(), 0u);
    c.next();
    // The renames' folder first, then the one created in.
    ASSERT_EQ(g_flushes.size(), c.created ? 2u : 1u);
    EXPECT_EQ(g_flushes[0].folder, Inode("Program Files/Corvantix/sub"));
    if (c.created) {
      EXPECT_EQ(g_flushes[1].folder, Inode(c.created));
    }
    for (const Flush& flush : g_flushes) EXPECT_TRUE(flush.stagedThere);
  }
  EXPECT_FALSE(Exists("Program Files/Corvantix/UpdateTmp/empty"));
}

// A copy that fails renames nothing: nothing is pending for it.
TEST_F(FolderFlushTest, AFailedCopyLeavesNothingToFlush) {
  Write("Program Files/Corvantix/sub/locked.dat", "old", 0444);
  EXPECT_FALSE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
                         L"\\Program Files\\Corvantix\\sub\\locked.dat", FALSE));
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat"));
  EXPECT_EQ(g_flushes.size(), 0u);
}

// The flushed folders' inodes, in flush order.
std::vector<ino_t> FlushedFolders() {
  std::vector<ino_t> folders;
  for (const Flush& flush : g_flushes) folders.push_back(flush.folder);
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
    g_flushes.clear();
    const std::wstring first = L"\\Program Files\\Corvantix\\new" + std::to_wstring(round++);
    ASSERT_TRUE(CreateDirectoryW(first.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((first + L"\\deeper").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((first + L"\\empty").c_str(), nullptr));
    const std::wstring to = first.substr(first.rfind(L'\\') + 1) + L"\\deeper\\a.dat";
    Copy(L"a.dat", to.c_str());
    EXPECT_EQ(g_flushes.size(), 0u);
    c.next();
    std::vector<ino_t> flushed = FlushedFolders();
    std::sort(flushed.begin(), flushed.end());
    const std::string relative = "Program Files/Corvantix/new" + std::to_string(round - 1);
    std::vector<ino_t> expected = {Inode("Program Files/Corvantix"), Inode(relative),
                                   Inode(relative + "/deeper")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flushed, expected);
    for (const Flush& flush : g_flushes) EXPECT_TRUE(flush.stagedThere);
    // Nothing is left to flush.
    g_flushes.clear();
    host::SettleCopies();
    EXPECT_EQ(g_flushes.size(), 0u);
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
  g_flushes.clear();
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
