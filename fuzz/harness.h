// Shared by the fuzz targets of the terminal: the display core's reports
// taken as findings, the terminal on a line as the front ends have it (the
// terminal session on its core) put back into its start-up state
// before each input, and the input cut into pieces. No toolkit and no X
// server: the targets run as plain programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "invariants.h"
#include "lineframing.h"
#include "session.h"
#include "vt7181core.h"

namespace fuzzharness {

// The one assertion that host input may raise on purpose.
constexpr const char* kExpectedAssert = "status poll of a new QLSA address";
constexpr int QLSA_OPTION_VALUE = 44;  // "-qlsa 44": the range 0x2C to 0x2F

inline bool g_bExpectedReported = false;

// Any report but the expected one is a caller error reached from outside
// input; the expected one is told once, not on every input that raises it.
inline void FuzzAssert(const char* file, int line, const char* func, const char* cond, const char* msg)
{
    const bool expected = msg && std::strcmp(msg, kExpectedAssert) == 0;
    if (!expected || !g_bExpectedReported)
        std::fprintf(stderr, "velmar: assertion \"%s\" failed in %s at %s:%d%s%s\n", cond, func, file, line,
                     msg && *msg ? ": " : "", msg ? msg : "");
    if (!expected)
        fuzzcheck::Violation("unexpected assertion \"%s\" at %s:%d", cond, file, line);
    g_bExpectedReported = true;
}

inline void WatchAssertions()
{
    VelmarSetAssertHook(FuzzAssert);
}

// Everything an input can change goes back to its value after start-up, so
// each input runs alone whatever ran before it in this process.
inline void ResetTerminalState(CVT7181Core& vt)
{
    vt.Init();  // blank screen; write position, cursor and SOM home
    vt.ClrAttr(static_cast<_VideoAttr>(0xFFFF));
    vt.ResetParser();
    vt.m_strTxBlock.clear();
    vt.m_nTxLength = 0;
    vt.m_nLastQLSA = 0;
    vt.m_nHdrA = 0;
    vt.m_nHdrB = 0;
    vt.m_nNextState = 0;
    vt.m_bQLSAPoll = false;
    vt.m_bStatusPoll = false;
    vt.m_bBlockReady = false;
    std::memset(vt.m_TxBuffer, 0, sizeof vt.m_TxBuffer);
}

// The terminal on a line, as every front end holds it: the terminal session
// on a core. Each step of a fuzz target goes through here.
class CLineTerminal {
public:
    CLineTerminal() { Reset(false); }
    CLineTerminal(unsigned char columns, unsigned char rows) : m_core(columns, rows) { Reset(false); }

    // The start-up state with "-qlsa 44", or with no QLSA option, on a link
    // that is up, so that every read is answered as a front end answers it.
    void Reset(bool qlsa)
    {
        m_core.m_nQLSA = qlsa ? QLSA_OPTION_VALUE : 0;
        m_core.VDU_Setup(CString(""));
        ResetTerminalState(m_core);
        m_pSession = std::make_unique<CTerminalSession>(m_core);
        m_pSession->Connected("");
    }
    // One read from the host, framed and block-checked; the result code
    // that selects the reply.
    int HostRead(const std::string& bytes) { return m_pSession->Receive(bytes).nCode; }
    // A read that passed its block check, straight to the interpreter.
    int Interpret(const std::string& bytes) { return m_core.ProcessData(static_cast<int>(bytes.size()), bytes); }
    // A key of the key table, or a function key: the keyboard gives those
    // only with the control key held.
    void Key(unsigned char code, bool shift, bool ctrl, unsigned char function)
    {
        if (function != 0)
            m_pSession->Function(function, shift);
        else
            m_pSession->Key(code, shift, ctrl);
    }
    // A printable character at the cursor, as the keyboard types it.
    void Type(int value) { m_pSession->TypeChar(value); }
    // A new connection: the interpreter back to its idle state.
    void Connected() { m_pSession->Connected(""); }

    CVT7181Core& Core() { return m_core; }

private:
    CVT7181Core m_core;
    std::unique_ptr<CTerminalSession> m_pSession;
};

// Reads the input front to back; past the end every read gives zeros.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}

    bool AtEnd() const { return m_nPos >= m_nSize; }
    size_t Left() const { return m_nSize - m_nPos; }
    uint8_t Byte() { return AtEnd() ? 0 : m_pData[m_nPos++]; }
    // Up to count bytes; fewer at the end of the input.
    std::string Bytes(size_t count)
    {
        const size_t n = count < Left() ? count : Left();
        std::string bytes(reinterpret_cast<const char*>(m_pData + m_nPos), n);
        m_nPos += n;
        return bytes;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

}  // namespace fuzzharness
