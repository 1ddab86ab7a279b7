#include "conversion/change_counter.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "conversion/journal.h"
#include "conversion/run.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/state_files.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"

namespace scriptfix {
namespace {

using testing::TempTree;

// Whoever runs these tests, the runs they make keep their journal in a scratch folder.
::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateStateEnvironment);

struct Logged : RunLog {
  void FileChanged(const std::string& path, std::int64_t count) override {
    lines.push_back(path + " " + std::to_string(count));
  }
  std::vector<std::string> lines;
};

// All a user can see of one run: its report, the error that stopped it, every file of the tree
// as the run left it, and the journal's records of the files it placed.
struct Seen {
  std::vector<std::string> report;
  std::string error;
  std::vector<std::string> files;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, Sha256Digest,
                         Sha256Digest>>
      journal;
  bool operator==(const Seen&) const = default;
};

// A tree like a server's: code page 936 names and bytes, CR LF and LF, three parts of the list,
// files over the other threads' buffer and over the size read in pieces, links that reach files
// of other parts a second time, and with stop, an unreadable file in the middle of the list.
struct ServerTree {
  std::vector<std::string> names;
  bool links = false;
#ifdef _WIN32
  int held = -1;  // a file open with no sharing, which a run cannot open to read
  ~ServerTree() { Release(); }
  void Release() {
    if (held >= 0) _close(held);
    held = -1;
  }
#endif

  // Made anew in the same folder each time, so that paths and the listing's order are the same.
  bool Make(const TempTree& t, bool stop) {
#ifdef _WIN32
    Release();
#endif
    for (const char* folder : {"f", "a", "z", "\xC9\xCC\xC8\xCB"}) t.Remove(folder);
    names.clear();
    auto write = [&](const std::string& rel, const std::string& bytes) {
      t.Write(rel, bytes);
      names.push_back(rel);
    };
    const char* const contents[] = {"QuestDiary LoadVar\n", "nothing\r\n",
                                    "#CALL [.\\QuestDiary\\\xC9\xCC\xC8\xCB.txt]\r\nReadLine x\n",
                                    "\xC9\xCC\xC8\xCB \xCE\xF1 GetRandomName\n"};
    char name[32];
    for (int i = 0; i < 2300; ++i) {
      std::snprintf(name, sizeof name, "f/%04d.txt", i);
      write(name, contents[i % 4]);
    }
    std::string large;  // over the other threads' 128 KB
    for (int i = 0; i < 20000; ++i) large += "\xC9\xCC\xC8\xCB nothing\r\n";
    write("f/0100.txt", large + contents[0]);
    std::string huge;  // over 4 MB: read in pieces
    while (huge.size() < (std::size_t{9} << 19)) huge += large;
    write("f/1000.txt", huge + contents[3]);
    if (gbk_names()) {
      write("\xC9\xCC\xC8\xCB/\xC8\xCE\xCE\xF1.txt", contents[2]);
      write("\xC9\xCC\xC8\xCB/b.ini", contents[0]);
    }
    t.Mkdir("a");
    t.Mkdir("z");
    links = t.Symlink("../f/2290.txt", "a/early.txt") && t.Symlink("../f/0004.txt", "z/late.txt") &&
            t.Symlink("../f/1000.txt", "z/huge.txt") && t.Symlink("../f/0100.txt", "z/large.txt");
    if (!stop) return true;
#ifdef _WIN32
    return _sopen_s(&held, t.Path("f/1500.txt").c_str(), _O_RDONLY | _O_BINARY, _SH_DENYRW, 0) == 0;
#else
    if (testing::PermissionsApply()) return t.SetMode("f/1500.txt", 0200);
    // Root reads every file: a link to no file stops the run as well.
    return links && t.Symlink("../f/gone.txt", "f/1500.ini");
#endif
  }

  static bool gbk_names() {
#ifdef _WIN32
    return platform::ContentLeadBytes().IsLead('\xC9') &&
           platform::ContentLeadBytes().IsLead('\xC8');
#else
    return true;
#endif
  }

  Seen Run(const TempTree& t, bool dry, unsigned threads,
           platform::FileSystem* file_system = nullptr) const {
    Seen seen;
    Logged log;
    try {
      ConversionRun(t.root(), kHardDisk, log,
                    {.dry_run = dry, .threads = threads, .file_system = file_system});
    } catch (const FileError& e) {
      seen.error = e.what();
    }
    seen.report = log.lines;
    for (const std::string& n : names) seen.files.push_back(n + ": " + t.Read(n));
    if (dry) return seen;
    const std::vector<JournalRun> runs = KeptRuns(JournalRoot(t.root()));
    if (runs.empty()) return seen;
    platform::JournalFile pack = platform::JournalFile::Open(runs[0].pack, false);
    RecordComparer originals(pack);
    for (const FileRecord& r : ReadPack(pack).files) {
      seen.journal.emplace_back(r.path, r.original_at, r.original_size, r.written_size, r.written,
                                originals.OriginalDigest(r));
    }
    return seen;
  }
};

// A full disk at the first write after the run's thread opens f/1500.txt again to take it up
// (the counting read is the first open): a file that was read fine fails, while the other
// threads may have counted far past it.
struct FullAtTakeUp : platform::FileSystem {
  platform::Fault Before(platform::Call call, std::string_view path, std::string_view) override {
    const std::lock_guard lock(mutex);
    if (call == platform::Call::kOpen && path.ends_with("1500.txt")) ++opens;
    if (call != platform::Call::kWrite || opens < 2 || struck) return platform::Fault::kNone;
    struck = true;
    return platform::Fault::kNoSpace;
  }
  std::mutex mutex;
  int opens = 0;
  bool struck = false;
};

// However many threads count, the dry run and the real run after it report, stop, leave every
// file and keep journal records byte for byte as the one-thread run does: also when a file
// cannot be read, and when a file's take-up fails while the counting ran ahead.
TEST(ChangeCounter, AnyNumberOfThreadsGivesWhatOneThreadGives) {
  TempTree t;
  ServerTree tree;
  std::vector<std::string> whole;  // the report of the run that does not stop
  enum Stop { kNone, kUnreadable, kTakeUp };
  for (Stop stop : {kNone, kUnreadable, kTakeUp}) {
    std::vector<Seen> one;  // the dry run's, the real run's
    for (unsigned threads : {1u, 2u, 8u}) {
      if (!tree.Make(t, stop == kUnreadable)) {
        std::printf("no unreadable file can be made here\n");
        break;
      }
      FullAtTakeUp full;
      const std::vector<Seen> seen = {
          tree.Run(t, true, threads),
          tree.Run(t, false, threads, stop == kTakeUp ? &full : nullptr)};
      const std::string what = std::to_string(threads) + " threads" +
                               (stop == kUnreadable ? ", unreadable"
                                : stop == kTakeUp   ? ", take-up failed"
                                                    : "") +
                               (tree.links ? "" : ", no links");
      for (const Seen& s : seen) {
        const bool stops = stop == kUnreadable || (stop == kTakeUp && &s == &seen[1]);
        EXPECT_EQ(s.error.empty(), !stops) << what << ": " << s.error;
        EXPECT_GT(s.report.size(), stops ? 0u : 1100u) << what;
        if (stop == kUnreadable) {
          EXPECT_EQ(s.error.rfind("Cannot open file", 0), 0u) << what << ": " << s.error;
        }
      }
      if (stop == kTakeUp) {
        EXPECT_TRUE(full.struck) << what;
        EXPECT_EQ(seen[1].error, "Stream write error") << what;
        EXPECT_EQ(seen[0].report, whole) << what << ": the dry run";
      } else {
        EXPECT_EQ(seen[0].report, seen[1].report) << what << ": the dry run tells the real run";
      }
      EXPECT_GT(seen[1].journal.size(), 0u) << what;
      if (stop != kNone) {
        // The files before the one that stopped the run, as the whole run reports them; none
        // after.
        ASSERT_LT(seen[1].report.size(), whole.size()) << what;
        EXPECT_TRUE(std::equal(seen[1].report.begin(), seen[1].report.end(), whole.begin()))
            << what;
      } else {
        whole = seen[1].report;
      }
      if (one.empty()) {
        one = seen;
        continue;
      }
      EXPECT_TRUE(seen[0] == one[0]) << what << ", dry run";
      EXPECT_TRUE(seen[1] == one[1]) << what;
      EXPECT_EQ(seen[1].report, one[1].report) << what;
    }
  }
}

#ifndef _WIN32
// Exits with the threads a run asks for under that open-file limit, soft and hard.
[[noreturn]] void ExitWithThreads(rlim_t limit, unsigned asked) {
  struct rlimit r = {limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::_Exit(100);
  RunOptions options;
  options.threads = asked;
  std::_Exit(static_cast<int>(ChangeCounter::Threads(options)));
}
#endif

// Each reader holds a descriptor: beyond the two a full replace batch leaves room for, a run
// counts on only as many threads as the open-file limit leaves above that batch (12 descriptors
// and 5 a file of 256). A limit lowered for good, so each case in a child process of its own.
TEST(ChangeCounter, ReadersFitTheOpenFileLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "a POSIX limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    rlim_t limit;
    unsigned asked;
    int threads;
  } cases[] = {{16, 8, 2}, {16, 1, 1}, {1292, 8, 2}, {1295, 8, 5}, {1295, 4, 4}, {4096, 8, 8}};
  for (const auto& c : cases) {
    EXPECT_EXIT(ExitWithThreads(c.limit, c.asked), ::testing::ExitedWithCode(c.threads), "")
        << c.limit << " open files, " << c.asked << " threads asked for";
  }
#endif
}

}  // namespace
}  // namespace scriptfix
