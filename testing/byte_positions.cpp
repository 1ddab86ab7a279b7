#include "testing/byte_positions.h"

namespace scriptfix {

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

}  // namespace scriptfix
