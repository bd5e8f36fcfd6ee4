// Device paths on a real folder: the error codes the program branches on,
// names matched without regard to case, odd host names, long paths.
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"
#include "platform/posix/support/text.h"

namespace {

using PathTest = HostFolderTest;

TEST_F(PathTest, CreateDirectoryReportsWhatTheFolderCreationBranchesOn) {
  MakeFolder("Program Files");
  Write("Program Files/file", "x");
  struct Case {
    const wchar_t* path;
    BOOL result;
    DWORD error;
  } cases[] = {
      {L"\\Program Files\\Corvantix", TRUE, 0},
      {L"\\Program Files\\Corvantix", FALSE, ERROR_ALREADY_EXISTS},
      {L"\\PROGRAM FILES\\corvantix", FALSE, ERROR_ALREADY_EXISTS},
      {L"\\Program Files\\file", FALSE, ERROR_ALREADY_EXISTS},
      {L"\\Program Files\\Missing\\Below", FALSE, ERROR_PATH_NOT_FOUND},
      {L"\\Nowhere\\Corvantix\\UpdateTmp", FALSE, ERROR_PATH_NOT_FOUND},
      {L"\\Program Files\\file\\Below", FALSE, ERROR_PATH_NOT_FOUND},
      {L"\\", FALSE, ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateDirectoryW(c.path, nullptr), c.result) << c.path;
    if (!c.result) { EXPECT_EQ(GetLastError(), c.error) << c.path; }
  }
  EXPECT_EQ(HostNames("Program Files"),
            (std::vector<std::string>{"Corvantix", "file"}));
}

TEST_F(PathTest, MissingPlacesGiveFileAndPathNotFound) {
  MakeFolder("a");
  Write("a/f", "x");
  struct Case {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"\\a\\missing", ERROR_FILE_NOT_FOUND},
      {L"\\missing\\f", ERROR_PATH_NOT_FOUND},
      {L"\\a\\f\\below", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(c.path)) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    SetLastError(0);
    EXPECT_FALSE(RemoveDirectoryW(c.path)) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  WIN32_FIND_DATAW entry;
  EXPECT_EQ(FindFirstFileW(L"\\missing\\*.*", &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(L"\\a\\f\\*.*", &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(PathTest, AttributesTellFilesFromFolders) {
  MakeFolder("dir");
  Write("file", "x");
  Write("locked", "x", 0444);
  EXPECT_EQ(GetFileAttributesW(L"\\dir"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(L"\\file"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(L"\\locked"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(L"\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(L"\\dir\\..\\file"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST_F(PathTest, DotDotNeverLeavesTheRoot) {
  WriteHostFile(Outside() + "/secret", "outside");
  // From the root, ".." stays at the root: the outside file is not there.
  EXPECT_EQ(GetFileAttributesW(L"\\..\\outside\\secret"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(CreateDirectoryW(L"\\..\\..\\outside", nullptr));
  EXPECT_TRUE(Exists("outside"));
  EXPECT_EQ(HostNames("../outside"), (std::vector<std::string>{"secret"}));
}

// A name that equals another only under a lower-case mapping is another
// name: it neither finds nor replaces the other, in a listing pattern
// neither.
TEST_F(PathTest, NamesThatDifferUnderTheUpperCaseMappingStayApart) {
  MakeFolder("Program Files/Corvantix/UpdateTmp");
  Write("Program Files/Corvantix/k.txt", "installed");
  Write("Program Files/Corvantix/\xc4\xb0.txt", "capital I with dot");  // U+0130
  Write("Program Files/Corvantix/UpdateTmp/\xe2\x84\xaa.txt", "staged");  // U+212A
  Write("Program Files/Corvantix/UpdateTmp/\xc5\xbf.txt", "long s");  // U+017F

  EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\\u212a.txt"),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\Corvantix\\i.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\\u212a.txt",
                        L"\\Program Files\\Corvantix\\\u212a.txt", FALSE));
  EXPECT_EQ(Read("Program Files/Corvantix/k.txt"), "installed");
  EXPECT_EQ(Read("Program Files/Corvantix/\xe2\x84\xaa.txt"), "staged");
  // Upper-cased alike: the same name.
  EXPECT_NE(GetFileAttributesW(L"\\Program Files\\Corvantix\\K.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Read("Program Files/Corvantix/UpdateTmp/\xc5\xbf.txt"), "long s");
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\S.txt"));
  EXPECT_EQ(HostNames("Program Files/Corvantix/UpdateTmp"),
            (std::vector<std::string>{"\xe2\x84\xaa.txt"}));

  EXPECT_EQ(NamesOf(ListAll(L"\\Program Files\\Corvantix\\K*")), (std::vector<std::wstring>{L"k.txt"}));
  EXPECT_EQ(NamesOf(ListAll(L"\\Program Files\\Corvantix\\\u212a*")),
            (std::vector<std::wstring>{L"\u212a.txt"}));
}

TEST_F(PathTest, NamesMatchWithoutRegardToCaseExactNameFirst) {
  MakeFolder("Program Files/Corvantix/Data");
  Write("Program Files/Corvantix/Data/Readme", "one");
  Write("Program Files/Corvantix/Data/README", "two");
  Write("Program Files/Corvantix/Data/Ünïcode", "three");

  EXPECT_EQ(GetFileAttributesW(L"\\program files\\CORVANTIX\\data"),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // Exact names first.
  FILE* file = _wfopen(L"\\Program Files\\Corvantix\\Data\\Readme", L"ab");
  ASSERT_NE(file, nullptr);
  fputs("+", file);
  fclose(file);
  EXPECT_EQ(Read("Program Files/Corvantix/Data/Readme"), "one+");
  EXPECT_EQ(Read("Program Files/Corvantix/Data/README"), "two");
  // Otherwise the first match in byte order ("README" < "Readme").
  file = _wfopen(L"\\program files\\corvantix\\data\\readme", L"ab");
  ASSERT_NE(file, nullptr);
  fputs("+", file);
  fclose(file);
  EXPECT_EQ(Read("Program Files/Corvantix/Data/README"), "two+");
  // Beyond ASCII too.
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\DATA\\üNÏCODE"));
  EXPECT_FALSE(Exists("Program Files/Corvantix/Data/Ünïcode"));
  // A new entry takes the name as given.
  EXPECT_TRUE(CreateDirectoryW(L"\\program files\\corvantix\\NewOne", nullptr));
  EXPECT_TRUE(Exists("Program Files/Corvantix/NewOne"));
}

// Deep paths: every folder on the way matched as the walk matches it, one
// in another case, a link or a file anywhere on the way stopping the path.
TEST_F(PathTest, EveryFolderOnTheWayCounts) {
  MakeFolder("a/b/c/d");
  Write("a/b/c/d/file", "deep");
  Write("a/b/plain", "x");
  WriteHostFile(Outside() + "/file", "outside");
  ASSERT_EQ(symlink("c", Host("a/b/to_c").c_str()), 0);
  ASSERT_EQ(symlink(Outside().c_str(), Host("a/b/c/to_outside").c_str()), 0);
  struct Case {
    const wchar_t* path;
    DWORD attributes;  // INVALID_FILE_ATTRIBUTES: not there
    DWORD error;
  } cases[] = {
      {L"\\a\\b\\c\\d\\file", FILE_ATTRIBUTE_NORMAL, 0},
      {L"\\a\\B\\c\\D\\file", FILE_ATTRIBUTE_NORMAL, 0},
      {L"\\A\\b\\c\\d\\FILE", FILE_ATTRIBUTE_NORMAL, 0},
      {L"\\a\\b\\to_c\\d\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {L"\\a\\b\\TO_C\\d\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {L"\\a\\b\\c\\to_outside\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {L"\\a\\b\\plain\\d\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {L"\\a\\b\\missing\\d\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {L"\\a\\b\\c\\d\\missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes) << c.path;
    if (c.attributes == INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
  }
  EXPECT_FALSE(DeleteFileW(L"\\a\\b\\c\\to_outside\\file"));
  EXPECT_FALSE(DeleteFileW(L"\\a\\b\\to_c\\d\\file"));
  EXPECT_TRUE(DeleteFileW(L"\\a\\B\\C\\d\\file"));
  EXPECT_FALSE(Exists("a/b/c/d/file"));
  EXPECT_EQ(HostNames("../outside"), (std::vector<std::string>{"file"}));
}

TEST_F(PathTest, HostNamesThatAreNoDeviceNameAreNotListedNorMatched) {
  MakeFolder("f");
  Write("f/back\\slash", "x");
  Write("f/bad\xff\xfe", "x");
  Write("f/plain", "x");
  EXPECT_EQ(NamesOf(ListAll(L"\\f\\*.*")),
            (std::vector<std::wstring>{L".", L"..", L"plain"}));
  // "\" separates: the name with one is two components, the first missing.
  EXPECT_EQ(GetFileAttributesW(L"\\f\\back\\slash"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A device name that has no UTF-8 form.
  const wchar_t lone[] = {L'\\', static_cast<wchar_t>(0xD800), L'\0'};
  EXPECT_EQ(GetFileAttributesW(lone), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // Removing the folder leaves the hidden names untouched.
  EXPECT_TRUE(DeleteFileW(L"\\f\\plain"));
  EXPECT_FALSE(RemoveDirectoryW(L"\\f"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(HostNames("f"), (std::vector<std::string>{"back\\slash", "bad\xff\xfe"}));
}

// A device path of exactly length characters, of folders below "\" and a
// file name at the end; creates the folders. Fills host with its host path.
std::wstring MakeLongPath(size_t length, std::string* host) {
  std::wstring path;
  std::string hostPath;
  int level = 0;
  // Folders of 60 characters while more than 70 are left, then the file.
  while (length - path.size() > 71) {
    const std::string name = "l" + std::to_string(length) + "-" + std::to_string(level++) +
                             std::string(54, 'd');
    path += L"\\" + std::wstring(name.begin(), name.end());
    hostPath += (hostPath.empty() ? "" : "/") + name;
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  }
  const size_t rest = length - path.size() - 1;
  const std::string file = std::string(rest, 'f');
  path += L"\\" + std::wstring(file.begin(), file.end());
  *host = hostPath + "/" + file;
  return path;
}

// Paths of up to 259 characters work; from MAX_PATH (260) on every
// operation refuses them with ERROR_FILENAME_EXCED_RANGE, even where the
// host file is there, so the tree walks go no deeper than on the device.
TEST_F(PathTest, PathsOfMaxPathCharactersOrMoreAreRefusedByEveryOperation) {
  std::string hostPath;
  const std::wstring fits = MakeLongPath(259, &hostPath);
  ASSERT_EQ(fits.size(), 259u);
  FILE* file = _wfopen(fits.c_str(), L"ab");
  ASSERT_NE(file, nullptr) << GetLastError();
  fclose(file);
  EXPECT_TRUE(Exists(hostPath));
  EXPECT_NE(GetFileAttributesW(fits.c_str()), INVALID_FILE_ATTRIBUTES);
  const std::wstring fitsFolder = fits.substr(0, fits.rfind(L'\\'));
  EXPECT_EQ(ListAll(fitsFolder + L"\\*.*").size(), 3u);
  EXPECT_TRUE(DeleteFileW(fits.c_str()));

  for (size_t length : {260u, 300u}) {
    SCOPED_TRACE(length);
    const std::wstring path = MakeLongPath(length, &hostPath);
    ASSERT_EQ(path.size(), length);
    const std::wstring folder = path.substr(0, path.rfind(L'\\'));
    const std::wstring source = folder + L"\\s";
    Write(hostPath.substr(0, hostPath.rfind('/')) + "/s", "source");
    auto refused = [](const char* what, bool failed) {
      EXPECT_TRUE(failed) << what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)) << what;
    };
    // Nothing there yet: nothing made.
    refused("fopen a", _wfopen(path.c_str(), L"ab") == nullptr);
    refused("create folder", !CreateDirectoryW(path.c_str(), nullptr));
    refused("copy to", !CopyFileW(source.c_str(), path.c_str(), FALSE));
    EXPECT_FALSE(Exists(hostPath));
    // There on the host: refused all the same.
    Write(hostPath, "long");
    refused("attributes", GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES);
    refused("fopen r", _wfopen(path.c_str(), L"rb") == nullptr);
    refused("copy from", !CopyFileW(path.c_str(), source.c_str(), FALSE));
    refused("delete", !DeleteFileW(path.c_str()));
    refused("remove folder", !RemoveDirectoryW(path.c_str()));
    WIN32_FIND_DATAW entry;
    refused("list", FindFirstFileW(path.c_str(), &entry) == INVALID_HANDLE_VALUE);
    refused("launch", !Launch(path.c_str(), L"\\"));
    EXPECT_EQ(Read(hostPath), "long");
    EXPECT_EQ(Read(hostPath.substr(0, hostPath.rfind('/')) + "/s"), "source");
  }
  // A folder of 256 characters is made, but its listing pattern has 260.
  const std::wstring folder = fitsFolder + L"\\" + std::wstring(255 - fitsFolder.size(), L'g');
  ASSERT_EQ(folder.size(), 256u);
  EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  WIN32_FIND_DATAW entry;
  EXPECT_EQ(FindFirstFileW((folder + L"\\*.*").c_str(), &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// The limit counts UTF-16 units, as the device does: a character beyond
// U+FFFF takes two. Each path is "\" and folders of 40 such characters
// (80 units, 160 bytes on the host), then a file name of ASCII letters
// that brings the path to the units given.
TEST_F(PathTest, ThePathLimitCountsCharactersBeyondTheBasicPlaneTwice) {
  const wchar_t astral = static_cast<wchar_t>(0x1F600);
  const std::string astralUtf8 = "\xF0\x9F\x98\x80";
  struct Case {
    size_t folders;  // of 40 astral characters each
    size_t units;    // of the whole path
    bool refused;
  } cases[] = {
      {1, 259, false},
      {1, 260, true},
      {3, 259, false},
      {3, 282, true},  // 165 code points
      {2, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.folders << " folders, " << c.units << " units");
    std::wstring folder;
    std::string hostFolder;
    for (size_t i = 0; i < c.folders; ++i) {
      const std::wstring name = std::wstring(1, static_cast<wchar_t>(L'a' + i)) +
                                std::wstring(39, astral);
      std::string hostName(1, static_cast<char>('a' + i));
      for (int k = 0; k < 39; ++k) hostName += astralUtf8;
      folder += L"\\" + name;
      hostFolder += (hostFolder.empty() ? "" : "/") + hostName;
      MakeFolder(hostFolder);
    }
    const std::string file(c.units - 80 * c.folders - 1, 'f');
    const std::wstring path = folder + L"\\" + std::wstring(file.begin(), file.end());
    ASSERT_EQ(path.size() + 39 * c.folders, c.units);
    const std::string hostPath = hostFolder + "/" + file;
    Write(hostPath, "there");
    const bool attributes = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(!attributes, c.refused);
    const bool copied = CopyFileW(path.c_str(), L"\\copy", FALSE);
    EXPECT_EQ(!copied, c.refused);
    if (c.refused) { EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)); }
    WIN32_FIND_DATAW entry;
    const std::wstring pattern = folder + L"\\*.*";
    HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
    EXPECT_EQ(listing == INVALID_HANDLE_VALUE, 80 * c.folders + 4 >= MAX_PATH);
    if (listing != INVALID_HANDLE_VALUE) FindClose(listing);
    EXPECT_EQ(DeleteFileW(path.c_str()), !c.refused);
    EXPECT_EQ(Exists(hostPath), c.refused);
    unlink((Root() + "/copy").c_str());
  }
}

// A rename elsewhere that races openat2's lookup makes it fail with
// EAGAIN, having done nothing: the open is made again, and succeeds.
TEST_F(PathTest, AnOpenThatARenameRacedIsMadeAgain) {
  if (getenv("HOST_TEST_FALLBACKS") != nullptr) GTEST_SKIP() << "no openat2 in the fallbacks";
  Write("f.txt", "data");
  PlantedFault<&host::SystemCalls::openat2> raced;
  raced.FailAt(1, EAGAIN);
  FILE* file = _wfopen(L"\\f.txt", L"rb");
  EXPECT_NE(file, nullptr) << GetLastError();
  if (file != nullptr) fclose(file);
  EXPECT_EQ(raced.failed(), 1);
  raced.FailAt(1, EAGAIN);
  EXPECT_TRUE(CopyFileW(L"\\f.txt", L"\\g.txt", FALSE)) << GetLastError();
  EXPECT_EQ(raced.failed(), 2);
  EXPECT_EQ(Read("g.txt"), "data");
}

TEST_F(PathTest, ANameTooLongForTheHostFailsCleanly) {
  const std::wstring tooLong = L"\\" + std::wstring(256, L'n');
  EXPECT_FALSE(CreateDirectoryW(tooLong.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(_wfopen(tooLong.c_str(), L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  const std::wstring longest = L"\\" + std::wstring(255, L'n');
  EXPECT_TRUE(CreateDirectoryW(longest.c_str(), nullptr));
  EXPECT_TRUE(RemoveDirectoryW(longest.c_str()));
  EXPECT_TRUE(HostNames("").empty());
}

TEST_F(PathTest, TheRootIsTheCurrentFolderWhenUnset) {
  Write("here", "x");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(Root().c_str()), 0);
  UseRoot("");
  // The folder that was current when the root was opened, not the one now.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(GetFileAttributesW(L"\\here"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST_F(PathTest, MissingRootFailsEveryOperation) {
  UseRoot(Root() + "/absent");
  EXPECT_EQ(GetFileAttributesW(L"\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(CreateDirectoryW(L"\\x", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Made after the start, it is still not the root of this run.
  MakeFolder("absent");
  EXPECT_FALSE(CreateDirectoryW(L"\\x", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(HostNames("absent").empty());
}

// The root is the folder that its path named at the start: repointing the
// path later (a link changed, the folder renamed and another put in its
// place) changes nothing for the rest of the run.
TEST_F(PathTest, TheRootStaysTheFolderOpenedAtTheStart) {
  const std::string link = Outside() + "/root-link";
  const std::string other = Outside() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(symlink(Root().c_str(), link.c_str()), 0);
  MakeFolder("Program Files");
  Write("Program Files/first.txt", "first");
  UseRoot(link);

  const std::string moved = link + ".new";
  ASSERT_EQ(symlink(other.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);  // the link now leads elsewhere
  EXPECT_EQ(GetFileAttributesW(L"\\Program Files\\first.txt"),
            static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(CreateDirectoryW(L"\\Program Files\\Made", nullptr));
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\first.txt", L"\\copy.txt", FALSE));
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\first.txt"));
  EXPECT_EQ(NamesOf(ListAll(L"\\*.*")),
            (std::vector<std::wstring>{L".", L"..", L"Program Files", L"copy.txt"}));
  EXPECT_EQ(HostNames("Program Files"), (std::vector<std::string>{"Made"}));
  EXPECT_EQ(HostNames("../outside/other"), (std::vector<std::string>{}));
}

}  // namespace

namespace {

TEST(Text, Utf8ConversionAcceptsOnlyValidText) {
  struct Case {
    const char* utf8;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},            // overlong "/"
      {"\xe0\x80\xaf", false},        // overlong "/"
      {"\xed\xa0\x80", false},        // a surrogate
      {"\xf4\x90\x80\x80", false},    // beyond U+10FFFF
      {"\xe2\x82", false},            // cut short
      {"\x80", false},                // a lone continuation byte
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    std::wstring wide;
    EXPECT_EQ(host::FromUtf8(c.utf8, &wide), c.valid) << c.utf8;
    if (c.valid) {
      std::string back;
      EXPECT_TRUE(host::ToUtf8(wide, &back));
      EXPECT_EQ(back, c.utf8);
    }
  }
  std::wstring wide;
  ASSERT_TRUE(host::FromUtf8("\xf0\x9f\x98\x80", &wide));
  EXPECT_EQ(wide, std::wstring(1, static_cast<wchar_t>(0x1F600)));
  std::string utf8;
  EXPECT_FALSE(host::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00)), &utf8));
  EXPECT_FALSE(host::ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000)), &utf8));
}

// Names compare as on Windows: each character upper-cased by Unicode's
// simple mapping, whatever the process's locale.
TEST(Text, CaseComparisonUpperCasesEachCharacterAsWindowsDoes) {
  struct Case {
    const wchar_t* left;
    const wchar_t* right;
    bool equal;
  } cases[] = {
      {L"Corvantix.EXE", L"corvantix.exe", true},
      {L"\u00dcBER", L"\u00fcber", true},
      {L"abc", L"abd", false},
      {L"abc", L"abcd", false},
      {L"\u212a.txt", L"k.txt", false},           // KELVIN SIGN is upper case already
      {L"\u212a.txt", L"K.txt", false},
      {L"\u00df", L"\u1e9e", false},              // sharp s has no one-character upper case
      {L"stra\u00dfe", L"STRASSE", false},
      {L"\u03c2", L"\u03a3", true},               // final sigma, sigma, capital sigma
      {L"\u03c2", L"\u03c3", true},
      {L"\u017f", L"S", true},                     // long s
      {L"\u00b5", L"\u03bc", true},               // micro sign, mu
      {L"\u00ff", L"\u0178", true},
      {L"\u0131", L"i", true},                     // dotless i and i are both I
      {L"\u0130", L"i", false},                    // I with a dot is upper case already
      {L"\u01c5", L"\u01c6", true},               // title case to upper case
      {L"\U00010428", L"\U00010400", false},     // beyond U+FFFF: two code units on Windows
  };
  const char* locales[] = {"C", "tr_TR.UTF-8", "C.UTF-8"};
  for (const char* locale : locales) {
    setlocale(LC_ALL, locale);  // the comparison does not depend on it
    for (const Case& c : cases) {
      EXPECT_EQ(host::EqualNoCase(c.left, c.right), c.equal)
          << locale << ": U+" << std::hex << static_cast<unsigned>(c.left[0]);
    }
  }
  setlocale(LC_ALL, "C");
}

}  // namespace
