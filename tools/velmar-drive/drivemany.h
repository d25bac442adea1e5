// Many terminals in one run: the file descriptors they need, each one's
// result in a line, the exit code of the whole run and the distribution of
// the host's response times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivesession.h"

namespace vdrive {

// Descriptors besides the terminals' own: the standard streams, the epoll
// set, the stop signal's pipe, the name lookup's wake-up and resolver
// socket, a file being saved, and some to spare.
constexpr unsigned long long SPARE_FDS = 16;

// Raises the limit on open files as far as the system lets this process.
// False, with the message to print, when nTerminals connections still do
// not fit.
bool MakeRoomForTerminals(int nTerminals, std::string& strError);

// "terminal 7: failed at many.script:12: expect-text ...": the result of
// the terminal numbered nNumber.
std::string ResultLine(int nNumber, const CDriveSession& session);

// How many ended each way, and the exit code of the whole run: 0 when every
// terminal passed; 2 when one could not save its screen; else 1 when one
// failed an expectation; else 3 (timed out, lost or never made its
// connection, or stopped by a signal).
struct CResultCounts {
    int m_nCounts[RESULT_ERROR + 1] = {};
    void Add(EResult eResult) { ++m_nCounts[eResult]; }
    int Total() const;
    int ExitCode() const;
    std::string Summary() const;
};

// The nearest-rank percentile of sorted values: the smallest value that at
// least nPercent of them do not exceed.
int64_t Percentile(const std::vector<int64_t>& vSorted, int nPercent);

// Two lines: the round trips with their rate over nElapsedMs, and the
// median, p90, p99 and maximum of the response times.
std::string ResponseSummary(std::vector<int64_t> vTimes, int64_t nElapsedMs);

}  // namespace vdrive
