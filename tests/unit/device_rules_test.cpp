// What the device model refuses that a folder of the host takes: the path
// limit in UTF-16 units, the reserved characters, names ending in a dot or
// a space, names that differ only in case, FAT's file size and the free
// space; each at the operations, and the rules one can turn off.
#include <string>
#include <vector>

#include "filetree/filetree.h"
#include "platform/posix/support/text.h"
#include "tests/support/test_device_test.h"

namespace {

using namespace test_device;

const std::wstring kFolder = L"\\App";

class DeviceRulesTest : public TestDeviceTest {
 protected:
  void SetUp() override {
    TestDeviceTest::SetUp();
    AddFolder(kFolder);
    AddFile(L"\\source.txt", "data");
  }
  // The last error of a call that failed; 0 when it succeeded.
  template <typename Call>
  static DWORD CodeOf(Call call) {
    SetLastError(0);
    return call() ? 0 : GetLastError();
  }
};

// A path of at most units UTF-16 units: the folder, a "\" and a name of
// fill characters.
std::wstring PathOfUnits(size_t units, wchar_t fill) {
  std::wstring path = kFolder + L"\\";
  while (host::DeviceLength(path + fill) <= units) path += fill;
  return path;
}

struct LengthCase {
  const char* what;
  size_t units;
  wchar_t fill;
  DWORD code;
};

TEST_F(DeviceRulesTest, RefusesAPathOfMaxPathUtf16UnitsOrMore) {
  const wchar_t kEmoji = static_cast<wchar_t>(0x1F600);  // two UTF-16 units
  const LengthCase cases[] = {
      {"259 units of ASCII", 259, L'a', 0},
      {"260 units of ASCII", 260, L'a', ERROR_FILENAME_EXCED_RANGE},
      // Fewer than 135 characters either way, each of the name's beyond the BMP.
      {"259 units, 127 characters beyond the BMP", 259, kEmoji, 0},
      {"261 units, 128 characters beyond the BMP", 261, kEmoji, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = PathOfUnits(c.units, c.fill);
    ASSERT_EQ(host::DeviceLength(path), c.units);
    EXPECT_EQ(CodeOf([&] { return CopyFileW(L"\\source.txt", path.c_str(), FALSE); }), c.code);
    EXPECT_EQ(Exists(path), c.code == 0);
    const std::wstring folder = path + (c.code == 0 ? L"" : L"d");
    if (c.code != 0) {
      EXPECT_EQ(CodeOf([&] { return CreateDirectoryW(folder.c_str(), NULL); }), c.code);
      EXPECT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetLastError(), c.code);
    }
  }
}

TEST_F(DeviceRulesTest, ALongStagedPathIsReportedByTheCopyThoughItStandsInTheTree) {
  // Put in place as staged, beyond the limit: the copy reaches it and fails.
  const std::wstring staged = L"\\S\\" + std::wstring(256, L'n');
  AddFile(staged, "x");
  EXPECT_FALSE(CopyDirectoryTree(L"\\S", kFolder.c_str()));
  ASSERT_EQ(MessageBoxes().size(), 1u);
  EXPECT_EQ(MessageBoxes()[0].caption, staged);
  EXPECT_EQ(MessageBoxes()[0].text, L"Error copying");
  EXPECT_EQ(CallsOf("CopyFileW").size(), 51u);
}

TEST_F(DeviceRulesTest, RefusesTheReservedCharactersAndControlCharactersInAName) {
  const std::wstring refused[] = {L"a/b", L"a:b", L"a*b", L"a?b", L"a\"b", L"a<b",
                                  L"a>b", L"a|b", L"a\x01" L"b", L"a\x1F" L"b", L"\t"};
  for (const std::wstring& name : refused) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const std::wstring path = kFolder + L"\\" + name;
    EXPECT_EQ(CodeOf([&] { return CopyFileW(L"\\source.txt", path.c_str(), FALSE); }),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CodeOf([&] { return CreateDirectoryW(path.c_str(), NULL); }),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    // A name the model holds (as staged) is refused where it is reached.
    AddFile(path, "staged");
    EXPECT_EQ(CodeOf([&] { return DeleteFileW(path.c_str()); }),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CodeOf([&] {
                return CopyFileW(path.c_str(), (kFolder + L"\\copy").c_str(), FALSE);
              }),
              static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  const std::wstring taken[] = {L"a b", L".hidden", L"a.b.c", L"\x7F", L"\u00e9t\u00e9"};
  for (const std::wstring& name : taken) {
    const std::wstring path = kFolder + L"\\" + name;
    EXPECT_EQ(CodeOf([&] { return CopyFileW(L"\\source.txt", path.c_str(), FALSE); }), 0u);
  }
}

TEST_F(DeviceRulesTest, RefusesANameEndingInADotOrASpaceUnlessTurnedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "rule on" : "rule off");
    model::Rules rules;
    rules.trailingDotOrSpace = on;
    model::SetRules(rules);
    for (const std::wstring name : {L"name.", L"name ", L"folder.\\file"}) {
      const std::wstring path = kFolder + L"\\" + name + (on ? L"" : L"2");
      const DWORD expected = on ? ERROR_INVALID_NAME : 0;
      if (name.find(L'\\') == std::wstring::npos) {
        EXPECT_EQ(CodeOf([&] { return CopyFileW(L"\\source.txt", path.c_str(), FALSE); }),
                  expected);
      } else {
        const std::wstring folder = kFolder + L"\\folder." + (on ? L"" : L"2");
        EXPECT_EQ(CodeOf([&] { return CreateDirectoryW(folder.c_str(), NULL); }), expected);
        EXPECT_EQ(model::NameRefusal(L"folder.", rules), expected);
      }
    }
  }
}

TEST_F(DeviceRulesTest, MatchesNamesWithoutRegardToCaseAndKeepsThemAsMade) {
  AddFile(kFolder + L"\\Data\\Map.DAT", "old");
  AddFile(L"\\new.dat", "new");

  EXPECT_NE(GetFileAttributesW(L"\\app\\DATA\\map.dat"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(CodeOf([] { return CreateDirectoryW(L"\\APP\\data", NULL); }),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CopyFileW(L"\\NEW.DAT", L"\\app\\data\\MAP.dat", FALSE));
  EXPECT_TRUE(CopyFileW(L"\\new.dat", L"\\APP\\DATA\\Other.dat", FALSE));

  EXPECT_EQ(Paths(), (std::vector<std::wstring>{L"\\App", L"\\App\\Data",
                                                L"\\App\\Data\\Map.DAT",
                                                L"\\App\\Data\\Other.dat", L"\\new.dat",
                                                L"\\source.txt"}));
  EXPECT_EQ(Content(L"\\App\\Data\\Map.DAT"), "new");
  EXPECT_TRUE(DeleteFileW(L"\\APP\\data\\map.dat"));
  EXPECT_FALSE(Exists(L"\\App\\Data\\Map.DAT"));
  EXPECT_TRUE(model::SameName(L"Stra\u00dfe", L"STRA\u00dfE"));
  // The simple mapping: KELVIN SIGN and "k" stay two names.
  EXPECT_FALSE(model::SameName(L"\u212a", L"k"));
  EXPECT_TRUE(model::SameName(L"\u00e9", L"\u00c9"));
}

TEST_F(DeviceRulesTest, RefusesAFileOf4GiBOrMoreOnFatUnlessTurnedOff) {
  model::AddFileOfSize(L"\\largest.bin", model::kFatLargestFile, "");
  model::AddFileOfSize(L"\\too-large.bin", model::kFatLargestFile + 1, "");
  EXPECT_TRUE(CopyFileW(L"\\largest.bin", L"\\App\\largest.bin", FALSE));
  EXPECT_EQ(CodeOf([] { return CopyFileW(L"\\too-large.bin", L"\\App\\big.bin", FALSE); }),
            static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_FALSE(Exists(L"\\App\\big.bin"));
  model::Rules other;
  other.fatFileSize = false;
  model::SetRules(other);
  EXPECT_TRUE(CopyFileW(L"\\too-large.bin", L"\\App\\big.bin", FALSE));
  EXPECT_EQ(model::SizeOf(L"\\App\\big.bin"), model::kFatLargestFile + 1);
}

TEST_F(DeviceRulesTest, ACopyNeedsItsWholeSizeFreeAndADeletionFreesItsFile) {
  model::AddFileOfSize(L"\\sixty.bin", 60, "");
  model::AddFileOfSize(L"\\fifty.bin", 50, "");
  model::Rules rules;
  rules.freeBytes = 100;
  model::SetRules(rules);

  EXPECT_TRUE(CopyFileW(L"\\sixty.bin", L"\\App\\a.bin", FALSE));
  EXPECT_EQ(model::FreeBytes(), 40u);
  EXPECT_EQ(CodeOf([] { return CopyFileW(L"\\sixty.bin", L"\\App\\b.bin", FALSE); }),
            static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_FALSE(Exists(L"\\App\\b.bin"));
  // Replacing the 60 bytes of a.bin with 50 needs the 50 free first.
  EXPECT_EQ(CodeOf([] { return CopyFileW(L"\\fifty.bin", L"\\App\\a.bin", FALSE); }),
            static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(model::SizeOf(L"\\App\\a.bin"), 60u) << "the old file stays";
  EXPECT_TRUE(DeleteFileW(L"\\sixty.bin"));
  EXPECT_EQ(model::FreeBytes(), 100u);
  EXPECT_TRUE(CopyFileW(L"\\fifty.bin", L"\\App\\a.bin", FALSE));
  EXPECT_EQ(model::FreeBytes(), 110u);
  EXPECT_EQ(model::CopiedFrom(L"\\App\\a.bin"), L"\\fifty.bin");
  // A copy of exactly the space left fits.
  model::AddFileOfSize(L"\\exact.bin", 110, "");
  EXPECT_TRUE(CopyFileW(L"\\exact.bin", L"\\App\\exact.bin", FALSE));
  EXPECT_EQ(model::FreeBytes(), 0u);
}

}  // namespace
