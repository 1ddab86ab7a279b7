// The run's second stage: the files that change, taken up in list order, rewritten into a
// replace batch, and reported once the batch has put them in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversion/counting.h"
#include "conversion/dry_run_record.h"
#include "conversion/journal.h"
#include "conversion/run.h"
#include "platform/folder_scan.h"
#include "platform/input_file.h"
#include "platform/replace_batch.h"

namespace scriptfix {

class TakeUp {
 public:
  TakeUp(const std::string& root, LineRule rule, const LeadBytes& lead, RunLog& log,
         const RunOptions& options)
      : scope_(root),
        rule_(rule),
        lead_(lead),
        log_(log),
        options_(options),
        journal_(root, rule, options.journal && !options.dry_run) {}

  platform::FolderScanner& scope() { return scope_; }

  // One file counting found changed or unreadable, read again into storage: earlier rewrites in
  // this run may have changed it.
  void File(const std::string& path, const CountedStretch::Counted& counted, std::string& storage);

  // Puts the batch in hand in place and reports its files, in order; a failure among them is
  // thrown once the files before it are reported.
  void Commit();

 private:
  static void WriteToBatchAndJournal(void* self, std::string_view bytes);
  platform::InputFile Open(const std::string& path);
  void InPieces(const std::string& path, platform::InputFile file, std::string& buffer);
  void Written(const std::function<void()>& write);
  void Added(const std::string& path, std::int64_t count);
  void DryRewritten(const std::string& path, std::int64_t count, const platform::FileId& id,
                    std::uint64_t links);

  platform::FolderScanner scope_;
  const LineRule rule_;
  const LeadBytes& lead_;
  RunLog& log_;
  const RunOptions options_;
  RunJournal journal_;  // ends after the batch is let go of
  platform::ReplaceBatch batch_;
  struct Report {
    const std::string* path;
    std::int64_t count;
  };
  std::vector<Report> reports_;  // of the batch's files
  DryRunRecord dry_;
  // How often a file another program keeps changing is read again before the run stops at it.
  static constexpr int kRetakes = 100;
  std::unordered_map<std::string, int> retakes_;
  std::string storage_for_retakes_;
};

}  // namespace scriptfix
