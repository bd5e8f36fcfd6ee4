// Message boxes on standard error: one line "<caption>: <text>", line
// breaks shown as spaces. On a terminal the box waits for Enter, as a modal
// box waits for its OK; otherwise it returns at once.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/posix/host.h"

namespace {

const int kIdOk = 1;

// One line of text: CR LF, LF and CR each become one space; a character
// that cannot be written in UTF-8 becomes U+FFFD.
std::string LineOf(const wchar_t* text) {
  std::wstring line;
  for (const wchar_t* at = text; at && *at; ++at) {
    if (*at == L'\r' && at[1] == L'\n') continue;
    line.push_back(*at == L'\r' || *at == L'\n' ? L' ' : *at);
  }
  std::string utf8;
  if (!host::ToUtf8(line, &utf8)) {
    for (wchar_t& c : line) {
      std::string one;
      if (!host::ToUtf8(std::wstring(1, c), &one)) c = 0xFFFD;
    }
    host::ToUtf8(line, &utf8);
  }
  return utf8;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = write(fd, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it; the box counts as shown
    }
    done += static_cast<size_t>(written);
  }
}

}  // namespace

int MessageBoxW(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT /*type*/) {
  // The system's default caption, as for a box given none.
  const std::string line =
      LineOf(caption ? caption : L"Error") + ": " + LineOf(text) + "\n";
  WriteAll(STDERR_FILENO, line);
  if (isatty(STDIN_FILENO)) {
    char c;
    for (;;) {
      const ssize_t got = read(STDIN_FILENO, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') break;
    }
  }
  return kIdOk;
}
