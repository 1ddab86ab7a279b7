// Writing a pack: RunJournal, the journal of one run, and the marks an undo puts on a pack it
// takes back (doc/journal_format.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/journal_store.h"
#include "platform/file_error.h"
#include "platform/sha256.h"
#include "platform/state_files.h"

namespace scriptfix {

class RunLog;

// Writes the pack of one run, record by record; made with keep false, it writes nothing.
class RunJournal {
 public:
  // root: as the run lists its files; resolved_root: as JournalRoot gives it when the run starts.
  // log, when given, is told of the runs the trim at the end drops (RunLog::UndoDropped).
  RunJournal(const std::string& root, const std::string& resolved_root, std::string_view rule_name,
             bool keep, RunLog* log = nullptr, std::uint64_t limit = kJournalLimit);
  // Ends the pack (so an undo knows the run was not killed), or removes it when no file the run
  // recorded was placed: it holds no run. Then trims the journal to limit (TrimJournal), never
  // this run. Failures there change nothing the run did and are ignored.
  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Creates the run's pack on the first call; called before the run touches a file. Throws
  // FileError "Cannot create file ..." naming the pack.
  void Begin();
  // The new content of the file in hand, piece by piece as it is written.
  void Wrote(std::string_view bytes);
  // Records the file in hand once its new content is complete: path as the run lists it (under
  // the root as given) and its bytes before the run.
  void Recorded(const std::string& path, std::string_view original);
  // The same for an original too large to hold, given in pieces while the new content is
  // written: Recording with its size, Original for each piece, RecordDone once the new content
  // is complete. Throws FileError "Stream write error" when the pieces do not add up.
  void Recording(const std::string& path, std::uint64_t original_size);
  void Original(std::string_view piece);
  void RecordDone();
  // Drops the record begun last, whole or not: its file is not to be placed.
  void DropLast();
  // Puts every record made so far on the disk; after a failure here or in Recorded it fails
  // again with the same error, so no later batch is placed. Throws FileError 'Cannot write file
  // "<pack>". <reason>'.
  void Sync();
  // After the batch synced last was committed: placed are the indexes, among the files recorded
  // since that Sync, of those put in place. The others' records go, so that only files placed
  // count and a file read again has one record: those that end the pack are cut off, the others
  // marked void. Throws FileError as Sync does.
  void Placed(const std::vector<std::size_t>& placed);

  const std::string& pack() const { return pack_; }

 private:
  // Runs step; once it has failed, every later Sync fails too, with its error.
  template <typename Step>
  void OrFail(Step step);
  void Put(std::string_view bytes);
  void Flush();
  // The buffer written, the seal moved to the pack's end, and both on the disk.
  void SealAndSync();

  const bool keep_;
  const std::string listed_root_;  // the root as given, with its delimiter
  const std::string rule_;
  const std::int64_t time_;
  const std::string root_;  // resolved
  RunLog* const log_;
  const std::uint64_t limit_;
  std::string pack_;
  std::optional<platform::JournalFile> file_;
  std::string buffer_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
  std::vector<std::uint64_t> batch_records_;  // offsets of the records since the last Sync
  std::uint32_t record_crc_ = 0;
  std::uint64_t record_left_ = 0;
  bool recording_ = false;
  std::optional<FileError> failure_;  // the first, which every later Sync throws again
  bool placed_any_ = false;           // a file recorded here is in place
  bool sync_unplaced_ = false;        // records synced for a batch Placed has not been told of
};

// The marks an undo puts on the pack it read (ReadPack): it has begun, or it has finished. Each
// is on the disk when the call returns.
void MarkUndoBegun(platform::JournalFile& pack);
void MarkUndone(platform::JournalFile& pack);
// Marks the files whose records start at records back as before the run, so that a run undone
// file by file knows what is left; on the disk when the call returns.
void MarkBack(platform::JournalFile& pack, const std::vector<std::uint64_t>& records);

}  // namespace scriptfix
