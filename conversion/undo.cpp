#include "conversion/undo.h"

#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "conversion/collect_files.h"
#include "conversion/paths.h"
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

class Restorer {
 public:
  Restorer(const std::string& root, platform::JournalFile& pack, UndoLog& log, bool dry_run)
      : prefix_(IncludeTrailingPathDelimiter(root)),
        scope_(root),
        pack_(pack),
        log_(log),
        dry_run_(dry_run) {}

  void File(const JournalRecord& record);
  void Commit();

  const UndoResult& result() const { return result_; }
  bool settled() const { return unsettled_ == 0; }

 private:
  std::optional<platform::InputFile> Open(const std::string& path);
  std::string_view ReadOriginal(const JournalRecord& record, std::string& into);
  const std::string& Original(const JournalRecord& record);
  void Left(const std::string& path, LeftReason reason, const std::string& message = {});

  const std::string prefix_;
  platform::FolderScanner scope_;
  platform::JournalFile& pack_;
  UndoLog& log_;
  const bool dry_run_;
  platform::ReplaceBatch batch_;
  std::vector<std::string> pending_;  // the batch's files
  // A dry run's files as the undo would leave them: the record whose original a file would
  // hold, for a file reached again under another name.
  std::vector<std::pair<platform::FileId, const JournalRecord*>> would_hold_;
  std::string storage_, original_;
  const JournalRecord* original_of_ = nullptr;
  UndoResult result_;
  std::int64_t unsettled_ = 0;
  bool broken_ = false;
};

void Restorer::Left(const std::string& path, LeftReason reason, const std::string& message) {
  ++result_.left;
  if (reason == LeftReason::kUnreadable || reason == LeftReason::kUnwritable) ++unsettled_;
  log_.FileLeft(path, reason, message);
}

std::optional<platform::InputFile> Restorer::Open(const std::string& path) {
  try {
    return platform::InputFile(path);
  } catch (const FileError& e) {
    if (platform::PathExists(path)) {
      Left(path, LeftReason::kUnreadable, e.reason());
    } else {
      Left(path, LeftReason::kGone);
    }
    return std::nullopt;
  }
}

std::string_view Restorer::ReadOriginal(const JournalRecord& record, std::string& into) {
  into.resize(static_cast<std::size_t>(record.original_size));
  if (pack_.ReadAt(record.original_at, into.data(), into.size()) != into.size()) {
    throw FileError("Stream read error");
  }
  return into;
}

const std::string& Restorer::Original(const JournalRecord& record) {
  if (original_of_ != &record) {
    original_of_ = nullptr;
    ReadOriginal(record, original_);
    original_of_ = &record;
  }
  return original_;
}

void Restorer::File(const JournalRecord& record) {
  log_.Between();
  const std::string path = prefix_ + record.path;
  std::optional<platform::InputFile> file = Open(path);
  if (!file) return;
  std::string_view content = file->ReadAll(storage_);
  if (batch_.size() > 0 && batch_.Holds(file->id())) {
    // The same file again, through a link: it must be read as the batch leaves it.
    Commit();
    file = Open(path);
    if (!file) return;
    content = file->ReadAll(storage_);
  }
  if (dry_run_) {
    for (const auto& [id, earlier] : would_hold_) {
      if (id == file->id() && id != platform::FileId{}) content = ReadOriginal(*earlier, storage_);
    }
  }
  if (!scope_.Contains(*file)) return Left(path, LeftReason::kOutside);
  if (content.size() != record.written_size || Sha256Of(content) != record.written) {
    if (content.size() == record.original_size && content == Original(record)) {
      ++result_.already;
    } else {
      Left(path, LeftReason::kChanged);
    }
    return;
  }
  const std::string& original = Original(record);
  if (dry_run_) {
    would_hold_.emplace_back(file->id(), &record);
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
    batch_.Write(original);
  } catch (...) {
    // Half written, the file must not be placed: the whole batch is dropped with it.
    broken_ = true;
    throw;
  }
  pending_.push_back(path);
  if (batch_.full()) Commit();
}

void Restorer::Commit() {
  if (broken_) return;
  const platform::ReplaceBatch::Result placed = batch_.Commit([this] { log_.Between(); });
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

}  // namespace

std::optional<JournalRun> LastRunToUndo(const std::string& folder) {
  for (const JournalRun& run : KeptRuns(JournalRoot(folder))) {
    if (run.damaged) {
      throw FileError("Damaged undo journal \"" + run.pack + "\": its header fails its check");
    }
    if (!run.undone) return run;
  }
  return std::nullopt;
}

UndoResult UndoRun(const JournalRun& run, UndoLog& log, const UndoOptions& options) {
  platform::JournalFile pack = platform::JournalFile::Open(run.pack, !options.dry_run);
  const PackContents contents = ReadPack(pack);
  if (contents.end == 0) return {};
  if (!options.dry_run) {
    // The tail a crash tore holds only files that were never replaced; the marks go after the
    // whole records, where the next reading finds them.
    if (contents.end < pack.size()) pack.Truncate(contents.end);
    MarkUndoBegun(pack);
  }
  Restorer restorer(run.root, pack, log, options.dry_run);
  try {
    for (auto it = contents.files.rbegin(); it != contents.files.rend(); ++it) restorer.File(*it);
  } catch (...) {
    restorer.Commit();
    throw;
  }
  restorer.Commit();
  if (!options.dry_run) {
    if (!contents.finished || contents.undo_began) RemoveTemporaries(run.root);
    if (restorer.settled()) MarkUndone(pack);
  }
  return restorer.result();
}

std::string LocalTimeText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  const std::tm* local = std::localtime(&t);
  char text[32] = "";
  if (!local || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local) == 0) return "?";
  return text;
}

}  // namespace scriptfix
