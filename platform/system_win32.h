// Windows: what the _win32 files share: the system's error texts, handles, UTF-16 and the long
// \\?\ paths the W functions take, and an open file as the scan and the batch see it. Paths and
// contents are bytes in the ANSI code page, used through the A functions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/encoding.h"
#include "platform/file_system_win32.h"
#include "platform/input_file.h"
#include "platform/shared.h"

namespace scriptfix::platform {

std::string SysErrorMessage(DWORD code);
// FileError "Cannot open file ..." / "Cannot create file ..." quoting the system's text for code.
[[noreturn]] void FailOpen(const std::string& path, DWORD code);
[[noreturn]] void FailCreate(const std::string& path, DWORD code);
using shared::FailWrite;

// An open handle and the name it was opened by, which its close tells the file system.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE, std::string name = {})
      : h_(h), name_(std::move(name)) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept
      : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)), name_(std::move(other.name_)) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(std::exchange(other.h_, INVALID_HANDLE_VALUE), std::move(other.name_));
    return *this;
  }
  HANDLE get() const { return h_; }
  const std::string& name() const { return name_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h, std::string name = {}) {
    Close();
    h_ = h;
    name_ = std::move(name);
  }
  bool Close() {
    bool ok = !valid() || win32::CloseHandle(name_, h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
  std::string name_;
};

// Opens what path names, following links, only to ask about it.
HANDLE OpenForQuery(const std::string& path);

// An open file's path as GetFinalPathNameByHandle gives it with flags; "" when it cannot. name:
// the name h was opened by.
std::wstring FinalPathAs(std::string_view name, HANDLE h, DWORD flags);

// The fully resolved path of an open file or folder in its \\?\ form, which the W functions
// take at any length; "" when the system cannot tell. Under Wine this is the only sure sign of a
// Unix file link: such a link shows the attributes of a plain file.
std::wstring LongFinalPath(std::string_view name, HANDLE h);

// A \\?\ path as the rest of the program writes paths: C:\... or \\server\share\...
std::wstring WithoutLongPathPrefix(std::wstring path);

// The fully resolved path of what path names, without the \\?\ prefix; "" when it cannot be
// opened.
std::wstring FinalPath(const std::string& path);

// The names in a folder (a \\?\ path or a plain one, no end delimiter but a drive root's) to
// the disk: FlushFileBuffers on a handle of it opened for writing, which Windows documents to
// write a handle's data and metadata, a folder's entries (under Wine, an fsync of the folder).
// A file's own flush covers none of them. false, with the error, when it cannot.
bool FlushFolderNames(const std::wstring& folder);

namespace win32 {
// Whether a batch places its files by ReplaceFile, as on Windows, rather than by moving each
// original aside through its hold, as under Wine; a test under Wine sets it to run ReplaceFile's
// failure branches, the failing call answered by its file system. Returns the way before.
bool PlaceByReplaceFile(bool yes);
}  // namespace win32

// The identity the run gives an open file: its fully resolved path, hashed (FNV-1a). Paths that
// reach one file through links resolve alike. Hard links resolve to their own names, which is
// all the run needs: a replaced file gets a new identity, so its other hard links keep the old
// bytes in any case. A collision would only make the run place its pending files early. (The
// volume serial and file index cost a volume query per file, far slower under Wine.)
FileId IdOfResolved(std::wstring_view final_path);

struct InputFile::Impl {
  std::string path;  // as listed, for messages
  Handle h;
  std::uint64_t size = 0;
  // The file's fully resolved path, \\?\ form, and its identity, found when first asked: about
  // a quarter of a read's time under Wine, and the run needs them only of the files it takes up.
  std::wstring resolved;
  FileId id;
  bool resolved_once = false;

  const std::wstring& Resolved() {
    if (!resolved_once) {
      resolved = LongFinalPath(path, h.get());
      if (!resolved.empty()) id = IdOfResolved(resolved);
      resolved_once = true;
    }
    return resolved;
  }
};

}  // namespace scriptfix::platform
