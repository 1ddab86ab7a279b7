// CRC-32C (Castagnoli), the checksum of each record of the undo journal: a record torn by a crash
// or damaged since is told from a whole one.
#pragma once

#include <cstdint>
#include <string_view>

namespace scriptfix {

// The CRC of bytes following a CRC of earlier bytes (0 to start): Crc32c(b, Crc32c(a)) is the CRC
// of a followed by b.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

// For tests: the same without the processor's CRC32 instruction (SSE4.2).
std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace scriptfix
