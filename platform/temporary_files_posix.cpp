// POSIX: the replace batch's temporary files, and removing those a killed run left.
#include "platform/temporary_files_posix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system_posix.h"
#include "platform/replace_batch.h"

namespace scriptfix::platform {
namespace {

constexpr std::string_view kTemporaryPrefix = ".scriptfix-";
constexpr std::size_t kTemporaryName = kTemporaryPrefix.size() + 6;

// This process as the mark names it: its id and its start time (field 22 of /proc/PID/stat).
std::string ProcessMark(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return {};
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  static_cast<void>(std::fclose(f));
  const std::string stat(buf, n);
  const std::size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return {};
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
  if (at == 0 || at == std::string::npos) return {};
  return std::to_string(pid) + " " + stat.substr(at, stat.find(' ', at) - at);
}

// A name for a temporary file, .scriptfix-XXXXXX: never ending in .txt or .ini, so a leftover
// is never taken for a script.
std::string TemporaryName() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) seed = 0;
    return seed ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
           static_cast<std::uint64_t>(::time(nullptr));
  }();
  // splitmix64: names need only differ, not be secret; the creating call settles any clash.
  std::uint64_t x = (state += 0x9E3779B97F4A7C15ull);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < 6; ++i, x /= 62) name.push_back(kChars[x % 62]);
  return name;
}

}  // namespace

std::string InFolder(const std::string& folder_path, const std::string& name) {
  return folder_path.ends_with('/') ? folder_path + name : folder_path + "/" + name;
}

Fd CreateTemporary(int folder, const std::string& folder_path, mode_t mode, std::string& name) {
  name.clear();
  std::string path = InFolder(folder_path, name);
  int fd = sys::OpenAt(folder, ".", path, O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = TemporaryName();
    path = InFolder(folder_path, name);
    fd = sys::OpenAt(folder, name.c_str(), path,
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return Fd();
  }
  if (fd < 0) return Fd();
  static const std::string mark = ProcessMark(::getpid());
  // Best effort: a file system without extended attributes keeps what a kill leaves.
  static_cast<void>(sys::FSetXattr(fd, kTemporaryMark, mark.data(), mark.size(), 0, path));
  return Fd(fd, std::move(path));
}

bool Unmark(int fd, const std::string& path) {
  return sys::FRemoveXattr(fd, kTemporaryMark, path) == 0 || errno == ENODATA || errno == ENOTSUP;
}

bool NameTemporary(int folder, const std::string& folder_path, Fd& file, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = TemporaryName();
    std::string path = InFolder(folder_path, name);
    if (sys::LinkAt(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW, file.name(),
                    path) == 0) {
      file.Rename(std::move(path));
      return true;
    }
    if (errno != EEXIST) break;
  }
  name.clear();
  return false;
}

bool MarkSwap(int fd, const std::string& name, const std::string& path) {
  static const std::string mark = ProcessMark(::getpid());
  const std::string swap = mark + " " + name;
  return sys::FSetXattr(fd, kTemporaryMark, swap.data(), swap.size(), 0, path) == 0;
}

namespace {

// A file's mark: the making process, whether it has ended, and the name its original was to
// take in the swap (MarkSwap); nothing when it has none.
struct Mark {
  bool ended = false;
  std::string swap;
};
std::optional<Mark> MarkOf(const std::string& path) {
  char value[128];
  const ssize_t n = sys::LGetXattr(path.c_str(), kTemporaryMark, value, sizeof value - 1);
  if (n <= 0) return std::nullopt;
  const std::string made_by(value, static_cast<std::size_t>(n));
  const std::size_t first = made_by.find(' ');
  const std::size_t second = first == std::string::npos ? first : made_by.find(' ', first + 1);
  const pid_t pid = static_cast<pid_t>(std::atol(made_by.c_str()));
  Mark mark;
  mark.ended = pid > 0 && ProcessMark(pid) != made_by.substr(0, second);
  if (second != std::string::npos) mark.swap = made_by.substr(second + 1);
  return mark;
}

bool HasTemporaryName(std::string_view name) {
  return name.size() == kTemporaryName &&
         name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

}  // namespace

void RemoveLeftovers(const std::vector<std::string>& files) {
  // Unmarked ones may be originals a kill left between the swap and their removal: ours only
  // where a file beside them bears the mark of an ended run that names them.
  std::vector<std::string> unmarked, their_folders;
  for (const std::string& path : files) {
    const std::size_t slash = path.rfind('/');
    if (!HasTemporaryName(std::string_view(path).substr(slash + 1))) continue;
    const std::optional<Mark> mark = MarkOf(path);
    if (!mark) {
      unmarked.push_back(path);
      their_folders.push_back(path.substr(0, slash + 1));
    } else if (mark->ended) {
      static_cast<void>(sys::Unlink(path.c_str()));
    }
  }
  if (unmarked.empty()) return;
  for (const std::string& path : files) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1);
    if (HasTemporaryName(std::string_view(path).substr(slash + 1)) ||
        std::find(their_folders.begin(), their_folders.end(), folder) == their_folders.end()) {
      continue;
    }
    const std::optional<Mark> mark = MarkOf(path);
    if (!mark || !mark->ended || mark->swap.empty()) continue;
    const std::string original = folder + mark->swap;
    if (std::find(unmarked.begin(), unmarked.end(), original) == unmarked.end()) continue;
    if (sys::Unlink(original.c_str()) == 0)
      static_cast<void>(sys::LRemoveXattr(path.c_str(), kTemporaryMark));
  }
}

bool IsReplaceTemporary(std::string_view name) {
  constexpr std::string_view kStart = ".scriptfix-";
  if (name.size() != kStart.size() + 6 || name.substr(0, kStart.size()) != kStart) return false;
  for (char c : name.substr(kStart.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace scriptfix::platform
