// Descriptors (see fd.h).
#include "platform/posix/support/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>

#include "platform/posix/support/system_calls.h"

namespace host {

namespace {

// Learnt once: the kernel has no openat2.
std::atomic<bool> g_noOpenat2{false};

// How many times openat2 is tried while it fails with EAGAIN: the kernel
// gives that when a rename anywhere in the system raced the lookup, as it
// cannot then vouch that the walk stayed beneath the folder, and a try
// again gets past such a race. A non-blocking open of a file that another
// process holds a lease on fails so too, every time: after these tries the
// caller gets that EAGAIN.
const int kOpenat2Tries = 8;

const uint64_t kBeneathWithoutLinks =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// True when name in dir is a symbolic link. Leaves errno as it was.
bool IsLink(int dir, const std::string& name) {
  const int error = errno;
  struct stat status;
  const bool link = g_system.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode);
  errno = error;
  return link;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) g_system.close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) g_system.close(fd_);
}

int EntryStatus(int dir, const char* name, struct stat* status, bool* mounted) {
  if (mounted != nullptr) *mounted = false;
  struct statx entry;
  if (g_system.statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                     STATX_BASIC_STATS, &entry) != 0) {
    if (errno != ENOSYS) return -1;
    return g_system.fstatat(dir, name, status, AT_SYMLINK_NOFOLLOW);
  }
  *status = {};
  status->st_dev = makedev(entry.stx_dev_major, entry.stx_dev_minor);
  status->st_ino = entry.stx_ino;
  status->st_mode = entry.stx_mode;
  status->st_nlink = entry.stx_nlink;
  status->st_uid = entry.stx_uid;
  status->st_gid = entry.stx_gid;
  status->st_rdev = makedev(entry.stx_rdev_major, entry.stx_rdev_minor);
  status->st_size = static_cast<off_t>(entry.stx_size);
  status->st_blksize = entry.stx_blksize;
  status->st_blocks = static_cast<blkcnt_t>(entry.stx_blocks);
  status->st_atim = {entry.stx_atime.tv_sec, entry.stx_atime.tv_nsec};
  status->st_mtim = {entry.stx_mtime.tv_sec, entry.stx_mtime.tv_nsec};
  status->st_ctim = {entry.stx_ctime.tv_sec, entry.stx_ctime.tv_nsec};
  if (mounted != nullptr) *mounted = (entry.stx_attributes & entry.stx_attributes_mask &
                                      STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

int OpenBeneath(int dir, const std::string& name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = kBeneathWithoutLinks;
    int fd = -1;
    for (int attempt = 0; attempt < kOpenat2Tries; ++attempt) {
      fd = RetryAfterSignal(
          [&] { return g_system.openat2(dir, name.c_str(), &how, sizeof how); });
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0) return fd;
    // ENOSYS: an old kernel. EPERM may also be a filter that forbids the
    // call; openat below then gives the real answer.
    if (errno == ENOSYS) {
      g_noOpenat2.store(true, std::memory_order_relaxed);
    } else if (errno != EPERM) {
      return -1;
    }
  }
  // name is one component (or "." for dir itself), never "..": with
  // O_NOFOLLOW it cannot leave dir. O_NOFOLLOW opens a link itself with
  // O_PATH and fails a link with ENOTDIR under O_DIRECTORY: both are told
  // as the link they are.
  const int fd = RetryAfterSignal(
      [&] { return g_system.openat(dir, name.c_str(), flags | O_NOFOLLOW, mode); });
  if (fd >= 0 && (flags & O_PATH)) {
    struct stat status;
    if (g_system.fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
      g_system.close(fd);
      errno = ELOOP;
      return -1;
    }
  } else if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) && IsLink(dir, name)) {
    errno = ELOOP;
  }
  return fd;
}

int OpenFolderPathBeneath(int dir, const std::string& path) {
  if (g_noOpenat2.load(std::memory_order_relaxed)) return -1;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = kBeneathWithoutLinks;
  const int fd =
      RetryAfterSignal([&] { return g_system.openat2(dir, path.c_str(), &how, sizeof how); });
  return fd < 0 ? -1 : fd;
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = RetryAfterSignal([&] { return g_system.write(fd, data, size); });
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress, and no reason given
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

DescriptorPath::DescriptorPath(int fd) { snprintf(text_, sizeof text_, "/proc/self/fd/%d", fd); }

}  // namespace host
