#include "conversion/dry_run_record.h"

#include "conversion/rewrite.h"

namespace scriptfix {

std::string_view DryRunRecord::AsRewritten(std::string_view content, const platform::FileId& id,
                                           std::uint64_t links, const Rule& rule,
                                           const LeadBytes& lead) {
  if (!Tracked(id, links)) return content;
  auto it = rewrites_.find(id);
  for (int i = 0; it != rewrites_.end() && i < it->second; ++i) {
    std::string next;
    LineWriter out(
        [](void* text, std::string_view bytes) { static_cast<std::string*>(text)->append(bytes); },
        &next);
    Rewrite(content, rule, lead, nullptr, &out);
    simulated_.swap(next);
    content = simulated_;
  }
  return content;
}

}  // namespace scriptfix
