// The run's path rules, with this platform's delimiter, lead bytes and letter case.
#pragma once

#include <string>
#include <string_view>

namespace scriptfix {

// p with the platform's delimiter appended unless its last byte is one that is not a trail byte.
std::string IncludeTrailingPathDelimiter(std::string_view p);

// Whether s ends in suffix, letter case ignored as the platform ignores it in file names.
bool AnsiEndsText(std::string_view suffix, std::string_view s);

// Whether the run takes up the file: its name ends in ".txt" or ".ini".
bool IsScriptFile(const std::string& path);

}  // namespace scriptfix
