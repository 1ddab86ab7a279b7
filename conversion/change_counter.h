// The run's first stage: reading and counting a part of the file list on several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/run_context.h"
#include "platform/input_file.h"

namespace scriptfix {

// Most files of a run change nothing, and reading and counting one does not depend on the files
// before it, so threads share that, each taking the next file of the part not yet taken, with a
// buffer of its own. The run then takes up, in list order, only the files that change or could
// not be read. No file is written while the threads count.
class ChangeCounter {
 public:
  ChangeCounter(const std::vector<std::string>& files, RunContext& run);

  // The threads a run counts on: RunOptions::threads, or one a processor up to
  // tuning::kDefaultCountingThreads, as many as the files open at once may be.
  static std::size_t Threads(const RunOptions& options);

  struct Counted {
    bool script = false;
    bool failed = false;  // the read failed; the run meets the error again in order
    bool left = false;    // too large for another thread's buffer: not counted yet
    std::int64_t count = 0;
    platform::FileId id;      // of a file that changes
    std::uint64_t links = 1;  // of a file that changes
    bool inside = false;      // a dry run's file that changes lies inside the root
  };

  // Reads and counts files [begin, end) of the list, telling the run's progress before each file
  // read on this thread. The run's buffer is free again once it returns.
  const std::vector<Counted>& CountFiles(std::size_t begin, std::size_t end);

 private:
  void CountOne(const std::string& path, Counted& c, std::string& buffer, std::size_t limit) const;

  const std::vector<std::string>& files_;
  RunContext& run_;
  std::vector<Counted> counted_;
  std::vector<std::string> other_buffers_;  // one for each thread beside the run's own
};

}  // namespace scriptfix
