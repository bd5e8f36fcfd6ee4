// The record's own parts: its JSON strings, its hooks, which pass their
// values on and keep the thread's last error and errno for the program,
// and the notes beside the message lines.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/run/notes.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/text.h"
#include "tests/host/host_folder_test.h"

namespace {

TEST(RecordJson, StringsAreEscapedAsJsonAndAsMessageLines) {
  struct Case {
    std::wstring text;
    const char* json;
  } cases[] = {
      {L"plain \\Program Files\\x", R"("plain \\Program Files\\x")"},
      {L"quote\" slash/", R"("quote\" slash/")"},
      {L"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {L"\x01\x1b[31m\x1f", R"("\u0001\u001B[31m\u001F")"},
      {L"del\x7f c1\x85\x9f", R"("del\u007F c1\u0085\u009F")"},
      {L"ls\u2028ps\u2029 \u202e\u2066\u200f\u061c", R"("ls\u2028ps\u2029 \u202E\u2066\u200F\u061C")"},
      {L"caf\u00e9 \u2713 \U0001F600", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0x110000)},
       "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {L"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::record::JsonString(c.text), c.json);
}

TEST(RecordJson, HostTextsThatAreNoUtf8KeepTheirAscii) {
  EXPECT_EQ(host::HostText("/tmp/d\xc3\xa9v"), L"/tmp/d\u00e9v");
  EXPECT_EQ(host::HostText("/tmp/\xff\x80x"), L"/tmp/\ufffd\ufffdx");
}

// What fn writes to standard error.
std::string StandardErrorOf(const std::function<void()>& fn) {
  char name[] = "/tmp/bootstrap-note-XXXXXX";
  const int capture = mkstemp(name);
  unlink(name);
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(4096, '\0');
  text.resize(static_cast<size_t>(pread(capture, &text[0], text.size(), 0)));
  close(capture);
  return text;
}

TEST(Note, OneLineThatNoBoxLineBeginsWith) {
  EXPECT_EQ(StandardErrorOf([] { host::WriteNote(L"the record x\ny\x1b cannot be written"); }),
            "bootstrap note: the record x y\\x1B cannot be written\n");
}

class RecordHooks : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    record_ = Root() + "/../record.jsonl";
    setenv("BOOTSTRAP_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BOOTSTRAP_RECORD");
    unlink(record_.c_str());
    HostFolderTest::TearDown();
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string record_;
};

// The program reads the last error after each call: no hook may change it,
// nor errno, whatever it records.
TEST_F(RecordHooks, PassTheirValuesOnAndKeepTheLastErrorAndErrno) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  FILE* const stream = reinterpret_cast<FILE*>(&record_);
  const HWND window = reinterpret_cast<HWND>(&record_);
  const std::vector<std::pair<const char*, std::function<bool()>>> hooks{
      {"Probed", [&] { return host::record::Probed(stream) == stream; }},
      {"Looked",
       [] { return host::record::Looked(L"\\Program Files\\Corvantix\\UpdateTmp", 16) == 16u; }},
      {"WindowLookedUp", [&] { return host::record::WindowLookedUp(window) == window; }},
      {"CloseRequested", [] { return host::record::CloseRequested(TRUE) == TRUE; }},
      {"FolderCreated", [] { return host::record::FolderCreated(L"\\a", TRUE) == TRUE; }},
      {"CopyEnded", [] { return host::record::CopyEnded(L"\\s\\f", FALSE) == FALSE; }},
      {"Copied",
       [] {
         host::record::Copied(L"\\s\\g", L"\\a\\g", 7);
         return true;
       }},
      {"BeforeBox",
       [] {
         host::record::BeforeBox(L"\\s\\f", L"Error copying");
         return true;
       }},
      {"FileDeleted", [] { return host::record::FileDeleted(L"\\s\\f", FALSE) == FALSE; }},
      {"FolderRemoved", [] { return host::record::FolderRemoved(L"\\s", FALSE) == FALSE; }},
      {"Started",
       [] {
         host::record::Started(4321);
         return true;
       }},
      {"Launched", [] { return host::record::Launched(TRUE) == TRUE; }},
      {"End",
       [] {
         host::record::End();
         return true;
       }},
  };
  for (const auto& [name, hook] : hooks) {
    SetLastError(ERROR_SHARING_VIOLATION);
    errno = EXDEV;
    EXPECT_TRUE(hook()) << name << " changed its value";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << name;
    EXPECT_EQ(errno, EXDEV) << name;
  }

  const std::vector<std::string> lines = Lines();
  const std::vector<std::string> events{"start", "wait", "staging", "copy-failed", "copied",
                                        "file-left", "folder-left", "launch", "end"};
  ASSERT_EQ(lines.size(), events.size()) << "one line for each event";
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\"event\":\"" + events[i] + "\""), std::string::npos) << lines[i];
  }
  // The failure's attempts and code are its copy's.
  EXPECT_NE(lines[3].find("\"attempts\":1,\"code\":32,"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\"folder\":\"\\\\a\",\"created\":true,\"files\":1,\"bytes\":7"),
            std::string::npos)
      << lines[4];
  EXPECT_NE(lines[7].find("\"pid\":4321"), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find("\"outcome\":\"staging-left\""), std::string::npos) << lines[8];
}

// Without BOOTSTRAP_RECORD nothing is written, and the hooks only pass
// their values on.
TEST_F(RecordHooks, WithoutARecordNothingIsWritten) {
  unsetenv("BOOTSTRAP_RECORD");
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  EXPECT_EQ(host::record::CopyEnded(L"\\s", FALSE), FALSE);
  host::record::End();
  EXPECT_FALSE(Exists("../record.jsonl"));
}

}  // namespace
