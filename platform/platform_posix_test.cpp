#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/folder_turn.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/state_files.h"
#include "testing/faulty_file_system.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

namespace scriptfix::platform {
namespace {

using testing::TempTree;

// Replaces the file's content as a run does: read, added to a batch, written, committed.
void Replace(const std::string& path, std::string_view content) {
  ReplaceBatch batch;
  std::string storage;
  InputFile in(path);
  in.ReadAll(storage);
  batch.Add(std::move(in));
  batch.Write(content);
  const ReplaceBatch::Result r = batch.Commit();
  if (r.error) std::rethrow_exception(r.error);
  EXPECT_EQ(r.placed.size(), 1u);
}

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

TEST(PosixPlatform, InputFileErrors) {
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
      InputFile in(t.Path(c.rel));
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
    ReplaceBatch batch;
    batch.Add(InputFile(t.Path("a.txt")));
    batch.Write("new ");
    batch.Write("content");
    EXPECT_EQ(t.Read("a.txt"), "old") << "untouched until committed";
    EXPECT_EQ(batch.Commit().placed.size(), 1u);
  }
  EXPECT_EQ(t.Read("a.txt"), "new content");
  EXPECT_EQ(t.Mode("a.txt"), 0604u);
  EXPECT_EQ(t.Entries(""), "a.txt");
}

// The new file is made with the original's bits (the umask must not take any off), and gets its
// owner and group back where the new file would have others (as root: any owner; a folder with
// the set-group-ID bit gives its own group).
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
    {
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
      Replace(t.Path("d/a.txt"), "new");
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

// A batch is placed whole, each file with its own content, in the order added.
TEST(PosixPlatform, BatchPlacesEveryFile) {
  TempTree t;
  ReplaceBatch batch;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    t.Write(name, "old");
    batch.Add(InputFile(t.Path(name)));
    batch.Write("new " + std::to_string(i));
  }
  EXPECT_EQ(batch.size(), 40u);
  const ReplaceBatch::Result r = batch.Commit();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.placed.size(), 40u);
  EXPECT_EQ(batch.size(), 0u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(t.Read(std::to_string(i) + ".txt"), "new " + std::to_string(i));
  }
}

// Notes which thread each flush ran on, and fails the flush of one chosen file.
class FlushThreads : public FileSystem {
 public:
  Fault Before(Call call, std::string_view path, std::string_view to) override {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (call == Call::kFlush || call == Call::kFolderSync) threads_.push_back(::gettid());
    if (call == Call::kFlush || call == Call::kExchange || call == Call::kRename) {
      calls_.push_back({call, std::string(to)});
    }
    return call == Call::kFlush && !failing.empty() && path.find(failing) != path.npos
               ? Fault::kIoError
               : Fault::kNone;
  }
  // The names of the kernel's threads that flushed: each new one as it came.
  std::vector<pid_t> Threads() {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::vector<pid_t> distinct = threads_;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return distinct;
  }
  // The flushes, renames and exchanges since the last look.
  std::vector<std::pair<Call, std::string>> TakeCalls() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(calls_, {});
  }
  std::string failing;  // a part of the path of the new files whose flush fails

 private:
  std::mutex mutex_;
  std::vector<pid_t> threads_;
  std::vector<std::pair<Call, std::string>> calls_;
};

// Batch after batch is flushed on the same few threads: they stay with the batch rather than
// being started for each commit. Every new file of a commit is flushed before any is placed; a
// failed flush places nothing of its commit, names no file, and the next commit goes through.
TEST(PosixPlatform, BatchFlushesOnThreadsThatStay) {
  TempTree t;
  FlushThreads fs;
  const UseFileSystem use(&fs);
  ReplaceBatch batch;
  const std::string folders[] = {"QuestDiary", "\xE4\xBB\xBB\xE5\x8A\xA1"};  // 任务
  for (int commit = 0; commit < 5; ++commit) {
    SCOPED_TRACE(commit);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
      names.push_back(folders[i % 2] + "/" + std::to_string(commit) + "-" + std::to_string(i) +
                      ".txt");
      t.Write(names.back(), "old\r\n\xD6\xD0");
      batch.Add(InputFile(t.Path(names.back())));
      batch.Write("new " + names.back());
    }
    fs.failing = commit == 2 ? "/" + folders[1] + "/" : "";
    const ReplaceBatch::Result r = batch.Commit();
    const std::vector<std::pair<Call, std::string>> calls = fs.TakeCalls();
    const auto placing = std::find_if(calls.begin(), calls.end(),
                                      [](const auto& c) { return c.first != Call::kFlush; });
    EXPECT_EQ(
        std::count_if(placing, calls.end(), [](const auto& c) { return c.first == Call::kFlush; }),
        0)
        << "a new file flushed after one was placed";
    if (commit == 2) {
      ASSERT_TRUE(r.error);
      try {
        std::rethrow_exception(r.error);
      } catch (const FileError& e) {
        EXPECT_STREQ(e.what(), "Stream write error");
      }
      EXPECT_TRUE(r.placed.empty());
      EXPECT_EQ(placing, calls.end());
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_EQ(r.placed.size(), names.size());
    }
    for (const std::string& name : names) {
      EXPECT_EQ(t.Read(name), commit == 2 ? "old\r\n\xD6\xD0" : "new " + name) << name;
    }
  }
  for (const std::string& folder : folders) {
    const std::string entries = t.Entries(folder);
    EXPECT_EQ(entries.find("scriptfix"), entries.npos) << entries;
  }
  EXPECT_LE(fs.Threads().size(), 16u) << "threads started anew for each flush";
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

// The batch holds each original open from its read until the batch lets go of it; then nothing
// of it is left open.
TEST(PosixPlatform, BatchLetsGoOfTheOriginals) {
  TempTree t;
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  t.Write("a.txt", "old");
  const std::vector<std::string> before = OpenReplacedFiles();
  {
    ReplaceBatch batch;
    batch.Add(InputFile(t.Path("a.txt")));
    batch.Write("new");
    EXPECT_EQ(batch.Commit().placed.size(), 1u);
    EXPECT_EQ(t.Read("a.txt"), "new");
  }
  EXPECT_EQ(OpenReplacedFiles(), before);
  EXPECT_EQ(t.Entries(""), "a.txt");
}

TEST(PosixPlatform, AbandonedReplacementLeavesTheOriginal) {
  TempTree t;
  t.Write("a.txt", "old");
  {
    ReplaceBatch batch;
    batch.Add(InputFile(t.Path("a.txt")));
    batch.Write("half");
  }
  EXPECT_EQ(t.Read("a.txt"), "old");
  EXPECT_EQ(t.Entries(""), "a.txt");
}

TEST(PosixPlatform, ReplacementThroughALinkKeepsTheLink) {
  TempTree t;
  t.Write("real.dat", "old");
  ASSERT_TRUE(t.Symlink("real.dat", "link.txt"));
  Replace(t.Path("link.txt"), "new");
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
    // Unreadable to this user, it fails already at its read.
    if ((c.mode & 0444) == 0 && testing::PermissionsApply()) continue;
    try {
      Replace(t.Path("ro.txt"), "new");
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

// The environment's HOME and XDG_STATE_HOME, set for the object's life.
class StateEnvironment {
 public:
  StateEnvironment(const char* home, const char* state) {
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* was = std::getenv(name);
      was_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    Set("HOME", home);
    Set("XDG_STATE_HOME", state);
  }
  ~StateEnvironment() {
    for (const auto& [name, value] : was_) Set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> was_;
};

// A HOME of one's own holds the state folder; root given another account's HOME (sudo -E, cron)
// takes its own home instead and makes nothing in the other's, and an XDG_STATE_HOME in another
// account's folder is refused, naming the cause, with nothing made there.
TEST(PosixPlatform, StateFolderNeverInAnotherAccountsHome) {
  TempTree own;
  {
    const StateEnvironment env(own.root().c_str(), nullptr);
    EXPECT_EQ(StateFolder(), own.root() + "/.local/state/scriptfix");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another account's home needs root to be given";
  TempTree theirs;
  ASSERT_EQ(::chown(theirs.root().c_str(), 65534, 65534), 0);
  const passwd* root = ::getpwuid(0);
  ASSERT_TRUE(root);
  {
    const StateEnvironment env(theirs.root().c_str(), nullptr);
    EXPECT_EQ(StateFolder(), std::string(root->pw_dir) + "/.local/state/scriptfix");
  }
  const std::string state = theirs.root() + "/.local/state";
  const StateEnvironment env(theirs.root().c_str(), state.c_str());
  const std::string pack = StateFolder() + "/00000001.journal";
  try {
    JournalFile::CreateNew(pack);
    ADD_FAILURE() << "made in another account's folder";
  } catch (const FileError& e) {
    const std::string expected = "Cannot create file \"" + pack + "\". \"" + theirs.root() +
                                 "\" belongs to another account (";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
  }
  EXPECT_EQ(theirs.Entries(""), "");
}

// Whether another process could lock the folder so (flock's LOCK_EX or LOCK_SH) at this moment.
bool OthersCanLock(const std::string& folder, int how) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    _exit(fd >= 0 && ::flock(fd, how | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The turn is the folder locked against other processes, exclusively, and each folder above it
// shared; within this process the holders of nested folders share their locks, either way round,
// and the folders are free once the last holder has gone.
TEST(PosixPlatform, FolderTurnLocksTheFolderAndThoseAbove) {
  TempTree t;
  t.Mkdir("data/in");
  const std::string data = ResolvedFolder(t.Path("data"));
  const std::string in = data + "/in";
  const std::string above = ResolvedFolder(t.root());
  TurnHolder holder;
  {
    std::optional<FolderTurn> inner = FolderTurn::TryTake(in, holder);
    ASSERT_TRUE(inner);
    EXPECT_FALSE(OthersCanLock(in, LOCK_SH));
    EXPECT_TRUE(OthersCanLock(data, LOCK_SH));
    EXPECT_FALSE(OthersCanLock(data, LOCK_EX));
    std::optional<FolderTurn> outer = FolderTurn::TryTake(data, holder);
    ASSERT_TRUE(outer) << "a folder around one this process holds";
    EXPECT_FALSE(OthersCanLock(data, LOCK_SH));
    EXPECT_TRUE(OthersCanLock(above, LOCK_SH));
    EXPECT_FALSE(OthersCanLock(above, LOCK_EX));
    std::optional<FolderTurn> again = FolderTurn::TryTake(in, holder);
    EXPECT_TRUE(again) << "the same folder twice in one process";
    outer.reset();
    EXPECT_FALSE(OthersCanLock(data, LOCK_EX)) << "let go of while a folder inside is held";
  }
  EXPECT_TRUE(OthersCanLock(data, LOCK_EX));
  EXPECT_TRUE(OthersCanLock(in, LOCK_EX));
  EXPECT_TRUE(OthersCanLock(above, LOCK_EX));
}

// Another process's lock on the folder, or on one around it, is named with its process; a path
// through a link is not followed to lock another folder than it names.
TEST(PosixPlatform, FolderTurnNamesTheOtherHolder) {
  TempTree t;
  t.Mkdir("data/in");
  const std::string data = ResolvedFolder(t.Path("data"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  struct Case {
    std::string folder;
    TurnHolder::Over over;
    std::string around;
  } cases[] = {{data, TurnHolder::Over::kSame, ""},
               {data + "/in", TurnHolder::Over::kAround, data}};
  for (const Case& k : cases) {
    TurnHolder holder;
    EXPECT_FALSE(FolderTurn::TryTake(k.folder, holder)) << k.folder;
    EXPECT_EQ(holder.over, k.over) << k.folder;
    EXPECT_EQ(holder.around, k.around) << k.folder;
    EXPECT_EQ(holder.process, static_cast<std::uint64_t>(child)) << k.folder;
    EXPECT_FALSE(holder.other_namespace);
    EXPECT_GT(holder.started, 0) << k.folder;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  TurnHolder holder;
  EXPECT_TRUE(FolderTurn::TryTake(data, holder)) << "let go of with the process";
  ASSERT_TRUE(t.Symlink(data, "link"));
  try {
    FolderTurn::TryTake(ResolvedFolder(t.root()) + "/link", holder);
    ADD_FAILURE() << "a link was followed";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Cannot open folder \"" + ResolvedFolder(t.root()) + "/link\". ", 0),
              0u)
        << e.what();
  }
}

// Notes every call that went through, and answers each call of one kind whose path `chosen`
// picks with a fault, as a full or failing disk answers them all.
class RecordingFileSystem : public FileSystem {
 public:
  struct Seen {
    Call call;
    std::string path, to;
  };
  RecordingFileSystem(Call call, std::function<bool(std::string_view)> chosen, Fault fault)
      : call_(call), chosen_(std::move(chosen)), fault_(fault) {}
  RecordingFileSystem() : RecordingFileSystem(Call::kOpen, nullptr, Fault::kNone) {}

  Fault Before(Call call, std::string_view path, std::string_view) override {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (call != call_ || !chosen_ || !chosen_(path)) return Fault::kNone;
    if (faulted_.empty()) faulted_ = path;
    return fault_;
  }
  void After(Call call, std::string_view path, std::string_view to) override {
    const std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back({call, std::string(path), std::string(to)});
  }
  std::vector<Seen> seen() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  std::string faulted() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return faulted_;
  }

 private:
  const Call call_;
  const std::function<bool(std::string_view)> chosen_;
  const Fault fault_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::string faulted_;
};

class CountingLog : public RunLog {
 public:
  void FileChanged(const std::string&, std::int64_t) override { ++changed; }
  int changed = 0;
};

// Every folder a run makes for its journal is made durable: its parent is flushed after it is
// made and before anything is made inside it, so a power cut cannot take away the folder the
// journal was flushed into.
TEST(PosixPlatform, StateFoldersMadeAreFlushedInTheirParents) {
  TempTree own;
  own.Mkdir("\xD3\xC3\xBB\xA7");  // 用户
  const std::string home = own.Path("\xD3\xC3\xBB\xA7");
  const StateEnvironment env(home.c_str(), nullptr);
  TempTree t;
  t.Write("\xD6\xD0\xCE\xC4/a.txt", "LoadVar x\r\n");
  std::vector<std::pair<Call, std::string>> calls;
  testing::FaultyFileSystem files;
  files.OnCall([&](Call call, std::string_view path, std::string_view) {
    calls.emplace_back(call, std::string(path));
  });
  CountingLog log;
  ConversionRun(t.root(), kHardDisk, log, {.file_system = &files});
  EXPECT_EQ(log.changed, 1);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].first != Call::kMakeFolder) continue;
    const std::string& folder = calls[i].second;
    made.push_back(folder);
    const std::string parent = folder.substr(0, folder.rfind('/'));
    std::size_t inside = i + 1;
    while (inside < calls.size() &&
           !((calls[inside].first == Call::kCreate || calls[inside].first == Call::kMakeFolder) &&
             calls[inside].second.rfind(folder + "/", 0) == 0)) {
      ++inside;
    }
    bool flushed = false;
    for (std::size_t j = i + 1; j < inside; ++j) {
      flushed = flushed || (calls[j].first == Call::kFolderSync && calls[j].second == parent);
    }
    EXPECT_TRUE(flushed) << folder << " made and not flushed in " << parent;
  }
  const std::string state = home + "/.local/state/scriptfix";
  EXPECT_EQ(made, (std::vector<std::string>{home + "/.local", home + "/.local/state", state,
                                            state + "/locks"}));
}

// A tree as the game's data has it: GBK bytes, CR LF and LF, a Chinese folder name.
constexpr std::string_view kScript =
    "\xD6\xD0\xCE\xC4 #CALL [.\\QuestDiary\\a.txt]\r\nQuestDiary\n";
constexpr std::string_view kRewritten =
    "\xD6\xD0\xCE\xC4 #CALL [..\\QuestDiary\\a.txt]\r\n..\\QuestDiary\r\n";

// Every call a run makes goes to the file system in the run's options, under the names a test
// can pick a file's calls by, in the order the replacement makes them; none once the run is over.
TEST(PosixPlatform, RunCallsGoThroughTheFileSystemOfItsOptions) {
  const testing::PrivateStateFolder state;
  TempTree t;
  t.Write("a.txt", kScript);
  t.Write("\xE4\xBB\xBB\xE5\x8A\xA1/b.txt", kScript);  // 任务
  RecordingFileSystem fs;
  CountingLog log;
  ConversionRun(t.root(), kQuestDiary, log, {.file_system = &fs});
  EXPECT_EQ(log.changed, 2);
  const std::vector<RecordingFileSystem::Seen> seen = fs.seen();
  const auto first = [&](Call call, const std::function<bool(const RecordingFileSystem::Seen&)>& is,
                         std::size_t from = 0) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].call == call && is(seen[i])) return i;
    }
    return seen.size();
  };
  const auto by = [](const std::string& path) {
    return [path](const RecordingFileSystem::Seen& s) { return s.path == path; };
  };
  const std::string resolved = ResolvedFolder(t.root());
  for (const std::string rel : {"a.txt", "\xE4\xBB\xBB\xE5\x8A\xA1/b.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(t.Read(rel), kRewritten);
    const std::string listed = t.Path(rel);
    const std::string placed = resolved + "/" + rel;
    const std::string folder = placed.substr(0, placed.rfind('/'));
    const std::size_t opened = first(Call::kOpen, by(listed));
    ASSERT_LT(opened, seen.size());
    EXPECT_LT(first(Call::kRead, by(listed), opened), seen.size());
    // The new file is made unnamed (its folder and a slash) or under a temporary name, and
    // written, flushed and swapped or renamed into the original's name under that name.
    const std::size_t made = first(Call::kCreate, [&](const RecordingFileSystem::Seen& s) {
      return s.path.rfind(folder + "/", 0) == 0 &&
             s.path.find('/', folder.size() + 1) == s.path.npos && s.path != placed;
    });
    ASSERT_LT(made, seen.size());
    const std::string temporary = seen[made].path;
    const std::size_t written = first(Call::kWrite, by(temporary), made);
    const std::size_t flushed = first(Call::kFlush, by(temporary), written);
    const auto into = [&](const RecordingFileSystem::Seen& s) { return s.to == placed; };
    const std::size_t swapped =
        std::min(first(Call::kExchange, into, flushed), first(Call::kRename, into, flushed));
    ASSERT_LT(swapped, seen.size());
    EXPECT_TRUE(seen[swapped].path == temporary || first(Call::kLink,
                                                         [&](const RecordingFileSystem::Seen& s) {
                                                           return s.path == temporary &&
                                                                  s.to == seen[swapped].path;
                                                         }) < swapped)
        << seen[swapped].path << " is neither " << temporary << " nor linked from it";
    EXPECT_LT(first(Call::kFolderSync, by(folder), swapped), seen.size());
  }
  const auto journal = [](const RecordingFileSystem::Seen& s) {
    return s.path.ends_with(".journal");
  };
  const std::size_t pack = first(Call::kCreate, journal);
  ASSERT_LT(pack, seen.size());
  const std::string& pack_path = seen[pack].path;
  EXPECT_LT(first(Call::kFlush, by(pack_path), first(Call::kWrite, by(pack_path), pack)),
            seen.size());
  EXPECT_TRUE(PathExists(t.Path("a.txt")));
  EXPECT_EQ(fs.seen().size(), seen.size()) << "a call after the run went to the run's system";
}

// A call the file system fails fails the run as the system's own failure would: with the
// system's text for it, naming the file, and the file that met it left as it was.
TEST(PosixPlatform, RunFailsAtTheCallItsFileSystemFails) {
  const testing::PrivateStateFolder state;
  enum class Target { kListed, kTemporary, kJournal };
  struct Case {
    Call call;
    Target target;
    Fault fault;
    std::string message;  // "" before the reason: the file's message names it
    std::string reason;
  } cases[] = {
      {Call::kOpen, Target::kListed, Fault::kAccessDenied, "Cannot open file", "Permission denied"},
      {Call::kCreate, Target::kTemporary, Fault::kNoSpace, "Cannot create file",
       "No space left on device"},
      {Call::kWrite, Target::kTemporary, Fault::kNoSpace, "", "Stream write error"},
      {Call::kFlush, Target::kTemporary, Fault::kIoError, "", "Stream write error"},
      {Call::kExchange, Target::kTemporary, Fault::kIoError, "Cannot create file",
       "Input/output error"},
      {Call::kWrite, Target::kJournal, Fault::kNoSpace, "Cannot write file",
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    SCOPED_TRACE(static_cast<int>(c.target));
    TempTree t;
    t.Write("a.txt", kScript);
    const std::string listed = t.Path("a.txt");
    const std::string folder = ResolvedFolder(t.root()) + "/";
    RecordingFileSystem fs(
        c.call,
        [&](std::string_view path) {
          switch (c.target) {
            case Target::kListed:
              return path == listed;
            case Target::kTemporary:
              return path.starts_with(folder) &&
                     path.substr(folder.size()).find('/') == path.npos && path != folder + "a.txt";
            case Target::kJournal:
              return path.ends_with(".journal");
          }
          return false;
        },
        c.fault);
    CountingLog log;
    try {
      ConversionRun(t.root(), kQuestDiary, log, {.file_system = &fs});
      ADD_FAILURE() << "the run went through";
    } catch (const FileError& e) {
      const std::string named = c.target == Target::kJournal ? fs.faulted() : listed;
      EXPECT_EQ(std::string(e.what()),
                c.message.empty() ? c.reason : c.message + " \"" + named + "\". " + c.reason);
    }
    EXPECT_FALSE(fs.faulted().empty());
    EXPECT_EQ(log.changed, 0);
    EXPECT_EQ(t.Read("a.txt"), kScript);
    EXPECT_EQ(t.Entries(""), "a.txt") << "no new file left beside it";
  }
}

class CountingUndoLog : public UndoLog {
 public:
  void FileRestored(const std::string&) override { ++restored; }
  void FileLeft(const std::string& path, LeftReason, const std::string&) override {
    ADD_FAILURE() << path << " left";
  }
  int restored = 0;
};

// An undo's calls go to the file system in its options: the journal read, the original put back.
TEST(PosixPlatform, UndoCallsGoThroughTheFileSystemOfItsOptions) {
  const testing::PrivateStateFolder state;
  TempTree t;
  t.Write("a.txt", kScript);
  CountingLog run_log;
  ConversionRun(t.root(), kQuestDiary, run_log);
  ASSERT_EQ(t.Read("a.txt"), kRewritten);
  RecordingFileSystem fs;
  CountingUndoLog log;
  {
    const std::optional<JournalRun> run = LastRunToUndo(t.root());
    ASSERT_TRUE(run);
    UndoOptions options;
    options.file_system = &fs;
    UndoRun(*run, log, options);
  }
  EXPECT_EQ(log.restored, 1);
  EXPECT_EQ(t.Read("a.txt"), kScript);
  const std::string placed = ResolvedFolder(t.root()) + "/a.txt";
  bool journal_read = false, put_back = false;
  for (const RecordingFileSystem::Seen& s : fs.seen()) {
    journal_read = journal_read || (s.call == Call::kRead && s.path.ends_with(".journal"));
    put_back =
        put_back || ((s.call == Call::kExchange || s.call == Call::kRename) && s.to == placed);
  }
  EXPECT_TRUE(journal_read);
  EXPECT_TRUE(put_back);
}

}  // namespace
}  // namespace scriptfix::platform
