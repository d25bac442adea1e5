// The driver's link: one poll() loop that serves every connection, each
// with its own session, and optionally a source of command lines (standard
// input). Reads go to the session one at a time, up to 4096 bytes each, as
// the window's link delivers them, so the terminal answers once per read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivesession.h"

namespace vdrive {

int64_t NowMs();
// SIGINT and SIGTERM end the loop; a peer that goes away never raises SIGPIPE.
void InstallDriveSignals();
bool DriveStopped();

// One connection to a host and the session that runs on it.
class CDriveConnection : public CDriveSink {
public:
    CDriveConnection(const CSessionOptions& options, std::string strHost, int nPort);
    ~CDriveConnection() override;
    CDriveConnection(const CDriveConnection&) = delete;
    CDriveConnection& operator=(const CDriveConnection&) = delete;

    CDriveSession& Session() { return m_session; }
    const CDriveSession& Session() const { return m_session; }

    // Starts a connection without waiting for it.
    void Open(int64_t nNowMs);
    int Fd() const { return m_fd; }
    short Events() const;
    void Handle(short nRevents, int64_t nNowMs);
    void Close();

    void Send(const std::string& strBytes) override;
    void Output(const std::string& strText) override;
    void Diagnostic(const std::string& strText) override;

    // A host that sends while not reading meets a full TCP window here
    // rather than in this process's memory.
    static constexpr size_t MAX_PENDING_OUTPUT = 65536;
    static constexpr size_t READ_BYTES = 4096;

private:
    void FinishConnect(int64_t nNowMs);
    void Read(int64_t nNowMs);
    void Flush();
    void Lost(const std::string& strWhy, int64_t nNowMs);

    CDriveSession m_session;
    std::string m_strHost;
    int m_nPort;
    int m_fd = -1;
    bool m_bConnecting = false;
    std::string m_strPending;
    std::string m_strLost;  // a send failure, reported after the read in hand
};

// Lines from a file descriptor (standard input), handed on one at a time.
class CLineSource {
public:
    CLineSource(int fd, std::function<void(const std::string&)> onLine, std::function<void()> onEnd);
    int Fd() const { return m_bEnded ? -1 : m_fd; }
    void Handle();

    // A line longer than this is cut into pieces: memory stays bounded.
    static constexpr size_t MAX_LINE_BYTES = 65536;

private:
    int m_fd;
    bool m_bEnded = false;
    std::string m_strPartial;
    std::function<void(const std::string&)> m_onLine;
    std::function<void()> m_onEnd;
};

class CDriveLink {
public:
    void Add(CDriveConnection* pConnection) { m_vConnections.push_back(pConnection); }
    void SetLineSource(CLineSource* pSource) { m_pSource = pSource; }
    // Runs until every session has finished.
    void Run();

    // Longest sleep, so that signals are seen.
    static constexpr int MAX_WAIT_MS = 250;
    // Lines wait in the pipe, not in memory, while this many commands are
    // still to run.
    static constexpr size_t MAX_QUEUED_COMMANDS = 1024;

private:
    int WaitMs(int64_t nNowMs) const;
    bool WantLines() const;

    std::vector<CDriveConnection*> m_vConnections;
    CLineSource* m_pSource = nullptr;
};

}  // namespace vdrive
