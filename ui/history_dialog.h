// 运行记录: the runs kept over a folder, newest first, each opening to its files and what they
// hold now; from there a run, or only some files of it, is undone as the window's undo does.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conversion/journal_store.h"
#include "conversion/undo.h"
#include "ui/controls.h"

class TForm1;

namespace scriptfix::ui {

// A resizable window owned by the main window, modal to it while ShowModal runs: the runs over
// the folder above, the chosen run's files below, and the buttons that undo it.
class THistoryDialog : public TWindow {
 public:
  // Reads the runs over folder (the window's folder, as a run takes it). Throws FileError when the
  // journal cannot be read.
  THistoryDialog(TForm1& form, const std::string& folder);

  // Shows the dialog, with the main window disabled, until it is closed.
  void ShowModal();
  void Close();

  // The lists and buttons, for the tests that drive the dialog as a user does.
  HWND RunList() const { return runs_list_; }
  HWND FileList() const { return files_list_; }
  HWND UndoRunButton() const { return undo_run_; }
  HWND UndoFilesButton() const { return undo_files_; }
  HWND CloseButton() const { return close_; }

  // Called in place of the user once the dialog shows, when set (tests); the dialog closes when
  // it returns.
  static inline std::function<void(THistoryDialog&)> OnShow;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  // Reads the runs again and shows them, the run shown before still chosen.
  void Reload();
  // Shows the files of the run in row (of runs_), or none for -1.
  void ShowFiles(int row);
  int ChosenRun() const;
  // The ticked files, else the selected ones, as RunFiles names them.
  std::vector<std::string> ChosenFiles() const;
  void Undo(bool whole);
  void Layout();
  std::wstring RuleCaption(const std::string& rule) const;

  TForm1& form_;
  std::string folder_;
  std::vector<JournalRun> runs_;
  std::vector<RunFile> files_;
  std::uint64_t files_of_ = 0;  // the number of the run whose files show; 0: none
  HWND runs_list_ = nullptr;
  HWND files_list_ = nullptr;
  HWND undo_run_ = nullptr;
  HWND undo_files_ = nullptr;
  HWND close_ = nullptr;
  bool closed_ = false;
};

}  // namespace scriptfix::ui
