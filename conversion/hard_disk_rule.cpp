#include "conversion/hard_disk_commands.h"
#include "conversion/line_rule.h"
#include "conversion/pattern_set.h"

namespace scriptfix {

std::optional<Insertion> HardDiskRule(std::string_view line, const LeadBytes& lead) {
  // Which command matches first does not change the result, so all 38 are looked for at once.
  static const PatternSet kCommands(HardDiskCommands);
  bool named = false;
  TrailByteTracker trail(line, lead);
  kCommands.ForEachMatch(line, [&](std::size_t at, std::size_t) {
    named = !trail.IsTrail(at);
    return !named;
  });
  if (!named) return std::nullopt;
  return Insertion{line.size(), kHardDiskMarker};
}

}  // namespace scriptfix
