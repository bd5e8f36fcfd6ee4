// The file rules: whether a file may be changed, and whether it is in use.
// Every call of the layer that writes, replaces, deletes or copies a file
// asks here, and gets its answer as the Win32 code it fails with.
//
// Read-only: a file or folder without the owner's write permission is
// read-only on the device, also for root: it is neither written, replaced
// nor deleted, and a read-only folder gets no entries and loses none.
//
// In use: whether another process holds a regular file open, the host's
// stand-in for a Windows file that another program opened without write
// sharing, which cannot be opened for writing, replaced or deleted.
//
// The kernel tells it through a lease (fcntl F_SETLEASE). It grants a write
// lease only when no other open file description of the file exists (a
// running program's executable, mapped and denied writing, counts as one),
// and a read lease only when nothing holds the file open for writing; a
// refusal (EAGAIN) is the answer, in one call, whichever process of the
// machine holds the file open and under whichever account. For the same
// reason a non-blocking open of a file that another process holds a lease
// on fails with EAGAIN: that process has it open. A lease is taken only
// for the moment between that call and the one that gives it up, or, where
// the caller asks to hold it (Lease::kHeld), until the change it checks is
// made and the check's descriptor closed, a moment later: a deletion, the
// rename of a copy ready to go in place, the copy taken from a source
// whose copy is made; on a descriptor of the caller's or one opened for
// the check. A process that opens the file in that moment waits for the
// lease to end (microseconds, a flush of the disk at most), and the kernel
// sends the holder SIGIO, whose
// default would end the process: the process ignores SIGIO from its start
// (main.cpp; every other program that links the layer does the same), and
// no part of the host layer uses it. Were this process stopped (SIGSTOP)
// in that moment, the opener would wait until it went on, or until the
// kernel's lease-break time (/proc/sys/fs/lease-break-time, 45 s by
// default) ran out. Scanning /proc/*/fd for the file instead would
// see only the processes that the account may see, with no such waits, and
// costs far more: 740 us per file against 1.4 us for the lease
// (bench/in_use_bench.cpp; figures in bench/README.md).
//
// What a lease cannot tell: a file owned by another account while the
// process lacks CAP_LEASE (EACCES), a file system without leases or a
// kernel with leases turned off (EINVAL: network file systems, some FUSE
// file systems); there the check falls back to what the kernel refuses by
// itself, the write to a running program's executable (ETXTBSY). Leases
// see only this machine's processes: a process of another machine that has
// a file of a network file system open is not seen at all.
//
// The answers below: ERROR_SUCCESS when the file may be used so, and when
// its use cannot be told (see above); ERROR_SHARING_VIOLATION when it is in
// use; else the code of a failure, for which the call fails: a resource
// that ran short (ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY), or a
// lease that could not be given up, which goes with the caller's
// descriptor. A refusal leaves errno at its cause (EBUSY for a file in
// use), for the calls that also answer in errno.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H

#include <sys/stat.h>

#include <string>

#include "platform/layer.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"

namespace host {

// True when the lstat status has the owner's write permission: not
// read-only.
inline bool Writable(const struct stat& status) {
  return (status.st_mode & S_IWUSR) != 0;
}
// True when the folder that holds place may have entries added or
// removed: not read-only.
bool FolderWritable(const Resolved& place);

// True when the statuses a and b are of one file with the same data as far
// as a status tells: its identity, size, permission bits, modification and
// change times (a write through a system call moves the change time).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The code of a non-blocking open of a file that failed with errno error
// during operation: ERROR_SHARING_VIOLATION for EAGAIN (another process
// holds a lease on the file, and so has it open), else as Win32Error says.
DWORD OpenFailure(int error, Operation operation);

// Whether a check's lease is given up at once or held on the descriptor
// it leaves the caller, until that descriptor is closed (or EndLease).
enum class Lease { kGivenUp, kHeld };

// Why the entry name in the folder dir, of lstat status status, may not be
// replaced or deleted: ERROR_ACCESS_DENIED for a folder and for a read-only
// regular file; for a regular file in use (open anywhere, or being run as a
// program), ERROR_SHARING_VIOLATION. Anything else (a link, a FIFO) goes as
// itself and is never opened. The check opens the file for reading
// (without blocking, through no link); a name that is gone or is no regular
// file by now is not in use, and the call that follows finds out what it
// is. Where the file cannot be opened for reading, or leases cannot tell, a
// running program's executable is told by the kernel's refusal to open it
// for writing. When kept is given and the file may go, *kept is the
// descriptor the check opened, if any, for the caller to close once the
// file is gone; when *kept holds a descriptor of that very file already
// (one that an earlier check kept, of the identity that status gives), the
// check leases it instead of opening the file again, and it stays in *kept
// or is closed as a new one would be. With Lease::kHeld, a *kept left
// valid holds the check's write lease (a deletion or a rename over the
// file does not break it): no other process opens the file until the
// caller closes it or calls EndLease, and LeaseHeld tells whether one has
// begun to.
DWORD ChangeRefusal(int dir, const std::string& name, const struct stat& status,
                    Fd* kept = nullptr, Lease lease = Lease::kGivenUp);

// True while the write lease that ChangeRefusal left held on file is still
// whole: no other process has begun to open the file since it was taken
// (one that has waits for the lease to end).
bool LeaseHeld(int file);

// Gives up the lease held on *leased, which stays open; where it cannot be
// given up, closes *leased, which ends it too. An open that the lease held
// back goes on.
void EndLease(Fd* leased);

// Why the regular file open at file, the caller's (for reading, writing or
// both, not O_PATH), may not be written: ERROR_SHARING_VIOLATION while any
// other open file description of it exists.
DWORD WriteRefusal(int file);

// Why the regular file open for reading at file may not be copied:
// ERROR_SHARING_VIOLATION while it is open for writing anywhere, as it may
// be in the middle of a change. With Lease::kHeld, the read lease stays on
// file until it is closed (or EndLease): nothing opens the file for
// writing meanwhile.
DWORD CopyRefusal(int file, Lease lease = Lease::kGivenUp);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_FILE_RULES_H
