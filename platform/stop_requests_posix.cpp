// POSIX: stop requests are SIGINT, SIGTERM and SIGHUP.
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/stop_requests.h"

namespace scriptfix::platform {
namespace {

std::atomic<int> stop_request{0};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopRequest(int signal) { stop_request.store(signal); }

}  // namespace

void CatchStopRequests() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopRequest;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signal : kStopSignals) {
    // A signal ignored at the start stays ignored (nohup's SIGHUP, a background job's SIGINT):
    // whoever started the program meant it to go on through that signal.
    struct sigaction inherited = {};
    if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    static_cast<void>(::sigaction(signal, &sa, nullptr));
  }
}

int StopRequested() { return stop_request.load(); }

void EndAsRequested(int request) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  static_cast<void>(::sigaction(request, &sa, nullptr));
  static_cast<void>(::raise(request));
  std::_Exit(128 + request);  // should the signal not end the process
}

}  // namespace scriptfix::platform
