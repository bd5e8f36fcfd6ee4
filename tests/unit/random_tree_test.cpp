// Whole runs over random staging and installation trees with random faults,
// checked against a small model of what a run must leave behind: the
// installation, the staging tree and the message boxes, in order.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_device_test.h"

// Generates 300 seeded trees, runs WinMain on a simulated device and compares the outcome with
// Model, a separate statement of the expected behaviour. For a seed, Fill and ScriptFaults build
// Node trees, Place writes them to the device along with their faults, WinMain acts on the device
// and Model::Run acts on copies of the nodes. Flatten then turns the expected tree into a path map
// for the comparison. Faults must be scripted before Place, and random choices come from the one
// generator in Model, so adding or reordering a draw changes the later trees.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

namespace {

using namespace test_device;

const std::wstring kInstallation = L"\\Program Files\\Corvantix";
// The staging folder lies inside the installation, so the test keeps the two as separate trees and
// joins them again for the final comparison. Generated names end in a digit and cannot collide
// with UpdateTmp.
const std::wstring kStaging = kInstallation + L"\\UpdateTmp";

// The model's tree. Children are kept in name order, as the device lists.
struct Node {
  bool folder = false;
  std::string content;
  std::map<std::wstring, Node> children;
  // Faults scripted for this staged entry.
  bool neverCopies = false;
  bool undeletable = false;
  DWORD removeCode = 0;
};

struct Box {
  std::string function;
  std::wstring caption;
  std::wstring text;
};

class Model {
 public:
  explicit Model(uint32_t seed) : random_(seed) {}

  std::mt19937& random() { return random_; }
  // n must be above zero. Results run from 0 to n - 1, so Chance(5) holds for the draws 0 to 4 out
  // of 100.
  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

  std::wstring Name() {
    static const wchar_t* const names[] = {L"a", L"b", L"c", L"data", L"lib", L".cfg", L"x y"};
    return names[Below(7)];
  }

  void Fill(Node& folder, int depth, const std::string& tag) {
    const int entries = Below(5);
    for (int i = 0; i < entries; ++i) {
      // Seven names with three digits give 21 keys, so a repeat picks the same child again. An
      // existing folder stays a folder; a file may become one, and its old content is then ignored
      // by Place and Flatten.
      Node& child = folder.children[Name() + std::to_wstring(Below(3))];
      // Folders are added at depths 0 to 2, which ends the recursion: depth 3 gets files only.
      if (depth < 3 && Chance(35)) {
        child.folder = true;
        Fill(child, depth + 1, tag);
      } else if (!child.folder) {
        child.content = tag + std::to_string(random_());
      }
    }
  }

  // Applies the run to the model, recording the boxes a run must show.
  // True when the staging tree's removal ran.
  bool Run(Node& installation, Node& staging, Listing style) {
    DWORD uncopied = 0;
    const bool listed = Copy(staging, kStaging, &installation, style, &uncopied);
    // A single uncopied file at whatever depth keeps the whole staging tree, as the counter is
    // shared by all levels of Copy.
    if (!listed || uncopied != 0) return false;
    Remove(staging);
    return true;
  }

  std::vector<Box> boxes;

 private:
  // Under Listing::Device an empty folder yields no listing at all, while Listing::Desktop still
  // lists it.
  static bool Listable(const Node& folder, Listing style) {
    return !folder.children.empty() || style == Listing::Desktop;
  }

  // destination is null when no folder can stand at the destination path
  // (a file is in the way).
  bool Copy(const Node& source, const std::wstring& path, Node* destination,
            Listing style, DWORD* uncopied) {
    if (!Listable(source, style)) return false;
    for (const auto& item : source.children) {
      const std::wstring childPath = path + L"\\" + item.first;
      Node* target = nullptr;
      if (destination) {
        auto found = destination->children.find(item.first);
        if (found != destination->children.end()) target = &found->second;
      }
      if (item.second.folder) {
        if (destination && !target) {
          target = &destination->children[item.first];
          target->folder = true;
        }
        // The result is dropped: an empty subfolder that cannot be listed is no failure. A file
        // standing where the folder should be passes null down, so the files below are each
        // reported and counted.
        Copy(item.second, childPath, target && target->folder ? target : nullptr,
             style, uncopied);
      } else if (item.second.neverCopies || !destination ||
                 (target && target->folder)) {
        boxes.push_back(Box{"MessageBoxW", childPath, L"Error copying"});
        ++*uncopied;
      } else {
        Node& file = destination->children[item.first];
        file.folder = false;
        file.content = item.second.content;
      }
    }
    return true;
  }

  // Works from the bottom up, so boxes of inner folders come before those of outer ones. The
  // folder passed in records its own box, but its caller erases it, which is why the test looks at
  // the staging root separately.
  void Remove(Node& folder) {
    for (auto it = folder.children.begin(); it != folder.children.end();) {
      if (it->second.folder) {
        Remove(it->second);
        if (it->second.children.empty() && it->second.removeCode == 0) {
          it = folder.children.erase(it);
          continue;
        }
      } else if (!it->second.undeletable) {
        it = folder.children.erase(it);
        continue;
      }
      ++it;
    }
    // With both a scripted code and leftover children, the folder still gets one box, and it shows
    // the scripted code.
    if (folder.removeCode != 0) {
      boxes.push_back(Box{"AfxMessageBox", L"", SystemText(folder.removeCode)});
    } else if (!folder.children.empty()) {
      boxes.push_back(Box{"AfxMessageBox", L"", SystemText(ERROR_DIR_NOT_EMPTY)});
    }
  }

  std::mt19937 random_;
};

// Puts the model's tree on the device, scripting the faults of staged
// entries. Returns the copy faults that must fire once the copy runs.
void Place(Model& model, const Node& folder, const std::wstring& path, bool staged,
           std::vector<FaultId>* copyFaults, std::vector<FaultId>* removalFaults) {
  for (const auto& item : folder.children) {
    const std::wstring childPath = path + L"\\" + item.first;
    const Node& node = item.second;
    if (node.folder) {
      AddFolder(childPath);
      if (staged && node.removeCode) {
        removalFaults->push_back(FailRemove(childPath, node.removeCode));
      }
      Place(model, node, childPath, staged, copyFaults, removalFaults);
      continue;
    }
    AddFile(childPath, node.content);
    if (!staged) continue;
    if (node.neverCopies) {
      copyFaults->push_back(FailCopy(childPath, kAlways, ERROR_SHARING_VIOLATION));
    } else if (model.Chance(10)) {
      // Fails 1 to 50 times and then lets the copy through. The model knows nothing of it, so the
      // run has to outlast the failures by trying again, without a box.
      copyFaults->push_back(FailCopy(childPath, 1 + model.Below(50), ERROR_ACCESS_DENIED));
    }
    if (node.undeletable) removalFaults->push_back(FailDelete(childPath, ERROR_ACCESS_DENIED));
  }
}

void ScriptFaults(Model& model, Node& folder) {
  for (auto& item : folder.children) {
    Node& node = item.second;
    if (node.folder) {
      if (model.Chance(5)) node.removeCode = ERROR_SHARING_VIOLATION;
      ScriptFaults(model, node);
    } else {
      node.neverCopies = model.Chance(6);
      node.undeletable = model.Chance(6);
    }
  }
}

void Flatten(const Node& folder, const std::wstring& path,
             std::map<std::wstring, std::string>* out) {
  // Folders carry a marker that no generated content equals, so a file in place of a folder shows
  // up as a difference.
  for (const auto& item : folder.children) {
    const std::wstring childPath = path + L"\\" + item.first;
    (*out)[childPath] = item.second.folder ? std::string("<folder>") : item.second.content;
    if (item.second.folder) Flatten(item.second, childPath, out);
  }
}

class RandomTreeTest : public TestDeviceTest {};

TEST_F(RandomTreeTest, RunsLeaveWhatTheModelSays) {
  int copies = 0, removals = 0, reported = 0, kept = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Reset();
    Model model(seed);
    const Listing style = model.Chance(50) ? Listing::Desktop : Listing::Device;
    SetListing(style);

    Node root;  // the device root: \Program Files\Corvantix\...
    Node& programFiles = root.children[L"Program Files"];
    programFiles.folder = true;
    Node& installation = programFiles.children[L"Corvantix"];
    installation.folder = true;
    installation.children[L"Corvantix.exe"].content = "v1 program";
    model.Fill(installation, 0, "old ");
    Node staging;
    staging.folder = true;
    model.Fill(staging, 0, "new ");
    ScriptFaults(model, staging);
    if (staging.removeCode == 0 && model.Chance(5)) staging.removeCode = ERROR_SHARING_VIOLATION;

    std::vector<FaultId> copyFaults, removalFaults;
    Place(model, root, L"", false, &copyFaults, &removalFaults);
    // Place adds what is below a folder, not the folder itself, so the staging root and its
    // removal fault are set up by hand.
    AddFolder(kStaging);
    Place(model, staging, kStaging, true, &copyFaults, &removalFaults);
    if (staging.removeCode) removalFaults.push_back(FailRemove(kStaging, staging.removeCode));

    WCHAR commandLine[] = L"";
    ASSERT_EQ(WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL), 0) << "seed " << seed;

    const bool listed = !staging.children.empty() || style == Listing::Desktop;
    Node expectedStaging = staging;
    Node expectedInstallation = installation;
    const bool removalRan = model.Run(expectedInstallation, expectedStaging, style);

    std::map<std::wstring, std::string> expected;
    Node after = root;
    Node& afterInstallation = after.children[L"Program Files"].children[L"Corvantix"];
    afterInstallation = expectedInstallation;
    afterInstallation.folder = true;
    // Staging remains when the removal was not reached, when its own removal is scripted to fail,
    // or when something in it could not be deleted.
    const bool stagingStays = !removalRan || expectedStaging.removeCode != 0 ||
                              !expectedStaging.children.empty();
    if (stagingStays) {
      afterInstallation.children[L"UpdateTmp"] = expectedStaging;
      afterInstallation.children[L"UpdateTmp"].folder = true;
    }
    Flatten(after, L"", &expected);

    std::map<std::wstring, std::string> actual;
    for (const std::wstring& path : Paths()) {
      actual[path] = IsFolder(path) ? std::string("<folder>") : Content(path);
    }
    EXPECT_EQ(actual, expected) << "seed " << seed;

    const std::vector<MessageBox>& boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), model.boxes.size()) << "seed " << seed;
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].function, model.boxes[i].function) << "seed " << seed << " box " << i;
      EXPECT_EQ(boxes[i].caption, model.boxes[i].caption) << "seed " << seed << " box " << i;
      EXPECT_EQ(boxes[i].text, model.boxes[i].text) << "seed " << seed << " box " << i;
    }
    EXPECT_EQ(Launches().size(), 1u) << "seed " << seed;

    // Every scripted copy fault was reached once the staging folder listed;
    // every removal fault once the removal ran.
    for (FaultId fault : copyFaults) EXPECT_EQ(FaultsFired(fault) > 0, listed) << "seed " << seed;
    for (FaultId fault : removalFaults) EXPECT_EQ(FaultsFired(fault) > 0, removalRan) << "seed " << seed;

    copies += listed;
    removals += removalRan;
    reported += !boxes.empty();
    kept += stagingStays;
  }
  // The seeds must reach every kind of outcome, or the model proves little.
  EXPECT_GT(copies, 200);
  EXPECT_GT(removals, 50);
  EXPECT_GT(reported, 50);
  EXPECT_GT(kept, 50);
}

}  // namespace
