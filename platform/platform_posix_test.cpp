#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/temp_tree.h"

namespace scriptfix::platform {
namespace {

using testing::TempTree;

TEST(PosixPlatform, PathRules) {
  EXPECT_EQ(PathDelimiter(), '/');
  EXPECT_FALSE(PathLeadBytes().IsLead('\x81')) << "UTF-8 names have no lead bytes";
  EXPECT_TRUE(ContentLeadBytes().IsLead('\x81'));
  EXPECT_TRUE(ContentLeadBytes().IsLead('\xFE'));
  EXPECT_FALSE(ContentLeadBytes().IsLead('\x80'));
  EXPECT_TRUE(SameTextIgnoringCase(".TXT", ".txt"));
  EXPECT_FALSE(SameTextIgnoringCase(".txt", ".txu"));
  EXPECT_FALSE(SameTextIgnoringCase("\xC4", "\xE4")) << "only ASCII letters fold";
}

TEST(PosixPlatform, ExpandFileName) {
  char* cwd = getcwd(nullptr, 0);
  const std::string here = cwd;
  free(cwd);
  EXPECT_EQ(ExpandFileName("/a/./b//c/../d.txt"), "/a/b/d.txt");
  EXPECT_EQ(ExpandFileName("x.txt"), here + "/x.txt");
  EXPECT_EQ(ExpandFileName("/.."), "/");
}

TEST(PosixPlatform, ReadWholeFileErrors) {
  TempTree t;
  t.Mkdir("dir.txt");
  ASSERT_TRUE(t.MakeFifo("fifo.txt"));
  struct Case {
    std::string rel, reason;
  } cases[] = {
      {"missing.txt", "No such file or directory"},
      {"dir.txt", "Is a directory"},
      {"fifo.txt", "No such device or address"},  // opened without waiting for a writer
  };
  for (const Case& c : cases) {
    try {
      ReadWholeFile(t.Path(c.rel));
      ADD_FAILURE() << c.rel;
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + t.Path(c.rel) + "\". " + c.reason);
    }
  }
}

TEST(PosixPlatform, ReplacementKeepsModeAndLeavesNoTemporaryFile) {
  TempTree t;
  t.Write("a.txt", "old");
  ASSERT_TRUE(t.SetMode("a.txt", 0604));
  {
    FileReplacement r(t.Path("a.txt"));
    r.Write("new ");
    r.Write("content");
    EXPECT_EQ(t.Read("a.txt"), "old") << "untouched until committed";
    r.Commit();
  }
  EXPECT_EQ(t.Read("a.txt"), "new content");
  EXPECT_EQ(t.Mode("a.txt"), 0604u);
  EXPECT_EQ(t.Entries(""), "a.txt");
}

TEST(PosixPlatform, AbandonedReplacementLeavesTheOriginal) {
  TempTree t;
  t.Write("a.txt", "old");
  {
    FileReplacement r(t.Path("a.txt"));
    r.Write("half");
  }
  EXPECT_EQ(t.Read("a.txt"), "old");
  EXPECT_EQ(t.Entries(""), "a.txt");
}

TEST(PosixPlatform, ReplacementThroughALinkKeepsTheLink) {
  TempTree t;
  t.Write("real.dat", "old");
  ASSERT_TRUE(t.Symlink("real.dat", "link.txt"));
  {
    FileReplacement r(t.Path("link.txt"));
    r.Write("new");
    r.Commit();
  }
  struct stat st;
  ASSERT_EQ(lstat(t.Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(t.Read("real.dat"), "new");
  EXPECT_EQ(t.Entries(""), "link.txt real.dat");
}

// A file with no write bit for anyone is read-only for every user, root included; one with a
// write bit for its owner only is refused to others by the system itself.
TEST(PosixPlatform, ReplacementRefusesReadOnlyFiles) {
  struct Case {
    unsigned mode;
    bool refused;
  } cases[] = {
      {0444, true}, {0400, true}, {0555, true}, {0000, true}, {0644, false},
  };
  for (const Case& c : cases) {
    TempTree t;
    t.Write("ro.txt", "old");
    if (c.mode == 0644) {
      // Owned by someone else, so only root may write it (and does).
      if (chown(t.Path("ro.txt").c_str(), 1, 1) != 0) continue;
    }
    ASSERT_TRUE(t.SetMode("ro.txt", c.mode));
    try {
      FileReplacement r(t.Path("ro.txt"));
      r.Write("new");
      r.Commit();
      EXPECT_FALSE(c.refused) << std::oct << c.mode << " was rewritten";
    } catch (const FileError& e) {
      EXPECT_TRUE(c.refused) << std::oct << c.mode << ": " << e.what();
      EXPECT_EQ(std::string(e.what()),
                "Cannot create file \"" + t.Path("ro.txt") + "\". Permission denied");
      EXPECT_EQ(t.Mode("ro.txt"), c.mode);
      t.SetMode("ro.txt", 0644);
      EXPECT_EQ(t.Read("ro.txt"), "old");
    }
    EXPECT_EQ(t.Entries(""), "ro.txt");
  }
}

}  // namespace
}  // namespace scriptfix::platform
