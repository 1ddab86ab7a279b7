// SHA-256 (FIPS 180-4), the hash the undo journal keeps of each file a run writes: undo restores a
// file only while it still holds exactly those bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scriptfix {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  // The digest of everything given; the object starts again empty.
  Sha256Digest Final();

  // Whether the processor's SHA instructions are used (x86-64 with the SHA extensions); the
  // portable rounds give the same digests, about ten times slower.
  static bool UsesShaInstructions();

  // For tests: the same hash with the portable rounds only.
  explicit Sha256(bool portable_only);

 private:
  using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n);
  Compress compress_;
  std::uint32_t state_[8] = {};
  std::uint8_t block_[64] = {};
  std::size_t used_ = 0;  // bytes in block_
  std::uint64_t length_ = 0;
};

Sha256Digest Sha256Of(std::string_view bytes);

}  // namespace scriptfix
