// Output of the Wine test programs: wide texts as UTF-8 lines, with carriage
// returns, line feeds and tabs written as \r, \n and \t so that a whole text
// stays on one line and compares byte for byte with another program's.
#ifndef BOOTSTRAP_TESTS_WINE_TEXT_OUT_H
#define BOOTSTRAP_TESTS_WINE_TEXT_OUT_H

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <string>

inline std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// The text on one line: control characters that would break it are escaped.
inline std::string OneLine(const std::wstring& text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    if (c == L'\r') {
      escaped += L"\\r";
    } else if (c == L'\n') {
      escaped += L"\\n";
    } else if (c == L'\t') {
      escaped += L"\\t";
    } else {
      escaped += c;
    }
  }
  return ToUtf8(escaped);
}

// Appends bytes to the file at path, creating it; other programs may read
// and append to it meanwhile. False when it cannot be written.
inline bool AppendToFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                            &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// Writes bytes to standard output as they are, without any translation.
inline void WriteOut(const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
            static_cast<DWORD>(bytes.size()), &written, nullptr);
}

#endif  // BOOTSTRAP_TESTS_WINE_TEXT_OUT_H
