// The folder listing on a real folder, and on folder reads that the
// system call table makes fail, give no types, or never end.
#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/posix/files/folder_reader.h"
#include "platform/posix/support/text.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

using host::SystemCalls;
using ListingTest = HostFolderTest;

// The kernel's record of one folder entry (struct linux_dirent64).
struct Record {
  uint64_t inode;
  int64_t offset;
  unsigned short size;
  unsigned char type;
  char name[1];
};

// Folder reads that give no entry's type (DT_UNKNOWN), as some file systems
// do, while this lives.
class TypesUnknown {
 public:
  TypesUnknown() : saved_(host::g_system.getdents64) {
    next_ = saved_;
    host::g_system.getdents64 = Read;
  }
  ~TypesUnknown() { host::g_system.getdents64 = saved_; }
  TypesUnknown(const TypesUnknown&) = delete;
  TypesUnknown& operator=(const TypesUnknown&) = delete;

 private:
  static ssize_t Read(int fd, void* buffer, size_t size) {
    const ssize_t got = next_(fd, buffer, size);
    char* records = static_cast<char*>(buffer);
    for (ssize_t at = 0; at < got;) {
      unsigned short length;
      memcpy(&length, records + at + offsetof(Record, size), sizeof length);
      records[at + offsetof(Record, type)] = DT_UNKNOWN;
      at += length;
    }
    return got;
  }
  static inline decltype(host::SystemCalls::getdents64) next_ = nullptr;
  decltype(host::SystemCalls::getdents64) saved_;
};

// The listing tells folders from everything else; a link (to a folder or
// a file), a read-only file and a read-only folder are told apart by
// nothing else, also where the folder read gives no types and the listing
// looks at each entry itself.
TEST_F(ListingTest, DotsFirstThenEveryEntryWithItsAttributes) {
  MakeFolder("f/sub");
  MakeFolder("f/fixed");
  Write("f/b.txt", "bb");
  Write("f/a", "a");
  Write("f/locked", "x", 0444);
  ASSERT_EQ(chmod(Host("f/fixed").c_str(), 0555), 0);
  ASSERT_EQ(symlink("sub", Host("f/link").c_str()), 0);
  ASSERT_EQ(symlink("a", Host("f/link_to_file").c_str()), 0);
  struct Expected {
    const wchar_t* name;
    DWORD attributes;
  } expected[] = {
      {L".", FILE_ATTRIBUTE_DIRECTORY},
      {L"..", FILE_ATTRIBUTE_DIRECTORY},
      {L"a", FILE_ATTRIBUTE_NORMAL},
      {L"b.txt", FILE_ATTRIBUTE_NORMAL},
      {L"fixed", FILE_ATTRIBUTE_DIRECTORY},
      {L"link", FILE_ATTRIBUTE_NORMAL},
      {L"link_to_file", FILE_ATTRIBUTE_NORMAL},
      {L"locked", FILE_ATTRIBUTE_NORMAL},
      {L"sub", FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "types given" : "types unknown");
    std::unique_ptr<TypesUnknown> unknown;
    if (!typed) unknown = std::make_unique<TypesUnknown>();
    const std::vector<Listed> listing = ListAll(L"\\f\\*.*");
    ASSERT_EQ(listing.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ(listing[i].name, expected[i].name);
      EXPECT_EQ(listing[i].attributes, expected[i].attributes) << expected[i].name;
    }
  }
}

// Lists pattern to its end: the names yielded, and the code it ended with
// (ERROR_SUCCESS when it could not start: *started is then false, with
// the code in *code).
std::vector<std::wstring> ListToTheEnd(const std::wstring& pattern, bool* started, DWORD* code) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE handle = FindFirstFileW(pattern.c_str(), &entry);
  *started = handle != INVALID_HANDLE_VALUE;
  *code = GetLastError();
  if (!*started) return names;
  do {
    names.push_back(entry.cFileName);
  } while (FindNextFileW(handle, &entry));
  *code = GetLastError();
  // The end stays where it was.
  EXPECT_FALSE(FindNextFileW(handle, &entry));
  EXPECT_EQ(GetLastError(), *code);
  FindClose(handle);
  return names;
}

// A folder read that fails half way must not pass for the folder's end:
// the listing yields what was read before it and then fails with that
// error, not with ERROR_NO_MORE_FILES; when nothing at all could be
// yielded, the listing does not start.
TEST_F(ListingTest, AReadThatFailsEndsTheListingWithItsError) {
  MakeFolder("f");
  for (int i = 0; i < 40; ++i) Write("f/file" + std::to_string(100 + i), "x");
  struct Case {
    const char* what;
    const wchar_t* pattern;
    int failingRead;
    int error;
    bool starts;
    DWORD code;
  } cases[] = {
      {"a read error half way", L"\\f\\*.*", 3, EIO, true, ERROR_READ_FAULT},
      {"memory short half way", L"\\f\\*.*", 2, ENOMEM, true, ERROR_NOT_ENOUGH_MEMORY},
      {"a read error at once", L"\\f\\*.*", 1, EIO, true, ERROR_READ_FAULT},
      {"a read error at once, no dots", L"\\f\\file*", 1, EIO, false, ERROR_READ_FAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlantedFault<&SystemCalls::getdents64> reads;
    reads.Limit(256);  // a few entries a read
    reads.FailAt(c.failingRead, c.error, true);
    bool started = false;
    DWORD code = ERROR_SUCCESS;
    const std::vector<std::wstring> names = ListToTheEnd(c.pattern, &started, &code);
    EXPECT_EQ(started, c.starts);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reads.failed(), 1);
    if (started) {
      EXPECT_LT(names.size(), 42u);
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[0], L".");
      EXPECT_EQ(names[1], L"..");
      EXPECT_EQ(names.size() > 2, c.failingRead > 1);
    }
  }
  // Without the fault, the same read limits list everything.
  PlantedFault<&SystemCalls::getdents64> reads;
  reads.Limit(256);
  bool started = false;
  DWORD code = ERROR_SUCCESS;
  EXPECT_EQ(ListToTheEnd(L"\\f\\*.*", &started, &code).size(), 42u);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_GT(reads.calls(), 3);
}

// Folder reads whose entries never end, as a file system of a user's own can
// give: "n<k>" padded to a length, k counting up, never the folder's end.
class EndlessFolder {
 public:
  explicit EndlessFolder(size_t nameLength) : saved_(host::g_system.getdents64) {
    length_ = nameLength;
    next_ = 0;
    host::g_system.getdents64 = Read;
  }
  ~EndlessFolder() { host::g_system.getdents64 = saved_; }
  EndlessFolder(const EndlessFolder&) = delete;
  EndlessFolder& operator=(const EndlessFolder&) = delete;

 private:
  static ssize_t Read(int, void* buffer, size_t size) {
    char* records = static_cast<char*>(buffer);
    const size_t recordSize = (offsetof(Record, name) + length_ + 1 + 7) / 8 * 8;
    size_t at = 0;
    for (; at + recordSize <= size; at += recordSize) {
      std::string name = "n" + std::to_string(next_++);
      name.resize(length_, 'x');
      memset(records + at, 0, recordSize);
      const unsigned short length = static_cast<unsigned short>(recordSize);
      memcpy(records + at + offsetof(Record, size), &length, sizeof length);
      records[at + offsetof(Record, type)] = DT_REG;
      memcpy(records + at + offsetof(Record, name), name.c_str(), name.size() + 1);
    }
    return static_cast<ssize_t>(at);
  }
  static inline size_t length_ = 0;
  static inline uint64_t next_ = 0;
  decltype(host::SystemCalls::getdents64) saved_;
};

// A folder is read to a stated bound, in entries and in bytes of names;
// past it the listing, and the matching of a name in another case, fail as
// memory short instead of growing the process without end.
TEST_F(ListingTest, AFolderWhoseEntriesNeverEndFailsAsMemoryShort) {
  MakeFolder("endless");
  struct Case {
    const char* what;
    size_t nameLength;
    size_t entries;  // as many as the listing yields before it fails
  } cases[] = {
      {"short names: bound in entries", 8, host::FolderReader::kMaxEntries},
      {"long names: bound in bytes", 255, host::FolderReader::kMaxNameBytes / 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessFolder endless(c.nameLength);
    bool started = false;
    DWORD code = ERROR_SUCCESS;
    EXPECT_EQ(ListToTheEnd(L"\\endless\\*.*", &started, &code).size(), c.entries + 2);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  EndlessFolder endless(8);
  EXPECT_EQ(GetFileAttributesW(L"\\endless\\MISSING"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

// Many entries of both kinds, names of one to four bytes a character and
// of every length up to the longest: each is yielded once, after the dots,
// in the order of its characters, with its kind.
TEST_F(ListingTest, AWideFolderYieldsEveryEntryInCharacterOrder) {
  MakeFolder("wide");
  const std::vector<std::string> stems = {"z", "A", "a", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "_", "0"};
  std::vector<std::pair<std::wstring, DWORD>> expected;
  for (size_t i = 0; i < 600; ++i) {
    std::string name = stems[i % stems.size()] + std::to_string(i * 7919 % 1000);
    if (i % 97 == 0) name += std::string(200, 'x');
    const bool folder = i % 5 == 0;
    if (folder) {
      MakeFolder("wide/" + name);
    } else {
      Write("wide/" + name, "");
    }
    std::wstring wide;
    ASSERT_TRUE(host::FromUtf8(name, &wide));
    expected.push_back({wide, folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL});
  }
  std::sort(expected.begin(), expected.end());
  const std::vector<Listed> listing = ListAll(L"\\wide\\*.*");
  ASSERT_EQ(listing.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing[i + 2].name, expected[i].first);
    EXPECT_EQ(listing[i + 2].attributes, expected[i].second);
  }
}

TEST_F(ListingTest, EmptyFolderAndTheRootListTheDots) {
  MakeFolder("empty");
  EXPECT_EQ(NamesOf(ListAll(L"\\empty\\*.*")), (std::vector<std::wstring>{L".", L".."}));
  EXPECT_EQ(NamesOf(ListAll(L"\\*.*")), (std::vector<std::wstring>{L".", L"..", L"empty"}));
  // The folder named without regard to case, and "/" as a separator.
  EXPECT_EQ(ListAll(L"\\EMPTY/*.*").size(), 2u);
}

TEST_F(ListingTest, NextFailsWithNoMoreFilesAtTheEndAndStaysThere) {
  MakeFolder("f");
  Write("f/only", "x");
  WIN32_FIND_DATAW entry;
  HANDLE handle = FindFirstFileW(L"\\f\\*.*", &entry);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FindNextFileW(handle, &entry));
  EXPECT_TRUE(FindNextFileW(handle, &entry));
  EXPECT_STREQ(entry.cFileName, L"only");
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(handle, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  }
  EXPECT_TRUE(FindClose(handle));
}

TEST_F(ListingTest, SurvivesDeletionOfEntriesItYielded) {
  MakeFolder("f/d1");
  MakeFolder("f/d2");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file" + std::to_string(100 + i);
    Write("f/" + name, "x");
  }
  WIN32_FIND_DATAW entry;
  HANDLE handle = FindFirstFileW(L"\\f\\*.*", &entry);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> seen;
  do {
    const std::wstring name = entry.cFileName;
    seen.push_back(name);
    if (name == L"." || name == L"..") continue;
    const std::wstring path = L"\\f\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      EXPECT_TRUE(RemoveDirectoryW(path.c_str()));
    } else {
      EXPECT_TRUE(DeleteFileW(path.c_str()));
    }
  } while (FindNextFileW(handle, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(handle);
  EXPECT_EQ(seen.size(), 44u);
  EXPECT_TRUE(HostNames("f").empty());
  EXPECT_TRUE(RemoveDirectoryW(L"\\f"));
}

TEST_F(ListingTest, PatternsMatchWithoutRegardToCase) {
  MakeFolder("f");
  for (const char* name : {"App.EXE", "data.bin", "readme", "x.exe"}) Write(std::string("f/") + name, "");
  EXPECT_EQ(NamesOf(ListAll(L"\\f\\*.exe")), (std::vector<std::wstring>{L"App.EXE", L"x.exe"}));
  EXPECT_EQ(NamesOf(ListAll(L"\\f\\README")), (std::vector<std::wstring>{L"readme"}));
  EXPECT_EQ(NamesOf(ListAll(L"\\f\\?.exe")), (std::vector<std::wstring>{L"x.exe"}));
  EXPECT_EQ(ListAll(L"\\f\\*").size(), 6u);
  WIN32_FIND_DATAW entry;
  EXPECT_EQ(FindFirstFileW(L"\\f\\*.none", &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ListingTest, BadHandlesAreRefused) {
  WIN32_FIND_DATAW entry;
  EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

// A folder that another file system is mounted on is not listed, nor is
// anything below it: the mount may never answer. Its own name still shows
// in its parent's listing, as a folder. Needs the right to mount.
TEST_F(ListingTest, AFolderOfAnotherFileSystemIsNotListed) {
  MakeFolder("staged/mounted");
  if (mount("tmpfs", Host("staged/mounted").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount(path.c_str()), 0) << strerror(errno); }
  } unmount{Host("staged/mounted")};
  Write("staged/mounted/inner.txt", "on the other file system");
  WIN32_FIND_DATAW data;
  SetLastError(0);
  EXPECT_EQ(FindFirstFileW(L"\\staged\\mounted\\*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  SetLastError(0);
  EXPECT_EQ(FindFirstFileW(L"\\STAGED\\Mounted\\*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  const std::vector<Listed> parent = ListAll(L"\\staged\\*.*");
  ASSERT_EQ(parent.size(), 3u);
  EXPECT_EQ(parent[2].name, L"mounted");
  EXPECT_EQ(parent[2].attributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// A mount point is told from the kernel's mark of a mounted root, not from
// a device number, which a bind mount of the same file system shares: a
// folder or a file with anything mounted on it is neither listed nor
// copied, the file's status still read. Needs the right to mount.
TEST_F(ListingTest, AnEntryWithAnythingMountedOnItIsNeitherListedNorCopied) {
  MakeFolder("staged/bound");
  MakeFolder("elsewhere");
  Write("elsewhere/inner.txt", "of the folder mounted there");
  Write("staged/over.dat", "the staged file beneath");
  Write("other.dat", "the file mounted over it");
  if (mount(Host("elsewhere").c_str(), Host("staged/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount(path.c_str()), 0) << strerror(errno); }
  } folder{Host("staged/bound")};
  ASSERT_EQ(mount(Host("other.dat").c_str(), Host("staged/over.dat").c_str(), nullptr, MS_BIND,
                  nullptr),
            0)
      << strerror(errno);
  Unmount file{Host("staged/over.dat")};
  WIN32_FIND_DATAW data;
  SetLastError(0);
  EXPECT_EQ(FindFirstFileW(L"\\staged\\bound\\*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  SetLastError(0);
  EXPECT_FALSE(CopyFileW(L"\\staged\\over.dat", L"\\copied.dat", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_FALSE(Exists("copied.dat"));
  EXPECT_EQ(GetFileAttributesW(L"\\staged\\over.dat"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // The same file not mounted is copied.
  EXPECT_TRUE(CopyFileW(L"\\other.dat", L"\\copied.dat", FALSE)) << GetLastError();
}
