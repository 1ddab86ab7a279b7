// The turn on a data folder itself, which runs and undos over overlapping folders take, whichever
// account starts them and whatever state folder it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace scriptfix::platform {

// Another process's turn that stands in the way, as far as this process can tell of it.
struct TurnHolder {
  enum class Over {
    kSame,    // the same folder
    kInside,  // a folder inside it
    kAround,  // a folder it lies in: around
  };
  Over over = Over::kSame;
  std::string around;            // kAround: that folder
  std::uint64_t process = 0;     // as this process's system shows it; 0 when not known
  bool other_namespace = false;  // it runs in a PID namespace this process cannot see into
  std::int64_t started = 0;      // when the process started, seconds since 1970; 0 when not known
};

// POSIX: flock on the folder's own descriptor, exclusive, and shared on each folder above it, so
// a run over a folder and one over a folder inside it take turns too. Any account that can list
// the folder can take it; nothing is written into it. A folder above that this account cannot
// read is passed over. The system lets go of it when the process ends, however it ends.
// Windows: a folder cannot be locked with LockFileEx, and a sharing mode on it would refuse other
// programs' renames in it; the turn taken holds nothing, the state folder's lock is the turn.
// Within one process the holders share the turn, of a folder and of the folders above alike.
class FolderTurn {
 public:
  // folder: absolute, every link resolved (ResolvedFolder); opened without following a link, so
  // the turn is on the folder that path names. Returns nothing when another process's turn
  // over it, a folder inside it or one around it stands in the way; holder then says whose.
  // Throws FileError 'Cannot open folder "…". <cause>' when it cannot be taken for another cause.
  static std::optional<FolderTurn> TryTake(const std::string& folder, TurnHolder& holder);

  ~FolderTurn();
  FolderTurn(FolderTurn&&) noexcept;
  FolderTurn& operator=(FolderTurn&&) noexcept;

  struct Impl;

 private:
  explicit FolderTurn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scriptfix::platform
