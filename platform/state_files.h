// The undo journal's storage: the user's state folder, the journal's files and the lock on them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_error.h"

namespace scriptfix::platform {

// The folder scriptfix keeps the journal of its runs in, the user's own state folder:
// $XDG_STATE_HOME/scriptfix (an absolute XDG_STATE_HOME only) or else ~/.local/state/scriptfix on
// POSIX, where ~ is HOME unless HOME belongs to another account, and then the effective user's
// own home (as sudo -H sets it); %LOCALAPPDATA%\scriptfix on Windows. Read from the environment at
// each call. Throws FileError "Cannot create file ..." when the environment names no such folder.
std::string StateFolder();

// Called when the state folder cannot be listed, with the system's code for why
// (FolderScanner::List): returns when that says it is not there (no run is kept yet), else
// throws FileError 'Cannot open folder "<folder>". <reason>'.
void FailUnlessMissing(const std::string& folder, unsigned long code);

// One file of the undo journal, read at any offset and written only at its end. A file open for
// writing is held by this process: no other one can open it for writing or remove it (POSIX: an
// advisory lock; Windows: the sharing mode) until it is closed.
class JournalFile {
 public:
  // Creates the file, and its folder with any missing folders above it, for writing. Returns
  // nothing when the file exists already (or was removed as it was made). Throws FileError "Cannot
  // create file ..." naming path.
  static std::optional<JournalFile> CreateNew(const std::string& path);
  // Opens an existing file. Throws FileError "Cannot open file ...", also when it is to be
  // written and another process holds it.
  static JournalFile Open(const std::string& path, bool write);
  // Removes the file unless another process holds it for writing; false when it stays.
  static bool RemoveUnlessHeld(const std::string& path);

  ~JournalFile();
  JournalFile(JournalFile&&) noexcept;
  JournalFile& operator=(JournalFile&&) noexcept;

  const std::string& path() const;
  std::uint64_t size() const;
  // Up to n bytes from offset, fewer only at the end. Throws FileError "Stream read error".
  std::size_t ReadAt(std::uint64_t offset, char* to, std::size_t n);
  // These throw FileError 'Cannot write file "<path>". <reason>'.
  void Append(std::string_view bytes);
  // Overwrites bytes already in the file (a field of its header); never grows it.
  void WriteAt(std::uint64_t offset, std::string_view bytes);
  void Truncate(std::uint64_t size);
  // Waits until every byte appended is on the disk.
  void Sync();

  struct Impl;

 private:
  explicit JournalFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A lock on one file that one process holds at a time, let go of when it is destroyed or when
// the process ends however it ends (POSIX: flock; Windows: LockFileEx), so a killed holder never
// leaves it taken. The holder leaves a note in the file, which a process that finds the lock
// taken is given.
class FileLock {
 public:
  // Takes the lock on path, making the file and its folders when missing, and writes note into
  // the file. Returns nothing when another holder has it; held_by then gets that holder's note
  // ("" when it has not written one yet). Throws FileError "Cannot create file ..." naming path.
  static std::optional<FileLock> TryTake(const std::string& path, std::string_view note,
                                         std::string& held_by);

  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;

  struct Impl;

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// This process's id, as the system's tools show it.
std::uint64_t ProcessId();

}  // namespace scriptfix::platform
