// The one exception the platform throws, FileError; its message is what the user is shown.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace scriptfix {

// What the system said went wrong, as far as a caller may act on it; kOther for all else.
enum class FileErrorKind {
  kOther,
  kNotFound,  // no file of that name, or a folder on the way to it is gone
  kDenied,    // no access, a read-only file or folder
  kInUse,     // another program has the file open
};

// A failure of a file operation. The message is the text shown to the user, e.g.
// Cannot open file "C:\data\a.txt". Access is denied
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A message that names a file and then quotes reason, why in the system's words.
  FileError(const std::string& message, std::string reason,
            FileErrorKind kind = FileErrorKind::kOther)
      : std::runtime_error(message), reason_(std::move(reason)), kind_(kind) {}

  // Why, without the file's name: the system's words where the message quotes them, else the
  // whole message.
  std::string reason() const { return reason_.empty() ? what() : reason_; }
  FileErrorKind kind() const { return kind_; }

 private:
  std::string reason_;
  FileErrorKind kind_ = FileErrorKind::kOther;
};

}  // namespace scriptfix
