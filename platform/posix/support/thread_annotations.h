// What guards what, said in the code so that clang's thread-safety analysis
// (-Wthread-safety) checks it: the attributes, and a mutex, its scoped lock
// and a condition variable that carry them (libstdc++'s own std::mutex
// carries none). Other compilers see the plain types, without the checks.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_THREAD_ANNOTATIONS_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_THREAD_ANNOTATIONS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BOOTSTRAP_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define BOOTSTRAP_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) BOOTSTRAP_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY BOOTSTRAP_THREAD_ATTRIBUTE(scoped_lockable)
// A variable read or written only with the lock held.
#define GUARDED_BY(x) BOOTSTRAP_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) BOOTSTRAP_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called with the lock held, which it leaves held.
#define REQUIRES(...) BOOTSTRAP_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called without the lock, which takes it itself.
#define EXCLUDES(...) BOOTSTRAP_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the lock and returns with it held.
#define ACQUIRE(...) BOOTSTRAP_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that releases the lock.
#define RELEASE(...) BOOTSTRAP_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace host {

// std::mutex, annotated.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

// std::condition_variable over a Mutex. Each wait lets go of the mutex while
// it waits and holds it again when it returns; it may return without a
// notification, so a caller waits in a loop over its own condition.
class CondVar {
 public:
  void Wait(Mutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  // As Wait, but returns by deadline at the latest.
  void WaitUntil(Mutex* mutex, std::chrono::steady_clock::time_point deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    condition_.wait_until(lock, deadline);
    lock.release();
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_THREAD_ANNOTATIONS_H
