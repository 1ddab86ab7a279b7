#include "ui/application.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <stdexcept>

#include "conversion/run.h"
#include "ui/ansi.h"
#include "ui/controls.h"

namespace scriptfix::ui {
namespace {

std::wstring ModuleFileName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

TApplication application;

// What the user does with mouse and keyboard, and files dropped on a window.
bool IsUserInput(UINT msg) {
  return (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) ||
         (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) ||
         (msg >= WM_NCMOUSEMOVE && msg <= WM_NCXBUTTONDBLCLK) ||
         (msg >= WM_IME_STARTCOMPOSITION && msg <= WM_IME_KEYLAST) || msg == WM_IME_CHAR ||
         msg == WM_DROPFILES;
}

}  // namespace

TApplication* Application = &application;

std::wstring TitleFromFileName(std::wstring_view path) {
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
  if (std::size_t dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
  if (name.size() > 1) CharLowerBuffW(name.data() + 1, static_cast<DWORD>(name.size() - 1));
  return name;
}

TApplication::TApplication() = default;

TApplication::~TApplication() = default;

void TApplication::Initialize() {
  Title = TitleFromFileName(ModuleFileName());
  // The folder browser's resizable style needs an apartment-threaded COM.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
}

void TApplication::Run() {
  if (!MainForm) return;
  MainForm->Show();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    Dispatch(msg);
  }
}

void TApplication::ProcessMessagesDuringRun() {
  // Long enough to paint, short enough that a flood of posted messages cannot hold up the run.
  const ULONGLONG until = GetTickCount64() + 50;
  MSG msg;
  // Sent messages, WM_NULL from a watcher among them, are handled inside PeekMessage itself.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (IsUserInput(msg.message)) {
      // Dropped, not queued: nothing done during the run acts once it ends.
      if (msg.message == WM_DROPFILES) DragFinish(reinterpret_cast<HDROP>(msg.wParam));
    } else {
      DispatchMessageW(&msg);
    }
    if (GetTickCount64() >= until) return;
  }
}

void TApplication::Dispatch(MSG& msg) {
  HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  if (root && (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN)) {
    TForm* form = TForm::FromHandle(root);
    // A key taken, or whose handler failed, goes no further.
    if (form && form->OnShortCut && Guarded([&] { return form->OnShortCut(msg); }, true)) return;
  }
  // Tab and the arrow keys move between a form's controls as in a dialog.
  if (root && TForm::FromHandle(root) && IsDialogMessageW(root, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void TApplication::ShowException(const std::exception& e) {
  try {
    HWND owner = GetActiveWindow();
    if (!owner && MainForm) owner = MainForm->Handle();
    const std::wstring text = AnsiToWide(ErrorBoxText(e.what()));
    const UINT type = MB_OK | MB_ICONERROR | (owner ? 0 : MB_TASKMODAL);
    if (ErrorBox) {
      ErrorBox(owner, text, Title, type);
    } else {
      MessageBoxW(owner, text.c_str(), Title.c_str(), type);
    }
  } catch (...) {
    // Nothing is left that could show it.
  }
}

int TApplication::ShowMessageBox(HWND owner, const std::wstring& text, UINT type) {
  if (OnMessageBox) return OnMessageBox(owner, text, Title, type);
  return MessageBoxW(owner, text.c_str(), Title.c_str(), type);
}

TWaitCursor::TWaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {
  ++application.busy_;
}

UINT StateMessage() {
  static const UINT message = RegisterWindowMessageW(L"scriptfix.state");
  return message;
}

LRESULT StateReply() {
  return LRESULT{1} | (Application->Busy() ? 2 : 0) |
         (static_cast<LRESULT>(Application->BusyEnded()) << 2);
}

TWaitCursor::~TWaitCursor() {
  // What the user did during the run and is still waiting (the pump between files comes every
  // tenth of a second, a short run never gets to it) is dropped as the run drops it: a click
  // made while the window was busy never starts anything once it is idle again. Still busy
  // meanwhile, so the window does not answer idle before.
  if (application.busy_ == 1) application.ProcessMessagesDuringRun();
  if (--application.busy_ == 0) ++application.busy_ended_;
  SetCursor(previous_ ? previous_ : LoadCursorW(nullptr, IDC_ARROW));
}

}  // namespace scriptfix::ui
