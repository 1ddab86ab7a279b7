// The take-up's replace batch and the run's undo journal, spoken to as one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conversion/journal.h"
#include "conversion/run_context.h"
#include "platform/file_error.h"
#include "platform/input_file.h"
#include "platform/replace_batch.h"
#include "text/lines.h"

namespace scriptfix {

// Every file put in the batch is recorded in the journal as its new content is written, and no
// file is placed before the records of its batch are on the disk. With no journal kept (a dry
// run, --no-undo) only the batch remains.
class JournaledBatch {
 public:
  explicit JournaledBatch(const RunContext& run)
      : journal_(run.root, run.resolved_root, run.rule.name,
                 run.options.journal && !run.options.dry_run, &run.log, run.options.journal_limit) {
  }

  std::size_t size() const { return batch_.size(); }
  bool full() const { return batch_.full(); }
  bool MayInclude(const platform::FileId& id) { return batch_.MayInclude(id); }

  // Starts the new content of file, recorded under path (as listed) with its original of
  // original_size bytes; the journal's pack is made before the first file is touched. Throws
  // FileError "Cannot create file ..." when the file cannot be replaced.
  void Add(const std::string& path, platform::InputFile file, std::uint64_t original_size);
  // The original of the file added last, piece by piece, original_size bytes in all.
  void Original(std::string_view piece) { journal_.Original(piece); }
  // Where the new content of the file added last is written.
  LineWriter NewContent() { return LineWriter(&Write, this); }
  // The new content and its original are complete.
  void Done() { journal_.RecordDone(); }
  // The file added last is not to be placed: its new content and its record go.
  void DropLast();
  // The original of the file added last, again from its start: up to n bytes more, 0 at the end.
  std::size_t ReadBack(char* to, std::size_t n) { return batch_.ReadBack(to, n); }

  // Puts the batch's records on the disk, then its files in place; only the files placed keep
  // their records.
  platform::ReplaceBatch::Result Commit(Progress& progress);

 private:
  static void Write(void* self, std::string_view bytes);

  RunJournal journal_;  // ends after the batch is let go of
  platform::ReplaceBatch batch_;
};

}  // namespace scriptfix
