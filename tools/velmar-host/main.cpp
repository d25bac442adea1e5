// velmar-host: a test and demo host for the velmar terminal. It listens for
// one terminal at a time, plays a script of screens to it, polls for its
// blocks and reports every reply in plain words.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostoptions.h"
#include "hostproto.h"
#include "hostscript.h"
#include "hostsession.h"

namespace {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TIMEOUT = 3;
constexpr int MAX_WAIT_MS = 100;      // longest sleep, so signals and deadlines are seen
constexpr int SEND_TIMEOUT_MS = 1000; // a terminal that reads nothing is dropped

volatile std::sig_atomic_t g_bStop = 0;

void OnSignal(int)
{
    g_bStop = 1;
}

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PrintLine(const std::string& strLine)
{
    std::fputs(strLine.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string SocketName(const sockaddr_storage& addr)
{
    char szHost[NI_MAXHOST];
    char szPort[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, szHost, sizeof szHost, szPort,
                    sizeof szPort, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (addr.ss_family == AF_INET6)
        return std::string("[") + szHost + "]:" + szPort;
    return std::string(szHost) + ":" + szPort;
}

bool IsLoopback(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET) {
        const auto* pIn = reinterpret_cast<const sockaddr_in*>(&addr);
        return (ntohl(pIn->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* pIn6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&pIn6->sin6_addr);
    }
    return false;
}

int OpenListener(const vhost::CHostOptions& options, std::string& strError)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(options.m_nPort);
    const int nErr = getaddrinfo(options.m_strListen.c_str(), strPort.c_str(), &hints, &pList);
    if (nErr != 0) {
        strError = "cannot resolve " + options.m_strListen + ": " + gai_strerror(nErr);
        return -1;
    }
    int fd = -1;
    strError = "no address for " + options.m_strListen;
    for (addrinfo* p = pList; p != nullptr && fd < 0; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0)
            continue;
        const int nOne = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
        if (bind(fd, p->ai_addr, p->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            strError = "cannot listen on " + options.m_strListen + ":" + strPort + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(pList);
    return fd;
}

// Writes the whole frame, waiting a bounded time for room in the socket.
bool SendAll(int fd, const std::string& strBytes)
{
    size_t nDone = 0;
    const int64_t nDeadline = NowMs() + SEND_TIMEOUT_MS;
    while (nDone < strBytes.size()) {
        const ssize_t n = send(fd, strBytes.data() + nDone, strBytes.size() - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const int64_t nLeft = nDeadline - NowMs();
        if (nLeft <= 0)
            return false;
        pollfd pfd {fd, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(nLeft));
    }
    return true;
}

class CSocketSink : public vhost::CHostSink {
public:
    void Attach(int fd)
    {
        m_fd = fd;
        m_bBroken = false;
    }
    bool Broken() const { return m_bBroken; }

    void Send(const std::string& strBytes) override
    {
        if (m_fd < 0 || m_bBroken)
            return;
        if (!SendAll(m_fd, strBytes))
            m_bBroken = true;
    }
    void Report(const std::string& strLine) override { PrintLine(strLine); }
    void Trace(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning) override
    {
        for (const std::string& strLine : vhost::TraceLines(bToTerminal, strBytes, strMeaning))
            PrintLine(strLine);
    }

private:
    int m_fd = -1;
    bool m_bBroken = false;
};

class CHostServer {
public:
    CHostServer(const vhost::CHostScript& script, const vhost::CHostOptions& options)
        : m_script(script), m_options(options)
    {
    }
    ~CHostServer();
    int Run();

private:
    bool Listen();
    void Accept();
    void Disconnect(const std::string& strWhy);
    void ReadTerminal();
    int CheckResult() const;
    int TimedOut() const;
    int WaitMs(int64_t nNowMs) const;

    const vhost::CHostScript& m_script;
    vhost::CHostOptions m_options;
    int m_fdListen = -1;
    int m_fdTerminal = -1;
    CSocketSink m_sink;
    std::unique_ptr<vhost::CHostSession> m_pSession;
    bool m_bLostInCheck = false;
};

CHostServer::~CHostServer()
{
    if (m_fdTerminal >= 0)
        close(m_fdTerminal);
    if (m_fdListen >= 0)
        close(m_fdListen);
}

bool CHostServer::Listen()
{
    std::string strError;
    m_fdListen = OpenListener(m_options, strError);
    if (m_fdListen < 0) {
        std::fprintf(stderr, "velmar-host: %s\n", strError.c_str());
        return false;
    }
    sockaddr_storage addr {};
    socklen_t nLen = sizeof addr;
    getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    PrintLine("listening on " + SocketName(addr));
    if (!IsLoopback(addr))
        PrintLine("warning: this address is not a loopback address; any machine that reaches it can connect");
    return true;
}

void CHostServer::Accept()
{
    sockaddr_storage addr {};
    socklen_t nLen = sizeof addr;
    const int fd = accept4(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (m_fdTerminal >= 0) {
        close(fd);
        PrintLine("refused a second terminal from " + SocketName(addr) + ": one terminal at a time");
        return;
    }
    m_fdTerminal = fd;
    m_sink.Attach(fd);
    PrintLine("terminal connected from " + SocketName(addr));
    m_pSession = std::make_unique<vhost::CHostSession>(m_script, m_options, m_sink);
    m_pSession->Start(NowMs());
}

void CHostServer::Disconnect(const std::string& strWhy)
{
    close(m_fdTerminal);
    m_fdTerminal = -1;
    m_sink.Attach(-1);
    PrintLine("terminal disconnected (" + strWhy + ")");
    if (m_options.m_bCheck && !m_pSession->Finished())
        m_bLostInCheck = true;
    else
        m_pSession.reset();
}

void CHostServer::ReadTerminal()
{
    char buf[vhost::MAX_READ_BYTES];
    const ssize_t n = recv(m_fdTerminal, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        m_pSession->Receive(std::string(buf, static_cast<size_t>(n)), NowMs());
        return;
    }
    if (n == 0)
        Disconnect("closed by the terminal");
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Disconnect(std::strerror(errno));
}

int CHostServer::CheckResult() const
{
    const int nDiff = m_pSession->Differences();
    const int nTotal = m_script.ExpectationCount();
    if (nDiff == 0 && !m_bLostInCheck) {
        PrintLine("check passed: " + std::to_string(m_pSession->Matches()) + " of " + std::to_string(nTotal) +
                  " expectations met");
        return EXIT_PASSED;
    }
    if (m_bLostInCheck)
        PrintLine("check failed: the terminal disconnected before the script ended");
    for (const std::string& str : m_pSession->Unchecked())
        PrintLine("  not checked: " + str);
    PrintLine("check failed: " + std::to_string(nDiff) + " difference(s), " +
              std::to_string(m_pSession->Matches()) + " of " + std::to_string(nTotal) + " expectations met");
    return EXIT_FAILED;
}

int CHostServer::TimedOut() const
{
    PrintLine("check timed out after " + std::to_string(m_options.m_nTimeoutMs) + " ms");
    if (m_pSession) {
        for (const std::string& str : m_pSession->Unchecked())
            PrintLine("  not checked: " + str);
    } else {
        PrintLine("  no terminal connected");
    }
    return EXIT_TIMEOUT;
}

int CHostServer::WaitMs(int64_t nNowMs) const
{
    int64_t nWait = MAX_WAIT_MS;
    if (m_pSession && m_fdTerminal >= 0)
        nWait = std::min<int64_t>(nWait, m_pSession->Deadline() - nNowMs);
    return static_cast<int>(std::max<int64_t>(nWait, 0));
}

int CHostServer::Run()
{
    if (!Listen())
        return EXIT_USAGE;
    const int64_t nCheckDeadline = NowMs() + m_options.m_nTimeoutMs;
    while (!g_bStop) {
        if (m_options.m_bCheck && m_pSession && (m_pSession->Finished() || m_bLostInCheck))
            return CheckResult();
        const int64_t nNow = NowMs();
        if (m_options.m_bCheck && nNow >= nCheckDeadline)
            return TimedOut();
        pollfd pfds[2] = {{m_fdListen, POLLIN, 0}, {m_fdTerminal, POLLIN, 0}};
        const int nFds = m_fdTerminal >= 0 ? 2 : 1;
        if (poll(pfds, static_cast<nfds_t>(nFds), WaitMs(nNow)) < 0 && errno != EINTR)
            break;
        if (pfds[0].revents & POLLIN)
            Accept();
        if (nFds == 2 && m_fdTerminal >= 0 && (pfds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadTerminal();
        if (m_fdTerminal >= 0)
            m_pSession->Tick(NowMs());
        if (m_fdTerminal >= 0 && m_sink.Broken())
            Disconnect("sending failed");
    }
    PrintLine("stopped");
    // An interrupted check has not passed.
    return m_options.m_bCheck ? EXIT_TIMEOUT : EXIT_PASSED;
}

void InstallSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a signal ends the wait in poll at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv)
{
    vhost::CHostOptions options;
    std::string strError;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!vhost::ParseHostOptions(args, options, strError)) {
        std::fprintf(stderr, "velmar-host: %s\n%s", strError.c_str(), vhost::HostUsage().c_str());
        return EXIT_USAGE;
    }
    if (options.m_bHelp) {
        std::fputs(vhost::HostUsage().c_str(), stdout);
        return EXIT_PASSED;
    }
    vhost::CHostScript script;
    const bool bLoaded = options.m_strScript.empty() ? vhost::LoadDemoScript(script, strError)
                                                     : vhost::LoadScript(options.m_strScript, script, strError);
    if (!bLoaded) {
        std::fprintf(stderr, "velmar-host: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    InstallSignals();
    PrintLine("velmar-host: script " + script.m_strName + ", " + std::to_string(script.m_vSteps.size()) +
              " screen(s), QLSA address " + std::to_string(options.m_nQLSA) +
              (options.m_bCheck ? ", check mode" : ""));
    CHostServer server(script, options);
    return server.Run();
}
