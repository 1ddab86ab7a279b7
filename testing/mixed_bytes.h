// Test input for the checksums: bytes of every value, in an order that is no simple run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scriptfix::testing {

// n bytes from a linear congruential sequence, always the same for the same n.
inline std::string MixedBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

}  // namespace scriptfix::testing
