// The run on a live system: files that change, are swapped or are held while it runs, files too
// large to hold whole, and what a killed run left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace scriptfix {
namespace {

using testing::TempTree;

// Records the reports and, before the n-th file the run takes up or counts, does what a program
// beside it would.
class MeddledLog : public RunLog, public Progress {
 public:
  std::vector<std::pair<std::string, std::int64_t>> reports;
  std::function<void(int)> meddle;  // called with each BetweenFiles's number, from 1
  void FileChanged(const std::string& path, std::int64_t count) override {
    reports.emplace_back(path, count);
  }
  void BetweenFiles() override {
    if (meddle) meddle(++calls_);
  }

 private:
  int calls_ = 0;
};

// What the rule makes of content, as the literal line model has it.
std::string Converted(std::string_view content, LineFunction rule) {
  std::string out;
  ForEachLine(content, [&](std::string_view line) {
    const auto change = rule(line, platform::ContentLeadBytes());
    out.append(change ? Replacement(line, *change) : std::string(line)).append("\r\n");
  });
  return out;
}

// A file larger than the run holds whole is read and rewritten a piece at a time, with the same
// result as a small one: lines and CR LF pairs that straddle two pieces stay whole.
TEST(LiveRun, LargeFileIsRewrittenInPieces) {
  std::string content;
  for (int i = 0; content.size() < (std::size_t{9} << 20); ++i) {
    content += i % 997 == 0 ? "LoadVar \xC8\xCE\xCE\xF1" : "\xB4\xA6 plain text of a line";
    content += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
  }
  content += "WriteLine last, no break";
  TempTree t;
  t.Write("big.txt", content);
  const std::string expected = Converted(content, HardDiskRule);
  std::int64_t changed = 0;
  ForEachLine(content, [&](std::string_view line) {
    changed += HardDiskRule(line, platform::ContentLeadBytes()).has_value();
  });
  for (bool dry : {true, false}) {
    MeddledLog log;
    ConversionRun(t.root(), kHardDisk, log, {.dry_run = dry, .progress = &log});
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0].second, changed);
    EXPECT_TRUE(t.Read("big.txt") == (dry ? content : expected)) << (dry ? "dry" : "real");
  }
}

// A file over the size read whole that another program changes between its count and its
// take-up so that no line of it changes any more is left as that program made it: nothing is
// reported, no temporary file stays, and there is no run to undo.
TEST(LiveRun, LargeFileThatNoLongerChangesWhenTakenUpIsLeftAsItIs) {
  testing::PrivateStateFolder state;
  std::string before, after;
  for (int i = 0; before.size() < (std::size_t{5} << 20); ++i) {
    before += i % 1000 == 0 ? "LoadVar \xC8\xCE\xCE\xF1\r\n" : "\xB4\xA6 plain text of a line\r\n";
    after += "\xB4\xA6 plain text of a line\n";
  }
  TempTree t;
  // 中文 in code page 936; a Wine prefix of another code page cannot name that folder.
  const bool gbk = platform::ContentLeadBytes().IsLead('\xD6');
  const std::string big = std::string(gbk ? "\xD6\xD0\xCE\xC4" : "data") + "/big.txt";
  t.Write(big, before);
  MeddledLog log;
  // Call 1 comes before the file is counted, call 2 before it is taken up.
  log.meddle = [&](int call) {
    if (call == 2) t.Write(big, after);
  };
  ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
  EXPECT_TRUE(log.reports.empty());
  EXPECT_TRUE(t.Read(big) == after);
  EXPECT_EQ(t.Entries(big.substr(0, big.find('/'))), "big.txt");
  EXPECT_FALSE(LastRunToUndo(t.root()));
}

#ifndef _WIN32

// The folder is resolved once, as the run starts: a folder link swapped for one to another
// folder after the scan leaves the files of both as they were, none reported.
TEST(LiveRun, FolderLinkSwappedAfterTheScanLeavesBothFoldersAlone) {
  testing::PrivateStateFolder state;
  TempTree t;
  t.Write("first/a.txt", "LoadVar\n");
  t.Write("second/a.txt", "LoadVar\n");
  ASSERT_TRUE(t.Symlink(t.Path("first"), "data"));
  MeddledLog log;
  log.meddle = [&](int call) {
    if (call != 1) return;
    t.Remove("data");
    ASSERT_TRUE(t.Symlink(t.Path("second"), "data"));
  };
  ConversionRun(t.Path("data"), kHardDisk, log, {.progress = &log});
  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(t.Read("first/a.txt"), "LoadVar\n");
  EXPECT_EQ(t.Read("second/a.txt"), "LoadVar\n");
}

// A file swapped for a link leading outside the folder after the scan listed it, or a folder
// swapped so, is neither rewritten nor reported.
TEST(LiveRun, LinkSwappedInAfterTheScanIsLeftAlone) {
  for (bool folder : {false, true}) {
    TempTree t;
    t.Write("outside/a.txt", "LoadVar\n");
    t.Write("outside/other.dat", "LoadVar\n");
    t.Write("root/sub/a.txt", "LoadVar\n");
    MeddledLog log;
    log.meddle = [&](int call) {
      if (call != 1) return;
      if (folder) {
        t.Remove("root/sub/a.txt");
        t.Remove("root/sub");
        ASSERT_TRUE(t.Symlink(t.Path("outside"), "root/sub"));
      } else {
        t.Remove("root/sub/a.txt");
        ASSERT_TRUE(t.Symlink(t.Path("outside/other.dat"), "root/sub/a.txt"));
      }
    };
    ConversionRun(t.Path("root"), kHardDisk, log, {.progress = &log});
    EXPECT_TRUE(log.reports.empty()) << (folder ? "folder" : "file");
    EXPECT_EQ(t.Read("outside/a.txt"), "LoadVar\n");
    EXPECT_EQ(t.Read("outside/other.dat"), "LoadVar\n");
  }
}

// Another program appends to a file while the run holds it: the run steps back, lets it write,
// and rewrites the file as it is then; nothing written meanwhile is lost.
TEST(LiveRun, FileWrittenDuringTheRunIsReadAgain) {
  TempTree t;
  t.Write("a.txt", "LoadVar a\r\n");
  for (char b : std::string("12345")) t.Write(std::string("b") + b + ".txt", "SaveVar b\r\n");
  const std::string a = t.Path("a.txt");
  pid_t writer = -1;
  MeddledLog log;
  int appended = 0;
  log.meddle = [&](int) {
    // Once a.txt has been read and its new content made, another process appends to it.
    if (appended++ != 4) return;
    writer = fork();
    if (writer == 0) {
      const int fd = ::open(a.c_str(), O_WRONLY | O_APPEND);
      const char line[] = "ADDNAMELIST x\r\n";
      const bool ok = fd >= 0 && ::write(fd, line, sizeof line - 1) == sizeof line - 1;
      _exit(ok && ::close(fd) == 0 ? 0 : 1);
    }
  };
  ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  const std::string now = t.Read("a.txt");
  EXPECT_TRUE(now == "LoadVar a HardDisk\r\nADDNAMELIST x HardDisk\r\n" ||
              now == "LoadVar a HardDisk\r\nADDNAMELIST x\r\n")
      << now;
  EXPECT_EQ(log.reports.size(), 6u);
}

// A file another program has open for writing is in use: the run stops at it, leaving it whole.
TEST(LiveRun, FileOpenForWritingElsewhereIsNeverReplaced) {
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  t.Write("b.txt", "LoadVar\n");
  const int held = ::open(t.Path("b.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(held, 0);
  MeddledLog log;
  try {
    ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
    ADD_FAILURE() << "the run went through";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + t.Path("b.txt") +
                                         "\". It is open for writing in another program");
  }
  ::close(held);
  EXPECT_EQ(t.Read("b.txt"), "LoadVar\n");
  EXPECT_EQ(t.Entries(""), "a.txt b.txt");
}

// A rewritten file keeps its extended attributes.
TEST(LiveRun, ExtendedAttributesAreKept) {
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  if (::setxattr(t.Path("a.txt").c_str(), "user.origin", "server", 6, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  MeddledLog log;
  ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
  char value[16] = {};
  EXPECT_EQ(::getxattr(t.Path("a.txt").c_str(), "user.origin", value, sizeof value), 6);
  EXPECT_STREQ(value, "server");
  EXPECT_EQ(t.Read("a.txt"), "LoadVar HardDisk\r\n");
}

// A file's extended attributes, "name=value" each, sorted.
std::vector<std::string> AttributesOf(const std::string& path) {
  char names[1024];
  const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> found;
  for (ssize_t at = 0; at < n;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;  // ACLs and security labels are the system's
    char value[256];
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    found.push_back(name + "=" +
                    std::string(value, static_cast<std::size_t>(std::max<ssize_t>(got, 0))));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A file in place keeps its own attributes and nothing of this program's, after a run and after
// its undo; a mark an older build left on a file goes with the next rewrite.
TEST(LiveRun, NoMarkOfOursStaysOnAFile) {
  testing::PrivateStateFolder state;
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  t.Write("b.txt", "SaveVar\n");
  if (::setxattr(t.Path("a.txt").c_str(), "user.origin", "server", 6, 0) != 0 ||
      ::setxattr(t.Path("b.txt").c_str(), "user.scriptfix.made-by", "1 1", 3, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  const std::vector<std::string> kept = {"user.origin=server"};
  MeddledLog log;
  ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
  EXPECT_EQ(t.Read("a.txt"), "LoadVar HardDisk\r\n");
  EXPECT_EQ(AttributesOf(t.Path("a.txt")), kept);
  EXPECT_EQ(AttributesOf(t.Path("b.txt")), std::vector<std::string>{});
  const std::optional<JournalRun> run = LastRunToUndo(t.root());
  ASSERT_TRUE(run);
  struct : UndoLog {
    void FileRestored(const std::string&) override {}
    void FileLeft(const std::string& path, LeftReason, const std::string&) override {
      ADD_FAILURE() << path;
    }
  } undo_log;
  EXPECT_EQ(UndoRun(*run, undo_log).restored, 2);
  EXPECT_EQ(t.Read("a.txt"), "LoadVar\n");
  EXPECT_EQ(AttributesOf(t.Path("a.txt")), kept);
  EXPECT_EQ(AttributesOf(t.Path("b.txt")), std::vector<std::string>{});
}

// The next run removes the temporary files a killed run left, and only those: the name alone,
// or a mark naming a process that still runs, is not enough. An unmarked one is a run's only
// where a file beside it bears an ended run's mark naming it: the original a kill left between
// the swap of names and its removal.
TEST(LiveRun, LeftoversOfAKilledRunGo) {
  TempTree t;
  t.Write("a.txt", "LoadVar\n");
  const char* const dead = "4194305 1";  // above any process id Linux hands out
  struct Leftover {
    const char* name;
    const char* mark;  // nullptr: none; "": this process's
    const char* swap;  // the name its original was to take
    bool removed;
  } cases[] = {{".scriptfix-AAAAAA", dead, "", true},
               {".scriptfix-BBBBBB", nullptr, "", false},
               {".scriptfix-CCCCCC", "", "", false},  // this live process's
               {"scriptfix-DDDDDD", dead, "", false},
               {".scriptfix-EEEEEEE", dead, "", false},
               {".scriptfix-FFFFFF", nullptr, "", true},
               {"swapped.dat", dead, ".scriptfix-FFFFFF", false},
               {".scriptfix-GGGGGG", nullptr, "", false},
               {"swapping.dat", "", ".scriptfix-GGGGGG", false},
               {".scriptfix-HHHHHH", "", ".scriptfix-ZZZZZZ", false}};
  for (const Leftover& c : cases) {
    t.Write(std::string("sub/") + c.name, "half");
    if (c.mark && !testing::MarkAsTemporary(t.Path(std::string("sub/") + c.name), c.mark, c.swap)) {
      GTEST_SKIP() << "no user extended attributes here";
    }
  }
  MeddledLog log;
  ConversionRun(t.root(), kHardDisk, log, {.progress = &log});
  for (const Leftover& c : cases) {
    EXPECT_EQ(t.Exists(std::string("sub/") + c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(AttributesOf(t.Path("sub/swapped.dat")), std::vector<std::string>{})
      << "the mark goes with the original it named";
}

#endif

}  // namespace
}  // namespace scriptfix
