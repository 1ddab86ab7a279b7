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

using LineRule = std::optional<Insertion> (*)(std::string_view line, const LeadBytes& lead);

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

}  // namespace scriptfix
