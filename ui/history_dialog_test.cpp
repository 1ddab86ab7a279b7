// 运行记录…: the runs over the field's folder, their files, and undoing any run or some files of
// it from the dialog.
#include "ui/history_dialog.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "conversion/journal_store.h"
#include "testing/private_state_folder.h"
#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

// "运行记录…"
const std::wstring kShowRuns = L"\u8FD0\u884C\u8BB0\u5F55\u2026";
// "替换QuestDiary路径"
const std::wstring kQuestCaption = L"\u66FF\u6362QuestDiary\u8DEF\u5F84";
// A run's state: "未撤销", "已撤销", "部分撤销"
const std::wstring kNotUndone = L"\u672A\u64A4\u9500";
const std::wstring kUndone = L"\u5DF2\u64A4\u9500";
const std::wstring kPartlyUndone = L"\u90E8\u5206\u64A4\u9500";
// A file's state: "与运行写入一致", "此后已更改", "已不存在", "已恢复原样"
const std::wstring kAsWritten = L"\u4E0E\u8FD0\u884C\u5199\u5165\u4E00\u81F4";
const std::wstring kChanged = L"\u6B64\u540E\u5DF2\u66F4\u6539";
const std::wstring kGone = L"\u5DF2\u4E0D\u5B58\u5728";
const std::wstring kAsBefore = L"\u5DF2\u6062\u590D\u539F\u6837";
// "以下文件保持原样，没有恢复："
const std::wstring kLeftHead =
    L"\u4EE5\u4E0B\u6587\u4EF6\u4FDD\u6301\u539F\u6837\uFF0C\u6CA1\u6709\u6062\u590D\uFF1A";
// "已被修改"
const std::wstring kLeftChanged = L"\u5DF2\u88AB\u4FEE\u6539";

using Rows = std::vector<std::vector<std::wstring>>;

// Rows, or lines, in an order of their own: a run lists its files in the order it met them.
template <typename T>
std::vector<T> Sorted(std::vector<T> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Every row of a list, each cell's text.
Rows RowsOf(HWND list) {
  const int columns = Header_GetItemCount(ListView_GetHeader(list));
  Rows rows;
  for (int row = 0; row < ListView_GetItemCount(list); ++row) {
    std::vector<std::wstring> cells;
    for (int column = 0; column < columns; ++column) {
      wchar_t text[1024] = L"";
      ListView_GetItemText(list, row, column, text, 1024);
      cells.push_back(text);
    }
    rows.push_back(cells);
  }
  return rows;
}

void Select(HWND list, int row) {
  ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
  ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

void Click(HWND button) {
  SendMessageW(button, BM_CLICK, 0, 0);
  Application->ProcessMessages();
}

// Two runs over the tree: QuestDiary over a.txt, a Chinese folder's b.ini and c.txt, then
// HardDisk, which changes a.txt again and d.txt; and one over another folder, not shown.
class HistoryDialogTest : public Form1Test {
 protected:
  void SetUp() override {
    for (const auto& [rel, bytes] : kFiles) tree.Write(rel, bytes);
    other.Write("a.txt", "LoadVar A B\n");
    form->EditPath->SetText(AnsiToWide(other.root()));
    Press(*form->btnHardDisk);
    form->EditPath->SetText(AnsiToWide(tree.root()));
    Press(*form->btnQuestPath);
    for (const auto& [rel, bytes] : kFiles) quest[rel] = tree.Read(rel);
    Press(*form->btnHardDisk);
    for (const auto& [rel, bytes] : kFiles) harddisk[rel] = tree.Read(rel);
    const std::vector<JournalRun> runs = KeptRuns(JournalRoot(tree.root()));
    ASSERT_EQ(runs.size(), 2u);
    later = runs[0];
    older = runs[1];
    ASSERT_EQ(older.files, 3);
    ASSERT_EQ(later.files, 2);
    ASSERT_NE(harddisk[a], quest[a]);
    ASSERT_NE(quest[a], kFiles.at(a));
    log = form->mmo1->Lines();
  }

  // Opens the dialog from the log's shortcut menu, or the window's system menu, and has act
  // work it; it closes after.
  void Open(const std::function<void(THistoryDialog&)>& act, bool system_menu = false) {
    int shown = 0;
    THistoryDialog::OnShow = [&](THistoryDialog& dialog) {
      ++shown;
      EXPECT_FALSE(IsWindowEnabled(form->Handle()));
      act(dialog);
    };
    if (system_menu) {
      HMENU menu = GetSystemMenu(form->Handle(), FALSE);
      int item = GetMenuItemCount(menu) - 1;
      while (item >= 0 && testing::MenuItemText(menu, item) != kShowRuns) --item;
      ASSERT_GE(item, 0);
      SendMessageW(form->Handle(), WM_SYSCOMMAND, GetMenuItemID(menu, item), 0);
    } else {
      testing::MenuWatch watch([](const std::vector<testing::MenuItemShown>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (items[i].text == kShowRuns) return static_cast<int>(i);
        }
        return -1;
      });
      RECT r;
      GetWindowRect(form->mmo1->Handle(), &r);
      SendMessageW(form->mmo1->Handle(), WM_CONTEXTMENU,
                   reinterpret_cast<WPARAM>(form->mmo1->Handle()),
                   MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    }
    Application->ProcessMessages();
    THistoryDialog::OnShow = nullptr;
    EXPECT_EQ(shown, 1) << "the dialog did not open";
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  }

  // A file of the tree as the undo names it.
  std::wstring Named(const std::string& rel) {
    std::string path = JournalRoot(tree.root()) + "\\" + rel;
    std::replace(path.begin(), path.end(), '/', '\\');
    return AnsiToWide(path);
  }
  // The file's row in the dialog's file list.
  int FileRow(THistoryDialog& dialog, const std::string& rel) {
    const Rows rows = RowsOf(dialog.FileList());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i][0] == Named(rel)) return static_cast<int>(i);
    }
    ADD_FAILURE() << rel << " is not listed";
    return -1;
  }
  std::vector<std::wstring> RunRow(const JournalRun& run, const std::wstring& button,
                                   const std::wstring& left, const std::wstring& state) {
    return {AnsiToWide(LocalTimeText(run.time)), button, std::to_wstring(run.files), left, state};
  }
  void ExpectBytes(const std::map<std::string, std::string>& expected) {
    for (const auto& [rel, bytes] : expected) EXPECT_EQ(tree.Read(rel), bytes) << rel;
  }

  const std::string a = "a.txt", b = LocalFolderName() + "/b.ini", c = "c.txt", d = "d.txt";
  const std::map<std::string, std::string> kFiles = {
      {a, "#CALL [.\\QuestDiary\\npc.txt]\r\nLoadVar Human A B\n"},
      {b, "#CALL [.\\QuestDiary\\list.txt]\nGOTO @main\r\n"},
      {c, "#CALL [\\QuestDiary\\x.txt]\n"},
      {d, "LoadVar A B\r\n"},
  };
  scriptfix::testing::PrivateStateFolder state;
  scriptfix::testing::TempTree other;
  std::map<std::string, std::string> quest, harddisk;
  JournalRun older, later;
  std::vector<std::wstring> log;
};

TEST_F(HistoryDialogTest, ListsTheFoldersRunsNewestFirstWithTheirFilesAsTheyAreNow) {
  tree.Write(c, "by hand\n");
  tree.Remove(d);
  Open([&](THistoryDialog& dialog) {
    EXPECT_EQ(RowsOf(dialog.RunList()), (Rows{RunRow(later, L"HardDisk", L"2", kNotUndone),
                                              RunRow(older, kQuestCaption, L"3", kNotUndone)}));
    // The newest is open first.
    EXPECT_EQ(Sorted(RowsOf(dialog.FileList())),
              Sorted(Rows{{Named(a), kAsWritten}, {Named(d), kGone}}));
    Select(dialog.RunList(), 1);
    EXPECT_EQ(Sorted(RowsOf(dialog.FileList())),
              Sorted(Rows{{Named(a), kChanged}, {Named(b), kAsWritten}, {Named(c), kChanged}}));
    EXPECT_TRUE(IsWindowEnabled(dialog.UndoRunButton()));
    EXPECT_TRUE(IsWindowEnabled(dialog.UndoFilesButton()));
    // In the window's font, as its other controls.
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(dialog.RunList(), WM_GETFONT, 0, 0)),
              form->Font());
    Click(dialog.CloseButton());
  });
  // Looking writes nothing.
  EXPECT_EQ(tree.Read(a), harddisk[a]);
  EXPECT_EQ(tree.Read(b), harddisk[b]);
  EXPECT_EQ(form->mmo1->Lines(), log);
}

TEST_F(HistoryDialogTest, ChosenFilesOfAnOlderRunGoBackOnceTheLaterRunIsUndone) {
  testing::MessageBoxCapture boxes(IDYES);
  Open([&](THistoryDialog& dialog) {
    // The later run changed a.txt again: the undo of a.txt alone is refused, naming that run.
    Select(dialog.RunList(), 1);
    Select(dialog.FileList(), FileRow(dialog, a));
    {
      testing::ErrorCapture errors;
      Click(dialog.UndoFilesButton());
      ASSERT_EQ(errors.boxes.size(), 1u);
      const std::wstring refused = L"Cannot undo run " + std::to_wstring(older.number) +
                                   L" yet: the harddisk run " + std::to_wstring(later.number);
      EXPECT_EQ(errors.boxes[0].text.substr(0, refused.size()), refused)
          << WideToAnsi(errors.boxes[0].text);
      EXPECT_NE(errors.boxes[0].text.find(Named(a)), std::wstring::npos);
    }
    ExpectBytes(harddisk);
    EXPECT_EQ(form->mmo1->Lines(), log);

    // The later run undone whole: its files hold what the older run wrote.
    Select(dialog.RunList(), 0);
    Click(dialog.UndoRunButton());
    ExpectBytes(quest);
    EXPECT_EQ(RowsOf(dialog.RunList())[0], RunRow(later, L"HardDisk", L"0", kUndone));
    EXPECT_FALSE(IsWindowEnabled(dialog.UndoRunButton()));

    // Now a.txt, ticked, goes back to its bytes before both runs; the rest stay.
    Select(dialog.RunList(), 1);
    ListView_SetCheckState(dialog.FileList(), FileRow(dialog, a), TRUE);
    Select(dialog.FileList(), FileRow(dialog, b));  // the ticked ones count, not the selection
    Click(dialog.UndoFilesButton());
    EXPECT_EQ(tree.Read(a), kFiles.at(a));
    EXPECT_EQ(tree.Read(b), quest[b]);
    EXPECT_EQ(tree.Read(c), quest[c]);
    EXPECT_EQ(RowsOf(dialog.RunList()), (Rows{RunRow(later, L"HardDisk", L"0", kUndone),
                                              RunRow(older, kQuestCaption, L"2", kPartlyUndone)}));
    EXPECT_EQ(Sorted(RowsOf(dialog.FileList())),
              Sorted(Rows{{Named(a), kAsBefore}, {Named(b), kAsWritten}, {Named(c), kAsWritten}}));
    EXPECT_TRUE(IsWindowEnabled(dialog.UndoRunButton()));
  });
  EXPECT_TRUE(boxes.boxes.empty()) << WideToAnsi(boxes.boxes[0].text);
  // The log gained a line for each file back: the later run's two, then a.txt again.
  std::vector<std::wstring> lines = form->mmo1->Lines();
  ASSERT_EQ(lines.size(), log.size() + 3);
  const std::wstring restored = L"   \u5DF2\u6062\u590D";  // "   已恢复"
  EXPECT_EQ(lines.back(), Named(a) + restored);
  lines.pop_back();
  EXPECT_EQ(Sorted(std::vector<std::wstring>(lines.end() - 2, lines.end())),
            Sorted(std::vector<std::wstring>{Named(a) + restored, Named(d) + restored}));
}

TEST_F(HistoryDialogTest, AnOlderRunUndoneWholeLeavesTheLaterOnesFilesAndNamesThoseLeft) {
  // a.txt of the later run undone first, so only d.txt, which the older run never changed, is
  // left of it.
  tree.Write(c, "by hand\n");
  testing::MessageBoxCapture boxes(IDYES);
  HWND dialog_handle = nullptr;
  Open(
      [&](THistoryDialog& dialog) {
        dialog_handle = dialog.Handle();
        Select(dialog.RunList(), 0);
        Select(dialog.FileList(), FileRow(dialog, a));
        Click(dialog.UndoFilesButton());
        Select(dialog.RunList(), 1);
        Click(dialog.UndoRunButton());
        EXPECT_EQ(RowsOf(dialog.RunList()), (Rows{RunRow(later, L"HardDisk", L"1", kPartlyUndone),
                                                  RunRow(older, kQuestCaption, L"0", kUndone)}));
        EXPECT_FALSE(IsWindowEnabled(dialog.UndoFilesButton()));
      },
      true);
  EXPECT_EQ(tree.Read(a), kFiles.at(a));
  EXPECT_EQ(tree.Read(b), kFiles.at(b));
  EXPECT_EQ(tree.Read(c), "by hand\n");
  EXPECT_EQ(tree.Read(d), harddisk[d]);
  // c.txt, changed by hand, is named in the box over the dialog.
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].owner, dialog_handle);
  EXPECT_EQ(boxes.boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONWARNING));
  EXPECT_EQ(boxes.boxes[0].text, kLeftHead + L"\n\n" + Named(c) + L"   " + kLeftChanged);
}

// A pack whose header no longer reads may be a run over the folder: it is listed with what is
// wrong, and nothing of it can be undone.
TEST_F(HistoryDialogTest, ADamagedRunShowsWhatIsWrongAndCannotBeUndone) {
  ASSERT_TRUE(testing::FlipByte(later.pack, 10));
  const std::vector<JournalRun> runs = KeptRuns(JournalRoot(tree.root()));
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].damaged);

  Open([&](THistoryDialog& dialog) {
    const Rows rows = RowsOf(dialog.RunList());
    ASSERT_EQ(rows.size(), 2u);
    // "损坏：" and the journal's own words.
    EXPECT_EQ(rows[0],
              (std::vector<std::wstring>{L"", L"-", L"", L"",
                                         L"\u635F\u574F\uFF1A" + AnsiToWide(runs[0].damage)}));
    EXPECT_EQ(rows[1], RunRow(older, kQuestCaption, L"3", kNotUndone));
    EXPECT_TRUE(RowsOf(dialog.FileList()).empty());
    EXPECT_FALSE(IsWindowEnabled(dialog.UndoRunButton()));
    EXPECT_FALSE(IsWindowEnabled(dialog.UndoFilesButton()));
  });
  ExpectBytes(harddisk);
}

// Resized, the lists take the room and the buttons stay along the bottom, the close button at
// the right; it gets no smaller than its controls need.
TEST_F(HistoryDialogTest, TheListsGrowWithTheDialog) {
  Open([&](THistoryDialog& dialog) {
    for (const SIZE size : {SIZE{1000, 700}, SIZE{200, 150}}) {
      SetWindowPos(dialog.Handle(), nullptr, 0, 0, size.cx, size.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      RECT client;
      GetClientRect(dialog.Handle(), &client);
      if (size.cx == 1000) {
        EXPECT_GT(client.right, testing::Scaled({0, 0, 640, 0}).right);
      }
      const RECT runs = testing::RectInParent(dialog.RunList());
      const RECT files = testing::RectInParent(dialog.FileList());
      const RECT undo = testing::RectInParent(dialog.UndoRunButton());
      const RECT close = testing::RectInParent(dialog.CloseButton());
      const int margin = testing::Scaled({0, 0, 8, 0}).right;
      EXPECT_EQ(runs.right, client.right - margin);
      EXPECT_EQ(files.right, client.right - margin);
      EXPECT_LT(runs.bottom, files.top);
      EXPECT_LT(files.top + testing::Scaled({0, 0, 0, 60}).bottom, files.bottom);
      EXPECT_LT(files.bottom, undo.top);
      EXPECT_EQ(undo.bottom, client.bottom - margin);
      EXPECT_EQ(close.right, client.right - margin);
      EXPECT_LT(testing::RectInParent(dialog.UndoFilesButton()).right, close.left);
    }
  });
}

}  // namespace
}  // namespace scriptfix::ui
