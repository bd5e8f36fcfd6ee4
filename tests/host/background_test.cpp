// The file that a copy replaced, or a deletion removed, is closed on a
// background thread once no name reaches it, so that freeing its blocks
// holds up no call; a file that other names still reach is closed at once.
// Whatever waits on freed space waits for those closes: a copy that finds
// the disk full, the start of a program.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/posix/copy/background.h"
#include "tests/host/copy_ahead_watch.h"
#include "tests/host/host_folder_test.h"
#include "tests/host/system_call_faults.h"

namespace {

pthread_t g_caller;
std::atomic<ino_t> g_watched{0};         // the inode whose closes are seen
std::atomic<int> g_closedOnCaller{0};    // closes of it on the caller's thread
std::atomic<int> g_closedElsewhere{0};   // and on any other
std::atomic<bool> g_slowClose{false};    // a background close takes 200 ms
std::atomic<bool> g_seeDeleted{false};   // count every deleted file's closes instead
std::mutex g_closersLock;
std::set<pid_t> g_closers;  // the threads other than the caller's that closed deleted files

void SeeClose(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (g_seeDeleted) {
    if (status.st_nlink == 0 && pthread_equal(pthread_self(), g_caller)) {
      ++g_closedOnCaller;
    } else if (status.st_nlink == 0) {
      std::lock_guard<std::mutex> hold(g_closersLock);
      g_closers.insert(gettid());
      ++g_closedElsewhere;
    }
    return;
  }
  if (status.st_ino != g_watched.load()) return;
  if (pthread_equal(pthread_self(), g_caller)) {
    ++g_closedOnCaller;
    return;
  }
  if (g_slowClose) {
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  ++g_closedElsewhere;
}

// How many times the threads named name have slept (their voluntary
// switches, /proc/self/task/*/status), all told.
long SleepsOfThreadsNamed(const std::string& name) {
  long sleeps = 0;
  const bool listed = ForEachThreadNamed(name, [&](const std::string& task) {
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      const std::string key = "voluntary_ctxt_switches:";
      if (line.compare(0, key.size(), key) == 0) sleeps += std::stol(line.substr(key.size()));
    }
  });
  return listed ? sleeps : -1;
}

class BackgroundTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    host::AwaitBackground();
    g_caller = pthread_self();
    g_watched = 0;
    g_closedOnCaller = 0;
    g_closedElsewhere = 0;
    g_slowClose = false;
    g_seeDeleted = false;
    closes_.Observe(SeeClose);
    MakeFolder("Program Files/Corvantix/UpdateTmp");
    Write("Program Files/Corvantix/UpdateTmp/new.dat", "new");
    Write("Program Files/Corvantix/UpdateTmp/other.dat", "other");
    Write("Program Files/Corvantix/old.dat", "old");
  }
  void TearDown() override {
    host::AwaitBackground();
    HostFolderTest::TearDown();
  }
  void Watch(const std::string& relative) {
    struct stat status;
    ASSERT_EQ(stat(Host(relative).c_str(), &status), 0);
    g_watched = status.st_ino;
  }
  static bool CopyOverOld() {
    return CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\new.dat",
                     L"\\Program Files\\Corvantix\\old.dat", FALSE) != FALSE;
  }

  PlantedFault<&host::SystemCalls::close> closes_;
};

// Each case: how the old file goes.
TEST_F(BackgroundTest, AFileNoNameReachesIsClosedInTheBackground) {
  struct Case {
    const char* what;
    std::function<bool()> remove;
    int checks;  // descriptors of the file's checks before the last one, each closed at once
  } cases[] = {
      // The check before the copy and the one before the rename share one.
      {"replaced by a copy", [] { return CopyOverOld(); }, 0},
      {"deleted", [] { return DeleteFileW(L"\\Program Files\\Corvantix\\old.dat") != FALSE; }, 0},
  };
  for (const Case& c : cases) {
    for (const bool threads : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (threads ? ", a thread to close on" : ", no thread"));
      host::AwaitBackground();
      Write("Program Files/Corvantix/old.dat", "old");
      Watch("Program Files/Corvantix/old.dat");
      g_closedOnCaller = 0;
      g_closedElsewhere = 0;
      PlantedFault<&host::SystemCalls::create_thread> refused;
      if (!threads) refused.FailAt(1, EAGAIN, true);
      ASSERT_TRUE(c.remove()) << GetLastError();
      // Without a thread, closed before the call returned.
      if (!threads) {
        EXPECT_EQ(g_closedOnCaller.load(), c.checks + 1);
      }
      host::AwaitBackground();
      // The last check's descriptor is the one kept; it is closed once.
      EXPECT_EQ(g_closedElsewhere.load(), threads ? 1 : 0);
      EXPECT_EQ(g_closedOnCaller.load(), c.checks + (threads ? 0 : 1));
    }
  }
}

// The threads that close in the background go by their name in the
// process's list of threads while they work, and are gone once they end.
TEST_F(BackgroundTest, TheThreadsGoByTheirName) {
  const std::string name = host::background::kThreadName;
  EXPECT_EQ(ThreadsNamed(name), 0);
  Watch("Program Files/Corvantix/old.dat");
  g_slowClose = true;
  ASSERT_TRUE(CopyOverOld()) << GetLastError();
  // While the close takes its time, on a thread of that name.
  EXPECT_TRUE(watch::Eventually([&] { return ThreadsNamed(name) > 0; }));
  EXPECT_LE(ThreadsNamed(name), static_cast<int>(host::background::kThreads));
  host::AwaitBackground();
  EXPECT_EQ(g_closedElsewhere.load(), 1);
  EXPECT_TRUE(watch::Eventually([&] { return ThreadsNamed(name) == 0; })) << ThreadsNamed(name);
}

// A file that another name still reaches is closed at once: kept open, it
// would be in use by this very process when that name is replaced or
// deleted next.
TEST_F(BackgroundTest, AFileOtherNamesReachIsClosedAtOnce) {
  ASSERT_EQ(link(Host("Program Files/Corvantix/old.dat").c_str(),
                 Host("Program Files/Corvantix/second.dat").c_str()),
            0);
  Watch("Program Files/Corvantix/old.dat");
  ASSERT_TRUE(CopyOverOld()) << GetLastError();
  // The one descriptor of both checks, before it returned.
  EXPECT_EQ(g_closedOnCaller.load(), 1);
  EXPECT_EQ(g_closedElsewhere.load(), 0);
  EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\other.dat",
                        L"\\Program Files\\Corvantix\\second.dat", FALSE))
      << GetLastError();
  EXPECT_EQ(Read("Program Files/Corvantix/second.dat"), "other");
}

// What waits for freed space waits for the files still being closed: a copy
// that found the disk full tries again once they are closed, and a program
// starts only once they are.
TEST_F(BackgroundTest, WhatNeedsTheSpaceWaitsForTheClosesFirst) {
  struct Case {
    const char* what;
    std::function<void()> next;
  } cases[] = {
      {"a copy that finds the disk full",
       [] {
         PlantedDataFault full;
         full.FailAt(1, ENOSPC);
         EXPECT_TRUE(CopyFileW(L"\\Program Files\\Corvantix\\UpdateTmp\\other.dat",
                               L"\\Program Files\\Corvantix\\other.dat", FALSE))
             << GetLastError();
         EXPECT_EQ(full.failed(), 1);
       }},
      {"a program started",
       [] { Launch(L"\\Program Files\\Corvantix\\missing.exe", L"\\Program Files\\Corvantix"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::AwaitBackground();
    Write("Program Files/Corvantix/old.dat", "old");
    Watch("Program Files/Corvantix/old.dat");
    g_closedElsewhere = 0;
    g_slowClose = true;
    ASSERT_TRUE(CopyOverOld()) << GetLastError();
    c.next();
    EXPECT_EQ(g_closedElsewhere.load(), 1);
    g_slowClose = false;
  }
}

// A thread wakes for a batch of the closes of replaced files, not for
// each: those handed over short of a batch wait for the one that makes it,
// or for whatever waits for them to be done. A deleted file is closed
// soon, batch or not.
TEST_F(BackgroundTest, ReplacedFilesAreClosedInBatchesDeletedOnesSoon) {
  const int batch = static_cast<int>(host::background::kBatch);
  const auto replaced = [this](int i) {
    const std::string name = "r" + std::to_string(i) + ".dat";
    Write("Program Files/Corvantix/" + name, "old");
    Write("Program Files/Corvantix/UpdateTmp/" + name, "new");
    const std::wstring wide(name.begin(), name.end());
    EXPECT_TRUE(CopyFileW((L"\\Program Files\\Corvantix\\UpdateTmp\\" + wide).c_str(),
                          (L"\\Program Files\\Corvantix\\" + wide).c_str(), FALSE))
        << i << " " << GetLastError();
  };
  g_seeDeleted = true;
  // The first starts a thread, which closes it and then sleeps.
  replaced(0);
  ASSERT_TRUE(watch::Eventually([] { return g_closedElsewhere == 1; }));
  usleep(50 * 1000);
  for (int i = 1; i < batch; ++i) replaced(i);
  usleep(100 * 1000);
  EXPECT_EQ(g_closedElsewhere.load(), 1);
  // The batch is there: closed with no one waiting.
  replaced(batch);
  EXPECT_TRUE(watch::Eventually([&] { return g_closedElsewhere == 1 + batch; }))
      << g_closedElsewhere.load();
  usleep(50 * 1000);
  Write("Program Files/Corvantix/deleted.dat", "old");
  EXPECT_TRUE(DeleteFileW(L"\\Program Files\\Corvantix\\deleted.dat")) << GetLastError();
  EXPECT_TRUE(watch::Eventually([&] { return g_closedElsewhere == 2 + batch; }))
      << g_closedElsewhere.load();
  // One short of a batch again, and a wait: closed before the wait ends.
  usleep(50 * 1000);
  replaced(batch + 1);
  EXPECT_TRUE(host::AwaitBackground());
  EXPECT_EQ(g_closedElsewhere.load(), 3 + batch);
}

// Deletions one after another, as a removal makes them: a thread that has
// closed a deleted file looks for the next a while before it sleeps, so
// that their closes take hardly a sleep of a thread, and so a wake-up,
// each; and none is woken or started for a deleted file while one is at
// closes, so that the one started for the first does them all. A busy
// machine may hold either thread up past the look (three other test runs
// beside this one under the sanitizers did, in three rounds one after
// another): the best of ten rounds counts, and the test ends at the first
// round that shows it.
TEST_F(BackgroundTest, DeletionsOneAfterAnotherAreClosedByOneThreadThatHardlySleeps) {
  cpu_set_t processors;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
  // On one processor the threads do not look: it would hold the calls up.
  if (CPU_COUNT(&processors) < 2) GTEST_SKIP() << "one processor";
  const int files = 64;
  g_seeDeleted = true;
  long fewest = -1;
  for (int round = 0; round < 10 && !(fewest >= 0 && fewest < files / 4); ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Program Files/Corvantix/d" + std::to_string(round) + "-";
    for (int i = 0; i < files; ++i) Write(name + std::to_string(i), "old");
    const auto remove = [&](int i) {
      const std::string path = "\\" + name + std::to_string(i);
      std::wstring wide(path.begin(), path.end());
      for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
      EXPECT_TRUE(DeleteFileW(wide.c_str())) << i << " " << GetLastError();
    };
    g_closedElsewhere = 0;
    g_closedOnCaller = 0;
    {
      std::lock_guard<std::mutex> hold(g_closersLock);
      g_closers.clear();
    }
    // The first starts a thread, or wakes one.
    remove(0);
    ASSERT_TRUE(watch::Eventually([] { return g_closedElsewhere + g_closedOnCaller == 1; }));
    const long before = SleepsOfThreadsNamed(host::background::kThreadName);
    ASSERT_GE(before, 0);
    for (int i = 1; i < files; ++i) remove(i);
    // Those the threads could take no more of closed on the caller.
    ASSERT_TRUE(watch::Eventually([&] { return g_closedElsewhere + g_closedOnCaller == files; }))
        << g_closedElsewhere.load() << " " << g_closedOnCaller.load();
    const long sleeps = SleepsOfThreadsNamed(host::background::kThreadName) - before;
    if (fewest < 0 || sleeps < fewest) fewest = sleeps;
    std::lock_guard<std::mutex> hold(g_closersLock);
    EXPECT_EQ(g_closers.size(), 1u);
  }
  EXPECT_LT(fewest, files / 4) << fewest << " sleeps for " << files - 1 << " deletions";
}

}  // namespace
