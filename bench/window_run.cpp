// The window's run as a user makes it, for timing against scriptfix-cli.exe under Wine or Windows.
//
//   sf-window-run FOLDER quest|harddisk [--preview]
//
// Starts the application as scriptfix.exe does, puts FOLDER into the path field as typing does,
// clicks the button and closes the window once the run has returned. The click runs the whole
// conversion inside the button's handler, the window handling its messages between files as in
// any run. An error box the run would have shown is printed instead, and the exit code is 1.
// With --preview it opens the button's preview instead, as its menu item does, and prints the
// seconds from then until the list shows its first row and until it is filled, then cancels it.
#include <windows.h>
// (after windows.h, which it needs)
#include <commctrl.h>

#include <cstdio>
#include <string>

#include "ui/Unit2.h"
#include "ui/application.h"
#include "ui/preview.h"

namespace {

// What the preview's timer sees: the preview's own loop runs it, between the dry run's files.
struct PreviewTimes {
  LARGE_INTEGER start{}, frequency{};
  double first = -1, last = -1;
  int rows = 0;
  double Now() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) / frequency.QuadPart;
  }
};
PreviewTimes times;

void CALLBACK LookAtPreview(HWND, UINT, UINT_PTR, DWORD) {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM to) {
        wchar_t name[32] = L"";
        GetClassNameW(hwnd, name, 32);
        if (std::wstring(name) != L"TPreview" || !IsWindowVisible(hwnd)) return TRUE;
        *reinterpret_cast<HWND*>(to) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  if (!found || times.last >= 0) return;
  auto* preview = static_cast<scriptfix::ui::TPreview*>(scriptfix::ui::TForm::FromHandle(found));
  const int rows = ListView_GetItemCount(preview->lvFiles->Handle());
  if (rows > 0 && times.first < 0) times.first = times.Now();
  if (preview->Filled()) {
    times.last = times.Now();
    times.rows = rows;
    PostMessageW(found, WM_CLOSE, 0, 0);
  }
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using scriptfix::ui::Application;
  const std::wstring which = argc >= 3 ? argv[2] : L"";
  const bool preview = argc == 4 && std::wstring(argv[3]) == L"--preview";
  if ((which != L"quest" && which != L"harddisk") || (argc == 4 && !preview) || argc > 4) {
    std::fputs("usage: sf-window-run FOLDER quest|harddisk [--preview]\n", stderr);
    return 2;
  }

  std::wstring errors;
  Application->ErrorBox = [&errors](HWND, const std::wstring& text, const std::wstring&, UINT) {
    errors += text + L"\n";
  };
  Application->Initialize();
  Application->CreateForm(Form1);
  Form1->Show();
  Application->ProcessMessages();

  // The field's change notification is what gives the form its folder.
  Form1->EditPath->SetText(argv[1]);
  if (Form1->Path().empty()) {
    std::fputs("sf-window-run: the path field did not take the folder\n", stderr);
    return 1;
  }
  if (preview) {
    QueryPerformanceFrequency(&times.frequency);
    QueryPerformanceCounter(&times.start);
    const UINT_PTR timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, LookAtPreview);
    Form1->PreviewRun(which == L"quest" ? scriptfix::kQuestDiary : scriptfix::kHardDisk);
    KillTimer(nullptr, timer);
    if (times.last < 0) {
      std::fputs("sf-window-run: the preview closed before it was filled\n", stderr);
      return 1;
    }
    std::printf("%.3f %.3f %d\n", times.first < 0 ? times.last : times.first, times.last,
                times.rows);
  } else {
    scriptfix::ui::TButton& button = which == L"quest" ? *Form1->btnQuestPath : *Form1->btnHardDisk;
    SendMessageW(button.Handle(), BM_CLICK, 0, 0);
    Application->ProcessMessages();
  }
  SendMessageW(Form1->Handle(), WM_CLOSE, 0, 0);
  Application->ProcessMessages();

  if (!errors.empty()) {
    std::fputs(Utf8(errors).c_str(), stderr);
    return 1;
  }
  return 0;
}
