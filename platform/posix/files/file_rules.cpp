// The file rules (see file_rules.h).
#include "platform/posix/files/file_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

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

// Takes a lease of kind (F_RDLCK, F_WRLCK) on file and, unless told to
// hold it, gives it up at once: 0 when it was granted, else as
// LeaseRefusal says. A held lease ends when file is closed. The kernel
// signals a lease's break with SIGIO, which the process ignores (see
// file_rules.h).
int TryLease(int file, int kind, bool hold = false) {
  if (g_system.fcntl(file, F_SETLEASE, kind) != 0) return LeaseRefusal(errno);
  if (hold) return 0;
  if (g_system.fcntl(file, F_SETLEASE, F_UNLCK) != 0) {
    // Not seen from the kernel, which gives up a lease it granted. Every
    // answer but 0 fails the caller's call, which closes file, and that
    // ends the lease with it.
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

bool ShortOf(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The refusal for errno error: its code (EBUSY is a file in use), errno
// left at it.
DWORD Refusal(int error) {
  errno = error;
  return Win32Error(error, Operation::kOpen);
}

// A lease's answer as a refusal: none where the lease was granted or
// cannot tell.
DWORD LeaseAnswer(int use) { return use == 0 || use == kCannotTell ? ERROR_SUCCESS : Refusal(use); }

// What the write probe tells of a regular file of status status that
// leases cannot: a file in use while it is being run as a program (the
// kernel refuses to write it, ETXTBSY), the shortage that kept it from
// being told, else nothing.
DWORD RunningRefusal(int dir, const std::string& name, const struct stat& status) {
  // The kernel starts programs only from files with an execute permission
  // bit: a file without one needs no probe.
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ERROR_SUCCESS;
  // O_NONBLOCK and O_NOCTTY: should the name have turned into something
  // else than the regular file it was, opening it does no harm.
  const Fd probe(OpenBeneath(dir, name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
  if (probe.valid()) return ERROR_SUCCESS;
  const int error = errno;
  if (error == ETXTBSY) return Refusal(EBUSY);
  if (ShortOf(error)) return Refusal(error);
  // Whatever else keeps it from being opened for writing, the operation
  // itself meets.
  return ERROR_SUCCESS;
}

// Whether the regular file name in the folder dir is open anywhere, as
// ChangeRefusal tells it of a writable regular file; with hold, a lease
// granted is kept on the descriptor handed over in *kept.
DWORD InUse(int dir, const std::string& name, Fd* kept, bool hold) {
  // O_NONBLOCK: should the name have turned into a FIFO meanwhile, the open
  // does not wait; and a lease that another process holds on the file is
  // not waited for either. A descriptor of the file that an earlier check
  // kept serves as well as a new one.
  Fd file = kept != nullptr && kept->valid()
                ? std::move(*kept)
                : Fd(OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    const int error = errno;
    if (error == EAGAIN || ShortOf(error)) return OpenFailure(error, Operation::kOpen);
    if (error == EACCES || error == EPERM) {
      struct stat status;
      if (g_system.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        return ERROR_SUCCESS;
      }
      return RunningRefusal(dir, name, status);
    }
    return ERROR_SUCCESS;  // gone, or a link by now: the call that follows tells
  }
  // The kernel leases regular files only: a lease granted, or refused for
  // another open, says that it is one without a status of its own.
  const int use = TryLease(file.get(), F_WRLCK, hold && kept != nullptr);
  if (use == 0 && kept != nullptr) *kept = std::move(file);
  if (use != kCannotTell) return LeaseAnswer(use);
  struct stat status;
  if (g_system.fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return ERROR_SUCCESS;
  file = Fd();
  return RunningRefusal(dir, name, status);
}

// ChangeRefusal's answer; with hold, the lease stays on the descriptor
// left in *kept.
DWORD ChangeRules(int dir, const std::string& name, const struct stat& status, Fd* kept,
                  bool hold) {
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(status.st_mode)) return ERROR_SUCCESS;
  if (!Writable(status)) return ERROR_ACCESS_DENIED;
  return InUse(dir, name, kept, hold);
}

}  // namespace

bool FolderWritable(const Resolved& place) {
  struct stat status;
  return place.ParentStatus(&status) && Writable(status);
}

DWORD OpenFailure(int error, Operation operation) {
  if (error == EAGAIN) return Refusal(EBUSY);
  errno = error;
  return Win32Error(error, operation);
}

DWORD ChangeRefusal(int dir, const std::string& name, const struct stat& status, Fd* kept,
                    Lease lease) {
  return ChangeRules(dir, name, status, kept, lease == Lease::kHeld);
}

bool LeaseHeld(int file) { return g_system.fcntl(file, F_GETLEASE, 0) == F_WRLCK; }

void EndLease(Fd* leased) {
  if (leased->valid() && g_system.fcntl(leased->get(), F_SETLEASE, F_UNLCK) != 0) *leased = Fd();
}

DWORD WriteRefusal(int file) { return LeaseAnswer(TryLease(file, F_WRLCK)); }

DWORD CopyRefusal(int file, Lease lease) {
  return LeaseAnswer(TryLease(file, F_RDLCK, lease == Lease::kHeld));
}

}  // namespace host
