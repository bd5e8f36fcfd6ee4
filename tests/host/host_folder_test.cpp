#include "tests/host/host_folder_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/support/system_calls.h"

namespace fs = std::filesystem;

void HostFolderTest::SetUp() {
  // A writable array, since mkdtemp replaces the X's in place; base_ can take the name only after
  // the call.
  char pattern[] = "/tmp/bootstrap-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  base_ = pattern;
  root_ = base_ + "/device";
  outside_ = base_ + "/outside";
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
  UseRoot(root_);
  unsetenv("BOOTSTRAP_TIME_SCALE");
}

void HostFolderTest::UseRoot(const std::string& hostPath) const {
  if (hostPath.empty()) {
    unsetenv("BOOTSTRAP_DEVICE_ROOT");
  } else {
    ASSERT_EQ(setenv("BOOTSTRAP_DEVICE_ROOT", hostPath.c_str(), 1), 0);
  }
  host::OpenDeviceRoot();
  // A new root, a new run: nothing prepared for the last one is left.
  host::StartCopyAhead();
}

void HostFolderTest::TearDown() {
  // As at the end of a run: what was handed to the background threads is
  // done, and no test finds the last one's work still waiting.
  host::AwaitBackground();
  UseRoot("");
  if (base_.empty()) return;
  // Give write permission back where a test took it, then remove it all.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           base_, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_symlink() && it->is_directory()) chmod(it->path().c_str(), 0755);
  }
  chmod(base_.c_str(), 0755);
  fs::remove_all(base_, error);
  EXPECT_FALSE(error) << error.message();
}

std::string HostFolderTest::Host(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

void HostFolderTest::MakeFolder(const std::string& relative) const {
  fs::create_directories(Host(relative));
}

void HostFolderTest::WriteHostFile(const std::string& hostPath, const std::string& data,
                               mode_t mode) const {
  {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << hostPath;
    out << data;
  }
  // Set after the stream has closed, so a 0444 file can still be filled first and the umask has no
  // say in the final mode.
  ASSERT_EQ(chmod(hostPath.c_str(), mode), 0);
}

std::string HostFolderTest::Read(const std::string& relative) const {
  std::ifstream in(Host(relative), std::ios::binary);
  std::ostringstream data;
  // A file that cannot be opened yields an empty string, just as an empty file does; Exists tells
  // them apart.
  data << in.rdbuf();
  return data.str();
}

bool HostFolderTest::Exists(const std::string& relative) const {
  struct stat status;
  // lstat, so a dangling link counts as existing.
  return lstat(Host(relative).c_str(), &status) == 0;
}

std::vector<std::string> HostFolderTest::HostNames(const std::string& relative) const {
  std::vector<std::string> names;
  DIR* folder = opendir(Host(relative).c_str());
  if (folder == nullptr) return names;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  // Byte order puts capitals first: "UpdateTmp" comes before "held.dat".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Listed> ListAll(const std::wstring& pattern) {
  std::vector<Listed> listing;
  WIN32_FIND_DATAW entry;
  HANDLE handle = FindFirstFileW(pattern.c_str(), &entry);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  if (handle == INVALID_HANDLE_VALUE) return listing;
  do {
    listing.push_back({entry.cFileName, entry.dwFileAttributes});
  } while (FindNextFileW(handle, &entry));
  // Checked before FindClose, which may change the last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(handle);
  return listing;
}

std::vector<std::wstring> NamesOf(const std::vector<Listed>& listing) {
  std::vector<std::wstring> names;
  for (const Listed& entry : listing) names.push_back(entry.name);
  return names;
}

BOOL Launch(const wchar_t* file, const wchar_t* folder) {
  SHELLEXECUTEINFOW info = SHELLEXECUTEINFOW();
  info.cbSize = sizeof info;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpDirectory = folder;
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info);
}

std::string HelperProgram() { return BOOTSTRAP_HOST_TEST_HELPER; }

bool ForEachThreadNamed(const std::string& name,
                        const std::function<void(const std::string& task)>& each) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    const int file = open((task + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;  // the thread has ended
    char comm[host::kThreadNameSize + 1];
    const ssize_t size = read(file, comm, sizeof comm);
    close(file);
    if (size > 0 && std::string(comm, static_cast<size_t>(size)) == name + "\n") each(task);
  }
  closedir(tasks);
  return true;
}

int ThreadsNamed(const std::string& name, bool asleep) {
  int named = 0;
  const bool listed = ForEachThreadNamed(name, [&](const std::string& task) {
    if (asleep) {
      // "pid (comm) S ...": the state follows the name's closing parenthesis.
      std::string stat;
      std::getline(std::ifstream(task + "/stat"), stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close, 3, ") S") != 0) return;
    }
    ++named;
  });
  return listed ? named : -1;
}
