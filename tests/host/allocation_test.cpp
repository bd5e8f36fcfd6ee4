// Memory that runs short inside a call of the layer ends that call as a
// failed one, ERROR_NOT_ENOUGH_MEMORY its last error, never the process,
// and leaves nothing behind; the same call with memory to spare does what
// it always does. (What only helps a call, as the clearing of dead copies'
// temporaries, may be left for later instead: the call then does what it
// always does.) Each call is made with its first allocation failing, then
// its second, and so on, until one goes through without any failing.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/copy_ahead.h"
#include "tests/host/allocation_faults.h"
#include "tests/host/host_folder_test.h"

namespace {

DWORD CodeOf(BOOL succeeded) {
  return succeeded ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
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
  struct Case {
    const char* what;
    std::function<void()> reset;  // puts the device back before each call
    std::function<DWORD()> call;
    DWORD code;  // of the call with nothing failing
  } cases[] = {
      {"a copy to a name in another case",
       [this] {
         Write("install/A.dat", "old");
         host::SettleCopies();
       },
       [] { return CodeOf(CopyFileW(L"\\stage\\A.DAT", L"\\install\\a.DAT", FALSE)); },
       ERROR_SUCCESS},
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
       ERROR_SUCCESS},
      {"a folder made",
       [this] { rmdir(Host("install/New").c_str()); },
       [] { return CodeOf(CreateDirectoryW(L"\\INSTALL\\New", nullptr)); },
       ERROR_SUCCESS},
      {"the attributes of a name in another case",
       [] {},
       [] {
         return GetFileAttributesW(L"\\Stage\\B.DAT") == FILE_ATTRIBUTE_NORMAL
                    ? static_cast<DWORD>(ERROR_SUCCESS)
                    : GetLastError();
       },
       ERROR_SUCCESS},
      {"a file opened for appending",
       [this] { unlink(Host("install/log.txt").c_str()); },
       [] {
         FILE* file = _wfopen(L"\\Install\\log.txt", L"ab");
         if (file == nullptr) return GetLastError();
         fclose(file);
         return static_cast<DWORD>(ERROR_SUCCESS);
       },
       ERROR_SUCCESS},
      {"a file deleted",
       [this] { Write("install/gone.dat", "x"); },
       [] { return CodeOf(DeleteFileW(L"\\INSTALL\\GONE.dat")); },
       ERROR_SUCCESS},
      {"a folder removed",
       [this] { MakeFolder("install/Empty"); },
       [] { return CodeOf(RemoveDirectoryW(L"\\install\\EMPTY")); },
       ERROR_SUCCESS},
      {"a launch of a missing program",
       [] {},
       [] { return CodeOf(Launch(L"\\install\\Missing.exe", L"\\install")); },
       ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int shortOfMemory = 0;
    for (long allocation = 1;; ++allocation) {
      c.reset();
      DWORD code;
      bool failed;
      {
        FailedAllocation fault(allocation);
        code = c.call();
        failed = fault.failed();
      }
      if (!failed) {
        EXPECT_EQ(code, c.code);
        break;
      }
      if (code == ERROR_NOT_ENOUGH_MEMORY) {
        ++shortOfMemory;
      } else {
        EXPECT_EQ(code, c.code) << "allocation " << allocation;
      }
      ASSERT_LT(allocation, 10000);
    }
    EXPECT_GT(shortOfMemory, 0);
  }
  EXPECT_TRUE(Read("install/A.dat") == Read("stage/a.dat"));
  EXPECT_EQ(HostNames("install"), (std::vector<std::string>{"A.dat", "New", "log.txt"}));
}

}  // namespace
