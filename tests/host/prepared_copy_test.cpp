// Copies prepared ahead, made through CopyFileW and seen through the
// system call table (copy_ahead_watch.h): a call installs a prepared file
// only when it is what the call would copy itself now, and a prepared file
// is as whole as the call's own copy would be.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/posix/copy/copy_ahead.h"
#include "tests/host/copy_ahead_watch.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

using host::SystemCalls;

const int kFiles = 6;

class PreparedCopyTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    // The run that HostFolderTest started has no workers yet.
    watch::Install();
    MakeFolder("stage");
    MakeFolder("install");
    for (int i = 0; i < kFiles; ++i) {
      Write("stage/" + Name(i), "version 2 of " + Name(i) + std::string(i * 3000, 'y'));
      Write("install/" + Name(i), "version 1");
    }
  }
  void TearDown() override {
    if (listing_ != INVALID_HANDLE_VALUE) FindClose(listing_);
    EXPECT_TRUE(watch::Uninstall());
    HostFolderTest::TearDown();
  }

  static std::string Name(int i) { return "f" + std::to_string(i) + ".dat"; }
  static BOOL Copy(const std::string& name) {
    const std::wstring wide(name.begin(), name.end());
    return CopyFileW((L"\\stage\\" + wide).c_str(), (L"\\install\\" + wide).c_str(), FALSE);
  }
  // Walks the staging folder as the tree copy does: lists it and copies its
  // first file, which shows where the rest goes; then waits until the
  // workers have made prepared copies of all files of kFiles but that
  // first one.
  void Prepare() {
    // Only sources whose times lie clearly in the past are prepared.
    usleep(60 * 1000);
    const size_t before = watch::Made();
    WIN32_FIND_DATAW entry;
    listing_ = FindFirstFileW(L"\\stage\\*.*", &entry);
    ASSERT_NE(listing_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Copy(Name(0))) << GetLastError();
    ASSERT_TRUE(watch::Eventually([&] { return watch::Made() >= before + kFiles - 1; }))
        << watch::Made() - before << " prepared";
  }
  // How many of the installed files from and after first are the copies
  // that the workers prepared.
  int Taken(int first) const {
    int taken = 0;
    for (int i = first; i < kFiles; ++i) taken += watch::Prepared(Host("install/" + Name(i)));
    return taken;
  }

  // Prepares copies of sources of several modes under the umask mask, the
  // installation folder given an owner-only default ACL where defaultAcl,
  // and checks each copy's permission bits and whether the workers gave
  // them (bitsGiven) or made the copies with them (see below).
  void CheckCopiedModes(mode_t mask, bool defaultAcl, bool bitsGiven);

  HANDLE listing_ = INVALID_HANDLE_VALUE;
};

// A staged file rewritten in place after it was prepared, its size kept and
// its modification time put back (as rsync --inplace -t and cp -p leave
// it): only its change time tells, and the call copies the new content.
TEST_F(PreparedCopyTest, AFileRewrittenWithItsTimesPutBackIsCopiedAnew) {
  Prepare();
  ASSERT_EQ(watch::UnnamedFilesOpen(), kFiles - 1);
  const std::string rewritten = Host("stage/" + Name(2));
  struct stat before;
  ASSERT_EQ(stat(rewritten.c_str(), &before), 0);
  std::string content = Read("stage/" + Name(2));
  for (char& c : content) c = c == 'y' ? 'z' : c;
  content.replace(0, 9, "VERSION 3");
  FILE* file = fopen(rewritten.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
  ASSERT_EQ(fclose(file), 0);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, rewritten.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(rewritten.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  for (int i = 1; i < kFiles; ++i) {
    EXPECT_TRUE(Copy(Name(i))) << i << " " << GetLastError();
    EXPECT_EQ(Read("install/" + Name(i)), Read("stage/" + Name(i))) << i;
  }
  EXPECT_EQ(Read("install/" + Name(2)), content);
  EXPECT_FALSE(watch::Prepared(Host("install/" + Name(2))));
  EXPECT_EQ(Taken(1), kFiles - 2);
  EXPECT_EQ(watch::UnnamedFilesOpen(), 0);
}

// The prepared copies move their data as the calls do: with read and
// write where the kernel cannot copy between the two files, every short
// write followed by another for the rest.
TEST_F(PreparedCopyTest, ShortWritesMakeNoPreparedCopyShort) {
  PlantedFault<&SystemCalls::copy_file_range> kernel;
  kernel.FailAt(1, EXDEV, true);
  PlantedFault<&SystemCalls::write> writes;
  writes.Limit(1000);
  Prepare();
  EXPECT_EQ(watch::UnnamedFilesOpen(), kFiles - 1);
  for (int i = 1; i < kFiles; ++i) {
    EXPECT_TRUE(Copy(Name(i))) << i << " " << GetLastError();
    EXPECT_EQ(Read("install/" + Name(i)), Read("stage/" + Name(i))) << i;
  }
  EXPECT_EQ(Taken(1), kFiles - 1);
}

// Under a file-size limit (its signal ignored) a write across the limit
// comes back short and the next one fails: a file larger than the limit is
// then neither prepared nor copied whole, and its call fails as the disk
// full, leaving the installed file as it was; the smaller files go in.
// Both with the kernel's copy and with read and write. The large file
// comes after the first one in the listing, so that it is prepared too.
TEST_F(PreparedCopyTest, AFileSizeLimitInstallsNoShortCopy) {
  const size_t kLimit = 50 * 1000;
  for (const bool kernelCopies : {true, false}) {
    SCOPED_TRACE(kernelCopies ? "the kernel copies" : "read and write copy");
    host::StartCopyAhead();
    Write("stage/large.dat", std::string(kLimit + 10 * 1000, 'b'));
    for (int i = 0; i < kFiles; ++i) Write("install/" + Name(i), "version 1");
    Write("install/large.dat", "version 1");
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {kLimit, kLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      PlantedFault<&SystemCalls::copy_file_range> kernel;
      if (!kernelCopies) kernel.FailAt(1, EXDEV, true);
      Prepare();
      if (Copy("large.dat")) _exit(1);
      if (GetLastError() != ERROR_FILE_TOO_LARGE) _exit(2);
      for (int i = 1; i < kFiles; ++i) {
        if (!Copy(Name(i))) _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the large file went in; 2: another error; 3: a "
                                         "small file failed";
    EXPECT_EQ(Read("install/large.dat"), "version 1");
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(Read("install/" + Name(i)), Read("stage/" + Name(i))) << i;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(Name(i));
    names.push_back("large.dat");
    EXPECT_EQ(HostNames("install"), names);
  }
}

// Each prepared copy has its source's permission bits (CopiedMode), made
// with them where the umask and the destination folder keep them, given
// them (fchmod) where they do not: a umask that takes bits, a default ACL
// on the folder, which takes the umask's place.
TEST_F(PreparedCopyTest, CopiesAreMadeWithTheirModeUnderTheUsualUmask) {
  CheckCopiedModes(022, false, false);
}
TEST_F(PreparedCopyTest, AUmaskThatTakesBitsHasCopiesGivenTheirMode) {
  CheckCopiedModes(077, false, true);
}
TEST_F(PreparedCopyTest, ADefaultAclHasCopiesGivenTheirMode) {
  CheckCopiedModes(022, true, true);
}

// A process that opens the destination while a call puts its prepared copy
// in place, after the call's check of the destination: the call held that
// check's lease since, sees the open begun, and does not replace the file;
// the opener gets the old file at once, not after the lease's break time.
pid_t g_opener = -1;
std::string g_openedPath;
void OpenDuringTheInstall(int, off_t, off_t, unsigned flags) {
  if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) == 0 || g_opener >= 0) return;
  g_opener = fork();
  if (g_opener == 0) {
    const int file = open(g_openedPath.c_str(), O_RDONLY);
    char first[9] = {};
    const bool old = file >= 0 && read(file, first, sizeof first) == 9 &&
                     std::string(first, 9) == "version 1";
    usleep(500 * 1000);  // held open a while, as a reader would
    _exit(old ? 0 : 1);
  }
  usleep(200 * 1000);  // long enough for the opener to be in its open
}

TEST_F(PreparedCopyTest, ADestinationOpenedAsItsCopyGoesInIsNotReplaced) {
  Prepare();
  g_opener = -1;
  g_openedPath = Host("install/" + Name(1));
  const auto start = std::chrono::steady_clock::now();
  {
    PlantedFault<&SystemCalls::sync_file_range> waits;
    waits.Observe(OpenDuringTheInstall);
    EXPECT_FALSE(Copy(Name(1)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  ASSERT_GT(g_opener, 0) << "no prepared copy was put in place";
  int status = -1;
  ASSERT_EQ(waitpid(g_opener, &status, 0), g_opener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the opener did not get the old file";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Read("install/" + Name(1)), "version 1");
  EXPECT_TRUE(Copy(Name(1))) << GetLastError();
  EXPECT_EQ(Read("install/" + Name(1)), Read("stage/" + Name(1)));
}

// u::rwx g::r-x o::---, as the kernel keeps a default ACL (the extended
// attribute's form: a version, then tag, permissions and id per entry).
std::string OwnerOnlyDefaultAcl() {
  struct Entry {
    uint16_t tag, permissions;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 7, 0xffffffffu}, {0x04, 5, 0xffffffffu}, {0x20, 0, 0xffffffffu}};
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

void PreparedCopyTest::CheckCopiedModes(mode_t mask, bool defaultAcl, bool bitsGiven) {
  const mode_t modes[kFiles] = {0644, 0755, 0640, 0600, 0711, 0666};
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(chmod(Host("stage/" + Name(i)).c_str(), modes[i]), 0);
  }
  const std::string install = Host("install");
  if (defaultAcl) {
    const std::string acl = OwnerOnlyDefaultAcl();
    if (setxattr(install.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    }
  }
  const mode_t before = umask(mask);
  host::StartCopyAhead();  // a run reads the umask as it starts
  PlantedFault<&SystemCalls::fchmod> modesGiven;
  Prepare();
  const int given = modesGiven.calls();
  umask(before);
  for (int i = 1; i < kFiles; ++i) EXPECT_TRUE(Copy(Name(i))) << i;
  EXPECT_EQ(Taken(1), kFiles - 1);
  for (int i = 1; i < kFiles; ++i) {
    struct stat status;
    ASSERT_EQ(stat(Host("install/" + Name(i)).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, modes[i] & 0755) << Name(i);
  }
  // The first file's copy is the call's own, given its bits as it always is.
  EXPECT_EQ(given, 1 + (bitsGiven ? kFiles - 1 : 0));
  if (defaultAcl) removexattr(install.c_str(), "system.posix_acl_default");
}

}  // namespace
