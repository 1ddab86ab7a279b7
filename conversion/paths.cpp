/*
 * Binds the generic path helpers to this platform's path lead bytes, delimiter and case rule; a
 * script file is one whose name ends in .txt or .ini, with letter case ignored.
 */
#include "conversion/paths.h"

#include "platform/encoding.h"
#include "platform/paths.h"
#include "text/bytes.h"

namespace scriptfix {

std::string IncludeTrailingPathDelimiter(std::string_view p) {
  return IncludeTrailingPathDelimiter(p, platform::PathLeadBytes(), platform::PathDelimiter());
}

bool AnsiEndsText(std::string_view suffix, std::string_view s) {
  return AnsiEndsText(suffix, s, platform::PathLeadBytes(), platform::SameTextIgnoringCase);
}

bool IsScriptFile(const std::string& path) {
  return AnsiEndsText(".txt", path) || AnsiEndsText(".ini", path);
}

}  // namespace scriptfix
