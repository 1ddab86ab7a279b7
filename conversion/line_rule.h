// A line rule leaves a line unchanged or gives its replacement. Both of scriptfix's rules only
// ever insert a fixed text at one place, so the replacement is described by that insertion; an
// unchanged line costs nothing and a changed one needs no copy until it is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/lead_bytes.h"

namespace scriptfix {

struct Insertion {
  std::size_t at = 0;     // byte offset in the line (0-based); the line's length appends
  std::string_view text;  // static text
};

using LineFunction = std::optional<Insertion> (*)(std::string_view line, const LeadBytes& lead);

// A rule's first look (conversion/pattern_set.h): where, at or after from, one of its words may
// begin, or text.size().
using CandidateFinder = std::size_t (*)(std::string_view text, std::size_t from);

inline std::string Replacement(std::string_view line, const Insertion& ins) {
  std::string out;
  out.reserve(line.size() + ins.text.size());
  out.append(line.substr(0, ins.at)).append(ins.text).append(line.substr(ins.at));
  return out;
}

// "替换QuestDiary路径": the first QuestDiary reference of the line, unless the line already holds
// a ..\QuestDiary one, is made relative to the parent folder.
std::optional<Insertion> QuestDiaryRule(std::string_view line, const LeadBytes& lead);

// "HardDisk": a line naming one of HardDiskCommands gets " HardDisk" appended.
std::optional<Insertion> HardDiskRule(std::string_view line, const LeadBytes& lead);

std::size_t QuestDiaryCandidate(std::string_view text, std::size_t from);
std::size_t HardDiskCandidate(std::string_view text, std::size_t from);

// A rule as a run uses it: its name as the journal and the command line give it, its line
// function, and its first look, which lets a run skip text that holds no line it changes.
struct Rule {
  std::string_view name;
  LineFunction line;
  CandidateFinder first_candidate;
};

inline constexpr Rule kQuestDiary{"quest", QuestDiaryRule, QuestDiaryCandidate};
inline constexpr Rule kHardDisk{"harddisk", HardDiskRule, HardDiskCandidate};

}  // namespace scriptfix
