#include "platform/file_system.h"

#include <atomic>

namespace scriptfix::platform {
namespace {

FileSystem the_system;
std::atomic<FileSystem*> in_use{&the_system};

}  // namespace

FileSystem& Files() { return *in_use.load(std::memory_order_acquire); }

UseFileSystem::UseFileSystem(FileSystem* fs) : before_(in_use.load(std::memory_order_acquire)) {
  if (fs) in_use.store(fs, std::memory_order_release);
}

UseFileSystem::~UseFileSystem() { in_use.store(before_, std::memory_order_release); }

}  // namespace scriptfix::platform
