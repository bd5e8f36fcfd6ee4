// The record's own parts: its JSON strings, its hooks, which pass their
// values on and keep the thread's last error and errno for the program,
// and the notes beside the message lines.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/run/notes.h"
#include "platform/posix/run/program.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/text.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

// Checks the record from its texts up to its file: the escaping of JSON strings, the decoding of
// host bytes that are no UTF-8, the one-line note on standard error and the hooks themselves. The
// hook tests go through a fixture that names a file in BOOTSTRAP_RECORD; they call Start, run
// hooks, call End and then look at the file. The order counts there: the variable is settled
// before Start, and a line may gather what several hooks were told, such as a created folder and
// the bytes copied into it.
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
  // The lone surrogate 0xD800 and 0x110000, which lies past the last code point, each come out as
  // U+FFFD (EF BF BD). That expected literal is split before the b, which would otherwise be read
  // as one more hex digit.
  for (const Case& c : cases) EXPECT_EQ(host::record::JsonString(c.text), c.json);
}

// C3 A9 decodes to one character, while FF and 80 begin no valid sequence: each bad byte gives a
// U+FFFD of its own, and the x after them is kept.
TEST(RecordJson, HostTextsThatAreNoUtf8KeepTheirAscii) {
  EXPECT_EQ(host::HostText("/tmp/d\xc3\xa9v"), L"/tmp/d\u00e9v");
  EXPECT_EQ(host::HostText("/tmp/\xff\x80x"), L"/tmp/\ufffd\ufffdx");
}

// What fn writes to standard error.
std::string StandardErrorOf(const std::function<void()>& fn) {
  char name[] = "/tmp/bootstrap-note-XXXXXX";
  const int capture = mkstemp(name);
  // The file lives on through its descriptor alone, so nothing stays in /tmp however the test
  // ends.
  unlink(name);
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(4096, '\0');
  // Writing through the duplicate moved the shared file offset to the end; pread reads from 0
  // regardless. At most 4096 bytes are returned.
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
    // Beside the root, not in it, so that the record does not show up in the device's tree.
    record_ = Root() + "/../record.jsonl";
    setenv("BOOTSTRAP_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BOOTSTRAP_RECORD");
    unlink(record_.c_str());
    HostFolderTest::TearDown();
  }
  // Reads the file anew on each call; a file that does not exist gives an empty list.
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
      {"Probed", [&] { return host::record::Probed(host::program::kExecutable, stream) == stream; }},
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
         host::record::BeforeBox(L"\\s\\f", host::program::kCopyFailure);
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

// Only the opens of the executable are probes: another file that the
// program opens is none, nor does it end the wait.
TEST_F(RecordHooks, OnlyTheExecutableIsProbed) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  FILE* const stream = reinterpret_cast<FILE*>(&record_);
  host::record::Probed(host::program::kExecutable, nullptr);
  host::record::Probed(L"\\Program Files\\Corvantix\\settings.ini", nullptr);
  host::record::Probed(L"\\Program Files\\Corvantix\\Corvantix.exe.log", nullptr);
  host::record::Probed(host::program::kExecutable, stream);
  host::record::Probed(L"\\Program Files\\Corvantix\\settings.ini", stream);
  host::record::End();
  const std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"event\":\"wait\",\"probes\":2,"), std::string::npos) << lines[1];
}

// The "copied" lines of the record so far, from the folder on: its folder,
// created, files and bytes.
std::vector<std::string> CopiedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> copied;
  for (const std::string& line : lines) {
    if (line.find("\"event\":\"copied\"") == std::string::npos) continue;
    const std::string key = "\"folder\":";
    copied.push_back(line.substr(line.find(key) + key.size()));
  }
  return copied;
}

// A folder's line is written once the walk has left it, that is when a
// copy or a folder creation lands outside it (a depth-first walk never
// comes back), and no sooner: a subfolder's copies come between those of
// its parent. What the walk is still in is written when the copy is over.
TEST_F(RecordHooks, AFolderLineIsWrittenWhenTheWalkLeavesTheFolder) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  struct Step {
    const wchar_t* created;      // a folder created, or
    const wchar_t* destination;  // a file copied there, 10 bytes
    std::vector<std::string> written;  // the copied lines written by then
  };
  // Each folder as its line gives it.
  const std::string top = R"("\\I")", a = R"("\\I\\a")", ab = R"("\\I\\a\\b")",
                    ac = R"("\\I\\a\\c")", d = R"("\\I\\d")";
  const Step steps[] = {
      {nullptr, L"\\I\\x", {}},
      {L"\\I\\a", nullptr, {}},
      {nullptr, L"\\I\\a\\x", {}},
      {L"\\I\\a\\b", nullptr, {}},
      {nullptr, L"\\I\\a\\b\\x", {}},
      {nullptr, L"\\I\\a\\b\\y", {}},
      // Back in a: b is done.
      {nullptr, L"\\I\\a\\y", {ab + R"(,"created":true,"files":2,"bytes":20})"}},
      // An empty folder made, then left for a file of a.
      {L"\\I\\a\\c", nullptr, {}},
      {nullptr, L"\\I\\a\\z", {ac + R"(,"created":true,"files":0,"bytes":0})"}},
      // Into a sibling of a, that already stood: a is done, I is not.
      {nullptr, L"\\I\\d\\x", {a + R"(,"created":true,"files":3,"bytes":30})"}},
      {nullptr, L"\\I\\y", {d + R"(,"created":false,"files":1,"bytes":10})"}},
  };
  std::vector<std::string> written;
  for (const Step& step : steps) {
    if (step.created != nullptr) {
      host::record::FolderCreated(step.created, TRUE);
    } else {
      host::record::Copied(L"\\S\\f", step.destination, 10);
    }
    written.insert(written.end(), step.written.begin(), step.written.end());
    EXPECT_EQ(CopiedLines(Lines()), written)
        << "after " << (step.created ? "creating " : "copying to ")
        << host::record::JsonString(step.created ? step.created : step.destination);
  }
  // The first deletion: the copy is over.
  host::record::FileDeleted(L"\\S\\f", TRUE);
  written.push_back(top + R"(,"created":false,"files":2,"bytes":20})");
  EXPECT_EQ(CopiedLines(Lines()), written);
  host::record::End();
  EXPECT_EQ(CopiedLines(Lines()), written) << "no folder twice";
}

// The heap in use now, as glibc's allocator counts it: its chunks and its
// mapped blocks.
size_t HeapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// What the record holds during the copy does not grow with the folders of
// the tree: a wide tree of 20,000 folders, a file copied into each, keeps
// no more than a few folders' worth.
TEST_F(RecordHooks, HoldsNoMoreForManyFoldersThanForAFew) {
  {
    const size_t before = HeapInUse();
    std::vector<char> probe(1 << 20, 1);
    if (HeapInUse() < before + probe.size()) GTEST_SKIP() << "the heap is not glibc's to count here";
  }
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  const int kFolders = 20000;
  size_t heldAfterFew = 0;
  const size_t start = HeapInUse();
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::wstring path = L"\\Program Files\\Corvantix\\folder" + std::to_wstring(folder);
    host::record::FolderCreated(path.c_str(), TRUE);
    host::record::Copied(L"\\S\\f", (path + L"\\file.dat").c_str(), 100);
    if (folder == 10) heldAfterFew = HeapInUse();
  }
  const size_t heldAfterMany = HeapInUse();
  host::record::End();
  const std::vector<std::string> copied = CopiedLines(Lines());
  EXPECT_EQ(copied.size(), static_cast<size_t>(kFolders)) << "a line for each folder";
  // 20,000 folders held would be far over a megabyte.
  EXPECT_LT(heldAfterMany, heldAfterFew + 64 * 1024)
      << "from " << start << " bytes in use: " << heldAfterFew << " after a few folders, "
      << heldAfterMany << " after " << kFolders;
}

// The record is named in a folder that others may write, where another
// account may have planted its name first: a link (dangling, or to a file
// of its choice), a file of that account, a FIFO that is never read, a
// second name of a file. None takes a line, none is followed or created
// through, none blocks; one note says so, and the run's hooks go on.
TEST_F(RecordHooks, ANameThatIsNoFileOfThisAccountIsLeftAlone) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  const std::string target = Root() + "/../target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a dangling link", [&] { ASSERT_EQ(symlink(target.c_str(), record_.c_str()), 0); },
       "it is a symbolic link"},
      {"a link to a file",
       [&] {
         WriteHostFile(target, "not a record\n");
         ASSERT_EQ(symlink(target.c_str(), record_.c_str()), 0);
       },
       "it is a symbolic link"},
      {"a FIFO with a reader that never reads",
       [&] { ASSERT_EQ(mkfifo(record_.c_str(), 0666), 0); }, "it is no regular file"},
      {"a second name of a file",
       [&] {
         WriteHostFile(target, "not a record\n");
         ASSERT_EQ(link(target.c_str(), record_.c_str()), 0);
       },
       "it has other names"},
      {"a file of another account",
       [&] {
         if (geteuid() != 0) return;
         WriteHostFile(record_, "");
         ASSERT_EQ(chown(record_.c_str(), 65534, 65534), 0);
       },
       "it belongs to another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(record_.c_str());
    unlink(target.c_str());
    c.plant();
    struct stat planted;
    if (lstat(record_.c_str(), &planted) != 0) {
      GTEST_LOG_(INFO) << "not planted without root: " << c.what;
      continue;
    }
    int reader = -1;
    if (S_ISFIFO(planted.st_mode)) reader = open(record_.c_str(), O_RDONLY | O_NONBLOCK);
    const std::string said = StandardErrorOf([] {
      host::record::Start();
      EXPECT_EQ(host::record::CopyEnded(L"\\s\\f", FALSE), FALSE);
      host::record::End();
    });
    EXPECT_NE(said.find("bootstrap note: the record " + record_ + " cannot be written (" +
                        c.reason),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("bootstrap note:"), said.rfind("bootstrap note:")) << "one note: " << said;
    struct stat after;
    ASSERT_EQ(lstat(record_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    if (S_ISREG(after.st_mode)) { EXPECT_EQ(after.st_size, planted.st_size); }
    struct stat aimed;
    if (stat(target.c_str(), &aimed) == 0) {
      EXPECT_EQ(Read("../target"), "not a record\n");
    } else {
      EXPECT_FALSE(Exists("../target")) << "created through the link";
    }
    if (reader >= 0) {
      char got;
      EXPECT_LE(read(reader, &got, 1), 0) << "a line went into the FIFO";
      close(reader);
    }
  }
  unlink(target.c_str());
}

// Each line goes whole into the record, however little each write takes
// of what it is given.
TEST_F(RecordHooks, EveryLineIsWholeWhenWritesAreShort) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  {
    PlantedFault<&host::SystemCalls::write> writes;
    writes.Limit(7);
    host::record::Start();
    host::record::Probed(host::program::kExecutable, nullptr);
    host::record::BeforeBox(L"Error", L"Corvantix will not exit - Cannot update files.");
    host::record::End();
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* events[] = {"start", "wait", "end"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("{\"run\":\"", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].back(), '}') << lines[i];
    EXPECT_NE(lines[i].find(std::string("\"event\":\"") + events[i] + "\""), std::string::npos)
        << lines[i];
  }
}

// Each file's copy-failed line counts its own attempts: a second file that
// fails as often as the first says 51 too.
TEST_F(RecordHooks, EachFailedFileCountsItsOwnAttempts) {
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  for (const wchar_t* file : {L"\\s\\a.dat", L"\\s\\b.dat"}) {
    SetLastError(ERROR_ACCESS_DENIED);
    for (int attempt = 0; attempt < 51; ++attempt) host::record::CopyEnded(file, FALSE);
    host::record::BeforeBox(file, L"Error copying");
  }
  host::record::End();
  int failed = 0;
  for (const std::string& line : Lines()) {
    if (line.find("\"event\":\"copy-failed\"") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(line.find("\"attempts\":51,"), std::string::npos) << line;
  }
  EXPECT_EQ(failed, 2);
}

// Without BOOTSTRAP_RECORD nothing is written, and the hooks only pass
// their values on.
TEST_F(RecordHooks, WithoutARecordNothingIsWritten) {
  // Takes back what SetUp set, before Start is called.
  unsetenv("BOOTSTRAP_RECORD");
  UseRoot(Root());
  MakeFolder("Program Files/Corvantix");
  host::record::Start();
  EXPECT_EQ(host::record::CopyEnded(L"\\s", FALSE), FALSE);
  host::record::End();
  EXPECT_FALSE(Exists("../record.jsonl"));
}

}  // namespace
