// Allocations that fail on request, for the host layer's tests: the test
// binary replaces the global operator new (this is its one replacement),
// and while a FailedAllocation lives, the nth allocation from then on made
// by the thread that planted it throws std::bad_alloc (the nothrow forms
// give null), as on a process out of memory, and with every each one after
// it too. Other threads allocate as usual.
#ifndef BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H
#define BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H

class FailedAllocation {
 public:
  explicit FailedAllocation(long nth, bool every = false);
  ~FailedAllocation();
  FailedAllocation(const FailedAllocation&) = delete;
  FailedAllocation& operator=(const FailedAllocation&) = delete;

  // True once the planted allocation has failed.
  bool failed() const;
};

// While one lives, no allocation of the calling thread fails, whatever is
// planted on it: for a test's own bookkeeping inside a call that it
// watches.
class SparedAllocations {
 public:
  SparedAllocations();
  ~SparedAllocations();
  SparedAllocations(const SparedAllocations&) = delete;
  SparedAllocations& operator=(const SparedAllocations&) = delete;
};

#endif  // BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H
