// Reading a small file within a bound: one byte beyond it is asked for, so
// that a file over the bound shows as one.
#include "webread.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vweb {

bool ReadAtMost(int fd, const std::string& strPath, size_t nMaxBytes, std::string& strText, std::string& strError)
{
    strText.assign(nMaxBytes + 1, '\0');
    size_t nHave = 0;
    ssize_t nRead = 1;
    while (nHave < strText.size() && (nRead = read(fd, &strText[nHave], strText.size() - nHave)) > 0)
        nHave += static_cast<size_t>(nRead);
    strText.resize(nHave);
    if (nRead < 0)
        strError = "cannot read " + strPath + ": " + std::strerror(errno);
    else if (nHave > nMaxBytes)
        strError = strPath + " is over " + std::to_string(nMaxBytes) + " bytes";
    return nRead >= 0 && nHave <= nMaxBytes;
}

}  // namespace vweb
