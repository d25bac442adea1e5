// Shared by the fuzz targets: starting the toolkit once per process, putting
// a reused terminal back into its start-up state before each input, and
// cutting the input into pieces.
#pragma once

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/init.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "invariants.h"
#include "velmarFrame.h"
#include "vt7181.h"

namespace fuzzharness {

// The one assertion that host input may raise on purpose.
constexpr const char* kExpectedAssert = "status poll of a new QLSA address";
constexpr int QLSA_OPTION_VALUE = 44;  // "-qlsa 44": the range 0x2C to 0x2F

inline wxAssertHandler_t g_reportAssert = nullptr;
inline bool g_bExpectedReported = false;

// The program's handler reports and counts; on top of it any assertion but
// the expected one is a caller error reached from outside input, and the
// expected one is told once, not on every input that raises it.
inline void FuzzAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg)
{
    const bool expected = msg == kExpectedAssert;
    if (g_reportAssert && (!expected || !g_bExpectedReported))
        g_reportAssert(file, line, func, cond, msg);
    if (!expected)
        fuzzcheck::Violation("unexpected assertion \"%s\" at %s:%d", static_cast<const char*>(cond.utf8_str()),
                             static_cast<const char*>(file.utf8_str()), line);
    g_bExpectedReported = true;
}

inline void StartToolkit(const char* argv0)
{
    // libFuzzer's own options must not reach the toolkit's command-line parser.
    static char name[256];
    std::snprintf(name, sizeof name, "%s", argv0 ? argv0 : "velmar-fuzz");
    static char* args[] = {name, nullptr};
    int count = 1;
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(count, args)) {
        std::fprintf(stderr, "velmar fuzz: the toolkit could not start (no X display? run under xvfb-run)\n");
        std::exit(1);
    }
    wxTheApp->CallOnInit();
    VelmarInstallAssertHandler();
    g_reportAssert = wxSetAssertHandler(FuzzAssert);
}

// Everything an input can change goes back to its value after start-up, so
// each input runs alone whatever ran before it in this process.
inline void ResetTerminalState(CVT7181& vt)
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

// The window's own set-up with or without "-qlsa 44".
inline void ResetFrame(VelmarFrame& frame, bool qlsa)
{
    static wchar_t program[] = L"velmar";
    static wchar_t option[] = L"-qlsa";
    static wchar_t value[] = L"44";
    static wchar_t* withQlsa[] = {program, option, value, nullptr};
    static wchar_t* plain[] = {program, nullptr};
    CVT7181& vt = *frame.Terminal();
    vt.m_nQLSA = 0;
    frame.SetupFromArgs(qlsa ? 3 : 1, qlsa ? withQlsa : plain);
    ResetTerminalState(vt);
}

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
