// The framework's message box: the system's box with the framework's caption,
// the program's name.
#include "platform/platform.h"

int AfxMessageBox(LPCWSTR text, UINT type, UINT /*helpContext*/) {
  return MessageBoxW(NULL, text ? text : L"", L"bootstrap", type);
}
