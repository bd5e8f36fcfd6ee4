// Flushing the folders that the copies and the new folders changed, and
// settling the copies (see folder_flush.cpp).
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_FOLDER_FLUSH_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_FOLDER_FLUSH_H

#include <sys/stat.h>

#include <map>
#include <utility>

#include "platform/posix/support/fd.h"

namespace host {

// Settles every copy before anything is deleted or started and before the
// process ends: drops the copies prepared ahead (and stops preparing), then
// flushes to disk the folder that CopyFileW last renamed files into, if its
// renames may not be on disk yet, and every folder that a folder was created
// in since (each once), so that no staged file is deleted before its copy is
// reachable on disk, even after a power cut.
void SettleCopies();

// A folder's identity.
using FolderKey = std::pair<dev_t, ino_t>;
inline FolderKey KeyOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// Flushes the folder open (for reading) at folder: its entries reach the
// disk.
void FlushFolder(int folder);
// The note of a folder that has a folder created in it: its identity and a
// descriptor for its flush, made before the new folder is, so that noting
// the new entry afterwards needs neither a descriptor nor memory.
using CreationNote = std::map<FolderKey, Fd>::node_type;

// The folder dir, of status status, is about to have a folder created in
// it: makes its note, unless it has one already (*note then stays empty).
// False with errno when its descriptor cannot be had, so that the call
// fails before it changes anything.
bool MakeCreationNote(int dir, const struct stat& status, CreationNote* note);
// A folder was created in the folder that note stands for: its entry is
// flushed by the next SettleCopies.
void NoteFolderCreated(CreationNote note);

// The folder dir, of status status, is to have a file renamed into it:
// *flush is its descriptor for the flush, opened now unless it is the
// folder of the last renames already (*flush then stays empty). False with
// errno when it cannot be opened, so that the copy fails before it changes
// anything.
bool OpenForRenameFlush(int dir, const struct stat& status, Fd* flush);
// A file was renamed into the folder dir, of status status; flush is what
// OpenForRenameFlush gave for it. The folder of the renames before, if
// another, is flushed now, on another thread where one can take it.
void NoteRenameIn(int dir, const struct stat& status, Fd flush);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_FOLDER_FLUSH_H
