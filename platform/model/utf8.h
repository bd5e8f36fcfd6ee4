// UTF-8 of wide texts: the program's wide texts (one code point per wchar_t,
// as on the host and the device model) to and from the UTF-8 that host file
// names, the preflight's reports, scenario files and observed runs hold.
//
// Neither direction refuses anything: what has no form on the other side
// comes out as U+FFFD, so that a comparison of texts shows it rather than
// losing it; IsValid tells whether bytes decode without any.
#ifndef BOOTSTRAP_PLATFORM_MODEL_UTF8_H
#define BOOTSTRAP_PLATFORM_MODEL_UTF8_H

#include <string>

namespace utf8 {

// The UTF-8 bytes of a wide text; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
std::string Encode(const std::wstring& text);

// The wide text of UTF-8 bytes. Each byte that starts no valid sequence (a
// stray continuation byte, a lead byte whose sequence is cut short, overlong,
// a surrogate or beyond U+10FFFF) is one U+FFFD, and decoding goes on at the
// next byte.
std::wstring Decode(const std::string& bytes);

// Whether bytes are valid UTF-8, that is Decode(bytes) replaced nothing.
bool IsValid(const std::string& bytes);

}  // namespace utf8

#endif  // BOOTSTRAP_PLATFORM_MODEL_UTF8_H
