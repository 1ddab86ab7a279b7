#include <gtest/gtest.h>

#include "conversion/hard_disk_commands.h"
#include "conversion/line_rule.h"
#include "text/bytes.h"

namespace scriptfix {
namespace {

using namespace std::string_literals;

const LeadBytes kGbk = LeadBytes::CodePage936();

std::string Apply(const std::string& line) {
  std::optional<Insertion> change = HardDiskRule(line, kGbk);
  return change ? Replacement(line, *change) : "(unchanged)";
}

TEST(HardDiskRule, EveryCommandMatchesInAnyCase) {
  for (std::string_view command : HardDiskCommands) {
    std::string line = "#ACT\t" + std::string(command) + " 1";
    EXPECT_EQ(Apply(line), line + " HardDisk") << command;
    std::string lower = UpperCase(command);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    EXPECT_EQ(Apply(lower), lower + " HardDisk") << lower;
  }
}

TEST(HardDiskRule, Table) {
  struct Case {
    std::string line, result;
  } cases[] = {
      {"LoadVariable", "LoadVariable HardDisk"},
      {"deleteline", "deleteline HardDisk"},
      {"xaddiplistx", "xaddiplistx HardDisk"},
      {"CheckNameListPosition a", "CheckNameListPosition a HardDisk"},
      {"ReadRandomLine ..\\a.txt", "ReadRandomLine ..\\a.txt HardDisk"},
      {"ADDNAMELIST a ; DELNAMELIST b", "ADDNAMELIST a ; DELNAMELIST b HardDisk"},
      {"LoadVar x HardDisk", "LoadVar x HardDisk HardDisk"},  // a second run marks again
      {"SaveVar   ", "SaveVar    HardDisk"},                  // trailing spaces stay
      {"ini_reload", "ini_reload HardDisk"},
      {"INI\x7FRELOAD", "(unchanged)"},  // only a-z fold; DEL is not an underscore
      {"   ", "(unchanged)"},
      {"", "(unchanged)"},
      {"Load Var SaveVa LoadVa", "(unchanged)"},
      {"\x81LoadVar", "(unchanged)"},  // begins on the second byte of a character
      {"\x81LoadVarLoadVar", "\x81LoadVarLoadVar HardDisk"},
      {"\xB4\xA6LoadVar", "\xB4\xA6LoadVar HardDisk"},
      {"\0ReadLine"s, "\0ReadLine HardDisk"s},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.line), c.result) << c.line;
}

TEST(HardDiskRule, TableIsAsShipped) {
  ASSERT_EQ(HardDiskCommands.size(), 38u);
  EXPECT_EQ(HardDiskCommands[0], "LoadVar");
  EXPECT_EQ(HardDiskCommands[22], "INI_RELOAD");
  EXPECT_EQ(HardDiskCommands[30], "DeleteLineList");
  EXPECT_EQ(HardDiskCommands[31], "ReadLine");
  EXPECT_EQ(HardDiskCommands[35], "CheckNameListPostion");
  EXPECT_EQ(HardDiskCommands[37], "CheckNameDateList");
}

}  // namespace
}  // namespace scriptfix
