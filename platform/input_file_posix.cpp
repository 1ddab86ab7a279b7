// POSIX: reading, and the read lease that keeps writers out.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/input_file.h"
#include "platform/shared.h"
#include "platform/system_posix.h"

namespace scriptfix::platform {

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  // O_NONBLOCK: a FIFO put in a file's place after the scan must not hang the run.
  impl_->fd.Reset(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
  if (impl_->fd.get() < 0) FailOpen(path, errno);
  struct stat& st = impl_->st;
  if (sys::Fstat(impl_->fd.get(), &st, path) != 0) FailOpen(path, errno);
  if (S_ISDIR(st.st_mode)) FailOpen(path, EISDIR);
  if (!S_ISREG(st.st_mode)) FailOpen(path, ENXIO);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

const std::string& InputFile::path() const { return impl_->path(); }
std::uint64_t InputFile::size() const { return static_cast<std::uint64_t>(impl_->st.st_size); }
std::uint64_t InputFile::links() const { return static_cast<std::uint64_t>(impl_->st.st_nlink); }

FileId InputFile::id() const {
  return FileId{static_cast<std::uint64_t>(impl_->st.st_dev),
                static_cast<std::uint64_t>(impl_->st.st_ino)};
}

std::size_t InputFile::Read(char* to, std::size_t n) {
  for (;;) {
    const ssize_t got = sys::Read(impl_->fd.get(), to, n, impl_->path());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) shared::FailRead();
  }
}

// Another program that has the file open for writing may write it at any time: such a file is
// in use, as Windows would say; one just writing a line gets a moment. The lease is held from the
// last check to the rename (ReplaceBatch::Commit), so that a writer never waits long, nor piles up
// writes that would meet the run again and again, unless asked to hold it from here.
void InputFile::KeepWritersOut(bool until_replaced) {
  Impl& f = *impl_;
  if (f.held) return;
  bool leased = TakeLease(f.fd.get(), f.path());
  for (int wait = 0; !leased && errno == EAGAIN && wait < 100; ++wait) {
    ::usleep(10000);
    leased = TakeLease(f.fd.get(), f.path());
  }
  if (!leased && errno == EAGAIN) {
    shared::Fail("Cannot create file", f.path(), "It is open for writing in another program",
                 FileErrorKind::kInUse);
  }
  if (leased && !until_replaced) DropLease(f.fd.get(), f.path());
  f.leased = leased && until_replaced;
  f.held = true;
  // What is read from here on is the file as it is now.
  if (sys::Fstat(f.fd.get(), &f.st, f.path()) != 0) FailOpen(f.path(), errno);
}

std::size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // taskset, cgroup cpusets and the like give a process fewer processors than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t ReadersAtOnce(std::size_t wanted) {
  // A full replace batch takes five descriptors a file and leaves the run a dozen, two readers
  // among them (FilesPerBatch, replace_batch_posix.cpp); more readers take only what lies above.
  constexpr std::size_t kReckoned = 2;
  constexpr rlim_t kFullBatch =
      shared::kDescriptorsKept + shared::kDescriptorsPerFile * shared::kBatchFiles;
  wanted = std::max<std::size_t>(wanted, 1);
  if (wanted <= kReckoned) return wanted;
  struct rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return kReckoned;
  const rlim_t needed = kFullBatch + static_cast<rlim_t>(wanted - kReckoned);
  if (r.rlim_cur < r.rlim_max && r.rlim_cur < needed) {
    r.rlim_cur = std::min(r.rlim_max, needed);
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &r));
    static_cast<void>(::getrlimit(RLIMIT_NOFILE, &r));
  }
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= needed) return wanted;
  const rlim_t spare = r.rlim_cur > kFullBatch ? r.rlim_cur - kFullBatch : 0;
  return kReckoned + static_cast<std::size_t>(spare);
}

}  // namespace scriptfix::platform
