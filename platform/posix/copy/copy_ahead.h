// Copies prepared ahead of the calls that will ask for them. A tree copy
// lists a source folder, then copies its files one call at a time into one
// destination folder; once a call has shown where a listed folder goes, the
// files still to come of that folder, and of the folders below it by the
// same relative path, are copied ahead by worker threads into unnamed
// temporary files in their destination folders and flushed to disk there,
// many at once, in the order the walk will ask for them; a subfolder whose
// destination folder stands already, by the same name, is listed ahead of
// the walk. A later CopyFileW call whose source is unchanged since takes
// such a file and only has to put it in place; every other call copies as
// it would without this. All of it is dropped before anything is deleted or
// started and before the process ends. It is an optimisation and nothing
// more: whatever it lacks (threads, memory, descriptors, disk, time) makes
// it stop preparing and leaves the copies to their calls.
//
// Its bounds, stated here and nowhere else:
//
//   - kWorkers (8) worker threads, started with the first folder planned;
//   - at most kMaxFiles (64) copies held or being made at a time, and no
//     new one begun while the held ones have kMaxBytes (32 MiB) of data or
//     more; a file larger than kMaxFileSize (4 MiB) is left to its call;
//   - at most kReadAheadFolders (16) listings read ahead of the walk and
//     not yet listed by it, and no more than half the kept listings that
//     the descriptors allow; a folder of more than kReadAheadEntries (256)
//     entries is not read ahead;
//   - a source whose modification or change time is not older than the
//     start of its preparation by more than kTimeSlack (20 ms, more than a
//     step of the clock that stamps file times) is left to its call;
//   - a call or a drop waits for a copy still being made until kJobWait (5
//     s) after that copy began, no longer: then the copy is given up, and
//     with it the copy-ahead for the rest of the run, and the call copies
//     by itself;
//   - descriptors: at most DescriptorBudget(soft RLIMIT_NOFILE at the
//     start of the run), half of them for kept listings (two each: a
//     duplicate of the listed folder, or the folder read ahead, and, once
//     planned, its destination folder), half for files (one per held
//     copy, two per copy being made: its source and its unnamed file).
//     With the usual soft limit of 1,024 that is 232; below 128 it is
//     none, and nothing is prepared. A listing that does not fit in the
//     budget is not kept, and its files go to their calls: planning stops
//     at the bound, and takes up again as listings close.
//
// The descriptors of a walk. A listing is read whole when FindFirstFileW
// starts it and holds no descriptor once that returns (find_file.cpp), so a
// tree walk of depth d holds none per level: the rest of the host layer
// holds at most 88 whatever d (the 3 standard ones, the device root, the
// name cache's notification queue, inotify's or fanotify's, never both
// (name_cache.cpp), the display's connection, the folder
// the copies last renamed into and up to 64 folders that new folders were
// created in, each waiting for its flush (folder_flush.cpp), up to 8
// handed to the background threads (background.h), and at most 8 more
// during one call). The copy-ahead's budget comes on top: a walk of any
// depth needs at most 88 + DescriptorBudget(limit) descriptors, and the
// budget is a quarter of what the soft limit leaves above 96 (88 with room
// to spare), at most 256.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H

#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/posix/files/listing.h"
#include "platform/posix/support/fd.h"

namespace host {

namespace copy_ahead {
constexpr size_t kWorkers = 8;
constexpr size_t kMaxFiles = 64;
constexpr off_t kMaxBytes = 32 << 20;
constexpr off_t kMaxFileSize = 4 << 20;
constexpr size_t kReadAheadFolders = 16;
constexpr size_t kReadAheadEntries = 256;
constexpr std::chrono::milliseconds kTimeSlack{20};
constexpr std::chrono::seconds kJobWait{5};
}  // namespace copy_ahead

// The descriptors that a run of the copy-ahead may hold when the soft
// RLIMIT_NOFILE is softLimit (see above).
size_t DescriptorBudget(rlim_t softLimit);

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

// Takes the prepared copy of the file at device path source, waiting for it
// (within kJobWait of its start) if it is being made. True with the
// flushed, unnamed file in *file when there is one, the file's status
// (lstat) still is what was copied and the copy lies in the folder of
// status folder; false otherwise, the copy then dropped.
bool TakePreparedCopy(const wchar_t* source, const struct stat& sourceStatus,
                      const struct stat& folder, Fd* file);
// CopyFileW copied source to destination (device paths as given): the
// folder of source goes to the folder of destination.
void NoteCopied(const wchar_t* source, const wchar_t* destination);
// Drops every prepared copy, waits for those being made (each within
// kJobWait of its start) and stops preparing for the rest of the run. True
// when there was any.
bool DropPreparedCopies();

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_AHEAD_H
