// The platform code both systems share.
#include "platform/shared.h"

#include "platform/file_error.h"
#include "platform/paths.h"

namespace scriptfix::platform {
namespace shared {

std::string Trimmed(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

void Fail(const char* what, const std::string& path, const std::string& reason,
          FileErrorKind kind) {
  throw FileError(std::string(what) + " \"" + ExpandFileName(path) + "\". " + reason, reason, kind);
}

void FailWrite() { throw FileError("Stream write error"); }
void FailRead() { throw FileError("Stream read error"); }

}  // namespace shared

}  // namespace scriptfix::platform
