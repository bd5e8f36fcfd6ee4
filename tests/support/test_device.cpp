// The test device's implementation: every system operation of
// platform/platform.h over an in-memory tree, plus the framework's message
// box (so that the record tells the two kinds of box apart).
#include "tests/support/test_device.h"

#include <algorithm>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace test_device {
namespace {

struct Node {
  bool folder = false;
  DWORD attributes = 0;
  std::string content;
};

struct CopyFault {
  std::wstring source;
  int remaining;
  DWORD code;
};
struct PathFault {
  std::wstring path;
  DWORD code;
};
struct ScriptedAnswer {
  FaultId id;
  BOOL result;
  DWORD code;
};
struct HeldFile {
  std::wstring path;
  uint64_t until;
  Sharing sharing;
};
struct FindNextFault {
  std::wstring folder;
  int yielded;
  DWORD code;
};

struct ListingState {
  std::wstring folder;
  std::vector<std::wstring> names;
  size_t next = 0;
  int yielded = 0;
};

const uintptr_t kWindowHandle = 0x7000;

struct State {
  std::map<std::wstring, Node> tree;  // key: normalized path; "" is the root
  Listing listing = Listing::Device;
  uint64_t now = 0;
  DWORD lastError = 0;

  bool appRunning = false;
  Application app;
  uint64_t releaseAt = kForever;
  uint64_t closeReceivedAt = kForever;

  std::vector<int> fired;
  std::vector<std::pair<FaultId, CopyFault>> copyFaults;
  std::vector<std::pair<FaultId, PathFault>> deleteFaults;
  std::vector<std::pair<FaultId, PathFault>> removeFaults;
  std::map<std::wstring, std::deque<ScriptedAnswer>> createAnswers;
  std::vector<std::pair<FaultId, PathFault>> findFirstFaults;
  std::vector<std::pair<FaultId, FindNextFault>> findNextFaults;
  std::vector<std::pair<FaultId, HeldFile>> heldFiles;
  std::string programSignature;
  FaultId launchFault = -1;
  DWORD launchCode = 0;
  // Mutexes that other processes hold, by name, and the fault of each.
  std::map<std::wstring, FaultId> mutexesElsewhere;
  FaultId mutexFault = -1;
  DWORD mutexCode = 0;
  // The program's handles to mutexes: each handle's name.
  std::map<uintptr_t, std::wstring> mutexHandles;
  uintptr_t nextMutexHandle = 0x1000;
  std::set<DWORD> droppedTexts;

  std::vector<Call> calls;
  std::vector<MessageBox> boxes;
  std::vector<Launch> launches;
  std::vector<SystemTextLookup> lookups;

  std::set<ListingState*> listings;
  int openStreams = 0;
  std::set<void*> texts;
  int releasedTexts = 0;
  int badReleases = 0;
};

State& S() {
  static State* state = new State;
  return *state;
}

FaultId NewFault() {
  S().fired.push_back(0);
  return static_cast<FaultId>(S().fired.size() - 1);
}

void Fire(FaultId id) { ++S().fired[static_cast<size_t>(id)]; }

void Record(const char* function, const std::wstring& argument) {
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

Node* Find(const std::wstring& path) {
  auto it = S().tree.find(Normalize(path));
  return it == S().tree.end() ? nullptr : &it->second;
}

bool HasFolder(const std::wstring& key) {
  Node* node = Find(key);
  return node && node->folder;
}

std::vector<std::wstring> ChildrenOf(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (const auto& item : S().tree) {
    if (!item.first.empty() && ParentOf(item.first) == folder) {
      names.push_back(NameOf(item.first));
    }
  }
  return names;
}

bool ApplicationAlive() { return S().appRunning && S().now < S().releaseAt; }

// Whether the application, or another program that holds it (firing that
// fault), has the file in use now; for reading, only a program that shares
// it with no one.
bool InUse(const std::wstring& path, bool reading = false) {
  if (!reading && ApplicationAlive() && Normalize(path) == Normalize(S().app.executable)) {
    return true;
  }
  for (const auto& held : S().heldFiles) {
    if (reading && held.second.sharing != Sharing::kNone) continue;
    if (held.second.path == Normalize(path) && S().now < held.second.until) {
      Fire(held.first);
      return true;
    }
  }
  return false;
}

BOOL Fail(DWORD code) {
  S().lastError = code;
  return FALSE;
}

// True, with the fault's code as last error, when a fault of faults is set
// for path.
bool FirePathFault(const std::vector<std::pair<FaultId, PathFault>>& faults,
                   LPCWSTR path) {
  for (const auto& fault : faults) {
    if (fault.second.path == Normalize(path)) {
      Fire(fault.first);
      Fail(fault.second.code);
      return true;
    }
  }
  return false;
}

void MakeParents(const std::wstring& key) {
  for (std::wstring parent = ParentOf(key); !parent.empty();
       parent = ParentOf(parent)) {
    Node& node = S().tree[parent];
    node.folder = true;
  }
}

int CloseStream(void*) {
  Record("fclose", L"");
  --S().openStreams;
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
                     : (node->attributes ? node->attributes
                                         : FILE_ATTRIBUTE_NORMAL);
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
      {ERROR_DIR_NOT_EMPTY, L"The folder is not empty."},
      {ERROR_ALREADY_EXISTS, L"The name already exists."},
      {ERROR_BAD_EXE_FORMAT, L"The file is not a valid program."},
      {ERROR_DIRECTORY, L"The name is not a folder."},
  };
  return texts;
}

}  // namespace

// ---- Control API ---------------------------------------------------------

void Reset() {
  for (ListingState* listing : S().listings) delete listing;
  for (void* text : S().texts) delete[] static_cast<WCHAR*>(text);
  S() = State();
  S().tree[L""].folder = true;
}

void SetListing(Listing style) { S().listing = style; }

void AddFolder(const std::wstring& path, DWORD extraAttributes) {
  const std::wstring key = Normalize(path);
  MakeParents(key);
  Node& node = S().tree[key];
  node.folder = true;
  node.attributes = extraAttributes;
}

void AddFile(const std::wstring& path, const std::string& content,
             DWORD attributes) {
  const std::wstring key = Normalize(path);
  MakeParents(key);
  Node& node = S().tree[key];
  node.folder = false;
  node.attributes = attributes;
  node.content = content;
}

bool Exists(const std::wstring& path) { return Find(path) != nullptr; }
bool IsFolder(const std::wstring& path) { return HasFolder(path); }

std::string Content(const std::wstring& path) {
  Node* node = Find(path);
  return node && !node->folder ? node->content : std::string();
}

std::vector<std::wstring> Paths() {
  std::vector<std::wstring> paths;
  for (const auto& item : S().tree) {
    if (!item.first.empty()) paths.push_back(item.first);
  }
  return paths;
}

void RunApplication(const Application& application) {
  S().appRunning = true;
  S().app = application;
  S().releaseAt = application.holdUntil;
}

uint64_t CloseReceivedAt() { return S().closeReceivedAt; }

FaultId FailCopy(const std::wstring& source, int times, DWORD code) {
  const FaultId id = NewFault();
  S().copyFaults.push_back({id, CopyFault{Normalize(source), times, code}});
  return id;
}

FaultId FailDelete(const std::wstring& path, DWORD code) {
  const FaultId id = NewFault();
  S().deleteFaults.push_back({id, PathFault{Normalize(path), code}});
  return id;
}

FaultId FailRemove(const std::wstring& path, DWORD code) {
  const FaultId id = NewFault();
  S().removeFaults.push_back({id, PathFault{Normalize(path), code}});
  return id;
}

FaultId ScriptCreateDirectory(const std::wstring& path, BOOL result,
                              DWORD code) {
  const FaultId id = NewFault();
  S().createAnswers[path].push_back(ScriptedAnswer{id, result, code});
  return id;
}

FaultId FailFindFirst(const std::wstring& folder, DWORD code) {
  const FaultId id = NewFault();
  S().findFirstFaults.push_back({id, PathFault{Normalize(folder), code}});
  return id;
}

FaultId FailFindNext(const std::wstring& folder, int yielded, DWORD code) {
  const FaultId id = NewFault();
  S().findNextFaults.push_back({id, FindNextFault{Normalize(folder), yielded, code}});
  return id;
}

FaultId FailLaunch(DWORD code) {
  S().launchFault = NewFault();
  S().launchCode = code;
  return S().launchFault;
}

FaultId HoldMutexElsewhere(const std::wstring& name) {
  const FaultId id = NewFault();
  S().mutexesElsewhere[name] = id;
  return id;
}

FaultId FailMutex(DWORD code) {
  S().mutexFault = NewFault();
  S().mutexCode = code;
  return S().mutexFault;
}

std::vector<std::wstring> MutexesHeld() {
  std::vector<std::wstring> names;
  for (const auto& handle : S().mutexHandles) names.push_back(handle.second);
  std::sort(names.begin(), names.end());
  return names;
}

FaultId HoldFile(const std::wstring& path, uint64_t until, Sharing sharing) {
  const FaultId id = NewFault();
  S().heldFiles.push_back({id, HeldFile{Normalize(path), until, sharing}});
  return id;
}

void RequireProgramSignature(const std::string& signature) {
  S().programSignature = signature;
}

void DropSystemText(DWORD code) { S().droppedTexts.insert(code); }

int FaultsFired(FaultId fault) { return S().fired.at(static_cast<size_t>(fault)); }

std::wstring SystemText(DWORD code) {
  if (S().droppedTexts.count(code)) return L"";
  auto it = Texts().find(code);
  return it == Texts().end() ? L"" : it->second;
}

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
const std::vector<SystemTextLookup>& SystemTextLookups() { return S().lookups; }
int OpenListings() { return static_cast<int>(S().listings.size()); }
int OpenStreams() { return S().openStreams; }
int UnreleasedTexts() { return static_cast<int>(S().texts.size()); }
int ReleasedTexts() { return S().releasedTexts; }
int BadReleases() { return S().badReleases; }

}  // namespace test_device

// ---- The platform operations ---------------------------------------------

using namespace test_device;

void SetLastError(DWORD code) { S().lastError = code; }
DWORD GetLastError(void) { return S().lastError; }

DWORD GetFileAttributesW(LPCWSTR path) {
  Record("GetFileAttributesW", Text(path));
  const Node* node = Find(path);
  if (!node) {
    S().lastError = HasFolder(ParentOf(Normalize(path))) ? ERROR_FILE_NOT_FOUND
                                                         : ERROR_PATH_NOT_FOUND;
    return INVALID_FILE_ATTRIBUTES;
  }
  if (node->folder) return FILE_ATTRIBUTE_DIRECTORY | node->attributes;
  return node->attributes ? node->attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  Record("CopyFileW", Text(existing) + L" -> " + Text(replacement));
  for (auto& fault : S().copyFaults) {
    CopyFault& copy = fault.second;
    if (copy.source == Normalize(existing) && copy.remaining != 0) {
      if (copy.remaining > 0) --copy.remaining;
      Fire(fault.first);
      return Fail(copy.code);
    }
  }
  const Node* source = Find(existing);
  if (!source) return Fail(ERROR_FILE_NOT_FOUND);
  if (source->folder) return Fail(ERROR_ACCESS_DENIED);
  if (InUse(existing, true)) return Fail(ERROR_SHARING_VIOLATION);
  const std::wstring key = Normalize(replacement);
  if (!HasFolder(ParentOf(key))) return Fail(ERROR_PATH_NOT_FOUND);
  if (Node* target = Find(key)) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (target->folder || (target->attributes & FILE_ATTRIBUTE_READONLY)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (InUse(key)) return Fail(ERROR_SHARING_VIOLATION);
  }
  const Node copy = *source;
  S().tree[key] = copy;
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, void* /*securityAttributes*/) {
  Record("CreateDirectoryW", Text(path));
  auto scripted = S().createAnswers.find(Text(path));
  if (scripted != S().createAnswers.end() && !scripted->second.empty()) {
    const ScriptedAnswer answer = scripted->second.front();
    scripted->second.pop_front();
    Fire(answer.id);
    if (!answer.result) return Fail(answer.code);
    return TRUE;
  }
  const std::wstring key = Normalize(path);
  if (S().tree.count(key)) return Fail(ERROR_ALREADY_EXISTS);
  if (!HasFolder(ParentOf(key))) return Fail(ERROR_PATH_NOT_FOUND);
  S().tree[key].folder = true;
  return TRUE;  // the last error is left as it was, as on the device
}

BOOL DeleteFileW(LPCWSTR path) {
  Record("DeleteFileW", Text(path));
  if (FirePathFault(S().deleteFaults, path)) return FALSE;
  Node* node = Find(path);
  if (!node) return Fail(ERROR_FILE_NOT_FOUND);
  if (node->folder || (node->attributes & FILE_ATTRIBUTE_READONLY)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (InUse(path)) return Fail(ERROR_SHARING_VIOLATION);
  S().tree.erase(Normalize(path));
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  Record("RemoveDirectoryW", Text(path));
  if (FirePathFault(S().removeFaults, path)) return FALSE;
  const std::wstring key = Normalize(path);
  Node* node = Find(key);
  if (!node || key.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (!node->folder) return Fail(ERROR_DIRECTORY);
  if (!ChildrenOf(key).empty()) return Fail(ERROR_DIR_NOT_EMPTY);
  S().tree.erase(key);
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
  if (FirePathFault(S().findFirstFaults, folder.c_str())) return INVALID_HANDLE_VALUE;
  if (!HasFolder(folder)) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::unique_ptr<ListingState> listing(new ListingState);
  listing->folder = folder;
  if (S().listing == Listing::Desktop) listing->names = {L".", L".."};
  for (const std::wstring& name : ChildrenOf(folder)) listing->names.push_back(name);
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
  for (auto& fault : S().findNextFaults) {
    if (fault.second.folder == listing->folder &&
        listing->yielded >= fault.second.yielded) {
      Fire(fault.first);
      return Fail(fault.second.code);
    }
  }
  if (!NextEntry(*listing, entry)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  ListingState* listing = static_cast<ListingState*>(handle);
  if (!S().listings.erase(listing)) return Fail(ERROR_INVALID_HANDLE);
  Record("FindClose", listing->folder);
  delete listing;
  return TRUE;
}

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) {
  Record("_wfopen", Text(path) + L" " + Text(mode));
  if (Text(mode) != L"ab") {
    Fail(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  if (InUse(path)) {
    Fail(ERROR_SHARING_VIOLATION);
    return NULL;
  }
  const std::wstring key = Normalize(path);
  Node* node = Find(key);
  if (node && (node->folder || (node->attributes & FILE_ATTRIBUTE_READONLY))) {
    Fail(ERROR_ACCESS_DENIED);
    return NULL;
  }
  if (!node) {
    if (!HasFolder(ParentOf(key))) {
      Fail(ERROR_PATH_NOT_FOUND);
      return NULL;
    }
    S().tree[key] = Node();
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
    WCHAR* allocated = new WCHAR[capacity];
    wmemcpy(allocated, text.c_str(), length + 1);
    S().texts.insert(allocated);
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
  if (S().launchFault >= 0) {
    Fire(S().launchFault);
    return Fail(S().launchCode);
  }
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

HANDLE CreateMutexW(void* /*securityAttributes*/, BOOL /*initialOwner*/, LPCWSTR name) {
  Record("CreateMutexW", Text(name));
  if (S().mutexFault >= 0) {
    Fire(S().mutexFault);
    SetLastError(S().mutexCode);
    return NULL;
  }
  bool existed = false;
  const auto elsewhere = S().mutexesElsewhere.find(Text(name));
  if (elsewhere != S().mutexesElsewhere.end()) {
    Fire(elsewhere->second);
    existed = true;
  }
  for (const auto& handle : S().mutexHandles) {
    if (handle.second == Text(name)) existed = true;
  }
  const uintptr_t handle = S().nextMutexHandle++;
  S().mutexHandles[handle] = Text(name);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE handle) {
  Record("CloseHandle", L"");
  if (S().mutexHandles.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}
