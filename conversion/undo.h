// Taking back a run kept in the undo journal (conversion/journal.h): the window and the command
// line find the last run over a folder that is not undone yet, or a run by its number, and undo
// it whole or some of its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversion/journal.h"
#include "conversion/progress.h"
#include "platform/file_system.h"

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
  // Only these files of the run, named as RunFiles names them; none: every file. The run
  // counts as undone once every file of it is back as before the run.
  std::vector<std::string> files;
  // The file system every call of the undo goes through (platform/file_system.h); null: the one
  // in place.
  platform::FileSystem* file_system = nullptr;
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

// The run numbered number (JournalRun::number, as history shows it) over folder, undone or not,
// holding the folder's lock as LastRunToUndo does; nothing when no such run is over folder.
// Throws FileError when the folder is not there, its pack is damaged, or another run or undo
// over the folder is going on.
std::optional<JournalRun> RunByNumber(const std::string& folder, std::uint64_t number);

// A file of a run, and what it holds now.
enum class FileState {
  kAsWritten,   // what the run wrote: an undo restores it
  kChanged,     // something else since (a person, the server or a later run)
  kGone,        // no file of that name any more
  kAsBefore,    // its bytes from before the run: never replaced, or put back
  kUnreadable,  // it cannot be read (or a link now leads it out of the folder); message says why
};

struct RunFile {
  std::string path;  // as the undo names it: the run's root, the delimiter, its path under it
  FileState state = FileState::kAsWritten;
  std::string message;  // the system's text for kUnreadable, else ""
};

// The files of run, in the run's order, a file reached under two names under each; with states,
// each read now and compared with what the run wrote, else every state kAsWritten. Throws
// FileError when the pack is damaged or cannot be read.
std::vector<RunFile> RunFiles(const JournalRun& run, bool states = true);

// A file as an undo names it: its folder as JournalRoot gives it (absolute, links resolved), the
// delimiter and its name; "" when its folder is not there.
std::string UndoName(const std::string& file);

// Takes run back, its files in the reverse of the run's order: each file that still holds
// exactly what the run wrote gets its original bytes back through the same replacement a run
// uses (owner, permissions and attributes kept); a file that holds them already counts as
// restored; any other is left as it is and named. A run that was killed or that an undo did
// not finish has the temporary files it left in the folder removed. The run counts as undone
// once every file is restored, changed or gone; while one could not be read or replaced, or lay
// outside the folder, an undo again takes the same run up. A file that holds its bytes from
// before the run, under any name the run reached it by, counts as restored; each file back is
// marked so in the pack, and the next undo passes it over. Throws FileError, before any file is
// touched, when the pack is damaged or held by a run still going, when options.files names a file
// not of the run, and when a later run not undone, over the folder, one inside it or one around it,
// changed one of the files again (the message names that run: it is to be undone first); and at a
// failure to put restored files in place (those placed before stay restored; an undo again goes on
// from there).
UndoResult UndoRun(const JournalRun& run, UndoLog& log, const UndoOptions& options = {});

}  // namespace scriptfix
