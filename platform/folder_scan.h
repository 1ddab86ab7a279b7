// The scan: listing folders, and the confinement of what is read to the scan's root.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/input_file.h"

namespace scriptfix::platform {

// One pass over a folder's entries in the order the file system delivers them. Entries that are
// neither files nor folders for this tool (devices, FIFOs, sockets, links leaving the scan's root)
// and entries whose path is too long for the system are never delivered; "." and ".." are.
struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool hidden_or_system = false;  // POSIX: a name beginning with "."
};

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
  // calling fn, when the folder cannot be opened; error, when given, then gets the system's code
  // for why (errno; GetLastError on Windows). Throws FileError 'Cannot open folder "<folder>".
  // <reason>' when it opened but cannot be read to its end: the entries after the failure would
  // be missing without a word.
  bool List(const std::string& folder, const std::function<void(const DirEntry&)>& fn,
            unsigned long* error = nullptr);

  // The folder's identity, or nothing when it cannot be read.
  std::optional<FileId> Identify(const std::string& folder);

  // Whether the open file, links resolved, lies inside the root. Asked of the very file that is
  // read and then replaced: a link can look like a plain file (Wine shows a Unix file link so),
  // and one can be put in a listed file's place after the scan. A file whose path cannot be
  // resolved counts as outside.
  bool IsInsideRoot(InputFile& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scriptfix::platform
