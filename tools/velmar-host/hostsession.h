// One terminal connection played through a script: sends the screens, polls
// for the terminal's blocks, checks every reply and compares blocks with the
// script's expectations. It knows nothing of sockets: bytes come in through
// Receive, go out through the sink, and time is passed in by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blockdecoder.h"
#include "hostoptions.h"
#include "hostscript.h"

namespace vhost {

class CHostSink {
public:
    virtual ~CHostSink() = default;
    virtual void Send(const std::string& strBytes) = 0;
    // One line of the running report in plain words.
    virtual void Report(const std::string& strLine) = 0;
    // One frame for the trace: its direction, bytes and meaning.
    virtual void Trace(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning) = 0;
};

class CHostSession {
public:
    // The session keeps the script it runs: a script loaded again while it
    // runs reaches it only through ScriptChanged, and a session that has
    // ended is judged by the script it ran.
    CHostSession(std::shared_ptr<const CHostScript> pScript, const CHostOptions& options, CHostSink& sink);

    // The terminal has connected: the first screen goes out.
    void Start(int64_t nNowMs);
    void Receive(const std::string& strBytes, int64_t nNowMs);
    // Acts on time-outs and sends the next poll when it is due.
    void Tick(int64_t nNowMs);
    // When Tick next has something to do.
    int64_t Deadline() const { return m_nDeadline; }
    // The script has been loaded again: the terminal gets the current step's
    // new screen as soon as no frame is outstanding, and the step goes on
    // with it.
    void ScriptChanged(std::shared_ptr<const CHostScript> pScript, int64_t nNowMs);

    // With --check: the script has run to its end.
    bool Finished() const { return m_ePhase == PH_DONE; }
    int Differences() const { return m_nDifferences; }
    int Matches() const { return m_nMatches; }
    // Expectations of the script that no reply has been compared with yet.
    std::vector<std::string> Unchecked() const;
    // The script the session runs, or ran to its end.
    const CHostScript& Script() const { return *m_pScript; }
    // The bytes the session holds of what the terminal sent: the reply being
    // read, the replies of one read not yet acted on and the last block.
    size_t HeldBytes() const;

    static constexpr int MAX_SCREEN_ATTEMPTS = 3;

private:
    enum EPhase {
        PH_IDLE,              // not started
        PH_AWAIT_ACK,         // a screen went out; waiting for its acknowledgement
        PH_RESET_GAP,         // the reset poll went out; the terminal may not answer it
        PH_AWAIT_POLL_REPLY,  // a poll went out; waiting for a short reply or a block
        PH_POLL_GAP,          // waiting for the next poll to be due
        PH_DONE,              // --check: nothing more to do
    };

    void SendScreen(int64_t nNowMs);
    void SendChangedScreen(int64_t nNowMs);
    void SendPoll(uint8_t nHeadingB, int64_t nNowMs);
    void SendFrame(const std::string& strFrame);
    void HandleReply(const CReply& reply, int64_t nNowMs);
    void OnShortReply(const CReply& reply, int64_t nNowMs);
    void OnScreenAccepted(uint8_t nStatus, int64_t nNowMs);
    void OnScreenRefused(const std::string& strWhy, int64_t nNowMs);
    void OnBlock(const CReply& reply, int64_t nNowMs);
    // The first poll after a screen is the reset; then the steady polls.
    void ResumePolling(int64_t nNowMs);
    void WaitForNextPoll(int64_t nNowMs);
    void Record(size_t nExpect, const std::string& strDifference);
    std::string ScreenName() const;
    std::string DescribeReply(const CReply& reply) const;

    std::shared_ptr<const CHostScript> m_pScript;
    CHostOptions m_options;
    CHostSink& m_sink;
    CReplyParser m_parser;
    EPhase m_ePhase = PH_IDLE;
    size_t m_nStep = 0;
    int m_nAttempts = 0;
    bool m_bResetSent = false;
    bool m_bSilenceReported = false;
    bool m_bScreenChanged = false;  // the script changed after the current screen went out
    bool m_bResending = false;      // the current screen went out again after a change, not as a new step
    int64_t m_nDeadline = 0;
    int64_t m_nLastPollMs = 0;
    bool m_bHaveBlock = false;
    CDataBlock m_lastBlock;
    std::vector<std::vector<bool>> m_vChecked;
    int m_nDifferences = 0;
    int m_nMatches = 0;
};

}  // namespace vhost
