// Reading: InputFile, the one way a file is read, and FileId, a file's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_error.h"

namespace scriptfix::platform {

// Identity of a file or folder on its volume: two paths with the same identity reach the same
// one. All zero when the system cannot tell; such a file may be any file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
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
  // read lease, under which another program's open for writing waits and the replacement leaves
  // the file to be read again; on Windows the open itself lets no writer in. Called before the
  // bytes to be replaced are read. Throws FileError "Cannot create file ..." when another
  // program has the file open for writing (it is in use).
  // until_replaced: on POSIX the lease is held from here to the rename, and a writer that comes
  // meanwhile waits for it and then writes after the new content; otherwise it is held from the
  // last check only, and such a writer makes the file be read again. For a file another program
  // changed while it was rewritten, which would otherwise meet that program again and again.
  void KeepWritersOut(bool until_replaced = false);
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

// The processors this process may run on (its affinity, not the machine's count), at least 1.
std::size_t Processors();

// How many of wanted files this process may have open for reading side by side while a run's
// replace batch holds its own, at least 1: on POSIX what the open-file limit leaves (raised
// first, as the batch raises it); on Windows, wanted.
std::size_t ReadersAtOnce(std::size_t wanted);

}  // namespace scriptfix::platform
