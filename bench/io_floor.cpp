// The I/O floor of a run: walks a tree and reads each file a run has to read (every .txt and
// .ini file, letter case ignored; --all: every file) once, as cheaply as the system allows: one
// reused buffer, one read per file when the size is known, nothing done with the bytes.
//
//   sf-io-floor [--all] DIR
//
// Prints the number of files and bytes read, so a run can be checked to cover the same data.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "floor_names.h"

namespace {

bool all_files = false;
std::vector<char> buffer(1 << 20);
unsigned long long files = 0, bytes = 0;

void ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) + 1 > buffer.size()) {
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += static_cast<unsigned long long>(n);
    if (static_cast<std::size_t>(n) < buffer.size()) break;  // short read of a regular file: end
  }
  ++files;
  ::close(fd);
}

void Walk(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> subfolders;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + d->d_name;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (name[0] != '.') subfolders.push_back(std::move(path));
    } else if (type == DT_REG && (all_files || IsScriptName(name))) {
      ReadFile(path);
    }
  }
  ::closedir(dir);
  for (const std::string& sub : subfolders) Walk(sub);
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--all") == 0) {
    all_files = true;
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: sf-io-floor [--all] DIR\n");
    return 2;
  }
  Walk(argv[i]);
  std::printf("%llu files, %llu bytes\n", files, bytes);
  return 0;
}
