// What the floor programs take for a script, as the run does: a name ending in .txt or .ini,
// letter case ignored (ASCII: the suffixes are ASCII, and no lead byte precedes them in a name
// the generator writes).
#pragma once

#include <string_view>

inline bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

inline bool IsScriptName(std::string_view name) {
  return EndsWithIgnoringCase(name, ".txt") || EndsWithIgnoringCase(name, ".ini");
}
