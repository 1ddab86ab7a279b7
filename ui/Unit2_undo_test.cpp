// The main window's undo: the question, the boxes, the log and the files taken back.
#include <gtest/gtest.h>

#include <algorithm>

#include "conversion/journal.h"
#include "conversion/run.h"
#include "conversion/undo.h"
#include "testing/private_state_folder.h"
#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

// The undo's texts, in full.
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
    // The first of the window's own items, after a separator: "撤销上次运行"
    int item = GetMenuItemCount(menu) - 1;
    while (item > 0 &&
           testing::MenuItemText(menu, item) != L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C") {
      --item;
    }
    ASSERT_GT(item, 0);
    ASSERT_TRUE(GetMenuState(menu, item - 1, MF_BYPOSITION) & MF_SEPARATOR);
    SendMessageW(form->Handle(), WM_SYSCOMMAND, GetMenuItemID(menu, item), 0);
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

// The question says what the undo will do, as a dry undo finds it: only the files that go back
// are counted to restore; one put back by hand and one changed since are told apart, the latter
// named with why, before Yes is pressed. Nothing is touched while it asks.
TEST_F(UndoTest, TheQuestionCountsWhatTheUndoWillDo) {
  const std::vector<std::string> rels = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& rel : rels) tree.Write(rel, "LoadVar Human A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  tree.Write("b.txt", "changed by hand\r\n");
  const std::vector<std::wstring> log = form->mmo1->Lines();
  // "将恢复的文件：", "已是运行前内容的文件：", "将保持原样的文件：", " 个", "   已被修改"
  const std::wstring restore = L"\u5C06\u6062\u590D\u7684\u6587\u4EF6\uFF1A";
  const std::wstring already =
      L"\u5DF2\u662F\u8FD0\u884C\u524D\u5185\u5BB9\u7684\u6587\u4EF6\uFF1A";
  const std::wstring leave = L"\u5C06\u4FDD\u6301\u539F\u6837\u7684\u6587\u4EF6\uFF1A";
  const std::wstring count = L" \u4E2A";
  const std::wstring changed = Named("b.txt") + L"   \u5DF2\u88AB\u4FEE\u6539";
  const struct {
    bool a_back_by_hand;
    std::vector<std::wstring> tail;  // the question's lines after 运行时间
  } cases[] = {
      {false, {restore + L"2" + count, leave + L"1" + count, changed}},
      {true, {restore + L"1" + count, already + L"1" + count, leave + L"1" + count, changed}},
  };
  testing::MessageBoxCapture boxes(IDNO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a_back_by_hand);
    if (c.a_back_by_hand) tree.Write("a.txt", "LoadVar Human A B\n");
    boxes.boxes.clear();
    SystemMenuUndo();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const std::vector<std::wstring> lines = Lines(boxes.boxes[0].text);
    ASSERT_GT(lines.size(), 5u) << WideToAnsi(boxes.boxes[0].text);
    EXPECT_EQ(std::vector<std::wstring>(lines.begin() + 5, lines.end()), c.tail)
        << WideToAnsi(boxes.boxes[0].text);
    EXPECT_EQ(tree.Read("b.txt"), "changed by hand\r\n");
    EXPECT_EQ(tree.Read("c.txt"), "LoadVar Human A B HardDisk\r\n");
    EXPECT_EQ(form->mmo1->Lines(), log);
  }
  // Yes does what the question said.
  boxes.answer = IDYES;
  boxes.boxes.clear();
  SystemMenuUndo();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(Lines(boxes.boxes[1].text), (std::vector<std::wstring>{kLeftHead, L"", changed}));
  EXPECT_EQ(tree.Read("c.txt"), "LoadVar Human A B\n");
  EXPECT_EQ(tree.Read("b.txt"), "changed by hand\r\n");
  std::vector<std::wstring> restored = log;
  restored.push_back(Restored("c.txt"));
  EXPECT_EQ(form->mmo1->Lines(), restored);
}

// A run whose journal passes the limit is kept while it is its folder's latest; the next run over
// the folder drops it, and the log says so. The pack is made large by extending it: a tail past
// its seal belongs to no file.
TEST_F(UndoTest, TheRunThatDropsAnUndoSaysSoInTheLog) {
  tree.Write("a.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  const std::vector<JournalRun> runs = KeptRuns();
  ASSERT_EQ(runs.size(), 1u);
  HANDLE pack =
      CreateFileA(runs[0].pack.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pack, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(kJournalLimit) + 1;
  EXPECT_TRUE(SetFilePointerEx(pack, end, nullptr, FILE_BEGIN) && SetEndOfFile(pack));
  CloseHandle(pack);
  scriptfix::testing::TempTree other;
  other.Write("b.txt", "LoadVar A B\n");
  form->EditPath->SetText(AnsiToWide(other.root()));
  Press(*form->btnHardDisk);
  EXPECT_EQ(KeptRuns().size(), 2u) << "dropped by a run over another folder";
  std::vector<std::wstring> log = form->mmo1->Lines();

  form->EditPath->SetText(AnsiToWide(tree.root()));
  Press(*form->btnHardDisk);
  log.push_back(AnsiToWide(tree.Path("a.txt")) + L"   1\u5904\u4FEE\u6539");
  // "撤销记录超过上限，已删除 … 在“…”上的 HardDisk 运行（1 个文件），它已不能撤销"
  log.push_back(L"\u64A4\u9500\u8BB0\u5F55\u8D85\u8FC7\u4E0A\u9650\uFF0C\u5DF2\u5220\u9664 " +
                AnsiToWide(LocalTimeText(runs[0].time)) + L" \u5728\u201C" +
                AnsiToWide(runs[0].root) +
                L"\u201D\u4E0A\u7684 HardDisk \u8FD0\u884C\uFF081 \u4E2A\u6587\u4EF6\uFF09\uFF0C"
                L"\u5B83\u5DF2\u4E0D\u80FD\u64A4\u9500");
  EXPECT_EQ(form->mmo1->Lines(), log);
  EXPECT_EQ(KeptRuns().size(), 2u);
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
  ASSERT_TRUE(testing::FlipByte(runs[0].pack, 10));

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
  LogAppendWatch appended(form->mmo1->Handle());
  ASSERT_TRUE(appended.watching());
  bool busy_while_asked = true;
  Application->OnMessageBox = [&](HWND, const std::wstring&, const std::wstring&, UINT) {
    busy_while_asked = Application->Busy();
    return IDYES;
  };
  SystemMenuUndo();
  Application->OnMessageBox = nullptr;
  appended.Stop();
  EXPECT_EQ(appended.appends(), 1);
  EXPECT_EQ(appended.waiting(), 1);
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
  ConversionRun(tree.root(), kHardDisk, no_log);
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
