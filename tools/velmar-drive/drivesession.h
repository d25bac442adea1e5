// One driven terminal: its commands run one after the other against the
// terminal while the line goes on being answered. It knows no sockets:
// bytes come in through Receive and go out through the sink, time is passed
// in by the caller, and nothing here ever blocks, so one loop can serve
// many sessions.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "drivescript.h"
#include "driveterminal.h"
#include "toolexit.h"

namespace vdrive {

// Exit codes of a script, and the codes of JSON error replies.
using vtools::EXIT_FAILED;
using vtools::EXIT_PASSED;
using vtools::EXIT_TIMEOUT;
using vtools::EXIT_USAGE;

class CDriveSink {
public:
    virtual ~CDriveSink() = default;
    // Bytes for the host.
    virtual void Send(const std::string& strBytes) = 0;
    // Standard output: print's text, the JSON replies.
    virtual void Output(const std::string& strText) = 0;
    // Standard error: failures, the connection's news, the trace.
    virtual void Diagnostic(const std::string& strText) = 0;
    // The host's response time of one round trip (see CDriveTerminal).
    virtual void ResponseTime(int64_t) {}
};

struct CSessionOptions {
    unsigned char m_nQLSA = 0;
    int m_nAddress = 0;        // the device address, shown in reports
    bool m_bStdio = false;     // JSON replies, going on after a failure
    bool m_bTrace = false;
    int m_nTimeoutMs = 30000;  // a script's overall limit; with --stdio each command's
    std::string m_strName;     // the script's name in reports
    int m_nNumber = 1;         // the terminal's number, what {n} becomes
};

// How a script run ended, for the results of many terminals.
enum EResult { RESULT_RUNNING, RESULT_PASSED, RESULT_FAILED, RESULT_TIMED_OUT, RESULT_LOST, RESULT_UNCONNECTED, RESULT_ERROR };

class CDriveSession {
public:
    CDriveSession(const CSessionOptions& options, CDriveSink& sink);

    // Commands of a script, checked already; or lines from standard input,
    // parsed here so that a bad line is answered in its turn.
    void Add(const CDriveCommand& command);
    void AddLine(const std::string& strLine, int nLine);
    // No command comes after those added.
    void EndOfInput() { m_bEndOfInput = true; }
    // A whole script, checked already and shared with other sessions: it
    // must outlive the session, which keeps only its place in it.
    void UseScript(const std::vector<CDriveCommand>& script);

    void Start(int64_t nNowMs);
    void Connected(int64_t nNowMs);
    void ConnectionLost(const std::string& strWhy, int64_t nNowMs);
    void Receive(const std::string& strBytes, int64_t nNowMs);
    // Runs the commands as far as they can go now.
    void Step(int64_t nNowMs);
    // When Step next has something to do.
    int64_t Deadline() const;
    // When a connection not yet made is reported not made in time, the
    // lookup of the host's name included.
    int64_t ConnectDeadline() const { return m_nOverallDeadlineMs; }

    bool Finished() const { return m_bFinished; }
    // Commands added and not yet done.
    size_t Queued() const { return m_queue.size(); }
    int ExitCode() const { return m_nExitCode; }
    EResult Result() const;
    // Where and why a script stopped: "FILE:LINE: command: reason".
    const std::string& Failure() const { return m_strFailure; }
    bool IsConnected() const { return m_terminal.IsConnected(); }
    // No connection yet, and none lost: commands wait for it.
    bool IsConnecting() const { return !m_terminal.IsConnected() && !m_bLinkDown; }
    // The connection was reported down (lost, refused or not made in time):
    // it stays down, and a late one is not taken up.
    bool IsLinkDown() const { return m_bLinkDown; }
    const CDriveTerminal& Terminal() const { return m_terminal; }

private:
    struct CEntry {
        CDriveCommand m_command;
        std::string m_strParseError;  // a line that did not parse
    };
    enum EOutcome { RUNNING, DONE };

    bool HasCommand() const;
    const CDriveCommand& Current() const;
    void Advance();
    void DropRest();
    std::string Numbered(const CDriveCommand& command) const;
    bool TextShown(const CDriveCommand& command);

    EOutcome Run(int64_t nNowMs);
    EOutcome RunWait(const CDriveCommand& command, int64_t nNowMs);
    EOutcome RunExpect(const CDriveCommand& command);
    EOutcome RunOutput(const CDriveCommand& command);
    EOutcome RunKeys(const CDriveCommand& command, int64_t nNowMs);
    void Succeed();
    void Fail(int nCode, const std::string& strWhy);
    void Finish(int nCode);
    void BeginCommand(const CDriveCommand& command, int64_t nNowMs);
    std::string Where(const CDriveCommand& command) const;
    std::string ScreenReport() const;
    std::string ExpectTextFailure(const CDriveCommand& command, const std::string& strText) const;
    bool SaveScreen(const std::string& strPath, std::string& strError) const;
    std::string LineReport(int64_t nNowMs) const;
    void Trace(bool bToTerminal, const std::string& strBytes);

    CSessionOptions m_options;
    CDriveSink& m_sink;
    CDriveTerminal m_terminal;
    std::deque<CEntry> m_queue;
    const std::vector<CDriveCommand>* m_pScript = nullptr;  // shared, instead of the queue
    size_t m_nNext = 0;                                      // the current command of m_pScript
    size_t m_nEnd = 0;
    // A wait for text looks at the screen again only once it has changed.
    unsigned long m_nCheckedChange = 0;
    bool m_bChecked = false;
    bool m_bEndOfInput = false;
    bool m_bCommandStarted = false;
    int64_t m_nCommandStartMs = 0;
    int64_t m_nCommandDeadlineMs = 0;
    int64_t m_nOverallDeadlineMs = 0;
    bool m_bLinkDown = false;
    std::string m_strLinkDown;
    bool m_bFinished = false;
    int m_nExitCode = EXIT_PASSED;
    std::string m_strFailure;
    bool m_bFailedLinkDown = false;  // the failure came with the connection down
    bool m_bWasConnected = false;
};

}  // namespace vdrive
