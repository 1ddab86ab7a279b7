// Test support for the Windows fault cases (tools/reliability/wine_faults.py), run under Wine
// beside scriptfix-cli.exe:
//   fault_helper hold PATH [SHARE]  opens PATH for reading allowing no sharing, or the sharing
//                                 SHARE names in letters of "rwd" (reading, writing,
//                                 deleting), prints "held", and keeps it open until standard
//                                 input ends
//   fault_helper set PATH ATTRS...  sets each PATH's attributes: letters of "hsr" (hidden,
//                                 system, read-only), "" for normal
//   fault_helper get PATH...      prints each PATH's attributes as those letters, one a line
// (several paths at once, since every Wine process takes a while to start)
//   fault_helper message CODE     prints the system's text for error CODE, without its trailing
//                                 spaces, control characters and dots
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr struct {
  char letter;
  DWORD bit;
} kAttributes[] = {
    {'h', FILE_ATTRIBUTE_HIDDEN}, {'s', FILE_ATTRIBUTE_SYSTEM}, {'r', FILE_ATTRIBUTE_READONLY}};

int Hold(const char* path, const char* share_letters) {
  DWORD share = 0;
  if (std::strchr(share_letters, 'r')) share |= FILE_SHARE_READ;
  if (std::strchr(share_letters, 'w')) share |= FILE_SHARE_WRITE;
  if (std::strchr(share_letters, 'd')) share |= FILE_SHARE_DELETE;
  HANDLE h = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", path, GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[64];
  while (std::fgets(buf, sizeof buf, stdin)) {
  }
  CloseHandle(h);
  return 0;
}

int Set(const char* path, const char* letters) {
  DWORD attrs = 0;
  for (const auto& a : kAttributes) {
    if (std::strchr(letters, a.letter)) attrs |= a.bit;
  }
  if (!SetFileAttributesA(path, attrs ? attrs : FILE_ATTRIBUTE_NORMAL)) {
    std::fprintf(stderr, "cannot set attributes of %s: error %lu\n", path, GetLastError());
    return 1;
  }
  return 0;
}

int Get(const char* path) {
  DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "cannot read attributes of %s: error %lu\n", path, GetLastError());
    return 1;
  }
  std::string letters;
  for (const auto& a : kAttributes) {
    if (attrs & a.bit) letters.push_back(a.letter);
  }
  std::printf("%s\n", letters.c_str());
  return 0;
}

int Message(const char* code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, std::strtoul(code, nullptr, 10), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  if (n == 0) return 1;
  std::string message(text, n);
  LocalFree(text);
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= ' ' || message.back() == '.')) {
    message.pop_back();
  }
  std::fwrite(message.data(), 1, message.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "hold") == 0) {
    return Hold(argv[2], argc == 4 ? argv[3] : "");
  }
  if (argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "set") == 0) {
    for (int i = 2; i < argc; i += 2) {
      if (Set(argv[i], argv[i + 1]) != 0) return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "get") == 0) {
    for (int i = 2; i < argc; ++i) {
      if (Get(argv[i]) != 0) return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "message") == 0) return Message(argv[2]);
  std::fprintf(
      stderr,
      "usage: fault_helper hold PATH [SHARE] | set PATH ATTRS... | get PATH... | message CODE\n");
  return 2;
}
