// What a run reports: the report line of a changed file, and an error as the error box shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scriptfix {

// 处修改 in code page 936.
inline constexpr std::string_view kReportSuffix936 = "\xB4\xA6\xD0\xDE\xB8\xC4";

// "%s   %d处修改": the path, three spaces, the count and the suffix.
std::string ReportLine(std::string_view path, std::int64_t count,
                       std::string_view suffix = kReportSuffix936);

// An error message as the error box shows it: "." appended when its last character sorts
// after "." and is no full stop of the system's language (platform::EndsWithFullStop).
std::string ErrorBoxText(std::string message);

}  // namespace scriptfix
