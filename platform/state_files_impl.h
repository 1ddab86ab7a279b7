// What a JournalFile and a FileLock hold, alike on both systems but for the kind of handle.
#pragma once

#include <cstdint>
#include <string>

#include "platform/state_files.h"
#ifdef _WIN32
#include "platform/system_win32.h"
#else
#include "platform/system_posix.h"
#endif

namespace scriptfix::platform {

#ifdef _WIN32
using OpenFile = Handle;
#else
using OpenFile = Fd;
#endif

struct JournalFile::Impl {
  std::string path;
  OpenFile file;
  std::uint64_t size = 0;
};

struct FileLock::Impl {
  OpenFile file;
};

}  // namespace scriptfix::platform
