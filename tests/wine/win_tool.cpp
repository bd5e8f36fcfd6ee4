// Small Win32 jobs for the Wine suite, so that what the suite compares comes
// from the system at run time. Every result goes to standard output as one
// line (texts escaped, see text_out.h).
//
//   win_tool cwd                    the working folder
//   win_tool message <code>...      the system's text for each code, looked
//                                   up as the bootstrapper's folder removal
//                                   does (allocated buffer), one line each;
//                                   "<none>" without one
//   win_tool tree <folder>          every entry below the folder, depth
//                                   first, one line each: "<attributes in
//                                   hex><TAB><path relative to the folder>"
//   win_tool remove-error <folder>  tries to remove the folder; prints
//                                   "<code><TAB><text>" for the failure, as
//                                   "message" would, or "removed"
//   win_tool launch-error <file> <folder>
//                                   starts file with the shell as the
//                                   bootstrapper does (verb "open", no mask,
//                                   working folder); prints "started", or
//                                   "<code><TAB><text>" with the text that a
//                                   100-character lookup without flags other
//                                   than the system's writes, "<none>" when
//                                   it writes none
//   win_tool read-only <path>       sets the read-only attribute
//   win_tool show-boxes             shows three message boxes, one after
//                                   another: "first" with "one line",
//                                   "second" with two lines and a tab,
//                                   "third" with no text
//   win_tool close <title>          posts WM_CLOSE to the top-level window
//                                   with that title and waits for its process
//                                   to end; "closed", or exit code 1
//   win_tool end <title>            terminates the process of that window;
//                                   "ended", or exit code 1
//   win_tool end-pid <pid>          terminates the process with that id;
//                                   "ended", or exit code 1
//
// Exit code 0 when the job was done, 1 when it failed, 2 on bad usage.
#include "tests/wine/text_out.h"

#include <shellapi.h>

#include <stdio.h>

#include <string>

namespace {

const DWORD kWaitMs = 10000;
const DWORD kLaunchTextSize = 100;

std::wstring AllocatedSystemText(DWORD code) {
  LPWSTR text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 100,
                 nullptr);
  if (text == nullptr) return L"<none>";
  std::wstring copy = text;
  LocalFree(text);
  return copy;
}

std::string CodeLine(DWORD code, const std::wstring& text) {
  return std::to_string(code) + "\t" + OneLine(text) + "\n";
}

// The process owning the top-level window titled title, opened with access;
// null when there is no such window.
HANDLE WindowProcess(LPCWSTR title, DWORD access, HWND* window) {
  *window = FindWindowW(nullptr, title);
  if (*window == nullptr) return nullptr;
  DWORD id = 0;
  GetWindowThreadProcessId(*window, &id);
  return OpenProcess(access, FALSE, id);
}

// Waits for the process to end, reports it, and closes the handle.
int AwaitEnd(HANDLE process, const char* done) {
  const bool ended = WaitForSingleObject(process, kWaitMs) == WAIT_OBJECT_0;
  CloseHandle(process);
  WriteOut(ended ? std::string(done) + "\n" : std::string("still running\n"));
  return ended ? 0 : 1;
}

int Close(LPCWSTR title, bool terminate) {
  HWND window = nullptr;
  HANDLE process = WindowProcess(
      title, SYNCHRONIZE | (terminate ? PROCESS_TERMINATE : 0), &window);
  if (process == nullptr) {
    WriteOut("no such window\n");
    return 1;
  }
  if (terminate) {
    TerminateProcess(process, 9);
  } else {
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return AwaitEnd(process, terminate ? "ended" : "closed");
}

int EndProcess(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
  if (process == nullptr) {
    WriteOut("no such process\n");
    return 1;
  }
  TerminateProcess(process, 9);
  return AwaitEnd(process, "ended");
}

}  // namespace

// Lists folder's entries below prefix (a relative path, or empty) to out.
void ListTree(const std::wstring& folder, const std::wstring& prefix,
              std::string* out) {
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW((folder + L"\\*.*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = prefix.empty() ? name : prefix + L"\\" + name;
    char attributes[16];
    snprintf(attributes, sizeof attributes, "%lx",
             static_cast<unsigned long>(entry.dwFileAttributes));
    *out += std::string(attributes) + "\t" + OneLine(path) + "\n";
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListTree(folder + L"\\" + name, path, out);
    }
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
}

int wmain(int argc, wchar_t** argv) {
  const std::wstring job = argc > 1 ? argv[1] : L"";

  if (job == L"cwd" && argc == 2) {
    WCHAR folder[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
    WriteOut(OneLine(std::wstring(folder, length)) + "\n");
    return 0;
  }
  if (job == L"message" && argc >= 3) {
    std::string lines;
    for (int i = 2; i < argc; ++i) {
      lines += OneLine(AllocatedSystemText(wcstoul(argv[i], nullptr, 10))) + "\n";
    }
    WriteOut(lines);
    return 0;
  }
  if (job == L"tree" && argc == 3) {
    if (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) {
      WriteOut("failed: " + std::to_string(GetLastError()) + "\n");
      return 1;
    }
    std::string lines;
    ListTree(argv[2], L"", &lines);
    WriteOut(lines);
    return 0;
  }
  if (job == L"remove-error" && argc == 3) {
    if (RemoveDirectoryW(argv[2])) {
      WriteOut("removed\n");
      return 0;
    }
    const DWORD code = GetLastError();
    WriteOut(CodeLine(code, AllocatedSystemText(code)));
    return 0;
  }
  if (job == L"launch-error" && argc == 4) {
    SHELLEXECUTEINFOW launch = {};
    launch.cbSize = sizeof(launch);
    launch.fMask = 0;
    launch.lpVerb = L"open";
    launch.lpFile = argv[2];
    launch.lpDirectory = argv[3];
    launch.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&launch)) {
      WriteOut("started\n");
      return 0;
    }
    const DWORD code = GetLastError();
    WCHAR text[kLaunchTextSize] = {};
    const DWORD written = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                         code, 0, text, kLaunchTextSize, nullptr);
    WriteOut(CodeLine(code, written == 0 ? std::wstring(L"<none>")
                                         : std::wstring(text, written)));
    return 0;
  }
  if (job == L"read-only" && argc == 3) {
    const DWORD attributes = GetFileAttributesW(argv[2]);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !SetFileAttributesW(argv[2], attributes | FILE_ATTRIBUTE_READONLY)) {
      WriteOut("failed: " + std::to_string(GetLastError()) + "\n");
      return 1;
    }
    return 0;
  }
  if (job == L"show-boxes" && argc == 2) {
    MessageBoxW(nullptr, L"one line", L"first", MB_OK);
    MessageBoxW(nullptr, L"two\r\nlines\tand a tab", L"second", MB_OK);
    MessageBoxW(nullptr, L"", L"third", MB_OK);
    return 0;
  }
  if ((job == L"close" || job == L"end") && argc == 3) {
    return Close(argv[2], job == L"end");
  }
  if (job == L"end-pid" && argc == 3) {
    return EndProcess(wcstoul(argv[2], nullptr, 10));
  }
  WriteOut("usage: see win_tool.cpp\n");
  return 2;
}
