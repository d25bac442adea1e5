// Support types shared by the display, the terminal and the logger: a narrow
// text string with printf-style formatting, two monotonic clocks, the
// terminal's diagnostic log, and the opening of files that hold what
// operators type. No toolkit in here.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// The line log stops once it holds this many bytes, unless VELMAR_LOG_MAX
// sets another bound.
constexpr unsigned long long LOG_MAX_BYTES_DEFAULT = 100ULL * 1000 * 1000;
constexpr const char* LOG_MAX_VARIABLE = "VELMAR_LOG_MAX";

// Opens a file that holds what operators type, for writing: created with
// mode 0600, never through a symbolic link at the final name, close-on-exec,
// and only a regular file of this user (a FIFO would block, someone else's
// file would let them read along). extraFlags: O_EXCL for a name that must be
// new, O_TRUNC or O_APPEND. -1, with the reason in *reason, when it cannot.
int OpenPrivateFile(const std::string& path, int extraFlags, std::string* reason);
// The same as a stream for writing, emptied: nullptr, with *reason, on failure.
FILE* OpenPrivateStream(const std::string& path, std::string* reason);
// Empty when folder may hold such files: it belongs to this user and no one
// else may write to it; else why not.
std::string PrivateFolderRefusal(const std::string& folder);
// The size bound of the line log: VELMAR_LOG_MAX in bytes, with an optional
// k, M or G (thousands), else LOG_MAX_BYTES_DEFAULT; a value that is not a
// positive size is reported in *warning and the default taken.
unsigned long long LogLimitFromEnvironment(std::string* warning);

// Largest formatted piece, including its terminating NUL.
constexpr int CSTRING_FORMAT_BUFFER = 4096;

class CString {
public:
    CString() = default;
    CString(const char* text);  // NOLINT: converts like the C strings it wraps
    CString(const CString& other) = default;
    CString& operator=(const CString& other) = default;
    ~CString() = default;

    CString& operator=(const char* text);
    void Append(const char* text);
    // The formatted piece is cut at 4095 characters, or at a formatted NUL.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string m_str;
};

struct LARGE_INTEGER {
    int64_t QuadPart = 0;
};

// Monotonic milliseconds since the clock's origin.
unsigned long long GetTickCount();
// Monotonic nanoseconds; always returns 1.
int QueryPerformanceCounter(LARGE_INTEGER* count);

class CLogger {
public:
    CLogger();
    virtual ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // A private file (OpenPrivateFile); false, with LastError, when it cannot.
    bool Open(const char* path, bool append);
    // Ends the file with the trailer; false when a write or the close failed.
    bool Close();
    // 0: no bound. Past the bound the log says so, closes and calls the
    // stop handler.
    void SetMaxBytes(unsigned long long bytes) { m_nMaxBytes = bytes; }
    // Called, with the reason, when the log stops on its own: a write failed
    // or the size bound was reached. It runs on the thread that logged, with
    // the log locked: it must not log itself.
    void SetStopHandler(std::function<void(const std::string&)> handler) { m_fnOnStop = std::move(handler); }
    // Why the last Open or write failed, as the system words it.
    const std::string& LastError() const { return m_strError; }
    void SetLevel(unsigned int level);
    void SetTimeStamping(bool on);
    void SetFlush(bool on);
    void Flush();
    // The text is written as it stands: it is never a format.
    void Log(unsigned int level, CString text);
    void TimeStamp();

    bool IsOpen() const { return m_bOpen; }
    unsigned int GetLevel() const { return m_nLevel; }

private:
    pthread_mutex_t m_mutex;
    int m_nDivisor = 1000;
    bool m_bTimeStamp = false;
    bool m_bOpen = false;
    unsigned int m_nLevel = 0;
    FILE* m_pFile = nullptr;
    bool m_bFlush = false;
    unsigned long long m_nMaxBytes = 0;
    unsigned long long m_nBytes = 0;
    std::string m_strError;
    std::function<void(const std::string&)> m_fnOnStop;

    bool Write(const std::string& text);
    std::string TimeStampText() const;
    // Closes the file after a failure or at the bound; the reason goes to the handler.
    void Stop(std::string reason, bool trailer);
};
