// The preflight: a staged update and an installation read from host
// folders into the device model, the program's unchanged run there with
// Corvantix not running, and what the handheld would show and hold after.
// Nothing on the host is written.
#ifndef BOOTSTRAP_CHECK_PREFLIGHT_H
#define BOOTSTRAP_CHECK_PREFLIGHT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/model/model.h"

namespace check {

struct Request {
  // The host folder that holds what will be in UpdateTmp.
  std::string staged;
  // The host folder of the installation now; empty: one that holds only
  // Corvantix.exe.
  std::string installed;
  // The device's rules, its free space among them.
  model::Rules rules;
};

// One message box, as the handheld would show it.
struct Box {
  std::wstring caption;  // the framework's box: the framework's caption
  std::wstring text;
};

// Some files of the installation after the run: how many, and the first
// few by path, relative to the installation folder.
struct Files {
  size_t count = 0;
  std::vector<std::wstring> first;
};
const size_t kFirstFew = 5;

// A staged entry that breaks a device rule, whether or not a box would
// show it.
struct Finding {
  std::wstring path;   // relative to the staging folder, "\" separated
  std::string rule;    // "path-length", "name-characters", ...
  std::string detail;  // what breaks it, in words (UTF-8)
};

struct Result {
  std::vector<Box> boxes;
  // The record's word: updated, update-kept, staging-left, launch-failed,
  // gave-up.
  std::string outcome;
  Files replaced, added, kept;
  std::vector<Finding> findings;
  // 0: the update would apply cleanly (no box, staging removed, Corvantix
  // started) and no staged name breaks a rule; 1 otherwise.
  int status = 1;
};

// The rules a finding names, each a word, and whether one can turn it off.
struct RuleName {
  const char* name;
  bool optional;
  const char* what;
};
const std::vector<RuleName>& RuleNames();

// Runs the preflight. False with the reason in *error (UTF-8) when a
// folder cannot be read, or the installation folder holds an UpdateTmp of
// its own (nothing then is run), or memory ran short ("out of memory", the
// run given up).
bool Run(const Request& request, Result* result, std::string* error);

}  // namespace check

#endif  // BOOTSTRAP_CHECK_PREFLIGHT_H
