// A program of the host layer's alone for its tests of the display: looks
// up the window titled "Corvantix" as many times as its argument says, one
// line each on standard output ("found" or "none <last error>"), in a
// process of its own, so that what the layer keeps of its display starts
// fresh; then "threads <n>": how many threads the lookups started.
#include <stdio.h>
#include <stdlib.h>

#include "platform/layer.h"
#include "platform/posix/support/system_calls.h"

namespace {

int g_threads = 0;
decltype(host::SystemCalls::create_thread) g_createThread = nullptr;

int CountedThread(pthread_t* thread, void* (*start)(void*), void* argument, const char* name) {
  ++g_threads;
  return g_createThread(thread, start, argument, name);
}

}  // namespace

int main(int argc, char** argv) {
  g_createThread = host::g_system.create_thread;
  host::g_system.create_thread = CountedThread;
  const int lookups = argc > 1 ? atoi(argv[1]) : 1;
  for (int i = 0; i < lookups; ++i) {
    if (FindWindowW(nullptr, L"Corvantix") != nullptr) {
      printf("found\n");
    } else {
      printf("none %lu\n", static_cast<unsigned long>(GetLastError()));
    }
  }
  printf("threads %d\n", g_threads);
  return 0;
}
