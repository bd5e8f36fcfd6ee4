// This process's id, read once and again after each fork, rather than asked
// of the kernel at every copy.
#include "platform/posix/support/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace host {

namespace {

std::atomic<pid_t> g_processId{0};  // 0: to be read

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t ProcessId() {
  // Without the handler (no memory for it), every call asks.
  static const bool kept = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
  if (!kept) return getpid();
  pid_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = getpid();
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace host
