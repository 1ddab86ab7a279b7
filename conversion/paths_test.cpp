/*
 * Checks the path rules bound to this platform: a delimiter is added only when missing, and suffix
 * matching ignores letter case but not a trailing space.
 */
#include "conversion/paths.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace scriptfix {
namespace {

TEST(Paths, PlatformPathRulesUseThePlatformDelimiter) {
  const char d = platform::PathDelimiter();
  EXPECT_EQ(IncludeTrailingPathDelimiter("data"), std::string("data") + d);
  EXPECT_EQ(IncludeTrailingPathDelimiter(std::string("data") + d), std::string("data") + d);
  EXPECT_TRUE(AnsiEndsText(".txt", "X.TxT"));
  EXPECT_FALSE(AnsiEndsText(".ini", "x.ini "));
}

}  // namespace
}  // namespace scriptfix
