// velmar-host's side of the line from outside bytes: one --check session of
// a two-screen script is fed what a terminal sends, in pieces and in floods,
// with time passing and the script loaded again in between, so that every
// phase of the session is reached and left, and the session's end too. After
// every step the session holds at most MAX_HELD_BYTES of what came, what the
// whole process has allocated since the input began stays within
// MAX_GROWTH_BYTES, and the session's result reads within its own script.
//
// Input: one byte of set-up (bit 0: QLSA address 44 instead of 0; bit 1: the
// trace), then steps, each led by a byte whose value modulo 5 says what:
//   0  the next byte N, then N + 1 bytes, received in one read
//   1  the next byte K, then 4 bytes, received (K + 1) * 64 times over in
//      reads of 4096 bytes (a flood; at most FLOOD_BUDGET bytes an input)
//   2  the next byte T: time goes on T * 8 ms and the session is ticked
//   3  time goes on to the session's deadline and it is ticked
//   4  the script is loaded again: the other of the two
#include <sanitizer/allocator_interface.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hostoptions.h"
#include "hostproto.h"
#include "hostscript.h"
#include "hostsession.h"

namespace {

// What one session may hold of the terminal's bytes: a reply being read (at
// most a block of 4096 bytes), unrecognised bytes below 256 and the last
// block with its fields, with room for the allocator's rounding.
constexpr size_t MAX_HELD_BYTES = 512 * 1024;
// Everything the process allocates in one input, the script's copies and
// the report lines of one step included.
constexpr size_t MAX_GROWTH_BYTES = 4 * 1024 * 1024;
constexpr size_t FLOOD_REPEAT = 64;
constexpr size_t FLOOD_BUDGET = 1024 * 1024;
constexpr int64_t TIME_STEP_MS = 8;
constexpr int64_t START_MS = 1000;
constexpr int QLSA_AWAY_FROM_0 = 44;

[[noreturn]] void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Violation(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("velmar-host fuzz: invariant violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

// Two screens with an expectation of every kind, then one without any.
const char* const kScripts[] = {
    "screen inline first\n{clear}{protect}Name{field}{sp 5}{at 0 4}{som}\nend\n"
    "expect status 0x60\nexpect field 1 \"abc\"\nexpect form 5\n"
    "screen inline second\n{clear}You sent {echo 1} {function}\nend\nexpect function 3\n",
    "screen inline only\n{clear}only\nend\n",
};

std::shared_ptr<const vhost::CHostScript> Script(int nWhich)
{
    static std::shared_ptr<const vhost::CHostScript> s_pScripts[2];
    if (!s_pScripts[nWhich]) {
        auto pScript = std::make_shared<vhost::CHostScript>();
        std::string strError;
        if (!vhost::ParseScript(kScripts[nWhich], "fuzz", std::string(), *pScript, strError))
            Violation("the fuzz script does not load: %s", strError.c_str());
        s_pScripts[nWhich] = pScript;
    }
    return s_pScripts[nWhich];
}

// The connection: what goes out is counted, the report and trace are made
// and dropped.
class CSink : public vhost::CHostSink {
public:
    void Send(const std::string& strBytes) override { m_nSent += strBytes.size(); }
    void Report(const std::string& strLine) override { m_nReported += strLine.size(); }
    void Trace(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning) override
    {
        for (const std::string& strLine : vhost::TraceLines(bToTerminal, strBytes, strMeaning))
            m_nReported += strLine.size();
    }
    size_t m_nSent = 0;
    size_t m_nReported = 0;
};

class CInput {
public:
    CInput(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    bool AtEnd() const { return m_nPos >= m_nSize; }
    uint8_t Byte() { return AtEnd() ? 0 : m_pData[m_nPos++]; }
    std::string Bytes(size_t nCount)
    {
        const size_t n = nCount < m_nSize - m_nPos ? nCount : m_nSize - m_nPos;
        std::string str(reinterpret_cast<const char*>(m_pData + m_nPos), n);
        m_nPos += n;
        return str;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

void CheckSession(const vhost::CHostSession& session, size_t nBaseAllocated, bool bWasFinished)
{
    if (session.HeldBytes() > MAX_HELD_BYTES)
        Violation("the session holds %zu bytes of what the terminal sent", session.HeldBytes());
    const size_t nAllocated = __sanitizer_get_current_allocated_bytes();
    if (nAllocated > nBaseAllocated + MAX_GROWTH_BYTES)
        Violation("%zu bytes allocated since the input began", nAllocated - nBaseAllocated);
    if (bWasFinished && !session.Finished())
        Violation("a finished session runs again");
    // The result, as the host prints it at the end, reads within the script
    // the session ran. (Matches and differences are counted over every
    // version of the script the session saw.)
    const size_t nUnchecked = session.Unchecked().size();
    const int nTotal = session.Script().ExpectationCount();
    if (nUnchecked > static_cast<size_t>(nTotal))
        Violation("%zu unchecked of %d expectations", nUnchecked, nTotal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    const uint8_t nSetup = input.Byte();
    vhost::CHostOptions options;
    options.m_bCheck = true;
    options.m_nQLSA = (nSetup & 1) != 0 ? QLSA_AWAY_FROM_0 : 0;
    options.m_bTrace = (nSetup & 2) != 0;
    int nScript = 0;
    const std::shared_ptr<const vhost::CHostScript> pFirst = Script(0);
    Script(1);

    const size_t nBaseAllocated = __sanitizer_get_current_allocated_bytes();
    CSink sink;
    vhost::CHostSession session(pFirst, options, sink);
    int64_t nNowMs = START_MS;
    session.Start(nNowMs);
    size_t nFlooded = 0;
    while (!input.AtEnd()) {
        const bool bWasFinished = session.Finished();
        switch (input.Byte() % 5) {
        case 0: {
            const size_t n = static_cast<size_t>(input.Byte()) + 1;
            session.Receive(input.Bytes(n), nNowMs);
            break;
        }
        case 1: {
            const size_t nRepeat = (static_cast<size_t>(input.Byte()) + 1) * FLOOD_REPEAT;
            const std::string strUnit = input.Bytes(4);
            std::string strRead;
            for (size_t i = 0; i < nRepeat && nFlooded < FLOOD_BUDGET && !strUnit.empty(); ++i) {
                strRead += strUnit;
                nFlooded += strUnit.size();
                if (strRead.size() >= vhost::MAX_READ_BYTES) {
                    session.Receive(strRead, nNowMs);
                    strRead.clear();
                }
            }
            session.Receive(strRead, nNowMs);
            break;
        }
        case 2:
            nNowMs += static_cast<int64_t>(input.Byte()) * TIME_STEP_MS;
            session.Tick(nNowMs);
            break;
        case 3:
            nNowMs = session.Deadline() > nNowMs ? session.Deadline() : nNowMs;
            session.Tick(nNowMs);
            break;
        default:
            nScript = 1 - nScript;
            session.ScriptChanged(Script(nScript), nNowMs);
            break;
        }
        CheckSession(session, nBaseAllocated, bWasFinished);
    }
    return 0;
}
