#include "conversion/undo.h"

#include <algorithm>
#include <exception>
#include <functional>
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

// What a killed run or undo leaves: a ReplaceBatch's temporary files. Only such names are
// removed, and only below the run's folder.
void RemoveTemporaries(const std::string& root) {
  std::vector<std::string> files;
  CollectFiles(root, files);
  for (const std::string& file : files) {
    if (platform::IsReplaceTemporary(FileName(file))) static_cast<void>(platform::RemoveFile(file));
  }
}

// A file's bytes, read a piece at a time into a buffer of the caller's: the file itself, or
// what a dry run takes it to hold by then.
using Reader = std::function<std::size_t(char* to, std::size_t n)>;

// What a file holds, as an undo compares it with the run's record.
enum class Holding { kWritten, kOriginal, kOther };

// Pieces an undo reads and writes at a time, so that its memory is the same whatever the files'
// size, as a run's is.
constexpr std::size_t kPiece = std::size_t{1} << 20;

class Restorer {
 public:
  Restorer(const std::string& root, platform::JournalFile& pack, UndoLog& log, Progress& progress,
           bool dry_run)
      : prefix_(IncludeTrailingPathDelimiter(root)),
        scope_(root),
        pack_(pack),
        log_(log),
        progress_(progress),
        dry_run_(dry_run),
        piece_(kPiece, '\0'),
        other_(kPiece, '\0') {}

  void File(const FileRecord& record);
  void Commit();

  const UndoResult& result() const { return result_; }
  bool settled() const { return unsettled_ == 0; }

 private:
  std::optional<platform::InputFile> Open(const std::string& path);
  std::optional<platform::InputFile> OpenOnce(const std::string& path);
  Holding Compare(const FileRecord& record, std::uint64_t size, const Reader& read);
  void ReadJournal(std::uint64_t at, char* to, std::size_t n);
  void Left(const std::string& path, LeftReason reason, const std::string& message = {});

  const std::string prefix_;
  platform::FolderScanner scope_;
  platform::JournalFile& pack_;
  UndoLog& log_;
  Progress& progress_;
  const bool dry_run_;
  platform::ReplaceBatch batch_;
  std::vector<std::string> pending_;  // the batch's files
  // A dry run's files as the undo would leave them: the record whose original a file would
  // hold, for a file reached again through a link. A file with more than one hard link is left
  // out, as in a dry run of a run: a restore replaces one of its names, the others keep what
  // they held.
  std::vector<std::pair<platform::FileId, const FileRecord*>> would_hold_;
  std::string piece_, other_;
  UndoResult result_;
  std::int64_t unsettled_ = 0;
};

void Restorer::Left(const std::string& path, LeftReason reason, const std::string& message) {
  ++result_.left;
  if (reason == LeftReason::kUnreadable || reason == LeftReason::kUnwritable) ++unsettled_;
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

void Restorer::ReadJournal(std::uint64_t at, char* to, std::size_t n) {
  if (pack_.ReadAt(at, to, n) != n) throw FileError("Stream read error");
}

// The bytes read, size of them expected, against the record: what the run wrote (size and
// SHA-256), the original (byte for byte against the journal), or neither. Nothing is read when
// the size is neither's.
Holding Restorer::Compare(const FileRecord& record, std::uint64_t size, const Reader& read) {
  bool written = size == record.written_size;
  bool original = size == record.original_size;
  Sha256 hash;
  std::uint64_t at = 0;
  while (written || original) {
    const std::size_t n = read(piece_.data(), piece_.size());
    if (n == 0) break;
    if (n > size - at) return Holding::kOther;  // it grew meanwhile
    const std::string_view bytes(piece_.data(), n);
    if (written) hash.Update(bytes);
    if (original) {
      ReadJournal(record.original_at + at, other_.data(), n);
      original = bytes == std::string_view(other_.data(), n);
    }
    at += n;
  }
  if (at != size) return Holding::kOther;
  if (written && hash.Final() == record.written) return Holding::kWritten;
  return original ? Holding::kOriginal : Holding::kOther;
}

void Restorer::File(const FileRecord& record) {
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
    holding = Compare(record, left, [&](char* to, std::size_t n) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      ReadJournal(at, to, n);
      at += n;
      left -= n;
      return n;
    });
  } else {
    holding = Compare(record, file->size(),
                      [&file](char* to, std::size_t n) { return file->Read(to, n); });
  }
  if (holding == Holding::kOriginal) {
    ++result_.already;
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
      ReadJournal(record.original_at + at, piece_.data(), n);
      batch_.Write(std::string_view(piece_.data(), n));
      at += n;
    }
  } catch (...) {
    // Half written, the file must not be placed; those before it may.
    batch_.DropLast();
    throw;
  }
  pending_.push_back(path);
  if (batch_.full()) Commit();
}

void Restorer::Commit() {
  if (batch_.size() == 0) return;
  const platform::ReplaceBatch::Result placed = batch_.Commit([this] { progress_.BetweenFiles(); });
  std::vector<std::string> pending;
  pending.swap(pending_);
  for (std::size_t i : placed.placed) {
    ++result_.restored;
    log_.FileRestored(pending[i]);
  }
  // Changed by another program since it was read: it no longer holds what the run wrote.
  for (std::size_t i : placed.changed) Left(pending[i], LeftReason::kChanged);
  if (placed.error) std::rethrow_exception(placed.error);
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

}  // namespace

std::optional<JournalRun> LastRunToUndo(const std::string& folder) {
  if (!platform::DirectoryExists(folder)) {
    throw FileError("Cannot open folder \"" + platform::ExpandFileName(folder) +
                    "\". It is not an existing folder");
  }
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

UndoResult UndoRun(const JournalRun& run, UndoLog& log, const UndoOptions& options) {
  RequireFolder(run.root);
  platform::FolderScanner folder(run.root);
  const std::optional<platform::FileId> folder_id = folder.Identify(run.root);
  platform::JournalFile pack = OpenForUndo(run);
  const PackContents contents = ReadPack(pack);
  if (contents.end == 0) return {};
  if (!options.dry_run) {
    // The tail a crash tore holds only files that were never replaced; the marks go after the
    // whole records, where the next reading finds them.
    if (contents.end < pack.size()) pack.Truncate(contents.end);
    MarkUndoBegun(pack);
  }
  Restorer restorer(run.root, pack, log, options.progress ? *options.progress : Unwatched(),
                    options.dry_run);
  try {
    for (auto it = contents.files.rbegin(); it != contents.files.rend(); ++it) restorer.File(*it);
  } catch (...) {
    restorer.Commit();
    throw;
  }
  restorer.Commit();
  // Files gone count only while the folder they were in is still the run's: one moved or
  // removed meanwhile leaves the run to undo.
  RequireFolder(run.root);
  const std::optional<platform::FileId> folder_now = folder.Identify(run.root);
  if (!folder_id || !folder_now || (folder_id->volume != 0 && *folder_id != *folder_now)) {
    throw FileError("Cannot open folder \"" + run.root + "\". It was moved during the undo");
  }
  if (!options.dry_run) {
    if (!contents.finished || contents.undo_began) RemoveTemporaries(run.root);
    if (restorer.settled()) MarkUndone(pack);
  }
  return restorer.result();
}

}  // namespace scriptfix
