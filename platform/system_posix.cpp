// POSIX: the helpers the _posix files share (system_posix.h).
#include "platform/system_posix.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/shared.h"

namespace scriptfix::platform {
namespace {

// What a caller may tell of the system's error code.
FileErrorKind KindOf(int code) {
  if (code == ENOENT || code == ENOTDIR) return FileErrorKind::kNotFound;
  if (code == EACCES || code == EPERM || code == EROFS) return FileErrorKind::kDenied;
  if (code == EBUSY || code == ETXTBSY) return FileErrorKind::kInUse;
  return FileErrorKind::kOther;
}

}  // namespace

std::string SysErrorMessage(int code) { return shared::Trimmed(std::strerror(code)); }

void FailOpen(const std::string& path, int code) {
  shared::Fail("Cannot open file", path, SysErrorMessage(code), KindOf(code));
}
void FailCreate(const std::string& path, int code) {
  shared::Fail("Cannot create file", path, SysErrorMessage(code), KindOf(code));
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(sys::RealPath(path.c_str()), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string OpenPath(int fd, const std::string& name) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = sys::ReadLink(link.c_str(), buf, PATH_MAX, name);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool TakeLease(int fd, const std::string& name) {
  static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
  return ignored && sys::SetLease(fd, F_RDLCK, name) == 0;
}

void DropLease(int fd, const std::string& name) {
  static_cast<void>(sys::SetLease(fd, F_UNLCK, name));
}

}  // namespace scriptfix::platform
