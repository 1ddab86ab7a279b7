// The run's tuning knobs (the replace batch's are in platform/shared.h). Figures behind them are
// in doc/benchmarks.md.
#pragma once

#include <cstddef>

namespace scriptfix::tuning {

// Files counted on two threads at a time: enough that starting a thread costs nothing beside
// them, few enough that their records stay small.
inline constexpr std::size_t kStretchFiles = 1024;

// The second counting thread leaves larger files to the run's own thread, so its buffer stays
// small; a dry run took the same time with 128 KB as with 256 KB.
inline constexpr std::size_t kOtherThreadFileBytes = std::size_t{128} << 10;

}  // namespace scriptfix::tuning
