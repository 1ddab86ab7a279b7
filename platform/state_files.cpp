// What JournalFile and FileLock are on both systems: an Impl each system opens.
#include "platform/state_files.h"

#include <memory>
#include <utility>

#include "platform/state_files_impl.h"

namespace scriptfix::platform {

JournalFile::JournalFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalFile::~JournalFile() = default;
JournalFile::JournalFile(JournalFile&&) noexcept = default;
JournalFile& JournalFile::operator=(JournalFile&&) noexcept = default;

const std::string& JournalFile::path() const { return impl_->path; }
std::uint64_t JournalFile::size() const { return impl_->size; }

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

}  // namespace scriptfix::platform
