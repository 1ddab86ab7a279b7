// The Win32 floors of a run, for timing scriptfix-cli.exe against under Wine or Windows.
//
//   sf-win32-floor read DIR
//     walks DIR with FindFirstFile and reads every .txt and .ini file once
//     (CreateFile, ReadFile, CloseHandle): the least a dry run must do.
//   sf-win32-floor write DIR CONVERTED
//     for each script file whose counterpart under CONVERTED differs: reads it, writes the
//     converted bytes to a new file beside it, flushes as the product does and puts it in place
//     with ReplaceFile, in batches of 256 as the product does: the least a durable rewrite must do.
//     With a third argument the placing call is another: "move" MoveFileEx(REPLACE_EXISTING),
//     "handle" SetFileInformationByHandle(FileRenameInfo) on the new file's own handle, "aside"
//     the original held open against writers from its read on, then moved aside through that
//     handle, the new file moved in and the original deleted (what keeps the hold under Wine,
//     which renames over no open file).
//   sf-win32-floor durable DIR CONVERTED each|batch THREADS
//     the bare calls of a durable rewrite on THREADS threads, for each changed file as above: read
//     it, CreateFile(CREATE_NEW) beside it, WriteFile, FlushFileBuffers, CloseHandle and
//     MoveFileEx(REPLACE_EXISTING) over it. "each": every thread takes the next file and does all
//     of that to it; "batch": 256 files at a time, the reads and writes, then the flushes, then
//     the moves, each stage shared out over the threads. No hold, no attributes kept.
//   sf-win32-floor calls DIR N
//     makes N small files in the empty or missing folder DIR and times, call by call, what a
//     rewrite of one file can be made of, each over all N files in turn; prints ms per file.
//
// Prints the number of files and "seconds S"; in write mode the converted bytes are loaded
// before the clock starts, so only the rewrite is timed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "floor_names.h"

namespace {

bool Slurp(const std::string& path, std::string& out) {
  out.clear();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char chunk[1 << 16];
  DWORD got = 0;
  bool ok;
  while ((ok = ReadFile(h, chunk, sizeof chunk, &got, nullptr)) && got > 0) out.append(chunk, got);
  CloseHandle(h);
  return ok;
}

// Calls fn(relative path) for each script file under dir, folders starting with '.' and hidden
// or system ones left out, as the run leaves them out.
template <typename Fn>
void Walk(const std::string& dir, const std::string& rel, Fn& fn) {
  WIN32_FIND_DATAA data;
  HANDLE found = FindFirstFileA((dir + "\\" + rel + "*").c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> subfolders;
  do {
    const std::string name = data.cFileName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (name[0] != '.' &&
          !(data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
        subfolders.push_back(name);
      }
    } else if (IsScriptName(name)) {
      fn(rel + name);
    }
  } while (FindNextFileA(found, &data));
  FindClose(found);
  for (const std::string& sub : subfolders) Walk(dir, rel + sub + "\\", fn);
}

struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using FlushExFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, IoStatus*);

// The product's choice, for one volume: write-out-only flushes and one full flush per batch on
// local NTFS when the system has the call, else a full flush per file.
FlushExFn BatchFlushFor(const std::string& dir) {
  auto flush_ex = reinterpret_cast<FlushExFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx")));
  char root[MAX_PATH], fs[MAX_PATH + 1];
  if (!flush_ex || !GetVolumePathNameA(dir.c_str(), root, MAX_PATH) ||
      GetDriveTypeA(root) == DRIVE_REMOTE ||
      !GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs) ||
      std::string(fs) != "NTFS") {
    return nullptr;
  }
  return flush_ex;
}

int Read(const std::string& dir) {
  std::size_t files = 0, bytes = 0;
  std::vector<char> buffer(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto read = [&](const std::string& rel) {
    HANDLE h = CreateFileA((dir + "\\" + rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD got = 0;
    while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) {
      bytes += got;
    }
    CloseHandle(h);
    ++files;
  };
  Walk(dir, "", read);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files, %zu bytes\nseconds %.6f\n", files, bytes, seconds);
  return 0;
}

struct Change {
  std::string path, temp, bytes;
  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE hold = INVALID_HANDLE_VALUE;  // kAside: the original, open against writers
};

enum class Placing { kReplace, kMove, kHandle, kAside };

std::wstring Wide(const std::string& bytes) {
  std::wstring wide(bytes.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  wide.data(), static_cast<int>(wide.size())));
  return wide;
}

// Renames the open file h to path (a full DOS path), as one call on the handle.
bool RenameByHandle(HANDLE h, const std::string& path, bool replace = true) {
  const std::wstring nt = L"\\??\\" + Wide(path);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  nt.copy(info->FileName, nt.size());
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

// aside: the name in c's folder that holds an earlier original moved aside, "" for none yet.
bool Place(Change& c, Placing placing, std::string& aside) {
  switch (placing) {
    case Placing::kReplace:
      return ReplaceFileA(c.path.c_str(), c.temp.c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                          nullptr);
    case Placing::kMove:
      return MoveFileExA(c.temp.c_str(), c.path.c_str(), MOVEFILE_REPLACE_EXISTING);
    case Placing::kHandle: {
      const bool ok = RenameByHandle(c.out, c.path);
      return CloseHandle(c.out) && ok;
    }
    case Placing::kAside: {
      // The held original moved aside, over the folder's earlier one (a name that exists is
      // found without a search of the folder), and the new file moved in.
      const bool ok = aside.empty() ? RenameByHandle(c.hold, aside = c.temp + ".old", false)
                                    : RenameByHandle(c.hold, aside, true);
      return CloseHandle(c.hold) && ok && MoveFileExA(c.temp.c_str(), c.path.c_str(), 0);
    }
  }
  return false;
}

bool PlaceBatch(std::vector<Change*>& batch, FlushExFn flush_ex, Placing placing) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    HANDLE h = batch[i]->out;
    IoStatus io{};
    const bool ok = flush_ex && i + 1 < batch.size()
                        ? flush_ex(h, 0x2 /* FLUSH_FLAGS_NO_SYNC */, nullptr, 0, &io) >= 0
                        : FlushFileBuffers(h) != 0;
    if (!ok || (placing != Placing::kHandle && !CloseHandle(h))) return false;
  }
  std::map<std::string, std::string> asides;  // by folder
  for (Change* c : batch) {
    if (!Place(*c, placing, asides[c->path.substr(0, c->path.rfind('\\'))])) return false;
  }
  for (const auto& [folder, aside] : asides) {
    if (!aside.empty() && !DeleteFileA(aside.c_str())) return false;
  }
  batch.clear();
  return true;
}

// Every file under dir that the converted copy holds other bytes for, with its new bytes and a
// temporary name beside it.
std::vector<Change> ChangesIn(const std::string& dir, const std::string& converted) {
  std::vector<Change> changes;
  std::string before;
  auto collect = [&](const std::string& rel) {
    Change c{dir + "\\" + rel, {}, {}};
    if (Slurp(c.path, before) && Slurp(converted + "\\" + rel, c.bytes) && before != c.bytes) {
      c.temp = c.path.substr(0, c.path.rfind('\\') + 1) + "floor" + std::to_string(changes.size()) +
               ".tmp";
      changes.push_back(std::move(c));
    }
  };
  Walk(dir, "", collect);
  return changes;
}

int Write(const std::string& dir, const std::string& converted, Placing placing) {
  std::vector<Change> changes = ChangesIn(dir, converted);
  std::string before;
  const FlushExFn flush_ex = BatchFlushFor(dir);
  const DWORD access = GENERIC_WRITE | (placing == Placing::kHandle ? DELETE : 0);
  std::vector<Change*> batch;
  const auto start = std::chrono::steady_clock::now();
  for (Change& c : changes) {
    if (!Slurp(c.path, before)) return 1;
    if (placing == Placing::kAside) {
      c.hold = CreateFileA(c.path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (c.hold == INVALID_HANDLE_VALUE) return 1;
    }
    c.out =
        CreateFileA(c.temp.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    if (c.out == INVALID_HANDLE_VALUE ||
        !WriteFile(c.out, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &wrote, nullptr) ||
        wrote != c.bytes.size()) {
      return 1;
    }
    batch.push_back(&c);
    if (batch.size() == 256 && !PlaceBatch(batch, flush_ex, placing)) return 1;
  }
  if (!PlaceBatch(batch, flush_ex, placing)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files (%s)\nseconds %.6f\n", changes.size(),
              flush_ex ? "batch flush" : "flush per file", seconds);
  return 0;
}

// Runs fn(i) for i in [0, n) on threads threads that take the next i as they come; false when
// any call was.
bool OnThreads(std::size_t threads, std::size_t n, const std::function<bool(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      if (!fn(i)) ok = false;
    }
  };
  std::vector<std::thread> helpers;
  while (helpers.size() + 1 < std::min(threads, n)) helpers.emplace_back(take);
  take();
  for (std::thread& h : helpers) h.join();
  return ok;
}

int Durable(const std::string& dir, const std::string& converted, bool each, std::size_t threads) {
  std::vector<Change> changes = ChangesIn(dir, converted);
  const auto write = [&](Change& c) {
    thread_local std::string was;
    if (!Slurp(c.path, was)) return false;
    c.out = CreateFileA(c.temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    return c.out != INVALID_HANDLE_VALUE &&
           WriteFile(c.out, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &wrote, nullptr) &&
           wrote == c.bytes.size();
  };
  const auto flush = [&](Change& c) {
    const bool ok = FlushFileBuffers(c.out) != 0;
    return CloseHandle(c.out) && ok;
  };
  const auto move = [&](Change& c) {
    return MoveFileExA(c.temp.c_str(), c.path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  };
  // The seconds of each stage of a batch, summed: writing, flushing, moving.
  double stage[3] = {};
  auto clock = std::chrono::steady_clock::now();
  const auto lap = [&](int i) {
    const auto now = std::chrono::steady_clock::now();
    stage[i] += std::chrono::duration<double>(now - clock).count();
    clock = now;
    return true;
  };
  const auto start = clock;
  bool ok = true;
  if (each) {
    ok = OnThreads(threads, changes.size(), [&](std::size_t i) {
      return write(changes[i]) && flush(changes[i]) && move(changes[i]);
    });
  } else {
    for (std::size_t first = 0; ok && first < changes.size(); first += 256) {
      const std::size_t n = std::min<std::size_t>(256, changes.size() - first);
      ok = OnThreads(threads, n, [&](std::size_t i) { return write(changes[first + i]); }) &&
           lap(0) &&
           OnThreads(threads, n, [&](std::size_t i) { return flush(changes[first + i]); }) &&
           lap(1) &&
           OnThreads(threads, n, [&](std::size_t i) { return move(changes[first + i]); }) && lap(2);
    }
  }
  if (!ok) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files, %s, %zu threads", changes.size(), each ? "each" : "batch", threads);
  if (!each) {
    std::printf(": write %.3f s, flush %.3f s, move %.3f s", stage[0], stage[1], stage[2]);
  }
  std::printf("\nseconds %.6f\n", seconds);
  return 0;
}

// ---- calls: each call's cost per file ----

using QueryFileFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);

struct CallTimer {
  std::size_t n;
  double Per(const std::chrono::steady_clock::time_point& start) const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(n);
  }
};

// Times fn(i) for i in [0, n) and prints the mean in ms per file; false when a call failed.
template <typename Fn>
bool Time(const char* what, std::size_t n, Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (!fn(i)) {
      std::fprintf(stderr, "%s failed at file %zu: error %lu\n", what, i, GetLastError());
      return false;
    }
  }
  std::printf("%-58s %8.3f ms\n", what, CallTimer{n}.Per(start));
  return true;
}

int Calls(const std::string& dir, std::size_t n) {
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string content = "LoadVar x HardDisk\r\n; a line that stays\r\n";
  std::vector<std::string> paths(n), temps(n);
  for (std::size_t i = 0; i < n; ++i) {
    paths[i] = dir + "\\f" + std::to_string(i) + ".txt";
    temps[i] = dir + "\\sf" + std::to_string(i) + ".tmp";
  }
  auto make = [&](const std::string& path, DWORD access, HANDLE* keep, bool flush) {
    HANDLE h =
        CreateFileA(path.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    if (h == INVALID_HANDLE_VALUE ||
        !WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr)) {
      return false;
    }
    if (flush && !FlushFileBuffers(h)) return false;
    if (keep) {
      *keep = h;
      return true;
    }
    return CloseHandle(h) != 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!make(paths[i], GENERIC_WRITE, nullptr, false)) return 1;
  }
  std::printf("%zu files in one folder; ms per file\n", n);
  std::vector<HANDLE> handles(n, INVALID_HANDLE_VALUE);
  std::vector<char> buffer(1 << 16);
  const auto query = reinterpret_cast<QueryFileFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  bool ok =
      Time("read: CreateFile, GetFileSizeEx, ReadFile, CloseHandle", n,
           [&](std::size_t i) {
             HANDLE h = CreateFileA(paths[i].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
             LARGE_INTEGER size;
             DWORD got = 0;
             const bool ok =
                 h != INVALID_HANDLE_VALUE && GetFileSizeEx(h, &size) &&
                 ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
             return CloseHandle(h) && ok;
           }) &&
      Time("hold: CreateFile(read|write, share read|delete), kept open", n,
           [&](std::size_t i) {
             handles[i] = CreateFileA(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
             return handles[i] != INVALID_HANDLE_VALUE;
           }) &&
      Time("GetFinalPathNameByHandleW", n,
           [&](std::size_t i) {
             wchar_t name[MAX_PATH];
             return GetFinalPathNameByHandleW(handles[i], name, MAX_PATH, 0) != 0;
           }) &&
      Time("GetFileInformationByHandle", n,
           [&](std::size_t i) {
             BY_HANDLE_FILE_INFORMATION info;
             return GetFileInformationByHandle(handles[i], &info) != 0;
           }) &&
      Time("GetFileInformationByHandleEx(FileBasicInfo)", n,
           [&](std::size_t i) {
             FILE_BASIC_INFO info;
             return GetFileInformationByHandleEx(handles[i], FileBasicInfo, &info, sizeof info) !=
                    0;
           }) &&
      Time("GetFileSizeEx", n,
           [&](std::size_t i) {
             LARGE_INTEGER size;
             return GetFileSizeEx(handles[i], &size) != 0;
           }) &&
      Time("NtQueryInformationFile(FileInternalInformation)", n,
           [&](std::size_t i) {
             IoStatus io{};
             LARGE_INTEGER index;
             return query && query(handles[i], &io, &index, sizeof index, 6) >= 0;
           }) &&
      Time("GetFileAttributesA", n,
           [&](std::size_t i) {
             return GetFileAttributesA(paths[i].c_str()) != INVALID_FILE_ATTRIBUTES;
           }) &&
      Time("SetFileAttributesA(ARCHIVE)", n,
           [&](std::size_t i) {
             return SetFileAttributesA(paths[i].c_str(), FILE_ATTRIBUTE_ARCHIVE) != 0;
           }) &&
      Time("CloseHandle of the hold", n, [&](std::size_t i) { return CloseHandle(handles[i]); }) &&
      Time("new file: CreateFile(CREATE_NEW), WriteFile, CloseHandle", n,
           [&](std::size_t i) { return make(temps[i], GENERIC_WRITE, nullptr, false); }) &&
      Time("DeleteFile of a new file", n,
           [&](std::size_t i) { return DeleteFileA(temps[i].c_str()); }) &&
      Time("new file, FlushFileBuffers", n,
           [&](std::size_t i) { return make(temps[i], GENERIC_WRITE, nullptr, true); }) &&
      Time("  then ReplaceFileA over the original", n,
           [&](std::size_t i) {
             return ReplaceFileA(paths[i].c_str(), temps[i].c_str(), nullptr,
                                 REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                                 nullptr, nullptr);
           }) &&
      Time("new file, FlushFileBuffers", n,
           [&](std::size_t i) { return make(temps[i], GENERIC_WRITE, nullptr, true); }) &&
      Time("  then MoveFileExA(REPLACE_EXISTING)", n,
           [&](std::size_t i) {
             return MoveFileExA(temps[i].c_str(), paths[i].c_str(), MOVEFILE_REPLACE_EXISTING);
           }) &&
      Time("new file (with DELETE access), FlushFileBuffers", n,
           [&](std::size_t i) {
             return make(temps[i], GENERIC_WRITE | DELETE, &handles[i], true);
           }) &&
      Time("  then SetFileInformationByHandle(FileRenameInfo), CloseHandle", n,
           [&](std::size_t i) {
             const bool ok = RenameByHandle(handles[i], paths[i]);
             return CloseHandle(handles[i]) && ok;
           }) &&
      Time("new file, FlushFileBuffers", n,
           [&](std::size_t i) { return make(temps[i], GENERIC_WRITE, nullptr, true); }) &&
      Time("  then held (opened here), moved aside, new file moved in, aside deleted", n,
           [&](std::size_t i) {
             HANDLE hold = CreateFileA(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
             const std::string aside = temps[i] + ".old";
             FILE_DISPOSITION_INFO gone{TRUE};
             const bool ok =
                 hold != INVALID_HANDLE_VALUE && RenameByHandle(hold, aside) &&
                 MoveFileExA(temps[i].c_str(), paths[i].c_str(), 0) &&
                 SetFileInformationByHandle(hold, FileDispositionInfo, &gone, sizeof gone);
             return CloseHandle(hold) && ok;
           }) &&
      Time("new file, FlushFileBuffers", n,
           [&](std::size_t i) { return make(temps[i], GENERIC_WRITE, nullptr, true); }) &&
      Time("  then held (opened here), moved over the aside before, new file moved in", n,
           [&](std::size_t i) {
             HANDLE hold = CreateFileA(paths[i].c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
             const bool ok =
                 hold != INVALID_HANDLE_VALUE && RenameByHandle(hold, dir + "\\aside.old", i > 0);
             return CloseHandle(hold) && ok && MoveFileExA(temps[i].c_str(), paths[i].c_str(), 0);
           }) &&
      DeleteFileA((dir + "\\aside.old").c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" && argc == 3) return Read(argv[2]);
  if (mode == "write" && (argc == 4 || argc == 5)) {
    const std::string how = argc == 5 ? argv[4] : "replace";
    const Placing placing = how == "move"     ? Placing::kMove
                            : how == "handle" ? Placing::kHandle
                            : how == "aside"  ? Placing::kAside
                                              : Placing::kReplace;
    if (how == "replace" || placing != Placing::kReplace) return Write(argv[2], argv[3], placing);
  }
  if (mode == "durable" && argc == 6 && std::stoul(argv[5]) > 0 &&
      (std::string(argv[4]) == "each" || std::string(argv[4]) == "batch")) {
    return Durable(argv[2], argv[3], std::string(argv[4]) == "each", std::stoul(argv[5]));
  }
  if (mode == "calls" && argc == 4) return Calls(argv[2], std::stoul(argv[3]));
  std::fprintf(stderr,
               "usage: sf-win32-floor read DIR | write DIR CONVERTED [replace|move|handle|aside] |"
               " durable DIR CONVERTED each|batch THREADS | calls DIR N\n");
  return 2;
}
