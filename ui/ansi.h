// The window shows every text through the wide API; paths and file contents stay bytes in the
// ANSI code page. These convert between the two at the window's edge, as the platform does.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/encoding.h"

namespace scriptfix::ui {

inline std::wstring AnsiToWide(std::string_view ansi) { return platform::Wide(ansi); }
inline std::string WideToAnsi(std::wstring_view wide) { return platform::Narrow(wide); }

// pattern with %1 to %9 replaced by args: the window's texts with the values they name.
inline std::wstring Format(std::wstring_view pattern, std::initializer_list<std::wstring> args) {
  std::wstring text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::size_t arg = i + 1 < pattern.size() ? std::size_t(pattern[i + 1] - L'1') : 9;
    if (pattern[i] == L'%' && arg < args.size()) {
      text += args.begin()[arg];
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

}  // namespace scriptfix::ui
