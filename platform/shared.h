// What both systems' platform files share (shared.cpp), as leveldb's env.cc is to its envs.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_error.h"

namespace scriptfix::platform::shared {

// A replace batch's size. Each batch waits for the disk at least twice (its files, then their
// folders) whatever its size: on ext4, 256 files a batch took about two thirds of the time 64 did.
inline constexpr std::size_t kBatchFiles = 256;
// Enough to let the disk work on many files at once, few enough to keep dirty memory modest.
inline constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
// Descriptors a POSIX batch leaves the run (standard streams, the counting and scanning, and
// more, two readers among them), and those each file of a batch holds: its original, its new
// file, its folder, and two more while the batch before is let go of.
inline constexpr std::size_t kDescriptorsKept = 12;
inline constexpr std::size_t kDescriptorsPerFile = 5;

// A system error text as the messages quote it: trailing spaces, control characters and dots
// removed.
std::string Trimmed(std::string text);

// FileError "<what> "<path expanded>". <reason>", e.g. Cannot open file "/d/a.txt". No such file.
[[noreturn]] void Fail(const char* what, const std::string& path, const std::string& reason,
                       FileErrorKind kind = FileErrorKind::kOther);

[[noreturn]] void FailWrite();  // "Stream write error"
[[noreturn]] void FailRead();   // "Stream read error"

}  // namespace scriptfix::platform::shared
