// The test device: the device model (platform/model) with the faults a
// test scripts in front of its operations. This header is the tests' whole
// control API of the device: the model's own, and the faults.
#ifndef BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H
#define BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/model/model.h"

namespace test_device {

using model::kForever;
using model::Listing;
using model::SetListing;
using model::AddFolder;
using model::AddFile;
using model::Exists;
using model::IsFolder;
using model::Content;
using model::Paths;
using model::Application;
using model::RunApplication;
using model::CloseReceivedAt;
using model::RequireProgramSignature;
using model::SystemText;
using model::Now;
using model::Call;
using model::Calls;
using model::CallsOf;
using model::MessageBox;
using model::MessageBoxes;
using model::Launch;
using model::Launches;
using model::SystemTextLookup;
using model::SystemTextLookups;
using model::OpenListings;
using model::MutexesHeld;
using model::OpenStreams;
using model::UnreleasedTexts;
using model::ReleasedTexts;
using model::BadReleases;

// The model's Reset, and every fault dropped.
void Reset();

// ---- Scripted faults. Each returns an id for FaultsFired. ----------------

const int kAlways = -1;
typedef int FaultId;
// CopyFileW with this source path fails `times` times (kAlways: every time).
FaultId FailCopy(const std::wstring& source, int times, DWORD code);
// DeleteFileW / RemoveDirectoryW of this path fail every time.
FaultId FailDelete(const std::wstring& path, DWORD code);
FaultId FailRemove(const std::wstring& path, DWORD code);
// The next CreateDirectoryW call on this path answers so, without creating
// anything; several calls queue up in order.
FaultId ScriptCreateDirectory(const std::wstring& path, BOOL result,
                              DWORD code);
// FindFirstFileW of this folder fails with code every time.
FaultId FailFindFirst(const std::wstring& folder, DWORD code);
// FindNextFileW in this folder fails with code once `yielded` entries
// (dots included) have been handed out.
FaultId FailFindNext(const std::wstring& folder, int yielded, DWORD code);
// ShellExecuteExW fails with this code.
FaultId FailLaunch(DWORD code);
// Another process of the device holds a mutex of this name: CreateMutexW
// of it gives a handle with ERROR_ALREADY_EXISTS, and fires.
FaultId HoldMutexElsewhere(const std::wstring& name);
// CreateMutexW fails with this code, giving no handle.
FaultId FailMutex(DWORD code);
// How a program that holds a file shares it with others.
enum class Sharing {
  kRead,  // others may read it, as a running program's executable
  kNone,  // no one else may open it, as a file opened without sharing
};
// A program other than the application holds this file in use until the
// time (kForever: for the whole run): copies onto it, its deletion and
// opens of it fail with ERROR_SHARING_VIOLATION, and so do copies from it
// when it is shared with no one; each refusal fires.
FaultId HoldFile(const std::wstring& path, uint64_t until, Sharing sharing = Sharing::kRead);
// FormatMessageW has no text for this code.
void DropSystemText(DWORD code);
// How often the fault really fired.
int FaultsFired(FaultId fault);

}  // namespace test_device

#endif  // BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_H
