// Non-blocking TCP connections and standard input in one epoll loop.
#include "drivelink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stopsignal.h"

namespace vdrive {

namespace {

constexpr uint64_t SOURCE_TAG = UINT64_MAX;
constexpr uint64_t LOOKUP_TAG = UINT64_MAX - 1;

// Text of one or more lines, each line after the prefix.
void WriteLine(FILE* pFile, const std::string& strPrefix, const std::string& strText)
{
    size_t nStart = 0;
    do {
        const size_t nEnd = std::min(strText.find('\n', nStart), strText.size());
        std::fwrite(strPrefix.data(), 1, strPrefix.size(), pFile);
        std::fwrite(strText.data() + nStart, 1, nEnd - nStart, pFile);
        std::fputc('\n', pFile);
        nStart = nEnd + 1;
    } while (nStart < strText.size());
    std::fflush(pFile);
}

uint32_t EpollEvents(short nEvents)
{
    return ((nEvents & POLLIN) ? EPOLLIN : 0u) | ((nEvents & POLLOUT) ? EPOLLOUT : 0u);
}

short PollEvents(uint32_t nEvents)
{
    short n = 0;
    if (nEvents & EPOLLIN)
        n |= POLLIN;
    if (nEvents & EPOLLOUT)
        n |= POLLOUT;
    if (nEvents & EPOLLHUP)
        n |= POLLHUP;
    if (nEvents & EPOLLERR)
        n |= POLLERR;
    return n;
}

}  // namespace

CDriveConnection::CDriveConnection(const CSessionOptions& options, std::string strHost, int nPort)
    : m_session(options, *this), m_strHost(std::move(strHost)), m_nPort(nPort)
{
}

CDriveConnection::~CDriveConnection()
{
    Close();
}

// Also whatever connection is still being made or waited for: once the
// session has it down, a late connection is never taken up.
void CDriveConnection::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_bConnecting = false;
    m_bWaitingForAddress = false;
}

void CDriveConnection::Open(int64_t nNowMs)
{
    m_session.Start(nNowMs);
    m_bWaitingForAddress = true;
}

void CDriveConnection::Unresolved(const std::string& strWhy, int64_t nNowMs)
{
    if (!m_bWaitingForAddress)
        return;
    m_bWaitingForAddress = false;
    Lost(strWhy, nNowMs);
}

void CDriveConnection::Connect(const std::vector<CAddress>& vAddresses, int64_t nNowMs)
{
    if (!m_bWaitingForAddress)
        return;
    m_bWaitingForAddress = false;
    m_pAddresses = &vAddresses;
    m_nAddress = 0;
    TryAddresses(nNowMs, ENOENT);
}

std::string CDriveConnection::CannotConnect(int nError) const
{
    return "cannot connect to " + m_strHost + ":" + std::to_string(m_nPort) + ": " + std::strerror(nError);
}

// From the current address on: a refusal moves on at once, a connection
// under way is waited for (FinishConnect moves on when it fails) as long as
// its share of the time left: each address but the last an equal share, the
// last all of it, so that one that drops the handshake silently leaves the
// others their turn within the one limit. A host reachable at the first
// address is reached as before, with no other tried.
void CDriveConnection::TryAddresses(int64_t nNowMs, int nLastError)
{
    for (; m_nAddress < m_pAddresses->size(); ++m_nAddress) {
        const CAddress& address = (*m_pAddresses)[m_nAddress];
        m_fd = socket(address.m_nFamily, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, address.m_nProtocol);
        if (m_fd < 0) {
            nLastError = errno;
            continue;
        }
        ++m_nSockets;
        // A reply is a few bytes that the host waits for: it goes at once,
        // not when the host has acknowledged the last one.
        const int nOne = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address.m_addr), address.m_nLen) == 0) {
            m_session.Connected(nNowMs);
            return;
        }
        nLastError = errno;
        if (nLastError == EINPROGRESS) {
            m_bConnecting = true;
            m_nAddressDeadline = AddressDeadline(nNowMs);
            return;
        }
        close(m_fd);
        m_fd = -1;
    }
    Lost(CannotConnect(nLastError), nNowMs);
}

// The last address waits for the session's own limit, which reports the
// connection not made in time.
int64_t CDriveConnection::AddressDeadline(int64_t nNowMs) const
{
    const size_t nLeft = m_pAddresses->size() - m_nAddress;
    if (nLeft <= 1)
        return INT64_MAX;
    const int64_t nTimeLeft = std::max<int64_t>(m_session.ConnectDeadline() - nNowMs, 0);
    return nNowMs + AddressShareMs(nTimeLeft, nLeft);
}

void CDriveConnection::GiveUpSlowAddress(int64_t nNowMs)
{
    if (!m_bConnecting || nNowMs < m_nAddressDeadline)
        return;
    m_bConnecting = false;
    close(m_fd);
    m_fd = -1;
    ++m_nAddress;
    TryAddresses(nNowMs, ETIMEDOUT);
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
        Flush(nNowMs);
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
    if (m_session.IsLinkDown()) {
        Close();
        return;
    }
    int nError = 0;
    socklen_t nLen = sizeof nError;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen);
    if (nError != 0) {
        close(m_fd);
        m_fd = -1;
        ++m_nAddress;
        TryAddresses(nNowMs, nError);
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
    Flush(NowMs());
}

void CDriveConnection::Flush(int64_t)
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
    WriteLine(stdout, m_strPrefix, strText);
}

void CDriveConnection::Diagnostic(const std::string& strText)
{
    WriteLine(stderr, m_strPrefix, strText);
}

void CDriveConnection::ResponseTime(int64_t nMs)
{
    if (m_pResponseTimes)
        m_pResponseTimes->push_back(nMs);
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
        if (buf[i] == '\n') {
            m_onLine(m_strPartial);
            m_strPartial.clear();
            m_bSkipping = false;
            continue;
        }
        if (m_bSkipping)
            continue;
        m_strPartial += buf[i];
        m_bSkipping = m_strPartial.size() > MAX_LINE_BYTES;
    }
}

CDriveLink::CDriveLink(const std::string& strHost, int nPort, int nLookupMs)
    : m_lookup(strHost, nPort), m_nLookupMs(nLookupMs)
{
}

CDriveLink::~CDriveLink() = default;

void CDriveLink::Add(CDriveConnection* pConnection)
{
    m_vConnections.push_back(pConnection);
    m_vWatches.emplace_back();
}

int CDriveLink::WaitMs(int64_t nNowMs) const
{
    if (m_bSourceAlwaysReady && WantLines())
        return 0;
    int64_t nWait = MAX_WAIT_MS;
    if (!m_bAddressesGiven)
        nWait = std::min(nWait, m_lookup.Deadline() - nNowMs);
    return m_loop.WaitMs(nNowMs, nWait);
}

// Brings the epoll set and the deadlines in line with what connection i
// now wants; counts it when it has finished.
void CDriveLink::Update(size_t i)
{
    CDriveConnection& connection = *m_vConnections[i];
    CWatch& watch = m_vWatches[i];
    // A script that ends closes its connection at once; a connection reported
    // down (not made in time) stays down.
    if (connection.Session().Finished() || connection.Session().IsLinkDown())
        connection.Close();
    if (watch.m_bConnecting && !connection.IsConnecting())
        --m_nConnecting;
    watch.m_bConnecting = connection.IsConnecting();
    const int fd = connection.Fd();
    const uint32_t nEvents = EpollEvents(connection.Events());
    if (fd >= 0 && (fd != watch.m_fd || connection.Socket() != watch.m_nSocket))
        m_loop.Add(fd, nEvents, i);
    else if (fd >= 0 && nEvents != watch.m_nEvents)
        m_loop.Change(fd, nEvents, i);
    // A closed socket has left the set by itself.
    watch.m_fd = fd;
    watch.m_nSocket = connection.Socket();
    watch.m_nEvents = nEvents;
    if (!watch.m_bFinished && connection.Session().Finished()) {
        watch.m_bFinished = true;
        ++m_nFinished;
    }
    const int64_t nDeadline =
        watch.m_bFinished ? INT64_MAX : std::min(connection.Session().Deadline(), connection.Deadline());
    m_loop.Deadlines().Set(i, nDeadline);
}

// A connection waiting for the host's addresses counts as being made: when
// they come, no more than MAX_CONNECTING connect at once.
void CDriveLink::OpenMore(int64_t nNowMs)
{
    while (m_nOpened < m_vConnections.size() && m_nConnecting < MAX_CONNECTING) {
        const size_t i = m_nOpened++;
        m_vConnections[i]->Open(nNowMs);
        ++m_nConnecting;
        m_vWatches[i].m_bConnecting = true;
        m_vWatches[i].m_bOpened = true;
        if (m_bAddressesGiven)
            Address(i, nNowMs);
        else
            Serve(i, nNowMs);
    }
}

void CDriveLink::StartLookup(int64_t nNowMs)
{
    m_lookup.Start(nNowMs, m_nLookupMs);
    const int fd = m_lookup.Fd();
    if (fd < 0)
        return;
    if (m_loop.Add(fd, EPOLLIN, LOOKUP_TAG))
        m_fdLookupWatched = fd;
}

// Once, when the lookup has ended: by its answer or by its deadline, whichever
// comes first. A lookup given up may still answer later; it is no longer
// watched.
void CDriveLink::CheckLookup(int64_t nNowMs)
{
    if (m_bAddressesGiven || !m_lookup.Poll(nNowMs))
        return;
    m_bAddressesGiven = true;
    if (m_fdLookupWatched >= 0)
        m_loop.Remove(m_fdLookupWatched);
    m_fdLookupWatched = -1;
    for (size_t i = 0; i < m_nOpened; ++i)
        Address(i, nNowMs);
}

void CDriveLink::Address(size_t i, int64_t nNowMs)
{
    CDriveConnection& connection = *m_vConnections[i];
    if (!connection.IsWaitingForAddress())
        return;
    if (m_lookup.Failed())
        connection.Unresolved(m_lookup.Error(), nNowMs);
    else
        connection.Connect(m_lookup.Addresses(), nNowMs);
    Serve(i, nNowMs);
}

void CDriveLink::Serve(size_t i, int64_t nNowMs)
{
    m_vConnections[i]->GiveUpSlowAddress(nNowMs);
    m_vConnections[i]->Session().Step(nNowMs);
    Update(i);
}

void CDriveLink::RunDue(int64_t nNowMs)
{
    // Each once: a session still due after its step is served at the next wake.
    for (size_t i : m_loop.Deadlines().Due(nNowMs))
        Serve(i, nNowMs);
}

// Standard input: its lines are commands of the first session.
void CDriveLink::HandleSource()
{
    m_pSource->Handle();
    if (m_pSource->Fd() < 0 && m_bSourceWatched) {
        m_loop.Remove(m_fdSourceWatched);
        m_bSourceWatched = false;
    }
    if (m_pSource->Fd() < 0)
        m_bSourceAlwaysReady = false;
    for (size_t i = 0; i < m_nOpened; ++i) {
        // With many terminals on the input, a line concerns one of them: the
        // others wait for their own deadlines, until the input ends.
        if (m_bUntilInputEnds && m_pSource->Fd() >= 0 && m_vConnections[i]->Session().Queued() == 0)
            continue;
        Serve(i, NowMs());
    }
}

bool CDriveLink::WantLines() const
{
    if (!m_pSource)
        return false;
    return std::all_of(m_vConnections.begin(), m_vConnections.end(),
                       [](const CDriveConnection* p) { return p->Session().Queued() < MAX_QUEUED_COMMANDS; });
}

void CDriveLink::SyncSourceWatch()
{
    if (!m_bSourceWatched)
        return;
    const bool bWanted = WantLines();
    if (bWanted == m_bSourceWanted)
        return;
    m_loop.Change(m_fdSourceWatched, bWanted ? static_cast<uint32_t>(EPOLLIN) : 0u, SOURCE_TAG);
    m_bSourceWanted = bWanted;
}

void CDriveLink::WatchSource()
{
    if (!m_pSource || m_pSource->Fd() < 0)
        return;
    if (m_loop.Add(m_pSource->Fd(), EPOLLIN, SOURCE_TAG)) {
        m_bSourceWatched = true;
        m_fdSourceWatched = m_pSource->Fd();
        return;
    }
    // A regular file cannot be watched, and a read of one never waits.
    m_bSourceAlwaysReady = errno == EPERM;
}

bool CDriveLink::InputOpen() const
{
    return m_bUntilInputEnds && m_pSource && m_pSource->Fd() >= 0;
}

bool CDriveLink::Run()
{
    if (!m_loop.IsOpen())
        return false;
    WatchSource();
    StartLookup(NowMs());
    CheckLookup(NowMs());
    OpenMore(NowMs());
    while (!vtools::StopRequested() && (m_nFinished < m_vConnections.size() || InputOpen())) {
        const int n = m_loop.Wait(WaitMs(NowMs()));
        if (n < 0)
            return false;
        const int64_t nNow = NowMs();
        if (m_bSourceAlwaysReady && WantLines())
            HandleSource();
        for (int k = 0; k < n; ++k) {
            if (m_loop.Tag(k) == SOURCE_TAG) {
                HandleSource();
                continue;
            }
            if (m_loop.Tag(k) == LOOKUP_TAG)
                continue;  // taken up below, with the lookup's deadline
            const size_t i = static_cast<size_t>(m_loop.Tag(k));
            m_vConnections[i]->Handle(PollEvents(m_loop.Events(k)), nNow);
            Serve(i, nNow);
        }
        CheckLookup(nNow);
        RunDue(nNow);
        OpenMore(nNow);
        SyncSourceWatch();
    }
    return true;
}

}  // namespace vdrive
