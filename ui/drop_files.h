// Files and folders dropped on a window from Explorer (WM_DROPFILES).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

namespace scriptfix::ui {

// The dropped paths, in the order of the drop.
std::vector<std::wstring> DroppedFiles(HDROP drop);

// The folder a dropped path stands for: a folder itself, a file (or anything that is not an
// existing folder) the folder that holds it. A drive's root keeps its backslash, as the folder
// browser gives it.
std::wstring FolderOfDropped(const std::wstring& path);

}  // namespace scriptfix::ui
