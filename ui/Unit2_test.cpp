#include "ui/Unit2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "conversion/journal.h"
#include "conversion/paths.h"
#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "testing/private_state_folder.h"
#include "testing/temp_tree.h"
#include "testing/ui/ui_test_support.h"
#include "ui/ansi.h"
#include "ui/application.h"

namespace scriptfix::ui {
namespace {

const std::wstring kChanges = L"   1\u5904\u4FEE\u6539";  // "   1处修改"

// Whether text ends in one full stop: ours, or the system's own (。), never both.
bool EndsInOneStop(const std::wstring& text) {
  auto stop = [](wchar_t c) { return c == L'.' || c == L'\u3002'; };
  return text.size() >= 2 && stop(text.back()) && !stop(text[text.size() - 2]);
}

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

// What another thread saw of the window while a long run or undo went on.
struct Watch {
  int probes = 0;        // WM_NULL sent with a 1 s timeout
  int unanswered = 0;    // of those, not answered in time
  int repaints = 0;      // invalidations of the log
  int unpainted = 0;     // of those, not painted within 1 s
  int mid_run_logs = 0;  // samples of the log's length between its first and its final length
  std::vector<LRESULT> lengths;
};

// Does act (a run or an undo) while another thread probes the window, has the log repainted and
// samples its length; once the log has grown, it knocks: a click on HardDisk and keys as the
// user makes them, a click sent by another program, and a close. None may start a run or end
// the window, during act or after it.
Watch WatchWhile(TForm1& form, const std::function<void()>& act) {
  HWND hwnd = form.Handle();
  HWND memo = form.mmo1->Handle();
  HWND other = form.btnHardDisk->Handle();
  const LRESULT first_length = GetWindowTextLengthW(memo);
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
      if (!knocked && running && !seen.lengths.empty() && seen.lengths.back() > first_length) {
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
  act();
  running = false;
  watcher.join();
  Application->ProcessMessages();
  const LRESULT final_length = GetWindowTextLengthW(memo);
  for (LRESULT length : seen.lengths) {
    if (length > first_length && length < final_length) ++seen.mid_run_logs;
  }
  return seen;
}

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

// Explorer's 复制为路径 puts double quotes around a path, a path copied from a chat often has a
// space at an end: text that names no folder as it stands is taken as the folder it names
// without them, by both buttons. Text that names a folder is used exactly as typed, and text
// that names none either way runs nothing.
TEST_F(Form1Test, QuotesAndSpacesAroundAFolderAreLeftOut) {
  tree.Write("data/a.txt", "LoadVar A B\n");
  tree.Write(" data/b.txt", "LoadVar A B\n");  // a name that begins with a space
  const std::string data = tree.Path("data");
  const struct {
    std::string text;
    std::string runs_on;  // "" for none
  } cases[] = {
      {"\"" + data + "\"", data},
      {" " + data, data},
      {data + " ", data},
      {" \"" + data + "\"  ", data},
      {"\"" + data + "\\\"", data + "\\"},
      {"\"" + data + "\" x", ""},  // not around it
      {"\"" + tree.Path("missing") + "\"", ""},
      {"\"\"", ""},
      {" ", ""},
  };
  for (scriptfix::ui::TButton* button : {form->btnHardDisk.get(), form->btnQuestPath.get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("[" + c.text + "]");
      tree.Write("data/a.txt", "LoadVar A B\n.\\QuestDiary\\x.txt\n");
      SendMessageW(form->mmo1->Handle(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
      form->EditPath->SetText(AnsiToWide(c.text));
      Press(*button);
      EXPECT_EQ(form->Path(), c.text) << "the field's text itself stays as it is";
      if (c.runs_on.empty()) {
        EXPECT_TRUE(form->mmo1->Lines().empty());
        EXPECT_EQ(tree.Read("data/a.txt"), "LoadVar A B\n.\\QuestDiary\\x.txt\n");
      } else {
        const std::wstring line =
            AnsiToWide(IncludeTrailingPathDelimiter(c.runs_on)) + L"a.txt" + kChanges;
        EXPECT_EQ(form->mmo1->Lines(), std::vector<std::wstring>{line});
        EXPECT_NE(tree.Read("data/a.txt"), "LoadVar A B\n.\\QuestDiary\\x.txt\n");
      }
      EXPECT_EQ(tree.Read(" data/b.txt"), "LoadVar A B\n");
    }
  }

  // " data" names a folder as typed, relative to the current folder: that one runs, not "data".
  char cwd[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
  tree.Write("data/a.txt", "LoadVar A B\n");
  form->EditPath->SetText(L" data");
  Press(*form->btnHardDisk);
  SetCurrentDirectoryA(cwd);
  EXPECT_EQ(tree.Read(" data/b.txt"), "LoadVar A B HardDisk\r\n");
  EXPECT_EQ(tree.Read("data/a.txt"), "LoadVar A B\n");
}

// The folder browser starts at the folder the field names in any way a button takes it: in
// quotes, with forward slashes, under a Chinese name.
TEST_F(Form1Test, F4OpensTheBrowserAtAFolderInQuotesOrWithForwardSlashes) {
  testing::BrowseTree folders;
  const std::string top = GetACP() == 936 ? "\xD0\xA1\xB7\xFE" : "small";  // 小服
  const std::string npc = folders.Mkdir(top + "\\Envir\\Npc_def");
  folders.LastReadDaysAgo(2);
  std::string slashed = npc;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (const std::string& text : {"\"" + npc + "\"", slashed, " " + slashed + " "}) {
    SCOPED_TRACE(text);
    form->EditPath->SetText(AnsiToWide(text));
    testing::DialogWatch watch([](HWND dialog) {
      return testing::SelectedFolderName(dialog) == L"Npc_def" &&
             testing::PressButton(dialog, IDCANCEL);
    });
    SetFocus(form->EditPath->Handle());
    PostMessageW(form->EditPath->Handle(), WM_KEYDOWN, VK_F4, 0);
    Application->ProcessMessages();
    EXPECT_EQ(watch.Seen(), 1);
    EXPECT_EQ(form->EditPath->Text(), AnsiToWide(text)) << "cancelled: the field as it was";
  }
}

// The system's clicks as the mouse makes them, the second of each pair apart from the first by
// a gap of the message times, which is what Windows tells a double-click by.
class DoubleClickTest : public Form1Test {
 protected:
  static void Click(HWND button, DWORD time) {
    RECT r;
    GetWindowRect(button, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    INPUT click[2] = {};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    click[0].mi.time = click[1].mi.time = time;
    ASSERT_EQ(SendInput(2, click, sizeof(INPUT)), 2u);
  }
  // Handles messages until the clicks sent have been taken from the queue.
  static void Settle() {
    for (int i = 0; i < 500 && GetQueueStatus(QS_MOUSEBUTTON); ++i) {
      Application->ProcessMessages();
      Sleep(10);
    }
    Application->ProcessMessages();
  }
  // Counts the double-clicks this thread's windows are given.
  static LRESULT CALLBACK CountDoubleClicks(int code, WPARAM wparam, LPARAM lparam) {
    if (code >= 0 && wparam == PM_REMOVE &&
        reinterpret_cast<const MSG*>(lparam)->message == WM_LBUTTONDBLCLK) {
      ++double_clicks;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  static inline int double_clicks = 0;
};

TEST_F(DoubleClickTest, ADoubleClickOnAButtonRunsOnceAndAPressAfterItRunsAgain) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  HWND button = form->btnHardDisk->Handle();
  const DWORD double_click = GetDoubleClickTime();
  const struct {
    DWORD gap;    // ms between the two clicks
    bool queued;  // the second click already waiting while the first one's run goes on
    int runs;
  } cases[] = {
      {120, false, 1},
      {300, false, 1},
      {450, false, 1},
      {120, true, 1},
      {double_click + 2000, true, 1},  // input made during a run never acts
      {double_click + 100, false, 2},  // a second press, past the double-click time
  };
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, CountDoubleClicks, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  // Each pair well after the one before, so no click pairs with an earlier one.
  DWORD time = GetTickCount() - 600000;
  std::string expected = "LoadVar A B";
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap) + (c.queued ? " ms, queued" : " ms"));
    double_clicks = 0;
    time += 60000;
    Click(button, time);
    if (!c.queued) Settle();
    Click(button, time + c.gap);
    Settle();
    for (int i = 0; i < c.runs; ++i) expected += " HardDisk";
    lines += c.runs;
    EXPECT_EQ(tree.Read("a.txt"), expected + "\r\n");
    EXPECT_EQ(form->mmo1->Lines().size(), lines);
    if (!c.queued && c.gap < double_click) {
      EXPECT_EQ(double_clicks, 1) << "no double-click made";
    }
  }
  UnhookWindowsHookEx(hook);
  EXPECT_FALSE(Application->Busy());
}

// The log's shortcut menu, and the window's system menu, as a user finds them.
const std::vector<testing::MenuItemShown> kLogMenu = {
    // "复制"
    {L"\u590D\u5236", false, false},
    // "全选"
    {L"\u5168\u9009", false, false},
    {L"", true, false},
    // "撤销上次运行"
    {L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C", false, false},
};
constexpr int kCopyItem = 0, kSelectAllItem = 1, kUndoItem = 3;

// The undo's texts, in full.
// "路径框是空的，没有可撤销的运行。"
const std::wstring kEmptyField =
    L"\u8DEF\u5F84\u6846\u662F\u7A7A\u7684\uFF0C\u6CA1\u6709\u53EF\u64A4\u9500\u7684\u8FD0\u884C"
    L"\u3002";
// "”没有可撤销的运行。" (after the folder, in “”)
const std::wstring kNothingToUndo = L"\u201D\u6CA1\u6709\u53EF\u64A4\u9500\u7684\u8FD0\u884C\u3002";
// "撤销上次运行，把它改写的文件恢复为运行前的内容？"
const std::wstring kAsk =
    L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C\uFF0C\u628A\u5B83\u6539\u5199\u7684\u6587\u4EF6\u6062"
    L"\u590D\u4E3A\u8FD0\u884C\u524D\u7684\u5185\u5BB9\uFF1F";
// "以下文件保持原样，没有恢复："
const std::wstring kLeftHead =
    L"\u4EE5\u4E0B\u6587\u4EF6\u4FDD\u6301\u539F\u6837\uFF0C\u6CA1\u6709\u6062\u590D\uFF1A";
// "排除原因后再次撤销，可以恢复无法读取或写入的文件。"
const std::wstring kRetry =
    L"\u6392\u9664\u539F\u56E0\u540E\u518D\u6B21\u64A4\u9500\uFF0C\u53EF\u4EE5\u6062\u590D\u65E0"
    L"\u6CD5\u8BFB\u53D6\u6216\u5199\u5165\u7684\u6587\u4EF6\u3002";
// "这次运行改写的文件都已是运行前的内容，没有要恢复的。"
const std::wstring kNothingRestored =
    L"\u8FD9\u6B21\u8FD0\u884C\u6539\u5199\u7684\u6587\u4EF6\u90FD\u5DF2\u662F\u8FD0\u884C\u524D"
    L"\u7684\u5185\u5BB9\uFF0C\u6CA1\u6709\u8981\u6062\u590D\u7684\u3002";

// Right-clicks the log (or, from the keyboard, presses the menu key in it) and picks the item
// chosen gives; gives the menu as it showed.
std::vector<testing::MenuItemShown> ChooseFromLogMenu(TForm1& form, int chosen,
                                                      bool keyboard = false) {
  std::vector<testing::MenuItemShown> shown;
  testing::MenuWatch watch([&](const std::vector<testing::MenuItemShown>& items) {
    shown = items;
    return chosen;
  });
  RECT r;
  GetWindowRect(form.mmo1->Handle(), &r);
  const LPARAM at = keyboard ? -1 : MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(form.mmo1->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(form.mmo1->Handle()),
               at);
  Application->ProcessMessages();
  EXPECT_EQ(watch.Seen(), 1) << "no menu showed";
  return shown;
}

TEST_F(Form1Test, LogMenuCopiesSelectsAllAndUndoesInPlaceOfTheEditMenu) {
  const std::vector<std::wstring> lines = {L"C:\\a\\x.txt" + kChanges, L"C:\\a\\y.txt" + kChanges};
  form->mmo1->AddLines(lines);
  SetFocus(form->EditPath->Handle());

  // Nothing selected: no copy. Select all takes the whole log and puts the focus in it.
  std::vector<testing::MenuItemShown> menu = kLogMenu;
  menu[kCopyItem].grayed = true;
  EXPECT_EQ(ChooseFromLogMenu(*form, kSelectAllItem), menu);
  DWORD start = 1, end = 0;
  SendMessageW(form->mmo1->Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, static_cast<DWORD>(GetWindowTextLengthW(form->mmo1->Handle())));
  EXPECT_EQ(GetFocus(), form->mmo1->Handle());

  // With the selection, copy; from the keyboard too.
  ASSERT_TRUE(OpenClipboard(form->Handle()));
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(ChooseFromLogMenu(*form, kCopyItem, true), kLogMenu);
  EXPECT_EQ(testing::ClipboardText(), lines[0] + L"\r\n" + lines[1]);

  // Undo with an empty field: a box says there is nothing, and nothing else happens.
  testing::MessageBoxCapture boxes;
  ChooseFromLogMenu(*form, kUndoItem);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, kEmptyField);
  EXPECT_EQ(boxes.boxes[0].caption, L"ui_test");
  EXPECT_EQ(boxes.boxes[0].owner, form->Handle());
  EXPECT_EQ(boxes.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(form->mmo1->Lines(), lines);
}

// Menus and message boxes draw in the system's fonts, not the form's: the undo's texts must show
// there as glyphs too.
TEST_F(Form1Test, MenuAndBoxFontsDrawTheUndoTextsAsGlyphs) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  for (const LOGFONTW* face : {&metrics.lfMenuFont, &metrics.lfMessageFont}) {
    SCOPED_TRACE(WideToAnsi(face->lfFaceName));
    HFONT font = CreateFontIndirectW(face);
    const testing::TInk box = testing::TextInk(font, std::wstring(1, L'\0'), true);
    ASSERT_FALSE(box.empty());
    // 撤销已恢复
    for (wchar_t c : std::wstring(L"\u64A4\u9500\u5DF2\u6062\u590D")) {
      const testing::TInk glyph = testing::TextInk(font, std::wstring(1, c));
      EXPECT_FALSE(glyph.empty());
      EXPECT_NE(glyph, box) << "U+" << std::hex << static_cast<int>(c);
    }
    DeleteObject(font);
  }
}

// The lines of a box's text.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(L'\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) return lines;
    start = end + 1;
  }
}

// The undo's tests keep their journal to themselves.
class UndoTest : public Form1Test {
 protected:
  // Chooses 撤销上次运行 in the window's system menu.
  void SystemMenuUndo() {
    HMENU menu = GetSystemMenu(form->Handle(), FALSE);
    const int last = GetMenuItemCount(menu) - 1;
    // "撤销上次运行"
    ASSERT_EQ(testing::MenuItemText(menu, last), L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C");
    ASSERT_TRUE(GetMenuState(menu, last - 1, MF_BYPOSITION) & MF_SEPARATOR);
    SendMessageW(form->Handle(), WM_SYSCOMMAND, GetMenuItemID(menu, last), 0);
    Application->ProcessMessages();
  }

  // A file of the tree as the undo names it: under the folder as the journal keeps it.
  std::wstring Named(const std::string& rel) {
    std::string path = JournalRoot(tree.root()) + "\\" + rel;
    std::replace(path.begin(), path.end(), '/', '\\');
    return AnsiToWide(path);
  }
  // "   已恢复"
  std::wstring Restored(const std::string& rel) { return Named(rel) + L"   \u5DF2\u6062\u590D"; }

  // rels in the order the log first names them: a run's order, when the log shows one run.
  std::vector<std::string> InRunOrder(std::vector<std::string> rels) {
    const std::vector<std::wstring> log = form->mmo1->Lines();
    auto at = [&](const std::string& rel) {
      for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].starts_with(AnsiToWide(tree.Path(rel)) + L"   ")) return i;
      }
      ADD_FAILURE() << rel << " is not in the log";
      return std::size_t{0};
    };
    std::sort(rels.begin(), rels.end(), [&](auto& a, auto& b) { return at(a) < at(b); });
    return rels;
  }

  scriptfix::testing::PrivateStateFolder state;
};

TEST_F(UndoTest, EachButtonsRunGoesBackOnceTheBoxNamingItIsAnswered) {
  const std::string sub = LocalFolderName();
  const std::string a = sub + "/a.txt", b = "b.ini", c = "c.txt";
  const std::string a_bytes = "#CALL [.\\QuestDiary\\npc.txt]\r\nLoadVar Human A B\n";
  const std::string b_bytes = "ADDNAMELIST .\\QuestDiary\\list.txt\nSaveVar x\r\n";
  const std::string c_bytes = "nothing to change\n";
  const struct {
    scriptfix::ui::TButton* button;
    std::wstring caption;
  } cases[] = {
      // "替换QuestDiary路径"
      {form->btnQuestPath.get(), L"\u66FF\u6362QuestDiary\u8DEF\u5F84"},
      {form->btnHardDisk.get(), L"HardDisk"},
  };
  form->EditPath->SetText(AnsiToWide(tree.root()));
  for (const auto& k : cases) {
    SCOPED_TRACE(WideToAnsi(k.caption));
    tree.Write(a, a_bytes);
    tree.Write(b, b_bytes);
    tree.Write(c, c_bytes);
    SendMessageW(form->mmo1->Handle(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    Press(*k.button);
    const std::vector<std::wstring> run_log = form->mmo1->Lines();
    ASSERT_EQ(run_log.size(), 2u);
    const std::string a_run = tree.Read(a), b_run = tree.Read(b);
    ASSERT_NE(a_run, a_bytes);
    const std::optional<JournalRun> run = LastRunToUndo(tree.root());
    ASSERT_TRUE(run);

    // The box names the folder, the button, when it ran and how many files go back; No leaves
    // everything as the run left it.
    testing::MessageBoxCapture boxes(IDNO);
    SystemMenuUndo();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // kAsk, then 文件夹：, 按钮：, 运行时间： and 将恢复的文件：2 个, a line each.
    const std::vector<std::wstring> question = {
        kAsk,
        L"",
        L"\u6587\u4EF6\u5939\uFF1A" + AnsiToWide(JournalRoot(tree.root())),
        L"\u6309\u94AE\uFF1A" + k.caption,
        L"\u8FD0\u884C\u65F6\u95F4\uFF1A" + AnsiToWide(LocalTimeText(run->time)),
        L"\u5C06\u6062\u590D\u7684\u6587\u4EF6\uFF1A2 \u4E2A",
    };
    EXPECT_EQ(Lines(boxes.boxes[0].text), question);
    EXPECT_EQ(boxes.boxes[0].caption, L"ui_test");
    EXPECT_EQ(boxes.boxes[0].owner, form->Handle());
    EXPECT_EQ(boxes.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(tree.Read(a), a_run);
    EXPECT_EQ(tree.Read(b), b_run);
    EXPECT_EQ(form->mmo1->Lines(), run_log);

    // Yes: the original bytes again, and a line for each file, last rewritten first.
    boxes.answer = IDYES;
    SystemMenuUndo();
    EXPECT_EQ(boxes.boxes.size(), 2u) << "a box more than the question";
    EXPECT_EQ(tree.Read(a), a_bytes);
    EXPECT_EQ(tree.Read(b), b_bytes);
    EXPECT_EQ(tree.Read(c), c_bytes);
    std::vector<std::wstring> log = run_log;
    const std::vector<std::string> order = InRunOrder({a, b});
    for (auto it = order.rbegin(); it != order.rend(); ++it) log.push_back(Restored(*it));
    EXPECT_EQ(form->mmo1->Lines(), log);

    // Undone: there is nothing more to undo over the folder.
    boxes.answer = IDYES;
    SystemMenuUndo();
    ASSERT_EQ(boxes.boxes.size(), 3u);
    // "“"
    EXPECT_EQ(boxes.boxes[2].text, L"\u201C" + AnsiToWide(tree.root()) + kNothingToUndo);
    EXPECT_EQ(boxes.boxes[2].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(form->mmo1->Lines(), log);
    EXPECT_EQ(tree.Read(a), a_bytes);
  }
}

TEST_F(UndoTest, NothingToUndoSaysSoAndTouchesNothing) {
  tree.Write("ran/a.txt", "LoadVar Human A B\n");
  tree.Write("unchanged/a.txt", "nothing\n");
  tree.Write("never/a.txt", "LoadVar Human A B\n");
  for (const char* folder : {"ran", "unchanged"}) {
    form->EditPath->SetText(AnsiToWide(tree.Path(folder)));
    Press(*form->btnHardDisk);
  }
  // Runs over another folder, one that changed nothing, none at all: nothing to undo there.
  const std::vector<std::wstring> log = form->mmo1->Lines();
  for (const char* folder : {"unchanged", "never", "ran/"}) {
    SCOPED_TRACE(folder);
    const std::string path = tree.Path(folder);
    const bool has_run = std::string(folder) == "ran/";
    form->EditPath->SetText(AnsiToWide(path));
    testing::MessageBoxCapture boxes(IDNO);
    SystemMenuUndo();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    if (has_run) {
      // The same folder however it is written: the run is found.
      EXPECT_EQ(boxes.boxes[0].type & MB_TYPEMASK, UINT(MB_YESNO));
    } else {
      // "“"
      EXPECT_EQ(boxes.boxes[0].text, L"\u201C" + AnsiToWide(path) + kNothingToUndo);
      EXPECT_EQ(boxes.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK),
                UINT(MB_OK | MB_ICONINFORMATION));
    }
  }
  EXPECT_EQ(form->mmo1->Lines(), log);
  EXPECT_EQ(tree.Read("ran/a.txt"), "LoadVar Human A B HardDisk\r\n");
  EXPECT_EQ(tree.Read("never/a.txt"), "LoadVar Human A B\n");
}

TEST_F(UndoTest, FilesLeftAreNamedInABoxWithWhy) {
  const std::vector<std::string> rels = {"changed.txt", "gone.txt", "locked.txt", "restored.txt"};
  for (const std::string& rel : rels) tree.Write(rel, "LoadVar Human A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  const std::vector<std::string> order = InRunOrder(rels);
  tree.Write("changed.txt", "changed by hand\r\n");
  tree.Remove("gone.txt");
  // The read-only attribute stops every user, root included.
  ASSERT_TRUE(tree.SetReadOnly("locked.txt", true));
  std::vector<std::wstring> log = form->mmo1->Lines();

  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  tree.SetReadOnly("locked.txt", false);
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[1].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONWARNING));
  // One line a file left, in the undo's order, with why; a file that could not be written says
  // what the system said, and that an undo again can do it.
  std::vector<std::wstring> expected = {kLeftHead, L""};
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // "   已被修改"
    if (*it == "changed.txt") expected.push_back(Named(*it) + L"   \u5DF2\u88AB\u4FEE\u6539");
    // "   已不存在"
    if (*it == "gone.txt") expected.push_back(Named(*it) + L"   \u5DF2\u4E0D\u5B58\u5728");
    // "   无法写入："
    if (*it == "locked.txt") expected.push_back(Named(*it) + L"   \u65E0\u6CD5\u5199\u5165\uFF1A");
    if (*it == "restored.txt") log.push_back(Restored(*it));
  }
  expected.push_back(L"");
  expected.push_back(kRetry);
  const std::vector<std::wstring> shown = Lines(boxes.boxes[1].text);
  ASSERT_EQ(shown.size(), expected.size()) << WideToAnsi(boxes.boxes[1].text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // "   无法写入：" and the system's reason alone: the file named once, no English message
    // of ours inside the sentence, one stop.
    if (expected[i].ends_with(L"   \u65E0\u6CD5\u5199\u5165\uFF1A")) {
      EXPECT_TRUE(shown[i].starts_with(expected[i])) << WideToAnsi(shown[i]);
      const std::wstring reason = shown[i].substr(std::min(expected[i].size(), shown[i].size()));
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(reason.find(L"Cannot"), std::wstring::npos) << WideToAnsi(shown[i]);
      EXPECT_EQ(reason.find(L"locked.txt"), std::wstring::npos) << WideToAnsi(shown[i]);
      EXPECT_TRUE(EndsInOneStop(reason)) << WideToAnsi(shown[i]);
    } else {
      EXPECT_EQ(shown[i], expected[i]);
    }
  }
  EXPECT_EQ(form->mmo1->Lines(), log);
  EXPECT_EQ(tree.Read("changed.txt"), "changed by hand\r\n");
  EXPECT_EQ(tree.Read("restored.txt"), "LoadVar Human A B\n");

  // Writable again, the file goes back at the next undo; the others stay as they were left.
  EXPECT_EQ(tree.Read("locked.txt"), "LoadVar Human A B HardDisk\r\n");
  SystemMenuUndo();
  EXPECT_EQ(tree.Read("locked.txt"), "LoadVar Human A B\n");
  log.push_back(Restored("locked.txt"));
  EXPECT_EQ(form->mmo1->Lines(), log);
  ASSERT_EQ(boxes.boxes.size(), 4u);
  EXPECT_EQ(Lines(boxes.boxes[3].text).size(), 4u) << WideToAnsi(boxes.boxes[3].text);
}

// As the buttons take it, the undo takes the folder in quotes as the folder.
TEST_F(UndoTest, AFolderInQuotesIsUndoneAsTheFolder) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(L"\"" + AnsiToWide(tree.root()) + L"\" ");
  Press(*form->btnHardDisk);
  ASSERT_EQ(tree.Read("a.txt"), "LoadVar A B HardDisk\r\n");
  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  // "文件夹：" and the folder, no quote.
  const std::wstring folder = L"\u6587\u4EF6\u5939\uFF1A" + AnsiToWide(JournalRoot(tree.root()));
  EXPECT_NE(boxes.boxes[0].text.find(folder + L"\n"), std::wstring::npos)
      << WideToAnsi(boxes.boxes[0].text);
  EXPECT_EQ(tree.Read("a.txt"), "LoadVar A B\n");
  EXPECT_EQ(form->mmo1->Lines().back(), Restored("a.txt"));
}

TEST_F(UndoTest, ABoxNamesTwentyFilesLeftAndCountsTheRest) {
  auto name = [](int i) { return std::string("f").append(std::to_string(i)).append(".txt"); };
  for (int i = 0; i < 23; ++i) tree.Write(name(i), "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  for (int i = 0; i < 23; ++i) tree.Write(name(i), "by hand\n");
  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  const std::wstring& text = boxes.boxes[1].text;
  EXPECT_EQ(std::count(text.begin(), text.end(), L'\n'), 22) << WideToAnsi(text);
  // "\n……另有 3 个文件"
  const std::wstring more = L"\n\u2026\u2026\u53E6\u6709 3 \u4E2A\u6587\u4EF6";
  EXPECT_EQ(text.substr(text.size() - more.size()), more);
}

TEST_F(UndoTest, AllFilesAlreadyBackSaysNothingWasRestored) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  tree.Write("a.txt", "LoadVar A B\n");  // put back by hand
  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[1].text, kNothingRestored);
  EXPECT_EQ(form->mmo1->Lines().size(), 1u);
}

TEST_F(UndoTest, DamagedJournalShowsInTheErrorBox) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  const std::vector<JournalRun> runs = KeptRuns();
  ASSERT_EQ(runs.size(), 1u);
  // A byte of the pack's header changed.
  HANDLE pack = CreateFileA(runs[0].pack.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pack, INVALID_HANDLE_VALUE);
  char byte = 0;
  DWORD n = 0;
  SetFilePointer(pack, 10, nullptr, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(pack, &byte, 1, &n, nullptr) && n == 1);
  byte ^= 0x01;
  SetFilePointer(pack, 10, nullptr, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(pack, &byte, 1, &n, nullptr) && n == 1);
  CloseHandle(pack);

  testing::ErrorCapture errors;
  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  ASSERT_EQ(errors.boxes.size(), 1u);
  const std::wstring prefix = L"Damaged undo journal \"" + AnsiToWide(runs[0].pack) + L"\"";
  EXPECT_EQ(errors.boxes[0].text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(errors.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONERROR));
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(tree.Read("a.txt"), "LoadVar A B HardDisk\r\n");
  EXPECT_FALSE(Application->Busy());
}

// A folder moved away since the run (or on a drive removed) is refused in the error box, before
// any question; the run stays, and is undone once the folder is back.
TEST_F(UndoTest, FolderNotThereShowsInTheErrorBoxAndUsesUpNoRun) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  const std::string moved = tree.root() + ".moved";
  ASSERT_TRUE(MoveFileA(tree.root().c_str(), moved.c_str()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::ErrorCapture errors;
    testing::MessageBoxCapture boxes(IDYES);
    SystemMenuUndo();
    ASSERT_EQ(errors.boxes.size(), 1u);
    EXPECT_EQ(errors.boxes[0].text, L"Cannot open folder \"" + AnsiToWide(tree.root()) +
                                        L"\". It is not an existing folder.");
    EXPECT_TRUE(boxes.boxes.empty());
  }
  ASSERT_TRUE(MoveFileA(moved.c_str(), tree.root().c_str()));
  EXPECT_EQ(tree.Read("a.txt"), "LoadVar A B HardDisk\r\n");
  testing::MessageBoxCapture boxes(IDYES);
  SystemMenuUndo();
  EXPECT_EQ(tree.Read("a.txt"), "LoadVar A B\n");
}

TEST_F(UndoTest, CtrlZUndoesEverywhereButInThePathField) {
  tree.Write("a.txt", "LoadVar A B\n");
  const std::wstring root = AnsiToWide(tree.root());
  form->EditPath->SetText(root);
  Press(*form->btnHardDisk);
  testing::MessageBoxCapture boxes(IDNO);
  // In the field it takes back the typing, and nothing else.
  SetFocus(form->EditPath->Handle());
  SendMessageW(form->EditPath->Handle(), EM_SETSEL, root.size(), root.size());
  testing::PressKeys({'X'});
  ASSERT_EQ(form->EditPath->Text(), root + L"x");
  testing::PressKeys({VK_CONTROL, 'Z'});
  EXPECT_EQ(form->EditPath->Text(), root);
  EXPECT_EQ(form->Path(), WideToAnsi(root));
  EXPECT_TRUE(boxes.boxes.empty());
  // On a button or in the log, Ctrl+Z asks to undo; with Shift or Alt too it does not.
  for (HWND target : {form->btnQuestPath->Handle(), form->mmo1->Handle()}) {
    SetFocus(target);
    testing::PressKeys({VK_CONTROL, VK_SHIFT, 'Z'});
    testing::PressKeys({VK_CONTROL, VK_MENU, 'Z'});
    EXPECT_TRUE(boxes.boxes.empty());
    testing::PressKeys({VK_CONTROL, 'Z'});
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].type & MB_TYPEMASK, UINT(MB_YESNO));
    boxes.boxes.clear();
  }
  boxes.answer = IDYES;
  testing::PressKeys({VK_CONTROL, 'Z'});
  EXPECT_EQ(tree.Read("a.txt"), "LoadVar A B\n");
  EXPECT_EQ(form->mmo1->Lines().back(), Restored("a.txt"));
}

TEST_F(UndoTest, WaitCursorWhileTheUndoLogs) {
  tree.Write("a.txt", ".\\QuestDiary\\x.txt\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnQuestPath);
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
  bool busy_while_asked = true;
  Application->OnMessageBox = [&](HWND, const std::wstring&, const std::wstring&, UINT) {
    busy_while_asked = Application->Busy();
    return IDYES;
  };
  SystemMenuUndo();
  Application->OnMessageBox = nullptr;
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(appends, 1);
  EXPECT_EQ(waiting, 1);
  EXPECT_FALSE(busy_while_asked) << "the question is a box like any, with the arrow";
  EXPECT_FALSE(Application->Busy());
  EXPECT_EQ(tree.Read("a.txt"), ".\\QuestDiary\\x.txt\n");
}

TEST_F(UndoTest, LongUndoKeepsTheWindowAnsweringAndLetsNothingIn) {
  // Enough files that the undo takes seconds under Wine.
  const int kFiles = 1000;
  const std::string original = "LoadVar Human A B\n";
  for (int i = 0; i < kFiles; ++i) tree.Write(ManyName(i), original);
  struct NoLog : RunLog {
    void FileChanged(const std::string&, std::int64_t) override {}
  } no_log;
  ConversionRun(tree.root(), HardDiskRule, no_log);
  ASSERT_EQ(tree.Read(ManyName(0)), "LoadVar Human A B HardDisk\r\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  HWND hwnd = form->Handle();
  testing::MessageBoxCapture boxes(IDYES);
  const Watch seen = WatchWhile(*form, [&] { SystemMenuUndo(); });

  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(form->mmo1->Lines().size(), std::size_t{kFiles});
  EXPECT_GE(seen.probes, 5);
  EXPECT_EQ(seen.unanswered, 0);
  EXPECT_GE(seen.repaints, 3);
  EXPECT_EQ(seen.unpainted, 0);
  EXPECT_GE(seen.mid_run_logs, 2);
  // Back, and not run again by the click let through.
  for (int i : {0, 499, 999}) EXPECT_EQ(tree.Read(ManyName(i)), original) << i;
  EXPECT_FALSE(Application->Busy());
}

}  // namespace
}  // namespace scriptfix::ui
