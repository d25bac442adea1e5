// Outside text through the string type and the log: CString building and
// formatting with arbitrary bytes, and log entries written to a real file,
// which must hold the text exactly as given, never read as a format.
//
// Input: one flags byte (bits 0-3: the entry's level, 0 to 15; bits 4-5:
// how long the string is before AppendFormat: 0, 100, 4096 or 5000
// characters), then the text: every remaining byte, NULs included.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "harness.h"

namespace {

constexpr size_t PIECE_MAX = CSTRING_FORMAT_BUFFER - 1;  // longest formatted piece
constexpr unsigned int LOGGER_LEVEL = 3;                 // entries of levels 4 to 7 are dropped
constexpr int TERMINAL_LOG_LEVEL = 5;
constexpr size_t STAMP_NUMBER_WIDTH = 12;
constexpr size_t STAMP_CLOCK = 10;  // " hh:mm:ss "
const size_t kPrefills[4] = {0, 100, 4096, 5000};

// One log file and where the logger's next entry lands in it. The file is
// emptied after each entry so that it stays small however long the run: a
// logger that appends writes from the start again, one that opened it with
// "w" goes on at its own offset, past a hole.
class CLogFile {
public:
    explicit CLogFile(bool append) : m_bAppend(append)
    {
        const char* dir = std::getenv("TMPDIR");
        m_strPath = std::string(dir && *dir ? dir : "/tmp") + "/velmar-fuzz-log-XXXXXX";
        m_nFd = mkstemp(&m_strPath[0]);
        if (m_nFd < 0)
            fuzzcheck::Violation("no temporary log file in %s", dir && *dir ? dir : "/tmp");
    }
    ~CLogFile()
    {
        close(m_nFd);
        unlink(m_strPath.c_str());
    }

    const std::string& Path() const { return m_strPath; }

    // Empties the file; called with everything flushed.
    void Restart()
    {
        // Nothing written since the last restart leaves the file empty, but
        // the offset where it would have gone still holds.
        const off_t size = Size();
        m_nNext = m_bAppend ? 0 : (size > m_nNext ? size : m_nNext);
        if (ftruncate(m_nFd, 0) != 0)
            fuzzcheck::Violation("the log file %s cannot be emptied", m_strPath.c_str());
    }

    // The bytes written since Restart.
    std::string Written() const
    {
        const off_t size = Size();
        if (size <= m_nNext)
            return std::string();
        std::string bytes(static_cast<size_t>(size - m_nNext), '\0');
        if (pread(m_nFd, &bytes[0], bytes.size(), m_nNext) != static_cast<ssize_t>(bytes.size()))
            fuzzcheck::Violation("the log file %s cannot be read back", m_strPath.c_str());
        return bytes;
    }

private:
    off_t Size() const
    {
        struct stat st {};
        return fstat(m_nFd, &st) == 0 ? st.st_size : 0;
    }

    bool m_bAppend;
    std::string m_strPath;
    int m_nFd = -1;  // our own handle, beside the logger's stream
    off_t m_nNext = 0;
};

CLogger* g_pLogger = nullptr;
CLogFile* g_pLoggerFile = nullptr;
CVT7181Core* g_pTerminal = nullptr;
CLogFile* g_pTerminalFile = nullptr;

void Expect(bool holds, const char* what, size_t got, size_t want)
{
    if (!holds)
        fuzzcheck::Violation("%s: %zu characters where %zu were due", what, got, want);
}

void CheckStrings(const std::string& text, size_t prefill)
{
    const char* raw = text.c_str();
    const std::string cut(raw);  // a C string ends at its first NUL
    const std::string piece = cut.substr(0, PIECE_MAX);

    const CString built(raw);
    Expect(built.m_str == cut, "CString(text)", built.m_str.size(), cut.size());
    CString assigned;
    assigned = raw;
    assigned.Append(raw);
    assigned.Append(nullptr);
    Expect(assigned.m_str == cut + cut, "operator= and Append", assigned.m_str.size(), 2 * cut.size());
    const CString copy(assigned);
    Expect(copy.m_str == assigned.m_str, "copy", copy.m_str.size(), assigned.m_str.size());

    CString formatted;
    formatted.Format("%s", raw);
    Expect(formatted.m_str == piece, "Format(\"%s\")", formatted.m_str.size(), piece.size());
    formatted.Format("%s%s", raw, raw);
    const std::string doubled = (cut + cut).substr(0, PIECE_MAX);
    Expect(formatted.m_str == doubled, "Format(\"%s%s\")", formatted.m_str.size(), doubled.size());
    formatted.Format("%.*s", static_cast<int>(text.size()), text.data());
    Expect(formatted.m_str == piece, "Format(\"%.*s\")", formatted.m_str.size(), piece.size());

    CString appended;
    appended.m_str.assign(prefill, '=');
    appended.AppendFormat("%s", raw);
    Expect(appended.m_str.size() == prefill + piece.size() && appended.m_str.compare(prefill, std::string::npos, piece) == 0,
           "AppendFormat(\"%s\")", appended.m_str.size(), prefill + piece.size());
}

bool EntryDue(unsigned int level, unsigned int loggerLevel)
{
    return (level % 8) <= loggerLevel;
}

// A stamp: the microsecond count right-aligned in at least 12 characters,
// then " hh:mm:ss ".
bool IsStamp(const std::string& stamp)
{
    if (stamp.size() < STAMP_NUMBER_WIDTH + STAMP_CLOCK)
        return false;
    const size_t numberEnd = stamp.size() - STAMP_CLOCK;
    size_t i = 0;
    while (i < numberEnd && stamp[i] == ' ')
        ++i;
    if (i == numberEnd)
        return false;
    for (; i < numberEnd; ++i)
        if (!std::isdigit(static_cast<unsigned char>(stamp[i])))
            return false;
    const char* clock = stamp.c_str() + numberEnd;
    const char shape[] = " 00:00:00 ";
    for (size_t k = 0; k < STAMP_CLOCK; ++k) {
        const bool digit = std::isdigit(static_cast<unsigned char>(clock[k])) != 0;
        if (shape[k] == '0' ? !digit : clock[k] != shape[k])
            return false;
    }
    return true;
}

void CheckEntry(const char* who, const CLogFile& file, const std::string& text, bool due, bool stamped)
{
    const std::string written = file.Written();
    if (!due) {
        if (!written.empty())
            fuzzcheck::Violation("%s: a filtered entry wrote %zu bytes", who, written.size());
        return;
    }
    if (written.size() < text.size() || written.compare(written.size() - text.size(), text.size(), text) != 0)
        fuzzcheck::Violation("%s: the file does not end with the %zu-byte text (%zu bytes written)", who, text.size(),
                             written.size());
    const std::string stamp = written.substr(0, written.size() - text.size());
    if (stamped ? !IsStamp(stamp) : !stamp.empty())
        fuzzcheck::Violation("%s: %zu bytes before the text are not the entry's stamp", who, stamp.size());
}

void CheckLogs(const std::string& text, unsigned int level)
{
    CString entry;
    entry.m_str = text;  // every byte, NULs and per cent signs included

    g_pLoggerFile->Restart();
    g_pLogger->Log(level, entry);
    CheckEntry("CLogger::Log", *g_pLoggerFile, text, EntryDue(level, LOGGER_LEVEL), false);

    g_pTerminalFile->Restart();
    g_pTerminal->Vlog(level, entry);
    CheckEntry("CVT7181Core::Vlog", *g_pTerminalFile, text, EntryDue(level, TERMINAL_LOG_LEVEL), true);
}

void CloseLogs()
{
    // The files go with the process; the loggers' trailers need no checking.
    delete g_pLoggerFile;
    delete g_pTerminalFile;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::WatchAssertions();

    g_pLoggerFile = new CLogFile(true);
    g_pLogger = new CLogger();
    if (!g_pLogger->Open(g_pLoggerFile->Path().c_str(), true))
        fuzzcheck::Violation("the log %s does not open", g_pLoggerFile->Path().c_str());
    g_pLogger->SetFlush(true);
    g_pLogger->SetLevel(LOGGER_LEVEL);

    // The terminal's own opening sequence: "w", flushing, time stamps on.
    g_pTerminalFile = new CLogFile(false);
    g_pTerminal = new CVT7181Core();
    g_pTerminal->OpenLog(g_pTerminalFile->Path(), TERMINAL_LOG_LEVEL);
    std::atexit(CloseLogs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzharness::CInput in(data, size);
    if (in.AtEnd())
        return 0;
    const uint8_t flags = in.Byte();
    const unsigned int level = flags & 0x0F;
    const size_t prefill = kPrefills[(flags >> 4) & 0x03];
    const std::string text = in.Bytes(in.Left());

    CheckStrings(text, prefill);
    CheckLogs(text, level);
    return 0;
}
