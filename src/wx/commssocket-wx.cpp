// The TCP link to the host. The name lookup runs on a resolver thread of its
// own that the owner waits for within the connect limit; connect runs on the
// owner's thread; one receive thread per connection turns every read into an
// event for the owner, who is the only one to close the socket or join the
// thread.
#include "commssocket-wx.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "hostlookup.h"

// Defined together, in this order, so that the three types take consecutive
// values from the toolkit's counter while static objects are initialised.
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_CONNECT(wxNewEventType());
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DISCONNECT(wxNewEventType());
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DATARX(wxNewEventType());

CCommsSocket::ThreadCreateFn CCommsSocket::s_pfnThreadCreate = &pthread_create;

namespace {

int MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    const auto spent = std::chrono::steady_clock::now() - start;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
}

bool SetBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a connect in progress to end, however often a signal interrupts
// the wait; 0 when it ended within the time and the host accepted it, else
// the errno of the failure (ETIMEDOUT when the time ran out).
int AwaitConnect(int fd, int limitMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int left = limitMs - MillisecondsSince(start);
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return errno;
        if (rc == 0)
            return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }
}

}  // namespace

bool ResolveWithin(const char* host, unsigned short port, int limitMs, std::vector<CLinkAddress>* addresses,
                   std::string* error)
{
    addresses->clear();
    // The resolver's own time-outs add up to far more than the limit, and
    // it cannot be interrupted: a lookup past the limit is left to end on
    // its own, and only a few such may be outstanding at once.
    if (CHostLookup::Strays() >= COMMS_MAX_STRAY_LOOKUPS) {
        *error = "Earlier name lookups have not finished";
        return false;
    }
    CHostLookup lookup;
    int startError = 0;
    if (!lookup.Start(host, port, startError)) {
        *error = std::strerror(startError);
        return false;
    }
    CHostAnswer answer;
    if (!lookup.WaitFor(limitMs, answer)) {
        // Its thread counts itself out of the strays when it ends.
        lookup.GiveUp();
        *error = "The name lookup timed out";
        return false;
    }
    if (answer.m_nResult != 0) {
        *error = gai_strerror(answer.m_nResult);
        return false;
    }
    if (answer.m_vAddresses.empty()) {
        *error = gai_strerror(EAI_NONAME);
        return false;
    }
    addresses->clear();
    for (const CHostAddress& found : answer.m_vAddresses) {
        CLinkAddress address;
        address.address = found.m_addr;
        address.length = found.m_nLen;
        addresses->push_back(address);
    }
    return true;
}

CCommsSocket::CCommsSocket() = default;

CCommsSocket::~CCommsSocket()
{
    Close();
}

bool CCommsSocket::Connect(const char* host, unsigned short port)
{
    Close();
    const auto start = std::chrono::steady_clock::now();
    std::vector<CLinkAddress> addresses;
    if (!ResolveWithin(host, port, COMMS_CONNECT_LIMIT_MS, &addresses, &m_strLastError))
        return false;
    // The name lookup counts against the same limit as the handshakes.
    return ConnectToAny(addresses, COMMS_CONNECT_LIMIT_MS - MillisecondsSince(start));
}

bool CCommsSocket::ConnectToAny(const std::vector<CLinkAddress>& addresses, int limitMs)
{
    Close();
    const auto start = std::chrono::steady_clock::now();
    m_strLastError = std::strerror(addresses.empty() ? EADDRNOTAVAIL : ETIMEDOUT);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const int left = limitMs - MillisecondsSince(start);
        if (left <= 0) {
            m_strLastError = std::strerror(ETIMEDOUT);
            return false;
        }
        const int share = static_cast<int>(AddressShareMs(left, addresses.size() - i));
        const sockaddr* address = reinterpret_cast<const sockaddr*>(&addresses[i].address);
        m_nSocket = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int error = m_nSocket < 0 ? errno : ConnectWithin(address, addresses[i].length, share);
        if (error == 0)
            return StartReceiving();
        // The last failure is the one reported: it is the reason of the
        // address tried last.
        m_strLastError = std::strerror(error);
        if (m_nSocket >= 0)
            close(m_nSocket);
        m_nSocket = -1;
    }
    return false;
}

bool CCommsSocket::StartReceiving()
{
    m_bIsConnected = true;
    m_bRxRunning = true;
    m_nPending = 0;
    ++m_nGeneration;
    // Posted before the thread exists, so it always comes ahead of the
    // thread's first DATARX in the handler's queue.
    PostEvent(EVT_COMMS_CONNECT);

    if (s_pfnThreadCreate(&m_hRxThread, nullptr, &CCommsSocket::RecvThread, this) != 0) {
        // Without a reader the link could send but would never see the host
        // again; end it and tell the owner, whose CONNECT is already queued,
        // so that it goes back to waiting for its next attempt.
        m_bRxRunning = false;
        m_bIsConnected = false;
        close(m_nSocket);
        m_nSocket = -1;
        m_bHasRxThread = false;
        m_strLastError = std::strerror(EAGAIN);
        PostEvent(EVT_COMMS_DISCONNECT);
        return false;
    }
    m_bHasRxThread = true;
    return true;
}

int CCommsSocket::ConnectWithin(const sockaddr* address, socklen_t length, int limitMs)
{
    // A host that drops the handshake would otherwise hold the caller for the
    // system's own time-out, minutes; the socket goes back to blocking after,
    // so the receive thread and Send work as they always have.
    if (limitMs <= 0)
        return ETIMEDOUT;
    if (!SetBlocking(m_nSocket, false))
        return errno;
    const int rc = connect(m_nSocket, address, length);
    if (rc != 0 && errno != EINPROGRESS)
        return errno;
    if (rc != 0) {
        const int error = AwaitConnect(m_nSocket, limitMs);
        if (error != 0)
            return error;
    }
    return SetBlocking(m_nSocket, true) ? 0 : errno;
}

void CCommsSocket::Close()
{
    m_bRxRunning = false;
    m_bIsConnected = false;
    // Shutting down, not closing, is what wakes a recv blocked in the
    // receive thread; the descriptor must outlive the thread that reads it.
    if (m_nSocket >= 0)
        shutdown(m_nSocket, SHUT_RDWR);
    if (m_bHasRxThread) {
        pthread_join(m_hRxThread, nullptr);
        m_bHasRxThread = false;
        m_hRxThread = pthread_t{};
    }
    if (m_nSocket >= 0) {
        close(m_nSocket);
        m_nSocket = -1;
    }
}

int CCommsSocket::Send(const void* data, int length)
{
    if (!m_bIsConnected || m_nSocket < 0 || data == nullptr || length <= 0)
        return 0;

    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        // A peer that has gone away must fail the call, not kill the program
        // with SIGPIPE.
        const ssize_t n = send(m_nSocket, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<int>(n);
    }
    return sent;
}

int CCommsSocket::Send(const char* data, int length)
{
    return Send(static_cast<const void*>(data), length);
}

void* CCommsSocket::RecvThread(void* arg)
{
    CCommsSocket* link = static_cast<CCommsSocket*>(arg);
    std::array<char, COMMS_RX_BUFFER> buffer;

    while (link->m_bRxRunning) {
        if (!link->WaitForRoom())
            break;
        const ssize_t n = recv(link->m_nSocket, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            // The descriptor stays open and this thread stays to be joined:
            // both belong to the owner, who ends them in Close.
            link->m_bIsConnected = false;
            link->m_bRxRunning = false;
            link->PostEvent(EVT_COMMS_DISCONNECT);
            break;
        }
        // One character per byte, so NUL and the upper half survive and the
        // receiver recovers the very bytes with To8BitData.
        if (link->m_pHandler)
            ++link->m_nPending;
        link->PostEvent(EVT_COMMS_DATARX, wxString::From8BitData(buffer.data(), static_cast<size_t>(n)));
    }
    return nullptr;
}

bool CCommsSocket::WaitForRoom()
{
    // A short sleep per round: the owner handles a read in far less time
    // than a host takes to fill a socket buffer, and Close ends the wait.
    constexpr int ROOM_WAIT_US = 1000;
    while (m_nMaxPending > 0 && m_nPending >= m_nMaxPending) {
        if (!m_bRxRunning)
            return false;
        usleep(ROOM_WAIT_US);
    }
    return m_bRxRunning;
}

void CCommsSocket::ReadHandled()
{
    // A read handled without its event cannot be told from the current
    // connection's: the count never goes below 0.
    int pending = m_nPending;
    while (pending > 0 && !m_nPending.compare_exchange_weak(pending, pending - 1)) {
    }
}

void CCommsSocket::ReadHandled(const wxCommandEvent& read)
{
    if (read.GetInt() == m_nGeneration)
        ReadHandled();
}

void CCommsSocket::PostEvent(const wxEventTypeTag<wxCommandEvent>& type, const wxString& payload)
{
    if (m_pHandler == nullptr)
        return;
    wxCommandEvent event(type, 0);
    event.SetString(payload);
    // The connection the event belongs to; the owner's thread changes the
    // number only while no receive thread runs.
    event.SetInt(m_nGeneration);
    // wxPostEvent copies the event into the handler's queue, so the
    // receive thread never calls into the handler itself.
    wxPostEvent(m_pHandler, event);
}
