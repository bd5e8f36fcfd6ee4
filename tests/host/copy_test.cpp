// CopyFileW on real folders: replacement in place, names that differ in
// case, permission bits, and the old file kept whole when a copy fails.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

using host::SystemCalls;

class CopyTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("Program Files/Corvantix/UpdateTmp");
  }
};

// The steps of a copy that a fault can hit, each through the calls that
// make it: its data written, its temporary file flushed, that file named
// (just before the rename) and renamed over the destination.
enum class Step { kData, kFlush, kName, kRename };

class StepFaults {
 public:
  void FailAt(Step step, int call, int error) {
    switch (step) {
      case Step::kData: return data_.FailAt(call, error, true);
      case Step::kFlush: return flushes_.FailAt(call, error, true);
      case Step::kName: return links_.FailAt(call, error, true);
      case Step::kRename: return renames_.FailAt(call, error, true);
    }
  }
  void EndProcessAt(Step step, int call) {
    switch (step) {
      case Step::kData: return data_.EndProcessAt(call);
      case Step::kFlush: return flushes_.EndProcessAt(call);
      case Step::kName: return links_.EndProcessAt(call);
      case Step::kRename: return renames_.EndProcessAt(call);
    }
  }
  int failed() const {
    return data_.failed() + flushes_.failed() + links_.failed() + renames_.failed();
  }
  void Clear() {
    data_.Clear();
    flushes_.Clear();
    links_.Clear();
    renames_.Clear();
  }

 private:
  PlantedDataFault data_;
  PlantedFault<&SystemCalls::fsync> flushes_;
  PlantedFault<&SystemCalls::linkat> links_;
  PlantedFault<&SystemCalls::renameat2> renames_;
};

TEST_F(CopyTest, CopiesIntoANewFileAndOverAnOldOne) {
  Write("Program Files/Corvantix/UpdateTmp/a.dat", "version 2");
  Write("Program Files/Corvantix/a.dat", "version 1 and longer");
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
                        L"\\Program Files\\Corvantix\\a.dat", FALSE));
  EXPECT_EQ(Read("Program Files/Corvantix/a.dat"), "version 2");
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
                        L"\\Program Files\\Corvantix\\fresh.dat", FALSE));
  EXPECT_EQ(Read("Program Files/Corvantix/fresh.dat"), "version 2");
  // Nothing left over beside them.
  EXPECT_EQ(HostNames("Program Files/Corvantix"),
            (std::vector<std::string>{"UpdateTmp", "a.dat", "fresh.dat"}));
  EXPECT_EQ(Read("Program Files/Corvantix/UpdateTmp/a.dat"), "version 2");
}

TEST_F(CopyTest, AStagedNameInAnotherCaseReplacesTheInstalledFile) {
  Write("Program Files/Corvantix/Corvantix.exe", "old");
  Write("Program Files/Corvantix/UpdateTmp/corvantix.EXE", "new");
  MakeFolder("Program Files/Corvantix/Data");
  Write("Program Files/Corvantix/Data/Table.bin", "old table");
  // The program builds each destination from the staged entry's name.
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\corvantix.EXE",
                        L"\\Program Files\\Corvantix\\corvantix.EXE", FALSE));
  EXPECT_FALSE(CreateDirectoryW(L"\\Program Files\\Corvantix\\DATA", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\corvantix.EXE",
                        L"\\Program Files\\Corvantix\\DATA\\TABLE.BIN", FALSE));
  EXPECT_EQ(HostNames("Program Files/Corvantix"),
            (std::vector<std::string>{"Corvantix.exe", "Data", "UpdateTmp"}));
  EXPECT_EQ(Read("Program Files/Corvantix/Corvantix.exe"), "new");
  EXPECT_EQ(HostNames("Program Files/Corvantix/Data"), (std::vector<std::string>{"Table.bin"}));
  EXPECT_EQ(Read("Program Files/Corvantix/Data/Table.bin"), "new");
}

TEST_F(CopyTest, PermissionBitsTravelButNotSetIdNorWriteForOthers) {
  struct Case {
    mode_t source;
    mode_t copied;
  } cases[] = {{0755, 0755}, {0640, 0640}, {0600, 0600}, {0444, 0444},
               {04755, 0755}, {02750, 0750}, {01755, 0755}, {0777, 0755},
               {0666, 0644}, {0620, 0600}, {0602, 0600}, {06777, 0755}};
  for (const Case& c : cases) {
    unlink(Host("src").c_str());
    unlink(Host("dst").c_str());
    Write("src", "data", c.source);
    ASSERT_EQ(chmod(Host("src").c_str(), c.source), 0);
    ASSERT_TRUE(CopyFileW(L"\\src", L"\\dst", FALSE)) << GetLastError();
    struct stat status;
    ASSERT_EQ(stat(Host("dst").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.copied) << std::oct << c.source;
  }
}

TEST_F(CopyTest, FailIfExistsKeepsTheOldFile) {
  Write("src", "new");
  Write("dst", "old");
  EXPECT_FALSE(CopyFileW(L"\\src", L"\\DST", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read("dst"), "old");
  EXPECT_TRUE(CopyFileW(L"\\src", L"\\other", TRUE));
  EXPECT_EQ(HostNames(""), (std::vector<std::string>{"Program Files", "dst", "other", "src"}));
}

TEST_F(CopyTest, WhatCannotBeCopiedSaysWhy) {
  MakeFolder("folder");
  Write("src", "x");
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    DWORD error;
  } cases[] = {
      {L"\\missing", L"\\dst", ERROR_FILE_NOT_FOUND},
      {L"\\nowhere\\src", L"\\dst", ERROR_PATH_NOT_FOUND},
      {L"\\folder", L"\\dst", ERROR_ACCESS_DENIED},
      {L"\\src", L"\\folder", ERROR_ACCESS_DENIED},
      {L"\\src", L"\\nowhere\\dst", ERROR_PATH_NOT_FOUND},
      {L"\\src", L"\\", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWith([&] { return CopyFileW(c.from, c.to, FALSE); }, c.error))
        << c.from << " " << c.to;
  }
  EXPECT_EQ(HostNames(""), (std::vector<std::string>{"Program Files", "folder", "src"}));
}

TEST_F(CopyTest, LargeFilesCopyWhole) {
  std::string data(9 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  Write("big", data);
  ASSERT_TRUE(CopyFileW(L"\\big", L"\\big.copy", FALSE));
  EXPECT_TRUE(Read("big.copy") == data);
}

// A fault in one step of the copy: the copy fails with the matching code,
// the old destination is whole, no temporary file is left, and the next
// copy goes through.
TEST_F(CopyTest, AFailingCopyLeavesTheOldFileWhole) {
  const std::string big(3 * 1024 * 1024, 'n');
  struct Case {
    const char* what;
    Step step;
    int error;
    int attempt;
    DWORD code;
  } cases[] = {
      {"disk full at once", Step::kData, ENOSPC, 1, ERROR_DISK_FULL},
      {"disk full half way", Step::kData, ENOSPC, 2, ERROR_DISK_FULL},
      {"quota half way", Step::kData, EDQUOT, 3, ERROR_DISK_FULL},
      {"write error", Step::kData, EIO, 2, ERROR_WRITE_FAULT},
      {"flush error", Step::kFlush, EIO, 1, ERROR_WRITE_FAULT},
      {"disk full on flush", Step::kFlush, ENOSPC, 1, ERROR_DISK_FULL},
      {"disk full on naming", Step::kName, ENOSPC, 1, ERROR_DISK_FULL},
      {"rename refused", Step::kRename, EACCES, 1, ERROR_ACCESS_DENIED},
      {"rename error", Step::kRename, EIO, 1, ERROR_WRITE_FAULT},
  };
  Write("Program Files/Corvantix/UpdateTmp/app.bin", big);
  StepFaults faults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Program Files/Corvantix/app.bin", "old version", 0755);
    const int before = faults.failed();
    faults.FailAt(c.step, c.attempt, c.error);
    EXPECT_FALSE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\app.bin",
                           L"\\Program Files\\Corvantix\\app.bin", FALSE));
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_GE(faults.failed() - before, 1);
    faults.Clear();
    EXPECT_EQ(Read("Program Files/Corvantix/app.bin"), "old version");
    EXPECT_EQ(HostNames("Program Files/Corvantix"),
              (std::vector<std::string>{"UpdateTmp", "app.bin"}));
  }
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\app.bin",
                        L"\\Program Files\\Corvantix\\app.bin", FALSE));
  EXPECT_TRUE(Read("Program Files/Corvantix/app.bin") == big);
}

// A copy killed at any step leaves the old file whole and nothing beside
// it: the temporary file has no name until just before the rename.
TEST_F(CopyTest, AKilledCopyLeavesTheOldFileWholeAndNothingElse) {
  const std::string big(3 * 1024 * 1024, 'n');
  Write("Program Files/Corvantix/UpdateTmp/app.bin", big);
  struct Case {
    const char* what;
    Step step;
    int attempt;
  } cases[] = {
      {"at the first write", Step::kData, 1},
      {"half way", Step::kData, 2},
      {"before the flush", Step::kFlush, 1},
      {"before the rename", Step::kName, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Program Files/Corvantix/app.bin", "old version");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StepFaults faults;
      faults.EndProcessAt(c.step, c.attempt);
      CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\app.bin",
                L"\\Program Files\\Corvantix\\app.bin", FALSE);
      _exit(0);  // not killed: the fault never fired
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Read("Program Files/Corvantix/app.bin"), "old version");
    EXPECT_EQ(HostNames("Program Files/Corvantix"),
              (std::vector<std::string>{"UpdateTmp", "app.bin"}));
  }
}

// A write that moves less than it was given (a disk nearly full, a signal)
// is followed by another for the rest: a copy made with read and write is
// whole however short its writes come back.
TEST_F(CopyTest, ShortWritesAreFollowedByTheRest) {
  std::string data(300 * 1000 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 5);
  Write("big", data);
  // Not between these two files: read and write copy.
  PlantedFault<&SystemCalls::copy_file_range> kernel;
  kernel.FailAt(1, EXDEV, true);
  for (const size_t limit : {size_t{7}, size_t{4096}, size_t{100 * 1000 + 3}}) {
    SCOPED_TRACE(limit);
    PlantedFault<&SystemCalls::write> writes;
    writes.Limit(limit);
    ASSERT_TRUE(CopyFileW(L"\\big", L"\\copy", FALSE)) << GetLastError();
    EXPECT_TRUE(Read("copy") == data);
    EXPECT_GE(static_cast<size_t>(writes.calls()), (data.size() + limit - 1) / limit);
  }
}

TEST_F(CopyTest, ATransientFaultFailsOneCopyOnly) {
  Write("src", "new");
  Write("dst", "old");
  PlantedDataFault data;
  data.FailAt(1, ENOSPC);
  EXPECT_FALSE(CopyFileW(L"\\src", L"\\dst", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(Read("dst"), "old");
  EXPECT_TRUE(CopyFileW(L"\\src", L"\\dst", FALSE));
  EXPECT_EQ(data.failed(), 1);
  EXPECT_EQ(Read("dst"), "new");
}

}  // namespace

namespace {

// The kernel's id of this boot, as temporaries' names hold it.
std::string BootId() {
  std::string digits;
  FILE* file = fopen("/proc/sys/kernel/random/boot_id", "r");
  if (file == nullptr) return digits;
  for (int c; (c = fgetc(file)) != EOF;) {
    if (isxdigit(c)) digits.push_back(static_cast<char>(c));
  }
  fclose(file);
  return digits;
}

// A copy killed between naming its temporary file and the rename leaves that
// file behind; the next run's first copy into the folder clears those of
// processes that are gone and those of an earlier boot (a power cut: the
// same process id may now be another program's), and no other. A
// temporary's name holds a "\", which no device file's can: a device file
// named like a temporary of another form stays.
TEST_F(CopyTest, ClearsTemporariesLeftByCopiesThatDied) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string boot = BootId();
  ASSERT_FALSE(boot.empty());
  std::string otherBoot = boot;
  otherBoot[0] = otherBoot[0] == '0' ? '1' : '0';
  const std::string prefix = ".bootstrap-copy\\";
  const std::string stale = prefix + boot + "." + std::to_string(gone) + ".7";
  const std::string live = prefix + boot + "." + std::to_string(getppid()) + ".7";
  // A process of this boot with that id runs: the file is another boot's.
  const std::string earlierBoot = prefix + otherBoot + "." + std::to_string(getppid()) + ".7";
  const std::string deviceFile = ".bootstrap-copy." + std::to_string(gone) + ".7";
  Write("Program Files/Corvantix/" + stale, "half a file");
  Write("Program Files/Corvantix/" + live, "a copy in progress");
  Write("Program Files/Corvantix/" + earlierBoot, "left by a power cut");
  Write("Program Files/Corvantix/" + deviceFile, "installed by an update");
  Write("Program Files/Corvantix/.bootstrap-copy.notes", "not a temporary");
  Write("Program Files/Corvantix/UpdateTmp/a.dat", "version 2");

  // The next run: a process of its own, which has cleared no folder yet
  // (this one may have cleared one that stood under the same identity).
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    _exit(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
                    L"\\Program Files\\Corvantix\\a.dat", FALSE)
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(HostNames("Program Files/Corvantix"),
            (std::vector<std::string>{deviceFile, ".bootstrap-copy.notes", live, "UpdateTmp",
                                      "a.dat"}));
  EXPECT_EQ(Read("Program Files/Corvantix/" + deviceFile), "installed by an update");
}

}  // namespace

namespace {

// A sparse staged file is installed sparse: its data where the source has
// data, holes where it has holes (the end included), about the disk space
// the source takes rather than its size. Each case is the data blocks of a
// file of 64 MiB, as offsets in KiB.
TEST_F(CopyTest, ASparseFileIsCopiedWithItsHoles) {
  const off_t kSize = 64 << 20;
  const std::vector<std::vector<off_t>> cases = {
      {0, 32 << 10},        // data at the start and in the middle, a hole at the end
      {(64 << 10) - 4},     // a hole first, the data at the end
      {},                   // nothing but a hole
      {4, 8, 12, 40 << 10}, // several data blocks side by side
  };
  int n = 0;
  for (const std::vector<off_t>& blocks : cases) {
    SCOPED_TRACE(n);
    const std::string name = "sparse" + std::to_string(n++) + ".dat";
    const std::string staged = Host("Program Files/Corvantix/UpdateTmp/" + name);
    {
      const int file = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(file, 0);
      for (const off_t kib : blocks) {
        const std::string data(4096, static_cast<char>('a' + (kib % 26)));
        ASSERT_EQ(pwrite(file, data.data(), data.size(), kib << 10), 4096);
      }
      ASSERT_EQ(ftruncate(file, kSize), 0);
      close(file);
    }
    struct stat source;
    ASSERT_EQ(stat(staged.c_str(), &source), 0);
    ASSERT_LT(source.st_blocks * 512, kSize / 8) << "this file system keeps no holes";
    const std::wstring wide(name.begin(), name.end());
    ASSERT_TRUE(CopyFileW((L"\\Program Files\\Corvantix\\UpdateTmp\\" + wide).c_str(),
                          (L"\\Program Files\\Corvantix\\" + wide).c_str(), FALSE))
        << GetLastError();
    const std::string installed = Host("Program Files/Corvantix/" + name);
    struct stat copy;
    ASSERT_EQ(stat(installed.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, kSize);
    EXPECT_LE(copy.st_blocks, source.st_blocks + 64) << "the holes were written out";
    // The same bytes throughout: the data blocks and zeros between them.
    const int a = open(staged.c_str(), O_RDONLY);
    const int b = open(installed.c_str(), O_RDONLY);
    std::string x(1 << 20, '\0'), y(1 << 20, '\0');
    for (off_t at = 0; at < kSize; at += 1 << 20) {
      ASSERT_EQ(pread(a, &x[0], x.size(), at), static_cast<ssize_t>(x.size()));
      ASSERT_EQ(pread(b, &y[0], y.size(), at), static_cast<ssize_t>(y.size()));
      ASSERT_TRUE(x == y) << "differs in the MiB at " << at;
    }
    close(a);
    close(b);
  }
}

}  // namespace

namespace {

// What a copy's named temporary met: the file that was left first under
// the name it was about to take.
int g_leftovers = 0;
std::string g_leftoverName;

// Before the open of a temporary's name, leaves a file of that name in
// dir, as a copy of an earlier run might have: once.
void LeaveFileAt(int dir, const char* path, int flags) {
  if (g_leftovers > 0 || strncmp(path, ".bootstrap-copy\\", 16) != 0 || !(flags & O_CREAT)) return;
  ++g_leftovers;
  g_leftoverName = path;
  const int fd = openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string junk(4096, 'L');
  if (fd >= 0) {
    if (write(fd, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size())) g_leftovers = -1;
    close(fd);
  }
}

// Where the temporary must be named (no unnamed files here), it is created
// as a new file: one left with the name it was to take is never written
// into, and the installed file is exactly its source.
TEST_F(CopyTest, ANamedTemporaryIsNeverAFileThatWasThere) {
  Write("Program Files/Corvantix/UpdateTmp/app.dat", "version 2");
  Write("Program Files/Corvantix/app.dat", "version 1");
  g_leftovers = 0;
  {
    PlantedFault<&SystemCalls::openat2> newer;
    PlantedFault<&SystemCalls::openat> older;
    newer.FailWhen([](int, const char*, const struct open_how* how, size_t) {
      return (how->flags & O_TMPFILE) == O_TMPFILE;
    }, EOPNOTSUPP);
    older.FailWhen([](int, const char*, int flags, mode_t) { return (flags & O_TMPFILE) == O_TMPFILE; },
                   EOPNOTSUPP);
    newer.Observe([](int dir, const char* path, const struct open_how* how, size_t) {
      LeaveFileAt(dir, path, static_cast<int>(how->flags));
    });
    older.Observe([](int dir, const char* path, int flags, mode_t) { LeaveFileAt(dir, path, flags); });
    EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\app.dat",
                          L"\\Program Files\\Corvantix\\app.dat", FALSE))
        << GetLastError();
    EXPECT_GT(newer.failed() + older.failed(), 0) << "an unnamed file was made";
  }
  ASSERT_EQ(g_leftovers, 1) << "no named temporary";
  EXPECT_EQ(Read("Program Files/Corvantix/app.dat"), "version 2");
  EXPECT_EQ(Read("Program Files/Corvantix/" + g_leftoverName), std::string(4096, 'L'));
}

}  // namespace
