#include "conversion/journal.h"

namespace scriptfix {

std::string_view RuleName(LineRule rule) {
  if (rule == QuestDiaryRule) return "quest";
  if (rule == HardDiskRule) return "harddisk";
  return "";
}

}  // namespace scriptfix
