// POSIX: paths are the file system's bytes, '/' separates names, a name beginning with "."
// counts as hidden. Scripts are taken to be in code page 936.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
#include <vector>

#include "platform/platform.h"

namespace scriptfix::platform {
namespace {

// A run's file buffers grow to the largest file read, each growth freeing the buffer before.
// glibc raises its mmap threshold to the size of every mapping freed, and from then on serves
// buffers that size from the heap, where each one outgrown leaves a hole that stays resident for
// the rest of the run (about 0.4 MB more at the peak of a dry run over the benchmark tree). A
// fixed threshold keeps every allocation of 128 KB and more a mapping of its own, given back
// when freed; a run makes only a few that large.
#ifdef __GLIBC__
[[maybe_unused]] const bool kFixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 0;
#endif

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

// List has looked at every link (readdir shows them) and withheld those leaving the root.
bool FolderScanner::Contains(const std::string&, const FileFacts&) { return true; }

std::optional<FolderId> FolderScanner::Identify(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// What the rewrite needs to know of a file, from its stat.
void TakeFacts(const struct stat& st, FileFacts& facts) {
  facts.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  facts.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  facts.owner = static_cast<std::uint32_t>(st.st_uid);
  facts.group = static_cast<std::uint32_t>(st.st_gid);
  facts.names = static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string storage;
  FileFacts facts;
  return std::string(ReadWholeFile(path, storage, facts));
}

std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileId& id) {
  FileFacts facts;
  std::string_view content = ReadWholeFile(path, storage, facts);
  id = facts.id;
  return content;
}

std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileFacts& facts) {
  return *ReadFileUpTo(path, SIZE_MAX, storage, facts, nullptr);
}

// The identity comes with the fstat, whatever wanted says.
std::optional<std::string_view> ReadFileUpTo(const std::string& path, std::size_t limit,
                                             std::string& storage, FileFacts& facts,
                                             const std::function<bool(std::string_view)>& wanted) {
  // O_NONBLOCK: a FIFO put in a file's place after the scan must not hang the run. O_NOFOLLOW
  // tells a link apart at no cost for the plain files; a link is then opened through.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  facts.link = false;
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW));
  if (fd.get() < 0 && errno == ELOOP) {
    facts.link = true;
    fd.Reset(::open(path.c_str(), flags));
  }
  if (fd.get() < 0) FailOpen(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) FailOpen(path, errno);
  if (S_ISDIR(st.st_mode)) FailOpen(path, EISDIR);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
  TakeFacts(st, facts);
  facts.known = true;
  // Room for one byte more than the size: a read that comes back short of the room, having
  // brought exactly that size, has met the end, and the read that would return 0 is saved.
  const std::size_t expected = static_cast<std::size_t>(st.st_size);
  if (expected > limit) return std::nullopt;
  if (storage.capacity() < expected + 1) {
    // Grown to the size wanted, not to twice the last, and the old allocation let go first: the
    // largest file alone sets the memory this takes.
    std::string().swap(storage);
    storage.reserve(expected + 1);
  }
  if (storage.size() < expected + 1) storage.resize(expected + 1);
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
  const std::string_view content(storage.data(), used);
  if (wanted) wanted(content);
  return content;
}

namespace {

uid_t EffectiveUser() {
  static const uid_t user = ::geteuid();
  return user;
}

// The group a file created in folder gets: the folder's own when it has the set-group-ID bit,
// else the process's. Looked up once per folder, as a run takes a folder's files together.

gid_t NewFileGroup(const std::string& folder) {
  static std::string last;
  static gid_t group = 0;
  if (last.empty() || folder != last) {
    struct stat st;
    group = ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) ? st.st_gid : ::getegid();
    last = folder;
  }
  return group;
}

mode_t Umask() {
  // The mask can only be read by setting it; this process sets it nowhere else.
  static const mode_t mask = [] {
    const mode_t m = ::umask(077);
    ::umask(m);
    return m;
  }();
  return mask;
}

// A new file in dir named .scriptfix-XXXXXX, created with mode (the umask may take bits off).
// Never ends in .txt or .ini, so a leftover is never taken for a script.
int CreateTemporary(const std::string& dir, mode_t mode, std::string& name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) seed = 0;
    return seed ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
           static_cast<std::uint64_t>(::time(nullptr));
  }();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // splitmix64: names need only differ, not be secret; O_EXCL settles any clash.
    std::uint64_t x = (state += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    name = dir + ".scriptfix-";
    for (int i = 0; i < 6; ++i, x /= 62) name.push_back(kChars[x % 62]);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

struct FileReplacement::Impl {
  std::string path;    // as listed, for messages
  std::string target;  // the file itself, links resolved
  std::string folder;  // target's folder
  std::string temp;
  FileId original;
  Fd fd;
  Fd replaced;  // the original, held open until the replacement is destroyed (HoldOriginal)
  bool committed = false;

  ~Impl() {
    if (!committed && !temp.empty()) {
      fd.Close();
      // Left behind it would only litter the folder; it is never taken for a script.
      static_cast<void>(::unlink(temp.c_str()));
    }
  }

  void Open(const FileFacts& facts);
  void HoldOriginal();

  // The set-ID bits go on once every byte is written: a write by anyone short of root takes
  // them off again.
  mode_t set_id_mode = 0;
  void SetIdBits() {
    if (set_id_mode == 0) return;
    if (::fchmod(fd.get(), set_id_mode) != 0) FailCreate(path, errno);
    set_id_mode = 0;
  }
};

void FileReplacement::Impl::Open(const FileFacts& facts) {
  // No write bit for anyone is this system's read-only attribute: it holds for root too, as the
  // read-only attribute holds for an administrator on Windows.
  if ((facts.mode & 0222) == 0) FailCreate(path, EACCES);
  original = facts.id;
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  folder = dir.empty() ? std::string(".") : dir;
  const mode_t mode = static_cast<mode_t>(facts.mode);
  int created = CreateTemporary(dir, mode & 0777, temp);
  if (created < 0) {
    temp.clear();
    FailCreate(path, errno);
  }
  fd.Reset(created);
  const bool chowned = facts.owner != EffectiveUser() || facts.group != NewFileGroup(folder);
  if (chowned && ::fchown(created, facts.owner, facts.group) != 0) {
    // Giving away a file needs privileges; keep at least the group where that is allowed.
    static_cast<void>(::fchown(created, static_cast<uid_t>(-1), facts.group));
  }
  // open gives no bits the umask takes; a change of owner would take set-ID bits off again.
  if ((chowned || (mode & 0777 & Umask()) != 0) && ::fchmod(created, mode & 0777) != 0) {
    FailCreate(path, errno);
  }
  if ((mode & 07000) != 0) set_id_mode = mode;
  HoldOriginal();
}

// The rename that puts a new file in place also frees the original, unless something still holds
// it open: then that is done when the last holder lets go. Freeing a file can wait for the disk
// (ext4 mounted with discard and no journal discards its blocks then, about 0.1 ms a file here),
// so the replacement holds the original, and the run lets go of placed replacements on a thread of
// its own. Only on local disk file systems: on NFS a replaced file still open is kept under
// another name (.nfsXXXX) until it is closed. Best effort: a file that does not open is freed at
// the rename, as it would be without this. Each held original is an open file, so they are held
// only while a batch's new files (and the run's few others) would still find room below the
// process's limit: with the usual 1024, nearly all are.
void FileReplacement::Impl::HoldOriginal() {
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  constexpr rlim_t kRoomKept = 320;  // a batch's 256 new files, the flushes' folders, and more
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kRoomKept) return;
  struct statfs fs;
  if (::fstatfs(fd.get(), &fs) != 0) return;
  const long type = static_cast<long>(fs.f_type);
  if (type != kExt && type != kXfs && type != kBtrfs) return;
  replaced.Reset(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const rlim_t below = limit.rlim_cur - kRoomKept;
  if (replaced.get() >= 0 && static_cast<rlim_t>(replaced.get()) >= below) replaced.Close();
}

FileReplacement::FileReplacement(const std::string& path) : FileReplacement(path, FileFacts{}) {}

FileReplacement::FileReplacement(const std::string& path, const FileFacts& read) : impl_(new Impl) {
  std::unique_ptr<Impl> impl(impl_);
  impl->path = path;
  FileFacts facts = read;
  if (facts.known) {
    impl->target = facts.link ? RealPath(path) : path;
    if (impl->target.empty()) FailCreate(path, errno);
    // The read has shown the file and its bits; left to ask is whether this user may write it,
    // which only the system answers in full (ACLs among it). Root may write whatever the bits
    // allow, and on a read-only mount the temporary file fails with the same message.
    if (EffectiveUser() != 0 &&
        ::faccessat(AT_FDCWD, impl->target.c_str(), W_OK, AT_EACCESS) != 0) {
      FailCreate(path, errno);
    }
  } else {
    impl->target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      impl->target = RealPath(path);
      if (impl->target.empty()) FailCreate(path, errno);
    }
    // The original must accept writing: a read-only file stays read-only, whatever the rename
    // of the folder entry would allow.
    Fd original(::open(impl->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (original.get() < 0) FailCreate(path, errno);
    if (::fstat(original.get(), &st) != 0) FailCreate(path, errno);
    TakeFacts(st, facts);
  }
  impl->Open(facts);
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

// The new bytes start on their way to the disk now, while the run writes the next files of the
// batch, so that less is left for FlushAll's fsyncs to wait for. Only a start, and no promise:
// the fsync that follows writes out whatever is left and is what makes the file durable (and
// reports an error, which this does not).
void FileReplacement::Finish() {
  impl_->SetIdBits();
  static_cast<void>(::sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
}

// fsync rather than fdatasync: the owner and permission bits set on the new file are part of
// what must last, and for a file just made the journal commit that fdatasync needs carries them
// anyway.
void FileReplacement::Flush() {
  impl_->SetIdBits();
  if (::fsync(impl_->fd.get()) != 0) FailWrite();
  if (impl_->fd.Close() != 0) FailWrite();
}

namespace {

// Runs wait(i) for i in [0, n) on a few threads that take the next i as they come, and returns
// when all are done. Each fsync, one after another, waits for a disk cache flush of its own (and
// a journal commit where there is a journal); with many in flight, ext4 and XFS gather the
// waiting ones into one commit and one cache flush. The threads live for one call and do nothing
// but wait in those calls, so the run's own work stays on one thread. On two cores and ext4, 16
// measured best, ahead of 1, 4 and 64.
void WaitSideBySide(std::size_t n, const std::function<void(std::size_t)>& wait) {
  constexpr std::size_t kThreads = 16;
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) wait(i);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(std::min(n, kThreads));
  try {
    while (helpers.size() + 1 < std::min(n, kThreads)) helpers.emplace_back(take);
  } catch (const std::system_error&) {
    // No more threads to be had: those there are, and this one, do the rest.
  }
  take();
  for (std::thread& h : helpers) h.join();
}

}  // namespace

// between is not called: the flushes run side by side, and no window waits on this thread.
void FileReplacement::FlushAll(const std::vector<FileReplacement*>& batch, std::size_t& flushed,
                               const std::function<void()>&) {
  // Each file is flushed with its own fsync, which writes out that file alone (syncfs would write
  // out every program's dirty data on the file system).
  flushed = 0;
  const std::size_t n = batch.size();
  if (n <= 1) {
    for (; flushed < n; ++flushed) batch[flushed]->Flush();
    return;
  }
  std::vector<int> failed(n, 0);
  WaitSideBySide(n, [&](std::size_t i) { failed[i] = ::fsync(batch[i]->impl_->fd.get()) != 0; });
  for (; flushed < n; ++flushed) {
    if (failed[flushed] || batch[flushed]->impl_->fd.Close() != 0) FailWrite();
  }
}

void FileReplacement::Place() {
  if (::rename(impl_->temp.c_str(), impl_->target.c_str()) != 0) FailCreate(impl_->path, errno);
  impl_->committed = true;
}

FileId FileReplacement::original() const { return impl_->original; }

const std::string& FileReplacement::folder() const { return impl_->folder; }

void SyncFolders(const std::vector<std::string>& folders) {
  // A folder's fsync waits as a file's does, so several wait side by side (for one folder
  // WaitSideBySide starts no thread).
  WaitSideBySide(folders.size(), [&](std::size_t i) { SyncFolder(folders[i]); });
}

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
    const auto b = static_cast<unsigned char>(*in);
    const char* hex = "0123456789ABCDEF";
    out.append("\\x").append(1, hex[b >> 4]).append(1, hex[b & 15]);
    ++in;
    --in_left;
  }
  return out;
}

}  // namespace scriptfix::platform
