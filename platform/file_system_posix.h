// POSIX: the system calls the _posix files make on files and folders, each by way of the file
// system in use (file_system.h): asked before, told after. A call the file system refuses is not
// made; it fails as the system's own would, errno set and -1 (or null) returned.
//
// The names the seam is told: the path a call is about as the caller has it (a listed file as
// listed, a file in a folder opened for new files as that folder's path, a slash and the name);
// for a call on an open file or folder, the name it was opened or made by. An unnamed temporary
// file (O_TMPFILE) goes by its folder's path and a slash until it is linked under a name.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/file_system.h"

namespace scriptfix::platform::sys {

// The errno the system gives for each fault.
inline int ErrorOf(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return 0;
    case Fault::kNoSpace:
      return ENOSPC;
    case Fault::kAccessDenied:
      return EACCES;
    case Fault::kSharingViolation:
      return EBUSY;
    case Fault::kNameTaken:
      return EEXIST;
    case Fault::kIoError:
    case Fault::kReplaceNotMoved:
    case Fault::kReplaceNotRemoved:
    case Fault::kReplaceMovedAside:
      return EIO;
  }
  return EIO;
}

// Asks the file system in use; true (errno set) when it refuses the call.
inline bool Refused(Call call, std::string_view path, std::string_view to = {}) {
  const Fault fault = Files().Before(call, path, to);
  if (fault == Fault::kNone) return false;
  errno = ErrorOf(fault);
  return true;
}

// Tells the file system in use of a call that went through (ok), keeping the call's errno for
// its caller either way.
inline void Told(bool ok, Call call, std::string_view path, std::string_view to = {}) {
  if (!ok) return;
  const int error = errno;
  Files().After(call, path, to);
  errno = error;
}

inline Call OpenCall(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? Call::kCreate : Call::kOpen;
}

inline int Open(const char* path, int flags, mode_t mode = 0) {
  const Call call = OpenCall(flags);
  if (Refused(call, path)) return -1;
  const int fd = ::open(path, flags, mode);
  Told(fd >= 0, call, path);
  return fd;
}

// name in the folder dir; path: what the seam is told.
inline int OpenAt(int dir, const char* name, std::string_view path, int flags, mode_t mode = 0) {
  const Call call = OpenCall(flags);
  if (Refused(call, path)) return -1;
  const int fd = ::openat(dir, name, flags, mode);
  Told(fd >= 0, call, path);
  return fd;
}

// Releases fd even when refused, as the system's close does whatever it answers.
inline int Close(int fd, std::string_view path) {
  if (Refused(Call::kClose, path)) {
    const int error = errno;
    static_cast<void>(::close(fd));
    errno = error;
    return -1;
  }
  const int rc = ::close(fd);
  Told(rc == 0, Call::kClose, path);
  return rc;
}

inline ssize_t Read(int fd, void* to, std::size_t n, std::string_view path) {
  if (Refused(Call::kRead, path)) return -1;
  const ssize_t got = ::read(fd, to, n);
  Told(got >= 0, Call::kRead, path);
  return got;
}

inline ssize_t PRead(int fd, void* to, std::size_t n, off_t at, std::string_view path) {
  if (Refused(Call::kRead, path)) return -1;
  const ssize_t got = ::pread(fd, to, n, at);
  Told(got >= 0, Call::kRead, path);
  return got;
}

inline ssize_t Write(int fd, const void* from, std::size_t n, std::string_view path) {
  if (Refused(Call::kWrite, path)) return -1;
  const ssize_t put = ::write(fd, from, n);
  Told(put >= 0, Call::kWrite, path);
  return put;
}

inline ssize_t PWrite(int fd, const void* from, std::size_t n, off_t at, std::string_view path) {
  if (Refused(Call::kWrite, path)) return -1;
  const ssize_t put = ::pwrite(fd, from, n, at);
  Told(put >= 0, Call::kWrite, path);
  return put;
}

inline int Fsync(int fd, std::string_view path) {
  if (Refused(Call::kFlush, path)) return -1;
  const int rc = ::fsync(fd);
  Told(rc == 0, Call::kFlush, path);
  return rc;
}

// An fsync on a folder's descriptor: its names to the disk.
inline int FsyncFolder(int fd, std::string_view path) {
  if (Refused(Call::kFolderSync, path)) return -1;
  const int rc = ::fsync(fd);
  Told(rc == 0, Call::kFolderSync, path);
  return rc;
}

inline int Fdatasync(int fd, std::string_view path) {
  if (Refused(Call::kFlush, path)) return -1;
  const int rc = ::fdatasync(fd);
  Told(rc == 0, Call::kFlush, path);
  return rc;
}

// Starts the write-out only (the callers pass no wait flags): kWriteOut.
inline int SyncFileRange(int fd, off_t at, off_t n, unsigned flags, std::string_view path) {
  if (Refused(Call::kWriteOut, path)) return -1;
  const int rc = ::sync_file_range(fd, at, n, flags);
  Told(rc == 0, Call::kWriteOut, path);
  return rc;
}

inline int Ftruncate(int fd, off_t size, std::string_view path) {
  if (Refused(Call::kSetSize, path)) return -1;
  const int rc = ::ftruncate(fd, size);
  Told(rc == 0, Call::kSetSize, path);
  return rc;
}

inline int Fstat(int fd, struct stat* st, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::fstat(fd, st);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

inline int FstatAt(int dir, const char* name, struct stat* st, int flags, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::fstatat(dir, name, st, flags);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

inline int Stat(const char* path, struct stat* st) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::stat(path, st);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

inline int Lstat(const char* path, struct stat* st) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::lstat(path, st);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

inline int FaccessAt(int dir, const char* name, int mode, int flags, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::faccessat(dir, name, mode, flags);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

// The path with every link resolved, malloc'd; null (errno set) when it cannot be.
inline char* RealPath(const char* path) {
  if (Refused(Call::kStat, path)) return nullptr;
  char* real = ::realpath(path, nullptr);
  Told(real != nullptr, Call::kStat, path);
  return real;
}

// readlink of link, which tells of path (/proc/self/fd/N: the open file path).
inline ssize_t ReadLink(const char* link, char* to, std::size_t n, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const ssize_t got = ::readlink(link, to, n);
  Told(got >= 0, Call::kStat, path);
  return got;
}

// The flags' call: RENAME_EXCHANGE swaps the two names, anything else moves path to `to`.
inline int RenameAt2(int from_dir, const char* from, int to_dir, const char* to_name,
                     unsigned flags, std::string_view path, std::string_view to) {
  const Call call = (flags & RENAME_EXCHANGE) != 0 ? Call::kExchange : Call::kRename;
  if (Refused(call, path, to)) return -1;
  const int rc = ::renameat2(from_dir, from, to_dir, to_name, flags);
  Told(rc == 0, call, path, to);
  return rc;
}

inline int RenameAt(int from_dir, const char* from, int to_dir, const char* to_name,
                    std::string_view path, std::string_view to) {
  if (Refused(Call::kRename, path, to)) return -1;
  const int rc = ::renameat(from_dir, from, to_dir, to_name);
  Told(rc == 0, Call::kRename, path, to);
  return rc;
}

inline int LinkAt(int from_dir, const char* from, int to_dir, const char* to_name, int flags,
                  std::string_view path, std::string_view to) {
  if (Refused(Call::kLink, path, to)) return -1;
  const int rc = ::linkat(from_dir, from, to_dir, to_name, flags);
  Told(rc == 0, Call::kLink, path, to);
  return rc;
}

inline int UnlinkAt(int dir, const char* name, int flags, std::string_view path) {
  if (Refused(Call::kRemove, path)) return -1;
  const int rc = ::unlinkat(dir, name, flags);
  Told(rc == 0, Call::kRemove, path);
  return rc;
}

inline int Unlink(const char* path) {
  if (Refused(Call::kRemove, path)) return -1;
  const int rc = ::unlink(path);
  Told(rc == 0, Call::kRemove, path);
  return rc;
}

inline int Mkdir(const char* path, mode_t mode) {
  if (Refused(Call::kMakeFolder, path)) return -1;
  const int rc = ::mkdir(path, mode);
  Told(rc == 0, Call::kMakeFolder, path);
  return rc;
}

// fcntl F_SETLEASE (arg: F_RDLCK, F_UNLCK).
inline int SetLease(int fd, int arg, std::string_view path) {
  if (Refused(Call::kLease, path)) return -1;
  const int rc = ::fcntl(fd, F_SETLEASE, arg);
  Told(rc == 0, Call::kLease, path);
  return rc;
}

// fcntl F_GETLEASE: the lease held, -1 when it cannot be told.
inline int GetLease(int fd, std::string_view path) {
  if (Refused(Call::kLease, path)) return -1;
  const int rc = ::fcntl(fd, F_GETLEASE);
  Told(rc >= 0, Call::kLease, path);
  return rc;
}

inline int Flock(int fd, int operation, std::string_view path) {
  if (Refused(Call::kLock, path)) return -1;
  const int rc = ::flock(fd, operation);
  Told(rc == 0, Call::kLock, path);
  return rc;
}

inline int Fchmod(int fd, mode_t mode, std::string_view path) {
  if (Refused(Call::kAttributes, path)) return -1;
  const int rc = ::fchmod(fd, mode);
  Told(rc == 0, Call::kAttributes, path);
  return rc;
}

inline int Fchown(int fd, uid_t user, gid_t group, std::string_view path) {
  if (Refused(Call::kAttributes, path)) return -1;
  const int rc = ::fchown(fd, user, group);
  Told(rc == 0, Call::kAttributes, path);
  return rc;
}

// Extended attributes: set and removed count as kAttributes, read and listed as kStat.
inline int FSetXattr(int fd, const char* name, const void* value, std::size_t n, int flags,
                     std::string_view path) {
  if (Refused(Call::kAttributes, path)) return -1;
  const int rc = ::fsetxattr(fd, name, value, n, flags);
  Told(rc == 0, Call::kAttributes, path);
  return rc;
}

inline int FRemoveXattr(int fd, const char* name, std::string_view path) {
  if (Refused(Call::kAttributes, path)) return -1;
  const int rc = ::fremovexattr(fd, name);
  Told(rc == 0, Call::kAttributes, path);
  return rc;
}

inline int LRemoveXattr(const char* path, const char* name) {
  if (Refused(Call::kAttributes, path)) return -1;
  const int rc = ::lremovexattr(path, name);
  Told(rc == 0, Call::kAttributes, path);
  return rc;
}

inline ssize_t FGetXattr(int fd, const char* name, void* to, std::size_t n, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const ssize_t got = ::fgetxattr(fd, name, to, n);
  Told(got >= 0, Call::kStat, path);
  return got;
}

inline ssize_t LGetXattr(const char* path, const char* name, void* to, std::size_t n) {
  if (Refused(Call::kStat, path)) return -1;
  const ssize_t got = ::lgetxattr(path, name, to, n);
  Told(got >= 0, Call::kStat, path);
  return got;
}

inline ssize_t FListXattr(int fd, char* to, std::size_t n, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const ssize_t got = ::flistxattr(fd, to, n);
  Told(got >= 0, Call::kStat, path);
  return got;
}

// ioctl FS_IOC_GETFLAGS: the file's append-only and immutable flags among others.
inline int GetFlags(int fd, int* flags, std::string_view path) {
  if (Refused(Call::kStat, path)) return -1;
  const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, flags);
  Told(rc == 0, Call::kStat, path);
  return rc;
}

inline DIR* OpenDir(const char* path) {
  if (Refused(Call::kList, path)) return nullptr;
  DIR* dir = ::opendir(path);
  Told(dir != nullptr, Call::kList, path);
  return dir;
}

// The next entry; null at the end, and null with errno set when the folder cannot be read on.
inline dirent* ReadDir(DIR* dir, std::string_view path) {
  if (Refused(Call::kList, path)) return nullptr;
  errno = 0;
  dirent* entry = ::readdir(dir);
  Told(entry != nullptr, Call::kList, path);
  return entry;
}

inline int CloseDir(DIR* dir, std::string_view path) {
  if (Refused(Call::kClose, path)) {
    const int error = errno;
    static_cast<void>(::closedir(dir));
    errno = error;
    return -1;
  }
  const int rc = ::closedir(dir);
  Told(rc == 0, Call::kClose, path);
  return rc;
}

}  // namespace scriptfix::platform::sys
