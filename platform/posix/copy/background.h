// Work that no call has to wait for, done on other threads while the calls
// go on: flushing a folder that the copies have left (a folder's flush
// waits for the file system's journal, a millisecond or more), and closing
// the last descriptor of a file that a copy replaced or a deletion removed
// (the file system frees its blocks then, which takes as long as the
// replacement or the deletion itself). Up to kThreads threads, named
// kThreadName and started through the system call table as they are
// needed, take up to kHandedOver descriptors at a time between them; where
// they can take no more, or no thread can be started, the caller does the
// work itself, at once. A thread is woken at once for a folder to flush,
// and takes it alone, so that the next finds another thread. The file of a
// deletion is taken alone too, but wakes or starts no thread where one is
// at closes or looks for work (below): that one, or the one looking, takes
// it, and so fewer threads close a removal's files side by side, where
// their closes contend with the deletions for the file system's journal
// (measured on ext4 with its journal, with the look: the removal of 20,000
// files 1.11-1.12x rm -rf with a thread woken or started for each file that
// finds none looking, 1.03-1.07x so or with a single thread, within the
// rounds' spread). The closes of the files that copies replaced wake one
// only once kBatch of them wait, or someone waits for them to be done (the
// waits below), and it then does a batch: one wake-up per batch, not one
// per descriptor. A thread that has done its work and finds none looks for
// more for kLook before it sleeps, watching the hand-over without a lock
// or a system call, one thread at a time, and only where the process has
// more than one processor: what it can take then wakes no one. A removal
// hands over a deleted file every few tens of microseconds, and waking a
// thread that slept took the deleting thread a tenth of its time (the
// removal 1.20-1.23x rm -rf without the look).
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_BACKGROUND_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_BACKGROUND_H

#include <stddef.h>
#include <sys/types.h>

#include <chrono>

#include "platform/posix/support/fd.h"

namespace host {

namespace background {
constexpr size_t kThreads = 4;
constexpr size_t kHandedOver = 8;
// The closes of replaced files that wake a thread: all the room but two,
// which stays for a folder's flush or a deleted file's close meanwhile
// (measured: a wake-up per 6 instead of 4 made the whole run of 20,000
// files no slower on ext4 with its journal and on XFS, and spared 0.1
// system calls per copied file).
constexpr size_t kBatch = kHandedOver - 2;
// How long a thread that has done its work looks for more before it sleeps.
constexpr std::chrono::microseconds kLook{100};
// What the threads go by in the process's list of threads.
constexpr char kThreadName[] = "background";
}  // namespace background

// Flushes the folder open (for reading) at folder, then closes it.
void FlushInBackground(Fd folder);
// When a close in the background is done: soon, or with a batch of others.
enum class Closing { kSoon, kBatched };
// Closes file, the file that a name stood for before a rename over it or
// its deletion, which had names names with that one (its status's link
// count, as the caller saw it before the name went): in the background
// when no name reaches it any more, as its blocks are freed then; else
// here, at once (a file of other names keeps its blocks, and another check
// of it must not find it open here). A count that changed meanwhile costs
// no more than the wrong one of the two places.
void CloseUnreachable(Fd file, nlink_t names, Closing closing = Closing::kSoon);

// Waits until every folder handed over is flushed. Called with no other
// lock of the layer held but that of the pending folders (folder_flush.cpp).
void AwaitBackgroundFlushes();
// Waits until everything handed over is done, then until the threads have
// ended: before a program is started or the process ends, so that the
// blocks of the files replaced and deleted are free, and when the disk is
// full. True when there was anything to wait for.
bool AwaitBackground();

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_BACKGROUND_H
