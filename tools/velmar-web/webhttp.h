// One HTTP connection of velmar-web: the page's files, /healthz and
// /metrics, or the upgrade to a terminal's WebSocket (webpage.h,
// websession.h). It answers only under the server's own names (the Host
// header) and opens a terminal only for the server's own page (the
// Origin); with a token it takes the token, or a login's cookie, and turns
// a login address (a login code, once) into the cookies. Until it has a
// whole request it is pending: the listener may close it to make room. A
// template over the connection's stream, plain or TLS.
#pragma once

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "webcodes.h"
#include "webfiles.h"
#include "weblog.h"
#include "webmetrics.h"
#include "weboptions.h"
#include "webpage.h"
#include "websession.h"
#include "webstate.h"
#include "webtoken.h"

namespace vweb {

// Bounds, each stated in docs/robustness.md.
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

// A connection the listener has taken: over TLS its handshake comes
// first, else its first request.
template <class Stream>
void StartHttpConnection(CServer& server, Stream&& stream, const std::string& strPeer)
{
    std::make_shared<CHttpConnection<Stream>>(server, std::move(stream), strPeer)->Start();
}

}  // namespace vweb
