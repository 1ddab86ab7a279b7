// The path field's folder completion: as the user edits the text, a list offers the folders
// whose paths complete it, and taking one puts it in the field. The text changes only when the
// user takes a suggestion (nothing is appended while typing).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/controls.h"

namespace scriptfix::ui {

// The subfolders of folder (a path ending in a delimiter), each as folder followed by its name,
// in the order the file system lists them.
std::vector<std::wstring> Subfolders(const std::wstring& folder);

// Of the paths in folders, those that complete text: that begin with it and are longer, letter
// case aside (as the file system compares names), sorted the same way.
std::vector<std::wstring> Completions(const std::wstring& text, std::vector<std::wstring> folders);

// The subfolders of the folder that text names up to its last delimiter that complete text.
std::vector<std::wstring> FolderCompletions(const std::wstring& text);

// The list of completions for an edit: a pop-up of the edit's form, shown below the edit (above
// it where the screen has no room below) while the text the user last edited has completions,
// and never over the windows in keep_clear, so that a click meant for one of them always
// reaches it. It closes on Escape, on a click
// anywhere but on it, when the edit loses the focus and when the form moves or is resized. A
// click on a suggestion, or Enter on the one chosen with the arrow keys, puts it in the edit.
// Text the program sets never opens it.
class TFolderComplete : public TWindow {
 public:
  TFolderComplete(HWND edit, std::vector<HWND> keep_clear);
  ~TFolderComplete() override;

  bool Shown() const { return IsWindowVisible(Handle()) != FALSE; }
  HWND List() const { return list_; }

 protected:
  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void Update();
  void Close();
  void Take(int index);
  void Select(int index);
  void Place(int rows);
  // Moves at down (direction > 0) or up past each window in keep_clear it overlaps.
  void MovePastKeepClear(RECT& at, int direction) const;

  // What the edit, the form and the list get before their own procedures: the message's result
  // when it is handled here, else nothing, and the message goes on.
  std::optional<LRESULT> EditMessage(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> FormMessage(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> ListMessage(HWND, UINT, WPARAM, LPARAM);
  // The subclass procedure giving a window's messages to Handler first; it removes itself and
  // forgets the window as the window goes.
  template <std::optional<LRESULT> (TFolderComplete::*Handler)(HWND, UINT, WPARAM, LPARAM),
            HWND TFolderComplete::*Window>
  static LRESULT CALLBACK Subclassed(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  // commctrl.h's SUBCLASSPROC.
  using SubclassProcedure = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  static const SubclassProcedure kEditProc, kFormProc, kListProc;
  static LRESULT CALLBACK MouseHook(int code, WPARAM wparam, LPARAM lparam);

  HWND edit_;
  HWND form_;
  HWND list_ = nullptr;
  std::vector<HWND> keep_clear_;
  bool setting_text_ = false;
  HHOOK hook_ = nullptr;
};

}  // namespace scriptfix::ui
