// The main window's tests' fixture and what several of their files share: a shown TForm1 beside
// a scratch tree, the log's lines, a watch on the window during a long run or undo.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_tree.h"
#include "ui/Unit2.h"
#include "ui/ansi.h"
#include "ui/application.h"

namespace scriptfix::ui {

inline const std::wstring kChanges = L"   1\u5904\u4FEE\u6539";  // "   1处修改"

// Whether text ends in one full stop: ours, or the system's own (。), never both.
bool EndsInOneStop(const std::wstring& text);

// A folder name in the ANSI code page, to see the log convert it.
std::string LocalFolderName();

// File i of a tree of many, in 30 folders.
std::string ManyName(int i);

class Form1Test : public ::testing::Test {
 protected:
  Form1Test() : form(std::make_unique<TForm1>()) {
    form->Show();
    Application->ProcessMessages();
  }

  void Press(scriptfix::ui::TButton& button) {
    SendMessageW(button.Handle(), BM_CLICK, 0, 0);
    Application->ProcessMessages();
  }

  // What the log shows for a file of the tree.
  std::wstring Logged(std::string_view rel, int count = 1) {
    return AnsiToWide(tree.Path(rel)) + L"   " + std::to_wstring(count) + L"\u5904\u4FEE\u6539";
  }

  scriptfix::testing::TempTree tree;
  std::unique_ptr<TForm1> form;
};

// While it lives, counts the lines appended to the log memo and, of those, the ones appended
// with the wait cursor showing and the application busy. One at a time.
class LogAppendWatch {
 public:
  explicit LogAppendWatch(HWND memo);
  ~LogAppendWatch() { Stop(); }
  LogAppendWatch(const LogAppendWatch&) = delete;
  LogAppendWatch& operator=(const LogAppendWatch&) = delete;
  bool watching() const { return hook_ != nullptr; }
  void Stop();
  int appends() const { return appends_; }
  int waiting() const { return waiting_; }

 private:
  static LRESULT CALLBACK Look(int code, WPARAM wparam, LPARAM lparam);
  static inline HWND memo_ = nullptr;
  static inline int appends_ = 0, waiting_ = 0;
  HHOOK hook_;
};

// What another thread saw of the window while a long run or undo went on.
struct Watch {
  int probes = 0;        // WM_NULL sent with a 1 s timeout
  int unanswered = 0;    // of those, not answered in time
  int repaints = 0;      // invalidations of the log
  int unpainted = 0;     // of those, not painted within 1 s
  int mid_run_logs = 0;  // samples of the log's length between its first and its final length
  std::vector<LRESULT> lengths;
};

// Does act (a run or an undo) while another thread probes the window, has the log repainted and
// samples its length; once the log has grown, it knocks: a click on HardDisk and keys as the
// user makes them, a click sent by another program, and a close. None may start a run or end
// the window, during act or after it.
Watch WatchWhile(TForm1& form, const std::function<void()>& act);

}  // namespace scriptfix::ui
