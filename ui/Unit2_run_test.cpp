// The main window's runs: the log, the wait cursor, a long run and the errors it shows.
#include <gtest/gtest.h>

#include "conversion/report.h"
#include "conversion/run.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

TEST_F(Form1Test, EachButtonRewritesTheFilesAndAppendsToTheLog) {
  const std::string sub = LocalFolderName();
  tree.Write(sub + "/a.txt", "#CALL [.\\QuestDiary\\npc.txt]\r\nplain\r\n");
  tree.Write("b.ini", "LoadVar Human A ..\\QuestDiary\\v.txt\nother\n");
  tree.Write("c.txt", "nothing to change\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));

  Press(*form->btnQuestPath);
  EXPECT_EQ(tree.Read(sub + "/a.txt"), "#CALL [..\\QuestDiary\\npc.txt]\r\nplain\r\n");
  EXPECT_EQ(tree.Read("b.ini"), "LoadVar Human A ..\\QuestDiary\\v.txt\nother\n");
  std::vector<std::wstring> log = {Logged(sub + "/a.txt")};
  EXPECT_EQ(form->mmo1->Lines(), log);

  Press(*form->btnHardDisk);
  EXPECT_EQ(tree.Read("b.ini"), "LoadVar Human A ..\\QuestDiary\\v.txt HardDisk\r\nother\r\n");
  log.push_back(Logged("b.ini"));
  EXPECT_EQ(form->mmo1->Lines(), log);

  // Nothing left to change: no line, no summary, the earlier lines stay.
  Press(*form->btnQuestPath);
  EXPECT_EQ(form->mmo1->Lines(), log);
  EXPECT_EQ(tree.Read("c.txt"), "nothing to change\n");
}

TEST_F(Form1Test, EmptyFieldDoesNothing) {
  tree.Write("a.txt", ".\\QuestDiary\\x.txt\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  form->EditPath->SetText(L"");
  Press(*form->btnQuestPath);
  Press(*form->btnHardDisk);
  EXPECT_TRUE(form->mmo1->Lines().empty());
  EXPECT_EQ(tree.Read("a.txt"), ".\\QuestDiary\\x.txt\n");
}

TEST_F(Form1Test, WaitCursorWhileTheRunLogs) {
  tree.Write("a.txt", ".\\QuestDiary\\x.txt\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  LogAppendWatch appended(form->mmo1->Handle());
  ASSERT_TRUE(appended.watching());
  Press(*form->btnQuestPath);
  appended.Stop();
  EXPECT_EQ(appended.appends(), 1);
  EXPECT_EQ(appended.waiting(), 1);
  EXPECT_FALSE(Application->Busy());
}

TEST_F(Form1Test, LongRunKeepsTheWindowAnsweringAndLetsNothingIn) {
  // Enough files that the run takes seconds under Wine; each changes under either button, so a
  // second run would show in the files.
  const int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    tree.Write(ManyName(i), ".\\QuestDiary\\a.txt\nLoadVar Human A B\n");
  }
  form->EditPath->SetText(AnsiToWide(tree.root()));
  HWND hwnd = form->Handle();
  const Watch seen = WatchWhile(*form, [&] { Press(*form->btnQuestPath); });

  ASSERT_TRUE(IsWindow(hwnd));
  const std::vector<std::wstring> lines = form->mmo1->Lines();
  EXPECT_EQ(lines.size(), std::size_t{kFiles});
  // The run lasted long enough to be watched, and the window answered and painted throughout.
  EXPECT_GE(seen.probes, 5);
  EXPECT_EQ(seen.unanswered, 0);
  EXPECT_GE(seen.repaints, 3);
  EXPECT_EQ(seen.unpainted, 0);
  EXPECT_GE(seen.mid_run_logs, 2);
  for (int i : {0, 749, 1499}) {
    EXPECT_EQ(tree.Read(ManyName(i)), "..\\QuestDiary\\a.txt\r\nLoadVar Human A B\r\n") << i;
  }
  EXPECT_FALSE(Application->Busy());
}

TEST_F(Form1Test, FileErrorReachesTheErrorDisplayAndTheWindowGoesOn) {
  tree.Write("1.txt", ".\\QuestDiary\\a.txt\n");
  tree.Write("2.txt", ".\\QuestDiary\\b.txt\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));

  // The message the run itself gives for the locked file.
  const std::string locked = tree.Path("2.txt");
  HANDLE lock = CreateFileA(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  struct NoLog : RunLog {
    void FileChanged(const std::string&, std::int64_t) override {}
  } no_log;
  std::string message;
  try {
    ConversionRun(tree.root(), kQuestDiary, no_log, {.dry_run = true});
  } catch (const FileError& e) {
    message = e.what();
  }
  const std::string prefix = "Cannot open file \"" + platform::ExpandFileName(locked) + "\". ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);

  testing::ErrorCapture capture;
  Press(*form->btnQuestPath);
  CloseHandle(lock);
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, AnsiToWide(ErrorBoxText(message)));
  // A Chinese system's reason keeps its own stop, 。, and gets none of ours.
  EXPECT_TRUE(EndsInOneStop(capture.boxes[0].text)) << WideToAnsi(capture.boxes[0].text);
  EXPECT_EQ(capture.boxes[0].caption, L"ui_test");
  EXPECT_EQ(capture.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONERROR));
  // Files before the error stay rewritten and logged, the one after is untouched.
  EXPECT_EQ(tree.Read("1.txt"), "..\\QuestDiary\\a.txt\r\n");
  EXPECT_EQ(tree.Read("2.txt"), ".\\QuestDiary\\b.txt\n");
  EXPECT_EQ(form->mmo1->Lines(), std::vector<std::wstring>{Logged("1.txt")});
  EXPECT_FALSE(Application->Busy());

  // The window goes on: the next run does the rest.
  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  Press(*form->btnQuestPath);
  EXPECT_EQ(tree.Read("2.txt"), "..\\QuestDiary\\b.txt\r\n");
  EXPECT_EQ(form->mmo1->Lines(), (std::vector<std::wstring>{Logged("1.txt"), Logged("2.txt")}));
  EXPECT_EQ(capture.boxes.size(), 1u);
}

// Root too: under Wine the attribute is a permission bit, which root could write through.
TEST_F(Form1Test, ReadOnlyFileStopsTheRunWithCannotCreate) {
  tree.Write("a.txt", ".\\QuestDiary\\x.txt\n");
  ASSERT_TRUE(tree.SetReadOnly("a.txt", true));
  form->EditPath->SetText(AnsiToWide(tree.root()));
  testing::ErrorCapture capture;
  Press(*form->btnQuestPath);
  tree.SetReadOnly("a.txt", false);
  ASSERT_EQ(capture.boxes.size(), 1u);
  const std::wstring prefix =
      L"Cannot create file \"" + AnsiToWide(platform::ExpandFileName(tree.Path("a.txt"))) + L"\". ";
  EXPECT_EQ(capture.boxes[0].text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(tree.Read("a.txt"), ".\\QuestDiary\\x.txt\n");
}

}  // namespace
}  // namespace scriptfix::ui
