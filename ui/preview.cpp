#include "ui/preview.h"

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <stdexcept>

#include "conversion/run.h"
#include "ui/ansi.h"
#include "ui/application.h"

namespace scriptfix::ui {
namespace {

// The preview's texts, as UTF-16 escapes; each given in full above it.
// "处修改"
const wchar_t kChangedLines[] = L"\u5904\u4FEE\u6539";
// "预览%1：%2" (the button, the folder)
const wchar_t kCaption[] = L"\u9884\u89C8%1\uFF1A%2";
// "正在列出文件，已查看 %1 个文件……"
const wchar_t kListing[] =
    L"\u6B63\u5728\u5217\u51FA\u6587\u4EF6\uFF0C\u5DF2\u67E5\u770B %1 "
    L"\u4E2A\u6587\u4EF6\u2026\u2026";
// "已查看 %1 个文件……"
const wchar_t kLooking[] = L"\u5DF2\u67E5\u770B %1 \u4E2A\u6587\u4EF6\u2026\u2026";
// "已查看 %1 个文件：%2 个文件要修改，共 %3 处修改。已勾选 %4 个文件，%5 处修改。"
const wchar_t kTotals[] =
    L"\u5DF2\u67E5\u770B %1 \u4E2A\u6587\u4EF6\uFF1A%2 \u4E2A\u6587\u4EF6\u8981\u4FEE\u6539\uFF0C"
    L"\u5171 %3 \u5904\u4FEE\u6539\u3002\u5DF2\u52FE\u9009 %4 \u4E2A\u6587\u4EF6\uFF0C%5 "
    L"\u5904\u4FEE\u6539\u3002";
// "执行", "取消"
const wchar_t kRun[] = L"\u6267\u884C";
const wchar_t kCancel[] = L"\u53D6\u6D88";

// How often the dry run lets the window answer, and how often the count is redrawn.
constexpr ULONGLONG kPumpInterval = 50;  // ms

// A system control of any class on a form.
class TChild : public TControl {
 public:
  TChild(TForm& owner, const wchar_t* class_name, DWORD style, DWORD ex_style)
      : TControl(owner, class_name, L"", style, ex_style, TRect96{}) {}
};

// The rich edit's class, from the system's own DLL, loaded once for the process.
const wchar_t* RichEditClass() {
  static const bool loaded = LoadLibraryW(L"Msftedit.dll") != nullptr;
  return loaded ? MSFTEDIT_CLASS : L"STATIC";
}

// Closing the window during the dry run ends it between two files.
struct PreviewClosed : std::runtime_error {
  PreviewClosed() : std::runtime_error("preview closed") {}
};

}  // namespace

// The dry run's report, kept file by file, and the pump that keeps the window answering.
class TPreview::DryRunLog : public RunLog, public Progress {
 public:
  // The first call pumps at once: the dialog shows, and answers, from the listing's first file.
  explicit DryRunLog(TPreview& preview) : preview_(preview), last_pump_(0) {}

  bool WantsLines() const override { return true; }

  void LineChanged(std::int64_t number, std::string_view before, const Insertion& change) override {
    lines_.push_back({number, std::string(before), change.at, std::string(change.text)});
  }

  // Listed at the next pump: the list view takes many items at once far faster than one by one.
  void FileChanged(const std::string& path, std::int64_t count) override {
    preview_.files_.push_back({path, count, std::move(lines_)});
    lines_.clear();
  }

  void Listing(std::size_t found) override {
    preview_.found_ = found;
    BetweenFiles();
  }

  void LookingAt(std::size_t index, std::size_t files) override {
    preview_.listing_ = false;
    preview_.looked_at_ = index + 1;
    files_ = files;
  }

  void BetweenFiles() override {
    if (preview_.closed_) throw PreviewClosed();
    const ULONGLONG now = GetTickCount64();
    if (now - last_pump_ < kPumpInterval) return;
    preview_.ListNewFiles();
    preview_.UpdateState();
    Application->ProcessMessages();
    last_pump_ = GetTickCount64();
    if (preview_.closed_) throw PreviewClosed();
  }

  // Every file of the scan was looked at: as many as its listing found, also when the other
  // counting threads took them all and LookingAt never came.
  void Done() { preview_.looked_at_ = std::max({preview_.looked_at_, files_, preview_.found_}); }

 private:
  TPreview& preview_;
  std::vector<Line> lines_;
  std::size_t files_ = 0;
  ULONGLONG last_pump_;
};

TPreview::TPreview(HWND owner, const std::string& root, const Rule& rule,
                   const std::wstring& caption)
    : TForm(L"TPreview", Format(kCaption, {caption, AnsiToWide(root)}), 720, 480),
      owner_(owner),
      root_(root),
      rule_(rule) {
  // Owned by the window: above it, and gone from the taskbar with it.
  SetWindowLongPtrW(Handle(), GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
  lblState = std::make_unique<TChild>(*this, L"STATIC", SS_LEFT | SS_NOPREFIX, 0);
  lvFiles = std::make_unique<TChild>(
      *this, WC_LISTVIEWW,
      WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER,
      0);
  ListView_SetExtendedListViewStyle(lvFiles->Handle(), LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  column.cx = Scale(2000);
  SendMessageW(lvFiles->Handle(), LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  reLines =
      std::make_unique<TChild>(*this, RichEditClass(),
                               WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                   ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL,
                               0);
  btnRun = std::make_unique<TButton>(*this, TRect96{}, kRun);
  btnRun->OnClick = [this] { Close(true); };
  btnCancel = std::make_unique<TButton>(*this, TRect96{}, kCancel);
  btnCancel->OnClick = [this] { Close(false); };
  EnableWindow(btnRun->Handle(), FALSE);
  // Over the middle of the window it belongs to.
  RECT over, self;
  GetWindowRect(owner, &over);
  GetWindowRect(Handle(), &self);
  const int w = self.right - self.left, h = self.bottom - self.top;
  SetWindowPos(Handle(), nullptr, std::max<LONG>(0, (over.left + over.right - w) / 2),
               std::max<LONG>(0, (over.top + over.bottom - h) / 2), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Layout();
  UpdateState();
}

TPreview::~TPreview() {
  if (IsWindow(owner_)) EnableWindow(owner_, TRUE);
}

std::optional<std::vector<std::string>> TPreview::Choose() {
  EnableWindow(owner_, FALSE);
  Show();
  SetFocus(lvFiles->Handle());
  Fill();
  MSG msg;
  while (!closed_ && !PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
    // Any input waiting counts, also what the look for WM_QUIT has seen already (WaitMessage
    // would wait for newer input, and a timer that fired meanwhile would never come).
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    Application->ProcessMessages();
  }
  // The owner first, so that it is the window activated as this one goes.
  EnableWindow(owner_, TRUE);
  ShowWindow(Handle(), SW_HIDE);
  SetActiveWindow(owner_);
  if (!run_) return std::nullopt;
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (ListView_GetCheckState(lvFiles->Handle(), static_cast<int>(i))) {
      chosen.push_back(files_[i].path);
    }
  }
  return chosen;
}

void TPreview::Fill() {
  DryRunLog log(*this);
  try {
    ConversionRun(root_, rule_, log, {.dry_run = true, .progress = &log});
    log.Done();
  } catch (const PreviewClosed&) {
    return;
  } catch (const std::exception& e) {
    // The files before the one that failed are listed; a run would stop at it too.
    Application->ShowException(e);
  }
  listing_ = false;
  ListNewFiles();
  filled_ = true;
  if (!files_.empty() && ListView_GetNextItem(lvFiles->Handle(), -1, LVNI_SELECTED) < 0) {
    ListView_SetItemState(lvFiles->Handle(), 0, LVIS_SELECTED | LVIS_FOCUSED,
                          LVIS_SELECTED | LVIS_FOCUSED);
  }
  UpdateState();
}

void TPreview::ListNewFiles() {
  HWND list = lvFiles->Handle();
  const int listed = ListView_GetItemCount(list);
  if (static_cast<std::size_t>(listed) >= files_.size()) return;
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  for (std::size_t i = static_cast<std::size_t>(listed); i < files_.size(); ++i) {
    const std::wstring text =
        AnsiToWide(files_[i].path) + L"   " + std::to_wstring(files_[i].count) + kChangedLines;
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = const_cast<wchar_t*>(text.c_str());
    // Ticked once in: the list view gives a new item the unticked box.
    const int at =
        static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    ListView_SetCheckState(list, at, TRUE);
  }
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, FALSE);
}

void TPreview::Layout() {
  RECT client;
  GetClientRect(Handle(), &client);
  const int m = Scale(8), bw = Scale(75), bh = Scale(25), sh = Scale(17);
  const int width = std::max<int>(0, client.right - 2 * m);
  const int buttons_top = client.bottom - m - bh;
  const int list_top = m + sh + m / 2;
  const int list_height = std::max(0, (buttons_top - m - list_top) * 2 / 5);
  const int lines_top = list_top + list_height + m / 2;
  MoveWindow(lblState->Handle(), m, m, width, sh, TRUE);
  MoveWindow(lvFiles->Handle(), m, list_top, width, list_height, TRUE);
  MoveWindow(reLines->Handle(), m, lines_top, width, std::max(0, buttons_top - m - lines_top),
             TRUE);
  MoveWindow(btnCancel->Handle(), client.right - m - bw, buttons_top, bw, bh, TRUE);
  MoveWindow(btnRun->Handle(), client.right - 2 * (m + bw) + m, buttons_top, bw, bh, TRUE);
}

void TPreview::UpdateState() {
  std::wstring text;
  if (listing_) {
    text = Format(kListing, {std::to_wstring(found_)});
  } else if (!filled_) {
    text = Format(kLooking, {std::to_wstring(looked_at_)});
  } else {
    std::int64_t lines = 0, ticked = 0, ticked_lines = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      lines += files_[i].count;
      if (ListView_GetCheckState(lvFiles->Handle(), static_cast<int>(i))) {
        ++ticked;
        ticked_lines += files_[i].count;
      }
    }
    text = Format(kTotals,
                  {std::to_wstring(looked_at_), std::to_wstring(files_.size()),
                   std::to_wstring(lines), std::to_wstring(ticked), std::to_wstring(ticked_lines)});
    EnableWindow(btnRun->Handle(), ticked > 0);
  }
  if (text != lblState->Text()) lblState->SetText(text);
}

void TPreview::ShowLines(int item) {
  if (item < 0 || static_cast<std::size_t>(item) >= files_.size() || item == shown_) return;
  shown_ = item;
  HWND edit = reLines->Handle();
  SendMessageW(edit, WM_SETREDRAW, FALSE, 0);
  SetWindowTextW(edit, L"");
  const File& file = files_[static_cast<std::size_t>(item)];
  const std::size_t digits =
      file.lines.empty() ? 1 : std::to_wstring(file.lines.back().number).size();
  auto append = [edit](const std::wstring& text, bool marked) {
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    format.dwMask = CFM_BOLD | CFM_BACKCOLOR;
    format.dwEffects = marked ? CFE_BOLD : CFE_AUTOBACKCOLOR;
    format.crBackColor = RGB(255, 224, 128);
    SendMessageW(edit, EM_SETSEL, -1, -1);
    SendMessageW(edit, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  };
  for (const Line& line : file.lines) {
    std::wstring number = std::to_wstring(line.number);
    number.insert(0, digits - number.size(), L' ');
    // The insertion never splits a double-byte character, so each side converts on its own.
    const std::string_view before(line.before);
    append(number + L"  -  " + AnsiToWide(before) + L"\r\n", false);
    append(number + L"  +  " + AnsiToWide(before.substr(0, line.at)), false);
    append(AnsiToWide(line.added), true);
    append(AnsiToWide(before.substr(line.at)) + L"\r\n", false);
  }
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SendMessageW(edit, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(edit, nullptr, TRUE);
}

void TPreview::Close(bool run) {
  if (run && !filled_) return;
  run_ = run;
  closed_ = true;
}

LRESULT TPreview::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SIZE:
      if (btnCancel) Layout();
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = {Scale(320), Scale(240)};
      return 0;
    }
    case WM_CLOSE:
      Close(false);
      return 0;
    case WM_COMMAND:
      // Escape, as in a dialog.
      if (LOWORD(wparam) == IDCANCEL && lparam == 0) {
        Close(false);
        return 0;
      }
      break;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      if (lvFiles && header->hwndFrom == lvFiles->Handle() && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
        if (change->uChanged & LVIF_STATE) {
          if ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) UpdateState();
          if ((change->uNewState & LVIS_SELECTED) && !(change->uOldState & LVIS_SELECTED)) {
            ShowLines(change->iItem);
          }
        }
        return 0;
      }
      break;
    }
  }
  return TForm::WndProc(msg, wparam, lparam);
}

}  // namespace scriptfix::ui
