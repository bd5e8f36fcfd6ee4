// Work done on other threads (see background.h).
//
// Locking. g_lock guards everything the threads share: the descriptors
// handed over and not yet taken, the work being done, the threads there
// are and whether they are to end. A thread takes one piece of work under
// the lock and does it with no lock held; the descriptor is its own from
// then on, and it closes it. Waiters wait on `idle`, which a thread
// notifies whenever the work of a kind runs out and when the last thread
// ends; the threads wait on `work`, notified one at a time for each piece
// handed over and all at once when they are to end.
#include "platform/posix/copy/background.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/process_id.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

using namespace background;

namespace {

struct Piece {
  Fd descriptor;
  bool flush = false;  // a folder to flush before it is closed
};

Mutex g_lock;

struct Pool {
  CondVar work;  // for the threads
  CondVar idle;  // for the waiters
  Piece waiting[kHandedOver] GUARDED_BY(g_lock);  // the first `count` of them
  size_t count GUARDED_BY(g_lock) = 0;
  size_t busy GUARDED_BY(g_lock) = 0;     // pieces being done
  size_t flushes GUARDED_BY(g_lock) = 0;  // folders handed over and not yet flushed
  size_t threads GUARDED_BY(g_lock) = 0;
  bool ending GUARDED_BY(g_lock) = false;  // the threads end once idle
  pid_t owner = 0;  // the process whose threads these are; set once
};

// The pool of this process. Never destroyed: a thread may still be ending
// as the process ends.
Pool* g_pool GUARDED_BY(g_lock) = nullptr;

// The pool of this process, made now if need be; null without memory for
// it. A child made by fork has none of its parent's threads, nor may it
// wait on what they waited on: it makes a pool of its own, and leaves the
// parent's as it is.
Pool* Own() REQUIRES(g_lock) {
  const pid_t self = ProcessId();
  if (g_pool == nullptr || g_pool->owner != self) {
    Pool* fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) return nullptr;
    fresh->owner = self;
    g_pool = fresh;
  }
  return g_pool;
}

// Hands piece to the threads, starting one when all of them are taken;
// false, piece untouched, when they can take no more and no thread can be
// started.
bool HandOver(Piece* piece) EXCLUDES(g_lock) {
  MutexLock hold(&g_lock);
  Pool* own = Own();
  if (own == nullptr) return false;
  Pool& pool = *own;
  pool.ending = false;
  if (pool.count + pool.busy >= kHandedOver) return false;
  if (pool.count + pool.busy >= pool.threads && pool.threads < kThreads) {
    pthread_t thread;
    if (g_system.create_thread(&thread, BackgroundThread, own) == 0) {
      pthread_detach(thread);
      ++pool.threads;
    }
  }
  if (pool.threads == 0) return false;
  if (piece->flush) ++pool.flushes;
  pool.waiting[pool.count++] = std::move(*piece);
  pool.work.NotifyOne();
  return true;
}

}  // namespace

void* BackgroundThread(void* argument) {
  Pool& pool = *static_cast<Pool*>(argument);
  for (;;) {
    Piece piece;
    {
      MutexLock hold(&g_lock);
      while (pool.count == 0 && !pool.ending) pool.work.Wait(&g_lock);
      if (pool.count == 0) {
        if (--pool.threads == 0) pool.idle.NotifyAll();
        return nullptr;
      }
      piece = std::move(pool.waiting[--pool.count]);
      ++pool.busy;
    }
    if (piece.flush) FlushFolder(piece.descriptor.get());
    piece.descriptor = Fd();
    MutexLock hold(&g_lock);
    --pool.busy;
    if (piece.flush && --pool.flushes == 0) pool.idle.NotifyAll();
    if (pool.count == 0 && pool.busy == 0) pool.idle.NotifyAll();
  }
}

void FlushInBackground(Fd folder) {
  Piece piece{std::move(folder), true};
  if (!HandOver(&piece)) FlushFolder(piece.descriptor.get());
}

void CloseUnreachable(Fd file) {
  struct stat status;
  if (!file.valid() || g_system.fstat(file.get(), &status) != 0 || status.st_nlink != 0) return;
  Piece piece{std::move(file), false};
  HandOver(&piece);  // else it closes here, as piece goes
}

void AwaitBackgroundFlushes() {
  MutexLock hold(&g_lock);
  Pool* own = Own();
  if (own == nullptr) return;
  while (own->flushes > 0) own->idle.Wait(&g_lock);
}

bool AwaitBackground() {
  MutexLock hold(&g_lock);
  Pool* own = Own();
  if (own == nullptr) return false;
  Pool& pool = *own;
  const bool any = pool.count > 0 || pool.busy > 0;
  while (pool.count > 0 || pool.busy > 0) pool.idle.Wait(&g_lock);
  pool.ending = true;
  pool.work.NotifyAll();
  while (pool.threads > 0) pool.idle.Wait(&g_lock);
  return any;
}

}  // namespace host
