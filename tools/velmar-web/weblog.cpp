// The log's lines, with the journal's level prefix where it reads them.
#include "weblog.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vweb {

namespace {

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected;
// standard error is the journal's only when it is still that stream (not a
// file or pipe a shell put in its place).
bool StderrIsJournal()
{
    const char* pszStream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!pszStream || fstat(2, &st) != 0)
        return false;
    const std::string strOurs =
        std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
    return strOurs == pszStream;
}

}  // namespace

void Log(ELogLevel eLevel, const char* pszFormat, ...)
{
    static const bool bJournal = StderrIsJournal();
    char szLine[1024];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szLine, sizeof szLine, pszFormat, args);
    va_end(args);
    if (bJournal)
        std::fprintf(stderr, "<%d>velmar-web: %s\n", static_cast<int>(eLevel), szLine);
    else
        std::fprintf(stderr, "velmar-web: %s\n", szLine);
}

}  // namespace vweb
