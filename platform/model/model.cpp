// The device model's implementation: every system operation of
// platform/platform.h over an in-memory tree, plus the framework's message
// box (so that the record tells the two kinds of box apart).
//
// The device's own rules, each where the operations apply it: the path
// limit and the names a path may hold (CheckPath), names matched without
// regard to case (Find, Place), the read-only attribute (CopyFileW,
// DeleteFileW, _wfopen), the file size FAT holds and the free space
// (CopyFileW).
#include "platform/model/model.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "platform/posix/support/text.h"

namespace model {
namespace {

struct Node {
  bool folder = false;
  DWORD attributes = 0;
  std::string content;  // all of it, or its head only (AddFileOfSize)
  uint64_t size = 0;
  std::wstring copiedFrom;
};

struct ListingState {
  std::wstring folder;
  std::vector<std::wstring> names;
  size_t next = 0;
  int yielded = 0;
};

const uintptr_t kWindowHandle = 0x7000;

struct State {
  // key: the path as made, without a trailing "\"; "" is the root.
  std::map<std::wstring, Node> tree;
  // FoldedPath(key) -> key, for the lookups without regard to case; no two
  // keys of the tree have the same folded form.
  std::map<std::wstring, std::wstring> folded;
  Listing listing = Listing::Device;
  Rules rules;
  uint64_t freeBytes = kUnlimited;
  uint64_t now = 0;
  DWORD lastError = 0;
  Interposer* interposer = nullptr;

  bool appRunning = false;
  Application app;
  uint64_t releaseAt = kForever;
  uint64_t closeReceivedAt = kForever;
  std::string programSignature;
  // The program's handles to mutexes: each handle's name.
  std::map<uintptr_t, std::wstring> mutexHandles;
  uintptr_t nextMutexHandle = 0x1000;

  std::vector<Call> calls;
  std::vector<MessageBox> boxes;
  std::vector<Launch> launches;
  std::vector<SystemTextLookup> lookups;

  std::set<ListingState*> listings;
  int openStreams = 0;
  bool recordLost = false;
  std::set<void*> texts;
  int releasedTexts = 0;
  int badReleases = 0;
};

// An empty device: the root alone.
void MakeRoot(State* state) {
  state->tree[L""].folder = true;
  state->folded[L""] = L"";
}

State& S() {
  static State* state = [] {
    State* made = new State;
    MakeRoot(made);
    return made;
  }();
  return *state;
}

Interposer& Ask() {
  static Interposer none;
  return S().interposer ? *S().interposer : none;
}

void Record(const char* function, const std::wstring& argument) {
  // A record that a stream's close could not keep (CloseStream) ran short
  // of memory: the next call says so.
  if (S().recordLost) {
    S().recordLost = false;
    throw std::bad_alloc();
  }
  S().calls.push_back(Call{S().now, function, argument});
}

std::wstring Text(LPCWSTR text) { return text ? std::wstring(text) : L""; }

// "\A\B\" and "\A\B" name the same place; "\" and "" name the root.
std::wstring Normalize(const std::wstring& path) {
  std::wstring key = path;
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

std::wstring ParentOf(const std::wstring& key) {
  const size_t cut = key.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : key.substr(0, cut);
}

std::wstring NameOf(const std::wstring& key) {
  const size_t cut = key.rfind(L'\\');
  return cut == std::wstring::npos ? key : key.substr(cut + 1);
}

// ---- Names without regard to case ------------------------------------------

// The device's file systems match names without regard to case and keep
// them as made, comparing as Windows does, as the host layer matches its
// names too: each UTF-16 unit upper-cased by the simple mapping.
std::wstring FoldedPath(const std::wstring& path) {
  std::wstring folded = path;
  for (wchar_t& c : folded) c = host::FoldCase(c);
  return folded;
}

// The tree's key for path: the path itself when it is there, else the
// existing path that matches it without regard to case; "" with *found
// false when nothing matches.
std::wstring KeyOf(const std::wstring& path, bool* found) {
  const std::wstring key = Normalize(path);
  if (S().tree.count(key)) {
    *found = true;
    return key;
  }
  const auto match = S().folded.find(FoldedPath(key));
  *found = match != S().folded.end();
  return *found ? match->second : std::wstring();
}

Node* Find(const std::wstring& path) {
  bool found = false;
  const std::wstring key = KeyOf(path, &found);
  return found ? &S().tree[key] : nullptr;
}

bool HasFolder(const std::wstring& path) {
  Node* node = Find(path);
  return node && node->folder;
}

// Where a new entry at path goes: its existing parent's key (whatever its
// case) with the last name as given; an existing entry's own key.
std::wstring Place(const std::wstring& path) {
  bool found = false;
  const std::wstring key = KeyOf(path, &found);
  if (found) return key;
  const std::wstring normalized = Normalize(path);
  const std::wstring parent = ParentOf(normalized);
  const std::wstring parentKey = parent.empty() ? parent : Place(parent);
  return parentKey + L"\\" + NameOf(normalized);
}

Node& Put(const std::wstring& key) {
  S().folded[FoldedPath(key)] = key;
  return S().tree[key];
}

void Erase(const std::wstring& key) {
  S().folded.erase(FoldedPath(key));
  S().tree.erase(key);
}

std::vector<std::wstring> ChildrenOf(const std::wstring& folder) {
  std::vector<std::wstring> names;
  const std::wstring prefix = folder + L"\\";
  for (auto it = S().tree.lower_bound(prefix);
       it != S().tree.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find(L'\\', prefix.size()) == std::wstring::npos) {
      names.push_back(NameOf(it->first));
    }
  }
  return names;
}

void MakeParents(const std::wstring& key) {
  for (std::wstring parent = ParentOf(key); !parent.empty(); parent = ParentOf(parent)) {
    Put(parent).folder = true;
  }
}

// ---- The device's rules ------------------------------------------------------

BOOL Fail(DWORD code) {
  S().lastError = code;
  return FALSE;
}

// Whether the path's every name is one the device may hold, and the path
// short enough; else its code as last error. The device's Win32, without
// long paths, refuses a path of MAX_PATH units or more before it looks
// for anything, and a name that holds a character its file systems
// reserve. checkLast: the last component is a name too (not the "*.*" of
// a listing's pattern).
bool CheckPath(const std::wstring& path, bool checkLast = true) {
  if (PathRefusal(path) != ERROR_SUCCESS) {
    Fail(PathRefusal(path));
    return false;
  }
  std::wstring names = Normalize(path);
  if (!checkLast) names = ParentOf(names);
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find(L'\\', at);
    if (end == std::wstring::npos) end = names.size();
    // The leading "\" gives an empty first name; it is the root.
    if (end > at) {
      const DWORD refusal = NameRefusal(names.substr(at, end - at), S().rules);
      if (refusal != ERROR_SUCCESS) {
        Fail(refusal);
        return false;
      }
    }
    at = end + 1;
  }
  return true;
}

bool ApplicationAlive() { return S().appRunning && S().now < S().releaseAt; }

// Whether the application, or another program that the interposer knows
// of, has the file in use now; for reading, only a program that shares it
// with no one.
bool InUse(const std::wstring& path, bool reading = false) {
  if (!reading && ApplicationAlive() && SameName(Normalize(path), Normalize(S().app.executable))) {
    return true;
  }
  return Ask().InUse(Normalize(path), reading);
}

// Called from inside fclose, which no exception may cross: a record that
// runs short of memory is said by the next call instead.
int CloseStream(void*) {
  --S().openStreams;
  try {
    Record("fclose", L"");
  } catch (const std::bad_alloc&) {
    S().recordLost = true;
  }
  return 0;
}

void FillEntry(const ListingState& listing, const std::wstring& name,
               LPWIN32_FIND_DATAW entry) {
  *entry = WIN32_FIND_DATAW();
  if (name == L"." || name == L"..") {
    entry->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    const Node* node = Find(listing.folder + L"\\" + name);
    entry->dwFileAttributes =
        node->folder ? (FILE_ATTRIBUTE_DIRECTORY | node->attributes)
                     : (node->attributes ? node->attributes : FILE_ATTRIBUTE_NORMAL);
    entry->nFileSizeHigh = static_cast<DWORD>(node->size >> 32);
    entry->nFileSizeLow = static_cast<DWORD>(node->size);
  }
  const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
  wmemcpy(entry->cFileName, name.data(), length);
  entry->cFileName[length] = L'\0';
}

// Hands out the next entry that still exists; false at the end.
bool NextEntry(ListingState& listing, LPWIN32_FIND_DATAW entry) {
  while (listing.next < listing.names.size()) {
    const std::wstring& name = listing.names[listing.next++];
    if (name == L"." || name == L".." || Find(listing.folder + L"\\" + name)) {
      FillEntry(listing, name, entry);
      ++listing.yielded;
      return true;
    }
  }
  return false;
}

const std::map<DWORD, std::wstring>& Texts() {
  static const std::map<DWORD, std::wstring> texts = {
      {ERROR_SUCCESS, L"The operation succeeded."},
      {ERROR_FILE_NOT_FOUND, L"The file was not found."},
      {ERROR_PATH_NOT_FOUND, L"The path was not found."},
      {ERROR_ACCESS_DENIED, L"Access is denied."},
      {ERROR_NO_MORE_FILES, L"There are no more files."},
      {ERROR_SHARING_VIOLATION, L"The file is in use by another process."},
      {ERROR_FILE_EXISTS, L"The file already exists."},
      {ERROR_DISK_FULL, L"The disk is full."},
      {ERROR_INVALID_NAME, L"The name is not valid on the device."},
      {ERROR_DIR_NOT_EMPTY, L"The folder is not empty."},
      {ERROR_ALREADY_EXISTS, L"The name already exists."},
      {ERROR_BAD_EXE_FORMAT, L"The file is not a valid program."},
      {ERROR_FILENAME_EXCED_RANGE, L"The path is too long."},
      {ERROR_FILE_TOO_LARGE, L"The file is too large for the file system."},
      {ERROR_DIRECTORY, L"The name is not a folder."},
  };
  return texts;
}

}  // namespace

// ---- Control API ---------------------------------------------------------

void Reset() {
  // Made whole before anything is let go, so that memory running short
  // leaves the device as it was.
  State fresh;
  MakeRoot(&fresh);
  std::swap(S(), fresh);
  for (ListingState* listing : fresh.listings) delete listing;
  for (void* text : fresh.texts) delete[] static_cast<WCHAR*>(text);
}

void SetListing(Listing style) { S().listing = style; }

void SetRules(const Rules& rules) {
  S().rules = rules;
  S().freeBytes = rules.freeBytes;
}

const Rules& CurrentRules() { return S().rules; }

void AddFolder(const std::wstring& path, DWORD extraAttributes) {
  const std::wstring key = Place(path);
  MakeParents(key);
  Node& node = Put(key);
  node.folder = true;
  node.attributes = extraAttributes;
}

void AddFileOfSize(const std::wstring& path, uint64_t size, const std::string& head,
                   DWORD attributes) {
  const std::wstring key = Place(path);
  MakeParents(key);
  Node& node = Put(key);
  node = Node();
  node.attributes = attributes;
  node.content = head;
  node.size = size;
}

void AddFile(const std::wstring& path, const std::string& content, DWORD attributes) {
  AddFileOfSize(path, content.size(), content, attributes);
}

bool Exists(const std::wstring& path) { return Find(path) != nullptr; }
bool IsFolder(const std::wstring& path) { return HasFolder(path); }

std::string Content(const std::wstring& path) {
  Node* node = Find(path);
  return node && !node->folder ? node->content : std::string();
}

uint64_t SizeOf(const std::wstring& path) {
  Node* node = Find(path);
  return node && !node->folder ? node->size : 0;
}

DWORD AttributesOf(const std::wstring& path) {
  const Node* node = Find(path);
  if (!node) return INVALID_FILE_ATTRIBUTES;
  if (node->folder) return FILE_ATTRIBUTE_DIRECTORY | node->attributes;
  return node->attributes ? node->attributes : FILE_ATTRIBUTE_NORMAL;
}

std::wstring CopiedFrom(const std::wstring& path) {
  Node* node = Find(path);
  return node ? node->copiedFrom : std::wstring();
}

std::vector<std::wstring> Paths() {
  std::vector<std::wstring> paths;
  for (const auto& item : S().tree) {
    if (!item.first.empty()) paths.push_back(item.first);
  }
  return paths;
}

uint64_t FreeBytes() { return S().freeBytes; }

DWORD PathRefusal(const std::wstring& path) {
  // Win32 on the device has no long paths: a path and its terminator fit
  // MAX_PATH (260) UTF-16 units, or the call fails before it looks.
  return host::DeviceLength(path) >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS;
}

DWORD NameRefusal(const std::wstring& name, const Rules& rules) {
  // The device's file systems (FAT and the object store alike) reserve
  // \ / : * ? " < > | and the control characters 1 - 31 in a name, as
  // Win32 documents for every Windows file system.
  for (const wchar_t c : name) {
    if ((c > 0 && c < 0x20) || wcschr(L"\\/:*?\"<>|", c) != nullptr) return ERROR_INVALID_NAME;
  }
  // Win32 documents that a name should not end in a dot or a space; desktop
  // Windows strips them, the device refuses the name (a rule one can turn
  // off: not every device's driver refuses it).
  if (rules.trailingDotOrSpace && !name.empty() && name != L"." && name != L".." &&
      (name.back() == L'.' || name.back() == L' ')) {
    return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

bool SameName(const std::wstring& left, const std::wstring& right) {
  return left.size() == right.size() && FoldedPath(left) == FoldedPath(right);
}

void RunApplication(const Application& application) {
  S().appRunning = true;
  S().app = application;
  S().releaseAt = application.holdUntil;
}

uint64_t CloseReceivedAt() { return S().closeReceivedAt; }

void RequireProgramSignature(const std::string& signature) {
  S().programSignature = signature;
}

std::wstring SystemText(DWORD code) {
  if (Ask().DropsText(code)) return L"";
  auto it = Texts().find(code);
  return it == Texts().end() ? L"" : it->second;
}

void SetInterposer(Interposer* interposer) { S().interposer = interposer; }

uint64_t Now() { return S().now; }
const std::vector<Call>& Calls() { return S().calls; }

std::vector<Call> CallsOf(const std::string& function) {
  std::vector<Call> selected;
  for (const Call& call : S().calls) {
    if (call.function == function) selected.push_back(call);
  }
  return selected;
}

const std::vector<MessageBox>& MessageBoxes() { return S().boxes; }
const std::vector<Launch>& Launches() { return S().launches; }

std::vector<std::wstring> MutexesHeld() {
  std::vector<std::wstring> names;
  for (const auto& handle : S().mutexHandles) names.push_back(handle.second);
  std::sort(names.begin(), names.end());
  return names;
}
const std::vector<SystemTextLookup>& SystemTextLookups() { return S().lookups; }
int OpenListings() { return static_cast<int>(S().listings.size()); }
int OpenStreams() { return S().openStreams; }
int UnreleasedTexts() { return static_cast<int>(S().texts.size()); }
int ReleasedTexts() { return S().releasedTexts; }
int BadReleases() { return S().badReleases; }

}  // namespace model

// ---- The platform operations ---------------------------------------------

using namespace model;

void SetLastError(DWORD code) { S().lastError = code; }
DWORD GetLastError(void) { return S().lastError; }

DWORD GetFileAttributesW(LPCWSTR path) {
  Record("GetFileAttributesW", Text(path));
  if (!CheckPath(Text(path))) return INVALID_FILE_ATTRIBUTES;
  const Node* node = Find(Text(path));
  if (!node) {
    S().lastError = HasFolder(ParentOf(Normalize(Text(path)))) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(Text(path));
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  Record("CopyFileW", Text(existing) + L" -> " + Text(replacement));
  DWORD code = 0;
  if (Ask().FailCopy(Normalize(Text(existing)), &code)) return Fail(code);
  if (!CheckPath(Text(existing)) || !CheckPath(Text(replacement))) return FALSE;
  const Node* source = Find(Text(existing));
  if (!source) return Fail(ERROR_FILE_NOT_FOUND);
  if (source->folder) return Fail(ERROR_ACCESS_DENIED);
  if (InUse(Text(existing), true)) return Fail(ERROR_SHARING_VIOLATION);
  if (!HasFolder(ParentOf(Normalize(Text(replacement))))) return Fail(ERROR_PATH_NOT_FOUND);
  const std::wstring key = Place(Text(replacement));
  uint64_t freed = 0;
  if (Node* target = Find(key)) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (target->folder || (target->attributes & FILE_ATTRIBUTE_READONLY)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (InUse(key)) return Fail(ERROR_SHARING_VIOLATION);
    freed = target->size;
  }
  // FAT, the file system of the device's storage, holds no file of 4 GiB
  // or more (a rule one can turn off for storage formatted otherwise).
  if (S().rules.fatFileSize && source->size > kFatLargestFile) {
    return Fail(ERROR_FILE_TOO_LARGE);
  }
  // The copy is written whole before the file it replaces lets go of its
  // space, so it needs its full size free, whatever it replaces. Folders
  // and the file system's own blocks are not counted.
  if (S().freeBytes != kUnlimited) {
    if (source->size > S().freeBytes) return Fail(ERROR_DISK_FULL);
    S().freeBytes = S().freeBytes - source->size + freed;
  }
  Node copy = *source;
  copy.copiedFrom = Normalize(Text(existing));
  Put(key) = copy;
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, void* /*securityAttributes*/) {
  Record("CreateDirectoryW", Text(path));
  BOOL result = FALSE;
  DWORD code = 0;
  if (Ask().AnswerCreate(Text(path), &result, &code)) {
    if (!result) return Fail(code);
    return TRUE;
  }
  if (!CheckPath(Text(path))) return FALSE;
  if (Find(Text(path))) return Fail(ERROR_ALREADY_EXISTS);
  if (!HasFolder(ParentOf(Normalize(Text(path))))) return Fail(ERROR_PATH_NOT_FOUND);
  Put(Place(Text(path))).folder = true;
  return TRUE;  // the last error is left as it was, as on the device
}

BOOL DeleteFileW(LPCWSTR path) {
  Record("DeleteFileW", Text(path));
  DWORD code = 0;
  if (Ask().FailDelete(Normalize(Text(path)), &code)) return Fail(code);
  if (!CheckPath(Text(path))) return FALSE;
  Node* node = Find(Text(path));
  if (!node) return Fail(ERROR_FILE_NOT_FOUND);
  if (node->folder || (node->attributes & FILE_ATTRIBUTE_READONLY)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (InUse(Text(path))) return Fail(ERROR_SHARING_VIOLATION);
  if (S().freeBytes != kUnlimited) S().freeBytes += node->size;
  bool found = false;
  Erase(KeyOf(Text(path), &found));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  Record("RemoveDirectoryW", Text(path));
  DWORD code = 0;
  if (Ask().FailRemove(Normalize(Text(path)), &code)) return Fail(code);
  if (!CheckPath(Text(path))) return FALSE;
  bool found = false;
  const std::wstring key = KeyOf(Text(path), &found);
  if (!found || key.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (!S().tree[key].folder) return Fail(ERROR_DIRECTORY);
  if (!ChildrenOf(key).empty()) return Fail(ERROR_DIR_NOT_EMPTY);
  Erase(key);
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW entry) {
  Record("FindFirstFileW", Text(pattern));
  std::wstring folder = Text(pattern);
  const std::wstring suffix = L"\\*.*";
  if (folder.size() < suffix.size() ||
      folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) != 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  folder = Normalize(folder.substr(0, folder.size() - suffix.size()));
  DWORD code = 0;
  if (Ask().FailFindFirst(folder, &code)) {
    Fail(code);
    return INVALID_HANDLE_VALUE;
  }
  if (!CheckPath(Text(pattern), false)) return INVALID_HANDLE_VALUE;
  bool found = false;
  const std::wstring key = KeyOf(folder, &found);
  if (!found || !S().tree[key].folder) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::unique_ptr<ListingState> listing(new ListingState);
  // The listing goes on under the folder's name as the program gave it,
  // which the entries' paths are found by.
  listing->folder = folder;
  if (S().listing == Listing::Desktop) listing->names = {L".", L".."};
  for (const std::wstring& name : ChildrenOf(key)) listing->names.push_back(name);
  if (!NextEntry(*listing, entry)) {
    Fail(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  S().listings.insert(listing.get());
  return listing.release();
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW entry) {
  ListingState* listing = static_cast<ListingState*>(handle);
  if (!S().listings.count(listing)) return Fail(ERROR_INVALID_HANDLE);
  Record("FindNextFileW", listing->folder);
  DWORD code = 0;
  if (Ask().FailFindNext(listing->folder, listing->yielded, &code)) return Fail(code);
  if (!NextEntry(*listing, entry)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  ListingState* listing = static_cast<ListingState*>(handle);
  if (!S().listings.erase(listing)) return Fail(ERROR_INVALID_HANDLE);
  const std::unique_ptr<ListingState> closed(listing);
  Record("FindClose", closed->folder);
  return TRUE;
}

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) {
  Record("_wfopen", Text(path) + L" " + Text(mode));
  if (Text(mode) != L"ab") {
    Fail(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  if (!CheckPath(Text(path))) return NULL;
  if (InUse(Text(path))) {
    Fail(ERROR_SHARING_VIOLATION);
    return NULL;
  }
  Node* node = Find(Text(path));
  if (node && (node->folder || (node->attributes & FILE_ATTRIBUTE_READONLY))) {
    Fail(ERROR_ACCESS_DENIED);
    return NULL;
  }
  if (!node) {
    if (!HasFolder(ParentOf(Normalize(Text(path))))) {
      Fail(ERROR_PATH_NOT_FOUND);
      return NULL;
    }
    Put(Place(Text(path))) = Node();
  }
  cookie_io_functions_t functions = {};
  functions.close = CloseStream;
  FILE* stream = fopencookie(nullptr, "a", functions);
  if (stream) ++S().openStreams;
  return stream;
}

void Sleep(DWORD milliseconds) {
  Record("Sleep", std::to_wstring(milliseconds));
  S().now += milliseconds;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                     DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  Record("FormatMessageW", std::to_wstring(messageId));
  S().lookups.push_back(SystemTextLookup{flags, source != nullptr, messageId,
                                         languageId, size, arguments != nullptr});
  const std::wstring text = SystemText(messageId);
  if (text.empty()) return Fail(ERROR_MR_MID_NOT_FOUND);
  const DWORD length = static_cast<DWORD>(text.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    const DWORD capacity = std::max(length + 1, size);
    std::unique_ptr<WCHAR[]> made(new WCHAR[capacity]);
    wmemcpy(made.get(), text.c_str(), length + 1);
    S().texts.insert(made.get());
    WCHAR* allocated = made.release();
    *reinterpret_cast<LPWSTR*>(buffer) = allocated;
    return length;
  }
  if (length + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  wmemcpy(buffer, text.c_str(), length + 1);
  return length;
}

HLOCAL LocalFree(HLOCAL memory) {
  Record("LocalFree", memory ? L"buffer" : L"none");
  if (!memory) return NULL;
  if (!S().texts.erase(memory)) {
    ++S().badReleases;
    return memory;
  }
  delete[] static_cast<WCHAR*>(memory);
  ++S().releasedTexts;
  return NULL;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  Record("FindWindowW", (className ? L"class " + Text(className) + L" " : L"") +
                            Text(windowName));
  if (!ApplicationAlive() || !S().app.hasWindow || className != nullptr ||
      Text(windowName) != S().app.windowTitle) {
    return NULL;
  }
  return reinterpret_cast<HWND>(kWindowHandle);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Record("PostMessageW", std::to_wstring(message) + L" " +
                             std::to_wstring(wParam) + L" " +
                             std::to_wstring(lParam));
  if (reinterpret_cast<uintptr_t>(window) != kWindowHandle || !ApplicationAlive()) {
    return Fail(1400);  // no such window
  }
  if (message == WM_CLOSE) {
    if (S().closeReceivedAt == kForever) S().closeReceivedAt = S().now;
    if (S().app.exitAfterClose != kForever) {
      S().releaseAt = std::min(S().releaseAt, S().now + S().app.exitAfterClose);
    }
  }
  return TRUE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  Record("MessageBoxW", Text(caption) + L": " + Text(text));
  S().boxes.push_back(MessageBox{S().now, "MessageBoxW", owner != nullptr,
                                 text == nullptr, Text(text), Text(caption),
                                 type, 0});
  return 1;  // OK
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT helpContext) {
  Record("AfxMessageBox", Text(text));
  S().boxes.push_back(MessageBox{S().now, "AfxMessageBox", false,
                                 text == nullptr, Text(text), L"", type,
                                 helpContext});
  return 1;
}

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  Record("ShellExecuteExW", Text(info->lpFile));
  S().launches.push_back(Launch{info->cbSize, info->fMask, info->hwnd != nullptr,
                                Text(info->lpVerb), Text(info->lpFile),
                                info->lpParameters != nullptr,
                                Text(info->lpDirectory), info->nShow, false});
  DWORD code = 0;
  if (Ask().FailLaunch(&code)) return Fail(code);
  if (!CheckPath(Text(info->lpFile))) return FALSE;
  const Node* file = Find(Text(info->lpFile));
  if (!file) return Fail(ERROR_FILE_NOT_FOUND);
  if (file->folder) return Fail(ERROR_ACCESS_DENIED);
  const std::string& signature = S().programSignature;
  if (file->content.compare(0, signature.size(), signature) != 0) {
    return Fail(ERROR_BAD_EXE_FORMAT);
  }
  S().launches.back().started = true;
  return TRUE;
}

// A named mutex, as the device's kernel gives it: a new handle every time,
// with ERROR_ALREADY_EXISTS as last error when the name was there already
// (held by another process, or by another handle of this one).
HANDLE CreateMutexW(void* /*securityAttributes*/, BOOL /*initialOwner*/, LPCWSTR name) {
  Record("CreateMutexW", Text(name));
  DWORD code = 0;
  if (Ask().FailMutex(Text(name), &code)) {
    Fail(code);
    return NULL;
  }
  bool existed = Ask().MutexHeldElsewhere(Text(name));
  for (const auto& handle : S().mutexHandles) {
    if (handle.second == Text(name)) existed = true;
  }
  const uintptr_t handle = S().nextMutexHandle++;
  S().mutexHandles[handle] = Text(name);
  S().lastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE handle) {
  Record("CloseHandle", L"");
  if (S().mutexHandles.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}
