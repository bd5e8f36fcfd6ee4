// The real entries of the system call table (see system_calls.h).
#include "platform/posix/support/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <new>

namespace host {

namespace {

int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAt(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
int OpenAt2(int dir, const char* path, const struct open_how* how, size_t size) {
#ifdef SYS_openat2
  return static_cast<int>(::syscall(SYS_openat2, dir, path, how, size));
#else
  (void)dir;
  (void)path;
  (void)how;
  (void)size;
  errno = ENOSYS;
  return -1;
#endif
}
ssize_t CopyFileRange(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size,
                      unsigned flags) {
  return ::copy_file_range(from, fromOffset, to, toOffset, size, flags);
}
int SyncFileRange(int fd, off_t offset, off_t size, unsigned flags) {
  return ::sync_file_range(fd, offset, size, flags);
}
int Fcntl(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }
int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}
ssize_t GetDents64(int fd, void* buffer, size_t size) {
  return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buffer, size));
}
// What a new thread needs to name itself and then run its body. It names
// itself, as a name set by another thread goes through a file in /proc: a
// descriptor, which the layer's count of them does not allow for.
struct NamedStart {
  void* (*start)(void*);
  void* argument;
  char name[kThreadNameSize];
};

void* RunNamed(void* argument) {
  const NamedStart named = *static_cast<NamedStart*>(argument);
  delete static_cast<NamedStart*>(argument);
  // Cannot fail: the name fits, and a thread may always name itself.
  ::pthread_setname_np(::pthread_self(), named.name);
  return named.start(named.argument);
}

int CreateThread(pthread_t* thread, void* (*start)(void*), void* argument, const char* name) {
  NamedStart* named = new (std::nothrow) NamedStart{start, argument, {}};
  if (named == nullptr) return ENOMEM;
  snprintf(named->name, sizeof named->name, "%s", name);
  const int error = ::pthread_create(thread, nullptr, RunNamed, named);
  if (error != 0) delete named;
  return error;
}

}  // namespace

// Constant-initialized: the table stands before any code of the process
// runs, so nothing can call through it too early.
SystemCalls g_system = {
    Open,           OpenAt,          OpenAt2,        ::close,         ::read,
    ::write,        ::lseek,         CopyFileRange,  SyncFileRange,   ::fsync,        ::syncfs,
    ::fchmod,       ::ftruncate,     ::fstat,        ::fstatat,       ::statx,
    ::fstatfs,      ::getxattr,
    Fcntl,          ::flock,         ::linkat,        RenameAt2,      ::unlinkat,      ::mkdirat,
    GetDents64,     ::inotify_init1, ::inotify_add_watch, ::inotify_rm_watch, ::fanotify_init,
    ::fanotify_mark, ::name_to_handle_at, ::poll,   CreateThread,
};

}  // namespace host
