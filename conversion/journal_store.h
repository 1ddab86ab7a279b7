// The journal as kept in the user's state folder (platform::StateFolder): one pack per run,
// NNNNNNNN.journal, the runs they hold, the limit on their size, and the folder locks (with their
// files under locks/) by which runs and undos over overlapping folders take turns
// (doc/journal_format.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scriptfix {

// Runs are kept until the journal passes this size, the oldest removed first, but never the
// latest run over a folder (TrimJournal). A run keeps the original bytes of the files it
// changes: HardDisk over a whole 130 MB data folder of 20,000 files changes about 6,000 of them
// and keeps 52 MB, so this holds the last nine such runs, and far more of the usual smaller
// ones, while staying a small part of any disk.
inline constexpr std::uint64_t kJournalLimit = std::uint64_t{512} << 20;

// The folder as the journal names it: absolute, every link resolved; absolute and normalised
// when it cannot be resolved (it is gone). "data", "./data/" and the absolute path give one name.
std::string JournalRoot(const std::string& folder);

// A journal time as the user reads it: "2025-03-01 14:05:09", local time.
std::string LocalTimeText(std::int64_t time);

// Runs and undos over overlapping folders take turns: each holds the folder's turn
// (platform::FolderTurn: on POSIX the folder itself locked, and the folders above it shared) and
// the folder's lock file in the state folder, locks/<hash of root>.lock, which notes what holds
// it (on Windows that file alone is the turn), from before it reads the folder until it ends. One
// that finds either taken stops before it reads anything. The system lets go of both when the
// process ends, however it ends.
class FolderLock {
 public:
  // root: the folder as the run resolved it (JournalRoot). what: what takes it, as a run or undo
  // refused is told: "A harddisk run", "An undo". Throws FileError 'Cannot start on "<root>". A
  // harddisk run over it is going on (process 1234, started 2025-03-01 14:05:09); try again once
  // it has ended' when another process's turn stands in the way, naming what can be told of it
  // ("A run or undo over a folder inside it", "... around it"), and FileError "Cannot create
  // file ..." / "Cannot open folder ..." when a lock cannot be taken for another cause. Where the
  // state folder cannot be made the lock file is left out: no journal can be kept there either,
  // which stops a run that keeps one. Holders in one process share the lock.
  FolderLock(const std::string& root, std::string_view what);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::string key_;  // LockKey of the root; "" when not taken
};

// A run kept in the journal, as its pack tells it.
struct JournalRun {
  std::string pack;          // the pack file
  std::uint64_t number = 0;  // a later run has a higher number
  std::int64_t time = 0;     // when it started, seconds since 1970-01-01 UTC
  std::string rule;          // Rule::name
  std::string root;          // JournalRoot of the folder it ran over
  // The files it put in place. Of a killed run's last batch, recorded but perhaps not placed,
  // those that hold their bytes from before the run are not counted; where that cannot be told
  // (a file changed since, or the run undone), files is the most there can be and at_most true.
  std::int64_t files = 0;
  bool at_most = false;
  bool finished = false;  // it ended, by itself or at an error; false: it was killed
  bool undone = false;    // every file back as before the run, or the rest changed or gone
  std::int64_t left = 0;  // of files, those an undo has not yet put back (partly undone)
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

// Removes the packs that hold no run (a killed run's that placed no file), then the oldest packs
// until the journal is no larger than limit. Never removed are keep, a pack another process is
// writing, and, for each folder, its latest run and its latest run not undone: a large run over
// one folder is never dropped by a run over another, and an undo over each folder always finds
// the run it would take. Returns the runs removed that were not undone yet, which can no longer
// be undone, oldest first.
std::vector<JournalRun> TrimJournal(std::uint64_t limit, const std::string& keep = {});

// The number for a new pack in the state folder: one more than the highest there, 1 in an empty
// one.
std::uint64_t NextPackNumber(const std::string& folder);

// The file name of the pack numbered number: "00000042.journal".
std::string PackName(std::uint64_t number);

}  // namespace scriptfix
