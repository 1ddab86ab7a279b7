// The helpers, the line model and both line rules written the slow, obvious way, step by step,
// sharing no code with the library: the fuzz targets hold the library to these. Positions count
// from 1 as in the helpers they stand for. Keep this file dumb; cleverness belongs in the library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "conversion/hard_disk_commands.h"

namespace scriptfix::literal {

// Which byte values are lead bytes of the code page in use.
struct CodePage {
  bool lead[256] = {};

  bool IsLead(char c) const { return lead[static_cast<unsigned char>(c)]; }
};

inline CodePage SingleByte() { return CodePage{}; }

inline CodePage CodePageWithLeads(unsigned first, unsigned last) {
  CodePage cp;
  for (unsigned b = first; b <= last; ++b) cp.lead[b] = true;
  return cp;
}

// 936: 0x81-0xFE. 932: 0x81-0x9F and 0xE0-0xFC.
inline CodePage Cp936() { return CodePageWithLeads(0x81, 0xFE); }
inline CodePage Cp932() {
  CodePage cp = CodePageWithLeads(0x81, 0x9F);
  for (unsigned b = 0xE0; b <= 0xFC; ++b) cp.lead[b] = true;
  return cp;
}

// The byte at position pos (from 1) is a trail byte when the bytes right before it, back towards
// the start, form an unbroken run of lead bytes of odd length.
inline bool IsTrailByte(const std::string& s, std::size_t pos, const CodePage& cp) {
  std::size_t run = 0;
  std::size_t k = pos - 1;  // position of the byte before
  while (k >= 1 && cp.IsLead(s[k - 1])) {
    ++run;
    --k;
  }
  return run % 2 == 1;
}

inline std::string UpperCase(const std::string& s) {
  std::string u;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') {
      u += static_cast<char>(c - 'a' + 'A');
    } else {
      u += c;
    }
  }
  return u;
}

// Whether sub occurs in s starting at position pos (from 1).
inline bool OccursAt(const std::string& sub, const std::string& s, std::size_t pos) {
  if (pos - 1 + sub.size() > s.size()) return false;
  for (std::size_t k = 0; k < sub.size(); ++k) {
    if (s[pos - 1 + k] != sub[k]) return false;
  }
  return true;
}

inline std::size_t Pos(const std::string& sub, const std::string& s) {
  if (sub.empty()) return 0;
  for (std::size_t pos = 1; pos <= s.size(); ++pos) {
    if (OccursAt(sub, s, pos)) return pos;
  }
  return 0;
}

inline std::size_t AnsiPos(const std::string& sub, const std::string& s, const CodePage& cp) {
  if (sub.empty() || s.empty()) return 0;
  for (std::size_t pos = 1; pos <= s.size(); ++pos) {
    if (OccursAt(sub, s, pos) && !IsTrailByte(s, pos, cp)) return pos;
  }
  return 0;
}

// s with sub put in front of the byte at position i; past the end it appends.
inline std::string Insert(const std::string& sub, const std::string& s, std::size_t i) {
  std::string out;
  bool done = false;
  for (std::size_t pos = 1; pos <= s.size(); ++pos) {
    if (pos == i) {
      out += sub;
      done = true;
    }
    out += s[pos - 1];
  }
  if (!done) {
    if (i < 1) return sub + s;
    out += sub;
  }
  return out;
}

// Case is ignored for A-Z only: the POSIX comparison of path suffixes.
inline bool SameTextAscii(const std::string& a, const std::string& b) {
  return UpperCase(a) == UpperCase(b);
}

inline bool AnsiEndsText(const std::string& suffix, const std::string& s, const CodePage& cp) {
  if (suffix.empty() || s.size() < suffix.size()) return false;
  std::size_t start = s.size() - suffix.size() + 1;
  if (IsTrailByte(s, start, cp)) return false;
  return SameTextAscii(s.substr(start - 1), suffix);
}

inline std::string IncludeTrailingPathDelimiter(const std::string& p, const CodePage& cp,
                                                char delimiter) {
  if (!p.empty() && p[p.size() - 1] == delimiter && !IsTrailByte(p, p.size(), cp)) return p;
  return p + delimiter;
}

// A line ends at CR, at LF, or at CR LF. A break at the very end starts no further line. NUL is
// an ordinary byte.
inline std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;  // where the line in hand begins
  std::size_t k = 0;
  while (k < content.size()) {
    char c = content[k];
    if (c == '\r' || c == '\n') {
      lines.push_back(content.substr(start, k - start));
      if (c == '\r' && k + 1 < content.size() && content[k + 1] == '\n') ++k;
      start = k + 1;
    }
    ++k;
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

inline std::optional<std::string> QuestDiaryRule(const std::string& line, const CodePage& cp) {
  const std::string u = UpperCase(line);
  if (AnsiPos(UpperCase("..\\QuestDiary"), u, cp) > 0) return std::nullopt;
  if (AnsiPos(UpperCase("../QuestDiary"), u, cp) > 0) return std::nullopt;
  std::size_t a = Pos(UpperCase(".\\QuestDiary"), u);
  if (a > 0) return Insert(".", line, a);
  std::size_t c = Pos(UpperCase("QuestDiary"), u);
  if (c > 0) return Insert("..\\", line, c);
  return std::nullopt;
}

inline std::optional<std::string> HardDiskRule(const std::string& line, const CodePage& cp) {
  const std::string u = UpperCase(line);
  bool matches = false;
  for (std::size_t index = 0; index < 38 && !matches; ++index) {
    std::string p = UpperCase(std::string(scriptfix::HardDiskCommands[index]));
    if (AnsiPos(p, u, cp) > 0) matches = true;
  }
  if (matches) return line + " HardDisk";
  return std::nullopt;
}

}  // namespace scriptfix::literal
