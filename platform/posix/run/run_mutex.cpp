// Named mutexes on the host: a device has one, its run lock, whatever the
// name: an exclusive lock (flock) on a descriptor of the device root's
// folder, which the kernel drops when the process ends, however it ends.
// Nothing is written into the device, so a run killed at any moment leaves
// no lock behind, and another process that reads the root is not hindered.
//
// Only the program's own thread calls these (WinMain takes the mutex before
// anything else of the run), so the state below has no lock of its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/posix/files/device_path.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"

namespace {

// The handles given out: the mutex that this process holds, and the one
// that another process of the device holds. Only their addresses are used.
char g_heldHere;
char g_heldElsewhere;

// The root's descriptor that holds the lock, while this process holds it.
host::Fd g_lock;

HANDLE HandleOf(char* mutex) { return static_cast<HANDLE>(mutex); }

HANDLE Open(LPCWSTR name) {
  if (name == nullptr || name[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // As Win32 gives a process that opens its own mutex again.
  if (g_lock.valid()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return HandleOf(&g_heldHere);
  }
  host::Resolved root;
  if (!host::ResolveDevicePath(L"\\", &root)) return nullptr;
  // flock needs a descriptor opened for reading, not the root's O_PATH one.
  host::Fd folder = root.Open(O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!folder.valid()) {
    host::FailErrno(errno, host::Operation::kOpen);
    return nullptr;
  }
  const int locked = host::RetryAfterSignal(
      [&] { return host::g_system.flock(folder.get(), LOCK_EX | LOCK_NB); });
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return HandleOf(&g_heldElsewhere);
    }
    host::FailErrno(errno, host::Operation::kOpen);
    return nullptr;
  }
  g_lock = std::move(folder);
  SetLastError(ERROR_SUCCESS);
  return HandleOf(&g_heldHere);
}

}  // namespace

HANDLE CreateMutexW(void* /*securityAttributes*/, BOOL /*initialOwner*/, LPCWSTR name) {
  return host::record::MutexOpened(
      host::WithoutAbort<HANDLE>(nullptr, [&] { return Open(name); }));
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == HandleOf(&g_heldElsewhere)) return TRUE;
  if (handle != HandleOf(&g_heldHere) || !g_lock.valid()) return host::Fail(ERROR_INVALID_HANDLE);
  g_lock = host::Fd();
  return TRUE;
}
