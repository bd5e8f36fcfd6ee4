// The device model: an in-memory device that supplies every system
// operation of platform/platform.h, linked with bootstrap_core in place of
// a real platform. The unit tests run the program on it, and the preflight
// (check/) runs it there to tell a package builder what the handheld will
// do with a staged update.
//
// It keeps a tree of folders and files, a virtual clock that Sleep advances
// (nothing really waits), an application that holds its executable, and a
// record of every call. It refuses what the handheld's file system refuses
// (see Rules below), each rule beside its code in model.cpp. This header is
// its whole control API; a test puts faults in front of its operations
// through the Interposer, and nothing of the shipped model knows of them.
//
// No host headers here: the model is the same on every host. It shares
// with the host layer only its text support (platform/posix/support/text),
// so that both match names without regard to case by one rule.
#ifndef BOOTSTRAP_PLATFORM_MODEL_MODEL_H
#define BOOTSTRAP_PLATFORM_MODEL_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/layer.h"

namespace model {

const uint64_t kForever = UINT64_MAX;
// No limit on the device's free space.
const uint64_t kUnlimited = UINT64_MAX;

// How folders list. Device: entries only, and an empty folder lists nothing
// at all (FindFirstFileW fails). Desktop: "." and ".." first.
enum class Listing { Device, Desktop };

// What the device refuses beyond a folder of the host. The rules that hold
// on every device (paths of MAX_PATH UTF-16 units or more, the characters
// no name may hold, names compared without regard to case, the read-only
// attribute) are always on; those that do not are here, on by default, so
// that a caller who knows its device can turn them off.
struct Rules {
  // A name ending in "." or " " is refused (ERROR_INVALID_NAME). The
  // device's Win32 refuses such names where desktop Windows strips the
  // ending silently; a device whose file system driver strips it too
  // takes them.
  bool trailingDotOrSpace = true;
  // A file of 4 GiB or more cannot be written (ERROR_FILE_TOO_LARGE): the
  // limit of FAT, the file system of the device's storage; a device whose
  // storage is formatted otherwise has no such limit.
  bool fatFileSize = true;
  // The bytes free on the device's storage; kUnlimited: not known, no copy
  // runs short.
  uint64_t freeBytes = kUnlimited;
};

// The largest file FAT holds: 4 GiB less one byte.
const uint64_t kFatLargestFile = 0xFFFFFFFFull;

// Empties the device (only the root "\" remains), sets the clock to 0, the
// listing style to Device and the rules to their defaults, drops every
// record, the application and the interposer.
void Reset();
void SetListing(Listing style);
void SetRules(const Rules& rules);
const Rules& CurrentRules();

// ---- The tree. Paths are device paths; parents are made as needed. -------
// These put the tree in place as it is before a run, and so bypass the
// rules: a staged name the device refuses stands in the tree as given, and
// the operations refuse it where the program reaches it. An existing path
// of another case is taken as that path.

void AddFolder(const std::wstring& path, DWORD extraAttributes = 0);
void AddFile(const std::wstring& path, const std::string& content,
             DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
// A file of size bytes whose content is known only as far as head (its
// first bytes, for the launch's program check); its other bytes are none
// of the model's business.
void AddFileOfSize(const std::wstring& path, uint64_t size, const std::string& head,
                   DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
bool Exists(const std::wstring& path);
bool IsFolder(const std::wstring& path);
std::string Content(const std::wstring& path);
// A file's size in bytes; 0 for a folder or nothing.
uint64_t SizeOf(const std::wstring& path);
// A file's attributes as the tree holds them, without a recorded call;
// INVALID_FILE_ATTRIBUTES when nothing is there.
DWORD AttributesOf(const std::wstring& path);
// The source path that a file of the tree was last copied from by
// CopyFileW; empty for a file that no copy wrote.
std::wstring CopiedFrom(const std::wstring& path);
// Every path on the device below the root, with its names as they were
// made, sorted.
std::vector<std::wstring> Paths();
// The bytes free on the device now; kUnlimited when not known.
uint64_t FreeBytes();

// ---- The device's rules, for callers that check names themselves. --------

// ERROR_FILENAME_EXCED_RANGE when the path is too long for the device, else
// ERROR_SUCCESS: MAX_PATH UTF-16 units or more, counted as
// host::DeviceLength (platform/posix/support/text.h) counts them.
DWORD PathRefusal(const std::wstring& path);
// ERROR_INVALID_NAME when the device refuses name (one path component)
// under rules, else ERROR_SUCCESS.
DWORD NameRefusal(const std::wstring& name, const Rules& rules);
// Whether two names are one name on the device: equal when each UTF-16
// unit is upper-cased by Unicode's simple mapping.
bool SameName(const std::wstring& left, const std::wstring& right);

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

// From now on ShellExecuteExW starts only files whose content begins with
// signature, as the device starts only programs; any other file fails with
// ERROR_BAD_EXE_FORMAT. Empty (after Reset): every file starts.
void RequireProgramSignature(const std::string& signature);

// The device's own text for a code, as FormatMessageW gives it; empty when
// it has none.
std::wstring SystemText(DWORD code);

// ---- What a test puts in front of the operations. ------------------------
//
// Each operation asks the interposer first; an answer of true makes the
// operation fail with *code, before the model looks at its tree. The
// default answers let every operation through.
class Interposer {
 public:
  virtual ~Interposer() = default;
  // CopyFileW from source.
  virtual bool FailCopy(const std::wstring& /*source*/, DWORD* /*code*/) { return false; }
  // Whether another program than the application holds the file in use now;
  // reading: for a copy from it, which only a program that shares the file
  // with no one prevents.
  virtual bool InUse(const std::wstring& /*path*/, bool /*reading*/) { return false; }
  virtual bool FailDelete(const std::wstring& /*path*/, DWORD* /*code*/) { return false; }
  virtual bool FailRemove(const std::wstring& /*path*/, DWORD* /*code*/) { return false; }
  // CreateDirectoryW, with the path as the program gave it: true answers
  // with *result and, when that is false, *code, and creates nothing.
  virtual bool AnswerCreate(const std::wstring& /*path*/, BOOL* /*result*/, DWORD* /*code*/) {
    return false;
  }
  virtual bool FailFindFirst(const std::wstring& /*folder*/, DWORD* /*code*/) { return false; }
  // FindNextFileW in folder once yielded entries (dots included) were
  // handed out.
  virtual bool FailFindNext(const std::wstring& /*folder*/, int /*yielded*/, DWORD* /*code*/) {
    return false;
  }
  virtual bool FailLaunch(DWORD* /*code*/) { return false; }
  // CreateMutexW of name fails with *code, giving no handle.
  virtual bool FailMutex(const std::wstring& /*name*/, DWORD* /*code*/) { return false; }
  // Whether another process of the device holds a mutex of this name.
  virtual bool MutexHeldElsewhere(const std::wstring& /*name*/) { return false; }
  // Whether FormatMessageW has no text for code.
  virtual bool DropsText(DWORD /*code*/) { return false; }
};
// The interposer of the operations from now on (null: none); the caller
// keeps it alive while it is set. Reset drops it.
void SetInterposer(Interposer* interposer);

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

}  // namespace model

#endif  // BOOTSTRAP_PLATFORM_MODEL_MODEL_H
