#include "conversion/report.h"

namespace scriptfix {

std::string ReportLine(std::string_view path, std::int64_t count, std::string_view suffix) {
  std::string line(path);
  line.append("   ").append(std::to_string(count)).append(suffix);
  return line;
}

std::string ErrorBoxText(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message.push_back('.');
  return message;
}

}  // namespace scriptfix
