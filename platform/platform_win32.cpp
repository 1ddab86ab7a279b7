// Windows: paths and contents are bytes in the ANSI code page, used through the A functions.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/batch_flush_win32.h"
#include "platform/platform.h"
#include "platform/shared.h"

namespace scriptfix::platform {
namespace {

std::string SysErrorMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "Error " + std::to_string(code);
  if (text) LocalFree(text);
  return shared::Trimmed(std::move(message));
}

[[noreturn]] void FailOpen(const std::string& path, DWORD code) {
  shared::Fail("Cannot open file", path, SysErrorMessage(code));
}
[[noreturn]] void FailCreate(const std::string& path, DWORD code) {
  shared::Fail("Cannot create file", path, SysErrorMessage(code));
}
using shared::FailWrite;

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(std::exchange(other.h_, INVALID_HANDLE_VALUE));
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  bool Close() {
    bool ok = !valid() || CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

LeadBytes SystemLeadBytes() {
  LeadBytes lead;
  CPINFO info;
  if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1) {
    for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i]; i += 2) {
      lead.AddRange(info.LeadByte[i], info.LeadByte[i + 1]);
    }
  }
  return lead;
}

// Opens what path names, following links, only to ask about it.
HANDLE OpenForQuery(const std::string& path) {
  return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// An open file's path as GetFinalPathNameByHandle gives it with flags; "" when it cannot.
std::wstring FinalPathAs(HANDLE h, DWORD flags) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), flags);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// The fully resolved path of an open file or folder in its \\?\ form, which the W functions
// take at any length; "" when the system cannot tell. Under Wine this is the only sure sign of a
// Unix file link: such a link shows the attributes of a plain file.
std::wstring LongFinalPath(HANDLE h) {
  return FinalPathAs(h, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

// A \\?\ path in the everyday form the rest of the program writes.
std::wstring Everyday(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return path.erase(1, 6);  // \\server\share
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// The fully resolved path of what path names, in the everyday form; "" when it cannot be opened.
std::wstring FinalPath(const std::string& path) {
  Handle h(OpenForQuery(path));
  return h.valid() ? Everyday(LongFinalPath(h.get())) : std::wstring();
}

// The identity the run gives an open file: its fully resolved path, hashed (FNV-1a). Paths that
// reach one file through links resolve alike. Hard links resolve to their own names, which is
// all the run needs: a replaced file gets a new identity, so its other hard links keep the old
// bytes in any case. A collision would only make the run place its pending files early. (The
// volume serial and file index cost a volume query per file, far slower under Wine.)
FileId IdOfResolved(std::wstring_view final_path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : final_path) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  return FileId{1, hash | 1};  // never the all-zero "unknown"
}

}  // namespace

const LeadBytes& ContentLeadBytes() {
  static const LeadBytes lead = SystemLeadBytes();
  return lead;
}

const LeadBytes& PathLeadBytes() { return ContentLeadBytes(); }

char PathDelimiter() { return '\\'; }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool EndsWithFullStop(std::string_view text) {
  if (text.empty()) return false;
  // The last character: its two bytes when the last one is the second of a double-byte one.
  const std::size_t last =
      IsTrailByte(text, text.size() - 1, ContentLeadBytes()) ? text.size() - 2 : text.size() - 1;
  wchar_t c[2];
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data() + last,
                                    static_cast<int>(text.size() - last), c, 2);
  // 。, ． and ｡ (code page 932's single-byte one).
  return n == 1 && (c[0] == L'\u3002' || c[0] == L'\uFF0E' || c[0] == L'\uFF61');
}

bool DirectoryExists(const std::string& path) {
  DWORD attrs = GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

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

struct FolderScanner::Impl {
  std::wstring root;  // final path of the scan's root, everyday form
  // Identities made up for folders whose volume cannot tell them apart.
  std::uint64_t unknown_folders = 0;

  // Compared in UTF-16, where a backslash is always a separator, never the second byte of a
  // double-byte character; and ordinally with letter case ignored, as the file system tells
  // names apart: the locale's comparison takes some different names for equal (ss and ß).
  bool Inside(const std::wstring& final_path) const {
    if (root.empty() || final_path.size() < root.size()) return false;
    if (CompareStringOrdinal(final_path.data(), static_cast<int>(root.size()), root.data(),
                             static_cast<int>(root.size()), TRUE) != CSTR_EQUAL) {
      return false;
    }
    return final_path.size() == root.size() || root.back() == L'\\' ||
           final_path[root.size()] == L'\\';
  }
};

FolderScanner::FolderScanner(const std::string& root)
    : impl_(std::make_unique<Impl>(Impl{FinalPath(root)})) {}
FolderScanner::FolderScanner(const std::string& root, const std::string& resolved_root)
    : impl_(std::make_unique<Impl>(
          Impl{resolved_root.empty() ? FinalPath(root) : Wide(resolved_root)})) {}
FolderScanner::~FolderScanner() = default;

bool FolderScanner::List(const std::string& folder,
                         const std::function<void(const DirEntry&)>& fn) {
  WIN32_FIND_DATAA data;
  HANDLE found = FindFirstFileA((folder + "*").c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { FindClose(h); }
  } closer{found};
  DirEntry entry;
  do {
    entry.name = data.cFileName;
    // A path the A functions cannot take is passed over, as a folder too deep to search is:
    // listing it would only stop the run when its load fails.
    if (folder.size() + entry.name.size() >= MAX_PATH) continue;
    entry.is_directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    entry.hidden_or_system =
        data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link is followed only while it stays inside the scan's root; one that cannot be
      // resolved is kept, so a file link fails on its load as any unreadable file does. File
      // links that look like plain files (Wine's) are caught by Contains.
      std::wstring target = FinalPath(folder + entry.name);
      if (!target.empty() && !impl_->Inside(target)) continue;
    }
    fn(entry);
  } while (FindNextFileA(found, &data));
  return true;
}

std::optional<FileId> FolderScanner::Identify(const std::string& folder) {
  Handle h(OpenForQuery(folder));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  FileId id{info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // FAT, some SMB servers and ReFS can answer 0 here. Such a folder gets an identity of its own
  // that no other folder has, so it never passes for an ancestor (real identities have a
  // volume serial; these have none). A link loop there ends where the path grows too long.
  if (id.volume == 0 || id.index == 0) id = FileId{0, ++impl_->unknown_folders};
  return id;
}

// ---- Reading ----

struct InputFile::Impl {
  std::string path;  // as listed, for messages
  Handle h;
  std::uint64_t size = 0;
  // The file's fully resolved path, \\?\ form, and its identity, found when first asked: about
  // a quarter of a read's time under Wine, and the run needs them only of the files it takes up.
  std::wstring resolved;
  FileId id;
  bool resolved_once = false;

  const std::wstring& Resolved() {
    if (!resolved_once) {
      resolved = LongFinalPath(h.get());
      if (!resolved.empty()) id = IdOfResolved(resolved);
      resolved_once = true;
    }
    return resolved;
  }
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->h.Reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!impl_->h.valid()) FailOpen(path, GetLastError());
  LARGE_INTEGER size{};
  if (GetFileSizeEx(impl_->h.get(), &size)) impl_->size = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

const std::string& InputFile::path() const { return impl_->path; }
std::uint64_t InputFile::size() const { return impl_->size; }
// Hard links resolve to names of their own, which is all the run needs (see IdOfResolved).
std::uint64_t InputFile::links() const { return 1; }
FileId InputFile::id() const {
  impl_->Resolved();
  return impl_->id;
}

// The read's own handle lets no other program write the file.
void InputFile::Hold() {}

std::size_t InputFile::Read(char* to, std::size_t n) {
  DWORD got = 0;
  if (!ReadFile(impl_->h.get(), to, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got,
                nullptr)) {
    shared::FailRead();
  }
  return got;
}

bool FolderScanner::Contains(InputFile& file) {
  const std::wstring& target = file.impl_->Resolved();
  if (target.empty()) FailOpen(file.path(), GetLastError());
  return impl_->Inside(Everyday(target));
}

namespace {

// What a rewritten file keeps of the original's attributes: all that SetFileAttributes can set,
// except the archive bit, which the write sets as any write on Windows does.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

bool Missing(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The temporary file's name: "sf", four hex digits, ".tmp", as GetTempFileName would make it.
// Made here because GetTempFileNameA refuses folders longer than MAX_PATH-14 characters, while
// the scan lists files in folders up to MAX_PATH-2 long.
std::wstring TempName(const std::wstring& folder, unsigned n) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring name = folder + L"sf";
  for (int shift = 12; shift >= 0; shift -= 4) name += kHex[(n >> shift) & 0xF];
  return name + L".tmp";
}

struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using NtFlushBuffersFileExFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, IoStatus*);
using NtQueryVolumeInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
using NtQueryInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
constexpr int kFileInternalInformation = 6;  // FILE_INFORMATION_CLASS

struct NtCalls {
  NtFlushBuffersFileExFn flush_ex = nullptr;
  NtQueryVolumeInformationFileFn query_volume = nullptr;
  NtQueryInformationFileFn query_file = nullptr;
  bool wine = false;  // ntdll is Wine's: it exports wine_get_version
  NtCalls() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return;
    flush_ex = reinterpret_cast<NtFlushBuffersFileExFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtFlushBuffersFileEx")));
    query_volume = reinterpret_cast<NtQueryVolumeInformationFileFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
    query_file = reinterpret_cast<NtQueryInformationFileFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
    wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }
};

const NtCalls& Nt() {
  static const NtCalls calls;
  return calls;
}

// What the checks before placing compare of a file: its size and last write time, and its file
// index (FILE_INTERNAL_INFORMATION, the number GetFileInformationByHandle gives as nFileIndex).
// GetFileInformationByHandle itself also asks for the volume serial, which under Wine costs a
// round trip to its mount manager, about a millisecond a call; the volume is told by the
// resolved path instead.
struct Seen {
  std::uint64_t size = 0;
  LONGLONG write_time = 0;
  LONGLONG index = 0;
  bool operator==(const Seen&) const = default;
};

// info: the file's basic information, asked once for the attributes too.
bool Look(HANDLE h, bool with_index, Seen& seen, FILE_BASIC_INFO& info) {
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) ||
      !GetFileSizeEx(h, &size)) {
    return false;
  }
  seen.size = static_cast<std::uint64_t>(size.QuadPart);
  seen.write_time = info.LastWriteTime.QuadPart;
  if (!with_index) return true;
  IoStatus io{};
  LARGE_INTEGER index{};
  if (!Nt().query_file ||
      Nt().query_file(h, &io, &index, sizeof index, kFileInternalInformation) < 0) {
    return false;
  }
  seen.index = index.QuadPart;
  return true;
}

}  // namespace

struct ReplaceBatch::Impl {
  struct File {
    std::string path;     // as listed, for messages
    std::wstring target;  // the file itself, links resolved, \\?\ form
    std::wstring temp;    // \\?\ form
    DWORD attributes = 0;
    FileId original;
    Handle out;
    // The original, open from its read until it is replaced, letting no other program write it.
    Handle hold;
    Seen as_read;
    bool changed = false;  // since it was read: to be read again
    bool read_back = false;
    bool placed = false;

    File() = default;
    File(File&&) = default;
    ~File() {
      if (placed || temp.empty()) return;
      out.Close();
      // Left behind it would only litter the folder; it is never taken for a script. Once the
      // original is gone, though, it is the only copy of the file and stays.
      if (!Missing(target)) static_cast<void>(DeleteFileW(temp.c_str()));
    }
    void Start(InputFile original);
    bool Unchanged() const;
    void Place(std::wstring& aside);
    bool SwapAside(std::wstring& aside);
  };

  std::vector<File> files;
  std::size_t bytes = 0;

  static void FlushAll(std::vector<File>& batch, const std::function<void()>& between,
                       std::size_t& flushed);
};

void ReplaceBatch::Impl::File::Start(InputFile read) {
  path = read.path();
  // What the read saw, asked of its own handle, which lets no writer in; it goes next.
  FILE_BASIC_INFO info;
  const bool read_seen = Look(read.impl_->h.get(), true, as_read, info);
  const std::wstring read_at = read.impl_->Resolved();
  { InputFile closed(std::move(read)); }
  // Refused as Windows refuses it, also where the open below would not be: under Wine the mark
  // is a permission bit, which does not stop root.
  if (read_seen && (info.FileAttributes & FILE_ATTRIBUTE_READONLY))
    FailCreate(path, ERROR_ACCESS_DENIED);
  // The same test a re-creation would meet: a read-only file, or one another program holds
  // open, cannot be written. The handle is held until the file is replaced, shared for reading
  // and for ReplaceFile's delete only, so no other program writes the file meanwhile. It also
  // tells where the file really is: whatever its attributes say, path may be a link (Wine shows
  // a Unix file link as a plain file), and replacing the link would leave the target as it was.
  // Under Wine the hold also moves the original aside (Place), for which it needs DELETE.
  hold.Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | (Nt().wine ? DELETE : 0),
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hold.valid()) FailCreate(path, GetLastError());
  target = LongFinalPath(hold.get());
  if (target.empty()) FailCreate(path, GetLastError());
  Seen now;
  const bool hold_seen = Look(hold.get(), true, now, info);
  if (hold_seen) attributes = info.FileAttributes;
  original = IdOfResolved(target);
  // The same file as read: same resolved path (so the same volume), index, size and write time.
  changed = !read_seen || !hold_seen || read_at != target || !(now == as_read);
  if (changed) return;
  const std::wstring folder = target.substr(0, target.rfind(L'\\') + 1);
  // Started where GetTempFileName starts, so that two runs at once seldom try the same names.
  static unsigned next = GetTickCount();
  for (unsigned tries = 0; tries < 0x10000; ++tries) {
    std::wstring name = TempName(folder, next++);
    out.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.valid()) {
      temp = std::move(name);
      break;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  if (!out.valid()) FailCreate(path, GetLastError());
}

// Asked of the hold, the very file checked at the take-up, whose identity cannot have changed:
// only its size and last write time can (a view mapped for writing before the hold writes on).
bool ReplaceBatch::Impl::File::Unchanged() const {
  Seen now;
  FILE_BASIC_INFO info;
  if (!Look(hold.get(), false, now, info)) return false;
  return now.size == as_read.size && now.write_time == as_read.write_time;
}

namespace {

// Renames the open file h to path, a \\?\ path; over a file of that name only if replace.
bool RenameOpen(HANDLE h, const std::wstring& path, bool replace) {
  const std::wstring nt = L"\\??\\" + path.substr(4);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  nt.copy(info->FileName, nt.size());
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

}  // namespace

// Wine's ReplaceFileW keeps nothing of the original (it copies no security, times, streams or
// attributes): its calls show it making a backup file, moving the original there, moving the new
// file in and deleting the backup. This does the same through the hold, which Wine lets move the
// file while it keeps writers out. Wine renames over no file that is open, the hold's included,
// so the original is moved aside, not replaced: over aside, the name in its folder that holds an
// original moved aside before in this batch (a name that exists is found without a search
// through the folder, which Wine makes for a new one), else to a new name, kept in aside. The
// batch deletes its asides once placed. false, with the error, while the original is in place.
bool ReplaceBatch::Impl::File::SwapAside(std::wstring& aside) {
  if (!aside.empty() && !RenameOpen(hold.get(), aside, true)) {
    static_cast<void>(DeleteFileW(aside.c_str()));
    aside.clear();
  }
  if (aside.empty()) {
    const std::wstring folder = target.substr(0, target.rfind(L'\\') + 1);
    static unsigned next = GetTickCount() ^ 0x8000;
    for (unsigned tries = 0; tries < 0x10000 && aside.empty(); ++tries) {
      std::wstring name = TempName(folder, next++);
      if (RenameOpen(hold.get(), name, false)) {
        aside = std::move(name);
      } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
        return false;
      }
    }
    if (aside.empty()) return false;
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(), 0)) {
    const DWORD code = GetLastError();
    if (RenameOpen(hold.get(), target, false)) {
      aside.clear();
      SetLastError(code);
      return false;
    }
    placed = true;  // neither file is to be removed
    const std::wstring original = std::exchange(aside, std::wstring());
    throw FileError("Cannot create file \"" + ExpandFileName(path) + "\". " +
                    SysErrorMessage(code) + ". Its original content is in \"" +
                    Narrow(Everyday(original)) + "\", its new content in \"" +
                    Narrow(Everyday(temp)) + "\"");
  }
  return true;
}

void ReplaceBatch::Impl::File::Place(std::wstring& aside) {
  // ReplaceFile keeps the original's security, creation time and streams.
  if (Nt().wine ? !SwapAside(aside)
                : !ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                                nullptr, nullptr)) {
    DWORD code = GetLastError();
    hold.Close();  // a replacing move takes no open original
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // Without a backup name, 1176 means the original is deleted and 1177 that it was moved
      // aside to a name of the system's choosing; either way its name is free and the new
      // content is only under the temporary name. It is moved there, or kept and named.
      if (!MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        placed = true;  // the temporary file is not to be removed
        throw FileError("Cannot create file \"" + ExpandFileName(path) + "\". " +
                        SysErrorMessage(code) + ". Its new content is in \"" +
                        Narrow(Everyday(temp)) + "\"");
      }
    } else {
      // The original is still in place (1175, or a ReplaceFile that refuses the file): a plain
      // replacing move does the job, the attributes copied over below.
      static_cast<void>(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL));
      if (!MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        if (attributes) static_cast<void>(SetFileAttributesW(target.c_str(), attributes));
        FailCreate(path, code);
      }
    }
  }
  placed = true;
  hold.Close();
  // Not every ReplaceFile carries the attributes over (Wine's does not), and the archive bit
  // must be set: a backup program that goes by it would pass over the changed file.
  const DWORD wanted = (attributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  DWORD now = GetFileAttributesW(target.c_str());
  if (now != INVALID_FILE_ATTRIBUTES &&
      (now & (kKeptAttributes | FILE_ATTRIBUTE_ARCHIVE)) != wanted) {
    static_cast<void>(SetFileAttributesW(target.c_str(), wanted));
  }
}

ReplaceBatch::ReplaceBatch() : impl_(std::make_unique<Impl>()) {}
ReplaceBatch::~ReplaceBatch() = default;

void ReplaceBatch::Add(InputFile original) {
  Impl::File file;
  file.Start(std::move(original));
  impl_->files.push_back(std::move(file));
}

void ReplaceBatch::Check(InputFile original) {
  const std::string path = original.path();
  { InputFile closed(std::move(original)); }
  // The open Add's hold makes: a read-only file, or one another program holds open, fails it.
  Handle hold(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hold.valid()) FailCreate(path, GetLastError());
  if (LongFinalPath(hold.get()).empty()) FailCreate(path, GetLastError());
}

void ReplaceBatch::Write(std::string_view bytes) {
  impl_->bytes += bytes.size();
  if (impl_->files.back().changed) return;  // to be read again
  HANDLE out = impl_->files.back().out.get();
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(out, bytes.data(), want, &wrote, nullptr) || wrote == 0) FailWrite();
    bytes.remove_prefix(wrote);
  }
}

std::size_t ReplaceBatch::ReadBack(char* to, std::size_t n) {
  Impl::File& f = impl_->files.back();
  if (!f.read_back) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(f.hold.get(), start, nullptr, FILE_BEGIN)) shared::FailRead();
    f.read_back = true;
  }
  DWORD got = 0;
  if (!ReadFile(f.hold.get(), to, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got,
                nullptr)) {
    shared::FailRead();
  }
  return got;
}

void ReplaceBatch::DropLast() { impl_->files.pop_back(); }

std::size_t ReplaceBatch::size() const { return impl_->files.size(); }

bool ReplaceBatch::full() const {
  return impl_->files.size() >= shared::kBatchFiles || impl_->bytes >= shared::kBatchBytes;
}

bool ReplaceBatch::Holds(const FileId& id) const {
  for (const Impl::File& f : impl_->files) {
    if (f.original == id || f.original == FileId{} || id == FileId{}) return true;
  }
  return false;
}

// The new content is on disk (FlushAll) before it replaces the original, so whatever a crash
// leaves, every file is whole. The rename itself is written back on the file system's own
// schedule: neither ReplaceFile (REPLACEFILE_WRITE_THROUGH is documented as not supported) nor a
// folder handle offers a documented way to wait for it, and flushing a volume needs
// administrator rights.
ReplaceBatch::Result ReplaceBatch::Commit(const std::function<void()>& between) {
  std::vector<Impl::File> batch;
  batch.swap(impl_->files);
  impl_->bytes = 0;
  Result result;
  std::size_t flushed = 0;
  try {
    Impl::FlushAll(batch, between, flushed);
  } catch (...) {
    result.error = std::current_exception();
  }
  // Those flushed before a failure are still placed; a failure to place one comes before it.
  std::map<std::wstring, std::wstring> asides;  // by folder (SwapAside)
  for (std::size_t i = 0; i < flushed; ++i) {
    try {
      if (between && i > 0) between();
      if (batch[i].changed || !batch[i].Unchanged()) {
        result.changed.push_back(i);
        continue;
      }
      const std::wstring& target = batch[i].target;
      batch[i].Place(asides[target.substr(0, target.rfind(L'\\') + 1)]);
      result.placed.push_back(i);
    } catch (...) {
      result.error = std::current_exception();
      break;
    }
  }
  // Left behind, one would only litter the folder; it is never taken for a script.
  for (const auto& [folder, aside] : asides) {
    if (!aside.empty()) static_cast<void>(DeleteFileW(aside.c_str()));
  }
  return result;
}

namespace win32 {

bool UsesBatchFlush(std::wstring_view fs_name, bool remote, bool have_call) {
  return have_call && !remote && fs_name == L"NTFS";
}

std::vector<FlushKind> PlanFlushes(const std::vector<std::wstring>& volumes) {
  std::vector<FlushKind> plan(volumes.size(), FlushKind::kAlone);
  std::vector<std::wstring_view> seen;
  for (std::size_t i = volumes.size(); i-- > 0;) {
    if (volumes[i].empty()) continue;
    const bool later = std::find(seen.begin(), seen.end(), volumes[i]) != seen.end();
    plan[i] = later ? FlushKind::kWriteOut : FlushKind::kVolume;
    if (!later) seen.push_back(volumes[i]);
  }
  return plan;
}

void FlushPlanned(const std::vector<FlushKind>& plan, const std::vector<std::wstring>& volumes,
                  const std::function<bool(std::size_t, FlushKind)>& step, std::size_t& flushed) {
  flushed = 0;
  std::vector<bool> done(plan.size(), false);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!step(i, plan[i])) {
      while (flushed < i && done[flushed]) ++flushed;
      FailWrite();
    }
    if (plan[i] == FlushKind::kVolume) {
      for (std::size_t j = 0; j <= i; ++j) {
        if (volumes[j] == volumes[i]) done[j] = true;
      }
    } else if (plan[i] == FlushKind::kAlone) {
      done[i] = true;
    }
  }
  flushed = plan.size();
}

}  // namespace win32

namespace {

constexpr ULONG kFlushNoSync = 0x2;          // FLUSH_FLAGS_NO_SYNC
constexpr int kFileFsDeviceInformation = 4;  // FS_INFORMATION_CLASS
constexpr ULONG kRemoteDevice = 0x10;        // FILE_REMOTE_DEVICE
struct DeviceInfo {
  ULONG type;
  ULONG characteristics;
};

// The volume an open file is on, named by its device (\Device\HarddiskVolume3), when the
// batch scheme holds there; "" when the file must be flushed alone. The device name, unlike the
// volume serial, cannot be shared by two volumes (a cloned disk keeps its serial).
std::wstring BatchVolume(HANDLE h) {
  const NtCalls& nt = Nt();
  if (!nt.flush_ex || !nt.query_volume) return {};
  IoStatus io{};
  DeviceInfo device{};
  if (nt.query_volume(h, &io, &device, sizeof device, kFileFsDeviceInformation) < 0) return {};
  wchar_t fs_name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                     MAX_PATH + 1)) {
    return {};
  }
  if (!win32::UsesBatchFlush(fs_name, device.characteristics & kRemoteDevice, true)) return {};
  const std::wstring nt_path = FinalPathAs(h, VOLUME_NAME_NT);
  const std::wstring in_volume = FinalPathAs(h, VOLUME_NAME_NONE);
  if (nt_path.empty() || in_volume.empty() || nt_path.size() <= in_volume.size() ||
      nt_path.compare(nt_path.size() - in_volume.size(), in_volume.size(), in_volume) != 0) {
    return {};
  }
  return nt_path.substr(0, nt_path.size() - in_volume.size());
}

}  // namespace

// FlushFileBuffers writes a file out and then has the disk empty its whole write cache, a wait of
// milliseconds to tens of them on a real disk, paid per file. The two halves can be split, as
// git's core.fsyncMethod=batch does: NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC (Windows 8 on)
// writes a file's data and metadata to the disk without asking the disk to empty its cache, and
// one FlushFileBuffers afterwards, on the volume's last file of the batch, has the disk empty its
// cache, the earlier files' writes included. Until that flush has succeeded no file of the volume
// counts as on disk. The scheme is used only where both halves are documented: Microsoft lists
// FLUSH_FLAGS_NO_SYNC for NTFS, FAT and exFAT, git states the scheme as safe as a flush per file
// for NTFS and ReFS, so NTFS alone, and never on a share, whose server decides what a flush
// means. Everywhere else (and on Windows 7, which lacks the call, or when the volume cannot be
// asked) each file is flushed alone. So flushed, the files known on disk, is the prefix of the
// batch before the first file whose flush, or whose volume's full flush, has not yet succeeded:
// after a failing full flush none of that volume's earlier files is placed. An exception from
// between leaves flushed at 0: nothing of the batch is placed, every original stays as it was.
void ReplaceBatch::Impl::FlushAll(std::vector<File>& batch, const std::function<void()>& between,
                                  std::size_t& flushed) {
  std::vector<std::wstring> volumes(batch.size());
  // Every file of a folder is on the folder's volume: the volume is asked about once a folder.
  std::map<std::wstring_view, std::size_t> first_in_folder;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::wstring& target = batch[i].target;
    auto [at, added] = first_in_folder.try_emplace(
        std::wstring_view(target).substr(0, target.rfind(L'\\') + 1), i);
    volumes[i] = added ? BatchVolume(batch[i].out.get()) : volumes[at->second];
  }
  const std::vector<win32::FlushKind> plan = win32::PlanFlushes(volumes);
  auto step = [&](std::size_t i, win32::FlushKind kind) {
    if (between && i > 0) between();
    if (batch[i].changed) return true;  // nothing written
    Handle& out = batch[i].out;
    bool ok;
    if (kind == win32::FlushKind::kWriteOut) {
      IoStatus io{};
      ok = Nt().flush_ex(out.get(), kFlushNoSync, nullptr, 0, &io) >= 0;
    } else {
      ok = FlushFileBuffers(out.get());
    }
    return out.Close() && ok;
  };
  win32::FlushPlanned(plan, volumes, step, flushed);
}

// ---- Stopping and leftovers ----

namespace {

std::atomic<int> stop_request{0};

BOOL WINAPI OnStopRequest(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  stop_request.store(static_cast<int>(type) + 1);
  // Closing the console ends the process once this returns: wait for the run to stop instead.
  if (type == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() { static_cast<void>(SetConsoleCtrlHandler(OnStopRequest, TRUE)); }

int StopRequested() { return stop_request.load(); }

// As the console's default handling of Ctrl+C and Ctrl+Break ends a process.
void EndAsRequested(int) { ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

// A killed run's temporary files carry no mark of their maker here, so none is taken for certain
// to be a leftover.
void RemoveLeftovers(const std::vector<std::string>&) {}

namespace {

bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), want, &wrote, nullptr) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

// Up to Windows 7 a console write's buffer comes from a 64 KB heap the process shares, so a
// large WriteConsoleW fails: the text goes in pieces, each checked, none splitting a surrogate
// pair.
bool WriteConsoleAll(HANDLE h, std::wstring_view text) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    DWORD wrote = 0;
    if (!WriteConsoleW(h, text.data(), static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) {
      return false;
    }
    text.remove_prefix(std::min<std::size_t>(wrote, n));
  }
  return true;
}

}  // namespace

bool WriteText(Stream stream, std::string_view bytes) {
  if (bytes.empty()) return true;
  HANDLE h = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) return WriteConsoleAll(h, Wide(bytes));
  return WriteAll(h, bytes);
}

std::string FromUtf8(std::string_view utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

// The console conversion is WriteText's; files and pipes get the ANSI bytes, as for paths.
std::string ContentToTerminal(std::string_view content) { return std::string(content); }

// ---- The undo journal ----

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

std::string ResolvedFolder(const std::string& path) {
  if (!DirectoryExists(path)) return {};
  const std::wstring wide = FinalPath(path);
  if (wide.empty()) return {};
  // A name the ANSI code page cannot hold would come back as another name.
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return {};
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      bytes.data(), n, nullptr, nullptr);
  return bytes;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool PathMissing(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool IsReplaceTemporary(std::string_view name) {
  if (name.size() != 10) return false;
  auto is = [&](std::size_t i, char lower) { return (name[i] | 0x20) == lower; };
  if (!is(0, 's') || !is(1, 'f') || name[6] != '.' || !is(7, 't') || !is(8, 'm') || !is(9, 'p')) {
    return false;
  }
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()); }

struct JournalFile::Impl {
  std::string path;
  Handle h;
  std::uint64_t size = 0;
};

JournalFile::JournalFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalFile::~JournalFile() = default;
JournalFile::JournalFile(JournalFile&&) noexcept = default;
JournalFile& JournalFile::operator=(JournalFile&&) noexcept = default;

namespace {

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
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        at == last) {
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
  impl->h.Reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->h.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::nullopt;
    FailCreate(path, code);
  }
  return JournalFile(std::move(impl));
}

JournalFile JournalFile::Open(const std::string& path, bool write) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // A reader lets the writer that may hold the file go on; a writer lets in readers only.
  impl->h.Reset(CreateFileA(path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                            write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->h.valid()) FailOpen(path, GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl->h.get(), &size)) FailOpen(path, GetLastError());
  impl->size = static_cast<std::uint64_t>(size.QuadPart);
  return JournalFile(std::move(impl));
}

bool JournalFile::RemoveUnlessHeld(const std::string& path) {
  // Every handle the journal opens denies deletion, so a file in use stays.
  return DeleteFileA(path.c_str());
}

const std::string& JournalFile::path() const { return impl_->path; }
std::uint64_t JournalFile::size() const { return impl_->size; }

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
    if (!ReadFile(impl_->h.get(), to + got, want, &read, &at)) {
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
    if (!WriteFile(impl_->h.get(), bytes.data(), want, &wrote, &at) || wrote == 0) FailWrite();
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
    if (!WriteFile(impl_->h.get(), bytes.data(), want, &wrote, &at) || wrote == 0) FailWrite();
    offset += wrote;
    bytes.remove_prefix(wrote);
  }
}

void JournalFile::Truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(impl_->h.get(), FileEndOfFileInfo, &end, sizeof end)) FailWrite();
  impl_->size = size;
}

void JournalFile::Sync() {
  if (!FlushFileBuffers(impl_->h.get())) FailWrite();
}

std::uint64_t ProcessId() { return GetCurrentProcessId(); }

struct FileLock::Impl {
  Handle h;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

std::optional<FileLock> FileLock::TryTake(const std::string& path, std::string_view note,
                                          std::string& held_by) {
  const std::wstring wide = Wide(path);
  MakeFoldersAbove(path, wide);
  auto impl = std::make_unique<Impl>();
  // Shared, so the process that finds the lock taken can read the note.
  impl->h.Reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->h.valid()) FailCreate(path, GetLastError());
  // The byte locked lies far past the note, which stays readable. A byte-range lock belongs to
  // its handle: another handle of this process is refused too, and the system lets go of it when
  // the handle closes or the process ends.
  OVERLAPPED beyond = At(std::uint64_t{1} << 62);
  if (!LockFileEx(impl->h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &beyond)) {
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) FailCreate(path, code);
    held_by.assign(512, '\0');
    OVERLAPPED start = At(0);
    DWORD read = 0;
    if (!ReadFile(impl->h.get(), held_by.data(), static_cast<DWORD>(held_by.size()), &read,
                  &start)) {
      read = 0;
    }
    held_by.resize(read);
    return std::nullopt;
  }
  FILE_END_OF_FILE_INFO empty{};
  if (!SetFileInformationByHandle(impl->h.get(), FileEndOfFileInfo, &empty, sizeof empty)) {
    FailCreate(path, GetLastError());
  }
  OVERLAPPED start = At(0);
  DWORD wrote = 0;
  if (!note.empty() &&
      !WriteFile(impl->h.get(), note.data(), static_cast<DWORD>(note.size()), &wrote, &start)) {
    FailCreate(path, GetLastError());
  }
  return FileLock(std::move(impl));
}

}  // namespace scriptfix::platform
