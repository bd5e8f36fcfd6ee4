// Names matched without regard to case in folders whose names the layer
// keeps: changes that another process makes between two calls are seen,
// and a folder of many new files is read once, not once per file.
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/system_calls.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

// Counts the layer's whole folder reads: those that reached the folder's
// end.
class FolderReads {
 public:
  FolderReads() : saved_(host::g_system.getdents64) {
    next_ = saved_;
    host::g_system.getdents64 = Read;
  }
  ~FolderReads() { host::g_system.getdents64 = saved_; }
  FolderReads(const FolderReads&) = delete;
  FolderReads& operator=(const FolderReads&) = delete;
  int count() const { return ended_; }

 private:
  static ssize_t Read(int fd, void* buffer, size_t size) {
    const ssize_t got = next_(fd, buffer, size);
    if (got == 0) ++ended_;
    return got;
  }
  static inline decltype(host::SystemCalls::getdents64) next_ = nullptr;
  static inline std::atomic<int> ended_{0};
  decltype(host::SystemCalls::getdents64) saved_;
};

const char kFolder[] = "Program Files/Corvantix";
const wchar_t kDeviceFolder[] = L"\\Program Files\\Corvantix\\";

class NameCacheTest : public HostFolderTest {
 protected:
  // Runs change in a child process and waits for it; change returns false
  // when it could not do its part.
  static void InAnotherProcess(const std::function<bool()>& change) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed";
  }
  static bool CreateHostFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && close(fd) == 0;
  }
  // Makes the layer read kFolder and keep its names: a name that is not
  // there is looked up.
  void FillCache() {
    const int reads = reads_.count();
    EXPECT_EQ(GetFileAttributesW((std::wstring(kDeviceFolder) + L"not-there").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_GT(reads_.count(), reads);
  }
  static bool CacheDisabled() { return getenv("HOST_TEST_FALLBACKS") != nullptr; }

  FolderReads reads_;
  // A local file system, whatever the machine's temporary folder lies on,
  // so that the layer keeps names here.
  PlantedFileSystemType local_{EXT4_SUPER_MAGIC};
};

// Each case: the folder's files before, what another process does to it
// after the layer has read it, the name then copied to, and the host names
// the folder must hold after that copy (which shows the entry it matched).
TEST_F(NameCacheTest, ChangesByAnotherProcessAreSeen) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::function<bool(const std::string& folder)> change;
    const wchar_t* copiedTo;
    std::vector<std::string> after;
    std::string replaced;  // the host name that holds the copy
  } cases[] = {
      {"a case variant created",
       {"Keep.txt"},
       [](const std::string& f) { return CreateHostFile(f + "/Readme.TXT"); },
       L"README.txt",
       {"Keep.txt", "Readme.TXT"},
       "Readme.TXT"},
      {"a second case variant created, first in byte order",
       {"Readme.txt"},
       [](const std::string& f) { return CreateHostFile(f + "/README.txt"); },
       L"readme.txt",
       {"README.txt", "Readme.txt"},
       "README.txt"},
      {"a variant removed",
       {"Keep.txt", "Old.txt"},
       [](const std::string& f) { return unlink((f + "/Old.txt").c_str()) == 0; },
       L"OLD.TXT",
       {"Keep.txt", "OLD.TXT"},
       "OLD.TXT"},
      {"a variant renamed",
       {"Name.txt"},
       [](const std::string& f) {
         return rename((f + "/Name.txt").c_str(), (f + "/Other.TXT").c_str()) == 0;
       },
       L"other.txt",
       {"Other.TXT"},
       "Other.TXT"},
      {"a variant renamed away, the old name copied to",
       {"Name.txt"},
       [](const std::string& f) {
         return rename((f + "/Name.txt").c_str(), (f + "/Other.TXT").c_str()) == 0;
       },
       L"NAME.TXT",
       {"NAME.TXT", "Other.TXT"},
       "NAME.TXT"},
      {"renamed to another case",
       {"DATA.TXT"},
       [](const std::string& f) {
         return rename((f + "/DATA.TXT").c_str(), (f + "/data.txt").c_str()) == 0;
       },
       L"Data.Txt",
       {"data.txt"},
       "data.txt"},
      {"removed and made again in another case",
       {"Data.bin"},
       [](const std::string& f) {
         return unlink((f + "/Data.bin").c_str()) == 0 && CreateHostFile(f + "/DATA.bin");
       },
       L"data.BIN",
       {"DATA.bin"},
       "DATA.bin"},
      {"the folder renamed away and another one made in its place",
       {"App.exe"},
       [](const std::string& f) {
         return rename(f.c_str(), (f + ".old").c_str()) == 0 && mkdir(f.c_str(), 0755) == 0 &&
                CreateHostFile(f + "/APP.EXE");
       },
       L"app.exe",
       {"APP.EXE"},
       "APP.EXE"},
  };
  Write("staged", "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFolder(kFolder);
    for (const std::string& name : c.before) Write(std::string(kFolder) + "/" + name, "old");
    FillCache();
    InAnotherProcess([&] { return c.change(Host(kFolder)); });
    EXPECT_TRUE(CopyFileW(L"\\staged", (std::wstring(kDeviceFolder) + c.copiedTo).c_str(),
                          FALSE))
        << GetLastError();
    EXPECT_EQ(HostNames(kFolder), c.after);
    EXPECT_EQ(Read(std::string(kFolder) + "/" + c.replaced), "new");
    // Fresh for the next case.
    ASSERT_EQ(system(("rm -rf '" + Host("Program Files") + "'").c_str()), 0);
  }
}

TEST_F(NameCacheTest, AVariantMadeLaterIsFoundByEveryOperation) {
  MakeFolder(kFolder);
  Write("staged", "new");
  FillCache();
  InAnotherProcess([&] {
    return mkdir(Host(std::string(kFolder) + "/Data").c_str(), 0755) == 0 &&
           CreateHostFile(Host(std::string(kFolder) + "/Data/Table.BIN"));
  });
  EXPECT_EQ(GetFileAttributesW(L"\\program files\\corvantix\\DATA"),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(CreateDirectoryW(L"\\Program Files\\Corvantix\\DATA", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CopyFileW(L"\\staged", L"\\Program Files\\Corvantix\\data\\table.bin", FALSE));
  EXPECT_EQ(HostNames(std::string(kFolder) + "/Data"), (std::vector<std::string>{"Table.BIN"}));
  InAnotherProcess([&] { return CreateHostFile(Host(std::string(kFolder) + "/Data/Late.txt")); });
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\DATA\\LATE.TXT"));
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\DATA\\TABLE.bin"));
  EXPECT_TRUE(RemoveDirectoryW(L"\\Program Files\\Corvantix\\data"));
  EXPECT_EQ(HostNames(kFolder), std::vector<std::string>{});
}

// More folders than the layer keeps at once, each changed after it was
// read: the ones no longer kept are read again, the others followed.
TEST_F(NameCacheTest, ManyFoldersInTurn) {
  const int kCount = 12;
  for (int i = 0; i < kCount; ++i) MakeFolder("f" + std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(GetFileAttributesW((L"\\f" + std::to_wstring(i) + L"\\x").c_str()),
              INVALID_FILE_ATTRIBUTES);
  }
  InAnotherProcess([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!CreateHostFile(Host("f" + std::to_string(i) + "/Made.Later"))) return false;
    }
    return true;
  });
  for (int round = 0; round < 2; ++round) {
    for (int i = kCount - 1; i >= 0; --i) {
      EXPECT_EQ(GetFileAttributesW((L"\\f" + std::to_wstring(i) + L"\\MADE.LATER").c_str()),
                static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
          << i;
    }
  }
}

// A child made by fork that uses the layer must not take the parent's view
// of the folder's changes with it.
TEST_F(NameCacheTest, AForkedChildLeavesTheParentsViewAlone) {
  MakeFolder(kFolder);
  FillCache();
  InAnotherProcess([&] {
    if (!CreateHostFile(Host(std::string(kFolder) + "/Late.txt"))) return false;
    // The child looks names up in the same folder through the layer.
    return GetFileAttributesW(L"\\Program Files\\Corvantix\\LATE.TXT") ==
               FILE_ATTRIBUTE_NORMAL &&
           GetFileAttributesW(L"\\Program Files\\Corvantix\\missing") ==
               INVALID_FILE_ATTRIBUTES;
  });
  EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\late.TXT"),
            static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST_F(NameCacheTest, AFolderOfNewFilesIsReadOnce) {
  if (CacheDisabled()) GTEST_SKIP() << "the layer reads the folder for every name here";
  const int kFiles = 300;
  MakeFolder("stage");
  MakeFolder("inst");
  for (int i = 0; i < kFiles; ++i) Write("stage/f" + std::to_string(i), std::to_string(i));
  Write("inst/f7", "old");
  // The first copy into the folder also clears what dead copies left there,
  // which reads it once more: done with a name that stands there exactly.
  Write("inst/first", "old");
  ASSERT_TRUE(CopyFileW(L"\\stage\\f0", L"\\inst\\first", FALSE));
  ASSERT_EQ(unlink(Host("inst/first").c_str()), 0);
  const int reads = reads_.count();
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring name = L"F" + std::to_wstring(i);
    ASSERT_TRUE(CopyFileW((L"\\stage\\f" + std::to_wstring(i)).c_str(),
                          (L"\\inst\\" + name).c_str(), FALSE));
  }
  EXPECT_EQ(reads_.count() - reads, 1);
  // Every new file took the name given, save the one that already stood
  // there in another case.
  std::vector<std::string> names = HostNames("inst");
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(std::count(names.begin(), names.end(), "f7"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "F8"), 1);
  EXPECT_EQ(Read("inst/f7"), "7");
}

// Elsewhere than on a local file system, another machine or the file
// system's own server may change a folder without the kernel telling: no
// names are kept there, and every match reads the folder.
TEST_F(NameCacheTest, OnlyLocalFileSystemsKeepNames) {
  if (CacheDisabled()) GTEST_SKIP() << "the layer reads the folder for every name here";
  MakeFolder(kFolder);
  Write(std::string(kFolder) + "/Name.txt", "old");
  struct Case {
    const char* what;
    long type;
    int reads;  // of three matches
  } cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, 1},     {"tmpfs", TMPFS_MAGIC, 1},
      {"NFS", NFS_SUPER_MAGIC, 3},       {"SMB", 0xFE534D42L, 3},
      {"FUSE", 0x65735546L, 3},          {"overlay", OVERLAYFS_SUPER_MAGIC, 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own each time: one whose names are not kept yet.
    const std::string folder = std::string(kFolder) + "/" + std::to_string(round++);
    MakeFolder(folder);
    const std::wstring device = L"\\" + std::wstring(folder.begin(), folder.end());
    PlantedFileSystemType type(c.type);
    const int before = reads_.count();
    for (const wchar_t* name : {L"\\A", L"\\B", L"\\C"}) {
      EXPECT_EQ(GetFileAttributesW((device + name).c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(reads_.count() - before, c.reads);
  }
}

}  // namespace
