// Name lookup on a thread of its own, and each address's share of the time.
// What the thread and its caller share is kept alive by whichever ends last.
#include "hostlookup.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int> g_nStrayLookups{0};

int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CHostAnswer LookUpHost(const std::string& strHost, unsigned nPort, int nFlags)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | nFlags;
    addrinfo* pList = nullptr;
    CHostAnswer answer;
    answer.m_nResult = getaddrinfo(strHost.c_str(), std::to_string(nPort).c_str(), &hints, &pList);
    answer.m_nErrno = errno;
    if (answer.m_nResult != 0)
        return answer;
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        CHostAddress address;
        std::memcpy(&address.m_addr, p->ai_addr, p->ai_addrlen);
        address.m_nLen = p->ai_addrlen;
        address.m_nFamily = p->ai_family;
        address.m_nProtocol = p->ai_protocol;
        answer.m_vAddresses.push_back(address);
    }
    freeaddrinfo(pList);
    return answer;
}

int64_t AddressShareMs(int64_t nLeftMs, size_t nAddressesLeft)
{
    if (nAddressesLeft == 0)
        return nLeftMs;
    return nLeftMs / static_cast<int64_t>(nAddressesLeft);
}

struct CHostLookup::CShared {
    std::mutex m_mutex;
    bool m_bDone = false;
    bool m_bGivenUp = false;
    CHostAnswer m_answer;
    int m_fdEvent = -1;
    ~CShared()
    {
        if (m_fdEvent >= 0)
            close(m_fdEvent);
    }
};

// What a lookup's thread is given; it owns it.
struct CHostLookup::CJob {
    std::shared_ptr<CShared> m_pShared;
    std::string m_strHost;
    unsigned m_nPort;
};

CHostLookup::~CHostLookup()
{
    GiveUp();
}

bool CHostLookup::Start(const std::string& strHost, unsigned nPort, int& nError)
{
    GiveUp();
    auto pShared = std::make_shared<CShared>();
    pShared->m_fdEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pShared->m_fdEvent < 0) {
        nError = errno;
        return false;
    }
    // pthread rather than std::thread: a thread that cannot be made is a
    // failed lookup to report, not an exception.
    auto* pJob = new CJob{pShared, strHost, nPort};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    nError = pthread_create(&thread, &attr, &CHostLookup::Run, pJob);
    pthread_attr_destroy(&attr);
    if (nError != 0) {
        delete pJob;
        return false;
    }
    m_pShared = pShared;
    return true;
}

void* CHostLookup::Run(void* pArg)
{
    std::unique_ptr<CJob> pJob(static_cast<CJob*>(pArg));
    CHostAnswer answer = LookUpHost(pJob->m_strHost, pJob->m_nPort, 0);
    CShared& shared = *pJob->m_pShared;
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    shared.m_answer = std::move(answer);
    shared.m_bDone = true;
    if (shared.m_bGivenUp)
        --g_nStrayLookups;
    // The caller reads the answer under the lock; this only wakes it, and a
    // counter that cannot be written is already readable.
    const uint64_t nOne = 1;
    if (write(shared.m_fdEvent, &nOne, sizeof nOne) < 0) {
    }
    return nullptr;
}

int CHostLookup::Fd() const
{
    return m_pShared ? m_pShared->m_fdEvent : -1;
}

bool CHostLookup::Take(CHostAnswer& answer)
{
    if (!m_pShared)
        return false;
    // Held here until the lock inside it is let go: the lookup's thread may
    // already have dropped its share.
    const std::shared_ptr<CShared> pShared = m_pShared;
    std::lock_guard<std::mutex> lock(pShared->m_mutex);
    if (!pShared->m_bDone)
        return false;
    answer = std::move(pShared->m_answer);
    m_pShared.reset();
    return true;
}

bool CHostLookup::WaitFor(int nLimitMs, CHostAnswer& answer)
{
    const int64_t nEndMs = SteadyMs() + (nLimitMs > 0 ? nLimitMs : 0);
    for (;;) {
        if (Take(answer))
            return true;
        const int64_t nLeftMs = nEndMs - SteadyMs();
        if (!m_pShared || nLeftMs <= 0)
            return false;
        pollfd p {m_pShared->m_fdEvent, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(nLeftMs)) < 0 && errno != EINTR)
            return false;
    }
}

void CHostLookup::GiveUp()
{
    if (!m_pShared)
        return;
    {
        std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
        if (!m_pShared->m_bDone) {
            // The thread counts itself out when it ends.
            m_pShared->m_bGivenUp = true;
            ++g_nStrayLookups;
        }
    }
    m_pShared.reset();
}

int CHostLookup::Strays()
{
    return g_nStrayLookups;
}
