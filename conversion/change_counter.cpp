#include "conversion/change_counter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

#include "conversion/paths.h"
#include "conversion/rewrite.h"
#include "conversion/tuning.h"

namespace scriptfix {

ChangeCounter::ChangeCounter(const std::vector<std::string>& files, RunContext& run)
    : files_(files), run_(run), other_buffers_(Threads(run.options) - 1) {}

std::size_t ChangeCounter::Threads(const RunOptions& options) {
  const std::size_t wanted =
      options.threads > 0 ? options.threads
                          : std::min(platform::Processors(), tuning::kDefaultCountingThreads);
  return platform::ReadersAtOnce(std::clamp<std::size_t>(wanted, 1, tuning::kMostCountingThreads));
}

const std::vector<ChangeCounter::Counted>& ChangeCounter::CountFiles(std::size_t begin,
                                                                     std::size_t end) {
  counted_.assign(end - begin, Counted{});
  std::atomic<std::size_t> next{begin};
  auto share = [&](std::string& buffer, std::size_t limit, bool here) {
    for (std::size_t i; (i = next.fetch_add(1)) < end;) {
      if (here) {
        run_.progress.LookingAt(i, files_.size());
        run_.progress.BetweenFiles();
      }
      CountOne(files_[i], counted_[i - begin], buffer, limit);
    }
  };
  std::vector<std::thread> others;
  try {
    for (std::size_t t = 0; t < other_buffers_.size() && t + 1 < end - begin; ++t) {
      others.emplace_back(share, std::ref(other_buffers_[t]), tuning::kOtherThreadFileBytes, false);
    }
  } catch (const std::system_error&) {
    // No more threads to be had: those there are, and this one, count the rest.
  }
  auto join = [&others] {
    for (std::thread& t : others) t.join();
  };
  try {
    share(run_.buffer, SIZE_MAX, true);
  } catch (...) {
    next.store(end);  // a stop: the others end with the file in hand
    join();
    throw;
  }
  join();
  for (std::size_t i = begin; i < end; ++i) {
    if (!counted_[i - begin].left) continue;
    run_.progress.BetweenFiles();
    CountOne(files_[i], counted_[i - begin], run_.buffer, SIZE_MAX);
  }
  return counted_;
}

void ChangeCounter::CountOne(const std::string& path, Counted& c, std::string& buffer,
                             std::size_t limit) const {
  c.script = IsScriptFile(path);
  if (!c.script) return;
  c.left = false;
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
