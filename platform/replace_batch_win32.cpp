// Windows: replacing through ReplaceFile (under Wine, moving the original aside through the
// handle that keeps writers out), the batch flushed by the plan of batch_flush_win32.h.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/batch_flush_win32.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {

namespace {

// What a rewritten file keeps of the original's attributes: all that SetFileAttributes can set,
// except the archive bit, which the write sets as any write on Windows does.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// name: path narrowed, for the file system in use.
bool Missing(std::string_view name, const std::wstring& path) {
  if (win32::GetFileAttributesW(name, path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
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

std::atomic<bool>& ByReplaceFile() {
  static std::atomic<bool> yes{!Nt().wine};
  return yes;
}

// Set by a test (win32::FlushByVolumePlan) to run the volume plan's branches under Wine.
std::atomic<bool>& ByVolumePlan() {
  static std::atomic<bool> yes{false};
  return yes;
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
bool Look(const Handle& h, bool with_index, Seen& seen, FILE_BASIC_INFO& info) {
  LARGE_INTEGER size{};
  if (!win32::GetFileInformationByHandleEx(h.name(), h.get(), FileBasicInfo, &info, sizeof info) ||
      !win32::GetFileSizeEx(h.name(), h.get(), &size)) {
    return false;
  }
  seen.size = static_cast<std::uint64_t>(size.QuadPart);
  seen.write_time = info.LastWriteTime.QuadPart;
  if (!with_index) return true;
  IoStatus io{};
  LARGE_INTEGER index{};
  if (!Nt().query_file ||
      win32::NtCall(Call::kStat, h.name(), Nt().query_file, h.get(), &io, &index,
                    ULONG{sizeof index}, kFileInternalInformation) < 0) {
    return false;
  }
  seen.index = index.QuadPart;
  return true;
}

// An original moved aside (SwapAside): its \\?\ path, and that name as the file system in use
// is told it.
struct Aside {
  std::wstring path;
  std::string name;
  bool empty() const { return path.empty(); }
  void clear() {
    path.clear();
    name.clear();
  }
};

// The names placed in these folders to the disk (FlushFolderNames), a few folders side by side,
// so that a power cut takes back no file reported. Best effort, as on POSIX: the new contents
// are on disk already, and a rename a crash takes back leaves the original whole.
void FlushFolders(const std::vector<std::wstring>& folders) {
  constexpr std::size_t kThreads = 8;
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) {
      static_cast<void>(FlushFolderNames(folders[i]));
    }
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < std::min(folders.size(), kThreads)) helpers.emplace_back(take);
  } catch (const std::system_error&) {
    // No more threads to be had: those there are, and this one, do the rest.
  }
  take();
  for (std::thread& h : helpers) h.join();
}

}  // namespace

struct ReplaceBatch::Impl {
  struct File {
    std::string path;     // as listed, for messages
    std::wstring target;  // the file itself, links resolved, \\?\ form
    std::wstring temp;    // \\?\ form
    // target and temp as the file system in use is told them: narrowed, without the prefix
    std::string target_name, temp_name;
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
      if (!Missing(target_name, target)) {
        static_cast<void>(win32::DeleteFileW(temp_name, temp.c_str()));
      }
    }
    void Start(InputFile original);
    bool Unchanged() const;
    void Place(Aside& aside);
    bool SwapAside(Aside& aside);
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
  const bool read_seen = Look(read.impl_->h, true, as_read, info);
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
  hold.Reset(win32::CreateFileA(path, path.c_str(),
                                GENERIC_READ | GENERIC_WRITE | (Nt().wine ? DELETE : 0),
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr),
             path);
  if (!hold.valid()) FailCreate(path, GetLastError());
  target = LongFinalPath(path, hold.get());
  if (target.empty()) FailCreate(path, GetLastError());
  target_name = Narrow(WithoutLongPathPrefix(target));
  Seen now;
  const bool hold_seen = Look(hold, true, now, info);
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
    std::string narrow = Narrow(WithoutLongPathPrefix(name));
    out.Reset(win32::CreateFileW(narrow, name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
              narrow);
    if (out.valid()) {
      temp = std::move(name);
      temp_name = std::move(narrow);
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
  if (!Look(hold, false, now, info)) return false;
  return now.size == as_read.size && now.write_time == as_read.write_time;
}

namespace {

// Renames the open file h to path, a \\?\ path named name; over a file of that name only if
// replace.
bool RenameOpen(const Handle& h, const std::wstring& path, std::string_view name, bool replace) {
  const std::wstring nt = L"\\??\\" + path.substr(4);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  nt.copy(info->FileName, nt.size());
  return win32::SetFileInformationByHandle(h.name(), h.get(), FileRenameInfo, info,
                                           static_cast<DWORD>(buffer.size()), name);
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
bool ReplaceBatch::Impl::File::SwapAside(Aside& aside) {
  if (!aside.empty() && !RenameOpen(hold, aside.path, aside.name, true)) {
    static_cast<void>(win32::DeleteFileW(aside.name, aside.path.c_str()));
    aside.clear();
  }
  if (aside.empty()) {
    const std::wstring folder = target.substr(0, target.rfind(L'\\') + 1);
    static unsigned next = GetTickCount() ^ 0x8000;
    for (unsigned tries = 0; tries < 0x10000 && aside.empty(); ++tries) {
      std::wstring name = TempName(folder, next++);
      std::string narrow = Narrow(WithoutLongPathPrefix(name));
      if (RenameOpen(hold, name, narrow, false)) {
        aside = Aside{std::move(name), std::move(narrow)};
      } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
        return false;
      }
    }
    if (aside.empty()) return false;
  }
  if (!win32::MoveFileExW(temp_name, target_name, temp.c_str(), target.c_str(), 0)) {
    const DWORD code = GetLastError();
    if (RenameOpen(hold, target, target_name, false)) {
      aside.clear();
      SetLastError(code);
      return false;
    }
    placed = true;  // neither file is to be removed
    const Aside original = std::exchange(aside, Aside());
    throw FileError("Cannot create file \"" + ExpandFileName(path) + "\". " +
                    SysErrorMessage(code) + ". Its original content is in \"" + original.name +
                    "\", its new content in \"" + temp_name + "\"");
  }
  return true;
}

void ReplaceBatch::Impl::File::Place(Aside& aside) {
  // ReplaceFile keeps the original's security, creation time and streams.
  if (ByReplaceFile()
          ? !win32::ReplaceFileW(target_name, temp_name, target.c_str(), temp.c_str(),
                                 REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS)
          : !SwapAside(aside)) {
    DWORD code = GetLastError();
    hold.Close();  // a replacing move takes no open original
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // Without a backup name, 1176 means the original is deleted and 1177 that it was moved
      // aside to a name of the system's choosing; either way its name is free and the new
      // content is only under the temporary name. It is moved there, or kept and named.
      if (!win32::MoveFileExW(temp_name, target_name, temp.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        placed = true;  // the temporary file is not to be removed
        throw FileError("Cannot create file \"" + ExpandFileName(path) + "\". " +
                        SysErrorMessage(code) + ". Its new content is in \"" + temp_name + "\"");
      }
    } else {
      // The original is still in place (1175, or a ReplaceFile that refuses the file): a plain
      // replacing move does the job, the attributes copied over below.
      static_cast<void>(
          win32::SetFileAttributesW(target_name, target.c_str(), FILE_ATTRIBUTE_NORMAL));
      if (!win32::MoveFileExW(temp_name, target_name, temp.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        if (attributes) {
          static_cast<void>(win32::SetFileAttributesW(target_name, target.c_str(), attributes));
        }
        FailCreate(path, code);
      }
    }
  }
  placed = true;
  hold.Close();
  // Not every ReplaceFile carries the attributes over (Wine's does not), and the archive bit
  // must be set: a backup program that goes by it would pass over the changed file.
  const DWORD wanted = (attributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  DWORD now = win32::GetFileAttributesW(target_name, target.c_str());
  if (now != INVALID_FILE_ATTRIBUTES &&
      (now & (kKeptAttributes | FILE_ATTRIBUTE_ARCHIVE)) != wanted) {
    static_cast<void>(win32::SetFileAttributesW(target_name, target.c_str(), wanted));
  }
}

bool win32::PlaceByReplaceFile(bool yes) { return ByReplaceFile().exchange(yes); }

bool win32::FlushByVolumePlan(bool yes) { return ByVolumePlan().exchange(yes); }

ReplaceBatch::ReplaceBatch() : impl_(std::make_unique<Impl>()) {}
ReplaceBatch::~ReplaceBatch() = default;

void ReplaceBatch::Add(InputFile original) {
  Impl::File file;
  file.Start(std::move(original));
  impl_->files.push_back(std::move(file));
}

void ReplaceBatch::Check(InputFile original) {
  const std::string path = original.path();
  // Add refuses a read-only file by its attribute, also where the open below lets it through
  // (under Wine the mark is a permission bit, which does not stop root).
  FILE_BASIC_INFO info;
  if (win32::GetFileInformationByHandleEx(path, original.impl_->h.get(), FileBasicInfo, &info,
                                          sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FailCreate(path, ERROR_ACCESS_DENIED);
  }
  { InputFile closed(std::move(original)); }
  // The open Add's hold makes: a read-only file, or one another program holds open, fails it.
  Handle hold(win32::CreateFileA(path, path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
              path);
  if (!hold.valid()) FailCreate(path, GetLastError());
  if (LongFinalPath(path, hold.get()).empty()) FailCreate(path, GetLastError());
}

void ReplaceBatch::Write(std::string_view bytes) {
  impl_->bytes += bytes.size();
  if (impl_->files.back().changed) return;  // to be read again
  const Handle& out = impl_->files.back().out;
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!win32::WriteFile(out.name(), out.get(), bytes.data(), want, &wrote, nullptr) ||
        wrote == 0) {
      FailWrite();
    }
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
  if (!win32::ReadFile(f.path, f.hold.get(), to,
                       static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) {
    shared::FailRead();
  }
  return got;
}

void ReplaceBatch::DropLast() { impl_->files.pop_back(); }

std::size_t ReplaceBatch::size() const { return impl_->files.size(); }

bool ReplaceBatch::full() const {
  return impl_->files.size() >= shared::kBatchFiles || impl_->bytes >= shared::kBatchBytes;
}

bool ReplaceBatch::MayInclude(const FileId& id) const {
  for (const Impl::File& f : impl_->files) {
    if (f.original == id || f.original == FileId{} || id == FileId{}) return true;
  }
  return false;
}

// The new content is on disk (FlushAll) before it replaces the original, so whatever a crash
// leaves, every file is whole. The renames are made durable before the batch reports them by a
// flush of each folder's handle (FlushFolders): REPLACEFILE_WRITE_THROUGH is documented as not
// supported, and flushing a volume needs administrator rights.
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
  std::map<std::wstring, Aside> asides;  // by folder (SwapAside)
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
  // Left behind, one would only litter the folder; it is never taken for a script. Tried twice, as
  // on POSIX: nothing marks it for a later run to remove.
  for (const auto& [folder, aside] : asides) {
    if (!aside.empty() && !win32::DeleteFileW(aside.name, aside.path.c_str())) {
      static_cast<void>(win32::DeleteFileW(aside.name, aside.path.c_str()));
    }
  }
  // After the asides' removal, which the same flush makes durable.
  std::vector<std::wstring> folders;
  for (const std::size_t i : result.placed) {
    const std::wstring& target = batch[i].target;
    std::wstring folder = target.substr(0, target.rfind(L'\\'));
    if (!folder.empty() && folder.back() == L':') folder += L'\\';  // a drive's root
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  FlushFolders(folders);
  return result;
}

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
std::wstring BatchVolume(const Handle& h) {
  const NtCalls& nt = Nt();
  if (!nt.flush_ex || !nt.query_volume) return {};
  IoStatus io{};
  DeviceInfo device{};
  if (win32::NtCall(Call::kStat, h.name(), nt.query_volume, h.get(), &io, &device,
                    ULONG{sizeof device}, kFileFsDeviceInformation) < 0) {
    return {};
  }
  wchar_t fs_name[MAX_PATH + 1] = {};
  if (!win32::GetVolumeInformationByHandleW(h.name(), h.get(), fs_name, MAX_PATH + 1)) return {};
  if (!win32::UsesBatchFlush(fs_name, device.characteristics & kRemoteDevice, true)) return {};
  const std::wstring nt_path = FinalPathAs(h.name(), h.get(), VOLUME_NAME_NT);
  const std::wstring in_volume = FinalPathAs(h.name(), h.get(), VOLUME_NAME_NONE);
  if (nt_path.empty() || in_volume.empty() || nt_path.size() <= in_volume.size() ||
      nt_path.compare(nt_path.size() - in_volume.size(), in_volume.size(), in_volume) != 0) {
    return {};
  }
  return nt_path.substr(0, nt_path.size() - in_volume.size());
}

// The volume plan's stand-ins, for a test under Wine (win32::FlushByVolumePlan): the root a
// \\?\ path is on (\\?\X:\ or \\?\UNC\server\share\) as its volume, and a full flush for
// the write-out where ntdll lacks NtFlushBuffersFileEx.
std::wstring RootOf(const std::wstring& path) {
  std::size_t end = path.find(L'\\', 4);
  if (path.compare(4, 4, L"UNC\\") == 0) {
    for (int part = 0; part < 2 && end != std::wstring::npos; ++part) {
      end = path.find(L'\\', end + 1);
    }
  }
  return end == std::wstring::npos ? path : path.substr(0, end + 1);
}

LONG WINAPI WriteOutByFullFlush(HANDLE h, ULONG, void*, ULONG, IoStatus*) {
  return ::FlushFileBuffers(h) ? 0 : static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL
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
  const bool by_root = ByVolumePlan();
  const NtFlushBuffersFileExFn write_out = Nt().flush_ex ? Nt().flush_ex
                                           : by_root     ? WriteOutByFullFlush
                                                         : nullptr;
  std::vector<std::wstring> volumes(batch.size());
  std::vector<bool> written(batch.size());
  // Every file of a folder is on the folder's volume: the volume is asked about once a folder,
  // of a file written (one found changed has no new file to ask).
  std::map<std::wstring_view, std::size_t> first_in_folder;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    written[i] = !batch[i].changed;
    if (!written[i]) continue;
    const std::wstring& target = batch[i].target;
    auto [at, added] = first_in_folder.try_emplace(
        std::wstring_view(target).substr(0, target.rfind(L'\\') + 1), i);
    volumes[i] = !added    ? volumes[at->second]
                 : by_root ? RootOf(target)
                           : BatchVolume(batch[i].out);
  }
  const std::vector<win32::FlushKind> plan = win32::PlanFlushes(volumes, written);
  auto step = [&](std::size_t i, win32::FlushKind kind) {
    if (between && i > 0) between();
    Handle& out = batch[i].out;
    bool ok;
    if (kind == win32::FlushKind::kWriteOut) {
      IoStatus io{};
      // Planned only where BatchVolume found the call, or by a test's switch.
      ok = write_out && win32::NtCall(Call::kWriteOut, out.name(), write_out, out.get(),
                                      kFlushNoSync, nullptr, ULONG{0}, &io) >= 0;
    } else {
      ok = win32::FlushFileBuffers(out.name(), out.get());
    }
    return out.Close() && ok;
  };
  win32::FlushPlanned(plan, volumes, step, flushed);
}

// A killed run's temporary files carry no mark of their maker here, so none is taken for certain
// to be a leftover.
void RemoveLeftovers(const std::vector<std::string>&) {}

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

}  // namespace scriptfix::platform
