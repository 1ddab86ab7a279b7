#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "conversion/run.h"
#include "platform/platform.h"
#include "platform/temp_tree.h"
#include "text/bytes.h"

namespace scriptfix::platform {
namespace {

using testing::TempTree;

// The code page the test was started with (LC_ALL under Wine), as CTest states it.
unsigned ExpectedCodePage() {
  const char* acp = std::getenv("SCRIPTFIX_EXPECT_ACP");
  return acp ? static_cast<unsigned>(std::atoi(acp)) : GetACP();
}

std::string LeadMap(const LeadBytes& lead) {
  std::string map;
  for (int b = 0x80; b <= 0xFF; b += 0x10) {
    for (int i = 0; i < 0x10; ++i) map += lead.IsLead(static_cast<char>(b + i)) ? 'L' : '.';
  }
  return map;
}

TEST(Win32Platform, LeadBytesComeFromTheSystemCodePage) {
  const unsigned cp = ExpectedCodePage();
  ASSERT_EQ(GetACP(), cp) << "the system's ANSI code page is not the one the test was run with";
  LeadBytes expected;
  if (cp == 936) expected.AddRange(0x81, 0xFE);
  if (cp == 932) {
    expected.AddRange(0x81, 0x9F);
    expected.AddRange(0xE0, 0xFC);
  }
  EXPECT_EQ(LeadMap(ContentLeadBytes()), LeadMap(expected)) << "code page " << cp;
  EXPECT_EQ(LeadMap(PathLeadBytes()), LeadMap(expected));
  EXPECT_EQ(PathDelimiter(), '\\');
}

TEST(Win32Platform, CaseIsIgnoredUnderTheUserLocale) {
  EXPECT_TRUE(SameTextIgnoringCase(".TXT", ".txt"));
  EXPECT_TRUE(SameTextIgnoringCase(".Ini", ".iNI"));
  EXPECT_FALSE(SameTextIgnoringCase(".txt", ".ini"));
  EXPECT_FALSE(SameTextIgnoringCase(".txt", ".txt "));
}

TEST(Win32Platform, TrailingBackslashThatIsASecondByteGetsAnother) {
  if (!ContentLeadBytes().IsLead('\x95')) GTEST_SKIP() << "0x95 is no lead byte here";
  // 0x95 0x5C is one character in code pages 936 and 932.
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\\x95\\"), "C:\\\x95\\\\");
}

// A folder beside the root whose name begins with the root's counts as outside, however the
// code page spells the two names.
TEST(Win32Platform, ContainsKeepsSiblingsOfTheRootOutside) {
  struct Names {
    const char* why;
    bool applies;
    std::string root, sibling;  // folder names in the code page under test
  };
  const bool dbcs = ContentLeadBytes().IsLead('\x81');
  const Names cases[] = {
      // 0x81 0x5C is one character in code pages 936 and 932: its second byte is no separator.
      {"a root ending in a second byte 0x5C", dbcs, "r\x81\x5C", "r\x81\x5Cx"},
      // Ordinally different names the locale's linguistic comparison takes for equal (Wine can
      // store them only where its Unix side speaks UTF-8: LC_ALL=C.UTF-8).
      {"names equal only linguistically", GetACP() == 1252, "\xDFss", "ss\xDF"},
      {"a plain prefix", true, "data", "data2"},
  };
  int ran = 0;
  for (const Names& c : cases) {
    if (!c.applies) continue;
    TempTree t;
    if (!CreateDirectoryA(t.Path(c.root).c_str(), nullptr)) continue;
    ++ran;
    t.Write(c.root + "/in.txt", "x");
    t.Write(c.root + "/sub/deeper.ini", "x");
    t.Write(c.sibling + "/out.txt", "x");
    FolderScanner scanner(t.Path(c.root));
    EXPECT_TRUE(scanner.Contains(t.Path(c.root + "/in.txt"))) << c.why;
    EXPECT_TRUE(scanner.Contains(t.Path(c.root + "/sub/deeper.ini"))) << c.why;
    EXPECT_FALSE(scanner.Contains(t.Path(c.sibling + "/out.txt"))) << c.why;
    // Letter case is not a difference, as the file system does not make it one.
    FolderScanner upper(t.Path(c.root == "data" ? "DATA" : c.root));
    EXPECT_TRUE(upper.Contains(t.Path(c.root + "/in.txt"))) << c.why;
  }
  EXPECT_GE(ran, GetACP() == 1252 ? 1 : 2) << "code page " << GetACP();
}

TEST(Win32Platform, ContainsFailsForAFileThatCannotBeOpened) {
  TempTree t;
  t.Mkdir("root");
  FolderScanner scanner(t.Path("root"));
  try {
    scanner.Contains(t.Path("root/missing.txt"));
    FAIL() << "no error";
  } catch (const FileError& e) {
    const std::string start = "Cannot open file \"" + t.Path("root/missing.txt") + "\". ";
    EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
  }
}

class Win32Run : public ::testing::Test {
 protected:
  struct Log : RunLog {
    void FileChanged(const std::string& path, std::int64_t count) override {
      lines.push_back(ReportLine(path, count));
    }
    std::vector<std::string> lines;
  };
};

TEST_F(Win32Run, HiddenAndSystemFilesAreRewrittenKeepingTheirAttributes) {
  TempTree t;
  t.Write("h.txt", "QuestDiary");
  t.Write("s.ini", "QuestDiary");
  t.Write("skipped/x.txt", "QuestDiary");
  ASSERT_TRUE(t.SetHidden("h.txt"));
  ASSERT_TRUE(t.SetSystem("s.ini"));
  ASSERT_TRUE(t.SetHidden("skipped"));
  const DWORD h = GetFileAttributesA(t.Path("h.txt").c_str());
  const DWORD s = GetFileAttributesA(t.Path("s.ini").c_str());
  Log log;
  ConversionRun(t.root(), QuestDiaryRule, log);
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(t.Read("h.txt"), "..\\QuestDiary\r\n");
  EXPECT_EQ(t.Read("s.ini"), "..\\QuestDiary\r\n");
  EXPECT_EQ(t.Read("skipped/x.txt"), "QuestDiary");
  EXPECT_EQ(
      GetFileAttributesA(t.Path("h.txt").c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
      h & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(
      GetFileAttributesA(t.Path("s.ini").c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
      s & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(t.Entries(""), "h.txt s.ini skipped") << "no temporary file left";
}

TEST_F(Win32Run, ReadOnlyFileStopsTheRunWithCannotCreate) {
  if (!testing::PermissionsApply()) GTEST_SKIP() << "the read-only attribute does not stop root";
  TempTree t;
  t.Write("ro.txt", "QuestDiary");
  ASSERT_TRUE(t.SetReadOnly("ro.txt", true));
  Log log;
  try {
    ConversionRun(t.root(), QuestDiaryRule, log);
    FAIL() << "no error";
  } catch (const FileError& e) {
    const std::string start = "Cannot create file \"" + ExpandFileName(t.Path("ro.txt")) + "\". ";
    EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
    EXPECT_GT(std::string(e.what()).size(), start.size());
  }
  t.SetReadOnly("ro.txt", false);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(t.Read("ro.txt"), "QuestDiary");
  EXPECT_EQ(t.Entries(""), "ro.txt");
}

TEST_F(Win32Run, FileHeldOpenWithoutSharingCannotBeOpened) {
  TempTree t;
  t.Write("held.txt", "QuestDiary");
  HANDLE held = CreateFileA(t.Path("held.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Log log;
  std::string message;
  try {
    ConversionRun(t.root(), QuestDiaryRule, log);
  } catch (const FileError& e) {
    message = e.what();
  }
  CloseHandle(held);
  const std::string start = "Cannot open file \"" + ExpandFileName(t.Path("held.txt")) + "\". ";
  EXPECT_EQ(message.substr(0, start.size()), start) << message;
  EXPECT_GT(message.size(), start.size()) << "with the system's reason";
  EXPECT_NE(message.back(), '.');
  EXPECT_EQ(t.Read("held.txt"), "QuestDiary");
}

// GetTempFileNameA takes folders of at most MAX_PATH-14 characters; the scan lists files in
// folders up to MAX_PATH-2 long, and each of them must be rewritable.
TEST_F(Win32Run, FilesInTheLongestFoldersTheScanListsAreRewritten) {
  TempTree t;
  std::vector<std::string> files;
  // The file's path is MAX_PATH-1 characters: folder lengths from 250 to 254 with its name.
  for (std::size_t name_length : {5u, 7u, 9u}) {
    std::string rel;
    const std::size_t folder_length = MAX_PATH - 1 - name_length;  // with its delimiter
    while (t.root().size() + 1 + rel.size() + 1 < folder_length) {
      std::size_t room = folder_length - (t.root().size() + 1 + rel.size() + 1);
      if (!rel.empty()) rel += "/";
      rel += std::string(std::min<std::size_t>(room - (rel.empty() ? 0 : 1), 60), 'd');
    }
    rel += "/" + std::string(name_length - 4, 'q') + ".txt";
    ASSERT_EQ(t.Path(rel).size(), MAX_PATH - 1u) << rel;
    t.Write(rel, "QuestDiary");
    files.push_back(rel);
  }
  Log log;
  ConversionRun(t.root(), QuestDiaryRule, log);
  EXPECT_EQ(log.lines.size(), files.size());
  for (const std::string& rel : files) {
    EXPECT_EQ(t.Read(rel), "..\\QuestDiary\r\n") << rel;
    const std::string folder = rel.substr(0, rel.rfind('/'));
    EXPECT_EQ(t.Entries(folder).find(".tmp"), std::string::npos) << "temporary file left";
  }
}

TEST_F(Win32Run, GbkNamesAndReportLines) {
  if (GetACP() != 936) GTEST_SKIP() << "GBK names need code page 936";
  TempTree t;
  const std::string name = "\xC8\xCE\xCE\xF1\\\xB5\xDA\xD2\xBB.txt";  // 任务\第一.txt
  t.Write("\xC8\xCE\xCE\xF1/\xB5\xDA\xD2\xBB.txt", "QuestDiary\n.\\QuestDiary");
  Log log;
  ConversionRun(t.root(), QuestDiaryRule, log);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{t.root() + "\\" + name + "   2\xB4\xA6\xD0\xDE\xB8\xC4"}));
  EXPECT_EQ(FromUtf8("处修改"), "\xB4\xA6\xD0\xDE\xB8\xC4");
}

}  // namespace
}  // namespace scriptfix::platform
