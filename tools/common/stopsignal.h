// SIGINT and SIGTERM ask a tool to stop: its loop ends and it reports what it
// has. A signal only sets a flag and wakes the loop through a pipe, so the
// loop ends at once on whichever thread the signal lands.
#pragma once

namespace vtools {

// Catches SIGINT and SIGTERM (without restarting the call they interrupt)
// and ignores SIGPIPE, so that a peer that goes away is an error to report,
// not the end of the process. Once per process; later calls do nothing.
void InstallStopSignals();
// A stop signal has come.
bool StopRequested();
// Readable once a stop signal has come; -1 before InstallStopSignals.
int StopFd();
// One of the two ends of the stop signal's pipe: the tool's own, which the
// spare descriptors of its file limit count, not one it was handed.
bool IsStopPipe(int fd);

}  // namespace vtools
