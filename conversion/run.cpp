#include "conversion/run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "conversion/change_counter.h"
#include "conversion/collect_files.h"
#include "conversion/file_rewriter.h"
#include "conversion/journal.h"
#include "conversion/run_context.h"
#include "conversion/tuning.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"

namespace scriptfix {

void ConversionRun(const std::string& root, const Rule& rule, RunLog& log,
                   const RunOptions& options) {
  RunContext run(root, rule, log, options);
  // Taken before the scan and held until the run's journal has ended: the files it lists are
  // not half-way through another run or undo over the folder. A folder that is not there has
  // nothing to list.
  std::optional<FolderLock> lock;
  if (!options.dry_run && platform::DirectoryExists(run.resolved_root)) {
    lock.emplace(run.resolved_root, "A " + std::string(rule.name) + " run");
  }
  std::vector<std::string> files;
  CollectFiles(run.scanner, root, files);
  if (!options.dry_run) platform::RemoveLeftovers(files);
  FileRewriter rewriter(run);
  ChangeCounter counter(files, run);
  try {
    for (std::size_t begin = 0; begin < files.size(); begin += tuning::kFilesCountedTogether) {
      const std::size_t end = std::min(files.size(), begin + tuning::kFilesCountedTogether);
      const std::vector<ChangeCounter::Counted>& counted = counter.CountFiles(begin, end);
      for (std::size_t i = begin; i < end; ++i) {
        const ChangeCounter::Counted& c = counted[i - begin];
        if (c.script && (c.count > 0 || c.failed)) rewriter.TakeUp(files[i], c);
      }
    }
  } catch (...) {
    // The files before the failing one are still placed and reported; a failure among them
    // comes first and is the one that leaves.
    rewriter.Commit();
    throw;
  }
  rewriter.Commit();
}

}  // namespace scriptfix
