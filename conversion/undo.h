// Taking back a run kept in the undo journal (conversion/journal.h): the window and the command
// line find the last run over a folder that is not undone yet and undo it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "conversion/journal.h"
#include "conversion/progress.h"

namespace scriptfix {

// Why a file of the run is left as it is.
enum class LeftReason {
  kChanged,     // it no longer holds what the run wrote (a person, the server or a later run)
  kGone,        // there is no file of that name any more
  kUnreadable,  // it cannot be read; message says why
  kUnwritable,  // it cannot be replaced (read-only, held by another program); message says why
  kOutside,     // a link now leads it out of the folder
};

// What an undo tells its front end.
class UndoLog {
 public:
  virtual ~UndoLog() = default;
  // A file that holds its original bytes again, called once they are in place (in a dry run,
  // once known). path: the run's root as resolved, the delimiter and the file's path under it.
  virtual void FileRestored(const std::string& path) = 0;
  // A file left as it is. message: the system's text for kUnreadable and kUnwritable, else "".
  virtual void FileLeft(const std::string& path, LeftReason reason, const std::string& message) = 0;
};

struct UndoOptions {
  bool dry_run = false;          // report what the undo would do, write nothing
  Progress* progress = nullptr;  // told between files, as a run's is
};

struct UndoResult {
  std::int64_t restored = 0;  // written back
  std::int64_t already = 0;   // held the original bytes already: never replaced, or restored before
  std::int64_t left = 0;
};

// The most recent run over folder (compared as JournalRoot) that is not undone, with its time,
// rule, root and file count; nothing when there is none. Throws FileError when a damaged pack
// newer than that run stands in the way (it may be a later run over the folder), and when another
// run or undo over the folder is going on: the run found holds the folder's lock (FolderLock)
// for as long as a copy of it is kept.
std::optional<JournalRun> LastRunToUndo(const std::string& folder);

// Takes run back, its files in the reverse of the run's order: each file that still holds
// exactly what the run wrote gets its original bytes back through the same replacement a run
// uses (owner, permissions and attributes kept); a file that holds them already counts as
// restored; any other is left as it is and named. A run that was killed or that an undo did
// not finish has the temporary files it left in the folder removed. The run counts as undone
// once every file is restored, changed or gone; while one could not be read or replaced, an undo
// again takes the same run up. Throws FileError when the pack is damaged (before any file is
// touched) or held by a run still going, and at a failure to put restored files in place (those
// placed before stay restored; an undo again goes on from there).
UndoResult UndoRun(const JournalRun& run, UndoLog& log, const UndoOptions& options = {});

}  // namespace scriptfix
