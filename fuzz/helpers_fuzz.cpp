// The byte-string helpers and the trail-byte test against their literal definitions.
// Input: code-page selector, a byte choosing sub, a byte choosing the Insert position, then text.
// sub is either the text's first bytes (the rest being s) or, with the high bit of its byte set,
// a piece cut out of s, so that found and not-found cases both come up often.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/code_pages.h"
#include "platform/encoding.h"
#include "testing/byte_positions.h"
#include "text/bytes.h"

namespace {

using namespace scriptfix;

void CheckTrailBytes(const std::string& s, const fuzz::CodePagePair& cp, unsigned stride) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCRIPTFIX_FUZZ_CHECK(IsTrailByte(s, i, cp.lead) == literal::IsTrailByte(s, i + 1, cp.literal));
  }
  // The tracker is asked for indexes that never decrease, possibly the same one twice.
  TrailByteTracker tracker(s, cp.lead);
  for (std::size_t i = 0; i < s.size(); i += stride) {
    const bool want = literal::IsTrailByte(s, i + 1, cp.literal);
    SCRIPTFIX_FUZZ_CHECK(tracker.IsTrail(i) == want);
    SCRIPTFIX_FUZZ_CHECK(tracker.IsTrail(i) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const fuzz::CodePagePair cp = fuzz::PickCodePage(data[0]);
  const unsigned pick = data[1];
  const std::size_t insert_at = data[2];
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string sub, s;
  if (pick & 0x80) {
    s = text;
    std::size_t from = s.empty() ? 0 : (pick & 0x0F) * 7 % s.size();
    sub = s.substr(from, (pick >> 4) & 0x07);
  } else {
    std::size_t cut = text.empty() ? 0 : pick % (text.size() + 1);
    sub = text.substr(0, cut);
    s = text.substr(cut);
  }

  SCRIPTFIX_FUZZ_CHECK(UpperCase(s) == literal::UpperCase(s));
  SCRIPTFIX_FUZZ_CHECK(Pos(sub, s) == literal::Pos(sub, s));
  SCRIPTFIX_FUZZ_CHECK(AnsiPos(sub, s, cp.lead) == literal::AnsiPos(sub, s, cp.literal));
  SCRIPTFIX_FUZZ_CHECK(Insert(sub, s, insert_at) == literal::Insert(sub, s, insert_at));
  SCRIPTFIX_FUZZ_CHECK(AnsiEndsText(sub, s, cp.lead, platform::SameTextIgnoringCase) ==
                       literal::AnsiEndsText(sub, s, cp.literal));
  for (char delimiter : {'\\', '/'}) {
    SCRIPTFIX_FUZZ_CHECK(IncludeTrailingPathDelimiter(s, cp.lead, delimiter) ==
                         literal::IncludeTrailingPathDelimiter(s, cp.literal, delimiter));
  }
  CheckTrailBytes(s, cp, 1 + insert_at % 5);
  return 0;
}
