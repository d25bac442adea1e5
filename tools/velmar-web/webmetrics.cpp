// velmar-web's metrics as Prometheus reads them.
#include "webmetrics.h"

#include <cerrno>
#include <cstdio>

namespace vweb {

namespace {

// Seventeen significant digits are enough to read back the same double, at the price of a look
// such as 0.10000000000000001 for 0.1. The longest such number takes 24 characters, so the buffer
// holds it.
std::string Number(double d)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.17g", d);
    return sz;
}

// A metric's HELP and TYPE lines.
std::string Head(const char* pszName, const char* pszType, const char* pszHelp)
{
    return std::string("# HELP ") + pszName + " " + pszHelp + "\n# TYPE " + pszName + " " + pszType + "\n";
}

// strName may already carry its labels, as Labelled and HistogramText pass it.
std::string Sample(const std::string& strName, unsigned long long nValue)
{
    return strName + " " + std::to_string(nValue) + "\n";
}

// One HELP and TYPE pair heads all the samples, one for each reason in the map's sorted order; an
// empty map leaves the head alone. Reasons go in unescaped, so a key must hold no quote, backslash
// or line break.
std::string Labelled(const char* pszName, const char* pszType, const char* pszHelp,
                     const std::map<std::string, unsigned long long>& counts)
{
    std::string strText = Head(pszName, pszType, pszHelp);
    for (const auto& count : counts)
        strText += Sample(std::string(pszName) + "{reason=\"" + count.first + "\"}", count.second);
    return strText;
}

std::string HistogramText(const char* pszName, const char* pszHelp, const CHistogram& histogram)
{
    std::string strText = Head(pszName, "histogram", pszHelp);
    // Observe counts a value in one bucket only, but the format wants each bucket to include the
    // smaller ones, so the sum is made here. Buckets of 2, 3 and 1 are written as 2, 5 and 6.
    unsigned long long nBelow = 0;
    for (size_t i = 0; i < ROUND_TRIP_BUCKETS.size(); ++i) {
        nBelow += histogram.m_aBuckets[i];
        strText += Sample(std::string(pszName) + "_bucket{le=\"" + Number(ROUND_TRIP_BUCKETS[i]) + "\"}", nBelow);
    }
    // The total, not nBelow, goes here: values above the last bound are in no bucket. With a total
    // of 7 in that example, one value was above it.
    strText += Sample(std::string(pszName) + "_bucket{le=\"+Inf\"}", histogram.m_nCount);
    strText += std::string(pszName) + "_sum " + Number(histogram.m_dSum) + "\n";
    strText += Sample(std::string(pszName) + "_count", histogram.m_nCount);
    return strText;
}

std::string Counter(const char* pszName, const char* pszHelp, unsigned long long nValue)
{
    return Head(pszName, "counter", pszHelp) + Sample(pszName, nValue);
}

// Writes its own sample line because the value is signed, while Sample takes an unsigned one.
std::string Gauge(const char* pszName, const char* pszHelp, long long nValue)
{
    return Head(pszName, "gauge", pszHelp) + std::string(pszName) + " " + std::to_string(nValue) + "\n";
}

}  // namespace

void CHistogram::Observe(double dSeconds)
{
    size_t i = 0;
    // A value equal to a bound stays in that bound's bucket, as "le" (less or equal) requires. The
    // search relies on the bounds rising.
    while (i < ROUND_TRIP_BUCKETS.size() && dSeconds > ROUND_TRIP_BUCKETS[i])
        ++i;
    if (i < ROUND_TRIP_BUCKETS.size())
        ++m_aBuckets[i];
    // Counted even when no bucket took the value; HistogramText needs this for its "+Inf" line.
    ++m_nCount;
    m_dSum += dSeconds;
}

// Builds the whole answer to /metrics. Each helper ends its text with a line break, so the pieces
// can be joined in any order, but a metric's head and samples must stay together.
std::string MetricsText(const CWebMetrics& m, const CWebGauges& g)
{
    return Gauge("velmar_web_sessions", "Terminals open, with a page or waiting for one.", g.m_nSessions) +
           Gauge("velmar_web_sessions_detached", "Terminals waiting for their page to come back.", g.m_nDetached) +
           Gauge("velmar_web_sessions_max", "Terminals served at once at most (--max-sessions).", g.m_nMaxSessions) +
           Gauge("velmar_web_pages", "Pages connected by their WebSocket.", g.m_nPages) +
           Counter("velmar_web_host_connects_total", "Connections made to a host.", m.m_nHostConnects) +
           Labelled("velmar_web_host_connect_failures_total", "counter",
                    "Connection attempts to a host that failed, by reason.", m.m_hostConnectFailures) +
           Labelled("velmar_web_messages_refused_total", "counter",
                    "Pages closed for a message the server refused, by reason.", m.m_messagesRefused) +
           HistogramText("velmar_web_round_trip_seconds", "From the operator's transmit to the host's answer.",
                         m.m_roundTrips) +
           Counter("velmar_web_host_received_bytes_total", "Bytes read from hosts.", m.m_nHostBytesIn) +
           Counter("velmar_web_host_sent_bytes_total", "Bytes written to hosts.", m.m_nHostBytesOut) +
           Counter("velmar_web_page_received_bytes_total", "Bytes of messages read from pages.", m.m_nPageBytesIn) +
           Counter("velmar_web_page_sent_bytes_total", "Bytes of messages written to pages.", m.m_nPageBytesOut) +
           Counter("velmar_web_logins_total", "Login addresses that let a browser in.", m.m_nLogins) +
           Counter("velmar_web_logins_refused_total", "Login addresses refused: used, expired or forged.",
                   m.m_nLoginsRefused);
}

// The order of the tests decides when several hold: a name lookup that ran out of time is
// "timeout", not "name", and a failed lookup is "name" whatever else nErrno says. The results are
// string literals, so the caller may keep the pointer.
const char* ConnectFailureReason(int nErrno, bool bTimedOut, bool bLookup)
{
    if (bTimedOut || nErrno == ETIMEDOUT)
        return "timeout";
    if (bLookup)
        return "name";
    if (nErrno == ECONNREFUSED)
        return "refused";
    if (nErrno == ENETUNREACH || nErrno == EHOSTUNREACH)
        return "unreachable";
    return "other";
}

}  // namespace vweb
