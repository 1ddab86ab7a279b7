// Stopping on request: SIGINT (Ctrl+C), SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break and
// closing the console on Windows.
#pragma once

namespace scriptfix::platform {

// After CatchStopRequests such a request only sets what StopRequested returns (0 while none
// came), so the run can stop cleanly between two files; EndAsRequested then ends the process as
// the request would have ended it. A POSIX signal ignored when the program started stays ignored.
void CatchStopRequests();
int StopRequested();
[[noreturn]] void EndAsRequested(int request);

}  // namespace scriptfix::platform
