// The shell's folder browser, as the path field's button opens it.
#pragma once

#include <windows.h>

#include <string>

namespace scriptfix::ui {

// The folder the browser starts in: path itself, or empty when it names no existing folder.
std::string StartFolder(const std::string& path);

// Where the browser's top-left corner goes: half the difference between the monitor's size and
// the browser's, counted from the top-left of the screen.
POINT DialogPosition(SIZE monitor, SIZE dialog);

// Lets the user pick a file-system folder, starting at directory, modal to owner (whose nearest
// monitor places it). directory is emptied first when it is no existing folder; on confirm it
// becomes the chosen folder's path and the result is true; on cancel it stays as it was then.
bool SelectDirectory(const std::wstring& prompt, std::string& directory, HWND owner);

}  // namespace scriptfix::ui
