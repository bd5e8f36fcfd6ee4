// Memory that runs short inside a call of the layer ends that call as a
// failed one, ERROR_NOT_ENOUGH_MEMORY its last error, never the process,
// and leaves nothing behind; the same call with memory to spare does what
// it always does. (What only helps a call, as the clearing of dead copies'
// temporaries, may be left for later instead: the call then does what it
// always does.) Each call is made with its first allocation failing, then
// its second, and so on, until one goes through without any failing; each
// in a process of its own, as a run's first call, since a call that
// follows another may need fewer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/copy/folder_flush.h"
#include "tests/host/allocation_faults.h"
#include "tests/host/host_folder_test.h"

namespace {

DWORD CodeOf(BOOL succeeded) {
  return succeeded ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
}

// One case: what puts the device back before the call, the call, its code
// with nothing failing, and what tells that a call short of memory left
// the device as it was.
struct Case {
  const char* what;
  std::function<void()> reset;
  std::function<DWORD()> call;
  DWORD code;
  std::function<bool()> unchanged;
};

// What became of a call with its nth allocation failing: its code, whether
// that allocation came, whether the device was as before it when the call
// failed, and the code of the same call made once more with nothing
// failing.
struct Outcome {
  DWORD code;
  bool failed;
  bool unchanged;
  DWORD again;
};

// Makes the case's call in a child process, so that each call makes the
// same allocations: with the layer as a run's first call finds it (no
// names kept of any folder), or, warm, as a later call does, after the same
// call once and what reset changes since. False when the child could not be
// had.
bool CallAfresh(const Case& c, bool warm, long nth, Outcome* outcome) {
  int results[2];
  if (pipe(results) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(results[0]);
    Outcome result;
    c.reset();
    if (warm) {
      c.call();
      c.reset();
    }
    {
      FailedAllocation fault(nth);
      result.code = c.call();
      result.failed = fault.failed();
    }
    result.unchanged = result.code == ERROR_SUCCESS || c.unchanged();
    // Nothing left in a state that fails the next call.
    c.reset();
    result.again = c.call();
    _exit(write(results[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(results[1]);
  const bool read = ::read(results[0], outcome, sizeof *outcome) == sizeof *outcome;
  close(results[0]);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         read;
}

class AllocationTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    // The calls alone, without copies prepared ahead of them.
    host::DropPreparedCopies();
    MakeFolder("stage");
    MakeFolder("install");
    Write("stage/a.dat", std::string(200 * 1000, 'a'));
    Write("stage/b.dat", "b");
  }
};

TEST_F(AllocationTest, AFailedAllocationFailsTheCallAsMemoryShort) {
  const Case cases[] = {
      {"a copy to a name in another case",
       [this] {
         Write("install/A.dat", "old");
         host::SettleCopies();
       },
       [] { return CodeOf(CopyFileW(L"\\stage\\A.DAT", L"\\install\\a.DAT", FALSE)); },
       ERROR_SUCCESS, [this] { return Read("install/A.dat") == "old"; }},
      {"a listing to its end",
       [] {},
       [] {
         WIN32_FIND_DATAW entry;
         const HANDLE listing = FindFirstFileW(L"\\STAGE\\*.dat", &entry);
         if (listing == INVALID_HANDLE_VALUE) return GetLastError();
         while (FindNextFileW(listing, &entry)) {
         }
         const DWORD end = GetLastError();
         FindClose(listing);
         return end == ERROR_NO_MORE_FILES ? static_cast<DWORD>(ERROR_SUCCESS) : end;
       },
       ERROR_SUCCESS, [] { return true; }},
      {"a folder made",
       [this] { rmdir(Host("install/New").c_str()); },
       [] { return CodeOf(CreateDirectoryW(L"\\INSTALL\\New", nullptr)); },
       ERROR_SUCCESS, [this] { return !Exists("install/New"); }},
      {"the attributes of a name in another case",
       [] {},
       [] {
         return GetFileAttributesW(L"\\Stage\\B.DAT") == FILE_ATTRIBUTE_NORMAL
                    ? static_cast<DWORD>(ERROR_SUCCESS)
                    : GetLastError();
       },
       ERROR_SUCCESS, [] { return true; }},
      {"a file opened for appending",
       [this] { unlink(Host("install/log.txt").c_str()); },
       [] {
         FILE* file = _wfopen(L"\\Install\\log.txt", L"ab");
         if (file == nullptr) return GetLastError();
         fclose(file);
         return static_cast<DWORD>(ERROR_SUCCESS);
       },
       ERROR_SUCCESS, [this] { return !Exists("install/log.txt"); }},
      {"a file deleted",
       [this] { Write("install/gone.dat", "x"); },
       [] { return CodeOf(DeleteFileW(L"\\INSTALL\\GONE.dat")); },
       ERROR_SUCCESS, [this] { return Exists("install/gone.dat"); }},
      {"a folder removed",
       [this] { MakeFolder("install/Empty"); },
       [] { return CodeOf(RemoveDirectoryW(L"\\install\\EMPTY")); },
       ERROR_SUCCESS, [this] { return Exists("install/Empty"); }},
      {"a message box",
       [] {},
       [] {
         // Made in a child of the test (see CallAfresh): its line goes nowhere.
         const int nowhere = open("/dev/null", O_WRONLY);
         dup2(nowhere, STDERR_FILENO);
         close(nowhere);
         return MessageBoxW(nullptr, L"text", L"caption", MB_OK) != 0
                    ? static_cast<DWORD>(ERROR_SUCCESS)
                    : GetLastError();
       },
       ERROR_SUCCESS, [] { return true; }},
      {"a launch of a missing program",
       [] {},
       [] { return CodeOf(Launch(L"\\install\\Missing.exe", L"\\install")); },
       ERROR_FILE_NOT_FOUND, [] { return true; }},
  };
  for (const Case& c : cases) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (warm ? ", a later call" : ", a run's first call"));
      int shortOfMemory = 0;
      for (long allocation = 1;; ++allocation) {
        Outcome outcome;
        ASSERT_TRUE(CallAfresh(c, warm, allocation, &outcome));
        EXPECT_EQ(outcome.again, c.code) << "allocation " << allocation;
        if (!outcome.failed) {
          EXPECT_EQ(outcome.code, c.code);
          break;
        }
        if (outcome.code == ERROR_NOT_ENOUGH_MEMORY) {
          ++shortOfMemory;
          EXPECT_TRUE(outcome.unchanged) << "allocation " << allocation;
        } else {
          EXPECT_EQ(outcome.code, c.code) << "allocation " << allocation;
        }
        ASSERT_LT(allocation, 10000);
      }
      EXPECT_GT(shortOfMemory, 0);
    }
  }
  EXPECT_TRUE(Read("install/A.dat") == Read("stage/a.dat"));
  EXPECT_EQ(HostNames("install"), (std::vector<std::string>{"A.dat", "New", "log.txt"}));
}

}  // namespace
