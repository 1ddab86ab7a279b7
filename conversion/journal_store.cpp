#include "conversion/journal_store.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "conversion/journal_format.h"
#include "conversion/journal_reader.h"
#include "conversion/paths.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/folder_scan.h"
#include "platform/folder_turn.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/shared.h"
#include "platform/state_files.h"
#include "text/bytes.h"
#include "text/lead_bytes.h"

namespace scriptfix {
namespace {

constexpr std::string_view kPackSuffix = ".journal";

// A pack file of the state folder, by its number.
struct StoredPack {
  std::uint64_t number;
  std::string path;
};

// The packs in the state folder, oldest first.
std::vector<StoredPack> ListPacks(const std::string& folder) {
  std::vector<StoredPack> packs;
  const std::string prefix = IncludeTrailingPathDelimiter(folder);
  platform::FolderScanner scanner(folder);
  const auto take = [&](const platform::DirEntry& e) {
    if (e.is_directory || e.name.size() <= kPackSuffix.size() ||
        e.name.size() > kPackSuffix.size() + 19 ||
        e.name.compare(e.name.size() - kPackSuffix.size(), kPackSuffix.size(), kPackSuffix) != 0) {
      return;
    }
    std::uint64_t number = 0;
    for (std::size_t i = 0; i + kPackSuffix.size() < e.name.size(); ++i) {
      const char c = e.name[i];
      if (c < '0' || c > '9') return;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    packs.push_back(StoredPack{number, prefix + e.name});
  };
  unsigned long error = 0;
  const bool listed = scanner.List(prefix, take, &error);
  // A folder that cannot be read is no empty journal: its runs would pass for none.
  if (!listed) platform::FailUnlessMissing(folder, error);
  std::sort(packs.begin(), packs.end(),
            [](const StoredPack& a, const StoredPack& b) { return a.number < b.number; });
  return packs;
}

bool SameFolder(const std::string& a, const std::string& b) {
  // Windows tells file names apart without regard to letter case.
  return platform::PathDelimiter() == '\\' ? platform::SameTextIgnoringCase(a, b) : a == b;
}

// A killed run's last batch was recorded before it was placed, and the kill may have come
// before: of the records a batch can hold at the end, those whose file holds its bytes from
// before the run are taken off, and where a file holds neither those nor what the run wrote
// the count is the most there can be. An undone run's files can no longer tell.
void CountPlaced(platform::JournalFile& file, JournalRun& run) {
  if (run.undone) {
    run.at_most = true;
    return;
  }
  const PackContents w = WalkPack(file, true);
  if (!w.damage.empty()) {
    run.damaged = true;
    run.damage = w.damage;
    return;
  }
  RecordComparer compare(file);
  const std::string prefix = IncludeTrailingPathDelimiter(run.root);
  const std::size_t first =
      w.files.size() - std::min(w.files.size(), platform::shared::kBatchFiles);
  for (std::size_t i = first; i < w.files.size(); ++i) {
    const FileRecord& r = w.files[i];
    Holding holding = Holding::kOther;
    if (!r.back) {
      try {
        platform::InputFile in(prefix + r.path);
        holding = compare.Compare(r, in.size(),
                                  [&in](char* to, std::size_t n) { return in.Read(to, n); });
      } catch (const FileError&) {
      }
    }
    if (holding == Holding::kOriginal) {
      --run.files;
      --run.left;
    } else if (holding == Holding::kOther) {
      run.at_most = true;
    }
  }
}

// What a pack says of its run; nothing when the pack holds no run (none was recorded in it, or
// its header was torn as it was made) or another folder's.
std::optional<JournalRun> Summarise(const StoredPack& pack, const std::string& root) {
  std::optional<platform::JournalFile> file;
  try {
    file = platform::JournalFile::Open(pack.path, false);
  } catch (const FileError&) {
    return std::nullopt;  // removed meanwhile, or not the user's
  }
  const PackContents w = WalkPack(*file, false);
  JournalRun run;
  run.pack = pack.path;
  run.number = pack.number;
  run.damaged = !w.damage.empty();
  run.damage = w.damage;
  if (!w.header) {
    if (!run.damaged) return std::nullopt;
    return run;  // it may be any folder's
  }
  if (!root.empty() && !SameFolder(w.header->root, root)) return std::nullopt;
  run.time = w.header->time;
  run.rule = w.header->rule;
  run.root = w.header->root;
  run.files = static_cast<std::int64_t>(w.files.size());
  run.finished = w.finished;
  run.undone = w.undone;
  for (const FileRecord& r : w.files) run.left += r.back ? 0 : 1;
  if (run.files == 0 && !run.damaged) return std::nullopt;
  if (!run.finished && !run.damaged) CountPlaced(*file, run);
  return run;
}

}  // namespace

std::string PackName(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + std::string(kPackSuffix);
}

std::uint64_t NextPackNumber(const std::string& folder) {
  const std::vector<StoredPack> packs = ListPacks(folder);
  return packs.empty() ? 1 : packs.back().number + 1;
}

std::string LocalTimeText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  const std::tm* local = std::localtime(&t);
  char text[32] = "";
  if (!local || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local) == 0) return "?";
  return text;
}

std::string JournalRoot(const std::string& folder) {
  std::string resolved = platform::ResolvedFolder(folder);
  return resolved.empty() ? platform::ExpandFileName(folder) : resolved;
}

namespace {

// Within one process the holders of a folder's turn share it: the window and the tests keep a run
// to undo while they look for the next.
struct HeldLock {
  std::string key;
  int holders = 0;
  platform::FolderTurn turn;
  // Let go of before the turn: whoever takes the folder next finds the note free.
  std::optional<platform::FileLock> note;
};
std::mutex held_mutex;
std::vector<HeldLock>& Held() {
  static std::vector<HeldLock> held;
  return held;
}

// The folder as the lock file's name is made from: Windows tells file names apart without regard
// to letter case.
std::string LockKey(const std::string& root) {
  std::string key = root;
  if (platform::PathDelimiter() == '\\') {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (!IsTrailByte(key, i, platform::PathLeadBytes())) key[i] = UpperAscii(key[i]);
    }
  }
  return key;
}

// The lock file of a folder in the state folder: locks/<16 hex digits of its key's SHA-256>.lock.
std::string LockPath(const std::string& state, const std::string& key) {
  const Sha256Digest digest = Sha256Of(key);
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back("0123456789abcdef"[digest[i] >> 4]);
    name.push_back("0123456789abcdef"[digest[i] & 15]);
  }
  return IncludeTrailingPathDelimiter(state) + "locks" + platform::PathDelimiter() + name + ".lock";
}

// What the holder of a lock file notes in it: what it is, its process, when it began, a line
// each.
struct Note {
  std::string what = "A run or undo";
  std::string process, started;
};

std::string NoteText(std::string_view what) {
  return std::string(what) + "\n" + std::to_string(platform::ProcessId()) + "\n" +
         LocalTimeText(journal_format::Now());
}

Note ReadNote(const std::string& text) {
  Note note;
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) return note;  // not written yet
  note.what = text.substr(0, first);
  note.process = text.substr(first + 1, second - first - 1);
  note.started = text.substr(second + 1);
  return note;
}

// The note of a folder's lock file while a process of this state folder holds it; nothing when
// none does.
std::optional<Note> HeldNote(const std::string& state, const std::string& folder) {
  if (state.empty()) return std::nullopt;
  std::string held_by;
  try {
    if (platform::FileLock::TryTake(LockPath(state, LockKey(folder)), "", held_by)) {
      return std::nullopt;
    }
  } catch (const FileError&) {
    return std::nullopt;
  }
  return ReadNote(held_by);
}

std::string Refusal(const std::string& root, const std::string& what, const std::string& over,
                    const std::string& process) {
  return "Cannot start on \"" + root + "\". " + what + " over " + over + " is going on" + process +
         "; try again once it has ended";
}

// Another process's turn over the folder, one inside it or one around it: named with what this
// process can tell of it; what it is only where its note is in this state folder.
std::string TurnRefusal(const std::string& root, const std::string& state,
                        const platform::TurnHolder& holder) {
  using Over = platform::TurnHolder::Over;
  std::string over = "it";
  if (holder.over == Over::kInside) over = "a folder inside it";
  if (holder.over == Over::kAround) over = "a folder around it (\"" + holder.around + "\")";
  std::string what = "A run or undo";
  if (holder.over != Over::kInside) {
    if (std::optional<Note> note =
            HeldNote(state, holder.over == Over::kSame ? root : holder.around))
      what = note->what;
  }
  std::string process;
  if (holder.other_namespace) {
    process = " (a process in another PID namespace)";
  } else if (holder.process != 0) {
    process = " (process " + std::to_string(holder.process);
    if (holder.started != 0) process += ", started " + LocalTimeText(holder.started);
    process += ")";
  }
  return Refusal(root, what, over, process);
}

}  // namespace

FolderLock::FolderLock(const std::string& root, std::string_view what) {
  const std::string key = LockKey(root);
  const std::lock_guard<std::mutex> guard(held_mutex);
  for (HeldLock& held : Held()) {
    if (held.key == key) {
      ++held.holders;
      key_ = key;
      return;
    }
  }
  std::string state;
  try {
    state = platform::StateFolder();
  } catch (const FileError&) {
  }
  platform::TurnHolder holder;
  std::optional<platform::FolderTurn> turn = platform::FolderTurn::TryTake(root, holder);
  if (!turn) throw FileError(TurnRefusal(root, state, holder));
  std::optional<platform::FileLock> note;
  if (!state.empty()) {
    std::string held_by;
    bool refused = false;
    try {
      note = platform::FileLock::TryTake(LockPath(state, key), NoteText(what), held_by);
      refused = !note;
    } catch (const FileError&) {
      // A state folder that cannot be made keeps no journal either, which stops a run that keeps
      // one, naming its journal file. Any other lock file that cannot be taken stops it here.
      if (platform::DirectoryExists(state)) throw;
    }
    if (refused) {
      const Note by = ReadNote(held_by);
      throw FileError(Refusal(root, by.what, "it",
                              by.process.empty()
                                  ? std::string()
                                  : " (process " + by.process + ", started " + by.started + ")"));
    }
  }
  Held().push_back(HeldLock{key, 1, std::move(*turn), std::move(note)});
  key_ = key;
}

FolderLock::~FolderLock() {
  if (key_.empty()) return;
  const std::lock_guard<std::mutex> guard(held_mutex);
  std::vector<HeldLock>& held = Held();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->key == key_ && --it->holders == 0) {
      held.erase(it);
      return;
    }
  }
}

std::vector<JournalRun> KeptRuns(const std::string& root) {
  std::vector<JournalRun> runs;
  const std::vector<StoredPack> packs = ListPacks(platform::StateFolder());
  for (auto it = packs.rbegin(); it != packs.rend(); ++it) {
    if (std::optional<JournalRun> run = Summarise(*it, root)) runs.push_back(std::move(*run));
  }
  return runs;
}

std::vector<JournalRun> TrimJournal(std::uint64_t limit, const std::string& keep) {
  const std::vector<StoredPack> packs = ListPacks(platform::StateFolder());
  std::vector<std::uint64_t> sizes;
  std::vector<std::optional<JournalRun>> runs;
  std::uint64_t total = 0;
  for (const StoredPack& pack : packs) {
    std::uint64_t size = 0;
    try {
      size = platform::JournalFile::Open(pack.path, false).size();
    } catch (const FileError&) {
    }
    sizes.push_back(size);
    total += size;
    runs.push_back(Summarise(pack, {}));
  }
  // Newest first, each folder's latest run and latest run not undone are the ones to keep.
  std::vector<bool> kept(packs.size());
  std::vector<std::string> seen, seen_not_undone;
  auto first_of = [](std::vector<std::string>& roots, const std::string& root) {
    for (const std::string& r : roots) {
      if (SameFolder(r, root)) return false;
    }
    roots.push_back(root);
    return true;
  };
  for (std::size_t i = packs.size(); i-- > 0;) {
    kept[i] = packs[i].path == keep;
    if (!runs[i] || runs[i]->root.empty()) continue;
    if (first_of(seen, runs[i]->root)) kept[i] = true;
    if (!runs[i]->undone && first_of(seen_not_undone, runs[i]->root)) kept[i] = true;
  }
  std::vector<JournalRun> dropped;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    if (kept[i] || (runs[i] && total <= limit)) continue;
    if (!platform::JournalFile::RemoveUnlessHeld(packs[i].path)) continue;
    total -= sizes[i];
    if (runs[i] && !runs[i]->undone) dropped.push_back(std::move(*runs[i]));
  }
  return dropped;
}

}  // namespace scriptfix
