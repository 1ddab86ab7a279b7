// The application object: start-up, the message loop and the default error display.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scriptfix::ui {

class TForm;

// The executable's file name up to its first dot, every character after the first in lower case.
std::wstring TitleFromFileName(std::wstring_view path);

class TApplication {
 public:
  TApplication();
  ~TApplication();

  // COM for the shell's folder browser, the common controls, and the title.
  void Initialize();

  // Creates a form that lives until the program ends; the first one is the main window, and
  // closing it ends Run.
  template <typename F>
  void CreateForm(F*& ref) {
    auto form = std::make_unique<F>();
    ref = form.get();
    if (!MainForm) MainForm = ref;
    forms_.push_back(std::move(form));
  }

  // Shows the main window and handles messages until it is closed.
  void Run();
  // Handles every message already waiting, then returns.
  void ProcessMessages();
  // For a run on this thread: handles paint and every other message waiting, but drops mouse
  // and keyboard input (and dropped files), so the windows repaint and answer Windows while
  // the user cannot start anything. Returns after a bounded time even if messages keep coming.
  void ProcessMessagesDuringRun();

  // The default error display: a modal error box with the exception's message. Never throws.
  void ShowException(const std::exception& e);

  // Shows the error box in place of MessageBox when set: tests put a capture here.
  using ErrorBoxFn = std::function<void(HWND owner, const std::wstring& text,
                                        const std::wstring& caption, UINT type)>;
  ErrorBoxFn ErrorBox;

  // A message box over owner with the application's title; gives the button pressed (IDYES,
  // IDOK...). Tests put an answer in OnMessageBox.
  int ShowMessageBox(HWND owner, const std::wstring& text, UINT type);
  using MessageBoxFn = std::function<int(HWND owner, const std::wstring& text,
                                         const std::wstring& caption, UINT type)>;
  MessageBoxFn OnMessageBox;

  // Set while a conversion or an undo runs; the windows then show the wait cursor.
  bool Busy() const { return busy_ > 0; }
  // How many times Busy has ended, so a program driving the window can tell a run that ended
  // from one that has not begun.
  unsigned BusyEnded() const { return busy_ended_; }

  std::wstring Title;
  TForm* MainForm = nullptr;

 private:
  friend class TWaitCursor;
  void Dispatch(MSG& msg);
  int busy_ = 0;
  unsigned busy_ended_ = 0;
  std::vector<std::unique_ptr<TForm>> forms_;
};

extern TApplication* Application;

// Every form answers this registered message ("scriptfix.state") with StateReply, for programs
// that drive the window and must know when it takes input (the window suites' probe): bit 0
// always set, bit 1 while Busy, BusyEnded from bit 2 up. A window that does not know the message
// answers 0.
UINT StateMessage();
LRESULT StateReply();

// Shows the wait cursor for its lifetime, and marks the application busy. The last one to end
// drops the mouse and keyboard input still waiting, as ProcessMessagesDuringRun does.
class TWaitCursor {
 public:
  TWaitCursor();
  ~TWaitCursor();
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;

 private:
  HCURSOR previous_;
};

// Windows calls into the program only through window and dialog procedures; each runs its work
// through Guarded, so an exception ends the handler it arose in, is shown, and never unwinds
// through Windows' own frames.
template <typename Fn, typename R>
R Guarded(Fn&& fn, R failed) {
  try {
    return fn();
  } catch (const std::exception& e) {
    Application->ShowException(e);
  } catch (...) {
    Application->ShowException(std::runtime_error("Unknown error"));
  }
  return failed;
}

}  // namespace scriptfix::ui
