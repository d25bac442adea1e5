// What velmar-web counts for /metrics, and its text in Prometheus'
// exposition format.
#pragma once

#include <array>
#include <map>
#include <string>

namespace vweb {

// Seconds from the operator's transmit to the host's answer: the upper
// bounds of the histogram's buckets, +Inf besides.
constexpr std::array<double, 11> ROUND_TRIP_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct CHistogram {
    std::array<unsigned long long, ROUND_TRIP_BUCKETS.size()> m_aBuckets{};  // each its own, not cumulative
    unsigned long long m_nCount = 0;
    double m_dSum = 0;

    void Observe(double dSeconds);
};

struct CWebMetrics {
    unsigned long long m_nHostConnects = 0;
    std::map<std::string, unsigned long long> m_hostConnectFailures;  // by reason
    std::map<std::string, unsigned long long> m_messagesRefused;       // by reason
    CHistogram m_roundTrips;
    unsigned long long m_nHostBytesIn = 0;
    unsigned long long m_nHostBytesOut = 0;
    unsigned long long m_nPageBytesIn = 0;
    unsigned long long m_nPageBytesOut = 0;
    unsigned long long m_nLogins = 0;
    unsigned long long m_nLoginsRefused = 0;
};

// What is open now, beside the counts.
struct CWebGauges {
    int m_nSessions = 0;
    int m_nDetached = 0;  // of them, waiting for their page to come back
    int m_nPages = 0;
    int m_nMaxSessions = 0;
};

std::string MetricsText(const CWebMetrics& metrics, const CWebGauges& gauges);

// The reason of a failed host connection, as a metric's label: refused,
// timeout, unreachable, name, other.
const char* ConnectFailureReason(int nErrno, bool bTimedOut, bool bLookup);

}  // namespace vweb
