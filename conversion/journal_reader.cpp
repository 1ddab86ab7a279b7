/*
 * Reads a pack front to back and checks it. PackReader serves byte ranges from one window and
 * computes CRCs over long spans. WalkPack reads the magic, the seal (second format) and the
 * header, then each record in turn, and stops at the first that fails. It decides whether that
 * failure is damage or a tail torn by a crash, then keeps only each path's last record that was
 * not voided. ReadPack turns damage into a FileError, and RecordComparer matches a file's present
 * bytes against a record's written digest and against the original bytes held in the pack.
 */
#include "conversion/journal_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "conversion/journal_format.h"
#include "text/crc32c.h"

namespace scriptfix {

using namespace journal_format;

namespace {

// Reads a pack front to back through a window, so that records cost no read call each.
class PackReader {
 public:
  explicit PackReader(platform::JournalFile& file) : file_(file), size_(file.size()) {}

  std::uint64_t size() const { return size_; }

  // n bytes at offset (n at most kBuffer), or nothing when the pack ends before.
  std::optional<std::string_view> Get(std::uint64_t at, std::size_t n) {
    // Comparing n with size_ - at avoids the sum at + n, which could wrap.
    if (at > size_ || n > size_ - at) return std::nullopt;
    // Refills only when the range falls outside the window. The new window starts at the request
    // and spans up to kBuffer, so any n up to kBuffer fits unless the read comes back short.
    if (at < window_at_ || at + n > window_at_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - at)));
      const std::size_t got = file_.ReadAt(at, window_.data(), window_.size());
      window_.resize(got);
      window_at_ = at;
      if (got < n) return std::nullopt;
    }
    // The view points into window_, so the next Get that refills it invalidates the view; callers
    // copy what they keep.
    return std::string_view(window_).substr(static_cast<std::size_t>(at - window_at_), n);
  }

  // The CRC of n bytes at offset following crc, or nothing when the pack ends before.
  std::optional<std::uint32_t> Crc(std::uint64_t at, std::uint64_t n, std::uint32_t crc) {
    // The crc argument lets a caller seed with the frame's CRC, so the result covers the frame and
    // the body as one span.
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBuffer));
      std::optional<std::string_view> bytes = Get(at, piece);
      if (!bytes) return std::nullopt;
      crc = Crc32c(*bytes, crc);
      at += piece;
      n -= piece;
    }
    return crc;
  }

  // Whether a whole S record stands anywhere after offset.
  bool SyncPointAfter(std::uint64_t offset) {
    // Starting at offset + 1 leaves out a record at offset itself. Every byte position is tried,
    // and an S record counts only if its b equals its own offset. The next window begins at the
    // first position not yet tried: with span 2^20 it moves on by 2^20 - 19.
    for (std::uint64_t at = offset + 1; at + kSmallRecord <= size_;) {
      const std::size_t span =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - at));
      std::optional<std::string_view> bytes = Get(at, span);
      if (!bytes) return false;
      for (std::size_t i = 0; i + kSmallRecord <= bytes->size(); ++i) {
        const char* p = bytes->data() + i;
        if (p[0] != 'S') continue;
        const std::optional<Frame> f = CheckedSmallRecord(std::string_view(p, kSmallRecord));
        if (f && f->type == 'S' && f->b == at + i) return true;
      }
      // A window shorter than kBuffer reaches the end of the pack.
      if (span < kBuffer) break;
      at += span - kSmallRecord + 1;  // the windows overlap by a record less a byte
    }
    return false;
  }

 private:
  platform::JournalFile& file_;
  const std::uint64_t size_;
  std::string window_;
  std::uint64_t window_at_ = 0;
};

// The frame is read first to learn the body size, then the whole record in one Get so the CRC
// covers frame and body. Decode bounds the body to at most 255 + 65536 bytes, well within kBuffer.
// end is the offset just past the CRC.
std::optional<PackHeader> ReadHeader(PackReader& in, std::uint64_t at) {
  std::optional<std::string_view> frame = in.Get(at, kFrame);
  if (!frame) return std::nullopt;
  const std::optional<Frame> f = Decode(frame->data());
  if (!f || f->type != 'H') return std::nullopt;
  const std::uint64_t body = BodySize(*f);
  std::optional<std::string_view> record =
      in.Get(at, static_cast<std::size_t>(kFrame + body + kCrc));
  if (!record) return std::nullopt;
  if (!CrcMatches(record->substr(0, kFrame + body), record->data() + kFrame + body)) {
    return std::nullopt;
  }
  PackHeader h;
  h.time = static_cast<std::int64_t>(f->b);
  h.rule = std::string(record->substr(kFrame, f->small));
  h.root = std::string(record->substr(kFrame + f->small, f->a));
  h.end = at + kFrame + body + kCrc;
  return h;
}

}  // namespace

PackContents WalkPack(platform::JournalFile& pack, bool check) {
  PackReader in(pack);
  PackContents w;
  // Returns no header, no damage and end 0.
  if (in.size() == 0) return w;  // made by a run killed before it wrote to it
  // A copy: the next Get may move the window it looks into.
  const std::string magic(in.Get(0, kMagic.size()).value_or(""));
  const bool first = magic == kFirstMagic;
  std::uint64_t limit = in.size();
  // The first format has no seal, so the limit is the file size. A bad header counts as damage
  // only when a sync point follows it; otherwise a crash may have torn it.
  if (first) {
    w.header = ReadHeader(in, kFirstMagic.size());
    if (!w.header) {
      if (in.SyncPointAfter(0)) w.damage = "its header fails its check";
      return w;
    }
  } else {
    const std::optional<std::string_view> seal = in.Get(kSealAt, kSeal);
    const std::optional<std::uint64_t> extent = seal ? SealedExtent(*seal) : std::nullopt;
    if (magic != kMagic || !extent) {
      w.damage = "its header fails its check";
      return w;
    }
    limit = *extent;
    w.header = ReadHeader(in, kHeaderAt);
    // This is tested before the header, so a pack shorter than its seal says is reported as cut
    // short even when its header cannot be read.
    if (limit > in.size()) {
      w.damage = "it ends at byte " + std::to_string(in.size()) + " of the " +
                 std::to_string(limit) + " written to it: it was cut short";
      return w;
    }
    // The sealed extent must at least cover the header.
    if (!w.header || limit < w.header->end) {
      w.damage = "its header fails its check";
      return w;
    }
  }
  std::vector<std::uint64_t> offsets;  // of files' records
  std::vector<std::uint64_t> voided;
  std::vector<std::uint64_t> back;
  std::uint64_t at = w.header->end;
  w.end = at;
  // A record that fails its check: damage below the seal or before a sync point, else the tail
  // a killed run tore.
  const auto failed = [&] {
    // In the second format any failure below the sealed extent is damage. In the first format it
    // is damage only if a sync point lies after it; otherwise the walk just ends, keeping the
    // records read so far, with w.end past the last whole one.
    if (!first || in.SyncPointAfter(at)) {
      w.damage = "the record at byte " + std::to_string(at) + " fails its check";
    }
  };
  for (; at < limit;) {
    const std::optional<std::string_view> frame = in.Get(at, kFrame);
    if (!frame) {
      failed();
      break;
    }
    const std::optional<Frame> f = Decode(frame->data());
    // H may appear only at the head, S only in first-format packs, V only in second-format ones.
    if (!f || f->type == 'H' || (f->type == 'S' && !first) || (f->type == 'V' && first)) {
      failed();
      break;
    }
    const std::uint64_t body = BodySize(*f);
    // Testing body against limit first keeps the sum from wrapping.
    if (body > limit || at + kFrame + body + kCrc > limit) {
      failed();
      break;
    }
    // Small records are always checked whole. An F record's CRC is computed only when check is
    // set, seeded with the frame's CRC.
    if (f->type != 'F') {
      const std::optional<std::string_view> record = in.Get(at, kSmallRecord);
      if (!record || !CheckedSmallRecord(*record)) {
        failed();
        break;
      }
    } else if (check) {
      // A copy, because Crc moves the window.
      const std::string frame_bytes(*frame);
      const std::optional<std::uint32_t> crc = in.Crc(at + kFrame, body, Crc32c(frame_bytes));
      const std::optional<std::string_view> stored = in.Get(at + kFrame + body, kCrc);
      if (!crc || !stored || GetLe(stored->data(), 4) != *crc) {
        failed();
        break;
      }
    }
    // An S record must name its own offset.
    if (f->type == 'S' && f->b != at) {
      failed();
      break;
    }
    if (f->type == 'F') {
      // Each Get may move the window the one before it looked into.
      FileRecord r;
      const std::optional<std::string_view> path = in.Get(at + kFrame, f->a);
      if (!path) {
        failed();
        break;
      }
      r.path = std::string(*path);
      r.at = at;
      // The original bytes follow the path, and the tail with the written size and SHA-256 follows
      // them.
      r.original_at = at + kFrame + f->a;
      r.original_size = f->b;
      // Without check, written_size and written stay zero.
      if (check) {
        const std::optional<std::string_view> tail = in.Get(r.original_at + f->b, kFileTail);
        if (!tail) {
          failed();
          break;
        }
        r.written_size = GetLe(tail->data(), 8);
        std::memcpy(r.written.data(), tail->data() + 8, r.written.size());
      }
      w.files.push_back(std::move(r));
      offsets.push_back(at);
    }
    if (f->type == 'V') voided.push_back(f->b);
    if (f->type == 'B') back.push_back(f->b);
    if (f->type == 'E') w.finished = true;
    if (f->type == 'R') w.undo_began = true;
    if (f->type == 'U') w.undone = true;
    at += kFrame + body + kCrc;
    w.end = at;
  }
  // A file read again during the run (another program changed it) has a record for each time;
  // the last is the one placed. Packs of the first format keep the earlier ones too.
  std::sort(voided.begin(), voided.end());
  std::sort(back.begin(), back.end());
  std::unordered_set<std::string_view> later;
  std::vector<bool> keep(w.files.size());
  // Walking backward makes a path's first insert its last record. A voided record is skipped
  // before the insert, so it does not claim the path, and an earlier record of that path can still
  // be kept. offsets[i] is the offset of w.files[i].
  for (std::size_t i = w.files.size(); i-- > 0;) {
    keep[i] = !std::binary_search(voided.begin(), voided.end(), offsets[i]) &&
              later.insert(w.files[i].path).second;
  }
  std::vector<FileRecord> files;
  files.reserve(w.files.size());
  for (std::size_t i = 0; i < w.files.size(); ++i) {
    if (!keep[i]) continue;
    // B records name files by their record offset.
    w.files[i].back = std::binary_search(back.begin(), back.end(), offsets[i]);
    files.push_back(std::move(w.files[i]));
  }
  w.files = std::move(files);
  return w;
}

PackContents ReadPack(platform::JournalFile& pack) {
  PackContents contents = WalkPack(pack, true);
  if (!contents.damage.empty()) throw FileError(DamagedJournal(pack.path(), contents.damage));
  return contents;
}

// Pieces a comparison reads at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Both comparison buffers are allocated once and reused for every record.
RecordComparer::RecordComparer(platform::JournalFile& pack)
    : pack_(pack), piece_(kPiece, '\0'), other_(kPiece, '\0') {}

void RecordComparer::ReadPack(std::uint64_t at, char* to, std::size_t n) {
  // A pack that ends early here is a read error, since the record was read whole before.
  if (pack_.ReadAt(at, to, n) != n) throw FileError("Stream read error");
}

// Both candidates are tracked in one pass over the file: the written bytes by hash, the original
// bytes byte by byte against the pack at the same offset. Each candidate is kept only while its
// size matches size; for example, size 500 with written_size 500 and original_size 480 tracks only
// written. The loop ends once both are ruled out or the source is exhausted.
Holding RecordComparer::Compare(const FileRecord& record, std::uint64_t size,
                                const ByteSource& read) {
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
      ReadPack(record.original_at + at, other_.data(), n);
      original = bytes == std::string_view(other_.data(), n);
    }
    at += n;
  }
  // Fewer bytes than size were read, so the file shrank meanwhile or reading stopped early.
  if (at != size) return Holding::kOther;
  // When both match, written is the answer.
  if (written && hash.Final() == record.written) return Holding::kWritten;
  return original ? Holding::kOriginal : Holding::kOther;
}

// Shares piece_ with Compare, so the two cannot run at the same time on one comparer.
Sha256Digest RecordComparer::OriginalDigest(const FileRecord& record) {
  Sha256 hash;
  for (std::uint64_t at = 0; at < record.original_size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, record.original_size - at));
    ReadPack(record.original_at + at, piece_.data(), n);
    hash.Update(std::string_view(piece_.data(), n));
    at += n;
  }
  return hash.Final();
}

std::string DamagedJournal(const std::string& pack, const std::string& damage) {
  return "Damaged undo journal \"" + pack + "\": " + damage;
}

}  // namespace scriptfix
