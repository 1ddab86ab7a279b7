#include "conversion/undo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "conversion/paths.h"
#include "conversion/run.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/state_files.h"
#include "testing/faulty_file_system.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace scriptfix {
namespace {

using namespace std::string_literals;
using testing::TempTree;

class CountingLog : public RunLog {
 public:
  void FileChanged(const std::string&, std::int64_t) override { ++files; }
  int files = 0;
};

struct Undone {
  std::vector<std::string> restored;
  std::vector<std::pair<std::string, LeftReason>> left;
  std::vector<std::string> messages;  // of the files left, in order
  UndoResult result;
};

class RecordingUndoLog : public UndoLog, public Progress {
 public:
  void FileRestored(const std::string& path) override { undone.restored.push_back(path); }
  void BetweenFiles() override {
    if (between) between();
  }
  void FileLeft(const std::string& path, LeftReason reason, const std::string& message) override {
    undone.left.emplace_back(path, reason);
    undone.messages.push_back(message);
    const bool has_message = reason == LeftReason::kUnreadable || reason == LeftReason::kUnwritable;
    EXPECT_EQ(message.empty(), !has_message) << path << ": " << message;
  }
  Undone undone;
  std::function<void()> between;  // called between files
};

// A few files of a data folder: GBK names and text, LF, CR and CR LF breaks, a missing final
// break, a NUL; one that neither rule changes.
const std::map<std::string, std::string> kFiles = {
    {"a.txt", "LoadVar \xC8\xCE\xCE\xF1\nkeep\n.\\QuestDiary\\x"},
    {"sub/b.ini", "SaveVar\r\nQuestDiary\r\n"},
    {"\xD6\xD0\xCE\xC4/c.txt", "x\0y\r\nReadLine QuestDiary\r"s},
    {"d.txt", "nothing here\n"},
};

class Undo : public ::testing::Test {
 protected:
  Undo() {
    for (const auto& [rel, content] : kFiles) t.Write(rel, content);
  }

  // Returns how many files the run changed.
  int Run(Rule rule, RunOptions options = {}, const std::string& folder = {}) {
    CountingLog log;
    ConversionRun(folder.empty() ? t.root() : folder, rule, log, options);
    return log.files;
  }

  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> now;
    for (const auto& [rel, content] : kFiles) now[rel] = t.Read(rel);
    return now;
  }

  Undone UndoLast(bool dry_run = false, const std::string& folder = {},
                  std::function<void()> between = {}) {
    RecordingUndoLog log;
    log.between = std::move(between);
    const std::optional<JournalRun> run = LastRunToUndo(folder.empty() ? t.root() : folder);
    if (!run) {
      ADD_FAILURE() << "nothing to undo";
      return {};
    }
    UndoOptions options;
    options.dry_run = dry_run;
    options.progress = &log;
    log.undone.result = UndoRun(*run, log, options);
    return log.undone;
  }

  bool NothingToUndo() const { return !LastRunToUndo(t.root()); }

  // After a run an error stopped part-way: the undo takes back every file it changed, leaves no
  // temporary file, and the run is undone.
  void ExpectStoppedRunUndoneWhole() {
    ASSERT_NE(Contents(), kFiles) << "some files were rewritten before the error";
    const Undone u = UndoLast();
    EXPECT_TRUE(u.left.empty());
    EXPECT_EQ(Contents(), kFiles);
    EXPECT_EQ(Temporaries(), "");
    EXPECT_TRUE(NothingToUndo());
  }

  // The names of temporary files a ReplaceBatch left in the tree's folders.
  std::string Temporaries() const {
    std::string found;
    for (const char* folder : {"", "sub", "\xD6\xD0\xCE\xC4", "zz"}) {
      std::string names = t.Entries(folder) + " ";
      for (std::size_t at = 0, space; (space = names.find(' ', at)) != std::string::npos;
           at = space + 1) {
        const std::string name = names.substr(at, space - at);
        if (platform::IsReplaceTemporary(name)) found += name + " ";
      }
    }
    return found;
  }

  static std::string PackBytes(const std::string& pack) {
    platform::JournalFile file = platform::JournalFile::Open(pack, false);
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    bytes.resize(file.ReadAt(0, bytes.data(), bytes.size()));
    return bytes;
  }

  // A file's path as an undo names it: under the root as resolved.
  std::string Named(const std::string& rel) const {
    return JournalRoot(t.root()) + t.Path(rel).substr(t.root().size());
  }

  testing::PrivateStateFolder state;
  TempTree t;
};

// Each undo takes back the last run not undone, so the files go back through every state they
// were in, down to the original bytes; a run that changed nothing is no run to undo.
TEST_F(Undo, TakesRunsBackLastFirstToTheOriginalBytes) {
  const std::vector<std::vector<Rule>> sequences = {
      {kHardDisk, kHardDisk},
      {kQuestDiary, kHardDisk},
      {kHardDisk, kQuestDiary, kHardDisk},
      {kQuestDiary, kQuestDiary},
  };
  for (const auto& rules : sequences) {
    SCOPED_TRACE(rules.size());
    std::vector<std::map<std::string, std::string>> before;
    for (Rule rule : rules) {
      const auto now = Contents();
      if (Run(rule) > 0) before.push_back(now);
    }
    ASSERT_FALSE(before.empty());
    while (!before.empty()) {
      const Undone u = UndoLast();
      EXPECT_TRUE(u.left.empty());
      EXPECT_EQ(u.result.restored, 3);
      EXPECT_EQ(Contents(), before.back());
      before.pop_back();
    }
    EXPECT_EQ(Contents(), kFiles);
    EXPECT_TRUE(NothingToUndo());
  }
}

// The folder is compared as the run resolved it, whatever form it was given in.
TEST_F(Undo, OneFolderHoweverItIsWritten) {
  const std::filesystem::path was = std::filesystem::current_path();
  const std::filesystem::path root(t.root());
  std::filesystem::current_path(root.parent_path());
  const std::string name = root.filename().string();
  const std::string delimiter(1, platform::PathDelimiter());
  ASSERT_EQ(Run(kHardDisk, {}, name), 3);
  const std::optional<JournalRun> as_run = LastRunToUndo(name);
  ASSERT_TRUE(as_run);
  for (const std::string& form : {"." + delimiter + name + delimiter, t.root(),
                                  name + delimiter + "sub" + delimiter + ".."}) {
    const std::optional<JournalRun> run = LastRunToUndo(form);
    ASSERT_TRUE(run) << form;
    EXPECT_EQ(run->pack, as_run->pack) << form;
    EXPECT_EQ(run->root, JournalRoot(t.root())) << form;
  }
  std::filesystem::current_path(was);
  if (state.tree().Symlink(t.root(), "link")) {
    EXPECT_EQ(LastRunToUndo(state.tree().Path("link"))->pack, as_run->pack);
  }
  EXPECT_FALSE(LastRunToUndo(t.Path("sub")));
  const Undone u = UndoLast();
  EXPECT_EQ(u.restored.size(), 3u);
  for (const std::string& path : u.restored) {
    EXPECT_EQ(path.rfind(JournalRoot(t.root()), 0), 0u) << "named under the resolved root";
  }
  EXPECT_EQ(Contents(), kFiles);
}

// Only a file that still holds exactly what the run wrote is restored; the others are named
// with their reason. A file that could not be read keeps the run open for another undo.
TEST_F(Undo, LeavesFilesChangedGoneOrUnreadable) {
  ASSERT_EQ(Run(kHardDisk), 3);
  const std::string changed = "SaveVar HardDisk\r\nQuestDiary by hand\r\n";
  t.Write("sub/b.ini", changed);
  t.Remove("\xD6\xD0\xCE\xC4/c.txt");
  const bool unreadable = testing::PermissionsApply() && t.SetMode("a.txt", 0);
  const std::string a_after = unreadable ? "" : t.Read("a.txt");
  const Undone u = UndoLast();
  std::vector<std::pair<std::string, LeftReason>> left = {
      {Named("\xD6\xD0\xCE\xC4/c.txt"), LeftReason::kGone},
      {Named("sub/b.ini"), LeftReason::kChanged},
  };
  if (unreadable) left.insert(left.begin(), {Named("a.txt"), LeftReason::kUnreadable});
  std::sort(left.begin(), left.end());
  std::vector<std::pair<std::string, LeftReason>> got = u.left;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, left);
  EXPECT_EQ(t.Read("sub/b.ini"), changed);
  EXPECT_FALSE(t.Exists("\xD6\xD0\xCE\xC4/c.txt"));
  if (!unreadable) {
    EXPECT_EQ(u.restored, std::vector<std::string>{Named("a.txt")});
    EXPECT_EQ(t.Read("a.txt"), kFiles.at("a.txt"));
    EXPECT_TRUE(NothingToUndo()) << "changed and gone files settle the run";
    return;
  }
  EXPECT_TRUE(u.restored.empty());
  ASSERT_TRUE(t.SetMode("a.txt", 0644));
  EXPECT_NE(t.Read("a.txt"), kFiles.at("a.txt"));
  const Undone again = UndoLast();
  EXPECT_EQ(again.restored, std::vector<std::string>{Named("a.txt")});
  EXPECT_EQ(again.result.left, 2);
  EXPECT_EQ(t.Read("a.txt"), kFiles.at("a.txt"));
  EXPECT_TRUE(NothingToUndo());
}

// A file that cannot be replaced now is left like an unreadable one, and restored by the next
// undo once it can be.
TEST_F(Undo, LeavesAReadOnlyFileForTheNextUndo) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "the read-only attribute does not stop root";
  ASSERT_EQ(Run(kQuestDiary), 3);
  ASSERT_TRUE(t.SetReadOnly("sub/b.ini", true));
  const Undone u = UndoLast();
  t.SetReadOnly("sub/b.ini", false);
  ASSERT_EQ(u.left.size(), 1u);
  EXPECT_EQ(u.left[0], std::make_pair(Named("sub/b.ini"), LeftReason::kUnwritable));
  EXPECT_EQ(u.result.restored, 2);
  const Undone again = UndoLast();
  EXPECT_EQ(again.restored, std::vector<std::string>{Named("sub/b.ini")});
  EXPECT_EQ(again.result.already, 2) << "restored the first time";
  EXPECT_EQ(Contents(), kFiles);
  EXPECT_TRUE(NothingToUndo());
}

// A dry run names exactly what the undo will, writes nothing and leaves the run to undo.
TEST_F(Undo, DryRunNamesWhatTheUndoWillAndWritesNothing) {
  ASSERT_EQ(Run(kHardDisk), 3);
  t.Write("a.txt", "edited");
  const auto converted = Contents();
  const std::optional<JournalRun> run = LastRunToUndo(t.root());
  ASSERT_TRUE(run);
  const std::string pack = PackBytes(run->pack);
  const Undone dry = UndoLast(true);
  EXPECT_EQ(Contents(), converted);
  EXPECT_EQ(PackBytes(run->pack), pack);
  const Undone real = UndoLast();
  EXPECT_EQ(dry.restored, real.restored);
  EXPECT_EQ(dry.left, real.left);
  EXPECT_EQ(
      real.left,
      (std::vector<std::pair<std::string, LeftReason>>{{Named("a.txt"), LeftReason::kChanged}}));
  EXPECT_EQ(real.restored.size(), 2u);
}

// A file reached twice through a link was rewritten twice; undone, its records are taken back
// in reverse, the dry run too.
TEST_F(Undo, FileReachedTwiceGoesBackThroughBothRewrites) {
  t.Write("in.txt", "LoadVar x\r\n");
  if (!t.Symlink("in.txt", "alias.txt")) GTEST_SKIP() << "no file links here";
  ASSERT_EQ(Run(kHardDisk), 5);
  ASSERT_EQ(t.Read("in.txt"), "LoadVar x HardDisk HardDisk\r\n");
  const Undone dry = UndoLast(true);
  EXPECT_EQ(dry.result.restored, 5);
  EXPECT_TRUE(dry.left.empty());
  const Undone u = UndoLast();
  EXPECT_EQ(u.restored, dry.restored);
  EXPECT_EQ(t.Read("in.txt"), "LoadVar x\r\n");
  EXPECT_EQ(Contents(), kFiles);
}

// A file the run reached under two names (a folder link) that holds its bytes from before the
// run counts as restored under both: after an undo that stopped at another file (a folder put in
// b.txt's place) and once more when it was put back by hand, the next undo leaves nothing.
TEST_F(Undo, AFileBackAsBeforeCountsAsRestoredUnderEveryName) {
  const std::string c = "LoadVar \xC8\xCE\r\n";
  enum class Case { kUndoStoppedAtAFolder, kPutBackByHand };
  for (Case how : {Case::kUndoStoppedAtAFolder, Case::kPutBackByHand}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempTree tree;
    tree.Write("b.txt", "LoadVar b\r\n");
    tree.Write("\xD6\xD0\xCE\xC4/c.txt", c);
    if (!tree.Symlink("\xD6\xD0\xCE\xC4", "link")) GTEST_SKIP() << "no folder links here";
    ASSERT_EQ(Run(kHardDisk, {}, tree.root()), 3);
    ASSERT_EQ(tree.Read("\xD6\xD0\xCE\xC4/c.txt"), "LoadVar \xC8\xCE HardDisk HardDisk\r\n");
    const std::string b_converted = tree.Read("b.txt");
    if (how == Case::kUndoStoppedAtAFolder) {
      tree.Remove("b.txt");
      tree.Mkdir("b.txt");
      const Undone first = UndoLast(false, tree.root());
      ASSERT_EQ(first.left.size(), 1u);
      EXPECT_EQ(first.result.restored, 2);
      ASSERT_FALSE(!LastRunToUndo(tree.root())) << "b.txt could not be read: the run stays";
      tree.Remove("b.txt");
      tree.Write("b.txt", b_converted);
    } else {
      tree.Write("\xD6\xD0\xCE\xC4/c.txt", c);
    }
    const Undone u = UndoLast(false, tree.root());
    EXPECT_TRUE(u.left.empty()) << u.left[0].first;
    EXPECT_EQ(u.result.restored, 1) << "b.txt";
    EXPECT_EQ(tree.Read("\xD6\xD0\xCE\xC4/c.txt"), c);
    EXPECT_EQ(tree.Read("b.txt"), "LoadVar b\r\n");
    EXPECT_FALSE(LastRunToUndo(tree.root()));
  }
}

// Runs over nested folders: a later run not undone that changed a file again stands in the way of
// the undo of an earlier one, which names it and writes nothing; undos in any order, each repeated
// until nothing is left, end with every file's original bytes.
TEST_F(Undo, ALaterRunOverANestedFolderIsUndoneFirst) {
  const std::string in = "\xD6\xD0\xCE\xC4";  // a Chinese folder name, in GBK
  struct Case {
    std::vector<std::pair<std::string, Rule>> runs;  // folder under the tree, rule
    std::vector<std::string> undos;                  // tried in turn, round and round
    int refused;                                     // of those tries, the undos refused
  };
  const std::vector<Case> cases = {
      {{{in, kHardDisk}, {"", kHardDisk}}, {in, ""}, 1},
      {{{in, kHardDisk}, {"", kHardDisk}}, {"", in}, 0},
      {{{"", kHardDisk}, {in, kQuestDiary}, {"", kHardDisk}}, {in, in, ""}, 2},
      {{{in, kHardDisk}, {"", kHardDisk}, {in, kHardDisk}}, {in, ""}, 0},
      {{{in, kHardDisk}, {"", kHardDisk}, {in, kHardDisk}}, {"", in, in}, 2},
      {{{in + "/x", kHardDisk}, {"", kQuestDiary}, {in, kHardDisk}}, {in + "/x", "", in}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.undos));
    TempTree tree;
    const std::map<std::string, std::string> original = {
        {in + "/x/x.txt", "LoadVar x\r\n.\\QuestDiary\\x\r\n"},
        {in + "/y.txt", "SaveVar y\n"},
        {"z.txt", "LoadVar QuestDiary\r\n"},
    };
    for (const auto& [rel, content] : original) tree.Write(rel, content);
    const auto folder = [&](const std::string& rel) {
      return rel.empty() ? tree.root() : tree.Path(rel);
    };
    for (const auto& [rel, rule] : c.runs) ASSERT_GT(Run(rule, {}, folder(rel)), 0);
    const auto contents = [&] {
      std::map<std::string, std::string> now;
      for (const auto& [rel, content] : original) now[rel] = tree.Read(rel);
      return now;
    };
    int undone = 0, refused = 0;
    for (std::size_t turn = 0; undone < static_cast<int>(c.runs.size()) && turn < 40; ++turn) {
      const std::string& rel = c.undos[turn % c.undos.size()];
      const std::optional<JournalRun> run = LastRunToUndo(folder(rel));
      if (!run) continue;
      const auto before = contents();
      const std::string pack = PackBytes(run->pack);
      RecordingUndoLog log;
      try {
        UndoRun(*run, log);
      } catch (const FileError& e) {
        ++refused;
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Cannot undo run " + std::to_string(run->number) + " yet: the ", 0),
                  0u)
            << what;
        bool named = false;
        for (const JournalRun& later : KeptRuns()) {
          const std::string names = later.rule + " run " + std::to_string(later.number) +
                                    " over \"" + later.root + "\" of " + LocalTimeText(later.time);
          named = named || (later.number > run->number && what.find(names) != std::string::npos);
        }
        EXPECT_TRUE(named) << what;
        EXPECT_TRUE(log.undone.restored.empty());
        EXPECT_EQ(contents(), before) << "a refused undo wrote";
        EXPECT_EQ(PackBytes(run->pack), pack) << "a refused undo used its run up";
        continue;
      }
      EXPECT_TRUE(log.undone.left.empty()) << log.undone.left[0].first;
      ++undone;
    }
    EXPECT_EQ(undone, static_cast<int>(c.runs.size()));
    EXPECT_EQ(contents(), original);
    EXPECT_EQ(refused, c.refused);
  }
}

// A run by its number, some of its files at a time: each file back is marked, the run is partly
// undone until every file is, and its files' states say what each holds now. A later run over
// the folder stands in the way only of the files it changed again.
TEST_F(Undo, ChosenFilesOfARunByItsNumber) {
  ASSERT_EQ(Run(kHardDisk), 3);
  const std::uint64_t first = LastRunToUndo(t.root())->number;
  t.Write("d.txt", "LoadVar d\r\n");
  ASSERT_EQ(Run(kHardDisk), 4);
  const std::uint64_t second = LastRunToUndo(t.root())->number;
  const auto undo = [&](std::uint64_t number, std::vector<std::string> files) {
    RecordingUndoLog log;
    const std::optional<JournalRun> run = RunByNumber(t.root(), number);
    EXPECT_TRUE(run);
    UndoOptions options;
    options.files = std::move(files);
    log.undone.result = UndoRun(*run, log, options);
    return log.undone;
  };
  EXPECT_FALSE(RunByNumber(t.root(), second + 1));
  EXPECT_FALSE(RunByNumber(t.Path("sub"), first)) << "a run over another folder";
  EXPECT_THROW(undo(first, {Named("a.txt")}), FileError) << "the second run changed a.txt again";
  EXPECT_THROW(undo(second, {Named("nothing.txt")}), FileError);

  const Undone a = undo(second, {Named("a.txt")});
  EXPECT_EQ(a.restored, std::vector<std::string>{Named("a.txt")});
  const JournalRun partly = *RunByNumber(t.root(), second);
  EXPECT_FALSE(partly.undone);
  EXPECT_EQ(partly.files, 4);
  EXPECT_EQ(partly.left, 3);
  // a.txt is back before the second run: the first run's undo of it may go on, not of b.ini.
  EXPECT_THROW(undo(first, {Named("a.txt"), Named("sub/b.ini")}), FileError);
  const Undone a_first = undo(first, {Named("a.txt")});
  EXPECT_EQ(a_first.restored, std::vector<std::string>{Named("a.txt")});
  EXPECT_EQ(t.Read("a.txt"), kFiles.at("a.txt"));

  t.Write("sub/b.ini", "by hand\r\n");
  t.Remove("\xD6\xD0\xCE\xC4/c.txt");
  std::map<std::string, FileState> states;
  for (const RunFile& f : RunFiles(*RunByNumber(t.root(), second))) states[f.path] = f.state;
  EXPECT_EQ(states, (std::map<std::string, FileState>{
                        {Named("a.txt"), FileState::kChanged},  // as before the first run
                        {Named("sub/b.ini"), FileState::kChanged},
                        {Named("\xD6\xD0\xCE\xC4/c.txt"), FileState::kGone},
                        {Named("d.txt"), FileState::kAsWritten},
                    }));
  states.clear();
  for (const RunFile& f : RunFiles(*RunByNumber(t.root(), first))) states[f.path] = f.state;
  EXPECT_EQ(states[Named("a.txt")], FileState::kAsBefore);

  // The rest of the second run: the run is undone, a.txt passed over as back already.
  const Undone rest = undo(second, {});
  EXPECT_EQ(rest.restored, std::vector<std::string>{Named("d.txt")});
  EXPECT_EQ(rest.result.already, 1);
  EXPECT_TRUE(RunByNumber(t.root(), second)->undone);
  EXPECT_EQ(t.Read("d.txt"), "LoadVar d\r\n");
  // The first run's a.txt is back, its other files changed or gone: undone file by file, and
  // counted undone only once every file is back.
  const Undone left = undo(first, {Named("sub/b.ini")});
  EXPECT_EQ(left.left.size(), 1u);
  EXPECT_FALSE(RunByNumber(t.root(), first)->undone);
  const Undone whole = undo(first, {});
  EXPECT_EQ(whole.left.size(), 2u);
  EXPECT_TRUE(RunByNumber(t.root(), first)->undone) << "changed and gone files settle a whole undo";
}

// A folder that is not there (moved away, on a drive removed) finds the run with every file
// gone: the undo is refused, the journal untouched, and the run is there to undo once the folder
// is back. A folder moved while the undo goes on leaves the run to undo too.
TEST_F(Undo, AFolderThatIsNotThereUsesUpNoRun) {
  ASSERT_EQ(Run(kHardDisk), 3);
  const std::optional<JournalRun> run = LastRunToUndo(t.root());
  ASSERT_TRUE(run);
  const std::string pack = PackBytes(run->pack);
  const auto converted = Contents();
  const std::string moved = t.root() + ".moved";
  std::filesystem::rename(t.root(), moved);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(LastRunToUndo(t.root()), FileError);
    RecordingUndoLog log;
    try {
      UndoRun(*run, log);
      ADD_FAILURE() << "the undo went on";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot open folder \"" + run->root + "\". It is not an existing folder");
    }
    EXPECT_TRUE(log.undone.restored.empty());
    EXPECT_TRUE(log.undone.left.empty());
  }
  EXPECT_EQ(PackBytes(run->pack), pack);
  std::filesystem::rename(moved, t.root());
  EXPECT_EQ(Contents(), converted);

  // Moved away after the first file: the files after it look gone, so the run stays.
  bool first = true;
  try {
    UndoLast(false, {}, [&] {
      if (!first && !std::filesystem::exists(moved)) std::filesystem::rename(t.root(), moved);
      first = false;
    });
    ADD_FAILURE() << "the undo went on";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(run->root), std::string::npos) << e.what();
  }
  std::filesystem::rename(moved, t.root());
  ASSERT_FALSE(NothingToUndo());
  const Undone rest = UndoLast();
  EXPECT_TRUE(rest.left.empty());
  EXPECT_EQ(rest.result.restored + rest.result.already, 3);
  EXPECT_EQ(Contents(), kFiles);
  EXPECT_TRUE(NothingToUndo());
}

// A file the system cannot tell of (a folder on the way that cannot be searched) is not gone:
// the run stays to undo, and the next undo restores it.
TEST_F(Undo, AFileThatCannotBeReachedIsNotGone) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "permission bits do not stop root";
  ASSERT_EQ(Run(kHardDisk), 3);
  if (!t.SetMode("sub", 0)) GTEST_SKIP() << "no permission bits here";
  const Undone u = UndoLast();
  ASSERT_TRUE(t.SetMode("sub", 0755));
  ASSERT_EQ(u.left.size(), 1u);
  EXPECT_EQ(u.left[0], std::make_pair(Named("sub/b.ini"), LeftReason::kUnreadable));
  ASSERT_FALSE(NothingToUndo());
  const Undone again = UndoLast();
  EXPECT_EQ(again.restored, std::vector<std::string>{Named("sub/b.ini")});
  EXPECT_EQ(Contents(), kFiles);
  EXPECT_TRUE(NothingToUndo());
}

// A call the system fails as the undo checks a file (where it lies, its lease, its facts asked
// again as it is put back) tells nothing of the file: the undo restores it, reading it again, or
// leaves it for the next undo; the run is never used up with a file still as the run wrote it.
TEST_F(Undo, ACheckTheSystemFailsUsesUpNothing) {
  const std::vector<std::pair<platform::Call, std::string>> checks = {
      {platform::Call::kLease, "a.txt"},
      {platform::Call::kStat, "a.txt"},
      {platform::Call::kStat, t.root()},  // the folder's own, and every file's
  };
  for (const auto& [call, about] : checks) {
    for (std::int64_t at = 1;; ++at) {
      SCOPED_TRACE(testing::CallName(call) + " "s + about + " " + std::to_string(at));
      ASSERT_EQ(Run(kHardDisk), 3);
      testing::FaultyFileSystem files({testing::Strike::kFail, at, call, about});
      RecordingUndoLog log;
      UndoOptions options;
      options.file_system = &files;
      try {
        UndoRun(*LastRunToUndo(t.root()), log, options);
      } catch (const FileError&) {
      }
      if (!NothingToUndo()) UndoLast();
      EXPECT_EQ(Contents(), kFiles);
      if (files.struck().empty() || HasFailure()) break;
    }
  }
}

// The dry run makes the checks the undo makes: a file changed, one that cannot be replaced
// (read-only, or open for writing in another program) are named alike, with the same message,
// and a run whose journal another process holds is refused alike.
TEST_F(Undo, DryRunSaysExactlyWhatTheUndoThenDoes) {
  ASSERT_EQ(Run(kHardDisk), 3);
  t.Write("a.txt", "edited");
  std::vector<std::pair<std::string, LeftReason>> expected = {
      {Named("a.txt"), LeftReason::kChanged}};
#ifndef _WIN32
  // No write bit for anyone is read-only for root too.
  ASSERT_TRUE(t.SetReadOnly("sub/b.ini", true));
  expected.emplace_back(Named("sub/b.ini"), LeftReason::kUnwritable);
  // Open for writing here: no lease can be had.
  std::FILE* writer = std::fopen(t.Path("\xD6\xD0\xCE\xC4/c.txt").c_str(), "ab");
  ASSERT_TRUE(writer);
  expected.emplace_back(Named("\xD6\xD0\xCE\xC4/c.txt"), LeftReason::kUnwritable);
#else
  if (testing::PermissionsApply()) {
    ASSERT_TRUE(t.SetReadOnly("sub/b.ini", true));
    expected.emplace_back(Named("sub/b.ini"), LeftReason::kUnwritable);
  }
#endif
  std::sort(expected.begin(), expected.end());
  const auto before = Contents();
  const Undone dry = UndoLast(true);
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Temporaries(), "") << "the dry run made a file";
  const Undone real = UndoLast();
#ifndef _WIN32
  std::fclose(writer);
#endif
  t.SetReadOnly("sub/b.ini", false);
  EXPECT_EQ(dry.restored, real.restored);
  EXPECT_EQ(dry.left, real.left);
  EXPECT_EQ(dry.messages, real.messages);
  std::vector<std::pair<std::string, LeftReason>> got = real.left;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(real.restored.size(), 3 - expected.size());

  // Held by another run: both refused, with one message.
  ASSERT_GT(Run(kHardDisk), 0);
  const std::optional<JournalRun> run = LastRunToUndo(t.root());
  ASSERT_TRUE(run);
  const platform::JournalFile held = platform::JournalFile::Open(run->pack, true);
  std::vector<std::string> refusals;
  for (bool dry_run : {true, false}) {
    RecordingUndoLog log;
    UndoOptions options;
    options.dry_run = dry_run;
    try {
      UndoRun(*run, log, options);
      ADD_FAILURE() << "the undo went on, dry: " << dry_run;
    } catch (const FileError& e) {
      refusals.push_back(e.what());
    }
    EXPECT_TRUE(log.undone.restored.empty());
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], refusals[1]);
}

// Files larger than the pieces an undo reads: one that holds what the run wrote is restored,
// one that holds its original already is counted so, one changed in its last byte (its size
// the same) is left; the dry run says the same.
TEST_F(Undo, LargeFilesAreComparedAndRestoredInPieces) {
  std::string original;
  while (original.size() < (std::size_t{7} << 19)) original += "LoadVar \xC8\xCE\r\nkeep\r\n";
  for (const char* rel : {"big/restored.txt", "big/already.txt", "big/changed.txt"}) {
    t.Write(rel, original);
  }
  ASSERT_EQ(Run(kHardDisk), 6);
  std::string changed = t.Read("big/changed.txt");
  changed.back() = 'x';
  t.Write("big/changed.txt", changed);
  t.Write("big/already.txt", original);
  const Undone dry = UndoLast(true);
  const Undone real = UndoLast();
  EXPECT_EQ(dry.restored, real.restored);
  EXPECT_EQ(dry.left, real.left);
  EXPECT_EQ(real.left, (std::vector<std::pair<std::string, LeftReason>>{
                           {Named("big/changed.txt"), LeftReason::kChanged}}));
  EXPECT_EQ(real.result.restored, 4);
  EXPECT_EQ(real.result.already, 1);
  EXPECT_EQ(t.Read("big/restored.txt"), original);
  EXPECT_EQ(t.Read("big/already.txt"), original);
  EXPECT_EQ(t.Read("big/changed.txt"), changed);
}

// One file under two names (hard links) when the undo comes: each name's record is taken back,
// the file read again as the name before left it, and both names counted, in the dry run too.
TEST_F(Undo, FileUnderTwoNamesIsRestoredUnderBoth) {
  t.Write("two/a.txt", "LoadVar x\r\n");
  if (!t.HardLink("two/a.txt", "two/b.txt")) GTEST_SKIP() << "no hard links here";
  ASSERT_EQ(Run(kHardDisk), 5);
  // A replacement may keep the names together, or split them (rename): made one file again.
  t.Remove("two/b.txt");
  ASSERT_TRUE(t.HardLink("two/a.txt", "two/b.txt"));
  const Undone dry = UndoLast(true);
  const Undone real = UndoLast();
  EXPECT_TRUE(dry.left.empty());
  EXPECT_TRUE(real.left.empty()) << real.messages[0];
  EXPECT_EQ(dry.restored, real.restored);
  EXPECT_EQ(real.result.restored, 5);
  EXPECT_EQ(t.Read("two/a.txt"), "LoadVar x\r\n");
  EXPECT_EQ(t.Read("two/b.txt"), "LoadVar x\r\n");
  EXPECT_EQ(Contents(), kFiles);
  EXPECT_TRUE(NothingToUndo());
}

// The undo replaces files as a run does: what the file had of owner, permissions and
// attributes it keeps.
TEST_F(Undo, KeepsPermissionsAndAttributes) {
#ifdef _WIN32
  ASSERT_TRUE(t.SetHidden("a.txt"));
#else
  ASSERT_TRUE(t.SetMode("a.txt", 0640));
#endif
  const unsigned mode = t.Mode("a.txt");
  ASSERT_EQ(Run(kHardDisk), 3);
  UndoLast();
  EXPECT_EQ(t.Mode("a.txt"), mode);
  EXPECT_EQ(Contents(), kFiles);
}

// A run stopped by an error is undone like any other, and leaves no temporary file behind.
TEST_F(Undo, RunStoppedByAnErrorGoesBackWhole) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "the read-only attribute does not stop root";
  t.Write("zz/locked.txt", "QuestDiary");
  ASSERT_TRUE(t.SetReadOnly("zz/locked.txt", true));
  EXPECT_THROW(Run(kQuestDiary), FileError);
  t.SetReadOnly("zz/locked.txt", false);
  ExpectStoppedRunUndoneWhole();
}

#ifndef _WIN32
// A disk that fills up while a file's new content is written stops the run there; the files of
// the batch before it are placed, each with its record, so the undo takes every one back.
TEST_F(Undo, RunStoppedByAFullDiskGoesBackWhole) {
  std::string big;
  while (big.size() < (std::size_t{300} << 10)) big += "LoadVar \xC8\xCE\xCE\xF1\r\n";
  t.Write("zz/big.txt", big);
  // The file size limit stands in for the full disk: the new content of big.txt passes it.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const rlimit limit{rlim_t{256} << 10, was.rlim_max};
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_THROW(Run(kHardDisk), FileError);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(t.Read("zz/big.txt") == big);
  ExpectStoppedRunUndoneWhole();
}

// The state folder's disk filling up (the file size limit stands in for it, passed by the
// journal alone): the run stops before any file is placed, with the journal file and why, and
// leaves no pack to take the room; with room again, runs are kept and undone as before.
TEST_F(Undo, FullStateDiskNamesTheJournalAndLeavesNoPack) {
  std::string big;
  while (big.size() < (std::size_t{100} << 10)) big += "LoadVar \xC8\xCE\xCE\xF1\r\n";
  for (const char* rel : {"zz/1.txt", "zz/2.txt", "zz/3.txt"}) t.Write(rel, big);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const rlimit limit{rlim_t{256} << 10, was.rlim_max};
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string message;
  try {
    Run(kHardDisk);
  } catch (const FileError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  const std::string pack =
      IncludeTrailingPathDelimiter(platform::StateFolder()) + "00000001.journal";
  EXPECT_EQ(message, "Cannot write file \"" + pack + "\". File too large");
  EXPECT_EQ(Contents(), kFiles);
  for (const char* rel : {"zz/1.txt", "zz/2.txt", "zz/3.txt"}) EXPECT_TRUE(t.Read(rel) == big);
  EXPECT_EQ(Temporaries(), "");
  EXPECT_TRUE(KeptRuns().empty());
  EXPECT_EQ(state.tree().Entries("scriptfix").find(".journal"), std::string::npos)
      << state.tree().Entries("scriptfix");

  EXPECT_EQ(Run(kHardDisk), 6);
  ASSERT_EQ(KeptRuns().size(), 1u);
  EXPECT_EQ(KeptRuns()[0].files, 6);
  ExpectStoppedRunUndoneWhole();
  for (const char* rel : {"zz/1.txt", "zz/2.txt", "zz/3.txt"}) EXPECT_TRUE(t.Read(rel) == big);
}
#endif

// Many files, and files larger than the journal's buffers: several batches in the run and in
// the undo, records read across several windows.
TEST_F(Undo, ManyFilesOverSeveralBatches) {
  std::map<std::string, std::string> many;
  for (const char* big : {"big/1.txt", "big/2.txt"}) {
    std::string& content = many[big];
    while (content.size() < (std::size_t{3} << 19)) content += "LoadVar \xC8\xCE\r\nkeep\n";
    t.Write(big, content);
  }
  for (int i = 0; i < 600; ++i) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "m%d/%03d.txt", i % 5, i);
    many[rel] = std::string("LoadVar ").append(rel).append("\n");
    t.Write(rel, many[rel]);
  }
  ASSERT_EQ(Run(kHardDisk), 605);
  const Undone u = UndoLast();
  EXPECT_EQ(u.result.restored, 605);
  for (const auto& [rel, content] : many) ASSERT_EQ(t.Read(rel), content) << rel;
}

// A dry run, and a run told to keep none, keep no journal; neither does a run that changes
// nothing.
TEST_F(Undo, NoJournalWithoutAChange) {
  RunOptions dry;
  dry.dry_run = true;
  EXPECT_EQ(Run(kHardDisk, dry), 3);
  RunOptions none;
  none.journal = false;
  EXPECT_EQ(Run(kHardDisk, none), 3);
  TempTree empty;
  empty.Write("x.txt", "nothing to change");
  EXPECT_EQ(Run(kHardDisk, {}, empty.root()), 0);
  EXPECT_TRUE(NothingToUndo());
  EXPECT_TRUE(KeptRuns().empty());
  // (the folder's lock may be there)
  EXPECT_EQ(state.tree().Entries("scriptfix").find(".journal"), std::string::npos)
      << state.tree().Entries("scriptfix");
}

// A state folder that cannot be written stops the run before its first file is touched, with
// the journal's path in the message.
TEST_F(Undo, UnwritableStateFolderStopsTheRunFirst) {
  state.tree().Write("not-a-folder", "");
  state.Point(state.tree().Path("not-a-folder"));
  const std::string journal = platform::StateFolder();
  try {
    Run(kHardDisk);
    ADD_FAILURE() << "the run went on";
  } catch (const FileError& e) {
    const std::string expected =
        "Cannot create file \"" +
        platform::ExpandFileName(IncludeTrailingPathDelimiter(journal) + "00000001.journal") +
        "\". ";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
  }
  EXPECT_EQ(Contents(), kFiles);
  EXPECT_EQ(Temporaries(), "");
}

// A lock file that cannot be taken for another cause than another run's turn (here locks/ is a
// plain file) stops the run and the undo before a file is read, naming it.
TEST_F(Undo, LockFileThatCannotBeTakenStopsTheRun) {
  ASSERT_EQ(Run(kQuestDiary), 3);
  const std::string after = t.Read("a.txt");
  state.tree().Remove("scriptfix/locks");
  state.tree().Write("scriptfix/locks", "");
  const std::string locks = IncludeTrailingPathDelimiter(platform::StateFolder()) + "locks";
  for (const char* what : {"run", "undo"}) {
    try {
      if (what == "run"s) {
        Run(kHardDisk);
      } else {
        LastRunToUndo(t.root());
      }
      ADD_FAILURE() << what << " went on";
    } catch (const FileError& e) {
      const std::string expected = "Cannot create file \"" + locks + platform::PathDelimiter();
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
  }
  EXPECT_EQ(t.Read("a.txt"), after);
  EXPECT_EQ(Temporaries(), "");
}

}  // namespace
}  // namespace scriptfix
