#include <csignal>
#include <cstdio>

#include "cli/cli.h"
#include "platform/console.h"
#include "platform/stop_requests.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that goes away (`scriptfix-cli harddisk D | head`) must not kill the run between two
  // files: the failed write then ends it with a message and status 1, as a file error does.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
#endif
  scriptfix::platform::CatchStopRequests();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status =
      scriptfix::RunCli(args, [](scriptfix::platform::Stream stream, std::string_view text) {
        return scriptfix::platform::WriteText(stream, text);
      });
  // Stopped, the run has placed and reported what it could: the process ends as it was asked.
  if (const int request = scriptfix::platform::StopRequested()) {
    scriptfix::platform::EndAsRequested(request);
  }
  return status;
}
