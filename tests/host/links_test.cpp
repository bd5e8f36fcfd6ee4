// Symbolic links and FIFOs beneath the device root: listed as plain
// entries, never followed, never opened, removed as themselves.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/posix/support/fd.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

class LinkTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("dev/sub");
    Write("dev/target.txt", "inside");
    Write("dev/sub/kept", "kept");
    WriteHostFile(Outside() + "/secret", "outside");
    Write("dev/new", "new");
    ASSERT_EQ(symlink("target.txt", Host("dev/to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", Host("dev/to_folder").c_str()), 0);
    ASSERT_EQ(symlink(Outside().c_str(), Host("dev/to_outside").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", Host("dev/relative_out").c_str()), 0);
  }

  // Everything the links point to is as it was.
  void ExpectTargetsUntouched() {
    EXPECT_EQ(Read("dev/target.txt"), "inside");
    EXPECT_EQ(HostNames("dev/sub"), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(Read("dev/sub/kept"), "kept");
    EXPECT_EQ(HostNames("../outside"), (std::vector<std::string>{"secret"}));
    std::string outside;
    FILE* file = fopen((Outside() + "/secret").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char data[32] = {};
    outside.assign(data, fread(data, 1, sizeof data, file));
    fclose(file);
    EXPECT_EQ(outside, "outside");
  }
};

const wchar_t* const kLinks[] = {L"\\dev\\to_file", L"\\dev\\to_folder",
                                 L"\\dev\\to_outside", L"\\dev\\relative_out"};

TEST_F(LinkTest, LinksAreListedAsPlainEntries) {
  for (const Listed& entry : ListAll(L"\\dev\\*.*")) {
    if (entry.name.rfind(L"to_", 0) == 0 || entry.name == L"relative_out") {
      EXPECT_EQ(entry.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << entry.name;
    }
  }
  EXPECT_EQ(NamesOf(ListAll(L"\\dev\\*.*")),
            (std::vector<std::wstring>{L".", L"..", L"new", L"relative_out", L"sub",
                                       L"target.txt", L"to_file", L"to_folder",
                                       L"to_outside"}));
  for (const wchar_t* link : kLinks) {
    const DWORD attributes = GetFileAttributesW(link);
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << link;
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << link;
  }
}

TEST_F(LinkTest, NoOperationGoesThroughALink) {
  struct Case {
    const wchar_t* below;
  } cases[] = {{L"\\dev\\to_folder"}, {L"\\dev\\to_outside"}, {L"\\dev\\relative_out"}};
  for (const Case& c : cases) {
    const std::wstring folder = c.below;
    SCOPED_TRACE(std::string(folder.begin(), folder.end()));
    WIN32_FIND_DATAW entry;
    EXPECT_EQ(FindFirstFileW((folder + L"\\*.*").c_str(), &entry), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW((folder + L"\\secret").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((folder + L"\\kept").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(CreateDirectoryW((folder + L"\\made").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(L"\\dev\\new", (folder + L"\\secret").c_str(), FALSE));
    EXPECT_FALSE(CopyFileW(L"\\dev\\new", (folder + L"\\kept").c_str(), FALSE));
    EXPECT_FALSE(DeleteFileW((folder + L"\\secret").c_str()));
    EXPECT_FALSE(DeleteFileW((folder + L"\\kept").c_str()));
    EXPECT_EQ(_wfopen((folder + L"\\secret").c_str(), L"ab"), nullptr);
    EXPECT_EQ(_wfopen((folder + L"\\created").c_str(), L"ab"), nullptr);
    EXPECT_FALSE(CopyFileW((folder + L"\\secret").c_str(), L"\\dev\\stolen", FALSE));
  }
  // A link itself is neither read nor written.
  for (const wchar_t* link : kLinks) {
    EXPECT_FALSE(CopyFileW(link, L"\\dev\\stolen", FALSE)) << link;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(_wfopen(link, L"ab"), nullptr) << link;
    EXPECT_EQ(_wfopen(link, L"rb"), nullptr) << link;
  }
  EXPECT_FALSE(Exists("dev/stolen"));
  ExpectTargetsUntouched();
}

TEST_F(LinkTest, ALinkIsRemovedAsItself) {
  // Not a folder for the folder removal ...
  for (const wchar_t* link : kLinks) {
    EXPECT_FALSE(RemoveDirectoryW(link)) << link;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  }
  // ... a plain entry for the file deletion.
  for (const wchar_t* link : kLinks) EXPECT_TRUE(DeleteFileW(link)) << link;
  EXPECT_EQ(HostNames("dev"), (std::vector<std::string>{"new", "sub", "target.txt"}));
  ExpectTargetsUntouched();
}

TEST_F(LinkTest, CopyOverALinkReplacesTheLinkNotItsTarget) {
  for (const wchar_t* link : kLinks) EXPECT_TRUE(CopyFileW(L"\\dev\\new", link, FALSE)) << link;
  for (const char* name : {"to_file", "to_folder", "to_outside", "relative_out"}) {
    struct stat status;
    ASSERT_EQ(lstat(Host(std::string("dev/") + name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(Read(std::string("dev/") + name), "new");
  }
  ExpectTargetsUntouched();
}

TEST_F(LinkTest, TheRootMayItselfBeALink) {
  const std::string alias = Outside() + "/alias";
  ASSERT_EQ(symlink(Root().c_str(), alias.c_str()), 0);
  UseRoot(alias);
  EXPECT_EQ(GetFileAttributesW(L"\\dev\\target.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(L"\\dev\\new"));
  EXPECT_FALSE(Exists("dev/new"));
  ASSERT_EQ(unlink(alias.c_str()), 0);
}

// The layer's one open beneath a folder never goes through a link, even
// for a caller that did not look first, whatever it opens the entry for,
// and whether the kernel resolves the name itself (openat2) or the layer's
// own open does (openat2 refused, as a filter may): a link to a file or a
// folder inside the root fails with ELOOP.
TEST_F(LinkTest, OpenBeneathFailsEveryLinkWithELOOP) {
  const host::Fd dev(open(Host("dev").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dev.valid());
  const struct {
    const char* what;
    int flags;
  } opens[] = {
      {"for reading", O_RDONLY | O_NONBLOCK | O_NOCTTY},
      {"for writing", O_WRONLY | O_NONBLOCK | O_NOCTTY},
      {"as a path", O_PATH},
      {"as a folder's path", O_PATH | O_DIRECTORY},
      {"as a folder", O_RDONLY | O_DIRECTORY},
  };
  // Where the kernel has no openat2 (the fallback run), both rounds are the
  // layer's own open.
  bool kernelUsed = false;
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "resolved by openat2" : "resolved by the layer's open");
    PlantedFault<&host::SystemCalls::openat2> resolves;
    if (!kernel) resolves.FailAt(1, EPERM, true);
    for (const auto& open : opens) {
      for (const char* link : {"to_file", "to_folder"}) {
        SCOPED_TRACE(std::string(open.what) + " " + link);
        errno = 0;
        const host::Fd fd(host::OpenBeneath(dev.get(), link, open.flags));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(errno, ELOOP);
      }
      // What the link points to opens as itself.
      const host::Fd target(
          host::OpenBeneath(dev.get(), open.flags & O_DIRECTORY ? "sub" : "target.txt",
                            open.flags));
      EXPECT_TRUE(target.valid()) << errno;
    }
    if (kernel) kernelUsed = resolves.calls() > 0;
    if (!kernel && kernelUsed) {
      EXPECT_GT(resolves.failed(), 0);
    }
  }
  ExpectTargetsUntouched();
}

using FifoTest = HostFolderTest;

// Runs call on another thread; a call still blocked after five seconds
// fails the test (and is freed by unblock).
template <typename Call>
void ExpectReturnsSoon(Call call, const std::string& fifo) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    result.wait();
    close(reader);
    close(writer);
  }
}

TEST_F(FifoTest, AFifoIsNeverOpened) {
  MakeFolder("stage");
  Write("stage/old", "old");
  const std::string fifo = Host("stage/pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(GetFileAttributesW(L"\\stage\\pipe") & FILE_ATTRIBUTE_DIRECTORY, 0u);

  ExpectReturnsSoon([] {
    EXPECT_FALSE(CopyFileW(L"\\stage\\pipe", L"\\stage\\copy", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }, fifo);
  ExpectReturnsSoon([] {
    EXPECT_EQ(_wfopen(L"\\stage\\pipe", L"ab"), nullptr);
    EXPECT_EQ(_wfopen(L"\\stage\\pipe", L"rb"), nullptr);
  }, fifo);
  EXPECT_FALSE(Exists("stage/copy"));
  // Replaced or deleted as itself.
  ExpectReturnsSoon([] { EXPECT_TRUE(CopyFileW(L"\\stage\\old", L"\\stage\\pipe", FALSE)); },
                    fifo);
  EXPECT_EQ(Read("stage/pipe"), "old");
  ASSERT_EQ(mkfifo(Host("stage/pipe2").c_str(), 0666), 0);
  EXPECT_TRUE(DeleteFileW(L"\\stage\\pipe2"));
  EXPECT_EQ(HostNames("stage"), (std::vector<std::string>{"old", "pipe"}));
}

}  // namespace
