#include <algorithm>
#include <string>

#include "conversion/hard_disk_commands.h"
#include "conversion/line_rule.h"
#include "conversion/pattern_set.h"
#include "text/byte_scan.h"

namespace scriptfix {
namespace {

// Every command holds LIST, LINE, VAR, STR, INI_ or TYPE. The test accepts a little more
// (LI?T, LI?E, V?R, STR, I??_, ?YP?), which keeps it short; the exact search follows.
template <typename Source>
unsigned HardDiskBlock(const Source& src) {
  using namespace scan;
  const Vec f0 = Folded(src.template At<0>()), f1 = Folded(src.template At<1>());
  const Vec f2 = Folded(src.template At<2>()), f3 = Folded(src.template At<3>());
  const Vec list_line = And(And(Is(f0, 'l'), Is(f1, 'i')), Or(Is(f3, 't'), Is(f3, 'e')));
  const Vec var = And(Is(f0, 'v'), Is(f2, 'r'));
  const Vec str = And(And(Is(f0, 's'), Is(f1, 't')), Is(f2, 'r'));
  const Vec ini = And(Is(f0, 'i'), Is(f3, '_' | 0x20));
  const Vec type = And(Is(f1, 'y'), Is(f2, 'p'));
  return Mask(Or(Or(list_line, var), Or(Or(str, ini), type)));
}

// How far into a command its first accepted position can lie. Worked out from the test itself,
// on each command alone (padded, so only bytes of the command can be accepted): should the test
// ever miss a command, the rule does without it.
struct Reach {
  bool every_command = true;
  std::size_t max_offset = 0;
};

Reach CommandReach() {
  Reach reach;
  for (std::string_view command : HardDiskCommands) {
    const std::string upper = UpperCase(command);
    const std::size_t at = HardDiskCandidate(upper, 0);
    if (at >= upper.size()) return Reach{false, 0};
    reach.max_offset = std::max(reach.max_offset, at);
  }
  return reach;
}

constexpr std::size_t kShortestCommand = [] {
  std::size_t shortest = HardDiskCommands[0].size();
  for (std::string_view command : HardDiskCommands) shortest = std::min(shortest, command.size());
  return shortest;
}();

}  // namespace

std::size_t HardDiskCandidate(std::string_view text, std::size_t from) {
  return scan::FindCandidate<4>(text, from, [](const auto& src) { return HardDiskBlock(src); });
}

std::optional<Insertion> HardDiskRule(std::string_view line, const LeadBytes& lead) {
  // Which command matches first does not change the result, so all 38 are looked for at once.
  static const PatternAutomaton kCommands(HardDiskCommands);
  static const Reach kReach = CommandReach();
  if (line.size() < kShortestCommand) return std::nullopt;
  std::size_t from = 0;
  if (kReach.every_command) {
    // Most lines name no command and are let go after the first look; otherwise no command
    // starts more than max_offset bytes before the first accepted position.
    const std::size_t first = HardDiskCandidate(line, 0);
    if (first == line.size()) return std::nullopt;
    from = first > kReach.max_offset ? first - kReach.max_offset : 0;
  }
  if (!kCommands.OccursOffTrail(line, from, lead)) return std::nullopt;
  return Insertion{line.size(), kHardDiskMarker};
}

}  // namespace scriptfix
