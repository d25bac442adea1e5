// velmar-host: a test and demo host for the velmar terminal. It listens for
// one terminal at a time (or up to --sessions), plays a script of screens to
// each, polls for their blocks and reports every reply in plain words.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventloop.h"
#include "filelimit.h"
#include "filewatch.h"
#include "hostoptions.h"
#include "hostproto.h"
#include "hostscript.h"
#include "hostsession.h"
#include "stopsignal.h"
#include "toolexit.h"

namespace {

using vtools::EXIT_FAILED;
using vtools::EXIT_PASSED;
using vtools::EXIT_TIMEOUT;
using vtools::EXIT_USAGE;
using vtools::NowMs;
constexpr int MAX_WAIT_MS = 100;      // longest sleep, so signals and deadlines are seen
constexpr int SEND_TIMEOUT_MS = 1000; // a terminal that reads nothing is dropped
constexpr size_t MAX_UNSENT_BYTES = 64 * 1024;
constexpr int WATCH_INTERVAL_MS = 200;
constexpr int ACCEPTS_PER_WAKE = 64;  // the rest wait for the next wake, so the others are not kept waiting
// The listeners' events carry tags above every slot's index.
constexpr uint32_t LISTENER_TAG = UINT32_MAX;
constexpr int MAX_LISTENERS = 2;
// Port 0 on both loopback addresses: the port the system gives 127.0.0.1
// may be taken on ::1, and then both try again with another.
constexpr int PORT_ATTEMPTS = 8;
constexpr const char* LOOPBACK_V4 = "127.0.0.1";
constexpr const char* LOOPBACK_V6 = "::1";
constexpr int64_t NOT_SCHEDULED = vtools::CDeadlineSet::NONE;
constexpr size_t REPORT_BUFFER_BYTES = 64 * 1024;
// Descriptors besides the terminals': the standard streams, the listeners,
// the epoll set, the stop signal's pipe, the spare, a terminal being
// refused, a file being read, and some to spare.
constexpr unsigned long long SPARE_FDS = 16;

// The report is flushed before every wait, not after every line: with many
// terminals a write per line would cost more than serving them.
void PrintLine(const std::string& strLine)
{
    std::fputs(strLine.c_str(), stdout);
    std::fputc('\n', stdout);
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

// A listening socket on the first address of strHost that takes one; else
// -1, with the reason in strError and the last error number in nErrno.
int OpenListener(const std::string& strHost, int nPort, std::string& strError, int& nErrno)
{
    nErrno = 0;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(nPort);
    const int nErr = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList);
    if (nErr != 0) {
        strError = "cannot resolve " + strHost + ": " + gai_strerror(nErr);
        return -1;
    }
    int fd = -1;
    strError = "no address for " + strHost;
    for (addrinfo* p = pList; p != nullptr && fd < 0; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) {
            nErrno = errno;
            strError = "cannot listen on " + strHost + ":" + strPort + ": " + std::strerror(errno);
            continue;
        }
        const int nOne = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
        // ::1 stands for itself alone, beside its own listener on 127.0.0.1;
        // an address given with --listen (such as ::) keeps the system's
        // rule, which lets it take IPv4 too.
        if (p->ai_family == AF_INET6 && strHost == LOOPBACK_V6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne);
        if (bind(fd, p->ai_addr, p->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            nErrno = errno;
            strError = "cannot listen on " + strHost + ":" + strPort + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(pList);
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_storage addr {};
    socklen_t nLen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return 0;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Without an address the host listens on both loopback addresses on one
// port, so that a terminal reaches it whichever of them "localhost" names
// first. 127.0.0.1 is required; ::1 is left out, with a note, where the
// machine has no IPv6 loopback or its port is taken.
std::vector<int> OpenLoopbackListeners(int nPort, std::string& strError, std::string& strNote)
{
    for (int nAttempt = 0; nAttempt < PORT_ATTEMPTS; ++nAttempt) {
        int nErrno = 0;
        const int fd4 = OpenListener(LOOPBACK_V4, nPort, strError, nErrno);
        if (fd4 < 0)
            return {};
        std::string strWhy;
        const int fd6 = OpenListener(LOOPBACK_V6, LocalPort(fd4), strWhy, nErrno);
        if (fd6 >= 0)
            return {fd4, fd6};
        if (nPort == 0 && nErrno == EADDRINUSE && nAttempt + 1 < PORT_ATTEMPTS) {
            close(fd4);
            continue;
        }
        strNote = "note: " + strWhy + "; listening on 127.0.0.1 only";
        return {fd4};
    }
    return {};
}

// One terminal's place in the server: its connection, the bytes its socket
// has not taken yet, and its session. The host never waits for a socket:
// what one terminal does not read stays here while the others are served.
class CSlot : public vhost::CHostSink {
public:
    // Sessions are numbered from 1 in the order their terminals came.
    void Attach(int fd, int nNumber, bool bNumbered)
    {
        m_fd = fd;
        m_strPrefix = bNumbered ? "[" + std::to_string(nNumber) + "] " : std::string();
        m_strUnsent.clear();
        m_bBroken = false;
        m_bWantWrite = false;
        m_bLost = false;
        m_bEnded = false;
    }

    void Send(const std::string& strBytes) override
    {
        if (m_fd < 0 || m_bBroken)
            return;
        if (m_strUnsent.empty())
            m_nUnsentSinceMs = NowMs();
        m_strUnsent += strBytes;
        if (m_strUnsent.size() > MAX_UNSENT_BYTES) {
            m_bBroken = true;
            return;
        }
        WriteUnsent();
    }
    void Report(const std::string& strLine) override { PrintLine(m_strPrefix + strLine); }
    void Trace(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning) override
    {
        for (const std::string& strLine : vhost::TraceLines(bToTerminal, strBytes, strMeaning))
            PrintLine(m_strPrefix + strLine);
    }

    // Gives the socket as much of the unsent bytes as it takes now.
    void WriteUnsent()
    {
        while (!m_strUnsent.empty() && !m_bBroken) {
            const ssize_t n = send(m_fd, m_strUnsent.data(), m_strUnsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                m_strUnsent.erase(0, static_cast<size_t>(n));
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            else if (n == 0 || errno != EINTR)
                m_bBroken = true;
        }
    }

    bool SendOverdue(int64_t nNowMs) const
    {
        return !m_strUnsent.empty() && nNowMs >= m_nUnsentSinceMs + SEND_TIMEOUT_MS;
    }

    uint32_t m_nIndex = 0;
    int m_fd = -1;
    std::string m_strPrefix;      // "[3] " before each line of the report; empty with one session
    std::string m_strUnsent;
    int64_t m_nUnsentSinceMs = 0;
    bool m_bBroken = false;       // sending failed or has waited too long
    bool m_bWantWrite = false;    // the socket is watched for room to write
    bool m_bLost = false;         // --check: the terminal went before the script ended
    bool m_bEnded = false;        // --check: finished or lost, and counted as such
    std::unique_ptr<vhost::CHostSession> m_pSession;
};

// The files --watch looks at: the one named on the command line and the
// screen files its script reads.
std::vector<std::string> WatchedFiles(const std::string& strScriptPath, const vhost::CHostScript& script)
{
    std::vector<std::string> vPaths {strScriptPath};
    for (const std::string& strPath : script.m_vFiles) {
        if (std::find(vPaths.begin(), vPaths.end(), strPath) == vPaths.end())
            vPaths.push_back(strPath);
    }
    return vPaths;
}

// The socket loop: one listener and every terminal on one epoll set, and
// the sessions' deadlines in one ordered set, so that a wake costs what is
// ready and due, not the number of terminals.
class CHostServer {
public:
    CHostServer(std::shared_ptr<const vhost::CHostScript> pScript, const vhost::CHostOptions& options);
    ~CHostServer();
    int Run();

private:
    bool Listen();
    bool Serve(int nWaitMs);
    void AcceptAll(int fdListen);
    void ShedConnection(int fdListen);
    bool HasRoom() const;
    void Refuse(int fd, const sockaddr_storage& addr);
    void Open(int fd, const sockaddr_storage& addr);
    void Disconnect(CSlot& slot, const std::string& strWhy);
    void ReadTerminal(CSlot& slot);
    void AfterSession(CSlot& slot);
    void Schedule(CSlot& slot, int64_t nWhenMs);
    void RunDue(int64_t nNowMs);
    void LookAtFiles(int64_t nNowMs);
    void Reload(const std::string& strChanged, int64_t nNowMs);
    bool SessionResult(const CSlot& slot) const;
    int CheckResult() const;
    int TimedOut() const;
    int WaitMs(int64_t nNowMs) const;

    std::shared_ptr<const vhost::CHostScript> m_pScript;  // the script new sessions run
    vhost::CHostOptions m_options;
    bool m_bNumbered = false;  // more than one session: report lines name theirs
    std::vector<int> m_vListen;
    vtools::CEventLoop m_loop;  // the listeners and terminals, and the sessions' deadlines
    int m_fdSpare = -1;        // given up for a moment to refuse a terminal when no descriptor is left
    std::vector<CSlot> m_vSlots;
    std::vector<uint32_t> m_vFree;  // free slots, the lowest index at the back
    int m_nConnected = 0;
    int m_nStarted = 0;
    int m_nEnded = 0;
    vhost::CFileWatch m_watch;
    int64_t m_nNextLookMs = 0;
};

CHostServer::CHostServer(std::shared_ptr<const vhost::CHostScript> pScript, const vhost::CHostOptions& options)
    : m_pScript(std::move(pScript)), m_options(options), m_bNumbered(options.m_nSessions > 1),
      m_vSlots(static_cast<size_t>(options.m_nSessions))
{
    for (uint32_t i = 0; i < m_vSlots.size(); ++i)
        m_vSlots[i].m_nIndex = i;
    for (uint32_t i = static_cast<uint32_t>(m_vSlots.size()); i > 0; --i)
        m_vFree.push_back(i - 1);
}

CHostServer::~CHostServer()
{
    for (CSlot& slot : m_vSlots) {
        if (slot.m_fd >= 0)
            close(slot.m_fd);
    }
    for (int fd : m_vListen)
        close(fd);
    if (m_fdSpare >= 0)
        close(m_fdSpare);
}

bool CHostServer::Listen()
{
    std::string strError;
    std::string strNote;
    if (!m_options.m_bListenGiven) {
        m_vListen = OpenLoopbackListeners(m_options.m_nPort, strError, strNote);
    } else {
        int nErrno = 0;
        const int fd = OpenListener(m_options.m_strListen, m_options.m_nPort, strError, nErrno);
        if (fd >= 0)
            m_vListen.push_back(fd);
    }
    if (m_vListen.empty()) {
        std::fprintf(stderr, "velmar-host: %s\n", strError.c_str());
        return false;
    }
    if (!m_loop.IsOpen()) {
        std::fprintf(stderr, "velmar-host: cannot wait for terminals: %s\n", std::strerror(errno));
        return false;
    }
    for (size_t i = 0; i < m_vListen.size(); ++i) {
        if (!m_loop.Add(m_vListen[i], EPOLLIN, LISTENER_TAG - static_cast<uint32_t>(i))) {
            std::fprintf(stderr, "velmar-host: cannot wait for terminals: %s\n", std::strerror(errno));
            return false;
        }
    }
    m_fdSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The first line names 127.0.0.1 when the host listens there: scripts
    // read the port from it.
    for (int fd : m_vListen) {
        sockaddr_storage addr {};
        socklen_t nLen = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        PrintLine("listening on " + SocketName(addr));
        if (!IsLoopback(addr))
            PrintLine("warning: this address is not a loopback address; any machine that reaches it can connect");
    }
    if (!strNote.empty())
        PrintLine(strNote);
    return true;
}

bool CHostServer::HasRoom() const
{
    // A check runs its sessions once each; otherwise a slot is free again
    // when its terminal has gone.
    return m_options.m_bCheck ? m_nStarted < m_options.m_nSessions : m_nConnected < m_options.m_nSessions;
}

void CHostServer::AcceptAll(int fdListen)
{
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        sockaddr_storage addr {};
        socklen_t nLen = sizeof addr;
        const int fd =
            accept4(fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0 && HasRoom())
            Open(fd, addr);
        else if (fd >= 0)
            Refuse(fd, addr);
        else if (errno == EMFILE || errno == ENFILE)
            ShedConnection(fdListen);
        else if (errno != ECONNABORTED && errno != EINTR)
            return;  // none waiting
    }
}

// Out of file descriptors, a waiting connection would keep the listener
// ready for ever: the spare descriptor makes room to accept and close it.
void CHostServer::ShedConnection(int fdListen)
{
    if (m_fdSpare < 0)
        return;
    close(m_fdSpare);
    const int fd = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        PrintLine("refused a terminal: no file descriptor left");
    }
    m_fdSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void CHostServer::Refuse(int fd, const sockaddr_storage& addr)
{
    close(fd);
    if (!m_bNumbered) {
        PrintLine("refused a second terminal from " + SocketName(addr) + ": one terminal at a time");
        return;
    }
    const std::string strSessions = std::to_string(m_options.m_nSessions);
    PrintLine("refused a terminal from " + SocketName(addr) + ": " +
              (m_options.m_bCheck ? "the check has started its " + strSessions + " sessions"
                                  : strSessions + " terminals are connected (--sessions " + strSessions + ")"));
}

void CHostServer::Open(int fd, const sockaddr_storage& addr)
{
    const uint32_t nIndex = m_vFree.back();
    if (!m_loop.Add(fd, EPOLLIN, nIndex)) {
        close(fd);
        PrintLine("refused a terminal from " + SocketName(addr) + ": " + std::strerror(errno));
        return;
    }
    m_vFree.pop_back();
    // Frames are small and each waits for its reply: none may wait to be
    // joined with the next.
    const int nOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    CSlot& slot = m_vSlots[nIndex];
    slot.Attach(fd, ++m_nStarted, m_bNumbered);
    ++m_nConnected;
    slot.Report("terminal connected from " + SocketName(addr));
    slot.m_pSession = std::make_unique<vhost::CHostSession>(m_pScript, m_options, slot);
    slot.m_pSession->Start(NowMs());
    AfterSession(slot);
}

void CHostServer::Disconnect(CSlot& slot, const std::string& strWhy)
{
    m_loop.Remove(slot.m_fd);
    close(slot.m_fd);
    slot.m_fd = -1;
    slot.m_strUnsent.clear();
    --m_nConnected;
    Schedule(slot, NOT_SCHEDULED);
    slot.Report("terminal disconnected (" + strWhy + ")");
    if (!m_options.m_bCheck) {
        slot.m_pSession.reset();
        m_vFree.push_back(slot.m_nIndex);
        return;
    }
    // The session stays for the result of the check.
    slot.m_bLost = !slot.m_pSession->Finished();
    if (!slot.m_bEnded) {
        slot.m_bEnded = true;
        ++m_nEnded;
    }
}

void CHostServer::ReadTerminal(CSlot& slot)
{
    char buf[vhost::MAX_READ_BYTES];
    const ssize_t n = recv(slot.m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        slot.m_pSession->Receive(std::string(buf, static_cast<size_t>(n)), NowMs());
        AfterSession(slot);
        return;
    }
    if (n == 0)
        Disconnect(slot, "closed by the terminal");
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Disconnect(slot, std::strerror(errno));
}

// Brings the socket's events, the timer and the count of ended sessions in
// line with what the session has just done.
void CHostServer::AfterSession(CSlot& slot)
{
    if (slot.m_bBroken) {
        Disconnect(slot, "sending failed");
        return;
    }
    const bool bWantWrite = !slot.m_strUnsent.empty();
    if (bWantWrite != slot.m_bWantWrite) {
        m_loop.Change(slot.m_fd, EPOLLIN | (bWantWrite ? EPOLLOUT : 0u), slot.m_nIndex);
        slot.m_bWantWrite = bWantWrite;
    }
    const bool bFinished = slot.m_pSession->Finished();
    if (m_options.m_bCheck && bFinished && !slot.m_bEnded) {
        slot.m_bEnded = true;
        ++m_nEnded;
    }
    int64_t nWhenMs = bFinished ? NOT_SCHEDULED : slot.m_pSession->Deadline();
    if (bWantWrite)
        nWhenMs = std::min(nWhenMs, slot.m_nUnsentSinceMs + SEND_TIMEOUT_MS);
    Schedule(slot, nWhenMs);
}

void CHostServer::Schedule(CSlot& slot, int64_t nWhenMs)
{
    m_loop.Deadlines().Set(slot.m_nIndex, nWhenMs);
}

void CHostServer::RunDue(int64_t nNowMs)
{
    for (size_t nIndex : m_loop.Deadlines().Due(nNowMs)) {
        CSlot& slot = m_vSlots[nIndex];
        if (slot.m_fd < 0)
            continue;
        if (slot.SendOverdue(nNowMs)) {
            Disconnect(slot, "sending failed");
            continue;
        }
        slot.m_pSession->Tick(nNowMs);
        AfterSession(slot);
    }
}

bool CHostServer::Serve(int nWaitMs)
{
    const int nEvents = m_loop.Wait(nWaitMs);
    if (nEvents < 0)
        return false;
    bool bListener[MAX_LISTENERS] = {};
    for (int i = 0; i < nEvents; ++i) {
        const uint64_t nTag = m_loop.Tag(i);
        if (nTag > LISTENER_TAG - MAX_LISTENERS) {
            bListener[LISTENER_TAG - nTag] = true;
            continue;
        }
        CSlot& slot = m_vSlots[nTag];
        const uint32_t nReady = m_loop.Events(i);
        if (slot.m_fd >= 0 && (nReady & EPOLLOUT)) {
            slot.WriteUnsent();
            AfterSession(slot);
        }
        if (slot.m_fd >= 0 && (nReady & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            ReadTerminal(slot);
    }
    // After the terminals' events, so that no slot freed and taken again in
    // this wake gets an event meant for its last terminal.
    for (size_t i = 0; i < m_vListen.size(); ++i) {
        if (bListener[i])
            AcceptAll(m_vListen[i]);
    }
    RunDue(NowMs());
    return true;
}

void CHostServer::LookAtFiles(int64_t nNowMs)
{
    if (!m_options.m_bWatch || nNowMs < m_nNextLookMs)
        return;
    m_nNextLookMs = nNowMs + WATCH_INTERVAL_MS;
    std::string strChanged;
    std::vector<std::string> vProblems;
    const bool bChanged = m_watch.Look(nNowMs, strChanged, vProblems);
    for (const std::string& strProblem : vProblems)
        PrintLine("watch: " + strProblem + "; keeping the last good screen");
    if (bChanged)
        Reload(strChanged, nNowMs);
}

void CHostServer::Reload(const std::string& strChanged, int64_t nNowMs)
{
    vhost::CHostScript script;
    std::string strError;
    const bool bLoaded = vhost::LoadScript(m_options.m_strScript, script, strError);
    // The files' state was taken when the change was seen; looking again
    // now could miss a save made since. Only a new list of files starts
    // over, also after an error: a screen file that the script names before
    // it exists is then watched, and taken up when it is written.
    const std::vector<std::string> vPaths = WatchedFiles(m_options.m_strScript, script);
    const bool bSameFiles = vPaths == m_watch.Paths();
    // Saved again while it was read: a later look takes it up once quiet.
    if (bSameFiles && !m_watch.AsTaken())
        return;
    if (!bSameFiles)
        m_watch.Watch(vPaths, nNowMs);
    if (!bLoaded) {
        PrintLine("watch: " + strError + "; keeping the last good screen");
        return;
    }
    // Sessions that have ended keep the script they ran.
    m_pScript = std::make_shared<const vhost::CHostScript>(std::move(script));
    PrintLine("watch: " + strChanged + " changed; " +
              (m_nConnected == 0 ? std::string("no terminal connected")
                                 : "sending the new screen to " + std::to_string(m_nConnected) + " terminal(s)"));
    for (CSlot& slot : m_vSlots) {
        if (slot.m_fd < 0)
            continue;
        slot.m_pSession->ScriptChanged(m_pScript, nNowMs);
        AfterSession(slot);
    }
}

// Prints one session's result of a check; true when it passed.
bool CHostServer::SessionResult(const CSlot& slot) const
{
    const vhost::CHostSession& session = *slot.m_pSession;
    const std::string& strPrefix = slot.m_strPrefix;
    const int nDiff = session.Differences();
    const int nTotal = session.Script().ExpectationCount();
    if (nDiff == 0 && !slot.m_bLost) {
        PrintLine(strPrefix + "check passed: " + std::to_string(session.Matches()) + " of " +
                  std::to_string(nTotal) + " expectations met");
        return true;
    }
    if (slot.m_bLost)
        PrintLine(strPrefix + "check failed: the terminal disconnected before the script ended");
    for (const std::string& str : session.Unchecked())
        PrintLine(strPrefix + "  not checked: " + str);
    PrintLine(strPrefix + "check failed: " + std::to_string(nDiff) + " difference(s), " +
              std::to_string(session.Matches()) + " of " + std::to_string(nTotal) + " expectations met");
    return false;
}

int CHostServer::CheckResult() const
{
    int nFailed = 0;
    for (const CSlot& slot : m_vSlots)
        nFailed += SessionResult(slot) ? 0 : 1;
    if (m_bNumbered && nFailed == 0)
        PrintLine("check passed: every one of " + std::to_string(m_vSlots.size()) + " sessions");
    else if (m_bNumbered)
        PrintLine("check failed: " + std::to_string(nFailed) + " of " + std::to_string(m_vSlots.size()) +
                  " sessions");
    return nFailed == 0 ? EXIT_PASSED : EXIT_FAILED;
}

int CHostServer::TimedOut() const
{
    PrintLine("check timed out after " + std::to_string(m_options.m_nTimeoutMs) + " ms");
    for (const CSlot& slot : m_vSlots) {
        if (!slot.m_pSession || slot.m_bEnded)
            continue;
        for (const std::string& str : slot.m_pSession->Unchecked())
            PrintLine(slot.m_strPrefix + "  not checked: " + str);
    }
    if (m_nStarted == 0)
        PrintLine("  no terminal connected");
    else if (m_nStarted < m_options.m_nSessions)
        PrintLine("  " + std::to_string(m_nStarted) + " of " + std::to_string(m_options.m_nSessions) +
                  " terminals connected");
    return EXIT_TIMEOUT;
}

int CHostServer::WaitMs(int64_t nNowMs) const
{
    int64_t nWait = MAX_WAIT_MS;
    if (m_options.m_bWatch)
        nWait = std::min<int64_t>(nWait, m_nNextLookMs - nNowMs);
    return m_loop.WaitMs(nNowMs, nWait);
}

int CHostServer::Run()
{
    if (!Listen())
        return EXIT_USAGE;
    const int64_t nCheckDeadline = NowMs() + m_options.m_nTimeoutMs;
    if (m_options.m_bWatch) {
        m_watch.Watch(WatchedFiles(m_options.m_strScript, *m_pScript), NowMs());
        m_nNextLookMs = NowMs() + WATCH_INTERVAL_MS;
    }
    while (!vtools::StopRequested()) {
        if (m_options.m_bCheck && m_nEnded == m_options.m_nSessions)
            return CheckResult();
        const int64_t nNow = NowMs();
        if (m_options.m_bCheck && nNow >= nCheckDeadline)
            return TimedOut();
        std::fflush(stdout);
        if (!Serve(WaitMs(nNow)))
            break;
        LookAtFiles(NowMs());
    }
    PrintLine("stopped");
    // An interrupted check has not passed.
    return m_options.m_bCheck ? EXIT_TIMEOUT : EXIT_PASSED;
}

// Raises the limit on open files as far as the system lets this process;
// false, with a message, when the sessions asked for still do not fit.
bool MakeRoomForSessions(int nSessions)
{
    const unsigned long long nNeed = static_cast<unsigned long long>(nSessions) + SPARE_FDS;
    unsigned long long nLimit = 0;
    unsigned long long nOpen = 0;
    if (vtools::FitOpenFiles(nNeed, nLimit, &nOpen))
        return true;
    const std::string strOpen = nOpen == 0 ? std::string() : " besides the " + std::to_string(nOpen) + " it has open";
    std::fprintf(stderr,
                 "velmar-host: --sessions %d needs %llu file descriptors, but this process may open only %llu%s; "
                 "raise the hard limit (ulimit -Hn) or ask for at most %llu sessions\n",
                 nSessions, nNeed, nLimit, strOpen.c_str(), nLimit > SPARE_FDS ? nLimit - SPARE_FDS : 0);
    return false;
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
    if (!MakeRoomForSessions(options.m_nSessions))
        return EXIT_USAGE;
    auto pScript = std::make_shared<vhost::CHostScript>();
    vhost::CHostScript& script = *pScript;
    const bool bLoaded = options.m_strScript.empty() ? vhost::LoadDemoScript(script, strError)
                                                     : vhost::LoadScript(options.m_strScript, script, strError);
    if (!bLoaded) {
        std::fprintf(stderr, "velmar-host: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    vtools::InstallStopSignals();
    std::setvbuf(stdout, nullptr, _IOFBF, REPORT_BUFFER_BYTES);
    PrintLine("velmar-host: script " + script.m_strName + ", " + std::to_string(script.m_vSteps.size()) +
              " screen(s), QLSA address " + std::to_string(options.m_nQLSA) +
              (options.m_bCheck ? ", check mode" : "") +
              (options.m_nSessions > 1 ? ", up to " + std::to_string(options.m_nSessions) + " terminals" : "") +
              (options.m_bWatch ? ", watching " + options.m_strScript : ""));
    CHostServer server(pScript, options);
    return server.Run();
}
