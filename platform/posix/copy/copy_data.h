// Copying a file: the one routine that both a CopyFileW call and the copies
// prepared ahead make their copies with. A copy is made into a new file in
// its destination folder, unnamed where the file system allows, and is
// complete before anything gives it a name: its data, its permission bits,
// the whole of it flushed to disk (by itself, or with others in one
// batch), and the source seen unchanged throughout. Putting it in place
// (a link or a rename, and the folder's flush) is the caller's.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/posix/support/errors.h"

namespace host {

// The permission bits that a copy of a file of status source gets.
mode_t CopiedMode(const struct stat& source);

// Opens a new unnamed file (O_TMPFILE, for writing, of mode mode as the
// umask and the folder's default ACL leave it) in the folder dir, for a
// copy. -1 with errno when it cannot; EOPNOTSUPP, EISDIR or EINVAL where
// the file system or the kernel has no unnamed files.
int OpenUnnamed(int dir, mode_t mode = 0600);

// True when the process's umask, as the kernel tells it
// (/proc/self/status), takes none of CopiedMode's bits from a file created
// with them; false when it takes some, or cannot be told. The layer never
// changes the umask.
bool UmaskKeepsCopiedModes();

// True when a file that is created in the folder folder (any descriptor of
// it, O_PATH too) under a umask that UmaskKeepsCopiedModes allows gets
// exactly the bits it was created with: the folder has no default ACL,
// which would take the umask's place. False where it cannot be told. A
// default ACL set on the folder after this answer can only take bits away.
bool CreationKeepsMode(int folder);

// Whether MakeCopy gives the copy CopiedMode's bits itself (fchmod), or the
// file was created with them, where UmaskKeepsCopiedModes and
// CreationKeepsMode said it keeps them.
enum class CopyMode { kGiven, kFromCreation };

// How a copy came out.
struct CopyOutcome {
  enum Kind {
    kDone,           // the copy is complete and on disk
    kSourceChanged,  // the source changed while it was read: the copy may
                     // mix its old and new data
    kFailed,         // error (an errno) during operation: reading
                     // (Operation::kRead) or writing (Operation::kWrite)
  };
  Kind kind = kDone;
  int error = 0;
  Operation operation = Operation::kWrite;
};

// Whether a copy is flushed on its own (fsync) before MakeCopy returns, or
// left written for a flush that covers many copies at once (see
// copy_ahead.cpp), which must come before anything gives it a name.
enum class CopyFlush { kOwn, kBatched };

// Makes the new, empty file into a copy of the regular file open at from,
// of status before (as fstat gave it when the source was opened), read
// from from's current offset: its data (at most before.st_size bytes),
// CopiedMode's bits (unless mode is kFromCreation), then the file flushed
// (fsync) unless flush is kBatched; the source's status is
// then compared with before, so that a change made through a system call
// at any point of the copy shows. The kernel copies the data where it can
// (copy_file_range); where it cannot, read and write do, and a kernel
// without the call is learnt once for the rest of the process. Every full
// chunk written is started towards the disk at once, so that the flush has
// little left to do.
CopyOutcome MakeCopy(int from, const struct stat& before, int into,
                     CopyFlush flush = CopyFlush::kOwn, CopyMode mode = CopyMode::kGiven);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H
