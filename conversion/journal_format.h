// The bytes of a pack, the journal file of one run: its magic, its seal, the record frame and
// the record kinds. doc/journal_format.md describes the layout; the writer and the reader share
// what is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scriptfix::journal_format {

constexpr std::string_view kMagic = "SFJOURN2";
constexpr std::string_view kFirstMagic = "SFJOURN1";
constexpr std::uint64_t kSealAt = 8;
constexpr std::size_t kSeal = 16;
constexpr std::uint64_t kHeaderAt = kSealAt + kSeal;
constexpr std::size_t kFrame = 16;
constexpr std::size_t kCrc = 4;
constexpr std::size_t kSmallRecord = kFrame + kCrc;
constexpr std::size_t kFileTail = 8 + 32;  // the written size and the SHA-256 of the written bytes
constexpr std::uint32_t kLongestName = 1 << 16;
// Records gather here and go to the pack in large writes; an original this large goes directly.
// A pack is read back through a window of the same size.
constexpr std::size_t kBuffer = std::size_t{1} << 20;

// A record's frame. type: 'H' header, 'F' file, 'V' void, 'E' run ended, 'R' undo began,
// 'U' undone, 'B' a file back as before the run, and in first-format packs 'S' sync point.
struct Frame {
  char type = 0;
  std::uint8_t small = 0;
  std::uint32_t a = 0;
  std::uint64_t b = 0;
};

void PutLe(std::string& out, std::uint64_t value, int bytes);
std::uint64_t GetLe(const char* p, int bytes);

std::string Encode(const Frame& f);
// The frame at p (kFrame bytes), or nothing when it cannot be one.
std::optional<Frame> Decode(const char* p);
std::uint64_t BodySize(const Frame& f);

// Whether the four bytes at crc are the CRC-32C of covered.
bool CrcMatches(std::string_view covered, const char* crc);
// record with its CRC-32C appended.
std::string WithCrc(std::string record);

// A record with no body: a frame of type with b, and its CRC.
std::string SmallRecord(char type, std::uint64_t b);
// The frame of the small record in bytes (kSmallRecord of them), or nothing when it fails its
// check or is of a kind with a body (H, F).
std::optional<Frame> CheckedSmallRecord(std::string_view bytes);

// The seal saying the records end at extent.
std::string Seal(std::uint64_t extent);
// The extent the seal in bytes (kSeal of them) gives, or nothing when it fails its check.
std::optional<std::uint64_t> SealedExtent(std::string_view bytes);

// Seconds since 1970-01-01 UTC, as records and locks give the time.
std::int64_t Now();

}  // namespace scriptfix::journal_format
