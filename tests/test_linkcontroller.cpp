// Tests of the link controller alone: no toolkit, no socket and no clock of
// the system. A port of the test's own stands for the front end (it records
// what it was asked and fails its attempts at once when told, as the
// window's link does), and a real terminal session stands behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linkcontroller.h"
#include "session.h"
#include "support_frames.h"

namespace {

constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char POLL_SEND = 0x01;
constexpr int64_t STEP_MS = 1500;

class CTestPort : public CLinkPort {
public:
    void OpenLink() override
    {
        ++m_nOpens;
        if (m_bFailAtOnce)
            m_pLink->LinkFailed("Connection refused");
    }
    void CloseLink() override { ++m_nCloses; }
    void ArmTimer(ELinkTimer eTimer, int nMs) override { m_armed[eTimer] = nMs; }
    void CancelTimer(ELinkTimer eTimer) override { m_armed.erase(eTimer); }
    int64_t NowMs() const override { return m_nNowMs; }

    bool Armed(ELinkTimer eTimer) const { return m_armed.count(eTimer) != 0; }
    int ArmedFor(ELinkTimer eTimer) const { return Armed(eTimer) ? m_armed.at(eTimer) : -1; }
    // The front end's timer ends: it is no longer armed, then the controller hears it.
    void Expire(ELinkTimer eTimer)
    {
        m_armed.erase(eTimer);
        m_pLink->TimerExpired(eTimer);
    }

    CLinkController* m_pLink = nullptr;
    bool m_bFailAtOnce = false;
    int m_nOpens = 0;
    int m_nCloses = 0;
    int64_t m_nNowMs = 100000;
    std::map<ELinkTimer, int> m_armed;
};

class CShown : public CLinkListener {
public:
    void OnLinkShown() override { ++m_nShown; }
    void OnConnectFailed(const CLinkFailure& failure) override { m_failures.push_back(failure); }
    int m_nShown = 0;
    std::vector<CLinkFailure> m_failures;
};

CLinkRules WindowRules()
{
    CLinkRules rules;
    rules.strHost = "otherhost";
    rules.nPort = 10005;
    rules.nAddress = 066;
    rules.strRetryHint = "right-click and choose Connect now to try again";
    return rules;
}

CLinkRules WebRules()
{
    CLinkRules rules = WindowRules();
    rules.nLimitMs = LINK_LIMIT_MS;
    rules.nSpacingMs = 1000;
    rules.strRetryHint = "choose Connect now to try again";
    return rules;
}

class LinkTest : public ::testing::Test {
protected:
    // A new terminal, port and controller: the tables make one a case.
    void Make(const CLinkRules& rules, bool bFailAtOnce)
    {
        m_pLink.reset();
        m_shown = CShown();
        m_port = CTestPort();
        m_pSession = std::make_unique<CTerminalSession>();
        ASSERT_TRUE(m_pSession->Core().Init());
        m_pSession->Core().m_nQLSA = QLSA;
        m_pSession->Core().VDU_Setup(CString(""));
        m_pLink = std::make_unique<CLinkController>(*m_pSession, m_port, rules);
        m_pLink->AddListener(m_shown);
        m_port.m_pLink = m_pLink.get();
        m_port.m_bFailAtOnce = bFailAtOnce;
    }

    // One letter a step: S starts with the wait, A starts at once, W L P the
    // wait, the limit and the spacing end, N Connect now, D Disconnect, O the
    // link opens, F the attempt fails, H the host closes the link, E the
    // link fails, T time goes on by 1.5 s.
    void Run(const std::string& strSteps)
    {
        for (const char step : strSteps) {
            switch (step) {
            case 'S': m_pLink->Start(false); break;
            case 'A': m_pLink->Start(true); break;
            case 'W': m_port.Expire(LINK_TIMER_WAIT); break;
            case 'L': m_port.Expire(LINK_TIMER_LIMIT); break;
            case 'P': m_port.Expire(LINK_TIMER_SPACING); break;
            case 'N': m_pLink->ConnectNow(); break;
            case 'D': m_pLink->Disconnect(); break;
            case 'O': m_pLink->LinkOpened(); break;
            case 'F': m_pLink->LinkFailed("Connection refused"); break;
            case 'H': m_pLink->LinkLost(true, ""); break;
            case 'E': m_pLink->LinkLost(false, "Broken pipe"); break;
            case 'T': m_port.m_nNowMs += STEP_MS; break;
            default: FAIL() << "no step " << step;
            }
        }
    }

    std::unique_ptr<CTerminalSession> m_pSession;
    CTestPort m_port;
    CShown m_shown;
    std::unique_ptr<CLinkController> m_pLink;
};

// ---------------------------------------------------------------------------
// The window's state table: the link's attempts end within the call that
// makes them (a refused one), or later with the link's connect event.

struct StateCase {
    const char* steps;
    bool failAtOnce;
    ELinkState state;
    bool waitArmed;  // an attempt of the terminal's own follows
    int opens;       // attempts made
};

TEST_F(LinkTest, TheWindowsStateTable)
{
    const StateCase cases[] = {
        {"S", false, LINK_STATE_WAITING, true, 0},
        {"SW", true, LINK_STATE_IDLE, false, 1},    // the one attempt at start-up failed: none follows
        {"A", true, LINK_STATE_IDLE, false, 1},     // auto-connect: at once, no timer
        {"SWO", false, LINK_STATE_CONNECTED, false, 1},
        {"AO", false, LINK_STATE_CONNECTED, false, 1},
        {"SO", false, LINK_STATE_CONNECTED, false, 0},  // a connect event on its own still connects
        {"AOW", false, LINK_STATE_CONNECTED, false, 1},  // a wait that ends while connected does nothing
        {"AOH", false, LINK_STATE_WAITING, true, 1},  // the host dropped it: the one attempt again
        {"AOHWF", false, LINK_STATE_IDLE, false, 2},
        {"AOHWO", false, LINK_STATE_CONNECTED, false, 2},
        {"AOD", false, LINK_STATE_OFFLINE, false, 1},
        {"AODW", false, LINK_STATE_OFFLINE, false, 1},  // nothing brings the operator's link back
        {"AODH", false, LINK_STATE_OFFLINE, false, 1},
        {"AODN", false, LINK_STATE_CONNECTING, false, 2},
        {"AODNO", false, LINK_STATE_CONNECTED, false, 2},
        {"SN", true, LINK_STATE_WAITING, true, 1},  // a failed Connect now leaves the pending attempt
        {"SNW", true, LINK_STATE_IDLE, false, 2},
        {"AN", false, LINK_STATE_CONNECTING, false, 1},  // under way already: nothing more
        {"AON", false, LINK_STATE_CONNECTED, false, 1},
        {"SD", false, LINK_STATE_OFFLINE, false, 0},
        {"SH", false, LINK_STATE_WAITING, true, 0},  // a disconnect event on its own arms the attempt
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.steps);
        Make(WindowRules(), c.failAtOnce);
        Run(c.steps);
        EXPECT_EQ(m_pLink->State(), c.state);
        EXPECT_EQ(m_port.Armed(LINK_TIMER_WAIT), c.waitArmed);
        EXPECT_EQ(m_pLink->WaitArmed(), c.waitArmed);
        EXPECT_EQ(m_port.m_nOpens, c.opens);
        EXPECT_EQ(m_pSession->IsConnected(), c.state == LINK_STATE_CONNECTED);
        EXPECT_EQ(std::string(m_pLink->LinkText()), c.state == LINK_STATE_CONNECTED ? "Connected" : "Disconnected");
        EXPECT_EQ(m_pLink->Title(), std::string("Velmar \xE2\x80\x93 otherhost:10005 addr=66 ") +
                                        (c.state == LINK_STATE_CONNECTED ? "[CONNECTED]" : "[offline]"));
        EXPECT_FALSE(m_port.Armed(LINK_TIMER_LIMIT)) << "the window bounds its attempts itself";
    }
}

TEST_F(LinkTest, TheWaitLastsFiveSecondsAndTheOperatorsDisconnectClosesTheLink)
{
    Make(WindowRules(), false);
    Run("S");
    EXPECT_EQ(m_port.ArmedFor(LINK_TIMER_WAIT), LINK_WAIT_MS);
    Run("WO");
    EXPECT_EQ(m_port.m_nCloses, 0);
    Run("D");
    EXPECT_EQ(m_port.m_nCloses, 1);
    EXPECT_FALSE(m_pSession->IsConnected());
    EXPECT_EQ(m_pLink->Reason(), "");
}

// ---------------------------------------------------------------------------
// What the operator reads

struct ReasonCase {
    const char* steps;
    const char* reason;
    size_t failures;
    bool byOperator;  // of the last failure
};

TEST_F(LinkTest, EachWayTheLinkEndsHasItsWords)
{
    const ReasonCase cases[] = {
        {"", "", 0, false},
        {"A", "Connecting to otherhost:10005", 0, false},
        {"AF", "Could not connect to otherhost:10005: Connection refused; choose Connect now to try again", 1, false},
        {"AL",
         "Could not connect to otherhost:10005: no answer within 10 seconds; choose Connect now to try again", 1,
         false},
        {"ATFN", "Connecting to otherhost:10005", 1, false},
        {"ATFNF", "Could not connect to otherhost:10005: Connection refused; choose Connect now to try again", 2,
         true},
        {"AO", "", 0, false},
        {"AOH",
         "The host otherhost:10005 closed the connection at once; the host may take one terminal only; connecting "
         "again in 5 s",
         0, false},
        {"AOTTH", "The host otherhost:10005 closed the connection; connecting again in 5 s", 0, false},
        {"AOE", "The connection to otherhost:10005 was lost: Broken pipe; connecting again in 5 s", 0, false},
        {"AOD", "", 0, false},
        {"AFD", "", 1, false},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.steps);
        Make(WebRules(), false);
        Run(c.steps);
        EXPECT_EQ(m_pLink->Reason(), c.reason);
        ASSERT_EQ(m_shown.m_failures.size(), c.failures);
        if (c.failures > 0) {
            EXPECT_EQ(m_shown.m_failures.back().bAskedByOperator, c.byOperator);
        }
    }
}

TEST_F(LinkTest, AnAttemptThatRunsOutOfTimeIsClosedAndNothingOfItCounts)
{
    Make(WebRules(), false);
    Run("A");
    EXPECT_EQ(m_port.ArmedFor(LINK_TIMER_LIMIT), LINK_LIMIT_MS);
    Run("L");
    EXPECT_EQ(m_port.m_nCloses, 1);
    EXPECT_EQ(m_pLink->State(), LINK_STATE_IDLE);
    ASSERT_EQ(m_shown.m_failures.size(), 1u);
    EXPECT_TRUE(m_shown.m_failures[0].bTimedOut);
    EXPECT_EQ(m_shown.m_failures[0].strWhy, "no answer within 10 seconds");
    // An answer of the attempt given up, after it: the front end dropped it,
    // but a failure reported late changes nothing either.
    Run("F");
    EXPECT_EQ(m_shown.m_failures.size(), 1u);
    Run("AO");
    EXPECT_FALSE(m_port.Armed(LINK_TIMER_LIMIT));
    Run("L");
    EXPECT_EQ(m_pLink->State(), LINK_STATE_CONNECTED) << "a limit that ends after the link came up does nothing";
}

TEST_F(LinkTest, ConnectNowMakesAtMostOneAttemptASecond)
{
    Make(WebRules(), true);
    Run("A");
    EXPECT_EQ(m_port.m_nOpens, 1);
    Run("NNN");
    EXPECT_EQ(m_port.m_nOpens, 1) << "asked again within the second";
    EXPECT_TRUE(m_port.Armed(LINK_TIMER_SPACING));
    EXPECT_GT(m_port.ArmedFor(LINK_TIMER_SPACING), 0);
    EXPECT_LE(m_port.ArmedFor(LINK_TIMER_SPACING), 1000);
    Run("P");
    EXPECT_EQ(m_port.m_nOpens, 2) << "the put-off attempt is made when the second is up";
    Run("TN");
    EXPECT_EQ(m_port.m_nOpens, 3);
    // A Disconnect takes the put-off attempt back.
    Run("ND");
    EXPECT_FALSE(m_port.Armed(LINK_TIMER_SPACING));
    Run("P");
    EXPECT_EQ(m_port.m_nOpens, 3);
    EXPECT_EQ(m_pLink->State(), LINK_STATE_OFFLINE);
}

// ---------------------------------------------------------------------------
// "Block waiting": from the operator's transmit until the host's poll takes
// the block; never while the link is down.

TEST_F(LinkTest, ABlockWaitsFromTheTransmitToThePollThatTakesIt)
{
    Make(WindowRules(), false);
    m_pSession->Function(3);
    EXPECT_FALSE(m_pLink->BlockWaiting()) << "not connected";
    Run("AO");
    m_pLink->Receive(HostPoll(QLSA, POLL_SEND));
    m_pSession->Function(3);
    EXPECT_TRUE(m_pLink->BlockWaiting());
    const int shown = m_shown.m_nShown;
    const CReply reply = m_pLink->Receive(HostPoll(QLSA, POLL_SEND));
    EXPECT_EQ(reply.nCode, RC_SEND_BLOCK);
    EXPECT_FALSE(m_pLink->BlockWaiting());
    EXPECT_GT(m_shown.m_nShown, shown) << "the front end is told";

    m_pSession->Function(3);
    EXPECT_TRUE(m_pLink->BlockWaiting());
    Run("H");
    EXPECT_FALSE(m_pLink->BlockWaiting()) << "a dropped link takes the block's wait with it";
}

}  // namespace
