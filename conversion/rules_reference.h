// Test support: the two line rules written out step by step over an upper-cased copy, with the
// plain searches of text/bytes.h. Slow and obvious, for checking the one-pass rules against.
#pragma once

#include <optional>
#include <string>

#include "conversion/hard_disk_commands.h"
#include "text/bytes.h"

namespace scriptfix::reference {

inline std::optional<std::string> QuestDiaryRule(const std::string& line, const LeadBytes& lead) {
  const std::string u = UpperCase(line);
  if (AnsiPos(UpperCase("..\\QuestDiary"), u, lead) > 0) return std::nullopt;
  if (std::size_t a = Pos(UpperCase(".\\QuestDiary"), u)) return Insert(".", line, a);
  if (std::size_t c = Pos(UpperCase("QuestDiary"), u)) return Insert("..\\", line, c);
  return std::nullopt;
}

inline std::optional<std::string> HardDiskRule(const std::string& line, const LeadBytes& lead) {
  const std::string u = UpperCase(line);
  for (std::string_view command : HardDiskCommands) {
    if (AnsiPos(UpperCase(command), u, lead) > 0) return line + " HardDisk";
  }
  return std::nullopt;
}

}  // namespace scriptfix::reference
