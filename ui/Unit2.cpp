#include "ui/Unit2.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include "conversion/journal.h"
#include "conversion/paths.h"
#include "conversion/report.h"
#include "conversion/run.h"
#include "conversion/undo.h"
#include "platform/paths.h"
#include "ui/ansi.h"
#include "ui/application.h"
#include "ui/drop_files.h"
#include "ui/folder_dialog.h"
#include "ui/history_dialog.h"
#include "ui/preview.h"

using namespace scriptfix;
using namespace scriptfix::ui;

TForm1* Form1 = nullptr;

namespace {

// The window's texts. Written as UTF-16 escapes so they read right at every code page; each
// is given in full above it. %1, %2... stand for what Format puts in.
// "处修改"
const wchar_t kChangedLines[] = L"\u5904\u4FEE\u6539";
// "已恢复"
const wchar_t kRestored[] = L"\u5DF2\u6062\u590D";
// "替换QuestDiary路径"
const wchar_t kQuestPathCaption[] = L"\u66FF\u6362QuestDiary\u8DEF\u5F84";
// "复制", "全选", "撤销上次运行"
const wchar_t kCopy[] = L"\u590D\u5236";
const wchar_t kSelectAll[] = L"\u5168\u9009";
const wchar_t kUndoLastRun[] = L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C";
// "运行记录…"
const wchar_t kShowRuns[] = L"\u8FD0\u884C\u8BB0\u5F55\u2026";
// "路径框是空的，没有可撤销的运行。"
const wchar_t kEmptyField[] =
    L"\u8DEF\u5F84\u6846\u662F\u7A7A\u7684\uFF0C\u6CA1\u6709\u53EF\u64A4\u9500\u7684\u8FD0\u884C"
    L"\u3002";
// "“%1”没有可撤销的运行。"
const wchar_t kNothingToUndo[] =
    L"\u201C%1\u201D\u6CA1\u6709\u53EF\u64A4\u9500\u7684\u8FD0\u884C\u3002";
// "撤销上次运行，把它改写的文件恢复为运行前的内容？
//
//  文件夹：%1
//  按钮：%2
//  运行时间：%3
//  将恢复的文件：%4 个"
const wchar_t kConfirmUndo[] =
    L"\u64A4\u9500\u4E0A\u6B21\u8FD0\u884C\uFF0C"
    L"\u628A\u5B83\u6539\u5199\u7684\u6587\u4EF6\u6062\u590D\u4E3A\u8FD0\u884C\u524D\u7684\u5185"
    L"\u5BB9\uFF1F\n\n"
    L"\u6587\u4EF6\u5939\uFF1A%1\n"
    L"\u6309\u94AE\uFF1A%2\n"
    L"\u8FD0\u884C\u65F6\u95F4\uFF1A%3\n"
    L"\u5C06\u6062\u590D\u7684\u6587\u4EF6\uFF1A%4 \u4E2A";
// "已是运行前内容的文件：%1 个", "将保持原样的文件：%1 个"
const wchar_t kAlreadyBack[] =
    L"\u5DF2\u662F\u8FD0\u884C\u524D\u5185\u5BB9\u7684\u6587\u4EF6\uFF1A%1 \u4E2A";
const wchar_t kWillLeave[] = L"\u5C06\u4FDD\u6301\u539F\u6837\u7684\u6587\u4EF6\uFF1A%1 \u4E2A";
// "撤销记录超过上限，已删除 %1 在“%2”上的 %3 运行（%4 个文件），它已不能撤销",
// "撤销记录超过上限，已删除“%1”，它已不能撤销"
const wchar_t kUndoDropped[] =
    L"\u64A4\u9500\u8BB0\u5F55\u8D85\u8FC7\u4E0A\u9650\uFF0C\u5DF2\u5220\u9664 %1 \u5728"
    L"\u201C%2\u201D\u4E0A\u7684 %3 \u8FD0\u884C\uFF08%4 \u4E2A\u6587\u4EF6\uFF09\uFF0C\u5B83"
    L"\u5DF2\u4E0D\u80FD\u64A4\u9500";
const wchar_t kPackDropped[] =
    L"\u64A4\u9500\u8BB0\u5F55\u8D85\u8FC7\u4E0A\u9650\uFF0C\u5DF2\u5220\u9664\u201C%1\u201D"
    L"\uFF0C\u5B83\u5DF2\u4E0D\u80FD\u64A4\u9500";
// "以下文件保持原样，没有恢复：", "……另有 %1 个文件"
const wchar_t kLeftHead[] =
    L"\u4EE5\u4E0B\u6587\u4EF6\u4FDD\u6301\u539F\u6837\uFF0C\u6CA1\u6709\u6062\u590D\uFF1A";
const wchar_t kMoreLeft[] = L"\u2026\u2026\u53E6\u6709 %1 \u4E2A\u6587\u4EF6";
// "排除原因后再次撤销，可以恢复无法读取或写入的文件。"
const wchar_t kRetry[] =
    L"\u6392\u9664\u539F\u56E0\u540E\u518D\u6B21\u64A4\u9500\uFF0C\u53EF\u4EE5\u6062\u590D\u65E0"
    L"\u6CD5\u8BFB\u53D6\u6216\u5199\u5165\u7684\u6587\u4EF6\u3002";
// "这次运行改写的文件都已是运行前的内容，没有要恢复的。"
const wchar_t kNothingRestored[] =
    L"\u8FD9\u6B21\u8FD0\u884C\u6539\u5199\u7684\u6587\u4EF6\u90FD\u5DF2\u662F\u8FD0\u884C\u524D"
    L"\u7684\u5185\u5BB9\uFF0C\u6CA1\u6709\u8981\u6062\u590D\u7684\u3002";
// "预览替换QuestDiary路径…", "预览HardDisk…"
const wchar_t kPreviewQuestPath[] = L"\u9884\u89C8\u66FF\u6362QuestDiary\u8DEF\u5F84\u2026";
const wchar_t kPreviewHardDisk[] = L"\u9884\u89C8HardDisk\u2026";
// Why a file was left: "已被修改", "已不存在", "无法读取：%1", "无法写入：%1", "在所选文件夹之外"
const wchar_t kLeftChanged[] = L"\u5DF2\u88AB\u4FEE\u6539";
const wchar_t kLeftGone[] = L"\u5DF2\u4E0D\u5B58\u5728";
const wchar_t kLeftUnreadable[] = L"\u65E0\u6CD5\u8BFB\u53D6\uFF1A%1";
const wchar_t kLeftUnwritable[] = L"\u65E0\u6CD5\u5199\u5165\uFF1A%1";
const wchar_t kLeftOutside[] = L"\u5728\u6240\u9009\u6587\u4EF6\u5939\u4E4B\u5916";

// The caption of the button that runs rule (Rule::name).
std::wstring ButtonText(const std::string& rule) {
  if (rule == kQuestDiary.name) return kQuestPathCaption;
  if (rule == kHardDisk.name) return L"HardDisk";
  return AnsiToWide(rule);
}

// A file an undo leaves, as a box names it: its path and why. retry is set when an undo again
// may restore it: it could not be read or written.
std::wstring LeftLine(const std::string& path, LeftReason reason, const std::string& message,
                      bool& retry) {
  std::wstring line = AnsiToWide(path) + L"   ";
  switch (reason) {
    case LeftReason::kChanged:
      line += kLeftChanged;
      break;
    case LeftReason::kGone:
      line += kLeftGone;
      break;
    case LeftReason::kUnreadable:
      line += Format(kLeftUnreadable, {AnsiToWide(ErrorBoxText(message))});
      retry = true;
      break;
    case LeftReason::kUnwritable:
      line += Format(kLeftUnwritable, {AnsiToWide(ErrorBoxText(message))});
      retry = true;
      break;
    case LeftReason::kOutside:
      line += kLeftOutside;
      break;
  }
  return line;
}

// What a dry undo finds, for the question asked before the undo: it writes nothing and logs
// nothing. Between files, every tenth of a second, the window handles what is waiting, as during
// a run.
class TUndoPreview : public UndoLog, public Progress {
 public:
  void FileRestored(const std::string&) override {}
  void FileLeft(const std::string& path, LeftReason reason, const std::string& message) override {
    bool retry = false;
    left_.push_back(LeftLine(path, reason, message, retry));
  }
  void BetweenFiles() override {
    if (GetTickCount64() - last_pump_ < kPumpInterval) return;
    Application->ProcessMessagesDuringRun();
    last_pump_ = GetTickCount64();
  }
  const std::vector<std::wstring>& Left() const { return left_; }

 private:
  static constexpr ULONGLONG kPumpInterval = 100;  // ms
  std::vector<std::wstring> left_;
  ULONGLONG last_pump_ = GetTickCount64();
};

// Report lines as the log shows them: the path from the ANSI code page, the rest wide, so the
// line reads right whatever that code page is. Between files, every tenth of a second, the
// window handles what is waiting, so it repaints and Windows never takes it for hung; the lines
// gathered go into the memo in one append, less often as the log grows (see Flush). An undo
// logs its restored files the same way and keeps the files it left for a box of their own.
class TMemoLog : public RunLog, public UndoLog, public Progress {
 public:
  explicit TMemoLog(TMemo& memo)
      : memo_(memo), last_pump_(GetTickCount64()), last_append_(last_pump_) {}

  void FileChanged(const std::string& path, std::int64_t count) override {
    pending_.push_back(AnsiToWide(path) + L"   " + std::to_wstring(count) + kChangedLines);
  }

  void FileRestored(const std::string& path) override {
    pending_.push_back(AnsiToWide(path) + L"   " + kRestored);
  }

  void FileLeft(const std::string& path, LeftReason reason, const std::string& message) override {
    left_.push_back(LeftLine(path, reason, message, retry_));
  }

  void UndoDropped(const JournalRun& run) override {
    if (run.root.empty()) {
      pending_.push_back(Format(kPackDropped, {AnsiToWide(run.pack)}));
    } else {
      pending_.push_back(
          Format(kUndoDropped, {AnsiToWide(LocalTimeText(run.time)), AnsiToWide(run.root),
                                ButtonText(run.rule), std::to_wstring(run.files)}));
    }
  }

  // For the run and the undo alike.
  void BetweenFiles() override {
    const ULONGLONG now = GetTickCount64();
    if (now - last_pump_ < kPumpInterval) return;
    if (now - last_append_ >= append_interval_) Flush();
    Application->ProcessMessagesDuringRun();
    last_pump_ = GetTickCount64();
  }
  void Listing(std::size_t /*found*/) override { BetweenFiles(); }

  void Flush() {
    if (pending_.empty()) return;
    const ULONGLONG start = GetTickCount64();
    memo_.AddLines(pending_);
    pending_.clear();
    last_append_ = GetTickCount64();
    // An append costs the edit control time that grows with all the text it already holds
    // (under Wine, tens of milliseconds at 20,000 lines, however few lines it adds), so the
    // appends space out to keep the log's share of a run near a tenth.
    append_interval_ = std::max<ULONGLONG>(kMinAppendInterval, 9 * (last_append_ - start));
  }

  // An undo's files left as they are, each with why.
  const std::vector<std::wstring>& Left() const { return left_; }
  // Whether an undo again may restore some of them: they could not be read or written.
  bool Retry() const { return retry_; }

 private:
  static constexpr ULONGLONG kPumpInterval = 100;       // ms
  static constexpr ULONGLONG kMinAppendInterval = 250;  // ms
  TMemo& memo_;
  std::vector<std::wstring> pending_;
  std::vector<std::wstring> left_;
  bool retry_ = false;
  ULONGLONG last_pump_;
  ULONGLONG last_append_;
  ULONGLONG append_interval_ = kMinAppendInterval;
};

// Whether text names a folder as a run finds it: with the delimiter appended, so that spaces at
// its end count (Windows drops them from the last name of a path, not from the names before it).
bool NamesFolder(const std::string& text) {
  return !text.empty() && platform::DirectoryExists(IncludeTrailingPathDelimiter(text));
}

// The folder the field's text names: the text as typed when it names a folder, or when nothing
// else does; else the text without the double quotes, spaces and tabs around it, when that
// names one. Explorer's 复制为路径 copies "D:\Mir\Envir", a path pasted from a chat often carries a
// space at an end, and no folder name holds a double quote.
std::string FolderOf(const std::string& text) {
  if (NamesFolder(text)) return text;
  // Neither byte is ever the second byte of a double-byte character.
  const std::size_t first = text.find_first_not_of("\" \t");
  if (first == std::string::npos) return text;
  const std::string inner = text.substr(first, text.find_last_not_of("\" \t") - first + 1);
  return NamesFolder(inner) ? inner : text;
}

// A box names at most this many files left; a person reads no more, and the box must fit.
constexpr std::size_t kLeftShown = 20;

// The files left, a line each, kLeftShown at most, after a line for each.
std::wstring LeftLines(const std::vector<std::wstring>& left) {
  std::wstring text;
  for (std::size_t i = 0; i < left.size() && i < kLeftShown; ++i) text += L"\n" + left[i];
  if (left.size() > kLeftShown) {
    text += L"\n" + Format(kMoreLeft, {std::to_wstring(left.size() - kLeftShown)});
  }
  return text;
}

std::wstring LeftText(const TMemoLog& log) {
  std::wstring text = std::wstring(kLeftHead) + L"\n" + LeftLines(log.Left());
  if (log.Retry()) text += std::wstring(L"\n\n") + kRetry;
  return text;
}

}  // namespace

// The stored layout, in pixels at 96 DPI; creation order is tab order.
TForm1::TForm1() : TForm(L"TForm1", L"Form1", 804, 417) {
  EditPath = std::make_unique<TButtonEdit>(*this, TRect96{8, 8, 788, 21});
  EditPath->SetButtonWidth(15);
  EditPath->SetAltBtnWidth(15);
  EditPath->SetAltBtnVisible(false);
  EditPath->OnChange = [this] { EditPathChange(); };
  EditPath->OnButtonClick = [this] { EditPathButtonClick(); };

  btnQuestPath = std::make_unique<TButton>(*this, TRect96{8, 35, 385, 25}, kQuestPathCaption);
  btnQuestPath->OnClick = [this] { btnQuestPathClick(); };

  btnHardDisk = std::make_unique<TButton>(*this, TRect96{411, 35, 385, 25}, L"HardDisk");
  btnHardDisk->OnClick = [this] { btnHardDiskClick(); };

  mmo1 = std::make_unique<TMemo>(*this, TRect96{8, 66, 788, 343});

  // Undo without knowing a shortcut: in the log's menu and the window's system menu.
  pmLog = std::make_unique<TPopupMenu>();
  pmLog->OnPopup = [this] { pmLogPopup(); };
  miCopy = &pmLog->Add(kCopy, [this] { miCopyClick(); });
  pmLog->Add(kSelectAll, [this] { miSelectAllClick(); });
  pmLog->Add(L"-");
  pmLog->Add(kPreviewQuestPath, [this] { PreviewRun(kQuestDiary); });
  pmLog->Add(kPreviewHardDisk, [this] { PreviewRun(kHardDisk); });
  pmLog->Add(L"-");
  pmLog->Add(kUndoLastRun, [this] { UndoLastRun(); });
  pmLog->Add(kShowRuns, [this] { ShowRuns(); });
  mmo1->PopupMenu = pmLog.get();
  AddSystemMenuItem(kPreviewQuestPath, [this] { PreviewRun(kQuestDiary); });
  AddSystemMenuItem(kPreviewHardDisk, [this] { PreviewRun(kHardDisk); });
  AddSystemMenuItem(L"-", {});
  AddSystemMenuItem(kUndoLastRun, [this] { UndoLastRun(); });
  AddSystemMenuItem(kShowRuns, [this] { ShowRuns(); });
  OnShortCut = [this](const MSG& msg) { return FormShortCut(msg); };

  // A folder from Explorer, dropped anywhere on the window, goes into the field.
  OnDropFiles = [this](const std::vector<std::wstring>& files) { FormDropFiles(files); };
  DragAcceptFiles(Handle(), TRUE);
  DragAcceptFiles(EditPath->Handle(), TRUE);
  // Suggestions never cover the buttons: a click meant for one must run it.
  FFolderComplete = std::make_unique<TFolderComplete>(
      EditPath->Handle(), std::vector<HWND>{btnQuestPath->Handle(), btnHardDisk->Handle()});
}

void TForm1::EditPathChange() { FPath = WideToAnsi(EditPath->Text()); }

void TForm1::EditPathButtonClick() {
  FPath = FolderOf(FPath);
  if (SelectDirectory(L"\u8BF7\u9009\u62E9\u8DEF\u5F84", FPath, Handle())) {
    EditPath->SetText(AnsiToWide(FPath));
  }
}

// The first path's folder goes into the field, as if typed; nothing runs.
void TForm1::FormDropFiles(const std::vector<std::wstring>& files) {
  if (!files.empty()) EditPath->SetText(FolderOfDropped(files.front()));
}

void TForm1::pmLogPopup() {
  DWORD start = 0, end = 0;
  SendMessageW(mmo1->Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  miCopy->Enabled = start != end;
}

void TForm1::miCopyClick() { SendMessageW(mmo1->Handle(), WM_COPY, 0, 0); }

void TForm1::miSelectAllClick() { SendMessageW(mmo1->Handle(), EM_SETSEL, 0, -1); }

bool TForm1::FormShortCut(const MSG& msg) {
  if (msg.message != WM_KEYDOWN || msg.wParam != 'Z') return false;
  if (GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_MENU) < 0) {
    return false;
  }
  HWND field = EditPath->Handle();
  if (msg.hwnd == field || IsChild(field, msg.hwnd)) return false;
  UndoLastRun();
  return true;
}

void TForm1::UndoLastRun() {
  if (Application->Busy()) return;
  // The undo keeps the folder it was asked for, whatever reaches the field meanwhile.
  const std::string folder = FolderOf(FPath);
  if (folder.empty()) {
    Application->ShowMessageBox(Handle(), kEmptyField, MB_OK | MB_ICONINFORMATION);
    return;
  }
  std::optional<JournalRun> run;
  // The question says what the undo will do, as a dry undo finds it: the files it restores, and
  // those it leaves, with why.
  TUndoPreview preview;
  UndoResult will;
  {
    TWaitCursor wait;
    run = LastRunToUndo(folder);
    if (run) will = UndoRun(*run, preview, {.dry_run = true, .progress = &preview, .files = {}});
  }
  if (!run) {
    Application->ShowMessageBox(Handle(), Format(kNothingToUndo, {AnsiToWide(folder)}),
                                MB_OK | MB_ICONINFORMATION);
    return;
  }
  std::wstring question =
      Format(kConfirmUndo, {AnsiToWide(run->root), ButtonText(run->rule),
                            AnsiToWide(LocalTimeText(run->time)), std::to_wstring(will.restored)});
  if (will.already > 0) question += L"\n" + Format(kAlreadyBack, {std::to_wstring(will.already)});
  if (!preview.Left().empty()) {
    question += L"\n" + Format(kWillLeave, {std::to_wstring(preview.Left().size())}) +
                LeftLines(preview.Left());
  }
  if (Application->ShowMessageBox(Handle(), question, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  UndoRunFiles(*run, {}, Handle());
}

void TForm1::ShowRuns() {
  if (Application->Busy()) return;
  const std::string folder = FolderOf(FPath);
  if (folder.empty()) {
    Application->ShowMessageBox(Handle(), kEmptyField, MB_OK | MB_ICONINFORMATION);
    return;
  }
  THistoryDialog dialog(*this, folder);
  dialog.ShowModal();
}

void TForm1::UndoRunFiles(const JournalRun& run, const std::vector<std::string>& files,
                          HWND owner) {
  TMemoLog log(*mmo1);
  UndoResult result;
  {
    TWaitCursor wait;
    try {
      result = UndoRun(run, log, {.progress = &log, .files = files});
    } catch (...) {
      // The files restored before the error are in the log when its box shows.
      log.Flush();
      throw;
    }
    log.Flush();
  }
  if (!log.Left().empty()) {
    Application->ShowMessageBox(owner, LeftText(log), MB_OK | MB_ICONWARNING);
  } else if (result.restored == 0) {
    Application->ShowMessageBox(owner, kNothingRestored, MB_OK | MB_ICONINFORMATION);
  }
}

void TForm1::btnQuestPathClick() { Convert(kQuestDiary); }

void TForm1::btnHardDiskClick() { Convert(kHardDisk); }

void TForm1::PreviewRun(const Rule& rule) {
  if (Application->Busy()) return;
  // As a button does, nothing over a field that names no folder.
  const std::string root = FolderOf(FPath);
  if (!NamesFolder(root)) return;
  std::optional<std::vector<std::string>> chosen;
  {
    TPreview preview(Handle(), root, rule,
                     rule.name == kQuestDiary.name ? btnQuestPath->Text() : btnHardDisk->Text());
    chosen = preview.Choose();
  }
  // The window is disabled while the preview shows, so the field still names its folder.
  if (chosen && !chosen->empty()) Convert(rule, std::move(chosen));
}

void TForm1::Convert(const Rule& rule, std::optional<std::vector<std::string>> only) {
  // One run at a time: a click that still reaches a button during a run (sent by another
  // program; the user's own input is dropped) does nothing.
  if (Application->Busy()) return;
  TWaitCursor wait;
  TMemoLog log(*mmo1);
  // The run keeps the folder it started with, whatever reaches the field meanwhile.
  const std::string root = FolderOf(FPath);
  try {
    ConversionRun(root, rule, log, {.progress = &log, .only = std::move(only)});
  } catch (...) {
    // The files done before the error are in the log when its box shows.
    log.Flush();
    throw;
  }
  log.Flush();
}
