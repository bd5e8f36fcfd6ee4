// Copies prepared ahead (see copy_ahead.h).
//
// The source folders listed and not yet closed are kept with their
// listings. When a copy shows that a source folder S goes to destination
// folder D, the trailing components that S and D share are taken off, and
// what is left is the mapping: every folder beneath its source side goes to
// the same relative path beneath its destination side. The open listings
// under the mapping are planned at once (the folder of the copy first, its
// entries after the one copied; the enclosing folders after it), and every
// folder listed later under it is planned as it is listed, ahead of the
// rest, as the tree walk copies it first.
//
// Worker threads take the planned files in order and prepare each: the
// source opened beneath its listed folder, its data copied into an unnamed
// file (O_TMPFILE) in the destination folder, its permission bits set, the
// file flushed (fsync), the source's status compared with the status before
// the copy. A copy is kept only when the source's times were already older
// than the start of the copy by more than the clock's step, so that a change
// during the copy cannot keep the same times. At most kMaxFiles copies are
// held or being made, and the held ones have at most about kMaxBytes of
// data; a larger file is left to its call.
//
// The guess costs nothing when wrong: a call uses a prepared file only when
// its source's identity, size, permission bits and times are those that
// were copied and the file lies in the call's destination folder, and
// everything else about the call (its refusals, the name, the rename) is
// decided at the call as without this. An unnamed file leaves nothing
// behind when the process dies, and its data is on disk before the call
// links it to a name. A full disk during a preparation stops preparing;
// CopyFileW drops the prepared files and tries again when a copy of its own
// finds the disk full while any are held, so that a near-full disk sees the
// copies it would without this.
#include "platform/posix/copy_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>


namespace host {

namespace {

const size_t kWorkers = 8;
const size_t kMaxFiles = 64;
const off_t kMaxBytes = 32 << 20;
const off_t kMaxFileSize = 4 << 20;
const size_t kMaxOpenListings = 64;
// More than a step of the clock that stamps file times.
const long long kTimeSlackNs = 20 * 1000 * 1000;
std::atomic<long long> g_timeSlackNs{kTimeSlackNs};

// A listed source folder and, once planned, its presumed destination.
struct Folder {
  const void* handle = nullptr;
  std::wstring path;  // device path of the source folder, as listed
  Fd source;          // the listed folder, open for reading
  std::shared_ptr<const FolderListing> listing;
  Fd destination;     // the destination folder (O_PATH), once planned
  dev_t destinationDevice = 0;
  ino_t destinationInode = 0;
  size_t cursor = 0;  // the next entry to consider
  bool planned = false;
};

struct Job {
  enum State { kRunning, kReady, kGone };
  std::shared_ptr<Folder> folder;
  State state = kRunning;
  Fd file;
  struct stat source = {};
  off_t bytes = 0;
};

struct State {
  std::mutex lock;
  std::condition_variable work;  // for the workers
  std::condition_variable done;  // a job ended
  bool enabled = true;
  bool stopping = false;
  std::vector<std::shared_ptr<Folder>> open;
  std::deque<std::shared_ptr<Folder>> plan;
  std::unordered_map<std::wstring, std::shared_ptr<Job>> jobs;  // by source path
  off_t heldBytes = 0;
  size_t running = 0;
  bool mapped = false;
  std::wstring sourceRoot, destinationRoot;
  std::vector<std::thread> workers;
  int taken = 0;
  std::atomic<int> fault{0};
};

State& TheState() {
  // Never destroyed: workers may still wait on it while the process ends.
  static State* state = new State;
  return *state;
}

long long Nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && Nanoseconds(a.st_mtim) == Nanoseconds(b.st_mtim) &&
         Nanoseconds(a.st_ctim) == Nanoseconds(b.st_ctim);
}

// The folder part of a device path: everything before the last separator.
std::wstring FolderOf(const wchar_t* path) {
  const std::wstring text(path);
  const size_t cut = text.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : text.substr(0, cut);
}

// True when path is folder or lies beneath it; *rest the part after it.
bool Beneath(const std::wstring& path, const std::wstring& folder, std::wstring* rest) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() > folder.size() && path[folder.size()] != L'\\') return false;
  *rest = path.substr(folder.size());
  return true;
}

// Everything held goes, and the plan with it. Called with the lock held.
void DropLocked(State& state) {
  state.plan.clear();
  for (auto& item : state.jobs) item.second->state = Job::kGone;
  state.jobs.clear();
  state.heldBytes = 0;
  state.work.notify_all();
  state.done.notify_all();
}

// Copies size bytes of from into to; errno on failure.
bool CopyBytes(int from, int to, off_t size, State& state) {
  off_t left = size;
  bool kernel = true;
  std::unique_ptr<char[]> buffer;
  const size_t bufferSize = 1 << 16;
  while (left > 0) {
    const int fault = state.fault.load();
    if (fault != 0) {
      errno = fault;
      return false;
    }
    ssize_t moved;
    if (kernel) {
      moved = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EINVAL)) {
        kernel = false;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new char[bufferSize]);
      moved = read(from, buffer.get(), std::min(bufferSize, static_cast<size_t>(left)));
      for (ssize_t at = 0; moved > 0 && at < moved;) {
        const ssize_t written = write(to, buffer.get() + at, static_cast<size_t>(moved - at));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        at += written;
      }
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return false;
    if (moved == 0) {  // shorter than it was: the status check after tells
      return true;
    }
    left -= moved;
  }
  return true;
}

// Prepares the copy of the file name of folder into job. 0 when done, else
// why not (errno).
int Prepare(const Folder& folder, const std::string& name, Job* job, State& state) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Fd from(OpenBeneath(folder.source.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!from.valid()) return errno;
  struct stat before;
  if (fstat(from.get(), &before) != 0) return errno;
  if (!S_ISREG(before.st_mode) || before.st_size > kMaxFileSize) return EINVAL;
  const long long newest = std::max(Nanoseconds(before.st_mtim), Nanoseconds(before.st_ctim));
  if (newest + g_timeSlackNs.load() >= Nanoseconds(now)) return EAGAIN;
  const int fault = state.fault.load();
  if (fault != 0) return fault;
  Fd to(OpenBeneath(folder.destination.get(), ".", O_WRONLY | O_TMPFILE, 0600));
  if (!to.valid()) return errno;
  if (!CopyBytes(from.get(), to.get(), before.st_size, state)) return errno;
  if (fchmod(to.get(), CopiedMode(before)) != 0) return errno;
  if (fsync(to.get()) != 0) return errno;
  struct stat after;
  if (fstat(from.get(), &after) != 0) return errno;
  if (!SameFile(before, after)) return EAGAIN;
  job->file = std::move(to);
  job->source = before;
  job->bytes = before.st_size;
  return 0;
}

bool DiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

void Work() {
  State& state = TheState();
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    state.work.wait(hold, [&state] {
      return state.stopping ||
             (state.enabled && !state.plan.empty() && state.jobs.size() < kMaxFiles &&
              state.heldBytes < kMaxBytes);
    });
    if (state.stopping) return;
    std::shared_ptr<Folder> folder = state.plan.front();
    const FolderListing& listing = *folder->listing;
    while (folder->cursor < listing.entries.size() &&
           listing.entries[folder->cursor].kind != FolderListing::kFile) {
      ++folder->cursor;
    }
    if (folder->cursor >= listing.entries.size()) {
      state.plan.pop_front();
      state.done.notify_all();
      continue;
    }
    const std::string name = listing.NameOf(listing.entries[folder->cursor++]);
    std::wstring wide;
    if (!FromUtf8(name, &wide)) continue;
    const std::wstring key = folder->path + L"\\" + wide;
    if (state.jobs.count(key) != 0) continue;
    auto job = std::make_shared<Job>();
    job->folder = folder;
    state.jobs[key] = job;
    ++state.running;

    hold.unlock();
    const int result = Prepare(*folder, name, job.get(), state);
    hold.lock();

    --state.running;
    auto it = state.jobs.find(key);
    const bool wanted = job->state == Job::kRunning && it != state.jobs.end() && it->second == job;
    if (wanted && result == 0) {
      job->state = Job::kReady;
      state.heldBytes += job->bytes;
    } else {
      job->state = Job::kGone;
      if (wanted) state.jobs.erase(it);
      job->file = Fd();
      if (DiskFull(result)) {
        // Whatever could be copied later is for the calls to copy.
        state.enabled = false;
        DropLocked(state);
      }
    }
    state.done.notify_all();
  }
}

// Plans folder, whose files from entry from on go to the destination
// folder at device path destination, at the front of the plan or at its
// back.
void Plan(const std::shared_ptr<Folder>& folder, const std::wstring& destination, size_t from,
          bool front) {
  Resolved place;
  if (!ResolveDevicePath(destination.c_str(), &place) || !place.exists ||
      !S_ISDIR(place.status.st_mode)) {
    return;
  }
  Fd target(place.name.empty() ? OpenBeneath(place.parent.get(), ".", O_PATH | O_DIRECTORY)
                               : OpenBeneath(place.parent.get(), place.name, O_PATH | O_DIRECTORY));
  struct stat status;
  if (!target.valid() || fstat(target.get(), &status) != 0) return;

  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.enabled || folder->planned) return;
  // Still open: a closed listing's folder is done with.
  if (std::find(state.open.begin(), state.open.end(), folder) == state.open.end()) return;
  folder->destination = std::move(target);
  folder->destinationDevice = status.st_dev;
  folder->destinationInode = status.st_ino;
  folder->cursor = from;
  folder->planned = true;
  if (front) {
    state.plan.push_front(folder);
  } else {
    state.plan.push_back(folder);
  }
  if (state.workers.empty() && !state.stopping) {
    for (size_t i = 0; i < kWorkers; ++i) state.workers.emplace_back(Work);
  }
  state.work.notify_all();
}

}  // namespace

void NoteListing(const std::wstring& folder, int descriptor,
                 const std::shared_ptr<const FolderListing>& listing, const void* handle) {
  State& state = TheState();
  auto record = std::make_shared<Folder>();
  std::wstring destination;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.enabled) return;
    record->source = Fd(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!record->source.valid()) return;
    record->handle = handle;
    record->path = folder;
    record->listing = listing;
    state.open.push_back(record);
    if (state.open.size() > kMaxOpenListings) state.open.erase(state.open.begin());
    std::wstring rest;
    // The top of the mapping is listed before any copy shows the mapping;
    // listed again, it is not copied again (the tree is being removed).
    if (!state.mapped || folder == state.sourceRoot ||
        !Beneath(folder, state.sourceRoot, &rest)) {
      return;
    }
    destination = state.destinationRoot + rest;
  }
  Plan(record, destination, 0, true);
}

void NoteListingClosed(const void* handle) {
  State& state = TheState();
  std::vector<std::shared_ptr<Job>> gone;  // their files closed outside the lock
  {
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = std::find_if(state.open.begin(), state.open.end(),
                           [handle](const std::shared_ptr<Folder>& f) { return f->handle == handle; });
    if (it == state.open.end()) return;
    const std::shared_ptr<Folder> folder = *it;
    state.open.erase(it);
    state.plan.erase(std::remove(state.plan.begin(), state.plan.end(), folder), state.plan.end());
    for (auto job = state.jobs.begin(); job != state.jobs.end();) {
      if (job->second->folder == folder) {
        if (job->second->state == Job::kReady) state.heldBytes -= job->second->bytes;
        job->second->state = Job::kGone;
        gone.push_back(job->second);
        job = state.jobs.erase(job);
      } else {
        ++job;
      }
    }
    // The walk of the whole mapping is over.
    if (state.mapped && folder->path == state.sourceRoot) {
      state.enabled = false;
      DropLocked(state);
    }
    state.work.notify_all();
  }
}

bool HasPreparedCopy(const wchar_t* source) {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.jobs.count(source) != 0;
}

bool TakePreparedCopy(const wchar_t* source, const struct stat& sourceStatus,
                      const struct stat& folder, Fd* file) {
  State& state = TheState();
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> hold(state.lock);
    auto it = state.jobs.find(source);
    if (it == state.jobs.end()) return false;
    job = it->second;
    state.done.wait(hold, [&job] { return job->state != Job::kRunning; });
    if (job->state != Job::kReady) return false;
    state.jobs.erase(source);
    state.heldBytes -= job->bytes;
    job->state = Job::kGone;
    state.work.notify_all();
    if (!SameFile(job->source, sourceStatus) ||
        job->folder->destinationDevice != folder.st_dev ||
        job->folder->destinationInode != folder.st_ino) {
      return false;
    }
    ++state.taken;
  }
  *file = std::move(job->file);
  return true;
}

void NoteCopied(const wchar_t* source, const wchar_t* destination) {
  const std::wstring from = FolderOf(source);
  const std::wstring to = FolderOf(destination);
  State& state = TheState();
  struct Planned {
    std::shared_ptr<Folder> folder;
    std::wstring destination;
    size_t from;
    bool front;
  };
  std::vector<Planned> plans;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.enabled) return;
    std::wstring rest;
    if (state.mapped && Beneath(from, state.sourceRoot, &rest) &&
        to == state.destinationRoot + rest) {
      return;  // known already
    }
    // The components that both end in belong to the relative path.
    size_t a = from.size(), b = to.size();
    for (;;) {
      const size_t cutA = from.find_last_of(L'\\', a == 0 ? 0 : a - 1);
      const size_t cutB = to.find_last_of(L'\\', b == 0 ? 0 : b - 1);
      if (cutA == std::wstring::npos || cutB == std::wstring::npos || cutA == 0 || cutB == 0) break;
      if (from.compare(cutA, a - cutA, to, cutB, b - cutB) != 0) break;
      a = cutA;
      b = cutB;
    }
    state.mapped = true;
    state.sourceRoot = from.substr(0, a);
    state.destinationRoot = to.substr(0, b);
    // The open listings beneath it, innermost first: the folder of this
    // copy first, after the entry just copied, then those around it.
    for (auto it = state.open.rbegin(); it != state.open.rend(); ++it) {
      const std::shared_ptr<Folder>& folder = *it;
      if (folder->planned || !Beneath(folder->path, state.sourceRoot, &rest)) continue;
      plans.push_back({folder, state.destinationRoot + rest, 0, folder->path == from});
    }
  }
  const std::wstring copied(std::wstring(source).substr(from.size() + 1));
  std::string name;
  for (Planned& plan : plans) {
    if (plan.front && ToUtf8(copied, &name)) {
      const FolderListing& listing = *plan.folder->listing;
      for (size_t i = 0; i < listing.entries.size(); ++i) {
        if (listing.NameOf(listing.entries[i]) == name) plan.from = i + 1;
      }
    }
    Plan(plan.folder, plan.destination, plan.from, plan.front);
  }
}

bool DropPreparedCopies() {
  State& state = TheState();
  std::vector<std::thread> workers;
  bool any;
  {
    std::unique_lock<std::mutex> hold(state.lock);
    any = !state.jobs.empty() || state.running > 0;
    state.enabled = false;
    state.open.clear();
    DropLocked(state);
    state.done.wait(hold, [&state] { return state.running == 0; });
    state.stopping = true;
    state.work.notify_all();
    workers.swap(state.workers);
  }
  for (std::thread& worker : workers) worker.join();
  return any;
}

namespace testing {

void ResumeCopyAhead() {
  DropPreparedCopies();
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.enabled = true;
  state.stopping = false;
  state.mapped = false;
  state.taken = 0;
  state.fault.store(0);
  g_timeSlackNs.store(kTimeSlackNs);
}

void SetPreparationSlack(long long nanoseconds) { g_timeSlackNs.store(nanoseconds); }

void WaitForPreparedCopies() {
  State& state = TheState();
  std::unique_lock<std::mutex> hold(state.lock);
  state.done.wait(hold, [&state] {
    return state.running == 0 &&
           (!state.enabled || state.plan.empty() || state.jobs.size() >= kMaxFiles ||
            state.heldBytes >= kMaxBytes);
  });
}

int PreparedCopiesHeld() {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  int held = 0;
  for (const auto& job : state.jobs) held += job.second->state == Job::kReady;
  return held;
}

int PreparedCopiesTaken() {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.taken;
}

void FailPreparations(int error) { TheState().fault.store(error); }

}  // namespace testing
}  // namespace host
