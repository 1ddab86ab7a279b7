/*
 * Byte-string helpers that work one byte at a time. The two suffix tests ask IsTrailByte whether
 * the byte where the match would begin is the second byte of a double-byte character, and if so
 * they treat it as no match.
 */
#include "text/bytes.h"

namespace scriptfix {

std::string UpperCase(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = UpperAscii(c);
  return u;
}

void AppendHexEscape(std::string& out, char byte) {
  const auto b = static_cast<unsigned char>(byte);
  const char* hex = "0123456789ABCDEF";
  // The high nibble gives the first digit and the low nibble the second, so byte 0x0A appends
  // \x0A.
  out.append("\\x").append(1, hex[b >> 4]).append(1, hex[b & 15]);
}

bool AnsiEndsText(std::string_view suffix, std::string_view s, const LeadBytes& lead,
                  bool (*same_text)(std::string_view, std::string_view)) {
  if (suffix.empty() || s.size() < suffix.size()) return false;
  std::size_t start = s.size() - suffix.size();
  if (IsTrailByte(s, start, lead)) return false;
  return same_text(s.substr(start), suffix);
}

std::string IncludeTrailingPathDelimiter(std::string_view p, const LeadBytes& lead,
                                         char delimiter) {
  std::string out(p);
  if (p.empty() || p.back() != delimiter || IsTrailByte(p, p.size() - 1, lead)) {
    out.push_back(delimiter);
  }
  return out;
}

}  // namespace scriptfix
