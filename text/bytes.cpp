#include "text/bytes.h"

#include "platform/platform.h"

namespace scriptfix {

std::string UpperCase(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = UpperAscii(c);
  return u;
}

std::size_t Pos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  std::size_t at = s.find(sub);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::size_t AnsiPos(std::string_view sub, std::string_view s, const LeadBytes& lead) {
  if (sub.empty() || s.empty()) return 0;
  TrailByteTracker trail(s, lead);
  for (std::size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + 1)) {
    if (!trail.IsTrail(at)) return at + 1;
  }
  return 0;
}

std::string Insert(std::string_view sub, std::string_view s, std::size_t i) {
  std::size_t at = i < 1 ? 0 : (i - 1 > s.size() ? s.size() : i - 1);
  std::string out;
  out.reserve(s.size() + sub.size());
  out.append(s.substr(0, at)).append(sub).append(s.substr(at));
  return out;
}

bool AnsiEndsText(std::string_view suffix, std::string_view s, const LeadBytes& lead,
                  bool (*same_text)(std::string_view, std::string_view)) {
  if (suffix.empty() || s.size() < suffix.size()) return false;
  std::size_t start = s.size() - suffix.size();
  if (IsTrailByte(s, start, lead)) return false;
  return same_text(s.substr(start), suffix);
}

bool AnsiEndsText(std::string_view suffix, std::string_view s) {
  return AnsiEndsText(suffix, s, platform::PathLeadBytes(), platform::SameTextIgnoringCase);
}

std::string IncludeTrailingPathDelimiter(std::string_view p, const LeadBytes& lead,
                                         char delimiter) {
  std::string out(p);
  if (p.empty() || p.back() != delimiter || IsTrailByte(p, p.size() - 1, lead)) {
    out.push_back(delimiter);
  }
  return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view p) {
  return IncludeTrailingPathDelimiter(p, platform::PathLeadBytes(), platform::PathDelimiter());
}

}  // namespace scriptfix
