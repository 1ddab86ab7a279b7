#include "ui/controls.h"

#include <commctrl.h>

#include "ui/application.h"
#include "ui/drop_files.h"

namespace scriptfix::ui {
namespace {

const wchar_t kControlProp[] = L"scriptfix.control";
const wchar_t kFormProp[] = L"scriptfix.form";

// The system menu's own commands are 0xF000 and above, and Windows keeps the low four bits of
// each command for itself.
constexpr UINT kFirstSystemItem = 0x1000;
constexpr UINT kSystemItemStep = 0x10;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

HICON AppIcon(int size) {
  return static_cast<HICON>(LoadImageW(Instance(), L"MAINICON", IMAGE_ICON, size, size, LR_SHARED));
}

}  // namespace

int SystemDpi() {
  static const int dpi = [] {
    HDC dc = GetDC(nullptr);
    int value = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return value > 0 ? value : 96;
  }();
  return dpi;
}

int Scale(int pixels96) { return Scale(pixels96, SystemDpi()); }

int Scale(int pixels96, int dpi) { return MulDiv(pixels96, dpi, 96); }

RECT ScaledEdges(const TRect96& r, int dpi) {
  return {Scale(r.left, dpi), Scale(r.top, dpi), Scale(r.left + r.width, dpi),
          Scale(r.top + r.height, dpi)};
}

// TWindow

TWindow::~TWindow() {
  if (handle_) {
    SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    DestroyWindow(handle_);
  }
}

void TWindow::CreateHandle(const wchar_t* class_name, const std::wstring& caption, DWORD style,
                           DWORD ex_style, int x, int y, int width, int height, HWND parent,
                           HBRUSH background) {
  WNDCLASSEXW wc{};
  if (!GetClassInfoExW(Instance(), class_name, &wc)) {
    wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = StaticWndProc;
    wc.hInstance = Instance();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.lpszClassName = class_name;
    if (!parent) {
      wc.hIcon = AppIcon(GetSystemMetrics(SM_CXICON));
      wc.hIconSm = AppIcon(GetSystemMetrics(SM_CXSMICON));
    }
    RegisterClassExW(&wc);
  }
  CreateWindowExW(ex_style, class_name, caption.c_str(), style, x, y, width, height, parent,
                  nullptr, Instance(), this);
}

LRESULT TWindow::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(handle_, msg, wparam, lparam);
}

LRESULT CALLBACK TWindow::StaticWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<TWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->handle_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->handle_ = nullptr;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  return Guarded([&] { return self->WndProc(msg, wparam, lparam); }, LRESULT{0});
}

// TControl

TControl::TControl(TForm& owner, const wchar_t* class_name, const std::wstring& text, DWORD style,
                   DWORD ex_style, TRect96 bounds)
    : bounds_(bounds) {
  const RECT at = ScaledEdges(bounds, SystemDpi());
  handle_ = CreateWindowExW(ex_style, class_name, text.c_str(), WS_CHILD | WS_VISIBLE | style,
                            at.left, at.top, at.right - at.left, at.bottom - at.top, owner.Handle(),
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(owner.NextControlId())),
                            Instance(), nullptr);
  SetPropW(handle_, kControlProp, this);
  SetWindowSubclass(handle_, StaticSubclassProc, 0, reinterpret_cast<DWORD_PTR>(this));
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(owner.Font()), FALSE);
}

TControl::~TControl() {
  if (handle_) {
    RemoveWindowSubclass(handle_, StaticSubclassProc, 0);
    RemovePropW(handle_, kControlProp);
    DestroyWindow(handle_);
  }
}

std::wstring TControl::Text() const {
  std::wstring text(GetWindowTextLengthW(handle_) + 1, L'\0');
  text.resize(GetWindowTextW(handle_, text.data(), static_cast<int>(text.size())));
  return text;
}

void TControl::SetText(const std::wstring& text) { SetWindowTextW(handle_, text.c_str()); }

TControl* TControl::FromHandle(HWND hwnd) {
  return static_cast<TControl*>(GetPropW(hwnd, kControlProp));
}

LRESULT TControl::SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefSubclassProc(handle_, msg, wparam, lparam);
}

LRESULT CALLBACK TControl::StaticSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                              UINT_PTR /*id*/, DWORD_PTR data) {
  auto* self = reinterpret_cast<TControl*>(data);
  if (msg == WM_NCDESTROY) {
    RemoveWindowSubclass(hwnd, StaticSubclassProc, 0);
    RemovePropW(hwnd, kControlProp);
    self->handle_ = nullptr;
    return DefSubclassProc(hwnd, msg, wparam, lparam);
  }
  return Guarded([&] { return self->SubclassProc(msg, wparam, lparam); }, LRESULT{0});
}

// TPopupMenu

TMenuItem& TPopupMenu::Add(const std::wstring& caption, TNotifyEvent on_click) {
  items_.push_back(std::make_unique<TMenuItem>(TMenuItem{caption, true, std::move(on_click)}));
  return *items_.back();
}

void TPopupMenu::Popup(HWND owner, POINT at) {
  if (OnPopup) OnPopup();
  HMENU menu = CreatePopupMenu();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TMenuItem& item = *items_[i];
    if (item.Caption == L"-") {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING | (item.Enabled ? MF_ENABLED : MF_GRAYED), i + 1,
                  item.Caption.c_str());
    }
  }
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const int chosen = static_cast<int>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, at.x, at.y, 0, owner, nullptr));
  DestroyMenu(menu);
  if (chosen <= 0 || static_cast<std::size_t>(chosen) > items_.size()) return;
  const TMenuItem& item = *items_[chosen - 1];
  if (item.Enabled && item.OnClick) item.OnClick();
}

// TButton

TButton::TButton(TForm& owner, TRect96 bounds, const std::wstring& caption)
    : TControl(owner, L"BUTTON", caption, WS_TABSTOP | BS_PUSHBUTTON, 0, bounds) {}

void TButton::Notify(WORD code) {
  if (code == BN_CLICKED && OnClick) OnClick();
}

LRESULT TButton::SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  // The button class takes the second click of a double-click for a press of its own, and a
  // button here starts a run that must not go twice.
  if (msg == WM_LBUTTONDBLCLK) return 0;
  return TControl::SubclassProc(msg, wparam, lparam);
}

// TMemo

TMemo::TMemo(TForm& owner, TRect96 bounds)
    : TControl(owner, L"EDIT", L"",
               WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
               WS_EX_CLIENTEDGE, bounds) {
  // 0 lifts the limit as far as the control goes; the default would stop a long run's log.
  SendMessageW(Handle(), EM_SETLIMITTEXT, 0, 0);
}

void TMemo::AddLine(const std::wstring& line) { AddLines({line}); }

void TMemo::AddLines(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return;
  const int end = GetWindowTextLengthW(Handle());
  std::wstring text;
  for (const std::wstring& line : lines) {
    if (end > 0 || !text.empty()) text += L"\r\n";
    text += line;
  }
  SendMessageW(Handle(), EM_SETSEL, end, end);
  SendMessageW(Handle(), EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

std::vector<std::wstring> TMemo::Lines() const {
  std::vector<std::wstring> lines;
  const std::wstring text = Text();
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(L"\r\n", start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) break;
    start = end + 2;
  }
  return lines;
}

HBRUSH TMemo::Background(HDC dc) {
  // Read-only edits would take the button face; the log stays white like any memo.
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  return GetSysColorBrush(COLOR_WINDOW);
}

LRESULT TMemo::SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CONTEXTMENU && PopupMenu) {
    POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    if (lparam == -1) {
      // From the keyboard: at the caret, or at the top left while it is scrolled out of view.
      DWORD start = 0;
      SendMessageW(Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
      const LRESULT pos = SendMessageW(Handle(), EM_POSFROMCHAR, start, 0);
      RECT client;
      GetClientRect(Handle(), &client);
      at = {static_cast<short>(LOWORD(pos)), static_cast<short>(HIWORD(pos))};
      if (pos == -1 || !PtInRect(&client, at)) at = {0, 0};
      ClientToScreen(Handle(), &at);
    }
    // As the edit control's own menu does: what it then selects shows.
    if (GetFocus() != Handle()) SetFocus(Handle());
    PopupMenu->Popup(Handle(), at);
    return 0;
  }
  LRESULT result = TControl::SubclassProc(msg, wparam, lparam);
  // Tab leaves the log for the next control instead of staying in it.
  if (msg == WM_GETDLGCODE) result &= ~(DLGC_WANTTAB | DLGC_WANTALLKEYS);
  return result;
}

// TForm

TForm::TForm(const wchar_t* class_name, const std::wstring& caption, int client_width,
             int client_height)
    : font_(CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, L"Tahoma")) {
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;
  RECT frame{0, 0, Scale(client_width), Scale(client_height)};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  CreateHandle(class_name, caption, style, ex_style, 0, 0, frame.right - frame.left,
               frame.bottom - frame.top, nullptr, GetSysColorBrush(COLOR_BTNFACE));
  SetPropW(Handle(), kFormProp, this);
  SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
}

TForm::~TForm() {
  if (Handle()) {
    RemovePropW(Handle(), kFormProp);
    DestroyWindow(Handle());
  }
  DeleteObject(font_);
}

void TForm::Show() {
  ShowWindow(Handle(), SW_SHOWNORMAL);
  UpdateWindow(Handle());
}

TForm* TForm::FromHandle(HWND hwnd) { return static_cast<TForm*>(GetPropW(hwnd, kFormProp)); }

void TForm::AddSystemMenuItem(const std::wstring& caption, TNotifyEvent on_click) {
  HMENU menu = GetSystemMenu(Handle(), FALSE);
  if (system_items_.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  if (caption == L"-") {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    return;
  }
  const UINT id = kFirstSystemItem + kSystemItemStep * static_cast<UINT>(system_items_.size());
  AppendMenuW(menu, MF_STRING, id, caption.c_str());
  system_items_.push_back(std::move(on_click));
}

LRESULT TForm::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
      if (TControl* control = TControl::FromHandle(reinterpret_cast<HWND>(lparam))) {
        control->Notify(HIWORD(wparam));
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      if (TControl* control = TControl::FromHandle(reinterpret_cast<HWND>(lparam))) {
        if (HBRUSH brush = control->Background(reinterpret_cast<HDC>(wparam))) {
          return reinterpret_cast<LRESULT>(brush);
        }
      }
      break;
    case WM_SETCURSOR:
      if (Application->Busy()) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      // Focus returns to the control that had it, the first in tab order at first.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(Handle(), focus)) focus_ = focus;
      } else {
        HWND target =
            focus_ && IsWindow(focus_) ? focus_ : GetNextDlgTabItem(Handle(), nullptr, FALSE);
        if (target) {
          SetFocus(target);
          return 0;
        }
      }
      break;
    case WM_SYSCOMMAND: {
      const UINT id = static_cast<UINT>(wparam & 0xFFF0);
      if (id >= kFirstSystemItem && (id - kFirstSystemItem) % kSystemItemStep == 0 &&
          (id - kFirstSystemItem) / kSystemItemStep < system_items_.size()) {
        const TNotifyEvent& on_click = system_items_[(id - kFirstSystemItem) / kSystemItemStep];
        if (on_click && !Application->Busy()) on_click();
        return 0;
      }
      break;
    }
    case WM_DROPFILES: {
      auto drop = reinterpret_cast<HDROP>(wparam);
      const std::vector<std::wstring> files = DroppedFiles(drop);
      DragFinish(drop);
      if (OnDropFiles && !Application->Busy()) OnDropFiles(files);
      return 0;
    }
    case WM_CLOSE:
      // Refused during a run: the run still appends to the log and returns into this window.
      if (Application->Busy()) return 0;
      break;
    case WM_DESTROY:
      RemovePropW(Handle(), kFormProp);
      if (Application->MainForm == this) PostQuitMessage(0);
      return 0;
  }
  if (msg == StateMessage()) return StateReply();
  return TWindow::WndProc(msg, wparam, lparam);
}

}  // namespace scriptfix::ui
