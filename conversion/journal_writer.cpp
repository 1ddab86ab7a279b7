#include "conversion/journal_writer.h"

#include "conversion/journal_format.h"
#include "conversion/journal_store.h"
#include "conversion/paths.h"
#include "conversion/run_log.h"
#include "platform/state_files.h"
#include "text/crc32c.h"

namespace scriptfix {

using namespace journal_format;

RunJournal::RunJournal(const std::string& root, const std::string& resolved_root,
                       std::string_view rule_name, bool keep, RunLog* log, std::uint64_t limit)
    : keep_(keep),
      listed_root_(root.empty() ? root : IncludeTrailingPathDelimiter(root)),
      rule_(rule_name),
      time_(Now()),
      root_(resolved_root),
      log_(log),
      limit_(limit) {}

template <typename Step>
void RunJournal::OrFail(Step step) {
  try {
    step();
  } catch (const FileError& e) {
    failure_ = e;
    throw;
  } catch (...) {
    failure_ = FileError("Stream write error");
    throw;
  }
}

RunJournal::~RunJournal() {
  if (!file_) return;
  if (!placed_any_ && !sync_unplaced_) {
    // No file of the run was placed: the pack holds no run, which history would not list nor
    // the trim count as one, and on a full state disk it would take the room the next run needs.
    file_.reset();
    static_cast<void>(platform::JournalFile::RemoveUnlessHeld(pack_));
  } else if (!failure_ && !recording_) {
    try {
      buffer_.append(SmallRecord('E', static_cast<std::uint64_t>(Now())));
      SealAndSync();
    } catch (...) {
      // Without its end the run only looks killed: an undo then also clears temporary files.
    }
  }
  try {
    const std::vector<JournalRun> dropped = TrimJournal(limit_, pack_);
    if (log_) {
      for (const JournalRun& run : dropped) log_->UndoDropped(run);
    }
  } catch (...) {
    // The next run trims again.
  }
}

void RunJournal::Begin() {
  if (!keep_ || file_) return;
  const std::string folder = platform::StateFolder();
  std::uint64_t number = NextPackNumber(folder);
  // Another run may take the same number at the same moment: the next one is tried.
  for (int attempt = 0; !file_; ++attempt, ++number) {
    pack_ = IncludeTrailingPathDelimiter(folder) + PackName(number);
    file_ = platform::JournalFile::CreateNew(pack_);
    if (!file_ && attempt == 100)
      throw FileError("Cannot create file \"" + pack_ + "\". File exists");
  }
  Frame h;
  h.type = 'H';
  h.small = static_cast<std::uint8_t>(rule_.size());
  h.a = static_cast<std::uint32_t>(root_.size());
  h.b = static_cast<std::uint64_t>(time_);
  const std::string header = WithCrc(Encode(h) + rule_ + root_);
  buffer_.reserve(kBuffer);
  buffer_.append(kMagic);
  buffer_.append(Seal(kHeaderAt + header.size()));
  buffer_.append(header);
}

void RunJournal::Wrote(std::string_view bytes) {
  if (!file_) return;
  hash_.Update(bytes);
  written_ += bytes.size();
}

void RunJournal::Recorded(const std::string& path, std::string_view original) {
  Recording(path, original.size());
  Original(original);
  RecordDone();
}

void RunJournal::Recording(const std::string& path, std::uint64_t original_size) {
  if (!file_) return;
  std::string_view rel = path;
  if (rel.substr(0, listed_root_.size()) == listed_root_) rel.remove_prefix(listed_root_.size());
  Frame f;
  f.type = 'F';
  f.a = static_cast<std::uint32_t>(rel.size());
  f.b = original_size;
  const std::string frame = Encode(f);
  batch_records_.push_back(file_->size() + buffer_.size());
  record_crc_ = Crc32c(rel, Crc32c(frame));
  record_left_ = original_size;
  recording_ = true;
  Put(frame);
  Put(rel);
}

void RunJournal::Original(std::string_view piece) {
  if (!file_) return;
  if (piece.size() > record_left_) {
    failure_ = FileError("Stream write error");  // the record would not read back
    throw *failure_;
  }
  record_left_ -= piece.size();
  record_crc_ = Crc32c(piece, record_crc_);
  Put(piece);
}

void RunJournal::RecordDone() {
  if (!file_) return;
  recording_ = false;
  if (record_left_ != 0) {
    failure_ = FileError("Stream write error");
    throw *failure_;
  }
  std::string tail;
  PutLe(tail, written_, 8);
  const Sha256Digest digest = hash_.Final();
  tail.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  written_ = 0;
  PutLe(tail, Crc32c(tail, record_crc_), 4);
  Put(tail);
}

void RunJournal::Sync() {
  if (!file_) return;
  if (failure_) throw *failure_;
  // A flush that failed once may report success the next time without the bytes on the disk.
  OrFail([&] { SealAndSync(); });
  if (!batch_records_.empty()) sync_unplaced_ = true;
}

void RunJournal::DropLast() {
  if (!file_ || batch_records_.empty()) return;
  const std::uint64_t at = batch_records_.back();
  batch_records_.pop_back();
  recording_ = false;
  record_left_ = 0;
  hash_.Final();  // the dropped record's hash is started again
  written_ = 0;
  OrFail([&] {
    // Past the seal, so never counted, but it would stand in the way of the records after it.
    if (at >= file_->size()) {
      buffer_.resize(static_cast<std::size_t>(at - file_->size()));
    } else {
      buffer_.clear();
      file_->Truncate(at);
    }
  });
}

void RunJournal::Placed(const std::vector<std::size_t>& placed) {
  if (!file_) return;
  std::vector<std::uint64_t> records;
  records.swap(batch_records_);
  sync_unplaced_ = false;
  if (!placed.empty()) placed_any_ = true;
  std::vector<bool> is_placed(records.size());
  for (std::size_t i : placed) {
    if (i < is_placed.size()) is_placed[i] = true;
  }
  std::size_t tail = records.size();
  while (tail > 0 && !is_placed[tail - 1]) --tail;
  if (tail == records.size() && placed.size() == records.size()) return;
  OrFail([&] {
    Flush();
    if (tail < records.size()) {
      // The records at the end of the pack go, the seal lowered first: a pack is never shorter
      // than its seal says.
      file_->WriteAt(kSealAt, Seal(records[tail]));
      file_->Sync();
      file_->Truncate(records[tail]);
    }
    for (std::size_t i = 0; i < tail; ++i) {
      if (!is_placed[i]) buffer_.append(SmallRecord('V', records[i]));
    }
    SealAndSync();
  });
}

void RunJournal::Put(std::string_view bytes) {
  OrFail([&] {
    if (buffer_.size() + bytes.size() > kBuffer) Flush();
    if (bytes.size() >= kBuffer) {
      file_->Append(bytes);
    } else {
      buffer_.append(bytes);
    }
  });
}

void RunJournal::Flush() {
  if (buffer_.empty()) return;
  file_->Append(buffer_);
  buffer_.clear();
}

void RunJournal::SealAndSync() {
  Flush();
  file_->WriteAt(kSealAt, Seal(file_->size()));
  file_->Sync();
}

namespace {

// Marks after the whole records, sealed and on the disk when the call returns.
void Mark(platform::JournalFile& pack, const std::string& marks) {
  pack.Append(marks);
  std::string magic(kMagic.size(), '\0');
  if (pack.ReadAt(0, magic.data(), magic.size()) == magic.size() && magic == kMagic) {
    pack.WriteAt(kSealAt, Seal(pack.size()));
  }
  pack.Sync();
}

}  // namespace

void MarkUndoBegun(platform::JournalFile& pack) {
  Mark(pack, SmallRecord('R', static_cast<std::uint64_t>(Now())));
}

void MarkUndone(platform::JournalFile& pack) {
  Mark(pack, SmallRecord('U', static_cast<std::uint64_t>(Now())));
}

void MarkBack(platform::JournalFile& pack, const std::vector<std::uint64_t>& records) {
  if (records.empty()) return;
  std::string marks;
  for (std::uint64_t at : records) marks += SmallRecord('B', at);
  Mark(pack, marks);
}

}  // namespace scriptfix
