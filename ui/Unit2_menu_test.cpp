// The log's shortcut menu and the fonts the menus and boxes draw in.
#include <gtest/gtest.h>

#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

// The log's shortcut menu, and the window's system menu, as a user finds them.
const std::vector<testing::MenuItemShown> kLogMenu = {
    // "复制"
    {L"\u590D\u5236", false, false},
    // "全选"
    {L"\u5168\u9009", false, false},
    {L"", true, false},
    // "预览替换QuestDiary路径…"
    {L"\u9884\u89C8\u66FF\u6362QuestDiary\u8DEF\u5F84\u2026", false, false},
    // "预览HardDisk…"
    {L"\u9884\u89C8HardDisk\u2026", false, false},
    {L"", true, false},
    // "撤销上次运行"
    {L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C", false, false},
    // "运行记录…"
    {L"\u8FD0\u884C\u8BB0\u5F55\u2026", false, false},
};
constexpr int kCopyItem = 0, kSelectAllItem = 1, kUndoItem = 6;

// "路径框是空的，没有可撤销的运行。"
const std::wstring kEmptyField =
    L"\u8DEF\u5F84\u6846\u662F\u7A7A\u7684\uFF0C\u6CA1\u6709\u53EF\u64A4\u9500\u7684\u8FD0\u884C"
    L"\u3002";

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

}  // namespace
}  // namespace scriptfix::ui
