// The folders that copies were renamed into reach the disk once per folder:
// when the copies move on to another folder, and before anything is deleted
// or started, so that no staged file goes before its copy is on disk.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/fault_injection.h"
#include "platform/posix/host.h"
#include "tests/host/device_test.h"

namespace {

// What the layer's flush hook saw: the folder flushed, and whether the
// staged file being watched still stood there at that moment.
struct Flush {
  ino_t folder;
  bool stagedThere;
};
std::vector<Flush> g_flushes;
std::string g_watched;  // host path of the staged file

void RecordFlush(int folder) {
  struct stat status;
  const ino_t inode = fstat(folder, &status) == 0 ? status.st_ino : 0;
  g_flushes.push_back({inode, lstat(g_watched.c_str(), &status) == 0});
}

class FolderFlushTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Whatever earlier tests left pending is not this test's.
    host::FlushPendingFolder();
    g_flushes.clear();
    host::testing::SetFolderFlushHook(RecordFlush);
    MakeFolder("Program Files/Corvantix/UpdateTmp/sub");
    MakeFolder("Program Files/Corvantix/sub");
    Write("Program Files/Corvantix/UpdateTmp/a.dat", "a");
    Write("Program Files/Corvantix/UpdateTmp/b.dat", "b");
    Write("Program Files/Corvantix/UpdateTmp/sub/c.dat", "c");
    g_watched = Host("Program Files/Corvantix/UpdateTmp/a.dat");
  }
  void TearDown() override {
    host::testing::SetFolderFlushHook(nullptr);
    DeviceTest::TearDown();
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
  host::FlushPendingFolder();
  ASSERT_EQ(g_flushes.size(), 2u);
  EXPECT_EQ(g_flushes[1].folder, Inode("Program Files/Corvantix/sub"));
  // Nothing is left to flush.
  host::FlushPendingFolder();
  EXPECT_EQ(g_flushes.size(), 2u);
}

// Whatever comes after the copies, the folder they went to is flushed first:
// before the staged file is deleted, before a folder is removed, before a
// program is started.
TEST_F(FolderFlushTest, TheCopiesAreOnDiskBeforeAnythingIsDeletedOrStarted) {
  struct Case {
    const char* what;
    std::function<void()> next;
  } cases[] = {
      {"a staged file deleted",
       [] { EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat")); }},
      {"a deletion that fails",
       [] {
         EXPECT_FALSE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\missing"));
         EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
       }},
      {"a folder removed",
       [] {
         EXPECT_TRUE(CreateDirectoryW(L"\\Program Files\\Corvantix\\UpdateTmp\\empty", nullptr));
         EXPECT_TRUE(RemoveDirectoryW(L"\\Program Files\\Corvantix\\UpdateTmp\\empty"));
       }},
      {"a program started",
       [] {
         SHELLEXECUTEINFOW info = SHELLEXECUTEINFOW();
         info.cbSize = sizeof info;
         info.lpVerb = L"open";
         info.lpFile = L"\\Program Files\\Corvantix\\missing.exe";
         info.lpDirectory = L"\\Program Files\\Corvantix";
         EXPECT_FALSE(ShellExecuteExW(&info));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Program Files/Corvantix/UpdateTmp/a.dat", "a");
    g_flushes.clear();
    Copy(L"a.dat", L"sub\\a.dat");
    Copy(L"b.dat", L"sub\\b.dat");
    EXPECT_EQ(g_flushes.size(), 0u);
    c.next();
    ASSERT_EQ(g_flushes.size(), 1u);
    EXPECT_EQ(g_flushes[0].folder, Inode("Program Files/Corvantix/sub"));
    EXPECT_TRUE(g_flushes[0].stagedThere);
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

}  // namespace
