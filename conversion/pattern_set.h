// Finds occurrences of a few ASCII patterns in a line, ignoring the case of a-z exactly as
// UpperCase does, in one pass: a Horspool skip over the shortest pattern length, then a check of
// the patterns that begin with the window's first byte (at most 64 patterns). No copy of the line
// is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.h"

namespace scriptfix {

class PatternSet {
 public:
  template <typename Range>
  explicit PatternSet(const Range& patterns) {
    min_length_ = SIZE_MAX;
    for (std::string_view p : patterns) {
      patterns_.push_back(UpperCase(p));
      if (p.size() < min_length_) min_length_ = p.size();
    }
    skip_.fill(static_cast<std::uint8_t>(min_length_));
    for (std::size_t id = 0; id < patterns_.size(); ++id) {
      const std::string& p = patterns_[id];
      for (std::size_t j = 0; j + 1 < min_length_; ++j) {
        std::uint8_t shift = static_cast<std::uint8_t>(min_length_ - 1 - j);
        SetSkip(p[j], shift);
      }
      SetSkip(p[min_length_ - 1], 0);
      by_first_[static_cast<unsigned char>(p[0])] |= std::uint64_t{1} << id;
    }
  }

  const std::string& pattern(std::size_t id) const { return patterns_[id]; }

  // Calls fn(at, id) for every occurrence, by increasing offset, until fn returns false.
  template <typename Fn>
  void ForEachMatch(std::string_view s, Fn&& fn) const {
    const std::size_t n = s.size();
    const std::size_t m = min_length_;
    std::size_t i = 0;
    while (i + m <= n) {
      std::uint8_t shift = skip_[static_cast<unsigned char>(s[i + m - 1])];
      if (shift != 0) {
        i += shift;
        continue;
      }
      for (std::uint64_t ids = by_first_[static_cast<unsigned char>(UpperAscii(s[i]))]; ids;
           ids &= ids - 1) {
        std::size_t id = static_cast<std::size_t>(__builtin_ctzll(ids));
        if (MatchesAt(s, i, patterns_[id]) && !fn(i, id)) return;
      }
      ++i;
    }
  }

 private:
  void SetSkip(char upper, std::uint8_t shift) {
    auto set = [&](char c) {
      std::uint8_t& slot = skip_[static_cast<unsigned char>(c)];
      if (shift < slot) slot = shift;
    };
    set(upper);
    if (upper >= 'A' && upper <= 'Z') set(static_cast<char>(upper + 32));
  }
  static bool MatchesAt(std::string_view s, std::size_t i, const std::string& p) {
    if (s.size() - i < p.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (UpperAscii(s[i + k]) != p[k]) return false;
    }
    return true;
  }

  std::vector<std::string> patterns_;
  std::size_t min_length_;
  std::array<std::uint8_t, 256> skip_{};
  std::array<std::uint64_t, 256> by_first_{};  // patterns by upper-cased first byte
};

}  // namespace scriptfix
