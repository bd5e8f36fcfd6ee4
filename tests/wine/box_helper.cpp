// Reads and dismisses message boxes in the Wine suite, so that every box a
// program under test shows is seen in order and no run waits on a person.
//
//   box_helper <boxes-file> <stop-file>
//
// Watches the desktop for visible top-level dialogs (class "#32770"); for
// each one, once it is visible, appends the line
//   <caption><TAB><text>
// to boxes-file (texts on one line, see text_out.h), then presses OK and
// waits until the box is gone. Ends when stop-file exists and no box is
// left; exit code 0, or 1 when a box would not go away.
#include "tests/wine/text_out.h"

#include <string>
#include <vector>

namespace {

const DWORD kPollMs = 20;
const DWORD kDismissTimeoutMs = 5000;
// The message box's text control.
const int kMessageTextId = 0xFFFF;

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, &text[0], length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return text;
}

BOOL CALLBACK CollectDialog(HWND window, LPARAM found) {
  WCHAR class_name[16];
  if (GetClassNameW(window, class_name, 16) > 0 &&
      wcscmp(class_name, L"#32770") == 0 && IsWindowVisible(window)) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  return TRUE;
}

BOOL CALLBACK CollectStaticText(HWND child, LPARAM text) {
  WCHAR class_name[16];
  if (GetClassNameW(child, class_name, 16) > 0 &&
      _wcsicmp(class_name, L"Static") == 0) {
    const std::wstring piece = WindowText(child);
    if (!piece.empty()) *reinterpret_cast<std::wstring*>(text) += piece;
  }
  return TRUE;
}

// The box's message: its text control, else whatever static text it shows.
std::wstring MessageText(HWND box) {
  HWND control = GetDlgItem(box, kMessageTextId);
  if (control != nullptr) return WindowText(control);
  std::wstring text;
  EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
  return text;
}

// Presses the box's OK button and waits until the box has gone.
bool Dismiss(HWND box) {
  const DWORD start = GetTickCount();
  while (IsWindow(box)) {
    if (GetTickCount() - start > kDismissTimeoutMs) return false;
    HWND ok = GetDlgItem(box, IDOK);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(ok));
    Sleep(kPollMs * 5);
  }
  return true;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    WriteOut("usage: box_helper <boxes-file> <stop-file>\n");
    return 2;
  }
  const std::wstring boxes_file = argv[1];
  const std::wstring stop_file = argv[2];
  // Created at once, so that the suite sees the helper has started.
  if (!AppendToFile(boxes_file, std::string())) return 2;

  for (;;) {
    // The stop file is read before the scan, so that a box still up when
    // the stop file appears is read and dismissed before the helper ends.
    const bool stop = Exists(stop_file);
    std::vector<HWND> boxes;
    EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&boxes));
    if (boxes.empty()) {
      if (stop) return 0;
      Sleep(kPollMs);
      continue;
    }
    // One box at a time, the oldest (lowest in the z-order) first: a
    // program's boxes are modal, so normally only one is up.
    HWND box = boxes.back();
    AppendToFile(boxes_file, OneLine(WindowText(box)) + "\t" +
                                 OneLine(MessageText(box)) + "\n");
    if (!Dismiss(box)) return 1;
  }
}
