#include "conversion/undo.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "conversion/collect_files.h"
#include "conversion/paths.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/folder_scan.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/state_files.h"
#include "text/bytes.h"
#include "text/lead_bytes.h"

namespace scriptfix {
namespace {

// The name of the file a path ends in.
std::string_view FileName(const std::string& path) {
  const char delimiter = platform::PathDelimiter();
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == delimiter && !IsTrailByte(path, i, platform::PathLeadBytes())) {
      return std::string_view(path).substr(i + 1);
    }
  }
  return path;
}

// What a killed run or undo leaves below the run's folder: the temporary files a ReplaceBatch
// made and marked, whose making process has ended, as a run removes them. A name alone is never
// enough: a user's file of that name stays, and so does a live run's.
void RemoveTemporaries(const std::string& root) {
  std::vector<std::string> files;
  CollectFiles(root, files);
  platform::RemoveLeftovers(files);
}

// Pieces an undo reads and writes at a time, so that its memory is the same whatever the files'
// size, as a run's is.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// A path as two runs' files are compared: on Windows without regard to letter case or to which
// separator it was listed with.
std::string PathKey(std::string path) {
  if (platform::PathDelimiter() != '\\') return path;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsTrailByte(path, i, platform::PathLeadBytes())) continue;
    if (path[i] == '/') path[i] = '\\';
    path[i] = UpperAscii(path[i]);
  }
  return path;
}

// Whether the file id at path (files[index]'s, under prefix) holds its bytes from before the
// run reached it first: an earlier record of the same file (a name through a link) wrote this
// record's original, and so on back, and the file holds the original of one of them. An undo
// that restored it under each name but stopped before its marks, or a copy put back by hand,
// leaves it so.
bool HoldsItsFirstBytes(RecordComparer& compare, const std::vector<FileRecord>& files,
                        const std::string& prefix, std::size_t index, const std::string& path,
                        const platform::FileId& id) {
  if (id == platform::FileId{}) return false;
  for (std::size_t at = index;;) {
    const FileRecord& later = files[at];
    const Sha256Digest digest = compare.OriginalDigest(later);
    std::size_t earlier = at;
    while (earlier-- > 0) {
      const FileRecord& r = files[earlier];
      if (r.written_size != later.original_size || r.written != digest) continue;
      try {
        if (platform::InputFile(prefix + r.path).id() == id) break;
      } catch (const FileError&) {
      }
    }
    if (earlier == static_cast<std::size_t>(-1)) return false;
    try {
      platform::InputFile file(path);
      if (file.id() != id) return false;
      if (compare.Compare(files[earlier], file.size(), [&file](char* to, std::size_t n) {
            return file.Read(to, n);
          }) == Holding::kOriginal) {
        return true;
      }
    } catch (const FileError&) {
      return false;
    }
    at = earlier;
  }
}

class Restorer {
 public:
  // files: the run's, in its order, as read with check.
  Restorer(const std::string& root, platform::JournalFile& pack,
           const std::vector<FileRecord>& files, UndoLog& log, Progress& progress, bool dry_run)
      : prefix_(IncludeTrailingPathDelimiter(root)),
        scope_(root),
        files_(files),
        compare_(pack),
        log_(log),
        progress_(progress),
        dry_run_(dry_run),
        piece_(kPiece, '\0') {}

  // The file of files[index].
  void File(std::size_t index);
  void Commit();

  const UndoResult& result() const { return result_; }
  bool settled() const { return unsettled_ == 0; }
  // The records of the files found or put back as before the run, since the last call.
  std::vector<std::uint64_t> TakeBack() { return std::exchange(back_, {}); }

 private:
  std::optional<platform::InputFile> Open(const std::string& path);
  std::optional<platform::InputFile> OpenOnce(const std::string& path);
  void Left(const std::string& path, LeftReason reason, const std::string& message = {});

  const std::string prefix_;
  platform::FolderScanner scope_;
  const std::vector<FileRecord>& files_;
  RecordComparer compare_;
  UndoLog& log_;
  Progress& progress_;
  const bool dry_run_;
  platform::ReplaceBatch batch_;
  struct Pending {
    std::string path;
    std::uint64_t record;  // its record's place in the pack
    std::size_t index;     // in files_
  };
  std::vector<Pending> pending_;          // the batch's files
  std::set<std::size_t> taken_up_again_;  // found changed as they were placed, read again
  // A dry run's files as the undo would leave them: the record whose original a file would
  // hold, for a file reached again through a link. A file with more than one hard link is left
  // out, as in a dry run of a run: a restore replaces one of its names, the others keep what
  // they held.
  std::vector<std::pair<platform::FileId, const FileRecord*>> would_hold_;
  std::string piece_;
  UndoResult result_;
  std::int64_t unsettled_ = 0;
  std::vector<std::uint64_t> back_;
};

void Restorer::Left(const std::string& path, LeftReason reason, const std::string& message) {
  ++result_.left;
  // Outside as far as the system tells: a path it failed to give looks so too, and a link may
  // lead back; the run stays to undo, as for a file it cannot read.
  if (reason == LeftReason::kUnreadable || reason == LeftReason::kUnwritable ||
      reason == LeftReason::kOutside) {
    ++unsettled_;
  }
  log_.FileLeft(path, reason, message);
}

std::optional<platform::InputFile> Restorer::OpenOnce(const std::string& path) {
  try {
    return platform::InputFile(path);
  } catch (const FileError& e) {
    // Gone only when the system says so: a file it cannot tell of is taken up again.
    if (e.kind() == FileErrorKind::kNotFound) {
      Left(path, LeftReason::kGone);
    } else {
      Left(path, LeftReason::kUnreadable, e.reason());
    }
    return std::nullopt;
  }
}

std::optional<platform::InputFile> Restorer::Open(const std::string& path) {
  if (batch_.size() > 0) {
    try {
      return platform::InputFile(path);
    } catch (const FileError& e) {
      // The batch may hold the file itself under another name (on Windows it is held open
      // against writers until it is replaced): it is put in place, and the file read as it left
      // it. A file gone needs no such wait.
      if (e.kind() != FileErrorKind::kNotFound) Commit();
    }
  }
  return OpenOnce(path);
}

void Restorer::File(std::size_t index) {
  const FileRecord& record = files_[index];
  progress_.BetweenFiles();
  const std::string path = prefix_ + record.path;
  std::optional<platform::InputFile> file = Open(path);
  if (!file) return;
  if (batch_.size() > 0 && batch_.MayInclude(file->id())) {
    // The same file again, through a link: it must be read as the batch leaves it.
    Commit();
    file = Open(path);
    if (!file) return;
  }
  // Refused before a byte of it is read.
  if (!scope_.IsInsideRoot(*file)) return Left(path, LeftReason::kOutside);
  // From here no other program writes it unseen, as in a run; a dry run asks the same. A file
  // in use is still read: it may hold its original already, or have changed.
  std::string in_use;
  try {
    file->KeepWritersOut();
  } catch (const FileError& e) {
    in_use = e.reason();
  }
  const FileRecord* earlier = nullptr;
  if (dry_run_ && file->links() <= 1) {
    for (const auto& [id, record_before] : would_hold_) {
      if (id == file->id() && id != platform::FileId{}) earlier = record_before;
    }
  }
  Holding holding;
  if (earlier) {
    std::uint64_t at = earlier->original_at;
    std::uint64_t left = earlier->original_size;
    holding = compare_.Compare(record, left, [&](char* to, std::size_t n) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      compare_.ReadPack(at, to, n);
      at += n;
      left -= n;
      return n;
    });
  } else {
    holding = compare_.Compare(record, file->size(),
                               [&file](char* to, std::size_t n) { return file->Read(to, n); });
    if (holding == Holding::kOther &&
        HoldsItsFirstBytes(compare_, files_, prefix_, index, path, file->id())) {
      holding = Holding::kOriginal;
    }
  }
  if (holding == Holding::kOriginal) {
    ++result_.already;
    back_.push_back(record.at);
    return;
  }
  if (holding == Holding::kOther) return Left(path, LeftReason::kChanged);
  if (!in_use.empty()) return Left(path, LeftReason::kUnwritable, in_use);
  if (dry_run_) {
    const platform::FileId id = file->id();
    const bool tracked = file->links() <= 1;
    try {
      platform::ReplaceBatch::Check(std::move(*file));
    } catch (const FileError& e) {
      return Left(path, LeftReason::kUnwritable, e.reason());
    }
    if (tracked) would_hold_.emplace_back(id, &record);
    ++result_.restored;
    log_.FileRestored(path);
    return;
  }
  try {
    batch_.Add(std::move(*file));
  } catch (const FileError& e) {
    return Left(path, LeftReason::kUnwritable, e.reason());
  }
  try {
    for (std::uint64_t at = 0; at < record.original_size;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, record.original_size - at));
      compare_.ReadPack(record.original_at + at, piece_.data(), n);
      batch_.Write(std::string_view(piece_.data(), n));
      at += n;
    }
  } catch (...) {
    // Half written, the file must not be placed; those before it may.
    batch_.DropLast();
    throw;
  }
  pending_.push_back({path, record.at, index});
  if (batch_.full()) Commit();
}

void Restorer::Commit() {
  if (batch_.size() == 0) return;
  const platform::ReplaceBatch::Result placed = batch_.Commit([this] { progress_.BetweenFiles(); });
  std::vector<Pending> pending;
  pending.swap(pending_);
  for (std::size_t i : placed.placed) {
    ++result_.restored;
    back_.push_back(pending[i].record);
    log_.FileRestored(pending[i].path);
  }
  // Found changed as it was placed: read again once, as a run reads such a file again, since a
  // check the system failed (a lease or a stat refused) tells of no change. Changed still, it no
  // longer holds what the run wrote.
  std::vector<std::size_t> again;
  for (std::size_t i : placed.changed) {
    if (placed.error || !taken_up_again_.insert(pending[i].index).second) {
      Left(pending[i].path, LeftReason::kChanged);
    } else {
      again.push_back(pending[i].index);
    }
  }
  if (placed.error) std::rethrow_exception(placed.error);
  for (std::size_t index : again) File(index);
  Commit();
}

// The folder an undo works in, as the run resolved it: an existing folder still, or the undo
// changes nothing (its files would all look gone).
void RequireFolder(const std::string& root) {
  const std::string now = platform::ResolvedFolder(root);
  const bool same =
      platform::PathDelimiter() == '\\' ? platform::SameTextIgnoringCase(now, root) : now == root;
  if (now.empty() || !same) {
    throw FileError("Cannot open folder \"" + root + "\". It is not an existing folder");
  }
}

// The one question an undo and its dry run alike ask before a file is looked at: whether a run
// or another undo still holds the run's journal (then it is refused). The pack comes open for
// the undo's marks; a dry run writes none.
platform::JournalFile OpenForUndo(const JournalRun& run) {
  return platform::JournalFile::Open(run.pack, true);
}

// Whether one of the folders lies in the other, or they are one.
bool Nested(const std::string& a, const std::string& b) {
  const std::string ka = PathKey(IncludeTrailingPathDelimiter(a));
  const std::string kb = PathKey(IncludeTrailingPathDelimiter(b));
  return ka.compare(0, kb.size(), kb) == 0 || kb.compare(0, ka.size(), ka) == 0;
}

// A run's files are undone in the reverse of the order the runs changed them: a later run not
// undone that changed one of those files again (over the folder, one inside it or one around
// it) is to be undone first, else its files would look changed and their bytes before it lost.
// Throws FileError naming the latest such run, or a damaged pack that may be one.
void RequireNoLaterRunOver(const JournalRun& run, const std::vector<const FileRecord*>& files) {
  const std::string prefix = IncludeTrailingPathDelimiter(run.root);
  std::vector<std::string> ours;
  ours.reserve(files.size());
  for (const FileRecord* r : files) ours.push_back(PathKey(prefix + r->path));
  std::sort(ours.begin(), ours.end());
  for (const JournalRun& later : KeptRuns()) {
    if (later.number <= run.number) break;  // newest first
    if (later.undone) continue;
    if (later.damaged && (later.root.empty() || Nested(later.root, run.root))) {
      throw FileError(DamagedJournal(later.pack, later.damage));
    }
    if (later.damaged || !Nested(later.root, run.root)) continue;
    platform::JournalFile pack = platform::JournalFile::Open(later.pack, false);
    const PackContents contents = WalkPack(pack, false);
    const std::string later_prefix = IncludeTrailingPathDelimiter(later.root);
    for (const FileRecord& r : contents.files) {
      if (r.back) continue;
      const std::string key = PathKey(later_prefix + r.path);
      if (!std::binary_search(ours.begin(), ours.end(), key)) continue;
      throw FileError("Cannot undo run " + std::to_string(run.number) + " yet: the " + later.rule +
                      " run " + std::to_string(later.number) + " over \"" + later.root + "\" of " +
                      LocalTimeText(later.time) + " changed \"" + later_prefix + r.path +
                      "\" again; undo that run first");
    }
  }
}

// The folder as an undo requires it: there, or refused as no run over it can be undone.
void RequireExistingFolder(const std::string& folder) {
  if (!platform::DirectoryExists(folder)) {
    throw FileError("Cannot open folder \"" + platform::ExpandFileName(folder) +
                    "\". It is not an existing folder");
  }
}

}  // namespace

std::optional<JournalRun> LastRunToUndo(const std::string& folder) {
  RequireExistingFolder(folder);
  // Taken before the runs are listed: a run over the folder that starts later is refused.
  // Resolved once: the lock is on the folder whose runs are looked for.
  const std::string root = JournalRoot(folder);
  auto lock = std::make_shared<const FolderLock>(root, "An undo");
  for (JournalRun& run : KeptRuns(root)) {
    if (run.damaged) throw FileError(DamagedJournal(run.pack, run.damage));
    if (!run.undone) {
      run.lock = std::move(lock);
      return run;
    }
  }
  return std::nullopt;
}

std::optional<JournalRun> RunByNumber(const std::string& folder, std::uint64_t number) {
  RequireExistingFolder(folder);
  const std::string root = JournalRoot(folder);
  auto lock = std::make_shared<const FolderLock>(root, "An undo");
  for (JournalRun& run : KeptRuns(root)) {
    if (run.number != number) continue;
    if (run.damaged) throw FileError(DamagedJournal(run.pack, run.damage));
    run.lock = std::move(lock);
    return run;
  }
  return std::nullopt;
}

UndoResult UndoRun(const JournalRun& run, UndoLog& log, const UndoOptions& options) {
  const platform::UseFileSystem file_system(options.file_system);
  RequireFolder(run.root);
  platform::FolderScanner folder(run.root);
  const std::optional<platform::FileId> folder_id = folder.Identify(run.root);
  platform::JournalFile pack = OpenForUndo(run);
  const PackContents contents = ReadPack(pack);
  if (contents.end == 0) return {};
  const std::string prefix = IncludeTrailingPathDelimiter(run.root);
  // The files to take back, in the run's order.
  std::vector<bool> chosen(contents.files.size(), options.files.empty());
  for (const std::string& named : options.files) {
    bool found = false;
    for (std::size_t i = 0; i < contents.files.size(); ++i) {
      if (PathKey(prefix + contents.files[i].path) != PathKey(named)) continue;
      chosen[i] = true;
      found = true;
    }
    if (!found) {
      throw FileError("\"" + named + "\" is not a file of run " + std::to_string(run.number));
    }
  }
  std::vector<const FileRecord*> taken;
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    if (chosen[i] && !contents.files[i].back) taken.push_back(&contents.files[i]);
  }
  RequireNoLaterRunOver(run, taken);
  if (!options.dry_run) {
    // The tail a crash tore holds only files that were never replaced; the marks go after the
    // whole records, where the next reading finds them.
    if (contents.end < pack.size()) pack.Truncate(contents.end);
    MarkUndoBegun(pack);
    // Before any file is put back: an original a kill left under a temporary name is known as
    // the run's only by the mark of the new file beside it, which that file's restore takes away.
    if (!contents.finished || contents.undo_began) RemoveTemporaries(run.root);
  }
  Restorer restorer(run.root, pack, contents.files, log,
                    options.progress ? *options.progress : Unwatched(), options.dry_run);
  std::int64_t passed = 0;  // back since an undo before
  std::size_t back = 0;
  // Marks what was found or put back, also when the undo stops at an error or a request, and
  // when the last batch stops part-way: the files placed before it are marked all the same.
  const auto mark = [&] {
    std::exception_ptr error;
    try {
      restorer.Commit();
    } catch (...) {
      error = std::current_exception();
    }
    if (!options.dry_run) {
      const std::vector<std::uint64_t> records = restorer.TakeBack();
      back += records.size();
      MarkBack(pack, records);
    }
    if (error) std::rethrow_exception(error);
  };
  try {
    for (std::size_t i = contents.files.size(); i-- > 0;) {
      if (!chosen[i]) continue;
      if (contents.files[i].back) {
        ++passed;
        continue;
      }
      restorer.File(i);
    }
  } catch (...) {
    try {
      mark();
    } catch (...) {
      // The first error is the one reported; files not marked are found back by the next undo.
    }
    throw;
  }
  mark();
  // Files gone count only while the folder they were in is still the run's: one moved or
  // removed meanwhile leaves the run to undo.
  RequireFolder(run.root);
  const std::optional<platform::FileId> folder_now = folder.Identify(run.root);
  if (!folder_id || !folder_now || (folder_id->volume != 0 && *folder_id != *folder_now)) {
    throw FileError("Cannot open folder \"" + run.root + "\". It was moved during the undo");
  }
  UndoResult result = restorer.result();
  result.already += passed;
  if (!options.dry_run) {
    std::size_t all_back = back;
    for (const FileRecord& r : contents.files) all_back += r.back ? 1 : 0;
    // Undone whole, or file by file until every file is back.
    if ((options.files.empty() && restorer.settled()) || all_back == contents.files.size()) {
      MarkUndone(pack);
    }
  }
  return result;
}

std::vector<RunFile> RunFiles(const JournalRun& run, bool states) {
  platform::JournalFile pack = platform::JournalFile::Open(run.pack, false);
  const PackContents contents = ReadPack(pack);
  const std::string prefix = IncludeTrailingPathDelimiter(run.root);
  std::vector<RunFile> files;
  RecordComparer compare(pack);
  std::optional<platform::FolderScanner> scope;
  if (states && !platform::ResolvedFolder(run.root).empty()) scope.emplace(run.root);
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    const FileRecord& record = contents.files[i];
    RunFile f;
    f.path = prefix + record.path;
    if (states && !scope) {
      f.state = FileState::kGone;  // its folder is not there
    } else if (states) {
      try {
        platform::InputFile file(f.path);
        if (!scope->IsInsideRoot(file)) {
          f.state = FileState::kUnreadable;
          f.message = "a link now leads it out of the folder";
        } else {
          const Holding holding = compare.Compare(
              record, file.size(), [&file](char* to, std::size_t n) { return file.Read(to, n); });
          const bool before =
              holding == Holding::kOriginal ||
              (holding == Holding::kOther &&
               HoldsItsFirstBytes(compare, contents.files, prefix, i, f.path, file.id()));
          f.state = holding == Holding::kWritten ? FileState::kAsWritten
                    : before                     ? FileState::kAsBefore
                                                 : FileState::kChanged;
        }
      } catch (const FileError& e) {
        f.state = e.kind() == FileErrorKind::kNotFound ? FileState::kGone : FileState::kUnreadable;
        if (f.state == FileState::kUnreadable) f.message = e.reason();
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::string UndoName(const std::string& file) {
  const std::string full = platform::ExpandFileName(file);
  const std::string_view name = FileName(full);
  if (name.size() >= full.size()) return {};
  const std::string folder = platform::ResolvedFolder(full.substr(0, full.size() - name.size()));
  if (folder.empty()) return {};
  return IncludeTrailingPathDelimiter(folder) + std::string(name);
}

}  // namespace scriptfix
