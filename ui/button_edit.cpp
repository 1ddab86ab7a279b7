#include "ui/button_edit.h"

namespace scriptfix::ui {

// TEditButton

TEditButton::TEditButton(HWND edit, TNotifyEvent on_click) : on_click_(std::move(on_click)) {
  CreateHandle(L"TEditButton", L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, 0, edit);
}

void TEditButton::SetPressed(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  InvalidateRect(Handle(), nullptr, FALSE);
}

void TEditButton::Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(Handle(), &ps);
  RECT r;
  GetClientRect(Handle(), &r);
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &r, pressed_ ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
  // Three dots in the middle, moved down and right while pressed.
  const int dot = Scale(2);
  const int gap = Scale(1);
  const int shift = pressed_ ? 1 : 0;
  const int x0 = (r.right - (3 * dot + 2 * gap)) / 2 + shift;
  const int y0 = (r.bottom - dot) / 2 + shift;
  HWND edit = GetParent(Handle());
  HBRUSH ink = GetSysColorBrush(IsWindowEnabled(edit) ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  for (int i = 0; i < 3; ++i) {
    RECT d{x0 + i * (dot + gap), y0, x0 + i * (dot + gap) + dot, y0 + dot};
    FillRect(dc, &d, ink);
  }
  EndPaint(Handle(), &ps);
}

LRESULT TEditButton::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_PAINT:
      Paint();
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(GetParent(Handle()));
      SetCapture(Handle());
      SetPressed(true);
      return 0;
    case WM_MOUSEMOVE:
      if (GetCapture() == Handle()) {
        RECT r;
        GetClientRect(Handle(), &r);
        POINT p{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        SetPressed(PtInRect(&r, p));
      }
      return 0;
    case WM_LBUTTONUP:
      if (GetCapture() == Handle()) {
        const bool clicked = pressed_;
        ReleaseCapture();
        if (clicked && on_click_) on_click_();
      }
      return 0;
    case WM_CAPTURECHANGED:
      SetPressed(false);
      return 0;
  }
  return TWindow::WndProc(msg, wparam, lparam);
}

// TButtonEdit

TButtonEdit::TButtonEdit(TForm& owner, TRect96 bounds)
    : TControl(owner, L"EDIT", L"", WS_TABSTOP | WS_CLIPCHILDREN | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
               bounds),
      button_(Handle(),
              [this] {
                if (OnButtonClick) OnButtonClick();
              }),
      alt_button_(Handle(), [this] {
        if (OnAltBtnClick) OnAltBtnClick();
      }) {
  LayOutButtons();
}

void TButtonEdit::SetButtonWidth(int width) {
  button_width_ = width;
  LayOutButtons();
}

void TButtonEdit::SetAltBtnWidth(int width) {
  alt_width_ = width;
  LayOutButtons();
}

void TButtonEdit::SetAltBtnVisible(bool visible) {
  alt_visible_ = visible;
  LayOutButtons();
}

void TButtonEdit::LayOutButtons() {
  RECT r;
  GetClientRect(Handle(), &r);
  const int width = Scale(button_width_);
  const int alt_width = alt_visible_ ? Scale(alt_width_) : 0;
  SetWindowPos(button_.Handle(), nullptr, r.right - width, 0, width, r.bottom,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  SetWindowPos(alt_button_.Handle(), nullptr, r.right - width - Scale(alt_width_), 0,
               Scale(alt_width_), r.bottom,
               SWP_NOZORDER | SWP_NOACTIVATE | (alt_visible_ ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
  // The text stops where the buttons begin.
  SendMessageW(Handle(), EM_SETMARGINS, EC_RIGHTMARGIN, MAKELPARAM(0, width + alt_width));
}

void TButtonEdit::Notify(WORD code) {
  if (code == EN_CHANGE && OnChange) OnChange();
}

LRESULT TButtonEdit::SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_KEYDOWN:
      if (wparam == VK_F4 && GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0) {
        if (OnButtonClick) OnButtonClick();
        return 0;
      }
      break;
    case WM_DROPFILES:
      // A drop on the field is a drop on its form.
      return SendMessageW(GetParent(Handle()), msg, wparam, lparam);
    case WM_SIZE: {
      LRESULT result = TControl::SubclassProc(msg, wparam, lparam);
      LayOutButtons();
      return result;
    }
    case WM_NCPAINT:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: {
      // A themed edit draws its frame over the whole window, buttons included.
      LRESULT result = TControl::SubclassProc(msg, wparam, lparam);
      for (HWND button : {button_.Handle(), alt_button_.Handle()}) {
        RedrawWindow(button, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
      }
      return result;
    }
  }
  return TControl::SubclassProc(msg, wparam, lparam);
}

}  // namespace scriptfix::ui
