#include <gtest/gtest.h>

#include <random>

#include "conversion/line_rule.h"
#include "fuzz/literal.h"

namespace scriptfix {
namespace {

using namespace std::string_literals;

const LeadBytes kGbk = LeadBytes::CodePage936();

std::string Apply(LineFunction rule, const std::string& line, const LeadBytes& lead = kGbk) {
  std::optional<Insertion> change = rule(line, lead);
  return change ? Replacement(line, *change) : "(unchanged)";
}

TEST(QuestDiaryRule, Table) {
  struct Case {
    std::string line, result;
  } cases[] = {
      {"#CALL [.\\QuestDiary\\a.txt] @x", "#CALL [..\\QuestDiary\\a.txt] @x"},
      {"#CALL [QuestDiary\\a.txt]", "#CALL [..\\QuestDiary\\a.txt]"},
      {"Envir\\QuestDiary\\b.txt", "Envir\\..\\QuestDiary\\b.txt"},
      {"..\\QuestDiary\\a.txt", "(unchanged)"},
      {"..\\QuestDiary\\a.txt QuestDiary .\\QuestDiary", "(unchanged)"},
      {"QuestDiary ..\\QuestDiary", "(unchanged)"},  // already relative anywhere
      {"...\\QuestDiary", "(unchanged)"},
      {".\\questdiary\\x", "..\\questdiary\\x"},
      {"QUESTDIARY", "..\\QUESTDIARY"},
      {".\\QuestDiary QuestDiary", "..\\QuestDiary QuestDiary"},
      {"QuestDiary QuestDiary", "..\\QuestDiary QuestDiary"},
      {"QuestDiary .\\QuestDiary", "QuestDiary ..\\QuestDiary"},  // current form first
      {"QuestDiaryBackup", "..\\QuestDiaryBackup"},
      {"Quest Diary questdiar", "(unchanged)"},
      {"", "(unchanged)"},
      // A "..\" whose first dot is the second byte of a character is not already relative; the
      // current-folder search is a plain one and finds the reference from the second dot.
      {"\x81..\\QuestDiary", "\x81...\\QuestDiary"},
      {"\xB4\xA6..\\QuestDiary", "(unchanged)"},
      {"\xC8\xCE\xCE\xF1.\\QuestDiary", "\xC8\xCE\xCE\xF1..\\QuestDiary"},
      {"a\0QuestDiary"s, "a\0..\\QuestDiary"s},
      // Scripts write the parent-folder form with a forward slash too; it is already relative
      // on the same terms. "./QuestDiary" is no current-folder form: its word counts as bare.
      // GetRandomText ../QuestDiary/宝图/世界BOSS.txt S18, in GBK:
      {"GetRandomText ../QuestDiary/\xB1\xA6\xCD\xBC/\xCA\xC0\xBD\xE7"
       "BOSS.txt S18",
       "(unchanged)"},
      {"CHECKNAMELIST ../questdiary/a.txt", "(unchanged)"},
      {"QuestDiary .\\QuestDiary ../QUESTDIARY", "(unchanged)"},
      {".../QuestDiary", "(unchanged)"},
      {"./QuestDiary/a.txt", "./..\\QuestDiary/a.txt"},
      {"./QuestDiary .\\QuestDiary", "./QuestDiary ..\\QuestDiary"},
      {"../ QuestDiary", "../ ..\\QuestDiary"},
      {"\x81../QuestDiary", "\x81../..\\QuestDiary"},
      {"\xB4\xA6../QuestDiary", "(unchanged)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(QuestDiaryRule, c.line), c.result) << c.line;
  // Without lead bytes the "..\" after 0x81 counts as already relative.
  EXPECT_EQ(Apply(QuestDiaryRule, "\x81..\\QuestDiary", LeadBytes()), "(unchanged)");
  EXPECT_EQ(Apply(QuestDiaryRule, "\x81../QuestDiary", LeadBytes()), "(unchanged)");
}

// Random lines built from the pieces that matter, checked against the step-by-step rule.
std::string RandomLine(std::mt19937& rng) {
  static const char* const pieces[] = {
      "QuestDiary",
      "questdiary",
      "QUESTDIARY",
      ".",
      "..",
      "\\",
      "..\\",
      ".\\",
      "/",
      "../",
      "./",
      "\x81",
      "\xB4\xA6",
      "\xFE",
      "a",
      " ",
      "Quest",
      "Diary",
      "QuestDiar",
      "LoadVar",
      "deleteline",
      "CHECKNAMELISTPOSITION",
      "INI_RELOAD",
      "ini_reload",
      "\x7F",
      "_",
      "Q",
      "\x5C\x5C",
      "ReadRandomLine",
      "adDIPlist",
  };
  std::uniform_int_distribution<int> count(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string line;
  for (int n = count(rng); n > 0; --n) line += pieces[pick(rng)];
  return line;
}

// The rules against their literal, step-by-step writing, under 936 and a single-byte code page.
struct CodePages {
  LeadBytes lead;
  literal::CodePage literal;
};
const CodePages kCodePages[] = {{kGbk, literal::Cp936()}, {LeadBytes(), literal::SingleByte()}};

TEST(QuestDiaryRule, AgreesWithTheStepByStepRule) {
  std::mt19937 rng(20261216);
  for (const auto& [lead, cp] : kCodePages) {
    for (int i = 0; i < 20000; ++i) {
      std::string line = RandomLine(rng);
      std::optional<std::string> expected = literal::QuestDiaryRule(line, cp);
      EXPECT_EQ(Apply(QuestDiaryRule, line, lead), expected.value_or("(unchanged)")) << line;
    }
  }
}

TEST(HardDiskRule, AgreesWithTheStepByStepRule) {
  std::mt19937 rng(1216);
  for (const auto& [lead, cp] : kCodePages) {
    for (int i = 0; i < 20000; ++i) {
      std::string line = RandomLine(rng);
      std::optional<std::string> expected = literal::HardDiskRule(line, cp);
      EXPECT_EQ(Apply(HardDiskRule, line, lead), expected.value_or("(unchanged)")) << line;
    }
  }
}

}  // namespace
}  // namespace scriptfix
