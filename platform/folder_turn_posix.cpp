// POSIX: the folder turn, flock on the folder's own descriptor and on those of the folders above.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/file_error.h"
#include "platform/folder_turn.h"
#include "platform/shared.h"
#include "platform/system_posix.h"

namespace scriptfix::platform {
namespace {

// A folder this process holds a lock on, shared by every holder in the process: flock belongs to
// the open file, so a second descriptor of the folder here would be refused as another
// process's is.
struct HeldFolder {
  dev_t dev;
  ino_t ino;
  Fd fd;
  int exclusive = 0;
  int shared = 0;
};
std::mutex held_mutex;
std::vector<std::unique_ptr<HeldFolder>>& Held() {
  static std::vector<std::unique_ptr<HeldFolder>> held;
  return held;
}

HeldFolder* Find(dev_t dev, ino_t ino) {
  for (const std::unique_ptr<HeldFolder>& h : Held()) {
    if (h->dev == dev && h->ino == ino) return h.get();
  }
  return nullptr;
}

struct Taken {
  dev_t dev;
  ino_t ino;
  bool exclusive;
};

void Release(const std::vector<Taken>& taken) {
  std::vector<std::unique_ptr<HeldFolder>>& held = Held();
  for (const Taken& t : taken) {
    for (auto it = held.begin(); it != held.end(); ++it) {
      HeldFolder& h = **it;
      if (h.dev != t.dev || h.ino != t.ino) continue;
      // An exclusive lock stays until the folder's last holder here has gone: going back to a
      // shared one would let go of it for a moment, in which another process may take it.
      --(t.exclusive ? h.exclusive : h.shared);
      if (h.exclusive == 0 && h.shared == 0) held.erase(it);
      break;
    }
  }
}

int Flock(int fd, int operation, const std::string& path) {
  while (sys::Flock(fd, operation | LOCK_NB, path) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A file system that takes no flock on a folder (NFS, where flock is a byte-range lock that an
// exclusive one needs a descriptor open for writing for): the folder takes no turn of its own
// there, and runs over it take turns by the state folder's lock alone.
bool TakesNoLocks(int error) {
  return error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

// Whether the process may hold a descriptor for each folder above the run's as well as what the
// run needs: under a very low limit on open files (ulimit -n 16) only the run's own folder takes
// a lock, as a run there must still go through. A low soft limit is only a default.
bool RoomForFoldersAbove() {
  constexpr rlim_t kEnough = 64;
  struct rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return true;
  if (r.rlim_cur < kEnough && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min(r.rlim_max, kEnough);
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &r));
    static_cast<void>(::getrlimit(RLIMIT_NOFILE, &r));
  }
  return r.rlim_cur >= kEnough;
}

[[noreturn]] void FailFolder(const std::string& folder, int code) {
  shared::Fail(
      "Cannot open folder", folder, SysErrorMessage(code),
      code == ENOENT || code == ENOTDIR ? FileErrorKind::kNotFound : FileErrorKind::kOther);
}

// When the process started, from its /proc entry: its start in clock ticks after boot.
std::int64_t StartOf(std::uint64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t name_end = line.rfind(')');  // the command's name may hold anything
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  std::ifstream proc_stat("/proc/stat");
  long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.compare(0, 6, "btime ") == 0) boot = std::stoll(line.substr(6));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || ticks == 0 || hz <= 0) return 0;
  return boot + static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(hz));
}

// The inode of the PID namespace every system starts with (PROC_PID_INIT_INO).
constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCu;

// Who holds a lock on the folder that stands in the way of the one asked for, as /proc/locks
// tells: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the pid as this process's PID
// namespace sees it.
void FindHolder(const struct stat& st, bool exclusive, TurnHolder& holder) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string file = [&] {
    char text[64];
    std::snprintf(text, sizeof text, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return std::string(text);
  }();
  std::string inode(1, ':');
  inode += std::to_string(static_cast<unsigned long long>(st.st_ino));
  bool found = false;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK") {
      continue;  // another kind of lock, or a waiter ("->")
    }
    // Some file systems (btrfs) show a device of their own in stat, another here: the inode
    // alone is taken where no lock names both.
    const bool exact = where == file;
    if (!exact && (found || where.size() < inode.size() ||
                   where.compare(where.size() - inode.size(), inode.size(), inode) != 0)) {
      continue;
    }
    if (!exclusive && access != "WRITE") continue;  // a shared lock is refused by writers only
    const std::uint64_t id = std::stoull(pid);
    if (id == static_cast<std::uint64_t>(::getpid())) continue;
    holder.over = access == "WRITE" ? TurnHolder::Over::kSame : TurnHolder::Over::kInside;
    holder.process = id;
    holder.other_namespace = id == 0;
    holder.started = id == 0 ? 0 : StartOf(id);
    found = true;
    if (exact) return;
  }
  // A holder this namespace cannot see is not listed at all (older systems list it with pid 0);
  // in the first PID namespace every process is seen, so none there has ended meanwhile.
  struct stat ns;
  if (!found && ::stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino != kFirstPidNamespace) {
    holder.other_namespace = true;
  }
}

}  // namespace

struct FolderTurn::Impl {
  std::vector<Taken> taken;
  ~Impl() {
    const std::lock_guard<std::mutex> guard(held_mutex);
    Release(taken);
  }
};

FolderTurn::FolderTurn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderTurn::~FolderTurn() = default;
FolderTurn::FolderTurn(FolderTurn&&) noexcept = default;
FolderTurn& FolderTurn::operator=(FolderTurn&&) noexcept = default;

std::optional<FolderTurn> FolderTurn::TryTake(const std::string& folder, TurnHolder& holder) {
  if (folder.empty() || folder[0] != '/') FailFolder(folder, ENOENT);
  auto impl = std::make_unique<Impl>();
  const std::lock_guard<std::mutex> guard(held_mutex);
  // Down from the root one name at a time, no link followed: the folders locked are the very
  // ones the path names.
  std::string path = "/";
  Fd dir(sys::Open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  bool readable = true;
  const bool room_above = RoomForFoldersAbove();
  if (dir.get() < 0) FailFolder(path, errno);
  std::size_t at = 1;
  for (;;) {
    while (at < folder.size() && folder[at] == '/') ++at;
    const bool last = at >= folder.size();
    struct stat st;
    if (sys::Fstat(dir.get(), &st, path) != 0) FailFolder(path, errno);
    HeldFolder* held = Find(st.st_dev, st.st_ino);
    if (held && (!last || held->exclusive > 0)) {
      ++(last ? held->exclusive : held->shared);
      impl->taken.push_back(Taken{st.st_dev, st.st_ino, last});
    } else if (held) {
      // Shared here for a folder inside it: made exclusive, which a failure leaves unlocked, so
      // the shared lock is taken again (no other process can hold it exclusively meanwhile).
      if (const int error = Flock(held->fd.get(), LOCK_EX, path)) {
        static_cast<void>(Flock(held->fd.get(), LOCK_SH, path));
        if (error != EWOULDBLOCK) FailFolder(path, error);
        holder = TurnHolder{};
        FindHolder(st, true, holder);
        return std::nullopt;
      }
      ++held->exclusive;
      impl->taken.push_back(Taken{st.st_dev, st.st_ino, true});
    } else if (readable && (last || room_above)) {
      const int error = Flock(dir.get(), last ? LOCK_EX : LOCK_SH, path);
      if (error != 0 && !TakesNoLocks(error)) {
        if (error != EWOULDBLOCK) FailFolder(path, error);
        holder = TurnHolder{};
        FindHolder(st, last, holder);
        if (!last) {
          holder.over = TurnHolder::Over::kAround;
          holder.around = path;
        }
        return std::nullopt;
      }
      if (error == 0) {
        auto h = std::make_unique<HeldFolder>();
        h->dev = st.st_dev;
        h->ino = st.st_ino;
        h->fd.Reset(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0), path);
        if (h->fd.get() < 0) FailFolder(path, errno);
        ++(last ? h->exclusive : h->shared);
        Held().push_back(std::move(h));
        impl->taken.push_back(Taken{st.st_dev, st.st_ino, last});
      }
    }
    if (last) break;
    std::size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(at, end - at);
    path += (path.size() > 1 ? "/" : "") + name;
    at = end;
    int next =
        sys::OpenAt(dir.get(), name.c_str(), path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readable = next >= 0;
    // A folder above that this account may pass through but not list takes no lock of its own.
    const bool above = folder.find_first_not_of('/', at) != std::string::npos;
    if (next < 0 && errno == EACCES && above) {
      next =
          sys::OpenAt(dir.get(), name.c_str(), path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) FailFolder(path, errno);
    dir.Reset(next, path);
  }
  return FolderTurn(std::move(impl));
}

}  // namespace scriptfix::platform
