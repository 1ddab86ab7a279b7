// The window shows every text through the wide API; paths and file contents stay bytes in the
// ANSI code page. These convert between the two at the window's edge, as the platform does.
#pragma once

#include <string>
#include <string_view>

#include "platform/encoding.h"

namespace scriptfix::ui {

inline std::wstring AnsiToWide(std::string_view ansi) { return platform::Wide(ansi); }
inline std::string WideToAnsi(std::wstring_view wide) { return platform::Narrow(wide); }

}  // namespace scriptfix::ui
