// POSIX: replacing, under a read lease held from the last check to the rename; lines another
// program appends meanwhile are kept, and so are the original's owner, bits and attributes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/shared.h"
#include "platform/system_posix.h"
#include "platform/temporary_files_posix.h"

namespace scriptfix::platform {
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
    constexpr rlim_t kKept = shared::kDescriptorsKept;
    constexpr rlim_t kEach = shared::kDescriptorsPerFile;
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

// Runs wait(i) for i in [0, n) on a few threads that take the next i as they come, returning
// when all are done. With many fsyncs in flight, ext4 and XFS gather the waiting ones into one
// journal commit and one cache flush (16 threads measured best on two cores). The helper threads
// are started as first needed and stay until the batch goes, idle between its flushes, rather
// than being started and ended for each batch's files and again for its folders.
class SideBySide {
 public:
  SideBySide() = default;
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;
  ~SideBySide() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& h : helpers_) h.join();
  }

  void Wait(std::size_t n, const std::function<void(std::size_t)>& wait) {
    constexpr std::size_t kThreads = 16;
    std::unique_lock lock(mutex_);
    try {
      while (helpers_.size() + 1 < std::min(n, kThreads)) {
        helpers_.emplace_back([this] { Help(); });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: those there are, and this one, do the rest.
    }
    job_ = &wait;
    n_ = n;
    next_ = done_ = 0;
    lock.unlock();
    work_.notify_all();
    lock.lock();
    Take(lock);
    all_done_.wait(lock, [&] { return done_ == n_; });
    job_ = nullptr;
  }

 private:
  // Calls the job for each i not yet taken, the lock let go of meanwhile.
  void Take(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < n_) {
      const std::size_t i = next_++;
      const std::function<void(std::size_t)>& job = *job_;
      lock.unlock();
      job(i);
      lock.lock();
      if (++done_ == n_) all_done_.notify_one();
    }
  }
  void Help() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Take(lock);
      work_.wait(lock, [&] { return stopping_ || (job_ && next_ < n_); });
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, all_done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0, next_ = 0, done_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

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
std::optional<Attributes> ReadAttributes(int fd, const std::string& path) {
  std::string names(256, '\0');
  ssize_t n;
  while ((n = sys::FListXattr(fd, names.data(), names.size(), path)) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (n <= 0) return std::nullopt;
  Attributes attributes;
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    const std::string name = names.substr(at, names.find('\0', at) - at);
    at += name.size() + 1;
    std::string value(64, '\0');
    ssize_t got;
    while ((got = sys::FGetXattr(fd, name.c_str(), value.data(), value.size(), path)) < 0 &&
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
    std::string name;         // the file's name in its folder
    std::string temp;         // the new file's name there
    std::string placed_path;  // the folder's path and name: where the new file goes
    Fd out;                   // the new file, named as the seam knows it
    mode_t set_id_mode = 0;
    bool leased = false;
    bool leased_from_read = false;  // since before the bytes were read (KeepWritersOut)
    bool read_back = false;
    bool finished = false;        // every byte written
    std::exception_ptr failure;   // why it cannot be placed, found as it was finished
    bool late = false;            // a program waited to write it as it was replaced
    bool left_to_reread = false;  // another program opened the file to write: read it again
    bool placed = false;

    explicit File(InputFile in) : original(std::move(in)) {}
    File(File&&) = default;
    ~File() {
      if (placed) {
        KeepLateLines();
        // The original's removal failed as it was placed: tried once more; the mark comes off
        // only once it is gone, and until then names it for the next run to remove.
        if (!temp.empty() && folder &&
            sys::UnlinkAt(folder->fd.get(), temp.c_str(), 0, InFolder(folder->path, temp)) == 0) {
          static_cast<void>(Unmark(out.get(), out.name()));
        }
      } else if (!temp.empty() && folder) {
        // Left behind it would only litter the folder; it is never taken for a script.
        static_cast<void>(
            sys::UnlinkAt(folder->fd.get(), temp.c_str(), 0, InFolder(folder->path, temp)));
      }
    }
    void KeepLateLines();
    const std::string& path() const { return original.path(); }
    const struct stat& read() const { return original.impl_->st; }
    int fd() const { return original.impl_->fd.get(); }
    // The set-ID bits go on once every byte is written: a write by anyone short of root takes
    // them off again. The written bytes start on their way to the disk. A file whose bits cannot
    // be put back is not placed; the batch stops at it (Commit).
    void Finish() {
      if (finished || left_to_reread) return;
      finished = true;
      if (set_id_mode != 0 && sys::Fchmod(out.get(), set_id_mode, out.name()) != 0) {
        try {
          FailCreate(path(), errno);
        } catch (const FileError&) {
          failure = std::current_exception();
        }
      }
      static_cast<void>(sys::SyncFileRange(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE, out.name()));
    }
    // Whether the original is still what was read, and no other program waits to write it.
    // A lease held since the read that a writer now waits for still says so: that writer has
    // written nothing since, and writes once the new file is in place (KeepLateLines).
    bool Unchanged() {
      if (left_to_reread) return false;
      if (leased && !leased_from_read && sys::GetLease(fd(), path()) != F_RDLCK) return false;
      struct stat now;
      return sys::Fstat(fd(), &now, path()) == 0 && SameAsRead(read(), now) &&
             sys::FstatAt(folder->fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW, placed_path) ==
                 0 &&
             now.st_dev == read().st_dev && now.st_ino == read().st_ino;
    }
    // Right before the rename: from here a program that opens the file to write waits until
    // the lease goes, right after the rename. A writer at work gets a moment; where no lease
    // can be had the checks alone hold.
    bool Lease() {
      if (leased_from_read) return true;
      leased = TakeLease(fd(), path());
      for (int wait = 0; !leased && errno == EAGAIN && wait < 20; ++wait) {
        ::usleep(1000);
        leased = TakeLease(fd(), path());
      }
      return leased || errno != EAGAIN;
    }
    void DropLease() {
      if (leased) platform::DropLease(fd(), path());
      leased = leased_from_read = false;
    }
    void LeaveToReread() {
      DropLease();
      left_to_reread = true;
    }
    void Start();
    void KeepAttributes(int created);
    enum class Placing { kPlaced, kReplacedMeanwhile, kFailed };
    Placing Place();
  };

  const std::size_t most_files = FilesPerBatch();
  std::vector<File> files;
  std::size_t bytes = 0;
  std::thread releasing;  // lets go of the batch placed before
  SideBySide flushing;    // the new files' and the folders' fsyncs

  std::shared_ptr<Folder> FolderOf(const std::string& path, const std::string& file);
  void ReleaseInBackground(std::vector<File> placed);
};

namespace {

// The folder path, file's folder, opened for new files. Throws FileError "Cannot create file"
// naming file where none can be made there.
std::shared_ptr<Folder> OpenFolder(const std::string& path, const std::string& file) {
  auto folder = std::make_shared<Folder>();
  folder->path = path;
  folder->fd.Reset(sys::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (folder->fd.get() < 0) FailCreate(file, errno);
  struct stat st;
  if (sys::Fstat(folder->fd.get(), &st, path) != 0) FailCreate(file, errno);
  // A folder with the set-group-ID bit gives its own group, else the process's goes.
  folder->new_file_group = (st.st_mode & S_ISGID) ? st.st_gid : ::getegid();
  // An append-only or immutable folder takes a new file but never lets it be renamed or
  // removed: nothing is made there.
  int flags = 0;
  if (sys::GetFlags(folder->fd.get(), &flags, path) == 0 &&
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
  if (sys::GetFlags(fd, &flags, path) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    FailCreate(path, EPERM);
  }
  // Root may write whatever the bits allow; for others only the system answers in full (ACLs
  // among it), and on a read-only mount the new file fails with the same message.
  if (EffectiveUser() != 0 && sys::FaccessAt(folder.fd.get(), name.c_str(), W_OK, AT_EACCESS,
                                             InFolder(folder.path, name)) != 0) {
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
  original.KeepWritersOut();
  leased = leased_from_read = original.impl_->leased;
  const mode_t mode = st.st_mode & 07777;
  out = CreateTemporary(dir, folder->path, mode & 0777, temp);
  if (out.get() < 0) FailCreate(path(), errno);
  const int created = out.get();
  if ((st.st_uid != EffectiveUser() || st.st_gid != folder->new_file_group) &&
      sys::Fchown(created, st.st_uid, st.st_gid, out.name()) != 0) {
    shared::Fail("Cannot create file", path(),
                 "Its owner and group cannot be kept: " + SysErrorMessage(errno));
  }
  KeepAttributes(created);
  // After the owner, which takes set-ID bits off, and the ACL, which sets the group bits.
  if (sys::Fchmod(created, mode & 0777, out.name()) != 0) FailCreate(path(), errno);
  if ((mode & 07000) != 0) set_id_mode = mode;
}

// The new file gets the original's extended attributes, ACLs among them, and loses an ACL its
// folder's default gave it that the original did not have.
void ReplaceBatch::Impl::File::KeepAttributes(int created) {
  const std::optional<Attributes> had = ReadAttributes(fd(), path());
  bool had_acl = false;
  for (const auto& [name, value] : had.value_or(Attributes{})) {
    had_acl = had_acl || name == kAccessAcl;
    // A mark an older build left on a file it placed goes with this rewrite.
    if (name == kTemporaryMark) continue;
    if (sys::FSetXattr(created, name.c_str(), value.data(), value.size(), 0, out.name()) != 0) {
      shared::Fail("Cannot create file", path(),
                   "Its attribute " + name + " cannot be kept: " + SysErrorMessage(errno));
    }
  }
  if (!had_acl && sys::FRemoveXattr(created, kAccessAcl, out.name()) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    FailCreate(path(), errno);
  }
}

// The new file takes the original's name by swapping the two (RENAME_EXCHANGE), so that what
// leaves the name can be looked at: the original as read is removed; a file another program
// renamed into its place since the check (an editor's or a server's atomic save) is swapped
// back, kept whole, and the file read again. Where the file system cannot swap, a plain rename.
ReplaceBatch::Impl::File::Placing ReplaceBatch::Impl::File::Place() {
  const int dir = folder->fd.get();
  if (temp.empty() && !NameTemporary(dir, folder->path, out, temp)) return Placing::kFailed;
  const std::string& temp_path = out.name();
  const std::string& name_path = placed_path;
  static_cast<void>(MarkSwap(out.get(), temp, temp_path));  // best effort, as the mark itself
  if (sys::RenameAt2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE, temp_path, name_path) !=
      0) {
    if (errno == ENOENT) return Placing::kReplacedMeanwhile;  // removed since the check
    if (errno != EINVAL && errno != ENOSYS) return Placing::kFailed;
    if (sys::RenameAt(dir, temp.c_str(), dir, name.c_str(), temp_path, name_path) != 0) {
      return Placing::kFailed;
    }
    temp.clear();
    return Placing::kPlaced;
  }
  const auto named = [&](const struct stat& as) {
    struct stat st;
    return sys::FstatAt(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW, temp_path) == 0 &&
           st.st_dev == as.st_dev && st.st_ino == as.st_ino;
  };
  if (named(read())) {
    // Kept when the removal fails, so that it is tried again as the file is let go of.
    if (sys::UnlinkAt(dir, temp.c_str(), 0, temp_path) == 0) temp.clear();
    return Placing::kPlaced;
  }
  struct stat ours;
  const bool swapped_back = sys::RenameAt2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE,
                                           temp_path, name_path) == 0;
  // Whatever the temporary name holds now is removed only if it is this run's new file.
  if (!swapped_back || sys::Fstat(out.get(), &ours, out.name()) != 0 || !named(ours)) temp.clear();
  return Placing::kReplacedMeanwhile;
}

// A program whose open came in the moment before the rename writes to the original, now
// unnamed: once it is done (a lease can be had again), what it appended is appended as it is to
// the file now in place, so that no line is lost. Called as the placed file is let go of.
void ReplaceBatch::Impl::File::KeepLateLines() {
  for (int wait = 0; late && wait < 100; ++wait) {
    if (TakeLease(fd(), path())) {
      platform::DropLease(fd(), path());
      break;
    }
    if (errno != EAGAIN) break;
    ::usleep(1000);
  }
  struct stat now;
  if (sys::Fstat(fd(), &now, path()) != 0 || now.st_size <= read().st_size) return;
  const std::string placed_file = "/proc/self/fd/" + std::to_string(out.get());
  Fd append(sys::OpenAt(AT_FDCWD, placed_file.c_str(), out.name(), O_WRONLY | O_APPEND | O_CLOEXEC),
            out.name());
  if (append.get() < 0) return;
  char piece[1 << 16];
  for (off_t at = read().st_size;;) {
    const ssize_t n = sys::PRead(fd(), piece, sizeof piece, at, path());
    if (n <= 0 ||
        sys::Write(append.get(), piece, static_cast<std::size_t>(n), append.name()) != n) {
      break;
    }
    at += n;
  }
  static_cast<void>(sys::Fsync(append.get(), append.name()));
}

// Letting go of a placed file's original can wait for the disk (ext4 mounted with discard frees
// its blocks then, about 0.1 ms a file), so a placed batch is let go of on a thread of its own
// while the run goes on. One batch at a time.
void ReplaceBatch::Impl::ReleaseInBackground(std::vector<File> placed) {
  if (releasing.joinable()) releasing.join();
  try {
    releasing = std::thread([batch = std::move(placed)]() mutable { batch.clear(); });
  } catch (const std::system_error&) {
    // No thread to be had: the batch has gone here, with the closure that was to take it.
  }
}

ReplaceBatch::ReplaceBatch() : impl_(std::make_unique<Impl>()) {}

ReplaceBatch::~ReplaceBatch() {
  if (impl_->releasing.joinable()) impl_->releasing.join();
}

void ReplaceBatch::Add(InputFile original) {
  if (!impl_->files.empty()) impl_->files.back().Finish();
  Impl::File file(std::move(original));
  const std::string& where = file.original.impl_->Where();
  if (where.empty()) FailCreate(file.path(), ENOENT);
  const std::size_t slash = where.rfind('/');
  file.folder = impl_->FolderOf(slash == 0 ? "/" : where.substr(0, slash), file.path());
  file.name = where.substr(slash + 1);
  file.placed_path = InFolder(file.folder->path, file.name);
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
  original.KeepWritersOut();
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
  if (f.left_to_reread) return;  // to be read again
  while (!bytes.empty()) {
    ssize_t n = sys::Write(f.out.get(), bytes.data(), bytes.size(), f.out.name());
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

bool ReplaceBatch::MayInclude(const FileId& id) const {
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
    impl_->flushing.Wait(n, [&](std::size_t i) {
      failed[i] =
          !batch[i].left_to_reread && sys::Fsync(batch[i].out.get(), batch[i].out.name()) != 0;
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (failed[i]) shared::FailWrite();
    }
  } catch (...) {
    result.error = std::current_exception();
    return result;  // nothing placed: every original as it was
  }
  std::vector<const Folder*> folders;
  for (std::size_t i = 0; i < n; ++i) {
    Impl::File& f = batch[i];
    // Checked as late as can be, under the lease: a change after this would go to the
    // original, now unnamed.
    if (!f.Lease() || !f.Unchanged()) {
      f.LeaveToReread();
      result.changed.push_back(i);
      continue;
    }
    if (f.failure) {
      result.error = f.failure;
      break;
    }
    const Folder* dir = f.folder.get();
    const Impl::File::Placing placing = f.Place();
    if (placing == Impl::File::Placing::kReplacedMeanwhile) {
      f.LeaveToReread();
      result.changed.push_back(i);
      continue;
    }
    if (placing == Impl::File::Placing::kFailed) {
      result.error = std::make_exception_ptr(FileError(
          "Cannot create file \"" + ExpandFileName(f.path()) + "\". " + SysErrorMessage(errno)));
      break;
    }
    f.placed = true;
    f.out.Rename(std::move(f.placed_path));
    // Unmarked only once in place, so that whatever a kill leaves under a temporary name is
    // marked; a kill between the two calls leaves the mark, which the file's next rewrite drops.
    // While its original is still under the temporary name, the mark stays (~File).
    if (f.temp.empty()) static_cast<void>(Unmark(f.out.get(), f.out.name()));
    f.late = f.leased && sys::GetLease(f.fd(), f.path()) != F_RDLCK;
    f.DropLease();
    result.placed.push_back(i);
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  }
  // The placed files' folder entries made durable; best effort, as the new contents are on disk
  // already and a rename lost to a crash brings the original back whole.
  impl_->flushing.Wait(folders.size(), [&](std::size_t i) {
    static_cast<void>(sys::FsyncFolder(folders[i]->fd.get(), folders[i]->path));
  });
  impl_->ReleaseInBackground(std::move(batch));
  return result;
}

}  // namespace scriptfix::platform
