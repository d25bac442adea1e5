// The page's files, read from its folder only.
#include "webfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace vweb {

namespace {

struct CFileType {
    const char* pszExtension;
    const char* pszType;
};

// The table is also the list of what is served: StaticFile answers FILE_MISSING for a path whose
// ending is not here, before it opens anything. The match is by exact case, so "/a.PNG" finds no
// type.
const CFileType kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".png", "image/png"},                  {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},               {".txt", "text/plain; charset=utf-8"},
};

bool EndsWith(const std::string& str, const std::string& strEnd)
{
    // The size test must come first: with a shorter str the subtraction would wrap and compare
    // would throw.
    return str.size() >= strEnd.size() && str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

bool SafePath(const std::string& strPath)
{
    if (strPath.empty() || strPath[0] != '/')
        return false;
    // A slash at the very end passes, since StaticFile adds index.html to it. "/a/../b" fails at
    // its second slash, while "/a..b" passes, its dots being inside a part.
    for (size_t i = 0; i < strPath.size(); ++i) {
        const char c = strPath[i];
        const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '-' || c == '_' || c == '/';
        if (!bPlain)
            return false;
        // Each part starts after a slash: no empty part, none from a dot.
        if (c == '/' && i + 1 < strPath.size() && (strPath[i + 1] == '/' || strPath[i + 1] == '.'))
            return false;
    }
    return true;
}

std::string RealPath(const std::string& strPath)
{
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(strPath.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool ReadAll(int fd, size_t nSize, std::string& strBody)
{
    strBody.assign(nSize, '\0');
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = read(fd, &strBody[nDone], nSize - nDone);
        // A read may bring less than asked, hence the loop. Zero here means that the file became
        // shorter after its size was taken; strBody is then incomplete and only the false result
        // counts.
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ResolveFolder(const std::string& strFolder)
{
    const std::string strReal = RealPath(strFolder);
    struct stat st {};
    if (strReal.empty() || stat(strReal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    return strReal;
}

EFileResult StaticFile(const std::string& strRoot, const std::string& strTarget, std::string& strBody,
                       std::string& strType)
{
    // Without a '?' find gives npos, and substr then keeps the whole target.
    std::string strPath = strTarget.substr(0, strTarget.find('?'));
    if (!SafePath(strPath))
        return FILE_REFUSED;
    if (strPath.back() == '/')
        strPath += "index.html";
    strType.clear();
    for (const CFileType& type : kTypes)
        if (EndsWith(strPath, type.pszExtension))
            strType = type.pszType;
    if (strType.empty())
        return FILE_MISSING;
    const std::string strFull = strRoot + strPath;
    // O_NOFOLLOW makes a link as the last part fail with ELOOP, told apart below as refused.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer and holding up the caller.
    const int fd = open(strFull.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? FILE_REFUSED : FILE_MISSING;
    // A link on the way (a folder that is a link) may lead out of the folder.
    const std::string strReal = RealPath(strFull);
    struct stat st {};
    // The slash after the root matters: for the root "/srv/www" a bare prefix test would also take
    // "/srv/www-old/a.js".
    const bool bInside = !strReal.empty() && strReal.compare(0, strRoot.size() + 1, strRoot + "/") == 0;
    // Type and size come from the open descriptor, the same one ReadAll reads, and the size is
    // bounded before ReadAll allocates that much.
    const bool bFile = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(MAX_FILE_BYTES);
    const bool bRead = bInside && bFile && ReadAll(fd, static_cast<size_t>(st.st_size), strBody);
    close(fd);
    if (!bInside)
        return FILE_REFUSED;
    return bRead ? FILE_OK : FILE_MISSING;
}

}  // namespace vweb
