// velmar-web's server on Boost.Beast: it listens, with --tls-cert and
// --tls-key for TLS only; starts each connection it takes (webhttp.h) over
// its stream, first closing connections that have not brought a whole
// request to make room; reads the token and the targets again on SIGHUP;
// and on SIGINT or SIGTERM tells the pages why, closes the host
// connections and stops. Everything runs on one io_context in one thread,
// so no state (webstate.h) is shared between threads. The connections,
// pages and terminals are templates over the plain and the TLS stream,
// made in webhttp.cpp and webpage.cpp: Beast is slow to compile, and the
// two compile side by side, this file without them.
#include "webserver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logutils.h"
#include "weblog.h"
#include "weboptions.h"
#include "webstate.h"
#include "webtoken.h"

namespace vweb {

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
                StartHttpConnection<TlsStream>(m_server, TlsStream(std::move(stream), *m_server.m_pTls), strPeer);
            else if (m_server.m_nHttp < MAX_HTTP_CONNECTIONS)
                StartHttpConnection<PlainStream>(m_server, std::move(stream), strPeer);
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
