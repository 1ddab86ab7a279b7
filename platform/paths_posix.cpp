// POSIX: '/' separates names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/system_posix.h"

namespace scriptfix::platform {

char PathDelimiter() { return '/'; }

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return sys::Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A relative or empty path is put after the working directory (after "/" alone when that cannot be
// read). The names are then rebuilt without empty names or ".", and each ".." takes off the name
// before it, never going above the root. Links are not followed: with cwd /home/u, "../a/./b"
// gives /home/a/b.
std::string ExpandFileName(const std::string& path) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (cwd) full = cwd.get();
    full.push_back('/');
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  std::string out;
  for (std::string_view name : parts) out.append("/").append(name);
  // Every name taken off, or none given, leaves out empty: that is the root.
  return out.empty() ? "/" : out;
}

bool SamePath(const std::string& a, const std::string& b) { return a == b; }

std::string ResolvedFolder(const std::string& path) {
  return DirectoryExists(path) ? RealPath(path) : std::string();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return sys::Stat(path.c_str(), &st) == 0;
}

bool PathMissing(const std::string& path) {
  struct stat st;
  // A successful Stat never looks at errno. After a failure only ENOENT or ENOTDIR count, so
  // EACCES or an I/O error gives false.
  return sys::Stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool RemoveFile(const std::string& path) { return sys::Unlink(path.c_str()) == 0; }

}  // namespace scriptfix::platform
