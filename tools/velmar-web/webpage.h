// One page of velmar-web: a browser tab's WebSocket. It reads the page's
// messages no faster than the rate bound allows (above it, it stops reading
// and lets the page's socket push back), hands them to its terminal
// (websession.h) and sends the terminal's changes. A page that closes or
// whose network drops leaves its terminal behind for --resume-seconds; one
// that sends what no page sends is closed with its reason, and its
// terminal with it. A template over the connection's stream, plain or TLS.
#pragma once

#include <algorithm>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "weblog.h"
#include "webproto.h"
#include "webstate.h"
#include "webtoken.h"

namespace vweb {

namespace http = beast::http;
namespace websocket = beast::websocket;

// Bounds, each stated in docs/robustness.md.
constexpr size_t MAX_MESSAGE_BYTES = 16384;  // one message of the page
// Read a piece at a time, so that a message too big is seen here and closed
// with the close handshake, which takes in what the page still sends; the
// library's own limit, which fails the connection at once, only stops a
// frame that announces more than this.
constexpr size_t READ_PIECE_BYTES = 4096;
constexpr size_t MAX_FRAME_BYTES = 1 << 20;
constexpr double MESSAGE_BURST = 200;        // messages at once
constexpr double MESSAGES_PER_SECOND = 100;  // on average
constexpr size_t MAX_REASON_BYTES = 120;     // a close frame's reason holds 123

inline std::string Cut(std::string str, size_t nMax)
{
    if (str.size() > nMax)
        str.resize(nMax);
    return str;
}

template <class Stream>
class CPage : public std::enable_shared_from_this<CPage<Stream>> {
public:
    CPage(CServer& server, Stream&& stream, unsigned long nSession, bool bResumable, int nResumed)
        : m_server(server),
          m_nSession(nSession),
          m_bResumable(bResumable),
          m_nResumed(nResumed),
          m_ws(std::move(stream)),
          m_pace(m_ws.get_executor())
    {
        ++m_server.m_nPages;
    }
    ~CPage() { --m_server.m_nPages; }

    void Start(http::request<http::empty_body>&& request, const std::shared_ptr<CWebSession<Stream>>& pSession);

    bool Resumable() const { return m_bResumable; }

    // Sends what changed, one message at a time: changes made while one is
    // on its way go out together after it, so a slow page costs no memory.
    void Flush();

    // Closes the WebSocket with a reason; the server and other sessions go on.
    void Close(websocket::close_code nCode, const std::string& strReason);

private:
    using std::enable_shared_from_this<CPage<Stream>>::shared_from_this;

    // Closes the page for a message the server does not take, counted by
    // pszWhat for the metrics.
    void Refuse(websocket::close_code nCode, const std::string& strReason, const char* pszWhat)
    {
        if (!m_bClosing && !m_bEnded)
            ++m_server.m_metrics.m_messagesRefused[pszWhat];
        Close(nCode, strReason);
    }

    // What an ended read or write of the page says, in the words of an
    // ordinary end where it is one.
    static std::string PageGoneWhy(beast::error_code ec)
    {
        if (ec == websocket::error::closed)
            return "the page closed";
        if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
            ec == asio::error::not_connected || ec == asio::error::operation_aborted || ec == beast::error::timeout)
            return "the page went away";
        if (ec == websocket::error::message_too_big)
            return "a message too big";
        return "the page's connection failed: " + ec.message();
    }

    void OnAccept(beast::error_code ec)
    {
        if (ec)
            return End("the handshake failed: " + ec.message(), true);
        m_bAccepted = true;
        const std::shared_ptr<CWebSession<Stream>> pSession = m_pSession.lock();
        if (!pSession || !pSession->Attach(shared_from_this()))
            return Close(websocket::close_code::internal_error, "the terminal has ended; reload the page");
        ReadPage();
        Flush();
    }

    void ReadPage()
    {
        m_ws.async_read_some(m_in, READ_PIECE_BYTES,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnPageRead(ec); });
    }

    void OnPageRead(beast::error_code ec)
    {
        if (m_bEnded)
            return;
        if (ec)
            return End(m_bClosing ? m_strCloseReason : PageGoneWhy(ec), m_bClosing);
        if (m_in.size() > MAX_MESSAGE_BYTES) {
            m_in.clear();
            return Refuse(websocket::close_code::too_big,
                          "a message over " + std::to_string(MAX_MESSAGE_BYTES) + " bytes", "too_big");
        }
        // A piece of a message costs as much as a message: a page that
        // sends a message in a flood of fragments is read more slowly too.
        if (!m_ws.is_message_done())
            return Paced([](CPage&) {});
        if (!m_ws.got_text()) {
            m_in.clear();
            return Refuse(websocket::close_code::unknown_data, "text messages only", "not_text");
        }
        const std::string strMessage = beast::buffers_to_string(m_in.data());
        m_in.clear();
        m_server.m_metrics.m_nPageBytesIn += strMessage.size();
        if (m_bClosing)
            return ReadPage();  // the close handshake takes in what still comes
        const std::shared_ptr<CWebSession<Stream>> pSession = m_pSession.lock();
        if (!pSession)
            return Close(websocket::close_code::internal_error, "the terminal has ended");
        CPageMessage message;
        std::string strError;
        if (!ParsePageMessage(strMessage, message, strError, pSession->Display().Rows(), pSession->Display().Columns()))
            return Refuse(websocket::close_code::bad_payload, "malformed message: " + strError, "malformed");
        Paced([message](CPage& page) {
            if (const std::shared_ptr<CWebSession<Stream>> pSession = page.m_pSession.lock())
                pSession->Handle(message);
            page.Flush();
        });
    }

    // Does what the page asked and reads on, at once while the rate allows
    // it, else when it does: the page's socket pushes back meanwhile.
    template <class Action>
    void Paced(Action action)
    {
        const Clock::duration wait = TakeToken();
        if (wait <= Clock::duration::zero()) {
            action(*this);
            return ReadPage();
        }
        m_pace.expires_after(wait);
        m_pace.async_wait([self = shared_from_this(), action](beast::error_code ec) {
            if (ec || self->m_bEnded || self->m_bClosing)
                return;
            action(*self);
            self->ReadPage();
        });
    }

    // Pings and pongs are answered inside the library's read, which cannot
    // wait: they take tokens too, and a page far over the rate with them
    // (no browser sends them itself) is closed.
    void OnControlFrame()
    {
        TakeToken();
        if (m_dTokens >= -MESSAGE_BURST || m_bClosing)
            return;
        asio::post(m_ws.get_executor(), [self = shared_from_this()] {
            self->Refuse(websocket::close_code::policy_error, "too many control frames", "control_frames");
        });
    }

    // A token of the page's bucket: the time to wait before the message
    // may go on, zero when it may at once.
    Clock::duration TakeToken()
    {
        const Clock::time_point now = Clock::now();
        const double dSeconds = std::chrono::duration<double>(now - m_lastRefill).count();
        m_lastRefill = now;
        m_dTokens = std::min(MESSAGE_BURST, m_dTokens + dSeconds * MESSAGES_PER_SECOND) - 1;
        if (m_dTokens >= 0)
            return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-m_dTokens / MESSAGES_PER_SECOND));
    }

    void SendClose()
    {
        if (m_bCloseSent)
            return;
        m_bCloseSent = true;
        m_bWriting = true;
        m_ws.async_close(websocket::close_reason(m_nCloseCode, m_strCloseReason),
                         [self = shared_from_this()](beast::error_code) {
                             self->m_bWriting = false;
                             self->End(self->m_strCloseReason, true);
                         });
    }

    // The page is done; its terminal hears why, and whether the server
    // ended it (bByServer) or the page went.
    void End(const std::string& strWhy, bool bByServer)
    {
        if (m_bEnded)
            return;
        m_bEnded = true;
        m_pace.cancel();
        if (const std::shared_ptr<CWebSession<Stream>> pSession = m_pSession.lock())
            pSession->PageEnded(this, strWhy, bByServer);
        m_pSession.reset();
        // The WebSocket is left to the library: its read, always pending
        // once the handshake is done, ends it, and a close it has begun
        // still sends its frame and drains what the page sent, so that the
        // page reads the reason rather than a reset.
        if (!m_bAccepted) {
            beast::error_code ec;
            beast::get_lowest_layer(m_ws).socket().close(ec);
        }
    }

    CServer& m_server;
    const unsigned long m_nSession;
    const bool m_bResumable;  // the page speaks the protocol that resumes
    const int m_nResumed;
    websocket::stream<Stream> m_ws;
    http::request<http::empty_body> m_request;
    std::weak_ptr<CWebSession<Stream>> m_pSession;
    CScreenWatch m_watch;  // a page of its own: its first message is the whole screen
    beast::flat_buffer m_in;
    std::string m_strOut;
    bool m_bWriting = false;
    bool m_bClosing = false;
    bool m_bCloseSent = false;
    bool m_bEnded = false;
    bool m_bAccepted = false;  // the handshake is done: a read is pending from then on
    websocket::close_code m_nCloseCode = websocket::close_code::normal;
    std::string m_strCloseReason;
    asio::steady_timer m_pace;
    Clock::time_point m_lastRefill;
    double m_dTokens = MESSAGE_BURST;
};

// Outside the class, so that the extern templates below keep them, and all
// that they set going, out of the files that only start, flush or close a page.

template <class Stream>
void CPage<Stream>::Start(http::request<http::empty_body>&& request, const std::shared_ptr<CWebSession<Stream>>& pSession)
{
    m_pSession = pSession;
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    if (m_bResumable)
        m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, PAGE_PROTOCOL);
        }));
    m_ws.read_message_max(MAX_FRAME_BYTES);
    m_ws.text(true);
    m_ws.control_callback([this](websocket::frame_type, beast::string_view) { OnControlFrame(); });
    m_lastRefill = Clock::now();
    // Kept until the handshake is done, whatever the library copies.
    m_request = std::move(request);
    m_ws.async_accept(m_request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

template <class Stream>
void CPage<Stream>::Flush()
{
    if (m_bEnded || m_bWriting || !m_bAccepted)
        return;
    if (m_bClosing)
        return SendClose();
    const std::shared_ptr<CWebSession<Stream>> pSession = m_pSession.lock();
    if (!pSession)
        return;
    CPageState state = pSession->State();
    state.nResumed = m_nResumed;
    if (!m_bResumable)
        state.strResumeKey.clear();
    m_strOut = m_watch.Changes(pSession->Display(), state, pSession->TakeNote());
    if (m_strOut.empty())
        return;
    m_server.m_metrics.m_nPageBytesOut += m_strOut.size();
    m_bWriting = true;
    m_ws.async_write(asio::buffer(m_strOut), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->m_bWriting = false;
        if (ec)
            return self->End(PageGoneWhy(ec), false);
        self->Flush();
    });
}

template <class Stream>
void CPage<Stream>::Close(websocket::close_code nCode, const std::string& strReason)
{
    if (m_bClosing || m_bEnded)
        return;
    m_bClosing = true;
    m_nCloseCode = nCode;
    m_strCloseReason = Cut(strReason, MAX_REASON_BYTES);
    Log(LOG_LEVEL_INFO, "session %lu: closing its page: %s", m_nSession, m_strCloseReason.c_str());
    if (!m_bAccepted)
        return End(m_strCloseReason, true);
    m_pace.cancel();
    Flush();
}

// The WebSocket's work, by far the slowest to compile, is made once for each
// stream, in webpage.cpp: the other files, with these, take it from there.
extern template class CPage<PlainStream>;
extern template class CPage<TlsStream>;

}  // namespace vweb
