// The conversion run: one line rule over every ".txt" and ".ini" file of a folder tree, each
// changed file rewritten in place with CR LF breaks and reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversion/journal_store.h"
#include "conversion/line_rule.h"
#include "conversion/progress.h"
#include "conversion/report.h"
#include "conversion/rewrite.h"
#include "conversion/run_log.h"
#include "platform/file_error.h"
#include "platform/file_system.h"

namespace scriptfix {

struct RunOptions {
  bool dry_run = false;  // read and apply the rule, report, write nothing
  // Keep what a real run rewrites in the undo journal (conversion/journal.h), so that an undo
  // can take the run back.
  bool journal = true;
  // The journal's size beyond which the run, as it ends, removes older runs (TrimJournal).
  std::uint64_t journal_limit = kJournalLimit;
  // Threads that read and count the files side by side (ChangeCounter), 1 = all on the run's own
  // thread; 0: one for each processor the process may use, up to kDefaultCountingThreads.
  unsigned threads = 0;
  // Told between files (conversion/progress.h); with none, nothing watches or stops the run.
  Progress* progress = nullptr;
  // When given, the run takes only these of the files its scan lists, in the scan's order: each
  // a path under the root, relative ones taken from the current folder, as the run reports them.
  std::optional<std::vector<std::string>> only = std::nullopt;
  // The file system every call of the run goes through (platform/file_system.h); null: the one
  // in place.
  platform::FileSystem* file_system = nullptr;
};

// A file of RunOptions::only that is not one of the script files the scan lists (outside the
// folder, not there, not a .txt or .ini file): the run stops before any file is read.
class NotAScriptFileOfRun : public FileError {
 public:
  using FileError::FileError;
};

// Throws FileError at the first file that cannot be read or rewritten; files before it stay
// rewritten and reported, files after it are not touched. With the journal kept, a journal that
// cannot be created stops the run before its first file is touched. Throws NotAScriptFileOfRun
// for a chosen file the scan does not list.
void ConversionRun(const std::string& root, const Rule& rule, RunLog& log,
                   const RunOptions& options = {});

}  // namespace scriptfix
