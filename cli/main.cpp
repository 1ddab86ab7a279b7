#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status =
      scriptfix::RunCli(args, [](scriptfix::platform::Stream stream, std::string_view text) {
        // Report lines come first: whatever is on standard error must follow them.
        if (stream == scriptfix::platform::Stream::kErr) std::fflush(stdout);
        scriptfix::platform::WriteText(stream, text);
      });
  std::fflush(stdout);
  return status;
}
