// Support types shared by the display, the terminal and the logger: a narrow
// text string with printf-style formatting, two monotonic clocks, and the
// terminal's diagnostic log. No toolkit in here.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

    bool Open(const char* path, bool append);
    void Close();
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
};
