// The run's second stage: the files that change, taken up in list order, rewritten into the
// journaled batch, and reported once the batch has put them in place.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversion/change_counter.h"
#include "conversion/dry_run_record.h"
#include "conversion/journaled_batch.h"
#include "conversion/run_context.h"
#include "platform/input_file.h"

namespace scriptfix {

class FileRewriter {
 public:
  // counter: whose other threads read no file while one is opened to be replaced.
  FileRewriter(RunContext& run, ChangeCounter& counter)
      : run_(run), counter_(counter), batch_(run) {}

  // One file counting found changed or unreadable, read again: earlier rewrites in this run may
  // have changed it.
  void TakeUp(const std::string& path, const ChangeCounter::Counted& counted);

  // Puts the batch in hand in place and reports its files, in order; a failure among them is
  // thrown once the files before it are reported. Files another program changed since they were
  // read are then read and rewritten again, as they are now.
  void Commit();

 private:
  platform::InputFile Open(const std::string& path);
  bool Inside(platform::InputFile& file);
  void Whole(const std::string& path, platform::InputFile file);
  void InPieces(const std::string& path, platform::InputFile file);
  void Add(const std::string& path, platform::InputFile file, std::uint64_t original_size);
  void Written(const std::function<void()>& write);
  void Added(const std::string& path, std::int64_t count);
  void DryRewritten(const std::string& path, std::int64_t count, const platform::FileId& id,
                    std::uint64_t links);
  void Place();

  RunContext& run_;
  ChangeCounter& counter_;
  JournaledBatch batch_;
  struct Report {
    const std::string* path;
    std::int64_t count;
  };
  std::vector<Report> reports_;  // of the batch's files
  DryRunRecord dry_;
  // How often a file another program keeps changing is read again before the run stops at it.
  static constexpr int kRetakes = 100;
  std::unordered_map<std::string, int> retakes_;
  std::deque<const std::string*> to_retake_;
  bool retaking_ = false;
};

}  // namespace scriptfix
