// The text model of the synthetic script trees: seeded random numbers, code page 936 Chinese
// text and realistic quest-script and configuration lines. Shared by the tree generator and the
// micro-benchmarks so both measure the same kind of lines.
#pragma once

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "conversion/hard_disk_commands.h"

namespace sfbench {

// xoshiro256**, seeded through splitmix64: the standard library's distributions are not the
// same across implementations, so everything random is derived from raw 64-bit draws here.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t Next() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n).
  std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Unit() < p; }
  double Normal() {
    double u = Unit(), v = Unit();
    if (u < 1e-300) u = 1e-300;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Chinese text as code page 936 bytes: mostly GB2312 level-1 characters, some from the GBK
// extension (whose trail bytes include ASCII letters and the backslash), full-width punctuation.
inline void AppendHanzi(Rng& rng, std::string& out, int chars) {
  for (int i = 0; i < chars; ++i) {
    if (rng.Chance(0.03)) {
      out.append(rng.Chance(0.5) ? "\xA3\xAC" : "\xA1\xA3");  // ， 。
      continue;
    }
    if (rng.Chance(0.04)) {
      out.push_back(static_cast<char>(0x81 + rng.Below(0xA0 - 0x81 + 1)));
      unsigned trail = 0x40 + static_cast<unsigned>(rng.Below(0xFE - 0x40));
      if (trail >= 0x7F) ++trail;  // 0x7F is never a trail byte
      out.push_back(static_cast<char>(trail));
      continue;
    }
    out.push_back(static_cast<char>(0xB0 + rng.Below(0xD7 - 0xB0 + 1)));
    out.push_back(static_cast<char>(0xA1 + rng.Below(0xFE - 0xA1 + 1)));
  }
}

inline std::string Hanzi(Rng& rng, int lo, int hi) {
  std::string s;
  AppendHanzi(rng, s, lo + static_cast<int>(rng.Below(static_cast<std::uint64_t>(hi - lo + 1))));
  return s;
}

inline std::string Number(Rng& rng, std::uint64_t below) {
  return std::to_string(rng.Below(below));
}

// Letter case as script authors write it: mostly as documented, sometimes all upper or lower.
inline std::string VaryCase(Rng& rng, std::string_view word) {
  std::string s(word);
  double r = rng.Unit();
  if (r < 0.08) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (r < 0.12) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Ordinary commands, several of them close to the HardDisk ones without being one.
constexpr const char* kConditions[] = {
    "CHECKLEVEL",   "CHECKITEM",    "CHECKGOLD",       "CHECKJOB", "CHECKGENDER",
    "CHECKBAGSIZE", "CHECKPKPOINT", "EQUAL",           "LARGE",    "SMALL",
    "RANDOM",       "CHECKMAPNAME", "CHECKSLAVECOUNT", "ISADMIN",  "CHECKLEVELEX",
    "CHECKNAMEIP",  "CHECKCODE",    "CHECKLIST",       "CHECKVAR", "CHECKDATE",
};
constexpr const char* kActions[] = {
    "GIVE",      "TAKE",        "MOV",      "INC",       "DEC",     "GOTO",    "MAPMOVE",
    "SENDMSG",   "CHANGELEVEL", "BREAK",    "CLOSE",     "SET",     "RESET",   "GAMEGOLD",
    "MONGEN",    "TIMERECALL",  "PLAYDICE", "VAR",       "CALCVAR", "LINEMSG", "ADDBATCH",
    "BATCHMOVE", "READVAR",     "WRITEVAR", "DELAYGOTO", "HUMANHP", "SAVELOG", "LISTINFO",
};

inline std::string QuestPath(Rng& rng) {
  std::string word = VaryCase(rng, "QuestDiary");
  if (rng.Chance(0.05)) word += "Backup";
  double r = rng.Unit();
  std::string path = r < 0.35   ? "..\\"  // already relative
                     : r < 0.70 ? ".\\"   // current folder
                     : r < 0.85 ? "\\"    // bare, after a backslash
                                : "";     // bare
  path.append(word).append("\\");
  AppendHanzi(rng, path, 2 + static_cast<int>(rng.Below(3)));
  path.append("\\");
  AppendHanzi(rng, path, 2 + static_cast<int>(rng.Below(4)));
  return path.append(".txt");
}

struct Profile {
  double hard_disk;  // share of lines naming a HardDisk command
  double quest;      // share of lines referring to QuestDiary
};

// Appends pieces in order; each piece is drawn only when its turn comes, so the bytes do not
// depend on the compiler's order of evaluating operands.
class Line {
 public:
  explicit Line(std::string& out) : out_(out) {}
  Line& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }

 private:
  std::string& out_;
};

inline void ScriptLine(Rng& rng, const Profile& profile, int& state, std::string& out) {
  Line line(out);
  double r = rng.Unit();
  if (r < profile.hard_disk) {
    std::string cmd = VaryCase(rng, rng.Pick(scriptfix::HardDiskCommands));
    double f = rng.Unit();
    if (f < 0.7) {
      line << cmd << " " << QuestPath(rng);
    } else if (f < 0.85) {
      line << cmd << " HUMAN " << Hanzi(rng, 2, 4) << " " << Number(rng, 1000);
    } else {
      line << ";" << Hanzi(rng, 3, 8) << " " << cmd << " " << Hanzi(rng, 2, 6);  // a comment
    }
    return;
  }
  r -= profile.hard_disk;
  if (r < profile.quest) {
    double f = rng.Unit();
    if (f < 0.6) {
      line << "#CALL [" << QuestPath(rng) << "] @" << Hanzi(rng, 2, 4);
    } else if (f < 0.8) {
      line << "#INCLUDE [" << QuestPath(rng) << "]";
    } else {
      line << "LISTINFO " << QuestPath(rng) << " " << Number(rng, 50);
    }
    return;
  }
  // The rest of a quest script: sections, conditions, actions and dialogue.
  switch (state++ % 9) {
    case 0:
      line << "[@" << (rng.Chance(0.3) ? std::string("main") : Hanzi(rng, 2, 4)) << "]";
      break;
    case 1:
      line << "#IF";
      break;
    case 2:
      line << rng.Pick(kConditions) << " " << Number(rng, 100);
      if (rng.Chance(0.5)) line << " " << Hanzi(rng, 2, 4);
      break;
    case 3:
      line << "#ACT";
      break;
    case 4:
    case 5:
      if (rng.Chance(0.4)) {
        line << rng.Pick(kActions) << " " << Hanzi(rng, 2, 4) << " " << Number(rng, 500);
      } else {
        line << rng.Pick(kActions) << " P" << Number(rng, 10) << " " << Number(rng, 100);
      }
      break;
    case 6:
      line << "#SAY";
      break;
    case 7:
      line << Hanzi(rng, 8, 40);
      if (rng.Chance(0.5)) line << "<$USERNAME>" << Hanzi(rng, 4, 20);
      line << "\\";
      break;
    default:
      if (rng.Chance(0.3)) state = 0;
      if (rng.Chance(0.15)) break;  // an empty line
      if (rng.Chance(0.2)) {
        line << ";" << Hanzi(rng, 4, 20);
      } else {
        line << "<" << Hanzi(rng, 2, 4) << "/@" << Hanzi(rng, 2, 4) << ">   <" << Hanzi(rng, 2, 3)
             << "/@exit>";
      }
  }
}

inline void IniLine(Rng& rng, const Profile& profile, int& state, std::string& out) {
  Line line(out);
  if (state++ % 12 == 0) {
    line << "[" << (rng.Chance(0.5) ? std::string("Setup") : Hanzi(rng, 2, 4)) << "]";
    return;
  }
  double r = rng.Unit();
  if (r < profile.quest) {
    line << "Path" << Number(rng, 20) << "=" << QuestPath(rng);
  } else if (r < profile.quest + profile.hard_disk) {
    line << "Cmd" << Number(rng, 20) << "=" << VaryCase(rng, rng.Pick(scriptfix::HardDiskCommands));
  } else if (rng.Chance(0.3)) {
    line << Hanzi(rng, 2, 4) << "=" << Hanzi(rng, 2, 10);
  } else {
    line << "Key" << Number(rng, 100) << "=" << Number(rng, 100000);
  }
}

// Content of about target bytes.
inline std::string FileContent(Rng& rng, std::size_t target, bool ini) {
  Profile profile{0.0, 0.0};
  double kind = rng.Unit();
  if (kind < 0.35) {
    profile = {0.0, 0.0};  // dialogue only
  } else if (kind < 0.6) {
    profile = {0.0, 0.03};  // calls into QuestDiary
  } else if (kind < 0.8) {
    profile = {0.03, 0.0};  // list and variable commands
  } else {
    profile = {0.02, 0.02};
  }
  const char* brk = rng.Chance(0.9) ? "\r\n" : "\n";
  std::string out;
  out.reserve(target + 256);
  int state = static_cast<int>(rng.Below(9));
  while (out.size() < target) {
    if (ini) {
      IniLine(rng, profile, state, out);
    } else {
      ScriptLine(rng, profile, state, out);
    }
    out += brk;
  }
  const std::size_t brk_size = std::strlen(brk);
  if (rng.Chance(0.05) && out.size() >= brk_size) {
    out.erase(out.size() - brk_size);  // no final break
  }
  return out;
}

}  // namespace sfbench
