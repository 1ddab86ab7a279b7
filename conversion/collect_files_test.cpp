#include "conversion/collect_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "conversion/run.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_tree.h"

namespace scriptfix {
namespace {

using testing::TempTree;

std::vector<std::string> Collect(const std::string& root) {
  std::vector<std::string> list;
  CollectFiles(root, list);
  return list;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CollectFiles, ListsPreOrderFilesBeforeSubfolders) {
  TempTree t;
  // One file and at most one subfolder per folder, so the order does not depend on the file
  // system's own.
  t.Write("top.txt", "");
  t.Write("a/in-a.ini", "");
  t.Write("a/b/in-b.dat", "");
  t.Write("a/b/c/in-c", "");
  EXPECT_EQ(Collect(t.root()),
            (std::vector<std::string>{t.Path("top.txt"), t.Path("a/in-a.ini"),
                                      t.Path("a/b/in-b.dat"), t.Path("a/b/c/in-c")}));
}

TEST(CollectFiles, EachSubfolderIsListedCompletelyBeforeTheNext) {
  TempTree t;
  for (const char* f : {"x/1", "x/2", "x/deep/3", "y/4", "y/5", "z/6", "r1", "r2"}) t.Write(f, "");
  std::vector<std::string> list = Collect(t.root());
  ASSERT_EQ(Sorted(list), Sorted({t.Path("x/1"), t.Path("x/2"), t.Path("x/deep/3"), t.Path("y/4"),
                                  t.Path("y/5"), t.Path("z/6"), t.Path("r1"), t.Path("r2")}));
  // The root's files come first, then each folder's run of entries without interleaving.
  EXPECT_EQ(Sorted({list[0], list[1]}), Sorted({t.Path("r1"), t.Path("r2")}));
  std::string seen;
  for (std::size_t i = 2; i < list.size(); ++i) {
    char top = list[i][t.root().size() + 1];
    if (seen.empty() || seen.back() != top) seen += top;
  }
  std::string folders = seen;
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, "xyz") << "each folder in one run: " << seen;
}

// Each entry listed is told with the files found so far, which reaches the tree's size; what the
// hook throws ends the listing there, with the files found before it.
TEST(CollectFiles, TellsTheFilesFoundAsItListsAndStopsWhereTheHookThrows) {
  TempTree t;
  const int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    t.Write(std::string("d") + static_cast<char>('0' + i % 3) + "/" + std::to_string(i) + ".txt",
            "");
  }
  struct Watch : Progress {
    std::vector<std::size_t> found;
    std::size_t stop_at = SIZE_MAX;
    void Listing(std::size_t files) override {
      found.push_back(files);
      if (files >= stop_at) throw std::runtime_error("stop");
    }
  };
  Watch all;
  std::vector<std::string> list;
  platform::FolderScanner scanner(t.root());
  CollectFiles(scanner, t.root(), list, all);
  EXPECT_EQ(list.size(), std::size_t{kFiles});
  ASSERT_FALSE(all.found.empty());
  EXPECT_EQ(all.found.back(), std::size_t{kFiles});
  // Told at every entry: the count never passes over a file.
  for (std::size_t i = 1; i < all.found.size(); ++i) {
    EXPECT_LE(all.found[i] - all.found[i - 1], 1u) << i;
    EXPECT_GE(all.found[i], all.found[i - 1]) << i;
  }
  EXPECT_GE(all.found.size(), std::size_t{kFiles} + 3) << "the folders are entries too";

  Watch stopping;
  stopping.stop_at = 10;
  list.clear();
  platform::FolderScanner again(t.root());
  EXPECT_THROW(CollectFiles(again, t.root(), list, stopping), std::runtime_error);
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(stopping.found.back(), 10u);
}

class CountingLog : public RunLog {
 public:
  void FileChanged(const std::string&, std::int64_t) override { ++changed; }
  int changed = 0;
};

// A folder whose listing fails after it opened stops the run, naming the folder and the cause,
// before any file is written: the files after the failure would be left out as if converted.
// One that cannot be opened at all is passed over, as a folder without access is.
TEST(CollectFiles, AListingThatFailsMidwayStopsTheRunBeforeAnyFileIsWritten) {
#ifdef _WIN32
  // Wine maps names through the code page: a GBK name needs 936.
  const bool gbk_names = platform::ContentLeadBytes().IsLead('\xD6');
#else
  const bool gbk_names = true;
#endif
  const std::string kFolder = gbk_names ? "\xD6\xD0\xCE\xC4" : "sub";  // 中文 in GBK
  const std::string kScript = "#CALL [.\\QuestDiary\\\xD0\xC2\xCA\xD6/a.txt]\r\nQuestDiary\n";
  const std::string kConverted =
      "#CALL [..\\QuestDiary\\\xD0\xC2\xCA\xD6/a.txt]\r\n..\\QuestDiary\r\n";
  const std::vector<std::string> kNames = {"a.txt", kFolder + "/b.txt", kFolder + "/c.ini",
                                           kFolder + "/d.txt", "z/e.txt"};
  const struct {
    std::int64_t at;  // the folder's kList that fails: the first opens it, the others read on
    platform::Fault fault;
    bool stops;
  } cases[] = {
      {1, platform::Fault::kAccessDenied, false},
      {2, platform::Fault::kIoError, true},
      {4, platform::Fault::kAccessDenied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kList " + std::to_string(c.at));
    TempTree t;
    for (const std::string& name : kNames) t.Write(name, kScript);
    const std::string folder = t.Path(kFolder) + platform::PathDelimiter();
    testing::FaultyFileSystem files(
        {testing::Strike::kFail, c.at, platform::Call::kList, folder, c.fault});
    CountingLog log;
    std::string error;
    try {
      ConversionRun(t.root(), kQuestDiary, log, {.file_system = &files});
    } catch (const FileError& e) {
      error = e.what();
    }
    EXPECT_EQ(files.struck(), testing::CallText(platform::Call::kList, folder));
    if (c.stops) {
      EXPECT_EQ(error, "Cannot open folder \"" + platform::ExpandFileName(t.Path(kFolder)) +
                           "\". " + testing::ReasonOf(c.fault));
      EXPECT_EQ(log.changed, 0);
      for (const std::string& name : kNames) EXPECT_EQ(t.Read(name), kScript) << name;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(log.changed, 2);
      EXPECT_EQ(t.Read("a.txt"), kConverted);
      EXPECT_EQ(t.Read("z/e.txt"), kConverted);
      EXPECT_EQ(t.Read(kFolder + "/b.txt"), kScript);
    }
  }
}

TEST(CollectFiles, RootWithOrWithoutDelimiterGivesTheSamePaths) {
  TempTree t;
  t.Write("a.txt", "");
  t.Write("s/b.txt", "");
  const std::string with = t.root() + platform::PathDelimiter();
  EXPECT_EQ(Collect(with), Collect(t.root()));
  EXPECT_EQ(Collect(t.root())[0], t.Path("a.txt"));
}

TEST(CollectFiles, NothingForEmptyMissingOrFileRoots) {
  TempTree t;
  t.Write("file.txt", "");
  EXPECT_TRUE(Collect("").empty());
  EXPECT_TRUE(Collect(t.Path("missing")).empty());
  EXPECT_TRUE(Collect(t.Path("file.txt")).empty());
}

TEST(CollectFiles, HiddenFoldersAreNotEnteredHiddenFilesAreListed) {
  TempTree t;
  t.Write("visible/a.txt", "");
#ifdef _WIN32
  t.Write("hidden/h.txt", "");
  t.Write("system/s.txt", "");
  t.Write("hfile.txt", "");
  ASSERT_TRUE(t.SetHidden("hidden"));
  ASSERT_TRUE(t.SetSystem("system"));
  ASSERT_TRUE(t.SetHidden("hfile.txt"));
  EXPECT_EQ(Sorted(Collect(t.root())), Sorted({t.Path("visible/a.txt"), t.Path("hfile.txt")}));
#else
  t.Write(".hidden/h.txt", "");
  t.Write(".hfile.txt", "");
  EXPECT_EQ(Sorted(Collect(t.root())), Sorted({t.Path("visible/a.txt"), t.Path(".hfile.txt")}));
#endif
}

TEST(CollectFiles, LinksInsideAreFollowedLinksOutsideAreLeftOut) {
  TempTree t, outside;
  t.Write("real/a.txt", "");
  outside.Write("o.txt", "");
  if (!t.Symlink(t.Path("real"), "dirlink") || !t.Symlink(t.Path("real/a.txt"), "filelink.txt")) {
    GTEST_SKIP() << "links cannot be made here";
  }
  ASSERT_TRUE(t.Symlink(outside.root(), "outdir"));
  ASSERT_TRUE(t.Symlink(outside.Path("o.txt"), "outfile.txt"));
  ASSERT_TRUE(t.Symlink(t.Path("gone.txt"), "dangling.txt"));
  // Relative links resolve from the link's folder.
  t.Mkdir("s");
  ASSERT_TRUE(t.Symlink(".." + std::string(1, platform::PathDelimiter()) + "real", "s/up"));
  EXPECT_EQ(Sorted(Collect(t.root())),
            Sorted({t.Path("real/a.txt"), t.Path("dirlink/a.txt"), t.Path("filelink.txt"),
                    t.Path("dangling.txt"), t.Path("s/up/a.txt")}));
}

TEST(CollectFiles, AFolderLinkToAnAncestorIsNotEnteredAgain) {
  TempTree t;
  t.Write("a/f.txt", "");
  t.Mkdir("a/b");
  if (!t.Symlink(t.Path("a"), "a/b/back") || !t.Symlink(t.root(), "a/toroot")) {
    GTEST_SKIP() << "links cannot be made here";
  }
  EXPECT_EQ(Collect(t.root()), (std::vector<std::string>{t.Path("a/f.txt")}));
  // Started below the link's target, the link leads outside the root.
  EXPECT_EQ(Sorted(Collect(t.Path("a/b"))), (std::vector<std::string>{}));
}

#ifndef _WIN32
TEST(CollectFiles, FifosSocketsAndDevicesAreNotFiles) {
  TempTree t;
  t.Write("a.txt", "");
  ASSERT_TRUE(t.MakeFifo("fifo.txt"));
  ASSERT_TRUE(t.MakeSocket("sock.ini"));
  ASSERT_TRUE(t.Symlink("/dev/null", "null.txt"));  // outside anyway, and a device
  EXPECT_EQ(Collect(t.root()), (std::vector<std::string>{t.Path("a.txt")}));
}

TEST(CollectFiles, UnreadableFolderIsSkipped) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "permission bits do not stop root";
  TempTree t;
  t.Write("open/a.txt", "");
  t.Write("closed/b.txt", "");
  ASSERT_TRUE(t.SetMode("closed", 0));
  EXPECT_EQ(Collect(t.root()), (std::vector<std::string>{t.Path("open/a.txt")}));
  t.SetMode("closed", 0755);
}
#endif

}  // namespace
}  // namespace scriptfix
