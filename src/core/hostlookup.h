// The host's name looked up within a time limit, and the share of that limit
// each of its addresses gets: the part of connecting that the window's link
// and velmar-drive both need. getaddrinfo cannot be interrupted, so the
// lookup runs on a thread of its own, which a caller that stops waiting
// leaves to end when the resolver does. No toolkit in here.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One address a name resolves to, in the order the resolver gave them.
struct CHostAddress {
    sockaddr_storage m_addr {};
    socklen_t m_nLen = 0;
    int m_nFamily = 0;
    int m_nProtocol = 0;
};

// What a lookup found: getaddrinfo's code (0 when it succeeded), the errno
// that goes with EAI_SYSTEM, and the addresses of a TCP stream to the port.
struct CHostAnswer {
    int m_nResult = 0;
    int m_nErrno = 0;
    std::vector<CHostAddress> m_vAddresses;
};

// getaddrinfo for a TCP stream, on the caller's thread; nFlags are added to
// AI_NUMERICSERV (AI_NUMERICHOST: a numeric address only, without asking
// the name service).
CHostAnswer LookUpHost(const std::string& strHost, unsigned nPort, int nFlags);

// How long the address tried now may take: an equal share of the time left
// for each address still to try, itself included, so that one that drops
// the handshake silently leaves the others their turn; the last has all.
int64_t AddressShareMs(int64_t nLeftMs, size_t nAddressesLeft);

// One lookup on a thread of its own. Its answer is taken by the caller, who
// either waits for it (WaitFor) or watches Fd in a loop of its own (Take).
class CHostLookup {
public:
    CHostLookup() = default;
    // A lookup still running is given up.
    ~CHostLookup();
    CHostLookup(const CHostLookup&) = delete;
    CHostLookup& operator=(const CHostLookup&) = delete;

    // Starts looking strHost up; false, with an errno in nError, when no
    // thread or wake-up can be made.
    bool Start(const std::string& strHost, unsigned nPort, int& nError);
    // Readable once the answer has come; -1 when none is awaited.
    int Fd() const;
    // The answer, once it has come; false while the lookup runs.
    bool Take(CHostAnswer& answer);
    // Waits up to nLimitMs for the answer, however often a signal comes;
    // false when it has not come by then.
    bool WaitFor(int nLimitMs, CHostAnswer& answer);
    // Stops waiting: the thread ends when the resolver answers, counted by
    // Strays until then.
    void GiveUp();
    // Lookups given up whose threads still run, in the whole process.
    static int Strays();

private:
    struct CShared;
    struct CJob;
    static void* Run(void* pArg);

    std::shared_ptr<CShared> m_pShared;  // with the thread, while one is awaited
};
