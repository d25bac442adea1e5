// Raising the limit on open files.
#include "filelimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "stopsignal.h"

namespace vtools {

namespace {

// Descriptors 0, 1 and 2 are left out of the counts below, because the caller's nNeed already
// includes them.
constexpr int STANDARD_STREAMS = 3;
// Where /proc is missing, descriptors are probed one by one up to here.
constexpr unsigned long long MAX_PROBED_FD = 65536;

// Digits only, so the "." and ".." entries of the directory are passed over; an empty name is no
// number either.
bool IsNumber(const char* psz)
{
    if (*psz == '\0')
        return false;
    for (; *psz != '\0'; ++psz) {
        if (*psz < '0' || *psz > '9')
            return false;
    }
    return true;
}

// Counts the open descriptors from STANDARD_STREAMS up, below nBelow.
unsigned long long ProbeOpenFiles(unsigned long long nBelow)
{
    unsigned long long n = 0;
    for (unsigned long long fd = STANDARD_STREAMS; fd < std::min(nBelow, MAX_PROBED_FD); ++fd) {
        // F_GETFD changes nothing and fails on a descriptor that is not open, so it serves as the
        // test.
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1 && !IsStopPipe(static_cast<int>(fd)))
            ++n;
    }
    return n;
}

// Descriptors this process has open besides the standard streams.
unsigned long long OpenFilesBesidesStandard()
{
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        rlimit limit {};
        // An unknown or infinite soft limit gives no end to probe up to, so the fixed bound stands
        // in for it.
        const bool bKnown = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        return ProbeOpenFiles(bKnown ? static_cast<unsigned long long>(limit.rlim_cur) : MAX_PROBED_FD);
    }
    // Reading the directory takes a descriptor, which shows up in its own listing. It is closed
    // before the return, so it is not counted.
    const int fdDir = dirfd(pDir);
    unsigned long long n = 0;
    while (const dirent* pEntry = readdir(pDir)) {
        if (!IsNumber(pEntry->d_name))
            continue;
        const long fd = std::strtol(pEntry->d_name, nullptr, 10);
        if (fd >= STANDARD_STREAMS && fd != fdDir && !IsStopPipe(static_cast<int>(fd)))
            ++n;
    }
    closedir(pDir);
    return n;
}

}  // namespace

bool FitOpenFiles(unsigned long long nNeed, unsigned long long& nLimit, unsigned long long* pOpen)
{
    rlimit limit {};
    // With no limit to read, nothing is refused, and nLimit and *pOpen stay as the caller set
    // them.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return true;
    // Raising the soft limit up to the hard one needs no privilege. If it is refused, the old soft
    // limit stays in force and is the one judged below.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    nLimit = static_cast<unsigned long long>(limit.rlim_cur);
    // No count is made here, so *pOpen is not written when the limit is infinite.
    if (limit.rlim_cur == RLIM_INFINITY)
        return true;
    if (pOpen != nullptr) {
        *pOpen = OpenFilesBesidesStandard();
        // Unsigned, so a plain subtraction would wrap when more is open than the limit allows. A
        // limit of 1024 with 20 open leaves 1004: a need of 1004 fits, 1005 does not.
        nLimit = nLimit > *pOpen ? nLimit - *pOpen : 0;
    }
    return nNeed <= nLimit;
}

}  // namespace vtools
