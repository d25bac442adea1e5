// The terminal session: host reads to replies, keys to the terminal, and
// what happened told to the listeners.
#include "session.h"

#include <algorithm>

namespace {

// A session drives one terminal core for a front end. Receive masks a host read into m_strRead,
// tells the listeners, passes it through m_framing into the core and turns the result code into a
// reply. The keyboard methods act on the core directly. Both paths note the core's change count
// before they act and hand it to TellIfChanged afterwards, so OnScreenChanged is heard only when
// the count has moved.
constexpr unsigned char SEVEN_BITS = 0x7F;

}  // namespace

// Relies on m_pOwnCore being declared before m_core in the class: members are initialised in
// declaration order, and m_core binds to the object m_pOwnCore holds.
CTerminalSession::CTerminalSession() : m_pOwnCore(new CVT7181Core()), m_core(*m_pOwnCore) {}

CTerminalSession::CTerminalSession(CVT7181Core& core) : m_core(core) {}

void CTerminalSession::AddListener(CSessionListener& listener)
{
    m_listeners.push_back(&listener);
}

void CTerminalSession::RemoveListener(CSessionListener& listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), &listener), m_listeners.end());
}

template <typename F>
void CTerminalSession::Tell(F event)
{
    // By index: a listener that removes itself costs a later one its turn,
    // never a dangling step.
    for (size_t i = 0; i < m_listeners.size(); ++i)
        event(*m_listeners[i]);
}

void CTerminalSession::TellIfChanged(unsigned long nChangesBefore, EChangeCause eCause)
{
    if (m_core.ChangeCount() != nChangesBefore)
        Tell([eCause](CSessionListener& l) { l.OnScreenChanged(eCause); });
}

void CTerminalSession::Connected(const std::string& strText)
{
    m_bConnected = true;
    m_core.ResetParser();
    Tell([&strText](CSessionListener& l) { l.OnLink(LINK_CONNECTED, strText); });
}

void CTerminalSession::Disconnected(const std::string& strText)
{
    if (!m_bConnected)
        return;
    m_bConnected = false;
    Tell([&strText](CSessionListener& l) { l.OnLink(LINK_DISCONNECTED, strText); });
}

void CTerminalSession::NoteLink(const std::string& strText)
{
    Tell([&strText](CSessionListener& l) { l.OnLink(LINK_NOTE, strText); });
}

void CTerminalSession::Mask(const std::string& strBytes)
{
    m_strRead.resize(strBytes.size());
    // Only the top bit is dropped: 0x8D becomes 0x0D, and 0x41 stays 0x41.
    for (size_t i = 0; i < strBytes.size(); ++i)
        m_strRead[i] = static_cast<char>(static_cast<unsigned char>(strBytes[i]) & SEVEN_BITS);
}

int CTerminalSession::Interpret(const std::string& strBytes)
{
    Mask(strBytes);
    return m_framing.HandleMaskedRead(m_core, m_strRead);
}

CReply CTerminalSession::Receive(const std::string& strBytes)
{
    // Listeners get a reference to m_strRead, which the next Mask overwrites, so one that keeps
    // the read must copy it.
    Mask(strBytes);
    Tell([this](CSessionListener& l) { l.OnHostRead(m_strRead); });
    // Taken after OnHostRead, so that a change a listener makes there is not told as the host's.
    const unsigned long nChangesBefore = m_core.ChangeCount();
    const int nCode = m_framing.HandleMaskedRead(m_core, m_strRead);
    TellIfChanged(nChangesBefore, CHANGE_HOST);
    // Framed and interpreted whatever the link, answered only on one.
    if (!m_bConnected) {
        CReply none;
        none.nCode = nCode;
        return none;
    }
    // Built only now, from the core as the read has left it.
    const CReply reply = ReplyFor(nCode, m_core);
    if (reply.eKind != REPLY_NONE)
        Tell([&reply](CSessionListener& l) { l.OnReply(reply); });
    return reply;
}

CReply CTerminalSession::ReplyFor(int nCode, const CVT7181Core& core)
{
    CReply reply;
    reply.nCode = nCode;
    reply.strBytes = CLineFraming::ReplyFor(nCode, core);
    // A block of no bytes is no reply at all.
    reply.eKind = reply.strBytes.empty() ? REPLY_NONE : CLineFraming::ReplyKind(nCode);
    return reply;
}

void CTerminalSession::TypeChar(int nValue)
{
    const unsigned long nChangesBefore = m_core.ChangeCount();
    m_core.WriteChar(static_cast<char>(nValue), true);
    m_core.Invalidate(false);
    // Heard before the repaint: a window drops a selection the character
    // wrote over, and the one repaint shows both.
    Tell([nValue](CSessionListener& l) { l.OnTyped(nValue); });
    TellIfChanged(nChangesBefore, CHANGE_KEYBOARD);
    m_core.UpdateWindow();
}

void CTerminalSession::Key(unsigned char nCode, bool bShift, bool bCtrl)
{
    const unsigned long nChangesBefore = m_core.ChangeCount();
    m_core.KeyboardAction(nCode, bShift, bCtrl, false, 0);
    // Told after the action, so a listener that looks at the core finds the key's effect already
    // there.
    Tell([=](CSessionListener& l) { l.OnKey(nCode, bShift, bCtrl); });
    TellIfChanged(nChangesBefore, CHANGE_KEYBOARD);
}

void CTerminalSession::Function(int nNumber, bool bShift)
{
    const unsigned long nChangesBefore = m_core.ChangeCount();
    // The function number travels in the last argument, where Key passes 0. It is narrowed to
    // unsigned char without a range check, so callers keep it to 1 to 9. Listeners hear OnFunction
    // for this transmit, not OnKey.
    m_core.KeyboardAction(KB_TRANSMIT, bShift, true, false, static_cast<unsigned char>(nNumber));
    Tell([nNumber](CSessionListener& l) { l.OnFunction(nNumber); });
    TellIfChanged(nChangesBefore, CHANGE_KEYBOARD);
}

bool CTerminalSession::PlaceCursor(unsigned char nRow, unsigned char nColumn)
{
    const unsigned long nChangesBefore = m_core.ChangeCount();
    // Returns before anything is told or repainted when the core refuses the cell.
    if (!m_core.GotoRowCol(nRow, nColumn))
        return false;
    m_core.UpdateWindow();
    Tell([=](CSessionListener& l) { l.OnCursorPlaced(nRow, nColumn); });
    TellIfChanged(nChangesBefore, CHANGE_KEYBOARD);
    return true;
}

void CTerminalSession::Tick()
{
    m_core.Timer();
}

int CTerminalSession::KeyboardStatus() const
{
    if (!m_core.m_pStations)
        return 0;  // before the store is set up
    return (*m_core.m_pStations)[m_core.m_nKbdStation].status;
}
