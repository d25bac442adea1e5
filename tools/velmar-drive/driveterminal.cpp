// The terminal without a window, driven as the main window drives it.
#include "driveterminal.h"

namespace vdrive {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7F;

}  // namespace

CDriveTerminal::CDriveTerminal(unsigned char nQLSA)
{
    // The window's order: the store, the QLSA from the command line, set-up.
    m_core.Init();
    m_core.m_nQLSA = nQLSA;
    m_core.VDU_Setup(CString(""));
    m_nSeenChanges = m_core.ChangeCount();
}

void CDriveTerminal::Connected(int64_t nNowMs)
{
    m_bConnected = true;
    m_core.ResetParser();
    m_nNextTickMs = nNowMs + TICK_MS;
}

void CDriveTerminal::Disconnected()
{
    m_bConnected = false;
}

std::string CDriveTerminal::Receive(const std::string& strBytes, int64_t nNowMs)
{
    ++m_nReads;
    m_nLastReadMs = nNowMs;
    const unsigned long nChangesBefore = m_core.ChangeCount();
    const int nCode = m_framing.HandleRead(m_core, strBytes);
    if (nCode == RC_BAD_BCC)
        ++m_nBadChecks;
    NoteChange(nNowMs);
    // Framed and interpreted whatever the connection, answered only on one.
    if (!m_bConnected)
        return std::string();
    std::string strReply = CLineFraming::ReplyFor(nCode, m_core);
    NoteRoundTrip(strReply, nChangesBefore, nNowMs);
    return strReply;
}

// The round trip starts when the operator presses the key: the wait for the
// host's poll is part of what the operator waits for. It ends with the read
// that brings the host's answer to the screen: the first read, after the
// block has gone out in reply to a poll, that the terminal acknowledges and
// that changes the screen. Polls and acknowledgements change nothing, and a
// block the host asks for again (a wrong check) does not start a new trip.
void CDriveTerminal::NoteRoundTrip(const std::string& strReply, unsigned long nChangesBefore, int64_t nNowMs)
{
    constexpr size_t KIND_BYTE = 2;   // after SYN SYN: SOH for a block, else the status
    constexpr size_t ANSWER_BYTE = 3; // of a short reply: ACK or NAK
    if (m_eTrip == TRIP_BLOCK_READY && strReply.size() > KIND_BYTE &&
        static_cast<unsigned char>(strReply[KIND_BYTE]) == SOH) {
        m_eTrip = TRIP_BLOCK_SENT;
        return;
    }
    if (m_eTrip != TRIP_BLOCK_SENT || m_core.ChangeCount() == nChangesBefore)
        return;
    if (strReply.size() <= ANSWER_BYTE || static_cast<unsigned char>(strReply[ANSWER_BYTE]) != ACK)
        return;
    m_eTrip = TRIP_NONE;
    m_nResponseMs = nNowMs - m_nTransmitMs;
    m_bResponseTaken = false;
}

void CDriveTerminal::NoteTransmit(int64_t nNowMs)
{
    m_eTrip = TRIP_BLOCK_READY;
    m_nTransmitMs = nNowMs;
}

bool CDriveTerminal::TakeResponseTime(int64_t& nMs)
{
    if (m_bResponseTaken)
        return false;
    m_bResponseTaken = true;
    nMs = m_nResponseMs;
    return true;
}

void CDriveTerminal::Tick(int64_t nNowMs)
{
    if (nNowMs < m_nNextTickMs)
        return;
    m_core.Timer();
    m_nNextTickMs = nNowMs + TICK_MS;
}

void CDriveTerminal::Type(const std::string& strText, int64_t nNowMs)
{
    for (unsigned char c : strText) {
        if (c < FIRST_PRINTABLE || c > LAST_PRINTABLE)
            continue;  // the keyboard writes printable characters only
        m_core.WriteChar(static_cast<char>(c), true);
        m_core.Invalidate(false);
        m_core.UpdateWindow();
    }
    NoteChange(nNowMs);
}

void CDriveTerminal::Key(unsigned char nCode, bool bCtrl, int64_t nNowMs)
{
    m_core.KeyboardAction(nCode, false, bCtrl, false, 0);
    NoteChange(nNowMs);
    if (nCode == KB_TRANSMIT)
        NoteTransmit(nNowMs);
}

void CDriveTerminal::Function(int nNumber, int64_t nNowMs)
{
    // The window passes the control key held for Ctrl+A to Ctrl+I.
    m_core.KeyboardAction(KB_TRANSMIT, false, true, false, static_cast<unsigned char>(nNumber));
    NoteChange(nNowMs);
    NoteTransmit(nNowMs);
}

bool CDriveTerminal::PlaceCursor(int nRow, int nColumn, int64_t nNowMs)
{
    if (nRow < 0 || nRow >= m_core.Rows() || nColumn < 0 || nColumn >= m_core.Columns())
        return false;
    m_core.GotoRowCol(static_cast<unsigned char>(nRow), static_cast<unsigned char>(nColumn));
    NoteChange(nNowMs);
    return true;
}

void CDriveTerminal::NoteChange(int64_t nNowMs)
{
    if (m_core.ChangeCount() == m_nSeenChanges)
        return;
    m_nSeenChanges = m_core.ChangeCount();
    m_nLastChangeMs = nNowMs;
}

std::string CDriveTerminal::ShownFrom(int nRow, int nColumn, size_t nCount) const
{
    const size_t nCells = static_cast<size_t>(m_core.Rows()) * m_core.Columns();
    const size_t nFirst = static_cast<size_t>(nRow) * m_core.Columns() + static_cast<size_t>(nColumn);
    if (nRow < 0 || nColumn < 0 || nFirst > nCells || !m_core.Cells())
        return std::string();
    if (nCount > nCells - nFirst)
        nCount = nCells - nFirst;
    std::string str(nCount, ' ');
    for (size_t i = 0; i < nCount; ++i)
        str[i] = static_cast<char>(ShownCode(static_cast<unsigned char>(m_core.Cells()[nFirst + i].GetChar())));
    return str;
}

std::string CDriveTerminal::FieldFrom(int nRow, int nColumn) const
{
    if (nRow < 0 || nColumn < 0 || nRow >= m_core.Rows() || nColumn >= m_core.Columns() || !m_core.Cells())
        return std::string();
    const size_t nFirst = static_cast<size_t>(nRow) * m_core.Columns() + static_cast<size_t>(nColumn);
    const size_t nRowEnd = static_cast<size_t>(nRow + 1) * m_core.Columns();
    const bool bProtected = m_core.Cells()[nFirst].IsProtected() != 0;
    size_t nEnd = nFirst;
    while (nEnd < nRowEnd && (m_core.Cells()[nEnd].IsProtected() != 0) == bProtected)
        ++nEnd;
    std::string str = ShownFrom(nRow, nColumn, nEnd - nFirst);
    str.erase(str.find_last_not_of(' ') + 1);
    return str;
}

std::string CDriveTerminal::ShownScreen() const
{
    return ShownFrom(0, 0, static_cast<size_t>(m_core.Rows()) * m_core.Columns());
}

bool CDriveTerminal::TextAt(int nRow, int nColumn, const std::string& strCodes) const
{
    return ShownFrom(nRow, nColumn, strCodes.size()) == strCodes;
}

bool CDriveTerminal::TextAnywhere(const std::string& strCodes) const
{
    return ShownScreen().find(strCodes) != std::string::npos;
}

int CDriveTerminal::Status() const
{
    return (*m_core.m_pStations)[m_core.m_nKbdStation].status;
}

CDriveScreen CDriveTerminal::Screen() const
{
    return TakeScreen(m_core, Status(), m_bConnected);
}

}  // namespace vdrive
