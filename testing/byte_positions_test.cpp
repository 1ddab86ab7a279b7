#include "testing/byte_positions.h"

#include <gtest/gtest.h>

namespace scriptfix {
namespace {

const LeadBytes kGbk = LeadBytes::CodePage936();

TEST(Bytes, PosAndAnsiPosCountFromOne) {
  struct Case {
    std::string sub, s;
    std::size_t pos, ansi_pos;
  } cases[] = {
      {"b", "abc", 2, 2},
      {"abc", "abc", 1, 1},
      {"", "abc", 0, 0},
      {"x", "", 0, 0},
      {"abcd", "abc", 0, 0},
      {"\\Q", "\x81\\Q", 2, 0},      // only candidate begins on a trail
                                     // byte
      {"\\Q", "\x81\\Q\\Q", 2, 4},   // the next one counts
      {"\\Q", "\x81\x81\\Q", 3, 3},  // even run: not a trail byte
      {"A", "\xB4\x41\x41", 2, 3},   // 0x41 after a lead byte is its second byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pos(c.sub, c.s), c.pos) << c.sub << " in " << c.s;
    EXPECT_EQ(AnsiPos(c.sub, c.s, kGbk), c.ansi_pos) << c.sub << " in " << c.s;
    EXPECT_EQ(AnsiPos(c.sub, c.s, LeadBytes()), c.pos) << "single-byte: " << c.sub;
  }
}

TEST(Bytes, InsertPutsTextInFrontOfAPosition) {
  EXPECT_EQ(Insert("..\\", "QuestDiary", 1), "..\\QuestDiary");
  EXPECT_EQ(Insert(".", "a.\\Q", 2), "a..\\Q");
  EXPECT_EQ(Insert("!", "ab", 3), "ab!");
  EXPECT_EQ(Insert("!", "ab", 99), "ab!");
  EXPECT_EQ(Insert("!", "ab", 0), "!ab");
}

}  // namespace
}  // namespace scriptfix
