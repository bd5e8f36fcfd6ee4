// What a failing system call shows through each operation: permission
// refused by the file system itself (EPERM: an immutable file, a sticky
// folder) as access denied, a folder gone meanwhile as path not found, a
// lack of descriptors as too many open files, whichever of the layer's
// opens it strikes, and each before the operation has changed anything.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

using host::SystemCalls;

// The kinds of the layer's opens.
bool Creates(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
bool OpensFolderForReading(int flags) {
  return (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0 && !Creates(flags);
}
bool OpensFolderPath(int flags) {
  return (flags & (O_PATH | O_DIRECTORY)) == (O_PATH | O_DIRECTORY);
}
bool OpensFileForReading(int flags) {
  return (flags & (O_DIRECTORY | O_PATH | O_ACCMODE)) == O_RDONLY && !Creates(flags);
}
// The opens of files for reading that a case has seen.
int g_readOpens = 0;
bool SecondFileOpenForReading(int flags) {
  return OpensFileForReading(flags) && ++g_readOpens == 2;
}

// Where a test plants its fault: a call of the table, or the opens of one
// kind.
enum class Fault { kUnlink, kMakeFolder, kRename, kOpen };

// Runs call with the nth call of where (of the opens: every open that
// opens passes) failing with error. The call's code (ERROR_SUCCESS when it
// succeeded), and how many calls the fault failed.
struct Result {
  DWORD code;
  int failed;
};
Result RunWithFault(Fault where, bool (*opens)(int flags), int error, const std::function<BOOL()>& call) {
  PlantedFault<&SystemCalls::unlinkat> unlinks;
  PlantedFault<&SystemCalls::mkdirat> folders;
  PlantedFault<&SystemCalls::renameat2> renames;
  PlantedOpenFault openings;
  switch (where) {
    case Fault::kUnlink: unlinks.FailAt(1, error, true); break;
    case Fault::kMakeFolder: folders.FailAt(1, error, true); break;
    case Fault::kRename: renames.FailAt(1, error, true); break;
    case Fault::kOpen: openings.FailWhen(opens, error); break;
  }
  const BOOL succeeded = call();
  const DWORD code = succeeded ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
  return {code,
          unlinks.failed() + folders.failed() + renames.failed() + openings.failed()};
}

BOOL Listed(const wchar_t* pattern) {
  WIN32_FIND_DATAW entry;
  const HANDLE listing = FindFirstFileW(pattern, &entry);
  if (listing == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(listing);
  return TRUE;
}

BOOL Opened(const wchar_t* path, const wchar_t* mode) {
  FILE* file = _wfopen(path, mode);
  if (file != nullptr) fclose(file);
  return file != nullptr;
}

class ErrorCodeTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("dir/empty");
    Write("dir/file", "old");
    Write("new", "new");
    Write("program.exe", "not a program", 0755);
    Write("tool.exe", "old tool", 0755);
  }
};

TEST_F(ErrorCodeTest, EachFailureIsShownWithItsOwnCode) {
  const auto none = static_cast<bool (*)(int)>(nullptr);
  struct Case {
    const char* what;
    Fault where;
    bool (*opens)(int flags);
    int error;
    std::function<BOOL()> call;
    DWORD code;
  } cases[] = {
      {"a file that may not be deleted (EPERM)", Fault::kUnlink, none, EPERM,
       [] { return DeleteFileW(L"\\dir\\file"); }, ERROR_ACCESS_DENIED},
      {"a folder that may not be removed (EPERM)", Fault::kUnlink, none, EPERM,
       [] { return RemoveDirectoryW(L"\\dir\\empty"); }, ERROR_ACCESS_DENIED},
      {"a folder that may not be created (EPERM)", Fault::kMakeFolder, none, EPERM,
       [] { return CreateDirectoryW(L"\\dir\\made", nullptr); }, ERROR_ACCESS_DENIED},
      {"a folder created in a folder gone meanwhile", Fault::kMakeFolder, none, ENOENT,
       [] { return CreateDirectoryW(L"\\dir\\made", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"a file created in a folder gone meanwhile", Fault::kOpen, Creates, ENOENT,
       [] { return Opened(L"\\dir\\made", L"wb"); }, ERROR_PATH_NOT_FOUND},
      {"a file that may not be created (EPERM)", Fault::kOpen, Creates, EPERM,
       [] { return Opened(L"\\dir\\made", L"ab"); }, ERROR_ACCESS_DENIED},
      {"a copy into a folder gone meanwhile", Fault::kOpen, Creates, ENOENT,
       [] { return CopyFileW(L"\\new", L"\\dir\\made", FALSE); }, ERROR_PATH_NOT_FOUND},
      {"a copy that may not replace its destination (EPERM)", Fault::kRename, none, EPERM,
       [] { return CopyFileW(L"\\new", L"\\dir\\file", FALSE); }, ERROR_ACCESS_DENIED},
      {"no descriptor for the copy's source", Fault::kOpen, OpensFileForReading, EMFILE,
       [] { return CopyFileW(L"\\new", L"\\dir\\file", FALSE); }, ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor in the system for the copy's source", Fault::kOpen, OpensFileForReading,
       ENFILE, [] { return CopyFileW(L"\\new", L"\\dir\\file", FALSE); },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor for the copy's temporary file", Fault::kOpen, Creates, EMFILE,
       [] { return CopyFileW(L"\\new", L"\\dir\\file", FALSE); }, ERROR_TOO_MANY_OPEN_FILES},
      // The folder that a copy renames into is flushed later: it is opened
      // for that first, so that the copy fails rather than leave a file
      // whose entry may never reach the disk.
      {"no descriptor to flush the copy's folder with", Fault::kOpen, OpensFolderForReading,
       EMFILE, [] { return CopyFileW(L"\\new", L"\\dir\\file", FALSE); },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to flush a new folder's parent with", Fault::kOpen,
       OpensFolderForReading, EMFILE, [] { return CreateDirectoryW(L"\\dir\\made", nullptr); },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to list the folder with", Fault::kOpen, OpensFolderForReading, EMFILE,
       [] { return Listed(L"\\dir\\*.*"); }, ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to match a name in another case with", Fault::kOpen,
       OpensFolderForReading, EMFILE,
       [] { return GetFileAttributesW(L"\\dir\\empty\\FILE") != INVALID_FILE_ATTRIBUTES; },
       ERROR_TOO_MANY_OPEN_FILES},
      // Whether a file is in use is asked through a descriptor of its own:
      // without one, the file is not taken as a file that no one holds.
      {"no descriptor to tell whether a file to delete is in use", Fault::kOpen,
       OpensFileForReading, EMFILE, [] { return DeleteFileW(L"\\dir\\file"); },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to tell whether the copy's destination is in use", Fault::kOpen,
       SecondFileOpenForReading, ENFILE,
       [] {
         g_readOpens = 0;  // the source's open first, then the destination's
         return CopyFileW(L"\\new", L"\\dir\\file", FALSE);
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor for the launch's working folder", Fault::kOpen, OpensFolderPath, EMFILE,
       [] { return Launch(L"\\program.exe", L"\\dir"); }, ERROR_TOO_MANY_OPEN_FILES},
  };
  // Names kept where the file system is local: the new folder's name is
  // then looked up without an open, and it is the flush's open that finds
  // no descriptor.
  PlantedFileSystemType local(EXT4_SUPER_MAGIC);
  GetFileAttributesW(L"\\dir\\made");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result result = RunWithFault(c.where, c.opens, c.error, c.call);
    EXPECT_EQ(result.code, c.code);
    EXPECT_GE(result.failed, 1);
    // Nothing changed on the way.
    EXPECT_EQ(HostNames("dir"), (std::vector<std::string>{"empty", "file"}));
    EXPECT_EQ(Read("dir/file"), "old");
    EXPECT_EQ(Read("tool.exe"), "old tool");
  }
}

}  // namespace
