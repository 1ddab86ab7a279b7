// A file's content through a line rule: counting the lines it changes, writing the new content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conversion/line_rule.h"
#include "text/lines.h"

namespace scriptfix {

class RunLog;

// The number of lines of content (split as a file is read) that the rule changes.
std::int64_t CountChangedLines(std::string_view content, LineRule rule, const LeadBytes& lead);

// Writes the changed content to out: every line, changed or not, followed by CR LF. Each changed
// line is also shown to the log, when there is one and it asks for lines. out may be null.
void Rewrite(std::string_view content, LineRule rule, const LeadBytes& lead, RunLog* log,
             LineWriter* out);

}  // namespace scriptfix
