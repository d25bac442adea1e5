// The driver's name lookup: a numeric address at once, a name on the
// terminal's lookup thread, given up at the driver's deadline.
#include "drivelookup.h"

#include <netdb.h>

#include <cstring>
#include <utility>

namespace vdrive {

namespace {

// Why an answer holds no address; empty when it holds one.
std::string Why(const CHostAnswer& answer)
{
    // For EAI_SYSTEM the real reason is the saved errno, which gai_strerror cannot tell.
    if (answer.m_nResult == EAI_SYSTEM)
        return std::strerror(answer.m_nErrno);
    if (answer.m_nResult != 0)
        return gai_strerror(answer.m_nResult);
    return answer.m_vAddresses.empty() ? "no address" : "";
}

}  // namespace

CAddressLookup::CAddressLookup(std::string strHost, int nPort) : m_strHost(std::move(strHost)), m_nPort(nPort) {}

void CAddressLookup::Start(int64_t nNowMs, int nTimeoutMs)
{
    m_nTimeoutMs = nTimeoutMs;
    m_nDeadlineMs = nNowMs + nTimeoutMs;
    CHostAnswer numeric = LookUpHost(m_strHost, static_cast<unsigned>(m_nPort), AI_NUMERICHOST);
    // EAI_NONAME here means that the text is not a numeric address, so it is tried as a name on
    // the thread. An answer with addresses, or a different error, ends the lookup before Start
    // returns.
    if (numeric.m_nResult != EAI_NONAME && Why(numeric) != "no address") {
        Take(std::move(numeric));
        return;
    }
    int nError = 0;
    // A thread that cannot be started ends the lookup as failed, so the first Poll already returns
    // true.
    if (!m_lookup.Start(m_strHost, static_cast<unsigned>(m_nPort), nError))
        Fail(std::strerror(nError));
}

int CAddressLookup::Fd() const
{
    return Ended() ? -1 : m_lookup.Fd();
}

bool CAddressLookup::Poll(int64_t nNowMs)
{
    if (Ended())
        return true;
    CHostAnswer answer;
    // The answer is looked for before the deadline is checked, so one that has come is used even
    // when Poll runs late.
    if (m_lookup.Take(answer)) {
        Take(std::move(answer));
        return true;
    }
    if (nNowMs < m_nDeadlineMs)
        return false;
    m_lookup.GiveUp();
    Fail("no answer from the name service within " + std::to_string(m_nTimeoutMs) + " ms");
    return true;
}

void CAddressLookup::Take(CHostAnswer answer)
{
    // The reason is worked out before the addresses are moved away; afterwards a good answer could
    // look like "no address".
    const std::string strWhy = Why(answer);
    m_vAddresses = std::move(answer.m_vAddresses);
    if (strWhy.empty())
        m_eState = LOOKUP_DONE;
    else
        Fail(strWhy);
}

void CAddressLookup::Fail(const std::string& strWhy)
{
    m_eState = LOOKUP_FAILED;
    m_strError = "cannot resolve " + m_strHost + ": " + strWhy;
}

}  // namespace vdrive
