/*
 * Reads a file's whole content as one string through the platform layer.
 */
#include "text/lines.h"

#include "platform/platform.h"

namespace scriptfix {

std::string LoadFromFile(const std::string& path) { return platform::ReadWholeFile(path); }

}  // namespace scriptfix
