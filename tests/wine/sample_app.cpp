// The stand-in for Corvantix in the Wine suite: a GUI program whose top-level
// window is titled "Corvantix", with a message loop, that ends when its
// window is closed. While it runs, Wine holds its executable, as the device
// holds a running program's.
//
// On start it appends to its log (sample_app.log next to its executable,
// unless --log names another file) the line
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
//   --log <path>        the log file
//   --start-on <path>   count --exit-after from the moment that file
//                       appears (logged as "go version=<v> pid=<id>
//                       tick=<ms>"), not from the start
#include "tests/wine/text_out.h"

#include <shellapi.h>

#include <string>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION names the version this build of the sample reports"
#endif

namespace {

const UINT_PTR kExitTimer = 1;
const UINT_PTR kCloseTimer = 2;
const UINT_PTR kGoTimer = 3;
const UINT kGoPollMs = 10;

bool g_ignore_close = false;
UINT g_close_delay_ms = 0;
bool g_exits_by_itself = false;
UINT g_exit_after_ms = 0;
std::wstring g_go_file;
std::wstring g_log;
HWND g_window = nullptr;
// Timer ids as SetTimer returned them (0: not set).
UINT_PTR g_go_timer = 0;
UINT_PTR g_exit_timer = 0;
UINT_PTR g_close_timer = 0;

// Appends "<event> version=<v> pid=<id>[ <detail>]" to the log.
void Log(const std::wstring& event, const std::wstring& detail = L"") {
  std::wstring line = event + L" version=" + std::to_wstring(SAMPLE_VERSION) +
                      L" pid=" + std::to_wstring(GetCurrentProcessId());
  if (!detail.empty()) line += L" " + detail;
  AppendToFile(g_log, ToUtf8(line + L"\n"));
}

std::wstring Tick() { return L"tick=" + std::to_wstring(GetTickCount()); }

void Exit(const wchar_t* reason) {
  Log(L"exit", std::wstring(L"reason=") + reason);
  if (g_window != nullptr) {
    DestroyWindow(g_window);  // WM_DESTROY ends the loop
  } else {
    PostQuitMessage(0);
  }
}

UINT_PTR StartTimer(UINT_PTR id, UINT ms) { return SetTimer(g_window, id, ms, nullptr); }

void StopTimer(UINT_PTR* timer) {
  KillTimer(g_window, *timer);
  *timer = 0;
}

// Every timer of the program, window timers and thread timers alike.
void OnTimer(UINT_PTR timer) {
  if (timer == 0) return;
  if (timer == g_go_timer) {
    if (GetFileAttributesW(g_go_file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    StopTimer(&g_go_timer);
    Log(L"go", Tick());
    if (g_exits_by_itself) g_exit_timer = StartTimer(kExitTimer, g_exit_after_ms);
  } else if (timer == g_exit_timer) {
    StopTimer(&g_exit_timer);
    Exit(L"timer");
  } else if (timer == g_close_timer) {
    StopTimer(&g_close_timer);
    Exit(L"close");
  }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                            LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      Log(L"close", Tick());
      if (g_ignore_close) {
        Log(L"ignored-close");
      } else if (g_close_delay_ms != 0) {
        if (g_close_timer == 0) g_close_timer = StartTimer(kCloseTimer, g_close_delay_ms);
      } else {
        Exit(L"close");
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
  bool with_window = true;
  HANDLE held = INVALID_HANDLE_VALUE;
  std::wstring hold;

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
      g_exits_by_itself = true;
      g_exit_after_ms = static_cast<UINT>(wcstoul(args[++i], nullptr, 10));
    } else if (arg == L"--no-window") {
      with_window = false;
    } else if (arg == L"--title" && has_value) {
      title = args[++i];
    } else if (arg == L"--hold" && has_value) {
      hold = args[++i];
    } else if (arg == L"--log" && has_value) {
      g_log = args[++i];
    } else if (arg == L"--start-on" && has_value) {
      g_go_file = args[++i];
    } else {
      Log(L"bad-argument");
      return 2;
    }
  }
  LocalFree(args);

  if (!hold.empty()) {
    // Backup semantics let a folder be opened too.
    held = CreateFileW(hold.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      Log(L"failed-hold", L"error=" + std::to_wstring(GetLastError()));
      return 2;
    }
  }

  if (with_window) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"CorvantixSample";
    RegisterClassW(&window_class);
    g_window = CreateWindowW(window_class.lpszClassName, title.c_str(),
                             WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             320, 200, nullptr, nullptr, instance, nullptr);
    if (g_window == nullptr) return 3;
    ShowWindow(g_window, show);
  }
  // Without a window the timers are the thread's: SetTimer picks their ids.
  if (!g_go_file.empty()) {
    g_go_timer = StartTimer(kGoTimer, kGoPollMs);
  } else if (g_exits_by_itself) {
    g_exit_timer = StartTimer(kExitTimer, g_exit_after_ms);
  }

  // Only now, with the window up, is the program ready to be asked to close.
  WCHAR folder[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
  Log(L"start", L"file=" + executable + L" folder=" + std::wstring(folder, length));

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER) {
      OnTimer(message.wParam);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
