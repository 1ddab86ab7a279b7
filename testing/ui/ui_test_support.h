// Test support for the window: error-box capture, acting on modal dialogs from a timer, and
// window geometry.
#pragma once

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "ui/application.h"
#include "ui/controls.h"

namespace scriptfix::ui::testing {

// Where a child window sits in its parent's client area.
RECT RectInParent(HWND hwnd);
// The rectangle a layout entry gives at the system's DPI: every edge scaled.
RECT Scaled(const TRect96& r);

std::wstring WindowText(HWND hwnd);
// The first descendant of parent whose text is text, or null.
HWND FindChildWithText(HWND parent, const std::wstring& text);
// The first visible descendant of parent of the window class, or null.
HWND FindChildOfClass(HWND parent, const std::wstring& class_name);

// Takes the place of the error box while it lives, keeping what would have been shown.
class ErrorCapture {
 public:
  struct Box {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT type;
  };
  ErrorCapture();
  ~ErrorCapture();
  std::vector<Box> boxes;

 private:
  TApplication::ErrorBoxFn saved_;
};

// Takes the place of the application's other message boxes (Application->ShowMessageBox) while
// it lives: keeps each box and answers it with answer.
class MessageBoxCapture {
 public:
  explicit MessageBoxCapture(int answer = IDOK);
  ~MessageBoxCapture();
  std::vector<ErrorCapture::Box> boxes;
  int answer;

 private:
  TApplication::MessageBoxFn saved_;
};

// An item of a shortcut menu as it shows.
struct MenuItemShown {
  std::wstring text;  // "" for a separator
  bool separator;
  bool grayed;
  bool operator==(const MenuItemShown&) const = default;
};
void PrintTo(const MenuItemShown& item, std::ostream* os);

// The text of a menu's item at a position.
std::wstring MenuItemText(HMENU menu, int position);

// Every 100 ms, from a timer that any modal loop of this thread runs, calls Look with the
// first shown window of this thread of window_class (#32768 a menu, #32770 a dialog; null when
// none shows). One watch at a time.
class ThreadWindowWatch {
 public:
  ThreadWindowWatch(const ThreadWindowWatch&) = delete;
  ThreadWindowWatch& operator=(const ThreadWindowWatch&) = delete;

 protected:
  explicit ThreadWindowWatch(const wchar_t* window_class);
  virtual ~ThreadWindowWatch();
  virtual void Look(HWND window) = 0;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
  const wchar_t* class_;
  UINT_PTR timer_;
};

// While a shortcut menu of this thread shows, calls act with its items from a timer that the
// menu's own loop runs; act gives the index of the item to choose, which is then chosen with the
// keyboard as a user would, or -1 to close the menu. A menu still open 20 s later fails the
// test and is closed. One watch at a time, and never beside a DialogWatch.
class MenuWatch : public ThreadWindowWatch {
 public:
  explicit MenuWatch(std::function<int(const std::vector<MenuItemShown>&)> act);
  int Seen() const { return seen_; }

 private:
  void Look(HWND menu_window) override;
  std::function<int(const std::vector<MenuItemShown>&)> act_;
  int seen_ = 0;
  int open_ticks_ = 0;
  HWND handled_ = nullptr;
};

// Presses keys as the keyboard does (SendInput), each down then all up in reverse, and handles
// messages until they have been taken from the queue. The window with the focus gets them.
void PressKeys(std::initializer_list<WORD> keys);

// The clipboard's text, "" when it holds none.
std::wstring ClipboardText();

// While a dialog of this thread (a window of class #32770) is shown, calls act with it from a
// timer that the dialog's own modal loop runs, until act says it is done. A dialog that act has
// not taken within 20 s fails the test, is printed with its thread's other windows, and is
// cancelled. One watch at a time.
class DialogWatch : public ThreadWindowWatch {
 public:
  explicit DialogWatch(std::function<bool(HWND)> act);
  int Seen() const { return seen_; }

 private:
  void Look(HWND dialog) override;
  static constexpr int kGiveUpTicks = 200;  // of 100 ms
  std::function<bool(HWND)> act_;
  int seen_ = 0;
  int settle_ = 0;
};

// Folders for the folder browser's tests, under C:\ and removed again. Wine's browser does not
// always find its way to a start folder under the user's profile (where the temp folder is),
// because the profile also shows on the desktop; through the drive it always does.
class BrowseTree {
 public:
  BrowseTree();
  ~BrowseTree();
  BrowseTree(const BrowseTree&) = delete;
  BrowseTree& operator=(const BrowseTree&) = delete;
  const std::string& root() const { return root_; }
  // Makes root\rel (rel with '\\'), its parents too, and gives its path.
  std::string Mkdir(const std::string& rel);
  // Sets the last access time of every folder made to days ago, as a folder nobody has
  // opened for a while has it: the first look into each then moves the time.
  void LastReadDaysAgo(int days);

 private:
  std::string root_;
  std::vector<std::string> made_;
};

// A drop as Explorer makes it: a DROPFILES block with the wide paths, in memory that
// DragFinish frees. Send it as WM_DROPFILES.
HGLOBAL MakeDrop(const std::vector<std::wstring>& paths);

// Which pixels are dark (text, not face or background): ink[y][x].
using TInk = std::vector<std::vector<bool>>;
// A window's client area, read back from the screen after it has painted.
TInk WindowInk(HWND hwnd);
// Text drawn in black on white with font, cut to the rectangle its ink covers. With
// glyph_indices, text holds glyph indices of the font rather than characters.
TInk TextInk(HFONT font, const std::wstring& text, bool glyph_indices = false);
// Whether part appears in whole, pixel for pixel.
bool Contains(const TInk& whole, const TInk& part);
// The ink cut to the rectangle it covers.
TInk Trimmed(const TInk& ink);
// The ink cut into what lies between blank columns, each trimmed: one glyph each, for text whose
// glyphs do not touch.
std::vector<TInk> Cells(const TInk& ink);
// Whether ink is the outline of a rectangle (with or without a mark inside), every side of it at
// least 4/5 inked: what a font draws for a character it has no glyph for.
bool IsBoxOutline(const TInk& ink);
// The dark pixels of a rectangle of a device context.
TInk InkOf(HDC dc, RECT r);
// Ink as lines of '#' and '.', for a failure's message.
std::string InkText(const TInk& ink);

// Presses a dialog's button (IDOK, IDCANCEL) as a click would; true, for a watch's act.
bool PressButton(HWND dialog, int id);

// Flips the low bit of the byte at offset of the file at path (a journal pack made damaged);
// false when it cannot be read or written.
bool FlipByte(const std::string& path, LONG offset);

// The text of the folder browser's selected tree item.
std::wstring SelectedFolderName(HWND dialog);

}  // namespace scriptfix::ui::testing
