// What InputFile is on both systems.
#include "platform/input_file.h"

#include <algorithm>

namespace scriptfix::platform {

std::string_view InputFile::ReadAll(std::string& storage) {
  // Room for one byte more than the size: a read that comes back short of the room, having
  // brought exactly that size, has met the end, and the read that would return 0 is saved.
  const std::size_t expected = static_cast<std::size_t>(size());
  if (storage.capacity() < expected + 1) {
    // Grown to the size wanted, and the old allocation let go first: the largest file alone
    // sets the memory this takes.
    std::string().swap(storage);
    storage.reserve(expected + 1);
  }
  storage.resize(std::max(storage.size(), expected + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == storage.size()) storage.resize(storage.size() * 2 + 4096);  // it grew meanwhile
    const std::size_t room = storage.size() - used;
    const std::size_t n = Read(storage.data() + used, room);
    if (n == 0) break;
    used += n;
    if (n < room && used == expected) break;
  }
  return std::string_view(storage.data(), used);
}

}  // namespace scriptfix::platform
