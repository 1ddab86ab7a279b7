// The preview: what a button would change in a folder, file by file and line by line, from the
// run's own dry run; the files left ticked are then run over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/line_rule.h"
#include "ui/controls.h"

namespace scriptfix::ui {

class TPreview : public TForm {
 public:
  // A window over owner for rule (shown on its button as caption) over root; empty until Fill.
  TPreview(HWND owner, const std::string& root, const Rule& rule, const std::wstring& caption);
  ~TPreview() override;

  // Shows the window, fills it from a dry run while it answers (closing it stops the dry run),
  // then waits until it is closed. Gives the files ticked when 执行 closed it, in the run's
  // order; nothing when 取消, the close box or Escape did. owner is disabled meanwhile.
  std::optional<std::vector<std::string>> Choose();

  std::unique_ptr<TControl> lblState;  // files looked at, files and lines to change, ticked
  std::unique_ptr<TControl> lvFiles;   // a list view: every file to change, with a check box
  std::unique_ptr<TControl> reLines;   // a rich edit: the chosen file's changed lines
  std::unique_ptr<TButton> btnRun;     // 执行
  std::unique_ptr<TButton> btnCancel;  // 取消

  // The dry run's findings, in the run's order.
  struct Line {
    std::int64_t number;
    std::string before;
    std::size_t at;
    std::string added;
  };
  struct File {
    std::string path;
    std::int64_t count;
    std::vector<Line> lines;
  };
  const std::vector<File>& Files() const { return files_; }
  bool Filled() const { return filled_; }
  // Whether the folder is still being listed, and the files its listing found so far.
  bool Listing() const { return listing_; }
  std::size_t Found() const { return found_; }

 protected:
  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  class DryRunLog;
  void Fill();
  void ListNewFiles();
  void Layout();
  void ShowLines(int item);
  void UpdateState();
  void Close(bool run);

  HWND owner_;
  std::string root_;
  const Rule& rule_;
  std::vector<File> files_;
  std::size_t found_ = 0;
  std::size_t looked_at_ = 0;
  bool listing_ = true;
  bool filled_ = false;
  bool closed_ = false;
  bool run_ = false;
  int shown_ = -1;
};

}  // namespace scriptfix::ui
