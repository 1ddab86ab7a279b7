#include "conversion/run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "conversion/collect_files.h"
#include "conversion/counting.h"
#include "conversion/journal.h"
#include "conversion/take_up.h"
#include "conversion/tuning.h"
#include "platform/encoding.h"
#include "platform/replace_batch.h"

namespace scriptfix {

void ConversionRun(const std::string& root, LineRule rule, RunLog& log, const RunOptions& options) {
  // Taken before the scan and held until the run's journal has ended: the files it lists are
  // not half-way through another run or undo over the folder.
  std::optional<FolderLock> lock;
  if (!options.dry_run) lock.emplace(root, "A " + std::string(RuleName(rule)) + " run");
  std::vector<std::string> files;
  CollectFiles(root, files);
  if (!options.dry_run) platform::RemoveLeftovers(files);
  const LeadBytes& lead = platform::ContentLeadBytes();
  TakeUp take_up(root, rule, lead, log, options);
  CountedStretch counting(files, rule, lead, take_up.scope(), options.dry_run);
  const auto between = [&log] { log.Between(); };
  try {
    for (std::size_t begin = 0; begin < files.size(); begin += tuning::kStretchFiles) {
      const std::size_t end = std::min(files.size(), begin + tuning::kStretchFiles);
      const auto& counted = counting.Count(begin, end, between);
      for (std::size_t i = begin; i < end; ++i) {
        const CountedStretch::Counted& c = counted[i - begin];
        if (c.script && (c.count > 0 || c.failed)) take_up.File(files[i], c, counting.storage());
      }
    }
  } catch (...) {
    // The files before the failing one are still placed and reported; a failure among them
    // comes first and is the one that leaves.
    take_up.Commit();
    throw;
  }
  take_up.Commit();
}

}  // namespace scriptfix
