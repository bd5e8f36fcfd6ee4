// Names matched without regard to case in folders whose names the layer
// keeps: changes that another process makes between two calls are seen,
// and a folder of many new files is read once, not once per file, whichever
// source of notifications the layer has (inotify, fanotify where it can
// have no inotify instance); where it has none, every match reads the
// folder and answers the same.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/support/system_calls.h"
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

// The sources of notifications, in the order that the layer tries them.
enum class Source { kInotify, kFanotify, kNone };

const char* NameOf(Source source) {
  switch (source) {
    case Source::kInotify:
      return "inotify";
    case Source::kFanotify:
      return "fanotify";
    case Source::kNone:
      return "none";
  }
  return "?";
}

// The source whose queue descriptor fd is; kNone for any other descriptor.
Source QueueOf(int fd) {
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(path.c_str(), link, sizeof link - 1) < 0) return Source::kNone;
  if (strcmp(link, "anon_inode:inotify") == 0) return Source::kInotify;
  if (strcmp(link, "anon_inode:[fanotify]") == 0) return Source::kFanotify;
  return Source::kNone;
}

bool IsQueue(int fd) { return QueueOf(fd) != Source::kNone; }

// The source of the queue that this process holds; kNone without one.
Source HeldQueue() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const Source source = QueueOf(std::stoi(entry.path().filename().string()));
    if (source != Source::kNone) return source;
  }
  return Source::kNone;
}

// The notifications queued so far lost, as when the queue overflows: the
// next read of a queue that finds any takes them, and gives the source's
// overflow notification in their place.
class OverflowedQueue {
 public:
  explicit OverflowedQueue(Source source) : saved_(host::g_system.read) {
    next_ = saved_;
    source_ = source;
    given_ = 0;
    host::g_system.read = Read;
  }
  ~OverflowedQueue() { host::g_system.read = saved_; }
  OverflowedQueue(const OverflowedQueue&) = delete;
  OverflowedQueue& operator=(const OverflowedQueue&) = delete;
  int given() const { return given_; }

 private:
  static ssize_t Read(int fd, void* buffer, size_t size) {
    if (given_ > 0 || !IsQueue(fd)) return next_(fd, buffer, size);
    const ssize_t got = next_(fd, buffer, size);
    if (got <= 0) return got;
    ++given_;
    if (source_ == Source::kInotify) {
      struct inotify_event event = {};
      event.wd = -1;
      event.mask = IN_Q_OVERFLOW;
      memcpy(buffer, &event, sizeof event);
      return sizeof event;
    }
    struct fanotify_event_metadata event = {};
    event.event_len = sizeof event;
    event.vers = FANOTIFY_METADATA_VERSION;
    event.metadata_len = sizeof event;
    event.mask = FAN_Q_OVERFLOW;
    event.fd = FAN_NOFD;
    memcpy(buffer, &event, sizeof event);
    return sizeof event;
  }
  static inline decltype(host::SystemCalls::read) next_ = nullptr;
  static inline Source source_ = Source::kNone;
  static inline int given_ = 0;
  decltype(host::SystemCalls::read) saved_;
};

const char kFolder[] = "Program Files/Corvantix";
const wchar_t kDeviceFolder[] = L"\\Program Files\\Corvantix\\";

class NameCacheFixture : public HostFolderTest {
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
  // Runs body in a child made by fork, whose layer sets up its
  // notifications afresh at its first match, as every child's does, with
  // the sources before source refused (EMFILE: the account's processes
  // hold all of them); then checks that the child's queue is served's. The
  // child prints the failures of its checks, and the test fails with them.
  static void InFreshProcess(Source source, Source served, const std::function<void()>& body) {
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        std::optional<PlantedFault<&host::SystemCalls::inotify_init1>> inotify;
        std::optional<PlantedFault<&host::SystemCalls::fanotify_init>> fanotify;
        if (source != Source::kInotify) inotify.emplace().FailAt(1, EMFILE, true);
        if (source == Source::kNone) fanotify.emplace().FailAt(1, EMFILE, true);
        body();
        EXPECT_EQ(NameOf(HeldQueue()), std::string(NameOf(served)))
            << "the source of the queue that the layer holds";
      }
      fflush(stdout);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's checks failed (above)";
  }
  static bool CreateHostFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && close(fd) == 0;
  }
  // Makes the layer read the folder at device path folder and keep its
  // names: a name that is not there is looked up.
  void FillCache(const std::wstring& folder = kDeviceFolder) {
    const int reads = reads_.count();
    EXPECT_EQ(GetFileAttributesW((folder + L"not-there").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_GT(reads_.count(), reads);
  }
  static bool CacheDisabled() { return getenv("HOST_TEST_FALLBACKS") != nullptr; }

  FolderReads reads_;
  // A local file system, whatever the machine's temporary folder lies on,
  // so that the layer keeps names here.
  PlantedFileSystemType local_{EXT4_SUPER_MAGIC};
};

// Each case runs in a fresh process with the sources before its own
// refused: inotify, fanotify, none.
class NameCacheTest : public NameCacheFixture, public ::testing::WithParamInterface<Source> {
 protected:
  void SetUp() override {
    NameCacheFixture::SetUp();
    if (CacheDisabled() && GetParam() != Source::kNone) {
      GTEST_SKIP() << "the fallbacks refuse every source of notifications";
    }
  }
  void InFreshProcess(const std::function<void()>& body) {
    NameCacheFixture::InFreshProcess(GetParam(), GetParam(), body);
  }
  // The folder reads that n matches of names not kept take: one while the
  // layer keeps names, n where every match reads the folder.
  int ReadsOf(int n) const { return GetParam() == Source::kNone ? n : 1; }
};

INSTANTIATE_TEST_SUITE_P(Sources, NameCacheTest,
                         ::testing::Values(Source::kInotify, Source::kFanotify, Source::kNone),
                         [](const ::testing::TestParamInfo<Source>& source) {
                           return std::string(NameOf(source.param));
                         });

// Each case: the folder's entries before (files; folders where the name
// ends in "/"), what another process does to it after the layer has read
// it, the path then copied to, and the host names the folder must hold
// after that copy (which shows the entry it matched).
TEST_P(NameCacheTest, ChangesByAnotherProcessAreSeen) {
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
      {"a variant removed and made again",
       {"Name.txt"},
       [](const std::string& f) {
         return unlink((f + "/Name.txt").c_str()) == 0 && CreateHostFile(f + "/Name.txt");
       },
       L"NAME.TXT",
       {"Name.txt"},
       "Name.txt"},
      {"a variant made and removed again, before another one in byte order",
       {"temp.txt"},
       [](const std::string& f) {
         return CreateHostFile(f + "/TEMP.TXT") && unlink((f + "/TEMP.TXT").c_str()) == 0;
       },
       L"Temp.Txt",
       {"temp.txt"},
       "temp.txt"},
      {"the folder renamed away and another one made in its place",
       {"App.exe"},
       [](const std::string& f) {
         return rename(f.c_str(), (f + ".old").c_str()) == 0 && mkdir(f.c_str(), 0755) == 0 &&
                CreateHostFile(f + "/APP.EXE");
       },
       L"app.exe",
       {"APP.EXE"},
       "APP.EXE"},
      {"the folder removed and made again",
       {"App.exe"},
       [](const std::string& f) {
         return unlink((f + "/App.exe").c_str()) == 0 && rmdir(f.c_str()) == 0 &&
                mkdir(f.c_str(), 0755) == 0 && CreateHostFile(f + "/APP.EXE");
       },
       L"app.exe",
       {"APP.EXE"},
       "APP.EXE"},
      {"a subfolder made in another case",
       {"Keep.txt"},
       [](const std::string& f) { return mkdir((f + "/Data").c_str(), 0755) == 0; },
       L"DATA\\Table.bin",
       {"Data", "Keep.txt"},
       "Data/Table.bin"},
      {"a subfolder removed, a file copied to its name in another case",
       {"Keep.txt", "Old/"},
       [](const std::string& f) { return rmdir((f + "/Old").c_str()) == 0; },
       L"OLD",
       {"Keep.txt", "OLD"},
       "OLD"},
      {"a subfolder renamed to another case",
       {"Logs/"},
       [](const std::string& f) {
         return rename((f + "/Logs").c_str(), (f + "/LOGS").c_str()) == 0;
       },
       L"logs\\Today.txt",
       {"LOGS"},
       "LOGS/Today.txt"},
  };
  InFreshProcess([&] {
    Write("staged", "new");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      MakeFolder(kFolder);
      for (const std::string& name : c.before) {
        const std::string path = std::string(kFolder) + "/" + name;
        if (name.back() == '/') {
          MakeFolder(path);
        } else {
          Write(path, "old");
        }
      }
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
  });
}

TEST_P(NameCacheTest, AVariantMadeLaterIsFoundByEveryOperation) {
  InFreshProcess([&] {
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
    EXPECT_EQ(HostNames(std::string(kFolder) + "/Data"),
              (std::vector<std::string>{"Table.BIN"}));
    InAnotherProcess(
        [&] { return CreateHostFile(Host(std::string(kFolder) + "/Data/Late.txt")); });
    EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\DATA\\LATE.TXT"));
    EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\DATA\\TABLE.bin"));
    EXPECT_TRUE(RemoveDirectoryW(L"\\Program Files\\Corvantix\\data"));
    EXPECT_EQ(HostNames(kFolder), std::vector<std::string>{});
  });
}

// More folders than the layer keeps at once, each changed after it was
// read: the ones no longer kept are read again, the others followed.
TEST_P(NameCacheTest, ManyFoldersInTurn) {
  InFreshProcess([&] {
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
  });
}

// One folder matched in between each of many others, more than the layer
// follows at once in any way (fanotify's marks included), then changed: it
// is seen changed.
TEST_P(NameCacheTest, AFolderMatchedInBetweenManyOthers) {
  InFreshProcess([&] {
    const int kOthers = 300;
    MakeFolder("kept");
    for (int i = 0; i < kOthers; ++i) MakeFolder("o" + std::to_string(i));
    for (int i = 0; i < kOthers; ++i) {
      EXPECT_EQ(GetFileAttributesW((L"\\o" + std::to_wstring(i) + L"\\x").c_str()),
                INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetFileAttributesW(L"\\kept\\x"), INVALID_FILE_ATTRIBUTES);
    }
    InAnotherProcess([&] { return CreateHostFile(Host("kept/Late.TXT")); });
    EXPECT_EQ(GetFileAttributesW(L"\\kept\\LATE.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  });
}

// A child made by fork that uses the layer must not take the parent's view
// of the folder's changes with it.
TEST_P(NameCacheTest, AForkedChildLeavesTheParentsViewAlone) {
  InFreshProcess([&] {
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
  });
}

TEST_P(NameCacheTest, AFolderOfNewFilesIsReadOnce) {
  InFreshProcess([&] {
    const int kFiles = 300;
    MakeFolder("stage");
    MakeFolder("inst");
    for (int i = 0; i < kFiles; ++i) Write("stage/f" + std::to_string(i), std::to_string(i));
    Write("inst/f7", "old");
    // The first copy into the folder also clears what dead copies left
    // there, which reads it once more: done with a name that stands there
    // exactly.
    Write("inst/first", "old");
    ASSERT_TRUE(CopyFileW(L"\\stage\\f0", L"\\inst\\first", FALSE));
    ASSERT_EQ(unlink(Host("inst/first").c_str()), 0);
    const int reads = reads_.count();
    for (int i = 0; i < kFiles; ++i) {
      const std::wstring name = L"F" + std::to_wstring(i);
      ASSERT_TRUE(CopyFileW((L"\\stage\\f" + std::to_wstring(i)).c_str(),
                            (L"\\inst\\" + name).c_str(), FALSE));
    }
    EXPECT_EQ(reads_.count() - reads, ReadsOf(kFiles));
    // Every new file took the name given, save the one that already stood
    // there in another case.
    std::vector<std::string> names = HostNames("inst");
    EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(std::count(names.begin(), names.end(), "f7"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "F8"), 1);
    EXPECT_EQ(Read("inst/f7"), "7");
  });
}

// Elsewhere than on a local file system, another machine or the file
// system's own server may change a folder without the kernel telling: no
// names are kept there, and every match reads the folder.
TEST_P(NameCacheTest, OnlyLocalFileSystemsKeepNames) {
  MakeFolder(kFolder);
  Write(std::string(kFolder) + "/Name.txt", "old");
  struct Case {
    const char* what;
    long type;
    bool local;
  } cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, true},     {"tmpfs", TMPFS_MAGIC, true},
      {"NFS", NFS_SUPER_MAGIC, false},      {"SMB", 0xFE534D42L, false},
      {"FUSE", 0x65735546L, false},         {"overlay", OVERLAYFS_SUPER_MAGIC, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own each time: one whose names are not kept yet; and
    // a process of its own, whose every folder lies on that file system,
    // the root's among them (the folders kept for the paths are on the
    // root's file system, and so known to be local where they are kept).
    const std::string folder = std::string(kFolder) + "/" + std::to_string(round++);
    MakeFolder(folder);
    const std::wstring device = L"\\" + std::wstring(folder.begin(), folder.end());
    InFreshProcess([&] {
      PlantedFileSystemType type(c.type);
      const int before = reads_.count();
      for (const wchar_t* name : {L"\\A", L"\\B", L"\\C"}) {
        EXPECT_EQ(GetFileAttributesW((device + name).c_str()), INVALID_FILE_ATTRIBUTES);
      }
      EXPECT_EQ(reads_.count() - before, c.local ? ReadsOf(3) : 3);
    });
  }
}

// Notifications lost (the queue overflowed) or a queue that cannot be
// read: the kept names may be older than the folder, and are dropped; the
// folder is read again, and followed again afterwards.
TEST_P(NameCacheTest, ALostOrUnreadableQueueDropsTheKeptNames) {
  if (GetParam() == Source::kNone) GTEST_SKIP() << "no queue";
  InFreshProcess([&] {
    for (const bool overflow : {false, true}) {
      SCOPED_TRACE(overflow ? "overflowed" : "unreadable");
      const std::string folder = std::string(kFolder) + (overflow ? "/o" : "/u");
      const std::wstring device = L"\\" + std::wstring(folder.begin(), folder.end()) + L"\\";
      MakeFolder(folder);
      Write(folder + "/Keep.txt", "old");
      FillCache(device);
      InAnotherProcess([&] { return CreateHostFile(Host(folder + "/Readme.TXT")); });
      {
        std::optional<PlantedFault<&host::SystemCalls::read>> unreadable;
        std::optional<OverflowedQueue> overflowed;
        if (overflow) {
          overflowed.emplace(GetParam());
        } else {
          unreadable.emplace().FailWhen([](int fd, void*, size_t) { return IsQueue(fd); }, EIO);
        }
        EXPECT_EQ(GetFileAttributesW((device + L"README.txt").c_str()),
                  static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
        EXPECT_GT(overflow ? overflowed->given() : unreadable->failed(), 0);
      }
      // Kept again by the first match at the latest.
      InAnotherProcess([&] { return CreateHostFile(Host(folder + "/Later.TXT")); });
      const int reads = reads_.count();
      EXPECT_EQ(GetFileAttributesW((device + L"later.txt").c_str()),
                static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_EQ(GetFileAttributesW((device + L"LATER.TXT").c_str()),
                static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_LE(reads_.count() - reads, 1);
    }
  });
}

// A name that fanotify left in doubt and that cannot be looked up (the
// kernel short of memory): the match fails with that error; the next one
// looks the name up and finds it.
TEST_F(NameCacheFixture, ANameInDoubtThatCannotBeLookedUpFailsTheMatch) {
  if (CacheDisabled()) GTEST_SKIP() << "the fallbacks refuse every source of notifications";
  InFreshProcess(Source::kFanotify, Source::kFanotify, [&] {
    MakeFolder(kFolder);
    FillCache();
    InAnotherProcess([&] { return CreateHostFile(Host(std::string(kFolder) + "/Readme.TXT")); });
    {
      PlantedFault<&host::SystemCalls::fstatat> fault;
      fault.FailWhen([](int, const char* path, struct stat*,
                        int) { return strcmp(path, "Readme.TXT") == 0; },
                     ENOMEM);
      EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\README.txt"),
                INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      EXPECT_GT(fault.failed(), 0);
    }
    EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\README.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  });
}

// Where fanotify cannot be had either (EPERM: before Linux 5.13 without
// privilege; EINVAL: before 5.9; ENOSYS: no fanotify; EMFILE: the
// account's groups all taken; ENOMEM), every match reads the folder, and
// answers as it would with notifications. The layer learns it once.
TEST_F(NameCacheFixture, NoSourceToBeHadFallsBackToReading) {
  for (const int error : {EPERM, EINVAL, ENOSYS, EMFILE, ENOMEM}) {
    SCOPED_TRACE(strerror(error));
    InFreshProcess(Source::kFanotify, Source::kNone, [&] {
      PlantedFault<&host::SystemCalls::fanotify_init> refused;
      refused.FailAt(1, error, true);
      PlantedFault<&host::SystemCalls::fanotify_mark> marks;
      MakeFolder(kFolder);
      Write(std::string(kFolder) + "/Name.txt", "old");
      const int reads = reads_.count();
      EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\NAME.TXT"),
                static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      InAnotherProcess([&] { return CreateHostFile(Host(std::string(kFolder) + "/Late.TXT")); });
      EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\late.txt"),
                static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\missing"),
                INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      EXPECT_EQ(reads_.count() - reads, 3);
      EXPECT_EQ(refused.failed(), 1);
      EXPECT_EQ(marks.calls(), 0);
    });
    ASSERT_EQ(system(("rm -rf '" + Host("Program Files") + "'").c_str()), 0);
  }
}

}  // namespace

namespace {

// The host path of the file that appears when the layer begins to follow
// the folder, and whether it was made.
std::string g_appearing;
int g_appeared = 0;

void Appear() {
  if (g_appeared++ == 0) {
    const int fd = open(g_appearing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

// A folder is followed before it is read: a name that appears at the
// moment the layer begins to follow it, before or while it is read, is
// found by the next lookup, whichever notifications follow it.
TEST_P(NameCacheTest, ANameMadeWhileTheFolderIsFirstReadIsFound) {
  if (GetParam() == Source::kNone) GTEST_SKIP() << "without notifications every match reads";
  MakeFolder(kFolder);
  Write(std::string(kFolder) + "/Keep.txt", "kept");
  g_appearing = Host(std::string(kFolder) + "/Late.txt");
  InFreshProcess([&] {
    g_appeared = 0;
    PlantedFault<&host::SystemCalls::inotify_add_watch> watches;
    PlantedFault<&host::SystemCalls::fanotify_mark> marks;
    watches.Observe([](int, const char*, uint32_t) { Appear(); });
    marks.Observe([](int, unsigned flags, uint64_t, int, const char*) {
      if (flags & FAN_MARK_ADD) Appear();
    });
    FillCache();
    EXPECT_GT(g_appeared, 0) << "the folder was never followed";
    EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\LATE.TXT"),
              static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
        << GetLastError();
  });
}

}  // namespace

namespace {

std::atomic<int> g_queueReads{0};

}  // namespace

// A read of the queue that leaves room for another notification has taken
// every one queued: a match after another process's change reads the queue
// once, not again until it finds it empty, and still sees the change.
TEST_P(NameCacheTest, OneShortReadTakesTheWholeQueue) {
  if (GetParam() == Source::kNone) GTEST_SKIP() << "no queue";
  InFreshProcess([&] {
    MakeFolder(kFolder);
    Write(std::string(kFolder) + "/Keep.txt", "kept");
    FillCache();
    InAnotherProcess([&] { return CreateHostFile(Host(std::string(kFolder) + "/Readme.TXT")); });
    PlantedFault<&host::SystemCalls::read> reads;
    g_queueReads = 0;
    reads.Observe([](int fd, void*, size_t) {
      if (IsQueue(fd)) ++g_queueReads;
    });
    EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\README.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
        << GetLastError();
    EXPECT_EQ(g_queueReads, 1);
    // More than one read holds: the change made last is in a later read.
    InAnotherProcess([&] {
      for (int i = 0; i < 400; ++i) {
        if (!CreateHostFile(Host(std::string(kFolder) + "/" + std::string(100, 'x') +
                                 std::to_string(i)))) {
          return false;
        }
      }
      return CreateHostFile(Host(std::string(kFolder) + "/Last.TXT"));
    });
    g_queueReads = 0;
    EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\last.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
        << GetLastError();
    EXPECT_GT(g_queueReads, 1);
  });
}
