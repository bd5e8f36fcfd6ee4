// Descriptors of the host layer: one owner of a descriptor, and the one way
// the layer opens a name beneath a folder it holds.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H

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

// Opens the folder at path, host names joined by "/" (none of them "." or
// ".."), beneath dir in one call and through no symbolic link, the kernel
// keeping the whole walk beneath dir, renames meanwhile included: O_PATH.
// Only with openat2: -1 when it cannot, for whatever reason.
int OpenFolderPathBeneath(int dir, const std::string& path);

// Writes all of data to fd, as far as the descriptor takes it; a failed or
// empty write ends it.
void WriteAll(int fd, const std::string& data);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_FD_H
