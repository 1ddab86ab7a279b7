// What the stages of one conversion run share.
#pragma once

#include <string>

#include "conversion/line_rule.h"
#include "conversion/progress.h"
#include "conversion/run.h"
#include "platform/file_system.h"
#include "platform/folder_scan.h"

namespace scriptfix {

// The folder is resolved once, when the run starts: the scan lists it, every file taken up is
// asked to lie inside it, and the journal names it, all as that one answer gives it. A folder
// swapped for another meanwhile leaves its files outside the run.
class RunContext {
 public:
  RunContext(const std::string& root, const Rule& rule, RunLog& log, const RunOptions& options);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

 private:
  // First, so that every call of the run, the folder's resolution among them, goes through the
  // run's file system (RunOptions::file_system) until the run ends.
  const platform::UseFileSystem file_system_;
  const std::string resolved_as_found_;  // ResolvedFolder's answer, "" when none

 public:
  const std::string root;  // as given: the listed paths start with it
  // Every link resolved (JournalRoot); absolute and normalised when the folder cannot be resolved.
  const std::string resolved_root;
  const Rule& rule;
  const LeadBytes& lead;
  RunLog& log;
  Progress& progress;
  const RunOptions options;
  // Lists the folder and tells whether a file lies inside it.
  platform::FolderScanner scanner;
  // The run's own thread's read buffer, kept from file to file so the run allocates only for its
  // largest file; the other counting threads have their own.
  std::string buffer;
};

}  // namespace scriptfix
