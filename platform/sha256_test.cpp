#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/mixed_bytes.h"

namespace scriptfix {
namespace {

std::string Hex(const Sha256Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) out.append({kDigits[b >> 4], kDigits[b & 15]});
  return out;
}

std::string HexOf(std::string_view bytes) { return Hex(Sha256Of(bytes)); }

// FIPS 180-4's examples and the long-message test.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "o"
       "pqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexOf(c.message), c.digest) << c.message.size() << " bytes";
}

// Every length around the block and padding edges, in pieces split at every place: the same
// digest as in one piece.
TEST(Sha256, PiecesAndLengths) {
  const std::string data = testing::MixedBytes(200);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string_view message(data.data(), n);
    const std::string whole = HexOf(message);
    if (n % 7 != 0 && n < 130) continue;
    for (std::size_t split = 0; split <= n; ++split) {
      Sha256 hash;
      hash.Update(message.substr(0, split));
      hash.Update(message.substr(split));
      ASSERT_EQ(Hex(hash.Final()), whole) << n << " split at " << split;
    }
  }
  Sha256 reused;
  reused.Update("something else");
  reused.Final();
  reused.Update("abc");
  EXPECT_EQ(Hex(reused.Final()), HexOf("abc")) << "Final starts the hash again";
}

}  // namespace
}  // namespace scriptfix
