// The conversion run: one line rule over every ".txt" and ".ini" file of a folder tree, each
// changed file rewritten in place with CR LF breaks and reported.
#pragma once

#include <string>

#include "conversion/line_rule.h"
#include "conversion/progress.h"
#include "conversion/report.h"
#include "conversion/rewrite.h"
#include "conversion/run_log.h"

namespace scriptfix {

struct RunOptions {
  bool dry_run = false;  // read and apply the rule, report, write nothing
  // Keep what a real run rewrites in the undo journal (conversion/journal.h), so that an undo
  // can take the run back.
  bool journal = true;
  // Threads that read and count the files side by side (ChangeCounter), 1 = all on the run's own
  // thread; 0: one for each processor the process may use, up to kDefaultCountingThreads.
  unsigned threads = 0;
  // Told between files (conversion/progress.h); with none, nothing watches or stops the run.
  Progress* progress = nullptr;
};

// Throws FileError at the first file that cannot be read or rewritten; files before it stay
// rewritten and reported, files after it are not touched. With the journal kept, a journal that
// cannot be created stops the run before its first file is touched.
void ConversionRun(const std::string& root, const Rule& rule, RunLog& log,
                   const RunOptions& options = {});

}  // namespace scriptfix
