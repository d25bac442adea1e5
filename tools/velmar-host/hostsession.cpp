// The host's conversation with one terminal.
//
// Only one frame is outstanding at a time: the terminal answers at most once
// per read, so frames sent close together could reach it in one read and all
// but one would go unanswered.
#include "hostsession.h"

#include <algorithm>
#include <cstdio>

#include "hostproto.h"
#include "screencompiler.h"

namespace vhost {

namespace {

// Bytes from the terminal are taken in pieces of one read of the socket,
// each acted on before the next: the replies of one piece at most wait in
// the parser, however much arrives at once.
constexpr size_t RECEIVE_PIECE_BYTES = MAX_READ_BYTES;

std::string Hex2(uint8_t nValue)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", nValue);
    return buf;
}

}  // namespace

CHostSession::CHostSession(std::shared_ptr<const CHostScript> pScript, const CHostOptions& options, CHostSink& sink)
    : m_pScript(std::move(pScript)), m_options(options), m_sink(sink)
{
    for (const CScriptStep& step : m_pScript->m_vSteps)
        m_vChecked.emplace_back(step.m_vExpect.size(), false);
}

void CHostSession::Start(int64_t nNowMs)
{
    m_nStep = 0;
    m_nAttempts = 0;
    SendScreen(nNowMs);
}

std::string CHostSession::ScreenName() const
{
    return "screen " + std::to_string(m_nStep + 1) + " of " + std::to_string(m_pScript->m_vSteps.size()) + " (" +
           m_pScript->m_vSteps[m_nStep].m_strName + ")";
}

void CHostSession::SendFrame(const std::string& strFrame)
{
    if (m_options.m_bTrace)
        m_sink.Trace(true, strFrame, DescribeHostFrame(strFrame));
    m_sink.Send(strFrame);
}

void CHostSession::SendScreen(int64_t nNowMs)
{
    const CScriptStep& step = m_pScript->m_vSteps[m_nStep];
    std::string strText;
    CCompileError error;
    if (!CompileScreen(step.m_strSource, m_bHaveBlock ? &m_lastBlock : nullptr, strText, error)) {
        // The screen compiled when the script was loaded; only the echoed
        // text can have made it too long.
        m_sink.Report(ScreenName() + ": " + error.m_strMessage + "; sending it without the echoed text");
        CompileScreen(step.m_strSource, nullptr, strText, error);
    }
    ++m_nAttempts;
    m_bScreenChanged = false;
    const std::string strFrame = BuildMessage(MSG_ADDRESS, MSG_HEADING_B, strText);
    m_sink.Report("sending " + std::string(m_bResending ? "the changed " : "") + ScreenName() + ", " +
                  std::to_string(strFrame.size()) + " bytes" +
                  (m_nAttempts > 1 ? ", attempt " + std::to_string(m_nAttempts) : std::string()));
    SendFrame(strFrame);
    m_ePhase = PH_AWAIT_ACK;
    m_nDeadline = nNowMs + m_options.m_nReplyMs;
}

void CHostSession::SendChangedScreen(int64_t nNowMs)
{
    m_bResending = true;
    m_nAttempts = 0;
    SendScreen(nNowMs);
}

void CHostSession::ScriptChanged(std::shared_ptr<const CHostScript> pScript, int64_t nNowMs)
{
    // A session that has ended keeps the script it ran, to be judged by it.
    if (m_ePhase == PH_DONE)
        return;
    m_pScript = std::move(pScript);
    // What has been checked stays checked where the script still has it.
    m_vChecked.resize(m_pScript->m_vSteps.size());
    for (size_t i = 0; i < m_vChecked.size(); ++i)
        m_vChecked[i].resize(m_pScript->m_vSteps[i].m_vExpect.size(), false);
    if (m_nStep >= m_pScript->m_vSteps.size())
        m_nStep = 0;
    if (m_ePhase == PH_IDLE)
        return;
    m_bScreenChanged = true;
    // Between polls nothing is outstanding and the screen can go at once.
    // After a reset poll it waits for the gap's end: the terminal may still
    // answer that poll, and the answer must not be taken for the screen's.
    if (m_ePhase == PH_POLL_GAP)
        m_nDeadline = nNowMs;
}

void CHostSession::SendPoll(uint8_t nHeadingB, int64_t nNowMs)
{
    SendFrame(BuildPoll(static_cast<uint8_t>(m_options.m_nQLSA), nHeadingB));
    m_nLastPollMs = nNowMs;
    if (nHeadingB == POLL_B_RESET) {
        // A reset poll is not answered, except that for the address 0x00 the
        // terminal reads no second heading byte and takes it as a plain poll.
        m_ePhase = PH_RESET_GAP;
        m_nDeadline = nNowMs + m_options.m_nPollMs;
        return;
    }
    m_ePhase = PH_AWAIT_POLL_REPLY;
    m_nDeadline = nNowMs + m_options.m_nReplyMs;
}

void CHostSession::ResumePolling(int64_t nNowMs)
{
    if (!m_bResetSent) {
        // The reset makes the QLSA address the one last polled, so that the
        // repeated polls that follow collect a block as soon as one is ready.
        m_bResetSent = true;
        SendPoll(POLL_B_RESET, nNowMs);
        return;
    }
    WaitForNextPoll(nNowMs);
}

void CHostSession::WaitForNextPoll(int64_t nNowMs)
{
    m_ePhase = PH_POLL_GAP;
    m_nDeadline = m_bScreenChanged ? nNowMs : std::max(nNowMs, m_nLastPollMs + m_options.m_nPollMs);
}

void CHostSession::Receive(const std::string& strBytes, int64_t nNowMs)
{
    // Once the session is done nothing takes replies: what the terminal
    // still sends is dropped unread.
    if (m_ePhase == PH_DONE)
        return;
    size_t nAt = 0;
    do {
        m_parser.Feed(strBytes.substr(nAt, RECEIVE_PIECE_BYTES));
        CReply reply;
        while (m_ePhase != PH_DONE && m_parser.Next(reply))
            HandleReply(reply, nNowMs);
        nAt += RECEIVE_PIECE_BYTES;
    } while (nAt < strBytes.size() && m_ePhase != PH_DONE);
    if (m_ePhase == PH_DONE)
        m_parser.Clear();
}

size_t CHostSession::HeldBytes() const
{
    return m_parser.HeldBytes() + BlockBytes(m_lastBlock);
}

void CHostSession::Tick(int64_t nNowMs)
{
    if (m_ePhase == PH_IDLE || m_ePhase == PH_DONE || nNowMs < m_nDeadline)
        return;
    switch (m_ePhase) {
    case PH_AWAIT_ACK:
        if (m_parser.HasPartial())
            m_parser.Flush();
        Receive(std::string(), nNowMs);
        if (m_ePhase == PH_AWAIT_ACK)
            OnScreenRefused("no answer within " + std::to_string(m_options.m_nReplyMs) + " ms", nNowMs);
        return;
    case PH_AWAIT_POLL_REPLY:
        if (m_parser.HasPartial())
            m_parser.Flush();
        Receive(std::string(), nNowMs);
        if (m_ePhase != PH_AWAIT_POLL_REPLY)
            return;
        if (!m_bSilenceReported)
            m_sink.Report("no reply to a poll within " + std::to_string(m_options.m_nReplyMs) +
                          " ms; polling on (reported once until the terminal answers)");
        m_bSilenceReported = true;
        WaitForNextPoll(nNowMs);
        return;
    case PH_RESET_GAP:
    case PH_POLL_GAP:
        if (m_bScreenChanged)
            SendChangedScreen(nNowMs);
        else
            SendPoll(POLL_B_REPEAT, nNowMs);
        return;
    default:
        return;
    }
}

std::string CHostSession::DescribeReply(const CReply& reply) const
{
    return vhost::DescribeReply(reply);
}

void CHostSession::HandleReply(const CReply& reply, int64_t nNowMs)
{
    if (m_options.m_bTrace)
        m_sink.Trace(false, reply.m_strBytes, DescribeReply(reply));
    switch (reply.m_eKind) {
    case REPLY_ACK:
    case REPLY_NAK:
        m_bSilenceReported = false;
        OnShortReply(reply, nNowMs);
        return;
    case REPLY_BLOCK:
        m_bSilenceReported = false;
        OnBlock(reply, nNowMs);
        return;
    case REPLY_BAD_BLOCK:
        m_sink.Report("malformed block from the terminal (" + reply.m_strError + "): " +
                      HexBytes(reply.m_strBytes.substr(0, 64)));
        return;
    case REPLY_GARBAGE:
        m_sink.Report("unrecognised bytes from the terminal (" + reply.m_strError + ", " +
                      std::to_string(reply.m_strBytes.size()) + " bytes): " + HexBytes(reply.m_strBytes.substr(0, 64)));
        return;
    }
}

void CHostSession::OnShortReply(const CReply& reply, int64_t nNowMs)
{
    switch (m_ePhase) {
    case PH_AWAIT_ACK:
        if (reply.m_eKind == REPLY_ACK)
            OnScreenAccepted(reply.m_nStatus, nNowMs);
        else
            OnScreenRefused("NAK, status " + DescribeStatus(reply.m_nStatus), nNowMs);
        return;
    case PH_AWAIT_POLL_REPLY:
        if (reply.m_eKind == REPLY_NAK)
            m_sink.Report("the terminal answered a poll with NAK, status " + DescribeStatus(reply.m_nStatus));
        WaitForNextPoll(nNowMs);
        return;
    case PH_RESET_GAP:
        return;  // the answer to a reset poll of the address 0x00
    default:
        m_sink.Report("reply that answers nothing sent: " + DescribeReply(reply));
        return;
    }
}

void CHostSession::OnScreenAccepted(uint8_t nStatus, int64_t nNowMs)
{
    m_sink.Report("terminal accepted " + ScreenName() + ", status " + DescribeStatus(nStatus));
    m_nAttempts = 0;
    const CScriptStep& step = m_pScript->m_vSteps[m_nStep];
    // A screen sent again after a change has had its status compared.
    for (size_t i = 0; i < step.m_vExpect.size() && !m_bResending; ++i) {
        if (step.m_vExpect[i].m_eKind == EXPECT_STATUS)
            Record(i, CompareStatus(step.m_vExpect[i], nStatus));
    }
    if (m_bScreenChanged) {
        // The screen just accepted was compiled before the change.
        SendChangedScreen(nNowMs);
        return;
    }
    if (m_options.m_bCheck && m_nStep + 1 == m_pScript->m_vSteps.size() && !step.NeedsBlock()) {
        m_ePhase = PH_DONE;
        return;
    }
    ResumePolling(nNowMs);
}

void CHostSession::OnScreenRefused(const std::string& strWhy, int64_t nNowMs)
{
    m_sink.Report("terminal did not accept " + ScreenName() + ": " + strWhy);
    if (m_nAttempts < MAX_SCREEN_ATTEMPTS) {
        SendScreen(nNowMs);
        return;
    }
    m_sink.Report("giving up on " + ScreenName() + " after " + std::to_string(m_nAttempts) + " attempts");
    m_nAttempts = 0;
    if (m_options.m_bCheck) {
        ++m_nDifferences;
        m_ePhase = PH_DONE;
        return;
    }
    // The terminal may still have a block for the previous screen; polling
    // goes on, and the next block is answered with the next screen.
    ResumePolling(nNowMs);
}

void CHostSession::OnBlock(const CReply& reply, int64_t nNowMs)
{
    const CDataBlock& block = reply.m_block;
    if (m_ePhase == PH_AWAIT_ACK) {
        // The terminal sends its block again for every poll until a message
        // clears its send state: this one answered a poll sent before the screen.
        m_sink.Report("ignoring a block that came before " + ScreenName() + " was accepted (a repeat)");
        return;
    }
    if (!block.m_bCheckOk) {
        m_sink.Report("block with a wrong block check (received " + Hex2(block.m_nCheck) + ", the text calls for " +
                      Hex2(block.m_nWantCheck) + "); polling for it again");
        WaitForNextPoll(nNowMs);
        return;
    }
    m_sink.Report("block received after " + ScreenName() + ":");
    for (const std::string& strLine : DescribeBlock(block))
        m_sink.Report("  " + strLine);
    const CScriptStep& step = m_pScript->m_vSteps[m_nStep];
    for (size_t i = 0; i < step.m_vExpect.size(); ++i) {
        if (step.m_vExpect[i].NeedsBlock())
            Record(i, CompareBlock(step.m_vExpect[i], block));
    }
    if (m_options.m_bCheck && m_nStep + 1 == m_pScript->m_vSteps.size()) {
        m_ePhase = PH_DONE;
        return;
    }
    m_lastBlock = block;
    m_bHaveBlock = true;
    m_nStep = (m_nStep + 1) % m_pScript->m_vSteps.size();
    m_nAttempts = 0;
    m_bResending = false;
    SendScreen(nNowMs);
}

void CHostSession::Record(size_t nExpect, const std::string& strDifference)
{
    const CExpectation& expect = m_pScript->m_vSteps[m_nStep].m_vExpect[nExpect];
    m_vChecked[m_nStep][nExpect] = true;
    if (strDifference.empty()) {
        ++m_nMatches;
        m_sink.Report("  check ok: " + expect.Describe());
        return;
    }
    ++m_nDifferences;
    m_sink.Report("  check FAILED (script line " + std::to_string(expect.m_nLine) + "): " + strDifference);
}

std::vector<std::string> CHostSession::Unchecked() const
{
    std::vector<std::string> list;
    for (size_t nStep = 0; nStep < m_vChecked.size(); ++nStep) {
        for (size_t i = 0; i < m_vChecked[nStep].size(); ++i) {
            if (m_vChecked[nStep][i])
                continue;
            const CExpectation& expect = m_pScript->m_vSteps[nStep].m_vExpect[i];
            list.push_back("screen " + std::to_string(nStep + 1) + ": " + expect.Describe() + " (script line " +
                           std::to_string(expect.m_nLine) + ")");
        }
    }
    return list;
}

}  // namespace vhost
