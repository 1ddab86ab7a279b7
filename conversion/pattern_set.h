// Finds occurrences of a few ASCII patterns in a line, ignoring the case of a-z exactly as
// UpperCase does, in one pass: a Horspool skip over the shortest pattern length, then a check of
// the patterns that begin with the window's first byte (at most 64 patterns). No copy of the line
// is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.h"
#include "text/lead_bytes.h"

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

  // Calls fn(at, id) for every occurrence at or after from, by increasing offset, until fn
  // returns false.
  template <typename Fn>
  void ForEachMatch(std::string_view s, Fn&& fn, std::size_t from = 0) const {
    const std::size_t n = s.size();
    const std::size_t m = min_length_;
    std::size_t i = from;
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

// Whether any of up to 64 ASCII patterns (none longer than 64 bytes) occurs in a string, ignoring
// the case of a-z exactly as UpperCase does, at an occurrence that does not begin on a trail byte.
// A deterministic automaton over the patterns (Aho-Corasick) reads each byte once, whatever the
// text: lines full of near-matches cost no more than others. The trail-byte state is carried
// along in the same pass; for each state the automaton knows the lengths of the patterns ending
// there, so one mask test tells whether any of them begins outside a trail byte.
class PatternAutomaton {
 public:
  template <typename Range>
  explicit PatternAutomaton(const Range& patterns) {
    class_.fill(0);
    std::uint16_t classes = 1;  // 0: a byte in no pattern
    for (std::string_view p : patterns) {
      for (char c : p) {
        unsigned char u = static_cast<unsigned char>(UpperAscii(c));
        if (class_[u] == 0) {
          class_[u] = classes++;
          if (u >= 'A' && u <= 'Z') class_[u + 32] = class_[u];
        }
      }
    }
    const std::size_t width = classes;  // columns of transitions
    // The trie, then the transitions of every state completed breadth-first.
    std::vector<std::uint64_t> ends(1, 0);
    std::vector<std::int32_t> trie(width, -1);
    for (std::string_view p : patterns) {
      std::size_t state = 0;
      for (char c : p) {
        std::size_t k = state * width + class_[static_cast<unsigned char>(c)];
        if (trie[k] < 0) {
          trie[k] = static_cast<std::int32_t>(ends.size());
          ends.push_back(0);
          trie.resize(trie.size() + width, -1);
        }
        state = static_cast<std::size_t>(trie[k]);
      }
      ends[state] |= std::uint64_t{1} << (p.size() - 1);
    }
    const std::size_t states = ends.size();
    std::vector<std::uint32_t> next(states * width, 0);
    std::vector<std::uint32_t> fail(states, 0), queue;
    for (std::size_t c = 0; c < width; ++c) {
      if (trie[c] > 0) {
        next[c] = static_cast<std::uint32_t>(trie[c]);
        queue.push_back(static_cast<std::uint32_t>(trie[c]));
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t state = queue[head];
      ends[state] |= ends[fail[state]];
      for (std::size_t c = 0; c < width; ++c) {
        const std::int32_t child = trie[state * width + c];
        const std::uint32_t via_fail = next[fail[state] * width + c];
        if (child > 0) {
          fail[static_cast<std::size_t>(child)] = via_fail;
          next[state * width + c] = static_cast<std::uint32_t>(child);
          queue.push_back(static_cast<std::uint32_t>(child));
        } else {
          next[state * width + c] = via_fail;
        }
      }
    }
    // One row per state: its mask of pattern lengths (kMaskWords words, low first), then its
    // transitions, each the target's row offset, which saves a multiplication per byte.
    const std::size_t stride = kMaskWords + width;
    // (the row offsets must fit the transitions' type)
    if (states * stride > UINT32_MAX) throw std::length_error("too many patterns");
    table_.assign(states * stride, 0);
    for (std::size_t state = 0; state < states; ++state) {
      std::uint32_t* row = &table_[state * stride];
      row[0] = static_cast<std::uint32_t>(ends[state]);
      row[1] = static_cast<std::uint32_t>(ends[state] >> 32);
      for (std::size_t c = 0; c < width; ++c) {
        row[kMaskWords + c] = next[state * width + c] * static_cast<std::uint32_t>(stride);
      }
    }
    for (std::uint16_t& c : class_) c = static_cast<std::uint16_t>(c + kMaskWords);
  }

  // Whether a pattern begins at or after from, on no trail byte of s.
  bool OccursOffTrail(std::string_view s, std::size_t from, const LeadBytes& lead) const {
    const std::size_t n = s.size();
    if (from >= n) return false;
    // Bit k of trail: whether the byte k places back is a trail byte. Before from nothing can
    // begin, so only from's own state is needed to start.
    bool is_trail = TrailByteTracker(s, lead).IsTrail(from);
    std::uint64_t trail = 0;
    std::size_t row = 0;
    for (std::size_t i = from; i < n; ++i) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      // The shift drops the oldest bit, as meant (clang 14's analyzer takes it for undefined).
      // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
      trail = (trail << 1) | static_cast<std::uint64_t>(is_trail);
      is_trail = !is_trail && lead.IsLead(b);
      row = table_[row + class_[b]];
      // A pattern of length L ending here begins L - 1 places back.
      const std::uint64_t ends = table_[row] | std::uint64_t{table_[row + 1]} << 32;
      if (ends & ~trail) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaskWords = 2;  // bit L - 1: a pattern of length L ends here
  std::array<std::uint16_t, 256> class_{};      // a byte's column in a row
  std::vector<std::uint32_t> table_;            // the rows; a state's row offset is state * stride
};

// The first look of each rule: the first position at or after from where one of the rule's words
// may begin, or text.size(). Every line a rule changes holds such a position, so a stretch of
// text without one holds no line the rule changes.
std::size_t QuestDiaryCandidate(std::string_view text, std::size_t from);
std::size_t HardDiskCandidate(std::string_view text, std::size_t from);

}  // namespace scriptfix
