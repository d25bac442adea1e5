// Host reads against the terminal on a line, without a window or an X
// server: each read is framed and block-checked by the line framing and
// interpreted by the terminal core, and the reply for its result code is
// built, as a live connection would.
//
// Input: one flags byte (bit 0: the QLSA is 0x2C, as "-qlsa 44", else 0x00),
// then reads, each a two-byte little-endian length (taken as 1 to 4096) and
// that many bytes (fewer at the end of the input).
#include <cstring>
#include <vector>

#include "harness.h"

namespace {

constexpr size_t MAX_READ = 4096;  // the link reads at most this much at once

fuzzharness::CLineTerminal* g_pTerminal = nullptr;

// What a read that fails its block check must leave untouched.
struct CSnapshot {
    explicit CSnapshot(const CVT7181Core& vt)
        : parseState(vt.m_nParseState), curStation(vt.m_nCurStation), txLength(vt.m_nTxLength),
          lastQlsa(vt.m_nLastQLSA), hdrA(vt.m_nHdrA), hdrB(vt.m_nHdrB), table(vt.m_StationTable),
          current(vt.Current()), cursor(vt.Cursor()), som(vt.SOM()), attr(vt.CurAttr()),
          cells(vt.Cells(), vt.ScreenEnd())
    {
    }

    void RequireSame(const CVT7181Core& vt) const
    {
        if (vt.m_nParseState != parseState || vt.m_nCurStation != curStation || vt.m_nTxLength != txLength ||
            vt.m_nLastQLSA != lastQlsa || vt.m_nHdrA != hdrA || vt.m_nHdrB != hdrB)
            fuzzcheck::Violation("a read that failed its block check changed the interpreter");
        if (std::memcmp(&vt.m_StationTable, &table, sizeof table) != 0)
            fuzzcheck::Violation("a read that failed its block check changed the station table");
        if (vt.Current() != current || vt.Cursor() != cursor || vt.SOM() != som || vt.CurAttr() != attr)
            fuzzcheck::Violation("a read that failed its block check moved the write position, cursor or SOM");
        for (size_t i = 0; i < cells.size(); ++i)
            if (cells[i].m_cChar != vt.Cells()[i].m_cChar || cells[i].m_wAttr != vt.Cells()[i].m_wAttr)
                fuzzcheck::Violation("a read that failed its block check changed cell %zu", i);
    }

    int parseState, curStation, txLength;
    unsigned char lastQlsa, hdrA, hdrB;
    StationTable table;
    const CCharCell *current, *cursor, *som;
    unsigned short attr;
    std::vector<CCharCell> cells;
};

std::string NextRead(fuzzharness::CInput& in)
{
    size_t length = in.Byte();
    length |= static_cast<size_t>(in.Byte()) << 8;
    if (length < 1)
        length = 1;
    if (length > MAX_READ)
        length = MAX_READ;
    return in.Bytes(length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::WatchAssertions();
    g_pTerminal = new fuzzharness::CLineTerminal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzharness::CInput in(data, size);
    if (in.AtEnd())
        return 0;
    const uint8_t flags = in.Byte();
    g_pTerminal->Reset(flags & 0x01);
    const CVT7181Core& vt = g_pTerminal->Core();
    fuzzcheck::CheckTerminal(vt);

    while (!in.AtEnd()) {
        const std::string read = NextRead(in);
        if (read.empty())
            break;
        const CSnapshot before(vt);
        const int code = g_pTerminal->HostRead(read);
        if (code == RC_BAD_BCC)
            before.RequireSame(vt);
        fuzzcheck::CheckTerminal(vt);
        fuzzcheck::CheckReply(code, vt);
    }
    return 0;
}
