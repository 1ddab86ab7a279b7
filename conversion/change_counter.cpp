#include "conversion/change_counter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "conversion/paths.h"
#include "conversion/rewrite.h"
#include "conversion/tuning.h"

namespace scriptfix {

ChangeCounter::ChangeCounter(const std::vector<std::string>& files, RunContext& run)
    : files_(files),
      run_(run),
      window_(std::clamp<std::size_t>(files.size(), 1, tuning::kFilesCountedTogether)),
      done_(window_.size()),
      other_buffers_(Threads(run.options) - 1) {
  // With one file, the run's thread counts it.
  const std::size_t others = std::min(other_buffers_.size(), files.empty() ? 0 : files.size() - 1);
  others_.reserve(others);
  try {
    for (std::size_t t = 0; t < others; ++t) {
      others_.emplace_back(&ChangeCounter::Share, this, std::ref(other_buffers_[t]));
    }
  } catch (const std::system_error&) {
    // No more threads to be had: those there are, and the run's, count the rest.
  }
}

ChangeCounter::~ChangeCounter() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;  // a run that stopped: the others end with the file in hand
  }
  others_wait_.notify_all();
  for (std::thread& t : others_) t.join();
}

std::size_t ChangeCounter::Threads(const RunOptions& options) {
  const std::size_t wanted =
      options.threads > 0 ? options.threads
                          : std::min(platform::Processors(), tuning::kDefaultCountingThreads);
  return platform::ReadersAtOnce(std::clamp<std::size_t>(wanted, 1, tuning::kMostCountingThreads));
}

const ChangeCounter::Counted& ChangeCounter::Next() {
  const std::size_t i = next_++;
  run_.progress.LookingAt(i, files_.size());
  run_.progress.BetweenFiles();
  Counted& c = Record(i);
  std::unique_lock lock(mutex_);
  given_ = i;  // the record before is free
  if (full_ && taken_ + window_.size() / 4 <= given_ + window_.size()) {
    full_ = false;
    others_wait_.notify_all();
  }
  // Rather than wait, this thread counts the next file not yet taken, its own among them; alone,
  // it fills the window at once, so that its reads and its take-ups come in spells of their own.
  while (done_[i % done_.size()] != i + 1 || (others_.empty() && Room())) {
    if (Room()) {
      const std::size_t j = taken_++;
      lock.unlock();
      if (j != i) run_.progress.BetweenFiles();
      CountOne(files_[j], Record(j), run_.buffer, SIZE_MAX);
      lock.lock();
      done_[j % done_.size()] = j + 1;
      continue;
    }
    waiting_for_ = i;
    run_waits_.wait(lock);
    waiting_for_ = SIZE_MAX;
  }
  lock.unlock();
  if (c.left) CountOne(files_[i], c, run_.buffer, SIZE_MAX);
  return c;
}

void ChangeCounter::Share(std::string& buffer) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A full window wakes the others only once a quarter of it is free again, so that, while
    // the take-up is what holds the run back, they count in spells rather than wake at each file.
    if (!Room()) full_ = true;
    others_wait_.wait(lock, [this] {
      return stop_ || taken_ == files_.size() || (!writing_ && !full_ && Room());
    });
    if (stop_ || taken_ == files_.size()) return;
    const std::size_t j = taken_++;
    ++reading_;
    lock.unlock();
    CountOne(files_[j], Record(j), buffer, tuning::kOtherThreadFileBytes);
    lock.lock();
    done_[j % done_.size()] = j + 1;
    --reading_;
    if (waiting_for_ == j || (writing_ && reading_ == 0)) run_waits_.notify_one();
  }
}

ChangeCounter::NoReaders::NoReaders(ChangeCounter& counter) : counter_(counter) {
  std::unique_lock lock(counter.mutex_);
  counter.writing_ = true;
  counter.run_waits_.wait(lock, [&counter] { return counter.reading_ == 0; });
}

ChangeCounter::NoReaders::~NoReaders() {
  bool held_back;  // others that would count but for the writer
  {
    const std::lock_guard lock(counter_.mutex_);
    counter_.writing_ = false;
    held_back = !counter_.full_ && counter_.Room();
  }
  if (held_back) counter_.others_wait_.notify_all();
}

void ChangeCounter::CountOne(const std::string& path, Counted& c, std::string& buffer,
                             std::size_t limit) const {
  c = Counted{};
  c.script = IsScriptFile(path);
  if (!c.script) return;
  try {
    platform::InputFile file(path);
    if (file.size() > limit) {
      c.left = true;
      return;
    }
    if (file.size() > tuning::kWholeFileBytes) {
      c.count = 0;
      ForEachBlockOfLines([&file](char* to, std::size_t n) { return file.Read(to, n); }, path,
                          buffer,
                          [&](std::string_view lines) {
                            c.count += CountChangedLines(lines, run_.rule, run_.lead);
                          });
    } else {
      c.count = CountChangedLines(file.ReadAll(buffer), run_.rule, run_.lead);
    }
    // Only a file that changes is taken up, and only then is its identity wanted.
    if (c.count > 0) {
      c.id = file.id();
      c.links = file.links();
      if (run_.options.dry_run)
        c.inside = run_.scanner.IsInsideRoot(file);  // a real run asks at the take-up
    }
  } catch (...) {
    c.failed = true;
  }
}

}  // namespace scriptfix
