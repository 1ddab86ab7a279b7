// POSIX: the standard streams take the bytes as they are.
#include <cstdio>

#include "platform/console.h"

namespace scriptfix::platform {

bool WriteText(Stream stream, std::string_view bytes) {
  // Flushed at once, so a closed pipe or a full disk shows at the write that met it.
  std::FILE* f = stream == Stream::kOut ? stdout : stderr;
  const bool all = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fflush(f) == 0 && all;
}

}  // namespace scriptfix::platform
