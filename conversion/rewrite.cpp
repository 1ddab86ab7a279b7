#include "conversion/rewrite.h"

#include "conversion/run_log.h"
#include "conversion/tuning.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "text/byte_scan.h"

namespace scriptfix {

std::int64_t CountChangedLines(std::string_view content, const Rule& rule, const LeadBytes& lead) {
  std::int64_t count = 0;
  // Only lines holding a candidate can change, and the first look skips the rest of the text
  // far faster than splitting it would. A line is a maximal run of bytes other than CR and LF
  // (empty lines never change), so the line around a candidate is found by looking back to the
  // last break and on to the next one; each byte is looked at a bounded number of times.
  const std::size_t n = content.size();
  std::size_t done = 0;  // a line starts here, and nothing before it is left to count
  while (done < n) {
    const std::size_t at = rule.first_candidate(content, done);
    if (at >= n) break;
    std::size_t start = at;
    while (start > done && content[start - 1] != '\r' && content[start - 1] != '\n') --start;
    const std::size_t end = scan::FindLineBreak(content, at);
    if (rule.line(content.substr(start, end - start), lead)) ++count;
    done = end + 1;
  }
  return count;
}

void Rewrite(std::string_view content, const Rule& rule, const LeadBytes& lead, RunLog* log,
             LineWriter* out, std::int64_t* line_number) {
  const bool lines = log && log->WantsLines();
  std::int64_t own = 0;
  std::int64_t& number = line_number ? *line_number : own;
  ForEachLine(content, [&](std::string_view line) {
    ++number;
    std::optional<Insertion> change = rule.line(line, lead);
    if (change && lines) log->LineChanged(number, line, *change);
    if (!out) return;
    if (change) {
      out->Append(line.substr(0, change->at));
      out->Append(change->text);
      out->Append(line.substr(change->at));
    } else {
      out->Append(line);
    }
    out->EndLine();
  });
  if (out) out->Finish();
}

void ForEachBlockOfLines(const std::function<std::size_t(char*, std::size_t)>& read,
                         const std::string& path, std::string& buffer,
                         const std::function<void(std::string_view)>& fn) {
  buffer.clear();
  for (;;) {
    const std::size_t held = buffer.size();
    buffer.resize(held + tuning::kPieceBytes);
    const std::size_t got = read(buffer.data() + held, tuning::kPieceBytes);
    buffer.resize(held + got);
    if (got == 0) break;
    // The block ends after the last break whose line is complete: a CR at the very end may be
    // the first half of a CR LF pair.
    std::size_t end = buffer.find_last_of("\r\n");
    if (end != std::string::npos && buffer[end] == '\r' && end + 1 == buffer.size()) {
      end = end == 0 ? std::string::npos : buffer.find_last_of("\r\n", end - 1);
    }
    if (end == std::string::npos) {
      if (buffer.size() > tuning::kLongestLine) {
        throw FileError("Cannot open file \"" + platform::ExpandFileName(path) +
                        "\". A line is too long to be rewritten");
      }
      continue;
    }
    fn(std::string_view(buffer).substr(0, end + 1));
    buffer.erase(0, end + 1);
  }
  if (!buffer.empty()) fn(buffer);
}

}  // namespace scriptfix
