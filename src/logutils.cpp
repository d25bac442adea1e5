// String formatting, clocks and the diagnostic log.
#include "logutils.h"

#include <cstdarg>
#include <ctime>

namespace {

// Formats text through one bounded buffer, reads the monotonic clock and writes a levelled log.
// Format and AppendFormat both build their text in FormatPiece, and GetTickCount scales down what
// QueryPerformanceCounter reads. Log writes nothing until Open has succeeded. SetLevel and
// SetTimeStamping announce their change through Log itself, so the log shows from where a new
// setting applies. The mutex keeps one entry's stamp, text and flush together.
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

}  // namespace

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
    // The piece is complete before m_str changes, so an argument may point into this string's own
    // text.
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
    FILE* file = fopen(path, append ? "a+" : "w");
    if (file == nullptr)
        return false;
    m_pFile = file;
    m_bOpen = true;
    return true;
}

void CLogger::Close()
{
    // A second Close finds the flag down and writes no second trailer.
    if (m_bOpen && m_pFile) {
        fputs(LOG_TRAILER, m_pFile);
        fflush(m_pFile);
        fclose(m_pFile);
    }
    m_pFile = nullptr;
    m_bOpen = false;
}

void CLogger::SetLevel(unsigned int level)
{
    // A level above the maximum keeps the old one, and the message reports the level in force:
    // SetLevel(9) at level 3 logs 3.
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
    // Flushes when turned off too, so text buffered until now still goes out.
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
    // Level 8 masks to 0 and passes at every setting; 9 counts as 1.
    if ((level & LOG_LEVEL_MASK) > m_nLevel)
        return;
    pthread_mutex_lock(&m_mutex);
    // The lock is already held here, so TimeStamp must not take it.
    if (m_bTimeStamp)
        TimeStamp();
    fwrite(text.m_str.data(), 1, text.m_str.size(), m_pFile);
    if (m_bFlush)
        fflush(m_pFile);
    pthread_mutex_unlock(&m_mutex);
}

void CLogger::TimeStamp()
{
    if (m_pFile == nullptr)
        return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // With the divisor at 1000, nanoseconds become microseconds: 2,500,000 gives 2500.
    const unsigned long long count = static_cast<unsigned long long>(now.QuadPart / m_nDivisor);

    char number[32];
    snprintf(number, sizeof number, "%12llu", count);
    const time_t wall = time(nullptr);
    tm local{};
    localtime_r(&wall, &local);
    fprintf(m_pFile, "%s %02u:%02u:%02u ", number, static_cast<unsigned>(local.tm_hour),
            static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
}
