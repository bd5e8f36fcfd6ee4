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
// Preparing. Worker threads take the planned files in order and prepare
// each: the source opened beneath its listed folder (never one that
// another file system is mounted on) and copied by MakeCopy, the routine
// of CopyFileW's own copies, into an unnamed file (O_TMPFILE) in the
// destination folder: its data, its permission bits, the source's status
// compared with the status before the copy; not its flush, which comes in
// a batch.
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
// it over, and its call needs no flush. Every taken copy is then waited for by itself
// (sync_file_range, which writes nothing more where the flush wrote it),
// which tells a failure to write that very file since it was opened, one
// that a flush of the whole file system may have told another caller or
// none. Only then does the call link the copy to its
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
// whoever changes what they wait for notifies them:
//
//   - `work`: one worker when a call takes a held copy (TakePreparedCopy)
//     or a drop gives one descriptor back (Dropped), every worker when a
//     drop gives back more, a folder is planned (Plan), a read-ahead ends
//     (EndReadAhead), a listing closes (NoteListingClosed) or the run stops
//     (Stop). EndJob frees its job's slot and descriptor without notifying
//     `work`: the worker that ended the job goes straight back to BeginJob,
//     and whether a job can begin does not depend on the worker, so what
//     that worker cannot take, no other could.
//   - `done`: every waiter when a job that a call waits for ends (each job
//     says whether one does, so that no other job's end wakes anyone), when
//     a listing closes or the run stops (NoteListingClosed, Stop: the job
//     waited for may be gone), and, while a drop waits for the workers
//     (dropsWaiting), when a worker ends a job or a read-ahead, or has
//     closed its job's files (Dropped).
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
  std::shared_ptr<const FolderListing> listing;
  // Set once, under the lock, when the folder is planned, before any job of
  // it begins; not changed after.
  Fd destination;  // the destination folder (O_PATH)
  dev_t destinationDevice = 0;
  ino_t destinationInode = 0;
  bool flushEach = false;  // its copies are flushed each by itself (FlushesEach)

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
  Clock::time_point deadline;  // when no one waits for it any more
  bool ready GUARDED_BY(g_runLock) = false;
  bool awaited GUARDED_BY(g_runLock) = false;  // a call waits for it
  Fd file GUARDED_BY(g_runLock);  // ready: the unnamed copy, written
  bool flushed GUARDED_BY(g_runLock) = false;  // ready: and flushed by itself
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
  size_t running GUARDED_BY(g_runLock) = 0;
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
  bool workersStarted GUARDED_BY(g_runLock) = false;
  // Per worker, until when a call or a drop waits for it: the deadline of
  // its job, kept until it has closed that job's files; the clock's epoch
  // while it has none.
  Clock::time_point busyUntil[kWorkers] GUARDED_BY(g_runLock) = {};
};

// The current run; none before the first start.
std::shared_ptr<State> g_run GUARDED_BY(g_runLock);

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
  // Takes file, to close. Called with the lock held.
  void Add(Fd file) REQUIRES(g_runLock) {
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
  static const size_t kCapacity = kMaxFiles + 1;  // every held copy and a worker's own
  static const size_t kNoWorker = kWorkers;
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
  if (count_ == 1) {
    run_->work.NotifyOne();
  } else {
    run_->work.NotifyAll();
  }
}

// What a worker does next: prepare a file of a folder, or read a subfolder
// of it ahead of the walk.
struct Assignment {
  Folder* folder = nullptr;
  bool readAhead = false;
  std::string name;  // its host name in the folder
  std::wstring key;  // its device path, as the folder was listed
  uint64_t id = 0;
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
    if (entry.second->ready) dropped->Add(std::move(entry.second->file));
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

// Prepares the copy of the file name of folder: the written unnamed copy in
// *file, the source's status when copied in *status. kLeft for a source
// too new, changed while copied, too large or no regular file. When it
// returns, the descriptors it opened are closed but for the copy in *file.
// True when the copies into the destination folder dest are better flushed
// each by itself: on Btrfs, where a flush of the whole file system commits
// a transaction (tens of milliseconds, each one after the other) while a
// file's own flush writes only that file's log.
bool FlushesEach(int dest) {
  struct statfs status;
  return RetryAfterSignal([&] { return g_system.fstatfs(dest, &status); }) == 0 &&
         static_cast<unsigned long>(status.f_type) == BTRFS_SUPER_MAGIC;
}

Ended Prepare(const Folder& folder, const std::string& name, Fd* file, struct stat* status) {
  try {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Never a file on which another file system is mounted, whose reads
    // need never return: the walk's own copy refuses it too.
    struct stat entry;
    bool mounted = false;
    if (EntryStatus(folder.source.get(), name.c_str(), &entry, &mounted) != 0) {
      return EndedBy(errno);
    }
    if (mounted) return Ended::kLeft;
    Fd from(OpenBeneath(folder.source.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!from.valid()) return EndedBy(errno);
    struct stat before;
    if (g_system.fstat(from.get(), &before) != 0) return EndedBy(errno);
    if (!S_ISREG(before.st_mode) || before.st_size > kMaxFileSize) return Ended::kLeft;
    const long long newest =
        std::max(Nanoseconds(before.st_mtim), Nanoseconds(before.st_ctim));
    const long long slack = std::chrono::nanoseconds(kTimeSlack).count();
    if (newest + slack >= Nanoseconds(now)) return Ended::kLeft;
    Fd to(OpenUnnamed(folder.destination.get()));
    if (!to.valid()) return EndedBy(errno);
    const CopyOutcome made = MakeCopy(from.get(), before, to.get(),
                                      folder.flushEach ? CopyFlush::kOwn : CopyFlush::kBatched);
    if (made.kind == CopyOutcome::kFailed) return EndedBy(made.error);
    if (made.kind == CopyOutcome::kSourceChanged) return Ended::kLeft;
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
Ended ReadAhead(const Folder& folder, const std::string& name, const std::wstring& key,
              std::unique_ptr<Folder>* record) {
  try {
    struct stat within, status;
    bool mounted = false;
    if (g_system.fstat(folder.source.get(), &within) != 0 ||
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
    struct stat target;
    made->destination = Fd(OpenBeneath(folder.destination.get(), name, O_PATH | O_DIRECTORY));
    if (!made->destination.valid() || g_system.fstat(made->destination.get(), &target) != 0) {
      return EndedBy(errno);
    }
    made->destinationDevice = target.st_dev;
    made->destinationInode = target.st_ino;
    made->flushEach = FlushesEach(made->destination.get());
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
      FindKeptPath(state, job.key) == nullptr) {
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
  state.work.NotifyAll();
}

// ---- The jobs: files to prepare, taken in the walk's order ----------------

bool CanBeginJob(const State& state) REQUIRES(g_runLock) {
  return !state.plan.empty() && !state.reading && state.jobs.size() < kMaxFiles &&
         state.heldBytes < kMaxBytes && state.fileDescriptors + 2 <= state.fileBudget;
}

// Waits for a file to prepare or a folder to read ahead, and records it in
// the run. False when the run has ended. The planned folders are taken as
// the walk will come to them: the next entry of the folder at the back of
// the plan; a file there is prepared; a folder is read ahead and planned
// above it, or passed by when it is kept already or cannot be read ahead
// now (the walk then plans it when it lists it).
bool BeginJob(State& state, size_t worker, Assignment* next) REQUIRES(g_runLock) {
  for (;;) {
    while (state.stage == Stage::kPreparing && !CanBeginJob(state)) state.work.Wait(&g_runLock);
    if (state.stage != Stage::kPreparing) return false;
    Folder* folder = state.plan.back();
    const FolderListing& listing = *folder->listing;
    while (folder->cursor < listing.entries.size() &&
           listing.entries[folder->cursor].kind == FolderListing::kOther) {
      ++folder->cursor;
    }
    if (folder->cursor >= listing.entries.size()) {
      state.plan.pop_back();
      continue;
    }
    // What needs memory comes first, so that a failure leaves the run as
    // it was.
    const FolderListing::Entry& entry = listing.entries[folder->cursor];
    next->name = listing.NameOf(entry);
    std::wstring wide;
    if (next->name == "." || next->name == ".." || !FromUtf8(next->name, &wide)) {
      ++folder->cursor;
      continue;
    }
    next->key = folder->path + L"\\" + wide;
    if (entry.kind == FolderListing::kFolder) {
      ++folder->cursor;
      if (!ReadAheadWanted(state, next->key)) continue;
      next->folder = folder;
      next->readAhead = true;
      ++folder->running;
      state.reading = true;
      state.folderDescriptors += kFolderDescriptors;
      state.busyUntil[worker] = Clock::now() + kJobWait;
      return true;
    }
    if (state.jobs.count(next->key) != 0) {
      ++folder->cursor;
      continue;
    }
    std::unique_ptr<Job> job(new Job);
    job->id = state.lastJob + 1;
    job->folder = folder;
    job->deadline = Clock::now() + kJobWait;
    const Clock::time_point deadline = job->deadline;
    state.jobs.emplace(next->key, std::move(job));

    state.lastJob += 1;
    next->id = state.lastJob;
    next->folder = folder;
    ++folder->cursor;
    ++folder->running;
    ++state.running;
    state.fileDescriptors += 2;  // its source and its unnamed file
    state.busyUntil[worker] = deadline;
    return true;
  }
}

// The worker's job ended with result: its copy is held when it is still
// wanted, else dropped. reserved is the number its flush ahead gave it, if
// any (0: none).
void EndJob(State& state, size_t worker, const Assignment& job, Ended result, Fd file,
            const struct stat& status, uint64_t reserved, Dropped* dropped)
    REQUIRES(g_runLock) {
  Folder& folder = *job.folder;
  --folder.running;
  --state.running;
  state.fileDescriptors -= file.valid() ? 1 : 2;  // what Prepare closed
  auto it = state.jobs.find(job.key);
  const bool wanted = it != state.jobs.end() && it->second->id == job.id;
  const bool awaited = (wanted && it->second->awaited) || state.dropsWaiting > 0;
  if (wanted && result == Ended::kDone) {
    Job& held = *it->second;
    held.ready = true;
    held.file = std::move(file);
    held.source = status;
    held.written = reserved != 0 ? reserved : ++state.lastWritten;
    held.flushed = folder.flushEach;
    state.heldBytes += status.st_size;
  } else {
    if (wanted) state.jobs.erase(it);
    if (file.valid()) dropped->Add(std::move(file));
    // A full disk: whatever could be copied later is for the calls to
    // copy. So is everything when memory runs out. Either way the folder
    // goes if nothing else holds it (it is not to be touched after).
    if (result == Ended::kStopsTheRun) {
      Stop(state, dropped);
    } else if (!folder.kept && folder.running == 0) {
      ForgetUnusedFolders(state);
    }
  }
  if (dropped->empty()) {
    state.busyUntil[worker] = Clock::time_point();
  } else {
    dropped->KeepBusy(worker);
  }
  if (awaited) state.done.NotifyAll();
}

// ---- The flushes ----------------------------------------------------------

// True when the copy of number written on the file system device is known
// to be on disk.
bool KnownFlushed(const State& state, dev_t device, uint64_t written) REQUIRES(g_runLock) {
  for (const FlushedThrough& flushed : state.flushed) {
    if (flushed.through != 0 && flushed.device == device) return written <= flushed.through;
  }
  return false;
}

// The copies of the file system device known to be on disk: those up to
// this number.
uint64_t FlushedThroughOf(const State& state, dev_t device) REQUIRES(g_runLock) {
  for (const FlushedThrough& flushed : state.flushed) {
    if (flushed.through != 0 && flushed.device == device) return flushed.through;
  }
  return 0;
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
  for (;;) {
    Assignment job;
    {
      MutexLock hold(&g_runLock);
      if (!BeginJob(state, worker, &job)) return;
    }
    if (job.readAhead) {
      std::unique_ptr<Folder> record;
      const Ended result = ReadAhead(*job.folder, job.name, job.key, &record);
      Dropped dropped;
      MutexLock hold(&g_runLock);
      dropped.Hold(run);
      EndReadAhead(state, worker, job, result, std::move(record), &dropped);
      continue;
    }
    Fd file;
    struct stat status = {};
    const Ended result = Prepare(*job.folder, job.name, &file, &status);
    const uint64_t reserved =
        result == Ended::kDone && !job.folder->flushEach
            ? FlushAheadOf(state, job.folder->destinationDevice, file.get())
            : 0;
    Dropped dropped;
    MutexLock hold(&g_runLock);
    dropped.Hold(run);
    EndJob(state, worker, job, result, std::move(file), status, reserved, &dropped);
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

// Starts the run's workers, once. A thread that cannot be started leaves
// the copies to their calls for the rest of the run.
void StartWorkers(const std::shared_ptr<State>& run, Dropped* dropped) REQUIRES(g_runLock) {
  if (run->workersStarted) return;
  run->workersStarted = true;
  for (size_t i = 0; i < kWorkers; ++i) {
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
  folder->cursor = from;
  folder->planned = true;
  if (next) {
    run->plan.push_back(folder);
  } else {
    run->plan.insert(run->plan.begin(), folder);
  }
  StartWorkers(run, &dropped);
  run->work.NotifyAll();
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
      run->work.NotifyAll();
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
      auto it = run->jobs.find(key);
      if (it == run->jobs.end()) return false;
      const uint64_t id = it->second->id;
      const Clock::time_point deadline = it->second->deadline;
      for (;;) {
        it = run->jobs.find(key);
        if (it == run->jobs.end() || it->second->id != id) return false;  // dropped meanwhile
        if (it->second->ready) break;
        if (Clock::now() >= deadline) {
          // Being made for longer than any copy takes: a read that does not
          // return, perhaps, and the jobs behind it may be no better. The
          // call copies by itself, and so do the rest.
          Stop(*run, &dropped);
          return false;
        }
        it->second->awaited = true;
        run->done.WaitUntil(&g_runLock, deadline);
      }
      std::unique_ptr<Job> job = std::move(it->second);
      run->jobs.erase(it);
      run->heldBytes -= job->source.st_size;
      run->work.NotifyOne();
      if (!SameFile(job->source, sourceStatus) ||
          job->folder->destinationDevice != folderStatus.st_dev ||
          job->folder->destinationInode != folderStatus.st_ino) {
        dropped.Add(std::move(job->file));
        return false;
      }
      run->fileDescriptors -= 1;  // the call's own from now on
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
