#include "conversion/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "conversion/paths.h"
#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/sha256.h"
#include "platform/state_files.h"
#include "testing/faulty_file_system.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"
#include "text/crc32c.h"

namespace scriptfix {
namespace {

using testing::TempTree;

class NullLog : public RunLog {
 public:
  void FileChanged(const std::string&, std::int64_t) override {}
};

class CountingUndoLog : public UndoLog {
 public:
  void FileRestored(const std::string&) override {}
  void FileLeft(const std::string& path, LeftReason, const std::string&) override {
    ADD_FAILURE() << "left " << path;
  }
};

const char* const kNames[] = {"a.txt", "b/b.txt", "c.ini"};
const char* const kOriginal = "LoadVar x\r\n";
const char* const kConverted = "LoadVar x HardDisk\r\n";

// A pack's bytes with its seal saying the records end at extent, as a run that stopped there
// leaves them (the seal: 8 bytes after the magic, the offset, its CRC-32C, four zero bytes).
std::string Resealed(std::string bytes, std::uint64_t extent) {
  std::string seal;
  for (int i = 0; i < 8; ++i) seal.push_back(static_cast<char>(extent >> (8 * i)));
  const std::uint32_t crc = Crc32c(seal);
  for (int i = 0; i < 4; ++i) seal.push_back(static_cast<char>(crc >> (8 * i)));
  seal.append(4, '\0');
  return bytes.replace(8, seal.size(), seal);
}

constexpr std::size_t kEndRecord = 20;

class Journal : public ::testing::Test {
 protected:
  Journal() {
    for (const char* name : kNames) t.Write(name, kOriginal);
  }

  void Run(const TempTree& tree, const Rule& rule = kHardDisk) {
    NullLog log;
    ConversionRun(tree.root(), rule, log);
  }

  JournalRun Last() {
    std::optional<JournalRun> run = LastRunToUndo(t.root());
    EXPECT_TRUE(run);
    return run.value_or(JournalRun{});
  }

  PackContents Read(const std::string& pack) {
    platform::JournalFile file = platform::JournalFile::Open(pack, false);
    return ReadPack(file);
  }

  // The pack's bytes, through the state folder's tree.
  std::string Rel(const std::string& pack) const {
    return pack.substr(state.tree().root().size() + 1);
  }
  std::string Bytes(const std::string& pack) const { return state.tree().Read(Rel(pack)); }
  void Put(const std::string& pack, const std::string& bytes) const {
    state.tree().Write(Rel(pack), bytes);
  }

  int Converted() const {
    int n = 0;
    for (const char* name : kNames) n += t.Read(name) == kConverted;
    return n;
  }

  testing::PrivateStateFolder state;
  TempTree t;
};

// The run's facts as the pack keeps them, newest first, for one folder or for all.
TEST_F(Journal, KeptRunsTellTheirFacts) {
  TempTree other;
  other.Write("q.txt", "QuestDiary\n");
  const std::int64_t before = std::time(nullptr);
  Run(t);
  Run(other, kQuestDiary);
  const std::int64_t after = std::time(nullptr);
  const std::vector<JournalRun> runs = KeptRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_GT(runs[0].number, runs[1].number);
  EXPECT_EQ(runs[0].rule, "quest");
  EXPECT_EQ(runs[0].root, JournalRoot(other.root()));
  EXPECT_EQ(runs[0].files, 1);
  EXPECT_EQ(runs[1].rule, "harddisk");
  EXPECT_EQ(runs[1].root, JournalRoot(t.root()));
  EXPECT_EQ(runs[1].files, 3);
  for (const JournalRun& run : runs) {
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.undone);
    EXPECT_FALSE(run.damaged);
    EXPECT_GE(run.time, before);
    EXPECT_LE(run.time, after);
  }
  const std::vector<JournalRun> ours = KeptRuns(JournalRoot(t.root()));
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].pack, runs[1].pack);
  CountingUndoLog log;
  UndoRun(ours[0], log);
  EXPECT_TRUE(KeptRuns()[1].undone);
  EXPECT_FALSE(KeptRuns()[0].undone);
}

// What lies past the seal is a tail a killed run tore or had not sealed (a record cut short,
// bytes that never became one, a whole record of a batch never placed): it counts for nothing,
// the records below the seal are undone, and the run counts as undone after.
TEST_F(Journal, TailPastTheSealBelongsToFilesNotReplaced) {
  enum class Tail { kCut, kGarbage, kWholeRecord };
  for (Tail tail : {Tail::kCut, Tail::kGarbage, Tail::kWholeRecord}) {
    SCOPED_TRACE(static_cast<int>(tail));
    Run(t);
    const JournalRun run = Last();
    const PackContents whole = Read(run.pack);
    ASSERT_EQ(whole.files.size(), 3u);
    const FileRecord& last = whole.files.back();
    const std::string bytes = Bytes(run.pack);
    // Killed before its end: the end record gone, the seal below the last file's record.
    const std::size_t last_at = static_cast<std::size_t>(last.original_at) - 16 - last.path.size();
    const std::string record = bytes.substr(last_at, bytes.size() - kEndRecord - last_at);
    std::string killed = Resealed(bytes.substr(0, last_at), last_at);
    if (tail == Tail::kCut) killed += record.substr(0, record.size() / 2);
    if (tail == Tail::kWholeRecord) killed += record;
    if (tail == Tail::kGarbage) {
      for (std::size_t i = 0; i < record.size(); ++i) killed.push_back(static_cast<char>(i * 7));
    }
    Put(run.pack, killed);
    // What the kill left: that file's batch was never placed.
    t.Write(last.path, kOriginal);
    const PackContents torn = Read(run.pack);
    EXPECT_EQ(torn.files.size(), 2u);
    EXPECT_FALSE(torn.finished);
    ASSERT_EQ(KeptRuns().size(), 1u);
    EXPECT_EQ(KeptRuns()[0].files, 2);
    EXPECT_FALSE(KeptRuns()[0].damaged);
    CountingUndoLog log;
    const UndoResult result = UndoRun(run, log);
    EXPECT_EQ(result.restored, 2);
    EXPECT_EQ(Converted(), 0);
    EXPECT_FALSE(LastRunToUndo(t.root())) << "the mark after the whole records is found";
    platform::JournalFile::RemoveUnlessHeld(run.pack);
  }
}

// A killed run's last batch was recorded, and perhaps not placed: history counts the files put
// in place, those holding their bytes from before the run left out, and says "at most" where a
// file holds neither those nor what the run wrote, or where an undo has put the files back.
TEST_F(Journal, KilledRunCountsTheFilesItPlaced) {
  struct Case {
    std::vector<const char*> back, changed;  // after the kill: as before the run, by hand
    std::int64_t files;
    bool at_most;
  };
  const std::vector<Case> cases = {
      {{}, {}, 3, false},
      {{"b/b.txt", "c.ini"}, {}, 1, false},
      {{"a.txt", "b/b.txt", "c.ini"}, {}, 0, false},
      {{"c.ini"}, {"a.txt"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    for (const char* name : kNames) t.Write(name, kOriginal);
    Run(t);
    const JournalRun run = Last();
    const std::string bytes = Bytes(run.pack);
    const std::size_t end = bytes.size() - kEndRecord;
    Put(run.pack, Resealed(bytes.substr(0, end), end));
    for (const char* name : c.back) t.Write(name, kOriginal);
    for (const char* name : c.changed) t.Write(name, "by hand\r\n");
    const JournalRun killed = KeptRuns()[0];
    EXPECT_FALSE(killed.finished);
    EXPECT_EQ(killed.files, c.files);
    EXPECT_EQ(killed.at_most, c.at_most);
    EXPECT_EQ(killed.left, c.files);
    platform::JournalFile::RemoveUnlessHeld(run.pack);
  }
  // Undone, its files no longer tell what was placed.
  for (const char* name : kNames) t.Write(name, kOriginal);
  Run(t);
  const JournalRun run = Last();
  const std::string bytes = Bytes(run.pack);
  Put(run.pack, Resealed(bytes.substr(0, bytes.size() - kEndRecord), bytes.size() - kEndRecord));
  t.Write("c.ini", kOriginal);
  CountingUndoLog log;
  UndoRun(Last(), log);
  EXPECT_TRUE(KeptRuns()[0].undone);
  EXPECT_EQ(KeptRuns()[0].files, 3);
  EXPECT_TRUE(KeptRuns()[0].at_most);
}

// A pack damaged or cut short below its seal is reported, naming it, and no file is touched;
// history still lists the run, under its folder when its header can be read. (History reads the
// frames and the small records only: a flipped byte inside an original the undo finds, one in the
// end record history finds too.)
TEST_F(Journal, DamageIsReportedAndNothingRestored) {
  Run(t);
  const JournalRun run = Last();
  const PackContents whole = Read(run.pack);
  const std::string bytes = Bytes(run.pack);
  const std::size_t first = static_cast<std::size_t>(whole.files.front().original_at);
  const std::size_t records = first - 16 - whole.files.front().path.size();
  struct Case {
    const char* what;
    std::string bytes;
    bool header_known;
    const char* damage;
    bool history_sees = true;
  };
  auto flipped = [&](std::size_t at) {
    std::string d = bytes;
    d[at] ^= 0x20;
    return d;
  };
  const std::vector<Case> cases = {
      {"a byte of an original", flipped(first), true, "fails its check", false},
      {"a byte of the end record", flipped(bytes.size() - kEndRecord + 9), true, "fails its check"},
      {"a byte of the seal", flipped(10), false, "header fails its check"},
      {"a byte of the header", flipped(records - 3), false, "header fails its check"},
      {"cut in the magic", bytes.substr(0, 5), false, "header fails its check"},
      {"cut in the header", bytes.substr(0, records - 3), false, "cut short"},
      {"cut before the records", bytes.substr(0, records), true, "cut short"},
      {"cut in an original", bytes.substr(0, first + 3), true, "cut short"},
      {"cut before the end record", bytes.substr(0, bytes.size() - kEndRecord), true, "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(run.pack, c.bytes);
    CountingUndoLog log;
    try {
      UndoRun(run, log);
      ADD_FAILURE() << "the damage went unseen";
    } catch (const FileError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Damaged undo journal \"" + run.pack + "\": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.damage), std::string::npos) << message;
    }
    EXPECT_EQ(Converted(), 3);
    if (!c.history_sees) {
      ASSERT_EQ(KeptRuns().size(), 1u);
      EXPECT_FALSE(KeptRuns()[0].damaged);
      continue;
    }
    try {
      LastRunToUndo(t.root());
      ADD_FAILURE() << "the damaged run was passed over";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(run.pack), std::string::npos) << e.what();
    }
    const std::vector<JournalRun> kept = KeptRuns();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].damaged);
    EXPECT_FALSE(kept[0].undone);
    EXPECT_EQ(kept[0].root, c.header_known ? JournalRoot(t.root()) : "");
    EXPECT_EQ(Converted(), 3);
  }
  // An empty pack is a run killed before it wrote anything.
  Put(run.pack, "");
  EXPECT_TRUE(KeptRuns().empty());
}

// A killed run, or an undo that did not finish, leaves temporary files beside the data: the
// next undo removes those a run made, marked as made by a process that has ended, and nothing
// else: a file of the temporary name without the mark (a user's own, in a GBK-named folder too),
// a live run's, a lookalike. Windows marks none, so there the undo removes none.
TEST_F(Journal, UndoRemovesOnlyTheTemporaryFilesARunMade) {
  const bool posix = platform::PathDelimiter() == '/';
  struct Left {
    const char* name;
    const char* mark;  // the maker's process and start time; nullptr: none; "": this one's
    bool ours;         // removed by the undo of a run that did not end
  };
  const std::vector<Left> left = posix ? std::vector<Left>{{".scriptfix-Ab12Cd", "4194305 1", true},
                                                           {".scriptfix-Us3r00", nullptr, false},
                                                           {".scriptfix-L1ve00", "", false},
                                                           {".scriptfix-Ab12C", "4194305 1", false}}
                                       : std::vector<Left>{{"sf1A2B.tmp", nullptr, false},
                                                           {"SFBEEF.TMP", nullptr, false},
                                                           {"sf1A2G.tmp", nullptr, false}};
  enum class Case { kEnded, kKilled, kUndoBegun };
  for (Case c : {Case::kEnded, Case::kKilled, Case::kUndoBegun}) {
    SCOPED_TRACE(static_cast<int>(c));
    Run(t);
    const JournalRun run = Last();
    if (c == Case::kKilled) {
      std::string bytes = Bytes(run.pack);
      ASSERT_TRUE(Read(run.pack).finished);
      const std::size_t end = bytes.size() - kEndRecord;
      Put(run.pack, Resealed(bytes.substr(0, end), end));
      ASSERT_FALSE(Read(run.pack).finished);
    } else if (c == Case::kUndoBegun) {
      platform::JournalFile pack = platform::JournalFile::Open(run.pack, true);
      MarkUndoBegun(pack);
    }
    for (const std::string folder : {"", "b/", "\xC8\xCE\xCE\xF1/"}) {  // 任务
      for (const Left& l : left) {
        t.Write(folder + l.name, "new content");
#ifndef _WIN32
        if (l.mark && !testing::MarkAsTemporary(t.Path(folder + l.name), l.mark)) {
          GTEST_SKIP() << "no user extended attributes here";
        }
#endif
      }
    }
    CountingUndoLog log;
    EXPECT_EQ(UndoRun(run, log).restored, 3);
    EXPECT_EQ(Converted(), 0);
    for (const std::string folder : {"", "b/", "\xC8\xCE\xCE\xF1/"}) {
      for (const Left& l : left) {
        EXPECT_EQ(t.Exists(folder + l.name), c == Case::kEnded || !l.ours) << folder << l.name;
        if (t.Exists(folder + l.name)) t.Remove(folder + l.name);
      }
    }
  }
}

// Once the journal passes its size the oldest runs go first, but never the one being written,
// nor a folder's latest run or its latest run not undone; a pack that holds no run goes at once.
// The runs dropped that were not undone are returned.
TEST_F(Journal, TrimmedOldestFirstKeepingEachFoldersLatestRuns) {
  std::vector<TempTree> trees(2);
  for (TempTree& tree : trees) tree.Write("x.txt", "LoadVar\n");
  for (int i = 0; i < 3; ++i) Run(trees[0]);
  Run(trees[1]);
  const std::vector<JournalRun> runs = KeptRuns();  // newest first: b, a3, a2, a1
  ASSERT_EQ(runs.size(), 4u);
  auto size = [](const JournalRun& run) {
    return platform::JournalFile::Open(run.pack, false).size();
  };
  auto packs = [] {
    std::vector<std::string> kept;
    for (const JournalRun& run : KeptRuns()) kept.push_back(run.pack);
    return kept;
  };
  const std::string runless =
      IncludeTrailingPathDelimiter(platform::StateFolder()) + "00000099.journal";
  Put(runless, "");
  const std::uint64_t all = size(runs[0]) + size(runs[1]) + size(runs[2]) + size(runs[3]);
  EXPECT_TRUE(TrimJournal(all).empty());
  EXPECT_FALSE(platform::PathExists(runless));
  EXPECT_EQ(packs().size(), 4u);

  const std::vector<JournalRun> dropped = TrimJournal(all - 1);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].pack, runs[3].pack);
  EXPECT_EQ(dropped[0].root, JournalRoot(trees[0].root()));
  EXPECT_EQ(dropped[0].files, 1);
  EXPECT_EQ((packs()), (std::vector<std::string>{runs[0].pack, runs[1].pack, runs[2].pack}));

  // The latest run over the first folder undone: the one before it is the one an undo takes.
  CountingUndoLog log;
  UndoRun(*LastRunToUndo(trees[0].root()), log);
  EXPECT_TRUE(TrimJournal(0).empty());
  EXPECT_EQ((packs()), (std::vector<std::string>{runs[0].pack, runs[1].pack, runs[2].pack}));
  Run(trees[0]);
  const std::vector<JournalRun> later = TrimJournal(0);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].pack, runs[2].pack);
  ASSERT_EQ(packs().size(), 2u);
  EXPECT_EQ(packs()[1], runs[0].pack);
  {
    RunJournal writing(trees[1].root(), JournalRoot(trees[1].root()), kHardDisk.name, true);
    writing.Begin();
    TrimJournal(0);
    EXPECT_TRUE(platform::PathExists(writing.pack())) << "held by the run writing it";
  }
  EXPECT_EQ(packs().size(), 2u);
}

// A run whose journal is far past the limit stays the run an undo over its folder takes while
// runs over other folders come and go; the next run over its own folder drops it and says so.
TEST_F(Journal, ALargeRunOutlivesRunsOverOtherFolders) {
  class DroppedLog : public RunLog {
   public:
    void FileChanged(const std::string&, std::int64_t) override {}
    void UndoDropped(const JournalRun& run) override { dropped.push_back(run); }
    std::vector<JournalRun> dropped;
  };
  std::string big;
  while (big.size() < (std::size_t{64} << 10)) big += "LoadVar \xC8\xCE\r\n";
  t.Write("big.txt", big);
  RunOptions options;
  options.journal_limit = 4096;
  DroppedLog log;
  ConversionRun(t.root(), kHardDisk, log, options);
  const std::string large = Last().pack;
  ASSERT_GT(platform::JournalFile::Open(large, false).size(), options.journal_limit);
  for (int i = 0; i < 3; ++i) {
    TempTree other;
    other.Write("x.txt", "LoadVar\n");
    ConversionRun(other.root(), kHardDisk, log, options);
    ConversionRun(other.root(), kHardDisk, log, options);
    EXPECT_EQ(Last().pack, large);
  }
  EXPECT_EQ(log.dropped.size(), 3u) << "each other folder's first run, by its second";
  log.dropped.clear();
  ConversionRun(t.root(), kHardDisk, log, options);
  ASSERT_EQ(log.dropped.size(), 1u);
  EXPECT_EQ(log.dropped[0].pack, large);
  EXPECT_EQ(log.dropped[0].rule, "harddisk");
  EXPECT_EQ(log.dropped[0].root, JournalRoot(t.root()));
  EXPECT_EQ(log.dropped[0].files, 4);
  EXPECT_FALSE(platform::PathExists(large));
  EXPECT_NE(Last().pack, large);
}

#ifndef _WIN32
// A state folder that cannot be read is an error that names it, for history and undo alike,
// never a journal without runs: as a link to itself, and (as an ordinary user) with no access.
TEST_F(Journal, UnreadableStateFolderIsAnErrorNamingIt) {
  Run(t);
  const std::string folder = platform::StateFolder();
  const std::string kept = folder + ".kept";
  const struct {
    const char* reason;
    bool (*spoil)(const std::string& folder, const std::string& kept);
    void (*mend)(const std::string& folder, const std::string& kept);
  } cases[] = {
      {"Too many levels of symbolic links",
       [](const std::string& f, const std::string& k) {
         return ::rename(f.c_str(), k.c_str()) == 0 && ::symlink(f.c_str(), f.c_str()) == 0;
       },
       [](const std::string& f, const std::string& k) {
         ::unlink(f.c_str());
         ::rename(k.c_str(), f.c_str());
       }},
      {"Permission denied",
       [](const std::string& f, const std::string&) {
         return testing::PermissionsApply() && ::chmod(f.c_str(), 0) == 0;
       },
       [](const std::string& f, const std::string&) { ::chmod(f.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (!c.spoil(folder, kept)) {
      c.mend(folder, kept);
      continue;  // permission bits do not stop root
    }
    const std::string expected = "Cannot open folder \"" + folder + "\". " + c.reason;
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) KeptRuns();
        if (i == 1) LastRunToUndo(t.root());
        ADD_FAILURE() << "read as a journal without runs";
      } catch (const FileError& e) {
        // The undo meets the folder first at its turn's lock file, which it names.
        const std::string lock = "Cannot create file \"" + folder + "/locks/";
        const std::string what = e.what();
        if (i == 1 && what.rfind(lock, 0) == 0) {
          const std::string reason = c.reason;
          EXPECT_EQ(what.substr(what.size() - std::min(what.size(), reason.size())), reason)
              << what;
        } else {
          EXPECT_EQ(what, expected);
        }
      }
    }
    c.mend(folder, kept);
    EXPECT_EQ(KeptRuns().size(), 1u);
  }
}
#endif

// A listing of the state folder that fails, as it opens or later, is an error naming the folder
// with the cause the system gave the listing: never a journal with fewer runs, nor another cause.
TEST_F(Journal, AStateFolderListingThatFailsSaysWhy) {
  Run(t);
  const std::string folder = platform::StateFolder();
  const std::string listed = folder + platform::PathDelimiter();
  const struct {
    std::int64_t at;  // the folder's kList that fails: the first opens it, the others read on
    platform::Fault fault;
  } cases[] = {
      {1, platform::Fault::kAccessDenied},
      {2, platform::Fault::kIoError},
      {3, platform::Fault::kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kList " + std::to_string(c.at));
    testing::FaultyFileSystem files(
        {testing::Strike::kFail, c.at, platform::Call::kList, listed, c.fault});
    std::string error;
    {
      platform::UseFileSystem use(&files);
      try {
        KeptRuns();
        ADD_FAILURE() << "read as a journal without the failure";
      } catch (const FileError& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(files.struck(), testing::CallText(platform::Call::kList, listed));
    EXPECT_EQ(error, "Cannot open folder \"" + folder + "\". " + testing::ReasonOf(c.fault));
  }
  EXPECT_EQ(KeptRuns().size(), 1u);
}

// After a batch is committed only the files placed keep their records: those that end the pack
// are cut off, the pack as short as if they had never been written; the others are marked void.
TEST_F(Journal, RecordsOfFilesNotPlacedGo) {
  const std::vector<std::string> names = {"w.txt", "x.txt", "y.txt", "z.txt"};
  const std::string original(3000, 'o');
  struct Case {
    std::vector<std::size_t> placed;
    std::size_t cut;  // records cut off the end
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, 0}, {{}, 4}, {{0, 1}, 2}, {{1, 3}, 0}, {{0, 2}, 1}, {{3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.placed));
    std::string pack;
    std::uint64_t before = 0, record = 0;
    {
      RunJournal journal(t.root(), JournalRoot(t.root()), kHardDisk.name, true);
      journal.Begin();
      journal.Wrote("first");
      journal.Recorded(t.Path("first.txt"), original);
      journal.Sync();
      journal.Placed({0});
      pack = journal.pack();
      before = platform::JournalFile::Open(pack, false).size();
      for (const std::string& name : names) {
        journal.Wrote("new " + name);
        journal.Recorded(t.Path(name), original);
      }
      journal.Sync();
      record = (platform::JournalFile::Open(pack, false).size() - before) / names.size();
      journal.Placed(c.placed);
      const std::uint64_t voids = c.placed.empty() ? 0 : names.size() - c.placed.size() - c.cut;
      EXPECT_EQ(platform::JournalFile::Open(pack, false).size(),
                before + (names.size() - c.cut) * record + voids * kEndRecord);
    }
    std::vector<std::string> kept = {"first.txt"};
    for (std::size_t i : c.placed) kept.push_back(names[i]);
    const PackContents contents = Read(pack);
    std::vector<std::string> read;
    for (const FileRecord& r : contents.files) read.push_back(r.path);
    EXPECT_EQ(read, kept);
    EXPECT_TRUE(contents.finished);
    ASSERT_FALSE(KeptRuns().empty());
    EXPECT_EQ(KeptRuns()[0].files, static_cast<std::int64_t>(kept.size()));
    EXPECT_FALSE(KeptRuns()[0].damaged);
  }
}

#ifndef _WIN32

// A server appends to a 6 MB list file during a run, without pause or a few times only: the run
// reads the file again each time, and whether it places it in the end or stops at it, the
// journal holds one record for each file placed and no more than their originals; history
// counts them and undo restores each of them, none taken for changed.
TEST_F(Journal, FileAppendedToDuringTheRunKeepsOneRecord) {
  std::string list;
  while (list.size() < (std::size_t{6} << 20)) list += "ADDNAMELIST \xC9\xCC\xC8\xCB\r\n";
  const std::string small(20000, 'x');
  for (int appends : {-1, 3}) {  // -1: until the run has ended
    SCOPED_TRACE(appends);
    TempTree tree;
    std::set<std::string> originals;
    for (const char* name : {"a.txt", "m/b.txt", "z.ini"}) {
      tree.Write(name, "LoadVar x\r\n" + small + "\r\n");
    }
    tree.Write("m/list.txt", list);
    const std::string path = tree.Path("m/list.txt");
    const pid_t writer = fork();
    if (writer == 0) {
      for (int i = 0; appends < 0 || i < appends; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const char line[] = "ADDNAMELIST more\r\n";
        if (fd < 0 || ::write(fd, line, sizeof line - 1) != sizeof line - 1) _exit(1);
        ::close(fd);
        ::usleep(appends < 0 ? 500 : 20000);
      }
      _exit(0);
    }
    ASSERT_GT(writer, 0);
    class ReportLog : public RunLog {
     public:
      std::set<std::string> placed;
      void FileChanged(const std::string& path, std::int64_t) override { placed.insert(path); }
    } log;
    try {
      ConversionRun(tree.root(), kHardDisk, log);
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("kept changing"), std::string::npos) << e.what();
    }
    if (appends < 0) ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    const std::vector<JournalRun> runs = KeptRuns(JournalRoot(tree.root()));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].files, static_cast<std::int64_t>(log.placed.size()));
    const PackContents contents = Read(runs[0].pack);
    std::uint64_t placed_bytes = 0;
    for (const FileRecord& r : contents.files) placed_bytes += r.original_size;
    const std::uint64_t size = platform::JournalFile::Open(runs[0].pack, false).size();
    EXPECT_LE(size, placed_bytes + placed_bytes / 50 + 4096)
        << "originals placed: " << placed_bytes;
    const std::string after_run = tree.Read("m/list.txt");
    // The list, once placed, holds the lines the writer went on appending: changed since the
    // run, it is left as it is. Any other file left is a failure.
    class UndoLeavingTheList : public UndoLog {
     public:
      explicit UndoLeavingTheList(const std::string& list) : list_(list) {}
      std::set<std::string> left;
      void FileRestored(const std::string&) override {}
      void FileLeft(const std::string& path, LeftReason why, const std::string&) override {
        EXPECT_EQ(path, list_);
        EXPECT_EQ(why, LeftReason::kChanged);
        left.insert(path);
      }

     private:
      std::string list_;
    } undo(path);
    const UndoResult result = UndoRun(runs[0], undo);
    EXPECT_EQ(result.restored + static_cast<std::int64_t>(undo.left.size()),
              static_cast<std::int64_t>(log.placed.size()));
    if (appends >= 0) {
      EXPECT_TRUE(undo.left.empty());
    }
    for (const char* name : {"a.txt", "m/b.txt", "z.ini"}) {
      EXPECT_EQ(tree.Read(name), "LoadVar x\r\n" + small + "\r\n") << name;
    }
    const std::string restored = tree.Read("m/list.txt");
    if (undo.left.empty()) {
      EXPECT_EQ(restored.substr(0, list.size()), list);
    }
    if (log.placed.count(path) == 0) {
      EXPECT_EQ(restored, after_run) << "never placed, untouched";
    }
  }
}

#endif

// A pack in the first format, as earlier versions wrote it: no seal, S records, and a record for
// every time a file was read, also those never placed.
class FirstFormatPack {
 public:
  FirstFormatPack(const std::string& rule, const std::string& root) {
    bytes_ = "SFJOURN1";
    Record('H', static_cast<std::uint8_t>(rule.size()), static_cast<std::uint32_t>(root.size()),
           1700000000, rule + root);
  }
  void File(const std::string& path, const std::string& original, const std::string& written) {
    std::string body = path + original;
    Le(body, written.size(), 8);
    const Sha256Digest digest = Sha256Of(written);
    body.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    Record('F', 0, static_cast<std::uint32_t>(path.size()), original.size(), body);
  }
  void Synced() { Record('S', 0, 0, bytes_.size(), ""); }
  void Ended() { Record('E', 0, 0, 1700000001, ""); }
  const std::string& bytes() const { return bytes_; }

 private:
  static void Le(std::string& out, std::uint64_t value, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  }
  void Record(char type, std::uint8_t small, std::uint32_t a, std::uint64_t b,
              const std::string& body) {
    std::string record{type, static_cast<char>(small), 0, 0};
    Le(record, a, 4);
    Le(record, b, 8);
    record += body;
    Le(record, Crc32c(record), 4);
    bytes_ += record;
  }
  std::string bytes_;
};

// Packs earlier versions wrote are still listed and undone; of a file they recorded again after
// another program changed it, only the last record, the one placed, counts.
TEST_F(Journal, FirstFormatPacksAreRead) {
  for (const char* name : kNames) t.Write(name, kConverted);
  FirstFormatPack pack("harddisk", JournalRoot(t.root()));
  pack.File("a.txt", kOriginal, kConverted);
  for (int retake = 0; retake < 3; ++retake) {
    pack.File("b/b.txt", "LoadVar x\r\nLoadVar y\r\n",
              "LoadVar x HardDisk\r\nLoadVar y HardDisk\r\n");
  }
  pack.Synced();
  pack.File("b/b.txt", kOriginal, kConverted);
  pack.Synced();
  pack.File("c.ini", kOriginal, kConverted);
  pack.Synced();
  pack.Ended();
  state.tree().Write("scriptfix/00000001.journal", pack.bytes());
  std::vector<JournalRun> runs = KeptRuns(JournalRoot(t.root()));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].files, 3);
  EXPECT_EQ(runs[0].rule, "harddisk");
  EXPECT_EQ(runs[0].time, 1700000000);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_FALSE(runs[0].damaged);
  CountingUndoLog log;  // fails on a file left
  const UndoResult result = UndoRun(runs[0], log);
  EXPECT_EQ(result.restored, 3);
  EXPECT_EQ(Converted(), 0);
  EXPECT_FALSE(LastRunToUndo(t.root()));
  // A flipped byte before a sync point is damage in this format too.
  std::string damaged = pack.bytes();
  damaged[40] ^= 0x01;
  state.tree().Write("scriptfix/00000001.journal", damaged);
  platform::JournalFile file =
      platform::JournalFile::Open(state.tree().Path("scriptfix/00000001.journal"), false);
  EXPECT_THROW(ReadPack(file), FileError);
}

// The file type under the journal: made once, held while written, read at any offset.
TEST_F(Journal, JournalFileIsHeldWhileWritten) {
  const std::string path = state.tree().Path("deeper/still/pack.journal");
  std::optional<platform::JournalFile> file = platform::JournalFile::CreateNew(path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(platform::JournalFile::CreateNew(path)) << "it exists";
  file->Append("0123456789");
  file->Append("abc");
  file->Sync();
  EXPECT_EQ(file->size(), 13u);
  char buf[8] = {};
  EXPECT_EQ(file->ReadAt(9, buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "9abc");
  EXPECT_EQ(file->ReadAt(13, buf, sizeof buf), 0u);
  EXPECT_THROW(platform::JournalFile::Open(path, true), FileError);
  EXPECT_FALSE(platform::JournalFile::RemoveUnlessHeld(path));
  EXPECT_EQ(platform::JournalFile::Open(path, false).size(), 13u) << "readers may look";
  file->Truncate(4);
  file->Append("!");
  file.reset();
  EXPECT_EQ(state.tree().Read("deeper/still/pack.journal"), "0123!");
  EXPECT_TRUE(platform::JournalFile::RemoveUnlessHeld(path));
  EXPECT_FALSE(platform::PathExists(path));
}

}  // namespace
}  // namespace scriptfix
