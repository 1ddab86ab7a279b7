// A file's content through a line rule: counting the lines it changes, writing the new content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "conversion/line_rule.h"
#include "text/lines.h"

namespace scriptfix {

class RunLog;

// The number of lines of content (split as a file is read) that the rule changes.
std::int64_t CountChangedLines(std::string_view content, const Rule& rule, const LeadBytes& lead);

// Writes the changed content to out: every line, changed or not, followed by CR LF. Each changed
// line is also shown to the log, when there is one and it asks for lines. out may be null.
// line_number: the lines before content, for content that is a block of a larger whole; it
// counts on over content's lines.
void Rewrite(std::string_view content, const Rule& rule, const LeadBytes& lead, RunLog* log,
             LineWriter* out, std::int64_t* line_number = nullptr);

// A file's content a block of whole lines at a time, for files too large to hold whole: read
// (n bytes into to, 0 at the end) gives the content; fn(block) is called for each block in
// order, together the whole content, no line or CR LF pair split between two. buffer holds the
// piece in hand and the line it ends in. Throws FileError naming path for a line longer than
// tuning::kLongestLine.
void ForEachBlockOfLines(const std::function<std::size_t(char*, std::size_t)>& read,
                         const std::string& path, std::string& buffer,
                         const std::function<void(std::string_view)>& fn);

}  // namespace scriptfix
