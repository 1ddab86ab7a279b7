// Windows: paths and contents are bytes in the ANSI code page, used through the A functions.
#include <windows.h>

#include <memory>

#include "platform/platform.h"

namespace scriptfix::platform {
namespace {

std::string SysErrorMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "Error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

[[noreturn]] void Fail(const char* what, const std::string& path, DWORD code) {
  throw FileError(std::string(what) + " \"" + ExpandFileName(path) + "\". " +
                  SysErrorMessage(code));
}
[[noreturn]] void FailOpen(const std::string& path, DWORD code) {
  Fail("Cannot open file", path, code);
}
[[noreturn]] void FailCreate(const std::string& path, DWORD code) {
  Fail("Cannot create file", path, code);
}
[[noreturn]] void FailWrite() { throw FileError("Stream write error"); }

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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

// The fully resolved path of what path names, or "" when it cannot be opened.
std::string FinalPath(const std::string& path) {
  Handle h(OpenForQuery(path));
  if (!h.valid()) return {};
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleA(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // Back to the everyday form, as the rest of the program writes paths.
  if (buf.rfind("\\\\?\\UNC\\", 0) == 0) return buf.erase(1, 6);  // \\server\share
  if (buf.rfind("\\\\?\\", 0) == 0 && buf.size() >= 6 && buf[5] == ':') return buf.substr(4);
  return buf;
}

std::string FolderOf(const std::string& path) {
  const LeadBytes& lead = PathLeadBytes();
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (lead.IsLead(path[i])) {
      ++i;
    } else if (path[i] == '\\' || path[i] == '/' || path[i] == ':') {
      last = i;
    }
  }
  return last == std::string::npos ? std::string(".\\") : path.substr(0, last + 1);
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
  std::string root;  // final path of the scan's root

  bool Inside(const std::string& final_path) const {
    if (root.empty() || final_path.size() < root.size()) return false;
    if (!SameTextIgnoringCase(std::string_view(final_path).substr(0, root.size()), root)) {
      return false;
    }
    return final_path.size() == root.size() || root.back() == '\\' ||
           final_path[root.size()] == '\\';
  }
};

FolderScanner::FolderScanner(const std::string& root) : impl_(new Impl{FinalPath(root)}) {}
FolderScanner::~FolderScanner() { delete impl_; }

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
      // resolved is kept, so a file link fails on its load as any unreadable file does.
      std::string target = FinalPath(folder + entry.name);
      if (!target.empty() && !impl_->Inside(target)) continue;
    }
    fn(entry);
  } while (FindNextFileA(found, &data));
  return true;
}

std::optional<FolderId> FolderScanner::Identify(const std::string& folder) {
  Handle h(OpenForQuery(folder));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return FolderId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {
FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string storage;
  FileId id;
  return std::string(ReadWholeFile(path, storage, id));
}

std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileId& id) {
  Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) FailOpen(path, GetLastError());
  std::size_t expected = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h.get(), &info)) {
    id = IdOf(info);
    expected = static_cast<std::size_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow);
  } else {
    id = FileId{};
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h.get(), &size)) expected = static_cast<std::size_t>(size.QuadPart);
  }
  // Room for one byte more than the size: a read that comes back short of the room, having
  // brought exactly that size, has met the end, and the read that would return 0 is saved.
  if (storage.size() < expected + 1) {
    // Grown to the size wanted, not to twice the last, and the old allocation let go first: the
    // largest file alone sets the memory this takes.
    std::string().swap(storage);
    storage.resize(expected + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == storage.size()) storage.resize(storage.size() * 2 + 4096);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(storage.size() - used, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h.get(), storage.data() + used, want, &got, nullptr)) {
      throw FileError("Stream read error");
    }
    if (got == 0) break;
    used += got;
    if (got < want && used == expected) break;
  }
  return std::string_view(storage.data(), used);
}

struct FileReplacement::Impl {
  std::string path;    // as listed, for messages
  std::string target;  // the file itself, links resolved
  std::string folder;  // target's folder
  std::string temp;
  DWORD attributes = 0;
  FileId original;
  Handle out;
  bool committed = false;

  ~Impl() {
    if (!committed && !temp.empty()) {
      out.Close();
      // Left behind it would only litter the folder; it is never taken for a script.
      static_cast<void>(DeleteFileA(temp.c_str()));
    }
  }
};

FileReplacement::FileReplacement(const std::string& path) : impl_(new Impl) {
  std::unique_ptr<Impl> impl(impl_);
  impl->path = path;
  impl->target = path;
  DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    impl->target = FinalPath(path);
    if (impl->target.empty()) FailCreate(path, GetLastError());
  }
  {
    // The same test a re-creation would meet: a read-only file, or one another program holds
    // open, cannot be written.
    Handle original(CreateFileA(impl->target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!original.valid()) FailCreate(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(original.get(), &info)) {
      impl->attributes = info.dwFileAttributes;
      impl->original = IdOf(info);
    }
  }
  impl->folder = FolderOf(impl->target);
  // GetTempFileName makes "sfXXXX.tmp": never taken for a script.
  char temp[MAX_PATH + 1];
  if (!GetTempFileNameA(impl->folder.c_str(), "sf", 0, temp)) {
    FailCreate(path, GetLastError());
  }
  impl->temp = temp;
  impl->out.Reset(
      CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->out.valid()) FailCreate(path, GetLastError());
  static_cast<void>(impl.release());  // impl_ owns it from here
}

FileReplacement::~FileReplacement() { delete impl_; }

void FileReplacement::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(impl_->out.get(), bytes.data(), want, &wrote, nullptr) || wrote == 0) {
      FailWrite();
    }
    bytes.remove_prefix(wrote);
  }
}

void FileReplacement::Commit() {
  Flush();
  Place();
}

void FileReplacement::Finish() {}

void FileReplacement::Flush() {
  if (!FlushFileBuffers(impl_->out.get())) FailWrite();
  if (!impl_->out.Close()) FailWrite();
}

void FileReplacement::Place() {
  // ReplaceFile keeps the original's attributes, security and creation time. Where it cannot
  // (error 1176 among them: the original is still in place), a plain replacing move with the
  // attributes copied over does the job.
  if (!ReplaceFileA(impl_->target.c_str(), impl_->temp.c_str(), nullptr,
                    REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                    nullptr)) {
    DWORD attrs = impl_->attributes & ~FILE_ATTRIBUTE_READONLY;
    // Best effort: should clearing fail, the move fails and says why.
    static_cast<void>(
        SetFileAttributesA(impl_->temp.c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL));
    static_cast<void>(SetFileAttributesA(impl_->target.c_str(), FILE_ATTRIBUTE_NORMAL));
    if (!MoveFileExA(impl_->temp.c_str(), impl_->target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD code = GetLastError();
      if (impl_->attributes) {
        static_cast<void>(SetFileAttributesA(impl_->target.c_str(), impl_->attributes));
      }
      FailCreate(impl_->path, code);
    }
  }
  impl_->committed = true;
  // Not every ReplaceFile carries the attributes over (Wine's does not): make sure they are kept.
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  DWORD now = GetFileAttributesA(impl_->target.c_str());
  if (impl_->attributes && now != INVALID_FILE_ATTRIBUTES &&
      (now & kept) != (impl_->attributes & kept)) {
    static_cast<void>(
        SetFileAttributesA(impl_->target.c_str(), (now & ~kept) | (impl_->attributes & kept)));
  }
}

// The read's facts save nothing here yet: the replacement looks the file up itself.
std::string_view ReadWholeFile(const std::string& path, std::string& storage, FileFacts& facts) {
  return ReadWholeFile(path, storage, facts.id);
}
FileReplacement::FileReplacement(const std::string& path, const FileFacts&)
    : FileReplacement(path) {}

FileId FileReplacement::original() const { return impl_->original; }

const std::string& FileReplacement::folder() const { return impl_->folder; }

void FileReplacement::FlushAll(const std::vector<FileReplacement*>& batch, std::size_t& flushed) {
  for (flushed = 0; flushed < batch.size(); ++flushed) batch[flushed]->Flush();
}

// ReplaceFile and MoveFileEx with MOVEFILE_WRITE_THROUGH have made the entries durable.
void SyncFolders(const std::vector<std::string>&) {}

void WriteText(Stream stream, std::string_view bytes) {
  HANDLE h = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || bytes.empty()) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    int n =
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    DWORD wrote;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    return;
  }
  while (!bytes.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) || !wrote) {
      return;
    }
    bytes.remove_prefix(wrote);
  }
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

}  // namespace scriptfix::platform
