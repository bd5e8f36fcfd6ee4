// The device's file semantics on a real folder: read-only files, a running
// program's file, and the probe's append open.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/host/host_folder_test.h"
#include "tests/host/running_program.h"

namespace {

using FileSemanticsTest = HostFolderTest;

// The open itself creates the file, not the first write: it is closed with nothing written and
// must still be there, with length 0. Calls to the layer take device paths with backslashes, while
// the fixture's helpers take host paths relative to the test's root.
TEST_F(FileSemanticsTest, AppendOpenCreatesAMissingFileEmpty) {
  MakeFolder("Program Files/Corvantix");
  FILE* file = _wfopen(L"\\Program Files\\Corvantix\\Corvantix.exe", L"ab");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fclose(file), 0);
  EXPECT_TRUE(Exists("Program Files/Corvantix/Corvantix.exe"));
  EXPECT_EQ(Read("Program Files/Corvantix/Corvantix.exe"), "");
  // An existing file is kept and appended to.
  Write("old", "keep");
  file = _wfopen(L"\\old", L"ab");
  ASSERT_NE(file, nullptr);
  fputs("+more", file);
  // Text from fputs may sit in the stream's buffer until the close, so the file is read back only
  // after it.
  fclose(file);
  EXPECT_EQ(Read("old"), "keep+more");
  // No folder to hold it: nothing is created.
  EXPECT_EQ(_wfopen(L"\\missing\\x.exe", L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A folder stands under this name, so the refusal is access denied, unlike the missing parent
  // above.
  EXPECT_EQ(_wfopen(L"\\Program Files", L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// What the layer creates is writable by its own account alone, whatever
// umask the operator runs it under: a folder 0755, the probe's new file
// 0644, so that no other account can add to a new installation folder or
// rewrite a new executable.
TEST_F(FileSemanticsTest, CreatedFoldersAndFilesTakeTheirModesWhateverTheUmask) {
  // Numbers the folders made0 to made4, so that each mask meets a name that does not exist yet and
  // the creation path runs every time.
  int n = 0;
  // The masks err both ways: under 0000 a mode asked for too widely would stay wide, and under
  // 0077 a plain request for 0755 would come out as 0700.
  for (const mode_t mask : {0000, 0002, 0022, 0077, 0777}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    const std::string name = "made" + std::to_string(n++);
    // The mask belongs to the whole process. It is put back before the first ASSERT, which could
    // leave the test early and hand the changed mask to later tests.
    const mode_t before = umask(mask);
    const BOOL made = CreateDirectoryW((L"\\" + std::wstring(name.begin(), name.end())).c_str(),
                                       nullptr);
    const std::wstring file = L"\\" + std::wstring(name.begin(), name.end()) + L"\\Corvantix.exe";
    // Skipped when the folder was not made, so that the last error reported below is still that of
    // CreateDirectoryW.
    FILE* probe = made ? _wfopen(file.c_str(), L"ab") : nullptr;
    umask(before);
    ASSERT_TRUE(made) << GetLastError();
    ASSERT_NE(probe, nullptr) << GetLastError();
    fclose(probe);
    struct stat status;
    ASSERT_EQ(lstat(Host(name).c_str(), &status), 0);
    // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(Host(name + "/Corvantix.exe").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
  }
  // A file that stands there keeps its mode.
  Write("kept", "x", 0664);
  FILE* probe = _wfopen(L"\\kept", L"ab");
  ASSERT_NE(probe, nullptr);
  fclose(probe);
  struct stat status;
  ASSERT_EQ(lstat(Host("kept").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
}

TEST_F(FileSemanticsTest, OtherModesOfTheCLibrary) {
  Write("f", "abc");
  FILE* file = _wfopen(L"\\f", L"rb");
  ASSERT_NE(file, nullptr);
  // Zeroed and longer than the three bytes read, so the text is terminated for EXPECT_STREQ.
  char data[8] = {};
  EXPECT_EQ(fread(data, 1, sizeof data, file), 3u);
  fclose(file);
  EXPECT_STREQ(data, "abc");
  EXPECT_EQ(_wfopen(L"\\missing", L"rb"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The file exists, so the error can only come from the mode string.
  EXPECT_EQ(_wfopen(L"\\f", L"x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  file = _wfopen(L"\\f", L"wb");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_EQ(Read("f"), "");
}

// Holds also when the tests run as root, whom the kernel lets write
// anything.
TEST_F(FileSemanticsTest, AFileWithoutWritePermissionIsNeitherChangedNorDeleted) {
  Write("locked", "old", 0444);
  Write("new", "new");
  EXPECT_EQ(_wfopen(L"\\locked", L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // POSIX rename and unlink ask for write permission on the folder, not on the file, so the kernel
  // alone would allow this copy and the deletion below. The refusal has to come from the file's
  // own mode bits.
  EXPECT_FALSE(CopyFileW(L"\\new", L"\\locked", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(L"\\locked"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Read("locked"), "old");
  EXPECT_EQ(HostNames(""), (std::vector<std::string>{"locked", "new"}));
  // It can still be read and copied, and its copy is read-only too.
  EXPECT_TRUE(CopyFileW(L"\\locked", L"\\copy", FALSE));
  EXPECT_EQ(Read("copy"), "old");
  EXPECT_EQ(GetFileAttributesW(L"\\copy"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

TEST_F(FileSemanticsTest, AFolderWithoutWritePermissionKeepsItsEntries) {
  MakeFolder("ro/inner");
  Write("ro/file", "x");
  Write("new", "n");
  // Done last, since the entries could not be added by an ordinary account once the folder is
  // 0555.
  ASSERT_EQ(chmod(Host("ro").c_str(), 0555), 0);
  EXPECT_FALSE(DeleteFileW(L"\\ro\\file"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(RemoveDirectoryW(L"\\ro\\inner"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CreateDirectoryW(L"\\ro\\other", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(L"\\new", L"\\ro\\file", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(_wfopen(L"\\ro\\created", L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(HostNames("ro"), (std::vector<std::string>{"file", "inner"}));
  EXPECT_EQ(Read("ro/file"), "x");
}

TEST_F(FileSemanticsTest, ARunningProgramsFileIsNeitherWrittenReplacedNorDeleted) {
  MakeFolder("Program Files/Corvantix");
  Write("new.exe", "new");
  const std::string exe = "Program Files/Corvantix/Corvantix.exe";
  const std::wstring device = L"\\Program Files\\Corvantix\\Corvantix.exe";
  RunningProgram program(Host(exe));
  // Without a live process the refusals below would prove nothing.
  ASSERT_TRUE(program.running());
  const std::string before = Read(exe);

  EXPECT_EQ(_wfopen(device.c_str(), L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Linux refuses to open a running program's file for writing, but lets it be renamed over or
  // unlinked. The copy and the deletion are therefore refused only if the layer finds out for
  // itself that the file is in use.
  EXPECT_FALSE(CopyFileW(L"\\new.exe", device.c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Also when named in another case.
  EXPECT_FALSE(DeleteFileW(L"\\program files\\corvantix\\CORVANTIX.EXE"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Read(exe), before);
  EXPECT_EQ(HostNames("Program Files/Corvantix"), (std::vector<std::string>{"Corvantix.exe"}));

  // The same three operations now succeed on the same file, which ties the refusals to the
  // process. Deletion comes last because it takes the file away.
  program.Stop();
  FILE* file = _wfopen(device.c_str(), L"ab");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_TRUE(CopyFileW(L"\\new.exe", device.c_str(), FALSE));
  EXPECT_EQ(Read(exe), "new");
  EXPECT_TRUE(DeleteFileW(device.c_str()));
  EXPECT_TRUE(HostNames("Program Files/Corvantix").empty());
}

TEST_F(FileSemanticsTest, FoldersAndFilesAreRemovedByTheirOwnOperation) {
  MakeFolder("dir/full");
  Write("dir/full/x", "x");
  Write("file", "x");
  EXPECT_FALSE(DeleteFileW(L"\\dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(RemoveDirectoryW(L"\\file"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(RemoveDirectoryW(L"\\dir\\full"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryW(L"\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Emptied from the inside out: x, then full, then dir, as a folder is removed only once it holds
  // nothing.
  EXPECT_TRUE(DeleteFileW(L"\\dir\\full\\x"));
  EXPECT_TRUE(RemoveDirectoryW(L"\\DIR\\FULL"));
  EXPECT_TRUE(RemoveDirectoryW(L"\\dir"));
  EXPECT_EQ(HostNames(""), (std::vector<std::string>{"file"}));
}

}  // namespace
