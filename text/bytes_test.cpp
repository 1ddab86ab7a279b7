/*
 * Tests the byte-string helpers twice: under code page 936, and under a table with no lead bytes,
 * where no byte can be a trail byte.
 */
#include "text/bytes.h"

#include <gtest/gtest.h>

namespace scriptfix {
namespace {

using namespace std::string_literals;

const LeadBytes kGbk = LeadBytes::CodePage936();

TEST(Bytes, UpperCaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("abz AZ 09_{}`"), "ABZ AZ 09_{}`");
  // A byte in a-z changes even as the second byte of a character: the copy is byte-wise.
  EXPECT_EQ(UpperCase("\x81\x61q\xFF\x80z"), "\x81\x41Q\xFF\x80Z");
  // The s literal keeps the embedded NUL, so the result must still have three bytes.
  EXPECT_EQ(UpperCase("a\0b"s), "A\0B"s);
}

// A case-insensitive comparison built from UpperCase, passed as same_text.
bool SameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

TEST(Bytes, AnsiEndsTextIgnoresCaseButNotTrailBytes) {
  struct Case {
    std::string suffix, s;
    bool gbk, single;
  } cases[] = {
      {".txt", "a.txt", true, true},        {".txt", "A.TXT", true, true},
      {".ini", "b.Ini", true, true},        {".txt", "d.txt.bak", false, false},
      {".txt", "e.tx", false, false},       {".txt", ".txt", true, true},
      {".txt", "txt", false, false},        {"", "a.txt", false, false},
      {".txt", "\x81.txt", false, true},  // the dot is the second byte of a character
      {".txt", "\x81\x81.txt", true, true},
  };
  // In "\x81\x81.txt" the two lead bytes form an even run, so the dot begins a character and the
  // suffix matches in both code pages.
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiEndsText(c.suffix, c.s, kGbk, SameAscii), c.gbk) << c.s;
    EXPECT_EQ(AnsiEndsText(c.suffix, c.s, LeadBytes(), SameAscii), c.single) << c.s;
  }
}

TEST(Bytes, IncludeTrailingPathDelimiter) {
  struct Case {
    std::string in, gbk, single;
  } cases[] = {
      {"C:\\data", "C:\\data\\", "C:\\data\\"},
      {"C:\\data\\", "C:\\data\\", "C:\\data\\"},
      {"", "\\", "\\"},
      {"C:\\\x95\\", "C:\\\x95\\\\", "C:\\\x95\\"},  // the last backslash is a trail byte
      {"C:\\\x95\x95\\", "C:\\\x95\x95\\", "C:\\\x95\x95\\"},
  };
  // Under 936, 0x95 is a lead byte, so in "C:\\\x95\\" the final backslash is its trail byte and
  // another delimiter is added; after two 0x95 bytes the backslash stands alone.
  for (const Case& c : cases) {
    EXPECT_EQ(IncludeTrailingPathDelimiter(c.in, kGbk, '\\'), c.gbk) << c.in;
    EXPECT_EQ(IncludeTrailingPathDelimiter(c.in, LeadBytes(), '\\'), c.single) << c.in;
  }
  EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/data", LeadBytes(), '/'), "/srv/data/");
}

}  // namespace
}  // namespace scriptfix
