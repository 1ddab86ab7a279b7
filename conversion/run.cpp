#include "conversion/run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversion/change_counter.h"
#include "conversion/collect_files.h"
#include "conversion/file_rewriter.h"
#include "conversion/journal.h"
#include "conversion/paths.h"
#include "conversion/run_context.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"

namespace scriptfix {
namespace {

// The files of the scan's list that chosen names, in the list's order; a chosen path is matched
// in its absolute form, so "data/a.txt" and "./data/a.txt" are one file.
std::vector<std::string> ChosenFiles(const std::string& root, const std::vector<std::string>& files,
                                     const std::vector<std::string>& chosen) {
  std::vector<std::string> expanded(files.size());
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!IsScriptFile(files[i])) continue;
    expanded[i] = platform::ExpandFileName(files[i]);
    by_path.emplace(expanded[i], i);
  }
  const std::string folder = IncludeTrailingPathDelimiter(platform::ExpandFileName(root));
  std::vector<bool> taken(files.size());
  for (const std::string& file : chosen) {
    const std::string path = platform::ExpandFileName(file);
    std::optional<std::size_t> found;
    if (auto it = by_path.find(path); it != by_path.end()) found = it->second;
    // Typed in another letter case, where the file system ignores it.
    for (std::size_t i = 0; !found && i < files.size(); ++i) {
      if (!expanded[i].empty() && platform::SamePath(expanded[i], path)) found = i;
    }
    if (!found) {
      const bool inside =
          path.size() > folder.size() && platform::SamePath(path.substr(0, folder.size()), folder);
      std::string why = "\"" + file + "\" is not ";
      why += inside ? "one of the .txt and .ini files under \"" : "inside \"";
      why += root;
      why += '"';
      throw NotAScriptFileOfRun(why);
    }
    taken[*found] = true;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (taken[i]) kept.push_back(files[i]);
  }
  return kept;
}

}  // namespace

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
  CollectFiles(run.scanner, root, files, run.progress);
  // Checked before anything is removed or read: a file named wrongly stops the run untouched.
  std::vector<std::string> chosen;
  if (options.only) chosen = ChosenFiles(root, files, *options.only);
  if (!options.dry_run) platform::RemoveLeftovers(files);
  if (options.only) files = std::move(chosen);
  ChangeCounter counter(files, run);
  FileRewriter rewriter(run, counter);
  try {
    for (const std::string& file : files) {
      const ChangeCounter::Counted& c = counter.Next();
      if (c.script && (c.count > 0 || c.failed)) rewriter.TakeUp(file, c);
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
