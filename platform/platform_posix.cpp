// POSIX: paths are the file system's bytes, '/' separates names, a name beginning with "."
// counts as hidden. Scripts are taken to be in code page 936.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/shared.h"
#include "text/bytes.h"

namespace scriptfix::platform {
namespace {

std::string SysErrorMessage(int code) { return shared::Trimmed(std::strerror(code)); }

[[noreturn]] void FailOpen(const std::string& path, int code) {
  shared::Fail("Cannot open file", path, SysErrorMessage(code));
}
[[noreturn]] void FailCreate(const std::string& path, int code) {
  shared::Fail("Cannot create file", path, SysErrorMessage(code));
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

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
std::string OpenPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool Under(const std::string& root, const std::string& real) {
  if (root.empty() || real.empty()) return false;
  if (root == "/") return true;
  return real.size() >= root.size() && real.compare(0, root.size(), root) == 0 &&
         (real.size() == root.size() || real[root.size()] == '/');
}

// A read lease: while it is held, another program's open of the file for writing waits (and
// the lease shows it broken), and it cannot be had while one has the file open for writing.
// The signal that tells of a break is not needed: the lease is asked.
bool TakeLease(int fd) {
  static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
  return ignored && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

void DropLease(int fd) { static_cast<void>(::fcntl(fd, F_SETLEASE, F_UNLCK)); }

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

bool EndsWithFullStop(std::string_view text) {
  // 。, ． and ｡ in UTF-8, as a system's messages in a UTF-8 locale would end.
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (text.ends_with(stop)) return true;
  }
  return false;
}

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

// ---- Reading ----

struct InputFile::Impl {
  std::string path;  // as listed, for messages
  Fd fd;
  struct stat st;     // as opened
  std::string where;  // the opened file's path, links resolved, once asked (Where)
  bool held = false;

  const std::string& Where() {
    if (where.empty()) where = OpenPath(fd.get());
    if (where.empty()) where = RealPath(path);  // no /proc: by name
    return where;
  }
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  // O_NONBLOCK: a FIFO put in a file's place after the scan must not hang the run.
  impl_->fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (impl_->fd.get() < 0) FailOpen(path, errno);
  struct stat& st = impl_->st;
  if (::fstat(impl_->fd.get(), &st) != 0) FailOpen(path, errno);
  if (S_ISDIR(st.st_mode)) FailOpen(path, EISDIR);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

const std::string& InputFile::path() const { return impl_->path; }
std::uint64_t InputFile::size() const { return static_cast<std::uint64_t>(impl_->st.st_size); }
std::uint64_t InputFile::links() const { return static_cast<std::uint64_t>(impl_->st.st_nlink); }

FileId InputFile::id() const {
  return FileId{static_cast<std::uint64_t>(impl_->st.st_dev),
                static_cast<std::uint64_t>(impl_->st.st_ino)};
}

std::size_t InputFile::Read(char* to, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(impl_->fd.get(), to, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) shared::FailRead();
  }
}

// Another program that has the file open for writing may write it at any time: such a file is
// in use, as Windows would say; one just writing a line gets a moment. The lease itself is held
// only from the last check to the rename (ReplaceBatch::Commit), so that a writer never waits
// long, nor piles up writes that would meet the run again and again.
void InputFile::Hold() {
  Impl& f = *impl_;
  if (f.held) return;
  bool leased = TakeLease(f.fd.get());
  for (int wait = 0; !leased && errno == EAGAIN && wait < 100; ++wait) {
    ::usleep(10000);
    leased = TakeLease(f.fd.get());
  }
  if (!leased && errno == EAGAIN) {
    shared::Fail("Cannot create file", f.path, "It is open for writing in another program");
  }
  if (leased) DropLease(f.fd.get());
  f.held = true;
  // What is read from here on is the file as it is now.
  if (::fstat(f.fd.get(), &f.st) != 0) FailOpen(f.path, errno);
}

// ---- The scan ----

struct FolderScanner::Impl {
  std::string root;  // fully resolved
};

FolderScanner::FolderScanner(const std::string& root)
    : impl_(std::make_unique<Impl>(Impl{RealPath(root)})) {}
FolderScanner::FolderScanner(const std::string& root, const std::string& resolved_root)
    : impl_(std::make_unique<Impl>(Impl{resolved_root.empty() ? RealPath(root) : resolved_root})) {}
FolderScanner::~FolderScanner() = default;

bool FolderScanner::List(const std::string& folder,
                         const std::function<void(const DirEntry&)>& fn) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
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
        } else if (!Under(impl_->root, target) || ::stat(target.c_str(), &st) != 0) {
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
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool FolderScanner::Contains(InputFile& file) { return Under(impl_->root, file.impl_->Where()); }

// ---- Replacing ----

namespace {

uid_t EffectiveUser() {
  static const uid_t user = ::geteuid();
  return user;
}

// How many files a batch holds: each holds three descriptors (its original, its new file, its
// folder), and the batch before, being let go of, two more each. Asked once a run, after the
// soft limit on open files is raised to the hard one: a low soft limit is only a default.
std::size_t FilesPerBatch() {
  {
    constexpr std::size_t kMost = shared::kBatchFiles;
    constexpr rlim_t kKept = 12;  // standard streams, the counting and scanning, and more
    constexpr rlim_t kEach = 5;
    rlim_t limit = 1024;
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
      if (r.rlim_cur < r.rlim_max && r.rlim_cur < kKept + kEach * kMost) {
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, kKept + kEach * kMost);
        static_cast<void>(::setrlimit(RLIMIT_NOFILE, &r));
        static_cast<void>(::getrlimit(RLIMIT_NOFILE, &r));
      }
      limit = r.rlim_cur;
    }
    if (limit <= kKept + kEach) return std::size_t{1};
    return static_cast<std::size_t>(std::min<rlim_t>(kMost, (limit - kKept) / kEach));
  }
}

constexpr std::string_view kTemporaryPrefix = ".scriptfix-";
constexpr std::size_t kTemporaryName = kTemporaryPrefix.size() + 6;
// Set on every temporary file while it is one: the making process's id and start time, so a
// leftover is told from another run's file in the making. Taken off once the file has the
// original's name: nothing of ours stays on the user's file.
constexpr const char* kTemporaryMark = "user.scriptfix.made-by";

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

// A new file in folder, created with mode (the umask may take bits off) and marked as this
// process's. Unnamed where the file system allows (name left empty): it gets its name only
// right before it takes the original's (Name), so a killed run leaves next to nothing behind.
int CreateTemporary(int folder, mode_t mode, std::string& name) {
  int fd = ::openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  name.clear();
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = TemporaryName();
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  static const std::string mark = ProcessMark(::getpid());
  // Best effort: a file system without extended attributes keeps what a kill leaves.
  static_cast<void>(::fsetxattr(fd, kTemporaryMark, mark.data(), mark.size(), 0));
  return fd;
}

// Takes the mark off a temporary file just put in place; false (errno set) when it stays.
bool Unmark(int fd) {
  return ::fremovexattr(fd, kTemporaryMark) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Gives an unnamed temporary file its name in folder.
bool NameTemporary(int folder, int fd, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = TemporaryName();
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  name.clear();
  return false;
}

// Runs wait(i) for i in [0, n) on a few threads that take the next i as they come, and returns
// when all are done. With many fsyncs in flight, ext4 and XFS gather the waiting ones into one
// journal commit and one cache flush (16 threads measured best on two cores).
void WaitSideBySide(std::size_t n, const std::function<void(std::size_t)>& wait) {
  constexpr std::size_t kThreads = 16;
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) wait(i);
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < std::min(n, kThreads)) helpers.emplace_back(take);
  } catch (const std::system_error&) {
    // No more threads to be had: those there are, and this one, do the rest.
  }
  take();
  for (std::thread& h : helpers) h.join();
}

// A folder new files go to, open for renameat and fsync.
struct Folder {
  std::string path;  // links resolved
  Fd fd;
  gid_t new_file_group = 0;  // what a file created here gets
};

// Whether st, a file's stat now, says it is still as it was read (then).
bool SameAsRead(const struct stat& then, const struct stat& st) {
  return st.st_dev == then.st_dev && st.st_ino == then.st_ino && st.st_size == then.st_size &&
         st.st_mtim.tv_sec == then.st_mtim.tv_sec && st.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         st.st_ctim.tv_sec == then.st_ctim.tv_sec && st.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The extended attributes of a file (ACLs among them), by name; nullopt when it has none the
// system lets this process read.
using Attributes = std::vector<std::pair<std::string, std::string>>;
std::optional<Attributes> ReadAttributes(int fd) {
  std::string names(256, '\0');
  ssize_t n;
  while ((n = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (n <= 0) return std::nullopt;
  Attributes attributes;
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    const std::string name = names.substr(at, names.find('\0', at) - at);
    at += name.size() + 1;
    std::string value(64, '\0');
    ssize_t got;
    while ((got = ::fgetxattr(fd, name.c_str(), value.data(), value.size())) < 0 &&
           errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (got < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(got));
    attributes.emplace_back(name, std::move(value));
  }
  return attributes;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

}  // namespace

struct ReplaceBatch::Impl {
  struct File {
    InputFile original;
    std::shared_ptr<Folder> folder;
    std::string name;  // the file's name in its folder
    std::string temp;  // the new file's name there
    Fd out;
    mode_t set_id_mode = 0;
    bool leased = false;
    bool read_back = false;
    bool finished = false;      // every byte written
    bool late = false;          // a program waited to write it as it was replaced
    bool stepped_back = false;  // another program opened the file to write: read it again
    bool placed = false;

    explicit File(InputFile in) : original(std::move(in)) {}
    File(File&&) = default;
    ~File() {
      if (placed) {
        KeepLateLines();
      } else if (!temp.empty() && folder) {
        // Left behind it would only litter the folder; it is never taken for a script.
        static_cast<void>(::unlinkat(folder->fd.get(), temp.c_str(), 0));
      }
    }
    void KeepLateLines();
    const std::string& path() const { return original.path(); }
    const struct stat& read() const { return original.impl_->st; }
    int fd() const { return original.impl_->fd.get(); }
    // The set-ID bits go on once every byte is written: a write by anyone short of root takes
    // them off again. The written bytes start on their way to the disk.
    void Finish() {
      if (finished || stepped_back) return;
      finished = true;
      if (set_id_mode != 0 && ::fchmod(out.get(), set_id_mode) != 0) FailCreate(path(), errno);
      static_cast<void>(::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
    }
    // Whether the original is still what was read, and no other program waits to write it.
    bool Unchanged() {
      if (stepped_back) return false;
      if (leased && ::fcntl(fd(), F_GETLEASE) != F_RDLCK) return false;
      struct stat now;
      return ::fstat(fd(), &now) == 0 && SameAsRead(read(), now) &&
             ::fstatat(folder->fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
             now.st_dev == read().st_dev && now.st_ino == read().st_ino;
    }
    // Right before the rename: from here a program that opens the file to write waits until
    // the lease goes, right after the rename. A writer at work gets a moment; where no lease
    // can be had the checks alone hold.
    bool Lease() {
      leased = TakeLease(fd());
      for (int wait = 0; !leased && errno == EAGAIN && wait < 20; ++wait) {
        ::usleep(1000);
        leased = TakeLease(fd());
      }
      return leased || errno != EAGAIN;
    }
    void DropLease() {
      if (leased) platform::DropLease(fd());
      leased = false;
    }
    void StepBack() {
      DropLease();
      stepped_back = true;
    }
    void Start();
    void KeepAttributes(int created);
  };

  const std::size_t most_files = FilesPerBatch();
  std::vector<File> files;
  std::size_t bytes = 0;
  std::thread retiring;  // lets go of the batch placed before

  std::shared_ptr<Folder> FolderOf(const std::string& path, const std::string& file);
  void Retire(std::vector<File> placed);
};

namespace {

// The folder path, file's folder, opened for new files. Throws FileError "Cannot create file"
// naming file where none can be made there.
std::shared_ptr<Folder> OpenFolder(const std::string& path, const std::string& file) {
  auto folder = std::make_shared<Folder>();
  folder->path = path;
  folder->fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder->fd.get() < 0) FailCreate(file, errno);
  struct stat st;
  if (::fstat(folder->fd.get(), &st) != 0) FailCreate(file, errno);
  // A folder with the set-group-ID bit gives its own group, else the process's goes.
  folder->new_file_group = (st.st_mode & S_ISGID) ? st.st_gid : ::getegid();
  // An append-only or immutable folder takes a new file but never lets it be renamed or
  // removed: nothing is made there.
  int flags = 0;
  if (::ioctl(folder->fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    FailCreate(file, EPERM);
  }
  return folder;
}

// What stops the file read as st through fd, name in folder, from being replaced, before any
// new file is made: throws FileError "Cannot create file" naming path.
void CheckReplaceable(const std::string& path, int fd, const struct stat& st, const Folder& folder,
                      const std::string& name) {
  // No write bit for anyone is this system's read-only attribute: it holds for root too, as the
  // read-only attribute holds for an administrator on Windows.
  if ((st.st_mode & 0222) == 0) FailCreate(path, EACCES);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    FailCreate(path, EPERM);
  }
  // Root may write whatever the bits allow; for others only the system answers in full (ACLs
  // among it), and on a read-only mount the new file fails with the same message.
  if (EffectiveUser() != 0 && ::faccessat(folder.fd.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
    FailCreate(path, errno);
  }
}

}  // namespace

std::shared_ptr<Folder> ReplaceBatch::Impl::FolderOf(const std::string& path,
                                                     const std::string& file) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->folder && it->folder->path == path) return it->folder;
  }
  return OpenFolder(path, file);
}

void ReplaceBatch::Impl::File::Start() {
  const struct stat& st = read();
  CheckReplaceable(path(), fd(), st, *folder, name);
  const int dir = folder->fd.get();
  original.Hold();
  const mode_t mode = st.st_mode & 07777;
  const int created = CreateTemporary(dir, mode & 0777, temp);
  if (created < 0) FailCreate(path(), errno);
  out.Reset(created);
  if ((st.st_uid != EffectiveUser() || st.st_gid != folder->new_file_group) &&
      ::fchown(created, st.st_uid, st.st_gid) != 0) {
    shared::Fail("Cannot create file", path(),
                 "Its owner and group cannot be kept: " + SysErrorMessage(errno));
  }
  KeepAttributes(created);
  // After the owner, which takes set-ID bits off, and the ACL, which sets the group bits.
  if (::fchmod(created, mode & 0777) != 0) FailCreate(path(), errno);
  if ((mode & 07000) != 0) set_id_mode = mode;
}

// The new file gets the original's extended attributes, ACLs among them, and loses an ACL its
// folder's default gave it that the original did not have.
void ReplaceBatch::Impl::File::KeepAttributes(int created) {
  const std::optional<Attributes> had = ReadAttributes(fd());
  bool had_acl = false;
  for (const auto& [name, value] : had.value_or(Attributes{})) {
    had_acl = had_acl || name == kAccessAcl;
    // A mark an older build left on a file it placed goes with this rewrite.
    if (name == kTemporaryMark) continue;
    if (::fsetxattr(created, name.c_str(), value.data(), value.size(), 0) != 0) {
      shared::Fail("Cannot create file", path(),
                   "Its attribute " + name + " cannot be kept: " + SysErrorMessage(errno));
    }
  }
  if (!had_acl && ::fremovexattr(created, kAccessAcl) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    FailCreate(path(), errno);
  }
}

// A program whose open came in the moment before the rename writes to the original, now
// unnamed: once it is done (a lease can be had again), what it appended is appended as it is to
// the file now in place, so that no line is lost. Called as the placed file is let go of.
void ReplaceBatch::Impl::File::KeepLateLines() {
  for (int wait = 0; late && wait < 100; ++wait) {
    if (TakeLease(fd())) {
      platform::DropLease(fd());
      break;
    }
    if (errno != EAGAIN) break;
    ::usleep(1000);
  }
  struct stat now;
  if (::fstat(fd(), &now) != 0 || now.st_size <= read().st_size) return;
  const std::string placed_file = "/proc/self/fd/" + std::to_string(out.get());
  Fd append(::open(placed_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (append.get() < 0) return;
  char piece[1 << 16];
  for (off_t at = read().st_size;;) {
    const ssize_t n = ::pread(fd(), piece, sizeof piece, at);
    if (n <= 0 || ::write(append.get(), piece, static_cast<std::size_t>(n)) != n) break;
    at += n;
  }
  static_cast<void>(::fsync(append.get()));
}

// Letting go of a placed file's original can wait for the disk (ext4 mounted with discard frees
// its blocks then, about 0.1 ms a file), so a placed batch is let go of on a thread of its own
// while the run goes on. One batch at a time.
void ReplaceBatch::Impl::Retire(std::vector<File> placed) {
  if (retiring.joinable()) retiring.join();
  try {
    retiring = std::thread([batch = std::move(placed)]() mutable { batch.clear(); });
  } catch (const std::system_error&) {
    // No thread to be had: the batch has gone here, with the closure that was to take it.
  }
}

ReplaceBatch::ReplaceBatch() : impl_(std::make_unique<Impl>()) {}

ReplaceBatch::~ReplaceBatch() {
  if (impl_->retiring.joinable()) impl_->retiring.join();
}

void ReplaceBatch::Add(InputFile original) {
  if (!impl_->files.empty()) impl_->files.back().Finish();
  Impl::File file(std::move(original));
  const std::string& where = file.original.impl_->Where();
  if (where.empty()) FailCreate(file.path(), ENOENT);
  const std::size_t slash = where.rfind('/');
  file.folder = impl_->FolderOf(slash == 0 ? "/" : where.substr(0, slash), file.path());
  file.name = where.substr(slash + 1);
  file.Start();
  impl_->files.push_back(std::move(file));
}

void ReplaceBatch::Check(InputFile original) {
  const std::string& where = original.impl_->Where();
  if (where.empty()) FailCreate(original.path(), ENOENT);
  const std::size_t slash = where.rfind('/');
  const std::shared_ptr<Folder> folder =
      OpenFolder(slash == 0 ? "/" : where.substr(0, slash), original.path());
  CheckReplaceable(original.path(), original.impl_->fd.get(), original.impl_->st, *folder,
                   where.substr(slash + 1));
  original.Hold();
  // Only root gives a file away; an owner may give it to a group of its own.
  const struct stat& st = original.impl_->st;
  if (EffectiveUser() == 0 || (st.st_uid == EffectiveUser() && st.st_gid == folder->new_file_group))
    return;
  bool may = st.st_uid == EffectiveUser() && st.st_gid == ::getegid();
  if (st.st_uid == EffectiveUser() && !may) {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    may = n > 0 && std::find(groups.begin(), groups.begin() + n, st.st_gid) != groups.begin() + n;
  }
  if (!may) {
    shared::Fail("Cannot create file", original.path(),
                 "Its owner and group cannot be kept: " + SysErrorMessage(EPERM));
  }
}

void ReplaceBatch::Write(std::string_view bytes) {
  Impl::File& f = impl_->files.back();
  impl_->bytes += bytes.size();
  if (f.stepped_back) return;  // to be read again
  while (!bytes.empty()) {
    ssize_t n = ::write(f.out.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) shared::FailWrite();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t ReplaceBatch::ReadBack(char* to, std::size_t n) {
  Impl::File& f = impl_->files.back();
  if (!f.read_back && ::lseek(f.fd(), 0, SEEK_SET) != 0) shared::FailRead();
  f.read_back = true;
  return f.original.Read(to, n);
}

void ReplaceBatch::DropLast() { impl_->files.pop_back(); }

std::size_t ReplaceBatch::size() const { return impl_->files.size(); }

bool ReplaceBatch::full() const {
  return impl_->files.size() >= impl_->most_files || impl_->bytes >= shared::kBatchBytes;
}

bool ReplaceBatch::Holds(const FileId& id) const {
  for (const Impl::File& f : impl_->files) {
    const FileId held = f.original.id();
    if (held == id || held == FileId{} || id == FileId{}) return true;
  }
  return false;
}

ReplaceBatch::Result ReplaceBatch::Commit(const std::function<void()>&) {
  std::vector<Impl::File> batch;
  batch.swap(impl_->files);
  impl_->bytes = 0;
  Result result;
  const std::size_t n = batch.size();
  // Each file is flushed with its own fsync, which writes out that file alone (syncfs would
  // write out every program's dirty data on the file system); several wait side by side.
  // fsync rather than fdatasync: the owner and bits set on the new file must last too.
  std::vector<int> failed(n, 0);
  try {
    for (Impl::File& f : batch) f.Finish();
    WaitSideBySide(n, [&](std::size_t i) {
      failed[i] = !batch[i].stepped_back && ::fsync(batch[i].out.get()) != 0;
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (failed[i]) shared::FailWrite();
    }
  } catch (...) {
    result.error = std::current_exception();
    return result;  // nothing placed: every original as it was
  }
  std::vector<int> folders;
  for (std::size_t i = 0; i < n; ++i) {
    Impl::File& f = batch[i];
    // Checked as late as can be, under the lease: a change after this would go to the
    // original, now unnamed.
    if (!f.Lease() || !f.Unchanged()) {
      f.StepBack();
      result.changed.push_back(i);
      continue;
    }
    const int dir = f.folder->fd.get();
    if ((f.temp.empty() && !NameTemporary(dir, f.out.get(), f.temp)) ||
        ::renameat(dir, f.temp.c_str(), dir, f.name.c_str()) != 0) {
      result.error = std::make_exception_ptr(FileError(
          "Cannot create file \"" + ExpandFileName(f.path()) + "\". " + SysErrorMessage(errno)));
      break;
    }
    f.placed = true;
    // Unmarked only once in place, so that whatever a kill leaves under a temporary name is
    // marked; a kill between the two calls leaves the mark, which the file's next rewrite drops.
    static_cast<void>(Unmark(f.out.get()));
    f.late = f.leased && ::fcntl(f.fd(), F_GETLEASE) != F_RDLCK;
    f.DropLease();
    result.placed.push_back(i);
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  }
  // The placed files' folder entries made durable; best effort, as the new contents are on disk
  // already and a rename lost to a crash brings the original back whole.
  WaitSideBySide(folders.size(), [&](std::size_t i) { static_cast<void>(::fsync(folders[i])); });
  impl_->Retire(std::move(batch));
  return result;
}

// ---- Stopping and leftovers ----

namespace {

std::atomic<int> stop_request{0};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopRequest(int signal) { stop_request.store(signal); }

}  // namespace

void CatchStopRequests() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopRequest;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signal : kStopSignals) static_cast<void>(::sigaction(signal, &sa, nullptr));
}

int StopRequested() { return stop_request.load(); }

void EndAsRequested(int request) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  static_cast<void>(::sigaction(request, &sa, nullptr));
  static_cast<void>(::raise(request));
  std::_Exit(128 + request);  // should the signal not end the process
}

void RemoveLeftovers(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (name.size() != kTemporaryName ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) {
      continue;
    }
    char mark[64];
    const ssize_t n = ::lgetxattr(path.c_str(), kTemporaryMark, mark, sizeof mark - 1);
    if (n <= 0) continue;
    const std::string made_by(mark, static_cast<std::size_t>(n));
    const pid_t pid = static_cast<pid_t>(std::atol(made_by.c_str()));
    if (pid <= 0 || ProcessMark(pid) == made_by) continue;  // its run goes on
    static_cast<void>(::unlink(path.c_str()));
  }
}

// ---- Output ----

bool WriteText(Stream stream, std::string_view bytes) {
  // Flushed at once, so a closed pipe or a full disk shows at the write that met it.
  std::FILE* f = stream == Stream::kOut ? stdout : stderr;
  const bool all = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fflush(f) == 0 && all;
}

std::string FromUtf8(std::string_view utf8) { return std::string(utf8); }

std::string ContentToTerminal(std::string_view content) {
  // Opened once (the command line's log is its only user, on one thread) and reset each time.
  static iconv_t cd = iconv_open("UTF-8", "CP936");
  if (reinterpret_cast<std::intptr_t>(cd) == -1) {
    throw std::runtime_error("iconv_open CP936: " + SysErrorMessage(errno));
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(content.size() * 3 / 2 + 8);
  char buffer[256];
  // iconv's input is not const on every C library; it only reads it.
  char* in = const_cast<char*>(content.data());
  std::size_t in_left = content.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ: no character begins here; EINVAL: the content ends inside one.
    AppendHexEscape(out, *in);
    ++in;
    --in_left;
  }
  return out;
}

// ---- The undo journal ----

namespace {

// Creates folder and any missing folder above it, for this user alone: the journal holds the
// contents of the user's files. 0 or the error.
int MakeFolders(const std::string& folder) {
  if (folder.empty() || DirectoryExists(folder)) return 0;
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int error = MakeFolders(folder.substr(0, slash))) return error;
  }
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    return DirectoryExists(folder) ? 0 : ENOTDIR;
  return errno;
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
  if (home && home[0] == '/') return WithoutTrailingSlashes(home) + "/.local/state/scriptfix";
  throw FileError("Cannot create file \"~/.local/state/scriptfix\". HOME is not set");
}

std::string ResolvedFolder(const std::string& path) {
  return DirectoryExists(path) ? RealPath(path) : std::string();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool PathMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsReplaceTemporary(std::string_view name) {
  constexpr std::string_view kStart = ".scriptfix-";
  if (name.size() != kStart.size() + 6 || name.substr(0, kStart.size()) != kStart) return false;
  for (char c : name.substr(kStart.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

struct JournalFile::Impl {
  std::string path;
  Fd fd;
  std::uint64_t size = 0;
};

JournalFile::JournalFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalFile::~JournalFile() = default;
JournalFile::JournalFile(JournalFile&&) noexcept = default;
JournalFile& JournalFile::operator=(JournalFile&&) noexcept = default;

std::optional<JournalFile> JournalFile::CreateNew(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  if (const int error = MakeFolders(folder)) FailCreate(path, error);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (impl->fd.get() < 0) {
    if (errno == EEXIST) return std::nullopt;
    FailCreate(path, errno);
  }
  // Nobody else can know the file yet; the lock is what keeps it from other processes.
  static_cast<void>(::flock(impl->fd.get(), LOCK_EX | LOCK_NB));
  // The new name made durable before any file the journal is to record is replaced.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) FailCreate(path, errno);
  return JournalFile(std::move(impl));
}

JournalFile JournalFile::Open(const std::string& path, bool write) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd.Reset(::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
  if (impl->fd.get() < 0) FailOpen(path, errno);
  if (write && ::flock(impl->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    FailOpen(path, errno == EWOULDBLOCK ? EBUSY : errno);
  }
  struct stat st;
  if (::fstat(impl->fd.get(), &st) != 0) FailOpen(path, errno);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
  impl->size = static_cast<std::uint64_t>(st.st_size);
  return JournalFile(std::move(impl));
}

bool JournalFile::RemoveUnlessHeld(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

const std::string& JournalFile::path() const { return impl_->path; }
std::uint64_t JournalFile::size() const { return impl_->size; }

std::size_t JournalFile::ReadAt(std::uint64_t offset, char* to, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(impl_->fd.get(), to + got, n - got, static_cast<off_t>(offset + got));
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
    const ssize_t n =
        ::pwrite(impl_->fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(impl_->size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) shared::FailWrite();
    impl_->size += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On its way to the disk at once, so that the flush before a batch is placed finds little left.
  static_cast<void>(::sync_file_range(impl_->fd.get(), static_cast<off_t>(start),
                                      static_cast<off_t>(impl_->size - start),
                                      SYNC_FILE_RANGE_WRITE));
}

void JournalFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  if (offset > impl_->size || bytes.size() > impl_->size - offset) shared::FailWrite();
  while (!bytes.empty()) {
    const ssize_t n =
        ::pwrite(impl_->fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) shared::FailWrite();
    offset += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void JournalFile::Truncate(std::uint64_t size) {
  if (::ftruncate(impl_->fd.get(), static_cast<off_t>(size)) != 0) shared::FailWrite();
  impl_->size = size;
}

void JournalFile::Sync() {
  // The size grows with each append: fdatasync writes it out with the bytes.
  if (::fdatasync(impl_->fd.get()) != 0) shared::FailWrite();
}

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(::getpid()); }

struct FileLock::Impl {
  Fd fd;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

std::optional<FileLock> FileLock::TryTake(const std::string& path, std::string_view note,
                                          std::string& held_by) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int error = MakeFolders(path.substr(0, slash))) FailCreate(path, error);
  }
  auto impl = std::make_unique<Impl>();
  impl->fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (impl->fd.get() < 0) FailCreate(path, errno);
  // flock belongs to the open file, not the process: another open of it here is refused too,
  // and the system lets go of it when the last descriptor closes, a killed process's as well.
  while (::flock(impl->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) FailCreate(path, errno);
    held_by.clear();
    char buf[512];
    for (;;) {
      const ssize_t n =
          ::pread(impl->fd.get(), buf, sizeof buf, static_cast<off_t>(held_by.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || held_by.size() > 4096) break;
      held_by.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  if (::ftruncate(impl->fd.get(), 0) != 0) FailCreate(path, errno);
  for (std::size_t at = 0; at < note.size();) {
    const ssize_t n =
        ::pwrite(impl->fd.get(), note.data() + at, note.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailCreate(path, n < 0 ? errno : ENOSPC);
    at += static_cast<std::size_t>(n);
  }
  return FileLock(std::move(impl));
}

}  // namespace scriptfix::platform
