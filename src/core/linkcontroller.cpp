// The link's rules, one state machine for every front end.
#include "linkcontroller.h"

#include <cstdio>
#include <utility>

namespace {

constexpr int MS_PER_SECOND = 1000;

}  // namespace

CLinkController::CLinkController(CTerminalSession& session, CLinkPort& port, CLinkRules rules)
    : m_session(session), m_port(port), m_rules(std::move(rules))
{
    m_session.AddListener(*this);
}

CLinkController::~CLinkController()
{
    m_session.RemoveListener(*this);
}

void CLinkController::AddListener(CLinkListener& listener)
{
    m_listeners.push_back(&listener);
}

void CLinkController::SetTarget(const std::string& strHost, int nPort, unsigned char nAddress)
{
    m_rules.strHost = strHost;
    m_rules.nPort = nPort;
    m_rules.nAddress = nAddress;
}

void CLinkController::Start(bool bAtOnce)
{
    if (bAtOnce)
        return Begin(false);
    ArmWait();
    SetState(LINK_STATE_WAITING, std::string());
}

void CLinkController::Attempt()
{
    if (m_eState == LINK_STATE_CONNECTING || m_eState == LINK_STATE_CONNECTED)
        return;
    Begin(false);
}

// At most one attempt every spacing, however often the operator asks: a
// person never needs more, and each attempt costs the host a connection.
void CLinkController::ConnectNow()
{
    if (m_eState == LINK_STATE_CONNECTING || m_eState == LINK_STATE_CONNECTED)
        return;
    const int64_t nNext = m_nAttemptMs + m_rules.nSpacingMs;
    const int64_t nNow = m_port.NowMs();
    if (m_rules.nSpacingMs <= 0 || !m_bAttempted || nNow >= nNext)
        return Begin(true);
    m_bSpacingArmed = true;
    m_port.ArmTimer(LINK_TIMER_SPACING, static_cast<int>(nNext - nNow));
    if (m_eState == LINK_STATE_OFFLINE)
        SetState(LINK_STATE_IDLE, std::string());
}

void CLinkController::Disconnect()
{
    const bool bWasConnected = m_eState == LINK_STATE_CONNECTED;
    CancelWait();
    if (m_bSpacingArmed)
        m_port.CancelTimer(LINK_TIMER_SPACING);
    m_bSpacingArmed = false;
    if (m_rules.nLimitMs > 0)
        m_port.CancelTimer(LINK_TIMER_LIMIT);
    m_port.CloseLink();
    m_bBlockWaiting = false;
    m_eState = LINK_STATE_OFFLINE;
    m_strReason.clear();
    if (bWasConnected)
        m_session.Disconnected("disconnected by the operator");
    Show();
}

void CLinkController::Begin(bool bByOperator)
{
    if (m_bSpacingArmed)
        m_port.CancelTimer(LINK_TIMER_SPACING);
    m_bSpacingArmed = false;
    m_bAttemptByOperator = bByOperator;
    m_bAttempted = true;
    m_nAttemptMs = m_port.NowMs();
    if (m_rules.nLimitMs > 0)
        m_port.ArmTimer(LINK_TIMER_LIMIT, m_rules.nLimitMs);
    SetState(LINK_STATE_CONNECTING, "Connecting to " + HostAndPort());
    // Last: the front end may tell how the attempt ended from within.
    m_port.OpenLink();
}

void CLinkController::LinkOpened()
{
    // A front end drops what belongs to a link it closed, so whatever
    // opens is the link: a window's connect event comes on its own.
    if (m_eState == LINK_STATE_CONNECTED)
        return;
    if (m_rules.nLimitMs > 0)
        m_port.CancelTimer(LINK_TIMER_LIMIT);
    m_bWaitArmed = false;
    m_port.CancelTimer(LINK_TIMER_WAIT);
    m_nConnectedMs = m_port.NowMs();
    m_bHostSpoke = false;
    m_eState = LINK_STATE_CONNECTED;
    m_strReason.clear();
    m_session.Connected("connected to " + HostAndPort());
    Show();
}

void CLinkController::LinkFailed(const std::string& strWhy)
{
    if (m_eState != LINK_STATE_CONNECTING)
        return;
    CLinkFailure failure;
    failure.strWhy = strWhy;
    failure.bAskedByOperator = m_bAttemptByOperator;
    Fail(failure);
}

// No attempt of its own follows a failed one, unless one was already
// waiting: the operator is told how to make the next.
void CLinkController::Fail(const CLinkFailure& failure)
{
    if (m_rules.nLimitMs > 0)
        m_port.CancelTimer(LINK_TIMER_LIMIT);
    m_session.NoteLink("could not connect to " + HostAndPort() + ": " + failure.strWhy);
    SetState(m_bWaitArmed ? LINK_STATE_WAITING : LINK_STATE_IDLE, FailureText(failure.strWhy) + "; " + m_rules.strRetryHint);
    for (CLinkListener* pListener : m_listeners)
        pListener->OnConnectFailed(failure);
}

void CLinkController::LinkLost(bool bClosedByHost, const std::string& strError)
{
    // After Disconnect nothing comes back; a drop heard in any other state
    // still leads to the one attempt of the terminal's own.
    if (m_eState == LINK_STATE_OFFLINE)
        return;
    m_session.Disconnected("disconnected");
    m_bBlockWaiting = false;
    std::string strReason;
    if (!bClosedByHost)
        strReason = "The connection to " + HostAndPort() + " was lost: " + strError;
    else if (!m_bHostSpoke && m_port.NowMs() - m_nConnectedMs < LINK_REFUSED_AT_ONCE_MS)
        // A host that closes before it says anything, at once, refused this terminal.
        strReason = "The host " + HostAndPort() + " closed the connection at once; the host may take one terminal only";
    else
        strReason = "The host " + HostAndPort() + " closed the connection";
    if (!m_rules.bRetryAfterDrop)
        return SetState(LINK_STATE_IDLE, strReason);
    ArmWait();
    SetState(LINK_STATE_WAITING, strReason + "; connecting again in " + std::to_string(m_rules.nWaitMs / MS_PER_SECOND) + " s");
}

void CLinkController::TimerExpired(ELinkTimer eTimer)
{
    switch (eTimer) {
    case LINK_TIMER_WAIT:
        m_bWaitArmed = false;
        if (m_eState == LINK_STATE_WAITING || m_eState == LINK_STATE_IDLE)
            Begin(false);
        return;
    case LINK_TIMER_SPACING:
        if (!m_bSpacingArmed)
            return;
        m_bSpacingArmed = false;
        if (m_eState == LINK_STATE_WAITING || m_eState == LINK_STATE_IDLE)
            Begin(true);
        return;
    case LINK_TIMER_LIMIT:
        if (m_eState != LINK_STATE_CONNECTING)
            return;
        m_port.CloseLink();
        CLinkFailure failure;
        failure.strWhy = "no answer within " + std::to_string(m_rules.nLimitMs / MS_PER_SECOND) + " seconds";
        failure.bTimedOut = true;
        failure.bAskedByOperator = m_bAttemptByOperator;
        Fail(failure);
        return;
    }
}

CReply CLinkController::Receive(const std::string& strBytes)
{
    if (m_eState == LINK_STATE_CONNECTED)
        m_bHostSpoke = true;
    const CReply reply = m_session.Receive(strBytes);
    // The poll took the block, or a message or reset gave it up.
    if (m_bBlockWaiting && (reply.nCode == RC_SEND_BLOCK || !(m_session.KeyboardStatus() & ST_SEND))) {
        m_bBlockWaiting = false;
        Show();
    }
    return reply;
}

void CLinkController::Tick()
{
    m_session.Tick();
}

void CLinkController::OnKey(unsigned char nCode, bool, bool)
{
    if (nCode == KB_TRANSMIT)
        AfterTransmit();
}

void CLinkController::OnFunction(int)
{
    AfterTransmit();
}

// A block made by the operator's transmit waits for the host's poll.
void CLinkController::AfterTransmit()
{
    const bool bWaiting = m_eState == LINK_STATE_CONNECTED && (m_session.KeyboardStatus() & ST_SEND);
    if (bWaiting == m_bBlockWaiting)
        return;
    m_bBlockWaiting = bWaiting;
    Show();
}

const char* CLinkController::LinkText() const
{
    return m_eState == LINK_STATE_CONNECTED ? "Connected" : "Disconnected";
}

std::string CLinkController::Title() const
{
    char szAddress[8];
    std::snprintf(szAddress, sizeof szAddress, "%02o", static_cast<unsigned>(m_rules.nAddress));
    return "Velmar \xE2\x80\x93 " + HostAndPort() + " addr=" + szAddress +
           (m_eState == LINK_STATE_CONNECTED ? " [CONNECTED]" : " [offline]");
}

std::string CLinkController::HostAndPort() const
{
    return m_rules.strHost + ":" + std::to_string(m_rules.nPort);
}

std::string CLinkController::FailureText(const std::string& strWhy) const
{
    return "Could not connect to " + HostAndPort() + ": " + strWhy;
}

void CLinkController::ArmWait()
{
    m_bWaitArmed = true;
    m_port.ArmTimer(LINK_TIMER_WAIT, m_rules.nWaitMs);
}

void CLinkController::CancelWait()
{
    if (!m_bWaitArmed)
        return;
    m_bWaitArmed = false;
    m_port.CancelTimer(LINK_TIMER_WAIT);
}

void CLinkController::SetState(ELinkState eState, const std::string& strReason)
{
    m_eState = eState;
    m_strReason = strReason;
    Show();
}

void CLinkController::Show()
{
    for (CLinkListener* pListener : m_listeners)
        pListener->OnLinkShown();
}
