// Looking at 16 positions of a byte string at once, to find quickly where something may begin:
// a line break, or a place where a word may start. A block test gets a source of bytes and
// returns a 16-bit mask of the positions 0..15 it accepts, reading the bytes at offset K through
// src.template At<K>() (K from 0 to kReach - 1). FindCandidate runs it over a string and returns
// the first accepted position. Used as a first look only; whatever it finds is checked exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scriptfix::scan {

#if defined(__SSE2__)
using Vec = __m128i;
inline Vec Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Vec Zero() { return _mm_setzero_si128(); }
inline Vec Splat(char c) { return _mm_set1_epi8(c); }
inline Vec Equal(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
inline Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
inline Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
inline unsigned Mask(Vec v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
// Bytes K..15 of lo followed by bytes 0..K-1 of hi.
template <int K>
Vec Window(Vec lo, Vec hi) {
  if constexpr (K == 0) {
    return lo;
  } else {
    return _mm_or_si128(_mm_srli_si128(lo, K), _mm_slli_si128(hi, 16 - K));
  }
}
#else
struct Vec {
  unsigned char b[16];
};
inline Vec Load(const char* p) {
  Vec v;
  std::memcpy(v.b, p, 16);
  return v;
}
inline Vec Zero() { return Vec{}; }
inline Vec Splat(char c) {
  Vec v;
  std::memset(v.b, static_cast<unsigned char>(c), 16);
  return v;
}
inline Vec Equal(Vec a, Vec b) {
  for (int i = 0; i < 16; ++i) a.b[i] = a.b[i] == b.b[i] ? 0xFF : 0;
  return a;
}
inline Vec And(Vec a, Vec b) {
  for (int i = 0; i < 16; ++i) a.b[i] &= b.b[i];
  return a;
}
inline Vec Or(Vec a, Vec b) {
  for (int i = 0; i < 16; ++i) a.b[i] |= b.b[i];
  return a;
}
inline unsigned Mask(Vec v) {
  unsigned m = 0;
  for (int i = 0; i < 16; ++i) m |= static_cast<unsigned>(v.b[i] >> 7) << i;
  return m;
}
template <int K>
Vec Window(Vec lo, Vec hi) {
  Vec v;
  for (int i = 0; i < 16; ++i) v.b[i] = i + K < 16 ? lo.b[i + K] : hi.b[i + K - 16];
  return v;
}
#endif

// Positions whose byte is c.
inline Vec Is(Vec v, char c) { return Equal(v, Splat(c)); }

// The bytes with every A-Z turned into a-z, as far as comparing with a lower-case ASCII letter
// goes: (b | 0x20) equals a letter exactly when b is that letter in either case.
inline Vec Folded(Vec v) { return Or(v, Splat(0x20)); }

// Bytes read straight from memory.
struct MemorySource {
  const char* p;
  template <int K>
  Vec At() const {
    return Load(p + K);
  }
};

// Bytes held in two registers: lo, then hi.
struct RegisterSource {
  Vec lo, hi;
  template <int K>
  Vec At() const {
    return Window<K>(lo, hi);
  }
};

// First position at or after from at which block accepts, or s.size() when there is none.
// Near the end of s the block test is given bytes past the end as NUL, so a test must never
// accept a position by matching NUL or, once folded, space: the padding then never completes a
// word.
template <int kReach, typename Block>
std::size_t FindCandidate(std::string_view s, std::size_t from, Block&& block) {
  static_assert(kReach >= 1 && kReach <= 16, "a block test reads at most 15 bytes ahead");
  constexpr std::size_t kSpan = 15 + kReach;  // bytes one block test reads
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  if (i >= n) return n;
  auto first = [&](std::uint32_t m) {
    return m ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  };
  if (n >= kSpan) {
    const std::size_t last = n - kSpan;  // the last block that lies wholly inside s
    // Four blocks to a branch: in long text with nothing to find, the test is all there is.
    for (; i + 48 <= last; i += 64) {
      const unsigned m0 = block(MemorySource{p + i}), m1 = block(MemorySource{p + i + 16});
      const unsigned m2 = block(MemorySource{p + i + 32}), m3 = block(MemorySource{p + i + 48});
      if (m0 | m1 | m2 | m3) {
        const std::uint64_t m =
            m0 | (std::uint64_t{m1} << 16) | (std::uint64_t{m2} << 32) | (std::uint64_t{m3} << 48);
        return i + static_cast<std::size_t>(__builtin_ctzll(m));
      }
    }
    for (; i <= last; i += 16) {
      if (unsigned m = block(MemorySource{p + i})) return first(m);
    }
    if (i >= n) return n;
    // What is left: the last block once more (its first positions already seen), then the final
    // kReach - 1 positions, taken from the last 16 bytes with NUL after them.
    const Vec end = Load(p + n - 16);
    const Vec rest = Window<17 - kReach>(end, Zero());
    std::uint32_t m = block(MemorySource{p + last}) |
                      (static_cast<std::uint32_t>(block(RegisterSource{rest, Zero()})) << 16);
    m >>= i - last;
    return first(m);
  }
  // A string shorter than one block test: all of it from a padded copy.
  const std::size_t left = n - i;  // fewer than kSpan, so at most 30
  alignas(16) char tail[48] = {};
  std::memcpy(tail, p + i, left);
  const Vec a = Load(tail), b = Load(tail + 16);
  std::uint32_t m = block(RegisterSource{a, b});
  if (left > 16) m |= static_cast<std::uint32_t>(block(RegisterSource{b, Load(tail + 32)})) << 16;
  m &= (std::uint32_t{1} << left) - 1;
  return first(m);
}

// Positions of the 16 bytes holding CR or LF.
inline unsigned BreakMask(Vec v) { return Mask(Or(Is(v, '\r'), Is(v, '\n'))); }

// First CR or LF at or after from, or s.size().
inline std::size_t FindLineBreak(std::string_view s, std::size_t from) {
  return FindCandidate<1>(s, from, [](const auto& src) { return BreakMask(src.template At<0>()); });
}

}  // namespace scriptfix::scan
