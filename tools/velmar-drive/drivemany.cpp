// The results of many terminals, and the room they need.
#include "drivemany.h"

#include <algorithm>
#include <cstdio>

#include "filelimit.h"

namespace vdrive {

namespace {

// Indexed by EResult, so a new result needs its words here and in kCountWords, at the same
// position.
const char* const kResultWords[] = {
    "stopped before the script ended",  // RESULT_RUNNING: a signal came first
    "passed",
    "failed",
    "timed out",
    "lost the connection",
    "could not connect",
    "had an error",
};

// These follow a number in Summary, as in "3 timed out".
const char* const kCountWords[] = {
    "were stopped", "passed", "failed", "timed out", "lost the connection", "could not connect", "had an error",
};

}  // namespace

bool MakeRoomForTerminals(int nTerminals, std::string& strError)
{
    const unsigned long long nNeed = static_cast<unsigned long long>(nTerminals) + SPARE_FDS;
    unsigned long long nLimit = 0;
    // Descriptors inherited from the parent take their share of the limit:
    // nLimit is what is left beside them.
    unsigned long long nOpen = 0;
    // On failure nLimit and nOpen feed the message below.
    if (vtools::FitOpenFiles(nNeed, nLimit, &nOpen))
        return true;
    // Both are unsigned: without the test, a limit below SPARE_FDS would wrap round to a huge
    // number of terminals.
    const unsigned long long nMost = nLimit > SPARE_FDS ? nLimit - SPARE_FDS : 0;
    strError = "--terminals " + std::to_string(nTerminals) + " needs " + std::to_string(nNeed) +
               " file descriptors, but this process may open only " + std::to_string(nLimit) +
               "; raise the hard limit (ulimit -Hn) or ask for at most " + std::to_string(nMost) + " terminals";
    if (nOpen > 0)
        strError += " (" + std::to_string(nOpen) + " descriptors besides the standard streams are open already)";
    return false;
}

std::string ResultLine(int nNumber, const CDriveSession& session)
{
    const EResult eResult = session.Result();
    std::string str = "terminal " + std::to_string(nNumber) + ": " + kResultWords[eResult];
    // These two have no place of failure to report; the others end with the session's own account
    // of it.
    if (eResult == RESULT_PASSED || eResult == RESULT_RUNNING)
        return str;
    return str + " at " + session.Failure();
}

int CResultCounts::Total() const
{
    int nTotal = 0;
    for (int n : m_nCounts)
        nTotal += n;
    return nTotal;
}

// The worst kind decides, not the most frequent: one failed terminal beside nine timed out gives
// EXIT_FAILED. With nothing counted, zero equals zero and the result is EXIT_PASSED.
int CResultCounts::ExitCode() const
{
    if (m_nCounts[RESULT_PASSED] == Total())
        return EXIT_PASSED;
    if (m_nCounts[RESULT_ERROR] > 0)
        return EXIT_USAGE;
    // A wrong answer is a fault of the host whatever the load; time-outs
    // and drops are often the load itself. The first wants looking at first.
    if (m_nCounts[RESULT_FAILED] > 0)
        return EXIT_FAILED;
    // What is left is timed out, lost, not connected or stopped by a signal.
    return EXIT_TIMEOUT;
}

std::string CResultCounts::Summary() const
{
    std::string str = std::to_string(m_nCounts[RESULT_PASSED]) + " of " + std::to_string(Total()) +
                      " terminals passed";
    // Walks the results in enum order and leaves out those with no terminals: "8 of 10 terminals
    // passed, 1 failed, 1 timed out".
    for (int e = RESULT_RUNNING; e <= RESULT_ERROR; ++e) {
        if (e != RESULT_PASSED && m_nCounts[e] > 0)
            str += ", " + std::to_string(m_nCounts[e]) + " " + kCountWords[e];
    }
    return str;
}

// Expects ascending order and a percentage from 0 to 100; a higher one would index past the end.
int64_t Percentile(const std::vector<int64_t>& vSorted, int nPercent)
{
    if (vSorted.empty())
        return 0;
    // The rank is ceil(p/100 * n), counted from 1.
    const size_t nRank = (vSorted.size() * static_cast<size_t>(nPercent) + 99) / 100;
    // Of 10 values, p90 has rank (900 + 99) / 100 = 9 and takes index 8. At 0 percent the rank is
    // 0, raised to 1 so that the index does not wrap.
    return vSorted[std::max<size_t>(nRank, 1) - 1];
}

// Takes its own copy of the times, as it has to sort them for Percentile.
std::string ResponseSummary(std::vector<int64_t> vTimes, int64_t nElapsedMs)
{
    char szLine[160];
    // At least one millisecond, so that the rate never divides by zero.
    const double dSeconds = static_cast<double>(std::max<int64_t>(nElapsedMs, 1)) / 1000.0;
    std::snprintf(szLine, sizeof szLine, "round trips: %zu in %.2f s, %.1f per second\n", vTimes.size(), dSeconds,
                  static_cast<double>(vTimes.size()) / dSeconds);
    std::string str = szLine;
    // Leaves before back(), which must not be called on an empty vector.
    if (vTimes.empty())
        return str + "response time: no round trip was completed\n";
    std::sort(vTimes.begin(), vTimes.end());
    std::snprintf(szLine, sizeof szLine, "response time: median %lld ms, p90 %lld ms, p99 %lld ms, max %lld ms\n",
                  static_cast<long long>(Percentile(vTimes, 50)), static_cast<long long>(Percentile(vTimes, 90)),
                  static_cast<long long>(Percentile(vTimes, 99)), static_cast<long long>(vTimes.back()));
    return str + szLine;
}

}  // namespace vdrive
