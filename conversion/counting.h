// The run's first stage: reading and counting a stretch of the file list on two threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conversion/line_rule.h"
#include "platform/folder_scan.h"
#include "platform/input_file.h"

namespace scriptfix {

// Most files of a run change nothing, and reading and counting one does not depend on the files
// before it, so two threads share that, each taking the next file of the stretch not yet taken,
// with a buffer of its own. The run then takes up, in list order, only the files that change or
// could not be read. No file is written while the two threads count.
class CountedStretch {
 public:
  CountedStretch(const std::vector<std::string>& files, LineRule rule, const LeadBytes& lead,
                 platform::FolderScanner& scope, bool dry_run)
      : files_(files), rule_(rule), lead_(lead), scope_(scope), dry_run_(dry_run) {}

  struct Counted {
    bool script = false;
    bool failed = false;  // the read failed; the run meets the error again in order
    bool left = false;    // too large for the other thread's buffer: not counted yet
    std::int64_t count = 0;
    platform::FileId id;      // of a file that changes
    std::uint64_t links = 1;  // of a file that changes
    bool inside = false;      // a dry run's file that changes lies inside the root
  };

  // Reads and counts files [begin, end) of the list; between is called on this thread before
  // each of its files.
  const std::vector<Counted>& Count(std::size_t begin, std::size_t end,
                                    const std::function<void()>& between);

  // This thread's buffer, free between two Counts: the run reads the files it takes up into it.
  std::string& storage() { return own_storage_; }

 private:
  void CountOne(const std::string& path, Counted& c, std::string& storage, std::size_t limit) const;

  const std::vector<std::string>& files_;
  const LineRule rule_;
  const LeadBytes& lead_;
  platform::FolderScanner& scope_;
  const bool dry_run_;
  std::vector<Counted> counted_;
  std::string own_storage_, other_storage_;
};

}  // namespace scriptfix
