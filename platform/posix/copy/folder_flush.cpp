// Flushing folders. The folder that files were last renamed into, its
// renames perhaps not yet on disk, is flushed once, when the copies move on
// to another folder or when the copies are settled (SettleCopies), rather
// than after every rename: the renames of one folder reach the disk
// together. When the copies move on, the folder they leave is flushed in
// the background while they go on (background.h); a settle waits for those
// flushes. The folders that
// new folders were created in are each flushed once, together with the
// pending folder of the renames; their set is bounded, so that a tree of
// many new folders holds few descriptors: past the bound it is flushed
// early. A folder is opened for its flush before its new entry is made, so
// that a call that lacks a descriptor for the flush fails before it
// changes anything, rather than leave an entry that might not reach the
// disk.
//
// Locking. g_pendingLock guards the pending folder and the set of folders
// created in; the flushes made on the caller's thread run with it held,
// and so does every hand-over of a folder to the background threads
// (background.h), so that a settle, which takes it, sees every flush noted
// before it, waits for them and returns only once they are done.
#include "platform/posix/copy/folder_flush.h"

#include <errno.h>
#include <fcntl.h>

#include <map>
#include <utility>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

namespace {

// Folders that new folders were created in, kept for one flush.
const size_t kCreatedBound = 64;

Mutex g_pendingLock;

struct PendingFolder {
  Fd folder;  // as OpenForFlush gives it
  FolderKey key;
};

PendingFolder g_pending GUARDED_BY(g_pendingLock);
std::map<FolderKey, Fd> g_created GUARDED_BY(g_pendingLock);

// The folder dir, opened for reading, as fsync needs.
Fd OpenForFlush(int dir) { return Fd(OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY)); }

// Flushes the folders that were created in.
void FlushCreatedLocked() REQUIRES(g_pendingLock) {
  for (auto& created : g_created) FlushFolder(created.second.get());
  g_created.clear();
}

// The pending folder of the renames is done with: flushed in the
// background if inBackground, else here. It leaves the set of the folders
// created in, should it be there, as one flush serves both.
void FlushRenamedLocked(bool inBackground) REQUIRES(g_pendingLock) {
  if (!g_pending.folder.valid()) return;
  g_created.erase(g_pending.key);
  if (inBackground) {
    FlushInBackground(std::move(g_pending.folder));
  } else {
    FlushFolder(g_pending.folder.get());
  }
  g_pending = PendingFolder();
}

}  // namespace

void FlushFolder(int folder) {
  RetryAfterSignal([&] { return g_system.fsync(folder); });
}

bool OpenForRenameFlush(int dir, const struct stat& status, Fd* flush) {
  {
    MutexLock hold(&g_pendingLock);
    if (g_pending.folder.valid() && g_pending.key == KeyOf(status)) return true;
  }
  *flush = OpenForFlush(dir);
  return flush->valid();
}

void NoteRenameIn(int dir, const struct stat& status, Fd flush) {
  MutexLock hold(&g_pendingLock);
  if (g_pending.folder.valid() && g_pending.key == KeyOf(status)) return;
  FlushRenamedLocked(true);
  // The pending folder was this one when the call began, and another has
  // taken its place since: opened again (or flushed by no one, should that
  // fail, as before the call began).
  if (!flush.valid()) flush = OpenForFlush(dir);
  if (!flush.valid()) return;
  g_pending.folder = std::move(flush);
  g_pending.key = KeyOf(status);
}

bool MakeCreationNote(int dir, const struct stat& status, CreationNote* note) {
  {
    MutexLock hold(&g_pendingLock);
    if (g_created.count(KeyOf(status)) != 0) return true;
  }
  Fd flush = OpenForFlush(dir);
  if (!flush.valid()) return false;
  std::map<FolderKey, Fd> made;
  made.emplace(KeyOf(status), std::move(flush));
  *note = made.extract(made.begin());
  return true;
}

void NoteFolderCreated(CreationNote note) {
  if (note.empty()) return;
  MutexLock hold(&g_pendingLock);
  if (g_created.count(note.key()) != 0) return;
  if (g_created.size() >= kCreatedBound) FlushCreatedLocked();
  g_created.insert(std::move(note));
}

void SettleCopies() {
  // Nothing prepared ahead outlives the copies.
  DropPreparedCopies();
  MutexLock hold(&g_pendingLock);
  FlushRenamedLocked(false);
  FlushCreatedLocked();
  AwaitBackgroundFlushes();
}

}  // namespace host
