// velmar-web's server on Boost.Beast: the page's files over HTTP, and on
// /ws one WebSocket per browser tab. Each WebSocket has a terminal session
// and its own connection to the one host the command line names, and runs
// the window's link rules: attempts bounded to 10 s, a reconnect 5 s after
// the host drops the link (never after the operator's Disconnect or a failed
// attempt), the 250 ms tick. Everything runs on one io_context in one
// thread, so no state here is shared between threads. All of Beast lives in
// this one file: it is slow to compile. With --tls-cert and --tls-key the
// same listener speaks TLS only: the connections and sessions are the same
// templates over a TLS stream instead of the plain one.
#include "webserver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "desk.h"
#include "charset.h"
#include "linewords.h"
#include "linkcontroller.h"
#include "logutils.h"
#include "session.h"
#include "sessionlisteners.h"
#include "webcodes.h"
#include "webfiles.h"
#include "weblog.h"
#include "webmetrics.h"
#include "websession.h"
#include "webpage.h"
#include "webproto.h"
#include "webstate.h"
#include "webtoken.h"

namespace vweb {

constexpr auto HTTP_TIMEOUT = std::chrono::seconds(30);   // a response's write
// A request's header, and a TLS handshake before the first: a connection
// that sends nothing holds its place for no longer.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(5);
constexpr unsigned HTTP_HEADER_BYTES = 8192;
constexpr size_t CREDENTIAL_ID_BYTES = 16;

const char* const WS_TARGET = "/ws";
const char* const HEALTH_TARGET = "/healthz";
const char* const METRICS_TARGET = "/metrics";

template <class Stream>
std::string Peer(Stream& stream)
{
    beast::error_code ec;
    const tcp::endpoint ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    return ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// ---------------------------------------------------------------------------
// One HTTP connection: the page's files, or the upgrade to a session.

template <class Stream>
class CHttpConnection : public CPendingConnection, public std::enable_shared_from_this<CHttpConnection<Stream>> {
public:
    CHttpConnection(CServer& server, Stream&& stream, std::string strPeerAddress)
        : m_server(server), m_stream(std::move(stream)), m_strPeerAddress(std::move(strPeerAddress))
    {
        ++m_server.m_nHttp;
    }
    ~CHttpConnection() override
    {
        Uncount();
        NotPending();
    }

    // Closed to make room for a newer connection: it stops counting at once.
    void Evict() override
    {
        NotPending();
        Uncount();
        Drop();
    }

    const std::string& PeerAddress() const override { return m_strPeerAddress; }

    // Over TLS the handshake comes first, in the same time as a request's
    // header: a client that speaks plain HTTP here fails it and is closed.
    void Start()
    {
        Pending();
        if constexpr (IS_TLS<Stream>) {
            beast::get_lowest_layer(m_stream).expires_after(REQUEST_TIMEOUT);
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                         if (ec)
                                             return self->Drop();
                                         self->Read();
                                     });
        } else
            Read();
    }

private:
    using std::enable_shared_from_this<CHttpConnection<Stream>>::shared_from_this;

    const char* Scheme() const { return IS_TLS<Stream> ? "https://" : "http://"; }

    void Pending()
    {
        if (m_bPending)
            return;
        m_server.m_pending.push_back(this->weak_from_this());
        m_itPending = std::prev(m_server.m_pending.end());
        m_bPending = true;
    }

    void NotPending()
    {
        if (!m_bPending)
            return;
        m_server.m_pending.erase(m_itPending);
        m_bPending = false;
    }

    void Uncount()
    {
        if (!m_bCounted)
            return;
        --m_server.m_nHttp;
        m_bCounted = false;
    }

    void Read()
    {
        Pending();
        m_parser.emplace();
        m_parser->header_limit(HTTP_HEADER_BYTES);
        beast::get_lowest_layer(m_stream).expires_after(REQUEST_TIMEOUT);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        NotPending();
        if (ec)
            return Shut();
        http::request<http::empty_body>& request = m_parser->get();
        // One Host only: with two, this server and a proxy before it could
        // each read another.
        if (request.count(http::field::host) != 1)
            return Respond(http::status::bad_request, "One Host header, please.\n", request);
        const std::string strHost = LowerCase(std::string(request[http::field::host]));
        if (!m_server.m_hosts.count(strHost))
            return Respond(http::status::misdirected_request, "This server is not reached under that name.\n", request);
        // A load balancer asks here, without the token: the server is up,
        // and whether the host answered its last connection attempt.
        if (request.target() == HEALTH_TARGET &&
            (request.method() == http::verb::get || request.method() == http::verb::head))
            return Respond(http::status::ok, HealthText(), request, "application/json");
        if (!m_server.m_strToken.empty() && !Admitted(request, strHost))
            return;
        if (request.target() == METRICS_TARGET &&
            (request.method() == http::verb::get || request.method() == http::verb::head))
            return Respond(http::status::ok, MetricsText(m_server.m_metrics, Gauges()), request,
                           "text/plain; version=0.0.4; charset=utf-8");
        if (websocket::is_upgrade(request))
            return Upgrade(request, strHost);
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Respond(http::status::method_not_allowed, "Only GET and HEAD.\n", request);
        // The page asks here, after its WebSocket failed, why it did.
        if (TargetOf(std::string(request.target())))
            return m_server.m_nSessions >= m_server.m_pOptions->m_nMaxSessions
                       ? Respond(http::status::service_unavailable, FullText() + "\n", request)
                       : Respond(http::status::upgrade_required, "This is the terminal's WebSocket.\n", request);
        std::string strBody, strType;
        switch (StaticFile(m_server.m_strWww, std::string(request.target()), strBody, strType)) {
        case FILE_OK: return Respond(http::status::ok, strBody, request, strType);
        case FILE_REFUSED: return Respond(http::status::forbidden, "Forbidden.\n", request);
        case FILE_MISSING: return Respond(http::status::not_found, "Not found.\n", request);
        }
    }

    void Upgrade(http::request<http::empty_body>& request, const std::string& strHost)
    {
        const CTarget* pTarget = TargetOf(std::string(request.target()));
        if (!pTarget)
            return Respond(http::status::not_found, "Not found.\n", request);
        // Only the server's own page may open a session: a page of another
        // site would otherwise drive the host through the operator's browser.
        // Under a --server-name the page may have come through a proxy that
        // serves it over TLS.
        const std::string strOrigin = LowerCase(std::string(request[http::field::origin]));
        const bool bProxied = m_server.m_proxyNames.count(strHost) && strOrigin == "https://" + strHost;
        if (strOrigin != Scheme() + strHost && !bProxied)
            return Respond(http::status::forbidden, "The page's origin is not this server.\n", request);
        bool bResumable = false;
        std::string strKey;
        OfferedProtocols(std::string(request[http::field::sec_websocket_protocol]), bResumable, strKey);
        // A page that comes back takes up its terminal, full server or not.
        std::shared_ptr<CWebSession<Stream>> pSession = strKey.empty() ? nullptr : Resumed(strKey, *pTarget);
        int nResumed = strKey.empty() ? CPageState::RESUME_NOT_ASKED : pSession != nullptr;
        if (!pSession && m_server.m_nSessions >= m_server.m_pOptions->m_nMaxSessions) {
            Log(LOG_LEVEL_WARNING, "refused a session from %s: %s", Peer(m_stream).c_str(),
                         FullText().c_str());
            return Respond(http::status::service_unavailable, FullText() + "\n", request);
        }
        const std::string strPeer = Peer(m_stream);
        beast::get_lowest_layer(m_stream).expires_never();
        const bool bNew = !pSession;
        if (bNew)
            pSession = std::make_shared<CWebSession<Stream>>(m_server, m_stream.get_executor(), *pTarget, strPeer);
        else
            Log(LOG_LEVEL_INFO, "session %lu: a page from %s takes it up again", pSession->Id(),
                         strPeer.c_str());
        auto pPage = std::make_shared<CPage<Stream>>(m_server, std::move(m_stream), pSession->Id(), bResumable,
                                                     nResumed);
        if (bNew)
            pSession->Start();
        pPage->Start(m_parser->release(), pSession);
    }

    std::string HealthText() const
    {
        static const char* const kHost[] = {"\"unknown\"", "\"reachable\"", "\"unreachable\""};
        return "{\"status\":\"up\",\"sessions\":" + std::to_string(m_server.m_nSessions) +
               ",\"host\":" + kHost[m_server.m_eLastAttempt] + "}\n";
    }

    CWebGauges Gauges() const
    {
        CWebGauges gauges;
        gauges.m_nSessions = m_server.m_nSessions;
        gauges.m_nDetached = m_server.m_nDetached;
        gauges.m_nPages = m_server.m_nPages;
        gauges.m_nMaxSessions = m_server.m_pOptions->m_nMaxSessions;
        return gauges;
    }

    std::string FullText() const
    {
        const int nMax = m_server.m_pOptions->m_nMaxSessions;
        return "velmar-web serves " + std::to_string(nMax) + (nMax == 1 ? " terminal" : " terminals") +
               " at once; try again later";
    }

    // The terminal a resume key opens, when it is still there and on the
    // same target; null for any other key.
    std::shared_ptr<CWebSession<Stream>> Resumed(const std::string& strKey, const CTarget& target) const
    {
        unsigned long nSession = 0;
        if (!ResumeKeySession(strKey, nSession))
            return nullptr;
        CSessionTable<Stream>& table = SessionTable<Stream>(m_server);
        const auto it = table.find(nSession);
        const std::shared_ptr<CWebSession<Stream>> pSession = it == table.end() ? nullptr : it->second.lock();
        if (!pSession || !pSession->Opens(strKey) || pSession->Target().m_strName != target.m_strName)
            return nullptr;
        return pSession;
    }

    // The host a session on this target connects to: /ws for the first (the
    // only one without --targets), /ws?target=NAME for one of --targets;
    // null for anything else.
    const CTarget* TargetOf(const std::string& strTarget) const
    {
        if (strTarget == WS_TARGET)
            return &m_server.m_vTargets.front();
        const std::string strNamed = std::string(WS_TARGET) + "?target=";
        if (!m_server.m_bNamedTargets || strTarget.compare(0, strNamed.size(), strNamed) != 0)
            return nullptr;
        const std::string strName = strTarget.substr(strNamed.size());
        for (const CTarget& target : m_server.m_vTargets)
            if (target.m_strName == strName)
                return &target;
        return nullptr;
    }

    // The request brings the token in a header (a program), or a cookie of
    // a login; or it is a login address, ?token= with a login code for this
    // server not used before (or the token itself, once a run), which sets
    // the cookies and sends the browser on without it. Else it is answered
    // here, with 401.
    bool Admitted(const http::request<http::empty_body>& request, const std::string& strHost)
    {
        const std::string& strToken = m_server.m_strToken;
        const std::string strCookies(request[http::field::cookie]);
        const long long nNow = std::time(nullptr);
        if (TokenInAuthorization(std::string(request[http::field::authorization]), strToken) ||
            TokenInCookies(strCookies, strToken) || CredentialInCookies(strCookies, strToken, SESSION_COOKIE, nNow))
            return true;
        const bool bUpgrade = websocket::is_upgrade(request);
        if (!bUpgrade && CredentialInCookies(strCookies, strToken, PAGE_COOKIE, nNow))
            return true;
        std::string strValue, strPath;
        if (request.method() == http::verb::get && !bUpgrade &&
            QueryToken(std::string(request.target()), strValue, strPath)) {
            if (FirstUse(strValue, strHost)) {
                LogIn(request, strHost);
                return false;
            }
            ++m_server.m_metrics.m_nLoginsRefused;
        }
        Respond(http::status::unauthorized, "A token is needed: open a login address you were given (each works once).\n",
                request);
        return false;
    }

    // The answer to a good login address: the two cookies, and the way on.
    void LogIn(const http::request<http::empty_body>& request, const std::string& strHost)
    {
        const long long nExpiry = std::time(nullptr) + CREDENTIAL_SECONDS;
        const std::string strId = RandomHex(CREDENTIAL_ID_BYTES);
        const std::string strSession = NewCredential(m_server.m_strToken, SESSION_COOKIE, nExpiry, strId);
        const std::string strPage = NewCredential(m_server.m_strToken, PAGE_COOKIE, nExpiry, strId);
        if (strSession.empty() || strPage.empty())
            return Respond(http::status::internal_server_error, "No random bytes for a login: try again.\n", request);
        ++m_server.m_metrics.m_nLogins;
        Prepare(http::status::see_other, "The page is at /.\n", request);
        // A path of this server only: "//elsewhere" would send the browser
        // to another site.
        m_response.set(http::field::location, LoginRedirect(std::string(request.target())));
        const bool bSecure = ReachedOverHttps(request, strHost);
        const std::string strPrefix = bSecure ? SECURE_COOKIE_PREFIX : "";
        const std::string strAttributes = "; Max-Age=" + std::to_string(CREDENTIAL_SECONDS) + "; Path=/; HttpOnly; SameSite=";
        const std::string strSecure = bSecure ? "; Secure" : "";
        m_response.set(http::field::set_cookie,
                       strPrefix + SESSION_COOKIE + "=" + strSession + strAttributes + "Strict" + strSecure);
        m_response.insert(http::field::set_cookie,
                          strPrefix + PAGE_COOKIE + "=" + strPage + strAttributes + "Lax" + strSecure);
        m_response.keep_alive(false);
        Send();
    }

    // The browser reached this server over HTTPS: its own TLS, or a proxy
    // under a --server-name that says it spoke TLS to the browser. The
    // header can only make the cookies stricter, so it is taken as it is.
    bool ReachedOverHttps(const http::request<http::empty_body>& request, const std::string& strHost) const
    {
        if constexpr (IS_TLS<Stream>)
            return true;
        return m_server.m_proxyNames.count(strHost) && LowerCase(std::string(request["X-Forwarded-Proto"])) == "https";
    }

    // A login address's value is good for this server, and this is its
    // first use among the servers that share the store of used codes.
    bool FirstUse(const std::string& strValue, const std::string& strHost)
    {
        if (SameToken(strValue, m_server.m_strToken)) {
            const bool bFirst = !m_server.m_bTokenAddressUsed;
            m_server.m_bTokenAddressUsed = true;
            return bFirst;
        }
        const long long nNow = std::time(nullptr);
        long long nExpiry = 0;
        std::string strNonce;
        if (!CheckLoginCode(strValue, m_server.m_strToken, strHost, nNow, nExpiry, strNonce))
            return false;
        std::string strError;
        const ECodeUse eUse = m_server.m_usedCodes.Use(strNonce, nExpiry, nNow, strError);
        if (eUse == CODE_STORE_FAILED)
            Log(LOG_LEVEL_ERROR, "a login address refused: %s", strError.c_str());
        else if (eUse == CODE_STORE_FULL)
            Log(LOG_LEVEL_WARNING, "a login address refused: %zu codes are in use, unexpired", MAX_USED_LOGIN_CODES);
        return eUse == CODE_FIRST_USE;
    }

    void Respond(http::status eStatus, const std::string& strBody, const http::request<http::empty_body>& request,
                 const std::string& strType = "text/plain; charset=utf-8")
    {
        Prepare(eStatus, strBody, request, strType);
        Send();
    }

    void Prepare(http::status eStatus, const std::string& strBody, const http::request<http::empty_body>& request,
                 const std::string& strType = "text/plain; charset=utf-8")
    {
        m_response = {};
        m_response.result(eStatus);
        m_response.version(request.version());
        m_response.set(http::field::server, "velmar-web");
        m_response.set(http::field::content_type, strType);
        m_response.set(http::field::cache_control, "no-cache");
        m_response.set("X-Content-Type-Options", "nosniff");
        m_response.set("X-Frame-Options", "DENY");
        m_response.set("Referrer-Policy", "no-referrer");
        m_response.set("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
        m_response.keep_alive(request.keep_alive() && eStatus == http::status::ok);
        m_response.body() = request.method() == http::verb::head ? std::string() : strBody;
        m_response.prepare_payload();
        if (request.method() == http::verb::head)
            m_response.content_length(strBody.size());
    }

    void Send()
    {
        beast::get_lowest_layer(m_stream).expires_after(HTTP_TIMEOUT);
        http::async_write(m_stream, m_response, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec || !self->m_response.keep_alive())
                return self->Shut();
            self->Read();
        });
    }

    // The end of a connection the client may still read: over TLS its
    // close_notify first, so that the client tells an end from a cut.
    void Shut()
    {
        if constexpr (IS_TLS<Stream>) {
            beast::get_lowest_layer(m_stream).expires_after(HTTP_TIMEOUT);
            m_stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->Drop(); });
        } else {
            beast::error_code ec;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            Drop();
        }
    }

    void Drop() { beast::get_lowest_layer(m_stream).close(); }

    CServer& m_server;
    Stream m_stream;
    const std::string m_strPeerAddress;
    bool m_bCounted = true;
    bool m_bPending = false;
    std::list<std::weak_ptr<CPendingConnection>>::iterator m_itPending;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    http::response<http::string_body> m_response;
};

namespace {

// Bounds, each stated in docs/robustness.md.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// What one connection may send a second: a page's largest message sixteen
// times over, far beyond what keys, clicks and pastes need.
constexpr size_t READ_BYTES_PER_SECOND = 256 * 1024;
constexpr int MAX_HTTP_CONNECTIONS = 256;    // besides the sessions
// Of those without a whole request yet, one address holds at most this
// many: beyond them its own oldest makes room.
constexpr size_t MAX_PENDING_PER_PEER = 32;
constexpr size_t MAX_TLS_KEY_BYTES = 65536;  // a PEM private key
// How long a stopping server gives its pages to read why, and its host
// connections to close.
constexpr auto STOP_LIMIT = std::chrono::seconds(2);
constexpr auto STOP_CHECK = std::chrono::milliseconds(20);

// ---------------------------------------------------------------------------
// The listening socket.

class CListener {
public:
    CListener(asio::io_context& io, CServer& server) : m_server(server), m_acceptor(io), m_retry(io) {}

    bool Listen(const tcp::endpoint& endpoint, std::string& strError)
    {
        beast::error_code ec;
        m_acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            CloseOnExec(m_acceptor.native_handle());
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec && endpoint.address().is_v6())
            m_acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec)
            m_acceptor.bind(endpoint, ec);
        if (!ec)
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            strError = ec.message();
        return !ec;
    }

    int Port() const { return m_acceptor.local_endpoint().port(); }

    void Accept()
    {
        m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!m_acceptor.is_open())
                return;
            if (ec) {
                // Out of descriptors, for one: wait a little rather than spin.
                m_retry.expires_after(ACCEPT_RETRY);
                m_retry.async_wait([this](beast::error_code) { Accept(); });
                return;
            }
            CloseOnExec(socket.native_handle());
            // A screen change goes to the page at once, not after the page
            // has acknowledged the one before (up to its delayed ACK, 40 ms).
            socket.set_option(tcp::no_delay(true), ec);
            const tcp::endpoint peer = socket.remote_endpoint(ec);
            const std::string strPeer = ec ? std::string("?") : peer.address().to_string();
            PlainStream stream(std::move(socket));
            stream.rate_policy().read_limit(READ_BYTES_PER_SECOND);
            MakeRoom(strPeer);
            if (m_server.m_nHttp < MAX_HTTP_CONNECTIONS && m_server.m_pTls)
                std::make_shared<CHttpConnection<TlsStream>>(m_server, TlsStream(std::move(stream), *m_server.m_pTls),
                                                             strPeer)
                    ->Start();
            else if (m_server.m_nHttp < MAX_HTTP_CONNECTIONS)
                std::make_shared<CHttpConnection<PlainStream>>(m_server, std::move(stream), strPeer)->Start();
            Accept();
        });
    }

    void Stop()
    {
        beast::error_code ec;
        m_acceptor.close(ec);
        m_retry.cancel();
    }

private:
    // Connections that send nothing hold no place a newer one needs. A peer
    // with MAX_PENDING_PER_PEER of them waiting for a whole request loses
    // its oldest to its new one; when there is no room at all, the peer
    // with the most loses its oldest. So one address that opens sockets
    // and sends nothing, however many, never closes another's connection.
    void MakeRoom(const std::string& strPeer)
    {
        if (OldestOf(strPeer).second >= MAX_PENDING_PER_PEER)
            OldestOf(strPeer).first->Evict();
        while (m_server.m_nHttp >= MAX_HTTP_CONNECTIONS && !m_server.m_pending.empty()) {
            const std::shared_ptr<CPendingConnection> pOldest = OldestOfTheMost();
            if (!pOldest)
                return;  // one ends as we speak, and leaves the list itself
            pOldest->Evict();
        }
    }

    // The oldest waiting connection of a peer, and how many it has waiting.
    std::pair<std::shared_ptr<CPendingConnection>, size_t> OldestOf(const std::string& strPeer) const
    {
        std::pair<std::shared_ptr<CPendingConnection>, size_t> oldest{nullptr, 0};
        for (const std::weak_ptr<CPendingConnection>& pWaiting : m_server.m_pending) {
            const std::shared_ptr<CPendingConnection> p = pWaiting.lock();
            if (!p || p->PeerAddress() != strPeer)
                continue;
            if (!oldest.first)
                oldest.first = p;
            ++oldest.second;
        }
        return oldest;
    }

    // The oldest waiting connection of the peer that has the most waiting.
    std::shared_ptr<CPendingConnection> OldestOfTheMost() const
    {
        std::map<std::string, size_t> waiting;
        for (const std::weak_ptr<CPendingConnection>& pWaiting : m_server.m_pending)
            if (const std::shared_ptr<CPendingConnection> p = pWaiting.lock())
                ++waiting[p->PeerAddress()];
        const auto itMost = std::max_element(waiting.begin(), waiting.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        return itMost == waiting.end() ? nullptr : OldestOf(itMost->first).first;
    }

    CServer& m_server;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
};

// The TLS context of --tls-cert and --tls-key; null, with the reason, when
// either cannot be used. TLS 1.2 at least.
std::unique_ptr<asio::ssl::context> TlsContext(const CWebOptions& options, std::string& strError)
{
    std::string strKey;
    if (!ReadPrivateFile(options.m_strTlsKey, MAX_TLS_KEY_BYTES, strKey, strError))
        return nullptr;
    auto pTls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    pTls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use);
    beast::error_code ec;
    pTls->use_certificate_chain_file(options.m_strTlsCert, ec);
    if (ec) {
        strError = "cannot use the certificate " + options.m_strTlsCert + ": " + ec.message();
        return nullptr;
    }
    pTls->use_private_key(asio::buffer(strKey), asio::ssl::context::pem, ec);
    std::fill(strKey.begin(), strKey.end(), '\0');
    if (ec) {
        strError = "cannot use the key " + options.m_strTlsKey + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(pTls->native_handle()) != 1) {
        strError = "the key " + options.m_strTlsKey + " is not the certificate's";
        return nullptr;
    }
    return pTls;
}

// The store of used login codes: --used-codes, else beside the token file.
// One given that cannot be used stops the start; where the default cannot
// be, the codes are kept in this process only, and the log says so.
bool OpenUsedCodes(CServer& server)
{
    const CWebOptions& options = *server.m_pOptions;
    if (options.m_strTokenFile.empty())
        return true;
    const bool bGiven = !options.m_strUsedCodesFile.empty();
    server.m_usedCodes = CUsedCodes(bGiven ? options.m_strUsedCodesFile : options.m_strTokenFile + ".used");
    std::string strError;
    if (server.m_usedCodes.Check(strError))
        return true;
    if (bGiven) {
        Log(LOG_LEVEL_ERROR, "%s", strError.c_str());
        return false;
    }
    Log(LOG_LEVEL_WARNING, "%s: a login address works once in this process only (--used-codes FILE shares them)",
        strError.c_str());
    server.m_usedCodes = CUsedCodes();
    return true;
}

// SIGHUP: the token file and the targets file are read again. Open
// terminals stay, their pages too; a new token ends the cookies and login
// addresses of the old one. A file that cannot be read changes nothing.
void Reload(CServer& server)
{
    const CWebOptions& options = *server.m_pOptions;
    std::string strToken = server.m_strToken;
    std::vector<CTarget> vTargets = server.m_vTargets;
    std::string strError;
    if ((!options.m_strTokenFile.empty() && !ReadTokenFile(options.m_strTokenFile, strToken, strError)) ||
        (!options.m_strTargetsFile.empty() && !ReadTargetsFile(options.m_strTargetsFile, vTargets, strError))) {
        Log(LOG_LEVEL_ERROR, "SIGHUP: %s; the token and the targets stay as they were", strError.c_str());
        return;
    }
    const bool bNewToken = !SameToken(strToken, server.m_strToken);
    if (bNewToken)
        server.m_bTokenAddressUsed = false;
    server.m_strToken = strToken;
    server.m_vTargets = vTargets;
    Log(LOG_LEVEL_INFO, "SIGHUP: %s; %zu %s; %d open terminals stay",
        options.m_strTokenFile.empty() ? "no token"
        : bNewToken                    ? "a new token: earlier cookies and login addresses no longer work"
                                       : "the token is the same",
        vTargets.size(), vTargets.size() == 1 ? "target" : "targets", server.m_nSessions);
}

void StopSessions(CServer& server)
{
    server.m_bStopping = true;
    StopSessions(server.m_plainSessions);
    StopSessions(server.m_tlsSessions);
}

}  // namespace

int RunWebServer(const CWebOptions& options, const std::string& strWww, const std::string& strToken,
                 const std::vector<CTarget>& vTargets)
{
    signal(SIGPIPE, SIG_IGN);
    CServer server;
    server.m_pOptions = &options;
    server.m_strWww = strWww;
    server.m_strToken = strToken;
    server.m_vTargets = vTargets;
    server.m_bNamedTargets = !options.m_strTargetsFile.empty();
    if (!options.m_strLineLogDir.empty()) {
        const std::string strRefusal = PrivateFolderRefusal(options.m_strLineLogDir);
        if (!strRefusal.empty()) {
            Log(LOG_LEVEL_ERROR, "the line log folder %s: %s", options.m_strLineLogDir.c_str(),
                         strRefusal.c_str());
            return EXIT_FAILED;
        }
        std::string strWarning;
        server.m_nLineLogMaxBytes = LogLimitFromEnvironment(&strWarning);
        if (!strWarning.empty())
            Log(LOG_LEVEL_WARNING, "%s", strWarning.c_str());
        char szStart[32];
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        std::strftime(szStart, sizeof szStart, "%Y%m%d-%H%M%S", localtime_r(&now, &local));
        server.m_strLineLogPrefix = options.m_strLineLogDir + "/velmar-web-" + szStart + "-" +
                                    std::to_string(getpid()) + "-";
    }
    if (!options.m_strTlsCert.empty()) {
        std::string strTlsError;
        server.m_pTls = TlsContext(options, strTlsError);
        if (!server.m_pTls) {
            Log(LOG_LEVEL_ERROR, "%s", strTlsError.c_str());
            return EXIT_FAILED;
        }
    }
    if (!OpenUsedCodes(server))
        return EXIT_FAILED;
    asio::io_context io(1);

    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.m_strListenAddress, ec);
    if (ec) {
        Log(LOG_LEVEL_ERROR, "cannot listen on %s: %s", options.m_strListenAddress.c_str(),
                     ec.message().c_str());
        return EXIT_FAILED;
    }
    CListener listener(io, server);
    std::string strError;
    if (!listener.Listen(tcp::endpoint(address, static_cast<unsigned short>(options.m_nListenPort)), strError)) {
        Log(LOG_LEVEL_ERROR, "cannot listen on %s port %d: %s", options.m_strListenAddress.c_str(),
                     options.m_nListenPort, strError.c_str());
        return EXIT_FAILED;
    }
    const int nPort = listener.Port();
    server.m_hosts = HostNames(options, address.to_string(), nPort, server.m_pTls != nullptr);
    for (const std::string& strName : options.m_vServerNames)
        server.m_proxyNames.insert(LowerCase(strName));
    const std::string strShown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const CTarget& first = vTargets.front();
    const char* const pszScheme = server.m_pTls ? "https" : "http";
    if (server.m_bNamedTargets)
        Log(LOG_LEVEL_INFO, "listening on %s://%s:%d/ for %zu targets", pszScheme, strShown.c_str(),
                     nPort, vTargets.size());
    else
        Log(LOG_LEVEL_INFO, "listening on %s://%s:%d/ for the host %s:%d", pszScheme,
                     strShown.c_str(), nPort, first.m_strHost.c_str(), first.m_nPort);
    std::fflush(stderr);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // A stop tells the pages and closes the host connections, then waits
    // for them within STOP_LIMIT; what is still open then is cut.
    asio::steady_timer stopCheck(io);
    Clock::time_point stopDeadline;
    std::function<void(beast::error_code)> awaitStop = [&](beast::error_code) {
        if ((server.m_nPages == 0 && server.m_nSessions == 0) || Clock::now() >= stopDeadline)
            return io.stop();
        stopCheck.expires_after(STOP_CHECK);
        stopCheck.async_wait(awaitStop);
    };
    signals.async_wait([&](beast::error_code, int nSignal) {
        Log(LOG_LEVEL_INFO, "stopped by signal %d", nSignal);
        listener.Stop();
        StopSessions(server);
        stopDeadline = Clock::now() + STOP_LIMIT;
        awaitStop({});
    });
    asio::signal_set hangUp(io, SIGHUP);
    std::function<void(beast::error_code, int)> onHangUp = [&](beast::error_code ec, int) {
        if (ec || server.m_bStopping)
            return;
        Reload(server);
        hangUp.async_wait(onHangUp);
    };
    hangUp.async_wait(onHangUp);
    listener.Accept();
    io.run();
    return EXIT_PASSED;
}

}  // namespace vweb
