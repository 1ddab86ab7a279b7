#include "ui/folder_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_tree.h"
#include "testing/ui/ui_test_support.h"
#include "ui/ansi.h"

namespace scriptfix::ui {
namespace {

const wchar_t kPrompt[] = L"\u8BF7\u9009\u62E9\u8DEF\u5F84";

TEST(StartFolder, OnlyAnExistingFolder) {
  scriptfix::testing::TempTree tree;
  tree.Write("a.txt", "x");
  tree.Mkdir("sub");
  EXPECT_EQ(StartFolder(tree.root()), tree.root());
  EXPECT_EQ(StartFolder(tree.Path("sub") + "\\"), tree.Path("sub") + "\\");
  EXPECT_EQ(StartFolder(tree.Path("a.txt")), "");
  EXPECT_EQ(StartFolder(tree.Path("missing")), "");
  EXPECT_EQ(StartFolder(""), "");
}

TEST(DialogPosition, HalfTheDifferenceFromTheScreensTopLeft) {
  const struct {
    SIZE monitor, dialog;
    POINT at;
  } cases[] = {
      {{1920, 1080}, {400, 300}, {760, 390}},
      {{1280, 800}, {401, 301}, {439, 249}},
      {{800, 600}, {1000, 700}, {-100, -50}},
  };
  for (const auto& c : cases) {
    POINT at = DialogPosition(c.monitor, c.dialog);
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
  }
}

// The real browser, shown once per case and closed from a timer.
class SelectDirectoryTest : public ::testing::Test {
 protected:
  struct Seen {
    RECT rect{};
    bool prompt = false;
    bool edit_box = false;
    bool new_folder_button = false;
    POINT expected{};
  };

  // Closes the browser once the folder named selected (if any) is the one selected in it.
  std::function<bool(HWND)> CloseWith(int button, const std::wstring& selected = L"") {
    return [this, button, selected](HWND dialog) {
      if (!selected.empty() && testing::SelectedFolderName(dialog) != selected) return false;
      GetWindowRect(dialog, &seen.rect);
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      GetMonitorInfoW(MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &info);
      seen.expected = DialogPosition(
          {info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top},
          {seen.rect.right - seen.rect.left, seen.rect.bottom - seen.rect.top});
      seen.prompt = testing::FindChildWithText(dialog, kPrompt) != nullptr;
      seen.edit_box = testing::FindChildOfClass(dialog, L"Edit") != nullptr;
      HWND new_folder = GetDlgItem(dialog, 14150);  // the browser's "Make New Folder"
      seen.new_folder_button = new_folder && IsWindowVisible(new_folder);
      return testing::PressButton(dialog, button);
    };
  }

  testing::BrowseTree tree;
  Seen seen;
};

TEST_F(SelectDirectoryTest, ConfirmGivesTheStartFolderSelected) {
  std::string directory = tree.Mkdir("scripts\\QuestDiary");
  const std::string folder = directory;
  tree.LastReadDaysAgo(2);
  testing::DialogWatch watch(CloseWith(IDOK, L"QuestDiary"));
  EXPECT_TRUE(SelectDirectory(kPrompt, directory, nullptr));
  EXPECT_EQ(watch.Seen(), 1);
  EXPECT_EQ(directory, folder);
  EXPECT_EQ(seen.rect.left, seen.expected.x);
  EXPECT_EQ(seen.rect.top, seen.expected.y);
  EXPECT_TRUE(seen.prompt);
  EXPECT_FALSE(seen.edit_box);
  EXPECT_FALSE(seen.new_folder_button);
}

TEST_F(SelectDirectoryTest, ConfirmDropsTheTrailingBackslash) {
  const std::string folder = tree.Mkdir("scripts");
  std::string directory = folder + "\\";
  tree.LastReadDaysAgo(2);
  testing::DialogWatch watch(CloseWith(IDOK, L"scripts"));
  EXPECT_TRUE(SelectDirectory(kPrompt, directory, nullptr));
  EXPECT_EQ(directory, folder);
}

// As a run takes them: forward slashes, a Chinese name, a path relative to the current folder.
TEST_F(SelectDirectoryTest, StartsAtAFolderWrittenAnyWayARunTakesIt) {
  const std::string top = GetACP() == 936 ? "\xD0\xA1\xB7\xFE" : "small";  // 小服
  const std::string npc = tree.Mkdir(top + "\\Envir\\Npc_def");
  tree.LastReadDaysAgo(2);
  std::string slashed = npc;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  char cwd[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
  for (const std::string& start : {slashed, slashed + "/", top + "/Envir/Npc_def"}) {
    SCOPED_TRACE(start);
    std::string directory = start;
    testing::DialogWatch watch(CloseWith(IDOK, L"Npc_def"));
    EXPECT_TRUE(SelectDirectory(kPrompt, directory, nullptr));
    EXPECT_EQ(watch.Seen(), 1);
    EXPECT_EQ(directory, npc);
  }
  SetCurrentDirectoryA(cwd);
}

TEST_F(SelectDirectoryTest, CancelKeepsTheFolderOrTheEmptiedPath) {
  const std::string scripts = tree.Mkdir("scripts");
  std::string folder = scripts;
  {
    testing::DialogWatch watch(CloseWith(IDCANCEL));
    EXPECT_FALSE(SelectDirectory(kPrompt, folder, nullptr));
    EXPECT_EQ(watch.Seen(), 1);
  }
  EXPECT_EQ(folder, scripts);

  std::string not_a_folder = tree.root() + "\\missing";
  testing::DialogWatch watch(CloseWith(IDCANCEL));
  EXPECT_FALSE(SelectDirectory(kPrompt, not_a_folder, nullptr));
  EXPECT_EQ(watch.Seen(), 1);
  EXPECT_EQ(not_a_folder, "");
}

}  // namespace
}  // namespace scriptfix::ui
