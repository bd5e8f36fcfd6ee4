// The host layer's locks, in a form that clang's thread-safety analysis
// (-Wthread-safety) checks: a Mutex is a capability, data that it guards
// says so with GUARDED_BY, and a function that must be called with it held
// says so with REQUIRES. Other compilers see plain std::mutex.
#ifndef BOOTSTRAP_PLATFORM_POSIX_LOCKING_H
#define BOOTSTRAP_PLATFORM_POSIX_LOCKING_H

#include <mutex>

#if defined(__clang__)
#define BOOTSTRAP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BOOTSTRAP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BOOTSTRAP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BOOTSTRAP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BOOTSTRAP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BOOTSTRAP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BOOTSTRAP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BOOTSTRAP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BOOTSTRAP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BOOTSTRAP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace host {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for as long as it lives.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_LOCKING_H
