// Conversion between the host's wide strings and UTF-8, the case
// comparison of name matching, and the escaping of a shown line.
#include "platform/posix/support/text.h"

#include <locale.h>
#include <wctype.h>

namespace host {

bool ToUtf8(const std::wstring& text, std::string* utf8) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  utf8->swap(out);
  return true;
}

bool FromUtf8(const std::string& utf8, std::wstring* text) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t at = 0;
  while (at < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[at]);
    uint32_t c;
    size_t extra;
    uint32_t least;
    if (lead < 0x80) {
      c = lead;
      extra = 0;
      least = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      extra = 1;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      extra = 2;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      extra = 3;
      least = 0x10000;
    } else {
      return false;
    }
    if (extra > utf8.size() - at - 1) return false;  // cut short
    for (size_t i = 1; i <= extra; ++i) {
      const unsigned char next = static_cast<unsigned char>(utf8[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    out.push_back(static_cast<wchar_t>(c));
    at += extra + 1;
  }
  text->swap(out);
  return true;
}

namespace {

// The C.UTF-8 locale's character classes, made once on first use and never
// the process's own locale, so that the comparison is the same whatever
// locale the program runs in; null when the host has no such locale (then
// only ASCII letters are upper-cased). Its upper-case mapping is Unicode's
// simple one.
locale_t CaseLocale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return made;
  }();
  return locale;
}

}  // namespace

size_t DeviceLength(const std::wstring& text) {
  size_t units = text.size();
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) > 0xFFFF) ++units;
  }
  return units;
}

wchar_t FoldCase(wchar_t c) {
  // Windows compares names by upper-casing each UTF-16 code unit by the
  // simple mapping: KELVIN SIGN stays itself while "k" becomes "K", and a
  // character beyond U+FFFF (two code units there) stays as it is.
  if (static_cast<uint32_t>(c) > 0xFFFF) return c;
  const locale_t locale = CaseLocale();
  if (locale != static_cast<locale_t>(0)) {
    return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale));
  }
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool EqualNoCase(const std::wstring& left, const std::wstring& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i] && FoldCase(left[i]) != FoldCase(right[i])) {
      return false;
    }
  }
  return true;
}

std::wstring HostText(const char* text) {
  std::wstring wide;
  if (text == nullptr || FromUtf8(text, &wide)) return wide;
  for (const char* at = text; *at; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    wide.push_back(c < 0x80 ? static_cast<wchar_t>(c) : static_cast<wchar_t>(0xFFFD));
  }
  return wide;
}

// The marks, embeddings, overrides and isolates are the bidirectional
// controls.
bool ShownEscaped(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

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
  ToUtf8(line, &utf8);
  return utf8;
}

}  // namespace host
