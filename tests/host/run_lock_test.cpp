// The device's run lock, CreateMutexW on the host: an exclusive flock on the
// device root's folder, nothing written into the device, the lock of another
// process told as a mutex that exists, and a lock that cannot be taken
// failing with its own code.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/support/system_calls.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

const wchar_t kName[] = L"Corvantix bootstrap";

class RunLockTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("Program Files/Corvantix");
    UseRoot(Root());
  }

  // Whether another open of the root's folder can take its lock now; a
  // lock it takes is given back at once.
  bool FreeForOthers() const {
    const int folder = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(folder, 0);
    const bool free = flock(folder, LOCK_EX | LOCK_NB) == 0;
    close(folder);
    return free;
  }
};

TEST_F(RunLockTest, TakesTheRootsLockWritingNothingAndGivesItBackOnClose) {
  const std::vector<std::string> before = HostNames("");
  SetLastError(ERROR_GEN_FAILURE);
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(FreeForOthers()) << "the lock is not held";
  EXPECT_EQ(HostNames(""), before) << "something was written into the device";

  // This process asking again finds it, as Win32 answers a second open.
  const HANDLE again = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_TRUE(FreeForOthers()) << "closing did not give the lock back";
  EXPECT_FALSE(CloseHandle(mutex)) << "a closed handle closed again";
}

TEST_F(RunLockTest, TheLockOfAnotherIsAMutexThatExists) {
  const int other = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  const HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CloseHandle(mutex));
  close(other);

  // Once the other has gone, the lock is this process's to take.
  const HANDLE taken = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(CloseHandle(taken));
}

// A lock that cannot be had fails the call with the code of what ran short
// (or of what refused it), and holds nothing.
TEST_F(RunLockTest, ALockThatCannotBeTakenFailsWithItsOwnCode) {
  struct Case {
    int error;
    DWORD code;
  };
  const Case cases[] = {
      {ENOLCK, ERROR_NOT_ENOUGH_MEMORY},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PlantedFault<&host::SystemCalls::flock> locks;
    locks.FailAt(1, c.error);
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(locks.failed(), 1);
    EXPECT_TRUE(FreeForOthers());
  }
  // Descriptors used up before the root's folder can be opened for its lock.
  PlantedFault<&host::SystemCalls::openat2> opens;
  PlantedFault<&host::SystemCalls::openat> plainOpens;
  opens.FailAt(1, EMFILE, true);
  plainOpens.FailAt(1, EMFILE, true);
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_GE(opens.failed() + plainOpens.failed(), 1);
}

TEST_F(RunLockTest, ANamelessMutexIsRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(FreeForOthers());
}

}  // namespace
