// Test-only controls of the host layer. The program never calls these; the
// layer's tests use them to make one step of CopyFileW fail as a full disk
// or a broken device would (and to check that the fault really fired), to
// take the layer's fallback paths on a machine that would not need them, and
// to see what the layer did on the way.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H
#define BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H

namespace host {
namespace testing {

// The steps of a copy that a fault can hit.
enum class CopyStep {
  kWrite,   // one chunk of data into the temporary file
  kSync,    // flushing the temporary file to disk
  kRename,  // naming the temporary file and renaming it over the destination
};

// From the attempt-th call of step on (1: the very next call), that call
// fails with errno error without doing anything; when persistent, so does
// every later call, else the fault fires once. Error 0 kills the process
// (SIGKILL) at that call instead, as kill -9 or a power cut would. Replaces
// any fault set for step before.
void InjectCopyFault(CopyStep step, int error, int attempt, bool persistent);
// How many calls the faults of step have failed since they were set.
int CopyFaultsFired(CopyStep step);
// Removes every fault.
void ClearCopyFaults();
// Forgets which folders had their stale temporaries cleared, so that the
// next copy into any folder clears them again: a test's new folder may reuse
// the identity of an earlier test's folder that is gone.
void ForgetSweptFolders();

// Opens the device root anew from BOOTSTRAP_DEVICE_ROOT (or the current
// folder), for a test that has just set up its own device.
void ReopenDeviceRoot();

// Makes the layer resolve paths without openat2 from now on, as on a
// kernel without it (the component walk with O_NOFOLLOW).
void DisableOpenat2();
// Makes CopyFileW move data with read and write from now on, as where
// copy_file_range is missing or refuses the two files.
void DisableKernelCopy();

// Calls hook (nullptr: none) with the folder's descriptor just before the
// layer flushes a folder that CopyFileW renamed files into.
void SetFolderFlushHook(void (*hook)(int folder));

// How many times the layer has read a whole folder to match a name without
// regard to case, since the process began.
int FolderReads();
// Makes the layer read the folder for every such match from now on, as
// where the kernel gives no notifications of folder changes.
void DisableNameCache();

}  // namespace testing
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FAULT_INJECTION_H
