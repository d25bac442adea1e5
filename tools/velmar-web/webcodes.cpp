// The store of used login codes: a locked file shared by the processes of
// one token.
#include "webcodes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace vweb {

namespace {

constexpr size_t MAX_LINE_BYTES = 64;  // an expiry, a space, a 32-digit nonce

// The open store, closed when it goes.
class CStoreFile {
public:
    CStoreFile(const std::string& strPath, std::string& strError)
    {
        m_fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            strError = "cannot open " + strPath + ": " + std::strerror(errno);
            return;
        }
        // Another user who may write the file could mark any code used, or
        // forget a used one.
        struct stat st {};
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0022)) {
            strError = strPath + " must be a regular file of this user that others may not write";
            Close();
        }
    }
    ~CStoreFile() { Close(); }
    CStoreFile(const CStoreFile&) = delete;
    CStoreFile& operator=(const CStoreFile&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // False when the close reports that what was written may not have
    // reached the file.
    bool Close()
    {
        const bool bClosed = m_fd < 0 || close(m_fd) == 0;
        m_fd = -1;
        return bClosed;
    }

private:
    int m_fd = -1;
};

bool ReadAll(int fd, std::string& strText)
{
    char buffer[4096];
    ssize_t nRead = 0;
    while ((nRead = read(fd, buffer, sizeof buffer)) > 0)
        strText.append(buffer, static_cast<size_t>(nRead));
    return nRead == 0;
}

bool WriteAll(int fd, const std::string& strText)
{
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return false;
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t nWritten = write(fd, strText.data() + nDone, strText.size() - nDone);
        if (nWritten <= 0)
            return false;
        nDone += static_cast<size_t>(nWritten);
    }
    return true;
}

// Lines of another form (a file cut short by a full disk) are left out.
std::map<std::string, long long> ParseCodes(const std::string& strText)
{
    std::map<std::string, long long> codes;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.size() > MAX_LINE_BYTES)
            continue;
        std::istringstream line(strLine);
        long long nExpiry = 0;
        std::string strNonce;
        if (line >> nExpiry >> strNonce)
            codes[strNonce] = nExpiry;
    }
    return codes;
}

std::string FormatCodes(const std::map<std::string, long long>& codes)
{
    std::string strText;
    for (const auto& code : codes)
        strText += std::to_string(code.second) + " " + code.first + "\n";
    return strText;
}

}  // namespace

bool CUsedCodes::Check(std::string& strError) const
{
    if (m_strPath.empty())
        return true;
    const CStoreFile file(m_strPath, strError);
    return file.Ok();
}

ECodeUse CUsedCodes::Add(std::map<std::string, long long>& codes, const std::string& strNonce, long long nExpiry,
                         long long nNow)
{
    if (codes.count(strNonce))
        return CODE_USED_BEFORE;
    if (codes.size() >= MAX_USED_LOGIN_CODES)
        for (auto it = codes.begin(); it != codes.end();)
            it = it->second <= nNow ? codes.erase(it) : std::next(it);
    if (codes.size() >= MAX_USED_LOGIN_CODES)
        return CODE_STORE_FULL;
    codes.emplace(strNonce, nExpiry);
    return CODE_FIRST_USE;
}

ECodeUse CUsedCodes::Use(const std::string& strNonce, long long nExpiry, long long nNow, std::string& strError)
{
    if (m_strPath.empty())
        return Add(m_codes, strNonce, nExpiry, nNow);
    CStoreFile file(m_strPath, strError);
    if (!file.Ok())
        return CODE_STORE_FAILED;
    // The lock is held for a read and a write of a small file; the other
    // processes hold it as briefly.
    if (flock(file.Fd(), LOCK_EX) != 0) {
        strError = "cannot lock " + m_strPath + ": " + std::strerror(errno);
        return CODE_STORE_FAILED;
    }
    std::string strText;
    if (!ReadAll(file.Fd(), strText)) {
        strError = "cannot read " + m_strPath + ": " + std::strerror(errno);
        return CODE_STORE_FAILED;
    }
    std::map<std::string, long long> codes = ParseCodes(strText);
    const ECodeUse eUse = Add(codes, strNonce, nExpiry, nNow);
    if (eUse != CODE_FIRST_USE)
        return eUse;
    // The expired go whenever the file is written, so that it stays small.
    for (auto it = codes.begin(); it != codes.end();)
        it = it->second <= nNow ? codes.erase(it) : std::next(it);
    codes.emplace(strNonce, nExpiry);
    if (!WriteAll(file.Fd(), FormatCodes(codes)) || !file.Close()) {
        strError = "cannot write " + m_strPath + ": " + std::strerror(errno);
        return CODE_STORE_FAILED;
    }
    return CODE_FIRST_USE;
}

}  // namespace vweb
