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

// First byte-for-byte occurrence of sub in s; 0 when there is none or sub is empty.
std::size_t Pos(std::string_view sub, std::string_view s);

// First occurrence of sub in s that does not begin on a trail byte; 0 when there is none or
// either string is empty.
std::size_t AnsiPos(std::string_view sub, std::string_view s, const LeadBytes& lead);

// s with sub put in front of the byte at position i (i = length + 1 appends).
std::string Insert(std::string_view sub, std::string_view s, std::size_t i);

// True when suffix is not empty and the last bytes of s, not beginning on a trail byte, equal it
// under same_text (a case-insensitive comparison).
bool AnsiEndsText(std::string_view suffix, std::string_view s, const LeadBytes& lead,
                  bool (*same_text)(std::string_view, std::string_view));

// The platform's own lead bytes and case rules for paths.
bool AnsiEndsText(std::string_view suffix, std::string_view s);

// p with delimiter appended unless its last byte is a delimiter that is not a trail byte.
std::string IncludeTrailingPathDelimiter(std::string_view p, const LeadBytes& lead, char delimiter);

// The platform's own delimiter and path lead bytes.
std::string IncludeTrailingPathDelimiter(std::string_view p);

}  // namespace scriptfix
