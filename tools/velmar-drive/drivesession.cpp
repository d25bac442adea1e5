// One driven terminal: the commands, their waits and time-outs, and the
// reports of a script run or the JSON replies of --stdio.
#include "drivesession.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "blockdecoder.h"
#include "hostproto.h"

namespace vdrive {

namespace {

std::string Quoted(const std::string& strCodes)
{
    return "\"" + ScreenCodesToUtf8(strCodes) + "\"";
}

std::string Position(int nRow, int nColumn)
{
    return std::to_string(nRow) + " " + std::to_string(nColumn);
}

std::string Hex(int nValue)
{
    return vhost::HexByte(static_cast<uint8_t>(nValue));
}

// What the terminal answered, in the host's words.
std::string DescribeReplies(const std::string& strBytes)
{
    vhost::CReplyParser parser;
    parser.Feed(strBytes);
    parser.Flush();
    std::string str;
    vhost::CReply reply;
    while (parser.Next(reply))
        str += (str.empty() ? "" : "; ") + vhost::DescribeReply(reply);
    return str;
}

}  // namespace

CDriveSession::CDriveSession(const CSessionOptions& options, CDriveSink& sink)
    : m_options(options), m_sink(sink), m_terminal(options.m_nQLSA)
{
}

void CDriveSession::Add(const CDriveCommand& command)
{
    if (m_bEndOfInput)
        return;
    m_queue.push_back(CEntry{command, std::string()});
}

void CDriveSession::AddLine(const std::string& strLine, int nLine)
{
    if (m_bEndOfInput)
        return;
    CEntry entry;
    bool bEmpty = false;
    std::string strError;
    if (!ParseCommandLine(strLine, entry.m_command, bEmpty, strError))
        entry.m_strParseError = "line " + std::to_string(nLine) + ": " + strError;
    else if (bEmpty)
        return;
    entry.m_command.m_nLine = nLine;
    m_queue.push_back(entry);
}

void CDriveSession::Start(int64_t nNowMs)
{
    m_nOverallDeadlineMs = nNowMs + m_options.m_nTimeoutMs;
}

void CDriveSession::Connected(int64_t nNowMs)
{
    m_terminal.Connected(nNowMs);
    char szAddress[8];
    std::snprintf(szAddress, sizeof szAddress, "%02o", static_cast<unsigned>(m_options.m_nAddress & 0xFF));
    m_sink.Diagnostic(std::string("velmar-drive: connected, addr=") + szAddress + " QLSA " +
                      std::to_string(m_options.m_nQLSA));
}

void CDriveSession::ConnectionLost(const std::string& strWhy, int64_t nNowMs)
{
    if (m_bLinkDown)
        return;
    m_terminal.Disconnected();
    m_bLinkDown = true;
    m_strLinkDown = strWhy;
    m_sink.Diagnostic("velmar-drive: " + strWhy);
    Step(nNowMs);
}

void CDriveSession::Receive(const std::string& strBytes, int64_t nNowMs)
{
    Trace(true, strBytes);
    const std::string strReply = m_terminal.Receive(strBytes, nNowMs);
    if (strReply.empty())
        return;
    Trace(false, strReply);
    m_sink.Send(strReply);
}

void CDriveSession::Trace(bool bToTerminal, const std::string& strBytes)
{
    if (!m_options.m_bTrace)
        return;
    const std::string strMeaning = bToTerminal ? vhost::DescribeHostFrame(strBytes) : DescribeReplies(strBytes);
    for (const std::string& strLine : vhost::TraceLines(bToTerminal, strBytes, strMeaning))
        m_sink.Diagnostic(strLine);
}

int64_t CDriveSession::Deadline() const
{
    int64_t nDeadline = m_terminal.IsConnected() ? m_terminal.TickDue() : INT64_MAX;
    if (!m_options.m_bStdio)
        nDeadline = std::min(nDeadline, m_nOverallDeadlineMs);
    if (m_bCommandStarted)
        nDeadline = std::min(nDeadline, m_nCommandDeadlineMs);
    return nDeadline;
}

void CDriveSession::Step(int64_t nNowMs)
{
    if (m_bFinished)
        return;
    if (m_terminal.IsConnected())
        m_terminal.Tick(nNowMs);
    while (!m_bFinished && !m_queue.empty() && !IsConnecting()) {
        if (!m_options.m_bStdio && m_bLinkDown) {
            Fail(EXIT_TIMEOUT, "the connection is down (" + m_strLinkDown + ")");
            return;
        }
        if (!m_options.m_bStdio && nNowMs >= m_nOverallDeadlineMs) {
            Fail(EXIT_TIMEOUT, "the overall time-out of " + std::to_string(m_options.m_nTimeoutMs) + " ms passed");
            return;
        }
        if (Run(m_queue.front(), nNowMs) == RUNNING)
            return;
        m_queue.pop_front();
        m_bCommandStarted = false;
    }
    if (IsConnecting() && nNowMs >= m_nOverallDeadlineMs) {
        ConnectionLost("no connection within " + std::to_string(m_options.m_nTimeoutMs) + " ms", nNowMs);
        return;
    }
    if (m_queue.empty() && m_bEndOfInput && !m_bFinished)
        Finish(EXIT_PASSED);
}

void CDriveSession::BeginCommand(const CDriveCommand& command, int64_t nNowMs)
{
    if (m_bCommandStarted)
        return;
    m_bCommandStarted = true;
    m_nCommandStartMs = nNowMs;
    int nLimit = command.m_nTimeoutMs;
    if (command.m_eKind == CMD_SLEEP)
        nLimit = command.m_nMs;
    else if (m_options.m_bStdio && nLimit > m_options.m_nTimeoutMs)
        nLimit = m_options.m_nTimeoutMs;
    m_nCommandDeadlineMs = nNowMs + nLimit;
}

CDriveSession::EOutcome CDriveSession::Run(const CEntry& entry, int64_t nNowMs)
{
    if (!entry.m_strParseError.empty()) {
        Fail(EXIT_USAGE, entry.m_strParseError);
        return DONE;
    }
    const CDriveCommand& command = entry.m_command;
    switch (command.m_eKind) {
    case CMD_WAIT_TEXT:
    case CMD_WAIT_QUIET:
    case CMD_SLEEP:
        return RunWait(command, nNowMs);
    case CMD_EXPECT_TEXT:
    case CMD_EXPECT_CURSOR:
    case CMD_EXPECT_STATUS:
        return RunExpect(command);
    case CMD_PRINT:
    case CMD_SAVE:
    case CMD_SCREEN:
        return RunOutput(command);
    case CMD_CURSOR:
    case CMD_TYPE:
    case CMD_KEY:
    case CMD_FUNCTION:
        return RunKeys(command, nNowMs);
    case CMD_QUIT:
        if (m_options.m_bStdio)
            Succeed();
        // Nothing after quit runs; the command itself leaves in Step.
        m_queue.erase(m_queue.begin() + 1, m_queue.end());
        m_bEndOfInput = true;
        return DONE;
    }
    return DONE;
}

CDriveSession::EOutcome CDriveSession::RunWait(const CDriveCommand& command, int64_t nNowMs)
{
    BeginCommand(command, nNowMs);
    bool bMet = false;
    switch (command.m_eKind) {
    case CMD_WAIT_TEXT:
        bMet = command.m_bAt ? m_terminal.TextAt(command.m_nRow, command.m_nColumn, command.m_strText)
                             : m_terminal.TextAnywhere(command.m_strText);
        break;
    case CMD_WAIT_QUIET:
        // Quiet counts from the later of the last change and the command's
        // start: the wait is never shorter than asked.
        bMet = nNowMs - std::max(m_terminal.LastChangeMs(), m_nCommandStartMs) >= command.m_nMs;
        break;
    default:
        bMet = nNowMs >= m_nCommandDeadlineMs;
        break;
    }
    if (bMet) {
        Succeed();
        return DONE;
    }
    if (command.m_eKind == CMD_WAIT_TEXT && m_bLinkDown) {
        Fail(EXIT_TIMEOUT, "waiting for " + Quoted(command.m_strText) + ": the connection is down (" +
                               m_strLinkDown + ")");
        return DONE;
    }
    if (nNowMs < m_nCommandDeadlineMs)
        return RUNNING;
    const std::string strWhat = command.m_eKind == CMD_WAIT_TEXT
                                    ? "text " + Quoted(command.m_strText) +
                                          (command.m_bAt ? " at " + Position(command.m_nRow, command.m_nColumn) : "")
                                    : std::to_string(command.m_nMs) + " ms of quiet";
    Fail(EXIT_TIMEOUT, "timed out after " + std::to_string(m_nCommandDeadlineMs - m_nCommandStartMs) +
                           " ms waiting for " + strWhat + "; " + LineReport(nNowMs));
    return DONE;
}

CDriveSession::EOutcome CDriveSession::RunExpect(const CDriveCommand& command)
{
    std::string strExpected;
    std::string strActual;
    switch (command.m_eKind) {
    case CMD_EXPECT_TEXT:
        if (m_terminal.TextAt(command.m_nRow, command.m_nColumn, command.m_strText)) {
            Succeed();
            return DONE;
        }
        strExpected = Quoted(command.m_strText);
        strActual = Quoted(m_terminal.ShownFrom(command.m_nRow, command.m_nColumn, command.m_strText.size()));
        Fail(EXIT_FAILED, "text at " + Position(command.m_nRow, command.m_nColumn) + ": expected " + strExpected +
                              ", actual " + strActual);
        return DONE;
    case CMD_EXPECT_CURSOR: {
        const CDriveScreen screen = m_terminal.Screen();
        if (screen.m_nCursorRow == command.m_nRow && screen.m_nCursorColumn == command.m_nColumn) {
            Succeed();
            return DONE;
        }
        Fail(EXIT_FAILED, "cursor: expected " + Position(command.m_nRow, command.m_nColumn) + ", actual " +
                              Position(screen.m_nCursorRow, screen.m_nCursorColumn));
        return DONE;
    }
    default:
        if (m_terminal.Status() == command.m_nValue) {
            Succeed();
            return DONE;
        }
        Fail(EXIT_FAILED, "status: expected " + Hex(command.m_nValue) + ", actual " + Hex(m_terminal.Status()));
        return DONE;
    }
}

CDriveSession::EOutcome CDriveSession::RunOutput(const CDriveCommand& command)
{
    const CDriveScreen screen = m_terminal.Screen();
    if (command.m_eKind == CMD_SAVE) {
        std::ofstream file(command.m_strText, std::ios::binary | std::ios::trunc);
        file << ScreenText(screen);
        file.close();
        if (!file) {
            Fail(EXIT_USAGE, "cannot write " + command.m_strText + ": " + std::strerror(errno));
            return DONE;
        }
        Succeed();
        return DONE;
    }
    if (m_options.m_bStdio || command.m_eKind == CMD_SCREEN) {
        m_sink.Output(ScreenJson(screen));
        return DONE;
    }
    m_sink.Output(ScreenText(screen));
    return DONE;
}

CDriveSession::EOutcome CDriveSession::RunKeys(const CDriveCommand& command, int64_t nNowMs)
{
    switch (command.m_eKind) {
    case CMD_CURSOR:
        m_terminal.PlaceCursor(command.m_nRow, command.m_nColumn, nNowMs);
        break;
    case CMD_TYPE:
        m_terminal.Type(command.m_strText, nNowMs);
        break;
    case CMD_KEY:
        m_terminal.Key(command.m_nKeyCode, command.m_bKeyCtrl, nNowMs);
        break;
    default:
        m_terminal.Function(command.m_nValue, nNowMs);
        break;
    }
    Succeed();
    return DONE;
}

void CDriveSession::Succeed()
{
    if (m_options.m_bStdio)
        m_sink.Output("{\"ok\":true}");
}

void CDriveSession::Fail(int nCode, const std::string& strWhy)
{
    if (m_options.m_bStdio) {
        m_sink.Output(ErrorJson(strWhy, nCode));
        return;
    }
    const CDriveCommand& command = m_queue.front().m_command;
    m_sink.Diagnostic("velmar-drive: " + Where(command) + ": " + strWhy);
    m_sink.Diagnostic(ScreenReport());
    Finish(nCode);
}

void CDriveSession::Finish(int nCode)
{
    m_bFinished = true;
    m_nExitCode = nCode;
}

std::string CDriveSession::Where(const CDriveCommand& command) const
{
    return m_options.m_strName + ":" + std::to_string(command.m_nLine) + ": " + command.m_strSource;
}

std::string CDriveSession::ScreenReport() const
{
    const CDriveScreen screen = m_terminal.Screen();
    std::string str = "screen (cursor " + Position(screen.m_nCursorRow, screen.m_nCursorColumn) + ", SOM " +
                      Position(screen.m_nSOMRow, screen.m_nSOMColumn) + ", status " + Hex(screen.m_nStatus) +
                      (screen.m_bConnected ? ", connected" : ", not connected") + "):";
    char szRow[8];
    for (size_t r = 0; r < screen.m_vRows.size(); ++r) {
        std::snprintf(szRow, sizeof szRow, "%2u|", static_cast<unsigned>(r));
        str += "\n" + std::string(szRow) + screen.m_vRows[r];
    }
    return str;
}

std::string CDriveSession::LineReport(int64_t nNowMs) const
{
    if (m_terminal.Reads() == 0)
        return "the host has sent nothing";
    return "the host has sent " + std::to_string(m_terminal.Reads()) + " read(s), " +
           std::to_string(m_terminal.BadChecks()) + " with a wrong block check, the last " +
           std::to_string(nNowMs - m_terminal.LastReadMs()) + " ms ago";
}

}  // namespace vdrive
