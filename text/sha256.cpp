/*
 * Computes SHA-256 incrementally. Update keeps a partial 64-byte block in block_ and passes whole
 * blocks to compress_, which the constructor sets to either the portable routine or the
 * SHA-extension routine; both advance the same eight-word state_. Final pads the last block,
 * appends the bit length, writes the digest and resets the object, so it can hash a new input
 * without being rebuilt.
 */
#include "text/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SCRIPTFIX_SHA_NI 1
#endif

namespace scriptfix {
namespace {

// Round constants: the portable rounds add one per round, and the SHA-extension path loads four
// per group.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Starting state, copied in by the constructor and again by Final.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be between 1 and 31; every call here uses 2 to 25.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Message words are read big-endian whatever the host byte order.
inline std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Processes n consecutive 64-byte blocks, updating state in place.
void CompressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n) {
  for (; n > 0; --n, blocks += 64) {
    std::uint32_t w[64];
    for (std::size_t i = 0; i < 16; ++i) w[i] = BigEndian32(blocks + 4 * i);
    // Expands the 16 message words into the 64-word schedule.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t t2 =
          (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Each block's result is added to the state it started from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef SCRIPTFIX_SHA_NI

// The SHA extensions keep the eight working words in two registers, ABEF and CDGH (A in the
// highest lane); each sha256rnds2 does two rounds, each group of four rounds takes four message
// words, and sha256msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(std::uint32_t* state,
                                                               const std::uint8_t* blocks,
                                                               std::size_t n) {
  // Reverses the bytes inside each 32-bit lane, so the big-endian message words load correctly.
  const __m128i swap_bytes = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);  // lanes c d a b from the top
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // lanes e f g h from the top
  // Takes a and b from dcba and places them above e and f from hgfe.
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  // Puts c and d from dcba above g and h from hgfe.
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; n > 0; --n, blocks += 64) {
    // Kept for the addition after the block's 64 rounds.
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i m[4];
    // Sixteen groups of four rounds make the 64 rounds. m is a ring of four schedule vectors, and
    // each group overwrites the oldest one with the new words.
    for (std::size_t group = 0; group < 16; ++group) {
      __m128i& w = m[group % 4];
      if (group < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                             swap_bytes);
      } else {
        // w holds words t-16..t-13, the others t-12.., t-8.. and t-4.. (t = 4 * group).
        const __m128i& w12 = m[(group + 1) % 4];
        const __m128i& w8 = m[(group + 2) % 4];
        const __m128i& w4 = m[(group + 3) % 4];
        // msg1 gives w[t-16] plus the sigma0 term from w[t-15]; alignr adds words t-7..t-4, taken
        // from w8 and the first word of w4; msg2 then adds the sigma1 terms, which depend on w4
        // and on the new words themselves.
        w = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(w, w12), _mm_alignr_epi8(w4, w8, 4)), w4);
      }
      // Schedule words plus this group's round constants.
      __m128i wk =
          _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
      // sha256rnds2 uses only the low two words of wk.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // Moves the upper two words down for the second pair of rounds.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      // Two rounds make the old ABEF the new CDGH: the names swap back after each pair.
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Turns ABEF and CDGH back into a..h order for storing.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Needs CPUID leaf 1 ECX bits 9 (SSSE3) and 19 (SSE4.1), and leaf 7 subleaf 0 EBX bit 29 (SHA),
// matching the routine's target list.
bool HasShaInstructions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

#else

bool HasShaInstructions() { return false; }

#endif

}  // namespace

// CPUID is queried once; later calls return the stored answer.
bool Sha256::UsesShaInstructions() {
  static const bool has = HasShaInstructions();
  return has;
}

Sha256::Sha256() : Sha256(false) {}

// portable_only keeps the portable routine even when the instructions are present.
Sha256::Sha256(bool portable_only) : compress_(CompressPortable) {
#ifdef SCRIPTFIX_SHA_NI
  if (!portable_only && UsesShaInstructions()) compress_ = CompressShaNi;
#endif
  // Marks the parameter as used when the SHA-extension branch is compiled out.
  static_cast<void>(portable_only);
  std::memcpy(state_, kInitial, sizeof state_);
}

// Example: with used_ = 60 and 10 new bytes, 4 complete the pending block, which is compressed,
// and the other 6 become the new pending block.
void Sha256::Update(std::string_view bytes) {
  auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (used_ > 0) {
    const std::size_t take = std::min(n, sizeof block_ - used_);
    std::memcpy(block_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // The input ran out before the block filled, so n is 0 here.
    if (used_ < sizeof block_) return;
    compress_(state_, block_, 1);
    used_ = 0;
  }
  // Whole blocks are compressed straight from the input, with no copy.
  if (n >= 64) {
    compress_(state_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  // Fewer than 64 bytes remain and wait for the next call.
  std::memcpy(block_, p, n);
  used_ = n;
}

Sha256Digest Sha256::Final() {
  const std::uint64_t bits = length_ * 8;
  // used_ is at most 63 here, so the marker always fits.
  block_[used_++] = 0x80;
  // The length needs bytes 56..63. Example: 56 pending bytes become 57 with the marker, so that
  // block is zero-filled and compressed, and the length goes in a fresh block; 55 pending bytes
  // leave exactly 56 and need one block.
  if (used_ > 56) {
    std::memset(block_ + used_, 0, 64 - used_);
    compress_(state_, block_, 1);
    used_ = 0;
  }
  std::memset(block_ + used_, 0, 56 - used_);
  // The bit length is stored big-endian in the last eight bytes.
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress_(state_, block_, 1);
  Sha256Digest digest;
  // Each state word is written most significant byte first.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  // Reset, so the next Update starts a new message.
  std::memcpy(state_, kInitial, sizeof state_);
  used_ = 0;
  length_ = 0;
  return digest;
}

// One-shot hash of a whole byte string.
Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Final();
}

}  // namespace scriptfix
