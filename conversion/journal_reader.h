// Reading a pack back: its records walked and checked, damage told apart from the tail of a
// killed run (doc/journal_format.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_error.h"
#include "platform/sha256.h"
#include "platform/state_files.h"

namespace scriptfix {

// The F record of a file the run rewrote.
struct FileRecord {
  std::string path;  // under the run's root, as listed
  std::uint64_t original_at = 0;
  std::uint64_t original_size = 0;
  std::uint64_t written_size = 0;
  Sha256Digest written{};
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

// The message for a damaged pack: Damaged undo journal "<pack>": <damage>.
std::string DamagedJournal(const std::string& pack, const std::string& damage);

}  // namespace scriptfix
