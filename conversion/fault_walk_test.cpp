// The fault walk: a run over a small tree shaped like a server's, then its undo, each failed,
// killed and crashed at every call it makes to the file system (testing/faulty_file_system.h),
// and after each what the files hold, what was reported and what an undo gives back checked.
// Kills and crashes end a process: they run in this program again, started as a child with
// --child. --every=K walks every K-th call only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/replace_batch.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_tree.h"

#ifdef _WIN32
#include "platform/encoding.h"
#endif

namespace scriptfix {
namespace {

using namespace std::string_literals;
using platform::Call;
using platform::Fault;
using testing::FaultPlan;
using testing::FaultyFileSystem;
using testing::Strike;
using testing::TempTree;
namespace fs = std::filesystem;

std::string self;  // this program, to start as a child
int every = 1;

fs::path Native(const std::string& path) {
#ifdef _WIN32
  return fs::path(platform::Wide(path));
#else
  return fs::path(path);
#endif
}

// The tree: a GBK folder and file, both delimiters in script lines, CR LF, a file under two names
// (a hard link), a symlink, a file over the whole-file limit, one another program appends to as
// the run takes it up, several folders.
const std::string kGbkFolder = "\xD6\xD0\xCE\xC4";                  // 中文
const std::string kGbkFile = kGbkFolder + "/\xC8\xCE\xCE\xF1.txt";  // 中文/任务.txt
const std::string kChanged = "sub/changed.txt";
const std::string kAppended = "LoadVar appended\r\n";

std::map<std::string, std::string> TreeFiles() {
  std::string big;
  const std::string keep = "keep this line as it is, "s + std::string(40, '.') + "\r\n";
  while (big.size() <= (std::size_t{4} << 20)) big += keep;
  big = "LoadVar first\r\n" + big + "SaveVar last\r\n";
  return {
      {"a.txt", "LoadVar x\r\nkeep\nSaveVar sub\\b/c\r\n"},
      {kGbkFile, "LoadVar \xC8\xCE\xCE\xF1\\QuestDiary/x.txt\r\n\xD6\xD0\xCE\xC4\r\n"},
      {"sub/deep/b.ini", "[x]\r\nSaveVar y\\z\r\n"},
      {"sub/same.txt", "ADDNAMELIST a\\b\r\n"},
      {kChanged, "LoadVar before\r\n"},
      {"sub/plain.txt", "nothing here\r\n"},
      {"big.txt", big},
  };
}

// The tree made on disk. A hard link is a file of its own once the run renames a new file over
// either name; a symlink's name is its target's.
struct Tree {
  TempTree t;
  std::map<std::string, std::string> files;  // every name but a symlink's, and original bytes
  std::map<std::string, std::string> alias;  // a symlink -> the name it leads to
  Tree() : files(TreeFiles()) {
    for (const auto& [rel, bytes] : files) t.Write(rel, bytes);
    t.Mkdir("other");
    if (t.HardLink("sub/same.txt", "other/same2.txt"))
      files["other/same2.txt"] = files["sub/same.txt"];
#ifndef _WIN32
    if (t.Symlink("a.txt", "ln.txt")) alias["ln.txt"] = "a.txt";
#endif
  }
};

// Appends to the changed file at its first opening after the counting (its second); kinds, when
// given, gets the kind of every call.
void ChangeAtTakeUp(FaultyFileSystem& files, std::vector<Call>* kinds = nullptr) {
  auto opened = std::make_shared<int>(0);
  files.OnCall([opened, kinds](Call call, std::string_view path, std::string_view to) {
    if (kinds) kinds->push_back(call);
    // WALK_TRACE=1 lists the clean run's calls, numbered as the walk numbers them.
    if (kinds && std::getenv("WALK_TRACE")) {
      std::printf("%zu %s\n", kinds->size(), testing::CallText(call, path, to).c_str());
    }
    if (call != Call::kOpen || path.find("changed.txt") == std::string_view::npos) return;
    if (++*opened != 2) return;
    std::ofstream out(Native(std::string(path)), std::ios::binary | std::ios::app);
    out << kAppended;
  });
}

void SetStateFolder(const std::string& folder) {
#ifdef _WIN32
  _putenv_s("LOCALAPPDATA", folder.c_str());
#else
  setenv("XDG_STATE_HOME", folder.c_str(), 1);
#endif
}

class ReportFile : public RunLog {
 public:
  explicit ReportFile(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {}
  ~ReportFile() override {
    if (out_) std::fclose(out_);
  }
  void FileChanged(const std::string& path, std::int64_t) override {
    reported.push_back(path);
    if (counted) reported_after.push_back(counted->calls());
    if (!out_) return;
    // Out of the process at once: a kill after this line leaves it.
    std::fputs((path + "\n").c_str(), out_);
    std::fflush(out_);
  }
  std::vector<std::string> reported;
  const FaultyFileSystem* counted = nullptr;  // when given: its calls at each report
  std::vector<std::int64_t> reported_after;

 private:
  std::FILE* out_;
};

struct UndoNotes : UndoLog {
  void FileRestored(const std::string&) override { ++restored; }
  void FileLeft(const std::string& path, LeftReason reason, const std::string& message) override {
    left += path + ": left (" + std::to_string(static_cast<int>(reason)) + ") " + message + "\n";
  }
  int restored = 0;
  std::string left;
};

// The undo of the last run over root; "" when it gave every file back, else what it said.
std::string UndoOver(const std::string& root, platform::FileSystem* files = nullptr) {
  try {
    const std::optional<JournalRun> run = LastRunToUndo(root);
    if (!run) return "";
    UndoNotes notes;
    UndoOptions options;
    options.file_system = files;
    UndoRun(*run, notes, options);
    return notes.left;
  } catch (const FileError& e) {
    return std::string("FileError: ") + e.what();
  }
}

RunOptions WalkOptions(platform::FileSystem* files) {
  RunOptions options;
  options.threads = 1;
  options.file_system = files;
  return options;
}

// What a child did: its exit status, and the files its run reported.
struct ChildEnd {
  int status = -1;
  std::vector<std::string> reported;
  std::string said;  // the first line of its error file
};

std::string ReadText(const std::string& path) {
  std::ifstream in(Native(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int StatusOf(int system_result) {
#ifdef _WIN32
  return system_result;
#else
  return WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1;
#endif
}

// Runs this program as a child: op "run" or "undo" over root, struck by strike at call n.
// kind and text, when given, make n count the calls of that kind about a name holding text.
ChildEnd Child(const std::string& op, Strike strike, std::int64_t n, const std::string& root,
               const std::string& state, const std::string& scratch,
               std::optional<Call> kind = std::nullopt, const std::string& text = {}) {
  const std::string reported = scratch + "/reported", said = scratch + "/said",
                    rebuild = scratch + "/rebuild";
  std::remove(reported.c_str());
  std::remove(said.c_str());
  std::remove(rebuild.c_str());
  std::string command = "\"" + self + "\" --child " + op + " " +
                        std::to_string(static_cast<int>(strike)) + " " + std::to_string(n) + " \"" +
                        root + "\" \"" + state + "\" \"" + scratch + "\" " +
                        std::to_string(kind ? static_cast<int>(*kind) : -1) + " \"" + text + "\"";
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd /c takes off the outer quotes
#endif
  ChildEnd end;
  int result = std::system(command.c_str());
#ifdef _WIN32
  // -1: the command processor could not be started (Wine, on a busy machine), so the child never
  // ran; it is started again.
  for (int again = 0; result == -1 && again < 3; ++again) result = std::system(command.c_str());
#endif
  end.status = StatusOf(result);
  std::istringstream lines(ReadText(reported));
  for (std::string line; std::getline(lines, line);) end.reported.push_back(line);
  end.said = ReadText(said);
  return end;
}

int ChildMain(char** argv) {
  const std::string op = argv[2];
  FaultPlan plan;
  plan.strike = static_cast<Strike>(std::atoi(argv[3]));
  plan.at = std::atoll(argv[4]);
  if (std::atoi(argv[8]) >= 0) plan.call = static_cast<Call>(std::atoi(argv[8]));
  plan.path_contains = argv[9];
  const std::string root = argv[5], scratch = argv[7];
  plan.rebuild_to = scratch + "/rebuild";
  SetStateFolder(argv[6]);
  FaultyFileSystem files(plan);
  std::string said;
  try {
    if (op == "run") {
      ChangeAtTakeUp(files);
      ReportFile log(scratch + "/reported");
      ConversionRun(root, kHardDisk, log, WalkOptions(&files));
    } else {
      said = UndoOver(root, plan.strike == Strike::kNone ? nullptr : &files);
    }
  } catch (const FileError& e) {
    said = std::string("FileError: ") + e.what();
  }
  std::ofstream(Native(scratch + "/said"), std::ios::binary)
      << said << "\ncalls " << files.calls() << "\n";
  return said.empty() ? 0 : 3;
}

// The expected bytes of every name of the tree.
struct Expected {
  std::map<std::string, std::set<std::string>> before;  // bytes taken for the original
  // bytes a run leaves: a file reached under two names is rewritten once for each
  std::map<std::string, std::set<std::string>> after;
};

std::string Rel(const std::string& root, const std::string& path) {
  std::string rel = path.substr(std::min(path.size(), root.size() + 1));
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

// The names of temporary files a batch left in the tree, and of any file of the model's own.
std::string Leftovers(const TempTree& t) {
  std::string found;
  for (const auto& e : fs::recursive_directory_iterator(t.root())) {
    const std::string name = e.path().filename().string();
    if (platform::IsReplaceTemporary(name) || name.find(".crash-exchange") != std::string::npos) {
      found += e.path().string() + " ";
    }
  }
  return found;
}

class Walk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Tree tree;
    TempTree state;
    SetStateFolder(state.root());
    for (const auto& [rel, bytes] : tree.files) expected_.before[rel] = {bytes};
    expected_.before[kChanged].insert(tree.files[kChanged] + kAppended);
    FaultyFileSystem files;
    ChangeAtTakeUp(files, &run_kinds_);
    ReportFile log(state.Path("reported"));
    log.counted = &files;
    ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&files));
    run_calls_ = files.calls();
    reported_after_ = log.reported_after;
    for (const auto& [rel, bytes] : tree.files) expected_.after[rel] = {tree.t.Read(rel)};
    Tree once;  // no second name: each file rewritten once
    for (const auto& [link, target] : once.alias) once.t.Remove(link);
    ConversionRun(once.t.root(), kHardDisk, log, WalkOptions(nullptr));
    for (const auto& [rel, bytes] : once.files) expected_.after[rel].insert(once.t.Read(rel));
    FaultyFileSystem undo_files;
    undo_files.OnCall([](Call call, std::string_view path, std::string_view to) {
      undo_kinds_.push_back(call);
      if (std::getenv("WALK_TRACE")) {
        std::printf("undo %zu %s\n", undo_kinds_.size(), testing::CallText(call, path, to).c_str());
      }
    });
    undo_error_ = UndoOver(tree.t.root(), &undo_files);
    undo_calls_ = undo_files.calls();
    std::printf("clean run: %lld calls, clean undo: %lld calls\n",
                static_cast<long long>(run_calls_), static_cast<long long>(undo_calls_));
  }

  // Each file whole, its original or its new bytes; every file reported holds its new bytes; with
  // exact, every file that holds them was reported.
  // Returns how many files hold their new bytes.
  static int ExpectWhole(const Tree& tree, const std::vector<std::string>& reported, bool exact,
                         const std::string& at, const std::set<std::string>& aside = {}) {
    int placed = 0;
    std::set<std::string> told;
    for (const std::string& path : reported) {
      std::string rel = Rel(tree.t.root(), path);
      if (const auto a = tree.alias.find(rel); a != tree.alias.end()) rel = a->second;
      EXPECT_TRUE(tree.files.count(rel)) << at << ": reported " << path;
      told.insert(rel);
    }
    for (const auto& [link, target] : tree.alias) {
      std::error_code ec;
      EXPECT_TRUE(fs::is_symlink(Native(tree.t.Path(link)), ec)) << at << ": " << link;
    }
    for (const auto& [rel, bytes] : tree.files) {
      if (aside.count(rel)) continue;
      const std::string& name = rel;
      const std::string now = tree.t.Read(name);
      const bool is_new = expected_.after.at(rel).count(now) > 0;
      const bool is_old = expected_.before.at(rel).count(now) > 0;
      EXPECT_TRUE(is_new || is_old) << at << ": " << name << " holds neither its original nor its "
                                    << "new bytes (" << now.size() << " bytes)";
      if (told.count(rel)) {
        EXPECT_TRUE(is_new) << at << ": " << name << " reported, not placed";
      }
      if (exact && is_new && !is_old) {
        EXPECT_TRUE(told.count(rel)) << at << ": " << name << " placed, not reported";
      }
      placed += is_new && !is_old ? 1 : 0;
    }
    return placed;
  }

  // After an undo: every file its original bytes, no temporary file left.
  // killed: on Windows, whose temporary files carry no mark, a killed run's or undo's stay.
  static void ExpectOriginals(const Tree& tree, const std::string& at, bool killed = false,
                              const std::set<std::string>& aside = {}) {
    for (const auto& [rel, bytes] : tree.files) {
      if (aside.count(rel)) continue;
      EXPECT_TRUE(expected_.before.at(rel).count(tree.t.Read(rel)))
          << at << ": " << rel << " not given back: " << tree.t.Read(rel).substr(0, 80);
    }
#ifdef _WIN32
    if (killed) {
      if (!Leftovers(tree.t).empty()) ++left_by_kills_;
      return;
    }
#else
    static_cast<void>(killed);
#endif
    EXPECT_EQ(Leftovers(tree.t), "") << at;
  }
  [[maybe_unused]] static inline int left_by_kills_ = 0;

  // Windows: the names a kill between the two renames of a replacement left free (design.md),
  // each file's bytes, its original or its new ones, whole in a temporary file in its folder.
  static std::set<std::string> KeptAside(const Tree& tree) {
    std::set<std::string> names;
#ifdef _WIN32
    for (const auto& [rel, bytes] : tree.files) {
      if (tree.t.Exists(rel)) continue;
      const std::size_t slash = rel.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(Native(tree.t.Path(folder)), ec)) {
        if (!platform::IsReplaceTemporary(e.path().filename().string())) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream held;
        held << in.rdbuf();
        if (expected_.before.at(rel).count(held.str()) ||
            expected_.after.at(rel).count(held.str())) {
          names.insert(rel);
        }
      }
    }
#else
    static_cast<void>(tree);
#endif
    return names;
  }
  static inline int kept_aside_ = 0;

  static bool Walked(std::int64_t n) { return every <= 1 || n % every == 1; }
  // The calls a power cut is put before: each that makes data or a name durable or changes one.
  static bool CrashPoint(Call call) {
    switch (call) {
      case Call::kFlush:
      case Call::kFolderSync:
      case Call::kCreate:
      case Call::kRename:
      case Call::kExchange:
      case Call::kReplace:
      case Call::kLink:
      case Call::kRemove:
        return true;
      default:
        return false;
    }
  }
  // ends: the calls to end the process at; none: every call the walk takes (a crash: every
  // CrashPoint).
  static void EndedAt(const std::string& op, Strike strike, const char* what,
                      std::vector<std::int64_t> ends = {});

  static inline Expected expected_;
  static inline std::int64_t run_calls_ = 0, undo_calls_ = 0;
  static inline std::vector<Call> run_kinds_, undo_kinds_;  // of a clean run, in order
  static inline std::vector<std::int64_t> reported_after_;  // the clean run's calls at each report
  static inline std::string undo_error_;
};

// The faults every call is failed with, each call with the first two and one of the others.
constexpr Fault kRotated[] = {Fault::kAccessDenied,      Fault::kSharingViolation,
                              Fault::kNameTaken,         Fault::kReplaceNotMoved,
                              Fault::kReplaceNotRemoved, Fault::kReplaceMovedAside};

#ifndef _WIN32
// The system's words for a fault, as the message quotes them (POSIX: strerror).
std::string Cause(Fault fault) {
  switch (fault) {
    case Fault::kNoSpace:
      return std::make_error_code(std::errc::no_space_on_device).message();
    case Fault::kAccessDenied:
      return std::make_error_code(std::errc::permission_denied).message();
    case Fault::kSharingViolation:
      return std::make_error_code(std::errc::device_or_resource_busy).message();
    case Fault::kNameTaken:
      return std::make_error_code(std::errc::file_exists).message();
    default:
      return std::make_error_code(std::errc::io_error).message();
  }
}
#endif

std::vector<Fault> FaultsAt(std::int64_t n) {
  return {Fault::kNoSpace, Fault::kIoError, kRotated[n % std::size(kRotated)]};
}

// The clean run goes through the file system, rewrites the changed file as it is after the
// append, and its undo gives every file back.
TEST_F(Walk, CleanRunAndUndo) {
  ASSERT_GT(run_calls_, 0) << "no call of the run passes through the file system";
  EXPECT_EQ(undo_error_, "");
  bool appended_rewritten = false;
  for (const std::string& bytes : expected_.after.at(kChanged)) {
    appended_rewritten |= bytes.find("appended HardDisk") != std::string::npos;
  }
  EXPECT_TRUE(appended_rewritten);
}

// A call failed: the run stops with a message that names a file and the cause, or goes on where
// the failure costs nothing; either way every file is whole, every file placed was reported, no
// temporary file stays, and the undo gives back every original.
TEST_F(Walk, RunFailedAtEachCall) {
  int points = 0, stopped = 0;
  for (std::int64_t n = 1; n <= run_calls_; ++n) {
    if (!Walked(n)) continue;
    for (Fault fault : FaultsAt(n)) {
      Tree tree;
      TempTree state;
      SetStateFolder(state.root());
      FaultPlan plan{Strike::kFail, n, std::nullopt, "", fault};
      FaultyFileSystem files(plan);
      ChangeAtTakeUp(files);
      ReportFile log(state.Path("reported"));
      std::string error;
      try {
        ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&files));
      } catch (const FileError& e) {
        error = e.what();
      }
      const std::string at = "fail " + std::to_string(n) + " (" + files.struck() + ", fault " +
                             std::to_string(static_cast<int>(fault)) + ")";
      if (files.struck().empty()) continue;
      ++points;
      if (!error.empty()) {
        ++stopped;
        // A read or a write that fails says so in the words the tool has always used, naming no
        // file.
        if (error != "Stream write error" && error != "Stream read error") {
          EXPECT_NE(error.find('"'), std::string::npos) << at << ": names no file: " << error;
#ifndef _WIN32
          // A folder the system says is there but is not: the next call meets its absence and
          // says so.
          const bool absent =
              fault == Fault::kNameTaken && files.struck().rfind("kMakeFolder ", 0) == 0;
          if (!absent) {
            EXPECT_NE(error.find(Cause(fault)), std::string::npos) << at << ": " << error;
          }
#endif
        }
      }
      if (std::getenv("WALK_DEBUG")) {
        std::printf("%s: error [%s]\n", at.c_str(), error.c_str());
        for (const auto& r : log.reported) std::printf("  reported %s\n", r.c_str());
      }
      ExpectWhole(tree, log.reported, true, at);
      EXPECT_EQ(Leftovers(tree.t), "") << at;
      const std::string undone = UndoOver(tree.t.root());
      EXPECT_EQ(undone, "") << at;
      ExpectOriginals(tree, at);
    }
  }
  std::printf("run failed at %d call points, %d of them stopped the run\n", points, stopped);
}

TEST_F(Walk, UndoFailedAtEachCall) {
  int points = 0;
  for (std::int64_t n = 1; n <= undo_calls_; ++n) {
    if (!Walked(n)) continue;
    for (Fault fault : FaultsAt(n)) {
      Tree tree;
      TempTree state;
      SetStateFolder(state.root());
      ReportFile log(state.Path("reported"));
      FaultyFileSystem run_files;
      ChangeAtTakeUp(run_files);
      ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&run_files));
      FaultPlan plan{Strike::kFail, n, std::nullopt, "", fault};
      FaultyFileSystem files(plan);
      const std::string first = UndoOver(tree.t.root(), &files);
      const std::string at = "undo fail " + std::to_string(n) + " (" + files.struck() + ", fault " +
                             std::to_string(static_cast<int>(fault)) +
                             "; the first undo said: " + first + ")";
      // The release and flush threads make the last calls' number vary a little.
      if (files.struck().empty()) continue;
      ++points;
      // Whatever the first undo did, the files are whole, and a second undo finishes the work.
      ExpectWhole(tree, {}, false, at);
      const std::string second = UndoOver(tree.t.root());
      EXPECT_EQ(second, "") << at;
      ExpectOriginals(tree, at);
    }
  }
  std::printf("undo failed at %d call points\n", points);
}

// Killed or crashed at a call: every file whole, every file reported placed, and an undo in a
// fresh process gives back every original and leaves no temporary file.
void Walk::EndedAt(const std::string& op, Strike strike, const char* what,
                   std::vector<std::int64_t> ends) {
  const std::vector<Call>& kinds = op == "run" ? run_kinds_ : undo_kinds_;
  int points = 0, midway = 0;
  std::int64_t crash_points = 0;
  const bool walk_all = ends.empty();
  for (std::int64_t n = 1; walk_all && n <= static_cast<std::int64_t>(kinds.size()); ++n) {
    if (strike == Strike::kCrash ? CrashPoint(kinds[n - 1]) && Walked(++crash_points) : Walked(n))
      ends.push_back(n);
  }
  for (const std::int64_t n : ends) {
    Tree tree;
    TempTree state;
    TempTree scratch;
    SetStateFolder(state.root());
    if (op == "undo") {
      ReportFile log(scratch.Path("reported"));
      FaultyFileSystem run_files;
      ChangeAtTakeUp(run_files);
      ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&run_files));
    }
    const ChildEnd end = Child(op, strike, n, tree.t.root(), state.root(), scratch.root());
    const std::string at =
        std::string(what) + " " + std::to_string(n) + " (" + testing::CallName(kinds[n - 1]) + ")";
    const int want = strike == Strike::kKill ? testing::kKilledStatus : testing::kCrashedStatus;
    if (end.status == 0 && n > static_cast<std::int64_t>(kinds.size()) - 8) continue;
    if (end.status != want) {
      ADD_FAILURE() << at << ": the child ended with " << end.status << ": " << end.said;
      continue;
    }
    ++points;
    if (strike == Strike::kCrash) {
      // Rebuilt once the child is gone, whose handles would keep the rebuild from its files.
      std::string problems;
      for (const std::string& p : FaultyFileSystem::RebuildAfterCrash(scratch.Path("rebuild")))
        problems += p + "\n";
      EXPECT_EQ(problems, "") << at << ": the crash was not rebuilt";
    }
    const std::set<std::string> aside = KeptAside(tree);
    kept_aside_ += aside.empty() ? 0 : 1;
    const int placed = ExpectWhole(tree, op == "run" ? end.reported : std::vector<std::string>{},
                                   false, at, aside);
    if (placed > 0) ++midway;  // the next undo has a file to put back
    const ChildEnd undo =
        Child("undo", Strike::kNone, 0, tree.t.root(), state.root(), scratch.root());
    // A name left free is gone to the undo, which says so.
    if (aside.empty()) {
      EXPECT_EQ(undo.status, 0) << at << ": " << undo.said;
    }
    ExpectOriginals(tree, at, true, aside);
    if (::testing::Test::HasFailure()) break;  // the first point that fails tells it
  }
  std::printf("%s at %d call points, %d of them leaving a file as the run wrote it\n", what, points,
              midway);
#ifdef _WIN32
  std::printf(
      "  %d of them left unmarked temporary files, as Windows' kills do; at %d a name "
      "free, its file in one\n",
      std::exchange(left_by_kills_, 0), std::exchange(kept_aside_, 0));
#endif
}

#ifndef _WIN32
// A run killed between the swap of names and the removal of the original, then undone: the
// original under its temporary name goes, as the new file's mark says it is the run's, before the
// file is put back and the mark with it.
TEST_F(Walk, RunKilledBeforeTheOriginalIsRemovedThenUndone) {
  Tree tree;
  TempTree state, scratch;
  const ChildEnd end = Child("run", Strike::kKill, 1, tree.t.root(), state.root(), scratch.root(),
                             Call::kRemove, ".scriptfix-");
  ASSERT_EQ(end.status, testing::kKilledStatus) << end.said;
  ASSERT_NE(Leftovers(tree.t), "");
  const ChildEnd undo =
      Child("undo", Strike::kNone, 0, tree.t.root(), state.root(), scratch.root());
  EXPECT_EQ(undo.status, 0) << undo.said;
  ExpectOriginals(tree, "killed before the removal");
}
#endif

// The original's removal after the swap of names (Windows: after it was moved aside) fails: the
// run goes on, the file placed, and the original under its temporary name is removed all the
// same, at a second try.
TEST_F(Walk, RemovalOfTheSwappedOriginalFailingLeavesNothing) {
#ifdef _WIN32
  const std::string temporary = ".tmp";
#else
  const std::string temporary = ".scriptfix-";
#endif
  for (const Fault fault : {Fault::kIoError, Fault::kAccessDenied}) {
    Tree tree;
    TempTree state;
    SetStateFolder(state.root());
    FaultyFileSystem files({Strike::kFail, 1, Call::kRemove, temporary, fault});
    ChangeAtTakeUp(files);
    ReportFile log(state.Path("reported"));
    ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&files));
    ASSERT_NE(files.struck(), "");
    ExpectWhole(tree, log.reported, true, files.struck());
    EXPECT_EQ(Leftovers(tree.t), "");
    EXPECT_EQ(UndoOver(tree.t.root()), "");
    ExpectOriginals(tree, files.struck());
  }
}

#ifndef _WIN32
// The facts of the state folder and the folders in it asked as they are made, the system failing
// to give them: the run stops before any file is touched, with the system's reason.
TEST_F(Walk, StateFolderThatCannotBeAskedStopsTheRunWithTheCause) {
  for (const Fault fault : {Fault::kIoError, Fault::kNoSpace}) {
    for (std::int64_t at = 1; at <= 6; ++at) {
      Tree tree;
      TempTree state;
      SetStateFolder(state.root());
      FaultyFileSystem files({Strike::kFail, at, Call::kStat, "scriptfix", fault});
      ReportFile log(state.Path("reported"));
      std::string error;
      try {
        ConversionRun(tree.t.root(), kHardDisk, log, WalkOptions(&files));
      } catch (const FileError& e) {
        error = e.what();
      }
      if (error.empty()) continue;
      EXPECT_NE(error.find(Cause(fault)), std::string::npos) << files.struck() << ": " << error;
      EXPECT_TRUE(log.reported.empty()) << files.struck();
    }
  }
}
#endif

TEST_F(Walk, RunKilledAtEachCall) { EndedAt("run", Strike::kKill, "run killed"); }
TEST_F(Walk, UndoKilledAtEachCall) { EndedAt("undo", Strike::kKill, "undo killed"); }
TEST_F(Walk, RunCrashedAtEachFlushAndNameOp) { EndedAt("run", Strike::kCrash, "run crashed"); }
// A power cut right after a batch was reported, at the next call that changes the disk: the
// files reported hold their new bytes, and the undo finds the run and gives back every original.
TEST_F(Walk, RunCrashedRightAfterEachReport) {
  std::vector<std::int64_t> ends;
  for (const std::int64_t reported : reported_after_) {
    std::int64_t n = reported + 1;
    while (n <= run_calls_ && !CrashPoint(run_kinds_[n - 1])) ++n;
    if (n <= run_calls_ && (ends.empty() || ends.back() != n)) ends.push_back(n);
  }
  ASSERT_FALSE(ends.empty()) << "the clean run reported nothing before its last change";
  EndedAt("run", Strike::kCrash, "run crashed after a report", ends);
}
TEST_F(Walk, UndoCrashedAtEachFlushAndNameOp) { EndedAt("undo", Strike::kCrash, "undo crashed"); }

}  // namespace
}  // namespace scriptfix

int main(int argc, char** argv) {
  if (argc >= 10 && std::string(argv[1]) == "--child") return scriptfix::ChildMain(argv);
  scriptfix::self = argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--every=", 0) == 0) scriptfix::every = std::atoi(arg.c_str() + 8);
  }
  return RUN_ALL_TESTS();
}
