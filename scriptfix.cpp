// scriptfix.exe: the window.
#include <windows.h>

#include "ui/Unit2.h"
#include "ui/application.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using scriptfix::ui::Application;
  Application->Initialize();
  // The main window is a top-level window of its own, so it carries the taskbar button.
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
