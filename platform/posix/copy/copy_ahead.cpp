// Copies prepared ahead (see copy_ahead.h).
//
// Planning. The source folders listed and not yet closed are kept with
// their listings, as far as the descriptor budget allows. When a copy
// shows that a source folder S goes to destination folder D, the trailing
// components that S and D share are taken off, and what is left is the
// mapping: every folder beneath its source side goes to the same relative
// path beneath its destination side. The kept listings under the mapping
// are planned at once (the folder of the copy first, its entries after the
// one copied; the enclosing folders after it, each after the folder the
// walk is in), and every folder listed later under it is planned as it is
// listed, ahead of the rest, as the tree walk copies it first.
//
// The plan is a stack of the walk's descent, and the workers take its
// entries as the walk will: the next entry of the folder on top; a file is
// prepared; a subfolder, when its destination folder stands already by its
// name, is read ahead (its listing read as FindFirstFileW reads one,
// beneath the folder and on its file system) and goes on top, so that its
// files are ready before the walk comes to them, as are the first files of
// the folders after it. Only one worker reads ahead at a time, and the others
// wait meanwhile, so that the stack stays in the walk's order. The walk's
// own listing of a folder read ahead takes it over, and closes it; one the
// walk passes by without listing it goes once the folder it lies in is
// closed. A listing read ahead is a guess like the rest: a call takes a
// copy of it on the same terms as any other.
//
// Preparing. Worker threads take the planned files in order, a few of
// one folder at a time (a batch: see Wake-ups below), and prepare each:
// the source's status read by name beneath its listed folder, and only a
// regular file that no other file system is mounted on opened there, and
// copied by MakeCopy, the routine of CopyFileW's own copies, into an
// unnamed file (O_TMPFILE) in the destination folder: its data, its
// permission bits, the source's status after the copy compared with the
// status by name before it, so that a file put in place of the one looked
// at, or a change to it, before or during the copy shows; not its flush,
// which comes in a batch. The source stays open with its copy, and the
// call that takes the copy copies from it (TakePreparedSource) rather than
// open the file again: it checks first that its name still leads to that
// file, unchanged, and decides the in-use rule on it as on one it opened.
//
// The flush, in batches. A journaled file system commits its journal at
// every fsync, and commits made one after another cost what the copies
// would cost without the copy-ahead; so a worker leaves its copy written
// but not flushed, and numbers it as it hands it over (Job::written, in the
// order the copies were complete). A call that takes a copy not known to
// be on disk flushes the whole file system of the copy at once (syncfs),
// which puts every copy complete before it began on disk in one commit:
// it notes the number of the last copy handed over before the flush, and
// every copy on that file system up to that number needs no flush of its
// own when its call comes. The workers flush ahead of the calls too: the
// worker whose copy makes kFlushBatch copies of a file system handed over
// and not known to be on disk, while no flush ahead runs, numbers its copy
// first, flushes the file system with it (syncfs) before it hands it over,
// and then notes every copy up to that number on disk; a call that takes a
// copy such a flush covers waits for it rather than flushing again, so that
// the calls seldom wait for a flush at all. On Btrfs none of this: there a
// flush of the whole file system commits a transaction, tens of
// milliseconds each, while a file's own flush writes that file's log
// alone, so each worker flushes its copy by itself (fsync) before it hands
// it over, and its call needs no flush; flushes made at the same time share
// a commit of the log, so there are more workers (kWorkersFlushingEach),
// and more flushes at once. Every taken copy is then waited
// for by itself (sync_file_range, which writes nothing more where the
// flush wrote it), which tells a failure to write that very file since it
// was opened, one that a flush of the whole file system may have told
// another caller or none. Only then does the call link the copy to its
// name, and the name's folder is flushed as for any other copy, before
// anything is deleted or started and before the process ends; so no name
// ever leads to data that is not on disk, and a power cut leaves the old
// file or the new one. A flush that fails is not trusted for any copy: the
// taken copy is flushed by itself (fsync), and a copy that fails that too
// is dropped and the call copies by itself, as without the copy-ahead, so
// that the failure is its own to tell. Nothing else changes: the rename,
// the in-use check just before it and the call's answer are the call's
// alone, as before.
//
// What the status tells. A copy is kept only when the source's identity,
// size, permission bits and modification and change times after the copy
// are those before it, and those times were older than the start of the
// copy by more than kTimeSlack; a call takes it only when the source's
// status at the call is still that. Every change made through a system
// call (a write, a truncation, a rename over it, a change of mode) moves
// the change time on, so such a change during the copy drops it, and one
// after it makes the call copy anew. A change through a shared writable
// memory mapping can go unseen: the kernel stamps the times when a mapped
// page is first written after it was last written out, not at every store,
// so stores to pages that are already dirty leave both times as they
// were. A copy made while such a mapping changes the file can then hold a
// mix of the old and the new data, and a copy made before such a change
// is installed after it. Only the staging tree's own writer can do that,
// and it chooses those bytes anyway.
//
// The guess costs nothing when wrong: a call uses a prepared file only when
// its source's status is the one copied and the file lies in the call's
// destination folder, and everything else about the call (its refusals,
// the name, the rename) is decided at the call as without this. An unnamed
// file leaves nothing behind when the process dies, and its data is on
// disk before the call links it to a name. A full disk or a lack of memory
// during a preparation stops preparing; CopyFileW drops the prepared files
// and tries again when a copy of its own finds the disk full while any are
// held, so that a near-full disk sees the copies it would without this.
//
// Locking. One mutex, g_runLock, guards the bookkeeping of every run: the
// current run, each run's stage, mapping, kept folders, plan, jobs, held
// bytes, descriptor counts and workers' bounds, and each folder's cursor
// and counts (everything marked GUARDED_BY below). A worker reads without
// it only what does not change while it works: the folder of its job (the
// listing and the two folders, which are set before the job begins and
// stay open until the folder's last job has ended) and the files of its own
// job, which no other thread sees before the worker hands them over under
// the lock. Who closes what: a prepared file that is dropped is taken out
// of the bookkeeping under the lock and closed by the thread that dropped
// it once it has let go of the lock (Dropped), and its descriptor goes back
// to the budget only then; a worker closes its own job's files that no one
// wants the same way; a folder's descriptors, which close at once, are
// closed under the lock when the folder is neither kept nor used by a job.
// Calls wait for jobs on a run's `done`, workers for work on its `work`;
// whoever changes what they wait for notifies them.
//
// Wake-ups. A worker that wakes should find work for a while, not for one
// file: a worker goes on while any job can begin, and once it found none
// it sleeps until a batch can begin (CanBeginBatch: a job can begin, and
// the bounds leave room for kBatch more, or for as many as they ever
// leave). It takes up to kBatch files of the folder it is at under one
// hold of the lock, as many as a worker's share of the copies held or
// being made (the walk is that far behind), so that while few are ready
// the files go one to a worker and in step with the walk. It ends each job
// under the lock as it is done, so that a call waiting for it waits no
// longer, and the job after it begins then. A job waiting in a batch
// counts as one being made: its slot, its two descriptors, its folder's
// use.
//
//   - `work`: one sleeping worker (sleeping counts them) whenever a batch
//     could begin after a call takes a held copy (TakePreparedCopy,
//     TakePreparedSource), a drop gives descriptors back (Dropped), a
//     folder is planned (Plan), a read-ahead ends (EndReadAhead) or a
//     listing closes (NoteListingClosed), and once more by each worker that
//     begins a batch while another could begin (WakeWorker), so that the
//     workers wake one after another as far as there is work for them;
//     every worker when the run stops (Stop). EndJob frees its job's slot
//     and descriptors without notifying `work`: the worker that ended the
//     job goes on to the next of its batch or back to BeginJob, and whether
//     a batch can begin does not depend on the worker, so what that worker
//     cannot take, no other could.
//   - `done`: every waiter when a job that a call waits for ends (each job
//     says whether one does, so that no other job's end wakes anyone), when
//     a listing closes or the run stops (NoteListingClosed, Stop: the job
//     waited for may be gone), and, while a drop waits for the workers
//     (dropsWaiting), when a worker ends a job or a read-ahead, or has
//     closed its job's files (Dropped); and, while a call waits for a
//     flush ahead (flushWaiters), when that flush ends (FlushAheadOf).
#include "platform/posix/copy/copy_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/copy/copy_data.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/file_rules.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

using namespace copy_ahead;

namespace {

// ---- The state of a run ---------------------------------------------------

using Clock = std::chrono::steady_clock;

enum class Stage { kWaitingForMapping, kPreparing, kStopped };

Mutex g_runLock;

// A kept listing of a source folder: one that the walk listed, or one read
// ahead of it.
struct Folder {
  // Set before the folder is kept, never changed after.
  uint64_t id = 0;
  uint64_t parent = 0;  // read ahead: the id of the folder it was read from
  std::wstring path;    // device path of the source folder, as listed
  Fd source;            // the listed folder, open for reading
  dev_t sourceDevice = 0;  // its file system's, where read ahead (else 0)
  std::shared_ptr<const FolderListing> listing;
  // Set once, under the lock, when the folder is planned, before any job of
  // it begins; not changed after.
  Fd destination;  // the destination folder (O_PATH)
  dev_t destinationDevice = 0;
  ino_t destinationInode = 0;
  bool flushEach = false;  // its copies are flushed each by itself (FlushesEach)
  // Its copies are made with their mode, which is kept
  // (UmaskKeepsCopiedModes, CreationKeepsMode).
  bool modeFromCreation = false;

  // The walk's listing of it; null while it is read ahead and the walk has
  // not listed it yet.
  const void* handle GUARDED_BY(g_runLock) = nullptr;
  size_t cursor GUARDED_BY(g_runLock) = 0;   // the next entry to consider
  // Its jobs being prepared now, and the subfolder being read ahead from
  // it.
  size_t running GUARDED_BY(g_runLock) = 0;
  bool planned GUARDED_BY(g_runLock) = false;
  bool kept GUARDED_BY(g_runLock) = true;  // its listing is open and in the run
};

// What a kept folder counts against the budget: its listed folder and room
// for its destination, so that a kept folder can always be planned.
const size_t kFolderDescriptors = 2;

// A copy being made, or made and held: which it is, `ready` says. A job
// that is dropped leaves the run's table; the worker making it finds it
// gone when it ends.
struct Job {
  uint64_t id = 0;  // tells this job from a later one of the same file
  Folder* folder = nullptr;
  // When no one waits for it any more: kJobWait after it, or the batch it
  // waits in, began.
  Clock::time_point deadline GUARDED_BY(g_runLock);
  bool ready GUARDED_BY(g_runLock) = false;
  bool awaited GUARDED_BY(g_runLock) = false;  // a call waits for it
  Fd file GUARDED_BY(g_runLock);  // ready: the unnamed copy, written
  bool flushed GUARDED_BY(g_runLock) = false;  // ready: and flushed by itself
  Fd opened GUARDED_BY(g_runLock);  // ready: its source, open, until a call takes it
  struct stat source GUARDED_BY(g_runLock) = {};  // ready: the source's status then
  uint64_t written GUARDED_BY(g_runLock) = 0;     // ready: its number among those handed over
};

// The copies of one file system known to be on disk: all those handed over
// up to the number through.
struct FlushedThrough {
  dev_t device = 0;
  uint64_t through = 0;
};
// A flush ahead by a worker: of the file system device, covering the copies
// handed over up to the number through.
struct FlushAhead {
  bool running = false;
  dev_t device = 0;
  uint64_t through = 0;
};
// The file systems a run remembers flushes of; a copy on any other is
// flushed when taken, as one not known to be on disk.
const size_t kFlushedFileSystems = 4;

struct State {
  CondVar work;  // for the workers
  CondVar done;  // a job ended, or its worker is done with its files
  // Set when the run starts, never changed after.
  size_t folderBudget = 0;
  size_t fileBudget = 0;
  bool umaskKeepsModes = false;  // UmaskKeepsCopiedModes, as the run started

  Stage stage GUARDED_BY(g_runLock) = Stage::kWaitingForMapping;
  std::wstring sourceRoot GUARDED_BY(g_runLock);
  std::wstring destinationRoot GUARDED_BY(g_runLock);
  // Kept folders, in the order listed, and those no longer kept whose jobs
  // still run. Room for the whole budget is reserved at the start, so that
  // keeping a folder never allocates.
  std::vector<std::unique_ptr<Folder>> folders GUARDED_BY(g_runLock);
  // The kept folders to prepare, as a stack of the walk's descent: the
  // folder being prepared at the back, each folder above the one it lies
  // in; reserved as folders.
  std::vector<Folder*> plan GUARDED_BY(g_runLock);
  std::unordered_map<std::wstring, std::unique_ptr<Job>> jobs GUARDED_BY(g_runLock);  // by source path
  off_t heldBytes GUARDED_BY(g_runLock) = 0;
  size_t running GUARDED_BY(g_runLock) = 0;  // jobs being made or waiting in a batch
  size_t sleeping GUARDED_BY(g_runLock) = 0;  // workers waiting on `work`
  size_t dropsWaiting GUARDED_BY(g_runLock) = 0;  // drops waiting for the workers
  uint64_t lastJob GUARDED_BY(g_runLock) = 0;
  uint64_t lastWritten GUARDED_BY(g_runLock) = 0;  // the copies handed over
  FlushedThrough flushed[kFlushedFileSystems] GUARDED_BY(g_runLock) = {};
  FlushAhead flushAhead GUARDED_BY(g_runLock);
  size_t flushWaiters GUARDED_BY(g_runLock) = 0;  // calls waiting for the flush ahead
  uint64_t lastFolder GUARDED_BY(g_runLock) = 0;
  bool reading GUARDED_BY(g_runLock) = false;  // a listing is being read ahead
  size_t folderDescriptors GUARDED_BY(g_runLock) = 0;
  size_t fileDescriptors GUARDED_BY(g_runLock) = 0;
  size_t workers GUARDED_BY(g_runLock) = 0;  // the workers started (StartWorkers)
  // Per worker, until when a call or a drop waits for it: the deadline of
  // its job, kept until it has closed that job's files; the clock's epoch
  // while it has none.
  Clock::time_point busyUntil[kWorkersFlushingEach] GUARDED_BY(g_runLock) = {};
};

// The current run; none before the first start.
std::shared_ptr<State> g_run GUARDED_BY(g_runLock);

// ---- When workers begin and wake ------------------------------------------

bool CanBeginJob(const State& state) REQUIRES(g_runLock) {
  return !state.plan.empty() && !state.reading && state.jobs.size() < kMaxFiles &&
         state.heldBytes < kMaxBytes && state.fileDescriptors + 2 <= state.fileBudget;
}

// How many more jobs the bounds on their number and on their descriptors
// leave room for now.
size_t Room(const State& state) REQUIRES(g_runLock) {
  const size_t slots = kMaxFiles - std::min(kMaxFiles, state.jobs.size());
  const size_t spare = state.fileDescriptors < state.fileBudget
                           ? (state.fileBudget - state.fileDescriptors) / 2
                           : 0;
  return std::min(slots, spare);
}

// Whether a sleeping worker has work enough to wake for: a job can begin,
// with room for a batch, or for as many as the bounds leave at the most.
bool CanBeginBatch(const State& state) REQUIRES(g_runLock) {
  const size_t batch = std::min({kBatch, kMaxFiles, state.fileBudget / 2});
  return CanBeginJob(state) && Room(state) >= batch;
}

// Wakes one sleeping worker when it would find a batch to begin.
void WakeWorker(State& state) REQUIRES(g_runLock) {
  if (state.sleeping > 0 && CanBeginBatch(state)) state.work.NotifyOne();
}

// How many files a worker takes at once: its share of the copies held or
// being made, between one and kBatch.
size_t BatchSize(const State& state) REQUIRES(g_runLock) {
  // A worker runs only once the workers are counted (StartWorkers).
  return std::max<size_t>(1, std::min(kBatch, state.jobs.size() / state.workers));
}

// Files that a drop took out of a run's bookkeeping. Declared before the
// lock is taken, it goes after the lock is let go: it closes the files then
// (a flushed file can take milliseconds per MiB to close) and only then
// gives their descriptors back to the budget. It holds as many as a run
// can hold at once, so that no drop allocates.
class Dropped {
 public:
  Dropped() = default;
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;
  ~Dropped() EXCLUDES(g_runLock);

  // The run whose files these are, held until this goes; null when none.
  State* Hold(const std::shared_ptr<State>& run) {
    run_ = run;
    return run_.get();
  }
  // Takes file, to close; nothing when it is invalid. Called with the lock
  // held.
  void Add(Fd file) REQUIRES(g_runLock) {
    if (!file.valid()) return;
    if (count_ < kCapacity) {
      files_[count_++] = std::move(file);
      return;
    }
    // No run holds more; were it to, the file is closed here and now.
    file = Fd();
    run_->fileDescriptors -= 1;
  }
  bool empty() const { return count_ == 0; }
  // The worker stays busy until these files are closed.
  void KeepBusy(size_t worker) { worker_ = worker; }

 private:
  // Both files of every held copy and of a worker's own.
  static const size_t kCapacity = 2 * (kMaxFiles + 1);
  static const size_t kNoWorker = kWorkersFlushingEach;
  std::shared_ptr<State> run_;
  Fd files_[kCapacity];
  size_t count_ = 0;
  size_t worker_ = kNoWorker;
};

Dropped::~Dropped() {
  if (count_ == 0) return;
  for (size_t i = 0; i < count_; ++i) files_[i] = Fd();
  MutexLock hold(&g_runLock);
  run_->fileDescriptors -= count_;
  if (worker_ != kNoWorker) {
    run_->busyUntil[worker_] = Clock::time_point();
    if (run_->dropsWaiting > 0) run_->done.NotifyAll();
  }
  WakeWorker(*run_);
}

// What a worker does next: prepare a batch of files of a folder, or read a
// subfolder of it ahead of the walk.
struct Assignment {
  struct Entry {
    std::string name;  // its host name in the folder
    std::wstring key;  // its device path, as the folder was listed
    uint64_t id = 0;   // the file's job
  };
  Folder* folder = nullptr;
  bool readAhead = false;  // the subfolder entries[0]
  Entry entries[kBatch];   // the files, in the walk's order: the first count
  size_t count = 0;
};

// How a worker's piece of work, a file's preparation or a folder's
// read-ahead, ended.
enum class Ended {
  kDone,
  kLeft,         // not done: the file or folder is left to the walk's calls
  kStopsTheRun,  // not done for want of disk space or memory: nothing
                 // more is prepared, and the calls copy by themselves
};

// How a piece of work that failed with errno error ended.
Ended EndedBy(int error) {
  return error == ENOSPC || error == EDQUOT || error == ENOMEM ? Ended::kStopsTheRun : Ended::kLeft;
}

// ---- Paths and times ------------------------------------------------------

long long Nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The folder part of a device path: everything before the last separator.
std::wstring FolderOf(const wchar_t* path) {
  const std::wstring text(path);
  const size_t cut = LastSeparator(text);
  return cut == std::wstring::npos ? std::wstring() : text.substr(0, cut);
}

// True when path is folder or lies beneath it; *rest the part after it.
bool Beneath(const std::wstring& path, const std::wstring& folder, std::wstring* rest) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() > folder.size() && path[folder.size()] != L'\\') return false;
  *rest = path.substr(folder.size());
  return true;
}

// True when path is folder or lies beneath it, without regard to case.
bool WithinNoCase(const std::wstring& path, const std::wstring& folder) {
  return path.size() >= folder.size() && EqualNoCase(path.substr(0, folder.size()), folder) &&
         (path.size() == folder.size() || path[folder.size()] == L'\\');
}

// ---- The bookkeeping, under the lock: kept folders and the end of a run ---

Folder* FindKept(State& state, const void* handle) REQUIRES(g_runLock) {
  if (handle == nullptr) return nullptr;
  for (const std::unique_ptr<Folder>& folder : state.folders) {
    if (folder->kept && folder->handle == handle) return folder.get();
  }
  return nullptr;
}

// The kept folder of device path path, listed or read ahead; null if none.
Folder* FindKeptPath(State& state, const std::wstring& path) REQUIRES(g_runLock) {
  for (const std::unique_ptr<Folder>& folder : state.folders) {
    if (folder->kept && folder->path == path) return folder.get();
  }
  return nullptr;
}

// Destroys the folders that are neither kept nor used by a job, closing
// their descriptors (folders close at once) and giving them back.
void ForgetUnusedFolders(State& state) REQUIRES(g_runLock) {
  size_t keep = 0;
  for (size_t i = 0; i < state.folders.size(); ++i) {
    Folder& folder = *state.folders[i];
    if (!folder.kept && folder.running == 0) {
      state.folders[i].reset();
      state.folderDescriptors -= kFolderDescriptors;
    } else {
      if (keep != i) state.folders[keep] = std::move(state.folders[i]);
      ++keep;
    }
  }
  state.folders.resize(keep);
}

void Unplan(State& state, const Folder* folder) REQUIRES(g_runLock) {
  state.plan.erase(std::remove(state.plan.begin(), state.plan.end(), folder), state.plan.end());
}

// The folder is no longer kept: it leaves the plan, its held files move to
// dropped and its jobs leave the run (those being made end unwanted).
void Forget(State& state, Folder* folder, Dropped* dropped) REQUIRES(g_runLock) {
  folder->kept = false;
  Unplan(state, folder);
  for (auto job = state.jobs.begin(); job != state.jobs.end();) {
    if (job->second->folder != folder) {
      ++job;
      continue;
    }
    if (job->second->ready) {
      state.heldBytes -= job->second->source.st_size;
      dropped->Add(std::move(job->second->file));
      dropped->Add(std::move(job->second->opened));
    }
    job = state.jobs.erase(job);
  }
}

// Ends the run's preparing: the plan goes, every held file moves to
// dropped, every folder goes that no job uses; the workers end as they
// see it. Allocates nothing.
void Stop(State& state, Dropped* dropped) REQUIRES(g_runLock) {
  state.stage = Stage::kStopped;
  state.plan.clear();
  for (auto& entry : state.jobs) {
    if (!entry.second->ready) continue;
    dropped->Add(std::move(entry.second->file));
    dropped->Add(std::move(entry.second->opened));
  }
  state.jobs.clear();
  state.heldBytes = 0;
  for (const std::unique_ptr<Folder>& folder : state.folders) folder->kept = false;
  ForgetUnusedFolders(state);
  state.work.NotifyAll();
  state.done.NotifyAll();
}

// Whatever failed for want of memory (or anything else that throws) in
// the copy-ahead stops the current run.
void StopAfterFailure() {
  Dropped dropped;
  MutexLock hold(&g_runLock);
  if (State* state = dropped.Hold(g_run)) Stop(*state, &dropped);
}

// ---- Work done without the lock: a file prepared, a listing read ahead. A
// worker reads only what does not change while it works (see Locking).

// True when the copies into the destination folder dest are better flushed
// each by itself: on Btrfs, where a flush of the whole file system commits
// a transaction (tens of milliseconds, each one after the other) while a
// file's own flush writes only that file's log.
bool FlushesEach(int dest) {
  struct statfs status;
  return RetryAfterSignal([&] { return g_system.fstatfs(dest, &status); }) == 0 &&
         static_cast<unsigned long>(status.f_type) == BTRFS_SUPER_MAGIC;
}

// Prepares the copy of the file name of folder: the source, open for
// reading, in *source, the written unnamed copy in *file, the source's
// status (by name, before it was opened) in *status. kLeft for a source too
// new, too large or no regular file (which it does not open), and for one
// changed since its status was read. When it returns, the descriptors it
// opened are closed but for those in *source and *file.
Ended Prepare(const Folder& folder, const std::string& name, Fd* source, Fd* file,
              struct stat* status) {
  try {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Never a file on which another file system is mounted, whose reads
    // need never return, nor a FIFO or a device: the walk's own copy
    // refuses them too.
    struct stat before;
    bool mounted = false;
    if (EntryStatus(folder.source.get(), name.c_str(), &before, &mounted) != 0) {
      return EndedBy(errno);
    }
    if (mounted || !S_ISREG(before.st_mode) || before.st_size > kMaxFileSize) return Ended::kLeft;
    const long long newest =
        std::max(Nanoseconds(before.st_mtim), Nanoseconds(before.st_ctim));
    const long long slack = std::chrono::nanoseconds(kTimeSlack).count();
    if (newest + slack >= Nanoseconds(now)) return Ended::kLeft;
    // The file opened is the one looked at, unchanged, only if its status
    // after the copy still is before: its identity, and its change time,
    // which every change moves on from one older than now (MakeCopy).
    Fd from(OpenBeneath(folder.source.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!from.valid()) return EndedBy(errno);
    Fd to(OpenUnnamed(folder.destination.get(),
                      folder.modeFromCreation ? CopiedMode(before) : 0600));
    if (!to.valid()) return EndedBy(errno);
    const CopyOutcome made = MakeCopy(
        from.get(), before, to.get(), folder.flushEach ? CopyFlush::kOwn : CopyFlush::kBatched,
        folder.modeFromCreation ? CopyMode::kFromCreation : CopyMode::kGiven);
    if (made.kind == CopyOutcome::kFailed) return EndedBy(made.error);
    if (made.kind == CopyOutcome::kSourceChanged) return Ended::kLeft;
    *source = std::move(from);
    *file = std::move(to);
    *status = before;
    return Ended::kDone;
  } catch (const std::exception&) {
    return Ended::kStopsTheRun;
  }
}

// Reads ahead of the walk the subfolder name of folder, of device path key:
// in *record (a new folder, not yet kept) its listing, of at most
// kReadAheadEntries entries, and both folders open, its destination being
// the folder of the same name in folder's destination folder: where that
// name stands, the walk's path of it leads there too, as names match
// exactly first. kLeft for a folder that the walk does not list (one on
// another file system: find_file.cpp), one that changed meanwhile, and one
// whose destination is no folder (yet). When it returns, the descriptors
// it opened are closed but for those in *record.
Ended ReadAhead(const State& run, const Folder& folder, const std::string& name,
                const std::wstring& key, std::unique_ptr<Folder>* record) {
  try {
    struct stat within, status;
    bool mounted = false;
    within.st_dev = folder.sourceDevice;
    if ((folder.sourceDevice == 0 && g_system.fstat(folder.source.get(), &within) != 0) ||
        EntryStatus(folder.source.get(), name.c_str(), &status, &mounted) != 0) {
      return EndedBy(errno);
    }
    if (!S_ISDIR(status.st_mode) || mounted || status.st_dev != within.st_dev) {
      return Ended::kLeft;
    }
    std::unique_ptr<Folder> made(new Folder);
    made->path = key;
    made->source = Fd(OpenBeneath(folder.source.get(), name, O_RDONLY | O_DIRECTORY));
    struct stat opened;
    if (!made->source.valid() || g_system.fstat(made->source.get(), &opened) != 0) {
      return EndedBy(errno);
    }
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return Ended::kLeft;
    made->sourceDevice = opened.st_dev;
    struct stat target;
    made->destination = Fd(OpenBeneath(folder.destination.get(), name, O_PATH | O_DIRECTORY));
    if (!made->destination.valid() || g_system.fstat(made->destination.get(), &target) != 0) {
      return EndedBy(errno);
    }
    made->destinationDevice = target.st_dev;
    made->destinationInode = target.st_ino;
    // A folder on the file system of the one it lies in flushes as that
    // one does.
    made->flushEach = target.st_dev == folder.destinationDevice
                          ? folder.flushEach
                          : FlushesEach(made->destination.get());
    made->modeFromCreation = run.umaskKeepsModes && CreationKeepsMode(made->destination.get());
    std::shared_ptr<FolderListing> listing = std::make_shared<FolderListing>();
    const int error = ReadListing(made->source.get(), L"*.*", kReadAheadEntries, listing.get());
    if (error != 0) return EndedBy(error);
    made->listing = std::move(listing);
    *record = std::move(made);
    return Ended::kDone;
  } catch (const std::exception&) {
    return Ended::kStopsTheRun;
  }
}

// ---- The read-ahead: which subfolders are read ahead of the walk, how many
// are, and what becomes of them

// How many kept folders the walk has not listed yet: those read ahead, and
// the one being read.
size_t ReadAheads(const State& state) REQUIRES(g_runLock) {
  size_t count = state.reading ? 1 : 0;
  for (const std::unique_ptr<Folder>& folder : state.folders) {
    count += folder->kept && folder->handle == nullptr;
  }
  return count;
}

// Whether the subfolder at device path path of the planned folder is to be
// read ahead: it lies under the mapping and would not go into its source
// side (the walk copies no folder into the tree it copies), it is not kept
// already, and the listings read ahead and the descriptors leave room for
// it.
bool ReadAheadWanted(State& state, const std::wstring& path) REQUIRES(g_runLock) {
  std::wstring rest;
  if (!Beneath(path, state.sourceRoot, &rest) ||
      WithinNoCase(state.destinationRoot + rest, state.sourceRoot)) {
    return false;
  }
  const size_t slots = state.folderBudget / kFolderDescriptors;
  return ReadAheads(state) < std::min(kReadAheadFolders, slots / 2) &&
         state.folderDescriptors + kFolderDescriptors <= state.folderBudget &&
         FindKeptPath(state, path) == nullptr;
}

// Forgets every folder read ahead that the walk has not listed and whose
// folder is no longer kept: the walk has passed it. The folders are in the
// order made, each read ahead after the one it lies in.
void ForgetPassedReadAheads(State& state, Dropped* dropped) REQUIRES(g_runLock) {
  for (const std::unique_ptr<Folder>& folder : state.folders) {
    if (!folder->kept || folder->handle != nullptr || folder->parent == 0) continue;
    bool parentKept = false;
    for (const std::unique_ptr<Folder>& other : state.folders) {
      if (other->id == folder->parent) parentKept = other->kept;
    }
    if (!parentKept) Forget(state, folder.get(), dropped);
  }
}

// The worker read ahead the subfolder of job with result: record is kept
// and planned right above its folder when the walk may still come to it,
// else closed.
void EndReadAhead(State& state, size_t worker, const Assignment& job, Ended result,
                  std::unique_ptr<Folder> record, Dropped* dropped) REQUIRES(g_runLock) {
  Folder& folder = *job.folder;
  --folder.running;
  state.reading = false;
  state.busyUntil[worker] = Clock::time_point();
  if (state.dropsWaiting > 0) state.done.NotifyAll();
  if (result == Ended::kDone && state.stage == Stage::kPreparing && folder.kept &&
      FindKeptPath(state, job.entries[0].key) == nullptr) {
    record->id = ++state.lastFolder;
    record->parent = folder.id;
    record->planned = true;
    Folder* planned = record.get();
    state.folders.push_back(std::move(record));  // room reserved: allocates nothing
    const auto at = std::find(state.plan.begin(), state.plan.end(), &folder);
    state.plan.insert(at == state.plan.end() ? at : at + 1, planned);
  } else {
    record.reset();
    state.folderDescriptors -= kFolderDescriptors;
    if (result == Ended::kStopsTheRun) {
      Stop(state, dropped);
    } else if (!folder.kept && folder.running == 0) {
      ForgetUnusedFolders(state);
    }
  }
  WakeWorker(state);
}

// ---- The jobs: files to prepare, taken in the walk's order ----------------

// True when entry of a worker's batch is still the run's job of its file.
bool Wanted(const State& state, const Assignment::Entry& entry) REQUIRES(g_runLock) {
  const auto it = state.jobs.find(entry.key);
  return it != state.jobs.end() && it->second->id == entry.id;
}

// Waits for a batch of files to prepare or a folder to read ahead, and
// records it in the run. False when the run has ended. The planned folders
// are taken as the walk will come to them: the next entries of the folder
// at the back of the plan; its files, up to BatchSize of them, are
// prepared; a folder is read ahead (alone) and planned above it, or passed
// by when it is kept already or cannot be read ahead now (the walk then
// plans it when it lists it).
bool BeginJob(State& state, size_t worker, Assignment* next) REQUIRES(g_runLock) {
  next->count = 0;
  next->readAhead = false;
  // Awake, it goes on while any job can begin; once asleep, it waits for a
  // batch.
  bool awake = true;
  for (;;) {
    while (state.stage == Stage::kPreparing &&
           !(awake ? CanBeginJob(state) : CanBeginBatch(state))) {
      awake = false;
      ++state.sleeping;
      state.work.Wait(&g_runLock);
      --state.sleeping;
    }
    if (state.stage != Stage::kPreparing) return false;
    Folder* folder = state.plan.back();
    const FolderListing& listing = *folder->listing;
    const size_t most = BatchSize(state);
    while (next->count < most && CanBeginJob(state)) {
      while (folder->cursor < listing.entries.size() &&
             listing.entries[folder->cursor].kind == FolderListing::kOther) {
        ++folder->cursor;
      }
      if (folder->cursor >= listing.entries.size()) {
        state.plan.pop_back();
        break;
      }
      const FolderListing::Entry& entry = listing.entries[folder->cursor];
      // A folder is read ahead by itself, after the files before it.
      if (entry.kind == FolderListing::kFolder && next->count > 0) break;
      Assignment::Entry& job = next->entries[next->count];
      try {
        // What needs memory comes first, so that a failure leaves the run
        // as it was; with files begun already, they are the batch.
        job.name = listing.NameOf(entry);
        std::wstring wide;
        if (job.name == "." || job.name == ".." || !FromUtf8(job.name, &wide)) {
          ++folder->cursor;
          continue;
        }
        job.key = folder->path + L"\\" + wide;
        if (entry.kind == FolderListing::kFolder) {
          ++folder->cursor;
          if (!ReadAheadWanted(state, job.key)) continue;
          next->folder = folder;
          next->readAhead = true;
          ++folder->running;
          state.reading = true;
          state.folderDescriptors += kFolderDescriptors;
          state.busyUntil[worker] = Clock::now() + kJobWait;
          return true;
        }
        if (state.jobs.count(job.key) != 0) {
          ++folder->cursor;
          continue;
        }
        std::unique_ptr<Job> made(new Job);
        made->id = state.lastJob + 1;
        made->folder = folder;
        made->deadline = Clock::now() + kJobWait;
        state.jobs.emplace(job.key, std::move(made));
      } catch (const std::exception&) {
        if (next->count == 0) throw;
        break;
      }
      state.lastJob += 1;
      job.id = state.lastJob;
      ++folder->cursor;
      ++folder->running;
      ++state.running;
      state.fileDescriptors += 2;  // its source and its unnamed file
      ++next->count;
    }
    if (next->count > 0) {
      next->folder = folder;
      state.busyUntil[worker] = state.jobs.find(next->entries[0].key)->second->deadline;
      WakeWorker(state);
      return true;
    }
  }
}

// The worker's job at of its batch ended with result: its copy and the
// source it was made from are held when it is still wanted, else dropped;
// reserved is the number its flush ahead gave the copy, if any (0: none).
// Returns the job of the batch to prepare next, which begins now (its
// deadline renewed); batch.count when none is left: those after it that
// are no longer wanted leave the batch, and so do all when the run has
// stopped.
size_t EndJob(State& state, size_t worker, const Assignment& batch, size_t at, Ended result,
              Fd source, Fd file, const struct stat& status, uint64_t reserved,
              Dropped* dropped) REQUIRES(g_runLock) {
  Folder& folder = *batch.folder;
  --folder.running;
  --state.running;
  auto it = state.jobs.find(batch.entries[at].key);
  const bool wanted = it != state.jobs.end() && it->second->id == batch.entries[at].id;
  const bool awaited = (wanted && it->second->awaited) || state.dropsWaiting > 0;
  const bool made = result == Ended::kDone;
  if (wanted && made) {
    Job& held = *it->second;
    held.ready = true;
    held.file = std::move(file);
    held.opened = std::move(source);
    held.source = status;
    held.written = reserved != 0 ? reserved : ++state.lastWritten;
    held.flushed = folder.flushEach;
    state.heldBytes += status.st_size;
  } else {
    if (wanted) state.jobs.erase(it);
    if (made) {
      dropped->Add(std::move(file));
      dropped->Add(std::move(source));
    } else {
      state.fileDescriptors -= 2;  // what Prepare closed
    }
  }
  // A full disk: whatever could be copied later is for the calls to copy.
  // So is everything when memory runs out.
  const bool stops = !made && result == Ended::kStopsTheRun;
  size_t next = at + 1;
  for (; next < batch.count; ++next) {
    if (!stops && state.stage == Stage::kPreparing && Wanted(state, batch.entries[next])) break;
    --folder.running;
    --state.running;
    state.fileDescriptors -= 2;
  }
  if (next < batch.count) {
    Job& job = *state.jobs.find(batch.entries[next].key)->second;
    job.deadline = Clock::now() + kJobWait;
    state.busyUntil[worker] = job.deadline;
  } else if (dropped->empty()) {
    state.busyUntil[worker] = Clock::time_point();
  } else {
    dropped->KeepBusy(worker);
  }
  // Either way the folder goes if nothing else holds it (it is not to be
  // touched after).
  if (stops) {
    Stop(state, dropped);
  } else if (!folder.kept && folder.running == 0) {
    ForgetUnusedFolders(state);
  }
  if (awaited) state.done.NotifyAll();
  return next;
}

// ---- The flushes ----------------------------------------------------------

// The copies of the file system device known to be on disk: those up to
// this number (0: none).
uint64_t FlushedThroughOf(const State& state, dev_t device) REQUIRES(g_runLock) {
  for (const FlushedThrough& flushed : state.flushed) {
    if (flushed.through != 0 && flushed.device == device) return flushed.through;
  }
  return 0;
}

// True when the copy of number written (numbers begin at 1) on the file
// system device is known to be on disk.
bool KnownFlushed(const State& state, dev_t device, uint64_t written) REQUIRES(g_runLock) {
  return written <= FlushedThroughOf(state, device);
}

// Every copy on the file system device, up to the number through, is on
// disk. Where the run remembers no more file systems, nothing is noted.
void NoteFlushed(State& state, dev_t device, uint64_t through) REQUIRES(g_runLock) {
  FlushedThrough* free = nullptr;
  for (FlushedThrough& flushed : state.flushed) {
    if (flushed.through != 0 && flushed.device == device) {
      flushed.through = std::max(flushed.through, through);
      return;
    }
    if (flushed.through == 0 && free == nullptr) free = &flushed;
  }
  if (free != nullptr) *free = FlushedThrough{device, through};
}

// The flush ahead of a worker whose copy, open at file, of the file system
// device, is complete and not yet handed over (see The flush, in batches):
// when it makes kFlushBatch copies of that file system not known on disk
// and no flush ahead runs, the copy is numbered, the file system flushed
// and, where that succeeded, every copy up to that number noted on disk.
// The copy's number when it was given one, else 0.
uint64_t FlushAheadOf(State& state, dev_t device, int file) EXCLUDES(g_runLock) {
  uint64_t through;
  {
    MutexLock hold(&g_runLock);
    if (state.flushAhead.running || state.stage != Stage::kPreparing ||
        state.lastWritten + 1 - FlushedThroughOf(state, device) < kFlushBatch) {
      return 0;
    }
    through = ++state.lastWritten;
    state.flushAhead = FlushAhead{true, device, through};
  }
  const bool flushed = RetryAfterSignal([&] { return g_system.syncfs(file); }) == 0;
  MutexLock hold(&g_runLock);
  if (flushed) NoteFlushed(state, device, through);
  state.flushAhead.running = false;
  if (state.flushWaiters > 0) state.done.NotifyAll();
  return through;
}

// ---- The workers ----------------------------------------------------------

void Work(const std::shared_ptr<State>& run, size_t worker) EXCLUDES(g_runLock) {
  State& state = *run;
  Assignment batch;
  for (;;) {
    {
      MutexLock hold(&g_runLock);
      if (!BeginJob(state, worker, &batch)) return;
    }
    if (batch.readAhead) {
      std::unique_ptr<Folder> record;
      const Ended result =
          ReadAhead(state, *batch.folder, batch.entries[0].name, batch.entries[0].key, &record);
      Dropped dropped;
      MutexLock hold(&g_runLock);
      dropped.Hold(run);
      EndReadAhead(state, worker, batch, result, std::move(record), &dropped);
      continue;
    }
    for (size_t at = 0; at < batch.count;) {
      Fd source, file;
      struct stat status = {};
      const Ended result = Prepare(*batch.folder, batch.entries[at].name, &source, &file, &status);
      const uint64_t reserved =
          result == Ended::kDone && !batch.folder->flushEach
              ? FlushAheadOf(state, batch.folder->destinationDevice, file.get())
              : 0;
      Dropped dropped;
      MutexLock hold(&g_runLock);
      dropped.Hold(run);
      at = EndJob(state, worker, batch, at, result, std::move(source), std::move(file), status,
                  reserved, &dropped);
    }
  }
}

struct WorkerStart {
  std::shared_ptr<State> run;
  size_t worker;
};

void* WorkerMain(void* argument) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
  const std::shared_ptr<State> run = std::move(start->run);
  try {
    Work(run, start->worker);
  } catch (const std::exception&) {
    // Only a job's beginning allocates, before it counts anything.
    Dropped dropped;
    MutexLock hold(&g_runLock);
    dropped.Hold(run);
    Stop(*run, &dropped);
  }
  return nullptr;
}

// Starts the run's workers up to wanted of them (kWorkers, or
// kWorkersFlushingEach), never fewer than before. A thread that cannot be
// started leaves the copies to their calls for the rest of the run.
void StartWorkers(const std::shared_ptr<State>& run, size_t wanted, Dropped* dropped)
    REQUIRES(g_runLock) {
  if (run->workers >= wanted) return;
  const size_t from = run->workers;
  run->workers = wanted;
  for (size_t i = from; i < wanted; ++i) {
    std::unique_ptr<WorkerStart> start(new WorkerStart{run, i});
    pthread_t thread;
    if (g_system.create_thread(&thread, WorkerMain, start.get(), kWorkerName) != 0) {
      Stop(*run, dropped);
      return;
    }
    start.release();
    pthread_detach(thread);
  }
}

// ---- Planning -------------------------------------------------------------

// The destination folder at device path destination, opened (O_PATH) with
// its status; invalid when it is no folder or cannot be opened.
Fd OpenDestination(const std::wstring& destination, struct stat* status) {
  Resolved place;
  if (!ResolveDevicePath(destination.c_str(), &place) || !place.exists ||
      !S_ISDIR(place.status.st_mode)) {
    return Fd();
  }
  Fd target = place.Open(O_PATH | O_DIRECTORY);
  if (!target.valid() || g_system.fstat(target.get(), status) != 0) return Fd();
  return target;
}

// Plans the kept folder of listing handle, whose files from entry from on
// go to the destination folder at device path destination, next or after
// the rest.
void Plan(const std::shared_ptr<State>& run, const void* handle, const std::wstring& destination,
          size_t from, bool next) EXCLUDES(g_runLock) {
  struct stat status;
  Fd target = OpenDestination(destination, &status);
  if (!target.valid()) return;
  Dropped dropped;
  MutexLock hold(&g_runLock);
  dropped.Hold(run);
  Folder* folder = FindKept(*run, handle);
  if (folder == nullptr || folder->planned || run->stage != Stage::kPreparing) return;
  folder->destination = std::move(target);
  folder->destinationDevice = status.st_dev;
  folder->destinationInode = status.st_ino;
  folder->flushEach = FlushesEach(folder->destination.get());
  folder->modeFromCreation = run->umaskKeepsModes && CreationKeepsMode(folder->destination.get());
  folder->cursor = from;
  folder->planned = true;
  if (next) {
    run->plan.push_back(folder);
  } else {
    run->plan.insert(run->plan.begin(), folder);
  }
  StartWorkers(run, folder->flushEach ? kWorkersFlushingEach : kWorkers, &dropped);
  WakeWorker(*run);
}

}  // namespace

FolderMapping MappingOf(const std::wstring& from, const std::wstring& to) {
  // The components that both end in belong to the relative path; the first
  // component of each stays.
  const std::wstring_view source(from), destination(to);
  size_t a = from.size(), b = to.size();
  for (;;) {
    const size_t cutA = LastSeparator(source.substr(0, a));
    const size_t cutB = LastSeparator(destination.substr(0, b));
    if (cutA == std::wstring::npos || cutB == std::wstring::npos || cutA == 0 || cutB == 0) break;
    if (from.compare(cutA + 1, a - cutA - 1, to, cutB + 1, b - cutB - 1) != 0) break;
    a = cutA;
    b = cutB;
  }
  return {from.substr(0, a), to.substr(0, b)};
}

void StartCopyAhead() {
  DropPreparedCopies();
  std::shared_ptr<State> run;  // and then the run before, which goes after the lock
  try {
    run = std::make_shared<State>();
    struct rlimit limit;
    const size_t budget =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 ? DescriptorBudget(limit.rlim_cur) : 0;
    run->folderBudget = budget / 2;
    run->fileBudget = budget - budget / 2;
    run->umaskKeepsModes = UmaskKeepsCopiedModes();
    MutexLock hold(&g_runLock);
    run->folders.reserve(run->folderBudget / kFolderDescriptors);
    run->plan.reserve(run->folderBudget / kFolderDescriptors);
    run->jobs.reserve(kMaxFiles);
    if (budget == 0) run->stage = Stage::kStopped;
  } catch (const std::exception&) {
    run.reset();  // no run: nothing is prepared
  }
  MutexLock hold(&g_runLock);
  g_run.swap(run);
}

void NoteListing(const wchar_t* listed, int descriptor,
                 const std::shared_ptr<const FolderListing>& listing, const void* handle) {
  try {
    const std::wstring folder(listed);
    std::unique_ptr<Folder> record(new Folder);
    record->path = folder;
    record->listing = listing;
    std::shared_ptr<State> run;
    std::wstring destination;
    {
      MutexLock hold(&g_runLock);
      run = g_run;
      if (run == nullptr || run->stage == Stage::kStopped) return;
      // Read ahead already, and planned: the walk's listing closes it.
      Folder* ahead = FindKeptPath(*run, folder);
      if (ahead != nullptr && ahead->handle == nullptr) {
        ahead->handle = handle;
        return;
      }
      // At the bound a listing is not kept: planning stops there.
      if (run->folderDescriptors + kFolderDescriptors > run->folderBudget) return;
      record->source = Fd(RetryAfterSignal(
          [&] { return g_system.fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }));
      if (!record->source.valid()) return;
      record->id = ++run->lastFolder;
      record->handle = handle;
      run->folders.push_back(std::move(record));  // room reserved: allocates nothing
      run->folderDescriptors += kFolderDescriptors;
      std::wstring rest;
      // The top of the mapping is listed before any copy shows the
      // mapping; listed again, it is not copied again (the tree is being
      // removed).
      if (run->stage != Stage::kPreparing || folder == run->sourceRoot ||
          !Beneath(folder, run->sourceRoot, &rest)) {
        return;
      }
      destination = run->destinationRoot + rest;
    }
    Plan(run, handle, destination, 0, true);
  } catch (const std::exception&) {
    StopAfterFailure();
  }
}

void NoteListingClosed(const void* handle) {
  try {
    Dropped dropped;
    MutexLock hold(&g_runLock);
    State* run = dropped.Hold(g_run);
    if (run == nullptr) return;
    Folder* folder = FindKept(*run, handle);
    if (folder == nullptr) return;
    Forget(*run, folder, &dropped);
    // The walk of the whole mapping is over.
    if (run->stage == Stage::kPreparing && folder->path == run->sourceRoot) {
      Stop(*run, &dropped);
    } else {
      ForgetPassedReadAheads(*run, &dropped);
      ForgetUnusedFolders(*run);
      WakeWorker(*run);
      run->done.NotifyAll();
    }
  } catch (const std::exception&) {
    StopAfterFailure();
  }
}

namespace {

// Puts the taken copy in *file, of the file system device, on disk unless
// known there, flushing with it every copy of that file system handed over
// before (see The flush, in batches), and tells whether writing it failed.
// False, *file closed, when it is not on disk.
bool FlushTaken(const std::shared_ptr<State>& run, dev_t device, bool known, Fd* file)
    EXCLUDES(g_runLock) {
  const int fd = file->get();
  if (!known) {
    uint64_t through;
    {
      MutexLock hold(&g_runLock);
      through = run->lastWritten;
    }
    if (RetryAfterSignal([&] { return g_system.syncfs(fd); }) == 0) {
      MutexLock hold(&g_runLock);
      NoteFlushed(*run, device, through);
    } else if (RetryAfterSignal([&] { return g_system.fsync(fd); }) != 0) {
      *file = Fd();
      return false;
    }
  }
  const unsigned wait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (RetryAfterSignal([&] { return g_system.sync_file_range(fd, 0, 0, wait); }) != 0) {
    *file = Fd();
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The job of key once it is ready: waits for it while it is being made, or
// waits in a worker's batch, until its deadline. Null when there is none or
// it was dropped meanwhile, and when the deadline passes: then the run
// stops, as a copy being made for longer than any copy takes may be a
// read that does not return, and the jobs behind it may be no better. The
// call copies by itself, and so do the rest.
Job* ReadyJob(State& run, const std::wstring& key, Dropped* dropped) REQUIRES(g_runLock) {
  auto it = run.jobs.find(key);
  if (it == run.jobs.end()) return nullptr;
  const uint64_t id = it->second->id;
  for (;;) {
    it = run.jobs.find(key);
    if (it == run.jobs.end() || it->second->id != id) return nullptr;  // dropped meanwhile
    Job& job = *it->second;
    if (job.ready) return &job;
    const Clock::time_point deadline = job.deadline;
    if (Clock::now() >= deadline) {
      Stop(run, dropped);
      return nullptr;
    }
    job.awaited = true;
    run.done.WaitUntil(&g_runLock, deadline);
  }
}

// Takes the held job of key out of the run: its files are the caller's,
// who gives their descriptors back to the budget (and then wakes a worker
// if that makes room) or drops them.
std::unique_ptr<Job> TakeJob(State& run, const std::wstring& key) REQUIRES(g_runLock) {
  const auto it = run.jobs.find(key);
  std::unique_ptr<Job> job = std::move(it->second);
  run.jobs.erase(it);
  run.heldBytes -= job->source.st_size;
  return job;
}

}  // namespace

bool TakePreparedSource(const wchar_t* source, const struct stat& sourceStatus, Fd* file,
                        struct stat* status) {
  try {
    const std::wstring key(source);
    Dropped dropped;
    MutexLock hold(&g_runLock);
    State* run = dropped.Hold(g_run);
    if (run == nullptr) return false;
    Job* job = ReadyJob(*run, key, &dropped);
    if (job == nullptr) return false;
    if (!SameFile(job->source, sourceStatus)) {
      std::unique_ptr<Job> changed = TakeJob(*run, key);
      dropped.Add(std::move(changed->file));
      dropped.Add(std::move(changed->opened));
      return false;
    }
    if (!job->opened.valid()) return false;
    run->fileDescriptors -= 1;  // the call's own from now on
    *file = std::move(job->opened);
    *status = job->source;
    WakeWorker(*run);
    return true;
  } catch (const std::exception&) {
    StopAfterFailure();
    return false;
  }
}

bool TakePreparedCopy(const wchar_t* source, const struct stat& sourceStatus,
                      const struct stat& folderStatus, Fd* file) {
  try {
    std::shared_ptr<State> taken;
    dev_t device = 0;
    bool known = false;
    {
      const std::wstring key(source);
      Dropped dropped;
      MutexLock hold(&g_runLock);
      State* run = dropped.Hold(g_run);
      if (run == nullptr) return false;
      if (ReadyJob(*run, key, &dropped) == nullptr) return false;
      std::unique_ptr<Job> job = TakeJob(*run, key);
      dropped.Add(std::move(job->opened));  // where no call took it
      if (!SameFile(job->source, sourceStatus) ||
          job->folder->destinationDevice != folderStatus.st_dev ||
          job->folder->destinationInode != folderStatus.st_ino) {
        dropped.Add(std::move(job->file));
        return false;
      }
      run->fileDescriptors -= 1;  // the call's own from now on
      WakeWorker(*run);
      *file = std::move(job->file);
      device = job->folder->destinationDevice;
      known = job->flushed || KnownFlushed(*run, device, job->written);
      // A flush ahead that covers it is waited for, not made again.
      while (!known && run->flushAhead.running && run->flushAhead.device == device &&
             run->flushAhead.through >= job->written) {
        ++run->flushWaiters;
        run->done.Wait(&g_runLock);
        --run->flushWaiters;
        known = KnownFlushed(*run, device, job->written);
      }
      taken = g_run;
    }
    return FlushTaken(taken, device, known, file);
  } catch (const std::exception&) {
    StopAfterFailure();
    return false;
  }
}

void NoteCopied(const wchar_t* source, const wchar_t* destination) {
  try {
    const std::wstring from = FolderOf(source);
    const std::wstring to = FolderOf(destination);
    struct Planned {
      const void* handle;
      std::shared_ptr<const FolderListing> listing;
      std::wstring destination;
      std::wstring after;  // the entry the walk is at in it, if known
      bool next;
    };
    std::vector<Planned> plans;
    std::shared_ptr<State> run;
    {
      MutexLock hold(&g_runLock);
      run = g_run;
      if (run == nullptr || run->stage == Stage::kStopped) return;
      std::wstring rest;
      if (run->stage == Stage::kPreparing && Beneath(from, run->sourceRoot, &rest) &&
          to == run->destinationRoot + rest) {
        return;  // known already
      }
      FolderMapping mapping = MappingOf(from, to);
      const std::wstring& sourceRoot = mapping.source;
      const std::wstring& destinationRoot = mapping.destination;
      // The kept listings beneath it, innermost first: the folder of this
      // copy first, after the entry just copied, then those around it,
      // each after the folder that the walk is in.
      const std::wstring copied(std::wstring(source).substr(from.size() + 1));
      for (auto it = run->folders.rbegin(); it != run->folders.rend(); ++it) {
        const Folder& folder = **it;
        if (!folder.kept || folder.planned || !Beneath(folder.path, sourceRoot, &rest)) continue;
        std::wstring after, within;
        if (folder.path == from) {
          after = copied;
        } else if (Beneath(from, folder.path, &within) && !within.empty()) {
          after = within.substr(1, within.find(L'\\', 1) - 1);
        }
        plans.push_back({folder.handle, folder.listing, destinationRoot + rest, after,
                         folder.path == from});
      }
      run->sourceRoot.swap(mapping.source);
      run->destinationRoot.swap(mapping.destination);
      run->stage = Stage::kPreparing;
    }
    std::string name;
    for (Planned& plan : plans) {
      size_t start = 0;
      if (!plan.after.empty() && ToUtf8(plan.after, &name)) {
        const FolderListing& listing = *plan.listing;
        for (size_t i = 0; i < listing.entries.size(); ++i) {
          if (listing.NameOf(listing.entries[i]) == name) start = i + 1;
        }
      }
      Plan(run, plan.handle, plan.destination, start, plan.next);
    }
  } catch (const std::exception&) {
    StopAfterFailure();
  }
}

bool DropPreparedCopies() {
  Dropped dropped;
  MutexLock hold(&g_runLock);
  State* run = dropped.Hold(g_run);
  if (run == nullptr) return false;
  const bool any = !run->jobs.empty() || run->running > 0;
  Stop(*run, &dropped);
  // The copies being made end, or pass their bound.
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point until = now;
    for (const Clock::time_point& busy : run->busyUntil) until = std::max(until, busy);
    if (until <= now) break;
    ++run->dropsWaiting;
    run->done.WaitUntil(&g_runLock, until);
    --run->dropsWaiting;
  }
  return any;
}

}  // namespace host
