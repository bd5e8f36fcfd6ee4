// The test device's faults, in front of the model's operations through its
// interposer.
#include "tests/support/test_device.h"

#include <deque>
#include <map>
#include <set>

namespace test_device {
namespace {

// Puts scripted failures in front of the device model. Each scripting function at the end stores a
// fault in the one Faults object behind F() under a new id; the model asks that object's overrides
// whether an operation is to fail, and an override that finds a matching fault counts it in fired
// and hands back its code or answer. FaultsFired reads the same count. Reset must run first, since
// it connects the object to the model, and it makes the ids of earlier faults meaningless.
struct CopyFault {
  std::wstring source;
  // Refusals left: counted down to 0, where the fault is spent. A negative value is never counted
  // down and so fails every time.
  int remaining;
  DWORD code;
};
struct PathFault {
  std::wstring path;
  DWORD code;
};
struct ScriptedAnswer {
  FaultId id;
  BOOL result;
  DWORD code;
};
struct HeldFile {
  std::wstring path;
  // The first moment at which the file is free again, on the model's clock in ms.
  uint64_t until;
  Sharing sharing;
};
struct FindNextFault {
  std::wstring folder;
  int yielded;
  DWORD code;
};

// "\A\B\" and "\A\B" name the same place.
std::wstring Normalize(const std::wstring& path) {
  // Every trailing backslash goes, so "\" becomes the empty string. Case is kept, and the
  // overrides compare exactly, so a fault must be spelled as the model spells the path.
  std::wstring key = path;
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

class Faults : public model::Interposer {
 public:
  // Firings by fault id, the id being the index. Ids start at 0, which leaves -1 free to mean that
  // no fault is set.
  std::vector<int> fired;
  std::vector<std::pair<FaultId, CopyFault>> copyFaults;
  std::vector<std::pair<FaultId, PathFault>> deleteFaults;
  std::vector<std::pair<FaultId, PathFault>> removeFaults;
  std::map<std::wstring, std::deque<ScriptedAnswer>> createAnswers;
  std::vector<std::pair<FaultId, PathFault>> findFirstFaults;
  std::vector<std::pair<FaultId, FindNextFault>> findNextFaults;
  std::vector<std::pair<FaultId, HeldFile>> heldFiles;
  FaultId launchFault = -1;
  DWORD launchCode = 0;
  // Mutexes that other processes hold, by name, and the fault of each.
  std::map<std::wstring, FaultId> mutexesElsewhere;
  FaultId mutexFault = -1;
  DWORD mutexCode = 0;
  std::set<DWORD> droppedTexts;

  FaultId NewFault() {
    fired.push_back(0);
    return static_cast<FaultId>(fired.size() - 1);
  }
  void Fire(FaultId id) { ++fired[static_cast<size_t>(id)]; }

  // Spent faults are passed over, so two faults on one source take effect one after the other.
  // With times 2 the first two copies fail and the third goes through.
  bool FailCopy(const std::wstring& source, DWORD* code) override {
    for (auto& fault : copyFaults) {
      CopyFault& copy = fault.second;
      if (copy.source == source && copy.remaining != 0) {
        if (copy.remaining > 0) --copy.remaining;
        Fire(fault.first);
        *code = copy.code;
        return true;
      }
    }
    return false;
  }

  bool InUse(const std::wstring& path, bool reading) override {
    for (const auto& held : heldFiles) {
      // A file shared for reading refuses writers only; a reader is stopped by kNone alone.
      if (reading && held.second.sharing != Sharing::kNone) continue;
      // The end is exclusive: with until 1000 the file is refused at 999 and free at 1000.
      if (held.second.path == path && model::Now() < held.second.until) {
        Fire(held.first);
        return true;
      }
    }
    return false;
  }

  bool FailDelete(const std::wstring& path, DWORD* code) override {
    return FirePathFault(deleteFaults, path, code);
  }
  bool FailRemove(const std::wstring& path, DWORD* code) override {
    return FirePathFault(removeFaults, path, code);
  }
  bool FailFindFirst(const std::wstring& folder, DWORD* code) override {
    return FirePathFault(findFirstFaults, folder, code);
  }

  bool AnswerCreate(const std::wstring& path, BOOL* result, DWORD* code) override {
    auto scripted = createAnswers.find(path);
    if (scripted == createAnswers.end() || scripted->second.empty()) return false;
    // Copied before the pop, which destroys the queued element. Once the queue is empty the model
    // answers by itself again.
    const ScriptedAnswer answer = scripted->second.front();
    scripted->second.pop_front();
    Fire(answer.id);
    *result = answer.result;
    *code = answer.code;
    return true;
  }

  bool FailFindNext(const std::wstring& folder, int yielded, DWORD* code) override {
    for (auto& fault : findNextFaults) {
      // At or past the threshold, so a caller that goes on asking after the failure is refused
      // again.
      if (fault.second.folder == folder && yielded >= fault.second.yielded) {
        Fire(fault.first);
        *code = fault.second.code;
        return true;
      }
    }
    return false;
  }

  bool FailLaunch(DWORD* code) override {
    if (launchFault < 0) return false;
    Fire(launchFault);
    *code = launchCode;
    return true;
  }

  bool FailMutex(const std::wstring& /*name*/, DWORD* code) override {
    if (mutexFault < 0) return false;
    Fire(mutexFault);
    *code = mutexCode;
    return true;
  }

  bool MutexHeldElsewhere(const std::wstring& name) override {
    const auto elsewhere = mutexesElsewhere.find(name);
    if (elsewhere == mutexesElsewhere.end()) return false;
    Fire(elsewhere->second);
    return true;
  }

  // Dropped texts have no id and count no firing.
  bool DropsText(DWORD code) override { return droppedTexts.count(code) != 0; }

 private:
  // True, with the fault's code, when a fault of faults is set for path.
  bool FirePathFault(const std::vector<std::pair<FaultId, PathFault>>& faults,
                     const std::wstring& path, DWORD* code) {
    for (const auto& fault : faults) {
      if (fault.second.path == path) {
        Fire(fault.first);
        *code = fault.second.code;
        return true;
      }
    }
    return false;
  }
};

Faults& F() {
  // Never deleted, so the pointer given to the model stays valid until the process ends.
  static Faults* faults = new Faults;
  return *faults;
}

}  // namespace

void Reset() {
  model::Reset();
  // Assigned in place: the object keeps its address, while faults, counts and queues all start
  // empty.
  F() = Faults();
  model::SetInterposer(&F());
}

FaultId FailCopy(const std::wstring& source, int times, DWORD code) {
  const FaultId id = F().NewFault();
  F().copyFaults.push_back({id, CopyFault{Normalize(source), times, code}});
  return id;
}

FaultId FailDelete(const std::wstring& path, DWORD code) {
  const FaultId id = F().NewFault();
  F().deleteFaults.push_back({id, PathFault{Normalize(path), code}});
  return id;
}

FaultId FailRemove(const std::wstring& path, DWORD code) {
  const FaultId id = F().NewFault();
  F().removeFaults.push_back({id, PathFault{Normalize(path), code}});
  return id;
}

FaultId ScriptCreateDirectory(const std::wstring& path, BOOL result, DWORD code) {
  const FaultId id = F().NewFault();
  // The path is kept exactly as given, a trailing backslash included, and must equal the one the
  // model passes to AnswerCreate.
  F().createAnswers[path].push_back(ScriptedAnswer{id, result, code});
  return id;
}

FaultId FailFindFirst(const std::wstring& folder, DWORD code) {
  const FaultId id = F().NewFault();
  F().findFirstFaults.push_back({id, PathFault{Normalize(folder), code}});
  return id;
}

FaultId FailFindNext(const std::wstring& folder, int yielded, DWORD code) {
  const FaultId id = F().NewFault();
  F().findNextFaults.push_back({id, FindNextFault{Normalize(folder), yielded, code}});
  return id;
}

FaultId FailLaunch(DWORD code) {
  // One launch fault at a time: a second call replaces the first, whose id then stays at the count
  // it had reached.
  F().launchFault = F().NewFault();
  F().launchCode = code;
  return F().launchFault;
}

FaultId HoldMutexElsewhere(const std::wstring& name) {
  const FaultId id = F().NewFault();
  F().mutexesElsewhere[name] = id;
  return id;
}

FaultId FailMutex(DWORD code) {
  F().mutexFault = F().NewFault();
  F().mutexCode = code;
  return F().mutexFault;
}

FaultId HoldFile(const std::wstring& path, uint64_t until, Sharing sharing) {
  const FaultId id = F().NewFault();
  F().heldFiles.push_back({id, HeldFile{Normalize(path), until, sharing}});
  return id;
}

void DropSystemText(DWORD code) { F().droppedTexts.insert(code); }

// An id that was not handed out since the last Reset, such as -1, makes at() throw
// std::out_of_range.
int FaultsFired(FaultId fault) { return F().fired.at(static_cast<size_t>(fault)); }

}  // namespace test_device
