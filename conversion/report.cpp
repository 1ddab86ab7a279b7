#include "conversion/report.h"

#include "platform/encoding.h"

namespace scriptfix {

std::string ReportLine(std::string_view path, std::int64_t count, std::string_view suffix) {
  std::string line(path);
  line.append("   ").append(std::to_string(count)).append(suffix);
  return line;
}

std::string ErrorBoxText(std::string message) {
  // A Chinese system's text already ends in its own full stop, 。, whose bytes sort after ".".
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.' &&
      !platform::EndsWithFullStop(message)) {
    message.push_back('.');
  }
  return message;
}

}  // namespace scriptfix
