#include "conversion/run.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "conversion/journal_store.h"
#include "conversion/undo.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

namespace scriptfix {
namespace {

using namespace std::string_literals;

// Whoever runs these tests, the runs they make keep their journal in a scratch folder.
::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateStateEnvironment);

using testing::TempTree;

struct Report {
  std::string path;
  std::int64_t count;
  bool operator==(const Report&) const = default;
};

class RecordingLog : public RunLog {
 public:
  void FileChanged(const std::string& path, std::int64_t count) override {
    reports.push_back({path, count});
  }
  std::vector<Report> reports;
};

std::vector<Report> RunOver(const std::string& root, Rule rule, RunOptions options = {}) {
  RecordingLog log;
  ConversionRun(root, rule, log, options);
  return log.reports;
}

std::vector<Report> Sorted(std::vector<Report> v) {
  std::sort(v.begin(), v.end(), [](const Report& a, const Report& b) { return a.path < b.path; });
  return v;
}

TEST(ConversionRun, OnlyTxtAndIniFilesInAnyCase) {
  TempTree t;
  for (const char* name : {"A.TXT", "b.Ini", "c.txt", "d.txt.bak", "e.tx", "f.txt/inner.dat"}) {
    t.Write(name, "QuestDiary\n");
  }
  EXPECT_EQ(Sorted(RunOver(t.root(), kQuestDiary)),
            Sorted({{t.Path("A.TXT"), 1}, {t.Path("b.Ini"), 1}, {t.Path("c.txt"), 1}}));
  EXPECT_EQ(t.Read("c.txt"), "..\\QuestDiary\r\n");
  EXPECT_EQ(t.Read("d.txt.bak"), "QuestDiary\n");
  EXPECT_EQ(t.Read("e.tx"), "QuestDiary\n");
  EXPECT_EQ(t.Read("f.txt/inner.dat"), "QuestDiary\n");
}

TEST(ConversionRun, ChangedFilesGetCrLfThroughoutUnchangedFilesKeepTheirBytes) {
  TempTree t;
  struct Case {
    const char* name;
    std::string before, after;
    std::int64_t count;
  } cases[] = {
      {"lf.txt", "a\n.\\QuestDiary\\x\nb\n", "a\r\n..\\QuestDiary\\x\r\nb\r\n", 1},
      {"cr.txt", "QuestDiary\rQuestDiary QuestDiary\r",
       "..\\QuestDiary\r\n..\\QuestDiary QuestDiary\r\n", 2},
      {"nofinal.txt", "a\r\nb QuestDiary", "a\r\nb ..\\QuestDiary\r\n", 1},
      {"lfcr.txt", "QuestDiary\n\rz", "..\\QuestDiary\r\n\r\nz\r\n", 1},
      // "nul.txt" would name the NUL device on Windows.
      {"zero.txt", "a\0b\nQuestDiary\0tail"s, "a\0b\r\n..\\QuestDiary\0tail\r\n"s, 1},
      {"same-lf.txt", "a\nb", "a\nb", 0},
      {"same-cr.txt", "..\\QuestDiary\rx", "..\\QuestDiary\rx", 0},
      {"same-zero.txt", "x\0QuestDiarz\n"s, "x\0QuestDiarz\n"s, 0},
      {"empty.txt", "", "", 0},
  };
  for (const Case& c : cases) t.Write(c.name, c.before);
  std::vector<Report> expected;
  for (const Case& c : cases) {
    if (c.count) expected.push_back({t.Path(c.name), c.count});
  }
  EXPECT_EQ(Sorted(RunOver(t.root(), kQuestDiary)), Sorted(expected));
  for (const Case& c : cases) EXPECT_EQ(t.Read(c.name), c.after) << c.name;
}

TEST(ConversionRun, ReportsInListOrder) {
  TempTree t;
  t.Write("1.txt", "QuestDiary");
  t.Write("sub/2.txt", "QuestDiary");
  t.Write("sub/deeper/3.ini", "QuestDiary\nQuestDiary");
  EXPECT_EQ(RunOver(t.root(), kQuestDiary),
            (std::vector<Report>{
                {t.Path("1.txt"), 1}, {t.Path("sub/2.txt"), 1}, {t.Path("sub/deeper/3.ini"), 2}}));
}

// A run lets go of every file it opened by the time it returns, the replaced originals among
// them (a window runs again and again in one process), over several batches.
TEST(ConversionRun, LeavesNoFileOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "counted in /proc/self/fd, which Wine's own files share";
#endif
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd here";
  auto open_files = [] {
    std::vector<std::string> targets;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      targets.push_back(std::filesystem::read_symlink(e.path(), ec).string());
    }
    std::sort(targets.begin(), targets.end());
    return targets;
  };
  TempTree t;
  char name[32];
  for (int i = 0; i < 700; ++i) {
    std::snprintf(name, sizeof name, "d%d/%03d.txt", i % 7, i);
    t.Write(name, "QuestDiary\n");
  }
  const std::vector<std::string> before = open_files();
  EXPECT_EQ(RunOver(t.root(), kQuestDiary).size(), 700u);
  EXPECT_EQ(open_files(), before);
  EXPECT_EQ(t.Read("d3/003.txt"), "..\\QuestDiary\r\n");
}

// Holding the replaced originals open must not take the open files a batch's new files need:
// a run under a limit well below the usual one still rewrites every file.
TEST(ConversionRun, RewritesAFullBatchUnderALowOpenFileLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "a POSIX limit";
#else
  TempTree t;
  char name[32];
  for (int i = 0; i < 600; ++i) {
    std::snprintf(name, sizeof name, "d%d/%03d.txt", i % 5, i);
    t.Write(name, "QuestDiary\n");
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 400);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::size_t reports = 0;
  try {
    reports = RunOver(t.root(), kQuestDiary).size();
  } catch (const FileError& e) {
    ADD_FAILURE() << e.what();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(reports, 600u);
  EXPECT_EQ(t.Read("d4/599.txt"), "..\\QuestDiary\r\n");
#endif
}

TEST(ConversionRun, SecondRunOfEachRule) {
  TempTree t;
  t.Write("q.txt", "#CALL [.\\QuestDiary\\a.txt]\nLoadVar x\n");
  const std::vector<Report> once = {{t.Path("q.txt"), 1}};
  EXPECT_EQ(RunOver(t.root(), kQuestDiary), once);
  EXPECT_TRUE(RunOver(t.root(), kQuestDiary).empty()) << "nothing left to make relative";
  EXPECT_EQ(RunOver(t.root(), kHardDisk), once);
  EXPECT_EQ(RunOver(t.root(), kHardDisk), once) << "the marker is appended again";
  EXPECT_EQ(t.Read("q.txt"), "#CALL [..\\QuestDiary\\a.txt]\r\nLoadVar x HardDisk HardDisk\r\n");
}

TEST(ConversionRun, DryRunReportsTheSameAndWritesNothing) {
  TempTree t;
  t.Write("a.txt", "LoadVar\nReadLine\n");
  t.Write("b.ini", "nothing\n");
  const std::vector<Report> dry = RunOver(t.root(), kHardDisk, {.dry_run = true});
  EXPECT_EQ(dry, (std::vector<Report>{{t.Path("a.txt"), 2}}));
  EXPECT_EQ(t.Read("a.txt"), "LoadVar\nReadLine\n");
  EXPECT_EQ(RunOver(t.root(), kHardDisk), dry);
}

// A file reached again through links is read by a real run as its earlier rewrite left it; the
// dry run must say the same, for the rule that then finds nothing left and for the one that
// changes the file again.
TEST(ConversionRun, DryRunCountsAFileReachedAgainThroughLinksAsTheRealRunDoes) {
  struct Case {
    const char* rule_name;
    Rule rule;
    std::size_t reports;  // the first visit, whichever name it is by, and those that change again
    const char* after;
  } cases[] = {
      {"quest", kQuestDiary, 1, "..\\QuestDiary LoadVar\r\n"},
      {"harddisk", kHardDisk, 3, "QuestDiary LoadVar HardDisk HardDisk HardDisk\r\n"},
  };
  for (const Case& c : cases) {
    TempTree t;
    t.Write("a.txt", "QuestDiary LoadVar\n");
    t.Mkdir("sub");
    // Links in the same folder, listed after their target or not as the file system likes; one
    // in a subfolder, which is listed after every file of the root.
    if (!t.Symlink("a.txt", "b.txt") || !t.Symlink("../a.txt", "sub/c.txt")) {
      GTEST_SKIP() << "no links here";
    }
    const std::vector<Report> dry = RunOver(t.root(), c.rule, {.dry_run = true});
    EXPECT_EQ(t.Read("a.txt"), "QuestDiary LoadVar\n") << c.rule_name;
    const std::vector<Report> real = RunOver(t.root(), c.rule);
    EXPECT_EQ(dry, real) << c.rule_name;
    EXPECT_EQ(real.size(), c.reports) << c.rule_name;
    EXPECT_EQ(t.Read("a.txt"), c.after) << c.rule_name;
  }
}

// Runs count the files of a long list on two threads, ahead of taking up the changed ones in
// order. Across the window, the dry run must report and stop as the real run does,
// and a file reached again through a link must come out as a one-thread run leaves it: for
// QuestDiary the second visit finds nothing left to change, for HardDisk it changes again.
TEST(ConversionRun, DryAndRealRunOverALongListAgreeAcrossParts) {
  const char* const contents[] = {"QuestDiary LoadVar\n", "nothing\n",
                                  "QuestDiary\nLoadVar ReadLine\n"};
  // What the real run leaves: a file reached twice changes once under QuestDiary, twice under
  // HardDisk.
  const struct {
    const char* name;
    Rule rule;
    const char *once, *twice;
  } rules[] = {{"quest", kQuestDiary, "..\\QuestDiary LoadVar\r\n", "..\\QuestDiary LoadVar\r\n"},
               {"harddisk", kHardDisk, "QuestDiary LoadVar HardDisk\r\n",
                "QuestDiary LoadVar HardDisk HardDisk\r\n"}};
  for (const auto& r : rules) {
    for (bool with_error : {false, true}) {
      if (with_error && !testing::PermissionsApply()) continue;
      TempTree t;
      char name[32];
      for (int i = 0; i < 2100; ++i) {
        std::snprintf(name, sizeof name, "f/%04d.txt", i);
        t.Write(name, contents[i % 3]);
      }
      // Files too large for the second counting thread's buffer, left to this one: one that
      // changes (and is reached again through a link), one that does not.
      std::string large;
      for (int i = 0; i < 40000; ++i) large += "nothing\n";
      t.Write("f/0100.txt", large + contents[0]);
      t.Write("f/0101.txt", large);
      // Links listed before and after their targets, which fall in other parts.
      t.Mkdir("a");
      t.Mkdir("z");
      const bool links =
          t.Symlink("../f/2090.txt", "a/early.txt") && t.Symlink("../f/0006.txt", "z/late.txt") &&
          t.Symlink("../f/1203.txt", "z/late2.txt") && t.Symlink("../f/0100.txt", "z/late3.txt");
      if (with_error && !t.SetMode("f/1500.txt", 0200)) continue;  // no unreadable file here
      auto run = [&](bool dry) {
        RecordingLog log;
        try {
          ConversionRun(t.root(), r.rule, log, {.dry_run = dry});
          EXPECT_FALSE(with_error) << "no error";
        } catch (const FileError& e) {
          EXPECT_TRUE(with_error) << e.what();
          EXPECT_EQ(std::string(e.what()).rfind("Cannot open file", 0), 0u) << e.what();
        }
        return log.reports;
      };
      const std::vector<Report> dry = run(true);
      const std::vector<Report> real = run(false);
      EXPECT_EQ(dry, real) << r.name << ", links: " << links << ", error: " << with_error;
      EXPECT_GE(dry.size(), with_error ? 1u : 1400u) << r.name;
      if (with_error || !links) continue;
      EXPECT_EQ(t.Read("f/0000.txt"), r.once) << r.name;
      EXPECT_EQ(t.Read("f/0006.txt"), r.twice) << r.name;
      EXPECT_EQ(t.Read("f/1203.txt"), r.twice) << r.name;
      EXPECT_EQ(t.Read("f/0001.txt"), "nothing\n") << r.name;
      std::string large_after;
      for (int i = 0; i < 40000; ++i) large_after += "nothing\r\n";
      EXPECT_TRUE(t.Read("f/0100.txt") == large_after + r.twice) << r.name;
      EXPECT_TRUE(t.Read("f/0101.txt") == large) << r.name;
    }
  }
}

// A hard link keeps the old content when the file is replaced under its other name, so the real
// run rewrites both names; the dry run must not take the second for already rewritten.
TEST(ConversionRun, DryRunCountsHardLinksAsTheRealRunDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "hard links are made on POSIX here";
#else
  TempTree t;
  t.Write("a.txt", "QuestDiary\n");
  ASSERT_EQ(link(t.Path("a.txt").c_str(), t.Path("b.txt").c_str()), 0);
  const std::vector<Report> dry = Sorted(RunOver(t.root(), kQuestDiary, {.dry_run = true}));
  const std::vector<Report> real = Sorted(RunOver(t.root(), kQuestDiary));
  EXPECT_EQ(real, (std::vector<Report>{{t.Path("a.txt"), 1}, {t.Path("b.txt"), 1}}));
  EXPECT_EQ(dry, real);
#endif
}

TEST(ConversionRun, ShowsEveryChangedLineBeforeTheFileReport) {
  struct LinesLog : RunLog {
    bool WantsLines() const override { return true; }
    void LineChanged(std::int64_t n, std::string_view before, const Insertion& c) override {
      events.push_back(std::to_string(n) + ":" + std::string(before) + ">" +
                       Replacement(before, c));
    }
    void FileChanged(const std::string&, std::int64_t count) override {
      events.push_back("file " + std::to_string(count));
    }
    std::vector<std::string> events;
  };
  TempTree t;
  t.Write("a.txt", "x\nQuestDiary\ny\n.\\QuestDiary");
  for (bool dry : {true, false}) {
    LinesLog log;
    ConversionRun(t.root(), kQuestDiary, log, {.dry_run = dry});
    EXPECT_EQ(log.events, (std::vector<std::string>{"2:QuestDiary>..\\QuestDiary",
                                                    "4:.\\QuestDiary>..\\QuestDiary", "file 2"}));
  }
}

// A tree of GBK content, CRLF and LF files, both separators in its lines and (where names are
// bytes) a Chinese folder name; two of its five script files are chosen.
struct ChosenTree {
  ChosenTree() {
    t.Write("a.txt", "LoadVar .\\QuestDiary\\a.txt\r\n");
    t.Write(sub + "/b.ini", "\xC7\xA9\xB5\xBD SaveVar ./QuestDiary/b\n");
    t.Write(sub + "/c.txt", "ReadRandomLine\n");
    t.Write("d/e.txt", "CHECKNAMELIST\r\n");
    t.Write("f.dat", "LoadVar\n");
  }
  std::vector<std::string> Unchosen() const { return {"a.txt", "d/e.txt", "f.dat"}; }
  TempTree t;
#ifdef _WIN32
  const std::string sub = "sub";
#else
  const std::string sub = "\xE6\x96\xB0\xE6\x89\x8B";  // 新手, as Linux names are bytes
#endif
};

// The chosen files are taken in the scan's order, once each, whatever order and form they are
// named in; the others are never read for writing, and the journal, the undo and the dry run
// know only the chosen ones.
TEST(ConversionRun, TakesOnlyTheChosenFilesInTheScansOrder) {
  testing::PrivateStateFolder state;
  ChosenTree c;
  const TempTree& t = c.t;
  std::vector<std::string> scan;
  for (const Report& r : RunOver(t.root(), kHardDisk, {.dry_run = true})) scan.push_back(r.path);
  const std::vector<std::string> chosen = {t.Path(c.sub + "/c.txt"),
                                           t.root() + "/./" + c.sub + "/../" + c.sub + "/b.ini",
                                           t.Path(c.sub + "/c.txt")};
  std::vector<Report> expected;
  for (const std::string& path : scan) {
    if (path == t.Path(c.sub + "/b.ini") || path == t.Path(c.sub + "/c.txt"))
      expected.push_back({path, 1});
  }
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> before;
  for (const std::string& rel : c.Unchosen()) before.push_back(t.Read(rel));

  EXPECT_EQ(RunOver(t.root(), kHardDisk, {.dry_run = true, .only = chosen}), expected);
  EXPECT_TRUE(KeptRuns().empty());
  EXPECT_EQ(RunOver(t.root(), kHardDisk, {.only = chosen}), expected);
  EXPECT_EQ(t.Read(c.sub + "/b.ini"), "\xC7\xA9\xB5\xBD SaveVar ./QuestDiary/b HardDisk\r\n");
  EXPECT_EQ(t.Read(c.sub + "/c.txt"), "ReadRandomLine HardDisk\r\n");
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(t.Read(c.Unchosen()[i]), before[i]) << c.Unchosen()[i];
  }
  ASSERT_EQ(KeptRuns().size(), 1u);
  EXPECT_EQ(KeptRuns()[0].files, 2);

  struct Restored : UndoLog {
    void FileRestored(const std::string& path) override { paths.push_back(path); }
    void FileLeft(const std::string&, LeftReason, const std::string&) override { ADD_FAILURE(); }
    std::vector<std::string> paths;
  } restored;
  const std::optional<JournalRun> run = LastRunToUndo(t.root());
  ASSERT_TRUE(run);
  UndoRun(*run, restored);
  EXPECT_EQ(restored.paths.size(), 2u);
  EXPECT_EQ(t.Read(c.sub + "/c.txt"), "ReadRandomLine\n");
  EXPECT_EQ(t.Read("a.txt"), before[0]);
}

// A file chosen from a preview and changed before the run is converted as the run finds it.
TEST(ConversionRun, AChosenFileIsReadAsItIsAtTheRun) {
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  const std::vector<std::string> chosen = {t.Path("a.txt")};
  EXPECT_EQ(RunOver(t.root(), kHardDisk, {.dry_run = true, .only = chosen}),
            (std::vector<Report>{{t.Path("a.txt"), 1}}));
  t.Write("a.txt", "LoadVar\nSaveVar\n");
  EXPECT_EQ(RunOver(t.root(), kHardDisk, {.only = chosen}),
            (std::vector<Report>{{t.Path("a.txt"), 2}}));
  EXPECT_EQ(t.Read("a.txt"), "LoadVar HardDisk\r\nSaveVar HardDisk\r\n");
}

// A chosen path the scan does not list as a script file stops the run, dry or real, before any
// file is read or written and before a journal is made, naming the path.
TEST(ConversionRun, AChosenFileTheScanDoesNotListStopsTheRunUntouched) {
  testing::PrivateStateFolder state;
  ChosenTree c;
  const TempTree& t = c.t;
  TempTree other;
  other.Write("x.txt", "LoadVar\n");
  t.Mkdir("hidden");
  t.Write("hidden/h.txt", "LoadVar\n");
  struct Case {
    std::string path;
    const char* says;
  };
  std::vector<Case> cases = {
      {other.Path("x.txt"), "is not inside"},
      {t.root() + "/../" + "outside.txt", "is not inside"},
      {t.root(), "is not inside"},
      {t.Path("f.dat"), "is not one of the .txt and .ini files under"},
      {t.Path("missing.txt"), "is not one of the .txt and .ini files under"},
      {t.Path("d"), "is not one of the .txt and .ini files under"},
  };
  // The scan does not enter a hidden folder (a Windows attribute).
  if (t.SetHidden("hidden")) {
    cases.push_back({t.Path("hidden/h.txt"), "is not one of the .txt and .ini files under"});
  }
  std::vector<std::string> before;
  for (const std::string& rel : c.Unchosen()) before.push_back(t.Read(rel));
  for (const auto& bad : cases) {
    for (bool dry_run : {true, false}) {
      RecordingLog log;
      try {
        ConversionRun(t.root(), kHardDisk, log,
                      {.dry_run = dry_run, .only = {{t.Path("a.txt"), bad.path}}});
        ADD_FAILURE() << bad.path << " was taken";
      } catch (const NotAScriptFileOfRun& e) {
        EXPECT_EQ(std::string(e.what()),
                  "\"" + bad.path + "\" " + bad.says + " \"" + t.root() + "\"");
      }
      EXPECT_TRUE(log.reports.empty()) << bad.path;
    }
  }
  EXPECT_EQ(t.Read("a.txt"), before[0]);
  EXPECT_EQ(other.Read("x.txt"), "LoadVar\n");
  EXPECT_TRUE(KeptRuns().empty());
}

// A stop asked while the folder is listed ends the run, dry or real, as a stop between files
// does, and before any file is read: nothing reported or written, no journal, and the folder's
// turn let go, so the next run over it goes through.
TEST(ConversionRun, AStopWhileTheFolderIsListedEndsTheRunBeforeAnyFileIsRead) {
  testing::PrivateStateFolder state;
  TempTree t;
  const int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    t.Write("data/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt",
            ".\\QuestDiary\\a.txt\n");
  }
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
  };
  struct StopWhileListing : Progress {
    std::size_t listed = 0;
    int between = 0;
    void Listing(std::size_t found) override {
      listed = found;
      if (found >= 7) throw Stop();
    }
    void BetweenFiles() override { ++between; }
  };
  for (bool dry_run : {true, false}) {
    StopWhileListing stop;
    RecordingLog log;
    EXPECT_THROW(ConversionRun(t.root(), kQuestDiary, log, {.dry_run = dry_run, .progress = &stop}),
                 Stop);
    EXPECT_EQ(stop.listed, 7u) << dry_run;
    EXPECT_EQ(stop.between, 0) << "a file was taken up; dry run: " << dry_run;
    EXPECT_TRUE(log.reports.empty()) << dry_run;
  }
  EXPECT_EQ(t.Read("data/0/0.txt"), ".\\QuestDiary\\a.txt\n");
  EXPECT_TRUE(KeptRuns().empty());
  EXPECT_EQ(RunOver(t.root(), kQuestDiary).size(), std::size_t{kFiles});
}

TEST(ConversionRun, EmptyOrMissingRootDoesNothing) {
  EXPECT_TRUE(RunOver("", kQuestDiary).empty());
  TempTree t;
  EXPECT_TRUE(RunOver(t.Path("missing"), kQuestDiary).empty());
}

TEST(ConversionRun, NonAsciiFileNames) {
  TempTree t;
  // Code page 936 bytes for 任务.txt; on Linux also its UTF-8 form.
  std::vector<std::string> names = {"\xC8\xCE\xCE\xF1.txt"};
#ifdef _WIN32
  if (!platform::ContentLeadBytes().IsLead('\xC8') ||
      !platform::ContentLeadBytes().IsLead('\xCE')) {
    GTEST_SKIP() << "GBK names need code page 936";
  }
#else
  names.push_back("\xE4\xBB\xBB\xE5\x8A\xA1.txt");
#endif
  for (const std::string& n : names) t.Write(n, "QuestDiary");
  std::vector<Report> expected;
  for (const std::string& n : names) expected.push_back({t.Path(n), 1});
  EXPECT_EQ(Sorted(RunOver(t.root(), kQuestDiary)), Sorted(expected));
  for (const std::string& n : names) EXPECT_EQ(t.Read(n), "..\\QuestDiary\r\n") << n;
}

TEST(ConversionRun, FileLinkInsideIsRewrittenAtItsTarget) {
  TempTree t;
  t.Write("data/real.dat", "QuestDiary\n");
  if (!t.Symlink(t.Path("data/real.dat"), "link.txt")) GTEST_SKIP() << "no links here";
  EXPECT_EQ(RunOver(t.root(), kQuestDiary), (std::vector<Report>{{t.Path("link.txt"), 1}}));
  EXPECT_EQ(t.Read("data/real.dat"), "..\\QuestDiary\r\n");
  ASSERT_TRUE(t.Symlink(t.Path("data/real.dat"), "probe")) << "the link was replaced by a file";
}

// Stops at the first file that cannot be read or rewritten: earlier files stay rewritten and
// reported, the failing file is untouched and unreported, later files are untouched.
struct StopCase {
  const char* name;
  bool (*spoil)(const TempTree&);  // false when the system cannot make the fault
  const char* message_start;
  bool root_too = false;  // the fault stops root as well
};

class ConversionRunStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConversionRunStops, AtTheFirstFileError) {
  const StopCase& c = GetParam();
  if (!c.root_too && !testing::PermissionsApply())
    GTEST_SKIP() << "permission bits do not stop root";
  TempTree t;
  t.Write("1.txt", "QuestDiary\n");
  t.Write("2/bad.txt", "QuestDiary\n");
  t.Write("2/3/later.txt", "QuestDiary\n");
  if (!c.spoil(t)) GTEST_SKIP() << "this fault cannot be made here";
  RecordingLog log;
  try {
    ConversionRun(t.root(), kQuestDiary, log);
    FAIL() << "no error";
  } catch (const FileError& e) {
    const std::string expected = std::string(c.message_start) + " \"" +
                                 platform::ExpandFileName(t.Path("2/bad.txt")) + "\". ";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    EXPECT_GT(std::string(e.what()).size(), expected.size()) << "with the system's reason";
    const char last = std::string(e.what()).back();
    EXPECT_TRUE(last != '.' && last != ' ' && last != '\n') << e.what();
  }
  t.SetReadOnly("2/bad.txt", false);
  t.SetMode("2/bad.txt", 0644);
  t.SetMode("2", 0755);
  EXPECT_EQ(log.reports, (std::vector<Report>{{t.Path("1.txt"), 1}}));
  EXPECT_EQ(t.Read("1.txt"), "..\\QuestDiary\r\n");
  EXPECT_EQ(t.Read("2/bad.txt"), "QuestDiary\n");
  EXPECT_EQ(t.Read("2/3/later.txt"), "QuestDiary\n");
  EXPECT_EQ(t.Entries("2"), "3 bad.txt") << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConversionRunStops,
    ::testing::Values(
        StopCase{
            "ReadOnlyFile", [](const TempTree& t) { return t.SetReadOnly("2/bad.txt", true); },
            "Cannot create file",
            true  // read-only for root too: no write bit for anyone, or Windows' attribute
        },
        StopCase{"UnreadableFile", [](const TempTree& t) { return t.SetMode("2/bad.txt", 0200); },
                 "Cannot open file"},
        StopCase{"FolderWithoutWriteRight", [](const TempTree& t) { return t.SetMode("2", 0555); },
                 "Cannot create file"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(ConversionRun, KeepsPermissionBits) {
  TempTree t;
  t.Write("a.txt", "QuestDiary");
#ifdef _WIN32
  GTEST_SKIP() << "attributes are covered by the Windows platform tests";
#else
  ASSERT_TRUE(t.SetMode("a.txt", 0640));
  RunOver(t.root(), kQuestDiary);
  EXPECT_EQ(t.Mode("a.txt"), 0640u);
#endif
}

TEST(ConversionRun, ReportLineAndErrorBoxText) {
  EXPECT_EQ(ReportLine("C:\\d\\a.txt", 12), "C:\\d\\a.txt   12\xB4\xA6\xD0\xDE\xB8\xC4");
  EXPECT_EQ(ReportLine("a", 0, "!"), "a   0!");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Stream write error", "Stream write error."},
      {"ends with dot.", "ends with dot."},
      {"ends with dash -", "ends with dash -"},  // '-' sorts before '.'
      {"0", "0."},
      {"", ""},
      {"\xBE\xDC\xBE\xF8", "\xBE\xDC\xBE\xF8."},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace scriptfix
