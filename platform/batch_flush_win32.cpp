// Windows: the flush plan of a batch (batch_flush_win32.h).
#include "platform/batch_flush_win32.h"

#include <algorithm>

#include "platform/shared.h"

namespace scriptfix::platform {

namespace win32 {

bool UsesBatchFlush(std::wstring_view fs_name, bool remote, bool have_call) {
  return have_call && !remote && fs_name == L"NTFS";
}

std::vector<FlushKind> PlanFlushes(const std::vector<std::wstring>& volumes,
                                   const std::vector<bool>& written) {
  std::vector<FlushKind> plan(volumes.size(), FlushKind::kAlone);
  std::vector<std::wstring_view> seen;
  for (std::size_t i = volumes.size(); i-- > 0;) {
    if (!written[i]) {
      plan[i] = FlushKind::kNone;
      continue;
    }
    if (volumes[i].empty()) continue;
    const bool later = std::find(seen.begin(), seen.end(), volumes[i]) != seen.end();
    plan[i] = later ? FlushKind::kWriteOut : FlushKind::kVolume;
    if (!later) seen.push_back(volumes[i]);
  }
  return plan;
}

void FlushPlanned(const std::vector<FlushKind>& plan, const std::vector<std::wstring>& volumes,
                  const std::function<bool(std::size_t, FlushKind)>& step, std::size_t& flushed) {
  flushed = 0;
  std::vector<bool> done(plan.size(), false);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i] == FlushKind::kNone) {
      done[i] = true;
      continue;
    }
    if (!step(i, plan[i])) {
      while (flushed < i && done[flushed]) ++flushed;
      shared::FailWrite();
    }
    if (plan[i] == FlushKind::kVolume) {
      for (std::size_t j = 0; j <= i; ++j) {
        if (volumes[j] == volumes[i]) done[j] = true;
      }
    } else if (plan[i] == FlushKind::kAlone) {
      done[i] = true;
    }
  }
  flushed = plan.size();
}

}  // namespace win32

}  // namespace scriptfix::platform
