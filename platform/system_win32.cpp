// Windows: the helpers the _win32 files share (system_win32.h).
#include "platform/system_win32.h"

#include <string>

namespace scriptfix::platform {
namespace {

// What a caller may tell of the system's error code.
FileErrorKind KindOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileErrorKind::kNotFound;
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) return FileErrorKind::kDenied;
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return FileErrorKind::kInUse;
  return FileErrorKind::kOther;
}

}  // namespace

std::string SysErrorMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "Error " + std::to_string(code);
  if (text) LocalFree(text);
  return shared::Trimmed(std::move(message));
}

void FailOpen(const std::string& path, DWORD code) {
  shared::Fail("Cannot open file", path, SysErrorMessage(code), KindOf(code));
}
void FailCreate(const std::string& path, DWORD code) {
  shared::Fail("Cannot create file", path, SysErrorMessage(code), KindOf(code));
}

HANDLE OpenForQuery(const std::string& path) {
  return win32::CreateFileA(path, path.c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring Wide(std::string_view bytes) {
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n,
                      nullptr, nullptr);
  return bytes;
}

std::wstring FinalPathAs(std::string_view name, HANDLE h, DWORD flags) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = win32::GetFinalPathNameByHandleW(name, h, buf.data(), static_cast<DWORD>(buf.size()),
                                               flags);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

std::wstring LongFinalPath(std::string_view name, HANDLE h) {
  return FinalPathAs(name, h, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

std::wstring WithoutLongPathPrefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return path.erase(1, 6);  // \\server\share
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

std::wstring FinalPath(const std::string& path) {
  Handle h(OpenForQuery(path), path);
  return h.valid() ? WithoutLongPathPrefix(LongFinalPath(path, h.get())) : std::wstring();
}

bool FlushFolderNames(const std::wstring& folder) {
  const std::string name = Narrow(WithoutLongPathPrefix(folder));
  const Handle h(win32::CreateFileW(name, folder.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                 name);
  return h.valid() && win32::FlushFolder(name, h.get());
}

FileId IdOfResolved(std::wstring_view final_path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : final_path) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  return FileId{1, hash | 1};  // never the all-zero "unknown"
}

}  // namespace scriptfix::platform
