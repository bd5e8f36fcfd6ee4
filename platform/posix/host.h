// The host layer's own parts, shared by its files and by its tests: text
// conversion, device path resolution beneath the device root, and the one
// mapping from errno to Win32 codes. Host headers are allowed here; the
// program never includes this.
#ifndef BOOTSTRAP_PLATFORM_POSIX_HOST_H
#define BOOTSTRAP_PLATFORM_POSIX_HOST_H

#include <sys/stat.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "platform/layer.h"
#include "platform/posix/fd.h"

namespace host {

// ---- Text ------------------------------------------------------------------
// Wide strings on the host are wchar_t code points; host names and texts are
// UTF-8. These two functions are the only conversion between them.

// UTF-8 of text. False when text holds a value that is no Unicode scalar
// value (a surrogate, or beyond U+10FFFF).
bool ToUtf8(const std::wstring& text, std::string* utf8);
// The code points of utf8. False when utf8 is not valid UTF-8 (overlong
// forms, surrogates and truncated sequences included).
bool FromUtf8(const std::string& utf8, std::wstring* text);
// Equal without regard to case as Windows compares names: character by
// character, equal or with equal FoldCase forms.
bool EqualNoCase(const std::wstring& left, const std::wstring& right);
// The form of one character that names are compared in, as on Windows: its
// upper case by Unicode's simple mapping (one character to one), whatever
// the process's locale; characters beyond U+FFFF stay as they are.
wchar_t FoldCase(wchar_t c);

// The length of text as the device counts it, in UTF-16 units: a character
// beyond U+FFFF takes two. Every limit of the device's paths and names
// (MAX_PATH) is in these units.
size_t DeviceLength(const std::wstring& text);

// ---- Device paths ----------------------------------------------------------
// A device path is "\" separated ("/" is taken as a separator too), rooted
// at "\"; a path without the leading "\" is taken from the root as well.
// "." components are dropped and ".." goes up one level, never above the
// root. It names a place beneath the device root: the host folder in
// BOOTSTRAP_DEVICE_ROOT, or the current folder when that is unset, as they
// were when the root was opened.

// Opens the device root, named by BOOTSTRAP_DEVICE_ROOT (or the current
// folder) as it is now, for every path resolved after it: called once at
// start, so that every path of the run resolves beneath the same folder
// whatever happens to the root's path meanwhile. The first path resolved
// opens it if start-up did not. A call replaces the root opened before it,
// and so is made while no other call of the layer runs. A root that cannot
// be opened fails every path with ERROR_PATH_NOT_FOUND.
void OpenDeviceRoot();

// Where a device path leads: the folder that holds its last component, and
// that component's host name.
struct Resolved {
  Fd parent;          // the folder holding the last component (O_PATH)
  std::string name;   // the host name: the existing entry that matched,
                      // else the name as given; empty for the root itself
  bool exists = false;  // something (of any type) stands there
  struct stat status = {};  // its lstat when it exists

  // Opens the place itself (the root when name is empty) with flags, as
  // OpenBeneath does.
  Fd Open(int flags, mode_t mode = 0) const;
};

// Walks path from the device root, matching every component first exactly,
// then without regard to case (see MatchNoCase), and never following a
// symbolic link. False with the last error set when a
// folder on the way is missing or is no folder (ERROR_PATH_NOT_FOUND), a
// component is no valid name (ERROR_INVALID_NAME), the path has MAX_PATH
// (260) characters or more (DeviceLength) or a component is too long for the host
// (ERROR_FILENAME_EXCED_RANGE), or the root could not be opened.
bool ResolveDevicePath(const wchar_t* path, Resolved* out);

// The host name of the entry in dir that matches name: exactly when there
// is one, else without regard to case, skipping host names that are no
// device path component. Fills status (lstat) when found. False with errno
// (ENOENT when nothing matches).
bool MatchEntry(int dir, const std::wstring& name, const std::string& utf8,
                std::string* found, struct stat* status);

// The host name in the folder dir that equals name without regard to case,
// skipping host names that are no device path component; the first in byte
// order when there are several. On a local file system it is answered from
// the names kept of the folders matched in last, which follow every change
// to those folders from the kernel's notifications, inotify's or, where the
// process can have no inotify instance, fanotify's (see name_cache.cpp);
// elsewhere, and where neither can be had, by reading the folder. False
// with errno (ENOENT when nothing matches).
bool MatchNoCase(int dir, const std::wstring& name, std::string* found);

// True when host name can be written as one device path component: valid
// UTF-8 without "\". Fills wide with it.
bool IsDeviceName(const std::string& name, std::wstring* wide);

// True when the statuses a and b are of one file with the same data as far
// as a status tells: its identity, size, permission bits, modification and
// change times (a write through a system call moves the change time).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the lstat status has the owner's write permission, which the
// layer takes as the device's "not read-only", also for root.
inline bool Writable(const struct stat& status) {
  return (status.st_mode & S_IWUSR) != 0;
}
// The device attributes of an lstat status: FILE_ATTRIBUTE_DIRECTORY for a
// folder (never for a link), FILE_ATTRIBUTE_READONLY without write
// permission, else FILE_ATTRIBUTE_NORMAL.
DWORD AttributesOf(const struct stat& status);
// True when the folder dir may have entries added or removed (owner write
// permission), also for root.
bool FolderWritable(int dir);

// Why the regular file name in dir, of lstat status status, may not be
// written, replaced or deleted as a running program's file:
// ERROR_SHARING_VIOLATION when it is being run as a program, so that the
// kernel refuses to write it (ETXTBSY); ERROR_TOO_MANY_OPEN_FILES or
// ERROR_NOT_ENOUGH_MEMORY when that cannot be told for want of them; else
// ERROR_SUCCESS.
DWORD RunningRefusal(int dir, const std::string& name, const struct stat& status);

// ---- Copies --------------------------------------------------------------

// Settles every copy before anything is deleted or started and before the
// process ends: drops the copies prepared ahead (and stops preparing), then
// flushes to disk the folder that CopyFileW last renamed files into, if its
// renames may not be on disk yet, and every folder that a folder was created
// in since (each once), so that no staged file is deleted before its copy is
// reachable on disk, even after a power cut.
void SettleCopies();

// This process's id (getpid), kept between calls and read afresh in a
// child made by fork.
pid_t ProcessId();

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

// Runs attempt, which returns true when it failed for want of disk space;
// when it did while copies prepared ahead were held, or while files
// replaced or deleted were still being closed in the background, those go
// first and attempt runs once more, on the disk as it would be without
// them.
void RetryOnFullDisk(const std::function<bool()>& attempt);

// ---- Errors ----------------------------------------------------------------

// What was being done when errno was set; one errno means different things
// for different operations.
enum class Operation {
  kOpen,          // opening or probing a file
  kCreateFile,    // creating a file
  kCreateFolder,  // creating a folder
  kDeleteFile,
  kRemoveFolder,
  kList,          // opening or reading a folder's entries
  kRead,          // reading a file's data
  kWrite,         // writing a file's data, flushing it, renaming it in place
  kLaunch,        // starting a program
};

// The Win32 code for errno error during operation.
DWORD Win32Error(int error, Operation operation);

// Sets the last error and returns FALSE: the usual way out of a failure.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
inline BOOL FailErrno(int error, Operation operation) {
  return Fail(Win32Error(error, operation));
}

// Runs body, the whole of a Win32 function; an allocation that fails inside
// it ends the call as failed (failed returned, ERROR_NOT_ENOUGH_MEMORY the
// last error) instead of ending the process.
template <typename Result, typename Body>
Result WithoutAbort(Result failed, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed;
  }
}

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_HOST_H
