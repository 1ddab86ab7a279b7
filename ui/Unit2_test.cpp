#include "ui/Unit2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "conversion/run.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"
#include "ui/ansi.h"
#include "ui/application.h"
#include "ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

const std::wstring kChanges = L"   1\u5904\u4FEE\u6539";  // "   1处修改"

class Form1Test : public ::testing::Test {
 protected:
  Form1Test() : form(std::make_unique<TForm1>()) {
    form->Show();
    Application->ProcessMessages();
  }

  void Press(scriptfix::ui::TButton& button) {
    SendMessageW(button.Handle(), BM_CLICK, 0, 0);
    Application->ProcessMessages();
  }

  // What the log shows for a file of the tree.
  std::wstring Logged(std::string_view rel, int count = 1) {
    return AnsiToWide(tree.Path(rel)) + L"   " + std::to_wstring(count) + L"\u5904\u4FEE\u6539";
  }

  scriptfix::testing::TempTree tree;
  std::unique_ptr<TForm1> form;
};

TEST_F(Form1Test, LayoutAndSettings) {
  HWND hwnd = form->Handle();
  RECT client, window;
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &window);
  EXPECT_EQ(client.right, Scale(804));
  EXPECT_EQ(client.bottom, Scale(417));
  EXPECT_EQ(window.left, 0);
  EXPECT_EQ(window.top, 0);
  EXPECT_EQ(testing::WindowText(hwnd), L"Form1");
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_EQ(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)),
            GetSysColorBrush(COLOR_BTNFACE));

  LOGFONTW font{};
  ASSERT_TRUE(GetObjectW(form->Font(), sizeof(font), &font));
  EXPECT_EQ(font.lfHeight, -Scale(11));
  EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);

  const struct {
    HWND hwnd;
    TRect96 bounds;
    const wchar_t* text;
  } controls[] = {
      {form->EditPath->Handle(), {8, 8, 788, 21}, L""},
      {form->btnQuestPath->Handle(), {8, 35, 385, 25}, L"\u66FF\u6362QuestDiary\u8DEF\u5F84"},
      {form->btnHardDisk->Handle(), {411, 35, 385, 25}, L"HardDisk"},
      {form->mmo1->Handle(), {8, 66, 788, 343}, L""},
  };
  for (std::size_t i = 0; i < std::size(controls); ++i) {
    const auto& c = controls[i];
    RECT at = testing::RectInParent(c.hwnd);
    RECT want = testing::Scaled(c.bounds);
    EXPECT_TRUE(EqualRect(&at, &want)) << "control " << i << " at " << at.left << "," << at.top
                                       << " " << at.right - at.left << "x" << at.bottom - at.top;
    EXPECT_EQ(testing::WindowText(c.hwnd), c.text);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(c.hwnd, WM_GETFONT, 0, 0)), form->Font());
    // Tab order is the table's order, round to the first.
    EXPECT_EQ(GetNextDlgTabItem(hwnd, c.hwnd, FALSE), controls[(i + 1) % std::size(controls)].hwnd);
  }
  EXPECT_EQ(form->EditPath->ButtonWidth(), 15);
  EXPECT_EQ(form->EditPath->AltBtnWidth(), 15);
  EXPECT_FALSE(form->EditPath->AltBtnVisible());
  EXPECT_EQ(GetFocus(), form->EditPath->Handle());
  EXPECT_EQ(form->Path(), "");
}

// The suggestion list of the path field, when one of this thread's windows shows it.
BOOL CALLBACK VisitForSuggestions(HWND hwnd, LPARAM data) {
  wchar_t name[32] = L"";
  GetClassNameW(hwnd, name, 32);
  if (IsWindowVisible(hwnd) && std::wstring(name) == L"TFolderComplete") {
    *reinterpret_cast<HWND*>(data) = hwnd;
    return FALSE;
  }
  return TRUE;
}

TEST_F(Form1Test, LayoutSuggestionsBelowTheFieldClearOfTheButtons) {
  testing::BrowseTree folders;
  folders.Mkdir("Envir\\QuestDiary");
  SetFocus(form->EditPath->Handle());
  for (wchar_t c : AnsiToWide(folders.root()) + L"\\Envir\\") {
    SendMessageW(form->EditPath->Handle(), WM_CHAR, c, 1);
  }
  Application->ProcessMessages();
  HWND list = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), VisitForSuggestions, reinterpret_cast<LPARAM>(&list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(GetWindow(list, GW_OWNER), form->Handle());
  RECT at, field, overlap;
  GetWindowRect(list, &at);
  GetWindowRect(form->EditPath->Handle(), &field);
  EXPECT_GE(at.top, field.bottom);
  EXPECT_EQ(at.left, field.left);
  EXPECT_EQ(at.right, field.right);
  for (HWND button : {form->btnQuestPath->Handle(), form->btnHardDisk->Handle()}) {
    RECT r;
    GetWindowRect(button, &r);
    EXPECT_FALSE(IntersectRect(&overlap, &at, &r));
  }
  EXPECT_EQ(GetFocus(), form->EditPath->Handle());
}

TEST_F(Form1Test, EdgesThatLineUpAt96DpiLineUpAtEveryScale) {
  for (int dpi : {96, 120, 144, 192}) {
    SCOPED_TRACE(dpi);
    const RECT field = ScaledEdges(form->EditPath->Bounds(), dpi);
    const RECT quest = ScaledEdges(form->btnQuestPath->Bounds(), dpi);
    const RECT hard = ScaledEdges(form->btnHardDisk->Bounds(), dpi);
    const RECT log = ScaledEdges(form->mmo1->Bounds(), dpi);
    EXPECT_EQ(quest.left, field.left);
    EXPECT_EQ(log.left, field.left);
    EXPECT_EQ(hard.right, field.right);
    EXPECT_EQ(log.right, field.right);
    EXPECT_EQ(hard.top, quest.top);
    EXPECT_EQ(hard.bottom, quest.bottom);
    // The margins round the same on all four sides.
    EXPECT_EQ(Scale(804, dpi) - field.right, field.left);
    EXPECT_EQ(Scale(417, dpi) - log.bottom, field.left);
  }
  // Sizes rounded one by one put it at 1195.
  EXPECT_EQ(ScaledEdges(form->btnHardDisk->Bounds(), 144).right, 1194);
}

TEST_F(Form1Test, ChineseCaptionDrawsAsGlyphsNotBoxes) {
  // A character the form's font cannot draw, even through the fonts linked to it, shows as the
  // font's glyph 0: a box.
  const testing::TInk box = testing::TextInk(form->Font(), std::wstring(1, L'\0'), true);
  ASSERT_FALSE(box.empty());
  for (wchar_t c : std::wstring(L"\u66FF\u6362\u8DEF\u5F84")) {  // 替换路径
    const testing::TInk glyph = testing::TextInk(form->Font(), std::wstring(1, c));
    EXPECT_FALSE(glyph.empty());
    EXPECT_NE(glyph, box) << "U+" << std::hex << static_cast<int>(c);
  }
  // And the button, as it shows on the screen, has no box in its caption.
  EXPECT_FALSE(testing::Contains(testing::WindowInk(form->btnQuestPath->Handle()), box));
}

TEST_F(Form1Test, LogIsAReadOnlyWhiteWrappingMemoWithoutLimit) {
  HWND memo = form->mmo1->Handle();
  const LONG_PTR style = GetWindowLongPtrW(memo, GWL_STYLE);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & WS_HSCROLL);
  EXPECT_FALSE(style & ES_AUTOHSCROLL);  // word wrap
  HDC dc = GetDC(memo);
  EXPECT_EQ(reinterpret_cast<HBRUSH>(SendMessageW(form->Handle(), WM_CTLCOLORSTATIC,
                                                  reinterpret_cast<WPARAM>(dc),
                                                  reinterpret_cast<LPARAM>(memo))),
            GetSysColorBrush(COLOR_WINDOW));
  ReleaseDC(memo, dc);

  // Well past an edit's default limit.
  const std::wstring line = L"C:\\game\\Mir200\\Envir\\QuestDiary\\npc\\file00000.txt" + kChanges;
  // A run over 50,000 files logs 50,000 lines, in the batches a run appends.
  const std::vector<std::wstring> batch(1000, line);
  for (int i = 0; i < 50; ++i) form->mmo1->AddLines(batch);
  std::vector<std::wstring> lines = form->mmo1->Lines();
  ASSERT_EQ(lines.size(), 50000u);
  EXPECT_EQ(lines.front(), line);
  EXPECT_EQ(lines.back(), line);
}

TEST_F(Form1Test, ControlsKeepTheirPlaceWhenResized) {
  RECT before = testing::RectInParent(form->mmo1->Handle());
  RECT edit_before = testing::RectInParent(form->EditPath->Handle());
  for (SIZE size : {SIZE{1200, 900}, SIZE{300, 200}}) {
    SetWindowPos(form->Handle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    Application->ProcessMessages();
    RECT after = testing::RectInParent(form->mmo1->Handle());
    RECT edit_after = testing::RectInParent(form->EditPath->Handle());
    EXPECT_TRUE(EqualRect(&before, &after));
    EXPECT_TRUE(EqualRect(&edit_before, &edit_after));
  }
}

TEST_F(Form1Test, FieldTextBecomesThePathExactlyAsTyped) {
  form->EditPath->SetText(L" C:\\some where\\ ");
  EXPECT_EQ(form->Path(), " C:\\some where\\ ");
  SendMessageW(form->EditPath->Handle(), EM_SETSEL, 0, -1);
  SendMessageW(form->EditPath->Handle(), WM_CHAR, L'D', 0);
  EXPECT_EQ(form->Path(), "D");
  if (GetACP() == 936) {
    form->EditPath->SetText(L"C:\\\u6570\u636E");  // 数据
    EXPECT_EQ(form->Path(), "C:\\\xCA\xFD\xBE\xDD");
  }
  form->EditPath->SetText(L"");
  EXPECT_EQ(form->Path(), "");
}

TEST_F(Form1Test, ButtonAndF4OpenTheFolderDialog) {
  // Field text that is no folder: the dialog starts nowhere, and cancelling leaves the path
  // empty while the field keeps its text.
  form->EditPath->SetText(L"not a folder");
  int modal = 0;
  testing::DialogWatch watch([&](HWND dialog) {
    if (!IsWindowEnabled(form->Handle())) ++modal;
    return testing::PressButton(dialog, IDCANCEL);
  });
  SendMessageW(form->EditPath->Button().Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
  SendMessageW(form->EditPath->Button().Handle(), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
  EXPECT_EQ(watch.Seen(), 1);
  EXPECT_EQ(form->Path(), "");
  EXPECT_EQ(form->EditPath->Text(), L"not a folder");

  SetFocus(form->EditPath->Handle());
  PostMessageW(form->EditPath->Handle(), WM_KEYDOWN, VK_F4, 0);
  Application->ProcessMessages();
  EXPECT_EQ(watch.Seen(), 2);
  EXPECT_EQ(modal, 2);
  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

TEST_F(Form1Test, ConfirmingTheDialogPutsTheFolderInTheField) {
  testing::BrowseTree folders;
  const std::string envir = folders.Mkdir("Envir");
  folders.LastReadDaysAgo(2);
  form->EditPath->SetText(AnsiToWide(envir + "\\"));
  testing::DialogWatch watch([](HWND dialog) {
    return testing::SelectedFolderName(dialog) == L"Envir" && testing::PressButton(dialog, IDOK);
  });
  PostMessageW(form->EditPath->Handle(), WM_KEYDOWN, VK_F4, 0);
  Application->ProcessMessages();
  EXPECT_EQ(watch.Seen(), 1);
  EXPECT_EQ(form->Path(), envir);
  EXPECT_EQ(form->EditPath->Text(), AnsiToWide(envir));
}

// A folder name in the ANSI code page, to see the log convert it.
std::string LocalFolderName() {
  switch (GetACP()) {
    case 936:
      return "\xCA\xFD\xBE\xDD";  // 数据
    default:                      // under Wine's C locale, file names hold ASCII only
      return "data";
  }
}

TEST_F(Form1Test, DroppedFolderGoesIntoTheFieldAndNothingRuns) {
  tree.Write("Envir/a.txt", ".\\QuestDiary\\x.txt\n");
  tree.Write("Other/b.txt", ".\\QuestDiary\\y.txt\n");
  const std::wstring envir = AnsiToWide(tree.Path("Envir"));
  const std::wstring other = AnsiToWide(tree.Path("Other"));
  const struct {
    HWND target;  // the window (a drop on the log lands there too) or the field
    std::vector<std::wstring> dropped;
    std::wstring field;
  } cases[] = {
      {form->Handle(), {envir}, envir},
      {form->EditPath->Handle(), {other + L"\\b.txt"}, other},  // a file: its folder
      {form->Handle(), {envir + L"\\a.txt", other}, envir},     // several: the first
  };
  for (const auto& c : cases) {
    form->EditPath->SetText(L"typed before");
    SendMessageW(c.target, WM_DROPFILES, reinterpret_cast<WPARAM>(testing::MakeDrop(c.dropped)), 0);
    Application->ProcessMessages();
    EXPECT_EQ(form->EditPath->Text(), c.field);
    EXPECT_EQ(form->Path(), WideToAnsi(c.field));  // as if typed
  }
  EXPECT_TRUE(GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  EXPECT_TRUE(GetWindowLongPtrW(form->EditPath->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  EXPECT_TRUE(form->mmo1->Lines().empty());
  EXPECT_EQ(tree.Read("Envir/a.txt"), ".\\QuestDiary\\x.txt\n");
  EXPECT_EQ(tree.Read("Other/b.txt"), ".\\QuestDiary\\y.txt\n");
}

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
  static HWND memo;
  static int appends, waiting;
  memo = form->mmo1->Handle();
  appends = waiting = 0;
  HHOOK hook = SetWindowsHookExW(
      WH_CALLWNDPROC,
      [](int code, WPARAM wparam, LPARAM lparam) -> LRESULT {
        auto* call = reinterpret_cast<CWPSTRUCT*>(lparam);
        if (code >= 0 && call->hwnd == memo && call->message == EM_REPLACESEL) {
          ++appends;
          if (GetCursor() == LoadCursorW(nullptr, IDC_WAIT) && Application->Busy()) ++waiting;
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
      },
      nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  Press(*form->btnQuestPath);
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(appends, 1);
  EXPECT_EQ(waiting, 1);
  EXPECT_FALSE(Application->Busy());
}

// What another thread saw of the window while a long run went on.
struct Watch {
  int probes = 0;        // WM_NULL sent with a 1 s timeout
  int unanswered = 0;    // of those, not answered in time
  int repaints = 0;      // invalidations of the log
  int unpainted = 0;     // of those, not painted within 1 s
  int mid_run_logs = 0;  // samples of the log's length between empty and its final length
  std::vector<LRESULT> lengths;
};

// File i of a tree of many, in 30 folders.
std::string ManyName(int i) {
  std::string name = "d";
  name.append(std::to_string(i % 30)).append("/f").append(std::to_string(i)).append(".txt");
  return name;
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
  HWND memo = form->mmo1->Handle();
  HWND other = form->btnHardDisk->Handle();

  std::atomic<bool> running{true};
  Watch seen;
  std::thread watcher([&] {
    bool knocked = false;
    while (running) {
      DWORD_PTR result;
      ++seen.probes;
      if (!SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
        ++seen.unanswered;
      }
      if (!running) break;
      InvalidateRect(memo, nullptr, FALSE);
      ++seen.repaints;
      bool painted = false;
      for (int i = 0; i < 100 && running && !painted; ++i) {
        painted = !GetUpdateRect(memo, nullptr, FALSE);
        if (!painted) Sleep(10);
      }
      if (!painted && running) ++seen.unpainted;
      if (SendMessageTimeoutW(memo, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 1000, &result)) {
        if (running) seen.lengths.push_back(static_cast<LRESULT>(result));
      }
      if (!knocked && running && !seen.lengths.empty() && seen.lengths.back() > 0) {
        // A click and keys as the user makes them, a click sent by another program, and a
        // close: none may start a second run or end the window, now or after the run.
        PostMessageW(other, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        PostMessageW(other, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        PostMessageW(other, WM_KEYDOWN, VK_SPACE, 0);
        PostMessageW(other, WM_KEYUP, VK_SPACE, 0xC0000001);
        SendMessageTimeoutW(other, BM_CLICK, 0, 0, SMTO_NORMAL, 1000, &result);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        knocked = true;
      }
      Sleep(50);
    }
  });
  Press(*form->btnQuestPath);
  running = false;
  watcher.join();
  Application->ProcessMessages();

  ASSERT_TRUE(IsWindow(hwnd));
  const std::vector<std::wstring> lines = form->mmo1->Lines();
  EXPECT_EQ(lines.size(), std::size_t{kFiles});
  const LRESULT final_length = GetWindowTextLengthW(memo);
  for (LRESULT length : seen.lengths) {
    if (length > 0 && length < final_length) ++seen.mid_run_logs;
  }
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
    ConversionRun(tree.root(), QuestDiaryRule, no_log, {.dry_run = true});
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
  EXPECT_EQ(capture.boxes[0].text.back(), L'.');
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

TEST_F(Form1Test, ReadOnlyFileStopsTheRunWithCannotCreate) {
  if (!scriptfix::testing::PermissionsApply()) {
    GTEST_SKIP() << "the read-only attribute does not stop this user";
  }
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
