// A small window layer over Win32: forms, buttons and memos, laid out in pixels at 96 DPI and
// scaled to the system's DPI.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace scriptfix::ui {

using TNotifyEvent = std::function<void()>;

// Position and size in pixels at 96 DPI.
struct TRect96 {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The system's DPI (the process is system-DPI aware) and a length at 96 DPI scaled to it.
int SystemDpi();
int Scale(int pixels96);
int Scale(int pixels96, int dpi);

// Where a rectangle lies at dpi: each edge scaled on its own and the size taken from the edges,
// so edges that line up at 96 DPI line up at every scale (sizes rounded separately would not).
RECT ScaledEdges(const TRect96& r, int dpi);

// The window an object of TWindow or TControl makes and destroys: never copied, null before
// it is made and once it is gone.
class TWindowHandle {
 public:
  TWindowHandle(const TWindowHandle&) = delete;
  TWindowHandle& operator=(const TWindowHandle&) = delete;
  virtual ~TWindowHandle() = default;

  HWND Handle() const { return handle_; }

 private:
  friend class TWindow;
  friend class TControl;
  TWindowHandle() = default;
  HWND handle_ = nullptr;
};

// A window of a class of its own. One static window procedure finds the object from the handle
// and calls its WndProc.
class TWindow : public TWindowHandle {
 public:
  ~TWindow() override;

 protected:
  TWindow() = default;
  // Registers the class on first use; the object receives every message from WM_NCCREATE on.
  void CreateHandle(const wchar_t* class_name, const std::wstring& caption, DWORD style,
                    DWORD ex_style, int x, int y, int width, int height, HWND parent,
                    HBRUSH background = nullptr);
  virtual LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam);

 private:
  static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
};

class TForm;

// A system control (edit, button) placed on a form. Its notifications come back to it through
// the form, and its messages pass through SubclassProc first.
class TControl : public TWindowHandle {
 public:
  ~TControl() override;

  const TRect96& Bounds() const { return bounds_; }
  std::wstring Text() const;
  void SetText(const std::wstring& text);

  static TControl* FromHandle(HWND hwnd);

  // A WM_COMMAND notification the form received from this control.
  virtual void Notify(WORD /*code*/) {}
  // The background brush for WM_CTLCOLOR*, or null for the default.
  virtual HBRUSH Background(HDC /*dc*/) { return nullptr; }

 protected:
  TControl(TForm& owner, const wchar_t* class_name, const std::wstring& text, DWORD style,
           DWORD ex_style, TRect96 bounds);
  virtual LRESULT SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam);

 private:
  static LRESULT CALLBACK StaticSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                             UINT_PTR id, DWORD_PTR data);
  TRect96 bounds_;
};

// An item of a shortcut menu; the caption "-" makes a separator.
struct TMenuItem {
  std::wstring Caption;
  bool Enabled = true;
  TNotifyEvent OnClick;
};

// A shortcut menu. The chosen item's OnClick runs once the menu has closed, as a click on a
// button does, so what it does may open boxes of its own.
class TPopupMenu {
 public:
  // The item stays where it is for the menu's life.
  TMenuItem& Add(const std::wstring& caption, TNotifyEvent on_click = {});
  const std::vector<std::unique_ptr<TMenuItem>>& Items() const { return items_; }
  // Runs before the menu shows, to set the items' state.
  TNotifyEvent OnPopup;
  // Shows the menu at a point on the screen, owned by owner, until the user chooses or leaves.
  void Popup(HWND owner, POINT at);

 private:
  std::vector<std::unique_ptr<TMenuItem>> items_;
};

// A push button. A double-click is one press: the second click of it does nothing.
class TButton : public TControl {
 public:
  TButton(TForm& owner, TRect96 bounds, const std::wstring& caption);
  TNotifyEvent OnClick;
  void Notify(WORD code) override;

 protected:
  LRESULT SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) override;
};

// A read-only, word-wrapping log with a vertical scroll bar and no length limit.
class TMemo : public TControl {
 public:
  TMemo(TForm& owner, TRect96 bounds);
  // Append after the last line. Each append costs time that grows with the text the control
  // already holds, so many lines go in one.
  void AddLine(const std::wstring& line);
  void AddLines(const std::vector<std::wstring>& lines);
  std::vector<std::wstring> Lines() const;
  HBRUSH Background(HDC dc) override;
  // Shown in place of the edit control's own menu, at the pointer or, from the keyboard, at
  // the caret.
  TPopupMenu* PopupMenu = nullptr;

 protected:
  LRESULT SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) override;
};

// A top-level window at the screen's top-left, with a sizable border, the button-face colour and
// the form's font on all its controls. The controls keep their place when it is resized.
class TForm : public TWindow {
 public:
  TForm(const wchar_t* class_name, const std::wstring& caption, int client_width,
        int client_height);
  ~TForm() override;

  HFONT Font() const { return font_; }
  void Show();

  // Every key pressed in the form or its controls, before the control it goes to: true takes
  // it, and the control never sees it.
  std::function<bool(const MSG&)> OnShortCut;
  // Appends an item to the window's system menu, the first one after a separator; the caption
  // "-" makes a separator. Chosen
  // during a run (only another program can), it does nothing.
  void AddSystemMenuItem(const std::wstring& caption, TNotifyEvent on_click);

  // Paths dropped on the form, or on a control that passes the drop on, in the drop's order.
  // A drop during a run is ignored.
  std::function<void(const std::vector<std::wstring>&)> OnDropFiles;
  static TForm* FromHandle(HWND hwnd);

  // Control ids start above those the dialog manager sends (IDOK, IDCANCEL).
  int NextControlId() { return next_id_++; }

 protected:
  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  HFONT font_ = nullptr;
  HWND focus_ = nullptr;
  int next_id_ = 100;
  std::vector<TNotifyEvent> system_items_;
};

}  // namespace scriptfix::ui
