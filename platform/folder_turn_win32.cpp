// Windows: the folder turn holds nothing. LockFileEx locks byte ranges of files, not folders, and
// a sharing mode that kept other turns out would refuse every other program's rename into the
// folder (a rename opens its target folder for writing); the state folder's lock is the turn.
#include <memory>

#include "platform/folder_turn.h"

namespace scriptfix::platform {

struct FolderTurn::Impl {};

FolderTurn::FolderTurn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderTurn::~FolderTurn() = default;
FolderTurn::FolderTurn(FolderTurn&&) noexcept = default;
FolderTurn& FolderTurn::operator=(FolderTurn&&) noexcept = default;

std::optional<FolderTurn> FolderTurn::TryTake(const std::string&, TurnHolder&) {
  return FolderTurn(std::make_unique<Impl>());
}

}  // namespace scriptfix::platform
