// Copies prepared ahead of the calls that will ask for them. A tree copy
// lists a source folder, then copies its files one call at a time into one
// destination folder; once a call has shown where a listed folder goes, the
// files still to come of that folder, and of the folders below it by the
// same relative path, are copied ahead by worker threads into unnamed
// temporary files in their destination folders and flushed to disk there,
// many at once. A later CopyFileW call whose source is unchanged since takes
// such a file and only has to put it in place; every other call copies as
// it would without this. What is prepared is bounded in files and bytes,
// and all of it is dropped before anything is deleted or started and before
// the process ends. The file system operations are plain system calls.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_AHEAD_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_AHEAD_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/posix/host.h"
#include "platform/posix/listing.h"

namespace host {

// A listing of every entry of the folder at device path folder (as the
// caller named it) was started; descriptor is the folder, open for reading,
// handle the listing's own. The listing is not changed afterwards.
void NoteListing(const std::wstring& folder, int descriptor,
                 const std::shared_ptr<const FolderListing>& listing, const void* handle);
// The listing handle was closed: what was prepared for its folder goes.
void NoteListingClosed(const void* handle);

// True when a copy of the file at device path source is prepared or being
// prepared.
bool HasPreparedCopy(const wchar_t* source);
// Takes the prepared copy of the file at device path source, waiting for it
// if it is being made. True with the flushed, unnamed file in *file when
// there is one, the file's status (lstat) still is what was copied and the
// copy lies in the folder of status folder; false otherwise, the copy then
// dropped.
bool TakePreparedCopy(const wchar_t* source, const struct stat& sourceStatus,
                      const struct stat& folder, Fd* file);
// CopyFileW copied source to destination (device paths as given): the
// folder of source goes to the folder of destination.
void NoteCopied(const wchar_t* source, const wchar_t* destination);
// Drops every prepared copy, waits for those being made and stops
// preparing for the rest of the process. True when there was any.
bool DropPreparedCopies();

// The permission bits that a copy of a file of status source gets.
mode_t CopiedMode(const struct stat& source);

// Test-only controls of the copies prepared ahead, for the layer's tests.
namespace testing {

// Copies prepared ahead: preparing them again from now on, after a
// deletion or launch (or an earlier test) stopped it, with nothing mapped
// or held; waiting until the workers have done what they may do for now;
// how many prepared copies are held; how many calls have taken one since
// preparing began again; and making every preparation fail with errno
// error from now on (0: none).
void ResumeCopyAhead();
void WaitForPreparedCopies();
int PreparedCopiesHeld();
int PreparedCopiesTaken();
void FailPreparations(int error);
// Makes a source count as written too lately to be prepared when its times
// are less than nanoseconds older than the preparation.
void SetPreparationSlack(long long nanoseconds);

}  // namespace testing
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_AHEAD_H
