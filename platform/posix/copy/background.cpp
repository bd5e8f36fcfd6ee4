// Work done on other threads (see background.h).
//
// Locking. g_poolLock guards everything the threads share: the descriptors
// handed over and not yet taken, the work being done, the threads there are
// and how many of them sleep, look for work or are at closes, how many
// callers wait, and whether the threads are to end. The one thing shared
// without it is the pool's `stirred`, an atomic count that every hand-over
// adds to once it has let go of the lock, and the end too: a thread looking
// for work watches it with no lock held, then takes the lock to see what
// changed (a change it sees is no more than a hint; what waits is what the
// lock shows). A thread takes a piece to do soon by itself, or up to a batch
// of the others, under the lock and does them with no lock held; the
// descriptors are its own from then on, and it closes them. Then it takes,
// under the lock again, whatever came meanwhile, however little, and sleeps
// only when nothing waits.
//
// Who wakes whom: the threads sleep on `work` until a batch (kBatch pieces)
// waits, or a piece to be done soon (a folder to flush, a deleted file to
// close) waits, or a piece waits while someone waits for the work to be
// done, or they are to end (Ready). A hand-over that makes it so wakes no
// one where the thread it started takes what waits, where a thread looking
// for work can (one piece to do soon, or a batch), or, for a deleted file,
// where a thread is at closes (it takes the file once done); else it
// notifies one sleeping thread, after letting go of the lock so that the
// thread woken need not wait for it, or starts one where none sleeps. A
// thread at closes is one from when it takes files to close until it finds
// nothing left (or takes a folder to flush), and so none is woken for a
// deleted file in between. A thread that has done its pieces and finds none
// looks for work for kLook, if no other thread does, and only then sleeps
// (it counts among those looking until it has the lock again, and so a
// hand-over meanwhile wakes no one for what it takes); a wait that begins
// while pieces wait notifies one; the end notifies all. A file to close in a
// batch, handed over short of one, wakes no one: the thread that takes the
// batch, or a wait, takes it too. Waiters wait on `idle`, which a thread
// notifies, while anyone waits, when the folders to flush run out, when all
// the work is done, and when the last thread ends.
#include "platform/posix/copy/background.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  bool soon = true;    // to be done without waiting for a batch
};

Mutex g_poolLock;

struct Pool {
  CondVar work;  // for the threads
  CondVar idle;  // for the waiters
  Piece waiting[kHandedOver] GUARDED_BY(g_poolLock);  // the first `count` of them
  size_t count GUARDED_BY(g_poolLock) = 0;
  size_t busy GUARDED_BY(g_poolLock) = 0;     // pieces being done
  // Threads at closes: with a file to close in hand, or back from one for
  // what waits.
  size_t closers GUARDED_BY(g_poolLock) = 0;
  size_t flushes GUARDED_BY(g_poolLock) = 0;  // folders handed over and not yet flushed
  size_t soonWaiting GUARDED_BY(g_poolLock) = 0;  // pieces to do soon, not yet taken
  size_t threads GUARDED_BY(g_poolLock) = 0;
  size_t sleeping GUARDED_BY(g_poolLock) = 0;  // threads waiting on `work`
  size_t waiters GUARDED_BY(g_poolLock) = 0;   // callers waiting on `idle`
  bool ending GUARDED_BY(g_poolLock) = false;  // the threads end once idle
  size_t looking GUARDED_BY(g_poolLock) = 0;   // threads looking for work before they sleep
  bool mayLook GUARDED_BY(g_poolLock) = false;  // whether they look at all (MayLook)
  // Added to by every hand-over, once the lock is let go, and by the end:
  // what a thread that looks for work watches, with no lock held.
  std::atomic<unsigned> stirred{0};
};

// True when a sleeping thread is to take the pieces that wait: a batch of
// them, or any while someone waits for them or one of them is to be done
// soon.
bool Ready(const Pool& pool) REQUIRES(g_poolLock) {
  return pool.count >= kBatch || (pool.count > 0 && (pool.waiters > 0 || pool.soonWaiting > 0));
}

// Whether a thread may look for work before it sleeps: where the process
// runs on more than one processor. On one, a thread that looks only holds
// up the calls that would hand it the work.
bool MayLook() {
  cpu_set_t processors;
  return sched_getaffinity(0, sizeof processors, &processors) == 0 && CPU_COUNT(&processors) > 1;
}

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
  if (g_pool == nullptr) {
    g_pool = new (std::nothrow) Pool;
    if (g_pool != nullptr) g_pool->mayLook = MayLook();
  }
  return g_pool;
}

// Watches pool.stirred, with no lock held and no system call made, until
// it is no longer seen or kLook has passed.
void Look(const Pool& pool, unsigned seen) {
  const auto until = std::chrono::steady_clock::now() + kLook;
  for (unsigned i = 1;; ++i) {
    if (pool.stirred.load(std::memory_order_acquire) != seen) return;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
}

// The threads' body: takes the pieces handed over, a batch at a time, and
// does them, and ends once the pool is to end and has none left.
void* BackgroundThread(void* argument) {
  Pool& pool = *static_cast<Pool*>(argument);
  Piece pieces[kBatch];
  bool look = false;  // to look for work before sleeping, last seeing `seen`
  unsigned seen = 0;
  bool closer = false;  // counted among the pool's closers
  for (;;) {
    if (look) Look(pool, seen);
    size_t taken = 0;
    {
      MutexLock hold(&g_poolLock);
      if (look) {
        --pool.looking;
        look = false;
      }
      if (pool.count == 0) {
        if (closer) {
          closer = false;
          --pool.closers;
        }
        ++pool.sleeping;
        while (!Ready(pool) && !pool.ending) pool.work.Wait(&g_poolLock);
        --pool.sleeping;
      }
      if (pool.count == 0) {
        if (--pool.threads == 0 && pool.waiters > 0) pool.idle.NotifyAll();
        return nullptr;
      }
      // A piece to do soon goes alone, so that the next one finds another
      // thread free; the others go a batch at a time.
      while (pool.count > 0 && taken < kBatch &&
             (taken == 0 || !pool.waiting[pool.count - 1].soon)) {
        pieces[taken] = std::move(pool.waiting[--pool.count]);
        if (pieces[taken++].soon) {
          --pool.soonWaiting;
          break;
        }
      }
      pool.busy += taken;
      const bool closes = !pieces[taken - 1].flush;  // a flush goes alone
      if (closes && !closer) ++pool.closers;
      if (!closes && closer) --pool.closers;
      closer = closes;
    }
    // Each piece done gives its place back at once, so that a batch in hand
    // holds no more of the hand-over than it still has to do.
    for (size_t i = 0; i < taken; ++i) {
      const bool flush = pieces[i].flush;
      if (flush) FlushFolder(pieces[i].descriptor.get());
      pieces[i].descriptor = Fd();
      MutexLock hold(&g_poolLock);
      --pool.busy;
      if (flush) --pool.flushes;
      if (pool.waiters > 0 &&
          ((flush && pool.flushes == 0) || (pool.count == 0 && pool.busy == 0))) {
        pool.idle.NotifyAll();
      }
      if (i + 1 < taken || pool.count > 0) continue;
      if (closer) {
        closer = false;
        --pool.closers;
      }
      // With nothing left, one thread looks for the next piece a while
      // before it sleeps, so that a hand-over soon after wakes no one.
      if (pool.mayLook && pool.looking == 0 && !pool.ending) {
        ++pool.looking;
        look = true;
        seen = pool.stirred.load(std::memory_order_relaxed);
      }
    }
  }
}

// Starts one more thread for the pool; false when none can be started.
bool StartThread(Pool* pool) REQUIRES(g_poolLock) {
  pthread_t thread;
  if (g_system.create_thread(&thread, BackgroundThread, pool, kThreadName) != 0) return false;
  pthread_detach(thread);
  ++pool->threads;
  return true;
}

// Hands piece to the threads; false, piece untouched, when they can take
// no more and no thread can be started. The first piece starts a thread,
// which takes it, or sleeps until there is a batch; a piece that makes a
// batch (see Ready) that no thread looking for work or at closes takes
// wakes a sleeping thread, or starts another where none sleeps and there
// may be more; where neither, the threads at work take it once done.
bool HandOver(Piece* piece) EXCLUDES(g_poolLock) {
  Pool* handed = nullptr;  // the pool handed to
  bool wake = false;
  {
    MutexLock hold(&g_poolLock);
    Pool* own = Own();
    if (own == nullptr) return false;
    Pool& pool = *own;
    pool.ending = false;
    if (pool.count + pool.busy >= kHandedOver) return false;
    // A thread started now takes what waits.
    const bool started = pool.threads == 0;
    if (started && !StartThread(own)) return false;
    const bool deleted = piece->soon && !piece->flush;
    if (piece->flush) ++pool.flushes;
    if (piece->soon) ++pool.soonWaiting;
    pool.waiting[pool.count++] = std::move(*piece);
    handed = own;
    // A thread looking for work takes a piece to do soon, or a batch; a
    // deleted file waits for the thread already at closes, if any.
    if (!started && Ready(pool) &&
        pool.count > pool.looking * (pool.soonWaiting > 0 ? 1 : kBatch) &&
        !(deleted && pool.closers + pool.looking > 0)) {
      if (pool.sleeping > 0) {
        wake = true;
      } else if (pool.threads < kThreads) {
        StartThread(own);
      }
    }
  }
  // Outside the lock, so that the thread that looks, or is woken, does not
  // wait for it.
  handed->stirred.fetch_add(1, std::memory_order_release);
  if (wake) handed->work.NotifyOne();
  return true;
}

}  // namespace

void FlushInBackground(Fd folder) {
  Piece piece{std::move(folder), true, true};
  if (!HandOver(&piece)) FlushFolder(piece.descriptor.get());
}

void CloseUnreachable(Fd file, nlink_t names, Closing closing) {
  if (!file.valid() || names > 1) return;
  Piece piece{std::move(file), false, closing == Closing::kSoon};
  HandOver(&piece);  // else it closes here, as piece goes
}

void AwaitBackgroundFlushes() {
  MutexLock hold(&g_poolLock);
  Pool* own = Own();
  if (own == nullptr || own->flushes == 0) return;
  Pool& pool = *own;
  ++pool.waiters;
  // What waits short of a batch is taken now.
  if (pool.sleeping > 0) pool.work.NotifyOne();
  while (pool.flushes > 0) pool.idle.Wait(&g_poolLock);
  --pool.waiters;
}

bool AwaitBackground() {
  MutexLock hold(&g_poolLock);
  Pool* own = Own();
  if (own == nullptr) return false;
  Pool& pool = *own;
  const bool any = pool.count > 0 || pool.busy > 0;
  ++pool.waiters;
  if (pool.count > 0 && pool.sleeping > 0) pool.work.NotifyOne();
  while (pool.count > 0 || pool.busy > 0) pool.idle.Wait(&g_poolLock);
  pool.ending = true;
  pool.stirred.fetch_add(1, std::memory_order_release);
  pool.work.NotifyAll();
  while (pool.threads > 0) pool.idle.Wait(&g_poolLock);
  --pool.waiters;
  return any;
}

}  // namespace host
