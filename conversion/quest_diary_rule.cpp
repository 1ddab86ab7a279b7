#include <array>

#include "conversion/line_rule.h"
#include "conversion/pattern_set.h"

namespace scriptfix {

std::optional<Insertion> QuestDiaryRule(std::string_view line, const LeadBytes& lead) {
  static const PatternSet kWord(std::array<std::string_view, 1>{"QuestDiary"});
  // Every "..\QuestDiary", ".\QuestDiary" and bare reference holds the bare word, so one search
  // for it answers all three questions: an already relative one anywhere (not starting on a trail
  // byte) leaves the line alone; else the first current-folder one gets a dot; else the first
  // bare one gets "..\".
  std::size_t first_bare = std::string_view::npos;
  std::size_t first_current = std::string_view::npos;
  bool relative = false;
  TrailByteTracker trail(line, lead);
  kWord.ForEachMatch(line, [&](std::size_t at, std::size_t) {
    if (first_bare == std::string_view::npos) first_bare = at;
    if (at >= 2 && line[at - 2] == '.' && line[at - 1] == '\\') {
      if (first_current == std::string_view::npos) first_current = at - 2;
      if (at >= 3 && line[at - 3] == '.' && !trail.IsTrail(at - 3)) {
        relative = true;
        return false;
      }
    }
    return true;
  });
  if (relative) return std::nullopt;
  if (first_current != std::string_view::npos) return Insertion{first_current, "."};
  if (first_bare != std::string_view::npos) return Insertion{first_bare, "..\\"};
  return std::nullopt;
}

}  // namespace scriptfix
