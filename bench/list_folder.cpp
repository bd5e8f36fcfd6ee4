// The benchmark's listing program: lists one device folder through the host
// layer's FindFirstFileW and FindNextFileW, holding the whole listing open,
// and writes the number of entries to standard error. Its peak memory is the
// listing's.
#include <stdio.h>

#include <string>

#include "platform/layer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: list_folder PATTERN (a device path such as \\\\big\\\\*.*)\n");
    return 2;
  }
  std::wstring pattern;
  for (const char* c = argv[1]; *c; ++c) pattern.push_back(static_cast<unsigned char>(*c));
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "list_folder: cannot list %s (error %lu)\n", argv[1],
            static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  unsigned long count = 0;
  do {
    ++count;
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  fprintf(stderr, "%lu\n", count);
  return 0;
}
