// Windows: reading, through a handle that lets no writer in.
#include <algorithm>
#include <bit>
#include <memory>
#include <thread>

#include "platform/input_file.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->h.Reset(win32::CreateFileA(path, path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                 path);
  if (!impl_->h.valid()) FailOpen(path, GetLastError());
  LARGE_INTEGER size{};
  if (win32::GetFileSizeEx(path, impl_->h.get(), &size)) {
    impl_->size = static_cast<std::uint64_t>(size.QuadPart);
  } else if (const DWORD code = GetLastError(); GetFileType(impl_->h.get()) == FILE_TYPE_DISK) {
    // A file on a disk has a size, as fstat's on POSIX: taken for 0, an undo would find the file
    // changed and leave it. A device (a pipe) has none.
    FailOpen(path, code);
  }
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
void InputFile::KeepWritersOut(bool) {}

std::size_t InputFile::Read(char* to, std::size_t n) {
  DWORD got = 0;
  if (!win32::ReadFile(impl_->path, impl_->h.get(), to,
                       static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) {
    shared::FailRead();
  }
  return got;
}

std::size_t Processors() {
  DWORD_PTR process = 0, system = 0;
  // A process runs on the processors of its affinity mask (one processor group).
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Handles have no per-process limit that a few readers could reach.
std::size_t ReadersAtOnce(std::size_t wanted) { return std::max<std::size_t>(wanted, 1); }

}  // namespace scriptfix::platform
