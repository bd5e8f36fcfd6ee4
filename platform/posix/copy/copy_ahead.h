// Copies prepared ahead of the calls that will ask for them. A tree copy
// lists a source folder, then copies its files one call at a time into one
// destination folder; once a call has shown where a listed folder goes, the
// files still to come of that folder, and of the folders below it by the
// same relative path, are copied ahead by worker threads into unnamed
// temporary files in their destination folders, many at once, in the
// order the walk will ask for them, and flushed to disk in batches, each
// before its call takes it (copy_ahead.cpp); a subfolder whose
// destination folder stands already, by the same name, is listed ahead of
// the walk. A later CopyFileW call whose source is unchanged since takes
// the source as its preparation opened it, and such a file, and only has
// to put it in place; every other call copies as it would without this.
// All of it is dropped before anything is deleted or started and before
// the process ends. It is an optimisation and nothing more: whatever it
// lacks (threads, memory, descriptors, disk, time) makes it stop preparing
// and leaves the copies to their calls.
//
// Its bounds, stated here and nowhere else, their values in copy_ahead::
// below:
//
//   - kWorkers worker threads (named kWorkerName), started with the first
//     folder planned, and kWorkersFlushingEach in all once a folder is
//     planned whose copies are each flushed by their worker (on Btrfs:
//     copy_ahead.cpp): there a worker waits in each copy's flush, and the
//     flushes made at the same time share a commit of the file system's
//     log, so that more of them at once cost less each; a worker takes up
//     to kBatch files of a folder at once, fewer while few are held (the
//     walk is close behind); one that found no room for more sleeps until
//     there is room for kBatch, so that a worker wakes once per batch
//     rather than once per file;
//   - at most kMaxFiles copies held or being made at a time, and no new
//     one begun while the held ones have kMaxBytes of data or more; a file
//     larger than kMaxFileSize is left to its call;
//   - a worker flushes the file system ahead of the calls once kFlushBatch
//     copies of it are handed over and not known to be on disk, one such
//     flush at a time;
//   - at most kReadAheadFolders listings read ahead of the walk and not
//     yet listed by it, and no more than half the kept listings that the
//     descriptors allow; a folder of more than kReadAheadEntries entries is
//     not read ahead;
//   - a source whose modification or change time is not older than the
//     start of its preparation by more than kTimeSlack (more than a step of
//     the clock that stamps file times) is left to its call;
//   - a call or a drop waits for a copy still being made until kJobWait
//     after that copy began (or, while it waits in a worker's batch, after
//     the batch began), no longer: then the copy is given up, and
//     with it the copy-ahead for the rest of the run, and the call copies
//     by itself;
//   - descriptors: at most DescriptorBudget(soft RLIMIT_NOFILE at the
//     start of the run), half of them for kept listings (two each: a
//     duplicate of the listed folder, or the folder read ahead, and, once
//     planned, its destination folder), half for files (two per copy
//     being made, waiting in a worker's batch or held: its source and its
//     unnamed file; one once a call has taken the source).
//     The budget is a quarter of what the soft limit leaves above
//     kOwnDescriptors, at most kMaxDescriptors, and none when that is
//     below kMinDescriptors: then nothing is prepared. A listing that does
//     not fit in the budget is not kept, and its files go to their calls:
//     planning stops at the bound, and takes up again as listings close.
//
// The descriptors of a walk. A listing is read whole when FindFirstFileW
// starts it and holds no descriptor once that returns (find_file.cpp), so a
// tree walk of depth d holds none per level: the rest of the host layer
// holds at most descriptors::kRestOfLayer whatever d, the sum of the bounds
// named below, and kOwnDescriptors leaves room above that sum, which the
// build checks. The copy-ahead's budget comes on top: a walk of any depth
// needs at most kRestOfLayer + DescriptorBudget(limit) descriptors, which
// is always below the limit.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H

#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/listing.h"
#include "platform/posix/support/fd.h"

namespace host {

// What the rest of the host layer holds at most at any moment of a walk.
namespace descriptors {
constexpr size_t kStandard = 3;        // standard input, output and error
constexpr size_t kDeviceRoot = 1;      // device_path.cpp
constexpr size_t kNameCacheQueue = 1;  // inotify's or fanotify's, never both (name_cache.cpp)
// the kept folders, their queue and the mount table (device_path.cpp)
constexpr size_t kKept = kKeptFolders + 2;
constexpr size_t kDisplay = 1;         // the X display's connection (x11_windows.cpp)
constexpr size_t kRecord = 1;          // the record of the run (record.cpp)
constexpr size_t kRenamedInto = 1;     // the folder the copies last renamed into
constexpr size_t kCreatedIn = kCreatedBound;  // folders created in, waiting for their flush
constexpr size_t kHandedOver = background::kHandedOver;  // with the background threads
constexpr size_t kDuringACall = 8;     // opened and closed again by one call
constexpr size_t kRestOfLayer = kStandard + kDeviceRoot + kNameCacheQueue + kKept + kDisplay +
                                kRecord + kRenamedInto + kCreatedIn + kHandedOver + kDuringACall;
}  // namespace descriptors

namespace copy_ahead {
// The budget's bounds: what it leaves to the rest of the layer, its most
// and its least.
constexpr rlim_t kOwnDescriptors = 96;
constexpr size_t kMaxDescriptors = 256;
constexpr size_t kMinDescriptors = 8;
static_assert(descriptors::kRestOfLayer <= kOwnDescriptors,
              "the copy-ahead's budget would take descriptors that the rest of the layer holds");

constexpr size_t kWorkers = 8;
constexpr size_t kWorkersFlushingEach = 16;
static_assert(kWorkersFlushingEach >= kWorkers, "the workers are only ever added to");
constexpr size_t kBatch = 8;
// What the workers go by in the process's list of threads.
constexpr char kWorkerName[] = "copy-ahead";
constexpr size_t kMaxFiles = 64;
// Copies of a file system not known to be on disk that make a worker flush
// it ahead of the calls.
constexpr size_t kFlushBatch = kMaxFiles / 2;
constexpr off_t kMaxBytes = 32 << 20;
constexpr off_t kMaxFileSize = 4 << 20;
constexpr size_t kReadAheadFolders = 16;
constexpr size_t kReadAheadEntries = 256;
constexpr std::chrono::milliseconds kTimeSlack{20};
constexpr std::chrono::seconds kJobWait{5};
}  // namespace copy_ahead

// The descriptors that a run of the copy-ahead may hold when the soft
// RLIMIT_NOFILE is softLimit (see above).
constexpr size_t DescriptorBudget(rlim_t softLimit) {
  using namespace copy_ahead;
  if (softLimit <= kOwnDescriptors) return 0;
  const rlim_t spare = (softLimit - kOwnDescriptors) / 4;
  const size_t budget = spare > kMaxDescriptors ? kMaxDescriptors : static_cast<size_t>(spare);
  return budget < kMinDescriptors ? 0 : budget;
}

// Starts a run of the copy-ahead: a fresh one, waiting for a copy to show
// where the listed folders go, with its descriptor budget taken from the
// soft RLIMIT_NOFILE now. The start-up code calls it once; before it,
// nothing is prepared. An earlier run is dropped first, as by
// DropPreparedCopies.
void StartCopyAhead();

// A listing of every entry of the folder at device path folder (as the
// caller named it) was started; descriptor is the folder, open for reading,
// handle the listing's own. The listing is not changed afterwards.
void NoteListing(const wchar_t* folder, int descriptor,
                 const std::shared_ptr<const FolderListing>& listing, const void* handle);
// The listing handle was closed: what was prepared for its folder goes.
void NoteListingClosed(const void* handle);

// Hands the call the source of the prepared copy of the file at device
// path source, waiting for the copy (within kJobWait of its start) if it
// is being made: true with the source, open for reading and read to the
// end of what was copied, in *file and its status when copied in *status,
// when the source's status at the call (lstat), sourceStatus, still is
// that; the copy stays for TakePreparedCopy. False when there is none, or
// its source went to an earlier call; when the status differs, false with
// the copy dropped.
bool TakePreparedSource(const wchar_t* source, const struct stat& sourceStatus, Fd* file,
                        struct stat* status);
// Takes the prepared copy of the file at device path source, waiting for it
// (within kJobWait of its start) if it is being made. True with the
// flushed, unnamed file in *file when there is one, the file's status
// (lstat) still is what was copied and the copy lies in the folder of
// status folderStatus; false otherwise, the copy then dropped.
bool TakePreparedCopy(const wchar_t* source, const struct stat& sourceStatus,
                      const struct stat& folderStatus, Fd* file);
// Where a copy shows the folders to go: a copy from the source folder from
// into the destination folder to (device paths as given) maps every folder
// beneath source to the same relative path beneath destination, these
// being from and to without the trailing components they share (compared
// exactly), the first component of each staying. "\\a\\u\\x" and
// "\\b\\x" give "\\a\\u" and "\\b".
struct FolderMapping {
  std::wstring source;
  std::wstring destination;
};
FolderMapping MappingOf(const std::wstring& from, const std::wstring& to);

// CopyFileW copied source to destination (device paths as given): the
// folder of source goes to the folder of destination.
void NoteCopied(const wchar_t* source, const wchar_t* destination);
// Drops every prepared copy, waits for those being made (each within
// kJobWait of its start) and stops preparing for the rest of the run. True
// when there was any.
bool DropPreparedCopies();

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H
