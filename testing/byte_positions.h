// Pos, AnsiPos and Insert, the 1-based byte-string routines the line rules are defined by. The
// rules themselves search with automata (conversion/pattern_set.h); tests and fuzz targets hold
// them against these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/lead_bytes.h"

namespace scriptfix {

// First byte-for-byte occurrence of sub in s; 0 when there is none or sub is empty.
std::size_t Pos(std::string_view sub, std::string_view s);

// First occurrence of sub in s that does not begin on a trail byte; 0 when there is none or
// either string is empty.
std::size_t AnsiPos(std::string_view sub, std::string_view s, const LeadBytes& lead);

// s with sub put in front of the byte at position i (i = length + 1 appends).
std::string Insert(std::string_view sub, std::string_view s, std::size_t i);

}  // namespace scriptfix
