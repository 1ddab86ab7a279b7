#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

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

// The new file is made with the original's bits (the umask must not take any off), and gets its
// owner and group back where the new file would have others (as root: any owner; a folder with
// the set-group-ID bit gives its own group). Both ways in: with the read's facts and without.
TEST(PosixPlatform, ReplacementKeepsBitsOwnerAndGroup) {
  struct Case {
    unsigned mode;
    bool other_owner;    // the file belongs to uid 1, gid 1
    bool setgid_folder;  // the folder has gid 1 and the set-group-ID bit
  } cases[] = {
      {0666, false, false}, {0604, false, false}, {0751, false, false}, {02755, false, false},
      {0640, true, false},  {0640, false, true},  {0640, true, true},
  };
  const mode_t mask = umask(022);
  for (const Case& c : cases) {
    for (bool with_facts : {true, false}) {
      TempTree t;
      t.Mkdir("d");
      t.Write("d/a.txt", "old");
      if (c.other_owner && chown(t.Path("d/a.txt").c_str(), 1, 1) != 0) continue;  // not root
      if (c.setgid_folder && (chown(t.Path("d").c_str(), static_cast<uid_t>(-1), 1) != 0 ||
                              chmod(t.Path("d").c_str(), 02775) != 0)) {
        continue;
      }
      ASSERT_TRUE(t.SetMode("d/a.txt", c.mode));
      struct stat before;
      ASSERT_EQ(stat(t.Path("d/a.txt").c_str(), &before), 0);
      {
        std::string storage;
        FileFacts facts;
        EXPECT_EQ(ReadWholeFile(t.Path("d/a.txt"), storage, facts), "old");
        FileReplacement r = with_facts ? FileReplacement(t.Path("d/a.txt"), facts)
                                       : FileReplacement(t.Path("d/a.txt"));
        r.Write("new");
        r.Commit();
      }
      struct stat after;
      ASSERT_EQ(stat(t.Path("d/a.txt").c_str(), &after), 0);
      EXPECT_EQ(t.Read("d/a.txt"), "new");
      EXPECT_EQ(after.st_mode & 07777, c.mode) << std::oct << c.mode;
      EXPECT_EQ(after.st_uid, before.st_uid) << std::oct << c.mode;
      EXPECT_EQ(after.st_gid, before.st_gid) << std::oct << c.mode;
      EXPECT_EQ(t.Entries("d"), "a.txt");
    }
  }
  umask(mask);
}

// A batch flushed together is flushed whole: every file counted, every one placeable.
TEST(PosixPlatform, FlushAllTakesTheWholeBatch) {
  TempTree t;
  std::vector<std::unique_ptr<FileReplacement>> owned;
  std::vector<FileReplacement*> batch;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    t.Write(name, "old");
    owned.push_back(std::make_unique<FileReplacement>(t.Path(name)));
    owned.back()->Write("new " + std::to_string(i));
    owned.back()->Finish();
    batch.push_back(owned.back().get());
  }
  std::size_t flushed = 99;
  FileReplacement::FlushAll(batch, flushed);
  EXPECT_EQ(flushed, batch.size());
  for (FileReplacement* r : batch) r->Place();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(t.Read(std::to_string(i) + ".txt"), "new " + std::to_string(i));
  }
}

// The files this process has open whose names have been replaced or removed.
std::vector<std::string> OpenReplacedFiles() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.ends_with(" (deleted)")) found.push_back(target);
  }
  return found;
}

// On a local disk file system the replaced original stays open until the replacement goes, so
// that its freeing waits for that and not for the rename; then nothing of it is left open.
TEST(PosixPlatform, ReplacementLetsGoOfTheOriginalWhenDestroyed) {
  TempTree t;
  struct statfs fs;
  ASSERT_EQ(statfs(t.root().c_str(), &fs), 0);
  if (fs.f_type != 0xEF53 && fs.f_type != 0x58465342 && fs.f_type != 0x9123683E) {
    GTEST_SKIP() << "the test folder is not on ext4, XFS or Btrfs";
  }
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  t.Write("a.txt", "old");
  const std::vector<std::string> before = OpenReplacedFiles();
  {
    std::string storage;
    FileFacts facts;
    ReadWholeFile(t.Path("a.txt"), storage, facts);
    FileReplacement r(t.Path("a.txt"), facts);
    r.Write("new");
    r.Commit();
    EXPECT_EQ(t.Read("a.txt"), "new");
    std::vector<std::string> held = OpenReplacedFiles();
    ASSERT_EQ(held.size(), before.size() + 1);
    EXPECT_NE(std::find(held.begin(), held.end(), t.Path("a.txt") + " (deleted)"), held.end());
  }
  EXPECT_EQ(OpenReplacedFiles(), before);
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
