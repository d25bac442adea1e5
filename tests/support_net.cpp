#include "support_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// More than the queue of a listen backlog of 0 can ever hold.
constexpr int MAX_FILLERS = 16;
// A loopback handshake that has not ended by then is not answered.
constexpr int HANDSHAKE_WAIT_MS = 300;

sockaddr_in Loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    return addr;
}

// Starts a connection without waiting; true when it completed in time.
bool ConnectsInTime(int fd, int port)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const sockaddr_in addr = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, HANDSHAKE_WAIT_MS) <= 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

}  // namespace

CUnansweringHost::CUnansweringHost()
{
    m_nListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_nListen, 0);
    socklen_t length = sizeof addr;
    getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &length);
    m_nPort = ntohs(addr.sin_port);

    for (int i = 0; i < MAX_FILLERS && !m_bFull; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        m_vClients.push_back(fd);
        m_bFull = !ConnectsInTime(fd, m_nPort);
    }
}

CUnansweringHost::~CUnansweringHost()
{
    for (int fd : m_vClients)
        close(fd);
    close(m_nListen);
}
