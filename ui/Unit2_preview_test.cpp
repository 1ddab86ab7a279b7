// The preview: the files and lines a button would change, and the run over the ticked ones.
#include <gtest/gtest.h>
#include <windows.h>
// The list view's and the rich edit's messages, which need windows.h first.
#include <commctrl.h>
#include <richedit.h>

#include <functional>

#include "conversion/journal.h"
#include "conversion/undo.h"
#include "testing/private_state_folder.h"
#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"
#include "ui/preview.h"

namespace scriptfix::ui {
namespace {

// "预览HardDisk…", "预览替换QuestDiary路径…"
const std::wstring kPreviewHardDisk = L"\u9884\u89C8HardDisk\u2026";
const std::wstring kPreviewQuestPath = L"\u9884\u89C8\u66FF\u6362QuestDiary\u8DEF\u5F84\u2026";
// "已查看 "
const std::wstring kLooked = L"\u5DF2\u67E5\u770B ";
// "正在列出文件，已查看 "
const std::wstring kListing = L"\u6B63\u5728\u5217\u51FA\u6587\u4EF6\uFF0C" + kLooked;

// While a preview of this thread shows, calls act with it from a timer its own loop runs,
// until act says it is done.
class PreviewWatch : public testing::ThreadWindowWatch {
 public:
  explicit PreviewWatch(std::function<bool(TPreview&)> act)
      : ThreadWindowWatch(L"TPreview"), act_(std::move(act)) {}
  int Seen() const { return seen_; }

 private:
  void Look(HWND window) override {
    if (!window || done_) return;
    auto* preview = static_cast<TPreview*>(TForm::FromHandle(window));
    ++seen_;
    done_ = act_(*preview);
  }
  std::function<bool(TPreview&)> act_;
  int seen_ = 0;
  bool done_ = false;
};

// The files of the tree the listing is watched over.
constexpr int kListedFiles = 8000;

class PreviewTest : public Form1Test {
 protected:
  // Chooses an item of the window's system menu by its text.
  void SystemMenu(const std::wstring& text) {
    HMENU menu = GetSystemMenu(form->Handle(), FALSE);
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      if (testing::MenuItemText(menu, i) == text) {
        SendMessageW(form->Handle(), WM_SYSCOMMAND, GetMenuItemID(menu, i), 0);
        Application->ProcessMessages();
        return;
      }
    }
    ADD_FAILURE() << "no such item in the system menu";
  }

  static std::vector<std::wstring> ListLines(HWND list) {
    std::vector<std::wstring> lines;
    for (int i = 0; i < ListView_GetItemCount(list); ++i) {
      wchar_t text[1024] = {};
      ListView_GetItemText(list, i, 0, text, 1024);
      lines.push_back(text);
    }
    return lines;
  }

  // The rich edit's text, paragraphs ended by \r as its character positions count them.
  static std::wstring RichText(HWND edit) {
    std::wstring text = testing::WindowText(edit), out;
    for (wchar_t c : text) {
      if (c != L'\n') out += c;
    }
    return out;
  }

  static bool Bold(HWND edit, std::size_t from, std::size_t to) {
    SendMessageW(edit, EM_SETSEL, from, to);
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    SendMessageW(edit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return (format.dwMask & CFM_BOLD) && (format.dwEffects & CFE_BOLD);
  }

  scriptfix::testing::PrivateStateFolder state;
};

// The preview lists what HardDisk would change as the log would show it, every file ticked,
// with the chosen file's changed lines and the added text marked; 执行 with one file unticked
// runs over the other alone, which the log names and one undo takes back.
TEST_F(PreviewTest, ListsTheChangesAndRunsOverTheTickedFiles) {
  const std::string sub = LocalFolderName();
  const std::string gbk = "\xC7\xA9\xB5\xBD";  // 签到 in code page 936
  tree.Write(sub + "/a.txt", gbk + " LoadVar\r\nplain\r\nSaveVar ..\\QuestDiary\\" + gbk + "\r\n");
  tree.Write("b.ini", "ReadRandomLine\n");
  tree.Write("c.txt", "nothing\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));

  bool acted = false;
  PreviewWatch watch([&](TPreview& preview) {
    if (!preview.Filled()) return false;
    acted = true;
    HWND list = preview.lvFiles->Handle();
    std::vector<std::wstring> lines = ListLines(list);
    const std::wstring a = Logged(sub + "/a.txt", 2), b = Logged("b.ini");
    EXPECT_TRUE(lines == std::vector<std::wstring>({a, b}) ||
                lines == std::vector<std::wstring>({b, a}));
    const int at_a = lines[0] == a ? 0 : 1;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(ListView_GetCheckState(list, i)) << i;
    // "已查看 3 个文件：2 个文件要修改，共 3 处修改。已勾选 2 个文件，3 处修改。"
    EXPECT_EQ(testing::WindowText(preview.lblState->Handle()),
              L"\u5DF2\u67E5\u770B 3 \u4E2A\u6587\u4EF6\uFF1A2 \u4E2A\u6587\u4EF6\u8981\u4FEE"
              L"\u6539\uFF0C\u5171 3 \u5904\u4FEE\u6539\u3002\u5DF2\u52FE\u9009 2 \u4E2A\u6587"
              L"\u4EF6\uFF0C3 \u5904\u4FEE\u6539\u3002");

    ListView_SetItemState(list, at_a, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    HWND edit = preview.reLines->Handle();
    const std::wstring first = AnsiToWide(gbk + " LoadVar");
    const std::wstring third = AnsiToWide("SaveVar ..\\QuestDiary\\" + gbk);
    const std::wstring shown = RichText(edit);
    EXPECT_EQ(shown, L"1  -  " + first + L"\r1  +  " + first + L" HardDisk\r3  -  " + third +
                         L"\r3  +  " + third + L" HardDisk\r");
    for (std::size_t at = shown.find(L" HardDisk"); at != std::wstring::npos;
         at = shown.find(L" HardDisk", at + 1)) {
      EXPECT_TRUE(Bold(edit, at, at + 9)) << at;
      EXPECT_FALSE(Bold(edit, at - 1, at)) << at;
    }

    ListView_SetCheckState(list, 1 - at_a, FALSE);
    // "已勾选 1 个文件，2 处修改。"
    EXPECT_TRUE(testing::WindowText(preview.lblState->Handle())
                    .ends_with(L"\u5DF2\u52FE\u9009 1 \u4E2A\u6587\u4EF6\uFF0C2 \u5904\u4FEE"
                               L"\u6539\u3002"));
    EXPECT_TRUE(IsWindowEnabled(preview.btnRun->Handle()));
    EXPECT_FALSE(IsWindowEnabled(form->Handle())) << "the window waits for the preview";
    SendMessageW(preview.btnRun->Handle(), BM_CLICK, 0, 0);
    return true;
  });
  testing::ErrorCapture errors;
  SystemMenu(kPreviewHardDisk);
  for (const auto& box : errors.boxes) ADD_FAILURE() << "error box: " << WideToAnsi(box.text);
  ASSERT_TRUE(acted);

  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  EXPECT_EQ(tree.Read(sub + "/a.txt"),
            gbk + " LoadVar HardDisk\r\nplain\r\nSaveVar ..\\QuestDiary\\" + gbk + " HardDisk\r\n");
  EXPECT_EQ(tree.Read("b.ini"), "ReadRandomLine\n");
  EXPECT_EQ(tree.Read("c.txt"), "nothing\n");
  EXPECT_EQ(form->mmo1->Lines(), std::vector<std::wstring>{Logged(sub + "/a.txt", 2)});
  const std::optional<JournalRun> run = LastRunToUndo(tree.root());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->files, 1);
}

// 取消, the close box, Escape and a close while the dry run still goes on write nothing; the
// preview shows and answers before its dry run is done.
TEST_F(PreviewTest, ClosedOrCancelledItWritesNothing) {
  const int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) tree.Write(ManyName(i), ".\\QuestDiary\\a.txt\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  enum class How { kDuringTheDryRun, kCancel, kCloseBox, kEscape };
  for (How how : {How::kDuringTheDryRun, How::kCancel, How::kCloseBox, How::kEscape}) {
    bool acted = false;
    PreviewWatch watch([&](TPreview& preview) {
      if (how == How::kDuringTheDryRun) {
        EXPECT_FALSE(preview.Filled()) << "the dry run was over before the preview answered";
        const std::wstring state = testing::WindowText(preview.lblState->Handle());
        EXPECT_TRUE(state.starts_with(kLooked) || state.starts_with(kListing));
        EXPECT_FALSE(IsWindowEnabled(preview.btnRun->Handle()));
      } else if (!preview.Filled()) {
        return false;
      } else {
        EXPECT_EQ(ListView_GetItemCount(preview.lvFiles->Handle()), kFiles);
      }
      acted = true;
      if (how == How::kCancel) {
        SendMessageW(preview.btnCancel->Handle(), BM_CLICK, 0, 0);
      } else if (how == How::kEscape) {
        PostMessageW(preview.lvFiles->Handle(), WM_KEYDOWN, VK_ESCAPE, 1);
      } else {
        PostMessageW(preview.Handle(), WM_CLOSE, 0, 0);
      }
      return true;
    });
    SystemMenu(kPreviewQuestPath);
    EXPECT_TRUE(acted) << static_cast<int>(how);
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  }
  EXPECT_TRUE(form->mmo1->Lines().empty());
  for (int i : {0, 749, 1499}) EXPECT_EQ(tree.Read(ManyName(i)), ".\\QuestDiary\\a.txt\n") << i;
  EXPECT_FALSE(LastRunToUndo(tree.root()));
}

// While a large folder is still being listed, the preview answers, showing the count of files
// found; a close that comes then ends the listing there: nothing more is listed, read or written.
TEST_F(PreviewTest, AnswersWhileTheFolderIsListedAndClosingEndsTheListing) {
  const int kFiles = 8000;
  for (int i = 0; i < kFiles; ++i) tree.Write(ManyName(i) + ".dat", "");
  TPreview preview(form->Handle(), tree.root(), kQuestDiary, L"Quest");
  // Taken up when the preview first handles its messages, at the listing's first file.
  PostMessageW(preview.Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(preview.Choose());
  EXPECT_FALSE(preview.Filled());
  EXPECT_LT(preview.Found(), static_cast<std::size_t>(kFiles)) << "the listing went on";
  // "正在列出文件，已查看 N 个文件……", as it showed when the close came.
  EXPECT_EQ(testing::WindowText(preview.lblState->Handle()),
            kListing + std::to_wstring(preview.Found()) + L" \u4E2A\u6587\u4EF6\u2026\u2026");
  EXPECT_TRUE(preview.Files().empty());
  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

// Over a field that names no folder, the preview, as a button, does nothing.
TEST_F(PreviewTest, NothingOverAFieldThatNamesNoFolder) {
  PreviewWatch watch([](TPreview& preview) {
    PostMessageW(preview.Handle(), WM_CLOSE, 0, 0);
    return true;
  });
  form->EditPath->SetText(AnsiToWide(tree.Path("missing")));
  SystemMenu(kPreviewQuestPath);
  EXPECT_EQ(watch.Seen(), 0);
}

}  // namespace
}  // namespace scriptfix::ui
