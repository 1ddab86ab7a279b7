// The window's run as a user makes it, for timing against scriptfix-cli.exe under Wine or Windows.
//
//   sf-window-run FOLDER quest|harddisk
//
// Starts the application as scriptfix.exe does, puts FOLDER into the path field as typing does,
// clicks the button and closes the window once the run has returned. The click runs the whole
// conversion inside the button's handler, the window handling its messages between files as in
// any run. An error box the run would have shown is printed instead, and the exit code is 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ui/Unit2.h"
#include "ui/application.h"

namespace {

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
  const std::wstring which = argc == 3 ? argv[2] : L"";
  if (which != L"quest" && which != L"harddisk") {
    std::fputs("usage: sf-window-run FOLDER quest|harddisk\n", stderr);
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
  scriptfix::ui::TButton& button = which == L"quest" ? *Form1->btnQuestPath : *Form1->btnHardDisk;
  SendMessageW(button.Handle(), BM_CLICK, 0, 0);
  Application->ProcessMessages();
  SendMessageW(Form1->Handle(), WM_CLOSE, 0, 0);
  Application->ProcessMessages();

  if (!errors.empty()) {
    std::fputs(Utf8(errors).c_str(), stderr);
    return 1;
  }
  return 0;
}
