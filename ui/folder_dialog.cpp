#include "ui/folder_dialog.h"

#include <shlobj.h>

#include "platform/paths.h"
#include "ui/ansi.h"
#include "ui/application.h"

namespace scriptfix::ui {
namespace {

struct Browse {
  HWND owner;
  std::wstring start;
};

int CALLBACK BrowseCallback(HWND dialog, UINT msg, LPARAM /*lparam*/, LPARAM data) {
  if (msg != BFFM_INITIALIZED) return 0;
  return Guarded(
      [&] {
        const Browse& browse = *reinterpret_cast<const Browse*>(data);
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        GetMonitorInfoW(
            MonitorFromWindow(browse.owner ? browse.owner : dialog, MONITOR_DEFAULTTONEAREST),
            &info);
        RECT r;
        GetWindowRect(dialog, &r);
        POINT at = DialogPosition({info.rcMonitor.right - info.rcMonitor.left,
                                   info.rcMonitor.bottom - info.rcMonitor.top},
                                  {r.right - r.left, r.bottom - r.top});
        SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (!browse.start.empty()) {
          // Twice: Wine's browser finds the folder by comparing the item IDs parsed from the
          // path byte for byte with those of its tree, and they hold each folder's last access
          // time. Parsing reads every folder along the path, which may move that time (Linux's
          // relatime), after the folder's own ID was taken: the first try can miss and leave
          // another folder selected. The second parse sees the times the first one settled.
          // On Windows the second selects the same folder again.
          for (int attempt = 0; attempt < 2; ++attempt) {
            SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE,
                         reinterpret_cast<LPARAM>(browse.start.c_str()));
          }
        }
        return 0;
      },
      0);
}

}  // namespace

std::string StartFolder(const std::string& path) {
  return platform::DirectoryExists(path) ? path : std::string();
}

POINT DialogPosition(SIZE monitor, SIZE dialog) {
  return {(monitor.cx - dialog.cx) / 2, (monitor.cy - dialog.cy) / 2};
}

bool SelectDirectory(const std::wstring& prompt, std::string& directory, HWND owner) {
  directory = StartFolder(directory);
  // The shell parses only a full path with backslashes: D:/a/b or a relative one would leave the
  // browser at the desktop.
  Browse browse{owner, directory.empty() ? L"" : AnsiToWide(platform::ExpandFileName(directory))};
  wchar_t name[MAX_PATH] = L"";
  BROWSEINFOW info{};
  info.hwndOwner = owner;  // disabled while the browser is open
  info.pidlRoot = nullptr;
  info.pszDisplayName = name;
  info.lpszTitle = prompt.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
  info.lpfn = BrowseCallback;
  info.lParam = reinterpret_cast<LPARAM>(&browse);
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (!chosen) return false;
  wchar_t path[MAX_PATH] = L"";
  if (!SHGetPathFromIDListW(chosen, path)) path[0] = L'\0';
  CoTaskMemFree(chosen);
  directory = WideToAnsi(path);
  return true;
}

}  // namespace scriptfix::ui
