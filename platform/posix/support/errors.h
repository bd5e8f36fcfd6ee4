// The thread's last error, the one mapping from errno to Win32 codes, and
// the ways out of a failed call.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_ERRORS_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_ERRORS_H

#include <new>

#include "platform/layer.h"

namespace host {

// What was being done when errno was set; one errno means different things
// for different operations.
enum class Operation {
  kOpen,          // opening or probing a file
  kCreateFile,    // creating a file
  kCreateFolder,  // creating a folder
  kDeleteFile,
  kRemoveFolder,
  kList,          // opening or reading a folder's entries
  kRead,          // reading a file's data
  kWrite,         // writing a file's data, flushing it, renaming it in place
  kLaunch,        // starting a program
};

// The Win32 code for errno error during operation.
DWORD Win32Error(int error, Operation operation);

// Sets the last error and returns FALSE: the usual way out of a failure.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
inline BOOL FailErrno(int error, Operation operation) {
  return Fail(Win32Error(error, operation));
}

// Runs body, the whole of a Win32 function; an allocation that fails inside
// it ends the call as failed (failed returned, ERROR_NOT_ENOUGH_MEMORY the
// last error) instead of ending the process.
template <typename Result, typename Body>
Result WithoutAbort(Result failed, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed;
  }
}

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_ERRORS_H
