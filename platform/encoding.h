// The platform's text: the lead bytes of contents and paths, letter case, and conversions. Paths
// and file contents are byte strings in the system's ANSI code page (Windows) or as the file
// system stores them (POSIX); only what is named here decodes or transcodes them.
#pragma once

#include <string>
#include <string_view>

#include "text/lead_bytes.h"

namespace scriptfix::platform {

// Lead bytes of the text in script files: on Windows those of the ANSI code page, read from the
// system once; elsewhere those of code page 936, the code page the scripts are written in.
const LeadBytes& ContentLeadBytes();

// Lead bytes of path strings: on Windows the ANSI code page's; on POSIX none (UTF-8 names never
// hold a slash or a dot inside a character).
const LeadBytes& PathLeadBytes();

// Case-insensitive equality under the user's locale (CompareStringA with NORM_IGNORECASE on
// Windows, ASCII case folding elsewhere).
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// Whether text ends in a full stop other than ".", such as the 。 that ends a Chinese system's
// own error texts, in the encoding the platform's texts come in (Windows: the ANSI code page).
bool EndsWithFullStop(std::string_view text);

// UTF-8 text (the program's own literals) in the platform's byte encoding.
std::string FromUtf8(std::string_view utf8);

// File content (code page 936 on POSIX, the ANSI code page on Windows) as a terminal shows it:
// POSIX terminals take UTF-8, so it is converted, and each byte that forms no character comes
// out as \xNN; on Windows the bytes are returned unchanged, since WriteText converts for the
// console.
std::string ContentToTerminal(std::string_view content);

#ifdef _WIN32
// ANSI code page bytes as UTF-16, for the W functions, and back.
std::wstring Wide(std::string_view bytes);
std::string Narrow(std::wstring_view wide);
#endif

}  // namespace scriptfix::platform
