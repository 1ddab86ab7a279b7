#include "conversion/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace scriptfix {
namespace {

std::vector<std::string> Lines(std::string_view content) {
  std::vector<std::string> lines;
  ForEachLine(content, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// However the reads cut the content, the blocks together are the content and split it into
// the same lines: no line and no CR LF pair falls apart between two blocks.
TEST(Rewrite, BlocksKeepLinesAndBreaksWhole) {
  std::mt19937 random(7);
  const std::string pieces[] = {"\r\n", "\r", "\n", "\n\r", "ab", "QuestDiary", "\xB4\xA6", ""};
  for (int round = 0; round < 200; ++round) {
    std::string content;
    for (int i = 0; i < 40; ++i) content += pieces[random() % std::size(pieces)];
    std::size_t at = 0;
    const std::size_t most = 1 + random() % 5;
    auto read = [&](char* to, std::size_t n) {
      const std::size_t got = std::min({n, most, content.size() - at});
      std::copy_n(content.data() + at, got, to);
      at += got;
      return got;
    };
    std::string buffer, joined;
    std::vector<std::string> lines;
    ForEachBlockOfLines(read, "a.txt", buffer, [&](std::string_view block) {
      joined.append(block);
      for (std::string& line : Lines(block)) lines.push_back(std::move(line));
    });
    ASSERT_EQ(joined, content) << round;
    ASSERT_EQ(lines, Lines(content)) << round;
  }
}

}  // namespace
}  // namespace scriptfix
