// The preflight's run on the device model; see the header.
#include "check/preflight.h"

#include <stdio.h>

#include <map>
#include <new>
#include <set>

#include "check/host_folder.h"
#include "platform/model/utf8.h"
#include "platform/posix/support/text.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

namespace check {
namespace {

const std::wstring kInstallation = L"\\Program Files\\Corvantix";
const std::wstring kStagingName = L"UpdateTmp";
const std::wstring kStaging = kInstallation + L"\\" + kStagingName;
const std::wstring kExecutableName = L"Corvantix.exe";
// The framework's caption, the program's name (platform/framework), which
// the model's framework box does not pass.
const std::wstring kFrameworkCaption = L"bootstrap";
// The device starts a program only: a Windows CE executable is a PE image,
// whose first bytes are the "MZ" of its DOS header.
const char kProgramSignature[] = "MZ";

std::wstring Joined(const std::vector<std::string>& names) {
  std::wstring path;
  for (const std::string& name : names) {
    path += (path.empty() ? L"" : L"\\") + utf8::Decode(name);
  }
  return path;
}

bool IsExecutable(const std::vector<std::string>& names) {
  return names.size() == 1 && model::SameName(utf8::Decode(names[0]), kExecutableName);
}

// The existing path of the tree that path matches without regard to case.
std::wstring ExistingAs(const std::wstring& path) {
  for (const std::wstring& existing : model::Paths()) {
    if (model::SameName(existing, path)) return existing;
  }
  return path;
}

// The first character of name that no device name may hold, in words.
std::string ReservedIn(const std::wstring& name) {
  for (const wchar_t c : name) {
    if (c > 0 && c < 0x20) {
      char code[8];
      snprintf(code, sizeof(code), "%02X", static_cast<unsigned>(c));
      return std::string("the control character U+00") + code;
    }
    if (model::NameRefusal(std::wstring(1, c) + L"x", model::Rules()) != ERROR_SUCCESS) {
      return "\"" + utf8::Encode(std::wstring(1, c)) + "\"";
    }
  }
  return "a character it may not hold";
}

std::wstring RelativeTo(const std::wstring& folder, const std::wstring& path) {
  return path.substr(folder.size() + 1);
}

class Loader {
 public:
  explicit Loader(const model::Rules& rules) : rules_(rules) {}

  // The staged tree into UpdateTmp, with what breaks a rule in *findings.
  void LoadStaged(const std::vector<HostEntry>& entries, std::vector<Finding>* findings) {
    model::AddFolder(kStaging);
    std::set<std::wstring> unloaded;  // folders whose entries cannot be placed
    std::set<std::wstring> tooLong;   // folders already reported too long
    for (const HostEntry& entry : entries) {
      const std::wstring relative = Joined(entry.names);
      const std::wstring parent = ParentOf(relative);
      if (unloaded.count(parent)) {
        unloaded.insert(relative);
        continue;
      }
      const std::string& hostName = entry.names.back();
      const std::wstring name = utf8::Decode(hostName);
      auto find = [&](const char* rule, const std::string& detail) {
        findings->push_back(Finding{relative, rule, detail});
      };
      if (!utf8::IsValid(hostName)) {
        find("host-name",
             "the name is no valid UTF-8, so no device name can be made of it; it and "
             "what it holds are not checked further");
        unloaded.insert(relative);
        continue;
      }
      if (entry.kind == HostEntry::Kind::kOther) {
        find("not-a-file", entry.what + ": the device can hold only files and folders");
        continue;
      }
      const DWORD refusal = model::NameRefusal(name, rules_);
      model::Rules lenient = rules_;
      lenient.trailingDotOrSpace = false;
      if (refusal != ERROR_SUCCESS && model::NameRefusal(name, lenient) != ERROR_SUCCESS) {
        find("name-characters", "the name holds " + ReservedIn(name) +
                                    ", which the device refuses in a name");
      } else if (refusal != ERROR_SUCCESS) {
        find("trailing-dot-space", "the name ends in a dot or a space, which the device refuses");
      }
      if (name.find(L'\\') != std::wstring::npos) {
        // A "\" would make two names of one on the device: not placed.
        unloaded.insert(relative);
        continue;
      }
      const std::wstring staged = kStaging + L"\\" + relative;
      const std::wstring destination = kInstallation + L"\\" + relative;
      if (!tooLong.count(parent) && model::PathRefusal(staged) != ERROR_SUCCESS) {
        find("path-length",
             "its path in UpdateTmp is " + std::to_string(host::DeviceLength(staged)) +
                 " UTF-16 units long" +
                 (model::PathRefusal(destination) != ERROR_SUCCESS
                      ? ", in the installation " +
                            std::to_string(host::DeviceLength(destination))
                      : std::string()) +
                 "; the device takes fewer than " + std::to_string(MAX_PATH));
      }
      if (tooLong.count(parent) || model::PathRefusal(staged) != ERROR_SUCCESS) {
        tooLong.insert(relative);
      }
      if (entry.kind == HostEntry::Kind::kFile && rules_.fatFileSize &&
          entry.size > model::kFatLargestFile) {
        find("fat-size", std::to_string(entry.size) +
                             " bytes: FAT, the device's file system, holds no file of 4 GiB "
                             "or more");
      }
      if (model::Exists(staged)) {
        const std::wstring other = RelativeTo(kStaging, ExistingAs(staged));
        find("case", "differs only in case from " + utf8::Encode(other) +
                         ", which the device takes for the same name: it holds one of them");
        // A folder's entries join those of the folder it clashes with, as
        // they would on the device; a file is not placed twice.
        if (entry.kind == HostEntry::Kind::kFile) continue;
      }
      Place(staged, entry);
    }
  }

  // The installation, whose files *before receives. False with the reason
  // when it holds what the device cannot.
  bool LoadInstalled(const std::string& folder, const std::vector<HostEntry>& entries,
                     std::set<std::wstring>* before, std::string* error) {
    for (const HostEntry& entry : entries) {
      const std::string shown = folder + "/" + utf8::Encode(Joined(entry.names));
      for (const std::string& hostName : entry.names) {
        if (!utf8::IsValid(hostName) || hostName.find('\\') != std::string::npos) {
          *error = shown + ": no device name can be made of this name";
          return false;
        }
      }
      if (entry.kind == HostEntry::Kind::kOther) {
        *error = shown + " is " + entry.what + ", which a device cannot hold";
        return false;
      }
      if (entry.names.size() == 1 && model::SameName(utf8::Decode(entry.names[0]), kStagingName)) {
        *error = shown + ": the installation holds an UpdateTmp of its own; give the staged "
                         "update as a folder apart";
        return false;
      }
      const std::wstring path = kInstallation + L"\\" + Joined(entry.names);
      if (model::Exists(path) && entry.kind == HostEntry::Kind::kFile) {
        *error = shown + " differs only in case from " +
                 utf8::Encode(RelativeTo(kInstallation, ExistingAs(path))) +
                 ", which a device cannot hold both of";
        return false;
      }
      Place(path, entry);
      if (entry.kind == HostEntry::Kind::kFile) before->insert(ExistingAs(path));
    }
    return true;
  }

 private:
  static std::wstring ParentOf(const std::wstring& relative) {
    const size_t cut = relative.rfind(L'\\');
    return cut == std::wstring::npos ? std::wstring() : relative.substr(0, cut);
  }

  static void Place(const std::wstring& path, const HostEntry& entry) {
    const DWORD readOnly = entry.readOnly ? FILE_ATTRIBUTE_READONLY : 0;
    if (entry.kind == HostEntry::Kind::kFolder) {
      model::AddFolder(path);
    } else {
      model::AddFileOfSize(path, entry.size, entry.head, FILE_ATTRIBUTE_ARCHIVE | readOnly);
    }
  }

  const model::Rules& rules_;
};

void Note(Files* files, const std::wstring& path) {
  if (files->first.size() < kFirstFew) files->first.push_back(path);
  ++files->count;
}

std::string OutcomeOf() {
  const std::vector<model::Launch>& launches = model::Launches();
  bool removalBegun = false;
  for (const model::Call& call : model::Calls()) {
    if (call.function == "DeleteFileW" || call.function == "RemoveDirectoryW") {
      removalBegun = true;
    }
  }
  // The program reaches the launch unless it gave up waiting for Corvantix.
  if (launches.empty()) return "gave-up";
  if (!removalBegun) return "update-kept";
  if (model::Exists(kStaging)) return "staging-left";
  if (!launches.back().started) return "launch-failed";
  return "updated";
}

}  // namespace

const std::vector<RuleName>& RuleNames() {
  static const std::vector<RuleName> names = {
      {"path-length", false, "a path of 260 UTF-16 units or more"},
      {"name-characters", false, "a name holding \\ / : * ? \" < > | or a control character"},
      {"trailing-dot-space", true, "a name ending in a dot or a space"},
      {"case", false, "two names that differ only in case"},
      {"fat-size", true, "a file of 4 GiB or more (FAT)"},
      {"host-name", false, "a host name that is no valid UTF-8"},
      {"not-a-file", false, "a link or another entry that is neither file nor folder"},
  };
  return names;
}

namespace {

bool RunOrThrow(const Request& request, Result* result, std::string* error) {
  std::vector<HostEntry> staged, installed;
  if (!ReadHostFolder(request.staged, IsExecutable, &staged, error)) return false;
  if (!request.installed.empty() &&
      !ReadHostFolder(request.installed, IsExecutable, &installed, error)) {
    return false;
  }

  model::Reset();
  model::SetRules(request.rules);
  model::RequireProgramSignature(kProgramSignature);
  model::AddFolder(kInstallation);
  Loader loader(request.rules);
  std::set<std::wstring> before;
  if (request.installed.empty()) {
    model::AddFile(kInstallation + L"\\" + kExecutableName, kProgramSignature);
    before.insert(kInstallation + L"\\" + kExecutableName);
  } else if (!loader.LoadInstalled(request.installed, installed, &before, error)) {
    return false;
  }
  *result = Result();
  loader.LoadStaged(staged, &result->findings);

  WCHAR commandLine[] = L"";
  WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);

  for (const model::MessageBox& box : model::MessageBoxes()) {
    const bool framework = box.function == "AfxMessageBox";
    result->boxes.push_back(Box{framework ? kFrameworkCaption : box.caption, box.text});
  }
  result->outcome = OutcomeOf();
  const std::wstring inside = kInstallation + L"\\";
  for (const std::wstring& path : model::Paths()) {
    if (path.compare(0, inside.size(), inside) != 0 || model::IsFolder(path)) continue;
    if (model::SameName(path.substr(0, kStaging.size() + 1), kStaging + L"\\")) continue;
    const std::wstring relative = RelativeTo(kInstallation, path);
    if (!before.count(path)) {
      Note(&result->added, relative);
    } else if (!model::CopiedFrom(path).empty()) {
      Note(&result->replaced, relative);
    } else {
      Note(&result->kept, relative);
    }
  }
  result->status =
      result->boxes.empty() && result->outcome == "updated" && result->findings.empty() ? 0 : 1;
  return true;
}

}  // namespace

bool Run(const Request& request, Result* result, std::string* error) {
  try {
    return RunOrThrow(request, result, error);
  } catch (const std::bad_alloc&) {
    // Short enough to need no allocation of its own.
    *error = "out of memory";
    return false;
  }
}

}  // namespace check
