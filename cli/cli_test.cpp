#include "cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "conversion/undo.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/state_files.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

namespace scriptfix {
namespace {

using testing::TempTree;

// Whoever runs these tests, the runs they make keep their journal in a scratch folder.
::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateStateEnvironment);

struct Result {
  int status;
  std::string out, err;
};

// out_fails: standard output takes nothing (a closed pipe, a full disk).
Result Cli(std::vector<std::string> args, bool out_fails = false) {
  Result r;
  r.status = RunCli(args, [&](platform::Stream s, std::string_view text) {
    if (s == platform::Stream::kOut && out_fails) return false;
    (s == platform::Stream::kOut ? r.out : r.err).append(text);
    return true;
  });
  return r;
}

const std::string kSuffix = platform::FromUtf8("处修改");

TEST(Cli, PrintsExactlyTheReportLines) {
  TempTree t;
  t.Write("a.txt", "LoadVar\nx\nSaveVar\n");
  t.Write("s/b.ini", "ReadLine");
  t.Write("s/c.txt", "nothing");
  Result r = Cli({"harddisk", t.root()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string a = t.Path("a.txt") + "   2" + kSuffix + "\n";
  const std::string b = t.Path("s/b.ini") + "   1" + kSuffix + "\n";
  EXPECT_EQ(r.out, a + b);
  EXPECT_EQ(t.Read("s/b.ini"), "ReadLine HardDisk\r\n");
}

// Every report line names one file: a name holding a line break, a double quote or (on POSIX,
// where it is no delimiter) a backslash is quoted with C escapes, as git quotes such names.
TEST(Cli, ReportNamesEachFileUnambiguously) {
  if (platform::PathDelimiter() == '\\') GTEST_SKIP() << "Windows names hold none of these";
  const struct {
    std::string name, shown;  // shown: after the folder's path and '/'
  } cases[] = {
      {"a\nb.txt", "a\\nb.txt"},   {"a\\nb.txt", "a\\\\nb.txt"}, {"q\"x.txt", "q\\\"x.txt"},
      {"t\tab.txt", "t\\tab.txt"}, {"\xC8\xCE.txt", ""},  // a plain name stays as it is
  };
  for (const auto& c : cases) {
    TempTree t;
    t.Write(c.name, "LoadVar\n");
    const std::string shown =
        c.shown.empty() ? t.Path(c.name) : "\"" + t.root() + "/" + c.shown + "\"";
    EXPECT_EQ(Cli({"--dry-run", "harddisk", t.root()}).out, shown + "   1" + kSuffix + "\n");
  }
}

TEST(Cli, DryRunWithDiffWritesNothing) {
  TempTree t;
  t.Write("a.txt", "QuestDiary\nkeep\n.\\QuestDiary\\x\nQuestDiary\nkeep");
  Result r = Cli({"--dry-run", "--diff", "quest", t.root()});
  EXPECT_EQ(r.status, 0);
  const std::string path = t.Path("a.txt");
  EXPECT_EQ(r.out, path + "   3" + kSuffix + "\n" +  //
                       "--- " + path + "\n+++ " + path + "\n" +
                       "@@ -1 +1 @@\n-QuestDiary\n+..\\QuestDiary\n"
                       "@@ -3,2 +3,2 @@\n-.\\QuestDiary\\x\n-QuestDiary\n"
                       "+..\\QuestDiary\\x\n+..\\QuestDiary\n");
  EXPECT_EQ(t.Read("a.txt"), "QuestDiary\nkeep\n.\\QuestDiary\\x\nQuestDiary\nkeep");
  EXPECT_EQ(Cli({"--diff", "quest", t.root()}).out, r.out) << "a real run shows the same";
  EXPECT_EQ(Cli({"quest", t.root()}).out, "") << "and leaves nothing to change";
}

TEST(Cli, UsageErrorsExitTwo) {
  TempTree t;
  t.Write("file.txt", "QuestDiary");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"quest"},
      {"sed", t.root()},
      {"--frobnicate", "quest", t.root()},
      {"--threads", "0", "quest", t.root()},
      {"--threads", "65", "quest", t.root()},
      {"--threads", "two", "quest", t.root()},
      {"quest", t.root(), "--threads"},
      {"--threads", "2", "undo", t.root()},
      {"--threads", "2", "history"},
      {"quest", t.root(), "extra"},
      {"quest", t.Path("missing")},
      {"quest", t.Path("file.txt")},
      {"quest", ""},
      {"undo", t.Path("missing")},
      {"history", t.Path("missing")},
      {"history", t.Path("file.txt")},
  };
  for (const auto& args : cases) {
    Result r = Cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("scriptfix-cli: "), std::string::npos) << r.err;
  }
  for (const char* command : {"quest", "undo", "history"}) {
    EXPECT_NE(Cli({command, t.Path("missing")}).err.find("not an existing folder"),
              std::string::npos)
        << command;
  }
  EXPECT_EQ(t.Read("file.txt"), "QuestDiary");
}

// Files named after FOLDER are the only ones taken; a relative one is taken from the current
// folder, as the report names it, so a dry run's lines name the files to give.
TEST(Cli, TakesOnlyTheNamedFilesRelativeToTheCurrentFolder) {
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  t.Write("s/b.ini", "SaveVar\r\n");
  t.Write("s/c.txt", "ReadLine\n");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  const std::string sep(1, platform::PathDelimiter());
  const std::string b = "." + sep + "s" + sep + "b.ini";
  const std::string c = "." + sep + "s" + sep + "c.txt";
  const Result dry = Cli({"--dry-run", "harddisk", ".", "s/c.txt", "s" + sep + "b.ini"});
  const Result run = Cli({"harddisk", ".", "s/c.txt", b});
  // Relative to FOLDER it would be s/b.ini, which is there; from here it is not.
  const Result folder_relative = Cli({"harddisk", "s", "b.ini"});
  const Result extra = Cli({"harddisk", ".", "s/c.txt", "a.dat"});
  std::filesystem::current_path(was);

  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, b + "   1" + kSuffix + "\n" + c + "   1" + kSuffix + "\n");
  EXPECT_EQ(run.out, dry.out);
  EXPECT_EQ(t.Read("a.txt"), "LoadVar\n");
  EXPECT_EQ(t.Read("s/b.ini"), "SaveVar HardDisk\r\n");
  for (const Result& r : {folder_relative, extra}) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("scriptfix-cli: \"", 0), 0u) << r.err;
  }
  EXPECT_NE(folder_relative.err.find("\"b.ini\" is not inside \"s\""), std::string::npos)
      << folder_relative.err;
  EXPECT_EQ(t.Read("s/b.ini"), "SaveVar HardDisk\r\n");
  EXPECT_EQ(t.Read("s/c.txt"), "ReadLine HardDisk\r\n") << "one file is marked once";
}

// The threads that count change nothing a user sees.
TEST(Cli, ThreadsOption) {
  TempTree t;
  for (int i = 0; i < 40; ++i)
    t.Write("d/" + std::to_string(i) + ".txt", i % 3 ? "QuestDiary" : "x");
  const Result dry = Cli({"--dry-run", "quest", t.root()});
  EXPECT_EQ(dry.status, 0);
  for (const char* n : {"1", "7", "64"}) {
    EXPECT_EQ(Cli({"--threads", n, "--dry-run", "quest", t.root()}).out, dry.out) << n;
  }
  const Result real = Cli({"quest", "--threads", "1", t.root()});
  EXPECT_EQ(real.status, 0);
  EXPECT_EQ(real.out, dry.out);
  EXPECT_EQ(t.Read("d/1.txt"), "..\\QuestDiary\r\n");
}

TEST(Cli, HelpAndVersion) {
  Result help = Cli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* usage : {"usage: scriptfix-cli [--dry-run] [--diff] [--no-undo] [--threads N] "
                            "quest|harddisk\n                     FOLDER [FILE...]\n",
                            "       scriptfix-cli [--dry-run] undo FOLDER [--run ID] [FILE...]\n",
                            "       scriptfix-cli history [FOLDER] [--files ID]\n"}) {
    EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
  }
  EXPECT_NE(help.out.find(platform::StateFolder()), std::string::npos) << "names the journal";
  Result version = Cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "scriptfix-cli " SCRIPTFIX_VERSION "\n");
}

TEST(Cli, FileErrorExitsOneWithTheBoxText) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "permission bits do not stop root";
  TempTree t;
  t.Write("a.txt", "QuestDiary");
  t.Write("b/locked.txt", "QuestDiary");
  ASSERT_TRUE(t.SetReadOnly("b/locked.txt", true));
  Result r = Cli({"quest", t.root()});
  t.SetReadOnly("b/locked.txt", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, t.Path("a.txt") + "   1" + kSuffix + "\n");
  const std::string start =
      "Cannot create file \"" + platform::ExpandFileName(t.Path("b/locked.txt")) + "\". ";
  EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
  // The box's one closing stop: ours, or the system's own (。 on a Chinese system).
  ASSERT_TRUE(r.err.ends_with("\n"));
  const std::string text = r.err.substr(0, r.err.size() - 1);
  const bool ours = text.ends_with(".");
  EXPECT_NE(ours, platform::EndsWithFullStop(ours ? text.substr(0, text.size() - 1) : text))
      << r.err;
}

// The diff's lines are file content: a POSIX terminal gets them in UTF-8, bytes that form no
// character as \xNN; Windows gets them as they are (its console converts). Paths stay bytes.
TEST(Cli, DiffShowsContentAsTheTerminalTakesIt) {
  TempTree t;
  const std::string name = "\xC8\xCE\xCE\xF1.txt";  // 任务.txt in GBK
  t.Write(name,
          "#CALL [.\\QuestDiary\\\xC8\xCE\xCE\xF1\\\xC8\xEB\xBF\xDA.txt]\r\n"
          "\x81 QuestDiary\r\n"
          "QuestDiary\xFF\xB0");
  Result r = Cli({"--dry-run", "--diff", "quest", t.root()});
  EXPECT_EQ(r.status, 0) << r.err;
#ifdef _WIN32
  const std::string lines =
      "-#CALL [.\\QuestDiary\\\xC8\xCE\xCE\xF1\\\xC8\xEB\xBF\xDA.txt]\n"
      "-\x81 QuestDiary\n"
      "-QuestDiary\xFF\xB0\n"
      "+#CALL [..\\QuestDiary\\\xC8\xCE\xCE\xF1\\\xC8\xEB\xBF\xDA.txt]\n"
      "+\x81 ..\\QuestDiary\n"
      "+..\\QuestDiary\xFF\xB0\n";
#else
  const std::string lines =
      "-#CALL [.\\QuestDiary\\任务\\入口.txt]\n"
      "-\\x81 QuestDiary\n"
      "-QuestDiary\\xFF\\xB0\n"
      "+#CALL [..\\QuestDiary\\任务\\入口.txt]\n"
      "+\\x81 ..\\QuestDiary\n"
      "+..\\QuestDiary\\xFF\\xB0\n";
#endif
  const std::string path = t.Path(name);
  EXPECT_EQ(r.out, path + "   3" + kSuffix + "\n--- " + path + "\n+++ " + path + "\n" +
                       "@@ -1,3 +1,3 @@\n" + lines);
}

// A report line that cannot be written ends the run there, as a file error does: the files
// reported before it stay rewritten, the rest are left alone.
TEST(Cli, LostReportStopsTheRun) {
  TempTree t;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) t.Write(name, "QuestDiary");
  auto rewritten = [&] {
    int n = 0;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) n += t.Read(name) == "..\\QuestDiary\r\n";
    return n;
  };
  const std::string message = "scriptfix-cli: cannot write the report to standard output\n";
  Result dry = Cli({"--dry-run", "quest", t.root()}, true);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, message);
  EXPECT_EQ(rewritten(), 0);
  // --diff reports each file as soon as it is in place: the first one, then the run stops.
  Result diff = Cli({"--diff", "quest", t.root()}, true);
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(diff.err, message);
  EXPECT_EQ(rewritten(), 1);
  Result help = Cli({"--help"}, true);
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, message);
}

TEST(Cli, DoubleDashEndsOptions) {
  TempTree t;
  t.Write("a.txt", "QuestDiary");
  Result r = Cli({"--", "--dry-run", "quest", t.root()});
  EXPECT_EQ(r.status, 2) << "after --, --dry-run is an operand";
  EXPECT_EQ(Cli({"quest", "--", t.root()}).status, 0);
  EXPECT_EQ(t.Read("a.txt"), "..\\QuestDiary\r\n");
}

const std::string kRestored = platform::FromUtf8("已恢复");

// Undo prints a line per restored file, names each file left on standard error and exits 0 when
// every file went back, 1 when one was left, 2 when there is nothing (more) to undo.
TEST(Cli, UndoReportsAndExitStatuses) {
  testing::PrivateStateFolder state;
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  t.Write("s/b.ini", "SaveVar\n");
  ASSERT_EQ(Cli({"harddisk", t.root()}).status, 0);
  ASSERT_EQ(Cli({"harddisk", t.root()}).status, 0);
  t.Write("s/b.ini", "edited\r\n");
  const std::string root = JournalRoot(t.root());
  const std::string a = root + t.Path("a.txt").substr(t.root().size());
  const std::string b = root + t.Path("s/b.ini").substr(t.root().size());
  const Result dry = Cli({"--dry-run", "undo", t.root()});
  const Result first = Cli({"undo", t.root()});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, a + "   " + kRestored + "\n");
  EXPECT_EQ(first.err, b + "   left as it is: changed since the run\n");
  EXPECT_EQ(dry.status, first.status);
  EXPECT_EQ(dry.out, first.out);
  EXPECT_EQ(dry.err, first.err);
  EXPECT_EQ(t.Read("a.txt"), "LoadVar HardDisk\r\n");
  const Result second = Cli({"undo", t.root()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(t.Read("a.txt"), "LoadVar\n");
  const Result none = Cli({"undo", t.root()});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "scriptfix-cli: nothing to undo in \"" + t.root() + "\"\n");
  EXPECT_EQ(t.Read("s/b.ini"), "edited\r\n");
}

// undo --run ID takes back that run, FILE... only those files of it (a path relative to where
// the command runs, with either separator on Windows); a later run that changed one of them again
// is named and nothing is written; history shows the run partly undone and --files ID the state
// of each of its files.
TEST(Cli, UndoARunByItsIdOrSomeOfItsFiles) {
  // The run lists files in the order the scan finds them.
  const auto Sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  testing::PrivateStateFolder state;
  TempTree t;
  const std::string in = "\xD6\xD0\xCE\xC4";  // a Chinese folder name, in GBK
  t.Write(in + "/x.txt", "LoadVar x\r\n");
  t.Write(in + "/y.txt", "LoadVar y\n");
  t.Write("z.txt", "LoadVar z\n");
  ASSERT_EQ(Cli({"harddisk", t.Path(in)}).status, 0);
  ASSERT_EQ(Cli({"harddisk", t.root()}).status, 0);
  const std::vector<JournalRun> runs = KeptRuns();
  ASSERT_EQ(runs.size(), 2u);
  const std::string first = std::to_string(runs[1].number), second = std::to_string(runs[0].number);
  const std::string root = JournalRoot(t.root()), delimiter(1, platform::PathDelimiter());
  const std::string x = root + delimiter + in + delimiter + "x.txt";
  const std::string y = root + delimiter + in + delimiter + "y.txt";
  const std::string z = root + delimiter + "z.txt";
  const std::string converted = t.Read(in + "/x.txt");

  const Result refused = Cli({"undo", t.Path(in), "--run", first});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Cannot undo run " + first + " yet: the harddisk run " + second +
                             " over \"" + root + "\" of " + LocalTimeText(runs[0].time) +
                             " changed \"" + x + "\" again; undo that run first.\n");
  EXPECT_EQ(t.Read(in + "/x.txt"), converted);

  const std::vector<std::vector<std::string>> usage = {
      {"undo", t.root(), t.Path("z.txt"), t.Path("nothing.txt")},  // not a file of the run
      {"undo", t.Path(in), t.Path("z.txt")},                       // not inside the folder
      {"undo", t.root(), "--run", "x"},
      {"undo", t.root(), "--run"},
      {"history", "--run", first},
      {"undo", t.root(), "--files", first},
  };
  for (const auto& args : usage) {
    const Result r = Cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("scriptfix-cli: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(Cli({"undo", t.root(), "--run", first}).status, 2) << "run 1 is over another folder";
  EXPECT_EQ(Cli({"history", "--files", "999"}).status, 2);
  EXPECT_EQ(t.Read(in + "/x.txt"), converted);

  // Some files of the later run: the undo of the earlier one may go on for them.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  std::string relative = in + "/x.txt";
  if (platform::PathDelimiter() == '\\') relative = in + "\\x.txt";
  const Result some = Cli({"undo", ".", "--run", second, relative});
  std::filesystem::current_path(was);
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(some.out, x + "   " + kRestored + "\n");
  EXPECT_NE(Cli({"history"}).out.find("   " + root + "   3 files   partly undone, 2 left\n"),
            std::string::npos)
      << Cli({"history"}).out;
  t.Write("z.txt", "by hand\n");
  t.Remove(in + "/y.txt");
  const Result files = Cli({"history", t.root(), "--files", second});
  EXPECT_EQ(files.status, 0);
  EXPECT_EQ(Sorted(files.out), Sorted(x + "   already as before the run\n" + y +
                                      "   no longer there\n" + z + "   changed since the run\n"));
  const Result back = Cli({"undo", t.Path(in), "--run", first, t.Path(in + "/x.txt")});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, x + "   " + kRestored + "\n");
  EXPECT_EQ(t.Read(in + "/x.txt"), "LoadVar x\r\n");
  EXPECT_EQ(Sorted(Cli({"history", "--files", first}).out),
            Sorted(x + "   already as before the run\n" + y + "   no longer there\n"));
}

// One line a run, newest first: ID, time, rule, folder, files, whether undone.
TEST(Cli, HistoryListsTheRunsKept) {
  testing::PrivateStateFolder state;
  TempTree t, other;
  t.Write("a.txt", "LoadVar\nQuestDiary\n");
  other.Write("q.txt", "QuestDiary\n");
  ASSERT_EQ(Cli({"harddisk", t.root()}).status, 0);
  ASSERT_EQ(Cli({"quest", other.root()}).status, 0);
  ASSERT_EQ(Cli({"quest", t.root()}).status, 0);
  ASSERT_EQ(Cli({"undo", t.root()}).status, 0);
  const std::vector<JournalRun> runs = KeptRuns();
  ASSERT_EQ(runs.size(), 3u);
  auto line = [](const JournalRun& run, const char* rule, const std::string& root,
                 const char* undone) {
    return std::to_string(run.number) + "   " + LocalTimeText(run.time) + "   " + rule + "   " +
           root + "   1 file   " + undone + "\n";
  };
  const std::string t_root = JournalRoot(t.root()), other_root = JournalRoot(other.root());
  const Result all = Cli({"history"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, line(runs[0], "quest", t_root, "undone") +
                         line(runs[1], "quest", other_root, "not undone") +
                         line(runs[2], "harddisk", t_root, "not undone"));
  const Result ours = Cli({"history", t.root()});
  EXPECT_EQ(ours.out, line(runs[0], "quest", t_root, "undone") +
                          line(runs[2], "harddisk", t_root, "not undone"));
  EXPECT_EQ(Cli({"history", other.Path("elsewhere")}).out, "");
}

// --no-undo keeps no journal; the options that belong to a run are refused with undo and
// history.
TEST(Cli, NoUndoAndTheUsageOfUndoAndHistory) {
  testing::PrivateStateFolder state;
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  EXPECT_EQ(Cli({"--no-undo", "harddisk", t.root()}).status, 0);
  EXPECT_EQ(Cli({"undo", t.root()}).status, 2);
  EXPECT_TRUE(KeptRuns().empty());
  const std::vector<std::vector<std::string>> usage = {
      {"undo"},
      {"undo", ""},
      {"undo", t.root(), t.root()},
      {"--diff", "undo", t.root()},
      {"--no-undo", "undo", t.root()},
      {"--dry-run", "history"},
      {"history", t.root(), t.root()},
  };
  for (const auto& args : usage) {
    const Result r = Cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("scriptfix-cli: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(t.Read("a.txt"), "LoadVar HardDisk\r\n");
}

}  // namespace
}  // namespace scriptfix
