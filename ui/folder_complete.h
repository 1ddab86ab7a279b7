// The path field's folder completion: as the user types, the shell's autocomplete lists below
// the field the subfolders of the folder typed so far. The text changes only when the user
// takes a suggestion (nothing is appended while typing).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace scriptfix::ui {

// Attaches folder completion to an edit control, for the edit's lifetime; false when the
// system's autocomplete cannot be had. Needs COM on the calling thread.
bool AutoCompleteFolders(HWND edit);

// The subfolders of folder (a path ending in a delimiter, as the autocomplete expands it), each
// as folder followed by its name, in the order the file system lists them.
std::vector<std::wstring> Subfolders(const std::wstring& folder);

}  // namespace scriptfix::ui
