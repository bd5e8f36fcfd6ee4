// The folder listing on a real folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/posix/host.h"
#include "tests/host/host_folder_test.h"

namespace {

using ListingTest = HostFolderTest;

// The listing tells folders from everything else; a link, a read-only
// file and a read-only folder are told apart by nothing else.
TEST_F(ListingTest, DotsFirstThenEveryEntryWithItsAttributes) {
  MakeFolder("f/sub");
  MakeFolder("f/fixed");
  Write("f/b.txt", "bb");
  Write("f/a", "a");
  Write("f/locked", "x", 0444);
  ASSERT_EQ(chmod(Host("f/fixed").c_str(), 0555), 0);
  ASSERT_EQ(symlink("sub", Host("f/link").c_str()), 0);
  const std::vector<Listed> listing = ListAll(L"\\f\\*.*");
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
      {L"locked", FILE_ATTRIBUTE_NORMAL},
      {L"sub", FILE_ATTRIBUTE_DIRECTORY},
  };
  ASSERT_EQ(listing.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < listing.size(); ++i) {
    EXPECT_EQ(listing[i].name, expected[i].name);
    EXPECT_EQ(listing[i].attributes, expected[i].attributes) << expected[i].name;
  }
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
