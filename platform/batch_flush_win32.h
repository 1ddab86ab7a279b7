// Windows: how a batch of new files is flushed: the plan, the part that needs no system to
// decide, and a test's switch that has the real batch follow it under Wine.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scriptfix::platform::win32 {

enum class FlushKind {
  kAlone,     // a full flush of this file alone
  kWriteOut,  // written out to the disk, left in the disk's cache
  kVolume,    // a full flush, which also empties the disk's cache for the volume's earlier files
  kNone,      // nothing written (a file found changed at the take-up): no step
};

// Whether files on a volume with this file system are flushed by the batch scheme.
bool UsesBatchFlush(std::wstring_view fs_name, bool remote, bool have_call);

// One step per file; volumes[i] names file i's volume, "" for one flushed alone. A file with
// written[i] false takes no part: the full flush of its volume falls on the last file written.
std::vector<FlushKind> PlanFlushes(const std::vector<std::wstring>& volumes,
                                   const std::vector<bool>& written);

// Runs the plan, step(i, kind) doing file i's step (none for kNone, whose file does not hold
// back the ones after it). flushed: the files known on disk; at the first failing step FileError
// "Stream write error" is thrown with flushed the first file not known on disk then.
void FlushPlanned(const std::vector<FlushKind>& plan, const std::vector<std::wstring>& volumes,
                  const std::function<bool(std::size_t, FlushKind)>& step, std::size_t& flushed);

// Has every batch flushed by the volume plan whatever its files' volumes: each file's volume is
// the root of its path, and where ntdll lacks NtFlushBuffersFileEx (Wine) a full flush stands in
// for the write-out, still made as Call::kWriteOut. A test under Wine sets it to run the plan's
// branches with the real batch, the failing call answered by its file system. Off unless set;
// returns the way before.
bool FlushByVolumePlan(bool yes);

}  // namespace scriptfix::platform::win32
