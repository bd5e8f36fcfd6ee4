#include "record_support.h"

#include <cstdlib>
#include <regex>
#include <set>

#include "e2e_support.h"
#include "platform/model/utf8.h"

namespace e2e {

// The kind is checked because a number keeps its spelling in text too: without the check,
// Text("pid") would give digits for a numeric pid.
std::string RecordLine::Text(const std::string& key) const {
  const auto found = fields.find(key);
  return found != fields.end() && found->second.kind == RecordValue::kString ? found->second.text : "";
}

// The cast drops the fraction, so a time_scale of 0.1 reads as 0 here; a caller that needs the
// fraction takes number from the field itself.
int64_t RecordLine::Number(const std::string& key) const {
  const auto found = fields.find(key);
  return found != fields.end() && found->second.kind == RecordValue::kNumber
             ? static_cast<int64_t>(found->second.number)
             : -1;
}

// An absent field and one of another kind read as false, the same as a written false; Has tells
// them apart.
bool RecordLine::Flag(const std::string& key) const {
  const auto found = fields.find(key);
  return found != fields.end() && found->second.kind == RecordValue::kBool && found->second.flag;
}

namespace {

// A cursor over one line. Take and Word move at_ only on a match and set no error, so they can be
// used to try alternatives; the other parsers that return false have recorded why through Fail.
// The text is held by reference and must outlive the Reader.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Object(RecordLine* line) {
    Blanks();
    if (!Take('{')) return Fail("no object");
    Blanks();
    // The empty object is settled before the loop, since each round of the loop demands a key.
    // That also refuses a comma before the closing brace: after ',' the next String finds '}' and
    // fails.
    if (Take('}')) return End();
    for (;;) {
      Blanks();
      std::string key;
      if (!String(&key)) return false;
      Blanks();
      if (!Take(':')) return Fail("no ':' after a key");
      Blanks();
      RecordValue value;
      if (!Value(&value)) return false;
      // emplace leaves an existing key as it was and reports false, so a repeated key is an error
      // instead of one value silently winning.
      if (!line->fields.emplace(key, value).second) return Fail("the key " + key + " twice");
      Blanks();
      if (Take('}')) return End();
      if (!Take(',')) return Fail("no ',' or '}' after a value");
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Returns false so that a caller can fail in one return statement. A later call replaces the
  // earlier reason, and the offset is where reading stopped, which can be just past the offending
  // character.
  bool Fail(const std::string& why) {
    error_ = why + " at offset " + std::to_string(at_);
    return false;
  }
  bool End() {
    Blanks();
    return at_ == text_.size() || Fail("text after the object");
  }
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // compare takes at most the characters that remain, so a word cut short by the end of the text
  // is a plain mismatch.
  bool Word(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool Hex4(uint32_t* value) {
    // Checked before the loop, which reads four characters without looking at the end again.
    if (at_ + 4 > text_.size()) return Fail("a short \\u escape");
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return Fail("no hexadecimal digit in a \\u escape");
      *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return Fail("no string");
    std::wstring wide;
    const size_t start = at_;
    // Bytes gather here until an escape or the closing quote and are decoded together, because a
    // character of several UTF-8 bytes cannot be decoded one byte at a time.
    std::string raw;
    for (;;) {
      if (at_ >= text_.size()) return Fail("an unterminated string");
      // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
      // characters below 0x20.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') break;
      if (c < 0x20) return Fail("a raw control character in a string");
      if (c != '\\') {
        raw.push_back(static_cast<char>(c));
        continue;
      }
      // Raw text so far, then the escape.
      wide += utf8::Decode(raw);
      raw.clear();
      if (at_ >= text_.size()) return Fail("an escape at the end");
      const char e = text_[at_++];
      switch (e) {
        case '"': wide.push_back(L'"'); break;
        case '\\': wide.push_back(L'\\'); break;
        case '/': wide.push_back(L'/'); break;
        case 'b': wide.push_back(L'\b'); break;
        case 'f': wide.push_back(L'\f'); break;
        case 'n': wide.push_back(L'\n'); break;
        case 'r': wide.push_back(L'\r'); break;
        case 't': wide.push_back(L'\t'); break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            // The low half must follow at once as an escape of its own. Whichever part fails, this
            // message replaces the one Hex4 may have set.
            if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return Fail("a lone high surrogate");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Fail("a lone low surrogate");
          }
          wide.push_back(static_cast<wchar_t>(unit));
          break;
        }
        default:
          return Fail(std::string("an unknown escape \\") + e);
      }
    }
    wide += utf8::Decode(raw);
    *out = utf8::Encode(wide);
    if (utf8::Decode(text_.substr(start, at_ - start)).find(static_cast<wchar_t>(0xFFFD)) !=
        std::wstring::npos) {
      return Fail("a string that is no valid UTF-8");
    }
    return true;
  }
  bool Value(RecordValue* value) {
    if (at_ < text_.size() && text_[at_] == '"') {
      value->kind = RecordValue::kString;
      return String(&value->text);
    }
    if (Word("true") || Word("false")) {
      value->kind = RecordValue::kBool;
      // Word has already moved past the literal, so its last two letters tell which it was: "ue"
      // for true, "se" for false.
      value->flag = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    if (Word("null")) {
      value->kind = RecordValue::kNull;
      return true;
    }
    // Matches a prefix only. Of 01 it takes the 0, and Object then fails on the 1, where it
    // expects ',' or '}'.
    static const std::regex number(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
    std::smatch match;
    // A named copy, since match keeps iterators into the string it searched.
    const std::string rest = text_.substr(at_);
    if (!std::regex_search(rest, match, number)) return Fail("no value");
    value->kind = RecordValue::kNumber;
    value->text = match.str();
    value->number = std::strtod(value->text.c_str(), nullptr);
    at_ += value->text.size();
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

// The fields that every line of event has, by kind: s string, n number,
// b true or false.
const std::map<std::string, std::vector<std::pair<std::string, char>>>& KnownEvents() {
  static const std::map<std::string, std::vector<std::pair<std::string, char>>> events{
      {"start",
       {{"version", 's'}, {"pid", 'n'}, {"device_root", 's'}, {"time_scale", 'n'}, {"installation", 'b'}}},
      {"wait", {{"probes", 'n'}, {"close_request", 's'}}},
      {"staging", {{"folder", 's'}, {"found", 's'}}},
      {"copied", {{"folder", 's'}, {"created", 'b'}, {"files", 'n'}, {"bytes", 'n'}}},
      {"copy-failed", {{"file", 's'}, {"attempts", 'n'}, {"code", 'n'}, {"text", 's'}}},
      {"folder-not-copied", {{"folder", 's'}, {"code", 'n'}, {"text", 's'}}},
      {"staging-not-listed", {{"folder", 's'}, {"code", 'n'}, {"text", 's'}}},
      {"file-left", {{"file", 's'}, {"code", 'n'}, {"text", 's'}}},
      {"folder-left", {{"folder", 's'}, {"code", 'n'}, {"text", 's'}}},
      {"launch", {}},
      {"already-running", {}},
      {"no-device-root", {{"problem", 's'}}},
      {"lock-failed", {{"code", 'n'}, {"text", 's'}}},
      {"end",
       {{"outcome", 's'},
        {"duration_ms", 'n'},
        {"files_copied", 'n'},
        {"bytes_copied", 'n'},
        {"copy_failures", 'n'},
        {"folders_not_copied", 'n'},
        {"left", 'n'}}},
  };
  return events;
}

bool OfKind(const RecordLine& line, const std::string& key, char kind) {
  const auto found = line.fields.find(key);
  // A null value is present but matches none of the kinds, so it counts as a missing field.
  if (found == line.fields.end()) return false;
  switch (kind) {
    case 's': return found->second.kind == RecordValue::kString;
    case 'n': return found->second.kind == RecordValue::kNumber;
    default: return found->second.kind == RecordValue::kBool;
  }
}

// The outcome that the lines of a run call for.
std::string OutcomeOfLines(const std::vector<RecordLine>& lines) {
  // A run that took no lock ends before its wait.
  for (const char* word : {"no-device-root", "already-running", "lock-failed"}) {
    if (!EventsOf(lines, word).empty()) return word;
  }
  const std::vector<RecordLine> waits = EventsOf(lines, "wait");
  if (waits.empty() || waits[0].Has("gave_up_after_ms")) return "gave-up";
  if (!EventsOf(lines, "copy-failed").empty() || !EventsOf(lines, "folder-not-copied").empty() ||
      !EventsOf(lines, "staging-not-listed").empty()) {
    return "update-kept";
  }
  if (!EventsOf(lines, "file-left").empty() || !EventsOf(lines, "folder-left").empty()) {
    return "staging-left";
  }
  const std::vector<RecordLine> launches = EventsOf(lines, "launch");
  if (!launches.empty() && !launches[0].Has("pid")) return "launch-failed";
  const std::vector<RecordLine> staging = EventsOf(lines, "staging");
  if (staging.empty() || staging[0].Text("found") != "folder") return "nothing-staged";
  return "updated";
}

}  // namespace

bool ParseRecordLine(const std::string& line, RecordLine* parsed, std::string* error) {
  Reader reader(line);
  *parsed = RecordLine();
  // On failure parsed keeps the fields read before the fault, so its content counts only when the
  // result is true.
  if (reader.Object(parsed)) return true;
  *error = reader.error();
  return false;
}

std::vector<RecordLine> ReadRecord(const std::filesystem::path& path, std::vector<std::string>* problems,
                                   const std::string& run) {
  std::vector<RecordLine> lines;
  const std::string text = ReadFile(path);
  // Tested on the raw text, and apart from parsing: a last line without its newline is a problem
  // even if it is a whole object.
  if (!text.empty() && text.back() != '\n') problems->push_back("the record's last line has no end");
  for (const std::string& line : ReadLines(path)) {
    RecordLine parsed;
    std::string error;
    if (!ParseRecordLine(line, &parsed, &error)) {
      // Reported whatever run was asked for, since a line that cannot be parsed cannot be assigned
      // to one.
      problems->push_back("a record line that is no JSON object (" + error + "): " + line);
      continue;
    }
    if (run.empty() || parsed.Text("run") == run) lines.push_back(parsed);
  }
  return lines;
}

std::vector<RecordLine> EventsOf(const std::vector<RecordLine>& lines, const std::string& event) {
  std::vector<RecordLine> found;
  for (const RecordLine& line : lines) {
    if (line.Event() == event) found.push_back(line);
  }
  return found;
}

std::vector<std::string> RecordProblems(const std::vector<RecordLine>& lines) {
  std::vector<std::string> problems;
  if (lines.empty()) return {"the record holds no line"};
  static const std::regex runId("^[0-9a-f]{16}$");
  static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  const std::string run = lines[0].Text("run");
  if (!std::regex_match(run, runId)) problems.push_back("a run id that is no 16 hex digits: " + run);
  std::set<std::string> folders;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RecordLine& line = lines[i];
    const std::string at = "line " + std::to_string(i + 1) + " (" + line.Event() + "): ";
    if (line.Text("run") != run) problems.push_back(at + "another run id");
    if (!std::regex_match(line.Text("time"), time)) problems.push_back(at + "no time");
    const auto known = KnownEvents().find(line.Event());
    if (known == KnownEvents().end()) {
      problems.push_back(at + "an unknown event");
      continue;
    }
    for (const auto& [key, kind] : known->second) {
      if (!OfKind(line, key, kind)) problems.push_back(at + "no field " + key + " of its kind");
    }
    if ((i == 0) != (line.Event() == "start")) problems.push_back(at + "the start is not the first line alone");
    if ((i + 1 == lines.size()) != (line.Event() == "end")) {
      problems.push_back(at + "the end is not the last line alone");
    }
    if (line.Event() == "wait" &&
        line.Has("released_after_ms") == line.Has("gave_up_after_ms")) {
      problems.push_back(at + "neither released nor gave up, or both");
    }
    // A give-up says why the last probe failed; a release has nothing to say.
    if (line.Event() == "wait" && (OfKind(line, "code", 'n') && OfKind(line, "text", 's')) !=
                                      line.Has("gave_up_after_ms")) {
      problems.push_back(at + "the last probe's code and text with a release, or none with a give-up");
    }
    if (line.Event() == "launch" && line.Has("pid") == line.Has("code")) {
      problems.push_back(at + "neither a process id nor a code, or both");
    }
    if (line.Event() == "copied" && !folders.insert(line.Text("folder")).second) {
      problems.push_back(at + "a second line for the folder " + line.Text("folder"));
    }
  }
  for (const char* once : {"wait", "staging", "launch"}) {
    if (EventsOf(lines, once).size() > 1) problems.push_back(std::string("more than one ") + once + " line");
  }
  const RecordLine& end = lines.back();
  int64_t files = 0, bytes = 0;
  for (const RecordLine& copied : EventsOf(lines, "copied")) {
    files += copied.Number("files");
    bytes += copied.Number("bytes");
  }
  const std::vector<std::pair<const char*, int64_t>> counts{
      {"files_copied", files},
      {"bytes_copied", bytes},
      {"copy_failures", static_cast<int64_t>(EventsOf(lines, "copy-failed").size())},
      {"folders_not_copied", static_cast<int64_t>(EventsOf(lines, "folder-not-copied").size() +
                                                  EventsOf(lines, "staging-not-listed").size())},
      {"left", static_cast<int64_t>(EventsOf(lines, "file-left").size() +
                                    EventsOf(lines, "folder-left").size())}};
  for (const auto& [key, count] : counts) {
    if (end.Number(key) != count) {
      problems.push_back(std::string("the end's ") + key + " is " + std::to_string(end.Number(key)) +
                         ", the lines say " + std::to_string(count));
    }
  }
  if (end.Text("outcome") != OutcomeOfLines(lines)) {
    problems.push_back("the outcome is " + end.Text("outcome") + ", the lines call for " +
                       OutcomeOfLines(lines));
  }
  return problems;
}

}  // namespace e2e
