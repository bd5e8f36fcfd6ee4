// The record of a run: with BOOTSTRAP_RECORD naming a host file, each run
// appends to it one JSON object per line, written by the host layer from
// what it sees at its boundary: the start, the wait for Corvantix, the copy
// per destination folder and each failure, the removal's failures, the
// launch and, at the end, the outcome in one word. The README describes the
// format. Without BOOTSTRAP_RECORD every hook only passes its value on.
//
// The hooks below are called by the Win32 functions of the layer at their
// return points, on the program's own thread; none changes the thread's
// last error or errno. A record that cannot be opened or written is said
// once on standard error, as a note, and the run goes on without it.
#ifndef BOOTSTRAP_PLATFORM_POSIX_RUN_RECORD_H
#define BOOTSTRAP_PLATFORM_POSIX_RUN_RECORD_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "platform/layer.h"

namespace host {

namespace record {

// The run's start, once the device root is open: with BOOTSTRAP_RECORD
// set, opens the record and writes the start. False when the device root
// is no folder, which is said at once as an error (and recorded): there is
// no run then, and the record is ended. Says in a note when the root
// holds no Program Files/Corvantix folder, or a link in its place.
bool Start();
// The run's end, once WinMain has returned and the copies are settled:
// writes what is still held and the outcome.
void End();

// CreateMutexW: the run's lock; a run that finds the lock taken, or
// cannot take it, is said in a note. Returns mutex.
HANDLE MutexOpened(HANDLE mutex);

// Each of these returns its second argument.
// _wfopen: the probe of the executable.
FILE* Probed(FILE* opened);
// GetFileAttributesW: whether path, when it is the staging folder, is one.
DWORD Looked(const wchar_t* path, DWORD attributes);
// FindWindowW and PostMessageW: the close request.
HWND WindowLookedUp(HWND window);
BOOL CloseRequested(BOOL posted);
// CreateDirectoryW.
BOOL FolderCreated(const wchar_t* path, BOOL created);
// CopyFileW: every call's result, the failures' codes from the last error.
BOOL CopyEnded(const wchar_t* source, BOOL copied);
// Inside CopyFileW, once source is in place at destination: bytes copied.
void Copied(const wchar_t* source, const wchar_t* destination, int64_t bytes);
// DeleteFileW and RemoveDirectoryW: what the removal left.
BOOL FileDeleted(const wchar_t* path, BOOL deleted);
BOOL FolderRemoved(const wchar_t* path, BOOL removed);
// ShellExecuteExW: the process started (inside, once it runs), and the
// call's result.
void Started(pid_t pid);
BOOL Launched(BOOL launched);
// FindFirstFileW: a staging folder whose own listing fails (the tree copy
// then returns false, without a box) is said in a note and recorded with
// its code.
HANDLE Listed(const wchar_t* pattern, HANDLE listing);
// MessageBoxW, before its line is written: a copy's failure or the
// give-up; everything recorded before it is written out. A give-up whose
// last probe failed for another reason than a program holding the
// executable is said in a note, with that reason.
void BeforeBox(const wchar_t* caption, const wchar_t* text);

// text as a JSON string, quotes included: `"` and `\` escaped, the
// characters that a message line shows escaped as \uXXXX (\b \f \n \r \t
// for theirs), a value that is no Unicode scalar value as U+FFFD, all else
// as UTF-8.
std::string JsonString(const std::wstring& text);

}  // namespace record
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_RUN_RECORD_H
