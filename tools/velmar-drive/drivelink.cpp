// Non-blocking TCP connections and standard input in one poll() loop.
#include "drivelink.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace vdrive {

namespace {

volatile std::sig_atomic_t g_bStop = 0;

void OnSignal(int)
{
    g_bStop = 1;
}

void WriteLine(FILE* pFile, const std::string& strText)
{
    std::fwrite(strText.data(), 1, strText.size(), pFile);
    if (strText.empty() || strText.back() != '\n')
        std::fputc('\n', pFile);
    std::fflush(pFile);
}

}  // namespace

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void InstallDriveSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool DriveStopped()
{
    return g_bStop != 0;
}

CDriveConnection::CDriveConnection(const CSessionOptions& options, std::string strHost, int nPort)
    : m_session(options, *this), m_strHost(std::move(strHost)), m_nPort(nPort)
{
}

CDriveConnection::~CDriveConnection()
{
    Close();
}

void CDriveConnection::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void CDriveConnection::Open(int64_t nNowMs)
{
    m_session.Start(nNowMs);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(m_nPort);
    const int nErr = getaddrinfo(m_strHost.c_str(), strPort.c_str(), &hints, &pList);
    if (nErr != 0) {
        Lost("cannot resolve " + m_strHost + ": " + gai_strerror(nErr), nNowMs);
        return;
    }
    // The first address, as the terminal's own link takes it.
    m_fd = socket(pList->ai_family, pList->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, pList->ai_protocol);
    const int nResult = m_fd < 0 ? -1 : connect(m_fd, pList->ai_addr, pList->ai_addrlen);
    const int nError = errno;
    freeaddrinfo(pList);
    if (nResult == 0) {
        m_session.Connected(nNowMs);
        return;
    }
    if (m_fd >= 0 && nError == EINPROGRESS) {
        m_bConnecting = true;
        return;
    }
    Lost("cannot connect to " + m_strHost + ":" + strPort + ": " + std::strerror(nError), nNowMs);
}

short CDriveConnection::Events() const
{
    if (m_fd < 0)
        return 0;
    if (m_bConnecting)
        return POLLOUT;
    short nEvents = m_strPending.empty() ? 0 : POLLOUT;
    if (m_strPending.size() < MAX_PENDING_OUTPUT)
        nEvents |= POLLIN;
    return nEvents;
}

void CDriveConnection::Handle(short nRevents, int64_t nNowMs)
{
    if (m_fd < 0 || nRevents == 0)
        return;
    if (m_bConnecting) {
        FinishConnect(nNowMs);
        return;
    }
    if (nRevents & POLLOUT)
        Flush();
    if (!m_strLost.empty()) {
        Lost(m_strLost, nNowMs);
        return;
    }
    if (m_fd >= 0 && (nRevents & (POLLIN | POLLHUP | POLLERR)))
        Read(nNowMs);
}

void CDriveConnection::FinishConnect(int64_t nNowMs)
{
    m_bConnecting = false;
    int nError = 0;
    socklen_t nLen = sizeof nError;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen);
    if (nError != 0) {
        Lost("cannot connect to " + m_strHost + ":" + std::to_string(m_nPort) + ": " + std::strerror(nError),
             nNowMs);
        return;
    }
    m_session.Connected(nNowMs);
}

void CDriveConnection::Read(int64_t nNowMs)
{
    char buf[READ_BYTES];
    const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        m_session.Receive(std::string(buf, static_cast<size_t>(n)), nNowMs);
        if (!m_strLost.empty())
            Lost(m_strLost, nNowMs);
        return;
    }
    if (n == 0)
        Lost("the host closed the connection", nNowMs);
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Lost(std::string("the connection failed: ") + std::strerror(errno), nNowMs);
}

void CDriveConnection::Send(const std::string& strBytes)
{
    if (m_fd < 0)
        return;
    m_strPending += strBytes;
    Flush();
}

void CDriveConnection::Flush()
{
    while (!m_strPending.empty() && m_fd >= 0) {
        const ssize_t n = send(m_fd, m_strPending.data(), m_strPending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_strPending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // Reported by the reader: a send fails in the middle of handling a read.
        m_strLost = std::string("sending to the host failed: ") + std::strerror(errno);
        m_strPending.clear();
        return;
    }
}

void CDriveConnection::Lost(const std::string& strWhy, int64_t nNowMs)
{
    Close();
    m_bConnecting = false;
    m_strPending.clear();
    m_session.ConnectionLost(strWhy, nNowMs);
}

void CDriveConnection::Output(const std::string& strText)
{
    WriteLine(stdout, strText);
}

void CDriveConnection::Diagnostic(const std::string& strText)
{
    WriteLine(stderr, strText);
}

CLineSource::CLineSource(int fd, std::function<void(const std::string&)> onLine, std::function<void()> onEnd)
    : m_fd(fd), m_onLine(std::move(onLine)), m_onEnd(std::move(onEnd))
{
}

void CLineSource::Handle()
{
    char buf[4096];
    const ssize_t n = read(m_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        m_bEnded = true;
        if (!m_strPartial.empty())
            m_onLine(m_strPartial);
        m_strPartial.clear();
        m_onEnd();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n' && m_strPartial.size() < MAX_LINE_BYTES) {
            m_strPartial += buf[i];
            continue;
        }
        m_onLine(m_strPartial);
        m_strPartial.clear();
        if (buf[i] != '\n')
            m_strPartial += buf[i];
    }
}

int CDriveLink::WaitMs(int64_t nNowMs) const
{
    int64_t nWait = MAX_WAIT_MS;
    for (const CDriveConnection* pConnection : m_vConnections)
        nWait = std::min(nWait, pConnection->Session().Deadline() - nNowMs);
    return static_cast<int>(std::max<int64_t>(nWait, 0));
}

bool CDriveLink::WantLines() const
{
    if (!m_pSource)
        return false;
    return std::all_of(m_vConnections.begin(), m_vConnections.end(),
                       [](const CDriveConnection* p) { return p->Session().Queued() < MAX_QUEUED_COMMANDS; });
}

void CDriveLink::Run()
{
    std::vector<pollfd> vFds;
    for (;;) {
        const bool bAllDone = std::all_of(m_vConnections.begin(), m_vConnections.end(),
                                          [](CDriveConnection* p) { return p->Session().Finished(); });
        if (bAllDone || DriveStopped())
            return;
        vFds.clear();
        for (CDriveConnection* pConnection : m_vConnections)
            vFds.push_back(pollfd{pConnection->Fd(), pConnection->Events(), 0});
        const int fdSource = WantLines() ? m_pSource->Fd() : -1;
        vFds.push_back(pollfd{fdSource, POLLIN, 0});
        if (poll(vFds.data(), vFds.size(), WaitMs(NowMs())) < 0 && errno != EINTR)
            return;
        const int64_t nNow = NowMs();
        if (fdSource >= 0 && vFds.back().revents != 0)
            m_pSource->Handle();
        for (size_t i = 0; i < m_vConnections.size(); ++i) {
            m_vConnections[i]->Handle(vFds[i].revents, nNow);
            m_vConnections[i]->Session().Step(nNow);
        }
    }
}

}  // namespace vdrive
