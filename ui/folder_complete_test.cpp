#include "ui/folder_complete.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/ui/ui_test_support.h"
#include "ui/ansi.h"
#include "ui/application.h"
#include "ui/button_edit.h"

namespace scriptfix::ui {
namespace {

TEST(Subfolders, FoldersOnlyEachAfterTheTypedFolder) {
  testing::BrowseTree folders;
  folders.Mkdir("Envir\\QuestDiary");
  folders.Mkdir("Envir\\Market_Def");
  const std::string file = folders.root() + "\\Envir\\a.txt";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const std::wstring envir = AnsiToWide(folders.root()) + L"\\Envir";

  std::vector<std::wstring> found = Subfolders(envir + L"\\");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::wstring>{envir + L"\\Market_Def", envir + L"\\QuestDiary"}));
  // Forward slashes are delimiters too; a text with no delimiter at its end names no folder
  // to list, and a folder that is not there has nothing.
  EXPECT_EQ(Subfolders(envir + L"/").size(), 2u);
  EXPECT_TRUE(Subfolders(envir).empty());
  EXPECT_TRUE(Subfolders(envir + L"\\none\\").empty());
  DeleteFileA(file.c_str());
}

TEST(Completions, LongerPathsThatBeginWithTheTextLetterCaseAside) {
  using List = std::vector<std::wstring>;
  const List folders{L"C:\\d\\tree_old", L"C:\\d\\Trunk", L"C:\\d\\tree", L"C:\\d\\other"};
  const struct {
    std::wstring text;
    List offered;
  } cases[] = {
      {L"C:\\d\\tr", {L"C:\\d\\tree", L"C:\\d\\tree_old", L"C:\\d\\Trunk"}},  // sorted
      {L"C:\\d\\TR", {L"C:\\d\\tree", L"C:\\d\\tree_old", L"C:\\d\\Trunk"}},
      // A whole folder's path is not offered again, in any letter case; only longer names.
      {L"C:\\d\\tree", {L"C:\\d\\tree_old"}},
      {L"C:\\d\\TREE", {L"C:\\d\\tree_old"}},
      {L"C:\\d\\other", {}},
      {L"C:\\d\\x", {}},
      {L"C:\\d\\", {L"C:\\d\\other", L"C:\\d\\tree", L"C:\\d\\tree_old", L"C:\\d\\Trunk"}},
      {L"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Completions(c.text, folders), c.offered) << c.text.c_str();
}

TEST(FolderCompletions, TheSubfoldersOfTheTypedFolderThatCompleteTheText) {
  // A folder with one file and one subfolder, alone in its parent.
  testing::BrowseTree folders;
  folders.Mkdir("tree\\sub");
  const std::wstring root = AnsiToWide(folders.root());
  const std::wstring tree = root + L"\\tree";
  const std::string file = folders.root() + "\\tree\\a.txt";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const struct {
    std::wstring text;
    std::vector<std::wstring> offered;
  } cases[] = {
      {tree, {}},  // the full path of the folder: nothing completes it
      {root + L"\\tr", {tree}},
      {root + L"/tr", {root + L"/tree"}},
      {tree + L"\\", {tree + L"\\sub"}},
      {tree + L"\\a", {}},  // files are not offered
      {tree + L"\\sub\\", {}},
      {L"tree", {}},  // no folder named
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderCompletions(c.text), c.offered) << c.text.c_str();
  }
  DeleteFileA(file.c_str());
}

class TTestForm : public TForm {
 public:
  TTestForm() : TForm(L"TTestForm", L"Test", 400, 120) {}
};

// A field with two buttons right below it, as in the main window.
class FolderCompleteTest : public ::testing::Test {
 protected:
  FolderCompleteTest()
      : edit(form, TRect96{8, 8, 380, 21}),
        left(form, TRect96{8, 35, 185, 25}, L"Left"),
        right(form, TRect96{203, 35, 185, 25}, L"Right"),
        complete(edit.Handle(), {left.Handle(), right.Handle()}) {
    folders.Mkdir("Envir\\QuestDiary");
    folders.Mkdir("Envir\\Market_Def");
    folders.Mkdir("Envir\\Market_Old");
    envir = AnsiToWide(folders.root()) + L"\\Envir\\";
    edit.OnChange = [this] { changes.push_back(edit.Text()); };
    form.Show();
    SetFocus(edit.Handle());
    Application->ProcessMessages();
  }

  void Type(const std::wstring& text) {
    for (wchar_t c : text) SendMessageW(edit.Handle(), WM_CHAR, c, 1);
    Application->ProcessMessages();
  }
  // A key as the user presses it: through the message loop, where the form handles dialog keys.
  void Press(WPARAM key) {
    PostMessageW(edit.Handle(), WM_KEYDOWN, key, 1);
    Application->ProcessMessages();
  }
  std::vector<std::wstring> Offered() {
    std::vector<std::wstring> items;
    if (!complete.Shown()) return items;
    HWND list = complete.List();
    for (int i = 0, n = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0)); i < n; ++i) {
      std::wstring item(SendMessageW(list, LB_GETTEXTLEN, i, 0) + 1, L'\0');
      item.resize(SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item.data())));
      items.push_back(item);
    }
    return items;
  }
  void ExpectBelowTheFieldClearOfTheButtons() {
    RECT list, field, overlap;
    GetWindowRect(complete.Handle(), &list);
    GetWindowRect(edit.Handle(), &field);
    EXPECT_GE(list.top, field.bottom);
    EXPECT_EQ(list.left, field.left);
    EXPECT_EQ(list.right, field.right);
    for (HWND button : {left.Handle(), right.Handle()}) {
      RECT r;
      GetWindowRect(button, &r);
      EXPECT_FALSE(IntersectRect(&overlap, &list, &r));
    }
  }
  // Clicks a list entry as the mouse does, on its middle.
  void ClickEntry(int index) {
    RECT r;
    SendMessageW(complete.List(), LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&r));
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(complete.List(), WM_MOUSEACTIVATE, 0, 0);
    SendMessageW(complete.List(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(complete.List(), WM_LBUTTONUP, 0, at);
    Application->ProcessMessages();
  }
  void Retype(const std::wstring& text) {
    SendMessageW(edit.Handle(), EM_SETSEL, 0, -1);
    Type(text);
  }

  testing::BrowseTree folders;
  std::wstring envir;
  TTestForm form;
  TButtonEdit edit;
  TButton left;
  TButton right;
  TFolderComplete complete;
  std::vector<std::wstring> changes;
};

TEST_F(FolderCompleteTest, TypingOffersTheFoldersThatCompleteTheTextAndTypesNothing) {
  EXPECT_FALSE(complete.Shown());
  // Key by key: the folder and its delimiter offer all three, the first letter of two offers
  // those, a letter that completes nothing closes the list. What is typed stays as typed.
  const struct {
    std::wstring more;
    std::vector<std::wstring> offered;
  } steps[] = {
      {envir, {envir + L"Market_Def", envir + L"Market_Old", envir + L"QuestDiary"}},
      {L"m", {envir + L"Market_Def", envir + L"Market_Old"}},
      {L"x", {}},
  };
  std::wstring typed;
  for (const auto& step : steps) {
    Type(step.more);
    typed += step.more;
    EXPECT_EQ(edit.Text(), typed);
    EXPECT_EQ(changes.size(), typed.size());
    EXPECT_EQ(changes.back(), typed);
    EXPECT_EQ(Offered(), step.offered) << typed.c_str();
    if (complete.Shown()) ExpectBelowTheFieldClearOfTheButtons();
    EXPECT_EQ(GetFocus(), edit.Handle());
  }
  // Backspace is an edit too; the full path of a folder, typed to its end, offers nothing.
  Type(L"\b");
  EXPECT_EQ(Offered().size(), 2u);
  Retype(envir + L"QuestDiary");
  EXPECT_FALSE(complete.Shown());
}

// As a combo box's list does: with the field at the screen's bottom, the list opens above it,
// all of it on the screen; it never covers the buttons either way.
TEST_F(FolderCompleteTest, AtTheScreensBottomTheListOpensAboveTheField) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ASSERT_TRUE(
      GetMonitorInfoW(MonitorFromWindow(form.Handle(), MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT work = monitor.rcWork;
  RECT frame, field;
  GetWindowRect(form.Handle(), &frame);
  GetWindowRect(edit.Handle(), &field);
  // Field bottoms from a little inside the screen to a little past its end.
  for (const int room : {Scale(20), Scale(2), -Scale(5)}) {
    SCOPED_TRACE(room);
    const int top = work.bottom - room - (field.bottom - frame.top);
    SetWindowPos(form.Handle(), nullptr, frame.left, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Application->ProcessMessages();
    Retype(envir);
    ASSERT_EQ(Offered().size(), 3u);
    RECT list, at, client, overlap;
    GetWindowRect(complete.Handle(), &list);
    GetWindowRect(edit.Handle(), &at);
    EXPECT_EQ(list.bottom, at.top);
    EXPECT_EQ(list.left, at.left);
    EXPECT_EQ(list.right, at.right);
    EXPECT_GE(list.top, work.top);
    GetClientRect(complete.List(), &client);
    const int item = static_cast<int>(SendMessageW(complete.List(), LB_GETITEMHEIGHT, 0, 0));
    EXPECT_GE(client.bottom, 3 * item) << "every entry shows";
    for (HWND button : {left.Handle(), right.Handle()}) {
      RECT r;
      GetWindowRect(button, &r);
      EXPECT_FALSE(IntersectRect(&overlap, &list, &r));
    }
    Press(VK_ESCAPE);
  }
  // With room again, below.
  SetWindowPos(form.Handle(), nullptr, frame.left, frame.top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Application->ProcessMessages();
  Retype(envir);
  ASSERT_TRUE(complete.Shown());
  ExpectBelowTheFieldClearOfTheButtons();
}

TEST_F(FolderCompleteTest, AClickOrEnterTakesASuggestionAndEscapeTakesNone) {
  Type(envir + L"M");
  ASSERT_EQ(Offered().size(), 2u);
  // Escape reaches the field through the form's dialog keys, and closes the list only.
  Press(VK_ESCAPE);
  EXPECT_FALSE(complete.Shown());
  EXPECT_EQ(edit.Text(), envir + L"M");

  Type(L"a");
  ASSERT_EQ(Offered().size(), 2u);
  ClickEntry(1);
  EXPECT_FALSE(complete.Shown());
  EXPECT_EQ(edit.Text(), envir + L"Market_Old");
  EXPECT_EQ(changes.back(), envir + L"Market_Old");
  EXPECT_EQ(GetFocus(), edit.Handle());
  // The caret at the end: typing goes on after the folder taken.
  Type(L"\b\b\b");
  EXPECT_EQ(edit.Text(), envir + L"Market_");
  ASSERT_EQ(Offered().size(), 2u);

  // Down chooses the first, Down again the second, Up the first again; Enter takes it.
  Press(VK_DOWN);
  Press(VK_DOWN);
  Press(VK_UP);
  EXPECT_EQ(edit.Text(), envir + L"Market_");
  Press(VK_RETURN);
  EXPECT_FALSE(complete.Shown());
  EXPECT_EQ(edit.Text(), envir + L"Market_Def");
  // Enter with nothing chosen only closes the list.
  Type(L"\b\b\b");
  ASSERT_TRUE(complete.Shown());
  Press(VK_RETURN);
  EXPECT_FALSE(complete.Shown());
  EXPECT_EQ(edit.Text(), envir + L"Market_");
}

TEST_F(FolderCompleteTest, ClosesOnFocusLossMoveAndClickElsewhere) {
  // Text the program sets (a dropped folder, the folder dialog's) opens nothing.
  edit.SetText(envir);
  Application->ProcessMessages();
  EXPECT_FALSE(complete.Shown());

  Retype(envir);
  ASSERT_TRUE(complete.Shown());
  SetFocus(right.Handle());
  Application->ProcessMessages();
  EXPECT_FALSE(complete.Shown());

  SetFocus(edit.Handle());
  Retype(envir);
  ASSERT_TRUE(complete.Shown());
  RECT r;
  GetWindowRect(form.Handle(), &r);
  SetWindowPos(form.Handle(), nullptr, r.left + 20, r.top + 10, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Application->ProcessMessages();
  EXPECT_FALSE(complete.Shown());

  // A real click on the form between the buttons, where no control takes the focus; then one on
  // the field itself.
  RECT field;
  GetWindowRect(edit.Handle(), &field);
  RECT gap;
  GetWindowRect(left.Handle(), &gap);
  for (const POINT at : {POINT{gap.right + Scale(5), (gap.top + gap.bottom) / 2},
                         POINT{field.left + Scale(20), (field.top + field.bottom) / 2}}) {
    Retype(envir);
    ASSERT_TRUE(complete.Shown());
    SetCursorPos(at.x, at.y);
    INPUT click[2] = {};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(SendInput(2, click, sizeof(INPUT)), 2u);
    for (int i = 0; i < 200 && complete.Shown(); ++i) {
      Sleep(10);
      Application->ProcessMessages();
    }
    EXPECT_FALSE(complete.Shown()) << at.x << "," << at.y;
    EXPECT_EQ(GetFocus(), edit.Handle());
    EXPECT_EQ(edit.Text(), envir);
  }
}

}  // namespace
}  // namespace scriptfix::ui
