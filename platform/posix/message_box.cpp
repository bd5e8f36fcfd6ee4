// Message boxes on standard error: one line "<caption>: <text>", line
// breaks shown as spaces and every other character that a terminal would
// act on, or that would reorder or break the line, shown escaped, so that
// no name in a caption can forge a line, hide one or retitle the terminal.
// Where standard input and standard error are both terminals the box waits
// for Enter, as a modal box waits for its OK, and its line ends with a
// prompt that says so; otherwise it returns at once. The notes (record.h) are lines of the same form, never waited on.
#include <errno.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <new>
#include <string>

#include "platform/posix/host.h"
#include "platform/posix/record.h"
#include "platform/posix/system_calls.h"

namespace host {

const char kNotePrefix[] = "bootstrap note: ";
const char kErrorPrefix[] = "bootstrap error: ";

// The marks, embeddings, overrides and isolates are the bidirectional
// controls.
bool ShownEscaped(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace host

namespace {

using host::ShownEscaped;

const int kIdOk = 1;

// What a box's line ends with on a terminal, before the wait for Enter.
const char kPrompt[] = "  [press Enter]";

// One line of text: CR LF, LF and CR each become one space; the characters
// above become "\x1B" (below U+0100) or "\u2028"; a character that cannot
// be written in UTF-8 becomes U+FFFD. A backslash stays as it is, as device
// paths are full of them.
std::string LineOf(const wchar_t* text) {
  std::wstring line;
  for (const wchar_t* at = text; at && *at; ++at) {
    const uint32_t c = static_cast<uint32_t>(*at);
    if (c == L'\r' && at[1] == L'\n') continue;
    if (c == L'\r' || c == L'\n') {
      line.push_back(L' ');
    } else if (ShownEscaped(c)) {
      wchar_t escaped[8];
      swprintf(escaped, 8, c < 0x100 ? L"\\x%02X" : L"\\u%04X", static_cast<unsigned>(c));
      line += escaped;
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      line.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      line.push_back(*at);
    }
  }
  std::string utf8;
  host::ToUtf8(line, &utf8);
  return utf8;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = host::RetryAfterSignal(
        [&] { return host::g_system.write(fd, data.data() + done, data.size() - done); });
    // Nowhere to report a failure; the box counts as shown.
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// True when standard error shows what is typed on standard input, a
// terminal: the Enter that ends the wait then also ends the prompt's line.
bool EnterIsEchoed() {
  struct termios settings;
  return isatty(STDERR_FILENO) && tcgetattr(STDIN_FILENO, &settings) == 0 &&
         (settings.c_lflag & ECHO) != 0 && (settings.c_lflag & ICANON) != 0;
}

}  // namespace

void host::WriteNote(const std::wstring& text) {
  WriteAll(STDERR_FILENO, kNotePrefix + LineOf(text.c_str()) + "\n");
}

void host::WriteError(const std::wstring& text) {
  WriteAll(STDERR_FILENO, kErrorPrefix + LineOf(text.c_str()) + "\n");
}

int MessageBoxW(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT /*type*/) {
  // No memory for the line: no box, as Win32 gives 0 for a box it could
  // not show.
  return host::WithoutAbort(0, [&] {
    host::record::BeforeBox(caption, text);
    // Someone sees the box and can answer it only where both are terminals:
    // with standard error sent to a file no one sees it to press Enter.
    const bool terminal = isatty(STDIN_FILENO) != 0 && isatty(STDERR_FILENO) != 0;
    const bool echoed = terminal && EnterIsEchoed();
    // The system's default caption, as for a box given none.
    const std::string line = LineOf(caption ? caption : L"Error") + ": " + LineOf(text) +
                             (terminal ? kPrompt : "") + (echoed ? "" : "\n");
    WriteAll(STDERR_FILENO, line);
    if (terminal) {
      char c = '\0';
      for (;;) {
        const ssize_t got =
            host::RetryAfterSignal([&] { return host::g_system.read(STDIN_FILENO, &c, 1); });
        if (got <= 0 || c == '\n') break;
      }
      // Ended without an Enter (the terminal hung up): the line still ends.
      if (echoed && c != '\n') WriteAll(STDERR_FILENO, "\n");
    }
    return kIdOk;
  });
}
