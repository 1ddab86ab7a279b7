// Lead bytes of a double-byte code page and the trail-byte test built on them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace scriptfix {

class LeadBytes {
 public:
  // No lead bytes: a single-byte code page.
  LeadBytes() = default;

  void AddRange(unsigned char first, unsigned char last) {
    for (unsigned b = first; b <= last; ++b) table_[b] = true;
  }
  bool IsLead(unsigned char b) const { return table_[b]; }
  bool IsLead(char b) const { return table_[static_cast<unsigned char>(b)]; }

  static LeadBytes CodePage936() {
    LeadBytes lead;
    lead.AddRange(0x81, 0xFE);
    return lead;
  }

 private:
  std::array<bool, 256> table_{};
};

// The byte at index i (0-based) is a trail byte when the bytes right before it form an unbroken
// run of lead bytes of odd length. For one query; it walks back over that run.
bool IsTrailByte(std::string_view s, std::size_t i, const LeadBytes& lead);

// Answers the same question for indexes that never decrease, in linear time over s in all: a
// line of megabytes with many candidates costs no walk back to the line start per candidate.
// It looks back from the index over the lead bytes right before it, no further than the last
// character start it knows: a byte that is not a lead byte is always followed by a character
// start, so the run found has the parity the definition asks for. Every byte is looked at once
// at most, and in ordinary text, where the byte before a candidate is seldom a lead byte, a
// query costs one look.
class TrailByteTracker {
 public:
  TrailByteTracker(std::string_view s, const LeadBytes& lead) : s_(s), lead_(lead) {}

  bool IsTrail(std::size_t i) {
    if (i < start_) return true;  // only the trail byte answered last can be asked again
    std::size_t run = 0;
    while (i - run > start_ && lead_.IsLead(s_[i - run - 1])) ++run;
    const bool trail = run % 2 == 1;
    start_ = trail ? i + 1 : i;
    return trail;
  }

 private:
  std::string_view s_;
  const LeadBytes& lead_;
  std::size_t start_ = 0;  // a character starts here; nothing before it is looked at again
};

}  // namespace scriptfix
