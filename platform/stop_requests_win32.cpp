// Windows: stop requests are Ctrl+C, Ctrl+Break and closing the console.
#include <windows.h>

#include <atomic>

#include "platform/stop_requests.h"

namespace scriptfix::platform {

namespace {

std::atomic<int> stop_request{0};

BOOL WINAPI OnStopRequest(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  stop_request.store(static_cast<int>(type) + 1);
  // Closing the console ends the process once this returns: wait for the run to stop instead.
  if (type == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() { static_cast<void>(SetConsoleCtrlHandler(OnStopRequest, TRUE)); }

int StopRequested() { return stop_request.load(); }

// As the console's default handling of Ctrl+C and Ctrl+Break ends a process.
void EndAsRequested(int) { ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

}  // namespace scriptfix::platform
