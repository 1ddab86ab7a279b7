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

// Answers the same question for indexes that never decrease, in one forward pass over s in all:
// a line of megabytes with many candidates costs linear time, not a walk back per candidate.
class TrailByteTracker {
 public:
  TrailByteTracker(std::string_view s, const LeadBytes& lead) : s_(s), lead_(lead) {}

  bool IsTrail(std::size_t i) {
    while (next_ < i) next_ += lead_.IsLead(s_[next_]) ? 2 : 1;
    return next_ > i;
  }

 private:
  std::string_view s_;
  const LeadBytes& lead_;
  std::size_t next_ = 0;  // index where the next character starts
};

}  // namespace scriptfix
