/*
 * Keeps the replace batch and the run journal in step: records reach the disk before the batch
 * places files, and only placed files keep theirs.
 */
#include "conversion/journaled_batch.h"

#include <utility>

namespace scriptfix {

void JournaledBatch::Add(const std::string& path, platform::InputFile file,
                         std::uint64_t original_size) {
  // Begin comes first, so the pack exists before any file is touched.
  journal_.Begin();
  batch_.Add(std::move(file));
  try {
    journal_.Recording(path, original_size);
  } catch (...) {
    // Recording failed after the file joined the batch; dropping both keeps the batch and the
    // journal holding the same files.
    DropLast();
    throw;
  }
}

void JournaledBatch::DropLast() {
  batch_.DropLast();
  journal_.DropLast();
}

void JournaledBatch::Write(void* self, std::string_view bytes) {
  static_cast<JournaledBatch*>(self)->batch_.Write(bytes);
  static_cast<JournaledBatch*>(self)->journal_.Wrote(bytes);
}

platform::ReplaceBatch::Result JournaledBatch::Commit(Progress& progress) {
  if (batch_.size() > 0) journal_.Sync();
  platform::ReplaceBatch::Result result = batch_.Commit([&progress] { progress.BetweenFiles(); });
  // One changed meanwhile loses its record; the take-up records it again when read again.
  journal_.Placed(result.placed);
  return result;
}

}  // namespace scriptfix
