// A temporary folder standing for the device, made fresh for each test and
// removed with everything below it afterwards, and small helpers to set up
// and inspect the host side of it.
#ifndef BOOTSTRAP_TESTS_HOST_HOST_FOLDER_TEST_H
#define BOOTSTRAP_TESTS_HOST_HOST_FOLDER_TEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/layer.h"

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host path of a place beneath the device root ("a/b").
  std::string Host(const std::string& relative) const;
  // A folder outside the device root, for links that point out of it.
  const std::string& Outside() const { return outside_; }
  const std::string& Root() const { return root_; }

  // Makes the layer take the host folder hostPath as the device root (the
  // current folder when empty), as the program's start would.
  void UseRoot(const std::string& hostPath) const;

  void MakeFolder(const std::string& relative) const;
  void WriteHostFile(const std::string& hostPath, const std::string& data,
                     mode_t mode = 0644) const;
  void Write(const std::string& relative, const std::string& data,
             mode_t mode = 0644) const {
    WriteHostFile(Host(relative), data, mode);
  }
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // The host names in a folder beneath the root, sorted, without "." "..".
  std::vector<std::string> HostNames(const std::string& relative) const;

 private:
  std::string base_;     // holds both folders below
  std::string root_;     // the device root
  std::string outside_;  // beside it
};

// The names and attributes of a whole listing, "." and ".." included.
struct Listed {
  std::wstring name;
  DWORD attributes;
};
// Lists pattern with FindFirstFileW/FindNextFileW; fails the test when the
// listing cannot start or ends otherwise than with ERROR_NO_MORE_FILES.
std::vector<Listed> ListAll(const std::wstring& pattern);
std::vector<std::wstring> NamesOf(const std::vector<Listed>& listing);

// Whether call, with the thread's last error cleared before it, fails
// (FALSE) and leaves error as the last error.
template <typename Call>
::testing::AssertionResult FailsWith(Call call, DWORD error) {
  SetLastError(0);
  const BOOL result = call();
  const DWORD got = GetLastError();
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (got != error) {
    return ::testing::AssertionFailure() << "failed with " << got << ", not " << error;
  }
  return ::testing::AssertionSuccess();
}

// Starts the program at device path file ("open", no arguments) in the
// working folder at device path folder, as the program's launch does.
BOOL Launch(const wchar_t* file, const wchar_t* folder);

// The file that a host test runs as a stand-in program (see helper.cpp).
std::string HelperProgram();

// Calls each with the folder in /proc of every thread of this process that
// goes by name now, as the system lists them; false when they cannot be
// listed.
bool ForEachThreadNamed(const std::string& name,
                        const std::function<void(const std::string& task)>& each);

// How many threads of this process go by name now, as the system lists
// them (-1 when it cannot be read); with asleep, only those sleeping in a
// wait (their state S), not running nor ready to.
int ThreadsNamed(const std::string& name, bool asleep = false);

#endif  // BOOTSTRAP_TESTS_HOST_HOST_FOLDER_TEST_H
