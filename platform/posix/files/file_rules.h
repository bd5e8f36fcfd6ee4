// Files in use: whether another process holds a regular file open, the
// host's stand-in for a Windows file that another program opened without
// write sharing, which cannot be opened for writing, replaced or deleted.
//
// The kernel tells it through a lease (fcntl F_SETLEASE). It grants a write
// lease only when no other open file description of the file exists (a
// running program's executable, mapped and denied writing, counts as one),
// and a read lease only when nothing holds the file open for writing; a
// refusal (EAGAIN) is the answer, in one call, whichever process of the
// machine holds the file open and under whichever account. A lease is taken only for the moment
// between that call and the one that gives it up, on a descriptor of the
// caller's or one opened for the check and closed after it, with the
// notification signal set to SIGURG first: a process that opens the file
// in that moment waits for the lease to be given up (microseconds), and
// the signal that the kernel then sends the holder is one whose default is
// to ignore it, not SIGIO, which would end the process. No part of the host
// layer handles SIGURG.
//
// What a lease cannot tell: a file owned by another account while the
// process lacks CAP_LEASE (EACCES), a file system without leases or a
// kernel with leases turned off (EINVAL: network file systems, some FUSE
// file systems); there the check falls back to what the kernel refuses by
// itself, the write to a running program's executable (ETXTBSY). Leases
// see only this machine's processes: a process of another machine that has
// a file of a network file system open is not seen at all.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H

#include <sys/stat.h>

#include <string>

#include "platform/posix/support/fd.h"

namespace host {

// The answers below: 0 when the file is not in use, or when its use cannot
// be told (see above); EBUSY when it is in use; else the errno of a
// failure, for which the call fails with its own code: a resource that ran
// short (ENOMEM, EMFILE, ENFILE), or a lease that could not be given up,
// which goes with the caller's descriptor.

// Whether any open file description of the regular file open at file,
// other than file's own, exists: the file may not be replaced, deleted or
// written. file is the caller's, open for reading, writing or both (not
// O_PATH).
int OpenElsewhere(int file);

// Whether the regular file open for reading at file is open for writing
// anywhere: it may be in the middle of a change, and is not copied.
int WrittenElsewhere(int file);

// Whether the regular file name in the folder dir is open anywhere: opens
// it for reading for the check (without blocking, through no link), then
// asks OpenElsewhere. A name that is gone or is no regular file by now is
// not in use; the call that follows finds out what it is. Where the file
// cannot be opened for reading, or leases cannot tell, a running program's
// executable is told by the kernel's refusal to open it for writing.
// When kept is given and the file is not in use, *kept is the descriptor
// the check opened, if any, for the caller to close.
int InUse(int dir, const std::string& name, Fd* kept = nullptr);

// True when the statuses a and b are of one file with the same data as far
// as a status tells: its identity, size, permission bits, modification and
// change times (a write through a system call moves the change time).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the lstat status has the owner's write permission, which the
// layer takes as the device's "not read-only", also for root.
inline bool Writable(const struct stat& status) {
  return (status.st_mode & S_IWUSR) != 0;
}

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H
