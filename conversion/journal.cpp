#include "conversion/journal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "conversion/paths.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/folder_scan.h"
#include "platform/paths.h"
#include "platform/state_files.h"
#include "text/bytes.h"
#include "text/crc32c.h"
#include "text/lead_bytes.h"

namespace scriptfix {
namespace {

// A pack: the magic, the seal, the header record, then records. A record is a 16-byte frame
// (type, a small count, two zero bytes, a 32-bit and a 64-bit field, little-endian), a body whose
// size the frame gives, and the CRC-32C of frame and body.
//   H  header     small: rule length, a: root length, b: time; body: rule, root
//   F  file       a: path length, b: original size; body: path, original, written size (64-bit),
//                 SHA-256 of the written bytes
//   V  void       b: the offset of an F record whose file was not put in place after all
//   E  run ended  b: time
//   R  undo began b: time
//   U  undone     b: time
// The seal, 16 bytes after the magic (an offset, its CRC-32C, four zero bytes), says where the
// records written to the pack so far end. It is rewritten after the records it covers and before
// the disk is waited for, so every file placed has its record below it. A pack shorter than its
// seal was cut; a record below it that fails its check is damage; what lies past it is a tail a
// killed run tore or had not sealed yet, and belongs to no file placed.
//
// Packs of the first format ("SFJOURN1") have no seal and no V records; an S record (b: its own
// offset) says everything before it was on the disk, so a record that fails its check before an S
// is damage and one after the last S a tear. They are read as they were written.
constexpr std::string_view kMagic = "SFJOURN2";
constexpr std::string_view kFirstMagic = "SFJOURN1";
constexpr std::uint64_t kSealAt = 8;
constexpr std::size_t kSeal = 16;
constexpr std::uint64_t kHeaderAt = kSealAt + kSeal;
constexpr std::size_t kFrame = 16;
constexpr std::size_t kCrc = 4;
constexpr std::size_t kSmallRecord = kFrame + kCrc;
constexpr std::size_t kFileTail = 8 + 32;
constexpr std::uint32_t kLongestName = 1 << 16;
constexpr std::string_view kPackSuffix = ".journal";
// Records gather here and go to the pack in large writes; an original this large goes directly.
constexpr std::size_t kBuffer = std::size_t{1} << 20;

struct Frame {
  char type = 0;
  std::uint8_t small = 0;
  std::uint32_t a = 0;
  std::uint64_t b = 0;
};

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLe(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

std::string Encode(const Frame& f) {
  std::string out;
  out.reserve(kFrame);
  out.push_back(f.type);
  out.push_back(static_cast<char>(f.small));
  out.append(2, '\0');
  PutLe(out, f.a, 4);
  PutLe(out, f.b, 8);
  return out;
}

// The frame at p, or nothing when it cannot be one.
std::optional<Frame> Decode(const char* p) {
  Frame f;
  f.type = p[0];
  f.small = static_cast<std::uint8_t>(p[1]);
  if (p[2] != 0 || p[3] != 0) return std::nullopt;
  f.a = static_cast<std::uint32_t>(GetLe(p + 4, 4));
  f.b = GetLe(p + 8, 8);
  switch (f.type) {
    case 'H':
      if (f.a > kLongestName) return std::nullopt;
      return f;
    case 'F':
      if (f.small != 0 || f.a > kLongestName || f.b > (std::uint64_t{1} << 48)) return std::nullopt;
      return f;
    case 'S':
    case 'V':
    case 'E':
    case 'R':
    case 'U':
      if (f.small != 0 || f.a != 0) return std::nullopt;
      return f;
    default:
      return std::nullopt;
  }
}

std::uint64_t BodySize(const Frame& f) {
  if (f.type == 'H') return std::uint64_t{f.small} + f.a;
  if (f.type == 'F') return std::uint64_t{f.a} + f.b + kFileTail;
  return 0;
}

std::string WithCrc(std::string record) {
  PutLe(record, Crc32c(record), 4);
  return record;
}

std::string SmallRecord(char type, std::uint64_t b) {
  Frame f;
  f.type = type;
  f.b = b;
  return WithCrc(Encode(f));
}

std::string Seal(std::uint64_t extent) {
  std::string seal;
  PutLe(seal, extent, 8);
  PutLe(seal, Crc32c(seal), 4);
  seal.append(4, '\0');
  return seal;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool SameFolder(const std::string& a, const std::string& b) {
  // Windows tells file names apart without regard to letter case.
  return platform::PathDelimiter() == '\\' ? platform::SameTextIgnoringCase(a, b) : a == b;
}

// Reads a pack front to back through a window, so that records cost no read call each.
class PackReader {
 public:
  explicit PackReader(platform::JournalFile& file) : file_(file), size_(file.size()) {}

  std::uint64_t size() const { return size_; }

  // n bytes at offset (n at most kBuffer), or nothing when the pack ends before.
  std::optional<std::string_view> Get(std::uint64_t at, std::size_t n) {
    if (at > size_ || n > size_ - at) return std::nullopt;
    if (at < window_at_ || at + n > window_at_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - at)));
      const std::size_t got = file_.ReadAt(at, window_.data(), window_.size());
      window_.resize(got);
      window_at_ = at;
      if (got < n) return std::nullopt;
    }
    return std::string_view(window_).substr(static_cast<std::size_t>(at - window_at_), n);
  }

  // The CRC of n bytes at offset following crc, or nothing when the pack ends before.
  std::optional<std::uint32_t> Crc(std::uint64_t at, std::uint64_t n, std::uint32_t crc) {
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
    for (std::uint64_t at = offset + 1; at + kSmallRecord <= size_;) {
      const std::size_t span =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - at));
      std::optional<std::string_view> bytes = Get(at, span);
      if (!bytes) return false;
      for (std::size_t i = 0; i + kSmallRecord <= bytes->size(); ++i) {
        const char* p = bytes->data() + i;
        if (p[0] != 'S') continue;
        const std::optional<Frame> f = Decode(p);
        if (f && f->type == 'S' && f->b == at + i &&
            GetLe(p + kFrame, 4) == Crc32c(std::string_view(p, kFrame))) {
          return true;
        }
      }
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

struct Header {
  std::int64_t time = 0;
  std::string rule, root;
  std::uint64_t end = 0;  // where the first record starts
};

std::optional<Header> ReadHeader(PackReader& in, std::uint64_t at) {
  std::optional<std::string_view> frame = in.Get(at, kFrame);
  if (!frame) return std::nullopt;
  const std::optional<Frame> f = Decode(frame->data());
  if (!f || f->type != 'H') return std::nullopt;
  const std::uint64_t body = BodySize(*f);
  std::optional<std::string_view> record =
      in.Get(at, static_cast<std::size_t>(kFrame + body + kCrc));
  if (!record) return std::nullopt;
  if (GetLe(record->data() + kFrame + body, 4) != Crc32c(record->substr(0, kFrame + body))) {
    return std::nullopt;
  }
  Header h;
  h.time = static_cast<std::int64_t>(f->b);
  h.rule = std::string(record->substr(kFrame, f->small));
  h.root = std::string(record->substr(kFrame + f->small, f->a));
  h.end = at + kFrame + body + kCrc;
  return h;
}

// A pack as read from its start.
struct Walked {
  std::optional<Header> header;      // nothing: no run (an empty pack, or a first-format pack whose
                                     // header was torn as it was made), or damage before it
  std::vector<JournalRecord> files;  // the files placed, each path once, in the run's order
  std::string damage;                // why the pack cannot be trusted; "" when it can
  std::uint64_t end = 0;             // where the whole records end
  bool finished = false;
  bool undo_began = false;
  bool undone = false;
};

// Walks the records of a pack; with check, every record's CRC is checked, else only those of the
// small records (a torn tail must not pass for a mark) and the frames.
Walked WalkPack(PackReader& in, bool check) {
  Walked w;
  if (in.size() == 0) return w;  // made by a run killed before it wrote to it
  // A copy: the next Get may move the window it looks into.
  const std::string magic(in.Get(0, kMagic.size()).value_or(""));
  const bool first = magic == kFirstMagic;
  std::uint64_t limit = in.size();
  if (first) {
    w.header = ReadHeader(in, kFirstMagic.size());
    if (!w.header) {
      if (in.SyncPointAfter(0)) w.damage = "its header fails its check";
      return w;
    }
  } else {
    const std::optional<std::string_view> seal = in.Get(kSealAt, kSeal);
    if (magic != kMagic || !seal || GetLe(seal->data() + 8, 4) != Crc32c(seal->substr(0, 8)) ||
        seal->substr(12) != std::string_view("\0\0\0\0", 4)) {
      w.damage = "its header fails its check";
      return w;
    }
    limit = GetLe(seal->data(), 8);
    w.header = ReadHeader(in, kHeaderAt);
    if (limit > in.size()) {
      w.damage = "it ends at byte " + std::to_string(in.size()) + " of the " +
                 std::to_string(limit) + " written to it: it was cut short";
      return w;
    }
    if (!w.header || limit < w.header->end) {
      w.damage = "its header fails its check";
      return w;
    }
  }
  std::vector<std::uint64_t> offsets;  // of files' records
  std::vector<std::uint64_t> voided;
  std::uint64_t at = w.header->end;
  w.end = at;
  // A record that fails its check: damage below the seal or before a sync point, else the tail
  // a killed run tore.
  const auto failed = [&] {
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
    if (!f || f->type == 'H' || (f->type == 'S' && !first) || (f->type == 'V' && first)) {
      failed();
      break;
    }
    const std::uint64_t body = BodySize(*f);
    if (body > limit || at + kFrame + body + kCrc > limit) {
      failed();
      break;
    }
    if (check || f->type != 'F') {
      const std::string frame_bytes(*frame);
      const std::optional<std::uint32_t> crc = in.Crc(at + kFrame, body, Crc32c(frame_bytes));
      const std::optional<std::string_view> stored = in.Get(at + kFrame + body, kCrc);
      if (!crc || !stored || GetLe(stored->data(), 4) != *crc) {
        failed();
        break;
      }
    }
    if (f->type == 'S' && f->b != at) {
      failed();
      break;
    }
    if (f->type == 'F') {
      // Each Get may move the window the one before it looked into.
      JournalRecord r;
      const std::optional<std::string_view> path = in.Get(at + kFrame, f->a);
      if (!path) {
        failed();
        break;
      }
      r.path = std::string(*path);
      r.original_at = at + kFrame + f->a;
      r.original_size = f->b;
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
    if (f->type == 'E') w.finished = true;
    if (f->type == 'R') w.undo_began = true;
    if (f->type == 'U') w.undone = true;
    at += kFrame + body + kCrc;
    w.end = at;
  }
  // A file read again during the run (another program changed it) has a record for each time;
  // the last is the one placed. Packs of the first format keep the earlier ones too.
  std::sort(voided.begin(), voided.end());
  std::unordered_set<std::string_view> later;
  std::vector<bool> keep(w.files.size());
  for (std::size_t i = w.files.size(); i-- > 0;) {
    keep[i] = !std::binary_search(voided.begin(), voided.end(), offsets[i]) &&
              later.insert(w.files[i].path).second;
  }
  std::vector<JournalRecord> files;
  files.reserve(w.files.size());
  for (std::size_t i = 0; i < w.files.size(); ++i) {
    if (keep[i]) files.push_back(std::move(w.files[i]));
  }
  w.files = std::move(files);
  return w;
}

std::string PackName(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + std::string(kPackSuffix);
}

struct Pack {
  std::uint64_t number;
  std::string path;
};

// The packs in the state folder, oldest first.
std::vector<Pack> ListPacks(const std::string& folder) {
  std::vector<Pack> packs;
  const std::string prefix = IncludeTrailingPathDelimiter(folder);
  platform::FolderScanner scanner(folder);
  scanner.List(prefix, [&](const platform::DirEntry& e) {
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
    packs.push_back(Pack{number, prefix + e.name});
  });
  std::sort(packs.begin(), packs.end(),
            [](const Pack& a, const Pack& b) { return a.number < b.number; });
  return packs;
}

// What a pack says of its run; nothing when the pack holds no run (none was recorded in it, or
// its header was torn as it was made) or another folder's.
std::optional<JournalRun> Summarise(const Pack& pack, const std::string& root) {
  std::optional<platform::JournalFile> file;
  try {
    file = platform::JournalFile::Open(pack.path, false);
  } catch (const FileError&) {
    return std::nullopt;  // removed meanwhile, or not the user's
  }
  PackReader in(*file);
  const Walked w = WalkPack(in, false);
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
  if (run.files == 0 && !run.damaged) return std::nullopt;
  return run;
}

}  // namespace

std::string LocalTimeText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  const std::tm* local = std::localtime(&t);
  char text[32] = "";
  if (!local || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local) == 0) return "?";
  return text;
}

std::string_view RuleName(LineRule rule) {
  if (rule == QuestDiaryRule) return "quest";
  if (rule == HardDiskRule) return "harddisk";
  return "";
}

std::string JournalRoot(const std::string& folder) {
  std::string resolved = platform::ResolvedFolder(folder);
  return resolved.empty() ? platform::ExpandFileName(folder) : resolved;
}

namespace {

// Within one process the holders of a folder's lock share it: the window and the tests keep a run
// to undo while they look for the next.
struct HeldLock {
  std::string path;
  int holders = 0;
  platform::FileLock lock;
};
std::mutex held_mutex;
std::vector<HeldLock>& Held() {
  static std::vector<HeldLock> held;
  return held;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder, std::string_view what) {
  const std::string root = JournalRoot(folder);
  // Windows tells file names apart without regard to letter case.
  std::string key = root;
  if (platform::PathDelimiter() == '\\') {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (!IsTrailByte(key, i, platform::PathLeadBytes())) key[i] = UpperAscii(key[i]);
    }
  }
  const Sha256Digest digest = Sha256Of(key);
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back("0123456789abcdef"[digest[i] >> 4]);
    name.push_back("0123456789abcdef"[digest[i] & 15]);
  }
  std::string path;
  try {
    path = IncludeTrailingPathDelimiter(platform::StateFolder()) + "locks" +
           platform::PathDelimiter() + name + ".lock";
  } catch (const FileError&) {
    return;
  }
  const std::lock_guard<std::mutex> guard(held_mutex);
  for (HeldLock& held : Held()) {
    if (held.path == path) {
      ++held.holders;
      path_ = path;
      return;
    }
  }
  std::string held_by;
  std::optional<platform::FileLock> lock;
  try {
    const std::string note = std::string(what) + " over it is going on (process " +
                             std::to_string(platform::ProcessId()) + ", started " +
                             LocalTimeText(Now()) + ")";
    lock = platform::FileLock::TryTake(path, note, held_by);
  } catch (const FileError&) {
    return;
  }
  if (!lock) {
    if (held_by.empty()) held_by = "Another run or undo over it is going on";
    throw FileError("Cannot start on \"" + root + "\". " + held_by +
                    "; try again once it has ended");
  }
  Held().push_back(HeldLock{path, 1, std::move(*lock)});
  path_ = path;
}

FolderLock::~FolderLock() {
  if (path_.empty()) return;
  const std::lock_guard<std::mutex> guard(held_mutex);
  std::vector<HeldLock>& held = Held();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->path == path_ && --it->holders == 0) {
      held.erase(it);
      return;
    }
  }
}

RunJournal::RunJournal(const std::string& root, LineRule rule, bool keep)
    : keep_(keep),
      listed_root_(root.empty() ? root : IncludeTrailingPathDelimiter(root)),
      rule_(RuleName(rule)),
      time_(Now()),
      root_(root) {}

RunJournal::~RunJournal() {
  if (!file_) return;
  if (!failed_ && !recording_) {
    try {
      buffer_.append(SmallRecord('E', static_cast<std::uint64_t>(Now())));
      Flush();
      file_->WriteAt(kSealAt, Seal(file_->size()));
      file_->Sync();
    } catch (...) {
      // Without its end the run only looks killed: an undo then also clears temporary files.
    }
  }
  try {
    TrimJournal(kJournalLimit, pack_);
  } catch (...) {
    // The next run trims again.
  }
}

void RunJournal::Begin() {
  if (!keep_ || file_) return;
  root_ = JournalRoot(root_);
  const std::string folder = platform::StateFolder();
  const std::vector<Pack> packs = ListPacks(folder);
  std::uint64_t number = packs.empty() ? 1 : packs.back().number + 1;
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
  try {
    Put(frame);
    Put(rel);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void RunJournal::Original(std::string_view piece) {
  if (!file_) return;
  if (piece.size() > record_left_) {
    failed_ = true;  // the record would not read back
    throw FileError("Stream write error");
  }
  record_left_ -= piece.size();
  record_crc_ = Crc32c(piece, record_crc_);
  try {
    Put(piece);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void RunJournal::RecordDone() {
  if (!file_) return;
  recording_ = false;
  if (record_left_ != 0) {
    failed_ = true;
    throw FileError("Stream write error");
  }
  std::string tail;
  PutLe(tail, written_, 8);
  const Sha256Digest digest = hash_.Final();
  tail.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  written_ = 0;
  PutLe(tail, Crc32c(tail, record_crc_), 4);
  try {
    Put(tail);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void RunJournal::Sync() {
  if (!file_) return;
  if (failed_) throw FileError("Stream write error");
  try {
    Flush();
    file_->WriteAt(kSealAt, Seal(file_->size()));
    file_->Sync();
  } catch (...) {
    // A flush that failed once may report success the next time without the bytes on the disk.
    failed_ = true;
    throw;
  }
}

void RunJournal::DropLast() {
  if (!file_ || batch_records_.empty()) return;
  const std::uint64_t at = batch_records_.back();
  batch_records_.pop_back();
  recording_ = false;
  record_left_ = 0;
  hash_.Final();  // the dropped record's hash is started again
  written_ = 0;
  try {
    // Past the seal, so never counted, but it would stand in the way of the records after it.
    if (at >= file_->size()) {
      buffer_.resize(static_cast<std::size_t>(at - file_->size()));
    } else {
      buffer_.clear();
      file_->Truncate(at);
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void RunJournal::Placed(const std::vector<std::size_t>& placed) {
  if (!file_) return;
  std::vector<std::uint64_t> records;
  records.swap(batch_records_);
  std::vector<bool> is_placed(records.size());
  for (std::size_t i : placed) {
    if (i < is_placed.size()) is_placed[i] = true;
  }
  std::size_t tail = records.size();
  while (tail > 0 && !is_placed[tail - 1]) --tail;
  if (tail == records.size() && placed.size() == records.size()) return;
  try {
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
    Flush();
    file_->WriteAt(kSealAt, Seal(file_->size()));
    file_->Sync();
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void RunJournal::Put(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBuffer) Flush();
  if (bytes.size() >= kBuffer) {
    file_->Append(bytes);
  } else {
    buffer_.append(bytes);
  }
}

void RunJournal::Flush() {
  if (buffer_.empty()) return;
  file_->Append(buffer_);
  buffer_.clear();
}

std::vector<JournalRun> KeptRuns(const std::string& root) {
  std::vector<JournalRun> runs;
  const std::vector<Pack> packs = ListPacks(platform::StateFolder());
  for (auto it = packs.rbegin(); it != packs.rend(); ++it) {
    if (std::optional<JournalRun> run = Summarise(*it, root)) runs.push_back(std::move(*run));
  }
  return runs;
}

void TrimJournal(std::uint64_t limit, const std::string& keep) {
  const std::vector<Pack> packs = ListPacks(platform::StateFolder());
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const Pack& pack : packs) {
    std::uint64_t size = 0;
    try {
      size = platform::JournalFile::Open(pack.path, false).size();
    } catch (const FileError&) {
    }
    sizes.push_back(size);
    total += size;
  }
  for (std::size_t i = 0; i < packs.size() && total > limit; ++i) {
    if (packs[i].path == keep) continue;
    if (platform::JournalFile::RemoveUnlessHeld(packs[i].path)) total -= sizes[i];
  }
}

PackContents ReadPack(platform::JournalFile& pack) {
  PackReader in(pack);
  Walked w = WalkPack(in, true);
  if (!w.damage.empty()) throw FileError(DamagedJournal(pack.path(), w.damage));
  PackContents contents;
  if (!w.header) return contents;
  contents.files = std::move(w.files);
  contents.end = w.end;
  contents.finished = w.finished;
  contents.undo_began = w.undo_began;
  contents.undone = w.undone;
  return contents;
}

std::string DamagedJournal(const std::string& pack, const std::string& damage) {
  return "Damaged undo journal \"" + pack + "\": " + damage;
}

namespace {

// A mark after the whole records, sealed and on the disk when the call returns.
void Mark(platform::JournalFile& pack, char type) {
  pack.Append(SmallRecord(type, static_cast<std::uint64_t>(Now())));
  PackReader in(pack);
  const std::optional<std::string_view> magic = in.Get(0, kMagic.size());
  if (magic && *magic == kMagic) pack.WriteAt(kSealAt, Seal(pack.size()));
  pack.Sync();
}

}  // namespace

void MarkUndoBegun(platform::JournalFile& pack) { Mark(pack, 'R'); }

void MarkUndone(platform::JournalFile& pack) { Mark(pack, 'U'); }

}  // namespace scriptfix
