/*
 * Checks both CRC paths against fixed values, and checks that continuing from an earlier CRC gives
 * the CRC of the whole.
 */
#include "text/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/mixed_bytes.h"

namespace scriptfix {
namespace {

TEST(Crc32c, KnownValuesAndPieces) {
  std::string zeros(32, '\0'), ones(32, '\xFF'), counting;
  for (int i = 0; i < 32; ++i) counting.push_back(static_cast<char>(i));
  const struct {
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},  // the check value of the CRC catalogue
      {zeros, 0x8A9136AA},        // RFC 3720's examples
      {ones, 0x62A8AB43},
      {counting, 0x46DD794E},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.bytes), c.crc) << c.bytes.size();
    EXPECT_EQ(Crc32cPortable(c.bytes), c.crc) << c.bytes.size();
  }
  const std::string data = testing::MixedBytes(100);
  // Every split of the 100 bytes, including an empty first or second piece, must chain to the CRC
  // of the whole; the portable line compares against Crc32c, so the two paths are also checked
  // against each other.
  for (std::size_t split = 0; split <= data.size(); ++split) {
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    EXPECT_EQ(Crc32c(b, Crc32c(a)), Crc32c(data)) << split;
    EXPECT_EQ(Crc32cPortable(b, Crc32cPortable(a)), Crc32c(data)) << split;
  }
}

}  // namespace
}  // namespace scriptfix
