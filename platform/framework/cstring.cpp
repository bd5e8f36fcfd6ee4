// The framework's string, as the program uses it: an owning wide string.
#include "platform/platform.h"

#include <string.h>

CString::CString(LPCWSTR text) : text_(nullptr), length_(0) {
  Assign(text, text ? wcslen(text) : 0);
}

CString::CString(const CString& other) : text_(nullptr), length_(0) {
  Assign(other.text_, other.length_);
}

CString::~CString() { delete[] text_; }

CString& CString::operator=(LPCWSTR text) {
  Assign(text, text ? wcslen(text) : 0);
  return *this;
}

CString& CString::operator=(const CString& other) {
  if (this != &other) Assign(other.text_, other.length_);
  return *this;
}

CString& CString::operator+=(LPCWSTR text) {
  const size_t extra = text ? wcslen(text) : 0;
  WCHAR* grown = new WCHAR[length_ + extra + 1];
  wmemcpy(grown, text_, length_);
  if (extra) wmemcpy(grown + length_, text, extra);
  grown[length_ + extra] = L'\0';
  delete[] text_;
  text_ = grown;
  length_ += extra;
  return *this;
}

// Copies first, then frees, so that text may point into this string's own
// buffer.
void CString::Assign(LPCWSTR text, size_t length) {
  WCHAR* copy = new WCHAR[length + 1];
  if (length) wmemcpy(copy, text, length);
  copy[length] = L'\0';
  delete[] text_;
  text_ = copy;
  length_ = length;
}

CString operator+(const CString& left, LPCWSTR right) {
  CString joined(left);
  joined += right;
  return joined;
}
