// The record of a run (BOOTSTRAP_RECORD) as the tests read it: a strict
// reader of its lines, flat JSON objects, and the checks that every record
// must pass whatever the run.
#ifndef BOOTSTRAP_TESTS_E2E_RECORD_SUPPORT_H
#define BOOTSTRAP_TESTS_E2E_RECORD_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// What begins each of the program's notes on standard error, the lines
// beside its message boxes.
inline const char kNotePrefix[] = "bootstrap note: ";

// One value of a line: a string (as UTF-8), a number, true/false or null.
struct RecordValue {
  enum Kind { kString, kNumber, kBool, kNull } kind = kNull;
  std::string text;   // the string; the number as written
  double number = 0;
  bool flag = false;
};

// One line: its fields by name.
struct RecordLine {
  std::map<std::string, RecordValue> fields;

  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  // The string field key; "" when it is absent or no string.
  std::string Text(const std::string& key) const;
  // The number field key as an integer; -1 when it is absent or no number.
  int64_t Number(const std::string& key) const;
  // The field key is true.
  bool Flag(const std::string& key) const;
  std::string Event() const { return Text("event"); }
};

// Parses line, one JSON object of strings, numbers, true, false and null
// (no nested value), as RFC 8259 has them; false with the reason otherwise.
bool ParseRecordLine(const std::string& line, RecordLine* parsed, std::string* error);

// The lines of the record file at path that belong to the run of id run (all
// of them when run is empty); each line that cannot be parsed is a problem.
std::vector<RecordLine> ReadRecord(const std::filesystem::path& path, std::vector<std::string>* problems,
                                   const std::string& run = "");

// What is wrong with the record of one run, whatever the run: the same run
// id and a time on every line, the start first and the end last, once each,
// only known events, each with its fields, and the end's counts equal to
// the lines before it; empty when nothing is.
std::vector<std::string> RecordProblems(const std::vector<RecordLine>& lines);

// The lines of event, in order.
std::vector<RecordLine> EventsOf(const std::vector<RecordLine>& lines, const std::string& event);

}  // namespace e2e

#endif  // BOOTSTRAP_TESTS_E2E_RECORD_SUPPORT_H
