#include "ui/history_dialog.h"

#include <commctrl.h>

#include <optional>

#include "conversion/line_rule.h"
#include "conversion/report.h"
#include "ui/Unit2.h"
#include "ui/ansi.h"
#include "ui/application.h"

namespace scriptfix::ui {
namespace {

// The dialog's texts, as UTF-16 escapes like the window's; each given in full above it.
// "运行记录："
const wchar_t kCaption[] = L"\u8FD0\u884C\u8BB0\u5F55\uFF1A";
// Columns: "时间", "按钮", "文件", "未恢复", "状态"; "文件", "现状"
const wchar_t* const kRunColumns[] = {L"\u65F6\u95F4", L"\u6309\u94AE", L"\u6587\u4EF6",
                                      L"\u672A\u6062\u590D", L"\u72B6\u6001"};
const int kRunColumnWidths[] = {130, 130, 60, 60, 236};
const wchar_t* const kFileColumns[] = {L"\u6587\u4EF6", L"\u73B0\u72B6"};
const int kFileColumnWidths[] = {420, 176};
// A run's state: "未撤销", "已撤销", "部分撤销", "损坏：", and after it "，运行未完成"
const wchar_t kNotUndone[] = L"\u672A\u64A4\u9500";
const wchar_t kUndone[] = L"\u5DF2\u64A4\u9500";
const wchar_t kPartlyUndone[] = L"\u90E8\u5206\u64A4\u9500";
const wchar_t kDamaged[] = L"\u635F\u574F\uFF1A";
const wchar_t kStopped[] = L"\uFF0C\u8FD0\u884C\u672A\u5B8C\u6210";
// "至多 " (files of a killed run that may not all have been placed)
const wchar_t kAtMost[] = L"\u81F3\u591A ";
// A file's state: "与运行写入一致", "此后已更改", "已不存在", "已恢复原样", "无法读取："
const wchar_t kAsWritten[] = L"\u4E0E\u8FD0\u884C\u5199\u5165\u4E00\u81F4";
const wchar_t kChanged[] = L"\u6B64\u540E\u5DF2\u66F4\u6539";
const wchar_t kGone[] = L"\u5DF2\u4E0D\u5B58\u5728";
const wchar_t kAsBefore[] = L"\u5DF2\u6062\u590D\u539F\u6837";
const wchar_t kUnreadable[] = L"\u65E0\u6CD5\u8BFB\u53D6\uFF1A";
// Buttons: "撤销这次运行", "撤销选中的文件", "关闭"
const wchar_t kUndoRun[] = L"\u64A4\u9500\u8FD9\u6B21\u8FD0\u884C";
const wchar_t kUndoFiles[] = L"\u64A4\u9500\u9009\u4E2D\u7684\u6587\u4EF6";
const wchar_t kClose[] = L"\u5173\u95ED";

enum : int { kRunListId = 100, kFileListId, kUndoRunId, kUndoFilesId, kCloseId };

// The layout at 96 DPI: the client area's size, its smallest, and the lists' and buttons' places.
constexpr int kWidth = 640, kHeight = 440, kMinWidth = 420, kMinHeight = 300;
constexpr int kMargin = 8, kRunsHeight = 150, kButtonHeight = 25, kButtonWidth = 120;
constexpr int kCloseWidth = 80;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

HWND MakeChild(HWND parent, const wchar_t* window_class, const std::wstring& text, DWORD style,
               DWORD ex_style, int id, HFONT font) {
  HWND child = CreateWindowExW(
      ex_style, window_class, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Instance(), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

HWND MakeList(HWND parent, int id, HFONT font, DWORD style, DWORD ex_list_style,
              const wchar_t* const* columns, const int* widths, int count) {
  HWND list = MakeChild(parent, WC_LISTVIEWW, L"",
                        WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | style,
                        WS_EX_CLIENTEDGE, id, font);
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | ex_list_style);
  for (int i = 0; i < count; ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<wchar_t*>(columns[i]);
    column.cx = Scale(widths[i]);
    ListView_InsertColumn(list, i, &column);
  }
  return list;
}

// A row of texts at the end of list.
void AddRow(HWND list, const std::vector<std::wstring>& texts) {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = ListView_GetItemCount(list);
  item.pszText = const_cast<wchar_t*>(texts[0].c_str());
  const int row = ListView_InsertItem(list, &item);
  for (std::size_t i = 1; i < texts.size(); ++i) {
    ListView_SetItemText(list, row, static_cast<int>(i), const_cast<wchar_t*>(texts[i].c_str()));
  }
}

std::wstring StateText(const JournalRun& run) {
  if (run.damaged) return kDamaged + AnsiToWide(run.damage);
  std::wstring text = run.undone ? kUndone : run.left < run.files ? kPartlyUndone : kNotUndone;
  if (!run.finished) text += kStopped;
  return text;
}

std::wstring StateText(const RunFile& file) {
  switch (file.state) {
    case FileState::kAsWritten:
      return kAsWritten;
    case FileState::kChanged:
      return kChanged;
    case FileState::kGone:
      return kGone;
    case FileState::kAsBefore:
      return kAsBefore;
    case FileState::kUnreadable:
      return kUnreadable + AnsiToWide(ErrorBoxText(file.message));
  }
  return {};
}

int SelectedRow(HWND list) { return ListView_GetNextItem(list, -1, LVNI_SELECTED); }

}  // namespace

THistoryDialog::THistoryDialog(TForm1& form, const std::string& folder)
    : form_(form), folder_(folder) {
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  RECT frame{0, 0, Scale(kWidth), Scale(kHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Centred over the main window.
  RECT owner;
  GetWindowRect(form.Handle(), &owner);
  const int x = owner.left + (owner.right - owner.left - width) / 2;
  const int y = owner.top + (owner.bottom - owner.top - height) / 2;
  CreateHandle(L"THistoryDialog", kCaption + AnsiToWide(folder), style, ex_style, x, y, width,
               height, form.Handle(), GetSysColorBrush(COLOR_BTNFACE));
  HFONT font = form.Font();
  runs_list_ = MakeList(Handle(), kRunListId, font, LVS_SINGLESEL, 0, kRunColumns, kRunColumnWidths,
                        static_cast<int>(std::size(kRunColumns)));
  files_list_ = MakeList(Handle(), kFileListId, font, 0, LVS_EX_CHECKBOXES, kFileColumns,
                         kFileColumnWidths, static_cast<int>(std::size(kFileColumns)));
  undo_run_ =
      MakeChild(Handle(), L"BUTTON", kUndoRun, WS_TABSTOP | BS_PUSHBUTTON, 0, kUndoRunId, font);
  undo_files_ =
      MakeChild(Handle(), L"BUTTON", kUndoFiles, WS_TABSTOP | BS_PUSHBUTTON, 0, kUndoFilesId, font);
  close_ = MakeChild(Handle(), L"BUTTON", kClose, WS_TABSTOP | BS_PUSHBUTTON, 0, kCloseId, font);
  Layout();
  Reload();
}

void THistoryDialog::ShowModal() {
  HWND owner = form_.Handle();
  EnableWindow(owner, FALSE);
  ShowWindow(Handle(), SW_SHOW);
  SetFocus(runs_list_);
  closed_ = false;
  if (OnShow) {
    OnShow(*this);
    closed_ = true;
  }
  MSG msg;
  while (!closed_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The quit is the main loop's to see.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (!IsDialogMessageW(Handle(), &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Enabled again before the dialog hides, so the main window is the one activated.
  EnableWindow(owner, TRUE);
  ShowWindow(Handle(), SW_HIDE);
}

void THistoryDialog::Close() {
  // During an undo the dialog stays: the undo returns into it.
  if (!Application->Busy()) closed_ = true;
}

std::wstring THistoryDialog::RuleCaption(const std::string& rule) const {
  if (rule == kQuestDiary.name) return form_.btnQuestPath->Text();
  if (rule == kHardDisk.name) return form_.btnHardDisk->Text();
  return rule.empty() ? L"-" : AnsiToWide(rule);
}

void THistoryDialog::Reload() {
  const int shown = ChosenRun();
  const std::uint64_t number = shown >= 0 ? runs_[shown].number : 0;
  {
    TWaitCursor wait;
    runs_ = KeptRuns(JournalRoot(folder_));
  }
  ListView_DeleteAllItems(runs_list_);
  int row = runs_.empty() ? -1 : 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const JournalRun& run = runs_[i];
    const bool header = !(run.damaged && run.root.empty());
    const std::wstring files =
        run.damaged ? L"" : (run.at_most ? kAtMost : L"") + std::to_wstring(run.files);
    AddRow(runs_list_,
           {header ? AnsiToWide(LocalTimeText(run.time)) : L"", RuleCaption(run.rule), files,
            run.damaged ? L"" : std::to_wstring(run.undone ? 0 : run.left), StateText(run)});
    if (number != 0 && run.number == number) row = static_cast<int>(i);
  }
  files_of_ = 0;
  if (row >= 0) {
    // Selecting it shows its files (LVN_ITEMCHANGED).
    ListView_SetItemState(runs_list_, row, LVIS_SELECTED | LVIS_FOCUSED,
                          LVIS_SELECTED | LVIS_FOCUSED);
    ListView_EnsureVisible(runs_list_, row, FALSE);
  }
  ShowFiles(row);
}

void THistoryDialog::ShowFiles(int row) {
  const std::uint64_t number = row >= 0 ? runs_[row].number : 0;
  if (number == files_of_ && number != 0) return;
  files_.clear();
  files_of_ = number;
  if (row >= 0 && !runs_[row].damaged) {
    TWaitCursor wait;
    files_ = RunFiles(runs_[row]);
  }
  ListView_DeleteAllItems(files_list_);
  for (const RunFile& file : files_) AddRow(files_list_, {AnsiToWide(file.path), StateText(file)});
  const bool undoable = row >= 0 && !runs_[row].damaged && !runs_[row].undone;
  EnableWindow(undo_run_, undoable);
  EnableWindow(undo_files_, undoable);
}

int THistoryDialog::ChosenRun() const {
  const int row = SelectedRow(runs_list_);
  return row >= 0 && static_cast<std::size_t>(row) < runs_.size() ? row : -1;
}

std::vector<std::string> THistoryDialog::ChosenFiles() const {
  std::vector<std::string> ticked, selected;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const int row = static_cast<int>(i);
    if (ListView_GetCheckState(files_list_, row)) ticked.push_back(files_[i].path);
    if (ListView_GetItemState(files_list_, row, LVIS_SELECTED)) selected.push_back(files_[i].path);
  }
  return ticked.empty() ? selected : ticked;
}

void THistoryDialog::Undo(bool whole) {
  const int row = ChosenRun();
  if (row < 0 || runs_[row].damaged || runs_[row].undone) return;
  std::vector<std::string> files;
  if (!whole) {
    files = ChosenFiles();
    if (files.empty()) return;
  }
  const std::uint64_t number = runs_[row].number;
  try {
    // Found again, holding the folder's lock for as long as the undo goes on.
    std::optional<JournalRun> run;
    {
      TWaitCursor wait;
      run = RunByNumber(folder_, number);
    }
    if (run) form_.UndoRunFiles(*run, files, Handle());
  } catch (...) {
    // The list shows what the undo did before it stopped, under the error box.
    Reload();
    throw;
  }
  Reload();
}

void THistoryDialog::Layout() {
  RECT client;
  GetClientRect(Handle(), &client);
  const int dpi = SystemDpi();
  const int width = MulDiv(client.right, 96, dpi), height = MulDiv(client.bottom, 96, dpi);
  auto place = [dpi](HWND hwnd, TRect96 r) {
    const RECT at = ScaledEdges(r, dpi);
    MoveWindow(hwnd, at.left, at.top, at.right - at.left, at.bottom - at.top, TRUE);
  };
  const int inner = width - 2 * kMargin;
  const int buttons_top = height - kMargin - kButtonHeight;
  const int files_top = kMargin + kRunsHeight + kMargin;
  place(runs_list_, {kMargin, kMargin, inner, kRunsHeight});
  place(files_list_, {kMargin, files_top, inner, buttons_top - kMargin - files_top});
  place(undo_run_, {kMargin, buttons_top, kButtonWidth, kButtonHeight});
  place(undo_files_, {kMargin + kButtonWidth + kMargin, buttons_top, kButtonWidth, kButtonHeight});
  place(close_, {width - kMargin - kCloseWidth, buttons_top, kCloseWidth, kButtonHeight});
}

LRESULT THistoryDialog::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SIZE:
      if (runs_list_) Layout();
      return 0;
    case WM_GETMINMAXINFO: {
      RECT frame{0, 0, Scale(kMinWidth), Scale(kMinHeight)};
      AdjustWindowRectEx(&frame, GetWindowLongW(Handle(), GWL_STYLE), FALSE,
                         GetWindowLongW(Handle(), GWL_EXSTYLE));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
      return 0;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      if (header->hwndFrom == runs_list_ && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
        if ((change->uChanged & LVIF_STATE) && (change->uNewState & LVIS_SELECTED)) {
          ShowFiles(change->iItem);
        }
      }
      break;
    }
    case WM_COMMAND:
      // Only another program can press a button during an undo; it does nothing.
      if (Application->Busy()) return 0;
      switch (LOWORD(wparam)) {
        case kUndoRunId:
          Undo(true);
          return 0;
        case kUndoFilesId:
          Undo(false);
          return 0;
        case kCloseId:
        case IDCANCEL:
          Close();
          return 0;
      }
      break;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_SETCURSOR:
      if (Application->Busy()) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
  }
  return TWindow::WndProc(msg, wparam, lparam);
}

}  // namespace scriptfix::ui
