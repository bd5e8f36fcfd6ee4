// Descriptors of the host layer: one owner of a descriptor, and the one way
// the layer opens a name beneath a folder it holds.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace host {

// Owns one file descriptor; closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens name, one component without "/" (or "." for dir itself; never
// ".."), beneath the folder dir, never through a symbolic link: a link
// named by name fails with ELOOP whatever the flags, O_PATH included.
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, else openat with O_NOFOLLOW (a kernel without openat2 is learnt
// once). O_CLOEXEC is always added. -1 with errno on failure.
int OpenBeneath(int dir, const std::string& name, int flags, mode_t mode = 0);

// The status of the entry name (one component, not followed if a link) in
// the folder dir, as lstat gives it, without entering a file system mounted
// on it: statx with AT_NO_AUTOMOUNT and AT_STATX_DONT_SYNC, so that a
// network or FUSE file system is not asked (the status is what the kernel
// holds of it), and *mounted (if given) set when another file system is
// mounted on the entry (STATX_ATTR_MOUNT_ROOT: the status is then that of
// the mounted root, as the kernel holds it). Where the kernel has no statx,
// fstatat, and *mounted false. 0, or -1 with errno.
int EntryStatus(int dir, const char* name, struct stat* status, bool* mounted = nullptr);

// Opens the folder at path, host names joined by "/" (none of them "." or
// ".."), beneath dir in one call and through no symbolic link, the kernel
// keeping the whole walk beneath dir, renames meanwhile included: O_PATH.
// Only with openat2: -1 when it cannot, for whatever reason.
int OpenFolderPathBeneath(int dir, const std::string& path);

// Writes the size bytes at data to fd, a short write followed by another
// for the rest. 0 when done, else the errno of the failure (EIO for a write
// that wrote nothing and gave no reason).
int WriteAll(int fd, const char* data, size_t size);
inline int WriteAll(int fd, const std::string& data) {
  return WriteAll(fd, data.data(), data.size());
}

// The name in /proc that leads to the open descriptor fd (O_PATH ones
// too), for a call that takes a path where the layer holds a descriptor;
// made without allocating.
class DescriptorPath {
 public:
  explicit DescriptorPath(int fd);
  const char* c_str() const { return text_; }

 private:
  char text_[32];
};

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H
