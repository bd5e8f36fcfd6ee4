// What the host layer knows of the program it runs: the device paths it
// uses and the text of its box for a copy that failed, each written here
// once. The record tells its events by them, and the unit tests, which pin
// the program's calls on the test device, quote them too: a change of the
// program's text fails those tests instead of silently leaving the record
// without its lines.
#ifndef BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRAM_H
#define BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRAM_H

namespace host {
namespace program {

// The installation, the staging folder in it and the executable, which
// the program probes with _wfopen while it waits.
inline constexpr wchar_t kInstallation[] = L"\\Program Files\\Corvantix";
inline constexpr wchar_t kStaging[] = L"\\Program Files\\Corvantix\\UpdateTmp";
inline constexpr wchar_t kExecutable[] = L"\\Program Files\\Corvantix\\Corvantix.exe";

// The text of the box for a staged file or folder that could not be
// copied; its caption is the staged path.
inline constexpr wchar_t kCopyFailure[] = L"Error copying";

}  // namespace program
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRAM_H
