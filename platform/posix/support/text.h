// Text on the host: wide strings are wchar_t code points, host names and
// texts are UTF-8, and names compare without regard to case as Windows
// compares them. Also the rule of a shown line: which characters a line on
// standard error shows escaped.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_TEXT_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_TEXT_H

#include <stdint.h>

#include <string>

namespace host {

// UTF-8 of text. False when text holds a value that is no Unicode scalar
// value (a surrogate, or beyond U+10FFFF). With FromUtf8, the only
// conversion between the two.
bool ToUtf8(const std::wstring& text, std::string* utf8);
// The code points of utf8. False when utf8 is not valid UTF-8 (overlong
// forms, surrogates and truncated sequences included).
bool FromUtf8(const std::string& utf8, std::wstring* text);
// Equal without regard to case as Windows compares names: character by
// character, equal or with equal FoldCase forms.
bool EqualNoCase(const std::wstring& left, const std::wstring& right);
// The form of one character that names are compared in, as on Windows: its
// upper case by Unicode's simple mapping (one character to one), whatever
// the process's locale; characters beyond U+FFFF stay as they are.
wchar_t FoldCase(wchar_t c);
// The length of text as the device counts it, in UTF-16 units: a character
// beyond U+FFFF takes two. Every limit of the device's paths and names
// (MAX_PATH) is in these units.
size_t DeviceLength(const std::wstring& text);

// A host path or text as wide text: its UTF-8 decoded, or, where it is no
// valid UTF-8, each byte outside ASCII as U+FFFD.
std::wstring HostText(const char* text);

// True for the characters that a message line shows escaped: the C0
// controls, DEL and the C1 controls, the line and paragraph separators and
// the bidirectional controls.
bool ShownEscaped(uint32_t c);
// One line of text: CR LF, LF and CR each become one space; the characters
// ShownEscaped names become "\x1B" (below U+0100) or "\u2028"; a character
// that cannot be written in UTF-8 becomes U+FFFD. A backslash stays as it
// is, as device paths are full of them.
std::string LineOf(const wchar_t* text);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_TEXT_H
