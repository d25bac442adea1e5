// Loopback hosts that tests need beyond a plain listener: one that never
// answers a connection request.
#pragma once

#include <vector>

// A listener on 127.0.0.1 whose accept queue is full: it never accepts, so
// the system drops every new connection request and a client's handshake
// goes unanswered, as with a host that is switched off.
class CUnansweringHost {
public:
    CUnansweringHost();
    ~CUnansweringHost();
    CUnansweringHost(const CUnansweringHost&) = delete;
    CUnansweringHost& operator=(const CUnansweringHost&) = delete;

    int Port() const { return m_nPort; }
    // True once a connection request no longer completes.
    bool IsFull() const { return m_bFull; }

private:
    int m_nListen = -1;
    int m_nPort = 0;
    bool m_bFull = false;
    std::vector<int> m_vClients;  // the connections that fill the queue
};
