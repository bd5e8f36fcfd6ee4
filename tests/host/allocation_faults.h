// Allocations that fail on request, for the host layer's tests: the test
// binary replaces the global operator new, and while a FailedAllocation
// lives, the nth allocation from then on made by the thread that planted
// it throws std::bad_alloc (the nothrow forms give null), as on a process
// out of memory. Other threads allocate as usual.
#ifndef BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H
#define BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H

class FailedAllocation {
 public:
  explicit FailedAllocation(long nth);
  ~FailedAllocation();
  FailedAllocation(const FailedAllocation&) = delete;
  FailedAllocation& operator=(const FailedAllocation&) = delete;

  // True once the planted allocation has failed.
  bool failed() const;
};

#endif  // BOOTSTRAP_TESTS_HOST_ALLOCATION_FAULTS_H
