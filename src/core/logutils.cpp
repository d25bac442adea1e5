// String formatting, clocks, the diagnostic log and private files.
#include "logutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned int LOG_MAX_LEVEL = 8;
// The entry level counts only in its three lowest bits.
constexpr unsigned int LOG_LEVEL_MASK = 7;
const char LOG_TRAILER[] = "\n\f^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n\n";

std::string FormatPiece(const char* format, va_list args)
{
    char buffer[CSTRING_FORMAT_BUFFER];
    buffer[0] = '\0';
    if (format == nullptr)
        return std::string();
    vsnprintf(buffer, sizeof buffer, format, args);
    return std::string(buffer);  // up to the first NUL
}

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr unsigned long long THOUSAND = 1000;

}  // namespace

int OpenPrivateFile(const std::string& path, int extraFlags, std::string* reason)
{
    // Not blocking, so that a FIFO at the name is refused instead of
    // waiting for a reader.
    // Emptied only once it is known to be ours: a file of someone else that
    // we may write to is refused as it was found.
    const bool truncate = (extraFlags & O_TRUNC) != 0;
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (extraFlags & ~O_TRUNC),
                        PRIVATE_FILE_MODE);
    if (fd < 0) {
        // A FIFO without a reader answers ENXIO to an open that does not wait.
        *reason = errno == ELOOP ? "it is a symbolic link"
                  : errno == ENXIO ? "it is not a regular file"
                                   : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    const char* refusal = nullptr;
    if (fstat(fd, &info) != 0)
        refusal = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = "it is not a regular file";
    else if (info.st_uid != geteuid())
        refusal = "it belongs to someone else";
    // A file of this user made earlier with a wider mode is narrowed too.
    else if ((info.st_mode & 0777) != PRIVATE_FILE_MODE && fchmod(fd, PRIVATE_FILE_MODE) != 0)
        refusal = std::strerror(errno);
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = std::strerror(errno);
    else if (truncate && ftruncate(fd, 0) != 0)
        refusal = std::strerror(errno);
    if (refusal != nullptr) {
        *reason = refusal;
        close(fd);
        errno = EACCES;  // not what an earlier call may have left there
        return -1;
    }
    return fd;
}

FILE* OpenPrivateStream(const std::string& path, std::string* reason)
{
    const int fd = OpenPrivateFile(path, O_TRUNC, reason);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        *reason = std::strerror(errno);
        close(fd);
    }
    return file;
}

std::string PrivateFolderRefusal(const std::string& folder)
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return std::strerror(ENOTDIR);
    if (info.st_uid != geteuid())
        return "it belongs to someone else";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others may write to it";
    return std::string();
}

unsigned long long LogLimitFromEnvironment(std::string* warning)
{
    const char* text = std::getenv(LOG_MAX_VARIABLE);
    if (text == nullptr || text[0] == '\0')
        return LOG_MAX_BYTES_DEFAULT;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = text[0] >= '0' && text[0] <= '9' ? std::strtoull(text, &end, 10) : 0;
    unsigned long long scale = 1;
    if (end != nullptr && (*end == 'k' || *end == 'K'))
        scale = THOUSAND;
    else if (end != nullptr && *end == 'M')
        scale = THOUSAND * THOUSAND;
    else if (end != nullptr && *end == 'G')
        scale = THOUSAND * THOUSAND * THOUSAND;
    if (scale != 1)
        ++end;
    if (number == 0 || errno != 0 || end == nullptr || *end != '\0' || number > ~0ULL / scale) {
        *warning = std::string(LOG_MAX_VARIABLE) + "=" + text + " is not a size (bytes, or a number with k, M or G); " +
                   std::to_string(LOG_MAX_BYTES_DEFAULT) + " bytes it is";
        return LOG_MAX_BYTES_DEFAULT;
    }
    return number * scale;
}

CString::CString(const char* text) : m_str(text ? text : "") {}

CString& CString::operator=(const char* text)
{
    m_str = text ? text : "";
    return *this;
}

void CString::Append(const char* text)
{
    if (text)
        m_str += text;
}

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_str = FormatPiece(format, args);
    va_end(args);
}

void CString::AppendFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_str += FormatPiece(format, args);
    va_end(args);
}

unsigned long long GetTickCount()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<unsigned long long>(now.QuadPart) / 1000000ULL;
}

int QueryPerformanceCounter(LARGE_INTEGER* count)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (count)
        count->QuadPart = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return 1;
}

CLogger::CLogger()
{
    pthread_mutex_init(&m_mutex, nullptr);
}

CLogger::~CLogger()
{
    if (m_bOpen)
        Close();
    pthread_mutex_destroy(&m_mutex);
}

bool CLogger::Open(const char* path, bool append)
{
    if (path == nullptr)
        return false;
    // The old file ends as a close ends it, trailer and all, before the new
    // one opens: it may be the same file, which "w" would empty under the
    // old stream.
    if (m_bOpen)
        Close();
    const int fd = OpenPrivateFile(path, append ? O_APPEND : O_TRUNC, &m_strError);
    if (fd < 0)
        return false;
    FILE* file = fdopen(fd, append ? "a" : "w");
    if (file == nullptr) {
        m_strError = std::strerror(errno);
        close(fd);
        return false;
    }
    // An appended log counts what the file already holds against its bound.
    struct stat info {};
    m_nBytes = fstat(fd, &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
    m_pFile = file;
    m_bOpen = true;
    return true;
}

bool CLogger::Close()
{
    bool written = true;
    if (m_bOpen && m_pFile) {
        written = fputs(LOG_TRAILER, m_pFile) >= 0;
        written = fflush(m_pFile) == 0 && written;
        if (!written)
            m_strError = std::strerror(errno);
        if (fclose(m_pFile) != 0 && written) {
            m_strError = std::strerror(errno);
            written = false;
        }
    }
    m_pFile = nullptr;
    m_bOpen = false;
    return written;
}

bool CLogger::Write(const std::string& text)
{
    if (m_nMaxBytes > 0 && m_nBytes + text.size() > m_nMaxBytes)
        return false;
    if (fwrite(text.data(), 1, text.size(), m_pFile) != text.size() || (m_bFlush && fflush(m_pFile) != 0)) {
        m_strError = std::strerror(errno);
        return false;
    }
    m_nBytes += text.size();
    return true;
}

void CLogger::Stop(std::string reason, bool trailer)
{
    if (trailer) {
        if (!Close())
            reason = m_strError;
    } else {
        // What it could not write it will not write now either: the first
        // failure is the reason, a failed close only when there was none.
        if (fclose(m_pFile) != 0 && reason.empty())
            reason = std::strerror(errno);
        m_pFile = nullptr;
        m_bOpen = false;
    }
    if (m_fnOnStop)
        m_fnOnStop(reason);
}

void CLogger::SetLevel(unsigned int level)
{
    if (level <= LOG_MAX_LEVEL)
        m_nLevel = level;
    CString text;
    text.Format("Log level now %u\n", m_nLevel);
    Log(0, text);
}

void CLogger::SetTimeStamping(bool on)
{
    m_bTimeStamp = on;
    CString text;
    if (on)
        text.Format("\nTimestamping on using divisor of %i\n", m_nDivisor);
    else
        text = "\nNo Timestamping\n";
    Log(0, text);
}

void CLogger::SetFlush(bool on)
{
    m_bFlush = on;
    Flush();
}

void CLogger::Flush()
{
    if (m_bOpen && m_pFile)
        fflush(m_pFile);
}

void CLogger::Log(unsigned int level, CString text)
{
    if (!m_bOpen || m_pFile == nullptr)
        return;
    if ((level & LOG_LEVEL_MASK) > m_nLevel)
        return;
    pthread_mutex_lock(&m_mutex);
    const std::string entry = (m_bTimeStamp ? TimeStampText() : std::string()) + text.m_str;
    const bool full = m_nMaxBytes > 0 && m_nBytes + entry.size() > m_nMaxBytes;
    const bool written = Write(entry);
    std::string reason;
    if (full) {
        reason = "it reached its size limit of " + std::to_string(m_nMaxBytes) + " bytes";
        // Said in the file too, beyond the bound by this line and the trailer.
        fprintf(m_pFile, "\nThe line log stops here: %s.\n", reason.c_str());
    } else if (!written) {
        reason = m_strError;
    }
    if (!written)
        Stop(reason, full);
    pthread_mutex_unlock(&m_mutex);
}

std::string CLogger::TimeStampText() const
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const unsigned long long count = static_cast<unsigned long long>(now.QuadPart / m_nDivisor);

    char stamp[64];
    const time_t wall = time(nullptr);
    tm local{};
    localtime_r(&wall, &local);
    snprintf(stamp, sizeof stamp, "%12llu %02u:%02u:%02u ", count, static_cast<unsigned>(local.tm_hour),
             static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
    return stamp;
}

void CLogger::TimeStamp()
{
    if (m_pFile == nullptr)
        return;
    Write(TimeStampText());
}
