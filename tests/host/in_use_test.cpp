// Files in use on real folders: a file that another process holds open (a
// script its interpreter runs, a data file open for reading or writing) is
// neither opened for writing, replaced nor deleted; a staged file that is
// open for writing, or that changes while it is copied, is not copied. The
// leases that tell it are held for a moment only, with a signal that does
// not end the process, and never outlive the call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/copy/background.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/file_rules.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/running_program.h"
#include "tests/host/system_call_faults.h"

extern char** environ;

namespace {

using host::SystemCalls;

// The leases that this process holds now, as /proc/locks lists them.
int LeasesHeld() {
  std::ifstream locks("/proc/locks");
  const std::string self = std::to_string(getpid());
  int held = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, state, type, pid;
    words >> number >> kind >> state >> type >> pid;
    if (kind == "LEASE" && pid == self) ++held;
  }
  return held;
}

// Whether process pid has a descriptor open on the host file path.
bool HasOpen(pid_t pid, const std::string& path) {
  struct stat wanted;
  if (stat(path.c_str(), &wanted) != 0) return false;
  for (int fd = 0; fd < 64; ++fd) {
    struct stat status;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (stat(link.c_str(), &status) == 0 && status.st_dev == wanted.st_dev &&
        status.st_ino == wanted.st_ino) {
      return true;
    }
  }
  return false;
}

// Whether any process of the process group pgid has the host file path
// open.
bool GroupHasOpen(pid_t pgid, const std::string& path) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool open = false;
  while (const struct dirent* entry = readdir(processes)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || getpgid(static_cast<pid_t>(pid)) != pgid) continue;
    if (HasOpen(static_cast<pid_t>(pid), path)) open = true;
  }
  closedir(processes);
  return open;
}

// What holds a file open, and how.
enum class Holder {
  kScript,          // the file is a shell script that /bin/sh runs
  kReader,          // another process has it open for reading
  kWriter,          // another process has it open for writing
  kThisProcess,     // this process has it open for reading, elsewhere
};

const char* NameOf(Holder holder) {
  switch (holder) {
    case Holder::kScript: return "a script being run";
    case Holder::kReader: return "a reader";
    case Holder::kWriter: return "a writer";
    case Holder::kThisProcess: return "this process";
  }
  return "?";
}

// Holds the host file path open as holder says until it goes; the file's
// content is left as it is.
class HeldFile {
 public:
  HeldFile(Holder holder, const std::string& path) : path_(path) {
    if (holder == Holder::kThisProcess) {
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      return;
    }
    std::vector<std::string> argv;
    // The sleeps do not inherit the holder's descriptor, so that none
    // holds the file once the holder is ended.
    const std::string loop = "while :; do sleep 0.05 3<&-; done";
    if (holder == Holder::kScript) {
      argv = {path};
    } else {
      argv = {"/bin/sh", "-c",
              std::string(holder == Holder::kReader ? "exec 3<\"$0\"; " : "exec 3>>\"$0\"; ") + loop,
              path};
    }
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // A process group of its own, so that a shell's child between its fork
    // and its exec, still holding the shell's descriptors, goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        posix_spawn(&pid_, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000 && !HasOpen(pid_, path); ++i) usleep(10 * 1000);
  }
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool holding() const { return fd_ >= 0 || (pid_ > 0 && HasOpen(pid_, path_)); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      // The rest of the group ends as the signal reaches it.
      for (int i = 0; i < 500 && GroupHasOpen(pid_, path_); ++i) usleep(10 * 1000);
    }
    pid_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

const char kScript[] = "#!/bin/sh\nwhile :; do sleep 0.05; done\n";

class InUseTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    MakeFolder("Program Files/Corvantix/UpdateTmp");
    Write("Program Files/Corvantix/UpdateTmp/held.dat", "version 2");
  }
  void TearDown() override {
    // A deletion's lease ends as its descriptor is closed, which the
    // background threads do soon after the call: once they are done, no
    // lease may be left.
    host::AwaitBackground();
    EXPECT_EQ(LeasesHeld(), 0) << "a lease outlived its call";
    HostFolderTest::TearDown();
  }
};

const wchar_t kHeld[] = L"\\Program Files\\Corvantix\\held.dat";
const wchar_t kStaged[] = L"\\Program Files\\Corvantix\\UpdateTmp\\held.dat";
const char kHeldHost[] = "Program Files/Corvantix/held.dat";
const char kStagedHost[] = "Program Files/Corvantix/UpdateTmp/held.dat";

const Holder kEveryHolder[] = {Holder::kScript, Holder::kReader, Holder::kWriter,
                               Holder::kThisProcess};

// Whoever holds it open, the file is in use: the probe's open for
// appending (and any open for writing), a copy over it and its deletion
// fail with the sharing violation, and it stays as it was. Once it is let
// go, each succeeds.
TEST_F(InUseTest, AFileHeldOpenIsNeitherWrittenReplacedNorDeleted) {
  for (Holder holder : kEveryHolder) {
    SCOPED_TRACE(NameOf(holder));
    Write(kHeldHost, kScript, 0755);
    HeldFile held(holder, Host(kHeldHost));
    ASSERT_TRUE(held.holding());

    for (const wchar_t* mode : {L"ab", L"wb", L"r+b", L"a+"}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(_wfopen(kHeld, mode), nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(L"\\PROGRAM FILES\\corvantix\\HELD.DAT"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Read(kHeldHost), kScript);
    EXPECT_EQ(HostNames("Program Files/Corvantix"),
              (std::vector<std::string>{"UpdateTmp", "held.dat"}));
    // Reading is no change: a held file can still be read.
    FILE* reading = _wfopen(kHeld, L"rb");
    EXPECT_NE(reading, nullptr);
    if (reading != nullptr) fclose(reading);

    held.Release();
    FILE* file = _wfopen(kHeld, L"ab");
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_EQ(Read(kHeldHost), "version 2");
    EXPECT_TRUE(DeleteFileW(kHeld));
    EXPECT_FALSE(Exists(kHeldHost));
  }
}

// The file rules answer for every kind of installed entry, and the calls
// that replace and delete one answer as the rules do: a folder and a
// read-only file are refused (access denied), a held file is in use, a free
// writable file, a link and a FIFO may go (the FIFO never opened, so no
// call waits for a writer).
TEST_F(InUseTest, TheReplacementAndTheDeletionOfEachKindOfEntryAnswerAsTheFileRules) {
  struct Case {
    const char* what;
    DWORD answer;
  };
  const Case cases[] = {
      {"folder", ERROR_ACCESS_DENIED},     {"read-only", ERROR_ACCESS_DENIED},
      {"held", ERROR_SHARING_VIOLATION},   {"free", ERROR_SUCCESS},
      {"link", ERROR_SUCCESS},             {"fifo", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    const std::string host = Host(kHeldHost);
    if (what == "folder") {
      MakeFolder(kHeldHost);
    } else if (what == "link") {
      ASSERT_EQ(symlink("UpdateTmp/held.dat", host.c_str()), 0);
    } else if (what == "fifo") {
      ASSERT_EQ(mkfifo(host.c_str(), 0644), 0);
    } else {
      Write(kHeldHost, "version 1", what == "read-only" ? 0444 : 0644);
    }
    std::unique_ptr<HeldFile> held;
    if (what == "held") held = std::make_unique<HeldFile>(Holder::kThisProcess, host);

    host::Resolved place;
    ASSERT_TRUE(host::ResolveDevicePath(kHeld, &place));
    host::Fd kept;
    EXPECT_EQ(host::ChangeRefusal(place.parent.get(), place.name, place.status, &kept), c.answer);
    // The check's descriptor is the caller's only for a regular file that
    // may go.
    EXPECT_EQ(kept.valid(), what == "free");
    kept = host::Fd();
    place = host::Resolved();

    if (c.answer == ERROR_SUCCESS) {
      EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
      EXPECT_EQ(Read(kHeldHost), "version 2");
      EXPECT_TRUE(DeleteFileW(kHeld));
    } else {
      EXPECT_TRUE(FailsWith([] { return CopyFileW(kStaged, kHeld, FALSE); }, c.answer));
      EXPECT_TRUE(FailsWith([] { return DeleteFileW(kHeld); }, c.answer));
      EXPECT_TRUE(Exists(kHeldHost));
    }
    held.reset();
    const std::string remove = "rm -rf '" + host + "'";
    ASSERT_EQ(system(remove.c_str()), 0);
  }
}

// The rules of an open file: one open for writing elsewhere may be neither
// written nor copied; one only read elsewhere may be copied but not
// written; an open that a lease refused is the file in use, errno EBUSY.
TEST_F(InUseTest, TheFileRulesOfAnOpenFile) {
  struct Case {
    Holder holder;
    DWORD write;
    DWORD copy;
  };
  for (const Case& c : {Case{Holder::kWriter, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
                        Case{Holder::kReader, ERROR_SHARING_VIOLATION, ERROR_SUCCESS},
                        Case{Holder::kThisProcess, ERROR_SHARING_VIOLATION, ERROR_SUCCESS}}) {
    SCOPED_TRACE(NameOf(c.holder));
    Write(kStagedHost, "version 2");
    HeldFile held(c.holder, Host(kStagedHost));
    ASSERT_TRUE(held.holding());
    const int file = open(Host(kStagedHost).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(host::WriteRefusal(file), c.write);
    EXPECT_EQ(host::CopyRefusal(file), c.copy);
    close(file);
    held.Release();
    const int alone = open(Host(kStagedHost).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(alone, 0);
    EXPECT_EQ(host::WriteRefusal(alone), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(host::CopyRefusal(alone), static_cast<DWORD>(ERROR_SUCCESS));
    close(alone);
  }
  errno = 0;
  EXPECT_EQ(host::OpenFailure(EAGAIN, host::Operation::kOpen),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(host::OpenFailure(ENOENT, host::Operation::kOpen),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(host::OpenFailure(EMFILE, host::Operation::kOpen),
            static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(errno, EMFILE);
}

// A staged file that is open for writing anywhere may be in the middle of a
// change: it is not copied. One that is only read, or run, is copied.
TEST_F(InUseTest, AStagedFileOpenForWritingIsNotCopied) {
  struct Case {
    Holder holder;
    bool copied;
  };
  for (const Case& c : {Case{Holder::kWriter, false}, Case{Holder::kReader, true},
                        Case{Holder::kThisProcess, true}, Case{Holder::kScript, true}}) {
    SCOPED_TRACE(NameOf(c.holder));
    Write(kStagedHost, kScript, 0755);
    Write(kHeldHost, "version 1");
    HeldFile held(c.holder, Host(kStagedHost));
    ASSERT_TRUE(held.holding());
    EXPECT_EQ(CopyFileW(kStaged, kHeld, FALSE), c.copied ? TRUE : FALSE);
    if (c.copied) {
      EXPECT_EQ(Read(kHeldHost), kScript);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      EXPECT_EQ(Read(kHeldHost), "version 1");
      held.Release();
      EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
      EXPECT_EQ(Read(kHeldHost), kScript);
    }
    EXPECT_EQ(HostNames("Program Files/Corvantix"),
              (std::vector<std::string>{"UpdateTmp", "held.dat"}));
  }
  // A running program's file is read as any other.
  RunningProgram program(Host(kStagedHost));
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
  EXPECT_EQ(Read(kHeldHost), Read(kStagedHost));
}

// A file's other name is the same file: a staged file that is a link of
// the installed one is open through the copy's own read of it, and is not
// copied over itself.
TEST_F(InUseTest, AStagedLinkOfTheInstalledFileIsInUseDuringItsOwnCopy) {
  Write(kStagedHost, "the one file");
  ASSERT_EQ(link(Host(kStagedHost).c_str(), Host(kHeldHost).c_str()), 0);
  EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Read(kHeldHost), "the one file");
  EXPECT_EQ(HostNames("Program Files/Corvantix"),
            (std::vector<std::string>{"UpdateTmp", "held.dat"}));
}

// A source written while it is read, through a descriptor opened after the
// call's check and closed before its end, makes that attempt fail as a file
// in use does, whether the write made it longer or rewrote it in place; the
// old file stays and nothing is left beside it. The next call copies it
// whole.
struct Change {
  const char* name;
  bool append;
};
std::atomic<ino_t> g_changed{0};
std::atomic<bool> g_append{false};

// Changes the file g_changed once, the first time a call reads it.
void ChangeOnce(int fd) {
  struct stat status;
  ino_t wanted = g_changed.load();
  if (wanted == 0 || fstat(fd, &status) != 0 || status.st_ino != wanted) return;
  if (!g_changed.compare_exchange_strong(wanted, 0)) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int writer = open(path, O_WRONLY | (g_append.load() ? O_APPEND : 0));
  // More than a step of the coarse clock that stamps file times where the
  // kernel does not stamp them finer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string data = g_append.load() ? "+appended" : "VERSION 2";
  if (writer >= 0) {
    (void)!pwrite(writer, data.data(), data.size(), 0);
    close(writer);
  }
}

TEST_F(InUseTest, AStagedFileChangedWhileCopiedIsNotTakenHalfWay) {
  PlantedFault<&SystemCalls::copy_file_range> kernel;
  PlantedFault<&SystemCalls::read> reads;
  kernel.Observe([](int from, off_t*, int, off_t*, size_t, unsigned) { ChangeOnce(from); });
  reads.Observe([](int fd, void*, size_t) { ChangeOnce(fd); });
  for (const Change& change : {Change{"appended", true}, Change{"rewritten in place", false}}) {
    SCOPED_TRACE(change.name);
    Write(kStagedHost, "version 2");
    Write(kHeldHost, "version 1");
    struct stat status;
    ASSERT_EQ(stat(Host(kStagedHost).c_str(), &status), 0);
    g_append = change.append;
    g_changed = status.st_ino;

    EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(g_changed.load(), 0u) << "the source was never changed";
    EXPECT_EQ(Read(kHeldHost), "version 1");
    EXPECT_EQ(HostNames("Program Files/Corvantix"),
              (std::vector<std::string>{"UpdateTmp", "held.dat"}));

    EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_EQ(Read(kHeldHost), Read(kStagedHost));
    EXPECT_EQ(Read(kHeldHost), change.append ? "version 2+appended" : "VERSION 2");
  }
}

// Each lease ends within its call, on every path: granted, refused, and
// refused for the call's own reasons after it; at once, but for the lease
// of a check made right before the change it checks (the rename over a
// destination, a deletion), which is held across that change alone. None
// sets a signal of its own (F_SETSIG): a break's SIGIO is ignored by the
// process.
struct LeaseCall {
  int fd;
  int command;  // an fcntl command, or kUnlink, kRename, kClose
  long argument;
};
const int kUnlink = -1;
const int kRename = -2;
const int kClose = -3;
std::mutex g_leaseCallsLock;  // the closes of deleted files come from other threads
std::vector<LeaseCall>* g_leaseCalls = nullptr;

void NoteLeaseCall(const LeaseCall& call) {
  std::lock_guard<std::mutex> hold(g_leaseCallsLock);
  if (g_leaseCalls != nullptr) g_leaseCalls->push_back(call);
}

TEST_F(InUseTest, EveryLeaseEndsAtOnceButAcrossTheChangeItChecks) {
  std::vector<LeaseCall> calls;
  {
    std::lock_guard<std::mutex> hold(g_leaseCallsLock);
    g_leaseCalls = &calls;
  }
  PlantedFault<&SystemCalls::fcntl> fcntls;
  fcntls.Observe([](int fd, int command, long argument) {
    if (command == F_SETSIG || command == F_SETLEASE) NoteLeaseCall({fd, command, argument});
  });
  PlantedFault<&SystemCalls::unlinkat> unlinks;
  unlinks.Observe([](int, const char*, int) { NoteLeaseCall({-1, kUnlink, 0}); });
  PlantedFault<&SystemCalls::renameat2> renames;
  renames.Observe([](int, const char*, int, const char*, unsigned) {
    NoteLeaseCall({-1, kRename, 0});
  });
  PlantedFault<&SystemCalls::close> closes;
  closes.Observe([](int fd) { NoteLeaseCall({fd, kClose, 0}); });
  Write(kHeldHost, "version 1", 0755);
  {
    HeldFile held(Holder::kReader, Host(kHeldHost));
    EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_FALSE(DeleteFileW(kHeld));
    EXPECT_EQ(_wfopen(kHeld, L"ab"), nullptr);
  }
  EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
  FILE* file = _wfopen(kHeld, L"ab");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_TRUE(DeleteFileW(kHeld));
  host::AwaitBackground();  // where the deleted file's descriptor is closed
  {
    std::lock_guard<std::mutex> hold(g_leaseCallsLock);
    g_leaseCalls = nullptr;
  }

  // Each lease taken ends at the next call on its descriptor that gives it
  // up or closes it; between the two, at most the one change.
  int leases = 0, acrossAChange = 0;
  std::map<int, size_t> open;  // descriptor -> the call that leased it
  std::vector<std::string> ends;
  for (size_t i = 0; i < calls.size(); ++i) {
    const LeaseCall& call = calls[i];
    EXPECT_NE(call.command, F_SETSIG) << "call " << i;
    if (call.command == F_SETLEASE && call.argument != F_UNLCK) {
      EXPECT_EQ(open.count(call.fd), 0u) << "leased twice, call " << i;
      open[call.fd] = i;
      ++leases;
      continue;
    }
    const bool ending = (call.command == F_SETLEASE && call.argument == F_UNLCK) ||
                        (call.command == kClose && open.count(call.fd) > 0);
    if (!ending) continue;
    ASSERT_EQ(open.count(call.fd), 1u) << "given up, never taken: call " << i;
    int changes = 0;
    const char* change = "";
    for (size_t j = open[call.fd] + 1; j < i; ++j) {
      if (calls[j].command != kUnlink && calls[j].command != kRename) continue;
      ++changes;
      change = calls[j].command == kUnlink ? "unlink" : "rename";
    }
    EXPECT_LE(changes, 1) << "held across more than its change: call " << i;
    if (changes == 1) {
      ++acrossAChange;
      ends.push_back(std::string(change) +
                     (call.command == kClose ? " then close" : " then given up"));
    }
    open.erase(call.fd);
  }
  EXPECT_TRUE(open.empty()) << open.size() << " leases never ended";
  // The held file: the copy's source (granted) and destination (refused),
  // the deletion and the probe (refused). The free file: the copy's source,
  // its destination before the copy and once more before the rename, the
  // probe and the deletion. The check before the rename is given up right
  // after it; the deletion's ends as its descriptor is closed, once the
  // file is gone.
  EXPECT_EQ(leases, 9);
  EXPECT_EQ(acrossAChange, 2);
  EXPECT_EQ(ends, (std::vector<std::string>{"rename then given up", "unlink then close"}));
  EXPECT_EQ(LeasesHeld(), 0);
}

// While a lease is held, another process opens the file: the kernel sends
// this process the lease's signal, which must not end it, and the opener
// waits only until the lease is given up.
decltype(SystemCalls::fcntl) g_realFcntl = nullptr;
pid_t g_opener = -1;
int g_leaseDuringOpen = -2;
// Where the opener writes the link count of its file once it has it open
// (-1: nowhere), and whether each lease given up after it started is
// followed by time enough for it to get in.
int g_openerReport = -1;
bool g_pauseAfterGivingUp = false;

int FcntlWithOpener(int fd, int command, long argument) {
  const int result = g_realFcntl(fd, command, argument);
  if (command == F_SETLEASE && argument != F_UNLCK && result == 0 && g_opener < 0) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[4096] = {};
    if (readlink(path, target, sizeof target - 1) < 0) return result;
    g_opener = fork();
    if (g_opener == 0) {
      // As another process would: without this process's descriptor of
      // the file, which shares the lease's open file, and would keep it
      // from ending with this process's close.
      close(fd);
      const int opened = open(target, O_RDONLY);
      if (opened < 0) _exit(1);
      if (g_openerReport < 0) _exit(0);
      struct stat status;
      if (fstat(opened, &status) != 0) _exit(1);
      const char links = static_cast<char>(status.st_nlink);
      _exit(write(g_openerReport, &links, 1) == 1 ? 0 : 1);
    }
    // Long enough for the opener to start breaking the lease.
    usleep(200 * 1000);
    g_leaseDuringOpen = g_realFcntl(fd, F_GETLEASE, 0);
  } else if (command == F_SETLEASE && argument == F_UNLCK && g_opener > 0 &&
             g_pauseAfterGivingUp) {
    usleep(200 * 1000);
  }
  return result;
}

TEST_F(InUseTest, AnOpenDuringALeaseNeitherEndsTheProcessNorWaitsLong) {
  Write(kHeldHost, "version 1");
  EXPECT_EXIT(
      {
        g_realFcntl = host::g_system.fcntl;
        host::g_system.fcntl = FcntlWithOpener;
        const BOOL deleted = DeleteFileW(kHeld);
        host::g_system.fcntl = g_realFcntl;
        int status = -1;
        const bool opened = g_opener > 0 && waitpid(g_opener, &status, 0) == g_opener &&
                            WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // The lease was being broken down to a read lease: the signal went.
        _exit(deleted && opened && g_leaseDuringOpen == F_RDLCK ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process that opens the file while the deletion's check holds its lease
// gets it only once the file is gone: the lease is held until then.
TEST_F(InUseTest, AnOpenDuringADeletionsCheckGetsTheFileOnlyOnceItIsGone) {
  Write(kHeldHost, "version 1");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  g_openerReport = report[1];
  g_pauseAfterGivingUp = true;
  g_opener = -1;
  g_realFcntl = host::g_system.fcntl;
  host::g_system.fcntl = FcntlWithOpener;
  const BOOL deleted = DeleteFileW(kHeld);
  host::g_system.fcntl = g_realFcntl;
  g_openerReport = -1;
  g_pauseAfterGivingUp = false;
  ASSERT_GT(g_opener, 0) << "no lease was taken";
  int status = -1;
  ASSERT_EQ(waitpid(g_opener, &status, 0), g_opener);
  g_opener = -1;
  close(report[1]);
  char links = -1;
  const bool reported = read(report[0], &links, 1) == 1;
  close(report[0]);
  EXPECT_TRUE(deleted) << GetLastError();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && reported);
  EXPECT_EQ(links, 0) << "the opener got the file while it still had its name";
}

// A lease that cannot be had for want of memory fails the call with that
// code; where leases cannot tell (no leases on the file system, another
// account's file), a data file held open is not seen, and a running
// program's executable still is.
TEST_F(InUseTest, WhereLeasesCannotTell) {
  Write(kHeldHost, "version 1");
  PlantedFault<&SystemCalls::fcntl> fcntls;
  auto takesLease = [](int, int command, long argument) {
    return command == F_SETLEASE && argument != F_UNLCK;
  };
  fcntls.FailWhen(takesLease, ENOMEM);
  EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(DeleteFileW(kHeld));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(_wfopen(kHeld, L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(Read(kHeldHost), "version 1");

  for (int error : {EINVAL, EACCES}) {
    SCOPED_TRACE(error);
    fcntls.FailWhen(takesLease, error);
    {
      HeldFile held(Holder::kReader, Host(kHeldHost));
      EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE));
      EXPECT_EQ(Read(kHeldHost), "version 2");
    }
    RunningProgram program(Host(kHeldHost));
    ASSERT_TRUE(program.running());
    EXPECT_FALSE(CopyFileW(kStaged, kHeld, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(kHeld));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    program.Stop();
  }
  EXPECT_GT(fcntls.failed(), 0);
}

}  // namespace

namespace {

// A process that holds a write lease on a file: it was the only one with
// the file open when it took it, and anyone who opens the file now makes
// the kernel break the lease, which takes up to the lease-break time.
// Ended when the object goes.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      // The break's signal, ignored: the holder keeps its lease until told.
      signal(SIGIO, SIG_IGN);
      const int fd = open(path.c_str(), O_RDONLY);
      const char granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &granted, 1) != 1) _exit(1);
      char ignored;
      if (read(release[0], &ignored, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char granted = 'n';
    if (pid_ > 0 && read(ready[0], &granted, 1) == 1) holding_ = granted == 'y';
    close(ready[0]);
  }
  ~LeaseHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// A lease that another process holds refuses the layer's own non-blocking
// open of the file (EAGAIN): the file is in use, and is neither replaced,
// deleted nor opened for writing, whatever the lease's holder does about
// the break.
TEST_F(InUseTest, AFileWithAnotherProcesssLeaseIsInUse) {
  Write(kHeldHost, "version 1");
  LeaseHolder holder(Host(kHeldHost));
  ASSERT_TRUE(holder.holding()) << "no write lease could be taken here";
  EXPECT_TRUE(FailsWith([&] { return CopyFileW(kStaged, kHeld, FALSE); }, ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(FailsWith([&] { return DeleteFileW(kHeld); }, ERROR_SHARING_VIOLATION));
  SetLastError(0);
  EXPECT_EQ(_wfopen(kHeld, L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Not opened here while the lease stands: the open would wait for it.
  struct stat status;
  ASSERT_EQ(stat(Host(kHeldHost).c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 9);
}

// The destination is checked once more just before the rename: one that
// another process opens while its copy is being made is not replaced.
TEST_F(InUseTest, ADestinationOpenedDuringItsCopyIsNotReplaced) {
  Write(kHeldHost, "version 1");
  static std::string* heldPath;
  static HeldFile* opened;
  std::string path = Host(kHeldHost);
  heldPath = &path;
  opened = nullptr;
  {
    PlantedFault<&SystemCalls::fsync> flushes;
    // The copy's own flush of its new file comes after the first check of
    // the destination: another process opens the destination then.
    flushes.Observe([](int) {
      if (opened == nullptr) opened = new HeldFile(Holder::kReader, *heldPath);
    });
    EXPECT_TRUE(FailsWith([&] { return CopyFileW(kStaged, kHeld, FALSE); }, ERROR_SHARING_VIOLATION));
  }
  ASSERT_NE(opened, nullptr) << "the copy flushed nothing";
  EXPECT_TRUE(opened->holding());
  delete opened;
  EXPECT_EQ(Read(kHeldHost), "version 1");
  // Let go, it is replaced.
  EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE)) << GetLastError();
  EXPECT_EQ(Read(kHeldHost), "version 2");
}

// Another file renamed over the destination during its copy is checked as
// itself: held open elsewhere, it is not replaced, whatever the check of
// the file that stood there before found.
TEST_F(InUseTest, AFileRenamedOverTheDestinationDuringItsCopyIsCheckedAsItself) {
  Write(kHeldHost, "version 1");
  const char otherHost[] = "Program Files/Corvantix/other.dat";
  Write(otherHost, "held elsewhere");
  HeldFile held(Holder::kReader, Host(otherHost));
  ASSERT_TRUE(held.holding());
  static std::string* from;
  static std::string* to;
  static bool renamed;
  std::string other = Host(otherHost), destination = Host(kHeldHost);
  from = &other;
  to = &destination;
  renamed = false;
  {
    PlantedFault<&SystemCalls::fsync> flushes;
    // The copy's own flush of its new file comes after the first check of
    // the destination.
    flushes.Observe([](int) {
      if (!renamed) renamed = rename(from->c_str(), to->c_str()) == 0;
    });
    EXPECT_TRUE(FailsWith([&] { return CopyFileW(kStaged, kHeld, FALSE); }, ERROR_SHARING_VIOLATION));
  }
  ASSERT_TRUE(renamed) << "the copy flushed nothing";
  EXPECT_EQ(Read(kHeldHost), "held elsewhere");
  held.Release();
  EXPECT_TRUE(CopyFileW(kStaged, kHeld, FALSE)) << GetLastError();
  EXPECT_EQ(Read(kHeldHost), "version 2");
}

}  // namespace
