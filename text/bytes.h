// Byte-string routines. Positions count from 1; 0 means "not found".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/lead_bytes.h"

namespace scriptfix {

// Every byte a-z becomes A-Z; all other bytes, second bytes of double-byte characters included,
// stay as they are.
std::string UpperCase(std::string_view s);

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Appends \xNN, the byte in two upper-case hex digits, as C writes a byte that shows as nothing.
void AppendHexEscape(std::string& out, char byte);

// True when suffix is not empty and the last bytes of s, not beginning on a trail byte, equal it
// under same_text (a case-insensitive comparison).
bool AnsiEndsText(std::string_view suffix, std::string_view s, const LeadBytes& lead,
                  bool (*same_text)(std::string_view, std::string_view));

// p with delimiter appended unless its last byte is a delimiter that is not a trail byte.
std::string IncludeTrailingPathDelimiter(std::string_view p, const LeadBytes& lead, char delimiter);

}  // namespace scriptfix
