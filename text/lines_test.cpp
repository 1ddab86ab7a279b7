/*
 * Tests the line splitter on hand-written cases and on a long CR-only text spanning many 16-byte
 * blocks, and tests the writer across its chunk size.
 */
#include "text/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scriptfix {
namespace {

using namespace std::string_literals;

// Brackets each line so empty lines show as [] and every boundary is visible.
std::string Split(std::string_view content) {
  std::string out;
  ForEachLine(content, [&](std::string_view line) { out.append("[").append(line).append("]"); });
  return out;
}

TEST(Lines, BreaksAreCrLfOrCrOrLf) {
  // In "a\r\r\nb" the first CR ends a, and the CR LF pair then ends an empty line.
  struct Case {
    std::string content, lines;
  } cases[] = {
      {"", ""},
      {"a", "[a]"},
      {"a\r\n", "[a]"},
      {"a\r\nb", "[a][b]"},
      {"a\nb\n", "[a][b]"},
      {"a\rb\r", "[a][b]"},
      {"a\n\rb", "[a][][b]"},  // LF then CR: two breaks
      {"a\r\r\nb", "[a][][b]"},
      {"\r\n", "[]"},
      {"\n\n", "[][]"},
      {"a\r\n\r\n", "[a][]"},
      {"\r", "[]"},
      {"a\0b\nc\0"s, "[a\0b][c\0]"s},  // NUL is a plain byte
      {"\xB4\xA6\r\n\xD0\xDE", "[\xB4\xA6][\xD0\xDE]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.content), c.lines) << c.lines;
}

TEST(Lines, LongCrOnlyContentSplitsCompletely) {
  std::string content;
  // 10000 lines of five bytes make 50000 bytes, a whole number of 16-byte blocks, with the breaks
  // at shifting positions inside them. The final CR starts no further line, so exactly 10000 lines
  // are counted.
  for (int i = 0; i < 10000; ++i) content += "line\r";
  int n = 0;
  ForEachLine(content, [&](std::string_view line) {
    EXPECT_EQ(line, "line");
    ++n;
  });
  EXPECT_EQ(n, 10000);
}

TEST(Lines, WriterEndsEveryLineWithCrLfAcrossChunks) {
  std::string written;
  int calls = 0;
  // A captureless lambda converts to the Sink function pointer; the context carries pointers to
  // the output and the call counter.
  auto sink = [](void* ctx, std::string_view bytes) {
    auto* self = static_cast<std::pair<std::string*, int*>*>(ctx);
    self->first->append(bytes);
    ++*self->second;
  };
  std::pair<std::string*, int*> ctx{&written, &calls};
  LineWriter w(sink, &ctx);
  std::string expected;
  // This line exceeds the 1 << 16 chunk, so the writer first drains what it holds, then hands the
  // line to the sink directly, and the final drain makes a third call.
  const std::string big(1 << 19, 'x');  // larger than one chunk
  for (std::string_view line : {std::string_view("a"), std::string_view(""), std::string_view(big),
                                std::string_view("z")}) {
    w.Append(line);
    w.EndLine();
    expected.append(line).append("\r\n");
  }
  w.Finish();
  EXPECT_EQ(written, expected);
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace scriptfix
