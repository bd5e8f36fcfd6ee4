// The stand-in for Corvantix in the Wine suite: a GUI program whose top-level
// window is titled "Corvantix", with a message loop, that ends when its
// window is closed. While it runs, Wine holds its executable, as the device
// holds a running program's.
//
// On start it appends to sample_app.log, next to its executable, the line
//   start version=<SAMPLE_VERSION> pid=<id> file=<executable> folder=<working folder>
// and on its way out
//   exit version=<SAMPLE_VERSION> pid=<id> reason=<close|timer>
// A close request is logged as "close version=<v> pid=<id> tick=<ms>" when it
// arrives (tick: GetTickCount), one it ignores then as "ignored-close
// version=<v> pid=<id>".
//
// Options (none when the bootstrapper starts it):
//   --ignore-close      stay when the window is asked to close
//   --close-delay <ms>  on the close request, stay that long before exiting
//   --exit-after <ms>   exit by itself after that time
//   --no-window         show no window: runs until --exit-after, or until
//                       it is ended
//   --hold <path>       keep that file or folder open, shared with no one,
//                       while running
//   --title <text>      window title instead of "Corvantix"
#include "tests/wine/text_out.h"

#include <shellapi.h>

#include <string>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION names the version this build of the sample reports"
#endif

namespace {

const UINT_PTR kExitTimer = 1;
const UINT_PTR kCloseTimer = 2;

bool g_ignore_close = false;
UINT g_close_delay_ms = 0;
std::wstring g_log;

// Appends "<event> version=<v> pid=<id>[ <detail>]" to the log.
void Log(const std::wstring& event, const std::wstring& detail = L"") {
  std::wstring line = event + L" version=" + std::to_wstring(SAMPLE_VERSION) +
                      L" pid=" + std::to_wstring(GetCurrentProcessId());
  if (!detail.empty()) line += L" " + detail;
  AppendToFile(g_log, ToUtf8(line + L"\n"));
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                            LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      Log(L"close", L"tick=" + std::to_wstring(GetTickCount()));
      if (g_ignore_close) {
        Log(L"ignored-close");
        return 0;
      }
      if (g_close_delay_ms != 0) {
        SetTimer(window, kCloseTimer, g_close_delay_ms, nullptr);
        return 0;
      }
      Log(L"exit", L"reason=close");
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      if (wparam == kExitTimer || wparam == kCloseTimer) {
        KillTimer(window, wparam);
        Log(L"exit", wparam == kExitTimer ? L"reason=timer" : L"reason=close");
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// This program's executable file.
std::wstring ExecutablePath() {
  WCHAR path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, length);
}

// The folder of a file, without a trailing separator.
std::wstring FolderOf(const std::wstring& file) {
  const size_t cut = file.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring(L".") : file.substr(0, cut);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
  const std::wstring executable = ExecutablePath();
  g_log = FolderOf(executable) + L"\\sample_app.log";

  std::wstring title = L"Corvantix";
  UINT exit_after_ms = 0;
  bool with_window = true;
  HANDLE held = INVALID_HANDLE_VALUE;

  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; args != nullptr && i < count; ++i) {
    const std::wstring arg = args[i];
    const bool has_value = i + 1 < count;
    if (arg == L"--ignore-close") {
      g_ignore_close = true;
    } else if (arg == L"--close-delay" && has_value) {
      g_close_delay_ms = static_cast<UINT>(wcstoul(args[++i], nullptr, 10));
    } else if (arg == L"--exit-after" && has_value) {
      exit_after_ms = static_cast<UINT>(wcstoul(args[++i], nullptr, 10));
    } else if (arg == L"--no-window") {
      with_window = false;
    } else if (arg == L"--title" && has_value) {
      title = args[++i];
    } else if (arg == L"--hold" && has_value) {
      // Backup semantics let a folder be opened too.
      held = CreateFileW(args[++i], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (held == INVALID_HANDLE_VALUE) {
        Log(L"failed-hold", L"error=" + std::to_wstring(GetLastError()));
        return 2;
      }
    } else {
      Log(L"bad-argument");
      return 2;
    }
  }
  LocalFree(args);

  HWND window = nullptr;
  if (with_window) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"CorvantixSample";
    RegisterClassW(&window_class);
    window = CreateWindowW(window_class.lpszClassName, title.c_str(),
                           WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           320, 200, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 3;
    ShowWindow(window, show);
  }
  // Without a window the timer is the thread's, and its message comes with
  // no window.
  if (exit_after_ms != 0) SetTimer(window, kExitTimer, exit_after_ms, nullptr);

  // Only now, with the window up, is the program ready to be asked to close.
  WCHAR folder[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
  Log(L"start", L"file=" + executable + L" folder=" + std::wstring(folder, length));

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == WM_TIMER) {
      Log(L"exit", L"reason=timer");
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
