// A one-line edit with an attached button at its right end, and an alternate button left of it
// that stays hidden unless asked for. The button, or F4 while the edit has the focus, raises
// OnButtonClick; every change of the text, typed or set, raises OnChange.
#pragma once

#include "ui/controls.h"

namespace scriptfix::ui {

// A flat push button showing an ellipsis that never takes the focus from its edit.
class TEditButton : public TWindow {
 public:
  TEditButton(HWND edit, TNotifyEvent on_click);
  bool Pressed() const { return pressed_; }

 protected:
  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void Paint();
  void SetPressed(bool pressed);
  TNotifyEvent on_click_;
  bool pressed_ = false;
};

class TButtonEdit : public TControl {
 public:
  TButtonEdit(TForm& owner, TRect96 bounds);

  TNotifyEvent OnChange;
  TNotifyEvent OnButtonClick;
  TNotifyEvent OnAltBtnClick;

  // Widths in pixels at 96 DPI.
  int ButtonWidth() const { return button_width_; }
  void SetButtonWidth(int width);
  int AltBtnWidth() const { return alt_width_; }
  void SetAltBtnWidth(int width);
  bool AltBtnVisible() const { return alt_visible_; }
  void SetAltBtnVisible(bool visible);

  TEditButton& Button() { return button_; }
  TEditButton& AltButton() { return alt_button_; }

  void Notify(WORD code) override;

 protected:
  LRESULT SubclassProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void LayOutButtons();
  int button_width_ = 15;
  int alt_width_ = 15;
  bool alt_visible_ = false;
  TEditButton button_;
  TEditButton alt_button_;
};

}  // namespace scriptfix::ui
