// Windows: the file-system calls of the platform files, each through the file system in use
// (file_system.h). A wrapper takes the API's own arguments after name, the path the call is about
// (for a call on a handle, the name the file was opened or made by) and, where there is one, the
// second name. Names are bytes in the ANSI code page, as the A functions take them; a W call's
// name is its path narrowed, without the \\?\ prefix. A call the file system fails is not made:
// the wrapper sets the Win32 code of the fault (an NTSTATUS for the Nt calls) and returns the
// API's failure value, as the system would.
#pragma once

#include <windows.h>

#include <string_view>
#include <type_traits>

#include "platform/file_system.h"

namespace scriptfix::platform::win32 {

// The Win32 code the system answers with for fault; name_taken is the one the call gives for a
// name that exists (ERROR_FILE_EXISTS for CreateFile's CREATE_NEW).
constexpr DWORD ErrorOf(Fault fault, DWORD name_taken = ERROR_ALREADY_EXISTS) {
  switch (fault) {
    case Fault::kNone:
      return ERROR_SUCCESS;
    case Fault::kNoSpace:
      return ERROR_DISK_FULL;
    case Fault::kIoError:
      return ERROR_IO_DEVICE;
    case Fault::kAccessDenied:
      return ERROR_ACCESS_DENIED;
    case Fault::kSharingViolation:
      return ERROR_SHARING_VIOLATION;
    case Fault::kNameTaken:
      return name_taken;
    case Fault::kReplaceNotMoved:
      return ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    case Fault::kReplaceNotRemoved:
      return ERROR_UNABLE_TO_REMOVE_REPLACED;
    case Fault::kReplaceMovedAside:
      return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
  }
  return ERROR_GEN_FAILURE;
}

// The NTSTATUS of fault for the Nt calls, whose callers test only for a failure (< 0).
constexpr LONG StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return 0;
    case Fault::kNoSpace:
      return static_cast<LONG>(0xC000007F);  // STATUS_DISK_FULL
    case Fault::kIoError:
      return static_cast<LONG>(0xC0000185);  // STATUS_IO_DEVICE_ERROR
    case Fault::kAccessDenied:
      return static_cast<LONG>(0xC0000022);  // STATUS_ACCESS_DENIED
    case Fault::kSharingViolation:
      return static_cast<LONG>(0xC0000043);  // STATUS_SHARING_VIOLATION
    case Fault::kNameTaken:
      return static_cast<LONG>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
    default:
      return static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL
  }
}

// Asks the file system in use; false, with the fault's code set, when the call is not to be made.
inline bool Allowed(Call call, std::string_view name, std::string_view to = {},
                    DWORD name_taken = ERROR_ALREADY_EXISTS) {
  const Fault fault = Files().Before(call, name, to);
  if (fault == Fault::kNone) return true;
  SetLastError(ErrorOf(fault, name_taken));
  return false;
}

// Tells it of a call that went through, keeping the call's own last error (OPEN_ALWAYS and
// FindNextFile leave one the caller reads).
inline void Done(Call call, std::string_view name, std::string_view to = {}) {
  const DWORD code = GetLastError();
  Files().After(call, name, to);
  SetLastError(code);
}

// Makes the call when the file system lets it: the result, told after when ok(result).
template <class Make, class Ok>
inline auto Through(Call call, std::string_view name, std::string_view to,
                    std::invoke_result_t<Make> failed, Make make, Ok ok,
                    DWORD name_taken = ERROR_ALREADY_EXISTS) {
  if (!Allowed(call, name, to, name_taken)) return failed;
  auto result = make();
  if (ok(result)) Done(call, name, to);
  return result;
}

inline bool IsTrue(BOOL b) { return b != FALSE; }
inline bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE; }

// kCreate where the call may make the file, kOpen where it only opens one.
constexpr Call CallOfDisposition(DWORD disposition) {
  return disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS
             ? Call::kCreate
             : Call::kOpen;
}

inline HANDLE CreateFileW(std::string_view name, const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE tmpl) {
  return Through(
      CallOfDisposition(disposition), name, {}, INVALID_HANDLE_VALUE,
      [&] { return ::CreateFileW(path, access, share, security, disposition, flags, tmpl); },
      IsValid, disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS);
}

inline HANDLE CreateFileA(std::string_view name, const char* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE tmpl) {
  return Through(
      CallOfDisposition(disposition), name, {}, INVALID_HANDLE_VALUE,
      [&] { return ::CreateFileA(path, access, share, security, disposition, flags, tmpl); },
      IsValid, disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS);
}

inline BOOL ReadFile(std::string_view name, HANDLE h, void* to, DWORD n, DWORD* got,
                     OVERLAPPED* at) {
  return Through(
      Call::kRead, name, {}, FALSE, [&] { return ::ReadFile(h, to, n, got, at); }, IsTrue);
}

inline BOOL WriteFile(std::string_view name, HANDLE h, const void* bytes, DWORD n, DWORD* wrote,
                      OVERLAPPED* at) {
  return Through(
      Call::kWrite, name, {}, FALSE, [&] { return ::WriteFile(h, bytes, n, wrote, at); }, IsTrue);
}

inline BOOL FlushFileBuffers(std::string_view name, HANDLE h) {
  return Through(
      Call::kFlush, name, {}, FALSE, [&] { return ::FlushFileBuffers(h); }, IsTrue);
}

// FlushFileBuffers on a folder's handle, opened for writing with FILE_FLAG_BACKUP_SEMANTICS: the
// folder's entries, its data, to the disk (under Wine an fsync of the folder).
inline BOOL FlushFolder(std::string_view name, HANDLE h) {
  return Through(
      Call::kFolderSync, name, {}, FALSE, [&] { return ::FlushFileBuffers(h); }, IsTrue);
}

// A call of ntdll's found at run time, fn: NtFlushBuffersFileEx or a test's stand-in for it
// (kWriteOut), NtQueryInformationFile or NtQueryVolumeInformationFile (kStat). Its NTSTATUS.
template <class Fn, class... Args>
inline LONG NtCall(Call call, std::string_view name, Fn fn, HANDLE h, Args... args) {
  const Fault fault = Files().Before(call, name, {});
  if (fault != Fault::kNone) return StatusOf(fault);
  const LONG status = fn(h, args...);
  if (status >= 0) Done(call, name);
  return status;
}

// kSetSize for FileEndOfFileInfo, kRename for FileRenameInfo (to: the new name), kRemove for
// FileDispositionInfo, kAttributes for FileBasicInfo.
inline BOOL SetFileInformationByHandle(std::string_view name, HANDLE h,
                                       FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size,
                                       std::string_view to = {}) {
  const Call call = kind == FileRenameInfo        ? Call::kRename
                    : kind == FileDispositionInfo ? Call::kRemove
                    : kind == FileBasicInfo       ? Call::kAttributes
                                                  : Call::kSetSize;
  return Through(
      call, name, to, FALSE, [&] { return ::SetFileInformationByHandle(h, kind, info, size); },
      IsTrue);
}

inline BOOL MoveFileExW(std::string_view name, std::string_view to, const wchar_t* from_path,
                        const wchar_t* to_path, DWORD flags) {
  return Through(
      Call::kRename, name, to, FALSE, [&] { return ::MoveFileExW(from_path, to_path, flags); },
      IsTrue);
}

// name: the file replaced; replacement: the file that takes its place (kReplace's `to` is
// replaced by its path).
inline BOOL ReplaceFileW(std::string_view name, std::string_view replacement, const wchar_t* path,
                         const wchar_t* replacement_path, DWORD flags) {
  return Through(
      Call::kReplace, replacement, name, FALSE,
      [&] { return ::ReplaceFileW(path, replacement_path, nullptr, flags, nullptr, nullptr); },
      IsTrue);
}

inline BOOL DeleteFileW(std::string_view name, const wchar_t* path) {
  return Through(
      Call::kRemove, name, {}, FALSE, [&] { return ::DeleteFileW(path); }, IsTrue);
}

inline BOOL DeleteFileA(std::string_view name, const char* path) {
  return Through(
      Call::kRemove, name, {}, FALSE, [&] { return ::DeleteFileA(path); }, IsTrue);
}

inline BOOL GetFileInformationByHandle(std::string_view name, HANDLE h,
                                       BY_HANDLE_FILE_INFORMATION* info) {
  return Through(
      Call::kStat, name, {}, FALSE, [&] { return ::GetFileInformationByHandle(h, info); }, IsTrue);
}

inline BOOL GetFileInformationByHandleEx(std::string_view name, HANDLE h,
                                         FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
  return Through(
      Call::kStat, name, {}, FALSE,
      [&] { return ::GetFileInformationByHandleEx(h, kind, info, size); }, IsTrue);
}

inline BOOL GetFileSizeEx(std::string_view name, HANDLE h, LARGE_INTEGER* size) {
  return Through(
      Call::kStat, name, {}, FALSE, [&] { return ::GetFileSizeEx(h, size); }, IsTrue);
}

inline DWORD GetFileAttributesW(std::string_view name, const wchar_t* path) {
  return Through(
      Call::kStat, name, {}, INVALID_FILE_ATTRIBUTES, [&] { return ::GetFileAttributesW(path); },
      [](DWORD a) { return a != INVALID_FILE_ATTRIBUTES; });
}

inline DWORD GetFileAttributesA(std::string_view name, const char* path) {
  return Through(
      Call::kStat, name, {}, INVALID_FILE_ATTRIBUTES, [&] { return ::GetFileAttributesA(path); },
      [](DWORD a) { return a != INVALID_FILE_ATTRIBUTES; });
}

// The path of an open file (kStat); 0 when it cannot be given.
inline DWORD GetFinalPathNameByHandleW(std::string_view name, HANDLE h, wchar_t* to, DWORD n,
                                       DWORD flags) {
  return Through(
      Call::kStat, name, {}, DWORD{0}, [&] { return ::GetFinalPathNameByHandleW(h, to, n, flags); },
      [](DWORD got) { return got != 0; });
}

// The file system's name of an open file's volume (kStat).
inline BOOL GetVolumeInformationByHandleW(std::string_view name, HANDLE h, wchar_t* fs_name,
                                          DWORD n) {
  return Through(
      Call::kStat, name, {}, FALSE,
      [&] {
        return ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                               n);
      },
      IsTrue);
}

inline BOOL SetFileAttributesW(std::string_view name, const wchar_t* path, DWORD attributes) {
  return Through(
      Call::kAttributes, name, {}, FALSE, [&] { return ::SetFileAttributesW(path, attributes); },
      IsTrue);
}

inline BOOL LockFileEx(std::string_view name, HANDLE h, DWORD flags, DWORD low, DWORD high,
                       OVERLAPPED* at) {
  return Through(
      Call::kLock, name, {}, FALSE, [&] { return ::LockFileEx(h, flags, 0, low, high, at); },
      IsTrue);
}

// name: the folder listed; path: the pattern.
inline HANDLE FindFirstFileA(std::string_view name, const char* path, WIN32_FIND_DATAA* data) {
  return Through(
      Call::kList, name, {}, INVALID_HANDLE_VALUE, [&] { return ::FindFirstFileA(path, data); },
      IsValid);
}

inline BOOL FindNextFileA(std::string_view name, HANDLE found, WIN32_FIND_DATAA* data) {
  return Through(
      Call::kList, name, {}, FALSE, [&] { return ::FindNextFileA(found, data); }, IsTrue);
}

inline BOOL CreateDirectoryW(std::string_view name, const wchar_t* path) {
  return Through(
      Call::kMakeFolder, name, {}, FALSE, [&] { return ::CreateDirectoryW(path, nullptr); },
      IsTrue);
}

// A close the file system fails still lets go of the handle, as the system's own close does
// whatever it answers: a handle kept open would hold the file against its removal.
inline BOOL CloseHandle(std::string_view name, HANDLE h) {
  if (!Allowed(Call::kClose, name, {}, ERROR_ALREADY_EXISTS)) {
    const DWORD error = ::GetLastError();
    static_cast<void>(::CloseHandle(h));
    ::SetLastError(error);
    return FALSE;
  }
  const BOOL closed = ::CloseHandle(h);
  if (closed) Done(Call::kClose, name, {});
  return closed;
}

}  // namespace scriptfix::platform::win32
