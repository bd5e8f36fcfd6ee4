// A program of the host layer's alone for its tests of the display: looks
// up the window titled "Corvantix" as many times as its argument says, one
// line each on standard output ("found" or "none <last error>"), in a
// process of its own, so that what the layer keeps of its display starts
// fresh.
#include <stdio.h>
#include <stdlib.h>

#include "platform/layer.h"

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? atoi(argv[1]) : 1;
  for (int i = 0; i < lookups; ++i) {
    if (FindWindowW(nullptr, L"Corvantix") != nullptr) {
      printf("found\n");
    } else {
      printf("none %lu\n", static_cast<unsigned long>(GetLastError()));
    }
  }
  return 0;
}
