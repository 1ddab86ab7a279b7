#include "ui/application.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/ui/ui_test_support.h"
#include "ui/controls.h"

namespace scriptfix::ui {
namespace {

TEST(TitleFromFileName, NameUpToFirstDotRestLowerCase) {
  const struct {
    const wchar_t* path;
    const wchar_t* title;
  } cases[] = {
      {L"C:\\Program Files\\scriptfix\\scriptfix.exe", L"scriptfix"},
      {L"Z:\\build\\SCRIPTFIX.EXE", L"Scriptfix"},
      {L"ScriptFix.Tool.exe", L"Scriptfix"},
      {L"C:\\a.b\\Tool", L"Tool"},
      {L"\\\\server\\share\\\u00C4\u00D6X.EXE", L"\u00C4\u00F6x"},
      {L"C:\\x\\.exe", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleFromFileName(c.path), c.title) << c.path;
}

TEST(Application, TitleIsTheRunningExecutables) { EXPECT_EQ(Application->Title, L"ui_test"); }

TEST(ShowException, ErrorBoxWithMessageAndDotRule) {
  const struct {
    const char* message;
    const wchar_t* shown;
  } cases[] = {
      {"Stream write error", L"Stream write error."}, {"Ends in a dot.", L"Ends in a dot."},
      {"Ends in a space ", L"Ends in a space "},      {"Ends in a dash -", L"Ends in a dash -"},
      {"Ends in a slash /", L"Ends in a slash /."},   {"", L""},
  };
  testing::ErrorCapture capture;
  for (const auto& c : cases) Application->ShowException(std::runtime_error(c.message));
  ASSERT_EQ(capture.boxes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(capture.boxes[i].text, cases[i].shown);
    EXPECT_EQ(capture.boxes[i].caption, L"ui_test");
    EXPECT_EQ(capture.boxes[i].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONERROR));
  }
}

TEST(ShowException, MessageComesFromTheAnsiCodePage) {
  if (GetACP() != 936) GTEST_SKIP() << "needs code page 936";
  testing::ErrorCapture capture;
  // 无法访问 ("cannot access"): its last byte sorts after '.', so the dot follows.
  Application->ShowException(std::runtime_error("\xCE\xDE\xB7\xA8\xB7\xC3\xCE\xCA"));
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, L"\u65E0\u6CD5\u8BBF\u95EE.");
  // With the system's own full stop, 。, it takes no dot of ours.
  Application->ShowException(std::runtime_error("\xCE\xDE\xB7\xA8\xB7\xC3\xCE\xCA\xA1\xA3"));
  ASSERT_EQ(capture.boxes.size(), 2u);
  EXPECT_EQ(capture.boxes[1].text, L"\u65E0\u6CD5\u8BBF\u95EE\u3002");
}

TEST(ShowException, RealMessageBoxIsModalErrorBoxWithOk) {
  std::wstring text, caption;
  bool has_ok = false;
  testing::DialogWatch watch([&](HWND box) {
    caption = testing::WindowText(box);
    has_ok = GetDlgItem(box, IDOK) != nullptr;
    if (HWND label = testing::FindChildWithText(box, L"Cannot open file \"x\". Gone.")) {
      text = testing::WindowText(label);
    }
    return testing::PressButton(box, IDOK);
  });
  Application->ShowException(std::runtime_error("Cannot open file \"x\". Gone"));
  EXPECT_EQ(watch.Seen(), 1);
  EXPECT_EQ(text, L"Cannot open file \"x\". Gone.");
  EXPECT_EQ(caption, L"ui_test");
  EXPECT_TRUE(has_ok);
}

TEST(Guarded, ExceptionIsShownAndTheFailureValueReturned) {
  testing::ErrorCapture capture;
  EXPECT_EQ(Guarded([]() -> int { throw std::runtime_error("Broken"); }, -1), -1);
  EXPECT_EQ(Guarded([]() -> int { throw 42; }, -2), -2);
  EXPECT_EQ(Guarded([] { return 7; }, -3), 7);
  ASSERT_EQ(capture.boxes.size(), 2u);
  EXPECT_EQ(capture.boxes[0].text, L"Broken.");
  EXPECT_EQ(capture.boxes[1].text, L"Unknown error.");
}

TEST(WaitCursor, ShownWhileItLivesAndNested) {
  HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_FALSE(Application->Busy());
  {
    TWaitCursor outer;
    EXPECT_EQ(GetCursor(), wait);
    {
      TWaitCursor inner;
      EXPECT_TRUE(Application->Busy());
    }
    EXPECT_TRUE(Application->Busy());
    EXPECT_EQ(GetCursor(), wait);
  }
  EXPECT_FALSE(Application->Busy());
  EXPECT_NE(GetCursor(), wait);
}

TEST(StateMessage, FormsAnswerBusyAndHowManyTimesBusyEnded) {
  TForm form(L"TStateTestForm", L"state", 100, 100);
  // By name, as a program driving the window registers it.
  const UINT message = RegisterWindowMessageW(L"scriptfix.state");
  const auto state = [&] { return SendMessageW(form.Handle(), message, 0, 0); };
  const LRESULT before = state();
  EXPECT_EQ(before & 3, 1);
  {
    TWaitCursor outer;
    EXPECT_EQ(state(), before | 2);
    { TWaitCursor inner; }
    EXPECT_EQ(state(), before | 2);
  }
  EXPECT_EQ(state(), before + 4);

  // The error box of a run that failed shows once the run has ended.
  LRESULT in_box = 0;
  const TApplication::ErrorBoxFn saved = Application->ErrorBox;
  Application->ErrorBox = [&](HWND, const std::wstring&, const std::wstring&, UINT) {
    in_box = state();
  };
  Guarded(
      [] {
        TWaitCursor wait;
        throw std::runtime_error("Stream write error");
        return 0;
      },
      0);
  Application->ErrorBox = saved;
  EXPECT_EQ(in_box, before + 8);
  EXPECT_EQ(state(), before + 8);
}

}  // namespace
}  // namespace scriptfix::ui
