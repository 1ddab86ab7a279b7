// The main window: a path field with a browse button, the two conversion buttons and the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/line_rule.h"
#include "ui/button_edit.h"
#include "ui/controls.h"
#include "ui/folder_complete.h"

namespace scriptfix {
struct JournalRun;
}

class TForm1 : public scriptfix::ui::TForm {
 public:
  TForm1();

  std::unique_ptr<scriptfix::ui::TButtonEdit> EditPath;
  std::unique_ptr<scriptfix::ui::TButton> btnQuestPath;
  std::unique_ptr<scriptfix::ui::TButton> btnHardDisk;
  std::unique_ptr<scriptfix::ui::TMemo> mmo1;
  // The log's shortcut menu: copy, select all, undo the last run.
  std::unique_ptr<scriptfix::ui::TPopupMenu> pmLog;

  void EditPathChange();
  void EditPathButtonClick();
  void btnQuestPathClick();
  void btnHardDiskClick();
  void FormDropFiles(const std::vector<std::wstring>& files);
  void pmLogPopup();
  void miCopyClick();
  void miSelectAllClick();
  // Ctrl+Z outside the path field (where it undoes the typing).
  bool FormShortCut(const MSG& msg);

  // Takes back the last run over FPath, once the user has confirmed it; from the log's menu, the
  // system menu and Ctrl+Z.
  void UndoLastRun();
  // Shows what the button of rule would change in FPath and runs it over the files left ticked;
  // from the log's menu and the system menu.
  void PreviewRun(const scriptfix::Rule& rule);
  // 运行记录…: the runs over FPath, to undo any of them or some of its files.
  void ShowRuns();
  // Takes back run, or only files of it (as RunFiles names them), as UndoLastRun does once
  // confirmed; its boxes are owned by owner.
  void UndoRunFiles(const scriptfix::JournalRun& run, const std::vector<std::string>& files,
                    HWND owner);

  // The folder every run is given, in the ANSI code page.
  const std::string& Path() const { return FPath; }

 private:
  void Convert(const scriptfix::Rule& rule,
               std::optional<std::vector<std::string>> only = std::nullopt);
  std::string FPath;
  scriptfix::ui::TMenuItem* miCopy = nullptr;
  // The path field's folder suggestions; declared last, so gone before the controls it watches.
  std::unique_ptr<scriptfix::ui::TFolderComplete> FFolderComplete;
};

extern TForm1* Form1;
