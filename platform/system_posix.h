// POSIX: what the _posix files share: the system's error texts, descriptors, the read lease and
// an open file as the scan and the batch see it. Paths are the file system's bytes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/file_system_posix.h"
#include "platform/input_file.h"

namespace scriptfix::platform {

std::string SysErrorMessage(int code);
// FileError "Cannot open file ..." / "Cannot create file ..." quoting the system's text for code.
[[noreturn]] void FailOpen(const std::string& path, int code);
[[noreturn]] void FailCreate(const std::string& path, int code);

// The path with every link resolved; "" when it cannot be.
std::string RealPath(const std::string& path);

// An open file or folder, with the name it was opened or made by, which its calls tell the seam.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1), std::move(other.name_));
    return *this;
  }
  int get() const { return fd_; }
  const std::string& name() const { return name_; }
  void Reset(int fd, std::string name = {}) {
    Close();
    fd_ = fd;
    name_ = std::move(name);
  }
  // The file has another name now (a temporary named, or put in its original's place).
  void Rename(std::string name) { name_ = std::move(name); }
  int Close() {
    int rc = fd_ >= 0 ? sys::Close(fd_, name_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
  std::string name_;
};

// The path an open file or folder, opened as name, has now, links resolved; "" when the system
// cannot tell.
std::string OpenPath(int fd, const std::string& name);

// A read lease: while it is held, another program's open of the file for writing waits (and
// the lease shows it broken), and it cannot be had while one has the file open for writing.
// The signal that tells of a break is not needed: the lease is asked.
bool TakeLease(int fd, const std::string& name);
void DropLease(int fd, const std::string& name);

struct InputFile::Impl {
  Fd fd;  // named as listed, which messages give too
  const std::string& path() const { return fd.name(); }
  struct stat st;     // as opened
  std::string where;  // the opened file's path, links resolved, once asked (Where)
  bool held = false;
  bool leased = false;  // a read lease held until the file is replaced (KeepWritersOut)

  const std::string& Where() {
    if (where.empty()) where = OpenPath(fd.get(), path());
    if (where.empty()) where = RealPath(path());  // no /proc: by name
    return where;
  }
};

}  // namespace scriptfix::platform
