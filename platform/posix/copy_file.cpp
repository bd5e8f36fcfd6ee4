// File copy: regular files only, into a temporary file beside the
// destination that is flushed to disk and then renamed over it, so that the
// old destination stays whole until the new one is complete.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/fault_injection.h"
#include "platform/posix/host.h"

using host::Fail;
using host::FailErrno;
using host::Operation;
using host::testing::CopyStep;

namespace {

// Bytes per copy call: large enough for disk speed, small enough that a
// fault can hit a copy half way.
const size_t kChunk = 1 << 20;
const char kTemporaryPrefix[] = ".bootstrap-copy.";

struct Fault {
  int error = 0;
  int callsToGo = 0;  // calls that pass before the first failure
  bool persistent = false;
  bool armed = false;
  int fired = 0;
};

std::mutex g_faultLock;
Fault g_faults[3];

// True (with errno set) when a fault makes this call of step fail.
bool FaultHits(CopyStep step) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  Fault& fault = g_faults[static_cast<int>(step)];
  if (!fault.armed) return false;
  if (fault.callsToGo > 0) {
    --fault.callsToGo;
    return false;
  }
  ++fault.fired;
  if (!fault.persistent) fault.armed = false;
  errno = fault.error;
  return true;
}

// Creates an empty temporary file in folder dir; fills name.
host::Fd CreateTemporary(int dir, std::string* name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = kTemporaryPrefix + std::to_string(getpid()) + "." +
            std::to_string(counter.fetch_add(1));
    host::Fd file(host::OpenBeneath(dir, *name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (file.valid() || errno != EEXIST) return file;
  }
  return host::Fd();
}

// Writes all of data; false with errno set.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written;
    if (FaultHits(CopyStep::kWrite)) {
      written = -1;
    } else {
      written = write(fd, data, size);
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies what is left of from into to, in the kernel where it can. False
// with the Win32 code in *code.
bool CopyData(int from, int to, DWORD* code) {
  bool kernel = true;
  std::unique_ptr<char[]> buffer;  // the fallback's chunk, made when needed
  const size_t bufferSize = 1 << 17;
  for (;;) {
    if (kernel) {
      ssize_t copied;
      if (FaultHits(CopyStep::kWrite)) {
        copied = -1;
      } else {
        copied = copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
      }
      if (copied > 0) continue;
      if (copied == 0) return true;
      if (errno == EINTR) continue;
      // Not between these two files, or not on this kernel: the file
      // offsets stand where the kernel stopped, so read and write go on.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EINVAL) {
        kernel = false;
        continue;
      }
      *code = host::Win32Error(errno, Operation::kWrite);
      return false;
    }
    if (!buffer) buffer.reset(new char[bufferSize]);
    const ssize_t got = read(from, buffer.get(), bufferSize);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *code = host::Win32Error(errno, Operation::kRead);
      return false;
    }
    if (!WriteAll(to, buffer.get(), static_cast<size_t>(got))) {
      *code = host::Win32Error(errno, Operation::kWrite);
      return false;
    }
  }
}

// Why a file standing at name in dir may not be replaced; ERROR_SUCCESS
// when it may.
DWORD ReplaceRefusal(int dir, const std::string& name, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (S_ISREG(status.st_mode)) {
    if (!host::Writable(status)) return ERROR_ACCESS_DENIED;
    if (host::RunningExecutable(dir, name)) return ERROR_SHARING_VIOLATION;
  }
  // Anything else (a link, a FIFO) is replaced as itself, never opened.
  return ERROR_SUCCESS;
}

}  // namespace

namespace host {
namespace testing {

void InjectCopyFault(CopyStep step, int error, int attempt, bool persistent) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  Fault& fault = g_faults[static_cast<int>(step)];
  fault = Fault();
  fault.error = error;
  fault.callsToGo = attempt > 1 ? attempt - 1 : 0;
  fault.persistent = persistent;
  fault.armed = true;
}

int CopyFaultsFired(CopyStep step) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  return g_faults[static_cast<int>(step)].fired;
}

void ClearCopyFaults() {
  std::lock_guard<std::mutex> hold(g_faultLock);
  for (Fault& fault : g_faults) fault = Fault();
}

}  // namespace testing
}  // namespace host

BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  host::Resolved from;
  if (!host::ResolveDevicePath(existing, &from)) return FALSE;
  if (!from.exists) return Fail(ERROR_FILE_NOT_FOUND);
  // Regular files only; a FIFO or a device is never opened for reading.
  if (from.name.empty() || !S_ISREG(from.status.st_mode)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  host::Fd source(host::OpenBeneath(from.parent.get(), from.name,
                                    O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!source.valid()) return FailErrno(errno, Operation::kOpen);
  struct stat sourceStatus;
  if (fstat(source.get(), &sourceStatus) != 0) return FailErrno(errno, Operation::kRead);
  if (!S_ISREG(sourceStatus.st_mode)) return Fail(ERROR_ACCESS_DENIED);

  host::Resolved to;
  if (!host::ResolveDevicePath(replacement, &to)) return FALSE;
  if (to.name.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (to.exists) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    const DWORD refusal = ReplaceRefusal(to.parent.get(), to.name, to.status);
    if (refusal != ERROR_SUCCESS) return Fail(refusal);
  }
  if (!host::FolderWritable(to.parent.get())) return Fail(ERROR_ACCESS_DENIED);

  std::string temporaryName;
  host::Fd temporary = CreateTemporary(to.parent.get(), &temporaryName);
  if (!temporary.valid()) return FailErrno(errno, Operation::kCreateFile);

  DWORD code = ERROR_SUCCESS;
  bool done = CopyData(source.get(), temporary.get(), &code);
  // The permission bits travel with the file; set-user-ID, set-group-ID
  // and sticky bits do not, as the copy belongs to whoever runs it.
  if (done && fchmod(temporary.get(), sourceStatus.st_mode & 0777) != 0) {
    code = host::Win32Error(errno, Operation::kWrite);
    done = false;
  }
  if (done && (FaultHits(CopyStep::kSync) || fsync(temporary.get()) != 0)) {
    code = host::Win32Error(errno, Operation::kWrite);
    done = false;
  }
  if (done && close(temporary.Release()) != 0) {
    code = host::Win32Error(errno, Operation::kWrite);
    done = false;
  }
  if (done) {
    // The destination may have been taken up meanwhile.
    struct stat now;
    if (fstatat(to.parent.get(), to.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (failIfExists) {
        code = ERROR_FILE_EXISTS;
        done = false;
      } else {
        code = ReplaceRefusal(to.parent.get(), to.name, now);
        done = code == ERROR_SUCCESS;
      }
    }
  }
  if (done) {
    int renamed;
    if (FaultHits(CopyStep::kRename)) {
      renamed = -1;
    } else if (failIfExists) {
      renamed = renameat2(to.parent.get(), temporaryName.c_str(), to.parent.get(),
                          to.name.c_str(), RENAME_NOREPLACE);
    } else {
      renamed = renameat(to.parent.get(), temporaryName.c_str(), to.parent.get(),
                         to.name.c_str());
    }
    if (renamed != 0) {
      code = host::Win32Error(errno, Operation::kWrite);
      done = false;
    }
  }
  if (!done) {
    unlinkat(to.parent.get(), temporaryName.c_str(), 0);
    return Fail(code);
  }
  // The rename itself on disk too.
  host::Fd folder(host::OpenBeneath(to.parent.get(), ".", O_RDONLY | O_DIRECTORY));
  if (folder.valid()) fsync(folder.get());
  return TRUE;
}
