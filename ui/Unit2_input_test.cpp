// What the main window takes in: typed, browsed, dropped and clicked paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "conversion/paths.h"
#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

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

// Explorer's 复制为路径 puts double quotes around a path, a path copied from a chat often has a
// space at an end: text that names no folder as it stands is taken as the folder it names
// without them, by both buttons. Text that names a folder is used exactly as typed, and text
// that names none either way runs nothing.
TEST_F(Form1Test, QuotesAndSpacesAroundAFolderAreLeftOut) {
  tree.Write("data/a.txt", "LoadVar A B\n");
  tree.Write(" data/b.txt", "LoadVar A B\n");  // a name that begins with a space
  const std::string data = tree.Path("data"), missing = tree.Path("missing");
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
      {"\"" + missing + "\"", ""},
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

}  // namespace
}  // namespace scriptfix::ui
