// Windows: '\\' separates names.
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {

char PathDelimiter() { return '\\'; }

bool DirectoryExists(const std::string& path) {
  DWORD attrs = win32::GetFileAttributesA(path, path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// GetFullPathNameA returns the length without the terminator when the result fits, else the size
// needed with it; the buffer grows to that and the call repeats. A 300-character result first
// returns 301 against 260, the buffer becomes 302, and the second call returns 300. On failure the
// path comes back as given.
std::string ExpandFileName(const std::string& path) {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return path;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

bool SamePath(const std::string& a, const std::string& b) {
  const std::wstring wa = Wide(a), wb = Wide(b);
  // TRUE asks the ordinal comparison to ignore case.
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string ResolvedFolder(const std::string& path) {
  if (!DirectoryExists(path)) return {};
  const std::wstring wide = FinalPath(path);
  if (wide.empty()) return {};
  // A name the ANSI code page cannot hold would come back as another name.
  BOOL lossy = FALSE;
  // The first call, with no output buffer, only counts the bytes. lossy is set when a character
  // has no exact form, and WC_NO_BEST_FIT_CHARS keeps a look-alike from standing in for it
  // unnoticed.
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return {};
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      bytes.data(), n, nullptr, nullptr);
  return bytes;
}

bool PathExists(const std::string& path) {
  return win32::GetFileAttributesA(path, path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool PathMissing(const std::string& path) {
  if (win32::GetFileAttributesA(path, path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  // Read at once, before another call can change it.
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool RemoveFile(const std::string& path) { return win32::DeleteFileA(path, path.c_str()); }

}  // namespace scriptfix::platform
