// Work done on other threads (see background.h).
//
// Locking. g_poolLock guards everything the threads share: the descriptors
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

Mutex g_poolLock;

struct Pool {
  CondVar work;  // for the threads
  CondVar idle;  // for the waiters
  Piece waiting[kHandedOver] GUARDED_BY(g_poolLock);  // the first `count` of them
  size_t count GUARDED_BY(g_poolLock) = 0;
  size_t busy GUARDED_BY(g_poolLock) = 0;     // pieces being done
  size_t flushes GUARDED_BY(g_poolLock) = 0;  // folders handed over and not yet flushed
  size_t threads GUARDED_BY(g_poolLock) = 0;
  bool ending GUARDED_BY(g_poolLock) = false;  // the threads end once idle
};

// The pool of this process. Never destroyed: a thread may still be ending
// as the process ends.
Pool* g_pool GUARDED_BY(g_poolLock) = nullptr;
pid_t g_poolOwner GUARDED_BY(g_poolLock) = 0;  // the process whose pool it is

// The pool of this process, made now if need be; null without memory for
// it. A child made by fork has none of its parent's threads, nor may it
// wait on what they waited on: it makes a pool of its own, and leaves the
// parent's as it is.
Pool* Own() REQUIRES(g_poolLock) {
  if (TakeOwnership(&g_poolOwner)) g_pool = nullptr;
  if (g_pool == nullptr) g_pool = new (std::nothrow) Pool;
  return g_pool;
}

// The threads' body: takes the pieces handed over and does them, and
// ends once the pool is to end and has none left.
void* BackgroundThread(void* argument) {
  Pool& pool = *static_cast<Pool*>(argument);
  for (;;) {
    Piece piece;
    {
      MutexLock hold(&g_poolLock);
      while (pool.count == 0 && !pool.ending) pool.work.Wait(&g_poolLock);
      if (pool.count == 0) {
        if (--pool.threads == 0) pool.idle.NotifyAll();
        return nullptr;
      }
      piece = std::move(pool.waiting[--pool.count]);
      ++pool.busy;
    }
    if (piece.flush) FlushFolder(piece.descriptor.get());
    piece.descriptor = Fd();
    MutexLock hold(&g_poolLock);
    --pool.busy;
    if (piece.flush && --pool.flushes == 0) pool.idle.NotifyAll();
    if (pool.count == 0 && pool.busy == 0) pool.idle.NotifyAll();
  }
}

// Hands piece to the threads, starting one when all of them are taken;
// false, piece untouched, when they can take no more and no thread can be
// started.
bool HandOver(Piece* piece) EXCLUDES(g_poolLock) {
  MutexLock hold(&g_poolLock);
  Pool* own = Own();
  if (own == nullptr) return false;
  Pool& pool = *own;
  pool.ending = false;
  if (pool.count + pool.busy >= kHandedOver) return false;
  if (pool.count + pool.busy >= pool.threads && pool.threads < kThreads) {
    pthread_t thread;
    if (g_system.create_thread(&thread, BackgroundThread, own, kThreadName) == 0) {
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
  MutexLock hold(&g_poolLock);
  Pool* own = Own();
  if (own == nullptr) return;
  while (own->flushes > 0) own->idle.Wait(&g_poolLock);
}

bool AwaitBackground() {
  MutexLock hold(&g_poolLock);
  Pool* own = Own();
  if (own == nullptr) return false;
  Pool& pool = *own;
  const bool any = pool.count > 0 || pool.busy > 0;
  while (pool.count > 0 || pool.busy > 0) pool.idle.Wait(&g_poolLock);
  pool.ending = true;
  pool.work.NotifyAll();
  while (pool.threads > 0) pool.idle.Wait(&g_poolLock);
  return any;
}

}  // namespace host
