// Reader and writer of scenario files and observed runs; see the header.
#include "tests/support/scenario_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scenario {
namespace {

// Turns the text of a scenario file into a Scenario and writes a Run back out in lines of the same
// form. Load trims a line, lets the about and skip checks see it whole, then has Tokenize split it
// and picks EntryLine, RunLine, ParseApp or ParseFault by the first word. Those parsers throw
// LineError on a malformed line, and Load turns that into a message with the line's number and a
// false return. Rules that span several lines are checked after the last one. RunLines goes the
// other way, quoting texts so that Tokenize would read them back unchanged.
const char kSuffix[] = ".scenario";
const char* const kPlatforms[] = {"device", "host", "wine"};

// The quoted flag outlives parsing because the same characters mean two things: a bare - is the
// framework's caption and a bare {x} must be a known content, while in quotes both are plain text.
struct Token {
  std::string text;
  bool quoted = false;
};

// A line that does not follow the format.
struct LineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The carriage return counts as blank, so a file with CRLF line ends reads the same as one with
// LF: getline leaves the \r and Trim drops it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Narrows a window from both ends. For a line of blanks, begin reaches end, and the result is the
// empty string.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Splits by the first character of each word: a quote, a brace, or anything else up to the next
// blank. The text "x ""y""" becomes the single word x "y". A quote or brace inside a bare word is
// an ordinary character. A blank line gives no words, so callers that read words[0] must pass a
// line with something on it.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '"') {
      Token token;
      token.quoted = true;
      size_t j = i + 1;
      for (;;) {
        // Tested before line[j] is read, so a missing end quote is reported instead of running
        // past the line.
        if (j >= n) throw LineError("unterminated quoted text");
        if (line[j] == '"') {
          // Two quotes in a row stand for one quote in the text; a single one closes it. The bound
          // on j + 1 makes a quote at the very end of the line a closing one.
          if (j + 1 < n && line[j + 1] == '"') {
            token.text += '"';
            j += 2;
            continue;
          }
          break;
        }
        token.text += line[j++];
      }
      tokens.push_back(token);
      i = j + 1;
    } else if (c == '{') {
      // A braced name may hold blanks, so {app 3} stays one word where a bare word would break at
      // the blank. The braces are kept in the text.
      const size_t j = line.find('}', i);
      if (j == std::string::npos) throw LineError("unterminated {braced} name");
      tokens.push_back(Token{line.substr(i, j - i + 1), false});
      i = j + 1;
    } else {
      size_t j = i;
      while (j < n && !IsBlank(line[j])) ++j;
      tokens.push_back(Token{line.substr(i, j - i), false});
      i = j;
    }
  }
  return tokens;
}

// The count includes the keyword, while the message speaks of the fields after it: Arity(words, 3)
// reports "takes 2 field(s)".
void Arity(const std::vector<Token>& words, size_t count) {
  if (words.size() != count) {
    throw LineError(words[0].text + " takes " + std::to_string(count - 1) + " field(s), got " +
                    std::to_string(words.size() - 1));
  }
}

// Refuses the empty string, signs and blanks, which atoi and strtoul would let through.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// For "{app 12}" and the word "app" the head is "{app ", five characters, and the digits between
// it and the closing brace give 12. "{app }" is six characters long, fails the length test and
// gives -1, as does a sign or a letter among the digits.
int Braced(const std::string& text, const std::string& word) {
  const std::string head = "{" + word + " ";
  if (text.size() <= head.size() + 1 || text.compare(0, head.size(), head) != 0 ||
      text.back() != '}') {
    return -1;
  }
  const std::string digits = text.substr(head.size(), text.size() - head.size() - 1);
  // At most eight digits are taken, so the value fits an int and atoi cannot overflow.
  return AllDigits(digits) && digits.size() < 9 ? std::atoi(digits.c_str()) : -1;
}

// Throws for a path the format refuses, else hands back the argument itself, so a call can be
// wrapped around a use. The result is a reference and lives no longer than the string passed in.
// "a\b" passes; "\a", "a\" and "a\\b" do not.
const std::string& CheckPath(const std::string& path) {
  const bool bad = path.empty() || path.front() == '\\' || path.back() == '\\' ||
                   path.find("\\\\") != std::string::npos;
  if (bad) {
    throw LineError("bad path '" + path +
                    "': relative to the installation folder, components joined by one \\");
  }
  // Compares whole components, so "a..b" and ".x" remain valid names.
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, '\\');) {
    if (part == "." || part == "..") throw LineError("bad path '" + path + "': no . or ..");
  }
  return path;
}

// Cuts the path at each separator, outermost folder first: "a\b\c" gives "a" and "a\b". A
// top-level path has no parents.
std::vector<std::string> Parents(const std::string& path) {
  std::vector<std::string> parents;
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
    parents.push_back(path.substr(0, at));
  }
  return parents;
}

// Applies a folder, file or read-only line to the tree; false means another keyword, and a
// malformed line throws. A second line for the same path replaces the whole entry, its read-only
// mark included.
bool EntryLine(const std::vector<Token>& words, Tree* tree) {
  const std::string& keyword = words[0].text;
  if (keyword == "folder") {
    Arity(words, 2);
    (*tree)[CheckPath(words[1].text)] = Entry{true, "", false};
  } else if (keyword == "file") {
    Arity(words, 3);
    const Token& content = words[2];
    // Applies to unquoted content alone: a bare {foo} is taken for a misspelt name and refused,
    // while "{foo}" in quotes is a file with those five characters.
    if (!content.quoted && !content.text.empty() && content.text[0] == '{' &&
        AppVersion(content.text) < 0 && ScriptVersion(content.text) < 0) {
      throw LineError("unknown content " + content.text + " (only {app N} and {script N})");
    }
    (*tree)[CheckPath(words[1].text)] = Entry{false, content.text, false};
  } else if (keyword == "read-only") {
    Arity(words, 2);
    // Looks among the entries read so far, so a read-only line has to follow its file line.
    // RunLines writes them in that order too.
    auto it = tree->find(CheckPath(words[1].text));
    if (it == tree->end() || it->second.folder) {
      throw LineError("read-only " + words[1].text + ": no file of that path above");
    }
    it->second.readOnly = true;
  } else {
    return false;
  }
  return true;
}

// Joins the words after the keyword with single spaces, so runs of blanks in the source do not
// matter when the text is compared.
std::string Rest(const std::vector<Token>& words) {
  std::string rest;
  for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i].text;
  return rest;
}

// Fills the run from a box, close, launch or exit line. False means the keyword is none of these,
// which Load reports as an unknown line. Boxes accumulate in the order of their lines.
bool RunLine(const std::vector<Token>& words, const std::vector<unsigned long>& codes, Run* run) {
  const std::string& keyword = words[0].text;
  if (keyword == "box") {
    Arity(words, 4);
    const Token& kind = words[1];
    const Token& caption = words[2];
    if (kind.text != "MessageBoxW" && kind.text != "AfxMessageBox") {
      throw LineError("box kind " + kind.text + ": one of MessageBoxW, AfxMessageBox");
    }
    // The quotes decide: a bare - stands for the framework's caption, "-" in quotes is a caption
    // of one character. The two checks below tie the bare form to AfxMessageBox.
    const bool framework = caption.text == "-" && !caption.quoted;
    if (kind.text == "AfxMessageBox" && !framework) {
      throw LineError("an AfxMessageBox has the framework's caption: write -");
    }
    if (kind.text == "MessageBoxW" && framework) {
      throw LineError("a MessageBoxW has a caption of the program's own");
    }
    const int code = SystemCode(words[3].text);
    // An ordinary text gives -1 and passes unchecked; a {system N} text must name a listed code.
    if (code >= 0 &&
        std::find(codes.begin(), codes.end(), static_cast<unsigned long>(code)) == codes.end()) {
      throw LineError(words[3].text + ": not a code of system_codes");
    }
    run->boxes.push_back(Box{kind.text, caption.text, words[3].text});
  } else if (keyword == "close") {
    run->close = Rest(words);
    if (run->close.empty()) throw LineError("close: none, or after probe 5");
  } else if (keyword == "launch") {
    Launch launch;
    // "launch none" leaves made false; a line of other than four words falls to Arity, which
    // throws.
    if (words.size() != 2 || words[1].text != "none") {
      Arity(words, 4);
      launch.made = true;
      launch.file = CheckPath(words[1].text);
      // The lone dot is let through before CheckPath, which would refuse it as a component.
      launch.folder = words[2].text == "." ? "." : CheckPath(words[2].text);
      launch.program = words[3].text;
    }
    // Stored for "launch none" as well, so that an empty optional keeps meaning that no launch
    // line was seen; Load counts that as missing.
    run->launch = launch;
  } else if (keyword == "exit") {
    Arity(words, 2);
    if (!AllDigits(words[1].text)) throw LineError("exit <code>");
    run->exitCode = std::atoi(words[1].text.c_str());
  } else {
    return false;
  }
  return true;
}

// The mode decides what follows it: none takes nothing, exits and closes take milliseconds and
// then the window word, stays takes the window word alone. "app closes 500 window" gives mode
// closes, ms 500 and window true.
App ParseApp(const std::vector<Token>& words) {
  const std::string mode = words.size() > 1 ? words[1].text : "";
  if (mode != "none" && mode != "exits" && mode != "closes" && mode != "stays") {
    throw LineError("app: one of none, exits, closes, stays");
  }
  App app;
  app.mode = mode;
  // Index of the next unread word. It moves from 2 to 3 once the milliseconds are consumed.
  size_t at = 2;
  if (mode == "none") {
    if (words.size() != 2) throw LineError("app none takes nothing more");
    return app;
  }
  if (mode == "exits" || mode == "closes") {
    if (words.size() <= at || !AllDigits(words[at].text)) {
      throw LineError("app " + mode + " <ms> window|no-window");
    }
    app.ms = std::strtoull(words[at++].text.c_str(), nullptr, 10);
  }
  // Demands exactly one word from position at on; the size is tested first, so the index stays in
  // range.
  if (words.size() != at + 1 || (words[at].text != "window" && words[at].text != "no-window")) {
    throw LineError("app " + mode + ": end with window or no-window");
  }
  app.window = words[at].text == "window";
  return app;
}

// Accepts two shapes: held or open with a path and an optional "until <ms>", and unremovable with
// a path. Without "until", timed stays false and the fault lasts for the whole run. Whether the
// path exists and suits the kind is left to Load, which knows the finished tree.
Fault ParseFault(const std::vector<Token>& words) {
  Fault fault;
  if (words.size() >= 3 && (words[1].text == "held" || words[1].text == "open")) {
    fault.kind = words[1].text;
    fault.path = CheckPath(words[2].text);
    if (words.size() == 3) return fault;
    if (words.size() == 5 && words[3].text == "until" && AllDigits(words[4].text)) {
      fault.timed = true;
      fault.until = std::strtoull(words[4].text.c_str(), nullptr, 10);
      return fault;
    }
    throw LineError("fault " + fault.kind + " <path> [until <ms>]");
  }
  if (words.size() == 3 && words[1].text == "unremovable") {
    fault.kind = "unremovable";
    fault.path = CheckPath(words[2].text);
    return fault;
  }
  throw LineError("fault held|open <path> [until <ms>], or fault unremovable <folder>");
}

// "skip <platform>: <reason>"; false when the line is no skip.
bool SkipLine(const std::string& line, Scenario* scenario) {
  // Works on the line as it stands instead of on words, because the reason is free text in which a
  // lone quote or brace would make Tokenize throw.
  if (line.compare(0, 5, "skip ") != 0 && line != "skip") return false;
  size_t at = 4;
  while (at < line.size() && IsBlank(line[at])) ++at;
  size_t end = at;
  // The cast matters: isalnum is undefined for negative values, which bytes of UTF-8 text can be
  // where char is signed.
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                               line[end] == '_')) {
    ++end;
  }
  const std::string platform = line.substr(at, end - at);
  if (std::find(std::begin(kPlatforms), std::end(kPlatforms), platform) == std::end(kPlatforms)) {
    throw LineError("skip of unknown platform " + platform);
  }
  const std::string reason = end < line.size() ? Trim(line.substr(end + 1)) : "";
  // Compares the start of the line with the exact form. For "skip device:" that is 6 + 6 = 12
  // characters, the 6 covering "skip ", and the colon. A second blank before the platform gets
  // past the lookup above but is refused here.
  if (line.compare(0, 6 + platform.size(), "skip " + platform + ":") != 0 || reason.empty()) {
    throw LineError("a skip needs its reason: skip " + platform + ": <reason>");
  }
  scenario->skips[platform] = reason;
  return true;
}

// Leaves a text bare when Tokenize would return it as the same single word. Otherwise it is quoted
// and inner quotes are doubled: say "hi" becomes "say ""hi""". A lone - is quoted because its bare
// form means the framework's caption.
std::string Quote(const std::string& text) {
  bool bare = !text.empty() && text != "-";
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        c == '"' || c == '{' || c == '}') {
      bare = false;
    }
  }
  if (bare) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Literal content is put in quotes even when it is one plain word; only {app N} and {script N} are
// written bare.
std::string Content(const std::string& content) {
  if (AppVersion(content) >= 0 || ScriptVersion(content) >= 0) return content;
  std::string quoted = "\"";
  for (char c : content) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

// Joined by the compiler from two adjacent literals, so BOOTSTRAP_SCENARIO_DIR has to be defined
// as a string literal.
const char kSystemCodesFile[] = BOOTSTRAP_SCENARIO_DIR "/system_codes";

bool PathOrder::operator()(const std::string& a, const std::string& b) const {
  // Component by component: "\" sorts before every other character.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '\\') return true;
    if (b[i] == '\\') return false;
    // Compared as unsigned, so UTF-8 bytes above 0x7F sort after ASCII whether or not char is
    // signed.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // One path is a prefix of the other here, and the shorter, such as the parent folder, comes
  // first. Equal paths give false, as the map needs.
  return a.size() < b.size();
}

int AppVersion(const std::string& content) { return Braced(content, "app"); }
int ScriptVersion(const std::string& content) { return Braced(content, "script"); }
int SystemCode(const std::string& text) { return Braced(text, "system"); }
std::string AppContent(int version) { return "{app " + std::to_string(version) + "}"; }
std::string SystemTextName(unsigned long code) { return "{system " + std::to_string(code) + "}"; }

std::string ParentOf(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

// *scenario is left alone if the file or the code list cannot be read. After that it is reset and
// filled line by line, so a later false return leaves it partly filled.
bool Load(const std::string& file, Scenario* scenario, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  std::vector<unsigned long> codes;
  // Read ahead of the scenario's own lines because RunLine checks box texts against these codes.
  if (!SystemCodes(kSystemCodesFile, &codes, error)) return false;
  *scenario = Scenario();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string base = file.substr(file.rfind('/') + 1);
  // sizeof counts the terminating zero, hence the - 1. The name must be longer than the suffix, so
  // something remains after the cut.
  if (base.size() > sizeof kSuffix - 1 &&
      base.compare(base.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) == 0) {
    base.resize(base.size() - (sizeof kSuffix - 1));
  }
  scenario->name = base;
  const std::string where = base;
  std::string section;
  bool seenApp = false;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    try {
      // Taken before Tokenize, like a skip, so that the description may hold unpaired quotes and
      // braces.
      if (line.compare(0, 6, "about ") == 0) {
        scenario->about = Trim(line.substr(6));
        continue;
      }
      if (SkipLine(line, scenario)) continue;
      const std::vector<Token> words = Tokenize(line);
      const std::string& keyword = words[0].text;
      if (keyword == "before" || keyword == "after") {
        Arity(words, 1);
        section = keyword;
      } else if (keyword == "folder" || keyword == "file" || keyword == "read-only") {
        if (section.empty()) throw LineError(keyword + " outside a before or after section");
        // The result can be ignored: the branch has already matched the three keywords EntryLine
        // knows.
        EntryLine(words, section == "before" ? &scenario->before : &scenario->expected.after);
      } else if (keyword == "app") {
        if (seenApp) throw LineError("a second app line");
        seenApp = true;
        scenario->app = ParseApp(words);
      } else if (keyword == "arguments") {
        // Cleared first, so a second arguments line replaces the earlier one instead of adding to
        // it.
        scenario->arguments.clear();
        for (size_t i = 1; i < words.size(); ++i) scenario->arguments.push_back(words[i].text);
      } else if (keyword == "fault") {
        scenario->faults.push_back(ParseFault(words));
      } else if (keyword == "note") {
        // WriteRun does put note lines into observed runs; this branch gives them a clearer
        // message than "unknown line".
        throw LineError("note belongs to observed runs");
      } else if (!RunLine(words, codes, &scenario->expected)) {
        throw LineError("unknown line '" + keyword + "'");
      }
    } catch (const LineError& failure) {
      *error = where + ":" + std::to_string(number) + ": " + failure.what() + "\n    " + raw;
      return false;
    }
  }
  // Collects the names of the absent lines, so one message reports them together.
  std::string missing;
  if (scenario->about.empty()) missing += " about";
  if (scenario->expected.close.empty()) missing += " close";
  if (scenario->expected.exitCode < 0) missing += " exit";
  if (!seenApp) missing += " app";
  if (!scenario->expected.launch) missing += " launch";
  if (!missing.empty()) {
    *error = where + ": missing" + missing;
    return false;
  }
  // Walks a copy because the loop adds to the tree itself. emplace leaves an existing entry alone,
  // so just the folders that were not written out are added.
  for (const auto& item : Tree(scenario->before)) {
    for (const std::string& parent : Parents(item.first)) {
      scenario->before.emplace(parent, Entry{true, "", false});
    }
  }
  // The expected tree is checked instead of completed: each folder on the way must be written out.
  for (const auto& item : scenario->expected.after) {
    for (const std::string& parent : Parents(item.first)) {
      auto it = scenario->expected.after.find(parent);
      if (it == scenario->expected.after.end() || !it->second.folder) {
        *error = where + ": after holds " + item.first + " but not its folder " + parent;
        return false;
      }
    }
  }
  // Runs after the parents were filled in, so a fault may name a folder that the before section
  // merely implies.
  for (const Fault& fault : scenario->faults) {
    auto it = scenario->before.find(fault.path);
    if (it == scenario->before.end()) {
      *error = where + ": fault on " + fault.path + ", which the device before does not hold";
      return false;
    }
    if (fault.kind == "held" && (it->second.folder || AppVersion(it->second.content) < 0)) {
      *error = where + ": a held file is a program: " + fault.path + " must be {app N}";
      return false;
    }
    if (fault.kind == "open" && it->second.folder) {
      *error = where + ": an open file is a file: " + fault.path + " is a folder";
      return false;
    }
    if (fault.kind == "unremovable" && !it->second.folder) {
      *error = where + ": unremovable names a folder: " + fault.path;
      return false;
    }
  }
  return true;
}

// Clears *codes once the file is open; if a later line is refused, the codes before it remain in
// the list.
bool SystemCodes(const std::string& file, std::vector<unsigned long>* codes, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  codes->clear();
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, name, more;
    fields >> code >> name;
    // The last read succeeds when there is a third word, which is refused. Nine digits at most fit
    // an unsigned long even where it has 32 bits.
    if (!AllDigits(code) || code.size() > 9 || name.empty() || (fields >> more)) {
      *error = file + ":" + std::to_string(number) + ": a line is a code and its name\n    " + raw;
      return false;
    }
    const unsigned long value = std::strtoul(code.c_str(), nullptr, 10);
    if (std::find(codes->begin(), codes->end(), value) != codes->end()) {
      *error = file + ":" + std::to_string(number) + ": code " + code + " a second time";
      return false;
    }
    codes->push_back(value);
  }
  if (codes->empty()) {
    *error = file + ": no codes";
    return false;
  }
  return true;
}

// Turns the list around, from code to text into text to code. An earlier map survives if the list
// cannot be read; after that it is cleared and rebuilt.
bool SystemTexts::Load(const std::function<std::string(unsigned long)>& textOf,
                       std::string* error) {
  std::vector<unsigned long> codes;
  if (!SystemCodes(kSystemCodesFile, &codes, error)) return false;
  codes_.clear();
  for (const unsigned long code : codes) {
    const std::string text = textOf(code);
    // A code without a text here is left out, so Name cannot produce it.
    if (text.empty()) continue;
    // emplace keeps the first code for a text, so when added is false, it points at the code that
    // clashes.
    const auto [it, added] = codes_.emplace(text, code);
    if (!added) {
      *error = "codes " + std::to_string(it->second) + " and " + std::to_string(code) +
               " have the same system text \"" + text + "\"";
      return false;
    }
  }
  return true;
}

// The whole text has to match; a text that merely contains a system text comes back unchanged.
std::string SystemTexts::Name(const std::string& text) const {
  auto it = codes_.find(text);
  return it == codes_.end() ? text : SystemTextName(it->second);
}

// A folder that cannot be opened gives an empty list, the same as one without scenarios; RunCorpus
// fails on either.
std::vector<std::string> CorpusFiles(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  const std::string suffix = kSuffix;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(folder + "/" + name);
    }
  }
  closedir(dir);
  // readdir promises no order; sorting keeps the order of runs the same from one machine to the
  // next.
  std::sort(files.begin(), files.end());
  return files;
}

// RunCorpus compares runs through these lines, so a difference counts only if it is printed here;
// notes are left out. A value that was not said is written as ?.
std::vector<std::string> RunLines(const Run& run) {
  std::vector<std::string> lines{"after"};
  for (const auto& item : run.after) {
    if (item.second.folder) {
      lines.push_back("  folder " + Quote(item.first));
      continue;
    }
    lines.push_back("  file " + Quote(item.first) + " " + Content(item.second.content));
    if (item.second.readOnly) lines.push_back("  read-only " + Quote(item.first));
  }
  for (const Box& box : run.boxes) {
    lines.push_back("box " + box.kind + " " +
                    (box.kind == "AfxMessageBox" ? std::string("-") : Quote(box.caption)) + " " +
                    (SystemCode(box.text) >= 0 ? box.text : Quote(box.text)));
  }
  lines.push_back("close " + (run.close.empty() ? std::string("?") : run.close));
  if (!run.launch) {
    lines.push_back("launch ?");
  } else if (run.launch->made) {
    lines.push_back("launch " + Quote(run.launch->file) + " " + run.launch->folder + " " +
                    Content(run.launch->program));
  } else {
    lines.push_back("launch none");
  }
  lines.push_back("exit " + (run.exitCode < 0 ? std::string("?") : std::to_string(run.exitCode)));
  return lines;
}

// A variable that is set but empty counts as unset.
std::string RunsFolder(const std::string& fallback) {
  const char* folder = std::getenv("BOOTSTRAP_SCENARIO_RUNS");
  return folder && *folder ? folder : fallback;
}

bool WriteRun(const std::string& folder, const std::string& platform, const std::string& name,
              const Run& run, const std::string& skipped, const std::string& error) {
  // Makes the folder and its parents as needed.
  const std::string target = folder + "/" + platform;
  for (size_t at = 1; at != std::string::npos; at = target.find('/', at + 1)) {
    mkdir(target.substr(0, at).c_str(), 0755);
  }
  // The result is not looked at, since the folder usually exists already; a folder that could not
  // be made shows when the file fails to open.
  mkdir(target.c_str(), 0755);
  std::ofstream out(target + "/" + name, std::ios::trunc);
  if (!out) return false;
  out << "scenario " << name << "\nplatform " << platform << "\n";
  // A skip wins over an error, and in both cases the run is ignored, which is why callers may pass
  // an empty one.
  if (!skipped.empty()) {
    out << "skipped " << skipped << "\n";
  } else if (!error.empty()) {
    out << "error " << error << "\n";
  } else {
    for (const std::string& note : run.notes) out << "note " << note << "\n";
    for (const std::string& line : RunLines(run)) out << line << "\n";
  }
  // Closing flushes the buffer, so a write that fails late, for example on a full disk, is still
  // seen by the test on the next line.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace scenario
