// The test device: an in-memory stand-in for every system operation the
// program calls, linked with bootstrap_core in place of a real platform.
//
// It keeps a tree of folders and files, a virtual clock that Sleep advances
// (nothing really waits), an application that holds its executable, scripted
// faults, and a record of every call. This header is its whole control API;
// tests reach the device only through it.
#ifndef BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H
#define BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/layer.h"

namespace test_device {

const uint64_t kForever = UINT64_MAX;

// How folders list. Device: entries only, and an empty folder lists nothing
// at all (FindFirstFileW fails). Desktop: "." and ".." first.
enum class Listing { Device, Desktop };

// Empties the device (only the root "\" remains), sets the clock to 0, the
// listing style to Device, drops every fault and record and the application.
void Reset();
void SetListing(Listing style);

// ---- The tree. Paths are device paths; parents are made as needed. -------

void AddFolder(const std::wstring& path, DWORD extraAttributes = 0);
void AddFile(const std::wstring& path, const std::string& content,
             DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
bool Exists(const std::wstring& path);
bool IsFolder(const std::wstring& path);
std::string Content(const std::wstring& path);
// Every path on the device below the root, sorted.
std::vector<std::wstring> Paths();

// ---- The application. ----------------------------------------------------

struct Application {
  std::wstring executable = L"\\Program Files\\Corvantix\\Corvantix.exe";
  // The executable is held until this time (ms on the device clock).
  uint64_t holdUntil = kForever;
  // Whether it has a top-level window with this title while it runs.
  bool hasWindow = true;
  std::wstring windowTitle = L"Corvantix";
  // Once WM_CLOSE reaches its window, it lets go this many ms later;
  // kForever: it ignores the close request.
  uint64_t exitAfterClose = kForever;
};
// Starts the application; it is running until it lets go of its executable.
void RunApplication(const Application& application);
// When the application received WM_CLOSE; kForever when it never did.
uint64_t CloseReceivedAt();

// ---- Scripted faults. Each returns an id for FaultsFired. ----------------

const int kAlways = -1;
typedef int FaultId;
// CopyFileW with this source path fails `times` times (kAlways: every time).
FaultId FailCopy(const std::wstring& source, int times, DWORD code);
// DeleteFileW / RemoveDirectoryW of this path fail every time.
FaultId FailDelete(const std::wstring& path, DWORD code);
FaultId FailRemove(const std::wstring& path, DWORD code);
// The next CreateDirectoryW call on this path answers so, without creating
// anything; several calls queue up in order.
FaultId ScriptCreateDirectory(const std::wstring& path, BOOL result,
                              DWORD code);
// FindFirstFileW of this folder fails with code every time.
FaultId FailFindFirst(const std::wstring& folder, DWORD code);
// FindNextFileW in this folder fails with code once `yielded` entries
// (dots included) have been handed out.
FaultId FailFindNext(const std::wstring& folder, int yielded, DWORD code);
// ShellExecuteExW fails with this code.
FaultId FailLaunch(DWORD code);
// Another process of the device holds a mutex of this name: CreateMutexW
// of it gives a handle with ERROR_ALREADY_EXISTS, and fires.
FaultId HoldMutexElsewhere(const std::wstring& name);
// CreateMutexW fails with this code, giving no handle.
FaultId FailMutex(DWORD code);
// How a program that holds a file shares it with others.
enum class Sharing {
  kRead,  // others may read it, as a running program's executable
  kNone,  // no one else may open it, as a file opened without sharing
};
// A program other than the application holds this file in use until the
// time (kForever: for the whole run): copies onto it, its deletion and
// opens of it fail with ERROR_SHARING_VIOLATION, and so do copies from it
// when it is shared with no one; each refusal fires.
FaultId HoldFile(const std::wstring& path, uint64_t until, Sharing sharing = Sharing::kRead);
// From now on ShellExecuteExW starts only files whose content begins with
// signature, as the device starts only programs; any other file fails with
// ERROR_BAD_EXE_FORMAT. Empty (after Reset): every file starts.
void RequireProgramSignature(const std::string& signature);
// FormatMessageW has no text for this code.
void DropSystemText(DWORD code);
// How often the fault really fired.
int FaultsFired(FaultId fault);

// The device's own text for a code, as FormatMessageW gives it; empty when
// it has none.
std::wstring SystemText(DWORD code);

// ---- Records. ------------------------------------------------------------

uint64_t Now();

struct Call {
  uint64_t time;
  std::string function;  // "CopyFileW", "Sleep", ...
  std::wstring argument;  // the path, pattern, title or value, as text
};
const std::vector<Call>& Calls();
std::vector<Call> CallsOf(const std::string& function);

struct MessageBox {
  uint64_t time;
  std::string function;  // "MessageBoxW" or "AfxMessageBox"
  bool hasOwner;
  bool textWasNull;
  std::wstring text;
  std::wstring caption;  // empty for AfxMessageBox, which passes none
  UINT type;
  UINT helpContext;
};
const std::vector<MessageBox>& MessageBoxes();

struct Launch {
  DWORD cbSize;
  ULONG fMask;
  bool hasOwner;
  std::wstring verb;
  std::wstring file;
  bool hasParameters;
  std::wstring directory;
  int nShow;
  bool started;  // whether the call succeeded
};
const std::vector<Launch>& Launches();

struct SystemTextLookup {
  DWORD flags;
  bool hasSource;
  DWORD code;
  DWORD language;
  DWORD size;
  bool hasArguments;
};
const std::vector<SystemTextLookup>& SystemTextLookups();

// Resources still held by the program: open listings, open streams, text
// buffers not yet released; and releases of buffers the device never gave.
int OpenListings();
// The names of the mutexes that the program holds a handle to, sorted (a
// name once per handle); a Reset ends them, as the process's end does.
std::vector<std::wstring> MutexesHeld();
int OpenStreams();
int UnreleasedTexts();
int ReleasedTexts();
int BadReleases();

}  // namespace test_device

#endif  // BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H
