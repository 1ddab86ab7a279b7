// The write floor of a changing run: for each script file whose content differs from its
// counterpart in a converted copy, reads it, writes the converted bytes to a new file beside it
// and renames that over it. Nothing is flushed, no permissions or owner are carried over: the
// least any rewrite in place must do.
//
//   sf-write-floor DIR CONVERTED
//
// The converted bytes are loaded into memory before the clock starts, so only the rewrite is
// timed. Prints the number of files rewritten and "seconds S", the time of the rewrite alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sf-write-floor DIR CONVERTED\n");
    return 2;
  }
  std::vector<Change> changes;
  Collect(argv[1], argv[2], changes);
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
