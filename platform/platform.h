// Everything scriptfix needs from the operating system. Paths and file contents are byte strings
// in the system's ANSI code page (Windows) or as the file system stores them (POSIX); nothing here
// decodes or transcodes them, except the console output and UTF-8 helpers at the bottom.
// Failures are FileError exceptions carrying the text the user is shown.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/lead_bytes.h"

namespace scriptfix {

// A failure of a file operation. The message is the text shown to the user, e.g.
// Cannot open file "C:\data\a.txt". Access is denied
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A message that names a file and then quotes reason, why in the system's words.
  FileError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}

  // Why, without the file's name: the system's words where the message quotes them, else the
  // whole message.
  std::string reason() const { return reason_.empty() ? what() : reason_; }

 private:
  std::string reason_;
};

namespace platform {

// Lead bytes of the text in script files: on Windows those of the ANSI code page, read from the
// system once; elsewhere those of code page 936, the code page the scripts are written in.
const LeadBytes& ContentLeadBytes();

// Lead bytes of path strings: on Windows the ANSI code page's; on POSIX none (UTF-8 names never
// hold a slash or a dot inside a character).
const LeadBytes& PathLeadBytes();

// The separator between folder and file names in paths this platform hands out.
char PathDelimiter();

// Case-insensitive equality under the user's locale (CompareStringA with NORM_IGNORECASE on
// Windows, ASCII case folding elsewhere).
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// Whether text ends in a full stop other than ".", such as the 。 that ends a Chinese system's
// own error texts, in the encoding the platform's texts come in (Windows: the ANSI code page).
bool EndsWithFullStop(std::string_view text);

// True when the path's attributes can be read and name a folder (links followed).
bool DirectoryExists(const std::string& path);

// The absolute, normalised form of path, as shown in error messages.
std::string ExpandFileName(const std::string& path);

// Identity of a file or folder on its volume: two paths with the same identity reach the same
// one. All zero when the system cannot tell; such a file may be any file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// One pass over a folder's entries in the order the file system delivers them. Entries that are
// neither files nor folders for this tool (devices, FIFOs, sockets, links leaving the scan's root)
// and entries whose path is too long for the system are never delivered; "." and ".." are.
struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool hidden_or_system = false;  // POSIX: a name beginning with "."
};

class InputFile;

class FolderScanner {
 public:
  // root: the folder the scan starts in; links that resolve outside it are withheld.
  explicit FolderScanner(const std::string& root);
  // The same with root already resolved (ResolvedFolder), taken as it is: "" resolves root here.
  FolderScanner(const std::string& root, const std::string& resolved_root);
  ~FolderScanner();
  FolderScanner(const FolderScanner&) = delete;
  FolderScanner& operator=(const FolderScanner&) = delete;

  // Calls fn for every entry of folder (which ends with the delimiter). Returns false, without
  // calling fn, when the folder cannot be listed. Never throws for an unreadable folder.
  bool List(const std::string& folder, const std::function<void(const DirEntry&)>& fn);

  // The folder's identity, or nothing when it cannot be read.
  std::optional<FileId> Identify(const std::string& folder);

  // Whether the open file, links resolved, lies inside the root. Asked of the very file that is
  // read and then replaced: a link can look like a plain file (Wine shows a Unix file link so),
  // and one can be put in a listed file's place after the scan.
  bool Contains(InputFile& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file opened for reading; it stays open, its content as read, until it is destroyed or handed
// to the ReplaceBatch that replaces it.
class InputFile {
 public:
  // Throws FileError "Cannot open file ..." when path cannot be opened or is no plain file.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;

  const std::string& path() const;
  // The size when opened.
  std::uint64_t size() const;
  // The whole file, read into storage, whose allocation is kept from one call to the next so
  // that a run allocates only for its largest file. The bytes live in storage. Throws FileError
  // "Stream read error".
  std::string_view ReadAll(std::string& storage);
  // Up to n bytes more, 0 at the end. Throws FileError "Stream read error".
  std::size_t Read(char* to, std::size_t n);
  // Keeps other programs from writing the file unseen until it is replaced or closed: on POSIX a
  // read lease, under which another program's open for writing waits and the replacement steps
  // back; on Windows the open itself lets no writer in. Called before the bytes to be replaced
  // are read. Throws FileError "Cannot create file ..." when another program has the file open
  // for writing (it is in use).
  void Hold();
  // The file's identity (on Windows found on the first call, which costs a call of its own).
  FileId id() const;
  // Names (hard links) the file has; 1 where the system cannot tell.
  std::uint64_t links() const;

  struct Impl;

 private:
  friend class FolderScanner;
  friend class ReplaceBatch;
  std::unique_ptr<Impl> impl_;
};

// New content for files just read, put in their place together. Each new file goes to a
// temporary file beside the original; at Commit every new file is flushed to disk before any
// takes its original's place, keeping the original's owner, permissions and attributes, so a
// crash leaves every file either whole and old or whole and new. A file reached through a link
// is replaced at the link's target. What is not committed is dropped: its temporary files go
// and its originals stay as they were.
class ReplaceBatch {
 public:
  ReplaceBatch();
  ~ReplaceBatch();

  // Starts a new content for the file read through original, which the batch holds from here.
  // Throws FileError "Cannot create file ..." when the file cannot be replaced.
  void Add(InputFile original);
  // Throws the FileError Add would throw for the file read through original, making and changing
  // nothing: for a dry run, which is to name the files the real one cannot replace.
  static void Check(InputFile original);
  // Appends to the new content of the file added last. Throws FileError "Stream write error".
  void Write(std::string_view bytes);
  // Drops the file added last: its new content goes, its original stays as it was. For a new
  // content that could not be made whole.
  void DropLast();
  // Reads the original of the file added last again, from its start on the first call: up to n
  // bytes more, 0 at the end. For a file too large to hold whole, which is read twice.
  std::size_t ReadBack(char* to, std::size_t n);

  std::size_t size() const;
  // Whether the batch has as many files or bytes as it should hold before a Commit.
  bool full() const;
  // Whether a file of the batch is the one with this identity (an unknown identity may be any).
  bool Holds(const FileId& id) const;

  // Puts the batch's files in place, in the order added, and empties the batch. Right before a
  // file is placed its original is checked to be still as read; one changed since, or that
  // another program waits to write, is left as it is (changed), for the caller to read again.
  // placed and changed: indexes into the batch, in order; error: why the file after the last of
  // them was not placed (none when every one was), it and those after it dropped. between, when
  // given, is called on this thread between files where the system works through them one by
  // one (a window keeps handling its messages there); an exception from it counts as a failure.
  struct Result {
    std::vector<std::size_t> placed, changed;
    std::exception_ptr error;
  };
  Result Commit(const std::function<void()>& between = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stopping on request: SIGINT (Ctrl+C), SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break and
// closing the console on Windows. After CatchStopRequests such a request only sets what
// StopRequested returns (0 while none came), so the run can stop cleanly between two files;
// EndAsRequested then ends the process as the request would have ended it.
void CatchStopRequests();
int StopRequested();
[[noreturn]] void EndAsRequested(int request);

// Removes, of files (a folder's listing), the temporary files a run of this program left when it
// was killed: only those with the temporary files' name and the mark each is given when made,
// whose making process has ended.
void RemoveLeftovers(const std::vector<std::string>& files);

// ---- The undo journal ----

// The folder scriptfix keeps the journal of its runs in, the user's own state folder:
// $XDG_STATE_HOME/scriptfix (an absolute XDG_STATE_HOME only) or else ~/.local/state/scriptfix on
// POSIX, %LOCALAPPDATA%\scriptfix on Windows. Read from the environment at each call. Throws
// FileError "Cannot create file ..." when the environment names no such folder.
std::string StateFolder();

// The absolute path of an existing folder with every link resolved, as the run's confinement
// sees it; "" when it cannot be resolved.
std::string ResolvedFolder(const std::string& path);

// Whether a file or folder of that path exists (links followed: a dangling link does not).
bool PathExists(const std::string& path);

// Whether the system says there is no file of that path: none of that name, or a folder on the
// way to it is gone. False when it cannot tell (no access, a drive that does not answer).
bool PathMissing(const std::string& path);

// Whether a file name is one ReplaceBatch gives the temporary files it writes new contents to
// (.scriptfix-XXXXXX on POSIX, sfXXXX.tmp on Windows).
bool IsReplaceTemporary(std::string_view name);

// Removes a file; false when it cannot be removed.
bool RemoveFile(const std::string& path);

// One file of the undo journal, read at any offset and written only at its end. A file open for
// writing is held by this process: no other one can open it for writing or remove it (POSIX: an
// advisory lock; Windows: the sharing mode) until it is closed.
class JournalFile {
 public:
  // Creates the file, and its folder with any missing folders above it, for writing. Returns
  // nothing when the file exists already. Throws FileError "Cannot create file ..." naming path.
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
  // Throw FileError "Stream write error".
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

// Output for the command line. Text given here is in the platform's byte encoding (the ANSI code
// page on Windows); a Windows console receives it converted, so CJK shows whatever the console's
// code page is, while redirected output keeps the ANSI bytes.
// Returns true when every byte went out (false: a full disk, a closed pipe, no such stream).
enum class Stream { kOut, kErr };
bool WriteText(Stream stream, std::string_view bytes);

// UTF-8 text (the program's own literals) in the platform's byte encoding.
std::string FromUtf8(std::string_view utf8);

// File content (code page 936 on POSIX, the ANSI code page on Windows) as a terminal shows it:
// POSIX terminals take UTF-8, so it is converted, and each byte that forms no character comes
// out as \xNN; on Windows the bytes are returned unchanged, since WriteText converts for the
// console.
std::string ContentToTerminal(std::string_view content);

}  // namespace platform
}  // namespace scriptfix
