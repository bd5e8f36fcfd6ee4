// Copying a file's data (see copy_data.h).
#include "platform/posix/copy/copy_data.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"

namespace host {

namespace {

// Bytes per call: large enough for disk speed, small enough that a fault
// can hit a copy half way and the write-out starts early.
const size_t kChunk = 1 << 20;
// The read and write fallback's buffer.
const size_t kBufferSize = 1 << 17;

// Learnt once: the kernel has no copy_file_range (or a filter forbids it).
std::atomic<bool> g_noKernelCopy{false};

// Starts writing out the size bytes just written at *offset of to, without
// waiting, when they are a full chunk; a shorter one is the file's last,
// and the flush follows at once. Failures are left to that flush to tell.
void StartWriteOut(int to, off_t* offset, size_t size, size_t chunk) {
  if (size == chunk) {
    g_system.sync_file_range(to, *offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  }
  *offset += static_cast<off_t>(size);
}

// Writes all of data; errno on failure, 0 when done. A short write is
// followed by another for the rest.
int WriteAll(int to, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = RetryAfterSignal([&] { return g_system.write(to, data, size); });
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress, and no reason given
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// Copies size bytes of from, from its current offset, to to at its current
// offset, or fewer where from ends first (*ended then set).
int CopyRange(int from, int to, off_t size, Operation* failed, bool* ended) {
  off_t copied = 0;
  auto most = [&](size_t chunk) {
    return static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk), size - copied));
  };
  bool kernel = !g_noKernelCopy.load(std::memory_order_relaxed);
  while (kernel && copied < size) {
    const ssize_t moved = RetryAfterSignal(
        [&] { return g_system.copy_file_range(from, nullptr, to, nullptr, most(kChunk), 0); });
    if (moved == 0) {  // the source ended
      *ended = true;
      return 0;
    }
    if (moved > 0) {
      StartWriteOut(to, &copied, static_cast<size_t>(moved), kChunk);
      continue;
    }
    // Not between these two files (another file system, a file system
    // without it), or not on this kernel: the offsets stand where the
    // kernel stopped, so read and write go on from there.
    if (errno == ENOSYS) {
      g_noKernelCopy.store(true, std::memory_order_relaxed);
    } else if (errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL &&
               !(errno == EPERM && copied == 0)) {
      return errno;
    }
    kernel = false;
  }
  if (copied >= size) return 0;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) return ENOMEM;
  while (copied < size) {
    const ssize_t got =
        RetryAfterSignal([&] { return g_system.read(from, buffer.get(), most(kBufferSize)); });
    if (got == 0) {
      *ended = true;
      return 0;
    }
    if (got < 0) {
      *failed = Operation::kRead;
      return errno;
    }
    const int error = WriteAll(to, buffer.get(), static_cast<size_t>(got));
    if (error != 0) return error;
    StartWriteOut(to, &copied, static_cast<size_t>(got), kBufferSize);
  }
  return 0;
}

}  // namespace

int CopyFileData(int from, int to, const struct stat& source, Operation* failed) {
  *failed = Operation::kWrite;
  const off_t size = source.st_size;
  bool ended = false;
  // A file that takes all the blocks its size needs has no hole to keep.
  if (source.st_blocks * 512 >= size) return CopyRange(from, to, size, failed, &ended);
  const off_t start = g_system.lseek(from, 0, SEEK_CUR);
  const off_t base = g_system.lseek(to, 0, SEEK_CUR);
  if (start < 0 || base < 0) return errno;
  off_t at = start;
  const off_t end = start + size;
  while (at < end && !ended) {
    off_t data = g_system.lseek(from, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO: nothing but a hole from here to the end. Any other error: a
      // file system that cannot tell, whose data is copied as it reads.
      if (errno == ENXIO) break;
      if (g_system.lseek(from, at, SEEK_SET) < 0) return errno;
      return CopyRange(from, to, end - at, failed, &ended);
    }
    if (data >= end) break;
    off_t hole = g_system.lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (g_system.lseek(from, data, SEEK_SET) < 0 ||
        g_system.lseek(to, base + (data - start), SEEK_SET) < 0) {
      return errno;
    }
    const int error = CopyRange(from, to, hole - data, failed, &ended);
    if (error != 0) return error;
    at = hole;
  }
  // The holes at the end: the copy takes the size without their blocks.
  struct stat written;
  if (g_system.fstat(to, &written) != 0) return errno;
  const off_t wanted = base + size;
  if (!ended && written.st_size < wanted && g_system.ftruncate(to, wanted) != 0) return errno;
  return 0;
}

}  // namespace host
