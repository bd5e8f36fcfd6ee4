// The host layer's system calls, in one table. Every call that the layer
// makes on the file system, its listings, its notifications and its threads
// goes through this table, so that a test can replace one entry: to fail
// the Nth call with an errno (EMFILE, ENOSPC, EPERM, EINTR), to make a write
// short, to count calls, or to end the process at a given step. The shipped
// program never changes the table; it holds no test-only branch.
//
// Entries keep the system's own signatures and conventions (-1 with errno,
// or the error number itself for create_thread, which also takes the name
// the thread goes by), so that a replacement can stand in for the real
// call exactly. A test changes entries only while no worker thread of the
// layer makes a call, and puts back what it changed.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_SYSTEM_CALLS_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_SYSTEM_CALLS_H

#include <errno.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

// The kernel's file handle (fcntl.h).
struct file_handle;

namespace host {

// How long a thread's name may be, with its final NUL: the kernel's bound.
constexpr size_t kThreadNameSize = 16;

struct SystemCalls {
  // Files and folders.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  // -1 with ENOSYS where the kernel lacks openat2.
  int (*openat2)(int dir, const char* path, const struct open_how* how, size_t size);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*copy_file_range)(int from, off_t* fromOffset, int to, off_t* toOffset,
                             size_t size, unsigned flags);
  int (*sync_file_range)(int fd, off_t offset, off_t size, unsigned flags);
  int (*fsync)(int fd);
  // Flushes the whole file system that fd lies on.
  int (*syncfs)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*ftruncate)(int fd, off_t size);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int dir, const char* path, struct stat* status, int flags);
  // -1 with ENOSYS where the kernel lacks statx.
  int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* status);
  int (*fstatfs)(int fd, struct statfs* status);
  // An extended attribute's value (a default ACL's, whether there is one).
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  // Also the leases that tell a file in use (F_SETSIG, F_SETLEASE).
  int (*fcntl)(int fd, int command, long argument);
  // The device's run lock, on a descriptor of the device root.
  int (*flock)(int fd, int operation);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  // The listing: the folder's raw entries (struct linux_dirent64), 0 at its
  // end.
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  // Notifications of folder changes: inotify's, and fanotify's where no
  // inotify instance can be had, its folders told by their file handles.
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
  int (*inotify_rm_watch)(int fd, int watch);
  int (*fanotify_init)(unsigned flags, unsigned eventFlags);
  int (*fanotify_mark)(int fd, unsigned flags, uint64_t mask, int dir, const char* path);
  int (*name_to_handle_at)(int dir, const char* path, struct file_handle* handle,
                           int* mount, int flags);
  // Whether descriptors have something to tell: a queue notifications, the
  // mount table a change (POLLPRI).
  int (*poll)(struct pollfd* descriptors, nfds_t count, int timeout);
  // Threads: 0 when started, else the error number (EAGAIN, ENOMEM). The
  // thread goes by name (its first kThreadNameSize - 1 bytes) in the
  // process's list of threads (ps -L, top -H, a debugger, /proc/PID/task),
  // so that one can tell the layer's threads apart there.
  int (*create_thread)(pthread_t* thread, void* (*start)(void*), void* argument,
                       const char* name);
};

// The table the layer calls through.
extern SystemCalls g_system;

// Calls call() again for as long as it fails with EINTR (a signal
// interrupted it before it did anything). Returns its last result; errno
// is the call's own.
template <typename Call>
auto RetryAfterSignal(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_SYSTEM_CALLS_H
