#include "ui/folder_complete.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/ansi.h"
#include "ui/application.h"
#include "ui/button_edit.h"
#include "ui/ui_test_support.h"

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

class TTestForm : public TForm {
 public:
  TTestForm() : TForm(L"TTestForm", L"Test", 400, 100) {}
};

// The number of entries of the visible suggestion list, as Wine shows it (a list box in a
// pop-up window of this thread), or -1 when none shows.
BOOL CALLBACK VisitForList(HWND hwnd, LPARAM data) {
  wchar_t name[32] = L"";
  GetClassNameW(hwnd, name, 32);
  if (IsWindowVisible(hwnd) && _wcsicmp(name, L"ListBox") == 0) {
    *reinterpret_cast<LRESULT*>(data) = SendMessageW(hwnd, LB_GETCOUNT, 0, 0);
    return FALSE;
  }
  if (IsWindowVisible(hwnd)) EnumChildWindows(hwnd, VisitForList, data);
  return *reinterpret_cast<LRESULT*>(data) < 0;
}

LRESULT SuggestionsShown() {
  LRESULT count = -1;
  EnumThreadWindows(GetCurrentThreadId(), VisitForList, reinterpret_cast<LPARAM>(&count));
  return count;
}

TEST(AutoCompleteFolders, TypingListsTheFoldersAndChangesNothing) {
  testing::BrowseTree folders;
  folders.Mkdir("Envir\\QuestDiary");
  folders.Mkdir("Envir\\Market_Def");
  TTestForm form;
  TButtonEdit edit(form, TRect96{8, 8, 300, 21});
  std::vector<std::wstring> changes;
  edit.OnChange = [&] { changes.push_back(edit.Text()); };
  ASSERT_TRUE(AutoCompleteFolders(edit.Handle()));
  form.Show();
  SetFocus(edit.Handle());
  Application->ProcessMessages();
  EXPECT_EQ(SuggestionsShown(), -1);

  // Typed key by key: the folder and its delimiter offer both subfolders, the first letters of
  // one offer that one, and what is typed stays as typed (nothing is appended).
  const struct {
    std::wstring more;
    LRESULT offered;
  } steps[] = {{AnsiToWide(folders.root()) + L"\\Envir\\", 2}, {L"Que", 1}, {L"x", -1}};
  std::wstring typed;
  for (const auto& step : steps) {
    for (wchar_t c : step.more) SendMessageW(edit.Handle(), WM_CHAR, c, 1);
    Application->ProcessMessages();
    typed += step.more;
    EXPECT_EQ(edit.Text(), typed);
    EXPECT_EQ(changes.size(), typed.size());
    EXPECT_EQ(changes.back(), typed);
    EXPECT_EQ(SuggestionsShown(), step.offered) << typed.c_str();
  }
}

}  // namespace
}  // namespace scriptfix::ui
