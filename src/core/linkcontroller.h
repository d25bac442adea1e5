// The link to the host as every front end keeps it: when the terminal
// connects (at start or after a wait, once more 5 s after the host dropped
// it, never after a failed attempt), the operator's Connect now and
// Disconnect, the longest an attempt may take, and what the operator is
// shown (the link's word, why it is down, the title, "Block waiting").
// No socket and no timer in here: the front end opens and closes its
// connection and runs the timers when asked, and says what became of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

enum ELinkState : unsigned char {
    LINK_STATE_WAITING,     // an attempt of the terminal's own follows when the wait ends
    LINK_STATE_CONNECTING,  // an attempt is under way
    LINK_STATE_CONNECTED,
    LINK_STATE_IDLE,        // no attempt follows until the operator asks for one
    LINK_STATE_OFFLINE,     // the operator disconnected
};

// The timers a controller asks its front end to run, each one-shot.
enum ELinkTimer : unsigned char {
    LINK_TIMER_WAIT,     // the wait before an attempt of the terminal's own
    LINK_TIMER_LIMIT,    // the longest one attempt may take
    LINK_TIMER_SPACING,  // a Connect now put off until the last attempt is old enough
};

// The wait at start-up without auto-connect, and after the host dropped the link.
constexpr int LINK_WAIT_MS = 5000;
// One attempt, the name lookup included.
constexpr int LINK_LIMIT_MS = 10000;
// A host that closes the link this soon after it came up, without having
// said anything, refused this terminal.
constexpr int LINK_REFUSED_AT_ONCE_MS = 2000;

struct CLinkRules {
    std::string strHost;
    int nPort = 0;
    unsigned char nAddress = 0;  // the device address the title shows
    int nWaitMs = LINK_WAIT_MS;
    // 0: the front end bounds each attempt itself and reports its end.
    int nLimitMs = 0;
    // Connect now makes at most one attempt this often; 0: no bound.
    int nSpacingMs = 0;
    // One attempt of the terminal's own follows a drop by the host.
    bool bRetryAfterDrop = true;
    // Ends the text of a failed attempt: how the operator makes the next.
    std::string strRetryHint = "choose Connect now to try again";
};

// What the controller asks of its front end.
class CLinkPort {
public:
    virtual ~CLinkPort() = default;
    // Starts one attempt. Its end comes back as LinkOpened or LinkFailed,
    // from within this call or later.
    virtual void OpenLink() = 0;
    // Closes the link, or gives up the attempt under way: nothing of it
    // comes back afterwards.
    virtual void CloseLink() = 0;
    virtual void ArmTimer(ELinkTimer eTimer, int nMs) = 0;
    virtual void CancelTimer(ELinkTimer eTimer) = 0;
    virtual int64_t NowMs() const = 0;
};

// How an attempt failed, for the front end's note and counts.
struct CLinkFailure {
    std::string strWhy;  // as the system words it, or "no answer within 10 seconds"
    bool bTimedOut = false;
    bool bAskedByOperator = false;  // Connect now made the attempt
};

class CLinkListener {
public:
    virtual ~CLinkListener() = default;
    // The state, the reason, the title or the block's wait changed.
    virtual void OnLinkShown() {}
    virtual void OnConnectFailed(const CLinkFailure& /*failure*/) {}
};

class CLinkController : private CSessionListener {
public:
    CLinkController(CTerminalSession& session, CLinkPort& port, CLinkRules rules);
    ~CLinkController() override;
    CLinkController(const CLinkController&) = delete;
    CLinkController& operator=(const CLinkController&) = delete;

    void AddListener(CLinkListener& listener);
    // The host, port and address a later attempt and the title use.
    void SetTarget(const std::string& strHost, int nPort, unsigned char nAddress);

    // The first attempt: at once, or after the wait.
    void Start(bool bAtOnce);
    // One attempt of the terminal's own, unless one is under way or the
    // link is up.
    void Attempt();
    // The operator's Connect now and Disconnect.
    void ConnectNow();
    void Disconnect();
    // What the front end reports. It drops whatever belongs to a link or
    // an attempt it closed; a link that opens is taken in any state.
    void LinkOpened();
    void LinkFailed(const std::string& strWhy);
    // The link went down: closed by the host (an end of file or a reset),
    // or another error, as the system words it.
    void LinkLost(bool bClosedByHost, const std::string& strError);
    void TimerExpired(ELinkTimer eTimer);

    // A host read, through the session; its reply ends the block's wait
    // when the poll took the block or a message gave it up.
    CReply Receive(const std::string& strBytes);
    // The terminal's tick, every TICK_MS.
    void Tick();

    ELinkState State() const { return m_eState; }
    bool IsConnected() const { return m_eState == LINK_STATE_CONNECTED; }
    // "Connected" or "Disconnected".
    const char* LinkText() const;
    // Why the link is not up, or what it is doing: empty when connected,
    // before the first attempt and after Disconnect.
    const std::string& Reason() const { return m_strReason; }
    std::string Title() const;
    bool BlockWaiting() const { return m_bBlockWaiting; }
    std::string HostAndPort() const;
    // "Could not connect to HOST:PORT: why".
    std::string FailureText(const std::string& strWhy) const;
    bool WaitArmed() const { return m_bWaitArmed; }

private:
    void OnKey(unsigned char nCode, bool bShift, bool bCtrl) override;
    void OnFunction(int nNumber) override;

    void Begin(bool bByOperator);
    void Fail(const CLinkFailure& failure);
    void ArmWait();
    void CancelWait();
    void SetState(ELinkState eState, const std::string& strReason);
    void AfterTransmit();
    void Show();

    CTerminalSession& m_session;
    CLinkPort& m_port;
    CLinkRules m_rules;
    std::vector<CLinkListener*> m_listeners;
    ELinkState m_eState = LINK_STATE_IDLE;
    std::string m_strReason;
    bool m_bWaitArmed = false;
    bool m_bSpacingArmed = false;
    bool m_bAttemptByOperator = false;
    bool m_bAttempted = false;
    int64_t m_nAttemptMs = 0;    // when the last attempt began
    int64_t m_nConnectedMs = 0;  // when the link came up
    bool m_bHostSpoke = false;   // the host has sent something on this link
    bool m_bBlockWaiting = false;
};
