// Test support: a file system (platform/file_system.h) that counts the calls a run or an undo
// makes and, by a plan, fails one of them with a chosen error, ends the process at it as a kill
// would, or ends it as a power cut would, the disk rebuilt to what was flushed by then.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace scriptfix::testing {

// What the plan does at its call.
enum class Strike : std::uint8_t {
  kNone,   // count only
  kFail,   // answer the plan's fault: the call is not made
  kKill,   // end the process before the call, nothing unwound, nothing flushed
  kCrash,  // rebuild what the disk would hold after a power cut before the call, then end
};

// The exit status of a process a kill or a crash ended.
inline constexpr int kKilledStatus = 86;
inline constexpr int kCrashedStatus = 87;

struct FaultPlan {
  Strike strike = Strike::kNone;
  std::int64_t at = 0;                 // the at-th matching call, from 1
  std::optional<platform::Call> call;  // only calls of this kind match; none: any kind
  std::string path_contains;           // only calls whose path or second name holds this
  platform::Fault fault = platform::Fault::kIoError;  // what kFail answers
  // kCrash: the file the crash writes the rebuild to before the end, for RebuildAfterCrash to
  // carry out once the process is gone (Windows: its handles keep others from its new files);
  // none: the rebuild is made in the process.
  std::string rebuild_to = {};
};

// The file a call is about, as the seam names it, for messages: "kRename a -> b".
std::string CallText(platform::Call call, std::string_view path, std::string_view to = {});
const char* CallName(platform::Call call);
// The system's words for fault, as the reason a file's open that meets it gives (FileError's
// reason); a text saying so should the open not fail.
std::string ReasonOf(platform::Fault fault);

class FaultyFileSystem : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(FaultPlan plan = {});

  platform::Fault Before(platform::Call call, std::string_view path, std::string_view to) override;
  void After(platform::Call call, std::string_view path, std::string_view to) override;

  // Calls asked of the file system, all of them and of one kind.
  std::int64_t calls() const;
  std::int64_t calls(platform::Call call) const;
  // The call the plan struck ("" while none): CallText of it.
  std::string struck() const;

  // Called before each call is counted, outside the plan: a test's hand in what the files hold
  // at a chosen moment (another program appending to a file). It may not call the file system.
  void OnCall(std::function<void(platform::Call, std::string_view path, std::string_view to)> f);

  // Keeps the crash model (below) from the first call on, whatever the plan; a kCrash plan does.
  void TrackForCrash();
  // Rebuilds on disk what a power cut now would leave (the crash model); the process goes on.
  // The kCrash plan calls it, or writes it to rebuild_to, and then ends the process.
  void RebuildCrashState();
  // What the rebuild could not do (a file it could not read or write), one line each.
  std::vector<std::string> rebuild_problems() const;
  // Writes to path what RebuildCrashState would do now, with what it met that it could not
  // keep; the kCrash plan with rebuild_to calls it and then ends the process.
  void WriteCrashState(const std::string& path);
  // Carries out the rebuild written to path; what it could not do, then or now.
  static std::vector<std::string> RebuildAfterCrash(const std::string& path);

  // The crash model keeps only what was flushed: a file's data as of its last kFlush (a file made
  // and never flushed comes back empty, or absent when its name goes too); a name op (kCreate of
  // a new name, kRename, kReplace, kExchange, kLink, kRemove) only once its folder had a
  // kFolderSync after it, else it is undone, newest first (a removed or replaced file comes back
  // from a copy taken before the op). It leaves out: a rename's first folder (only the folder of
  // the name it goes to counts), folders made or removed, metadata (modes, owners, attributes,
  // times), a replaced file's other hard links (it comes back as a file of its own), partly
  // written data (a file is its whole last flushed state or its state before), and the Windows
  // volume flush that makes the write-outs before it durable (a kWriteOut makes nothing
  // durable here). Files unnamed until linked
  // (O_TMPFILE, named by their folder and a delimiter) are told apart only by that name: several
  // made in one folder count as flushed once one of them was flushed after their last write.
  // The rule is the same on Windows, where kFolderSync is FlushFileBuffers on a handle of the
  // folder, documented (NtFlushBuffersFileEx) to write a handle's data and metadata (a folder's
  // are its entries) on NTFS, ReFS, FAT and exFAT; a file's own flush is nowhere said to cover
  // its name, whatever NTFS's metadata log may keep. There the process holds its new files
  // unshared: a kFlush of a file it cannot read notes the file's size (asked by name, opening
  // nothing), and the durable bytes are that many of what the file holds at the rebuild, which
  // is right for the files so held, written once and then flushed. The journal, which is also
  // written in place, lets readers in.
 private:
  struct Node {
    std::optional<std::string> durable;    // bytes a power cut leaves; none: as the disk holds it
    std::optional<std::uintmax_t> prefix;  // Windows: durable is the first this many bytes held
    bool made = false;                     // made during the run (durable starts empty)
    bool unnamed_flushed = false;          // flushed while unnamed: its bytes are read once linked
  };
  // One thing the rebuild does: a file's data put back (kWrite: to bytes; kSetSize: cut to size,
  // as flushed) or a name op undone (bytes: the copy of what it removed or replaced).
  struct RebuildStep {
    platform::Call call;
    std::string path, to;
    std::optional<std::string> bytes;
    std::uintmax_t size = 0;
    bool folder = false;  // kRemove: path was a folder
  };
  struct NameOp {
    platform::Call call;
    std::string path, to;
    std::string folder;               // whose kFolderSync makes it durable
    std::optional<std::string> copy;  // the bytes a kRemove removed or a rename replaced
    bool copy_is_folder = false;
  };

  bool Matches(platform::Call call, std::string_view path, std::string_view to) const;
  int NodeOf(const std::string& path, bool existing_bytes);
  std::optional<std::string> DurableBytesOf(const std::string& path);
  void ModelBefore(platform::Call call, const std::string& path, const std::string& to);
  void ModelAfter(platform::Call call, const std::string& path, const std::string& to);
  std::vector<RebuildStep> RebuildStepsLocked();
  static void Carry(const RebuildStep& step, std::vector<std::string>& problems);
  static void WriteRebuild(const std::string& path, const std::vector<std::string>& problems,
                           const std::vector<RebuildStep>& steps);
  void RebuildLocked();

  mutable std::mutex mutex_;
  FaultPlan plan_;
  std::int64_t all_ = 0;
  std::array<std::int64_t, platform::kCallKinds> by_kind_{};
  std::int64_t matched_ = 0;
  std::string struck_;
  std::function<void(platform::Call, std::string_view, std::string_view)> on_call_;
  bool tracking_ = false;

  std::vector<Node> nodes_;
  std::map<std::string, int> names_;  // a file's current names, as the seam gives them
  std::vector<NameOp> pending_;       // name ops no kFolderSync has made durable yet
  // Kept from Before to After of a call, by its names (calls of other threads come between):
  // the bytes a rename replaces or a removal removes; whether a kCreate's name was taken, or a
  // kRemove's is a folder.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> copies_;
  std::map<std::string, bool> existed_;
  std::vector<std::string> problems_;
};

}  // namespace scriptfix::testing
