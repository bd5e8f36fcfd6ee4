// Files in use (see file_rules.h).
#include "platform/posix/files/file_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "platform/posix/files/device_path.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"

namespace host {

namespace {

// TryLease's answer when a lease cannot tell.
const int kCannotTell = -1;

// A lease's own failure: a refusal for another open is the file in use;
// memory that ran short fails the call; anything else (EACCES: another
// account's file without CAP_LEASE; EINVAL: no leases here) cannot tell.
int LeaseRefusal(int error) {
  if (error == EAGAIN) return EBUSY;
  if (error == ENOMEM) return ENOMEM;
  return kCannotTell;
}

// Takes a lease of kind (F_RDLCK, F_WRLCK) on file and gives it up at once:
// 0 when it was granted, else as LeaseRefusal says.
int TryLease(int file, int kind) {
  // Without this, a process that opens the file while the lease is held
  // would have the kernel send SIGIO, which ends this process.
  if (g_system.fcntl(file, F_SETSIG, SIGURG) != 0) return kCannotTell;
  if (g_system.fcntl(file, F_SETLEASE, kind) != 0) return LeaseRefusal(errno);
  if (g_system.fcntl(file, F_SETLEASE, F_UNLCK) != 0) {
    // Not seen from the kernel, which gives up a lease it granted. Every
    // answer but 0 fails the caller's call, which closes file, and that
    // ends the lease with it.
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

bool ShortOf(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

int OpenElsewhere(int file) {
  const int use = TryLease(file, F_WRLCK);
  return use == kCannotTell ? 0 : use;
}

int WrittenElsewhere(int file) {
  const int use = TryLease(file, F_RDLCK);
  return use == kCannotTell ? 0 : use;
}

namespace {

// What the write probe tells of a regular file of status status that
// leases cannot: EBUSY while it is being run as a program, the shortage
// that kept it from being told, else 0.
int RunningProbe(int dir, const std::string& name, const struct stat& status) {
  switch (RunningRefusal(dir, name, status)) {
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return 0;
  }
}

}  // namespace

int InUse(int dir, const std::string& name, Fd* kept) {
  // O_NONBLOCK: should the name have turned into a FIFO meanwhile, the open
  // does not wait; and a lease that another process holds on the file is
  // not waited for either.
  Fd file(OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    const int error = errno;
    // Another process holds a lease on it, and so has it open.
    if (error == EAGAIN) return EBUSY;
    if (ShortOf(error)) return error;
    if (error == EACCES || error == EPERM) {
      struct stat status;
      if (g_system.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        return 0;
      }
      return RunningProbe(dir, name, status);
    }
    return 0;  // gone, or a link by now: the call that follows tells
  }
  struct stat status;
  if (g_system.fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const int use = TryLease(file.get(), F_WRLCK);
  if (use == 0 && kept != nullptr) *kept = std::move(file);
  if (use != kCannotTell) return use;
  file = Fd();
  return RunningProbe(dir, name, status);
}

}  // namespace host
