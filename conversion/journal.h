// The undo journal. Every real run keeps one pack file in the user's state folder
// (platform::StateFolder), never in the data folder: a header naming the folder as the run
// resolved it, the rule and the time, then one record for each file the run rewrites, with the
// file's path, its original bytes and the SHA-256 of what the run wrote. Each record is
// checksummed, and the records of a batch are on the disk before any file of it is replaced, so
// a record torn by a crash belongs to a file that was not replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/line_rule.h"
#include "platform/sha256.h"
#include "platform/state_files.h"

namespace scriptfix {

// Runs are kept until the journal passes this size, the oldest removed first. A run keeps the
// original bytes of the files it changes: HardDisk over a whole 130 MB data folder of 20,000
// files changes about 6,000 of them and keeps 52 MB, so this holds the last nine such runs, and
// far more of the usual smaller ones, while staying a small part of any disk.
inline constexpr std::uint64_t kJournalLimit = std::uint64_t{512} << 20;

// The rule's name as the journal and the command line give it: "quest", "harddisk", "" for any
// other rule.
std::string_view RuleName(LineRule rule);

// The folder as the journal names it: absolute, every link resolved; absolute and normalised
// when it cannot be resolved (it is gone). "data", "./data/" and the absolute path give one name.
std::string JournalRoot(const std::string& folder);

// A journal time as the user reads it: "2025-03-01 14:05:09", local time.
std::string LocalTimeText(std::int64_t time);

// Runs and undos over one folder take turns: each holds the folder's lock, a file of the state
// folder named after JournalRoot, from before it reads the folder until it ends, and one that
// finds the lock taken stops before it reads anything. The system lets go of the lock of a
// process that ends, however it ends.
class FolderLock {
 public:
  // what: what takes it, as a run or undo refused is told: "A harddisk run", "An undo". Throws
  // FileError 'Cannot start on "<root>". A harddisk run over it is going on (process 1234,
  // started 2025-03-01 14:05:09); try again once it has ended' when another process holds it.
  // Where the state folder cannot be written no lock is taken: no journal can be kept there
  // either, which stops a run that keeps one. Holders in one process share the lock.
  FolderLock(const std::string& folder, std::string_view what);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::string path_;  // of the lock file; "" when not taken
};

// The journal of one run as it is written. A journal that is not kept does nothing.
class RunJournal {
 public:
  RunJournal(const std::string& root, LineRule rule, bool keep);
  // Ends the pack (so an undo knows the run was not killed) and removes the oldest runs beyond
  // kJournalLimit, never this one. Failures there change nothing the run did and are ignored.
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
  // again, so no later batch is placed. Throws FileError "Stream write error".
  void Sync();
  // After the batch synced last was committed: placed are the indexes, among the files recorded
  // since that Sync, of those put in place. The others' records go, so that only files placed
  // count and a file read again has one record: those that end the pack are cut off, the others
  // marked void. Throws FileError "Stream write error".
  void Placed(const std::vector<std::size_t>& placed);

  const std::string& pack() const { return pack_; }

 private:
  void Put(std::string_view bytes);
  void Flush();

  const bool keep_;
  const std::string listed_root_;  // the root as given, with its delimiter
  const std::string rule_;
  const std::int64_t time_;
  std::string root_;  // as given, then resolved at Begin
  std::string pack_;
  std::optional<platform::JournalFile> file_;
  std::string buffer_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
  std::vector<std::uint64_t> batch_records_;  // offsets of the records since the last Sync
  std::uint32_t record_crc_ = 0;
  std::uint64_t record_left_ = 0;
  bool recording_ = false;
  bool failed_ = false;
};

// A run kept in the journal, as its pack tells it.
struct JournalRun {
  std::string pack;          // the pack file
  std::uint64_t number = 0;  // a later run has a higher number
  std::int64_t time = 0;     // when it started, seconds since 1970-01-01 UTC
  std::string rule;          // RuleName
  std::string root;          // JournalRoot of the folder it ran over
  std::int64_t files = 0;    // files recorded
  bool finished = false;     // it ended, by itself or at an error; false: it was killed
  bool undone = false;
  // Its pack was cut short or damaged since it was written: damage says how. Root and rule are
  // "" when its header cannot be read.
  bool damaged = false;
  std::string damage;
  // Held for the folder by the undo that is to take this run back (LastRunToUndo), for as long as
  // a copy of the run is kept.
  std::shared_ptr<const FolderLock> lock;
};

// The runs kept, newest first; with root given, only those over that folder (JournalRoot) and
// the damaged ones whose header cannot be read, which may be. Runs that placed no file are passed
// over.
std::vector<JournalRun> KeptRuns(const std::string& root = {});

// Removes the oldest packs until the journal is no larger than limit, never keep's, nor one
// another process is writing.
void TrimJournal(std::uint64_t limit, const std::string& keep = {});

// One file record of a pack.
struct JournalRecord {
  std::string path;  // under the run's root, as listed
  std::uint64_t original_at = 0;
  std::uint64_t original_size = 0;
  std::uint64_t written_size = 0;
  Sha256Digest written{};
};

// A pack read whole and checked.
struct PackContents {
  std::vector<JournalRecord> files;  // the files placed, in the run's order
  std::uint64_t end = 0;  // where the whole records end, a torn tail after; 0: no whole header
  bool finished = false;
  bool undo_began = false;  // an undo started on it before
  bool undone = false;
};

// Reads and checks every record of the pack. A record that fails its check after the last point
// at which the pack was known on disk was torn by a crash: it and all after it are dropped. One
// before that point, or a pack shorter than it was written, is damage: throws FileError
// DamagedJournal.
PackContents ReadPack(platform::JournalFile& pack);

// The message for a damaged pack: Damaged undo journal "<pack>": <damage>.
std::string DamagedJournal(const std::string& pack, const std::string& damage);

// Marks on a pack written by ReadPack's caller: an undo has begun on it, or has finished. Each
// is on the disk when the call returns.
void MarkUndoBegun(platform::JournalFile& pack);
void MarkUndone(platform::JournalFile& pack);

}  // namespace scriptfix
