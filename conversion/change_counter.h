// The run's first stage: reading and counting the file list on several threads, ahead of the
// run's own thread, which takes the records up in list order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion/run_context.h"
#include "platform/input_file.h"

namespace scriptfix {

// Most files of a run change nothing, and reading and counting one does not depend on the files
// before it, so threads that live as long as the counter share that, each taking the next file
// not yet taken, with a buffer of its own. They run ahead of the run's thread by at most
// tuning::kFilesCountedTogether files, so a slow file holds back only itself and the records
// stay few; the run's thread meanwhile takes up, in list order, the files that change or could
// not be read, counting the next file itself when no other thread has taken it.
class ChangeCounter {
 public:
  ChangeCounter(const std::vector<std::string>& files, RunContext& run);
  ~ChangeCounter();
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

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

  // The record of the next file of the list, from the first, once it is counted, telling the
  // run's progress before it. It holds until the next call; the run's buffer is free again.
  const Counted& Next();

  // Held by the run's thread while it opens a file to replace it: no other counting thread has a
  // file open meanwhile. On Windows a reader's handle would refuse the writer's, where the file
  // was reached again through a link; one opened later fails, and is met again in order.
  class NoReaders {
   public:
    explicit NoReaders(ChangeCounter& counter);
    ~NoReaders();
    NoReaders(const NoReaders&) = delete;
    NoReaders& operator=(const NoReaders&) = delete;

   private:
    ChangeCounter& counter_;
  };

 private:
  void Share(std::string& buffer);
  void CountOne(const std::string& path, Counted& c, std::string& buffer, std::size_t limit) const;
  Counted& Record(std::size_t i) { return window_[i % window_.size()]; }
  bool Room() const { return taken_ < files_.size() && taken_ < given_ + window_.size(); }

  const std::vector<std::string>& files_;
  RunContext& run_;
  std::vector<Counted> window_;    // file i's record at i % size, while it is ahead of the run
  std::vector<std::size_t> done_;  // beside each record: the index of its file, plus 1, once done
  std::size_t next_ = 0;           // the file Next gives, known to the run's thread only

  std::mutex mutex_;                     // over what follows
  std::condition_variable run_waits_;    // for its file, or for the readers to end
  std::condition_variable others_wait_;  // for room in the window, or for the writer to end
  std::size_t taken_ = 0;                // files taken to be counted
  std::size_t given_ = 0;                // the file whose record the run's thread holds
  std::size_t reading_ = 0;              // files the other threads have taken and not yet counted
  std::size_t waiting_for_ = SIZE_MAX;   // the file the run's thread waits for
  bool writing_ = false;
  bool full_ = false;  // the others found no room: they wait for a quarter of the window
  bool stop_ = false;

  std::vector<std::string> other_buffers_;  // one for each thread beside the run's own
  std::vector<std::thread> others_;
};

}  // namespace scriptfix
