// Reading a pack back: its records walked and checked, damage told apart from the tail of a
// killed run (doc/journal_format.md).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_error.h"
#include "platform/sha256.h"
#include "platform/state_files.h"

namespace scriptfix {

// The F record of a file the run rewrote.
struct FileRecord {
  std::string path;      // under the run's root, as listed
  std::uint64_t at = 0;  // where the record starts in the pack
  std::uint64_t original_at = 0;
  std::uint64_t original_size = 0;
  std::uint64_t written_size = 0;
  Sha256Digest written{};
  bool back = false;  // an undo found it back as before the run, or put it back (a B mark)
};

// A pack's header record.
struct PackHeader {
  std::int64_t time = 0;
  std::string rule, root;
  std::uint64_t end = 0;  // where the first record starts
};

// A pack as read from its start.
struct PackContents {
  std::optional<PackHeader> header;  // nothing: no run (an empty pack, or a first-format pack whose
                                     // header was torn as it was made), or damage before it
  std::vector<FileRecord> files;     // the files placed, each path once, in the run's order
  std::string damage;                // why the pack cannot be trusted; "" when it can
  std::uint64_t end = 0;  // where the whole records end, a torn tail after; 0: no whole header
  bool finished = false;
  bool undo_began = false;  // an undo started on it before
  bool undone = false;
};

// Walks the records of a pack; with check, every record's CRC is checked, else only those of the
// small records (a torn tail must not pass for a mark) and the frames.
PackContents WalkPack(platform::JournalFile& pack, bool check);

// Walks the pack checking every record. A record that fails its check after the last point
// at which the pack was known on disk was torn by a crash: it and all after it are dropped. One
// before that point, or a pack shorter than it was written, is damage: throws FileError
// DamagedJournal.
PackContents ReadPack(platform::JournalFile& pack);

// What a file holds against its run's record.
enum class Holding {
  kWritten,   // what the run wrote (its size and SHA-256)
  kOriginal,  // its bytes before the run (byte for byte against the pack)
  kOther,
};

// A file's bytes, read a piece at a time into the caller's buffer: how many were put at to, 0 at
// the end.
using ByteSource = std::function<std::size_t(char* to, std::size_t n)>;

// Compares files with their records in pieces, so that its memory is the same whatever their size.
class RecordComparer {
 public:
  // pack: the records' pack, read with check (their written sizes and SHA-256 known).
  explicit RecordComparer(platform::JournalFile& pack);

  // The size bytes read against record; nothing is read when the size is neither's.
  Holding Compare(const FileRecord& record, std::uint64_t size, const ByteSource& read);
  // n bytes of the pack at offset; throws FileError "Stream read error" when it ends before.
  void ReadPack(std::uint64_t at, char* to, std::size_t n);
  // The SHA-256 of record's original.
  Sha256Digest OriginalDigest(const FileRecord& record);

 private:
  platform::JournalFile& pack_;
  std::string piece_, other_;
};

// The message for a damaged pack: Damaged undo journal "<pack>": <damage>.
std::string DamagedJournal(const std::string& pack, const std::string& damage);

}  // namespace scriptfix
