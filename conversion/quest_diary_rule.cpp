#include <array>

#include "conversion/line_rule.h"
#include "conversion/pattern_set.h"
#include "text/byte_scan.h"

namespace scriptfix {
namespace {

// 'q' and, nine bytes on, 'y', in either case: the two ends of QuestDiary.
template <typename Source>
unsigned QuestDiaryBlock(const Source& src) {
  using namespace scan;
  return Mask(And(Is(Folded(src.template At<0>()), 'q'), Is(Folded(src.template At<9>()), 'y')));
}

}  // namespace

std::size_t QuestDiaryCandidate(std::string_view text, std::size_t from) {
  return scan::FindCandidate<10>(text, from, [](const auto& src) { return QuestDiaryBlock(src); });
}

std::optional<Insertion> QuestDiaryRule(std::string_view line, const LeadBytes& lead) {
  static const PatternSet kWord(std::array<std::string_view, 1>{"QuestDiary"});
  // Most lines never name the word; they are let go after the first look.
  if (line.size() < kWord.pattern(0).size()) return std::nullopt;
  const std::size_t first = QuestDiaryCandidate(line, 0);
  if (first == line.size()) return std::nullopt;
  // Every reference holds the bare word, so one search for it answers all three questions: an
  // already relative one anywhere ("..\QuestDiary" or, as scripts also write it,
  // "../QuestDiary", not starting on a trail byte) leaves the line alone; else the first
  // current-folder one (".\QuestDiary" only) gets a dot; else the first bare one gets "..\".
  std::size_t first_bare = std::string_view::npos;
  std::size_t first_current = std::string_view::npos;
  bool relative = false;
  TrailByteTracker trail(line, lead);
  kWord.ForEachMatch(
      line,
      [&](std::size_t at, std::size_t) {
        if (first_bare == std::string_view::npos) first_bare = at;
        if (at >= 2 && line[at - 2] == '.' && (line[at - 1] == '\\' || line[at - 1] == '/')) {
          const bool backslash = line[at - 1] == '\\';
          if (backslash && first_current == std::string_view::npos) first_current = at - 2;
          if (at >= 3 && line[at - 3] == '.' && !trail.IsTrail(at - 3)) {
            relative = true;
            return false;
          }
        }
        return true;
      },
      first);
  if (relative) return std::nullopt;
  if (first_current != std::string_view::npos) return Insertion{first_current, "."};
  if (first_bare != std::string_view::npos) return Insertion{first_bare, "..\\"};
  return std::nullopt;
}

}  // namespace scriptfix
