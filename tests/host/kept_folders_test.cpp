// The folders kept for the paths that follow through them: a path's folder
// is walked once for the calls after it, and whatever happens on the way to
// it between two calls (a folder renamed out from beneath the root,
// replaced by a link, removed, renamed over or exchanged, a file system
// mounted over it) makes the next call answer as a walk from the root
// answers now. A resource that runs short leaves the calls to the walk, or
// fails them with its code.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/posix/files/device_path.h"
#include "platform/posix/support/system_calls.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

using KeptFolderTest = HostFolderTest;

bool Fallbacks() { return getenv("HOST_TEST_FALLBACKS") != nullptr; }

// Counts the folders that the layer opens as bare paths (O_PATH and
// O_DIRECTORY): the walks of paths.
std::atomic<int> g_folderOpens{0};

void CountFolderOpen(int, const char*, const struct open_how* how, size_t) {
  if ((how->flags & (O_PATH | O_DIRECTORY)) == (O_PATH | O_DIRECTORY)) ++g_folderOpens;
}

// The folders opened by counted, after warm-up, with no mount or unmount
// anywhere in the mount namespace meanwhile: the machine's other suites
// mount and unmount as they run, and each change, rightly, has the next
// call walk again, which says nothing of the case. Both are run again
// until they ran without one (at most 20 times).
int QuietFolderOpens(const std::function<void()>& warmUp, const std::function<void()>& counted) {
  for (int attempt = 1;; ++attempt) {
    // Reports the changes made after it was opened (POLLPRI).
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    warmUp();
    PlantedFault<&host::SystemCalls::openat2> opens;
    g_folderOpens = 0;
    opens.Observe(CountFolderOpen);
    counted();
    struct pollfd change = {table, POLLPRI, 0};
    const bool changed = table < 0 || poll(&change, 1, 0) != 0;
    if (table >= 0) close(table);
    if (!changed || attempt == 20) return g_folderOpens;
  }
}

DWORD Attributes(const std::wstring& path) {
  SetLastError(0);
  return GetFileAttributesW(path.c_str());
}

// What a call of GetFileAttributesW answers: its attributes, or its error.
struct Answer {
  DWORD attributes;
  DWORD error;
};

Answer AnswerOf(const std::wstring& path) {
  const DWORD attributes = Attributes(path);
  return {attributes, attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0};
}

const Answer kFile = {FILE_ATTRIBUTE_NORMAL, 0};
const Answer kReadOnlyFile = {FILE_ATTRIBUTE_READONLY, 0};
const Answer kNoFile = {INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND};
const Answer kNoPath = {INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND};

TEST_F(KeptFolderTest, AFolderIsWalkedOnceForTheCallsThatFollowInIt) {
  if (Fallbacks()) GTEST_SKIP() << "no openat2 and no notifications in the fallbacks";
  MakeFolder("Program Files/Corvantix/a/b");
  for (int i = 0; i < 10; ++i) Write("Program Files/Corvantix/a/b/f" + std::to_string(i), "x");
  const std::wstring folder = L"\\Program Files\\Corvantix\\a\\b\\";
  const int opens = QuietFolderOpens(
      [&] {
        rmdir(Host("Program Files/Corvantix/a/c").c_str());
        EXPECT_EQ(Attributes(folder + L"f0"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      },
      [&] {
        for (int i = 0; i < 10; ++i) {
          EXPECT_EQ(Attributes(folder + L"f" + std::to_wstring(i)),
                    static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
          EXPECT_EQ(Attributes(folder + L"F" + std::to_wstring(i)),
                    static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
          EXPECT_EQ(Attributes(folder + L"g" + std::to_wstring(i)), INVALID_FILE_ATTRIBUTES);
        }
        // A folder beside it shares the way to it.
        MakeFolder("Program Files/Corvantix/a/c");
        EXPECT_EQ(Attributes(L"\\Program Files\\Corvantix\\a\\c\\none"),
                  INVALID_FILE_ATTRIBUTES);
      });
  EXPECT_EQ(opens, 1);
}

// Elsewhere than on a local file system, another machine, the file
// system's server or a lower layer may change the folders on the way
// without the kernel telling: nothing is kept there, and every call walks.
TEST_F(KeptFolderTest, OnlyALocalFileSystemKeepsFolders) {
  if (Fallbacks()) GTEST_SKIP() << "no openat2 and no notifications in the fallbacks";
  MakeFolder("a/b");
  Write("a/b/f.txt", "installed");
  const struct {
    const char* what;
    long type;
    bool local;
  } cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, true},   {"XFS", XFS_SUPER_MAGIC, true},
      {"NFS", NFS_SUPER_MAGIC, false},    {"SMB", 0xFE534D42L, false},
      {"FUSE", 0x65735546L, false},       {"overlay", OVERLAYFS_SUPER_MAGIC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlantedFileSystemType type(c.type);
    const int opens = QuietFolderOpens([&] { UseRoot(Root()); }, [&] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(AnswerOf(L"\\a\\b\\f.txt").error, 0u);
    });
    // Kept: each folder on the way opened once, beneath the one before.
    EXPECT_EQ(opens, c.local ? 2 : 5);
  }
}

// Each case: what is done to the folders on the way to \k\a\b\c (which
// holds f.txt) after a call has walked it, and what calls then answer.
TEST_F(KeptFolderTest, WhateverHappensOnTheWayIsSeenByTheNextCall) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& k)> change;  // k: the case's host folder
    const wchar_t* path;                                // beneath the case's folder
    Answer answer;
    const char* untouched;  // a host path beneath k that a copy must not write, or none
  } cases[] = {
      {"a folder on the way renamed out from beneath the root",
       [this](const std::string& k) {
         return rename((k + "/a").c_str(), (Outside() + "/a").c_str()) == 0;
       },
       L"a\\b\\c\\f.txt", kNoPath, nullptr},
      {"the last folder renamed away",
       [](const std::string& k) { return rename((k + "/a/b/c").c_str(), (k + "/c").c_str()) == 0; },
       L"a\\b\\c\\f.txt", kNoPath, "c/copy.txt"},
      {"a folder on the way replaced by a link to it",
       [](const std::string& k) {
         return rename((k + "/a/b").c_str(), (k + "/a/real").c_str()) == 0 &&
                symlink("real", (k + "/a/b").c_str()) == 0;
       },
       L"a\\b\\c\\f.txt", kNoPath, "a/real/c/copy.txt"},
      {"the last folder replaced by a link to it",
       [](const std::string& k) {
         return rename((k + "/a/b/c").c_str(), (k + "/a/b/real").c_str()) == 0 &&
                symlink("real", (k + "/a/b/c").c_str()) == 0;
       },
       L"a\\b\\c\\f.txt", kNoPath, "a/b/real/copy.txt"},
      {"the last folder removed",
       [](const std::string& k) {
         return unlink((k + "/a/b/c/f.txt").c_str()) == 0 && rmdir((k + "/a/b/c").c_str()) == 0;
       },
       L"a\\b\\c\\f.txt", kNoPath, nullptr},
      {"a folder on the way removed and made again",
       [](const std::string& k) {
         std::error_code error;
         std::filesystem::remove_all(k + "/a/b", error);
         std::filesystem::create_directories(k + "/a/b/c", error);
         FILE* file = fopen((k + "/a/b/c/new.txt").c_str(), "w");
         return !error && file != nullptr && fclose(file) == 0;
       },
       L"a\\b\\c\\new.txt", kFile, nullptr},
      {"another folder renamed over the last one",
       [](const std::string& k) {
         return mkdir((k + "/other").c_str(), 0755) == 0 &&
                mkdir((k + "/other/e").c_str(), 0755) == 0 &&
                rename((k + "/other").c_str(), (k + "/a/b/e").c_str()) == 0;
       },
       L"a\\b\\e\\e", {FILE_ATTRIBUTE_DIRECTORY, 0}, nullptr},
      {"a folder on the way exchanged with another",
       [](const std::string& k) {
         std::error_code error;
         std::filesystem::create_directories(k + "/a/x/c", error);
         const std::string other = k + "/a/x/c/f.txt";
         FILE* file = fopen(other.c_str(), "w");
         return !error && file != nullptr && fclose(file) == 0 && chmod(other.c_str(), 0444) == 0 &&
                renameat2(AT_FDCWD, (k + "/a/b").c_str(), AT_FDCWD, (k + "/a/x").c_str(),
                          RENAME_EXCHANGE) == 0;
       },
       L"a\\b\\c\\f.txt", kReadOnlyFile, "a/x/c/copy.txt"},
  };
  Write("source.txt", "staged");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string k = "k" + std::to_string(round++);
    MakeFolder(k + "/a/b/c");
    MakeFolder(k + "/a/b/e");
    Write(k + "/a/b/c/f.txt", "installed");
    const std::wstring device = L"\\" + std::wstring(k.begin(), k.end()) + L"\\";
    const std::wstring path = device + c.path;
    const std::wstring folder = path.substr(0, host::LastSeparator(path) + 1);
    // Walked, then taken from the kept folder.
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(Attributes(folder + L"f.txt"), 0u);
      EXPECT_NE(Attributes(folder + L"none"), 0u);
    }
    ASSERT_TRUE(c.change(Host(k)));
    const Answer got = AnswerOf(path);
    EXPECT_EQ(got.attributes, c.answer.attributes);
    EXPECT_EQ(got.error, c.answer.error);
    // What a copy into the folder does: there, or nowhere.
    const BOOL copied = CopyFileW(L"\\source.txt", (folder + L"copy.txt").c_str(), FALSE);
    EXPECT_EQ(copied, c.answer.error == 0 || c.answer.error == ERROR_FILE_NOT_FOUND)
        << GetLastError();
    if (c.untouched != nullptr) {
      EXPECT_FALSE(Exists(k + "/" + c.untouched));
    }
    EXPECT_FALSE(std::filesystem::exists(Outside() + "/a/b/c/copy.txt"));
  }
}

// A kept folder's status stands for the folder's own while it is kept:
// the folder made read-only between two calls refuses the next ones that
// would add or remove its entries, and made writable again, takes them.
TEST_F(KeptFolderTest, AFolderMadeReadOnlyIsSeenByTheNextCall) {
  MakeFolder("k/a/b");
  Write("k/a/b/f.txt", "installed");
  Write("k/a/b/g.txt", "installed");
  Write("source.txt", "staged");
  const std::wstring folder = L"\\k\\a\\b\\";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(AnswerOf(folder + L"f.txt").error, 0u);
  ASSERT_EQ(chmod(Host("k/a/b").c_str(), 0555), 0);
  EXPECT_FALSE(DeleteFileW((folder + L"f.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(L"\\source.txt", (folder + L"new.txt").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CreateDirectoryW((folder + L"d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(chmod(Host("k/a/b").c_str(), 0755), 0);
  EXPECT_TRUE(DeleteFileW((folder + L"f.txt").c_str())) << GetLastError();
  EXPECT_TRUE(CopyFileW(L"\\source.txt", (folder + L"new.txt").c_str(), FALSE)) << GetLastError();
  EXPECT_EQ(HostNames("k/a/b"), (std::vector<std::string>{"g.txt", "new.txt"}));
}

// A copy takes both its paths' folders from what the kept folders knew at
// its start: one look at the news per call, not one per path.
TEST_F(KeptFolderTest, ACopyLooksAtTheNewsOnce) {
  if (Fallbacks()) GTEST_SKIP() << "no openat2 and no notifications in the fallbacks";
  MakeFolder("k/staged");
  MakeFolder("k/installed");
  for (int i = 0; i < 4; ++i) Write("k/staged/f" + std::to_string(i), "staged");
  auto copy = [](int i) {
    const std::wstring name = L"f" + std::to_wstring(i);
    return CopyFileW((L"\\k\\staged\\" + name).c_str(), (L"\\k\\installed\\" + name).c_str(),
                     FALSE);
  };
  ASSERT_TRUE(copy(0)) << GetLastError();
  PlantedFault<&host::SystemCalls::poll> polls;
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(copy(i)) << GetLastError();
  EXPECT_EQ(polls.calls(), 3);
}

// A file system mounted over a folder on the way, or over the last one,
// between two calls: the next call goes into it, as a walk from the root
// does. Needs the right to mount.
TEST_F(KeptFolderTest, AMountOverTheWayIsSeenByTheNextCall) {
  struct Case {
    const char* what;
    const char* mountedOn;  // beneath the case's folder
    bool bind;              // a folder of this file system, else a tmpfs
  } cases[] = {
      {"a tmpfs over a folder on the way", "a/b", false},
      {"a tmpfs over the last folder", "a/b/c", false},
      {"a folder bound over the last folder", "a/b/c", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string k = "m" + std::to_string(round++);
    MakeFolder(k + "/a/b/c");
    Write(k + "/a/b/c/f.txt", "installed");
    const std::wstring device = L"\\" + std::wstring(k.begin(), k.end()) + L"\\a\\b\\c\\";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AnswerOf(device + L"f.txt").error, 0u);
    const std::string on = Host(k + "/" + c.mountedOn);
    const std::string bound = Outside() + "/" + k;
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    const int mounted = c.bind ? mount(bound.c_str(), on.c_str(), nullptr, MS_BIND, nullptr)
                               : mount("tmpfs", on.c_str(), "tmpfs", 0, "size=64k");
    if (mounted != 0) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    struct Unmount {
      std::string path;
      ~Unmount() { EXPECT_EQ(umount(path.c_str()), 0) << strerror(errno); }
    } unmount{on};
    // What the mounted file system holds where the last folder was.
    std::string last = c.bind ? bound : on;
    if (std::string(c.mountedOn) == "a/b") {
      last += "/c";
      ASSERT_EQ(mkdir(last.c_str(), 0755), 0);
    }
    WriteHostFile(last + "/m.txt", "mounted", 0444);
    EXPECT_EQ(AnswerOf(device + L"m.txt").attributes, kReadOnlyFile.attributes);
    EXPECT_EQ(AnswerOf(device + L"f.txt").error, kNoFile.error);
  }
}

// A child made by fork shares the parent's queue: were it to read it, it
// would take the news of a change that the parent's next call must see.
TEST_F(KeptFolderTest, AForkedChildLeavesTheParentsNewsAlone) {
  MakeFolder("a/b/c");
  Write("a/b/c/f.txt", "installed");
  const std::wstring path = L"\\a\\b\\c\\f.txt";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(AnswerOf(path).error, 0u);
  ASSERT_EQ(rename(Host("a/b").c_str(), Host("a/moved").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool answered = AnswerOf(path).error == ERROR_PATH_NOT_FOUND &&
                          AnswerOf(L"\\a\\moved\\c\\f.txt").error == 0;
    _exit(answered ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(AnswerOf(path).error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Whatever the kept folders need and cannot have leaves the calls to the
// walk; a walk that cannot be made fails them with its code.
TEST_F(KeptFolderTest, WhatRunsShortLeavesTheCallsToTheWalk) {
  MakeFolder("a/b/c");
  MakeFolder("a/n");
  Write("a/b/c/f.txt", "installed");
  const std::wstring path = L"\\a\\b\\c\\f.txt";
  {
    SCOPED_TRACE("no watch to be had");
    PlantedFault<&host::SystemCalls::inotify_add_watch> watches;
    watches.FailAt(1, ENOSPC, true);
    UseRoot(Root());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerOf(path).error, 0u);
    EXPECT_TRUE(host::KeptFolderDescriptors().empty());
    if (!Fallbacks()) {
      EXPECT_GT(watches.failed(), 0);
    }
  }
  {
    SCOPED_TRACE("no queue to be had");
    PlantedFault<&host::SystemCalls::inotify_init1> queues;
    queues.FailAt(1, EMFILE, true);
    UseRoot(Root());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerOf(path).error, 0u);
    EXPECT_TRUE(host::KeptFolderDescriptors().empty());
  }
  {
    SCOPED_TRACE("no mount table to be had");
    PlantedFault<&host::SystemCalls::open> opens;
    opens.FailWhen(
        [](const char* name, int, mode_t) { return strstr(name, "mountinfo") != nullptr; }, EMFILE);
    UseRoot(Root());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerOf(path).error, 0u);
    EXPECT_TRUE(host::KeptFolderDescriptors().empty());
  }
  UseRoot(Root());
  EXPECT_EQ(AnswerOf(path).error, 0u);
  if (!Fallbacks()) {
    EXPECT_EQ(host::KeptFolderDescriptors().size(), 1u);
  }
  {
    SCOPED_TRACE("the news cannot be polled");
    PlantedFault<&host::SystemCalls::poll> polls;
    polls.FailAt(1, ENOMEM);
    EXPECT_EQ(AnswerOf(path).error, 0u);
    if (!Fallbacks()) {
      EXPECT_EQ(polls.failed(), 1);
    }
    // Dropped, since nothing tells what happened meanwhile; kept again.
    EXPECT_EQ(AnswerOf(path).error, 0u);
    if (!Fallbacks()) {
      EXPECT_EQ(host::KeptFolderDescriptors().size(), 1u);
    }
  }
  {
    SCOPED_TRACE("the queue cannot be read");
    ASSERT_EQ(rename(Host("a/b/c/f.txt").c_str(), Host("a/b/c/g.txt").c_str()), 0);
    ASSERT_EQ(rename(Host("a/b/c").c_str(), Host("a/b/d").c_str()), 0);
    PlantedFault<&host::SystemCalls::read> reads;
    reads.FailAt(1, EIO, true);
    EXPECT_EQ(AnswerOf(path).error, kNoPath.error);
    EXPECT_EQ(AnswerOf(L"\\a\\b\\d\\g.txt").error, 0u);
  }
  {
    SCOPED_TRACE("no descriptor for a folder");
    PlantedFault<&host::SystemCalls::openat2> opens;
    PlantedFault<&host::SystemCalls::openat> plainOpens;
    opens.FailWhen([](int, const char*, const struct open_how* how, size_t) {
      return (how->flags & O_PATH) != 0;
    }, EMFILE);
    plainOpens.FailWhen([](int, const char*, int flags, mode_t) { return (flags & O_PATH) != 0; },
                        EMFILE);
    EXPECT_EQ(AnswerOf(L"\\a\\n\\x.txt").error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  }
}

}  // namespace
