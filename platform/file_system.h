// The seam every file-system call of a run and an undo passes through, as leveldb's Env is to
// its database: the platform files make their calls by way of the wrappers of
// file_system_posix.h / file_system_win32.h, and each wrapper asks the file system in use first
// and tells it after. The system itself lets every call through and notes nothing; a test's
// (testing/faulty_file_system.h) fails a chosen call with a chosen error, ends the process at
// it as a kill would, or rebuilds what a power cut there would leave.
#pragma once

#include <cstdint>
#include <string_view>

namespace scriptfix::platform {

// A call as the seam tells it, the same on both systems.
enum class Call : std::uint8_t {
  kOpen,    // an existing file or folder opened
  kCreate,  // a new file made (path: its name)
  kRead,
  kWrite,
  kFlush,       // a file's data (and size) to the disk
  kWriteOut,    // a file's write-out started and not waited for: nothing made durable
  kSetSize,     // truncated or extended
  kStat,        // a file's or a name's facts asked
  kList,        // a folder's entries read
  kRename,      // path moved to `to`, the name `to` replaced where it was taken
  kExchange,    // path and `to` swap their files
  kReplace,     // Windows' ReplaceFile: `to` replaced by path
  kLink,        // `to` made a second name of path
  kRemove,      // path's name removed
  kLease,       // a read lease taken, asked or let go of (POSIX)
  kLock,        // a lock on a file or a folder taken or let go of
  kFolderSync,  // a folder's names to the disk
  kAttributes,  // mode, owner or attributes set
  kMakeFolder,
  kClose,
};
inline constexpr int kCallKinds = static_cast<int>(Call::kClose) + 1;

// The error a file system may answer a call with, each as the system's own code for it
// (ENOSPC / ERROR_DISK_FULL, EIO / ERROR_IO_DEVICE, EACCES / ERROR_ACCESS_DENIED,
// EBUSY / ERROR_SHARING_VIOLATION, EEXIST / ERROR_ALREADY_EXISTS; the three ReplaceFile codes,
// EIO on POSIX).
enum class Fault : std::uint8_t {
  kNone,
  kNoSpace,
  kIoError,
  kAccessDenied,
  kSharingViolation,
  kNameTaken,
  kReplaceNotMoved,    // ERROR_UNABLE_TO_MOVE_REPLACEMENT: both files as they were
  kReplaceNotRemoved,  // ERROR_UNABLE_TO_REMOVE_REPLACED: the target kept, under its name
  kReplaceMovedAside,  // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the target under the backup name
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Asked before each call. path: the name the call is about (for a call on an open file, the
  // name it was opened or made by); to: the second name of a rename, an exchange, a replace or a
  // link. Anything but kNone makes the wrapper fail the call with that error, unmade.
  virtual Fault Before(Call /*call*/, std::string_view /*path*/, std::string_view /*to*/) {
    return Fault::kNone;
  }
  // Told after each call that went through, with the same names.
  virtual void After(Call /*call*/, std::string_view /*path*/, std::string_view /*to*/) {}
};

// The file system the platform's calls go through now: the system itself unless one was put in
// place (UseFileSystem). It may be called from several threads at once.
FileSystem& Files();

// Puts fs in place of the system itself while it lives (a run, an undo, a test); null leaves
// the one in place as it is. Not for two at once from different threads.
class UseFileSystem {
 public:
  explicit UseFileSystem(FileSystem* fs);
  ~UseFileSystem();
  UseFileSystem(const UseFileSystem&) = delete;
  UseFileSystem& operator=(const UseFileSystem&) = delete;

 private:
  FileSystem* before_;
};

}  // namespace scriptfix::platform
