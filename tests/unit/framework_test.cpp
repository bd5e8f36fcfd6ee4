// The framework layer: CString's ownership and AfxMessageBox's caption.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {
// Exercises CString and AfxMessageBox without a real window: the program supplies its own
// MessageBoxW, which files what it is given in the shared boxes list. The CString tests read
// results back through Of, which copies the text out. The list outlives a test, so the box test
// clears it first.
struct Box {
  bool hasOwner;
  std::wstring text, caption;
  UINT type;
};
std::vector<Box> boxes;
}  // namespace

// Defined outside the unnamed namespace so that AfxMessageBox can link to it. Building a
// std::wstring from a null pointer is undefined, so the text and caption handed over must not be
// null, even for AfxMessageBox(nullptr).
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  boxes.push_back(Box{owner != nullptr, text, caption, type});
  return 1;
}

namespace {

std::wstring Of(const CString& s) { return static_cast<LPCWSTR>(s); }

TEST(CStringTest, OwnsItsCopyOfTheText) {
  WCHAR source[] = L"\\Program Files";
  CString s(source);
  source[1] = L'X';
  EXPECT_EQ(Of(s), L"\\Program Files");
}

TEST(CStringTest, AssignAppendAndConcatenate) {
  CString base(L"\\Program Files\\Corvantix");
  CString joined = base + L"\\UpdateTmp";
  EXPECT_EQ(Of(joined), L"\\Program Files\\Corvantix\\UpdateTmp");
  EXPECT_EQ(Of(base), L"\\Program Files\\Corvantix") << "operand unchanged";

  joined = L"\\A";
  joined += L"\\";
  joined += L"b.txt";
  EXPECT_EQ(Of(joined), L"\\A\\b.txt");
  joined += L"";
  EXPECT_EQ(Of(joined), L"\\A\\b.txt");
}

TEST(CStringTest, CopiesAreIndependent) {
  CString a(L"one");
  CString b(a);
  b += L" two";
  CString c(L"x");
  c = a;
  a = L"changed";
  EXPECT_EQ(Of(b), L"one two");
  EXPECT_EQ(Of(c), L"one");
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(Of(c), L"one");
}

TEST(CStringTest, AssigningItsOwnTextIsSafe) {
  CString s(L"\\Folder\\entry");
  // The source points into the buffer being replaced, so the new text has to be copied before the
  // old buffer is freed or overwritten.
  s = static_cast<LPCWSTR>(s) + 1;  // a text inside its own buffer
  EXPECT_EQ(Of(s), L"Folder\\entry");
  CString t(L"ab");
  t += t;
  EXPECT_EQ(Of(t), L"abab");
}

TEST(CStringTest, NullTextIsEmpty) {
  CString s(nullptr);
  EXPECT_EQ(Of(s), L"");
  s += nullptr;
  EXPECT_EQ(Of(s), L"");
}

TEST(AfxMessageBoxTest, ShowsTheTextUnderTheFrameworkCaption) {
  boxes.clear();
  AfxMessageBox(L"The folder is not empty.", MB_OK, 0);
  AfxMessageBox(nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_FALSE(boxes[0].hasOwner);
  EXPECT_EQ(boxes[0].text, L"The folder is not empty.");
  EXPECT_EQ(boxes[0].caption, L"bootstrap");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(boxes[1].text, L"") << "no text shows as an empty box";
  EXPECT_EQ(boxes[1].caption, L"bootstrap");
}

}  // namespace
