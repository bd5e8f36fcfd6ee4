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

// What one call left: its code (ERROR_SUCCESS when it succeeded) and how
// many calls the planted fault failed.
struct Result {
  DWORD code;
  int failed;
};

Result Of(BOOL succeeded, int failed) {
  return {succeeded ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(), failed};
}

class ErrorCodeTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("dir/empty");
    Write("dir/file", "old");
    Write("new", "new");
    Write("program.exe", "not a program", 0755);
  }
};

TEST_F(ErrorCodeTest, EachFailureIsShownWithItsOwnCode) {
  struct Case {
    const char* what;
    std::function<Result()> run;
    DWORD code;
  } cases[] = {
      {"a file that may not be deleted (EPERM)",
       [] {
         PlantedFault<&SystemCalls::unlinkat> unlinks;
         unlinks.FailAt(1, EPERM);
         const BOOL done = DeleteFileW(L"\\dir\\file");
         return Of(done, unlinks.failed());
       },
       ERROR_ACCESS_DENIED},
      {"a folder that may not be removed (EPERM)",
       [] {
         PlantedFault<&SystemCalls::unlinkat> unlinks;
         unlinks.FailAt(1, EPERM);
         const BOOL done = RemoveDirectoryW(L"\\dir\\empty");
         return Of(done, unlinks.failed());
       },
       ERROR_ACCESS_DENIED},
      {"a folder that may not be created (EPERM)",
       [] {
         PlantedFault<&SystemCalls::mkdirat> folders;
         folders.FailAt(1, EPERM);
         const BOOL done = CreateDirectoryW(L"\\dir\\made", nullptr);
         return Of(done, folders.failed());
       },
       ERROR_ACCESS_DENIED},
      {"a folder created in a folder gone meanwhile",
       [] {
         PlantedFault<&SystemCalls::mkdirat> folders;
         folders.FailAt(1, ENOENT);
         const BOOL done = CreateDirectoryW(L"\\dir\\made", nullptr);
         return Of(done, folders.failed());
       },
       ERROR_PATH_NOT_FOUND},
      {"a file created in a folder gone meanwhile",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(Creates, ENOENT);
         FILE* file = _wfopen(L"\\dir\\made", L"wb");
         if (file != nullptr) fclose(file);
         const BOOL done = file != nullptr;
         return Of(done, opens.failed());
       },
       ERROR_PATH_NOT_FOUND},
      {"a file that may not be created (EPERM)",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(Creates, EPERM);
         FILE* file = _wfopen(L"\\dir\\made", L"ab");
         if (file != nullptr) fclose(file);
         const BOOL done = file != nullptr;
         return Of(done, opens.failed());
       },
       ERROR_ACCESS_DENIED},
      {"a copy into a folder gone meanwhile",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(Creates, ENOENT);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\made", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_PATH_NOT_FOUND},
      {"a copy that may not replace its destination (EPERM)",
       [] {
         PlantedFault<&SystemCalls::renameat2> renames;
         renames.FailAt(1, EPERM, true);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, renames.failed());
       },
       ERROR_ACCESS_DENIED},
      {"no descriptor for the copy's source",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFileForReading, EMFILE);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor in the system for the copy's source",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFileForReading, ENFILE);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      // Whether a file is in use is asked through a descriptor of its own.
      {"no descriptor to tell whether a file to delete is in use",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFileForReading, EMFILE);
         const BOOL done = DeleteFileW(L"\\dir\\file");
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to tell whether the copy's destination is in use",
       [] {
         PlantedOpenFault opens;
         // The source's open first, then the destination's.
         g_readOpens = 0;
         opens.FailWhen([](int flags) { return OpensFileForReading(flags) && ++g_readOpens == 2; },
                        EMFILE);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor for the copy's temporary file",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(Creates, EMFILE);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      // The folder that a copy renames into is flushed later: it is opened
      // for that first, so that the copy fails rather than leave a file
      // whose entry may never reach the disk.
      {"no descriptor to flush the copy's folder with",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFolderForReading, EMFILE);
         const BOOL done = CopyFileW(L"\\new", L"\\dir\\file", FALSE);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to flush a new folder's parent with",
       [] {
         PlantedFileSystemType local(EXT4_SUPER_MAGIC);
         // The new name looked up first, so that it is the flush's open
         // that finds no descriptor (where the names are kept).
         GetFileAttributesW(L"\\dir\\made");
         PlantedOpenFault opens;
         opens.FailWhen(OpensFolderForReading, EMFILE);
         const BOOL done = CreateDirectoryW(L"\\dir\\made", nullptr);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to list the folder with",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFolderForReading, EMFILE);
         WIN32_FIND_DATAW entry;
         const HANDLE listing = FindFirstFileW(L"\\dir\\*.*", &entry);
         const Result result = Of(listing != INVALID_HANDLE_VALUE, opens.failed());
         if (listing != INVALID_HANDLE_VALUE) FindClose(listing);
         return result;
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor to match a name in another case with",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFolderForReading, EMFILE);
         const BOOL done = GetFileAttributesW(L"\\dir\\empty\\FILE") != INVALID_FILE_ATTRIBUTES;
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptor for the launch's working folder",
       [] {
         PlantedOpenFault opens;
         opens.FailWhen(OpensFolderPath, EMFILE);
         SHELLEXECUTEINFOW info = SHELLEXECUTEINFOW();
         info.cbSize = sizeof info;
         info.lpVerb = L"open";
         info.lpFile = L"\\program.exe";
         info.lpDirectory = L"\\dir";
         const BOOL done = ShellExecuteExW(&info);
         return Of(done, opens.failed());
       },
       ERROR_TOO_MANY_OPEN_FILES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result result = c.run();
    EXPECT_EQ(result.code, c.code);
    EXPECT_GE(result.failed, 1);
    // Nothing changed on the way.
    EXPECT_EQ(HostNames("dir"), (std::vector<std::string>{"empty", "file"}));
    EXPECT_EQ(Read("dir/file"), "old");
  }
}

}  // namespace
