// POSIX: the journal's files, held by an advisory lock (flock), in the XDG state folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/paths.h"
#include "platform/shared.h"
#include "platform/state_files.h"
#include "platform/state_files_impl.h"
#include "platform/system_posix.h"

namespace scriptfix::platform {

namespace {

// Creates folder and any missing folder above it, for this user alone: the journal holds the
// contents of the user's files. Never inside a folder of another account but root's (root,
// given a user's HOME, made that user's ~/.local its own, which locked the user out of it).
// Throws FileError naming path.
void MakeFolders(const std::string& folder, const std::string& path) {
  if (folder.empty() || DirectoryExists(folder)) return;
  const std::size_t slash = folder.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
  if (slash != std::string::npos && slash > 0) MakeFolders(parent, path);
  struct stat st;
  if (slash != std::string::npos && sys::Stat(parent.c_str(), &st) == 0 &&
      st.st_uid != ::geteuid() && st.st_uid != 0) {
    const passwd* owner = ::getpwuid(st.st_uid);
    shared::Fail("Cannot create file", path,
                 "\"" + parent + "\" belongs to another account (" +
                     (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ")");
  }
  if (sys::Mkdir(folder.c_str(), 0700) == 0) {
    // The new name made durable in its parent: a power cut would otherwise take the folder, and
    // the journal flushed into it, away.
    const std::string above = slash == std::string::npos ? "." : parent;
    Fd dir(sys::Open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), above);
    if (dir.get() < 0 || sys::FsyncFolder(dir.get(), above) != 0) FailCreate(path, errno);
  } else if (errno != EEXIST) {
    FailCreate(path, errno);
  }
  // The system's own reason when it cannot tell what the name is now.
  if (sys::Stat(folder.c_str(), &st) != 0) FailCreate(path, errno);
  if (!S_ISDIR(st.st_mode)) FailCreate(path, ENOTDIR);
}

// A journal file that cannot be written: its name and the system's reason, so that a full state
// disk is told apart from a full data disk.
[[noreturn]] void FailWriting(const std::string& path, int code) {
  shared::Fail("Cannot write file", path, SysErrorMessage(code));
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string StateFolder() {
  // The XDG base directory rules: a relative value is to be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return WithoutTrailingSlashes(state) + "/scriptfix";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    throw FileError("Cannot create file \"~/.local/state/scriptfix\". HOME is not set");
  }
  // A HOME of another account (sudo -E, cron, a unit that sets it) is not this user's: its own
  // home is taken instead, as sudo -H gives it.
  struct stat st;
  if (sys::Stat(home, &st) == 0 && st.st_uid != ::geteuid()) {
    const passwd* own = ::getpwuid(::geteuid());
    if (!own || !own->pw_dir || own->pw_dir[0] != '/') {
      throw FileError("Cannot create file \"" + WithoutTrailingSlashes(home) +
                      "/.local/state/scriptfix\". HOME belongs to another account");
    }
    return WithoutTrailingSlashes(own->pw_dir) + "/.local/state/scriptfix";
  }
  return WithoutTrailingSlashes(home) + "/.local/state/scriptfix";
}

void FailUnlessMissing(const std::string& folder, unsigned long code) {
  const int error = static_cast<int>(code);
  if (error == ENOENT || error == ENOTDIR) return;
  shared::Fail("Cannot open folder", folder, SysErrorMessage(error));
}

std::optional<JournalFile> JournalFile::CreateNew(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  MakeFolders(folder, path);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file.Reset(
      sys::Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600), path);
  if (impl->file.get() < 0) {
    if (errno == EEXIST) return std::nullopt;
    FailCreate(path, errno);
  }
  // The lock is what keeps the file from other processes. A trim may take it and remove the
  // empty file in the moment before: the file is then taken for one that exists.
  struct stat st;
  if (sys::Flock(impl->file.get(), LOCK_EX | LOCK_NB, path) != 0 && errno == EWOULDBLOCK)
    return std::nullopt;
  if (sys::Fstat(impl->file.get(), &st, path) == 0 && st.st_nlink == 0) return std::nullopt;
  // The new name made durable before any file the journal is to record is replaced.
  Fd dir(sys::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
  if (dir.get() < 0 || sys::FsyncFolder(dir.get(), folder) != 0) FailCreate(path, errno);
  return JournalFile(std::move(impl));
}

JournalFile JournalFile::Open(const std::string& path, bool write) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file.Reset(sys::Open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW),
                   path);
  if (impl->file.get() < 0) FailOpen(path, errno);
  if (write && sys::Flock(impl->file.get(), LOCK_EX | LOCK_NB, path) != 0) {
    FailOpen(path, errno == EWOULDBLOCK ? EBUSY : errno);
  }
  struct stat st;
  if (sys::Fstat(impl->file.get(), &st, path) != 0) FailOpen(path, errno);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
  impl->size = static_cast<std::uint64_t>(st.st_size);
  return JournalFile(std::move(impl));
}

bool JournalFile::RemoveUnlessHeld(const std::string& path) {
  Fd fd(sys::Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK), path);
  if (fd.get() < 0 || sys::Flock(fd.get(), LOCK_EX | LOCK_NB, path) != 0) return false;
  return sys::Unlink(path.c_str()) == 0;
}

std::size_t JournalFile::ReadAt(std::uint64_t offset, char* to, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = sys::PRead(impl_->file.get(), to + got, n - got,
                                 static_cast<off_t>(offset + got), impl_->path);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) shared::FailRead();
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void JournalFile::Append(std::string_view bytes) {
  const std::uint64_t start = impl_->size;
  while (!bytes.empty()) {
    const ssize_t n = sys::PWrite(impl_->file.get(), bytes.data(), bytes.size(),
                                  static_cast<off_t>(impl_->size), impl_->path);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWriting(impl_->path, n < 0 ? errno : ENOSPC);
    impl_->size += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On its way to the disk at once, so that the flush before a batch is placed finds little left.
  static_cast<void>(sys::SyncFileRange(impl_->file.get(), static_cast<off_t>(start),
                                       static_cast<off_t>(impl_->size - start),
                                       SYNC_FILE_RANGE_WRITE, impl_->path));
}

void JournalFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  if (offset > impl_->size || bytes.size() > impl_->size - offset) shared::FailWrite();
  while (!bytes.empty()) {
    const ssize_t n = sys::PWrite(impl_->file.get(), bytes.data(), bytes.size(),
                                  static_cast<off_t>(offset), impl_->path);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWriting(impl_->path, n < 0 ? errno : ENOSPC);
    offset += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void JournalFile::Truncate(std::uint64_t size) {
  if (sys::Ftruncate(impl_->file.get(), static_cast<off_t>(size), impl_->path) != 0) {
    FailWriting(impl_->path, errno);
  }
  impl_->size = size;
}

void JournalFile::Sync() {
  // The size grows with each append: fdatasync writes it out with the bytes.
  if (sys::Fdatasync(impl_->file.get(), impl_->path) != 0) FailWriting(impl_->path, errno);
}

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<FileLock> FileLock::TryTake(const std::string& path, std::string_view note,
                                          std::string& held_by) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash), path);
  auto impl = std::make_unique<Impl>();
  impl->file.Reset(sys::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), path);
  if (impl->file.get() < 0) FailCreate(path, errno);
  // flock belongs to the open file, not the process: another open of it here is refused too,
  // and the system lets go of it when the last descriptor closes, a killed process's as well.
  while (sys::Flock(impl->file.get(), LOCK_EX | LOCK_NB, path) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) FailCreate(path, errno);
    held_by.clear();
    char buf[512];
    for (;;) {
      const ssize_t n =
          sys::PRead(impl->file.get(), buf, sizeof buf, static_cast<off_t>(held_by.size()), path);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || held_by.size() > 4096) break;
      held_by.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  if (sys::Ftruncate(impl->file.get(), 0, path) != 0) FailCreate(path, errno);
  for (std::size_t at = 0; at < note.size();) {
    const ssize_t n = sys::PWrite(impl->file.get(), note.data() + at, note.size() - at,
                                  static_cast<off_t>(at), path);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailCreate(path, n < 0 ? errno : ENOSPC);
    at += static_cast<std::size_t>(n);
  }
  return FileLock(std::move(impl));
}

}  // namespace scriptfix::platform
