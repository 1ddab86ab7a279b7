#include "conversion/run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "conversion/collect_files.h"
#include "conversion/pattern_set.h"
#include "platform/platform.h"
#include "text/byte_scan.h"
#include "text/bytes.h"
#include "text/lines.h"

namespace scriptfix {
namespace {

// The rules whose first look is known, so the run can skip text that holds no line they change.
using CandidateFinder = std::size_t (*)(std::string_view text, std::size_t from);
CandidateFinder FinderFor(LineRule rule) {
  if (rule == QuestDiaryRule) return QuestDiaryCandidate;
  if (rule == HardDiskRule) return HardDiskCandidate;
  return nullptr;
}

bool IsScriptFile(const std::string& path) {
  return AnsiEndsText(".txt", path) || AnsiEndsText(".ini", path);
}

// Writes the changed content: every line, changed or not, followed by CR LF. Each changed line
// is also shown to the log, when there is one and it asks for lines.
void Rewrite(std::string_view content, LineRule rule, const LeadBytes& lead, RunLog* log,
             LineWriter* out) {
  const bool lines = log && log->WantsLines();
  std::int64_t number = 0;
  ForEachLine(content, [&](std::string_view line) {
    ++number;
    std::optional<Insertion> change = rule(line, lead);
    if (change && lines) log->LineChanged(number, line, *change);
    if (!out) return;
    if (change) {
      out->Append(line.substr(0, change->at));
      out->Append(change->text);
      out->Append(line.substr(change->at));
    } else {
      out->Append(line);
    }
    out->EndLine();
  });
  if (out) out->Finish();
}

void WriteTo(void* replacement, std::string_view bytes) {
  static_cast<platform::FileReplacement*>(replacement)->Write(bytes);
}

void AppendTo(void* text, std::string_view bytes) {
  static_cast<std::string*>(text)->append(bytes);
}

// A dry run writes nothing, yet a real run that reaches a file again through a link reads it as
// its earlier rewrites left it (for HardDisk that changes it once more). So the dry run counts
// the rewrites each file would have had and, on a later visit, applies the rule that many times
// in memory first. Only files reached twice pay for it. A file with more than one hard link is
// left out: a rewrite replaces one of its names, and the real run finds the old content under
// the others.
class DryRunFiles {
 public:
  // The content the real run would find at this visit; content itself when the file was never
  // rewritten. An unknown identity cannot be told apart and counts as a file of its own.
  std::string_view AsRewritten(std::string_view content, const platform::FileFacts& facts,
                               LineRule rule, const LeadBytes& lead) {
    const int* rewrites = Tracked(facts) ? Find(facts.id) : nullptr;
    for (int i = 0; rewrites && i < *rewrites; ++i) {
      std::string next;
      LineWriter out(AppendTo, &next);
      Rewrite(content, rule, lead, nullptr, &out);
      simulated_.swap(next);
      content = simulated_;
    }
    return content;
  }

  void Rewritten(const platform::FileFacts& facts) {
    if (!Tracked(facts)) return;
    if (int* rewrites = Find(facts.id)) {
      ++*rewrites;
      return;
    }
    recent_.push_back({facts.id, 1});
    if (recent_.size() == kRecent) Merge();
  }

  // Whether AsRewritten would give other content than the file's own.
  bool Rewrites(const platform::FileFacts& facts) { return Tracked(facts) && Find(facts.id); }

 private:
  // A record per file the dry run rewrites, kept sorted (24 bytes a file, where a tree node took
  // 64) and the last few in a short unsorted array, merged in now and then. The sorted records
  // are a deque, which grows by blocks: a growing vector held its old and new storage at once,
  // up to three times the records, at the end of a dry run where the run's memory peaks.
  struct Entry {
    platform::FileId id;
    int rewrites;
  };
  static constexpr std::size_t kRecent = 64;

  static bool Tracked(const platform::FileFacts& facts) {
    return facts.id != platform::FileId{} && facts.names <= 1;
  }
  static bool Before(const Entry& a, const Entry& b) {
    return a.id.volume != b.id.volume ? a.id.volume < b.id.volume : a.id.index < b.id.index;
  }
  int* Find(const platform::FileId& id) {
    const Entry key{id, 0};
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key, Before);
    if (it != sorted_.end() && it->id == id) return &it->rewrites;
    for (Entry& e : recent_) {
      if (e.id == id) return &e.rewrites;
    }
    return nullptr;
  }
  // Merges recent_ into sorted_ from the back, in place.
  void Merge() {
    std::sort(recent_.begin(), recent_.end(), Before);
    std::size_t i = sorted_.size(), j = recent_.size();
    sorted_.resize(i + j);
    for (std::size_t k = i + j; j > 0; --k) {
      sorted_[k - 1] =
          i > 0 && Before(recent_[j - 1], sorted_[i - 1]) ? sorted_[--i] : recent_[--j];
    }
    recent_.clear();
  }

  std::deque<Entry> sorted_;
  std::vector<Entry> recent_;
  std::string simulated_;
};

// Rewritten files whose new content is written but not yet in place. Flushing files to disk one
// by one costs a wait for the disk each; flushed together, the waits overlap. Every file of a
// batch is on disk before any of them is placed; then they are placed, their folders flushed, and
// only then reported, in list order. A failure keeps that order: the files before it are placed
// and reported, it and the files after it are dropped with their originals untouched.
class PendingFiles {
 public:
  PendingFiles(RunLog& log, std::size_t max_files) : log_(log), max_files_(max_files) {}

  bool empty() const { return files_.empty(); }

  // Whether a file of the batch is the one with this identity (an unknown identity may be any).
  bool Holds(const platform::FileId& id) const {
    for (const File& f : files_) {
      const platform::FileId held = f.replacement->original();
      if (held == id || held == platform::FileId{} || id == platform::FileId{}) return true;
    }
    return false;
  }

  void Add(std::unique_ptr<platform::FileReplacement> replacement, const std::string& path,
           std::int64_t count, std::size_t bytes) {
    replacement->Finish();
    files_.push_back(File{std::move(replacement), &path, count});
    bytes_ += bytes;
    if (files_.size() >= max_files_ || bytes_ >= kMaxBytes) Commit();
  }

  void Commit() {
    std::vector<File> batch;
    batch.swap(files_);
    bytes_ = 0;
    std::exception_ptr failure;
    std::vector<platform::FileReplacement*> replacements;
    replacements.reserve(batch.size());
    for (File& f : batch) replacements.push_back(f.replacement.get());
    std::size_t flushed = 0;
    try {
      platform::FileReplacement::FlushAll(replacements, flushed, [this] { log_.Between(); });
    } catch (...) {
      failure = std::current_exception();
    }
    // Those flushed before a failure are still placed; a failure to place one comes before it.
    std::size_t placed = 0;
    for (; placed < flushed; ++placed) {
      try {
        if (placed > 0) log_.Between();
        batch[placed].replacement->Place();
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < placed; ++i) {
      const std::string& folder = batch[i].replacement->folder();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
    platform::SyncFolders(folders);
    for (std::size_t i = 0; i < placed; ++i) log_.FileChanged(*batch[i].path, batch[i].count);
    if (failure) {
      batch.clear();  // the temporary files of those not placed go
      std::rethrow_exception(failure);
    }
    Retire(std::move(batch));
  }

  ~PendingFiles() { WaitRetired(); }

 private:
  // Enough to let the disk work on many files at once, few enough to keep open files and dirty
  // memory modest.
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  struct File {
    std::unique_ptr<platform::FileReplacement> replacement;
    const std::string* path;
    std::int64_t count;
  };

  // Letting go of a placed replacement can wait for the disk (on POSIX the original is freed
  // then), so that is done on a thread of its own while the run goes on with the next batch.
  // One batch at a time: the one before has gone by the time the next is let go of.
  void Retire(std::vector<File> batch) {
    WaitRetired();
    try {
      retiring_ = std::thread([placed = std::move(batch)]() mutable { placed.clear(); });
    } catch (const std::system_error&) {
      // No thread to be had: the batch has gone here, with the closure that was to take it.
    }
  }
  void WaitRetired() {
    if (retiring_.joinable()) retiring_.join();
  }

  RunLog& log_;
  const std::size_t max_files_;
  std::vector<File> files_;
  std::size_t bytes_ = 0;
  std::thread retiring_;
};

// Most files of a run change nothing, and reading and counting one does not depend on the files
// before it, so two threads share that: a stretch of the list at a time, each thread taking the
// next file of it not yet taken, with a buffer of its own. Then this thread goes through the
// stretch in list order and takes up only the files whose content as read changes, and those
// whose read failed, doing for them all it did before (reading them again, as earlier rewrites
// may have left them). A file counted unchanged is unchanged in order too: a file reached again
// through a link was only rewritten at its earlier name if its content, the same then, changed.
// No file is written while the two threads count. Measured on two cores: a 20,000-file dry run
// 0.24 s against 0.29 s on one thread natively, and under Wine, where much of a read is waiting
// for the Wine server, a 4,000-file one 1.0 s against 2.7 s. The other thread's buffer is kept
// small: it leaves the files larger than kOtherFileBytes to this one, which counts them once the
// two are done, into the buffer that holds the largest file anyway.
class CountedStretch {
 public:
  // Both buffers start with room for a file of kOtherFileBytes, reserved, not filled. An
  // allocation that large is a mapping of its own (platform_posix.cpp fixes glibc's threshold):
  // its pages take memory only as reads fill them, and it is given back whole when a larger file
  // needs more. Grown from small, each buffer left its outgrown sizes in the heap of whichever
  // thread grew it (the other thread is a new one each stretch, and may get a heap of its own):
  // about 0.2 MB that stayed resident at the peak over the benchmark tree.
  CountedStretch(const std::vector<std::string>& files, LineRule rule, const LeadBytes& lead)
      : files_(files), rule_(rule), lead_(lead) {
    own_storage_.reserve(kOtherFileBytes);
    other_storage_.reserve(kOtherFileBytes);
  }

  struct Counted {
    bool script = false;
    bool failed = false;  // the read failed; the run meets the error again in order
    bool left = false;    // too large for the other thread's buffer: not counted yet
    std::int64_t count = 0;
    platform::FileFacts facts;
  };

  // Reads and counts files [begin, end) of the list on two threads; between is called on this
  // thread between its files.
  const std::vector<Counted>& Count(std::size_t begin, std::size_t end,
                                    const std::function<void()>& between) {
    counted_.assign(end - begin, Counted{});
    std::atomic<std::size_t> next{begin};
    auto share = [&](std::string& storage, std::size_t limit, bool here) {
      for (std::size_t i; (i = next.fetch_add(1)) < end;) {
        if (here) between();
        CountOne(files_[i], counted_[i - begin], storage, limit);
      }
    };
    std::thread other;
    try {
      other = std::thread(share, std::ref(other_storage_), kOtherFileBytes, false);
    } catch (const std::system_error&) {
      // No second thread to be had: all on this one.
    }
    try {
      share(own_storage_, SIZE_MAX, true);
    } catch (...) {
      if (other.joinable()) other.join();
      throw;
    }
    if (other.joinable()) other.join();
    for (std::size_t i = begin; i < end; ++i) {
      if (!counted_[i - begin].left) continue;
      between();
      CountOne(files_[i], counted_[i - begin], own_storage_, SIZE_MAX);
    }
    return counted_;
  }

  // This thread's buffer, free between two Counts: the run reads the files it takes up into it.
  std::string& storage() { return own_storage_; }

 private:
  // Most script files are far smaller. In the benchmark's tree the larger ones hold a tenth of
  // the bytes, and a dry run took the same time with 128 KB as with 256 KB here.
  static constexpr std::size_t kOtherFileBytes = std::size_t{128} << 10;

  void CountOne(const std::string& path, Counted& c, std::string& storage,
                std::size_t limit) const {
    c.script = IsScriptFile(path);
    if (!c.script) return;
    c.left = false;
    try {
      // Only a file that changes is taken up, and only then is its identity wanted.
      std::int64_t count = 0;
      const std::optional<std::string_view> content =
          platform::ReadFileUpTo(path, limit, storage, c.facts, [&](std::string_view bytes) {
            count = CountChangedLines(bytes, rule_, lead_);
            return count > 0;
          });
      if (!content) {
        c.left = true;
        return;
      }
      c.count = count;
    } catch (...) {
      c.failed = true;
    }
  }

  const std::vector<std::string>& files_;
  const LineRule rule_;
  const LeadBytes& lead_;
  std::vector<Counted> counted_;
  std::string own_storage_, other_storage_;
};

// Files counted on two threads at a time: enough that starting a thread costs nothing beside
// them, few enough that their records stay small.
constexpr std::size_t kStretchFiles = 1024;

// Each batch waits for the disk at least twice (its files, then its folders), whatever its size:
// on ext4, 256 files a batch took about two thirds of the time 64 did. Two open files each (the
// new file and the original held), and the originals of the batch before while they are let go
// of: within the usual limit of 1024 (under a lower one fewer originals are held).
constexpr std::size_t kBatchFiles = 256;

}  // namespace

void ConversionRun(const std::string& root, LineRule rule, RunLog& log, const RunOptions& options) {
  std::vector<std::string> files;
  CollectFiles(root, files);
  platform::FolderScanner scope(root);
  const LeadBytes& lead = platform::ContentLeadBytes();
  // A log that wants each file's changed lines gets them right before that file's report, so
  // its files are not batched.
  PendingFiles pending(log, log.WantsLines() ? 1 : kBatchFiles);
  DryRunFiles dry;
  CountedStretch stretch(files, rule, lead);
  std::string& storage = stretch.storage();  // the file in hand; its allocation serves every file
  const std::size_t total = files.size();
  try {
    for (std::size_t begin = 0; begin < total; begin += kStretchFiles) {
      const std::size_t end = std::min(total, begin + kStretchFiles);
      const auto& counted = stretch.Count(begin, end, [&log] { log.Between(); });
      for (std::size_t i = begin; i < end; ++i) {
        const CountedStretch::Counted& c = counted[i - begin];
        if (!c.script || (c.count == 0 && !c.failed)) continue;
        log.Between();
        const std::string& path = files[i];
        platform::FileFacts facts = c.facts;
        std::int64_t count = c.count;
        std::string_view content;
        // A dry run that shows no lines needs only the count, unless the file was counted
        // before under another name.
        if (c.failed || !options.dry_run || log.WantsLines() || dry.Rewrites(facts)) {
          content = platform::ReadWholeFile(path, storage, facts);
          if (!pending.empty() && pending.Holds(facts.id)) {
            // The same file again, through a link: it must be read as the earlier rewrite left
            // it.
            pending.Commit();
            content = platform::ReadWholeFile(path, storage, facts);
          }
          if (options.dry_run) content = dry.AsRewritten(content, facts, rule, lead);
          count = CountChangedLines(content, rule, lead);
        }
        if (count == 0) continue;
        // The scan cannot see every file link (under Wine one looks like a plain file).
        if (!scope.Contains(path, facts)) continue;
        if (options.dry_run) {
          if (log.WantsLines()) Rewrite(content, rule, lead, &log, nullptr);
          dry.Rewritten(facts);
          log.FileChanged(path, count);
          continue;
        }
        auto replacement = std::make_unique<platform::FileReplacement>(path, facts);
        LineWriter out(WriteTo, replacement.get());
        Rewrite(content, rule, lead, &log, &out);
        pending.Add(std::move(replacement), path, count, content.size());
      }
    }
  } catch (...) {
    // The files before the failing one are still rewritten and reported; a failure among them
    // comes first and is the one that leaves.
    pending.Commit();
    throw;
  }
  pending.Commit();
}

std::int64_t CountChangedLines(std::string_view content, LineRule rule, const LeadBytes& lead) {
  std::int64_t count = 0;
  const CandidateFinder find = FinderFor(rule);
  if (!find) {
    ForEachLine(content, [&](std::string_view line) {
      if (rule(line, lead)) ++count;
    });
    return count;
  }
  // Only lines holding a candidate can change, and the first look skips the rest of the text
  // far faster than splitting it would. A line is a maximal run of bytes other than CR and LF
  // (empty lines never change), so the line around a candidate is found by looking back to the
  // last break and on to the next one; each byte is looked at a bounded number of times.
  const std::size_t n = content.size();
  std::size_t done = 0;  // a line starts here, and nothing before it is left to count
  while (done < n) {
    const std::size_t at = find(content, done);
    if (at >= n) break;
    std::size_t start = at;
    while (start > done && content[start - 1] != '\r' && content[start - 1] != '\n') --start;
    const std::size_t end = scan::FindLineBreak(content, at);
    if (rule(content.substr(start, end - start), lead)) ++count;
    done = end + 1;
  }
  return count;
}

std::string ReportLine(std::string_view path, std::int64_t count, std::string_view suffix) {
  std::string line(path);
  line.append("   ").append(std::to_string(count)).append(suffix);
  return line;
}

std::string ErrorBoxText(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message.push_back('.');
  return message;
}

}  // namespace scriptfix
