// QuestDiaryRule against the literal algorithm. Input: one code-page selector byte, then the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conversion/line_rule.h"
#include "fuzz/code_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scriptfix;
  if (size == 0) return 0;
  const fuzz::CodePagePair cp = fuzz::PickCodePage(data[0]);
  const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::optional<std::string> want = literal::QuestDiaryRule(line, cp.literal);
  const std::optional<Insertion> got = QuestDiaryRule(line, cp.lead);
  SCRIPTFIX_FUZZ_CHECK(want.has_value() == got.has_value());
  if (got) {
    SCRIPTFIX_FUZZ_CHECK(got->at <= line.size());
    SCRIPTFIX_FUZZ_CHECK(Replacement(line, *got) == *want);
  }
  return 0;
}
