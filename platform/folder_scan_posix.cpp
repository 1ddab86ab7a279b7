// POSIX: the scan; a name beginning with "." counts as hidden.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/folder_scan.h"
#include "platform/shared.h"
#include "platform/system_posix.h"

namespace scriptfix::platform {
namespace {

bool Under(const std::string& root, const std::string& real) {
  if (root.empty() || real.empty()) return false;
  if (root == "/") return true;
  return real.size() >= root.size() && real.compare(0, root.size(), root) == 0 &&
         (real.size() == root.size() || real[root.size()] == '/');
}

}  // namespace

struct FolderScanner::Impl {
  std::string root;  // fully resolved
};

FolderScanner::FolderScanner(const std::string& root)
    : impl_(std::make_unique<Impl>(Impl{RealPath(root)})) {}
FolderScanner::FolderScanner(const std::string& root, const std::string& resolved_root)
    : impl_(std::make_unique<Impl>(Impl{resolved_root.empty() ? RealPath(root) : resolved_root})) {}
FolderScanner::~FolderScanner() = default;

bool FolderScanner::List(const std::string& folder, const std::function<void(const DirEntry&)>& fn,
                         unsigned long* error) {
  struct CloseDir {
    const std::string& folder;
    void operator()(DIR* d) const { static_cast<void>(sys::CloseDir(d, folder)); }
  };
  std::unique_ptr<DIR, CloseDir> dir(sys::OpenDir(folder.c_str()), CloseDir{folder});
  if (!dir) {
    if (error) *error = static_cast<unsigned long>(errno);
    return false;
  }
  DirEntry entry;
  for (;;) {
    const dirent* d = sys::ReadDir(dir.get(), folder);
    // Null is the end, or with errno set a folder that cannot be read on.
    if (!d && errno != 0) shared::Fail("Cannot open folder", folder, SysErrorMessage(errno));
    if (!d) break;
    entry.name = d->d_name;
    entry.hidden_or_system = entry.name[0] == '.';
    const bool dots = entry.name == "." || entry.name == "..";
    // A path the system cannot take is passed over, as a folder too deep to search is:
    // listing it would only stop the run when its load fails.
    if (!dots && folder.size() + entry.name.size() >= PATH_MAX) continue;
    unsigned char type = d->d_type;
    if (!dots && type != DT_REG && type != DT_DIR) {
      const std::string full = folder + entry.name;
      struct stat st;
      if (sys::Lstat(full.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::string target = RealPath(full);
        if (target.empty()) {
          type = DT_REG;  // dangling: listed, and its load fails as on Windows
        } else if (!Under(impl_->root, target) || sys::Stat(target.c_str(), &st) != 0) {
          continue;
        } else {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
      } else {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (!dots && type != DT_REG && type != DT_DIR) continue;  // FIFOs, sockets, devices
    entry.is_directory = dots || type == DT_DIR;
    fn(entry);
  }
  return true;
}

std::optional<FileId> FolderScanner::Identify(const std::string& folder) {
  struct stat st;
  if (sys::Stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool FolderScanner::IsInsideRoot(InputFile& file) {
  return Under(impl_->root, file.impl_->Where());
}

}  // namespace scriptfix::platform
