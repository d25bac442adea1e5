// What the files of velmar-web's server share, on its one thread: the
// streams a connection runs over (plain TCP, or TLS over it), with a limit
// on the bytes read a second; the server's state, with its terminals by
// number and the connections that have not brought a whole request yet.
// Beast and Asio are in the server's files alone: the library and its
// tests never include this.
#pragma once

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "logutils.h"
#include "webcodes.h"
#include "webmetrics.h"
#include "weboptions.h"

namespace vweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Reads of every connection are limited in bytes a second: the WebSocket
// library takes in empty fragments of a message without a word to the
// server, so only the bytes they cost can bound them.
using PlainStream = beast::basic_stream<tcp, asio::any_io_executor, beast::simple_rate_policy>;
using TlsStream = beast::ssl_stream<PlainStream>;
template <class Stream>
constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;

// How the last attempt of any terminal to connect to its host went.
enum ELastAttempt { ATTEMPT_NONE, ATTEMPT_REACHED, ATTEMPT_FAILED };

template <class Stream>
class CWebSession;
template <class Stream>
class CPage;

// The terminals by number: a page that comes back finds its own, and a
// stopping server reaches every one.
template <class Stream>
using CSessionTable = std::map<unsigned long, std::weak_ptr<CWebSession<Stream>>>;

// A connection that has not brought a whole request yet: when there is no
// room for a new one, the oldest of these makes room.
class CPendingConnection {
public:
    virtual ~CPendingConnection() = default;
    virtual void Evict() = 0;
    virtual const std::string& PeerAddress() const = 0;
};

// What the whole server shares.
struct CServer {
    const CWebOptions* m_pOptions = nullptr;
    std::string m_strWww;
    std::string m_strToken;         // empty: none asked for
    std::vector<CTarget> m_vTargets;  // the first is the one a page that names none gets
    bool m_bNamedTargets = false;     // from --targets: a page may name one
    std::set<std::string> m_hosts;       // Host headers the page is reached under
    std::set<std::string> m_proxyNames;  // those of them given by --server-name
    std::unique_ptr<asio::ssl::context> m_pTls;  // null: plain HTTP
    CUsedCodes m_usedCodes;
    CWebMetrics m_metrics;
    bool m_bTokenAddressUsed = false;  // ?token= with the token itself, once a run
    int m_nSessions = 0;  // with a page or waiting for one
    int m_nPages = 0;
    int m_nDetached = 0;  // sessions waiting for their page to come back
    int m_nHttp = 0;  // HTTP connections not yet sessions, those evicted not counted
    std::list<std::weak_ptr<CPendingConnection>> m_pending;  // oldest first
    CSessionTable<PlainStream> m_plainSessions;
    CSessionTable<TlsStream> m_tlsSessions;
    bool m_bStopping = false;
    ELastAttempt m_eLastAttempt = ATTEMPT_NONE;
    unsigned long m_nNextSession = 1;
    // --line-log: each session's file is named by the server's start and
    // its number, so that no run writes over an earlier run's logs.
    std::string m_strLineLogPrefix;
    unsigned long long m_nLineLogMaxBytes = LOG_MAX_BYTES_DEFAULT;
};

template <class Stream>
CSessionTable<Stream>& SessionTable(CServer& server)
{
    if constexpr (IS_TLS<Stream>)
        return server.m_tlsSessions;
    else
        return server.m_plainSessions;
}

inline void CloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A new connection starts over its stream, and a stopping server stops the
// terminals of each stream: webhttp.cpp makes these for both streams, so
// that the server's own file compiles without the connections, the pages
// and the terminals.
template <class Stream>
void StartHttpConnection(CServer& server, Stream&& stream, const std::string& strPeer);
template <class Stream>
void StopSessions(CSessionTable<Stream>& table);

}  // namespace vweb
