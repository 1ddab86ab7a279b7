// Everything scriptfix needs from the operating system. Paths and file contents are byte strings
// in the system's ANSI code page (Windows) or as the file system stores them (POSIX); nothing here
// decodes or transcodes them, except the console output and UTF-8 helpers at the bottom.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/lead_bytes.h"

namespace scriptfix {

// A failure of a file operation. The message is the text shown to the user, e.g.
// Cannot open file "C:\data\a.txt". Access is denied
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// True when the path's attributes can be read and name a folder (links followed).
bool DirectoryExists(const std::string& path);

// The absolute, normalised form of path, as shown in error messages.
std::string ExpandFileName(const std::string& path);

// One pass over a folder's entries in the order the file system delivers them. Entries that are
// neither files nor folders for this tool (devices, FIFOs, sockets, links leaving the scan's root)
// and entries whose path is too long for the system are never delivered; "." and ".." are.
struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool hidden_or_system = false;  // POSIX: a name beginning with "."
};

// Identity of a folder on its volume, to notice a folder link back to one of its ancestors.
struct FolderId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FolderId&) const = default;
};

struct FileFacts;

class FolderScanner {
 public:
  // root: the folder the scan starts in; links that resolve outside it are withheld.
  explicit FolderScanner(const std::string& root);
  ~FolderScanner();
  FolderScanner(const FolderScanner&) = delete;
  FolderScanner& operator=(const FolderScanner&) = delete;

  // Calls fn for every entry of folder (which ends with the delimiter). Returns false, without
  // calling fn, when the folder cannot be listed. Never throws for an unreadable folder.
  bool List(const std::string& folder, const std::function<void(const DirEntry&)>& fn);

  // The folder's identity, or nothing when it cannot be read.
  std::optional<FolderId> Identify(const std::string& folder);

  // Whether the file, links resolved, lies inside the root. List withholds the links it sees
  // leaving the root, but a file link can look like a plain file (Wine shows a Unix file link
  // so): a file is asked about before it is reported or rewritten. read: what the read of the
  // file just before learnt; where it resolved the file, the answer rests on that. Throws
  // FileError "Cannot open file ..." when the file cannot be opened.
  bool Contains(const std::string& file, const FileFacts& read);

 private:
  struct Impl;
  Impl* impl_;
};

// Reads the whole file. Throws FileError "Cannot open file ..." when it cannot be opened.
std::string ReadWholeFile(const std::string& path);

// Identity of a file on its volume: two paths with the same identity reach the same file. All
// zero when the system cannot tell; such a file may be any file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// The same, into storage, whose allocation is kept from one call to the next so that a run over
// many files allocates only for the largest; room reserved in it beforehand is used before any
// is allocated (storage.size() is the room read into, not the file's size). A file whose size is
// known is read with one call. Returns the file's bytes, which live in storage, and sets id to
// the file's identity.
std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileId& id);

// What reading a file learnt of it, handed to the FileReplacement that rewrites it right after so
// that the file need not be looked up again. The fields after id are POSIX's (Windows leaves them
// as they are): the permission bits, owner and group, and whether the path named a link.
struct FileFacts {
  FileId id;
  std::uint64_t names = 1;  // hard links to the file; 1 where the system cannot tell
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  bool link = false;
  bool known = false;  // set by the read; a replacement given unknown facts looks for itself
#ifdef _WIN32
  // The file's fully resolved path, where the read resolved it for the identity (else empty), so
  // that FolderScanner::Contains need not open the file and resolve it again.
  std::wstring resolved;
#endif
};

// ReadWholeFile with storage, which also tells the facts.
std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileFacts& facts);

// The same for a file of at most limit bytes (by its size when opened): a larger one is left
// unread and gives nullopt, storage untouched. For counting many files with a buffer that is to
// stay small: wanted(bytes) is called while the file is still open, and where the identity costs
// a call of its own (Windows, where it is the resolved path) the facts get it only when wanted
// returns true; POSIX's comes with the read.
std::optional<std::string_view> ReadFileUpTo(const std::string& path, std::size_t limit,
                                             std::string& storage, FileFacts& facts,
                                             const std::function<bool(std::string_view)>& wanted);

// Replaces a file's content without ever leaving it torn: the new bytes go to a temporary file
// in the same folder, which is flushed to disk and then takes the original's place, keeping its
// permissions and attributes. A file reached through a link is replaced at the link's target.
// Destroying an uncommitted replacement removes the temporary file and leaves the original as it
// was.
class FileReplacement {
 public:
  // Throws FileError "Cannot create file ..." when the original cannot be written or the
  // temporary file cannot be made.
  explicit FileReplacement(const std::string& path);
  // The same for a file just read, with what the read learnt of it. The file must not have been
  // replaced in between (by this program); another program's change in between is as unseen as
  // one made just after the read would be.
  FileReplacement(const std::string& path, const FileFacts& read);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Throws FileError "Stream write error" when not every byte could be written.
  void Write(std::string_view bytes);

  // Flushes the new content to disk and puts it in the original's place, and makes the folder
  // entry durable.
  void Commit();

  // The steps of Commit, for replacements made durable together (several files flushed before
  // any of them is placed): every new file's data is on disk before any rename that exposes it.
  // Finish: all bytes are written (the system may start putting them on disk).
  void Finish();
  // Waits until the new content is on disk. Throws FileError "Stream write error".
  void Flush();
  // Puts the flushed new content in the original's place. Throws FileError "Cannot create
  // file ...", the original left as it was.
  void Place();

  // Flush for each of batch in order, done together where the system has a cheaper way for many
  // files than one by one. flushed: how many are on disk; at the first failure its error is
  // thrown with flushed the index of the failing one. between, when given, is called on this
  // thread between two files where this thread flushes them one after another (a window keeps
  // handling its messages there); an exception from it ends the flushing as a failure would.
  static void FlushAll(const std::vector<FileReplacement*>& batch, std::size_t& flushed,
                       const std::function<void()>& between = {});

  // The identity the original had when the replacement was made.
  FileId original() const;
  // The folder holding the file being replaced (links resolved), for SyncFolders.
  const std::string& folder() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Makes the folders' entries, as Place left them, durable (POSIX: each folder is flushed;
// Windows offers no documented way, and the renames are written back on the system's schedule).
// Best effort: the files' contents are on disk before it.
void SyncFolders(const std::vector<std::string>& folders);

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
