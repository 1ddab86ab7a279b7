// scriptfix-cli: the conversion run, its undo and the journal's history from a command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace scriptfix {

// Writes text to a stream; returns whether all of it was written.
using CliOutput = std::function<bool(platform::Stream, std::string_view)>;

// args excludes the program name. Returns the exit status: 0 done, 1 a file error or a report
// that could not be written stopped the run, 2 a usage error or a FOLDER that is not a folder.
// undo: 0 every file restored, 1 a file left (or an error), 2 nothing to undo or a usage error.
int RunCli(const std::vector<std::string>& args, const CliOutput& out);

}  // namespace scriptfix
