// The run's tuning knobs (the replace batch's are in platform/shared.h). Figures behind them are
// in doc/benchmarks.md.
#pragma once

#include <cstddef>

namespace scriptfix::tuning {

// How far the counting threads run ahead of the file the run takes up: enough that a slow file
// or a long take-up leaves them work, few enough that their records stay small.
inline constexpr std::size_t kFilesCountedTogether = 1024;

// The counting threads a run starts by itself: one a processor, up to this many, so that a large
// server keeps most of its processors; more only when asked for (RunOptions::threads).
inline constexpr std::size_t kDefaultCountingThreads = 8;
inline constexpr std::size_t kMostCountingThreads = 64;

// The other counting threads leave larger files to the run's own thread, so their buffers stay
// small; a dry run took the same time with 128 KB as with 256 KB.
inline constexpr std::size_t kOtherThreadFileBytes = std::size_t{128} << 10;

// Larger files are read and rewritten a piece at a time, so memory does not grow with them.
inline constexpr std::size_t kWholeFileBytes = std::size_t{4} << 20;
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// A line longer than this stops the run at its file rather than take the memory.
inline constexpr std::size_t kLongestLine = std::size_t{256} << 20;

}  // namespace scriptfix::tuning
