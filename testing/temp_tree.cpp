#include "testing/temp_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace scriptfix::testing {
namespace {

#ifdef _WIN32
constexpr char kDelim = '\\';
#else
constexpr char kDelim = '/';
#endif

std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
#ifdef _WIN32
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string n = fd.cFileName;
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
#else
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
#endif
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveAll(const std::string& path) {
#ifdef _WIN32
  DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const std::string& n : ListNames(path)) RemoveAll(path + "\\" + n);
    RemoveDirectoryA(path.c_str());
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryA(path.c_str());
  } else {
    DeleteFileA(path.c_str());
  }
#else
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& n : ListNames(path)) RemoveAll(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
#endif
}

void MakeDir(const std::string& path) {
#ifdef _WIN32
  CreateDirectoryA(path.c_str(), nullptr);
#else
  mkdir(path.c_str(), 0755);
#endif
}

}  // namespace

TempTree::TempTree() {
#ifdef _WIN32
  char base[MAX_PATH + 1];
  GetTempPathA(sizeof base, base);
  static int counter = 0;
  for (;;) {
    std::string candidate = std::string(base) + "sftest" + std::to_string(GetCurrentProcessId()) +
                            "_" + std::to_string(counter++);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      root_ = candidate;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("no temp folder");
  }
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sftest-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no temp folder");
  root_ = pattern;
#endif
}

TempTree::~TempTree() { RemoveAll(root_); }

std::string TempTree::Path(std::string_view rel) const {
  std::string p = root_;
  if (rel.empty()) return p;
  p.push_back(kDelim);
  for (char c : rel) p.push_back(c == '/' ? kDelim : c);
  return p;
}

void TempTree::Write(std::string_view rel, std::string_view bytes) const {
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    MakeDir(Path(rel.substr(0, slash)));
  }
  const std::string path = Path(rel);
#ifdef _WIN32
  // Not stdio: the C runtime would turn the name through its own locale, not the ANSI code page.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD wrote = 0;
  bool ok = h != INVALID_HANDLE_VALUE &&
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) &&
            wrote == bytes.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f) ok = std::fclose(f) == 0 && ok;
#endif
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string TempTree::Read(std::string_view rel) const {
  std::string out;
  char buf[65536];
#ifdef _WIN32
  HANDLE h = CreateFileA(Path(rel).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  for (DWORD n; ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0;) out.append(buf, n);
  CloseHandle(h);
#else
  std::FILE* f = std::fopen(Path(rel).c_str(), "rb");
  if (!f) return out;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  static_cast<void>(std::fclose(f));  // read only: nothing to lose
#endif
  return out;
}

bool TempTree::Exists(std::string_view rel) const {
#ifdef _WIN32
  return GetFileAttributesA(Path(rel).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return lstat(Path(rel).c_str(), &st) == 0;
#endif
}

void TempTree::Mkdir(std::string_view rel) const {
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    MakeDir(Path(rel.substr(0, slash)));
  }
  MakeDir(Path(rel));
}

void TempTree::Remove(std::string_view rel) const { RemoveAll(Path(rel)); }

std::string TempTree::Entries(std::string_view rel) const {
  std::string out;
  for (const std::string& n : ListNames(Path(rel))) out += (out.empty() ? "" : " ") + n;
  return out;
}

bool TempTree::Symlink(std::string_view target, std::string_view rel) const {
#ifdef _WIN32
  std::string t(target);
  for (char& c : t) c = c == '/' ? '\\' : c;
  DWORD attrs = GetFileAttributesA(t.c_str());
  DWORD flags = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                    ? SYMBOLIC_LINK_FLAG_DIRECTORY
                    : 0;
  // Some systems (Wine among them) report success without making the link.
  return CreateSymbolicLinkA(Path(rel).c_str(), t.c_str(), flags | 0x2) != 0 && Exists(rel);
#else
  return symlink(std::string(target).c_str(), Path(rel).c_str()) == 0;
#endif
}

bool TempTree::HardLink(std::string_view target_rel, std::string_view rel) const {
#ifdef _WIN32
  return CreateHardLinkA(Path(rel).c_str(), Path(target_rel).c_str(), nullptr) != 0;
#else
  return link(Path(target_rel).c_str(), Path(rel).c_str()) == 0;
#endif
}

bool TempTree::MakeFifo(std::string_view rel) const {
#ifdef _WIN32
  (void)rel;
  return false;
#else
  return mkfifo(Path(rel).c_str(), 0644) == 0;
#endif
}

bool TempTree::MakeSocket(std::string_view rel) const {
#ifdef _WIN32
  (void)rel;
  return false;
#else
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = Path(rel);
  if (p.size() >= sizeof addr.sun_path) return false;
  std::copy(p.begin(), p.end(), addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
#endif
}

bool TempTree::SetReadOnly(std::string_view rel, bool read_only) const {
#ifdef _WIN32
  DWORD attrs = GetFileAttributesA(Path(rel).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  attrs = read_only ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  return SetFileAttributesA(Path(rel).c_str(), attrs) != 0;
#else
  return chmod(Path(rel).c_str(), read_only ? 0444 : 0644) == 0;
#endif
}

bool TempTree::SetHidden(std::string_view rel) const {
#ifdef _WIN32
  DWORD attrs = GetFileAttributesA(Path(rel).c_str());
  return SetFileAttributesA(Path(rel).c_str(), attrs | FILE_ATTRIBUTE_HIDDEN) != 0;
#else
  (void)rel;
  return false;
#endif
}

bool TempTree::SetSystem(std::string_view rel) const {
#ifdef _WIN32
  DWORD attrs = GetFileAttributesA(Path(rel).c_str());
  return SetFileAttributesA(Path(rel).c_str(), attrs | FILE_ATTRIBUTE_SYSTEM) != 0;
#else
  (void)rel;
  return false;
#endif
}

bool TempTree::SetMode(std::string_view rel, unsigned mode) const {
#ifdef _WIN32
  (void)rel;
  (void)mode;
  return false;
#else
  return chmod(Path(rel).c_str(), mode) == 0;
#endif
}

unsigned TempTree::Mode(std::string_view rel) const {
#ifdef _WIN32
  return GetFileAttributesA(Path(rel).c_str());
#else
  struct stat st;
  return stat(Path(rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
#endif
}

bool PermissionsApply() {
#ifdef _WIN32
  // Under Wine the read-only attribute is a permission bit, which does not stop root: probe.
  static const bool apply = [] {
    TempTree t;
    t.Write("probe", "");
    if (!t.SetReadOnly("probe", true)) return false;
    HANDLE h = CreateFileA(t.Path("probe").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    t.SetReadOnly("probe", false);
    return h == INVALID_HANDLE_VALUE;
  }();
  return apply;
#else
  return geteuid() != 0;
#endif
}

#ifndef _WIN32
bool MarkAsTemporary(const std::string& path, std::string mark, const std::string& swap) {
  if (mark.empty()) {
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    char buf[1024] = {};
    const std::size_t n = f ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) std::fclose(f);
    const std::string stat(buf, n);
    std::size_t at = stat.rfind(')') + 2;
    for (int field = 3; field < 22; ++field) at = stat.find(' ', at) + 1;
    mark = std::to_string(::getpid()) + " " + stat.substr(at, stat.find(' ', at) - at);
  }
  if (!swap.empty()) mark += " " + swap;
  return ::setxattr(path.c_str(), "user.scriptfix.made-by", mark.data(), mark.size(), 0) == 0;
}
#endif

}  // namespace scriptfix::testing
