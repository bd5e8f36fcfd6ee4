// The stand-in for Corvantix in the Wine suite: a GUI program whose top-level
// window is titled "Corvantix", with a message loop, that ends when its
// window is closed. While it runs, Wine holds its executable, as the device
// holds a running program's.
//
// On start it appends to sample_app.log, next to its executable, the line
//   start version=<SAMPLE_VERSION> pid=<id> folder=<working folder>
// and on its way out
//   exit version=<SAMPLE_VERSION> pid=<id> reason=<close|timer>
// A close it ignores is logged as "ignored-close version=<v> pid=<id>".
//
// Options (none when the bootstrapper starts it):
//   --ignore-close      stay when the window is asked to close
//   --exit-after <ms>   close the window by itself after that time
//   --hold <path>       keep that file open, shared with no one, while running
//   --title <text>      window title instead of "Corvantix"
#include "tests/wine/text_out.h"

#include <shellapi.h>

#include <string>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION names the version this build of the sample reports"
#endif

namespace {

const UINT_PTR kExitTimer = 1;

bool g_ignore_close = false;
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
      if (g_ignore_close) {
        Log(L"ignored-close");
        return 0;
      }
      Log(L"exit", L"reason=close");
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      if (wparam == kExitTimer) {
        KillTimer(window, kExitTimer);
        Log(L"exit", L"reason=timer");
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

// The folder of this program's executable, without a trailing separator.
std::wstring ExecutableFolder() {
  WCHAR path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring folder(path, length);
  const size_t cut = folder.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring(L".") : folder.substr(0, cut);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
  g_log = ExecutableFolder() + L"\\sample_app.log";

  std::wstring title = L"Corvantix";
  UINT exit_after_ms = 0;
  HANDLE held = INVALID_HANDLE_VALUE;

  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; args != nullptr && i < count; ++i) {
    const std::wstring arg = args[i];
    const bool has_value = i + 1 < count;
    if (arg == L"--ignore-close") {
      g_ignore_close = true;
    } else if (arg == L"--exit-after" && has_value) {
      exit_after_ms = static_cast<UINT>(wcstoul(args[++i], nullptr, 10));
    } else if (arg == L"--title" && has_value) {
      title = args[++i];
    } else if (arg == L"--hold" && has_value) {
      held = CreateFileW(args[++i], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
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

  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"CorvantixSample";
  RegisterClassW(&window_class);
  HWND window = CreateWindowW(window_class.lpszClassName, title.c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              320, 200, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 3;
  ShowWindow(window, show);
  if (exit_after_ms != 0) SetTimer(window, kExitTimer, exit_after_ms, nullptr);

  // Only now, with the window up, is the program ready to be asked to close.
  WCHAR folder[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
  Log(L"start", L"folder=" + std::wstring(folder, length));

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
