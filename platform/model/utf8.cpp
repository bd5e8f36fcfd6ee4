// UTF-8 of wide texts; see the header.
#include "platform/model/utf8.h"

static_assert(sizeof(wchar_t) >= 4, "a wide character holds any code point");

namespace utf8 {
namespace {

const unsigned long kReplacement = 0xFFFD;

bool IsSurrogate(unsigned long c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::string Encode(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const wchar_t w : text) {
    unsigned long c = static_cast<unsigned long>(w);
    if (IsSurrogate(c) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return bytes;
}

std::wstring Decode(const std::string& bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[at]);
    // The sequence's length, the lead byte's bits and the least value that
    // needs that length (anything below is an overlong form).
    size_t length = 1;
    unsigned long c = lead, least = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
      least = 0x10000;
    } else if (lead >= 0x80) {
      length = 0;  // a continuation byte, or no lead byte at all
    }
    bool valid = length > 0 && length <= bytes.size() - at;
    for (size_t i = 1; valid && i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    valid = valid && c >= least && c <= 0x10FFFF && !IsSurrogate(c);
    text += static_cast<wchar_t>(valid ? c : kReplacement);
    at += valid ? length : 1;
  }
  return text;
}

bool IsValid(const std::string& bytes) { return Encode(Decode(bytes)) == bytes; }

}  // namespace utf8
