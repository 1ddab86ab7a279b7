// SHA-256 (FIPS 180-4), the hash the undo journal keeps of each file a run writes: undo restores a
// file only while it still holds exactly those bytes. Computed by the system's own library
// (Windows' CNG, OpenSSL's libcrypto elsewhere), which uses the processor's SHA instructions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace scriptfix {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given; the object starts again empty.
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Final();
}

}  // namespace scriptfix
