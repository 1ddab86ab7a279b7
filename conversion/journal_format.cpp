/*
 * Encodes and checks the fixed-size pieces of a pack: the 16-byte record frame, the CRC-32C that
 * ends each record, the small records that have no body, and the 16-byte seal that gives where the
 * records end. Every integer is little-endian, written by PutLe and read by GetLe, so the writer
 * and the reader agree on each byte.
 */
#include "conversion/journal_format.h"

#include <ctime>

#include "text/crc32c.h"

namespace scriptfix::journal_format {

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLe(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Layout of the kFrame bytes: type at 0, small at 1, two zero bytes, a at 4 to 7, b at 8 to 15.
std::string Encode(const Frame& f) {
  std::string out;
  out.reserve(kFrame);
  out.push_back(f.type);
  out.push_back(static_cast<char>(f.small));
  out.append(2, '\0');
  PutLe(out, f.a, 4);
  PutLe(out, f.b, 8);
  return out;
}

// Rejects frames with nonzero padding or an unknown type, and bounds each field so damaged bytes
// cannot claim an impossible body: names up to kLongestName, and an F original up to 2^48 bytes.
std::optional<Frame> Decode(const char* p) {
  Frame f;
  f.type = p[0];
  f.small = static_cast<std::uint8_t>(p[1]);
  if (p[2] != 0 || p[3] != 0) return std::nullopt;
  f.a = static_cast<std::uint32_t>(GetLe(p + 4, 4));
  f.b = GetLe(p + 8, 8);
  switch (f.type) {
    case 'H':
      if (f.a > kLongestName) return std::nullopt;
      return f;
    case 'F':
      if (f.small != 0 || f.a > kLongestName || f.b > (std::uint64_t{1} << 48)) return std::nullopt;
      return f;
    case 'S':
    case 'V':
    case 'E':
    case 'R':
    case 'U':
    case 'B':
      if (f.small != 0 || f.a != 0) return std::nullopt;
      return f;
    default:
      return std::nullopt;
  }
}

// H carries the rule name (small bytes) and the root (a bytes). F carries the path, the original
// bytes and kFileTail. For example, F with a=10 and b=100 gives 10+100+40=150.
std::uint64_t BodySize(const Frame& f) {
  if (f.type == 'H') return std::uint64_t{f.small} + f.a;
  if (f.type == 'F') return std::uint64_t{f.a} + f.b + kFileTail;
  return 0;
}

bool CrcMatches(std::string_view covered, const char* crc) {
  return GetLe(crc, 4) == Crc32c(covered);
}

std::string WithCrc(std::string record) {
  PutLe(record, Crc32c(record), 4);
  return record;
}

std::string SmallRecord(char type, std::uint64_t b) {
  Frame f;
  f.type = type;
  f.b = b;
  return WithCrc(Encode(f));
}

std::optional<Frame> CheckedSmallRecord(std::string_view bytes) {
  const std::optional<Frame> f = Decode(bytes.data());
  if (!f || f->type == 'H' || f->type == 'F' ||
      !CrcMatches(bytes.substr(0, kFrame), bytes.data() + kFrame)) {
    return std::nullopt;
  }
  return f;
}

// The extent (8 bytes) and its CRC (4 bytes), then four zero bytes to fill kSeal.
std::string Seal(std::uint64_t extent) {
  std::string seal;
  PutLe(seal, extent, 8);
  PutLe(seal, Crc32c(seal), 4);
  seal.append(4, '\0');
  return seal;
}

// The zero filler is checked as well, so any change to the seal's 16 bytes is caught.
std::optional<std::uint64_t> SealedExtent(std::string_view bytes) {
  if (!CrcMatches(bytes.substr(0, 8), bytes.data() + 8) ||
      bytes.substr(12) != std::string_view("\0\0\0\0", 4)) {
    return std::nullopt;
  }
  return GetLe(bytes.data(), 8);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace scriptfix::journal_format
