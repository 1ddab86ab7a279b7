// The window shows every text through the wide API; paths and file contents stay bytes in the
// ANSI code page. These convert between the two at the window's edge.
#pragma once

#include <string>
#include <string_view>

namespace scriptfix::ui {

std::wstring AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::wstring_view wide);

}  // namespace scriptfix::ui
