// Windows: a console gets the text as UTF-16; files and pipes get the ANSI bytes.
#include <algorithm>

#include "platform/console.h"
#include "platform/system_win32.h"

namespace scriptfix::platform {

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

}  // namespace scriptfix::platform
