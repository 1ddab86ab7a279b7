// The write floor of a changing run: for each script file whose content differs from its
// counterpart in a converted copy, reads it, writes the converted bytes to a new file beside it
// and renames that over it. Nothing is flushed, no permissions or owner are carried over: the
// least any rewrite in place must do.
//
//   sf-write-floor DIR CONVERTED
//   sf-write-floor DIR CONVERTED each|batch THREADS
//
// With a mode, the least a durable rewrite must do, on THREADS threads: each file read, its new
// bytes written to a new file beside it, fsync'd and renamed over it, and then every folder a file
// was renamed in fsync'd. "each": every thread takes the next file and does all of that to it, so
// THREADS fsyncs are in flight at once. "batch": as the run arranges it, 256 files at a time, the
// reads, creates and writes shared out over the threads, then 16 fsyncs in flight (whatever
// THREADS is), then the renames shared out over the threads; the folders at the end, 16 in flight.
//
// The converted bytes are loaded into memory before the clock starts, so only the rewrite is
// timed. Prints the number of files rewritten and "seconds S", the time of the rewrite alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor_names.h"

namespace {

struct Change {
  std::string path;
  std::string bytes;
};

bool Slurp(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

// Every script file under dir whose counterpart under converted differs from it, in the order
// the file system lists them.
void Collect(const std::string& dir, const std::string& converted, std::vector<Change>& changes) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subfolders;
  std::string before;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      if (name[0] != '.') subfolders.push_back(e->d_name);
    } else if (e->d_type == DT_REG && IsScriptName(name)) {
      Change c{path, {}};
      if (Slurp(path, before) && Slurp(converted + "/" + e->d_name, c.bytes) && before != c.bytes) {
        changes.push_back(std::move(c));
      }
    }
  }
  ::closedir(d);
  for (const std::string& sub : subfolders)
    Collect(dir + "/" + sub, converted + "/" + sub, changes);
}

// Runs fn(i) for i in [0, n) on threads threads that take the next i as they come; false when
// any call was.
bool OnThreads(std::size_t threads, std::size_t n, const std::function<bool(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      if (!fn(i)) ok = false;
    }
  };
  std::vector<std::thread> helpers;
  while (helpers.size() + 1 < std::min(threads, n)) helpers.emplace_back(take);
  take();
  for (std::thread& h : helpers) h.join();
  return ok;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The new file of change i, read and written but not flushed: its descriptor, or -1.
int ReadAndWrite(const Change& c, std::size_t i) {
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  thread_local std::vector<char> buffer(1 << 20);
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) + 1 > buffer.size()) {
    buffer.resize(st.st_size + 1);
  }
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got < 0) return -1;
  const std::string temp = FolderOf(c.path) + "/.floor-tmp-" + std::to_string(i);
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::write(fd, c.bytes.data(), c.bytes.size()) != static_cast<ssize_t>(c.bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool RenameIn(const Change& c, std::size_t i) {
  const std::string temp = FolderOf(c.path) + "/.floor-tmp-" + std::to_string(i);
  return ::rename(temp.c_str(), c.path.c_str()) == 0;
}

bool FlushFolders(const std::vector<Change>& changes) {
  std::vector<std::string> folders;
  for (const Change& c : changes) folders.push_back(FolderOf(c.path));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return OnThreads(16, folders.size(), [&](std::size_t i) {
    const int fd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
  });
}

bool Each(const std::vector<Change>& changes, std::size_t threads) {
  return OnThreads(threads, changes.size(),
                   [&](std::size_t i) {
                     const int fd = ReadAndWrite(changes[i], i);
                     const bool ok = fd >= 0 && ::fsync(fd) == 0;
                     return ::close(fd) == 0 && ok && RenameIn(changes[i], i);
                   }) &&
         FlushFolders(changes);
}

// The seconds each stage of Batch took, summed over the batches: writing, flushing, renaming,
// the folders.
double stage_seconds[4];

bool Batch(const std::vector<Change>& changes, std::size_t threads) {
  constexpr std::size_t kBatch = 256;
  std::vector<int> out(kBatch, -1);
  auto clock = std::chrono::steady_clock::now();
  const auto lap = [&](int stage) {
    const auto now = std::chrono::steady_clock::now();
    stage_seconds[stage] += std::chrono::duration<double>(now - clock).count();
    clock = now;
    return true;
  };
  for (std::size_t first = 0; first < changes.size(); first += kBatch) {
    const std::size_t n = std::min(kBatch, changes.size() - first);
    const bool ok =
        OnThreads(threads, n,
                  [&](std::size_t i) {
                    return (out[i] = ReadAndWrite(changes[first + i], first + i)) >= 0;
                  }) &&
        lap(0) &&
        OnThreads(16, n,
                  [&](std::size_t i) {
                    const bool flushed = ::fsync(out[i]) == 0;
                    return ::close(out[i]) == 0 && flushed;
                  }) &&
        lap(1) &&
        OnThreads(threads, n,
                  [&](std::size_t i) { return RenameIn(changes[first + i], first + i); }) &&
        lap(2);
    if (!ok) return false;
  }
  return FlushFolders(changes) && lap(3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[3] : "";
  const std::size_t threads = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
  if (argc != 3 && !(argc == 5 && (mode == "each" || mode == "batch") && threads > 0)) {
    std::fprintf(stderr, "usage: sf-write-floor DIR CONVERTED [each|batch THREADS]\n");
    return 2;
  }
  std::vector<Change> changes;
  Collect(argv[1], argv[2], changes);
  if (!mode.empty()) {
    const auto start = std::chrono::steady_clock::now();
    if (!(mode == "each" ? Each(changes, threads) : Batch(changes, threads))) return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu files, %s, %zu threads", changes.size(), mode.c_str(), threads);
    if (mode == "batch") {
      std::printf(": write %.3f s, flush %.3f s, rename %.3f s, folders %.3f s", stage_seconds[0],
                  stage_seconds[1], stage_seconds[2], stage_seconds[3]);
    }
    std::printf("\nseconds %.6f\n", seconds);
    return 0;
  }
  std::vector<char> buffer(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  for (const Change& c : changes) {
    int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return 1;
    if (static_cast<std::size_t>(st.st_size) + 1 > buffer.size()) buffer.resize(st.st_size + 1);
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got < 0) return 1;
    const std::string temp = c.path.substr(0, c.path.rfind('/') + 1) + ".floor-tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    if (::write(fd, c.bytes.data(), c.bytes.size()) != static_cast<ssize_t>(c.bytes.size())) {
      return 1;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), c.path.c_str()) != 0) return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files\nseconds %.6f\n", changes.size(), seconds);
  return 0;
}
