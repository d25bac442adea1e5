// The TCP link to the host. Name lookup and connect run on the owner's
// thread; one receive thread per connection turns every read into an event
// for the owner, who is the only one to close the socket or join the thread.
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
#include <cstdio>
#include <cstring>

// Defined together, in this order, so that the three types take consecutive
// values from the toolkit's counter while static objects are initialised.
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_CONNECT(wxNewEventType());
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DISCONNECT(wxNewEventType());
const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DATARX(wxNewEventType());

CCommsSocket::ThreadCreateFn CCommsSocket::s_pfnThreadCreate = &pthread_create;

namespace {

// Room for the largest port number as decimal text.
constexpr size_t PORT_TEXT_BUFFER = 16;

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
// the wait; true when it ended within the time and the host accepted it.
bool AwaitConnect(int fd, int limitMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int left = limitMs - MillisecondsSince(start);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        return error == 0;
    }
}

}  // namespace

CCommsSocket::CCommsSocket() = default;

CCommsSocket::~CCommsSocket()
{
    Close();
}

bool CCommsSocket::Connect(const char* host, unsigned short port)
{
    Close();
    const auto start = std::chrono::steady_clock::now();

    char service[PORT_TEXT_BUFFER];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0)
        return false;
    if (list == nullptr)
        return false;

    // Only the first address is tried: a refusal there is the answer, even
    // if a later address of the same name would have been reachable.
    m_nSocket = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (m_nSocket < 0) {
        freeaddrinfo(list);
        m_nSocket = -1;
        return false;
    }
    // The name lookup counts against the same limit as the handshake.
    const int limitMs = COMMS_CONNECT_LIMIT_MS - MillisecondsSince(start);
    const bool connected = ConnectWithin(list->ai_addr, list->ai_addrlen, limitMs);
    freeaddrinfo(list);
    if (!connected) {
        close(m_nSocket);
        m_nSocket = -1;
        return false;
    }

    m_bIsConnected = true;
    m_bRxRunning = true;
    m_nPending = 0;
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
        PostEvent(EVT_COMMS_DISCONNECT);
        return false;
    }
    m_bHasRxThread = true;
    return true;
}

bool CCommsSocket::ConnectWithin(const sockaddr* address, socklen_t length, int limitMs)
{
    // A host that drops the handshake would otherwise hold the caller for the
    // system's own time-out, minutes; the socket goes back to blocking after,
    // so the receive thread and Send work as they always have.
    if (limitMs <= 0 || !SetBlocking(m_nSocket, false))
        return false;
    const int rc = connect(m_nSocket, address, length);
    if (rc != 0 && errno != EINPROGRESS)
        return false;
    if (rc != 0 && !AwaitConnect(m_nSocket, limitMs))
        return false;
    return SetBlocking(m_nSocket, true);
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
    // Reads of an earlier connection may still be handled after a new one
    // began counting from 0: the count never goes below it.
    int pending = m_nPending;
    while (pending > 0 && !m_nPending.compare_exchange_weak(pending, pending - 1)) {
    }
}

void CCommsSocket::PostEvent(const wxEventTypeTag<wxCommandEvent>& type, const wxString& payload)
{
    if (m_pHandler == nullptr)
        return;
    wxCommandEvent event(type, 0);
    event.SetString(payload);
    // wxPostEvent copies the event into the handler's queue, so the
    // receive thread never calls into the handler itself.
    wxPostEvent(m_pHandler, event);
}
