// The copy-ahead as its tests see it: through the host layer's system call
// table alone. Its worker threads are the threads that create_thread
// starts by the name copy_ahead::kWorkerName; the copies they prepared are
// the files they made, known by their file handles, so that a call that
// took one installed that very file; and their calls can be made to fail or
// to wait there.
//
// Install() puts the watch into the table while the run has no workers
// yet; Uninstall() drops what is prepared, lets the workers end and puts
// back what stood in the table before. A PlantedFault planted after
// Install() passes its calls on to the watch, and goes before Uninstall().
#ifndef BOOTSTRAP_TESTS_HOST_COPY_AHEAD_WATCH_H
#define BOOTSTRAP_TESTS_HOST_COPY_AHEAD_WATCH_H

#include <stddef.h>

#include <atomic>
#include <functional>
#include <string>

namespace watch {

// Set on the threads that the layer started.
extern thread_local bool t_worker;
// The workers started while it is set have every allocation fail.
extern std::atomic<bool> g_failWorkerAllocations;

extern std::atomic<int> g_threadsAsked;        // create_thread calls
extern std::atomic<int> g_refuseThreadsFrom;   // that call and the later ones fail (0: none)
extern std::atomic<int> g_threadsRunning;
extern std::atomic<int> g_copyError;     // the workers' data copies fail so (0: none)
extern std::atomic<int> g_copyFailures;  // how many did
extern std::atomic<bool> g_sourcesNew;       // workers see sources changed just now
extern std::atomic<int> g_sourcesLookedAt;   // workers' status reads of regular files
                                             // (by name or by descriptor)
// Called with the descriptor on each duplicate that a caller (no worker)
// makes: a listing kept by the copy-ahead.
extern std::function<void(int)> g_beforeDuplicate;

void Install();
// True when the workers ended within the bound.
bool Uninstall();

// True once condition holds, within 30 s.
bool Eventually(const std::function<bool()>& condition);
// True once no worker runs, within 30 s.
bool WorkersEnded();

// How many copies the workers have made (their data written, their
// permission bits set).
size_t Made();
// The workers' flushes (fsync) of the copies they made.
size_t OwnFlushes();
// The flushes of a whole file system (syncfs) that succeeded, from any
// thread.
size_t FileSystemFlushes();
// Those of them that a worker made.
size_t WorkerFileSystemFlushes();
// The names given to copies that a worker made while no flush had put
// them on disk since: by an fsync of that file, or a syncfs begun after it
// was made.
size_t LinkedUnflushed();
// True when the file at host path is one that a worker made.
bool Prepared(const std::string& path);

// While the gate is closed, a worker's read of a source waits at it.
void CloseGate();
void OpenGate();
// The workers waiting at the gate.
int Waiting();

// The open unnamed files of this process (a prepared copy is one).
int UnnamedFilesOpen();

}  // namespace watch

#endif  // BOOTSTRAP_TESTS_HOST_COPY_AHEAD_WATCH_H
