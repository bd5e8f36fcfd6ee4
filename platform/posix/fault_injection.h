// Test-only control of faults in the host layer's file copy. The program
// never calls this; the layer's tests use it to make one step of CopyFileW
// fail as a full disk or a broken device would, and to check that the fault
// really fired.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H
#define BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H

namespace host {
namespace testing {

// The steps of a copy that a fault can hit.
enum class CopyStep {
  kWrite,   // one chunk of data into the temporary file
  kSync,    // flushing the temporary file to disk
  kRename,  // putting the temporary file in place of the destination
};

// From the attempt-th call of step on (1: the very next call), that call
// fails with errno error without doing anything; when persistent, so does
// every later call, else the fault fires once. Replaces any fault set for
// step before.
void InjectCopyFault(CopyStep step, int error, int attempt, bool persistent);
// How many calls the faults of step have failed since they were set.
int CopyFaultsFired(CopyStep step);
// Removes every fault.
void ClearCopyFaults();

// Makes the layer resolve paths without openat2 from now on, as on a
// kernel without it (the component walk with O_NOFOLLOW). For tests only.
void DisableOpenat2();

}  // namespace testing
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H
