// POSIX: what the _posix files share: the system's error texts, descriptors, the read lease and
// an open file as the scan and the batch see it. Paths are the file system's bytes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/input_file.h"

namespace scriptfix::platform {

std::string SysErrorMessage(int code);
// FileError "Cannot open file ..." / "Cannot create file ..." quoting the system's text for code.
[[noreturn]] void FailOpen(const std::string& path, int code);
[[noreturn]] void FailCreate(const std::string& path, int code);

// The path with every link resolved; "" when it cannot be.
std::string RealPath(const std::string& path);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The path an open file or folder has now, links resolved; "" when the system cannot tell.
std::string OpenPath(int fd);

// A read lease: while it is held, another program's open of the file for writing waits (and
// the lease shows it broken), and it cannot be had while one has the file open for writing.
// The signal that tells of a break is not needed: the lease is asked.
bool TakeLease(int fd);
void DropLease(int fd);

struct InputFile::Impl {
  std::string path;  // as listed, for messages
  Fd fd;
  struct stat st;     // as opened
  std::string where;  // the opened file's path, links resolved, once asked (Where)
  bool held = false;
  bool leased = false;  // a read lease held until the file is replaced (KeepWritersOut)

  const std::string& Where() {
    if (where.empty()) where = OpenPath(fd.get());
    if (where.empty()) where = RealPath(path);  // no /proc: by name
    return where;
  }
};

}  // namespace scriptfix::platform
