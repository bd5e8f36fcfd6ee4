// The scenario corpus (tests/scenarios/*.scenario) and the observed runs, as
// the C++ runners read and write them. tests/scenarios/README.md describes
// the format; tests/scenarios/scenario.py is its reference reader, and this
// one accepts and refuses the same lines.
//
// Texts are UTF-8; paths are relative to the installation folder and
// separated by "\".
#ifndef BOOTSTRAP_TESTS_SUPPORT_SCENARIO_FILE_H
#define BOOTSTRAP_TESTS_SUPPORT_SCENARIO_FILE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scenario {

// Orders paths folder by folder: "a\b" before "a-b" and "a\b" after "a".
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Entry {
  bool folder = false;
  std::string content;  // a file's bytes, "{app N}" or "{script N}"
  bool readOnly = false;
};
using Tree = std::map<std::string, Entry, PathOrder>;

struct App {
  std::string mode = "none";  // none, exits, closes, stays
  uint64_t ms = 0;            // exits: when it lets go; closes: after the close
  bool window = false;
};

struct Fault {
  std::string kind;  // "held", "open" or "unremovable"
  std::string path;
  bool timed = false;  // held until `until` ms; else for the whole run
  uint64_t until = 0;
};

struct Box {
  std::string kind;     // "MessageBoxW" or "AfxMessageBox"
  std::string caption;  // "-" for AfxMessageBox
  std::string text;     // "{system N}" for the system's text of code N
};

struct Launch {
  bool made = false;  // false: "launch none", nothing started
  std::string file;
  std::string folder;   // "." for the installation folder
  std::string program;  // "{app N}" or the file's content
};

// The observable run: what a scenario expects, or what a platform saw.
struct Run {
  Tree after;
  std::vector<Box> boxes;
  std::string close;             // "none", "after probe 5", "at <ms>"; "" when not said
  std::optional<Launch> launch;  // empty when not said
  int exitCode = -1;             // -1 when not said
  std::vector<std::string> notes;
};

struct Scenario {
  std::string name;
  std::string about;
  std::vector<std::string> arguments;
  Tree before;  // the folders on the way to every path included
  App app;
  std::vector<Fault> faults;
  std::map<std::string, std::string> skips;  // platform -> reason
  Run expected;
};

// Reads one scenario file; false with "<file>:<line>: <reason>" in *error.
// A box text {system N} must name a code of kSystemCodesFile.
bool Load(const std::string& file, Scenario* scenario, std::string* error);

// tests/scenarios/system_codes: the codes whose system texts the corpus
// shows, and no others.
extern const char kSystemCodesFile[];

// The codes of a list in the format of kSystemCodesFile, in its order; false
// with "<file>:<line>: <reason>" in *error when it cannot be read or does not
// follow the format (a code and its name a line, each code once, one code at
// least).
bool SystemCodes(const std::string& file, std::vector<unsigned long>* codes, std::string* error);

// One platform's system texts of the listed codes, to name a box text by its
// code as the observed runs write it.
class SystemTexts {
 public:
  // Asks textOf for the text of each code of kSystemCodesFile (UTF-8; ""
  // when the platform has none). False with the reason in *error when the list
  // cannot be read or two codes have the same text, which would leave a
  // box text's code in doubt.
  bool Load(const std::function<std::string(unsigned long)>& textOf, std::string* error);

  // "{system N}" when text is the text of listed code N, else text as it
  // stands.
  std::string Name(const std::string& text) const;

 private:
  std::map<std::string, unsigned long> codes_;  // text -> code
};

// The scenario files of a folder, in name order.
std::vector<std::string> CorpusFiles(const std::string& folder);

// The observable part of a run as lines, in the written order: the device
// after by path, the boxes in order, close, launch, exit.
std::vector<std::string> RunLines(const Run& run);

// The folder that receives observed runs: $BOOTSTRAP_SCENARIO_RUNS, else
// fallback.
std::string RunsFolder(const std::string& fallback);

// Writes <folder>/<platform>/<name>: the run, or "skipped <reason>" when
// skipped is not empty, or "error <reason>" when error is not empty. False
// when the file cannot be written.
bool WriteRun(const std::string& folder, const std::string& platform, const std::string& name,
              const Run& run, const std::string& skipped = "", const std::string& error = "");

// N for "{app N}", "{script N}" and "{system N}"; -1 for anything else.
int AppVersion(const std::string& content);
int ScriptVersion(const std::string& content);
int SystemCode(const std::string& text);
std::string AppContent(int version);
std::string SystemTextName(unsigned long code);

// The path's parent ("" for a top-level path) and its last component.
std::string ParentOf(const std::string& path);

}  // namespace scenario

#endif  // BOOTSTRAP_TESTS_SUPPORT_SCENARIO_FILE_H
