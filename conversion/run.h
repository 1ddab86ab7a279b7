// The conversion run: one line rule over every ".txt" and ".ini" file of a folder tree, each
// changed file rewritten in place with CR LF breaks and reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conversion/line_rule.h"

namespace scriptfix {

class RunLog {
 public:
  virtual ~RunLog() = default;
  // A file in which count lines changed, called once it has been safely rewritten (in a dry
  // run, once it is known).
  virtual void FileChanged(const std::string& path, std::int64_t count) = 0;
  // Whether LineChanged is wanted; seeing the lines costs one more pass over a changed file in a
  // dry run only.
  virtual bool WantsLines() const { return false; }
  // Every changed line of the file in hand, in order, before its FileChanged. line_number
  // counts from 1.
  virtual void LineChanged(std::int64_t /*line_number*/, std::string_view /*before*/,
                           const Insertion& /*change*/) {}
  // Called on the run's own thread between files: before each file that thread reads and counts
  // (the other counting thread calls nothing), before each file the run then takes up, between the
  // files of a batch being flushed and put in place, so a log shown in a window can keep that
  // window painted and answering during a long run. An exception from it stops the run as a file
  // error does.
  virtual void Between() {}
};

struct RunOptions {
  bool dry_run = false;  // read and apply the rule, report, write nothing
};

// Throws FileError at the first file that cannot be read or rewritten; files before it stay
// rewritten and reported, files after it are not touched.
void ConversionRun(const std::string& root, LineRule rule, RunLog& log,
                   const RunOptions& options = {});

// The number of lines of content (split as a file is read) that the rule changes.
std::int64_t CountChangedLines(std::string_view content, LineRule rule, const LeadBytes& lead);

// 处修改 in code page 936.
inline constexpr std::string_view kReportSuffix936 = "\xB4\xA6\xD0\xDE\xB8\xC4";

// "%s   %d处修改": the path, three spaces, the count and the suffix.
std::string ReportLine(std::string_view path, std::int64_t count,
                       std::string_view suffix = kReportSuffix936);

// An error message as the error box shows it: "." appended when its last character sorts
// after ".".
std::string ErrorBoxText(std::string message);

}  // namespace scriptfix
