// Name lookup on a thread of its own. getaddrinfo cannot be cancelled, so a
// lookup that is given up leaves its thread to end when the resolver does;
// what the thread and the loop share is kept alive by whichever ends last.
#include "drivelookup.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vdrive {

namespace {

// getaddrinfo's answer as a list of addresses; its error code, 0 for none,
// and what it means.
int Resolve(const std::string& strHost, int nPort, int nFlags, std::vector<CAddress>& vAddresses,
            std::string& strWhy)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | nFlags;
    addrinfo* pList = nullptr;
    const int nErr = getaddrinfo(strHost.c_str(), std::to_string(nPort).c_str(), &hints, &pList);
    if (nErr != 0) {
        strWhy = nErr == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(nErr);
        return nErr;
    }
    for (const addrinfo* p = pList; p; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        CAddress address;
        std::memcpy(&address.m_addr, p->ai_addr, p->ai_addrlen);
        address.m_nLen = p->ai_addrlen;
        address.m_nFamily = p->ai_family;
        address.m_nProtocol = p->ai_protocol;
        vAddresses.push_back(address);
    }
    freeaddrinfo(pList);
    if (vAddresses.empty())
        strWhy = "no address";
    return vAddresses.empty() ? EAI_NONAME : 0;
}

}  // namespace

struct CAddressLookup::CShared {
    std::mutex m_mutex;
    bool m_bDone = false;
    std::string m_strWhy;
    std::vector<CAddress> m_vAddresses;
    int m_fdEvent = -1;
    ~CShared()
    {
        if (m_fdEvent >= 0)
            close(m_fdEvent);
    }
};

// What a lookup's thread is given; it owns it.
struct CAddressLookup::CJob {
    std::shared_ptr<CShared> m_pShared;
    std::string m_strHost;
    int m_nPort;
};

CAddressLookup::CAddressLookup(std::string strHost, int nPort) : m_strHost(std::move(strHost)), m_nPort(nPort) {}

CAddressLookup::~CAddressLookup() = default;

void CAddressLookup::Start(int64_t nNowMs, int nTimeoutMs)
{
    m_nTimeoutMs = nTimeoutMs;
    m_nDeadlineMs = nNowMs + nTimeoutMs;
    std::vector<CAddress> vAddresses;
    std::string strWhy;
    if (Resolve(m_strHost, m_nPort, AI_NUMERICHOST, vAddresses, strWhy) != EAI_NONAME) {
        Take(strWhy, vAddresses);
        return;
    }
    auto pShared = std::make_shared<CShared>();
    pShared->m_fdEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pShared->m_fdEvent < 0) {
        m_eState = LOOKUP_FAILED;
        m_strError = "cannot resolve " + m_strHost + ": " + std::strerror(errno);
        return;
    }
    // pthread rather than std::thread: a thread that cannot be made is a
    // failed lookup to report, not an exception that ends the program.
    auto* pJob = new CJob{pShared, m_strHost, m_nPort};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int nErr = pthread_create(&thread, &attr, &CAddressLookup::Run, pJob);
    pthread_attr_destroy(&attr);
    if (nErr != 0) {
        delete pJob;
        m_eState = LOOKUP_FAILED;
        m_strError = "cannot resolve " + m_strHost + ": " + std::strerror(nErr);
        return;
    }
    m_pShared = pShared;
}

void* CAddressLookup::Run(void* pArg)
{
    std::unique_ptr<CJob> pJob(static_cast<CJob*>(pArg));
    std::vector<CAddress> vFound;
    std::string strFound;
    Resolve(pJob->m_strHost, pJob->m_nPort, 0, vFound, strFound);
    CShared& shared = *pJob->m_pShared;
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    shared.m_strWhy = strFound;
    shared.m_vAddresses = std::move(vFound);
    shared.m_bDone = true;
    // The loop reads the answer under the lock; this only wakes it, and a
    // counter that cannot be written is already readable.
    const uint64_t nOne = 1;
    if (write(shared.m_fdEvent, &nOne, sizeof nOne) < 0) {
    }
    return nullptr;
}

int CAddressLookup::Fd() const
{
    return (m_pShared && !Ended()) ? m_pShared->m_fdEvent : -1;
}

bool CAddressLookup::Poll(int64_t nNowMs)
{
    if (Ended())
        return true;
    if (m_pShared) {
        std::unique_lock<std::mutex> lock(m_pShared->m_mutex);
        if (m_pShared->m_bDone) {
            const std::string strWhy = m_pShared->m_strWhy;
            const std::vector<CAddress> vAddresses = m_pShared->m_vAddresses;
            lock.unlock();
            Take(strWhy, vAddresses);
            return true;
        }
    }
    if (nNowMs < m_nDeadlineMs)
        return false;
    m_eState = LOOKUP_FAILED;
    m_strError = "cannot resolve " + m_strHost + ": no answer from the name service within " +
                 std::to_string(m_nTimeoutMs) + " ms";
    return true;
}

void CAddressLookup::Take(const std::string& strWhy, const std::vector<CAddress>& vAddresses)
{
    m_vAddresses = vAddresses;
    m_pShared.reset();
    if (strWhy.empty()) {
        m_eState = LOOKUP_DONE;
        return;
    }
    m_eState = LOOKUP_FAILED;
    m_strError = "cannot resolve " + m_strHost + ": " + strWhy;
}

}  // namespace vdrive
