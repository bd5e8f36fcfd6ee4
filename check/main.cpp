// corvantix-bootstrap-check: what the handheld will do with a staged
// update, told on the build machine. The options, the report as text or
// JSON, and the exit status; the run itself is preflight.cpp's.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "check/preflight.h"
#include "platform/posix/support/text.h"

namespace {

const char kName[] = "corvantix-bootstrap-check";

// The text of --help; man/corvantix-bootstrap-check.1 says the same, which
// a test holds it to: each option on a line of its own, its description
// on the lines below it.
const char kHelp[] =
    "Usage: corvantix-bootstrap-check [OPTION]... STAGED\n"
    "Tells on the build machine what the handheld will do with a staged update.\n"
    "Runs the bootstrapper's own code on a model of the device, with the folder\n"
    "STAGED as the device's UpdateTmp and Corvantix not running, and prints every\n"
    "message box the handheld would show, the outcome, what the installation\n"
    "would then hold and every device rule a staged name breaks. Nothing on this\n"
    "machine is written; of the files only sizes and modes are read, and the\n"
    "first bytes of Corvantix.exe.\n"
    "\n"
    "Options:\n"
    "  --installed FOLDER\n"
    "      The installation as it is now; a file without write permission for\n"
    "      its owner is read-only. Default: an installation that holds only\n"
    "      Corvantix.exe.\n"
    "  --free BYTES\n"
    "      The bytes free on the device, with the staged update in place.\n"
    "      Default: not known, and no copy runs short.\n"
    "  --no-rule RULE\n"
    "      Turns off a device rule that not every device has: trailing-dot-space\n"
    "      (names ending in a dot or a space), fat-size (files of 4 GiB or more).\n"
    "      May be given more than once.\n"
    "  --json\n"
    "      Prints the same as one JSON object.\n"
    "  --help\n"
    "      Prints this text and exits.\n"
    "  --version\n"
    "      Prints the version and exits.\n"
    "\n"
    "Exit status: 0 when the update would apply cleanly (no box, the staging\n"
    "folder removed, Corvantix started) and no staged name breaks a device rule;\n"
    "1 otherwise; 2 for a usage error, a folder that cannot be read or too little\n"
    "memory to run.\n";

int UsageError(const std::string& message) {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kName, message.c_str(), kName);
  return 2;
}

// A decimal count of bytes, without sign or suffix.
bool ParseBytes(const std::string& text, uint64_t* bytes) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value >= model::kUnlimited) return false;
  *bytes = value;
  return true;
}

std::string Line(const std::wstring& text) { return host::LineOf(text.c_str()); }

// text as a JSON string, quotes included: `"` and `\` escaped, the
// characters a shown line escapes as \uXXXX, all else as UTF-8.
std::string Json(const std::wstring& text) {
  std::wstring kept;
  std::string out = "\"";
  auto flush = [&] {
    std::string utf8;
    host::ToUtf8(kept, &utf8);
    out += utf8;
    kept.clear();
  };
  for (const wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c == '"' || c == '\\') {
      flush();
      out += '\\';
      out += static_cast<char>(c);
    } else if (host::ShownEscaped(c)) {
      flush();
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      kept.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      kept.push_back(wc);
    }
  }
  flush();
  return out + "\"";
}

std::wstring Wide(const std::string& utf8) {
  std::wstring text;
  if (!host::FromUtf8(utf8, &text)) text = host::HostText(utf8.c_str());
  return text;
}

void PrintFiles(const char* what, const check::Files& files) {
  if (files.count == 0) return;
  std::string line = std::string("  ") + what + ":";
  for (size_t i = 0; i < files.first.size(); ++i) {
    line += (i == 0 ? " " : ", ") + Line(files.first[i]);
  }
  if (files.count > files.first.size()) {
    line += ", and " + std::to_string(files.count - files.first.size()) + " more";
  }
  printf("%s\n", line.c_str());
}

void PrintText(const check::Result& result) {
  printf("boxes: %zu\n", result.boxes.size());
  for (const check::Box& box : result.boxes) {
    printf("  %s: %s\n", Line(box.caption).c_str(), Line(box.text).c_str());
  }
  printf("outcome: %s\n", result.outcome.c_str());
  printf("installation: %zu replaced, %zu added, %zu kept\n", result.replaced.count,
         result.added.count, result.kept.count);
  PrintFiles("replaced", result.replaced);
  PrintFiles("added", result.added);
  PrintFiles("kept", result.kept);
  printf("rules broken: %zu\n", result.findings.size());
  for (const check::Finding& finding : result.findings) {
    printf("  %s: %s: %s\n", Line(L"UpdateTmp\\" + finding.path).c_str(), finding.rule.c_str(),
           Line(Wide(finding.detail)).c_str());
  }
}

std::string JsonFiles(const check::Files& files) {
  std::string out = "{\"count\":" + std::to_string(files.count) + ",\"first\":[";
  for (size_t i = 0; i < files.first.size(); ++i) {
    out += (i == 0 ? "" : ",") + Json(files.first[i]);
  }
  return out + "]}";
}

void PrintJson(const check::Result& result) {
  std::string out = "{\"boxes\":[";
  for (size_t i = 0; i < result.boxes.size(); ++i) {
    out += std::string(i == 0 ? "" : ",") + "{\"caption\":" + Json(result.boxes[i].caption) +
           ",\"text\":" + Json(result.boxes[i].text) + "}";
  }
  out += "],\"outcome\":" + Json(Wide(result.outcome));
  out += ",\"installation\":{\"replaced\":" + JsonFiles(result.replaced) +
         ",\"added\":" + JsonFiles(result.added) + ",\"kept\":" + JsonFiles(result.kept) + "}";
  out += ",\"rules_broken\":[";
  for (size_t i = 0; i < result.findings.size(); ++i) {
    const check::Finding& finding = result.findings[i];
    out += std::string(i == 0 ? "" : ",") + "{\"path\":" + Json(L"UpdateTmp\\" + finding.path) +
           ",\"rule\":" + Json(Wide(finding.rule)) + ",\"detail\":" + Json(Wide(finding.detail)) +
           "}";
  }
  out += "],\"status\":" + std::to_string(result.status) + "}";
  printf("%s\n", out.c_str());
}

}  // namespace

static int Main(int argc, char** argv) {
  check::Request request;
  bool json = false;
  std::vector<std::string> operands;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (!options || argument.empty() || argument[0] != '-' || argument == "-") {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options = false;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    const size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
      inlineValue = true;
    }
    const bool takesValue =
        argument == "--installed" || argument == "--free" || argument == "--no-rule";
    if (inlineValue && !takesValue) return UsageError(argument + " takes no value");
    if (takesValue && !inlineValue) {
      if (i + 1 >= argc) return UsageError(argument + " needs a value");
      value = argv[++i];
    }
    if (argument == "--help") {
      fputs(kHelp, stdout);
      return 0;
    } else if (argument == "--version") {
      printf("%s (Corvantix bootstrapper) %s\n", kName, BOOTSTRAP_VERSION);
      return 0;
    } else if (argument == "--json") {
      json = true;
    } else if (argument == "--installed") {
      if (value.empty()) return UsageError("--installed needs a folder");
      request.installed = value;
    } else if (argument == "--free") {
      if (!ParseBytes(value, &request.rules.freeBytes)) {
        return UsageError("--free needs a count of bytes, not \"" + value + "\"");
      }
    } else if (argument == "--no-rule") {
      if (value == "trailing-dot-space") {
        request.rules.trailingDotOrSpace = false;
      } else if (value == "fat-size") {
        request.rules.fatFileSize = false;
      } else {
        return UsageError("no rule \"" + value +
                          "\" can be turned off (trailing-dot-space, fat-size)");
      }
    } else {
      return UsageError("unknown option " + argument);
    }
  }
  if (operands.size() != 1) {
    return UsageError(operands.empty() ? "the staged folder is missing"
                                       : "one staged folder only");
  }
  if (operands[0].empty()) return UsageError("the staged folder is missing");
  request.staged = operands[0];

  check::Result result;
  std::string error;
  if (!check::Run(request, &result, &error)) {
    fprintf(stderr, "%s: %s\n", kName, host::LineOf(Wide(error).c_str()).c_str());
    return 2;
  }
  if (json) {
    PrintJson(result);
  } else {
    PrintText(result);
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write the report\n", kName);
    return 2;
  }
  return result.status;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "%s: out of memory\n", kName);
    return 2;
  }
}
