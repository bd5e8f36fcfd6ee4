// Copying a file's data: the one routine that both a CopyFileW call and the
// copies prepared ahead move bytes with.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H

#include <sys/stat.h>
#include <sys/types.h>
#include "platform/posix/support/errors.h"

namespace host {

// Copies the data of the file from, of status source, from its current
// offset, into the file to, from its current offset, until source's size in
// bytes are copied or from ends, whichever comes first; the caller tells a
// source that changed meanwhile by its status. A source that takes fewer
// blocks than its size needs has holes (a sparse file): only its data is
// copied (SEEK_DATA, SEEK_HOLE), so that the copy's holes are where the
// source's are and it takes about the disk space the source takes. The kernel copies where it can (copy_file_range); where it
// cannot, read and write do, and a kernel without the call is learnt once
// for the rest of the process. Every full chunk written is started towards
// the disk at once, so that the final flush has little left to do.
// 0 when done; else the errno of the failure, with *failed telling whether
// reading (Operation::kRead) or writing (Operation::kWrite) failed.
int CopyFileData(int from, int to, const struct stat& source, Operation* failed);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_DATA_H
