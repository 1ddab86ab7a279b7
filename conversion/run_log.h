// What a run tells its front end (the window's log, the command line's output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conversion/line_rule.h"

namespace scriptfix {

struct JournalRun;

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
  // A run kept before and not undone whose journal this run removed as it ended, to keep the
  // journal within its limit (RunOptions::journal_limit): it can no longer be undone.
  virtual void UndoDropped(const JournalRun& /*run*/) {}
};

}  // namespace scriptfix
