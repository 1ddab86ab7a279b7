#include "conversion/counting.h"

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "conversion/paths.h"
#include "conversion/rewrite.h"
#include "conversion/tuning.h"

namespace scriptfix {

const std::vector<CountedStretch::Counted>& CountedStretch::Count(
    std::size_t begin, std::size_t end, const std::function<void()>& between) {
  counted_.assign(end - begin, Counted{});
  std::atomic<std::size_t> next{begin};
  auto share = [&](std::string& storage, std::size_t limit, bool here) {
    for (std::size_t i; (i = next.fetch_add(1)) < end;) {
      if (here) between();
      CountOne(files_[i], counted_[i - begin], storage, limit);
    }
  };
  std::thread other;
  try {
    other = std::thread(share, std::ref(other_storage_), tuning::kOtherThreadFileBytes, false);
  } catch (const std::system_error&) {
    // No second thread to be had: all on this one.
  }
  try {
    share(own_storage_, SIZE_MAX, true);
  } catch (...) {
    if (other.joinable()) other.join();
    throw;
  }
  if (other.joinable()) other.join();
  for (std::size_t i = begin; i < end; ++i) {
    if (!counted_[i - begin].left) continue;
    between();
    CountOne(files_[i], counted_[i - begin], own_storage_, SIZE_MAX);
  }
  return counted_;
}

void CountedStretch::CountOne(const std::string& path, Counted& c, std::string& storage,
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
      ForEachStretch(
          [&file](char* to, std::size_t n) { return file.Read(to, n); }, path, storage,
          [&](std::string_view lines) { c.count += CountChangedLines(lines, rule_, lead_); });
    } else {
      c.count = CountChangedLines(file.ReadAll(storage), rule_, lead_);
    }
    // Only a file that changes is taken up, and only then is its identity wanted.
    if (c.count > 0) {
      c.id = file.id();
      c.links = file.links();
      if (dry_run_) c.inside = scope_.IsInsideRoot(file);  // a real run asks at the take-up
    }
  } catch (...) {
    c.failed = true;
  }
}

}  // namespace scriptfix
