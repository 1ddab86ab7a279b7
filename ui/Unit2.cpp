#include "ui/Unit2.h"

#include <algorithm>
#include <vector>

#include "conversion/run.h"
#include "ui/ansi.h"
#include "ui/application.h"
#include "ui/drop_files.h"
#include "ui/folder_dialog.h"

using namespace scriptfix;
using namespace scriptfix::ui;

TForm1* Form1 = nullptr;

namespace {

// Report lines as the log shows them: the path from the ANSI code page, the rest wide, so the
// line reads right whatever that code page is. Between files, every tenth of a second, the
// window handles what is waiting, so it repaints and Windows never takes it for hung; the lines
// gathered go into the memo in one append, less often as the log grows (see Flush).
class TMemoLog : public RunLog {
 public:
  explicit TMemoLog(TMemo& memo)
      : memo_(memo), last_pump_(GetTickCount64()), last_append_(last_pump_) {}

  void FileChanged(const std::string& path, std::int64_t count) override {
    pending_.push_back(AnsiToWide(path) + L"   " + std::to_wstring(count) + L"\u5904\u4FEE\u6539");
  }

  void Between() override {
    const ULONGLONG now = GetTickCount64();
    if (now - last_pump_ < kPumpInterval) return;
    if (now - last_append_ >= append_interval_) Flush();
    Application->ProcessMessagesDuringRun();
    last_pump_ = GetTickCount64();
  }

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

 private:
  static constexpr ULONGLONG kPumpInterval = 100;       // ms
  static constexpr ULONGLONG kMinAppendInterval = 250;  // ms
  TMemo& memo_;
  std::vector<std::wstring> pending_;
  ULONGLONG last_pump_;
  ULONGLONG last_append_;
  ULONGLONG append_interval_ = kMinAppendInterval;
};
}  // namespace

// The stored layout, in pixels at 96 DPI; creation order is tab order.
TForm1::TForm1() : TForm(L"TForm1", L"Form1", 804, 417) {
  EditPath = std::make_unique<TButtonEdit>(*this, TRect96{8, 8, 788, 21});
  EditPath->SetButtonWidth(15);
  EditPath->SetAltBtnWidth(15);
  EditPath->SetAltBtnVisible(false);
  EditPath->OnChange = [this] { EditPathChange(); };
  EditPath->OnButtonClick = [this] { EditPathButtonClick(); };

  btnQuestPath = std::make_unique<TButton>(*this, TRect96{8, 35, 385, 25},
                                           L"\u66FF\u6362QuestDiary\u8DEF\u5F84");
  btnQuestPath->OnClick = [this] { btnQuestPathClick(); };

  btnHardDisk = std::make_unique<TButton>(*this, TRect96{411, 35, 385, 25}, L"HardDisk");
  btnHardDisk->OnClick = [this] { btnHardDiskClick(); };

  mmo1 = std::make_unique<TMemo>(*this, TRect96{8, 66, 788, 343});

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
  if (SelectDirectory(L"\u8BF7\u9009\u62E9\u8DEF\u5F84", FPath, Handle())) {
    EditPath->SetText(AnsiToWide(FPath));
  }
}

// The first path's folder goes into the field, as if typed; nothing runs.
void TForm1::FormDropFiles(const std::vector<std::wstring>& files) {
  if (!files.empty()) EditPath->SetText(FolderOfDropped(files.front()));
}

void TForm1::btnQuestPathClick() { Convert(QuestDiaryRule); }

void TForm1::btnHardDiskClick() { Convert(HardDiskRule); }

void TForm1::Convert(LineRule rule) {
  // One run at a time: a click that still reaches a button during a run (sent by another
  // program; the user's own input is dropped) does nothing.
  if (Application->Busy()) return;
  TWaitCursor wait;
  TMemoLog log(*mmo1);
  // The run keeps the folder it started with, whatever reaches the field meanwhile.
  const std::string root = FPath;
  try {
    ConversionRun(root, rule, log);
  } catch (...) {
    // The files done before the error are in the log when its box shows.
    log.Flush();
    throw;
  }
  log.Flush();
}
