#include "testing/faulty_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "testing/temp_tree.h"

namespace scriptfix::testing {
namespace {

using platform::Call;
using platform::Fault;
namespace fs = std::filesystem;

// One call as a test makes it: the file system is asked, the test does on disk what the call
// does, and the file system is told. Names are relative to the tree; "sub/" is a file made
// unnamed in sub, which the test keeps under a scratch name until it is linked.
struct Step {
  Call call;
  std::string path;
  std::string to = {};
  std::string bytes = {};  // kWrite: appended
};

class Sequence {
 public:
  explicit Sequence(const TempTree& t) : t_(t) {}

  std::string Name(const std::string& rel) const {
    if (!rel.empty() && rel.back() == '/') return t_.Path(rel.substr(0, rel.size() - 1)) + Delim();
    return t_.Path(rel);
  }

  void Do(FaultyFileSystem& files, const Step& s) {
    const std::string path = Name(s.path), to = s.to.empty() ? "" : Name(s.to);
    ASSERT_EQ(files.Before(s.call, path, to), Fault::kNone) << CallText(s.call, path, to);
    const bool unnamed = !s.path.empty() && s.path.back() == '/';
    const std::string rel = unnamed ? "unnamed." + s.path.substr(0, s.path.size() - 1) : s.path;
    const std::string real = t_.Path(rel);
    switch (s.call) {
      case Call::kCreate:
        t_.Write(rel, "");
        break;
      case Call::kWrite:
        t_.Write(rel, t_.Read(rel) + s.bytes);
        break;
      case Call::kRename:
        fs::rename(real, t_.Path(s.to));
        break;
      case Call::kExchange:
        fs::rename(real, real + ".x");
        fs::rename(t_.Path(s.to), real);
        fs::rename(real + ".x", t_.Path(s.to));
        break;
      case Call::kLink:
        if (unnamed) {
          fs::rename(real, t_.Path(s.to));
        } else {
          fs::create_hard_link(real, t_.Path(s.to));
        }
        break;
      case Call::kRemove:
        fs::remove(real);
        break;
      default:
        break;
    }
    files.After(s.call, path, to);
  }

 private:
  static std::string Delim() {
#ifdef _WIN32
    return "\\";
#else
    return "/";
#endif
  }
  const TempTree& t_;
};

struct ModelCase {
  const char* what;
  std::vector<Step> steps;
  std::map<std::string, std::string> after;  // every file of the tree after the rebuild
};

// The tree's files and their bytes, folders walked, the scratch names of unnamed files left out.
std::map<std::string, std::string> Files(const TempTree& t) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(t.root())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), t.root()).generic_string();
    if (rel.rfind("unnamed.", 0) == 0) continue;
    files[rel] = t.Read(rel);
  }
  return files;
}

// What a power cut leaves of hand-made call sequences: only what was flushed, name ops only once
// their folder was synced after them.
TEST(FaultyFileSystem, CrashModelKeepsOnlyWhatWasFlushed) {
  const std::vector<ModelCase> cases = {
      {"a new file flushed and renamed over the original, its folder synced",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "new"},
        {Call::kFlush, "sub/t"},
        {Call::kRename, "sub/t", "sub/a.txt"},
        {Call::kFolderSync, "sub"}},
       {{"sub/a.txt", "new"}, {"b.txt", "b0"}}},
      {"the same with no folder sync: the rename and the name made are undone",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "new"},
        {Call::kFlush, "sub/t"},
        {Call::kRename, "sub/t", "sub/a.txt"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b0"}}},
      {"another folder synced does not count",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "new"},
        {Call::kFlush, "sub/t"},
        {Call::kRename, "sub/t", "sub/a.txt"},
        {Call::kFolderSync, ""}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b0"}}},
      {"a file made, written, its name synced, never flushed: empty",
       {{Call::kCreate, "sub/t"}, {Call::kWrite, "sub/t", "", "new"}, {Call::kFolderSync, "sub"}},
       {{"sub/a.txt", "a0"}, {"sub/t", ""}, {"b.txt", "b0"}}},
      {"written after its flush: the bytes of the flush",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "one"},
        {Call::kFlush, "sub/t"},
        {Call::kWrite, "sub/t", "", "two"},
        {Call::kFolderSync, "sub"}},
       {{"sub/a.txt", "a0"}, {"sub/t", "one"}, {"b.txt", "b0"}}},
      {"an existing file appended to, never flushed: as before",
       {{Call::kOpen, "b.txt"}, {Call::kWrite, "b.txt", "", "more"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b0"}}},
      {"an existing file appended to, flushed, appended again",
       {{Call::kWrite, "b.txt", "", "1"},
        {Call::kFlush, "b.txt"},
        {Call::kWrite, "b.txt", "", "2"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b01"}}},
      {"swapped with the original, the old one removed, only the swap synced",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "new"},
        {Call::kFlush, "sub/t"},
        {Call::kExchange, "sub/t", "sub/a.txt"},
        {Call::kFolderSync, "sub"},
        {Call::kRemove, "sub/t"}},
       {{"sub/a.txt", "new"}, {"sub/t", "a0"}, {"b.txt", "b0"}}},
      {"swapped and removed, nothing synced: all undone, newest first",
       {{Call::kCreate, "sub/t"},
        {Call::kWrite, "sub/t", "", "new"},
        {Call::kFlush, "sub/t"},
        {Call::kExchange, "sub/t", "sub/a.txt"},
        {Call::kRemove, "sub/t"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b0"}}},
      {"made unnamed, flushed, linked and swapped in, synced",
       {{Call::kCreate, "sub/"},
        {Call::kWrite, "sub/", "", "new"},
        {Call::kFlush, "sub/"},
        {Call::kLink, "sub/", "sub/t"},
        {Call::kExchange, "sub/t", "sub/a.txt"},
        {Call::kRemove, "sub/t"},
        {Call::kFolderSync, "sub"}},
       {{"sub/a.txt", "new"}, {"b.txt", "b0"}}},
      {"made unnamed, linked before its flush, synced: its name holds nothing",
       {{Call::kCreate, "sub/"},
        {Call::kWrite, "sub/", "", "new"},
        {Call::kLink, "sub/", "sub/t"},
        {Call::kFolderSync, "sub"}},
       {{"sub/a.txt", "a0"}, {"sub/t", ""}, {"b.txt", "b0"}}},
      {"a second name synced, the file flushed through the first",
       {{Call::kLink, "b.txt", "sub/b2.txt"},
        {Call::kFolderSync, "sub"},
        {Call::kWrite, "b.txt", "", "1"},
        {Call::kFlush, "b.txt"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b01"}, {"sub/b2.txt", "b01"}}},
      {"flushed bytes with line ends and colons, the file removed, not synced: back whole",
       {{Call::kWrite, "b.txt", "", "1:\r\n2:"},
        {Call::kFlush, "b.txt"},
        {Call::kWrite, "b.txt", "", "3"},
        {Call::kRemove, "b.txt"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b01:\r\n2:"}}},
      {"a file renamed over another, not synced: the other comes back from its copy",
       {{Call::kRename, "b.txt", "sub/a.txt"}},
       {{"sub/a.txt", "a0"}, {"b.txt", "b0"}}},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    bool unnamed = false;
    for (const Step& s : c.steps) unnamed |= !s.path.empty() && s.path.back() == '/';
    if (unnamed) continue;  // Windows makes no unnamed files
#endif
    // In the process, and written down to be carried out later, as a crashed child's is.
    for (const bool later : {false, true}) {
      SCOPED_TRACE(later ? "carried out later" : "in the process");
      TempTree t, scratch;
      t.Write("sub/a.txt", "a0");
      t.Write("b.txt", "b0");
      FaultyFileSystem files;
      files.TrackForCrash();
      Sequence sequence(t);
      for (const Step& s : c.steps) sequence.Do(files, s);
      std::vector<std::string> problems;
      if (later) {
        const std::map<std::string, std::string> before = Files(t);
        files.WriteCrashState(scratch.Path("rebuild"));
        EXPECT_EQ(Files(t), before) << "written down, not yet carried out";
        problems = FaultyFileSystem::RebuildAfterCrash(scratch.Path("rebuild"));
      } else {
        files.RebuildCrashState();
        problems = files.rebuild_problems();
      }
      EXPECT_TRUE(problems.empty()) << problems.front();
      EXPECT_EQ(Files(t), c.after);
    }
  }
}

// The plan counts calls of one kind or about one name, and strikes the chosen one only.
TEST(FaultyFileSystem, FailsTheChosenCallOnly) {
  FaultPlan plan;
  plan.strike = Strike::kFail;
  plan.at = 2;
  plan.call = Call::kWrite;
  plan.path_contains = "x";
  plan.fault = Fault::kNoSpace;
  FaultyFileSystem files(plan);
  const std::vector<std::pair<Step, Fault>> calls = {
      {{Call::kWrite, "a"}, Fault::kNone},  {{Call::kWrite, "x1"}, Fault::kNone},
      {{Call::kOpen, "x2"}, Fault::kNone},  {{Call::kWrite, "a", "x3"}, Fault::kNoSpace},
      {{Call::kWrite, "x4"}, Fault::kNone},
  };
  for (const auto& [s, fault] : calls) {
    EXPECT_EQ(files.Before(s.call, s.path, s.to), fault) << s.path;
  }
  EXPECT_EQ(files.calls(), 5);
  EXPECT_EQ(files.calls(Call::kWrite), 4);
  EXPECT_EQ(files.struck(), "kWrite a -> x3");
}

}  // namespace
}  // namespace scriptfix::testing
