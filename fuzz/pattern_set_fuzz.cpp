// PatternSet against a search of every pattern at every offset. Input: the number of patterns,
// then each pattern as a length byte and its bytes (printable ASCII, as the matcher expects),
// then the text. Also checks that a callback returning false stops the search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "conversion/pattern_set.h"
#include "fuzz/code_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scriptfix;
  std::size_t k = 0;
  if (size == 0) return 0;
  const std::size_t count = 1 + data[k++] % 64;
  std::vector<std::string> patterns;
  while (patterns.size() < count && k < size) {
    std::size_t length = 1 + data[k++] % 32;
    std::string p;
    while (p.size() < length && k < size) p += static_cast<char>(0x20 + data[k++] % 0x5F);
    if (p.size() < length) break;
    patterns.push_back(p);
  }
  if (patterns.empty()) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + k, size - k);

  std::vector<std::pair<std::size_t, std::size_t>> want;
  const std::string upper = literal::UpperCase(text);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::size_t id = 0; id < patterns.size(); ++id) {
      if (literal::OccursAt(literal::UpperCase(patterns[id]), upper, at + 1)) {
        want.emplace_back(at, id);
      }
    }
  }

  const PatternSet set(patterns);
  for (std::size_t id = 0; id < patterns.size(); ++id) {
    SCRIPTFIX_FUZZ_CHECK(set.pattern(id) == literal::UpperCase(patterns[id]));
  }
  std::vector<std::pair<std::size_t, std::size_t>> got;
  set.ForEachMatch(text, [&](std::size_t at, std::size_t id) {
    SCRIPTFIX_FUZZ_CHECK(got.empty() || got.back().first <= at);
    got.emplace_back(at, id);
    return true;
  });
  std::sort(got.begin(), got.end());
  SCRIPTFIX_FUZZ_CHECK(got == want);

  // Stopping at the first match gives the match at the smallest offset.
  std::size_t calls = 0;
  std::size_t first_at = 0;
  set.ForEachMatch(text, [&](std::size_t at, std::size_t) {
    ++calls;
    first_at = at;
    return false;
  });
  SCRIPTFIX_FUZZ_CHECK(calls == (want.empty() ? 0 : 1));
  if (calls) SCRIPTFIX_FUZZ_CHECK(first_at == want.front().first);
  return 0;
}
