// Copying a file (see copy_data.h).
#include "platform/posix/copy/copy_data.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "platform/posix/files/file_rules.h"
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

namespace {

// Copies the data of the file from, of status source, from its current
// offset, into the file to, from its current offset, until source's size
// in bytes are copied or from ends, whichever comes first. A source that
// takes fewer blocks than its size needs has holes (a sparse file): only
// its data is copied (SEEK_DATA, SEEK_HOLE), so that the copy's holes are
// where the source's are and it takes about the disk space the source
// takes. 0 when done; else the errno of the failure, with *failed telling
// whether reading or writing failed.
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

}  // namespace

// The permission bits travel with the file, but for those that would let
// others change it: the copy belongs to whoever runs it (root, perhaps), so
// set-user-ID, set-group-ID and sticky bits stay behind, and so do
// group-write and other-write, lest anyone may rewrite a program that is
// later started as root.
const mode_t kCopiedBits = 0755;

mode_t CopiedMode(const struct stat& source) { return source.st_mode & kCopiedBits; }

int OpenUnnamed(int dir, mode_t mode) { return OpenBeneath(dir, ".", O_WRONLY | O_TMPFILE, mode); }

bool UmaskKeepsCopiedModes() {
  const Fd status(RetryAfterSignal(
      [] { return g_system.open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0); }));
  if (!status.valid()) return false;
  char text[4096];
  const ssize_t got =
      RetryAfterSignal([&] { return g_system.read(status.get(), text, sizeof text - 1); });
  if (got <= 0) return false;
  text[got] = '\0';
  // "Umask:\t0022", among the first lines.
  const char* line = strstr(text, "\nUmask:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const unsigned long mask = strtoul(line + strlen("\nUmask:"), &end, 8);
  if (end == line + strlen("\nUmask:") || mask > 0777) return false;
  return (static_cast<mode_t>(mask) & kCopiedBits) == 0;
}

bool CreationKeepsMode(int folder) {
  // The folder through its descriptor's name in /proc, which serves O_PATH
  // descriptors too. A file system without extended attributes has no
  // ACLs.
  const DescriptorPath path(folder);
  if (g_system.getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

CopyOutcome MakeCopy(int from, const struct stat& before, int into, CopyFlush flush,
                     CopyMode mode) {
  CopyOutcome outcome;
  auto failed = [&outcome](int error, Operation operation) {
    outcome.kind = CopyOutcome::kFailed;
    outcome.error = error;
    outcome.operation = operation;
    return outcome;
  };
  Operation operation;
  const int error = CopyFileData(from, into, before, &operation);
  if (error != 0) return failed(error, operation);
  if ((mode == CopyMode::kGiven &&
       RetryAfterSignal([&] { return g_system.fchmod(into, CopiedMode(before)); }) != 0) ||
      (flush == CopyFlush::kOwn && RetryAfterSignal([&] { return g_system.fsync(into); }) != 0)) {
    return failed(errno, Operation::kWrite);
  }
  struct stat after;
  if (g_system.fstat(from, &after) != 0) return failed(errno, Operation::kRead);
  if (!SameFile(before, after)) outcome.kind = CopyOutcome::kSourceChanged;
  return outcome;
}

}  // namespace host
