#include "text/lead_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace scriptfix {
namespace {

// Reference for the tracker: the trail test of every index, one walk back each.
std::string TrailMap(std::string_view s, const LeadBytes& lead) {
  std::string map;
  for (std::size_t i = 0; i < s.size(); ++i) map += IsTrailByte(s, i, lead) ? 'T' : '.';
  return map;
}

TEST(LeadBytes, TrailByteIsDecidedByTheRunOfLeadBytesBeforeIt) {
  const LeadBytes gbk = LeadBytes::CodePage936();
  struct Case {
    std::string bytes;
    std::string map;
  } cases[] = {
      {"ab", ".."},
      {"\xB4\xA6", ".T"},            // one character
      {"\xB4\xA6\xD0\xDE", ".T.T"},  // two characters
      {"\x81\x81\x81\\", ".T.T"},    // odd run: the backslash is a trail byte
      {"\x81\x81\\", ".T."},         // even run: it is not
      {"a\x81\\b", "..T."},          // a plain byte breaks the run
      {"\xFE\x40\x80\\", ".T.."},    // 0x80 is not a lead byte in 936
      {"\x81", "."},                 // lead byte at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrailMap(c.bytes, gbk), c.map) << c.map;
    TrailByteTracker tracker(c.bytes, gbk);
    std::string tracked;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) tracked += tracker.IsTrail(i) ? 'T' : '.';
    EXPECT_EQ(tracked, c.map) << "tracker";
  }
  EXPECT_EQ(TrailMap("\x81\x81\\", LeadBytes()), "...") << "a single-byte code page";
}

TEST(LeadBytes, TrackerAgreesWithTheBackwardTestWhenIndexesSkip) {
  const LeadBytes gbk = LeadBytes::CodePage936();
  const std::string s = "\x81\x82\x83 a\xB4\xA6\xB4\x5C\x5C\x81\x81\x81\x5C\xFF";
  for (std::size_t step = 1; step <= 4; ++step) {
    TrailByteTracker tracker(s, gbk);
    for (std::size_t i = 0; i < s.size(); i += step) {
      EXPECT_EQ(tracker.IsTrail(i), IsTrailByte(s, i, gbk)) << "step " << step << " at " << i;
    }
  }
}

}  // namespace
}  // namespace scriptfix
