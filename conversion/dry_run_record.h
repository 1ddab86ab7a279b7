// What a dry run would have rewritten, so a file it reaches again is counted as the real run
// would find it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "conversion/line_rule.h"
#include "platform/input_file.h"

namespace scriptfix {

// A dry run writes nothing, yet a real run that reaches a file again through a link reads it as
// its earlier rewrites left it (for HardDisk that changes it once more). So the dry run counts
// the rewrites each file would have had and, on a later visit, applies the rule that many times
// in memory first. A file with more than one hard link is left out: a rewrite replaces one of
// its names, and the real run finds the old content under the others. An unknown identity
// cannot be told apart and counts as a file of its own.
class DryRunRecord {
 public:
  // Whether the file would have been rewritten before.
  bool Rewrites(const platform::FileId& id, std::uint64_t links) const {
    return Tracked(id, links) && rewrites_.count(id) > 0;
  }

  // The content the real run would find at this visit; content itself when the file was never
  // rewritten. The bytes returned may live in the record until the next call.
  std::string_view AsRewritten(std::string_view content, const platform::FileId& id,
                               std::uint64_t links, const Rule& rule, const LeadBytes& lead);

  void Rewritten(const platform::FileId& id, std::uint64_t links) {
    if (Tracked(id, links)) ++rewrites_[id];
  }

 private:
  struct Hash {
    std::size_t operator()(const platform::FileId& id) const {
      return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ull ^ id.volume);
    }
  };
  static bool Tracked(const platform::FileId& id, std::uint64_t links) {
    return id != platform::FileId{} && links <= 1;
  }

  std::unordered_map<platform::FileId, int, Hash> rewrites_;
  std::string simulated_;
};

}  // namespace scriptfix
