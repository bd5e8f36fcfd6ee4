// Copies prepared ahead: a walk lists a staged folder and copies its first
// file, which shows where the folder goes; the rest of its files (and those
// of folders listed below it, or read ahead of the walk where their
// destination folders stand) are then copied ahead, and each later call
// takes its prepared file only when that is still exactly what the call
// itself would copy, deciding everything else at the call. Whatever the
// copy-ahead lacks (threads, memory, descriptors, disk, time) leaves the
// copies to their calls.
//
// The tests see the copy-ahead through the system call table only
// (copy_ahead_watch.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/support/fd.h"
#include "tests/host/allocation_faults.h"
#include "tests/host/copy_ahead_watch.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/running_program.h"
#include "tests/host/system_call_faults.h"

namespace {

// ---- The tree on the host ---------------------------------------------------

const wchar_t kStaging[] = L"\\Program Files\\Corvantix\\UpdateTmp";
const wchar_t kInstall[] = L"\\Program Files\\Corvantix";
const char kStagingHost[] = "Program Files/Corvantix/UpdateTmp";
const char kInstallHost[] = "Program Files/Corvantix";

// The descriptors of this process, as they are now, that the copy-ahead
// holds (kept listings, destination folders, sources being read, unnamed
// files), besides skip and the folders that the resolution of paths keeps
// (bounded apart): those of the staging tree other than bare paths
// (O_PATH), and bare paths and unnamed files of the installation. Read in
// a child made for it, whose descriptors are a copy of all of this
// process's taken at one instant, while the workers open and close theirs.
// -1 when it cannot tell.
int CopyAheadDescriptors(const std::string& staging, const std::string& install, int skip) {
  const std::vector<int> kept = host::KeptFolderDescriptors();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) _exit(255);
    while (struct dirent* entry = readdir(fds)) {
      const int fd = atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd == dirfd(fds) || fd == skip) continue;
      if (std::find(kept.begin(), kept.end(), fd) != kept.end()) continue;
      char link[64], target[4096], info[512];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const ssize_t size = readlink(link, target, sizeof target - 1);
      if (size <= 0) continue;
      target[size] = '\0';
      snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
      const int infoFd = open(link, O_RDONLY);
      const ssize_t got = infoFd >= 0 ? read(infoFd, info, sizeof info - 1) : -1;
      if (infoFd >= 0) close(infoFd);
      info[got > 0 ? got : 0] = '\0';
      const char* flags = strstr(info, "flags:");
      const bool bare = flags != nullptr && (strtoul(flags + 6, nullptr, 8) & O_PATH) != 0;
      const auto within = [&target](const std::string& folder) {
        return strncmp(target, folder.c_str(), folder.size()) == 0 &&
               (target[folder.size()] == '/' || target[folder.size()] == '\0');
      };
      if (within(staging)) {
        count += !bare;
      } else if (within(install)) {
        count += bare || strstr(target, "(deleted)") != nullptr;
      }
    }
    _exit(count > 250 ? 250 : count);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// True once every worker sleeps, within the watch's bound: each copy it
// began is then handed over or given up. A worker still on its way to sleep
// (a loaded machine may hold it up) may yet go on or end a job.
bool WorkersAsleep() {
  const std::string worker = host::copy_ahead::kWorkerName;
  return watch::Eventually([&] {
    const int workers = ThreadsNamed(worker);
    return workers > 0 && ThreadsNamed(worker, true) == workers;
  });
}

// The tree copy, one call at a time as the program makes them: the
// destination folder created, the source listed, its files copied and its
// folders copied in turn, in the listing's order; before() is called
// before every listing and every copy. False when any call failed.
bool CopyTreeByCalls(const std::wstring& source, const std::wstring& destination,
                     const std::function<void()>& before) {
  if (!CreateDirectoryW(destination.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  before();
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW((source + L"\\*.*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return false;
  bool copied = true;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring from = source + L"\\" + name, to = destination + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      copied = CopyTreeByCalls(from, to, before) && copied;
    } else {
      before();
      copied = CopyFileW(from.c_str(), to.c_str(), FALSE) && copied;
    }
  } while (FindNextFileW(listing, &entry));
  copied = GetLastError() == ERROR_NO_MORE_FILES && copied;
  FindClose(listing);
  return copied;
}

class CopyAheadTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    // The run that HostFolderTest started has no workers yet.
    watch::Install();
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(host::DescriptorBudget(limit.rlim_cur), 64u)
        << "these tests want a soft descriptor limit of 352 or more";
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
    EXPECT_TRUE(watch::Uninstall());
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
  // True when the installed file name is the copy that a worker prepared.
  bool Taken(const std::string& name) const { return watch::Prepared(Host(Installed(name))); }
  int TakenOf(int first, int last) const {
    int taken = 0;
    for (int i = first; i <= last; ++i) taken += Taken(File(i));
    return taken;
  }

  // The many files g000.dat, g001.dat, ... that some tests put before the
  // last ten, zz0.dat to zz9.dat, which sort after them.
  static std::string Many(int i) {
    char name[16];
    snprintf(name, sizeof name, "g%03d.dat", i);
    return std::string(name);
  }
  static std::string Last(int i) { return "zz" + std::to_string(i) + ".dat"; }
  // Copies the last ten, each of which must be the worker's prepared copy,
  // and ends the walk of listing: the workers end, no unnamed file stays.
  void ExpectTheLastTakenAndTheWalkEnded(HANDLE listing) const {
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(Copy(Last(i))) << i;
      taken += Taken(Last(i));
    }
    EXPECT_EQ(taken, 10);
    FindClose(listing);
    EXPECT_TRUE(watch::WorkersEnded());
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
  }

  // Lists the staging folder, as the tree copy does, and copies its first
  // file (or first), which shows where the folder goes; waits until the
  // workers have made prepared more copies.
  HANDLE StartWalk(size_t prepared, const std::string& first = File(0)) {
    const size_t before = watch::Made();
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((std::wstring(kStaging) + L"\\*.*").c_str(), &entry);
    EXPECT_NE(listing, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Copy(first)) << GetLastError();
    EXPECT_TRUE(watch::Eventually([&] { return watch::Made() >= before + prepared; }))
        << watch::Made() - before << " of " << prepared << " prepared";
    return listing;
  }

  // Copies the files of the staging folder as the walk does, the file first
  // first, without going into its folders, once the workers have prepared
  // as many files as they should (expected): those of the folder after
  // first, among them the staged file zz.dat, which comes after every other
  // entry, and those of the folders read ahead. Then zz.dat's call takes
  // its copy, so the workers had passed each folder before it, reading it
  // ahead or not; and once their run is over, they prepared no more than
  // expected.
  void ExpectPreparedWithoutGoingIn(size_t expected, const std::string& first = File(0)) {
    Write(Staged("zz.dat"), "the last entry");
    usleep(60 * 1000);
    host::StartCopyAhead();
    const size_t before = watch::Made();
    HANDLE listing = StartWalk(expected, first);
    for (int i = 0; i < 10; ++i) {
      if (File(i) == first) continue;
      EXPECT_TRUE(Copy(File(i))) << i;
    }
    EXPECT_TRUE(Copy("zz.dat"));
    EXPECT_TRUE(Taken("zz.dat"));
    FindClose(listing);
    EXPECT_TRUE(watch::WorkersEnded());
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
    EXPECT_EQ(watch::Made() - before, expected);
  }

  // Every staged file below the staging folder is installed, whole.
  void ExpectAllInstalled() const {
    namespace fs = std::filesystem;
    int files = 0;
    const std::string staging = Host(kStagingHost);
    for (const auto& item : fs::recursive_directory_iterator(staging)) {
      if (!item.is_regular_file()) continue;
      const std::string relative = item.path().string().substr(staging.size() + 1);
      EXPECT_EQ(Read(Installed(relative)), Read(Staged(relative))) << relative;
      ++files;
    }
    EXPECT_GT(files, 0);
  }
  bool CopyStagingTree(const std::function<void()>& before = [] {}) const {
    return CopyTreeByCalls(kStaging, kInstall, before);
  }
};

// The budget, as the header states it: a quarter of what the soft limit
// leaves above 96, at most 256, none where that is less than 8.
TEST(CopyAheadBudget, IsTheStatedShareOfTheSoftLimit) {
  const struct {
    rlim_t limit;
    size_t budget;
  } cases[] = {{1024, 232}, {128, 8}, {127, 0}, {96, 0}, {0, 0}, {2000, 256}, {1120, 256},
               {1119, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::DescriptorBudget(c.limit), c.budget) << "at a soft limit of " << c.limit;
  }
}

TEST_F(CopyAheadTest, TheFilesStillToComeArePreparedAndTaken) {
  // The rest of the folder, and the files of the folder below it, whose
  // destination folder stands: read ahead of the walk.
  HANDLE listing = StartWalk(13);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 13);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
  EXPECT_EQ(TakenOf(1, 9), 9);
  EXPECT_FALSE(Taken(File(0)));
  EXPECT_EQ(watch::UnnamedFilesOpen(), 4);
  // The walk's own listing takes the folder read ahead over: nothing is
  // prepared twice.
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Copy("sub/" + File(i))) << GetLastError();
    EXPECT_TRUE(Taken("sub/" + File(i))) << i;
  }
  EXPECT_EQ(watch::Made(), 13u);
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
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

// The workers write their copies without a flush each; the first call that
// takes one flushes the file system once, which puts on disk every copy
// made before it, and no copy gets its name before a flush has put it on
// disk.
TEST_F(CopyAheadTest, ThePreparedCopiesAreFlushedTogetherEachBeforeItsName) {
  HANDLE listing = StartWalk(13);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Copy("sub/" + File(i))) << GetLastError();
  FindClose(sub);
  FindClose(listing);
  EXPECT_EQ(TakenOf(1, 9), 9);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Taken("sub/" + File(i))) << i;
  ExpectAllInstalled();
  EXPECT_EQ(watch::OwnFlushes(), 0u);
  EXPECT_EQ(watch::LinkedUnflushed(), 0u);
  // All 13 were made before the first call; the last of them may have been
  // handed over only after that call's flush began.
  EXPECT_GE(watch::FileSystemFlushes(), 1u);
  EXPECT_LE(watch::FileSystemFlushes(), 2u);
}

// How many flushes of regular files are still to fail.
std::atomic<int> g_fileFlushesToFail{0};
bool FailsAsAFileFlush(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && g_fileFlushesToFail.fetch_sub(1) > 0;
}

// Many copies: the workers flush the file system ahead of the calls, a few
// times in all, and still no copy gets its name before a flush begun after
// it was made put it on disk.
TEST_F(CopyAheadTest, TheWorkersFlushAheadOfTheCallsAndNoCopyIsNamedBeforeItIsOnDisk) {
  const int many = 3 * static_cast<int>(host::copy_ahead::kMaxFiles);
  for (int i = 0; i < many; ++i) Write(Staged(Many(i)), "many " + Many(i));
  for (int i = 0; i < 10; ++i) Write(Staged(Last(i)), "last " + Last(i));
  usleep(60 * 1000);
  host::StartCopyAhead();
  HANDLE listing = StartWalk(0);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  for (int i = 0; i < many; ++i) EXPECT_TRUE(Copy(Many(i))) << i << " " << GetLastError();
  ExpectTheLastTakenAndTheWalkEnded(listing);
  for (int i = 0; i < many; ++i) EXPECT_EQ(Read(Installed(Many(i))), "many " + Many(i)) << i;
  EXPECT_EQ(watch::LinkedUnflushed(), 0u);
  EXPECT_EQ(watch::OwnFlushes(), 0u);
  EXPECT_GE(watch::WorkerFileSystemFlushes(), 1u);
  EXPECT_LE(watch::FileSystemFlushes(), static_cast<size_t>(many / 8));
}

// The file system as Btrfs: every copy is flushed by the worker that made
// it, and the file system is never flushed as a whole.
int (*g_realFstatfs)(int, struct statfs*) = nullptr;
int FstatfsAsBtrfs(int fd, struct statfs* status) {
  const int result = g_realFstatfs(fd, status);
  if (result == 0) status->f_type = BTRFS_SUPER_MAGIC;
  return result;
}

TEST_F(CopyAheadTest, OnBtrfsEachCopyIsFlushedByItsWorker) {
  g_realFstatfs = host::g_system.fstatfs;
  host::g_system.fstatfs = FstatfsAsBtrfs;
  HANDLE listing = StartWalk(9);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
  FindClose(listing);
  EXPECT_TRUE(watch::WorkersEnded());
  host::g_system.fstatfs = g_realFstatfs;
  EXPECT_EQ(TakenOf(1, 9), 9);
  EXPECT_GE(watch::Made(), 9u);
  EXPECT_EQ(watch::OwnFlushes(), watch::Made());
  EXPECT_EQ(watch::FileSystemFlushes(), 0u);
  EXPECT_EQ(watch::LinkedUnflushed(), 0u);
}

// A flush that fails is trusted for no copy: a taken copy is then flushed
// by itself, and one that cannot be (or whose own writing failed) is
// dropped and copied by its call, which answers as its own copy does.
TEST_F(CopyAheadTest, AFlushThatFailsLeavesNoCopyNamedThatIsNotOnDisk) {
  struct Case {
    const char* what;
    bool fileSystem;  // every syncfs fails
    bool ownFlush;    // the next flush of a file fails
    int ownWait;      // that wait for a taken copy fails (0: none)
    int notTaken;     // the file of this number is the call's own copy (0: none)
  } cases[] = {
      {"the file system's flush fails", true, false, 0, 0},
      {"and the taken copy's own flush too", true, true, 0, 1},
      {"the wait for the taken copy fails", false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::StartCopyAhead();
    const size_t before = watch::Made();
    const size_t linkedBefore = watch::LinkedUnflushed();
    HANDLE listing = StartWalk(13);
    PlantedFault<&host::SystemCalls::syncfs> fileSystem;
    if (c.fileSystem) fileSystem.FailAt(1, EIO, true);
    PlantedFault<&host::SystemCalls::fsync> ownFlush;
    g_fileFlushesToFail = c.ownFlush ? 1 : 0;
    ownFlush.FailWhen(FailsAsAFileFlush, EIO);
    PlantedFault<&host::SystemCalls::sync_file_range> ownWait;
    if (c.ownWait != 0) ownWait.FailAt(c.ownWait, EIO);
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
    FindClose(listing);
    for (int i = 1; i < 10; ++i) {
      EXPECT_EQ(Taken(File(i)), i != c.notTaken) << i;
      EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    }
    EXPECT_EQ(watch::LinkedUnflushed(), linkedBefore);
    EXPECT_EQ(fileSystem.failed(), c.fileSystem ? fileSystem.calls() : 0);
    EXPECT_EQ(fileSystem.failed() > 0, c.fileSystem);
    EXPECT_EQ(ownFlush.failed(), c.ownFlush ? 1 : 0);
    EXPECT_EQ(ownWait.failed(), c.ownWait != 0 ? 1 : 0);
    EXPECT_GE(watch::Made() - before, 13u);
  }
}

// A subfolder is read ahead only where the walk's own listing of it would
// be planned at once and differ in nothing that matters: its destination
// folder stands, and it has few entries. Otherwise the walk plans it when
// it lists it, as any folder. A staged folder whose destination would be
// the staging folder itself, which the walk does not copy, is not read
// ahead either: nothing is prepared inside the staging tree.
TEST_F(CopyAheadTest, ASubfolderIsReadAheadOnlyWhereItsDestinationStands) {
  struct Case {
    const char* what;
    std::function<void()> make;
    size_t prepared;  // 10 of the staging folder, and sub's 4 if read ahead
    std::string first = File(0);  // the walk's first copy
  } cases[] = {
      {"its destination folder stands", [] {}, 14},
      {"its destination folder is not there yet",
       [this] { std::filesystem::remove_all(Host(Installed("sub"))); }, 10},
      {"it has more entries than a listing read ahead holds", [this] {
         MakeFolder(Installed("sub"));
         for (size_t i = 4; i <= host::copy_ahead::kReadAheadEntries; ++i) {
           Write(Staged("sub/" + File(static_cast<int>(i))), "more");
         }
       }, 10},
      // The walk comes to UpdateTmp after A.dat, which shows the mapping;
      // f0.dat is prepared too.
      {"a folder before it would go into the staging tree", [this] {
         std::filesystem::remove_all(Host(Staged("sub")));
         MakeFolder(Staged("sub"));
         MakeFolder(Staged("UpdateTmp"));
         for (int i = 0; i < 4; ++i) {
           Write(Staged("sub/" + File(i)), "sub " + File(i));
           Write(Staged("UpdateTmp/" + File(i)), "into the staging tree");
         }
         Write(Staged("A.dat"), "the first entry");
       }, 15, "A.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    ExpectPreparedWithoutGoingIn(c.prepared, c.first);
  }
  EXPECT_EQ(HostNames(Staged("UpdateTmp")),
            (std::vector<std::string>{File(0), File(1), File(2), File(3)}));
}

// A folder on another file system than the one it lies in (a mount point
// in the staging tree) is never read, ahead of the walk or by it.
TEST_F(CopyAheadTest, AFolderOfAnotherFileSystemIsNotReadAhead) {
  if (mount("tmpfs", Host(Staged("sub")).c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount(path.c_str()), 0) << strerror(errno); }
  } unmount{Host(Staged("sub"))};
  for (int i = 0; i < 4; ++i) Write(Staged("sub/" + File(i)), "on the other file system");
  ExpectPreparedWithoutGoingIn(10);
}

// A folder read ahead that the walk passes by without listing it (a
// folder the walk does not copy) goes, with its prepared copies, as soon
// as the folder it lies in is closed; the run goes on.
TEST_F(CopyAheadTest, AFolderReadAheadThatTheWalkPassesByGoesWithItsFolder) {
  MakeFolder(Staged("sub/inner"));
  MakeFolder(Installed("sub/inner"));
  for (int i = 0; i < 3; ++i) Write(Staged("sub/inner/" + File(i)), "inner " + File(i));
  usleep(60 * 1000);
  host::StartCopyAhead();
  HANDLE listing = StartWalk(16);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Copy("sub/" + File(i))) << i;
  EXPECT_EQ(watch::UnnamedFilesOpen(), 3);
  // Each copy held, none still being finished by its worker, which would
  // close it itself as it ends: the close of the folder drops them.
  ASSERT_TRUE(WorkersAsleep());
  FindClose(sub);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
  // Still preparing: a folder listed now is planned as it is listed.
  MakeFolder(Staged("later"));
  MakeFolder(Installed("later"));
  for (int i = 0; i < 2; ++i) Write(Staged("later/" + File(i)), "later " + File(i));
  usleep(60 * 1000);
  const size_t before = watch::Made();
  HANDLE later = FindFirstFileW((std::wstring(kStaging) + L"\\later\\*.*").c_str(), &entry);
  ASSERT_NE(later, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(watch::Eventually([&] { return watch::Made() == before + 2; }));
  ASSERT_TRUE(WorkersAsleep());
  FindClose(later);
  FindClose(listing);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

// A source changed in any way after its copy was prepared is copied anew at
// its call; the unchanged ones are taken.
TEST_F(CopyAheadTest, ASourceChangedSinceItsPreparationIsCopiedAnew) {
  HANDLE listing = StartWalk(13);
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
    EXPECT_EQ(Taken(File(i)), i > changed) << i;
  }
  FindClose(listing);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

// The files prepared in a destination folder that was since replaced by
// another are not the call's: it copies by itself into the folder that
// stands there now.
TEST_F(CopyAheadTest, ADestinationFolderReplacedSinceIsCopiedIntoByTheCall) {
  HANDLE listing = StartWalk(13);
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(watch::Eventually([] { return watch::Made() == 13; }));
  ASSERT_EQ(rename(Host(Installed("sub")).c_str(), Host(Installed("sub.old")).c_str()), 0);
  MakeFolder(Installed("sub"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Copy("sub/" + File(i))) << GetLastError();
    EXPECT_EQ(Read(Installed("sub/" + File(i))), Read(Staged("sub/" + File(i))));
    EXPECT_FALSE(Taken("sub/" + File(i))) << i;
  }
  EXPECT_TRUE(HostNames(Installed("sub.old")).empty());
  FindClose(sub);
  FindClose(listing);
}

// A source whose times are not older than its preparation by more than a
// step of the clock could still change without its times showing it: it
// is not prepared, and its call copies it.
TEST_F(CopyAheadTest, ASourceNotClearlyOlderThanItsPreparationIsLeftToItsCall) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"changed just now", [] { watch::g_sourcesNew = true; }},
      {"modified in the future", [this] {
         struct timespec times[2];
         clock_gettime(CLOCK_REALTIME, &times[0]);
         times[0].tv_sec += 3600;
         times[1] = times[0];
         for (int i = 1; i < 10; ++i) {
           ASSERT_EQ(utimensat(AT_FDCWD, Host(Staged(File(i))).c_str(), times, 0), 0);
         }
         for (int i = 0; i < 4; ++i) {
           ASSERT_EQ(utimensat(AT_FDCWD, Host(Staged("sub/" + File(i))).c_str(), times, 0), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::StartCopyAhead();
    c.make();
    const int lookedAt = watch::g_sourcesLookedAt;
    HANDLE listing = StartWalk(0);
    // Every one of them looked at, those below read ahead too, and none
    // prepared.
    EXPECT_TRUE(watch::Eventually([&] { return watch::g_sourcesLookedAt >= lookedAt + 13; }));
    for (int i = 1; i < 10; ++i) {
      EXPECT_TRUE(Copy(File(i))) << i;
      EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    }
    EXPECT_EQ(TakenOf(1, 9), 0);
    EXPECT_EQ(watch::Made(), 0u);
    FindClose(listing);
    watch::g_sourcesNew = false;
  }
}

// Whatever happened to the destination since the preparation, or to the
// source (opened for writing since), the call refuses what it would refuse
// without one, and leaves the old file whole; once the refusal is gone the
// prepared copy goes in.
TEST_F(CopyAheadTest, RefusalsAreDecidedAtTheCall) {
  HANDLE listing = StartWalk(13);
  ASSERT_EQ(chmod(Host(Installed(File(2))).c_str(), 0444), 0);
  MakeFolder(Installed(File(3)));
  RunningProgram running(Host(Installed(File(4))));
  ASSERT_TRUE(running.running());
  host::Fd writer(open(Host(Staged(File(7))).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  struct Refused {
    int file;
    DWORD error;
  } refused[] = {{2, ERROR_ACCESS_DENIED},
                 {3, ERROR_ACCESS_DENIED},
                 {4, ERROR_SHARING_VIOLATION},
                 {7, ERROR_SHARING_VIOLATION}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(Copy(File(r.file))) << r.file;
    EXPECT_EQ(GetLastError(), r.error) << r.file;
  }
  EXPECT_EQ(Read(Installed(File(2))), "version 1");
  EXPECT_TRUE(Read(Installed(File(4))) != Read(Staged(File(4))));
  EXPECT_FALSE(Exists(Installed(File(7))));
  // The folder itself made read-only: no file goes in or is replaced.
  ASSERT_EQ(chmod(Host(kInstallHost).c_str(), 0555), 0);
  for (int i : {5, 6}) {
    EXPECT_FALSE(Copy(File(i))) << i;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(Exists(Installed(File(5))));
  EXPECT_EQ(Read(Installed(File(6))), "version 1");

  ASSERT_EQ(chmod(Host(kInstallHost).c_str(), 0755), 0);
  ASSERT_EQ(chmod(Host(Installed(File(2))).c_str(), 0644), 0);
  running.Stop();
  writer = host::Fd();
  for (int i : {2, 4, 5, 6, 7}) {
    EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
    EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    EXPECT_TRUE(Taken(File(i))) << i;
  }
  FindClose(listing);
}

// A full disk while preparing stops the preparations for the rest of the
// run, and every call copies by itself as it would without them; a call of
// its own that finds the disk full while copies are held drops them and
// tries again.
TEST_F(CopyAheadTest, AFullDiskLeavesTheCopiesToTheCalls) {
  watch::g_copyError = ENOSPC;
  HANDLE listing = StartWalk(0);
  // The run stops at the first full disk, and its workers end.
  ASSERT_TRUE(watch::Eventually([] { return watch::g_copyFailures > 0; }));
  ASSERT_TRUE(watch::WorkersEnded());
  EXPECT_LE(watch::g_copyFailures, static_cast<int>(host::copy_ahead::kWorkers));
  watch::g_copyError = 0;
  const int threads = watch::g_threadsAsked;
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  WIN32_FIND_DATAW entry;
  HANDLE sub = FindFirstFileW((std::wstring(kStaging) + L"\\sub\\*.*").c_str(), &entry);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Copy("sub/" + File(i)));
  FindClose(sub);
  FindClose(listing);
  ExpectAllInstalled();
  EXPECT_EQ(watch::Made(), 0u);
  EXPECT_EQ(watch::g_threadsAsked, threads);

  host::StartCopyAhead();
  listing = StartWalk(13);
  Write(Staged("late.dat"), "not listed, not prepared");
  // The workers have copied the data of every file they were given: the
  // next data call is the call's own.
  PlantedDataFault data;
  data.FailAt(1, ENOSPC);
  EXPECT_TRUE(Copy("late.dat")) << GetLastError();
  EXPECT_EQ(data.failed(), 1);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
  EXPECT_EQ(Read(Installed("late.dat")), "not listed, not prepared");
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  EXPECT_EQ(TakenOf(1, 9), 0);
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
    host::StartCopyAhead();
    HANDLE listing = StartWalk(13);
    EXPECT_EQ(watch::UnnamedFilesOpen(), 13);
    c.act();
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
    // The run's workers end, and nothing is prepared again.
    EXPECT_TRUE(watch::WorkersEnded());
    const size_t prepared = watch::Made();
    const int threads = watch::g_threadsAsked;
    EXPECT_TRUE(Copy(File(1)));
    EXPECT_FALSE(Taken(File(1)));
    EXPECT_EQ(watch::Made(), prepared);
    EXPECT_EQ(watch::g_threadsAsked, threads);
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
      if (waited) watch::Eventually([] { return watch::Made() == 13; });
      if (!waited || watch::UnnamedFilesOpen() == 13) kill(getpid(), SIGKILL);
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

// Worker threads that cannot be had (no memory for their stacks, no
// process ids left) leave the copies to their calls for the rest of the
// run: nothing ends the process, nothing is lost.
TEST_F(CopyAheadTest, AThreadThatCannotStartLeavesTheCopiesToTheirCalls) {
  const struct Case {
    int refused;
    bool btrfs;  // one of the workers that only Btrfs has is refused
  } cases[] = {{1, false}, {5, false}, {static_cast<int>(host::copy_ahead::kWorkers) + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("thread " + std::to_string(c.refused) + " refused" + (c.btrfs ? " on Btrfs" : ""));
    g_realFstatfs = host::g_system.fstatfs;
    if (c.btrfs) host::g_system.fstatfs = FstatfsAsBtrfs;
    host::StartCopyAhead();
    watch::g_refuseThreadsFrom = watch::g_threadsAsked + c.refused;
    EXPECT_TRUE(CopyStagingTree());
    host::g_system.fstatfs = g_realFstatfs;
    ExpectAllInstalled();
    EXPECT_TRUE(watch::WorkersEnded());
    EXPECT_EQ(watch::g_threadsAsked, watch::g_refuseThreadsFrom);
    EXPECT_EQ(watch::Made(), 0u);
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
  }
}

// Memory that runs out inside the copy-ahead, in a worker or in a call that
// reaches it, stops the run's preparing and nothing else: the calls copy by
// themselves, and no exception leaves the copy-ahead.
TEST_F(CopyAheadTest, MemoryThatRunsOutStopsPreparing) {
  const std::wstring first = std::wstring(kStaging) + L"\\" + Wide(File(1));
  const std::wstring firstInstalled = std::wstring(kInstall) + L"\\" + Wide(File(1));
  host::Fd folder(open(Host(kStagingHost).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  const std::wstring staging = kStaging;
  const auto listing = std::make_shared<const host::FolderListing>();
  const int handle = 0;
  struct stat status = {};
  host::Fd file;
  // Makes call with every allocation of this thread failing.
  const auto withoutMemory = [](const std::function<void()>& call) {
    bool failed = false;
    {
      FailedAllocation failing(1, true);
      call();
      failed = failing.failed();
    }
    EXPECT_TRUE(failed);
  };
  struct Case {
    const char* where;
    bool worker;
    std::function<void()> run;
  } cases[] = {
      {"a worker", true, [] { watch::g_failWorkerAllocations = true; }},
      {"a listing", false, [&] {
         withoutMemory([&] { host::NoteListing(staging.c_str(), folder.get(), listing, &handle); });
       }},
      {"a copy", false, [&] {
         withoutMemory([&] { host::NoteCopied(first.c_str(), firstInstalled.c_str()); });
       }},
      {"a take", false, [&] {
         withoutMemory([&] { host::TakePreparedCopy(first.c_str(), status, status, &file); });
       }},
      {"a source taken", false, [&] {
         withoutMemory([&] { host::TakePreparedSource(first.c_str(), status, &file, &status); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    host::StartCopyAhead();
    EXPECT_NO_THROW(c.run());
    const int threads = watch::g_threadsAsked;
    EXPECT_TRUE(CopyStagingTree());
    ExpectAllInstalled();
    EXPECT_TRUE(watch::WorkersEnded());
    watch::g_failWorkerAllocations = false;
    EXPECT_EQ(watch::Made(), 0u);
    // Only the worker's run got as far as starting its threads.
    EXPECT_EQ(watch::g_threadsAsked - threads,
              c.worker ? static_cast<int>(host::copy_ahead::kWorkers) : 0);
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
  }
}

// A copy being made that does not finish (a read that never returns, as on
// a file system that never answers) holds up neither its call nor a drop
// beyond the bound: the call copies by itself, the drop goes on.
TEST_F(CopyAheadTest, ACopyThatDoesNotFinishHoldsUpNoCall) {
  const auto bound = host::copy_ahead::kJobWait;
  struct Case {
    const char* what;
    std::function<void()> wait;
  } cases[] = {
      {"the call of its file", [this] {
         EXPECT_TRUE(Copy(File(1))) << GetLastError();
         EXPECT_EQ(Read(Installed(File(1))), Read(Staged(File(1))));
       }},
      {"a drop", [] { host::DropPreparedCopies(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::StartCopyAhead();
    watch::CloseGate();
    HANDLE listing = StartWalk(0);
    ASSERT_TRUE(watch::Eventually([] { return watch::Waiting() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    c.wait();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, 3 * bound);
    // The rest are the calls' own too, the gate still closed.
    for (int i = 2; i < 10; ++i) {
      EXPECT_TRUE(Copy(File(i))) << i;
      EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
    }
    watch::OpenGate();
    EXPECT_TRUE(watch::WorkersEnded());
    EXPECT_EQ(TakenOf(1, 9), 0);
    EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
    FindClose(listing);
  }
}

// The workers go by their name in the process's list of threads while the
// run lasts, and only they do; on Btrfs, where each waits in its copies'
// flushes, there are more of them.
TEST_F(CopyAheadTest, TheWorkersGoByTheirNameWhileTheRunLasts) {
  const std::string name = host::copy_ahead::kWorkerName;
  const struct Case {
    const char* what;
    bool btrfs;
    size_t workers;
  } cases[] = {
      {"where the file system is flushed in batches", false, host::copy_ahead::kWorkers},
      {"on Btrfs", true, host::copy_ahead::kWorkersFlushingEach},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_realFstatfs = host::g_system.fstatfs;
    if (c.btrfs) host::g_system.fstatfs = FstatfsAsBtrfs;
    EXPECT_EQ(ThreadsNamed(name), 0);
    host::StartCopyAhead();
    watch::CloseGate();
    HANDLE listing = StartWalk(0);
    ASSERT_TRUE(watch::Eventually([] { return watch::Waiting() > 0; }));
    EXPECT_TRUE(watch::Eventually([&] {
      return ThreadsNamed(name) == static_cast<int>(c.workers);
    })) << ThreadsNamed(name);
    EXPECT_EQ(watch::g_threadsRunning.load(), static_cast<int>(c.workers));
    host::DropPreparedCopies();
    watch::OpenGate();
    EXPECT_TRUE(watch::WorkersEnded());
    EXPECT_TRUE(watch::Eventually([&] { return ThreadsNamed(name) == 0; })) << ThreadsNamed(name);
    FindClose(listing);
    host::g_system.fstatfs = g_realFstatfs;
  }
}

// With few descriptors to spare the copy-ahead holds no more than its
// budget, so that the calls always have theirs, and a staging tree of many
// deep chains, far beyond what it can keep, is copied whole. Each case runs
// in a child of its own with the soft limit lowered.
TEST_F(CopyAheadTest, TheDescriptorsStayWithinTheBudget) {
  // Chains whose folders come before their files, so that the copies
  // prepared above wait for their calls while the walk goes down.
  std::vector<std::string> folders;
  for (int chain = 0; chain < 6; ++chain) {
    std::string path = "c" + std::to_string(chain);
    for (int level = 0; level < 10; ++level) {
      path += "/d" + std::to_string(level);
      MakeFolder(Staged(path));
      folders.push_back(path);
      for (int i = 0; i < 2; ++i) Write(Staged(path + "/" + File(i)), path + " " + File(i));
    }
  }
  usleep(60 * 1000);
  struct Report {
    bool copied;
    int most;       // the copy-ahead's descriptors at the most
    int unknown;    // samples that could not be read
    int left;       // the copy-ahead's descriptors after the drop
    size_t prepared;
    int threads;
  };
  struct Case {
    rlim_t limit;
    bool installed;  // the destination folders stand: the chains are read ahead
    bool prepares;
  } cases[] = {{160, false, true}, {160, true, true}, {100, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("soft limit " + std::to_string(c.limit) +
                 (c.installed ? ", folders installed" : ""));
    // Only what this case installs is there afterwards.
    for (const std::string& name : HostNames(kInstallHost)) {
      if (name != "UpdateTmp") std::filesystem::remove_all(Host(Installed(name)));
    }
    if (c.installed) {
      for (const std::string& folder : folders) MakeFolder(Installed(folder));
    }
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Report report = {};
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
      host::StartCopyAhead();
      const std::string staging = Host(kStagingHost), install = Host(kInstallHost);
      auto sample = [&](int skip) {
        // The listing of the staging folder itself is the one whose
        // folder's parent, open as a bare path, lies in the installation.
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", skip);
        const ssize_t size = skip < 0 ? -1 : readlink(link, target, sizeof target);
        if (size > 0 && std::string(target, static_cast<size_t>(size)) == staging) return;
        const int held = CopyAheadDescriptors(staging, install, skip);
        if (held < 0) ++report.unknown;
        report.most = std::max(report.most, held);
      };
      watch::g_beforeDuplicate = sample;
      report.copied = CopyStagingTree([&] { sample(-1); });
      sample(-1);
      watch::g_beforeDuplicate = nullptr;
      host::DropPreparedCopies();
      report.left = CopyAheadDescriptors(staging, install, -1);
      report.prepared = watch::Made();
      report.threads = watch::g_threadsAsked;
      if (write(pipeFds[1], &report, sizeof report) != sizeof report) _exit(3);
      _exit(0);
    }
    close(pipeFds[1]);
    Report report = {};
    const ssize_t got = read(pipeFds[0], &report, sizeof report);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    EXPECT_TRUE(report.copied);
    ExpectAllInstalled();
    EXPECT_EQ(report.unknown, 0);
    EXPECT_LE(report.most, static_cast<int>(host::DescriptorBudget(c.limit)));
    EXPECT_EQ(report.left, 0);
    if (c.prepares) {
      EXPECT_GT(report.prepared, 0u);
      EXPECT_GT(report.most, 0);
    } else {
      EXPECT_EQ(host::DescriptorBudget(c.limit), 0u);
      EXPECT_EQ(report.prepared, 0u);
      EXPECT_EQ(report.threads, 0);
    }
  }
}

}  // namespace

namespace {

// Files that cannot be prepared (larger than a preparation takes), more of
// them than the descriptor budget has room for at once, give back what
// their preparation held: the files after them are still prepared.
TEST_F(CopyAheadTest, ManyFilesThatCannotBePreparedLeaveTheFilesAfterThemPrepared) {
  const int kLarge = 150;  // each job of them holds two descriptors a while
  auto large = &Many;
  auto last = &Last;
  for (int i = 0; i < kLarge; ++i) {
    // Sparse: large, but of no disk space.
    const int fd = open(Host(Staged(large(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, host::copy_ahead::kMaxFileSize + 1), 0);
    close(fd);
  }
  for (int i = 0; i < 10; ++i) Write(Staged(last(i)), "after the large ones " + last(i));
  usleep(60 * 1000);
  host::StartCopyAhead();
  const size_t before = watch::Made();
  HANDLE listing = StartWalk(0);
  // f1 to f9 and the ten last ones; none of the large ones.
  EXPECT_TRUE(watch::Eventually([&] { return watch::Made() >= before + 19; }))
      << watch::Made() - before << " of 19 prepared";
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  for (int i = 0; i < kLarge; ++i) EXPECT_TRUE(Copy(large(i))) << i;
  ExpectTheLastTakenAndTheWalkEnded(listing);
}

}  // namespace

namespace {

// The staged subfolders whose listings the workers read, by host path.
std::mutex g_readAheadLock;
std::set<std::string> g_readAhead;
std::string g_subfoldersBelow;  // the host path their names begin with

void NoteFolderRead(int fd, void*, size_t) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, target, sizeof target);
  if (size <= 0) return;
  const std::string path(target, static_cast<size_t>(size));
  if (path.compare(0, g_subfoldersBelow.size(), g_subfoldersBelow) != 0) return;
  std::lock_guard<std::mutex> hold(g_readAheadLock);
  g_readAhead.insert(path);
}

size_t FoldersReadAhead() {
  std::lock_guard<std::mutex> hold(g_readAheadLock);
  return g_readAhead.size();
}

// However many subfolders could be read ahead, and however many listings
// the descriptors would allow, no more than 16 are read ahead of the walk.
TEST_F(CopyAheadTest, NoMoreThanSixteenListingsAreReadAhead) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "s" + std::to_string(10 + i);
    MakeFolder(Staged(name));
    Write(Staged(name + "/inner.dat"), "inner of " + name);
    MakeFolder(Installed(name));
  }
  usleep(60 * 1000);
  {
    std::lock_guard<std::mutex> hold(g_readAheadLock);
    g_readAhead.clear();
  }
  g_subfoldersBelow = Host(Staged("s"));
  PlantedFault<&host::SystemCalls::getdents64> reads;
  reads.Observe(&NoteFolderRead);
  host::StartCopyAhead();
  HANDLE listing = StartWalk(9);
  EXPECT_TRUE(watch::Eventually([] { return FoldersReadAhead() >= host::copy_ahead::kReadAheadFolders; }))
      << FoldersReadAhead() << " read ahead";
  // Given the time to read more, the workers do not.
  usleep(300 * 1000);
  EXPECT_EQ(FoldersReadAhead(), host::copy_ahead::kReadAheadFolders);
  FindClose(listing);
  EXPECT_TRUE(watch::WorkersEnded());
}

}  // namespace

namespace {

// Subfolders that cannot be read ahead (their destinations are not there
// yet), more of them than the descriptor budget holds listings, give back
// what each attempt held: a subfolder after them whose destination stands
// is still read ahead, and its files prepared.
TEST_F(CopyAheadTest, ManyRefusedReadAheadsLeaveTheFolderAfterThemReadAhead) {
  for (int i = 0; i < 80; ++i) {
    const std::string name = "s" + std::to_string(10 + i);
    MakeFolder(Staged(name));
    Write(Staged(name + "/inner.dat"), "no destination folder yet");
  }
  MakeFolder(Staged("zz"));
  MakeFolder(Installed("zz"));
  for (int i = 0; i < 3; ++i) Write(Staged("zz/" + File(i)), "read ahead " + File(i));
  usleep(60 * 1000);
  host::StartCopyAhead();
  const size_t before = watch::Made();
  HANDLE listing = StartWalk(9);
  // f1 to f9, sub's four and zz's three.
  EXPECT_TRUE(watch::Eventually([&] { return watch::Made() >= before + 16; }))
      << watch::Made() - before << " of 16 prepared";
  FindClose(listing);
  EXPECT_TRUE(watch::WorkersEnded());
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

}  // namespace

namespace {

// Prepared copies that their calls drop (each source changed since it was
// prepared), more of them than the descriptor budget holds at once, give
// back what they held: the files after them are still prepared and taken.
TEST_F(CopyAheadTest, ManyDroppedCopiesLeaveTheFilesAfterThemPrepared) {
  const int kChanged = 150;
  auto changed = &Many;
  auto last = &Last;
  for (int i = 0; i < kChanged; ++i) Write(Staged(changed(i)), "version 2 of " + changed(i));
  for (int i = 0; i < 10; ++i) Write(Staged(last(i)), "after the changed ones " + last(i));
  usleep(60 * 1000);
  host::StartCopyAhead();
  const size_t before = watch::Made();
  HANDLE listing = StartWalk(9);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  int dropped = 0;
  for (int i = 0; i < kChanged; ++i) {
    WriteHostFile(Host(Staged(changed(i))), "version 3 of " + changed(i) + ", longer");
    EXPECT_TRUE(Copy(changed(i))) << i;
    dropped += !Taken(changed(i));
  }
  EXPECT_EQ(dropped, kChanged);
  // Most of the changed ones were prepared before their change.
  EXPECT_GT(watch::Made() - before, 9u + kChanged / 2);
  ExpectTheLastTakenAndTheWalkEnded(listing);
}

}  // namespace

namespace {

// Where a copy shows the folders to go: the shared trailing components come
// off both sides, compared exactly, never the first component of either.
TEST(FolderMappingTest, TheSharedTrailingComponentsComeOffBothSides) {
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    const wchar_t* source;
    const wchar_t* destination;
  };
  const Case cases[] = {
      // The staging tree and the installation, at any depth.
      {L"\\P\\C\\UpdateTmp", L"\\P\\C", L"\\P\\C\\UpdateTmp", L"\\P\\C"},
      {L"\\P\\C\\UpdateTmp\\a\\b", L"\\P\\C\\a\\b", L"\\P\\C\\UpdateTmp", L"\\P\\C"},
      {L"\\a\\u\\x", L"\\b\\x", L"\\a\\u", L"\\b"},
      // Nothing shared: the folders as they are.
      {L"\\a\\x", L"\\b\\y", L"\\a\\x", L"\\b\\y"},
      // Only the last components are shared: a difference above them stops.
      {L"\\a\\m\\x", L"\\b\\n\\x", L"\\a\\m", L"\\b\\n"},
      // Case counts: names that differ in case are not the same component.
      {L"\\a\\X", L"\\b\\x", L"\\a\\X", L"\\b\\x"},
      // The first component stays, even where both share it.
      {L"\\x", L"\\x", L"\\x", L"\\x"},
      {L"\\a\\x", L"\\x", L"\\a\\x", L"\\x"},
      // A component's prefix is no component.
      {L"\\a\\bx", L"\\c\\x", L"\\a\\bx", L"\\c\\x"},
      // "/" separates as "\" does.
      {L"\\a/u\\x", L"\\b/x", L"\\a/u", L"\\b"},
      // The root, and paths without a separator.
      {L"", L"\\b", L"", L"\\b"},
      {L"a", L"b\\a", L"a", L"b\\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << testing::PrintToString(std::wstring(c.from))
                                    << " to " << testing::PrintToString(std::wstring(c.to)));
    const host::FolderMapping mapping = host::MappingOf(c.from, c.to);
    EXPECT_EQ(mapping.source, c.source);
    EXPECT_EQ(mapping.destination, c.destination);
  }
}

}  // namespace

namespace {

// The figure of the int in the fault suite's line "name = <figure>".
int FaultSuiteFigure(const std::string& name) {
  std::ifstream suite(BOOTSTRAP_SCARCE_RESOURCES);
  for (std::string line; std::getline(suite, line);) {
    if (line.rfind(name + " = ", 0) == 0) return std::stoi(line.substr(name.size() + 3));
  }
  return -1;
}

// The fault suite checks the real program's descriptors against the
// layer's promise at a soft limit of 1,024; its figures are those of the
// layer's named bounds.
TEST(DescriptorPromise, TheFaultSuiteQuotesTheLayersBounds) {
  EXPECT_EQ(FaultSuiteFigure("REST_OF_LAYER"),
            static_cast<int>(host::descriptors::kRestOfLayer));
  EXPECT_EQ(FaultSuiteFigure("BUDGET_AT_1024"), static_cast<int>(host::DescriptorBudget(1024)));
  // What the promise rests on: the budget leaves the rest of the layer its
  // share at every limit.
  for (rlim_t limit : {rlim_t{0}, rlim_t{64}, rlim_t{96}, rlim_t{128}, rlim_t{1024}, rlim_t{4096},
                       rlim_t{1} << 20}) {
    EXPECT_LE(host::descriptors::kRestOfLayer + host::DescriptorBudget(limit),
              std::max<rlim_t>(limit, host::descriptors::kRestOfLayer))
        << limit;
  }
}

}  // namespace

namespace {

// A worker wakes for a batch of files, not for each: with as many copies
// held as the bounds allow, a call that takes one leaves the workers
// asleep; once the calls have made room for a batch, a worker wakes and
// prepares the files that follow, and every call still finds its copy.
TEST_F(CopyAheadTest, AWorkerWakesOnlyOnceABatchHasRoom) {
  const int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) Write(Staged(Many(i)), "version 2 of " + Many(i));
  usleep(60 * 1000);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t budget = host::DescriptorBudget(limit.rlim_cur);
  const size_t held = std::min(host::copy_ahead::kMaxFiles, (budget - budget / 2) / 2);
  const int batch = static_cast<int>(host::copy_ahead::kBatch);
  host::StartCopyAhead();
  const size_t before = watch::Made();
  HANDLE listing = StartWalk(held);
  usleep(100 * 1000);
  ASSERT_EQ(watch::Made() - before, held);
  // Every worker gone to sleep first: one still on its way there goes on
  // while a job can begin, as it should.
  ASSERT_TRUE(WorkersAsleep());
  EXPECT_TRUE(Copy(File(1)));
  EXPECT_TRUE(Taken(File(1)));
  usleep(200 * 1000);
  EXPECT_EQ(watch::Made() - before, held);
  for (int i = 2; i <= batch; ++i) EXPECT_TRUE(Copy(File(i))) << i;
  EXPECT_TRUE(watch::Eventually([&] { return watch::Made() - before > held; }));
  int taken = 0;
  for (int i = batch + 1; i < 10; ++i) {
    EXPECT_TRUE(Copy(File(i))) << i;
    taken += Taken(File(i));
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(Copy(Many(i))) << i;
    taken += Taken(Many(i));
  }
  EXPECT_EQ(taken, 10 - batch - 1 + kFiles);
  FindClose(listing);
  EXPECT_TRUE(watch::WorkersEnded());
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

// The staging folder's host path, and the opens of files in it that the
// calls (no worker) made.
std::string g_stagingFolder;
std::atomic<int> g_callsOpenedSources{0};
// And the names that the workers opened.
std::mutex g_workerOpensLock;
std::multiset<std::string> g_workerOpens;

std::string FolderOf(int dir) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t size = readlink(link, target, sizeof target);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

void SeeOpenAt(int dir, const char* path, int flags, mode_t) {
  if ((flags & O_PATH) != 0 || strcmp(path, ".") == 0) return;
  if (watch::t_worker) {
    std::lock_guard<std::mutex> hold(g_workerOpensLock);
    g_workerOpens.insert(path);
  } else if (FolderOf(dir) == g_stagingFolder) {
    ++g_callsOpenedSources;
  }
}

void SeeOpen(int dir, const char* path, const struct open_how* how, size_t size) {
  SeeOpenAt(dir, path, static_cast<int>(how->flags), static_cast<mode_t>(how->mode));
  (void)size;
}

// Sees the opens beneath a folder, by openat2 or, without it, openat.
struct SeenOpens {
  SeenOpens() {
    opens.Observe(&SeeOpen);
    fallbackOpens.Observe(&SeeOpenAt);
  }
  PlantedFault<&host::SystemCalls::openat2> opens;
  PlantedFault<&host::SystemCalls::openat> fallbackOpens;
};

// A call that takes a prepared copy copies from the source that its
// preparation opened, and opens it no second time; a call whose source
// changed since opens it itself.
TEST_F(CopyAheadTest, ACallCopiesFromTheSourceItsPreparationOpened) {
  HANDLE listing = StartWalk(13);
  g_stagingFolder = Host(kStagingHost);
  g_callsOpenedSources = 0;
  SeenOpens opens;
  WriteHostFile(Host(Staged(File(9))), "version 3, changed since");
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(Copy(File(i))) << i << " " << GetLastError();
    EXPECT_EQ(Taken(File(i)), i != 9) << i;
  }
  EXPECT_EQ(g_callsOpenedSources.load(), 1);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(Read(Installed(File(i))), Read(Staged(File(i)))) << i;
  FindClose(listing);
}

// A listed file that is no regular file by the time a worker comes to it
// (a FIFO, whose open could wait for a writer, or a device) is not opened
// by the worker; its call refuses it.
TEST_F(CopyAheadTest, AFileThatIsNoLongerRegularIsNotOpenedAhead) {
  const std::string fifo = Host(Staged(File(5)));
  watch::g_beforeDuplicate = [&](int) {
    if (unlink(fifo.c_str()) != 0 || mkfifo(fifo.c_str(), 0644) != 0) ADD_FAILURE() << fifo;
  };
  {
    std::lock_guard<std::mutex> hold(g_workerOpensLock);
    g_workerOpens.clear();
  }
  SeenOpens opens;
  HANDLE listing = StartWalk(12);
  watch::g_beforeDuplicate = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_workerOpensLock);
    EXPECT_EQ(g_workerOpens.count(File(5)), 0u);
    EXPECT_EQ(g_workerOpens.count(File(6)), 1u);
  }
  EXPECT_FALSE(Copy(File(5)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  FindClose(listing);
  EXPECT_TRUE(watch::WorkersEnded());
}

}  // namespace
