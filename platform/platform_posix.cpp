// POSIX: paths are the file system's bytes, '/' separates names, a name beginning with "."
// counts as hidden. Scripts are taken to be in code page 936.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace scriptfix::platform {
namespace {

std::string SysErrorMessage(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] void Fail(const char* what, const std::string& path, int code) {
  throw FileError(std::string(what) + " \"" + ExpandFileName(path) + "\". " +
                  SysErrorMessage(code));
}

[[noreturn]] void FailOpen(const std::string& path, int code) {
  Fail("Cannot open file", path, code);
}
[[noreturn]] void FailCreate(const std::string& path, int code) {
  Fail("Cannot create file", path, code);
}
[[noreturn]] void FailWrite() { throw FileError("Stream write error"); }

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

void SyncFolder(const std::string& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new content is on disk already; should the rename itself be lost to a
  // crash, the original comes back whole.
  if (d.get() >= 0) static_cast<void>(::fsync(d.get()));
}

}  // namespace

const LeadBytes& ContentLeadBytes() {
  static const LeadBytes lead = LeadBytes::CodePage936();
  return lead;
}

const LeadBytes& PathLeadBytes() {
  static const LeadBytes none;
  return none;
}

char PathDelimiter() { return '/'; }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
  return out.empty() ? "/" : out;
}

struct FolderScanner::Impl {
  std::string root;  // fully resolved

  bool Inside(const std::string& real) const {
    if (root.empty()) return false;
    if (root == "/") return true;
    return real.size() >= root.size() && real.compare(0, root.size(), root) == 0 &&
           (real.size() == root.size() || real[root.size()] == '/');
  }
};

FolderScanner::FolderScanner(const std::string& root) : impl_(new Impl{RealPath(root)}) {}
FolderScanner::~FolderScanner() { delete impl_; }

bool FolderScanner::List(const std::string& folder,
                         const std::function<void(const DirEntry&)>& fn) {
  std::unique_ptr<DIR, CloseDir> dir(opendir(folder.c_str()));
  if (!dir) return false;
  DirEntry entry;
  while (const dirent* d = readdir(dir.get())) {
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
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::string target = RealPath(full);
        if (target.empty()) {
          type = DT_REG;  // dangling: listed, and its load fails as on Windows
        } else if (!impl_->Inside(target) || ::stat(target.c_str(), &st) != 0) {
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

std::optional<FolderId> FolderScanner::Identify(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string ReadWholeFile(const std::string& path) {
  std::string storage;
  FileId id;
  return std::string(ReadWholeFile(path, storage, id));
}

std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileId& id) {
  // O_NONBLOCK: a FIFO put in a file's place after the scan must not hang the run.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) FailOpen(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) FailOpen(path, errno);
  if (S_ISDIR(st.st_mode)) FailOpen(path, EISDIR);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
  id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // Room for one byte more than the size: a read that comes back short of the room, having
  // brought exactly that size, has met the end, and the read that would return 0 is saved.
  const std::size_t expected = static_cast<std::size_t>(st.st_size);
  if (storage.size() < expected + 1) {
    // Grown to the size wanted, not to twice the last, and the old allocation let go first: the
    // largest file alone sets the memory this takes.
    std::string().swap(storage);
    storage.resize(expected + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == storage.size()) storage.resize(storage.size() * 2 + 4096);
    const std::size_t room = storage.size() - used;
    ssize_t n = ::read(fd.get(), storage.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("Stream read error");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < room && used == expected) break;
  }
  return std::string_view(storage.data(), used);
}

struct FileReplacement::Impl {
  std::string path;    // as listed, for messages
  std::string target;  // the file itself, links resolved
  std::string folder;  // target's folder
  std::string temp;
  FileId original;
  Fd fd;
  bool committed = false;

  ~Impl() {
    if (!committed && !temp.empty()) {
      fd.Close();
      // Left behind it would only litter the folder; it is never taken for a script.
      static_cast<void>(::unlink(temp.c_str()));
    }
  }
};

FileReplacement::FileReplacement(const std::string& path) : impl_(new Impl) {
  std::unique_ptr<Impl> impl(impl_);
  impl->path = path;
  impl->target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    impl->target = RealPath(path);
    if (impl->target.empty()) FailCreate(path, errno);
  }
  {
    // The original must accept writing: a read-only file stays read-only, whatever the rename
    // of the folder entry would allow.
    Fd original(::open(impl->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (original.get() < 0) FailCreate(path, errno);
    if (::fstat(original.get(), &st) != 0) FailCreate(path, errno);
  }
  // No write bit for anyone is this system's read-only attribute: it holds for root too, as the
  // read-only attribute holds for an administrator on Windows.
  if ((st.st_mode & 0222) == 0) FailCreate(path, EACCES);
  impl->original =
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::size_t slash = impl->target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : impl->target.substr(0, slash + 1);
  impl->folder = dir.empty() ? std::string(".") : dir;
  // Never ends in .txt or .ini, so a leftover is never taken for a script.
  impl->temp = dir + ".scriptfix-XXXXXX";
  int fd = ::mkostemp(impl->temp.data(), O_CLOEXEC);
  if (fd < 0) {
    impl->temp.clear();
    FailCreate(path, errno);
  }
  impl->fd.Reset(fd);
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Giving away a file needs privileges; keep at least the group where that is allowed.
    static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), st.st_gid));
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) FailCreate(path, errno);
  static_cast<void>(impl.release());  // impl_ owns it from here
}

FileReplacement::~FileReplacement() { delete impl_; }

void FileReplacement::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailWrite();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FileReplacement::Commit() {
  Flush();
  Place();
  SyncFolder(impl_->folder);
}

void FileReplacement::FlushAll(const std::vector<FileReplacement*>& batch, std::size_t& flushed) {
  flushed = 0;
#if defined(__linux__)
  if (batch.size() > 1) {
    // An fsync sends the disk a cache flush even when nothing is left to write (ext4 does), so
    // many files flushed one by one wait for many. syncfs writes out the whole file system and
    // flushes once. Should it fail, the files are flushed one by one to find the one at fault.
    std::vector<std::uint64_t> synced;
    bool ok = true;
    for (const FileReplacement* r : batch) {
      const std::uint64_t volume = r->impl_->original.volume;
      if (std::find(synced.begin(), synced.end(), volume) != synced.end()) continue;
      synced.push_back(volume);
      if (::syncfs(r->impl_->fd.get()) != 0) {
        ok = false;
        break;
      }
    }
    if (ok) {
      for (; flushed < batch.size(); ++flushed) {
        if (batch[flushed]->impl_->fd.Close() != 0) FailWrite();
      }
      return;
    }
  }
#endif
  for (; flushed < batch.size(); ++flushed) batch[flushed]->Flush();
}

void FileReplacement::Finish() {
#if defined(__linux__)
  // Writing back starts now, so that flushing many files later mostly finds the work done.
  // Errors surface in Flush.
  static_cast<void>(::sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
#endif
}

void FileReplacement::Flush() {
  if (::fsync(impl_->fd.get()) != 0) FailWrite();
  if (impl_->fd.Close() != 0) FailWrite();
}

void FileReplacement::Place() {
  if (::rename(impl_->temp.c_str(), impl_->target.c_str()) != 0) FailCreate(impl_->path, errno);
  impl_->committed = true;
}

FileId FileReplacement::original() const { return impl_->original; }

const std::string& FileReplacement::folder() const { return impl_->folder; }

void SyncFolders(const std::vector<std::string>& folders) {
#if defined(__linux__)
  if (folders.size() > 1) {
    std::vector<dev_t> synced;
    for (const std::string& folder : folders) {
      Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (d.get() < 0 || ::fstat(d.get(), &st) != 0) continue;
      if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
      synced.push_back(st.st_dev);
      if (::syncfs(d.get()) != 0) static_cast<void>(::fsync(d.get()));  // best effort
    }
    return;
  }
#endif
  for (const std::string& folder : folders) SyncFolder(folder);
}

void WriteText(Stream stream, std::string_view bytes) {
  // A failure shows in ferror(), which the command line checks before it exits.
  static_cast<void>(
      std::fwrite(bytes.data(), 1, bytes.size(), stream == Stream::kOut ? stdout : stderr));
}

std::string FromUtf8(std::string_view utf8) { return std::string(utf8); }

}  // namespace scriptfix::platform
