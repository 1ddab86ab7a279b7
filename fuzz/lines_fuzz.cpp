// The line model: ForEachLine against the literal split, and LineWriter's output against the
// literal join, with the properties a rewritten file must have. Input: a mode byte, then the
// content. With the mode's four high bits set the content is repeated to a few hundred KB, so
// lines cross the writer's buffer size; the low bits also choose how each line is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/code_pages.h"
#include "text/lines.h"

namespace {

using namespace scriptfix;

std::vector<std::string> Split(std::string_view content) {
  std::vector<std::string> lines;
  ForEachLine(content, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void Collect(void* out, std::string_view bytes) { static_cast<std::string*>(out)->append(bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((mode & 0xF0) == 0xF0 && !content.empty()) {
    // Long lines are what cross the buffer; a few dozen lines keep each run quick.
    const std::size_t target = (240 + (mode & 0x0F) * 4) * 1024;
    std::size_t breaks = 0;
    for (char c : content) breaks += c == '\r' || c == '\n';
    for (std::size_t lines = breaks; content.size() < target && lines < 64; lines *= 2) {
      content += content;
    }
  }

  const std::vector<std::string> want = literal::SplitLines(content);
  const std::vector<std::string> lines = Split(content);
  SCRIPTFIX_FUZZ_CHECK(lines == want);

  // Pieces of the sizes a rule's edit makes: a prefix, an inserted text, the rest.
  std::string written;
  LineWriter writer(Collect, &written);
  std::size_t cut_seed = mode & 0x7F;
  for (const std::string& line : lines) {
    std::string_view rest(line);
    while (!rest.empty()) {
      cut_seed = cut_seed * 1103515245 + 12345;
      std::size_t piece = (cut_seed >> 8) % (rest.size() + 1);
      if (mode & 0x40) piece = rest.size();
      writer.Append(rest.substr(0, piece));
      rest.remove_prefix(piece);
    }
    writer.EndLine();
  }
  writer.Finish();
  SCRIPTFIX_FUZZ_CHECK(written == literal::JoinLines(want));

  // CR LF after every line and nowhere else; splitting the output again gives the same lines.
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\r') {
      SCRIPTFIX_FUZZ_CHECK(i + 1 < written.size() && written[i + 1] == '\n');
      ++breaks;
    } else if (written[i] == '\n') {
      SCRIPTFIX_FUZZ_CHECK(i > 0 && written[i - 1] == '\r');
    }
  }
  SCRIPTFIX_FUZZ_CHECK(breaks == lines.size());
  SCRIPTFIX_FUZZ_CHECK(Split(written) == lines);
  return 0;
}
