// Windows: the journal's files, held by their sharing mode, and the lock by LockFileEx, in
// %LOCALAPPDATA%.
#include <algorithm>
#include <memory>

#include "platform/state_files.h"
#include "platform/state_files_impl.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {

std::string StateFolder() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableA("LOCALAPPDATA", buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) {
      buf.resize(n);
      while (!buf.empty() && (buf.back() == '\\' || buf.back() == '/')) buf.pop_back();
      if (buf.empty()) break;
      return buf + "\\scriptfix";
    }
    buf.resize(n);
  }
  throw FileError("Cannot create file \"%LOCALAPPDATA%\\scriptfix\". LOCALAPPDATA is not set");
}

void FailUnlessMissing(const std::string& folder, unsigned long code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
    return;
  }
  shared::Fail("Cannot open folder", folder, SysErrorMessage(code));
}

namespace {

// A journal file that cannot be written: its name and the system's reason, so that a full state
// disk is told apart from a full data disk.
[[noreturn]] void FailWriting(const std::string& path, DWORD code) {
  shared::Fail("Cannot write file", path, SysErrorMessage(code));
}

// Makes the folders above path; the folders are made in UTF-16, where a backslash is never the
// second byte of a character.
void MakeFoldersAbove(const std::string& path, const std::wstring& wide) {
  const std::size_t last = wide.find_last_of(L"\\/");
  if (last == std::wstring::npos) return;
  for (std::size_t at = wide.find_first_of(L"\\/", 1); at != std::wstring::npos && at <= last;
       at = wide.find_first_of(L"\\/", at + 1)) {
    const std::wstring folder = wide.substr(0, at);
    if (folder.size() == 2 && folder[1] == L':') continue;  // a drive
    // Only the last one must succeed: one above may exist and refuse creation (a share's root).
    // A folder made is not flushed: Windows has no flush of a folder's names.
    if (!win32::CreateDirectoryW(Narrow(folder), folder.c_str()) &&
        GetLastError() != ERROR_ALREADY_EXISTS && at == last) {
      FailCreate(path, GetLastError());
    }
  }
}

}  // namespace

std::optional<JournalFile> JournalFile::CreateNew(const std::string& path) {
  const std::wstring wide = Wide(path);
  MakeFoldersAbove(path, wide);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file.Reset(
      win32::CreateFileW(path, wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
      path);
  if (!impl->file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::nullopt;
    FailCreate(path, code);
  }
  // The new name made durable before any file the journal is to record is replaced.
  if (!FlushFolderNames(wide.substr(0, wide.find_last_of(L"\\/"))))
    FailCreate(path, GetLastError());
  return JournalFile(std::move(impl));
}

JournalFile JournalFile::Open(const std::string& path, bool write) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // A reader lets the writer that may hold the file go on; a writer lets in readers only.
  impl->file.Reset(
      win32::CreateFileA(path, path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                         write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
      path);
  if (!impl->file.valid()) FailOpen(path, GetLastError());
  LARGE_INTEGER size{};
  if (!win32::GetFileSizeEx(path, impl->file.get(), &size)) FailOpen(path, GetLastError());
  impl->size = static_cast<std::uint64_t>(size.QuadPart);
  return JournalFile(std::move(impl));
}

bool JournalFile::RemoveUnlessHeld(const std::string& path) {
  // Every handle the journal opens denies deletion, so a file in use stays.
  return win32::DeleteFileA(path, path.c_str());
}

namespace {

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

std::size_t JournalFile::ReadAt(std::uint64_t offset, char* to, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at = At(offset + got);
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    if (!win32::ReadFile(impl_->path, impl_->file.get(), to + got, want, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      shared::FailRead();
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

void JournalFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at = At(impl_->size);
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!win32::WriteFile(impl_->path, impl_->file.get(), bytes.data(), want, &wrote, &at)) {
      FailWriting(impl_->path, GetLastError());
    }
    if (wrote == 0) FailWriting(impl_->path, ERROR_DISK_FULL);
    impl_->size += wrote;
    bytes.remove_prefix(wrote);
  }
}

void JournalFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  if (offset > impl_->size || bytes.size() > impl_->size - offset) FailWrite();
  while (!bytes.empty()) {
    OVERLAPPED at = At(offset);
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!win32::WriteFile(impl_->path, impl_->file.get(), bytes.data(), want, &wrote, &at)) {
      FailWriting(impl_->path, GetLastError());
    }
    if (wrote == 0) FailWriting(impl_->path, ERROR_DISK_FULL);
    offset += wrote;
    bytes.remove_prefix(wrote);
  }
}

void JournalFile::Truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!win32::SetFileInformationByHandle(impl_->path, impl_->file.get(), FileEndOfFileInfo, &end,
                                         sizeof end)) {
    FailWriting(impl_->path, GetLastError());
  }
  impl_->size = size;
}

void JournalFile::Sync() {
  if (!win32::FlushFileBuffers(impl_->path, impl_->file.get()))
    FailWriting(impl_->path, GetLastError());
}

std::uint64_t ProcessId() { return GetCurrentProcessId(); }

std::optional<FileLock> FileLock::TryTake(const std::string& path, std::string_view note,
                                          std::string& held_by) {
  const std::wstring wide = Wide(path);
  MakeFoldersAbove(path, wide);
  auto impl = std::make_unique<Impl>();
  // Shared, so the process that finds the lock taken can read the note.
  impl->file.Reset(win32::CreateFileW(path, wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr),
                   path);
  if (!impl->file.valid()) FailCreate(path, GetLastError());
  // The byte locked lies far past the note, which stays readable. A byte-range lock belongs to
  // its handle: another handle of this process is refused too, and the system lets go of it when
  // the handle closes or the process ends.
  OVERLAPPED beyond = At(std::uint64_t{1} << 62);
  if (!win32::LockFileEx(path, impl->file.get(),
                         LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 1, 0, &beyond)) {
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) FailCreate(path, code);
    held_by.assign(512, '\0');
    OVERLAPPED start = At(0);
    DWORD read = 0;
    if (!win32::ReadFile(path, impl->file.get(), held_by.data(), static_cast<DWORD>(held_by.size()),
                         &read, &start)) {
      read = 0;
    }
    held_by.resize(read);
    return std::nullopt;
  }
  FILE_END_OF_FILE_INFO empty{};
  if (!win32::SetFileInformationByHandle(path, impl->file.get(), FileEndOfFileInfo, &empty,
                                         sizeof empty)) {
    FailCreate(path, GetLastError());
  }
  OVERLAPPED start = At(0);
  DWORD wrote = 0;
  if (!note.empty() && !win32::WriteFile(path, impl->file.get(), note.data(),
                                         static_cast<DWORD>(note.size()), &wrote, &start)) {
    FailCreate(path, GetLastError());
  }
  return FileLock(std::move(impl));
}

}  // namespace scriptfix::platform
