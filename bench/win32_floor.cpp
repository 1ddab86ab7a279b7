// The Win32 floors of a run, for timing scriptfix-cli.exe against under Wine or Windows.
//
//   sf-win32-floor read DIR
//     walks DIR with FindFirstFile and reads every .txt and .ini file once
//     (CreateFile, ReadFile, CloseHandle): the least a dry run must do.
//   sf-win32-floor write DIR CONVERTED
//     for each script file whose counterpart under CONVERTED differs: reads it, writes the
//     converted bytes to a new file beside it, flushes as the product does and puts it in place
//     with ReplaceFile, in batches of 256 as the product does: the least a durable rewrite must do.
//
// Prints the number of files and "seconds S"; in write mode the converted bytes are loaded
// before the clock starts, so only the rewrite is timed.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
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
};

bool PlaceBatch(std::vector<Change*>& batch, FlushExFn flush_ex) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    HANDLE h = batch[i]->out;
    IoStatus io{};
    const bool ok = flush_ex && i + 1 < batch.size()
                        ? flush_ex(h, 0x2 /* FLUSH_FLAGS_NO_SYNC */, nullptr, 0, &io) >= 0
                        : FlushFileBuffers(h) != 0;
    if (!CloseHandle(h) || !ok) return false;
  }
  for (Change* c : batch) {
    if (!ReplaceFileA(c->path.c_str(), c->temp.c_str(), nullptr,
                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                      nullptr)) {
      return false;
    }
  }
  batch.clear();
  return true;
}

int Write(const std::string& dir, const std::string& converted) {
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
  const FlushExFn flush_ex = BatchFlushFor(dir);
  std::vector<char> buffer(1 << 20);
  std::vector<Change*> batch;
  const auto start = std::chrono::steady_clock::now();
  for (Change& c : changes) {
    if (!Slurp(c.path, before)) return 1;
    c.out = CreateFileA(c.temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    if (c.out == INVALID_HANDLE_VALUE ||
        !WriteFile(c.out, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &wrote, nullptr) ||
        wrote != c.bytes.size()) {
      return 1;
    }
    batch.push_back(&c);
    if (batch.size() == 256 && !PlaceBatch(batch, flush_ex)) return 1;
  }
  if (!PlaceBatch(batch, flush_ex)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files (%s)\nseconds %.6f\n", changes.size(),
              flush_ex ? "batch flush" : "flush per file", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read" && argc == 3) return Read(argv[2]);
  if (mode == "write" && argc == 4) return Write(argv[2], argv[3]);
  std::fprintf(stderr, "usage: sf-win32-floor read DIR | write DIR CONVERTED\n");
  return 2;
}
