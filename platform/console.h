// Output for the command line.
#pragma once

#include <string_view>

namespace scriptfix::platform {

// Text given here is in the platform's byte encoding (the ANSI code page on Windows); a Windows
// console receives it converted, so CJK shows whatever the console's code page is, while
// redirected output keeps the ANSI bytes.
// Returns true when every byte went out (false: a full disk, a closed pipe, no such stream).
enum class Stream { kOut, kErr };
bool WriteText(Stream stream, std::string_view bytes);

}  // namespace scriptfix::platform
