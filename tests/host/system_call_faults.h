// Faults planted in the host layer's system calls, for its tests. A
// PlantedFault<&host::SystemCalls::write> replaces that one entry of the
// layer's table for as long as it lives, and puts back what stood there
// when it goes. It counts the entry's calls (from any thread) and passes
// each on to the entry it replaced, but for what the test plans:
//
// - FailAt(n, error): the nth call from now (1: the next) fails with error
//   without doing anything, and with every = true each call after it too;
// - FailWhen(test, error): every call whose arguments pass test fails so;
// - EndProcessAt(n): the nth call ends the process (SIGKILL), as kill -9 or
//   a power cut would, before it does anything;
// - Limit(bytes): each call moves at most bytes (entries with a size as
//   their third argument: read, write, getdents64), so that a write comes
//   back short;
// - Observe(observer): observer sees each call's arguments first.
//
// failed() says how many calls a planned failure hit, so that no test
// passes because its fault never fired. One PlantedFault per entry at a
// time.
#ifndef BOOTSTRAP_TESTS_HOST_SYSTEM_CALL_FAULTS_H
#define BOOTSTRAP_TESTS_HOST_SYSTEM_CALL_FAULTS_H

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "platform/posix/support/system_calls.h"

namespace planted {

// What is planted in one entry, and what it has seen.
struct Plan {
  int calls = 0;       // calls since it was planted
  int failed = 0;      // calls that a planned failure hit
  int failAt = 0;      // the first call to fail (0: none)
  int error = 0;
  bool every = false;  // and every call after it
  int endAt = 0;       // the call that ends the process (0: none)
  size_t limit = 0;    // the most bytes a call moves (0: no limit)
};

template <typename Pointer>
struct EntryTraits;

template <typename Result, typename... Arguments>
struct EntryTraits<Result (*host::SystemCalls::*)(Arguments...)> {
  using Function = Result (*)(Arguments...);
  using Observer = void (*)(Arguments...);
  using Test = bool (*)(Arguments...);

  template <auto Entry>
  struct State {
    static inline std::mutex lock;
    static inline Plan plan;
    static inline Function next = nullptr;
    static inline Observer observer = nullptr;
    static inline Test test = nullptr;
    static inline int testError = 0;
  };

  // The replacement that stands in the table.
  template <auto Entry>
  static Result Call(Arguments... arguments) {
    using S = State<Entry>;
    int error = 0;
    bool end = false;
    size_t limit = 0;
    Observer observer;
    Test test;
    int testError;
    {
      std::lock_guard<std::mutex> hold(S::lock);
      Plan& plan = S::plan;
      const int call = ++plan.calls;
      if (plan.failAt != 0 && (call == plan.failAt || (plan.every && call > plan.failAt))) {
        error = plan.error;
        ++plan.failed;
      }
      end = call == plan.endAt;
      limit = plan.limit;
      observer = S::observer;
      test = S::test;
      testError = S::testError;
    }
    if (observer != nullptr) observer(arguments...);
    if (error == 0 && test != nullptr && test(arguments...)) {
      error = testError;
      std::lock_guard<std::mutex> hold(S::lock);
      ++S::plan.failed;
    }
    if (end) kill(getpid(), SIGKILL);
    if (error != 0) {
      errno = error;
      // Thread creation gives its error number; every other call -1.
      if constexpr (std::is_same_v<Function, decltype(host::SystemCalls::create_thread)>) {
        return error;
      } else {
        return -1;
      }
    }
    std::tuple<Arguments...> passed(arguments...);
    if constexpr (sizeof...(Arguments) >= 3) {
      using Size = std::tuple_element_t<2, std::tuple<Arguments...>>;
      if constexpr (std::is_same_v<Size, size_t>) {
        if (limit != 0) std::get<2>(passed) = std::min(std::get<2>(passed), limit);
      }
    }
    return std::apply(S::next, passed);
  }
};

}  // namespace planted

template <auto Entry>
class PlantedFault {
  using Traits = planted::EntryTraits<decltype(Entry)>;
  using S = typename Traits::template State<Entry>;

 public:
  PlantedFault() {
    std::lock_guard<std::mutex> hold(S::lock);
    S::plan = planted::Plan();
    S::observer = nullptr;
    S::test = nullptr;
    S::next = host::g_system.*Entry;
    host::g_system.*Entry = &Traits::template Call<Entry>;
  }
  ~PlantedFault() {
    std::lock_guard<std::mutex> hold(S::lock);
    host::g_system.*Entry = S::next;
  }
  PlantedFault(const PlantedFault&) = delete;
  PlantedFault& operator=(const PlantedFault&) = delete;

  void FailAt(int call, int error, bool every = false) {
    std::lock_guard<std::mutex> hold(S::lock);
    S::plan.failAt = S::plan.calls + call;
    S::plan.error = error;
    S::plan.every = every;
  }
  void FailWhen(typename Traits::Test test, int error) {
    std::lock_guard<std::mutex> hold(S::lock);
    S::test = test;
    S::testError = error;
  }
  void EndProcessAt(int call) {
    std::lock_guard<std::mutex> hold(S::lock);
    S::plan.endAt = S::plan.calls + call;
  }
  void Limit(size_t bytes) {
    std::lock_guard<std::mutex> hold(S::lock);
    S::plan.limit = bytes;
  }
  void Observe(typename Traits::Observer observer) {
    std::lock_guard<std::mutex> hold(S::lock);
    S::observer = observer;
  }
  // Nothing planned any more; the counts stay.
  void Clear() {
    std::lock_guard<std::mutex> hold(S::lock);
    S::plan.failAt = 0;
    S::plan.endAt = 0;
    S::plan.limit = 0;
    S::test = nullptr;
  }

  int calls() const {
    std::lock_guard<std::mutex> hold(S::lock);
    return S::plan.calls;
  }
  int failed() const {
    std::lock_guard<std::mutex> hold(S::lock);
    return S::plan.failed;
  }
  // The entry that this one passes calls on to.
  static typename Traits::Function next() { return S::next; }
};

// The calls that move a copy's data: the kernel's copy and, where it
// cannot (or the fallback run has none), read and write. A failure planted
// here hits whichever of the two moves the data; a limit makes the writes
// of the fallback short.
class PlantedDataFault {
 public:
  void FailAt(int call, int error, bool every = false) {
    kernel_.FailAt(call, error, every);
    writes_.FailAt(call, error, every);
  }
  void EndProcessAt(int call) {
    kernel_.EndProcessAt(call);
    writes_.EndProcessAt(call);
  }
  void Clear() {
    kernel_.Clear();
    writes_.Clear();
  }
  int failed() const { return kernel_.failed() + writes_.failed(); }

 private:
  PlantedFault<&host::SystemCalls::copy_file_range> kernel_;
  PlantedFault<&host::SystemCalls::write> writes_;
};

// The layer's opens beneath a folder: openat2 and, where it has none (or
// the fallback run), openat. FailWhen(test, error): every open whose flags
// pass test fails with error.
class PlantedOpenFault {
 public:
  void FailWhen(bool (*test)(int flags), int error) {
    test_ = test;
    openat2_.FailWhen(
        [](int, const char*, const struct open_how* how, size_t) {
          return test_(static_cast<int>(how->flags));
        },
        error);
    openat_.FailWhen([](int, const char*, int flags, mode_t) { return test_(flags); }, error);
  }
  int failed() const { return openat2_.failed() + openat_.failed(); }

 private:
  static inline bool (*test_)(int flags) = nullptr;
  PlantedFault<&host::SystemCalls::openat2> openat2_;
  PlantedFault<&host::SystemCalls::openat> openat_;
};

// The type of file system that the layer's statfs calls report (f_type),
// whatever the folder lies on. One planted inside another reports its own
// type until it goes.
class PlantedFileSystemType {
 public:
  explicit PlantedFileSystemType(long type)
      : saved_(host::g_system.fstatfs), savedType_(type_) {
    if (saved_ != Report) next_ = saved_;
    type_ = type;
    host::g_system.fstatfs = Report;
  }
  ~PlantedFileSystemType() {
    type_ = savedType_;
    host::g_system.fstatfs = saved_;
  }
  PlantedFileSystemType(const PlantedFileSystemType&) = delete;
  PlantedFileSystemType& operator=(const PlantedFileSystemType&) = delete;

 private:
  static int Report(int fd, struct statfs* status) {
    const int result = next_(fd, status);
    if (result == 0) status->f_type = type_;
    return result;
  }
  static inline long type_ = 0;
  static inline decltype(host::SystemCalls::fstatfs) next_ = nullptr;
  decltype(host::SystemCalls::fstatfs) saved_;
  long savedType_;
};

#endif  // BOOTSTRAP_TESTS_HOST_SYSTEM_CALL_FAULTS_H
