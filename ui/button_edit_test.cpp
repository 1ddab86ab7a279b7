#include "ui/button_edit.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/ui/ui_test_support.h"
#include "ui/application.h"

namespace scriptfix::ui {
namespace {

class TTestForm : public TForm {
 public:
  TTestForm() : TForm(L"TTestForm", L"Test", 400, 100) {}
};

class ButtonEditTest : public ::testing::Test {
 protected:
  ButtonEditTest() {
    edit = std::make_unique<TButtonEdit>(form, TRect96{8, 8, 300, 21});
    edit->OnChange = [this] { changes.push_back(edit->Text()); };
    edit->OnButtonClick = [this] { ++clicks; };
    edit->OnAltBtnClick = [this] { ++alt_clicks; };
    form.Show();
    SetFocus(edit->Handle());
    Application->ProcessMessages();
  }

  RECT ButtonRect(TEditButton& button) { return testing::RectInParent(button.Handle()); }

  void Click(TEditButton& button, POINT up_at) {
    SendMessageW(button.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    SendMessageW(button.Handle(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(up_at.x, up_at.y));
    SendMessageW(button.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(up_at.x, up_at.y));
  }

  TTestForm form;
  std::unique_ptr<TButtonEdit> edit;
  std::vector<std::wstring> changes;
  int clicks = 0;
  int alt_clicks = 0;
};

TEST_F(ButtonEditTest, ButtonAtTheRightEndAltButtonHidden) {
  RECT client;
  GetClientRect(edit->Handle(), &client);
  EXPECT_EQ(edit->ButtonWidth(), 15);
  EXPECT_EQ(edit->AltBtnWidth(), 15);
  EXPECT_FALSE(edit->AltBtnVisible());

  RECT button = ButtonRect(edit->Button());
  EXPECT_EQ(button.right, client.right);
  EXPECT_EQ(button.right - button.left, Scale(15));
  EXPECT_EQ(button.top, 0);
  EXPECT_EQ(button.bottom, client.bottom);
  EXPECT_TRUE(IsWindowVisible(edit->Button().Handle()));
  EXPECT_FALSE(IsWindowVisible(edit->AltButton().Handle()));
  // Text never runs under the button.
  EXPECT_EQ(HIWORD(SendMessageW(edit->Handle(), EM_GETMARGINS, 0, 0)), Scale(15));

  edit->SetAltBtnVisible(true);
  RECT alt = ButtonRect(edit->AltButton());
  EXPECT_TRUE(IsWindowVisible(edit->AltButton().Handle()));
  EXPECT_EQ(alt.right, button.left);
  EXPECT_EQ(alt.right - alt.left, Scale(15));
  EXPECT_EQ(HIWORD(SendMessageW(edit->Handle(), EM_GETMARGINS, 0, 0)), 2 * Scale(15));
}

TEST_F(ButtonEditTest, ChangeOnEveryEditTypedPastedOrSet) {
  edit->SetText(L"C:\\data");
  SendMessageW(edit->Handle(), EM_SETSEL, 7, 7);
  SendMessageW(edit->Handle(), WM_CHAR, L'x', 0);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], L"C:\\data");
  EXPECT_EQ(changes[1], L"C:\\datax");

  // Pasting goes through the clipboard as a user's Ctrl+V does.
  ASSERT_TRUE(OpenClipboard(form.Handle()));
  EmptyClipboard();
  const std::wstring pasted = L"\\\u6570\u636E";
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (pasted.size() + 1) * sizeof(wchar_t));
  std::copy_n(pasted.c_str(), pasted.size() + 1, static_cast<wchar_t*>(GlobalLock(memory)));
  GlobalUnlock(memory);
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
  SendMessageW(edit->Handle(), WM_PASTE, 0, 0);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2], L"C:\\datax\\\u6570\u636E");
  EXPECT_EQ(clicks, 0);
}

TEST_F(ButtonEditTest, ButtonAndF4RaiseButtonClick) {
  Click(edit->Button(), {2, 2});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(GetFocus(), edit->Handle());
  EXPECT_FALSE(edit->Button().Pressed());

  // Released away from the button: no click.
  Click(edit->Button(), {-20, 2});
  EXPECT_EQ(clicks, 1);

  // F4 arrives through the message loop, as from the keyboard.
  PostMessageW(edit->Handle(), WM_KEYDOWN, VK_F4, 0);
  Application->ProcessMessages();
  EXPECT_EQ(clicks, 2);
  // Other keys are typing.
  PostMessageW(edit->Handle(), WM_KEYDOWN, VK_F5, 0);
  Application->ProcessMessages();
  EXPECT_EQ(clicks, 2);

  edit->SetAltBtnVisible(true);
  Click(edit->AltButton(), {2, 2});
  EXPECT_EQ(alt_clicks, 1);
  EXPECT_EQ(clicks, 2);
  EXPECT_TRUE(changes.empty());
}

TEST_F(ButtonEditTest, GlyphStaysWhenTheFocusMoves) {
  auto other = std::make_unique<TButtonEdit>(form, TRect96{8, 40, 300, 21});
  for (HWND focus : {other->Handle(), edit->Handle(), other->Handle()}) {
    SetFocus(focus);
    Application->ProcessMessages();
    // The top-left pixel of the middle one of the three dots, read back from the screen.
    RECT r;
    GetClientRect(edit->Button().Handle(), &r);
    const int dot = Scale(2), gap = Scale(1);
    POINT p{(r.right - (3 * dot + 2 * gap)) / 2 + dot + gap, (r.bottom - dot) / 2};
    ClientToScreen(edit->Button().Handle(), &p);
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetPixel(screen, p.x, p.y), GetSysColor(COLOR_BTNTEXT));
    ReleaseDC(nullptr, screen);
  }
}

TEST_F(ButtonEditTest, ButtonsAreNoTabStops) {
  EXPECT_FALSE(GetWindowLongPtrW(edit->Button().Handle(), GWL_STYLE) & WS_TABSTOP);
  EXPECT_EQ(GetNextDlgTabItem(form.Handle(), edit->Handle(), FALSE), edit->Handle());
}

TEST_F(ButtonEditTest, ExceptionFromTheHandlerIsShownNotPassedOn) {
  testing::ErrorCapture capture;
  edit->OnButtonClick = [] { throw std::runtime_error("Handler failed"); };
  PostMessageW(edit->Handle(), WM_KEYDOWN, VK_F4, 0);
  Application->ProcessMessages();
  Click(edit->Button(), {2, 2});
  ASSERT_EQ(capture.boxes.size(), 2u);
  EXPECT_EQ(capture.boxes[0].text, L"Handler failed.");
  EXPECT_EQ(capture.boxes[1].text, L"Handler failed.");
}

}  // namespace
}  // namespace scriptfix::ui
