#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "conversion/paths.h"
#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/batch_flush_win32.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/file_system.h"
#include "platform/folder_scan.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/state_files.h"
#include "platform/system_win32.h"
#include "testing/temp_tree.h"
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

// A Chinese or Japanese system ends its texts in its own full stop, which needs none of ours.
TEST(Win32Platform, FullStopsOfTheCodePage) {
  const struct {
    unsigned code_page;
    std::string text;
    bool stop;
  } cases[] = {
      {936, "\xB7\xC3\xCE\xCA\xA1\xA3", true},  // 访问。
      {936, "\xA3\xAE", true},                  // ．
      {936, "\xB0\xA1", false},                 // 啊
      {936, "\xB0\xA1\xA3", false},             // 啊 and a lone lead byte
      {936, "\xA1", false},
      {932, "\x82\xA0\x81\x42", true},  // あ。
      {932, "\xA1", true},              // ｡
      {932, "\x82\xA0", false},
      {1252, "\xA1\xA3", false},  // ¡£
  };
  int ran = 0;
  for (const auto& c : cases) {
    if (c.code_page != GetACP()) continue;
    ++ran;
    EXPECT_EQ(EndsWithFullStop(c.text), c.stop) << c.code_page << ": " << c.text;
  }
  for (const char* text : {"", ".", "Access is denied", "x."}) EXPECT_FALSE(EndsWithFullStop(text));
  EXPECT_GT(ran, 0) << "code page " << GetACP();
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
  // Asked of the file as read, before and after its bytes are read: the two agree.
  auto contains = [](FolderScanner& scanner, const std::string& path) {
    InputFile before(path), after(path);
    std::string storage;
    after.ReadAll(storage);
    const bool answer = scanner.IsInsideRoot(before);
    EXPECT_EQ(scanner.IsInsideRoot(after), answer) << path;
    return answer;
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
    EXPECT_TRUE(contains(scanner, t.Path(c.root + "/in.txt"))) << c.why;
    EXPECT_TRUE(contains(scanner, t.Path(c.root + "/sub/deeper.ini"))) << c.why;
    EXPECT_FALSE(contains(scanner, t.Path(c.sibling + "/out.txt"))) << c.why;
    // Letter case is not a difference, as the file system does not make it one.
    FolderScanner upper(t.Path(c.root == "data" ? "DATA" : c.root));
    EXPECT_TRUE(contains(upper, t.Path(c.root + "/in.txt"))) << c.why;
  }
  EXPECT_GE(ran, GetACP() == 1252 ? 1 : 2) << "code page " << GetACP();
}

TEST(Win32Platform, AFileThatCannotBeOpenedIsNeverAskedAbout) {
  TempTree t;
  t.Mkdir("root");
  FolderScanner scanner(t.Path("root"));
  try {
    InputFile missing(t.Path("root/missing.txt"));
    scanner.IsInsideRoot(missing);
    FAIL() << "no error";
  } catch (const FileError& e) {
    const std::string start = "Cannot open file \"" + t.Path("root/missing.txt") + "\". ";
    EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
  }
}

// A handle whose path the system cannot give (a named pipe's) counts as outside, as on POSIX,
// asked again after the path was first asked for and with another call's error code left behind:
// no error stops the run quoting a failure that is not this file's.
TEST(Win32Platform, AFileWhosePathCannotBeResolvedCountsAsOutside) {
  TempTree t;
  t.Mkdir("root");
  FolderScanner scanner(t.Path("root"));
  const std::string name = "\\\\.\\pipe\\scriptfix-" + std::to_string(GetCurrentProcessId());
  Handle pipe(
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  InputFile device(name);
  ASSERT_EQ(device.id(), FileId{}) << "the pipe's path resolves here";
  for (DWORD left : {DWORD{ERROR_SUCCESS}, DWORD{ERROR_ACCESS_DENIED}}) {
    SetLastError(left);
    EXPECT_FALSE(scanner.IsInsideRoot(device)) << left;
  }
}

// Only NTFS on a local volume, where the write-out-only flush is documented, takes the batch.
// From its read until it is replaced, a file of a batch lets no other program write it, and
// ReplaceFile still replaces it.
TEST(Win32Platform, BatchHoldsItsFilesAgainstWritersUntilPlaced) {
  TempTree t;
  t.Write("a.txt", "old");
  ReplaceBatch batch;
  std::string storage;
  InputFile in(t.Path("a.txt"));
  EXPECT_EQ(in.ReadAll(storage), "old");
  batch.Add(std::move(in));
  batch.Write("new");
  HANDLE writer = CreateFileA(t.Path("a.txt").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  const ReplaceBatch::Result r = batch.Commit();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.placed.size(), 1u);
  EXPECT_EQ(t.Read("a.txt"), "new");
  writer =
      CreateFileA(t.Path("a.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "still held after it was placed";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

// An editor's or a server's save by rename cannot land on a file the batch holds: the rename
// over it is refused until the batch has placed its own, and nothing the saver wrote is lost.
TEST(Win32Platform, SaveByRenameOverAHeldFileIsRefused) {
  TempTree t;
  t.Write("a.txt", "old");
  t.Write("a.txt.saving", "saved");
  ReplaceBatch batch;
  std::string storage;
  InputFile in(t.Path("a.txt"));
  EXPECT_EQ(in.ReadAll(storage), "old");
  batch.Add(std::move(in));
  batch.Write("new");
  EXPECT_FALSE(MoveFileExA(t.Path("a.txt.saving").c_str(), t.Path("a.txt").c_str(),
                           MOVEFILE_REPLACE_EXISTING));
  const ReplaceBatch::Result r = batch.Commit();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.placed.size(), 1u);
  EXPECT_EQ(t.Read("a.txt"), "new");
  EXPECT_EQ(t.Read("a.txt.saving"), "saved");
  EXPECT_TRUE(MoveFileExA(t.Path("a.txt.saving").c_str(), t.Path("a.txt").c_str(),
                          MOVEFILE_REPLACE_EXISTING))
      << "still held after it was placed";
  EXPECT_EQ(t.Read("a.txt"), "saved");
}

TEST(Win32BatchFlush, ChosenOnlyForLocalNtfsWithTheCall) {
  struct Case {
    const wchar_t* fs;
    bool remote, have_call, batch;
  } cases[] = {
      {L"NTFS", false, true, true},   {L"NTFS", true, true, false},
      {L"NTFS", false, false, false}, {L"ReFS", false, true, false},
      {L"FAT32", false, true, false}, {L"exFAT", false, true, false},
      {L"FAT", false, true, false},   {L"", false, true, false},
      {L"ntfs", false, true, false},  {L"NTFS ", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::UsesBatchFlush(c.fs, c.remote, c.have_call), c.batch)
        << std::wstring(c.fs).size() << " remote " << c.remote << " call " << c.have_call;
  }
}

std::string PlanText(const std::vector<win32::FlushKind>& plan) {
  std::string text;
  for (win32::FlushKind k : plan) {
    text += k == win32::FlushKind::kAlone      ? 'A'
            : k == win32::FlushKind::kWriteOut ? 'w'
            : k == win32::FlushKind::kVolume   ? 'V'
                                               : '.';
  }
  return text;
}

// volumes as letters, '-' for a file flushed alone; a capital for a file found changed at the
// take-up (nothing written) on that letter's volume.
std::vector<std::wstring> Volumes(std::string_view letters) {
  std::vector<std::wstring> volumes;
  for (char c : letters) {
    volumes.push_back(c == '-' ? L"" : std::wstring(1, wchar_t(c >= 'A' && c <= 'Z' ? c + 32 : c)));
  }
  return volumes;
}

std::vector<bool> Written(std::string_view letters) {
  std::vector<bool> written;
  for (char c : letters) written.push_back(!(c >= 'A' && c <= 'Z'));
  return written;
}

// Each volume's last file of the batch takes the full flush; files flushed alone stay alone.
TEST(Win32BatchFlush, PlanGivesEachVolumeOneFullFlushOnItsLastFile) {
  const struct {
    const char* volumes;
    const char* plan;
  } cases[] = {
      {"", ""},       {"a", "V"},       {"aaa", "wwV"},     {"---", "AAA"},
      {"a-a", "wAV"}, {"abab", "wwVV"}, {"aab-b", "wVwAV"}, {"-a-", "AVA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanText(win32::PlanFlushes(Volumes(c.volumes), Written(c.volumes))), c.plan)
        << c.volumes;
  }
}

// A file found changed at the take-up has nothing written and takes no step: the full flush of
// its volume falls on the volume's last file written, so every file counted on disk is. The disk
// here keeps what is only written out in its cache until a full flush of its volume.
TEST(Win32BatchFlush, AFileFoundChangedTakesNoPartInTheFlushes) {
  const struct {
    const char* volumes;
    const char* plan;
  } cases[] = {
      {"aA", "V."}, {"aaA", "wV."},   {"aAa", "w.V"},   {"A", "."},
      {"-A", "A."}, {"abAB", "VV.."}, {"aBbA", "V.V."}, {"aA-", "V.A"},
  };
  for (const auto& c : cases) {
    const std::vector<std::wstring> volumes = Volumes(c.volumes);
    const std::vector<bool> written = Written(c.volumes);
    const std::vector<win32::FlushKind> plan = win32::PlanFlushes(volumes, written);
    EXPECT_EQ(PlanText(plan), c.plan) << c.volumes;
    std::vector<bool> cached(plan.size()), on_disk(plan.size());
    auto step = [&](std::size_t i, win32::FlushKind kind) {
      EXPECT_TRUE(written[i]) << c.volumes << ": a step for file " << i << ", nothing written";
      if (!written[i]) return true;  // nothing to flush: the disk's cache is left as it is
      if (kind == win32::FlushKind::kWriteOut) cached[i] = true;
      if (kind == win32::FlushKind::kVolume) {
        for (std::size_t j = 0; j < i; ++j)
          on_disk[j] = on_disk[j] || (cached[j] && volumes[j] == volumes[i]);
      }
      if (kind != win32::FlushKind::kWriteOut) on_disk[i] = true;
      return true;
    };
    std::size_t flushed = 99;
    win32::FlushPlanned(plan, volumes, step, flushed);
    EXPECT_EQ(flushed, plan.size()) << c.volumes;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_TRUE(!written[i] || on_disk[i])
          << c.volumes << ": file " << i << " counted on disk, but only written out";
    }
  }
}

// flushed counts only the files known on disk: a write-out alone proves nothing until its
// volume's full flush succeeds, and a failing full flush takes back every earlier file of it.
TEST(Win32BatchFlush, FailureCountsOnlyTheFilesKnownOnDisk) {
  const struct {
    const char* volumes;
    int failing;  // the step that fails, -1 for none
    std::size_t flushed;
    std::size_t steps;  // how many steps were tried
  } cases[] = {
      {"aaaa", -1, 4, 4}, {"a-b-", -1, 4, 4}, {"----", 2, 2, 3}, {"aaaa", 3, 0, 4},
      {"aaaa", 1, 0, 2},  {"--aa", 3, 2, 4},  {"a-a-", 2, 0, 3}, {"ab-b", 3, 1, 4},
      {"acbb", 3, 2, 4},  {"aab-", 3, 3, 4},  {"aab-", 2, 2, 3}, {"-a", 0, 0, 1},
      {"aaA", 1, 0, 2},   {"aAa", 2, 0, 2},   {"A-", 1, 1, 1},   {"aA-", 2, 2, 2},
  };
  for (const auto& c : cases) {
    const std::vector<std::wstring> volumes = Volumes(c.volumes);
    const std::vector<win32::FlushKind> plan = win32::PlanFlushes(volumes, Written(c.volumes));
    std::size_t steps = 0;
    auto step = [&](std::size_t i, win32::FlushKind kind) {
      ++steps;
      EXPECT_EQ(kind, plan[i]);
      return static_cast<int>(i) != c.failing;
    };
    std::size_t flushed = 99;
    try {
      win32::FlushPlanned(plan, volumes, step, flushed);
      EXPECT_EQ(c.failing, -1) << c.volumes << ": no error";
    } catch (const FileError& e) {
      EXPECT_STREQ(e.what(), "Stream write error");
      EXPECT_NE(c.failing, -1) << c.volumes;
    }
    EXPECT_EQ(flushed, c.flushed) << c.volumes << " failing " << c.failing;
    EXPECT_EQ(steps, c.steps) << c.volumes << " failing " << c.failing;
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
  ConversionRun(t.root(), kQuestDiary, log);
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

// Root too: under Wine the attribute is a permission bit, which root could write through.
TEST_F(Win32Run, ReadOnlyFileStopsTheRunWithCannotCreate) {
  TempTree t;
  t.Write("ro.txt", "QuestDiary");
  ASSERT_TRUE(t.SetReadOnly("ro.txt", true));
  Log log;
  try {
    ConversionRun(t.root(), kQuestDiary, log);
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
    ConversionRun(t.root(), kQuestDiary, log);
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
  ConversionRun(t.root(), kQuestDiary, log);
  EXPECT_EQ(log.lines.size(), files.size());
  for (const std::string& rel : files) {
    EXPECT_EQ(t.Read(rel), "..\\QuestDiary\r\n") << rel;
    const std::string folder = rel.substr(0, rel.rfind('/'));
    EXPECT_EQ(t.Entries(folder).find(".tmp"), std::string::npos) << "temporary file left";
  }
}

// More files than one batch holds, in several folders, each rewritten whole with none left over,
// whichever flush the volume takes.
TEST_F(Win32Run, ManyFilesInSeveralFoldersAreAllRewritten) {
  TempTree t;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = "d";
    name += std::to_string(i % 3);
    name += "/f";
    name += std::to_string(i);
    names.push_back(name + ".txt");
    t.Write(names.back(), "QuestDiary " + std::to_string(i));
  }
  Log log;
  ConversionRun(t.root(), kQuestDiary, log);
  EXPECT_EQ(log.lines.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(t.Read(names[i]), "..\\QuestDiary " + std::to_string(i) + "\r\n") << names[i];
  }
  for (const char* folder : {"d0", "d1", "d2"}) {
    EXPECT_EQ(t.Entries(folder).find(".tmp"), std::string::npos) << folder;
  }
}

TEST_F(Win32Run, GbkNamesAndReportLines) {
  if (GetACP() != 936) GTEST_SKIP() << "GBK names need code page 936";
  TempTree t;
  const std::string name = "\xC8\xCE\xCE\xF1\\\xB5\xDA\xD2\xBB.txt";  // 任务\第一.txt
  t.Write("\xC8\xCE\xCE\xF1/\xB5\xDA\xD2\xBB.txt", "QuestDiary\n.\\QuestDiary");
  Log log;
  ConversionRun(t.root(), kQuestDiary, log);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{t.root() + "\\" + name + "   2\xB4\xA6\xD0\xDE\xB8\xC4"}));
  EXPECT_EQ(FromUtf8("处修改"), "\xB4\xA6\xD0\xDE\xB8\xC4");
}

// A file system that answers chosen calls with a fault: each rule passes its first `skip`
// matching calls and fails the next `times` (every one after them for -1), first running
// `leave`, which puts the files as the system leaves them when it fails so.
class FaultAt : public FileSystem {
 public:
  using Match = std::function<bool(std::string_view path, std::string_view to)>;
  struct Rule {
    Call call;
    Match match;
    Fault fault;
    int skip = 0;
    int times = 1;
    std::function<void(std::string_view path, std::string_view to)> leave = {};
    int seen = 0, failed = 0;
  };
  explicit FaultAt(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  Fault Before(Call call, std::string_view path, std::string_view to) override {
    for (Rule& r : rules_) {
      if (r.call != call || !r.match(path, to)) continue;
      if (r.seen++ < r.skip || (r.times >= 0 && r.failed >= r.times)) continue;
      ++r.failed;
      if (r.leave) r.leave(path, to);
      return r.fault;
    }
    return Fault::kNone;
  }
  // How many calls each rule failed.
  std::vector<int> Failed() const {
    std::vector<int> failed;
    for (const Rule& r : rules_) failed.push_back(r.failed);
    return failed;
  }

 private:
  std::vector<Rule> rules_;
};

std::string_view BaseName(std::string_view path) {
  return path.substr(path.find_last_of("\\/") + 1);
}
FaultAt::Match Named(std::string name, std::string to = {}) {
  return [name, to](std::string_view p, std::string_view t) {
    return BaseName(p) == name && (to.empty() || BaseName(t) == to);
  };
}
bool IsTemp(std::string_view name) { return IsReplaceTemporary(BaseName(name)); }
FaultAt::Match Temp(std::string to = {}) {
  return [to](std::string_view p, std::string_view t) {
    return IsTemp(p) && (to.empty() || BaseName(t) == to);
  };
}
FaultAt::Match RenamedToTemp(std::string name) {
  return
      [name](std::string_view p, std::string_view t) { return BaseName(p) == name && IsTemp(t); };
}

// Leaves the replaced file's name free, as ReplaceFile without a backup name does when it fails
// with 1176 (the original deleted) or 1177 (moved to a name of the system's choosing).
void FreeTheName(std::string_view replaced, std::string_view) {
  ASSERT_TRUE(::DeleteFileA(std::string(replaced).c_str())) << GetLastError();
}

std::string ReplacedByTemp(std::string_view message, std::string_view what) {
  const std::size_t at = message.find(what);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + what.size();
  return std::string(message.substr(start, message.find('"', start) - start));
}

// Each branch a failing call of a batch's placing takes, on Windows (ReplaceFile) and under Wine
// (the original moved aside through its hold): what each file holds afterwards, what the error
// says, and that no temporary file or original moved aside is left unnamed.
TEST(Win32BatchFaults, EachFailingCallLeavesEveryFileWholeAndNamed) {
  using R = FaultAt::Rule;
  struct Case {
    const char* why;
    bool by_replace_file;
    std::vector<R> rules;
    const char* after;       // per file a, b, c: n new bytes, o original, - missing
    const char* placed;      // the files placed, as letters
    const char* error;       // the start of the error's text after the quoted file, "" for none
    bool changed_c = false;  // c found changed at its take-up (its first fact asked fails)
    // What the error names beside the file: "new", "original and new", "" nothing.
    const char* kept = "";
  };
  const std::string denied = SysErrorMessage(ERROR_ACCESS_DENIED);
  // Leaves the replaced file's name free, as ReplaceFile without a backup name does.
  const auto free_name = [](std::string_view, std::string_view to) { FreeTheName(to, {}); };
  // clang-format off
  const Case cases[] = {
      // The plan under Wine flushes each file alone (its ntdll has no NtFlushBuffersFileEx): a
      // failing flush stops the batch there, the files before it placed.
      {"first flush fails", false, {R{Call::kFlush, Temp(), Fault::kIoError}}, "oo", "", "*"},
      {"second flush fails", false, {R{Call::kFlush, Temp(), Fault::kNoSpace, 1}}, "no", "a", "*"},
      {"c changed, b's flush fails", false, {R{Call::kFlush, Temp(), Fault::kIoError, 1}},
       "noo", "a", "*", true},
      {"c changed", false, {}, "nno", "ab", "", true},
      // ReplaceFile's failures, each leaving the files as the system says it leaves them.
      {"1175: the original kept, moved over", true,
       {R{Call::kReplace, Temp("a.txt"), Fault::kReplaceNotRemoved}}, "nn", "ab", ""},
      {"1175 and the move over fails", true,
       {R{Call::kReplace, Temp("a.txt"), Fault::kReplaceNotRemoved},
        R{Call::kRename, Temp("a.txt"), Fault::kAccessDenied, 0, -1}},
       "oo", "", "access"},
      {"1176: the name freed, the new file moved in", true,
       {R{Call::kReplace, Temp("a.txt"), Fault::kReplaceNotMoved, 0, 1, free_name}},
       "nn", "ab", ""},
      {"1176 and the move in fails", true,
       {R{Call::kReplace, Temp("a.txt"), Fault::kReplaceNotMoved, 0, 1, free_name},
        R{Call::kRename, Temp("a.txt"), Fault::kAccessDenied, 0, -1}},
       "-o", "", "access", false, "new"},
      {"1177: the name freed, the new file moved in", true,
       {R{Call::kReplace, Temp("b.txt"), Fault::kReplaceMovedAside, 0, 1, free_name}},
       "nn", "ab", ""},
      // Wine's move in: the original moved aside through its hold, the new file moved in.
      {"moving aside fails: moved over", false,
       {R{Call::kRename, RenamedToTemp("a.txt"), Fault::kAccessDenied, 0, -1}}, "nn", "ab", ""},
      {"the move in fails once: moved back, moved over", false,
       {R{Call::kRename, Temp("a.txt"), Fault::kAccessDenied}}, "nn", "ab", ""},
      {"the move in fails: moved back", false,
       {R{Call::kRename, Temp("a.txt"), Fault::kAccessDenied, 0, -1}}, "oo", "", "access"},
      {"the move in and the move back fail", false,
       {R{Call::kRename, Temp("a.txt"), Fault::kAccessDenied, 0, -1},
        R{Call::kRename, Named("a.txt", "a.txt"), Fault::kIoError, 0, -1}},
       "-o", "", "access", false, "original and new"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempTree t;
    const std::vector<std::string> names = std::string_view(c.after).size() == 3
                                               ? std::vector<std::string>{"a.txt", "b.txt", "c.txt"}
                                               : std::vector<std::string>{"a.txt", "b.txt"};
    for (const std::string& n : names) t.Write(n, "old " + n);
    ASSERT_TRUE(t.SetHidden("a.txt"));
    const bool way_before = win32::PlaceByReplaceFile(c.by_replace_file);
    std::vector<R> rules = c.rules;
    if (c.changed_c) rules.push_back(R{Call::kStat, Named("c.txt"), Fault::kIoError});
    FaultAt fs(rules);
    ReplaceBatch::Result r;
    {
      ReplaceBatch batch;
      for (const std::string& n : names) {
        InputFile in(t.Path(n));
        std::string storage;
        ASSERT_EQ(in.ReadAll(storage), "old " + n);
        UseFileSystem use(&fs);
        batch.Add(std::move(in));
        batch.Write("new " + n);
      }
      UseFileSystem use(&fs);
      r = batch.Commit();
    }
    win32::PlaceByReplaceFile(way_before);
    for (std::size_t i = 0; i < fs.Failed().size(); ++i) {
      EXPECT_GT(fs.Failed()[i], 0) << "rule " << i << " never answered a call";
    }
    std::string placed;
    for (std::size_t i : r.placed) placed += static_cast<char>('a' + i);
    EXPECT_EQ(placed, c.placed);
    // A failure ends the placing before c is looked at.
    const bool c_looked_at = c.changed_c && std::string_view(c.error).empty();
    EXPECT_EQ(r.changed, c_looked_at ? std::vector<std::size_t>{2} : std::vector<std::size_t>{});
    std::string message;
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const FileError& e) {
        message = e.what();
      }
    }
    const std::string error = c.error;
    if (error.empty()) {
      EXPECT_EQ(message, "") << "an error where none was due";
    } else if (error == "*") {
      EXPECT_EQ(message, "Stream write error");
    } else {
      const std::string start =
          "Cannot create file \"" + ExpandFileName(t.Path("a.txt")) + "\". " + denied;
      EXPECT_EQ(message.substr(0, start.size()), start) << message;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const char want = c.after[i];
      const std::string expected = want == 'n' ? "new " + names[i] : "old " + names[i];
      if (want == '-') {
        EXPECT_FALSE(t.Exists(names[i])) << names[i];
      } else {
        EXPECT_EQ(t.Read(names[i]), expected) << names[i];
      }
    }
    // Kept by the original's attributes, wherever a file of that name holds bytes.
    if (c.after[0] != '-') {
      EXPECT_TRUE(GetFileAttributesA(t.Path("a.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    }
    // Every file left beside the originals is one the error names, holding what it says.
    std::string left = t.Entries("");
    for (const std::string& n : names) {
      if (t.Exists(n)) left.erase(left.find(n), n.size());
    }
    const std::string named_new = ReplacedByTemp(message, "its new content in \"").empty()
                                      ? ReplacedByTemp(message, "Its new content is in \"")
                                      : ReplacedByTemp(message, "its new content in \"");
    const std::string named_original = ReplacedByTemp(message, "Its original content is in \"");
    const std::string kept = c.kept;
    EXPECT_EQ(!named_new.empty(), !kept.empty()) << message;
    EXPECT_EQ(!named_original.empty(), kept == "original and new") << message;
    for (const std::string& file : {named_new, named_original}) {
      if (file.empty()) continue;
      EXPECT_EQ(BaseName(file).size(), 10u) << file;
      std::string bytes(64, '\0');
      Handle h(::CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr));
      DWORD got = 0;
      ASSERT_TRUE(h.valid() && ::ReadFile(h.get(), bytes.data(), 64, &got, nullptr)) << file;
      bytes.resize(got);
      EXPECT_EQ(bytes, file == named_new ? "new a.txt" : "old a.txt") << file;
      left.erase(left.find(std::string(BaseName(file))), BaseName(file).size());
    }
    EXPECT_EQ(left.find_first_not_of(' '), std::string::npos) << "left: " << left;
  }
}

// FaultAt that also writes down, in order, each flush step of a batch's new files and each new
// file moved into place: "w" a write-out, "F" a full flush, "P" a placing, each followed by its
// file's first letter, and "!" where the step was failed.
class FlushSteps : public FaultAt {
 public:
  using FaultAt::FaultAt;
  Fault Before(Call call, std::string_view path, std::string_view to) override {
    const Fault fault = FaultAt::Before(call, path, to);
    const std::string name(BaseName(path));
    const char mark =
        call == Call::kWriteOut                                                           ? 'w'
        : call == Call::kFlush                                                            ? 'F'
        : (call == Call::kRename || call == Call::kReplace) && !to.empty() && !IsTemp(to) ? 'P'
                                                                                          : '\0';
    if (!IsTemp(name)) {
      // A batch makes a file's new file right after it opens the file's hold.
      if (call == Call::kOpen) opened_ = name.substr(0, 1);
    } else if (call == Call::kCreate) {
      if (fault == Fault::kNone) file_of_[name] = opened_;
    } else if (mark) {
      if (!steps_.empty()) steps_ += ' ';
      steps_ += mark;
      steps_ += mark == 'P' ? std::string(BaseName(to).substr(0, 1)) : file_of_[name];
      if (fault != Fault::kNone) steps_ += '!';
    }
    return fault;
  }
  const std::string& Steps() const { return steps_; }

 private:
  std::string opened_, steps_;
  std::map<std::string, std::string> file_of_;  // a new file's name: its file's letter
};

// Sets the flush plan (win32::FlushByVolumePlan) for as long as it lives.
class FlushPlanFor {
 public:
  explicit FlushPlanFor(bool by_volume) : before_(win32::FlushByVolumePlan(by_volume)) {}
  ~FlushPlanFor() { win32::FlushByVolumePlan(before_); }
  FlushPlanFor(const FlushPlanFor&) = delete;
  FlushPlanFor& operator=(const FlushPlanFor&) = delete;

 private:
  bool before_;
};

// A scratch tree on another drive than TempTree's (C: under Wine): Z:, Wine's "/", else none.
std::optional<std::string> OtherDriveFolder() {
  char base[MAX_PATH + 1];
  if (!GetTempPathA(sizeof base, base)) return std::nullopt;
  const std::string other = (base[0] | 0x20) == 'z' ? "C:\\windows\\temp\\" : "Z:\\tmp\\";
  const DWORD attributes = GetFileAttributesA(other.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return other;
}

// The volume plan with the real batch (win32::FlushByVolumePlan, under Wine too): each volume's
// files written out, its last file written flushed in full, and until that flush has succeeded
// no file of that volume placed, nor any after it. A file found changed at the take-up takes no
// step and is passed over at the placing.
TEST(Win32BatchFaults, TheVolumePlanPlacesNoFileOfAVolumeBeforeItsFullFlush) {
  using R = FaultAt::Rule;
  struct Case {
    const char* why;
    const char* drives;  // per file a, b, c: 't' TempTree's drive, 'o' another one
    char changed;        // the file found changed at its take-up, '\0' for none
    std::vector<R> rules;
    const char* steps;   // as FlushSteps writes them down
    const char* after;   // per file: n new bytes, o original
    const char* placed;  // as letters
    const char* passed;  // found changed at the placing, as letters
    bool error;          // "Stream write error"
  };
  // clang-format off
  const Case cases[] = {
      {"one volume", "ttt", '\0', {}, "wa wb Fc Pa Pb Pc", "nnn", "abc", "", false},
      {"the first write-out fails", "ttt", '\0', {R{Call::kWriteOut, Temp(), Fault::kIoError}},
       "wa!", "ooo", "", "", true},
      {"the second write-out fails: the first file is not on disk yet", "ttt", '\0',
       {R{Call::kWriteOut, Temp(), Fault::kNoSpace, 1}}, "wa wb!", "ooo", "", "", true},
      {"the full flush fails: no file of its volume placed", "ttt", '\0',
       {R{Call::kFlush, Temp(), Fault::kIoError}}, "wa wb Fc!", "ooo", "", "", true},
      {"c changed: the full flush falls on b", "ttt", 'c', {}, "wa Fb Pa Pb", "nno", "ab", "c",
       false},
      {"c changed and b's full flush fails", "ttt", 'c', {R{Call::kFlush, Temp(), Fault::kIoError}},
       "wa Fb!", "ooo", "", "", true},
      {"b changed: passed over", "ttt", 'b', {}, "wa Fc Pa Pc", "non", "ac", "b", false},
      {"two volumes", "ott", '\0', {}, "Fa wb Fc Pa Pb Pc", "nnn", "abc", "", false},
      {"two volumes, the second's full flush fails: the first's file placed", "ott", '\0',
       {R{Call::kFlush, Temp(), Fault::kIoError, 1}}, "Fa wb Fc! Pa", "noo", "a", "", true},
      {"two volumes, a full flush of the other volume proves nothing of the first's", "tot", '\0',
       {R{Call::kFlush, Temp(), Fault::kIoError, 1}}, "wa Fb Fc!", "ooo", "", "", true},
  };
  // clang-format on
  const std::optional<std::string> other_drive = OtherDriveFolder();
  const std::string names[] = {"a.txt", "b.txt", "c.txt"};
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool two_drives = std::string_view(c.drives).find('o') != std::string_view::npos;
    if (two_drives && !other_drive) continue;
    ++ran;
    TempTree t;
    std::optional<TempTree> on_other;
    if (two_drives) {
      char before[MAX_PATH + 1] = {};
      const bool had = GetEnvironmentVariableA("TMP", before, sizeof before) > 0;
      ASSERT_TRUE(SetEnvironmentVariableA("TMP", other_drive->c_str()));
      on_other.emplace();
      SetEnvironmentVariableA("TMP", had ? before : nullptr);
    }
    auto tree = [&](std::size_t i) -> const TempTree& {
      return c.drives[i] == 'o' ? *on_other : t;
    };
    for (std::size_t i = 0; i < 3; ++i) tree(i).Write(names[i], "old " + names[i]);
    const FlushPlanFor by_volume(true);
    std::vector<R> rules = c.rules;
    if (c.changed) {
      rules.push_back(R{Call::kStat, Named(std::string(1, c.changed) + ".txt"), Fault::kIoError});
    }
    FlushSteps fs(rules);
    ReplaceBatch::Result r;
    {
      ReplaceBatch batch;
      for (std::size_t i = 0; i < 3; ++i) {
        InputFile in(tree(i).Path(names[i]));
        std::string storage;
        ASSERT_EQ(in.ReadAll(storage), "old " + names[i]);
        UseFileSystem use(&fs);
        batch.Add(std::move(in));
        batch.Write("new " + names[i]);
      }
      UseFileSystem use(&fs);
      r = batch.Commit();
    }
    for (std::size_t i = 0; i < fs.Failed().size(); ++i) {
      EXPECT_GT(fs.Failed()[i], 0) << "rule " << i << " never answered a call";
    }
    EXPECT_EQ(fs.Steps(), c.steps);
    std::string placed, passed;
    for (std::size_t i : r.placed) placed += static_cast<char>('a' + i);
    for (std::size_t i : r.changed) passed += static_cast<char>('a' + i);
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(passed, c.passed);
    std::string message;
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const FileError& e) {
        message = e.what();
      }
    }
    EXPECT_EQ(message, c.error ? "Stream write error" : "");
    std::string in_t, in_other;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string expected = (c.after[i] == 'n' ? "new " : "old ") + names[i];
      EXPECT_EQ(tree(i).Read(names[i]), expected) << names[i];
      std::string& in = c.drives[i] == 'o' ? in_other : in_t;
      in += in.empty() ? names[i] : " " + names[i];
    }
    EXPECT_EQ(t.Entries(""), in_t) << "a temporary file left, or a file removed";
    if (on_other) {
      EXPECT_EQ(on_other->Entries(""), in_other) << "on " << on_other->root();
    }
  }
  EXPECT_GE(ran, 7);
}

// The journal's files and the lock, each call failed once: the error names the file and gives
// the system's reason; a file is left as the failed call found it, and the lock is let go of.
TEST(Win32StateFaults, EachFailingCallNamesTheFileAndItsReason) {
  enum Step { kTakeLock, kAppend, kSync, kTruncate };
  struct Case {
    const char* why;
    Step step;
    Call call;
    Fault fault;
    const char* start;  // the error's first words
    DWORD reason;
  };
  // clang-format off
  const Case cases[] = {
      {"a lock refused", kTakeLock, Call::kLock, Fault::kSharingViolation, "Cannot create file",
       ERROR_SHARING_VIOLATION},
      {"a lock file not made", kTakeLock, Call::kCreate, Fault::kAccessDenied, "Cannot create file",
       ERROR_ACCESS_DENIED},
      {"a full state disk", kAppend, Call::kWrite, Fault::kNoSpace, "Cannot write file",
       ERROR_DISK_FULL},
      {"a failing flush", kSync, Call::kFlush, Fault::kIoError, "Cannot write file",
       ERROR_IO_DEVICE},
      {"a failing truncation", kTruncate, Call::kSetSize, Fault::kNoSpace, "Cannot write file",
       ERROR_DISK_FULL},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempTree t;
    const std::string file =
        ExpandFileName(t.Path(c.step == kTakeLock ? "state/run.lock" : "state/run.journal"));
    std::optional<JournalFile> journal;
    if (c.step != kTakeLock) {
      journal = JournalFile::CreateNew(file);
      ASSERT_TRUE(journal);
      journal->Append("head");
    }
    FaultAt fs({FaultAt::Rule{c.call, Named(std::string(BaseName(file))), c.fault}});
    std::string held_by, message;
    {
      UseFileSystem use(&fs);
      try {
        switch (c.step) {
          case kTakeLock:
            FileLock::TryTake(file, "note", held_by);
            break;
          case kAppend:
            journal->Append("more");
            break;
          case kSync:
            journal->Sync();
            break;
          case kTruncate:
            journal->Truncate(0);
            break;
        }
      } catch (const FileError& e) {
        message = e.what();
      }
    }
    EXPECT_EQ(fs.Failed(), std::vector<int>{1});
    EXPECT_EQ(message, std::string(c.start) + " \"" + file + "\". " + SysErrorMessage(c.reason));
    if (journal) {
      EXPECT_EQ(journal->size(), 4u);
      journal->Append("!");
      std::string bytes(8, '\0');
      bytes.resize(journal->ReadAt(0, bytes.data(), bytes.size()));
      EXPECT_EQ(bytes, "head!") << "the next append goes where the failed one would have";
    } else {
      EXPECT_TRUE(FileLock::TryTake(file, "note", held_by)) << held_by;
    }
  }
}

// A journal file's name found taken at its making is told as such, not as a failure.
TEST(Win32StateFaults, ANameTakenAtTheMakingIsNoFailure) {
  TempTree t;
  FaultAt fs({FaultAt::Rule{Call::kCreate, Named("run.journal"), Fault::kNameTaken}});
  UseFileSystem use(&fs);
  EXPECT_FALSE(JournalFile::CreateNew(t.Path("state/run.journal")));
  EXPECT_EQ(fs.Failed(), std::vector<int>{1});
}

// A run whose placing fails part-way stops with the error, has reported exactly the files it
// rewrote, and its undo takes those back; where the failure left the only copies of a file's
// original and new content under temporary names, the undo leaves both.
TEST_F(Win32Run, APlacingThatFailsStopsTheRunAndItsUndoTakesBackWhatWasPlaced) {
  using R = FaultAt::Rule;
  struct Case {
    const char* why;
    std::vector<R> rules;
    bool b_kept_aside;  // b's original and new content left under the names the error gives
  };
  const Case cases[] = {
      {"a failing flush", {R{Call::kFlush, Temp(), Fault::kIoError, 1}}, false},
      {"the move in and the move back fail",
       {R{Call::kRename, Temp("b.txt"), Fault::kAccessDenied, 0, -1},
        R{Call::kRename, Named("b.txt", "b.txt"), Fault::kIoError, 0, -1}},
       true},
  };
  struct Undone : UndoLog {
    void FileRestored(const std::string& path) override { restored.push_back(path); }
    void FileLeft(const std::string& path, LeftReason, const std::string&) override {
      left.push_back(path);
    }
    std::vector<std::string> restored, left;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempTree t;
    t.Write("a.txt", "QuestDiary");
    t.Write("b.txt", "QuestDiary");
    FaultAt fs(c.rules);
    Log log;
    std::string message;
    try {
      UseFileSystem use(&fs);
      ConversionRun(t.root(), kQuestDiary, log);
    } catch (const FileError& e) {
      message = e.what();
    }
    for (int failed : fs.Failed()) EXPECT_GT(failed, 0);
    if (c.b_kept_aside) {
      EXPECT_EQ(
          message.rfind("Cannot create file \"" + ExpandFileName(t.Path("b.txt")) + "\". ", 0), 0u)
          << message;
    } else {
      EXPECT_EQ(message, "Stream write error");
    }
    // Reported: exactly the files holding new content.
    std::vector<std::string> rewritten, reported;
    for (const char* name : {"a.txt", "b.txt"}) {
      if (t.Read(name) == "..\\QuestDiary\r\n") rewritten.push_back(name);
    }
    for (const std::string& line : log.lines) {
      reported.push_back(line.substr(t.root().size() + 1, 5));
    }
    EXPECT_EQ(reported, rewritten);
    EXPECT_LE(rewritten.size(), 1u);
    const std::string kept_before = ReplacedByTemp(message, "Its original content is in \"");
    const std::string kept_new = ReplacedByTemp(message, "its new content in \"");
    EXPECT_EQ(!kept_before.empty() && !kept_new.empty(), c.b_kept_aside) << message;

    const std::optional<JournalRun> run = LastRunToUndo(t.root());
    ASSERT_TRUE(run);
    Undone undone;
    UndoRun(*run, undone);
    EXPECT_EQ(undone.restored.size(), rewritten.size());
    EXPECT_EQ(t.Read("a.txt"), "QuestDiary");
    std::string entries = "a.txt";
    if (c.b_kept_aside) {
      EXPECT_FALSE(t.Exists("b.txt"));
      EXPECT_EQ(t.Read(std::string(BaseName(kept_before))), "QuestDiary");
      EXPECT_EQ(t.Read(std::string(BaseName(kept_new))), "..\\QuestDiary\r\n");
      std::vector<std::string> names = {"a.txt", std::string(BaseName(kept_before)),
                                        std::string(BaseName(kept_new))};
      std::sort(names.begin(), names.end());
      entries = names[0] + " " + names[1] + " " + names[2];
    } else {
      EXPECT_EQ(t.Read("b.txt"), "QuestDiary");
      entries += " b.txt";
    }
    EXPECT_EQ(t.Entries(""), entries) << "a temporary file left, or one removed";
  }
}

// A run and its undo under the volume plan (win32::FlushByVolumePlan) leave every file as they
// do with each file flushed alone: the same new bytes and report lines, then every original back
// and no temporary file left.
TEST_F(Win32Run, ARunAndItsUndoGiveTheSameFilesUnderEitherFlushPlan) {
  const std::string folder = GetACP() == 936 ? "\xC8\xCE\xCE\xF1" : "quest";  // 任务
  const struct {
    std::string rel, before, after;
  } files[] = {
      {folder + "/a.txt", "#CALL [.\\QuestDiary\\x.txt] @a\r\nQuestDiary\r\n",
       "#CALL [..\\QuestDiary\\x.txt] @a\r\n..\\QuestDiary\r\n"},
      {folder + "/sub/b.ini", "./QuestDiary/y.txt\nplain\n", "./..\\QuestDiary/y.txt\r\nplain\r\n"},
      {"Market_Def/c.txt", "..\\QuestDiary\\done\r\n", "..\\QuestDiary\\done\r\n"},
      {"Market_Def/d.TXT", "QuestDiary", "..\\QuestDiary\r\n"},
      {"e.txt", "\xB5\xDA\xD2\xBB .\\QuestDiary\r\n", "\xB5\xDA\xD2\xBB ..\\QuestDiary\r\n"},
  };
  const std::string folders[] = {"", folder, folder + "/sub", "Market_Def"};
  struct Outcome {
    std::vector<std::string> converted, lines, undone, entries;
    std::string run_steps, undo_steps;
  };
  auto outcome = [&](bool by_volume_plan) {
    Outcome o;
    TempTree t;
    for (const auto& f : files) t.Write(f.rel, f.before);
    const FlushPlanFor plan(by_volume_plan);
    Log log;
    FlushSteps run_fs(std::vector<FaultAt::Rule>{});
    {
      UseFileSystem use(&run_fs);
      ConversionRun(t.root(), kQuestDiary, log);
    }
    for (const auto& f : files) o.converted.push_back(t.Read(f.rel));
    for (const std::string& line : log.lines) o.lines.push_back(line.substr(t.root().size()));
    FlushSteps undo_fs(std::vector<FaultAt::Rule>{});
    const std::optional<JournalRun> run = LastRunToUndo(t.root());
    if (run) {
      struct : UndoLog {
        void FileRestored(const std::string&) override { ++restored; }
        void FileLeft(const std::string& path, LeftReason, const std::string&) override {
          left.push_back(path);
        }
        int restored = 0;
        std::vector<std::string> left;
      } undo_log;
      UseFileSystem use(&undo_fs);
      UndoRun(*run, undo_log);
      EXPECT_EQ(undo_log.restored, 4);
      EXPECT_EQ(undo_log.left, std::vector<std::string>{});
    }
    EXPECT_TRUE(run) << "no run to undo";
    for (const auto& f : files) o.undone.push_back(t.Read(f.rel));
    for (const std::string& rel : folders) o.entries.push_back(t.Entries(rel));
    o.run_steps = run_fs.Steps();
    o.undo_steps = undo_fs.Steps();
    return o;
  };
  // Each step's kind, of the steps FlushSteps wrote down. The four files rewritten are one batch
  // on one volume.
  auto kinds = [](const std::string& steps) {
    std::string kinds;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i == 0 || steps[i - 1] == ' ') kinds += steps[i];
    }
    return kinds;
  };
  const Outcome alone = outcome(false), by_volume = outcome(true);
  EXPECT_EQ(kinds(alone.run_steps), "FFFFPPPP") << alone.run_steps;
  EXPECT_EQ(kinds(by_volume.run_steps), "wwwFPPPP") << by_volume.run_steps;
  EXPECT_EQ(kinds(alone.undo_steps), "FFFFPPPP") << alone.undo_steps;
  EXPECT_EQ(kinds(by_volume.undo_steps), "wwwFPPPP") << by_volume.undo_steps;
  for (const Outcome* o : {&alone, &by_volume}) {
    for (std::size_t i = 0; i < std::size(files); ++i) {
      EXPECT_EQ(o->converted[i], files[i].after) << files[i].rel;
      EXPECT_EQ(o->undone[i], files[i].before) << files[i].rel;
    }
    EXPECT_EQ(o->lines.size(), 4u);
  }
  EXPECT_EQ(by_volume.lines, alone.lines);
  EXPECT_EQ(by_volume.entries, alone.entries);
  EXPECT_EQ(alone.entries, (std::vector<std::string>{"Market_Def e.txt " + folder, "a.txt sub",
                                                     "b.ini", "c.txt d.TXT"}));
}

}  // namespace
}  // namespace scriptfix::platform
