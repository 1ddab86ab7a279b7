#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool lost = false;
  int status =
      scriptfix::RunCli(args, [&lost](scriptfix::platform::Stream stream, std::string_view text) {
        // Report lines come first: whatever is on standard error must follow them.
        if (stream == scriptfix::platform::Stream::kErr) static_cast<void>(std::fflush(stdout));
        if (!scriptfix::platform::WriteText(stream, text) &&
            stream == scriptfix::platform::Stream::kOut) {
          lost = true;
        }
      });
  // The report is the only record of what was rewritten: losing it (a full disk, a closed pipe)
  // must not pass for success.
  if (lost || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    scriptfix::platform::WriteText(scriptfix::platform::Stream::kErr,
                                   "scriptfix-cli: cannot write the report to standard output\n");
    if (status == 0) status = 1;
  }
  return status;
}
