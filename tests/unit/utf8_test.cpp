// The tests' UTF-8 codec: every sequence length at its bounds both ways, and
// each kind of bad input replaced, never dropped or passed through.
#include "platform/model/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, EverySequenceLengthAtItsBoundsGoesBothWays) {
  const struct {
    const wchar_t* wide;
    const char* bytes;
  } cases[] = {
      {L"", ""},
      {L"\x01", "\x01"},
      {L"\x7F", "\x7F"},
      {L"\x80", "\xC2\x80"},
      {L"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},  // été
      {L"\x7FF", "\xDF\xBF"},
      {L"\x800", "\xE0\xA0\x80"},
      {L"\x20AC", "\xE2\x82\xAC"},  // €
      {L"\xD7FF", "\xED\x9F\xBF"},  // just below the surrogates
      {L"\xE000", "\xEE\x80\x80"},  // just above them
      {L"\xFFFD", "\xEF\xBF\xBD"},
      {L"\xFFFF", "\xEF\xBF\xBF"},
      {L"\x10000", "\xF0\x90\x80\x80"},
      {L"\x1F600", "\xF0\x9F\x98\x80"},  // an emoji, beyond the 16-bit range
      {L"\x10FFFF", "\xF4\x8F\xBF\xBF"},
      {L"a\x1D11E\\b\x1F600.txt", "a\xF0\x9D\x84\x9E\\b\xF0\x9F\x98\x80.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8::Encode(c.wide), c.bytes);
    EXPECT_EQ(utf8::Decode(c.bytes), c.wide);
  }
}

TEST(Utf8, EachByteThatStartsNoValidSequenceDecodesAsOneReplacement) {
  const struct {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"\x80", L"\xFFFD"},                         // a stray continuation byte
      {"a\xBF" "b", L"a\xFFFD" L"b"},
      {"\xC3", L"\xFFFD"},                         // cut short at the end
      {"\xE2\x82", L"\xFFFD\xFFFD"},
      {"\xF0\x9F\x98", L"\xFFFD\xFFFD\xFFFD"},
      {"\xC3" "A", L"\xFFFD" L"A"},                // cut short by an ASCII byte
      {"\xF0\x9F" "A\xC3\xA9", L"\xFFFD\xFFFD" L"A\xE9"},
      {"\xC0\x80", L"\xFFFD\xFFFD"},               // overlong forms
      {"\xC1\xBF", L"\xFFFD\xFFFD"},
      {"\xE0\x9F\xBF", L"\xFFFD\xFFFD\xFFFD"},
      {"\xF0\x8F\xBF\xBF", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},     // an encoded surrogate
      {"\xED\xBF\xBF", L"\xFFFD\xFFFD\xFFFD"},
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},  // no lead byte
      {"\xFF", L"\xFFFD"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // a zero byte is a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::Decode(c.bytes), c.wide);
  }
}

TEST(Utf8, WideCharactersWithoutAnEncodingAreWrittenAsReplacements) {
  const struct {
    std::wstring wide;
    const char* bytes;
  } cases[] = {
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},
      {std::wstring(1, static_cast<wchar_t>(0xDFFF)), "\xEF\xBF\xBD"},
      // A pair of surrogates is two of them: a wide character holds a code
      // point, never half of one.
      {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {L"a" + std::wstring(1, static_cast<wchar_t>(0x110000)) + L"b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8::Encode(c.wide), c.bytes);
  }
}

}  // namespace
