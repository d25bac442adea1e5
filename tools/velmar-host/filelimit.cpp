// Raising the limit on open files.
#include "filelimit.h"

#include <sys/resource.h>

namespace vhost {

// Raises the soft descriptor limit to the hard one where the system allows it, then tests nNeed
// against whichever limit is in force.
bool FitOpenFiles(unsigned long long nNeed, unsigned long long& nLimit)
{
    rlimit limit {};
    // If the limit cannot be read, the answer is true and nLimit keeps the caller's value.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return true;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    nLimit = static_cast<unsigned long long>(limit.rlim_cur);
    return limit.rlim_cur == RLIM_INFINITY || nNeed <= limit.rlim_cur;
}

}  // namespace vhost
