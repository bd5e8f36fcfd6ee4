// The test binary's global operator new and delete (see
// allocation_faults.h): malloc and free, one allocation of the planting
// thread made to fail on request.
#include "tests/host/allocation_faults.h"

#include <stdlib.h>

#include <new>

namespace {

// Allocations to go on the planting thread before the one that fails; -1:
// none planned.
thread_local long t_allocationsToGo = -1;
thread_local bool t_every = false;  // and every one after it fails too
thread_local bool t_failed = false;
thread_local int t_spared = 0;  // SparedAllocations standing

// True when this allocation is one to fail.
bool Fails() {
  // A spared allocation returns before the countdown, so it neither fails nor uses up a place: the
  // nth counts unspared allocations alone.
  if (t_allocationsToGo < 0 || t_spared > 0) return false;
  // Planted with nth 3, the count starts at 2: two allocations pass, taking it to 1 and 0, and the
  // third finds 0 and fails.
  if (t_allocationsToGo > 0) {
    --t_allocationsToGo;
    return false;
  }
  // Left at 0 when every is set, so each later unspared allocation fails too; otherwise back to
  // -1, which makes the failure a single one.
  if (!t_every) t_allocationsToGo = -1;
  t_failed = true;
  return true;
}

void* Allocate(size_t size) {
  if (Fails()) return nullptr;
  // malloc(0) may return null, which callers here would take for a failure, so an empty request
  // gets one byte.
  return malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
  if (Fails()) return nullptr;
  void* memory = nullptr;
  const size_t align = static_cast<size_t>(alignment);
  // posix_memalign refuses an alignment below the size of a pointer, so a smaller one is raised: 4
  // becomes 8 where pointers have 8 bytes.
  if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align,
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return memory;
}

void* AllocateOrThrow(size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* AllocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
  void* memory = AllocateAligned(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

// The plan lives in the thread's variables, not in the object, so a second one on the same thread
// replaces the first.
FailedAllocation::FailedAllocation(long nth, bool every) {
  t_allocationsToGo = nth - 1;
  t_every = every;
  t_failed = false;
}

// Clears whatever plan the thread has, so failed() must be read before this runs, and the object
// must end on the thread that made it.
FailedAllocation::~FailedAllocation() {
  t_allocationsToGo = -1;
  t_every = false;
  t_failed = false;
}

bool FailedAllocation::failed() const { return t_failed; }

// A count rather than a flag, so that nested ones keep sparing until the outermost ends.
SparedAllocations::SparedAllocations() { ++t_spared; }
SparedAllocations::~SparedAllocations() { --t_spared; }

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
// The nothrow forms skip the throwing helpers, since an exception leaving a noexcept function
// would end the process.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

// Memory from malloc and from posix_memalign both goes back through free, which ignores null, so
// no form needs the size or alignment.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free(memory);
}
