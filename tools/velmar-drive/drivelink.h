// The driver's link: one epoll loop that serves every connection, each
// with its own session, and optionally a source of command lines (standard
// input). Reads go to the session one at a time, up to 4096 bytes each, as
// the window's link delivers them, so the terminal answers once per read.
// A wake costs what is ready and what is due, not the number of terminals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivelookup.h"
#include "drivesession.h"
#include "eventloop.h"

namespace vdrive {

// The loop and its clock are the tools' common ones; SIGINT and SIGTERM end
// it (vtools::InstallStopSignals), and a peer that goes away never raises
// SIGPIPE.
using vtools::NowMs;

// One connection to a host and the session that runs on it.
class CDriveConnection : public CDriveSink {
public:
    CDriveConnection(const CSessionOptions& options, std::string strHost, int nPort);
    ~CDriveConnection() override;
    CDriveConnection(const CDriveConnection&) = delete;
    CDriveConnection& operator=(const CDriveConnection&) = delete;

    // Every line of its output and its reports starts with this ("[7] ").
    void SetPrefix(const std::string& strPrefix) { m_strPrefix = strPrefix; }
    // Where its response times go; none by default.
    void SetResponseTimes(std::vector<int64_t>* pTimes) { m_pResponseTimes = pTimes; }

    CDriveSession& Session() { return m_session; }
    const CDriveSession& Session() const { return m_session; }

    // Starts the session's clock; the connection waits for the host's
    // addresses.
    void Open(int64_t nNowMs);
    bool IsWaitingForAddress() const { return m_bWaitingForAddress; }
    // Tries the addresses in turn, each without waiting for it, until one
    // takes the connection, each but the last for its share of the time
    // left; the last one's error is reported when none does.
    void Connect(const std::vector<CAddress>& vAddresses, int64_t nNowMs);
    // The name could not be looked up.
    void Unresolved(const std::string& strWhy, int64_t nNowMs);
    int Fd() const { return m_fd; }
    // Counts each socket, so that one that takes the number of a closed one
    // is still seen as new.
    unsigned long Socket() const { return m_nSockets; }
    bool IsConnecting() const { return m_bConnecting || m_bWaitingForAddress; }
    // When the address being tried has had its share of the time to connect.
    int64_t Deadline() const { return m_bConnecting ? m_nAddressDeadline : INT64_MAX; }
    // Moves on to the next address once this one has had its share.
    void GiveUpSlowAddress(int64_t nNowMs);
    short Events() const;
    void Handle(short nRevents, int64_t nNowMs);
    void Close();

    void Send(const std::string& strBytes) override;
    void Output(const std::string& strText) override;
    void Diagnostic(const std::string& strText) override;
    void ResponseTime(int64_t nMs) override;

    // A host that sends while not reading meets a full TCP window here
    // rather than in this process's memory.
    static constexpr size_t MAX_PENDING_OUTPUT = 65536;
    static constexpr size_t READ_BYTES = 4096;

private:
    void TryAddresses(int64_t nNowMs, int nLastError);
    int64_t AddressDeadline(int64_t nNowMs) const;
    std::string CannotConnect(int nError) const;
    void FinishConnect(int64_t nNowMs);
    void Read(int64_t nNowMs);
    void Flush(int64_t nNowMs);
    void Lost(const std::string& strWhy, int64_t nNowMs);

    CDriveSession m_session;
    std::string m_strHost;
    int m_nPort;
    int m_fd = -1;
    unsigned long m_nSockets = 0;
    bool m_bConnecting = false;
    bool m_bWaitingForAddress = false;
    const std::vector<CAddress>* m_pAddresses = nullptr;  // the lookup's, shared by every connection
    size_t m_nAddress = 0;                                 // the one being tried
    int64_t m_nAddressDeadline = INT64_MAX;                // when it has had its share
    std::string m_strPending;
    std::string m_strLost;  // a send failure, reported after the read in hand
    std::string m_strPrefix;
    std::vector<int64_t>* m_pResponseTimes = nullptr;
};

// Lines from a file descriptor (standard input), handed on one at a time.
class CLineSource {
public:
    CLineSource(int fd, std::function<void(const std::string&)> onLine, std::function<void()> onEnd);
    int Fd() const { return m_bEnded ? -1 : m_fd; }
    void Handle();

    // A line longer than MAX_LINE_BYTES is handed on cut to one byte more,
    // which the parser refuses as one error; the rest of it is skipped, so
    // memory stays bounded and one line stays one command.

private:
    int m_fd;
    bool m_bEnded = false;
    std::string m_strPartial;
    bool m_bSkipping = false;  // the rest of a line too long
    std::function<void(const std::string&)> m_onLine;
    std::function<void()> m_onEnd;
};

class CDriveLink {
public:
    // Every connection goes to strHost, looked up once for all and given up
    // after nLookupMs.
    CDriveLink(const std::string& strHost, int nPort, int nLookupMs);
    ~CDriveLink();
    CDriveLink(const CDriveLink&) = delete;
    CDriveLink& operator=(const CDriveLink&) = delete;

    // Connections are opened by Run, at most MAX_CONNECTING at a time.
    void Add(CDriveConnection* pConnection);
    void SetLineSource(CLineSource* pSource) { m_pSource = pSource; }
    // Goes on while the line source is open, even with every session
    // finished or none added yet: sessions are added as their lines come.
    void SetRunUntilInputEnds() { m_bUntilInputEnds = true; }
    // Runs until every session has finished; false when the loop could not
    // be set up or waited on.
    bool Run();

    // Longest sleep, so that signals are seen.
    static constexpr int MAX_WAIT_MS = 250;
    // Connections being made at once: a host's queue of connections not yet
    // accepted is finite, and one that overflows delays the rest by seconds.
    // Lines wait in the pipe, not in memory, while this many commands are
    // still to run.
    static constexpr size_t MAX_QUEUED_COMMANDS = 1024;
    static constexpr size_t MAX_CONNECTING = 256;

private:
    struct CWatch {
        int m_fd = -1;
        unsigned long m_nSocket = 0;
        uint32_t m_nEvents = 0;
        bool m_bOpened = false;
        bool m_bConnecting = false;
        bool m_bFinished = false;
    };

    void OpenMore(int64_t nNowMs);
    void StartLookup(int64_t nNowMs);
    // Hands the lookup's answer to the connections that wait for it.
    void CheckLookup(int64_t nNowMs);
    void Address(size_t i, int64_t nNowMs);
    void WatchSource();
    void HandleSource();
    bool WantLines() const;
    bool InputOpen() const;
    // Stops and starts watching standard input as WantLines says.
    void SyncSourceWatch();
    void Serve(size_t i, int64_t nNowMs);
    void RunDue(int64_t nNowMs);
    void Update(size_t i);
    int WaitMs(int64_t nNowMs) const;

    vtools::CEventLoop m_loop;  // every descriptor, and each connection's next deadline
    CAddressLookup m_lookup;
    int m_nLookupMs;
    int m_fdLookupWatched = -1;
    bool m_bAddressesGiven = false;  // the lookup has ended and the connections know
    std::vector<CDriveConnection*> m_vConnections;
    std::vector<CWatch> m_vWatches;
    size_t m_nOpened = 0;
    size_t m_nConnecting = 0;
    size_t m_nFinished = 0;
    CLineSource* m_pSource = nullptr;
    bool m_bSourceWatched = false;
    bool m_bSourceWanted = true;
    int m_fdSourceWatched = -1;
    bool m_bSourceAlwaysReady = false;  // a regular file: epoll cannot watch it, and it never blocks
    bool m_bUntilInputEnds = false;
};

}  // namespace vdrive
