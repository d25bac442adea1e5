// The terminal without a window, driven through a terminal session as the
// main window drives it.
#include "driveterminal.h"

#include "charset.h"

namespace vdrive {

// Runs one terminal on bytes, keys and times handed in by the caller, and reads its screen back as
// text. Receive and the keyboard calls first store the caller's time in m_nNowMs, which the
// round-trip timer and the link controller read as their clock, then act on the session or link,
// and end in NoteChange, which dates any change of the screen. The text queries build on
// ShownFrom, which checks bounds and turns cells into shown codes.
CDriveTerminal::CDriveTerminal(unsigned char nQLSA)
    : m_link(m_session, *this, LinkRules()), m_core(m_session.Core()), m_roundTrip([this] { return m_nNowMs; })
{
    // The window's order: the store, the QLSA from the command line, set-up.
    m_core.Init();
    m_core.m_nQLSA = nQLSA;
    m_core.VDU_Setup(CString(""));
    // Taken after set-up, so that set-up's own changes are not dated as a change when the first
    // input arrives.
    m_nSeenChanges = m_core.ChangeCount();
    m_session.AddListener(m_roundTrip);
}

CLinkRules CDriveTerminal::LinkRules()
{
    CLinkRules rules;
    rules.bRetryAfterDrop = false;
    return rules;
}

void CDriveTerminal::Connected(int64_t nNowMs)
{
    m_nNowMs = nNowMs;
    m_link.LinkOpened();
    m_nNextTickMs = nNowMs + TICK_MS;
}

void CDriveTerminal::Disconnected()
{
    m_link.LinkLost(true, std::string());
}

std::string CDriveTerminal::Receive(const std::string& strBytes, int64_t nNowMs)
{
    ++m_nReads;
    m_nLastReadMs = nNowMs;
    m_nNowMs = nNowMs;
    const CReply reply = m_link.Receive(strBytes);
    if (reply.nCode == RC_BAD_BCC)
        ++m_nBadChecks;
    NoteChange(nNowMs);
    return reply.strBytes;
}

bool CDriveTerminal::TakeResponseTime(int64_t& nMs)
{
    return m_roundTrip.TakeResponseTime(nMs);
}

void CDriveTerminal::Tick(int64_t nNowMs)
{
    if (nNowMs < m_nNextTickMs)
        return;
    m_link.Tick();
    // Counted from now and not from the missed due time, so a late caller gets one tick and no
    // burst: due at 1000 and called at 1600, the next is due at 1600 + TICK_MS.
    m_nNextTickMs = nNowMs + TICK_MS;
}

void CDriveTerminal::Type(const std::string& strText, int64_t nNowMs)
{
    m_nNowMs = nNowMs;
    for (unsigned char c : strText) {
        if (!IsKeyboardChar(c))
            continue;  // the keyboard writes printable characters only
        m_session.TypeChar(c);
    }
    NoteChange(nNowMs);
}

void CDriveTerminal::Key(unsigned char nCode, bool bCtrl, int64_t nNowMs)
{
    m_nNowMs = nNowMs;
    m_session.Key(nCode, false, bCtrl);
    NoteChange(nNowMs);
}

void CDriveTerminal::Function(int nNumber, int64_t nNowMs)
{
    m_nNowMs = nNowMs;
    m_session.Function(nNumber);
    NoteChange(nNowMs);
}

bool CDriveTerminal::PlaceCursor(int nRow, int nColumn, int64_t nNowMs)
{
    // Checked before the casts below, which would wrap 256 to 0 and put the cursor in a wrong
    // cell.
    if (nRow < 0 || nRow >= m_core.Rows() || nColumn < 0 || nColumn >= m_core.Columns())
        return false;
    m_nNowMs = nNowMs;
    m_session.PlaceCursor(static_cast<unsigned char>(nRow), static_cast<unsigned char>(nColumn));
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
    // A negative row or column wraps in nFirst, but is refused here before nFirst is used. A start
    // just past the last cell passes and yields an empty string.
    if (nRow < 0 || nColumn < 0 || nFirst > nCells || !m_core.Cells())
        return std::string();
    // Clipped by subtraction, since nFirst + nCount could overflow. The text may run on into the
    // following rows.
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
    // For a field of blanks find_last_not_of gives npos, and npos + 1 is 0, so the whole string is
    // erased.
    str.erase(str.find_last_not_of(' ') + 1);
    return str;
}

std::string CDriveTerminal::ShownScreen() const
{
    return ShownFrom(0, 0, static_cast<size_t>(m_core.Rows()) * m_core.Columns());
}

bool CDriveTerminal::TextAt(int nRow, int nColumn, const std::string& strCodes) const
{
    // Text running past the last cell comes back clipped, so the shorter string does not compare
    // equal.
    return ShownFrom(nRow, nColumn, strCodes.size()) == strCodes;
}

bool CDriveTerminal::TextAnywhere(const std::string& strCodes) const
{
    // The rows are joined without a separator, so a match may begin at the end of one row and go
    // on in the next.
    return ShownScreen().find(strCodes) != std::string::npos;
}

int CDriveTerminal::Status() const
{
    return m_session.KeyboardStatus();
}

CDriveScreen CDriveTerminal::Screen() const
{
    return TakeScreen(m_core, Status(), m_link.IsConnected());
}

}  // namespace vdrive
