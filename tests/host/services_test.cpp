// The layer's other services: system texts, the errno mapping, sleep,
// message boxes, windows and the launch.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "tests/host/host_folder_test.h"

#ifdef BOOTSTRAP_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "platform/posix/run/time_scale.h"
#include "platform/posix/support/errors.h"
#endif

// Tests the services against the real host: descriptors, pseudo-terminals, processes and an X
// server. Texts and error codes are checked by calling FormatMessageW and the errno mapping
// directly. The message box tests swap standard input and error, then read what the box wrote. The
// launch tests start a helper program and wait for the report files it leaves in its folder. The
// window tests need a display of their own, either Xvfb or a socket that never answers.
// Descriptors 0 and 2 and the environment belong to the whole process, so a test that swaps or
// sets them puts them back or clears them before it ends.
extern char** environ;

namespace {

// Every code the layer leaves as last error.
const DWORD kLayerCodes[] = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
    ERROR_NO_MORE_FILES, ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION, ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER,
    ERROR_DISK_FULL, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME,
    ERROR_DIR_NOT_EMPTY, ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT,
    ERROR_FILENAME_EXCED_RANGE, ERROR_DIRECTORY, ERROR_MR_MID_NOT_FOUND,
    ERROR_INVALID_WINDOW_HANDLE, ERROR_CANT_RESOLVE_FILENAME};

// Gives the text in a buffer of 100 characters, the size the program uses. An empty result means
// that the call failed, be it for an unknown code or for a text too long for the buffer.
std::wstring TextOf(DWORD code) {
  WCHAR text[100];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text,
                                      100, nullptr);
  return length ? std::wstring(text, length) : std::wstring();
}

TEST(SystemText, EveryLayerCodeHasItsOwnTextThatFitsTheProgramsBuffer) {
  std::set<std::wstring> texts;
  for (const DWORD code : kLayerCodes) {
    const std::wstring text = TextOf(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_LT(text.size(), 100u) << code;
    // Messages are shown as one line, so a text may not bring a line break of its own.
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << code;
    texts.insert(text);
  }
  // Equal texts fall together in the set, so the sizes agree only if no two codes share a text. A
  // code entered twice in the table fails here as well.
  EXPECT_EQ(texts.size(), sizeof kLayerCodes / sizeof kLayerCodes[0]);
}

TEST(SystemText, EveryCodeTheErrnoMappingGivesHasAText) {
  const host::Operation operations[] = {
      host::Operation::kOpen,       host::Operation::kCreateFile,
      host::Operation::kCreateFolder, host::Operation::kDeleteFile,
      host::Operation::kRemoveFolder, host::Operation::kList,
      host::Operation::kRead,       host::Operation::kWrite,
      host::Operation::kLaunch};
  // Linux's generic errno numbers end at 133. The range also takes in numbers that are not
  // assigned, such as 41, so the mapping needs an answer for errors it does not know.
  for (int error = 1; error < 134; ++error) {
    for (const host::Operation operation : operations) {
      const DWORD code = host::Win32Error(error, operation);
      EXPECT_FALSE(TextOf(code).empty()) << "errno " << error << " code " << code;
    }
  }
}

TEST(SystemText, TheMappingKnowsTheOperation) {
  struct Case {
    int error;
    host::Operation operation;
    DWORD code;
  } cases[] = {
      {EEXIST, host::Operation::kCreateFolder, ERROR_ALREADY_EXISTS},
      {EEXIST, host::Operation::kCreateFile, ERROR_FILE_EXISTS},
      {EEXIST, host::Operation::kRemoveFolder, ERROR_DIR_NOT_EMPTY},
      {ENOTEMPTY, host::Operation::kRemoveFolder, ERROR_DIR_NOT_EMPTY},
      {ENOENT, host::Operation::kCreateFolder, ERROR_PATH_NOT_FOUND},
      {ENOENT, host::Operation::kOpen, ERROR_FILE_NOT_FOUND},
      {ENOENT, host::Operation::kLaunch, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, host::Operation::kOpen, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, host::Operation::kRemoveFolder, ERROR_DIRECTORY},
      {ENOEXEC, host::Operation::kLaunch, ERROR_BAD_EXE_FORMAT},
      {EACCES, host::Operation::kLaunch, ERROR_ACCESS_DENIED},
      {ETXTBSY, host::Operation::kOpen, ERROR_SHARING_VIOLATION},
      {ENOSPC, host::Operation::kWrite, ERROR_DISK_FULL},
      // Past the process's file-size limit: no full disk.
      {EFBIG, host::Operation::kWrite, ERROR_FILE_TOO_LARGE},
      {EIO, host::Operation::kRead, ERROR_READ_FAULT},
      {EIO, host::Operation::kWrite, ERROR_WRITE_FAULT},
      {ENAMETOOLONG, host::Operation::kCreateFile, ERROR_FILENAME_EXCED_RANGE},
      // An immutable file, a sticky folder: refused as access is.
      {EPERM, host::Operation::kDeleteFile, ERROR_ACCESS_DENIED},
      {EPERM, host::Operation::kCreateFile, ERROR_ACCESS_DENIED},
      {EPERM, host::Operation::kWrite, ERROR_ACCESS_DENIED},
      // The folder to hold a new file gone meanwhile.
      {ENOENT, host::Operation::kCreateFile, ERROR_PATH_NOT_FOUND},
      {ENOENT, host::Operation::kList, ERROR_PATH_NOT_FOUND},
      {EMFILE, host::Operation::kOpen, ERROR_TOO_MANY_OPEN_FILES},
      // No process left to start the program with.
      {EAGAIN, host::Operation::kLaunch, ERROR_NO_PROC_SLOTS},
      {ENFILE, host::Operation::kList, ERROR_TOO_MANY_OPEN_FILES},
      {EMFILE, host::Operation::kCreateFolder, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, host::Operation::kList, ERROR_NOT_ENOUGH_MEMORY},
      {EIO, host::Operation::kList, ERROR_READ_FAULT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::Win32Error(c.error, c.operation), c.code) << "errno " << c.error;
  }
}

// Tries the sizes around the limit. For a text of n characters, n + 1 holds it with its
// terminator; n is one too small and must fail rather than give a cut text; 1 has room for the
// terminator alone, and 0 for nothing.
TEST(SystemText, CallerBufferNeverOverrunsAndNeverCuts) {
  const std::wstring full = TextOf(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(full.empty());
  for (const DWORD size : {static_cast<DWORD>(full.size() + 1),
                           static_cast<DWORD>(full.size()), 1u, 0u}) {
    SCOPED_TRACE(size);
    // Eight marks beyond the size that the call is told; they must be unchanged at the end.
    std::wstring buffer(size + 8, L'#');
    // Cleared so that an error seen below comes from this call.
    SetLastError(0);
    const DWORD written = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        ERROR_ACCESS_DENIED, 0, &buffer[0], size, nullptr);
    // Greater, not equal: the returned length leaves out the terminator, which needs a place too.
    if (size > full.size()) {
      EXPECT_EQ(written, full.size());
      EXPECT_EQ(std::wstring(buffer.c_str()), full);
    } else {
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      // With size 0 even the first character lies outside the buffer, and the check of the marks
      // covers it.
      if (size > 0) { EXPECT_EQ(buffer[0], L'\0'); }
    }
    EXPECT_EQ(buffer.substr(size), std::wstring(8, L'#'));
  }
}

TEST(SystemText, CodesWithoutTextGiveNothing) {
  WCHAR text[100];
  // A mark, so that the empty string found afterwards is known to be the call's doing.
  text[0] = L'#';
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 987654, 0, text, 100,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(text[0], L'\0');
  LPWSTR allocated = nullptr;
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                           nullptr, 987654, 0, reinterpret_cast<LPWSTR>(&allocated),
                           100, nullptr),
            0u);
  EXPECT_EQ(allocated, nullptr);
  // Freeing null is harmless and gives null, so a caller may free after a failed call without
  // asking first.
  EXPECT_EQ(LocalFree(allocated), nullptr);
}

TEST(SystemText, AllocatingFormGivesABufferOfAtLeastTheSizeAsked) {
  for (const DWORD size : {0u, 5u, 100u, 1000u}) {
    LPWSTR text = nullptr;
    // In the allocating form the buffer argument is the address of a pointer, hence the cast, and
    // the size is a minimum, not a limit: 0 and 5 must still give the whole text.
    const DWORD written = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
        ERROR_DIR_NOT_EMPTY, 0, reinterpret_cast<LPWSTR>(&text), size, nullptr);
    ASSERT_NE(text, nullptr);
    // Compared before the loop below, which writes over the terminator when the size is larger
    // than the text.
    EXPECT_EQ(std::wstring(text), TextOf(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(written, wcslen(text));
    // The whole size asked for is there to use.
    for (DWORD i = written; i < size; ++i) text[i] = L'x';
    EXPECT_EQ(LocalFree(text), nullptr);
  }
}

// Without FORMAT_MESSAGE_FROM_SYSTEM the call is refused, even with a source string given.
TEST(SystemText, OnlySystemTextsAreFormatted) {
  WCHAR text[100];
  EXPECT_EQ(FormatMessageW(0, L"from a string", 0, 0, text, 100, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Measured with the steady clock, which a change of the system time does not move.
double MillisecondsOf(DWORD sleep) {
  const auto start = std::chrono::steady_clock::now();
  Sleep(sleep);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Coarse bounds only: a scaled sleep is far shorter than the real one and
// no shorter than its scaled length.
TEST(TimeScale, SleepIsScaledByTheFactor) {
  // 5000 ms by 0.01 is 50 ms. The lower bound allows 5 percent for the clocks; the upper one is
  // half of the real sleep, which leaves room for a busy machine.
  setenv("BOOTSTRAP_TIME_SCALE", "0.01", 1);
  const double scaled = MillisecondsOf(5000);
  EXPECT_GE(scaled, 50.0 * 0.95);
  EXPECT_LT(scaled, 2500.0);
  // Zero is a valid factor: a minute's sleep returns at once.
  setenv("BOOTSTRAP_TIME_SCALE", "0", 1);
  EXPECT_LT(MillisecondsOf(60000), 2500.0);
  unsetenv("BOOTSTRAP_TIME_SCALE");
  EXPECT_GE(MillisecondsOf(80), 80.0 * 0.95);
  // A factor that is no number, or is negative as below, counts as none: the sleep keeps its real
  // length.
  setenv("BOOTSTRAP_TIME_SCALE", "fast", 1);
  EXPECT_GE(MillisecondsOf(80), 80.0 * 0.95);
  setenv("BOOTSTRAP_TIME_SCALE", "-1", 1);
  EXPECT_GE(MillisecondsOf(80), 80.0 * 0.95);
  unsetenv("BOOTSTRAP_TIME_SCALE");
}

// What a message box writes to standard error, with standard input not a
// terminal.
std::string BoxLine(LPCWSTR text, LPCWSTR caption) {
  char name[] = "/tmp/bootstrap-box-XXXXXX";
  const int capture = mkstemp(name);
  unlink(name);
  const int savedError = dup(STDERR_FILENO);
  // Standard input is swapped too, because a box on a terminal waits for Enter and a test run by
  // hand would stop there.
  const int savedInput = dup(STDIN_FILENO);
  const int nothing = open("/dev/null", O_RDONLY);
  dup2(capture, STDERR_FILENO);
  dup2(nothing, STDIN_FILENO);
  const int answer = MessageBoxW(nullptr, text, caption, MB_OK);
  // Both are put back before the first check, so that a failure is reported where the user sees
  // it.
  dup2(savedError, STDERR_FILENO);
  dup2(savedInput, STDIN_FILENO);
  close(savedError);
  close(savedInput);
  close(nothing);
  EXPECT_EQ(answer, 1);  // IDOK
  std::string line(4096, '\0');
  // The box's writes left the shared offset at the end of the file, so the read names offset 0
  // itself.
  line.resize(static_cast<size_t>(pread(capture, &line[0], line.size(), 0)));
  close(capture);
  return line;
}

// The line is the caption, a colon and the text. Each line break becomes one space, and CR LF
// counts as a single break: "two\r\nlines" gives "two lines". An empty text still gives its line.
TEST(MessageBox, OneLineOnStandardError) {
  struct Case {
    const wchar_t* text;
    const wchar_t* caption;
    const char* line;
  } cases[] = {
      {L"Corvantix will not exit - Cannot update files.", L"Error",
       "Error: Corvantix will not exit - Cannot update files.\n"},
      {L"Error copying", L"\\Program Files\\Corvantix\\UpdateTmp\\a.dat",
       "\\Program Files\\Corvantix\\UpdateTmp\\a.dat: Error copying\n"},
      {L"two\r\nlines\nand\rthree", L"bootstrap", "bootstrap: two lines and three\n"},
      {L"", L"bootstrap", "bootstrap: \n"},
      {L"caf\u00e9 \u2713", L"Z\u00fcrich", "Z\xc3\xbcrich: caf\xc3\xa9 \xe2\x9c\x93\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(BoxLine(c.text, c.caption), c.line);
}

// Names in a caption cannot forge a line, hide one or act on the terminal:
// every control character but the line breaks, the line and paragraph
// separators and the bidirectional controls are shown escaped; the
// characters next to them in the code table are not.
TEST(MessageBox, ControlCharactersAreShownEscaped) {
  struct Case {
    const wchar_t* caption;
    const char* shown;
  } cases[] = {
      {L"\\a\x1b]0;owned\x07.txt", "\\a\\x1B]0;owned\\x07.txt"},
      {L"\x1b[2K\x1b[1Afake", "\\x1B[2K\\x1B[1Afake"},
      {L"tab\tvt\vff\fbs\bnul?\x01", "tab\\x09vt\\x0Bff\\x0Cbs\\x08nul?\\x01"},
      {L"del\x7f nel\x85 csi\x9b last\x9f", "del\\x7F nel\\x85 csi\\x9B last\\x9F"},
      {L"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {L"\u202egnp.exe\u202a\u202b\u202c\u202d", "\\u202Egnp.exe\\u202A\\u202B\\u202C\\u202D"},
      {L"\u2066\u2067\u2068\u2069\u200e\u200f\u061c", "\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C"},
      {L"\u00a0\u2027\u202f\u2065\u206a~", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa~"},
      {L"cr\rlf\ncrlf\r\n.", "cr lf crlf ."},
  };
  for (const Case& c : cases) {
    const std::string line = BoxLine(L"Error copying", c.caption);
    // The text is the same for each case, so a difference can only come from the caption.
    EXPECT_EQ(line, std::string(c.shown) + ": Error copying\n");
    EXPECT_EQ(line.find_first_of("\r\x1b\x7f"), std::string::npos);
    // The first line end is also the last character, so a caption cannot begin a second line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  // Spelled out as an array because a literal cannot name a lone surrogate. It becomes U+FFFD, and
  // the escape character after it is still escaped.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'\x1b', L'\0'};
  EXPECT_EQ(BoxLine(lone, L"bootstrap"), "bootstrap: a\xef\xbf\xbd\\x1B\n");
  // A null text counts as empty, and a null caption becomes "Error".
  EXPECT_EQ(BoxLine(nullptr, nullptr), "Error: \n");
}

// With standard input and standard error on a terminal the box waits for
// Enter; what is typed before it is read and dropped.
TEST(MessageBox, WaitsForEnterOnATerminal) {
  int terminal = -1, input = -1;
  ASSERT_EQ(openpty(&terminal, &input, nullptr, nullptr, nullptr), 0);
  const int savedInput = dup(STDIN_FILENO);
  const int savedError = dup(STDERR_FILENO);
  const int nothing = open("/dev/null", O_WRONLY);
  dup2(input, STDIN_FILENO);
  dup2(input, STDERR_FILENO);
  auto box = std::async(std::launch::async,
                        [] { return MessageBoxW(nullptr, L"text", L"caption", MB_OK); });
  // Still open a while later: a coarse check that it waits at all.
  const bool waited = box.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  const char typed[] = "ok\n";
  EXPECT_EQ(write(terminal, typed, 3), 3);
  const bool closed = box.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!closed) {
    close(terminal);  // hang up, so that the box returns
    box.wait();
  }
  dup2(savedInput, STDIN_FILENO);
  dup2(savedError, STDERR_FILENO);
  close(savedInput);
  close(savedError);
  close(nothing);
  close(input);
  if (closed) close(terminal);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(closed);
  EXPECT_EQ(box.get(), 1);
}

// With standard input and standard error on a terminal the line ends with a
// prompt to press Enter, and the Enter's echo ends the line. With standard
// error sent elsewhere (a file), no one sees the box to answer it: the line
// ends as it always does, with no prompt, and the box returns at once
// though standard input is a terminal.
TEST(MessageBox, OnATerminalTheLineEndsWithAPromptOnlyWhereItIsSeen) {
  for (const bool errorOnTerminal : {false, true}) {
    int terminal = -1, input = -1;
    ASSERT_EQ(openpty(&terminal, &input, nullptr, nullptr, nullptr), 0);
    char name[] = "/tmp/bootstrap-prompt-XXXXXX";
    const int capture = mkstemp(name);
    unlink(name);
    const int savedInput = dup(STDIN_FILENO);
    const int savedError = dup(STDERR_FILENO);
    dup2(input, STDIN_FILENO);
    dup2(errorOnTerminal ? input : capture, STDERR_FILENO);
    auto box = std::async(std::launch::async,
                          [] { return MessageBoxW(nullptr, L"text", L"caption", MB_OK); });
    // What the terminal shows, read until it holds wanted or bound ms passed.
    std::string shown;
    auto showUntil = [&](const std::string& wanted, int bound = 10000) {
      for (int waited = 0; shown.find(wanted) == std::string::npos && waited < bound; waited += 10) {
        pollfd ready = {terminal, POLLIN, 0};
        char buffer[256];
        if (poll(&ready, 1, 10) == 1) {
          const ssize_t got = read(terminal, buffer, sizeof buffer);
          if (got > 0) shown.append(buffer, static_cast<size_t>(got));
        }
      }
    };
    if (errorOnTerminal) {
      showUntil("[press Enter]");
      EXPECT_EQ(write(terminal, "\n", 1), 1);
    }
    const bool closed = box.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (errorOnTerminal && closed) {
      showUntil("\n");
      // Anything after it, such as a second line end.
      showUntil("more than is shown", 100);
    }
    if (!closed) close(terminal);
    box.wait();
    dup2(savedInput, STDIN_FILENO);
    dup2(savedError, STDERR_FILENO);
    close(savedInput);
    close(savedError);
    close(input);
    if (errorOnTerminal) {
      // The box's line, then the echo of the Enter, which the line
      // discipline writes as CR LF: one line end, not two.
      EXPECT_EQ(shown, "caption: text  [press Enter]\r\n");
    } else {
      std::string line(4096, '\0');
      line.resize(static_cast<size_t>(pread(capture, &line[0], line.size(), 0)));
      EXPECT_EQ(line, "caption: text\n");
    }
    if (closed) close(terminal);
    close(capture);
    EXPECT_TRUE(closed);
  }
}

// Defined ahead of the Xvfb test, which leaves the layer with a display connection. Here there is
// no display to ask: the lookup gives null, and a message to that null window is refused.
TEST(Windows, NoDisplayNoWindows) {
  unsetenv("DISPLAY");
  EXPECT_EQ(FindWindowW(nullptr, L"Corvantix"), nullptr);
  EXPECT_FALSE(PostMessageW(nullptr, WM_CLOSE, 0, 0));
}

// Gives the launch tests one way to call ShellExecuteEx. The defaults are the verb "open" and no
// parameters; other values are passed only to see them refused.
class LaunchTest : public HostFolderTest {
 protected:
  // Launches path in folder as the program does.
  BOOL Launch(const wchar_t* path, const wchar_t* folder, const wchar_t* verb = L"open",
              const wchar_t* parameters = nullptr) {
    SHELLEXECUTEINFO info = {};
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    info.lpFile = path;
    info.lpParameters = parameters;
    info.lpDirectory = folder;
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteEx(&info);
    // By the Windows convention, values up to 32 in hInstApp are error codes, so a started program
    // must give a larger one.
    if (started) { EXPECT_GT(reinterpret_cast<uintptr_t>(info.hInstApp), 32u); }
    // The mask does not ask for a process handle, so none may come back, whether the launch
    // succeeded or not.
    EXPECT_EQ(info.hProcess, nullptr);
    return started;
  }
};

// Each file is wrong in one way. The script lacks only the execute permission and is denied
// access, but an empty file is a bad program whether or not it may be executed. The link is
// refused although it points to a program that could start. The last case pairs that good program
// with a missing folder, so its error must be about the folder.
TEST_F(LaunchTest, WhatCannotBeStartedSaysWhy) {
  MakeFolder("app/dir");
  Write("app/script.sh", "#!/bin/sh\nexit 0\n", 0644);
  Write("app/empty.exe", "", 0755);
  Write("app/empty-not-executable.exe", "", 0644);
  Write("app/text.exe", "this is no program\n", 0755);
  std::filesystem::copy_file(HelperProgram(), Host("app/real.exe"));
  ASSERT_EQ(chmod(Host("app/real.exe").c_str(), 0755), 0);
  // The target is relative to the link's own folder, so it names the real.exe next to it.
  ASSERT_EQ(symlink("real.exe", Host("app/link.exe").c_str()), 0);
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    DWORD error;
  } cases[] = {
      {L"\\app\\missing.exe", L"\\app", ERROR_FILE_NOT_FOUND},
      {L"\\nowhere\\missing.exe", L"\\app", ERROR_FILE_NOT_FOUND},
      {L"\\app\\script.sh", L"\\app", ERROR_ACCESS_DENIED},
      {L"\\app\\dir", L"\\app", ERROR_ACCESS_DENIED},
      {L"\\app\\empty.exe", L"\\app", ERROR_BAD_EXE_FORMAT},
      {L"\\app\\empty-not-executable.exe", L"\\app", ERROR_BAD_EXE_FORMAT},
      {L"\\app\\text.exe", L"\\app", ERROR_BAD_EXE_FORMAT},
      {L"\\app\\link.exe", L"\\app", ERROR_ACCESS_DENIED},
      {L"\\app\\real.exe", L"\\app\\missing", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWith([&] { return Launch(c.path, c.folder); }, c.error)) << c.path;
  }
  // Here program and folder are both good, so only the verb, and in the next launch the parameter,
  // can be the reason for the refusal.
  EXPECT_FALSE(Launch(L"\\app\\real.exe", L"\\app", L"print"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(Launch(L"\\app\\real.exe", L"\\app", L"open", L"--flag"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The launch-failure message fits the program's buffer of 100.
  for (const Case& c : cases) EXPECT_FALSE(TextOf(c.error).empty());
}

// Follows one start from end to end: the helper waits for a file named release in its working
// folder and only then writes its report, which gives its folder, argument count, session and
// parent.
TEST_F(LaunchTest, StartsADetachedProcessInTheFolderWithoutArguments) {
  MakeFolder("Program Files/Corvantix");
  MakeFolder("Work Folder");
  std::filesystem::copy_file(HelperProgram(), Host("Program Files/Corvantix/Corvantix.exe"));
  ASSERT_EQ(chmod(Host("Program Files/Corvantix/Corvantix.exe").c_str(), 0755), 0);

  // The helper learns its mode from the environment it inherits. The variable is removed right
  // after the launch, so that helpers started later do not see it.
  setenv("HOST_TEST_HELPER_MODE", "report", 1);
  // The folder was made as "Work Folder" and is named in lower case here: the lookup ignores case,
  // and the report must show the name on disk.
  const BOOL started = Launch(L"\\Program Files\\Corvantix\\Corvantix.exe", L"\\work folder");
  unsetenv("HOST_TEST_HELPER_MODE");
  ASSERT_TRUE(started) << GetLastError();
  // Not waited for: the program is still waiting for its release.
  EXPECT_FALSE(Exists("Work Folder/report.txt"));
  // The helper waits for this file, so it may not be written before the check above that no report
  // exists.
  Write("Work Folder/release", "");

  // Looks every 50 ms, 200 times at most: about 10 seconds before the test fails.
  for (int i = 0; i < 200 && !Exists("Work Folder/report.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists("Work Folder/report.txt"));
  std::ifstream report(Host("Work Folder/report.txt"));
  std::string folder;
  int argc = 0, session = 0, parent = 0;
  // Read as a whole line because the path has a space in it; the three numbers after it are read
  // word by word.
  std::getline(report, folder);
  report >> argc >> session >> parent;
  char expected[PATH_MAX];
  // Resolved first, so that a symbolic link on the way to the test's root makes no difference.
  ASSERT_NE(realpath(Host("Work Folder").c_str(), expected), nullptr);
  EXPECT_EQ(folder, expected);
  EXPECT_EQ(argc, 1);
  // A session other than the test's: the program does not belong to the terminal session that
  // launched it.
  EXPECT_NE(session, static_cast<int>(getsid(0)));
  EXPECT_NE(parent, static_cast<int>(getpid()));
  // Nothing of it is left to be reaped here.
  int status;
  // Gives -1 only if this process has no children at all. A running child would give 0, one that
  // has ended its process id, so a child that an earlier test left behind fails here too.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

// What the helper started in folder reports in its "descriptors.txt" (see
// helper.cpp): lines "<fd> -> <target>".
std::map<int, std::string> ReportedDescriptors(const std::string& folder) {
  const std::string path = folder + "/descriptors.txt";
  // Waits up to about 10 seconds. If no report comes, the map stays empty and the check below says
  // so.
  for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::map<int, std::string> descriptors;
  std::ifstream report(path);
  for (std::string line; std::getline(report, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // For "3 -> /dev/null" the number is 3 and the target starts four characters after the arrow's
    // position, the length of " -> ".
    descriptors[std::stoi(line.substr(0, arrow))] = line.substr(arrow + 4);
  }
  // An EXPECT, because the fatal ASSERT forms cannot be used in a function that returns a value.
  EXPECT_FALSE(descriptors.empty()) << "no report in " << folder;
  return descriptors;
}

// A descriptor that the invoker left open without close-on-exec reaches
// neither a program nor a script; the script keeps the one descriptor its
// interpreter reads it through.
TEST_F(LaunchTest, TheProgramInheritsNoDescriptorBeyondTheStandardOnes) {
  // Program and script get a working folder each, because both reports have the same file name.
  MakeFolder("app");
  MakeFolder("program");
  MakeFolder("script");
  std::filesystem::copy_file(HelperProgram(), Host("app/program.exe"));
  ASSERT_EQ(chmod(Host("app/program.exe").c_str(), 0755), 0);
  // The shell becomes the helper, which reports what the shell had.
  Write("app/script.exe", "#!/bin/sh\nexec '" + HelperProgram() + "'\n", 0755);
  // Opened without O_CLOEXEC on purpose: this is the descriptor that must not get through.
  const int leaked = open(Host("leaked").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(leaked, 3);
  // A copy with a high number, also without close-on-exec, which a launch that closes just the
  // first few descriptors would miss.
  const int high = dup2(leaked, 300);
  ASSERT_EQ(high, 300);

  setenv("HOST_TEST_HELPER_MODE", "descriptors", 1);
  const BOOL program = Launch(L"\\app\\program.exe", L"\\program");
  const BOOL script = Launch(L"\\app\\script.exe", L"\\script");
  unsetenv("HOST_TEST_HELPER_MODE");
  close(leaked);
  close(high);
  ASSERT_TRUE(program) << GetLastError();
  ASSERT_TRUE(script) << GetLastError();

  const std::map<int, std::string> ofProgram = ReportedDescriptors(Host("program"));
  std::vector<int> numbers;
  for (const auto& entry : ofProgram) numbers.push_back(entry.first);
  // The map is sorted by number, so the list can be compared in order: exactly the three standard
  // descriptors.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));

  const std::map<int, std::string> ofScript = ReportedDescriptors(Host("script"));
  for (const int standard : {0, 1, 2}) EXPECT_EQ(ofScript.count(standard), 1u) << standard;
  char scriptPath[PATH_MAX];
  ASSERT_NE(realpath(Host("app/script.exe").c_str(), scriptPath), nullptr);
  // Beyond the standard ones only a descriptor for the script file itself may be open. Having none
  // is accepted too, since a shell may read its script and close it.
  for (const auto& [number, target] : ofScript) {
    if (number > 2) { EXPECT_EQ(target, scriptPath) << number; }
  }
}

#ifdef BOOTSTRAP_HAVE_X11

// An X server of its own for one test; ended when the object goes.
class XServer {
 public:
  // Xvfb picks a free display number itself and writes it to the pipe once it is ready, so reading
  // the number is also the wait for the server. On a failure the name stays empty, which the test
  // checks.
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // -noreset: the server stays as it is when a client leaves.
    const char* argv[] = {"Xvfb",   "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
                          "-screen", "0",          "320x240x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // With this end still open here, a server that died would not end the pipe, and the read below
    // would run into its time limit instead.
    close(fds[1]);
    std::string number;
    pollfd wait = {fds[0], POLLIN, 0};
    char c;
    // Each character may take up to 10 seconds. The loop ends at the line end, at the end of the
    // pipe, on that limit, or at once if nothing was started.
    while (pid_ > 0 && poll(&wait, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XServer() { Stop(); }
  // The test calls this before the destructor does; the id set to -1 makes the second call do
  // nothing. SIGTERM lets the server remove its lock and socket files.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Tries each folder of PATH in turn. For "/usr/bin:/bin" the pieces run from 0 to 8 and from 9 to
// 13; then start is 14, past the size of 13, and the loop ends.
bool CanRun(const char* program) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A window of the test's own, titled through _NET_WM_NAME or WM_NAME only.
Window MakeWindow(Display* display, const char* netTitle, const char* oldTitle) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50,
                                            50, 0, 0, 0);
  // A null title leaves its property off the window altogether, which is how a test gets a window
  // that has only the older one.
  if (netTitle) {
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(netTitle),
                    static_cast<int>(strlen(netTitle)));
  }
  if (oldTitle) XStoreName(display, window, oldTitle);
  Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // Announces that the window takes WM_DELETE_WINDOW messages, which is how a client says that it
  // can be asked to close instead of being cut off.
  XSetWMProtocols(display, window, &close, 1);
  XMapWindow(display, window);
  return window;
}

// The layer keeps its display connection for the rest of the process, to a
// server that ends with this test: nothing after it looks up windows.
TEST(Windows, FindsATopLevelWindowByTitleAndAsksItToClose) {
  // Asked before the server is started, so that a machine without Xvfb skips the test instead of
  // failing it.
  if (!CanRun("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XServer server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  // This window has two titles that differ, which shows which one counts; the second window has
  // only WM_NAME.
  const Window modern = MakeWindow(display, "Corvantix \xe2\x9c\x93", "other title");
  const Window classic = MakeWindow(display, nullptr, "Corvantix");
  // Xlib buffers requests. The layer looks through a connection of its own, so the windows must
  // have reached the server before the first lookup.
  XSync(display, False);

  setenv("DISPLAY", server.name().c_str(), 1);
  // The handle is the X window's id as a pointer value, so it can be compared with the id known
  // here.
  EXPECT_EQ(FindWindowW(nullptr, L"Corvantix \u2713"),
            reinterpret_cast<HWND>(static_cast<uintptr_t>(modern)));
  HWND found = FindWindowW(nullptr, L"Corvantix");
  EXPECT_EQ(found, reinterpret_cast<HWND>(static_cast<uintptr_t>(classic)));
  EXPECT_EQ(FindWindowW(nullptr, L"other title"), nullptr);  // _NET_WM_NAME wins
  // Titles are compared with their case, unlike file names.
  EXPECT_EQ(FindWindowW(nullptr, L"corvantix"), nullptr);

  ASSERT_TRUE(PostMessageW(found, WM_CLOSE, 0, 0));
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
  bool asked = false;
  // The message comes through the server at some later time: up to 100 looks, 50 ms apart, about 5
  // seconds.
  for (int i = 0; i < 100 && !asked; ++i) {
    while (XPending(display) && !asked) {
      XEvent event;
      XNextEvent(display, &event);
      // All four must hold: a client message, to the window that was found, of the WM_PROTOCOLS
      // type, asking for WM_DELETE_WINDOW. Other events are read and dropped.
      asked = event.type == ClientMessage && event.xclient.window == classic &&
              event.xclient.message_type == protocols &&
              static_cast<Atom>(event.xclient.data.l[0]) == close;
    }
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(asked);
  // Closed while the server still runs, because Xlib ends the process when a connection in use
  // breaks.
  XCloseDisplay(display);

  // A server gone away ends no program: there are just no windows.
  server.Stop();
  EXPECT_EQ(FindWindowW(nullptr, L"Corvantix"), nullptr);
  // The handle was good until the server went; sending to it must now fail and not end the
  // process.
  EXPECT_FALSE(PostMessageW(found, WM_CLOSE, 0, 0));
  unsetenv("DISPLAY");
}

// A display that takes connections and never answers: it listens on the
// socket of a display number that nothing else uses, and counts the
// connections made to it.
class SilentDisplay {
 public:
  // Takes the first number from 300 to 399 that has no socket file and whose abstract name can be
  // bound. If there is none, the name stays empty and no thread starts.
  SilentDisplay() {
    for (int number = 300; number < 400 && listener_ < 0; ++number) {
      if (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) continue;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      // An abstract name: the first that a client tries.
      memcpy(address.sun_path + 1, path.c_str(), path.size());
      // An abstract name is as long as the size says, so the size counts the leading zero byte and
      // the path but no terminator. For display 300 the path has 19 characters, which makes 20
      // bytes after the family field; any more would be a different name, one that a client does
      // not find.
      const socklen_t size =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd, 8) == 0) {
        listener_ = fd;
        name_ = ":" + std::to_string(number);
      } else {
        close(fd);
      }
    }
    // Started last, when the listener it polls is set.
    if (listener_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~SilentDisplay() {
    // The thread is stopped and joined before the descriptors are closed, so it neither polls a
    // closed listener nor adds to the list while it is walked.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (const int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  const std::string& name() const { return name_; }
  int connections() const { return count_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      // The limit of 50 ms lets the thread notice stop_ soon when no client comes.
      if (poll(&ready, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back(fd);  // held open, never answered
      ++count_;
    }
  }

  int listener_ = -1;
  std::string name_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the accepting thread may still be counting.
  std::atomic<int> count_{0};
  std::vector<int> connections_;
};

// A display that does not answer within the bound counts as gone for the
// rest of the run: the first lookup waits for it once, and no later lookup
// starts a thread to call the display again (and so waits again), nor
// connects to it.
TEST(Windows, ADisplayThatDoesNotAnswerIsGoneForTheRestOfTheRun) {
  // The lookups run in a separate probe process, because a display that counts as gone stays so
  // for the rest of a process, and a fresh one has no earlier connection.
  SilentDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no display number to listen on";
  int output[2];
  // Close-on-exec keeps the pipe's own descriptors out of the probe; the copy made as its standard
  // output stays open there.
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::string probe = BOOTSTRAP_HOST_DISPLAY_PROBE;
  const std::string variable = "DISPLAY=" + display.name();
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>("3"), nullptr};
  // The probe's whole environment: nothing that is set for the tests reaches it.
  char* env[] = {const_cast<char*>(variable.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, env), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends only when no writer is left, so this copy has to go first.
  close(output[1]);
  std::string lines;
  char buffer[256];
  // Reads to the end before waiting for the process, so that the probe can never block on a full
  // pipe.
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, got);
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lines, "none 2\nnone 2\nnone 2\nthreads 1\n");
  // Three lookups, one connection: the later ones did not try the display again.
  EXPECT_EQ(display.connections(), 1);
}

#endif  // BOOTSTRAP_HAVE_X11

}  // namespace
