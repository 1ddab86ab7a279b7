// Windows: the scan; hidden and system files are marked so by their attributes.
#include <memory>

#include "platform/folder_scan.h"
#include "platform/shared.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {
namespace {

// The folder as a message names it: without the delimiter the listing's path ends with, but a
// drive's root whole ("C:" alone would be that drive's current folder).
std::string Named(const std::string& folder) {
  if (folder.size() < 2 || folder.back() != '\\' || folder[folder.size() - 2] == ':') {
    return folder;
  }
  return folder.substr(0, folder.size() - 1);
}

}  // namespace

struct FolderScanner::Impl {
  std::wstring root;  // final path of the scan's root, without the \\?\ prefix
  // Identities made up for folders whose volume cannot tell them apart.
  std::uint64_t unknown_folders = 0;

  // Compared in UTF-16, where a backslash is always a separator, never the second byte of a
  // double-byte character; and ordinally with letter case ignored, as the file system tells
  // names apart: the locale's comparison takes some different names for equal (ss and ß).
  bool Inside(const std::wstring& final_path) const {
    if (root.empty() || final_path.size() < root.size()) return false;
    if (CompareStringOrdinal(final_path.data(), static_cast<int>(root.size()), root.data(),
                             static_cast<int>(root.size()), TRUE) != CSTR_EQUAL) {
      return false;
    }
    return final_path.size() == root.size() || root.back() == L'\\' ||
           final_path[root.size()] == L'\\';
  }
};

FolderScanner::FolderScanner(const std::string& root)
    : impl_(std::make_unique<Impl>(Impl{FinalPath(root)})) {}
FolderScanner::FolderScanner(const std::string& root, const std::string& resolved_root)
    : impl_(std::make_unique<Impl>(
          Impl{resolved_root.empty() ? FinalPath(root) : Wide(resolved_root)})) {}
FolderScanner::~FolderScanner() = default;

bool FolderScanner::List(const std::string& folder, const std::function<void(const DirEntry&)>& fn,
                         unsigned long* error) {
  WIN32_FIND_DATAA data;
  HANDLE found = win32::FindFirstFileA(folder, (folder + "*").c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return false;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { FindClose(h); }
  } closer{found};
  DirEntry entry;
  do {
    entry.name = data.cFileName;
    // A path the A functions cannot take is passed over, as a folder too deep to search is:
    // listing it would only stop the run when its load fails.
    if (folder.size() + entry.name.size() >= MAX_PATH) continue;
    entry.is_directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    entry.hidden_or_system =
        data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link is followed only while it stays inside the scan's root; one that cannot be
      // resolved is kept, so a file link fails on its load as any unreadable file does. File
      // links that look like plain files (Wine's) are caught by IsInsideRoot.
      std::wstring target = FinalPath(folder + entry.name);
      if (!target.empty() && !impl_->Inside(target)) continue;
    }
    fn(entry);
  } while (win32::FindNextFileA(folder, found, &data));
  const DWORD code = GetLastError();
  // Any other end is a folder that cannot be read on: the entries after it would be missing.
  if (code != ERROR_NO_MORE_FILES) {
    shared::Fail("Cannot open folder", Named(folder), SysErrorMessage(code));
  }
  return true;
}

std::optional<FileId> FolderScanner::Identify(const std::string& folder) {
  Handle h(OpenForQuery(folder), folder);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !win32::GetFileInformationByHandle(folder, h.get(), &info)) return std::nullopt;
  FileId id{info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // FAT, some SMB servers and ReFS can answer 0 here. Such a folder gets an identity of its own
  // that no other folder has, so it never passes for an ancestor (real identities have a
  // volume serial; these have none). A link loop there ends where the path grows too long.
  if (id.volume == 0 || id.index == 0) id = FileId{0, ++impl_->unknown_folders};
  return id;
}

// A file whose path the system cannot give (Resolved is "") is not known to lie inside: it is
// passed over, as on POSIX. Its reason is no longer GetLastError's once Resolved has cached it.
bool FolderScanner::IsInsideRoot(InputFile& file) {
  const std::wstring& target = file.impl_->Resolved();
  return !target.empty() && impl_->Inside(WithoutLongPathPrefix(target));
}

}  // namespace scriptfix::platform
