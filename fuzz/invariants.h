// What must hold of the terminal after every step a fuzz target takes: the
// write position, cursor and SOM on the screen, the spare row blank, the
// station table whole, the transmit length in range, and a reply that fits
// its result code. A violation is told on standard error, then abort() ends
// the run so that libFuzzer keeps the input.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lineframing.h"
#include "vducore.h"
#include "vt7181core.h"

namespace fuzzcheck {

[[noreturn]] inline void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void Violation(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("velmar fuzz: invariant violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

inline bool OnScreen(const CVDUCore& vdu, const CCharCell* cell)
{
    return cell != nullptr && cell >= vdu.Cells() && cell < vdu.ScreenEnd();
}

inline long IndexOf(const CVDUCore& vdu, const CCharCell* cell)
{
    return cell ? static_cast<long>(cell - vdu.Cells()) : -1;
}

inline void CheckScreen(const CVDUCore& vdu)
{
    const CCharCell* cells = vdu.Cells();
    if (cells == nullptr)
        Violation("the cell store is missing");
    const int rows = vdu.Rows();
    const int columns = vdu.Columns();
    if (vdu.ScreenEnd() != cells + rows * columns)
        Violation("the screen end is cell %ld, not %d", IndexOf(vdu, vdu.ScreenEnd()), rows * columns);
    if (vdu.Row() >= rows || vdu.Column() >= columns)
        Violation("write position (%d, %d) off the %d x %d screen", vdu.Row(), vdu.Column(), rows, columns);
    if (vdu.Current() != cells + vdu.Row() * columns + vdu.Column())
        Violation("write position is cell %ld but row %d column %d", IndexOf(vdu, vdu.Current()), vdu.Row(),
                  vdu.Column());
    if (!OnScreen(vdu, vdu.SOM()))
        Violation("SOM at cell %ld, off the screen", IndexOf(vdu, vdu.SOM()));
    if (!OnScreen(vdu, vdu.Cursor()))
        Violation("cursor at cell %ld, off the screen", IndexOf(vdu, vdu.Cursor()));
    // Scans that run one row over must only ever find blanks there.
    const CCharCell* spare = vdu.ScreenEnd();
    for (int c = 0; c < columns; ++c)
        if (spare[c].m_cChar != ' ' || spare[c].m_wAttr != 0)
            Violation("spare cell %d holds 0x%02X with attribute 0x%04X", c,
                      static_cast<unsigned>(static_cast<unsigned char>(spare[c].m_cChar)), spare[c].m_wAttr);
}

inline void CheckTerminal(const CVT7181Core& vt)
{
    CheckScreen(vt);
    if (vt.m_pStations != &vt.m_StationTable)
        Violation("the station pointer does not point at the terminal's own table");
    if (vt.m_nCurStation < 0 || vt.m_nCurStation > NO_STATION)
        Violation("current station %d outside 0..%d", vt.m_nCurStation, NO_STATION);
    if (vt.m_nKbdStation < 0 || vt.m_nKbdStation >= STATION_COUNT)
        Violation("keyboard station %d outside 0..%d", vt.m_nKbdStation, STATION_COUNT - 1);
    if (vt.m_StationTable[NO_STATION].status != 0)
        Violation("the no-station entry has status 0x%02X", vt.m_StationTable[NO_STATION].status);
    for (int s = 0; s <= NO_STATION; ++s) {
        const int length = vt.m_StationTable[s].txLength;
        if (length < 0 || length > TX_BUFFER_SIZE)
            Violation("station %d has block length %d", s, length);
    }
    if (vt.m_nTxLength < 0 || vt.m_nTxLength > TX_BUFFER_SIZE)
        Violation("m_nTxLength %d outside 0..%d", vt.m_nTxLength, TX_BUFFER_SIZE);
    if (vt.m_strTxBlock.size() > static_cast<size_t>(TX_BUFFER_SIZE))
        Violation("m_strTxBlock holds %zu bytes", vt.m_strTxBlock.size());
    // The reply for a block reads m_nTxLength bytes of m_strTxBlock.
    if (static_cast<size_t>(vt.m_nTxLength) > vt.m_strTxBlock.size())
        Violation("m_nTxLength %d exceeds the %zu bytes of m_strTxBlock", vt.m_nTxLength, vt.m_strTxBlock.size());
}

// Right after a transmit key: the keyboard station's block is whole, with
// its heading, ETX and a check that cancels STX to ETX, and no longer than
// the screen's cells allow.
inline void CheckPreparedBlock(const CVT7181Core& vt)
{
    const StationEntry& station = vt.m_StationTable[vt.m_nKbdStation];
    const int n = station.txLength;
    const int heading = 5;  // SYN SYN SOH address STX
    const int most = vt.Rows() * vt.Columns() + heading + 2;
    if (n < heading + 2 || n > most || n != vt.m_nTxLength)
        Violation("block length %d (m_nTxLength %d), not within %d..%d", n, vt.m_nTxLength, heading + 2, most);
    const unsigned char* block = vt.m_TxBuffer;
    if (block[0] != SYN || block[1] != SYN || block[2] != SOH || block[3] != station.address || block[4] != STX)
        Violation("the block's heading is %02X %02X %02X %02X %02X", block[0], block[1], block[2], block[3], block[4]);
    if (block[n - 2] != ETX)
        Violation("the block's last byte but one is 0x%02X, not ETX", block[n - 2]);
    unsigned char check = 0;
    for (int i = heading - 1; i < n; ++i)
        check ^= block[i];
    if (check != 0)
        Violation("the block check of a %d-byte block is off by 0x%02X", n, check);
    if (!(station.status & ST_SEND))
        Violation("a prepared block without ST_SEND: status 0x%02X", station.status);
}

inline bool KnownCode(int code)
{
    switch (code) {
    case RC_NONE: case RC_RESET: case RC_ACK_QLSA: case RC_ACK_POLL: case RC_STATUS:
    case RC_SEND_BLOCK: case RC_ACK: case RC_NAK: case RC_BAD_BCC:
        return true;
    default:
        return false;
    }
}

inline void CheckReply(int code, const CVT7181Core& vt)
{
    if (!KnownCode(code))
        Violation("result code %d is none of the codes in use", code);
    const std::string reply = CLineFraming::ReplyFor(code, vt);
    if (code < 10) {
        if (!reply.empty())
            Violation("code %d got a %zu-byte reply", code, reply.size());
        return;
    }
    if (code >= 20 && code <= 29) {
        if (reply.size() != static_cast<size_t>(vt.m_nTxLength))
            Violation("code %d: %zu-byte block for m_nTxLength %d", code, reply.size(), vt.m_nTxLength);
        if (reply != vt.m_strTxBlock.substr(0, reply.size()))
            Violation("code %d: the block differs from m_strTxBlock", code);
        return;
    }
    const unsigned char status = vt.m_StationTable[vt.m_nCurStation].status;
    const unsigned char last = code < RC_NAK ? ACK : NAK;
    if (reply.size() != 4 || static_cast<unsigned char>(reply[0]) != SYN || static_cast<unsigned char>(reply[1]) != SYN ||
        static_cast<unsigned char>(reply[2]) != status || static_cast<unsigned char>(reply[3]) != last)
        Violation("code %d: short reply is not SYN SYN 0x%02X 0x%02X", code, status, last);
}

}  // namespace fuzzcheck
