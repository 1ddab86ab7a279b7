/*
 * Computes CRC-32C with the SSE4.2 crc32 instruction when the processor reports it, and otherwise
 * with slicing-by-eight tables built at compile time. Both entry points complement the running CRC
 * on entry and on exit, so the value one call returns can be passed to the next to continue over
 * more bytes.
 */
#include "text/crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#define SCRIPTFIX_CRC32_INSTRUCTION 1
#endif

namespace scriptfix {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    // Table k follows table k-1 with one more zero byte: shift out the low byte and fold it back
    // in through table 0.
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = MakeTables();

std::uint32_t Portable(const unsigned char* p, std::size_t n, std::uint32_t c) {
  for (; n >= 8; n -= 8, p += 8) {
    // The first four bytes are XORed into the CRC as a little-endian word. Seven bytes of the
    // group follow p[0], so it goes through table 7, and p[7] goes through table 0.
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
  }
  // Up to seven leftover bytes, one table lookup each.
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return c;
}

#ifdef SCRIPTFIX_CRC32_INSTRUCTION

__attribute__((target("sse4.2"))) std::uint32_t Instruction(const unsigned char* p, std::size_t n,
                                                            std::uint32_t c) {
  std::uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes whatever their alignment; on x86 the word is little-endian, the
    // byte order the instruction consumes.
    std::memcpy(&word, p, 8);
    c64 = _mm_crc32_u64(c64, word);
  }
  c = static_cast<std::uint32_t>(c64);
  for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

bool HasInstruction() {
  unsigned a, b, c, d;
  // CPUID leaf 1 reports SSE4.2 in ECX bit 20.
  return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 20));
}

#endif

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#ifdef SCRIPTFIX_CRC32_INSTRUCTION
  static const bool instruction = HasInstruction();
  if (instruction) return ~Instruction(p, bytes.size(), ~crc);
#endif
  return ~Portable(p, bytes.size(), ~crc);
}

std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t crc) {
  return ~Portable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~crc);
}

}  // namespace scriptfix
