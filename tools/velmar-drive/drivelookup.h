// The host's name looked up off the loop: a resolver that never answers
// holds a thread of its own (the terminal's lookup, hostlookup.h), not the
// terminals, and the lookup counts against the same limit as connecting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostlookup.h"

namespace vdrive {

// One address a name resolves to, in the order the resolver gave them.
using CAddress = CHostAddress;

class CAddressLookup {
public:
    CAddressLookup(std::string strHost, int nPort);
    CAddressLookup(const CAddressLookup&) = delete;
    CAddressLookup& operator=(const CAddressLookup&) = delete;

    // A numeric address is taken at once; a name goes to a thread, and the
    // lookup gives up after nTimeoutMs.
    void Start(int64_t nNowMs, int nTimeoutMs);
    // Readable once the thread has an answer; -1 when none is awaited.
    int Fd() const;
    // Takes the thread's answer when it has come, or gives up when the
    // deadline has passed; true once the lookup has ended either way.
    bool Poll(int64_t nNowMs);
    int64_t Deadline() const { return Ended() ? INT64_MAX : m_nDeadlineMs; }

    bool Ended() const { return m_eState != LOOKUP_PENDING; }
    bool Failed() const { return m_eState == LOOKUP_FAILED; }
    const std::vector<CAddress>& Addresses() const { return m_vAddresses; }
    // Why it failed, as "cannot resolve HOST: reason".
    const std::string& Error() const { return m_strError; }

private:
    enum EState { LOOKUP_PENDING, LOOKUP_DONE, LOOKUP_FAILED };

    void Take(CHostAnswer answer);
    void Fail(const std::string& strWhy);

    std::string m_strHost;
    int m_nPort;
    int m_nTimeoutMs = 0;
    int64_t m_nDeadlineMs = INT64_MAX;
    EState m_eState = LOOKUP_PENDING;
    std::vector<CAddress> m_vAddresses;
    std::string m_strError;
    CHostLookup m_lookup;
};

}  // namespace vdrive
