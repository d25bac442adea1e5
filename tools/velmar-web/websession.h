// One terminal of velmar-web: its session, its host connection, its line
// log. It has a page while a tab shows it (webpage.h); without one it waits
// --resume-seconds for a page of the same tab to take it up again. Its link
// to the host is the link controller's front end on Asio: the controller
// keeps the window's link rules (attempts bounded to 10 s, a reconnect 5 s
// after the host drops the link, never after the operator's Disconnect or
// a failed attempt) and the words the page shows; the resolver, the socket
// and the timers are here, with the 250 ms tick, the keys and pastes of the
// page, and the round trips the metrics time. A template over the page's
// stream, plain or TLS.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "charset.h"
#include "desk.h"
#include "linewords.h"
#include "linkcontroller.h"
#include "session.h"
#include "sessionlisteners.h"
#include "weblog.h"
#include "webmetrics.h"
#include "webpage.h"
#include "webproto.h"
#include "webstate.h"
#include "webtoken.h"

namespace vweb {

// Bounds, each stated in docs/robustness.md.
constexpr auto TICK = std::chrono::milliseconds(TICK_MS);
constexpr int CONNECT_SPACING_MS = 1000;  // between the operator's attempts
constexpr size_t HOST_READ_BYTES = 4096;     // as the window's link reads

template <class Stream>
class CWebSession : public std::enable_shared_from_this<CWebSession<Stream>>, private CLinkPort, private CLinkListener {
public:
    CWebSession(CServer& server, const asio::any_io_executor& executor, const CTarget& target,
                const std::string& strPeer)
        : m_server(server),
          m_target(target),
          m_nId(server.m_nNextSession++),
          m_strPeer(strPeer),
          m_strResumeKey(NewResumeKey(m_nId)),
          m_link(m_session, *this, LinkRules(target, server.m_pOptions->m_nAddress)),
          m_resolver(executor),
          m_host(executor),
          m_linkTimers{asio::steady_timer(executor), asio::steady_timer(executor), asio::steady_timer(executor)},
          m_tick(executor),
          m_detached(executor)
    {
        ++m_server.m_nSessions;
        const CWebOptions& options = *m_server.m_pOptions;
        // The window's order: the store, the QLSA from the command line, set-up.
        CVT7181Core& core = m_session.Core();
        core.Init();
        core.m_nQLSA = static_cast<unsigned char>(options.m_nQLSA);
        core.VDU_Setup(CString(""));
        m_link.AddListener(*this);
    }

    ~CWebSession() override { --m_server.m_nSessions; }

    unsigned long Id() const { return m_nId; }
    const CTarget& Target() const { return m_target; }
    bool Ended() const { return m_bEnded; }
    const CVDUCore& Display() const { return m_session.Core(); }
    // The page's watch takes the screen's damage from here.
    CVDUCore& Display() { return m_session.Core(); }

    // The key opens this terminal, compared in a time that does not tell where it differs.
    bool Opens(const std::string& strKey) const
    {
        return !m_bEnded && !m_strResumeKey.empty() && SameToken(strKey, m_strResumeKey);
    }

    void Start()
    {
        Log(LOG_LEVEL_INFO, "session %lu from %s opened (%d of %d)", m_nId, m_strPeer.c_str(),
                     m_server.m_nSessions, m_server.m_pOptions->m_nMaxSessions);
        SessionTable<Stream>(m_server)[m_nId] = shared_from_this();
        OpenLineLog();
        m_lastMessage = Clock::now();
        StartTick();
        m_link.Start(true);
    }

    // A page shows this terminal from now on; the page that showed it
    // before, if any, is told that another took it over. False when the
    // terminal has ended meanwhile.
    bool Attach(const std::shared_ptr<CPage<Stream>>& pPage)
    {
        if (m_bEnded)
            return false;
        m_detached.cancel();
        const bool bWasDetached = m_bDetached;
        SetDetached(false);
        const std::shared_ptr<CPage<Stream>> pOld = m_pPage.lock();
        m_pPage = pPage;
        m_bHadPage = true;
        if (pOld && pOld != pPage) {
            Log(LOG_LEVEL_INFO, "session %lu: another page took it over", m_nId);
            pOld->Close(TAKEN_OVER, "another page took this terminal over");
        } else if (bWasDetached)
            Log(LOG_LEVEL_INFO, "session %lu: its page came back", m_nId);
        m_lastMessage = Clock::now();
        return true;
    }

    // The page has ended: a page that went away leaves the terminal waiting
    // for it, if it can come back; one the server closed ends it.
    void PageEnded(const CPage<Stream>* pPage, const std::string& strWhy, bool bByServer)
    {
        const std::shared_ptr<CPage<Stream>> pCurrent = m_pPage.lock();
        // A page taken over, one that came to resume and failed its
        // handshake, or a terminal already ended; the first page of a new
        // terminal that failed its handshake ends it.
        if (m_bEnded || (pCurrent.get() != pPage && m_bHadPage))
            return;
        m_pPage.reset();
        const int nResume = m_server.m_pOptions->m_nResumeSeconds;
        if (bByServer || !pPage->Resumable() || nResume <= 0 || m_server.m_bStopping)
            return End(strWhy);
        SetDetached(true);
        Log(LOG_LEVEL_INFO, "session %lu: %s; it waits %d s for the page to come back", m_nId,
                     strWhy.c_str(), nResume);
        m_detached.expires_after(std::chrono::seconds(nResume));
        m_detached.async_wait([self = shared_from_this(), nResume](beast::error_code ec) {
            if (!ec && self->m_bDetached)
                self->End("no page came back within " + std::to_string(nResume) + " seconds");
        });
    }

    // velmar-web is stopping: the page is told, the host connection closed.
    void Stop()
    {
        if (const std::shared_ptr<CPage<Stream>> pPage = m_pPage.lock())
            pPage->Close(websocket::close_code::going_away, "velmar-web stopped");
        End("velmar-web stopped");
    }

    void Handle(const CPageMessage& message)
    {
        if (m_bEnded)
            return;
        m_lastMessage = Clock::now();
        switch (message.eType) {
        case PAGE_KEY:
            m_session.Key(message.nKeyCode, false, message.bCtrl);
            if (message.nKeyCode == KB_TRANSMIT)
                AfterTransmit();
            return;
        case PAGE_TEXT: Type(message.strText); return;
        case PAGE_PASTE: Paste(message.strText, static_cast<size_t>(message.nOmitted)); return;
        case PAGE_FUNCTION:
            m_session.Function(message.nNumber);
            AfterTransmit();
            return;
        case PAGE_CURSOR:
            m_session.PlaceCursor(static_cast<unsigned char>(message.nRow), static_cast<unsigned char>(message.nColumn));
            return;
        case PAGE_CONNECT: m_link.ConnectNow(); return;
        case PAGE_DISCONNECT: m_link.Disconnect(); return;
        }
    }

    CPageState State() const
    {
        CPageState state;
        state.strLink = m_link.LinkText();
        state.strReason = m_link.Reason();
        state.nStatus = m_session.KeyboardStatus();
        state.bBlockWaiting = m_link.BlockWaiting();
        state.strTitle = m_link.Title();
        state.strResumeKey = m_strResumeKey;
        return state;
    }

    // A note for the page, once: the next message takes it.
    std::string TakeNote()
    {
        std::string strNote;
        strNote.swap(m_strNote);
        return strNote;
    }

private:
    using std::enable_shared_from_this<CWebSession<Stream>>::shared_from_this;

    static constexpr auto TAKEN_OVER = static_cast<websocket::close_code>(4000);

    void Flush()
    {
        if (const std::shared_ptr<CPage<Stream>> pPage = m_pPage.lock())
            pPage->Flush();
    }

    // The log ends when the session does, with its reason and the trailer,
    // not when the last handler lets go of the session.
    void CloseLineLog(const std::string& strWhy)
    {
        if (!m_pLineLog || !m_session.Core().m_log.IsOpen())
            return;
        m_session.NoteLink("session closed: " + strWhy);
        CLogger& log = m_session.Core().m_log;
        if (!log.Close())
            Log(LOG_LEVEL_WARNING, "session %lu: the line log's end could not be written: %s", m_nId,
                         log.LastError().c_str());
    }

    // The window's line log of this session, when the server keeps them: a
    // session whose file cannot be written goes on without one.
    void OpenLineLog()
    {
        if (m_server.m_strLineLogPrefix.empty())
            return;
        const std::string strPath = m_server.m_strLineLogPrefix + std::to_string(m_nId) + ".log";
        CVT7181Core& core = m_session.Core();
        core.OpenLog(strPath, LINE_LOG_LEVEL);
        if (!core.m_log.IsOpen()) {
            Log(LOG_LEVEL_WARNING, "session %lu: could not write the line log %s: %s", m_nId,
                         strPath.c_str(), core.m_log.LastError().c_str());
            return;
        }
        core.m_log.SetMaxBytes(m_server.m_nLineLogMaxBytes);
        const unsigned long nId = m_nId;
        core.m_log.SetStopHandler([nId, strPath](const std::string& strReason) {
            Log(LOG_LEVEL_WARNING, "session %lu: the line log %s stopped: %s", nId, strPath.c_str(),
                         strReason.c_str());
        });
        m_pLineLog = std::make_unique<CLineLogListener>(core);
        m_session.AddListener(*m_pLineLog);
        m_session.NoteLink("not connected");
        Log(LOG_LEVEL_INFO, "session %lu: line log %s", m_nId, strPath.c_str());
    }

    // Characters as the window's keyboard types them: the printable ones.
    void Type(const std::string& strText)
    {
        for (size_t i = 0; i < strText.size();) {
            char32_t nCode = 0;
            const size_t nLen = ::DecodeUtf8(strText, i, nCode);
            i += nLen ? nLen : 1;
            if (IsKeyboardChar(static_cast<int>(nCode)))
                m_session.TypeChar(static_cast<int>(nCode));
        }
    }

    // As the window pastes: one screen at most, line breaks as Return; the
    // note says what was typed and what left out, the page's own cut included.
    void Paste(const std::string& strText, size_t nCutByPage)
    {
        const CPasteKeys keys = PasteKeys(strText, static_cast<size_t>(m_session.Core().CellCount()));
        for (const char key : keys.strKeys) {
            if (key == PASTE_RETURN)
                m_session.Key(KB_RETURN, false, false);
            else
                m_session.TypeChar(static_cast<unsigned char>(key));
        }
        const size_t nTyped = keys.strKeys.size();
        const size_t nLeftOut = keys.nLeftOut + nCutByPage;
        m_strNote = "Pasted " + std::to_string(nTyped) + (nTyped == 1 ? " character" : " characters");
        if (nLeftOut > 0)
            m_strNote += "; " + std::to_string(nLeftOut) + " left out";
    }

    static CLinkRules LinkRules(const CTarget& target, int nAddress)
    {
        CLinkRules rules;
        rules.strHost = target.m_strHost;
        rules.nPort = target.m_nPort;
        rules.nAddress = static_cast<unsigned char>(nAddress);
        rules.nLimitMs = LINK_LIMIT_MS;
        rules.nSpacingMs = CONNECT_SPACING_MS;
        return rules;
    }

    // A block made by the operator's transmit waits for the host's poll; the
    // round trip is timed from here to the host's next message after it.
    void AfterTransmit()
    {
        if (m_link.BlockWaiting()) {
            m_transmitAt = Clock::now();
            m_bBlockSent = false;
        }
    }

    void SetDetached(bool bDetached)
    {
        if (bDetached != m_bDetached)
            m_server.m_nDetached += bDetached ? 1 : -1;
        m_bDetached = bDetached;
    }

    // The host's reply to what it just sent: a poll that took the block
    // starts the wait for the answer, the message it then sends ends it.
    void TimeRoundTrip(const CReply& reply, bool bBlockWaited)
    {
        if (reply.nCode == RC_SEND_BLOCK && bBlockWaited)
            m_bBlockSent = true;
        else if (reply.nCode == RC_ACK && m_bBlockSent) {
            m_bBlockSent = false;
            m_server.m_metrics.m_roundTrips.Observe(std::chrono::duration<double>(Clock::now() - m_transmitAt).count());
        }
    }

    // Everything of the terminal stops; handlers still on their way find it ended.
    void End(const std::string& strWhy)
    {
        if (m_bEnded)
            return;
        m_bEnded = true;
        SetDetached(false);
        Log(LOG_LEVEL_INFO, "session %lu closed: %s", m_nId, strWhy.c_str());
        SessionTable<Stream>(m_server).erase(m_nId);
        m_tick.cancel();
        for (asio::steady_timer& timer : m_linkTimers)
            timer.cancel();
        m_detached.cancel();
        m_resolver.cancel();
        beast::error_code ec;
        m_host.close(ec);
        CloseLineLog(strWhy);
    }

    // --- The tick

    void StartTick()
    {
        m_tick.expires_after(TICK);
        m_tick.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnTick(ec); });
    }

    void OnTick(beast::error_code ec)
    {
        if (ec || m_bEnded)
            return;
        m_link.Tick();
        const auto idle = std::chrono::seconds(m_server.m_pOptions->m_nIdleSeconds);
        const std::shared_ptr<CPage<Stream>> pPage = m_pPage.lock();
        if (pPage && Clock::now() - m_lastMessage > idle)
            pPage->Close(websocket::close_code::policy_error,
                         "idle for " + std::to_string(m_server.m_pOptions->m_nIdleSeconds) + " seconds");
        Flush();
        StartTick();
    }

    // --- The host

    // What the link controller asks of this terminal, and what it shows.

    void OpenLink() override
    {
        const unsigned nLink = ++m_nLink;
        m_resolver.async_resolve(m_target.m_strHost, std::to_string(m_target.m_nPort),
                                 [self = shared_from_this(), nLink](beast::error_code ec, tcp::resolver::results_type results) {
                                     self->OnResolved(ec, results, nLink);
                                 });
    }

    // What is still on its way belongs to the link or attempt given up.
    void CloseLink() override
    {
        ++m_nLink;
        m_resolver.cancel();
        beast::error_code ec;
        m_host.close(ec);
    }

    void ArmTimer(ELinkTimer eTimer, int nMs) override
    {
        asio::steady_timer& timer = m_linkTimers[eTimer];
        const unsigned nArmed = ++m_linkTimerArms[eTimer];
        timer.expires_after(std::chrono::milliseconds(nMs));
        // A cancel comes too late for a handler already on its way: the count tells it.
        timer.async_wait([self = shared_from_this(), eTimer, nArmed](beast::error_code ec) {
            if (!ec && !self->m_bEnded && nArmed == self->m_linkTimerArms[eTimer])
                self->m_link.TimerExpired(eTimer);
        });
    }

    void CancelTimer(ELinkTimer eTimer) override
    {
        ++m_linkTimerArms[eTimer];
        m_linkTimers[eTimer].cancel();
    }

    int64_t NowMs() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    void OnLinkShown() override { Flush(); }

    void OnConnectFailed(const CLinkFailure& failure) override
    {
        // The link's own failures are counted where they are read.
        if (failure.bTimedOut)
            CountFailure("timeout");
    }

    void CountFailure(const char* pszReason)
    {
        ++m_server.m_metrics.m_hostConnectFailures[pszReason];
        m_server.m_eLastAttempt = ATTEMPT_FAILED;
    }

    void ConnectFailed(const std::string& strWhy, const char* pszReason)
    {
        CountFailure(pszReason);
        CloseLink();
        m_link.LinkFailed(strWhy);
    }

    void OnResolved(beast::error_code ec, const tcp::resolver::results_type& results, unsigned nLink)
    {
        if (m_bEnded || nLink != m_nLink)
            return;
        if (ec)
            return ConnectFailed(ec.message(), "name");
        asio::async_connect(m_host, results, [self = shared_from_this(), nLink](beast::error_code ec2, const tcp::endpoint&) {
            self->OnHostConnected(ec2, nLink);
        });
    }

    void OnHostConnected(beast::error_code ec, unsigned nLink)
    {
        if (m_bEnded || nLink != m_nLink)
            return;
        if (ec)
            return ConnectFailed(ec.message(), ConnectFailureReason(ec.value(), ec == asio::error::timed_out, false));
        ++m_server.m_metrics.m_nHostConnects;
        CloseOnExec(m_host.native_handle());
        m_host.set_option(tcp::no_delay(true), ec);
        m_server.m_eLastAttempt = ATTEMPT_REACHED;
        m_link.LinkOpened();
        ReadHost(nLink);
    }

    void ReadHost(unsigned nLink)
    {
        m_host.async_read_some(asio::buffer(m_hostRead), [self = shared_from_this(), nLink](beast::error_code ec, size_t n) {
            self->OnHostRead(ec, n, nLink);
        });
    }

    void OnHostRead(beast::error_code ec, size_t nRead, unsigned nLink)
    {
        if (m_bEnded || nLink != m_nLink)
            return;
        if (ec)
            return HostLost(ec);
        m_server.m_metrics.m_nHostBytesIn += nRead;
        const bool bBlockWaited = m_link.BlockWaiting();
        const CReply reply = m_link.Receive(std::string(m_hostRead.data(), nRead));
        TimeRoundTrip(reply, bBlockWaited);
        Flush();
        if (reply.strBytes.empty())
            return ReadHost(nLink);
        // The next read waits for the reply to be written: the host waits
        // for it too, and a host that does not read meets a full TCP window.
        m_strReply = reply.strBytes;
        m_server.m_metrics.m_nHostBytesOut += m_strReply.size();
        asio::async_write(m_host, asio::buffer(m_strReply), [self = shared_from_this(), nLink](beast::error_code ec2, size_t) {
            if (self->m_bEnded || nLink != self->m_nLink)
                return;
            if (ec2)
                return self->HostLost(ec2);
            self->ReadHost(nLink);
        });
    }

    void HostLost(beast::error_code ecWhy)
    {
        CloseLink();
        m_bBlockSent = false;
        m_link.LinkLost(ecWhy == asio::error::eof || ecWhy == asio::error::connection_reset, ecWhy.message());
    }

    CServer& m_server;
    const CTarget m_target;
    const unsigned long m_nId;
    const std::string m_strPeer;
    const std::string m_strResumeKey;
    std::weak_ptr<CPage<Stream>> m_pPage;  // none while detached
    bool m_bHadPage = false;
    bool m_bDetached = false;
    bool m_bEnded = false;
    Clock::time_point m_lastMessage;

    CTerminalSession m_session;
    std::unique_ptr<CLineLogListener> m_pLineLog;  // after the session: it goes first
    std::string m_strNote;
    // When to connect and what the page shows of the link.
    CLinkController m_link;
    bool m_bBlockSent = false;  // the host's poll took it; its answer is awaited
    Clock::time_point m_transmitAt;

    tcp::resolver m_resolver;
    tcp::socket m_host;
    // The link controller's timers, by ELinkTimer, and how often each was
    // armed or cancelled.
    std::array<asio::steady_timer, 3> m_linkTimers;
    std::array<unsigned, 3> m_linkTimerArms{};
    asio::steady_timer m_tick;
    asio::steady_timer m_detached;
    std::array<char, HOST_READ_BYTES> m_hostRead{};
    std::string m_strReply;
    unsigned m_nLink = 0;  // counts attempts and links: a handler of an older one is stale
};

// velmar-web is stopping: each terminal of one stream tells its page and ends.
template <class Stream>
void StopSessions(CSessionTable<Stream>& table)
{
    std::vector<std::shared_ptr<CWebSession<Stream>>> vSessions;
    for (const auto& entry : table)
        if (const std::shared_ptr<CWebSession<Stream>> pSession = entry.second.lock())
            vSessions.push_back(pSession);
    for (const std::shared_ptr<CWebSession<Stream>>& pSession : vSessions)
        pSession->Stop();
}

}  // namespace vweb
