// One driven terminal: the commands, their waits and time-outs, and the
// reports of a script run or the JSON replies of --stdio.
#include "drivesession.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "linewords.h"
#include "logutils.h"
#include "tooltrace.h"

namespace vdrive {

namespace {

// The terminal reads seven bits of each byte from the host.
constexpr unsigned char SEVEN_BITS = 0x7F;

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
    char sz[8];
    // The mask keeps the number to two digits whatever is passed, so 7 gives "0x07" and the result
    // fits the buffer.
    std::snprintf(sz, sizeof sz, "0x%02X", static_cast<unsigned>(nValue) & 0xFFu);
    return sz;
}

// A host read as the terminal takes it, each byte's eighth bit dropped, in
// the words of the terminal's line log.
std::string DescribeRead(const std::string& strBytes)
{
    // A copy is changed, so the trace can still show the bytes as they came. A byte 0x83, for
    // example, is described as 0x03.
    std::string strTaken(strBytes);
    for (char& c : strTaken)
        c = static_cast<char>(c & SEVEN_BITS);
    return DescribeHostRead(strTaken);
}

}  // namespace

CDriveSession::CDriveSession(const CSessionOptions& options, CDriveSink& sink)
    : m_options(options), m_sink(sink), m_terminal(options.m_nQLSA)
{
}

// Commands offered after the end of input are dropped without a reply. That state is set by
// UseScript and by DropRest, so nothing can be queued behind a script or a quit.
void CDriveSession::Add(const CDriveCommand& command)
{
    if (m_bEndOfInput)
        return;
    m_queue.push_back(CEntry{command, std::string()});
}

// A line that does not parse is queued with its message instead of being answered at once, so that
// its error comes in turn, after the replies to the commands before it. A blank or comment line
// queues nothing and gets no reply.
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
    // The parser is not given the line number, so it is filled in here, for bad lines as well.
    entry.m_command.m_nLine = nLine;
    m_queue.push_back(entry);
}

// Keeps a pointer to the script, not a copy: the vector must outlive the session and stay
// unchanged while it runs.
void CDriveSession::UseScript(const std::vector<CDriveCommand>& script)
{
    m_pScript = &script;
    m_nNext = 0;
    m_nEnd = script.size();
    m_bEndOfInput = true;
}

bool CDriveSession::HasCommand() const
{
    return m_pScript ? m_nNext < m_nEnd : !m_queue.empty();
}

// Call only when HasCommand() is true. The reference points into the script or the queue, and for
// a queued command it is dead once Advance has popped the entry.
const CDriveCommand& CDriveSession::Current() const
{
    return m_pScript ? (*m_pScript)[m_nNext] : m_queue.front().m_command;
}

// Clears the state of the finished command, so that the next wait gets its own start time and
// searches the screen at least once.
void CDriveSession::Advance()
{
    m_bCommandStarted = false;
    m_bChecked = false;
    if (m_pScript)
        ++m_nNext;
    else
        m_queue.pop_front();
}

// Nothing after the current command runs.
void CDriveSession::DropRest()
{
    // The current command stays, because Step still calls Advance on it after Run returns. With
    // quit at index 3 of a script, m_nEnd becomes 4, Advance moves m_nNext to 4, and HasCommand()
    // turns false.
    m_bEndOfInput = true;
    if (m_pScript)
        m_nEnd = m_nNext + 1;
    else
        m_queue.erase(m_queue.begin() + 1, m_queue.end());
}

// "{n}" becomes the terminal's number, so that each of many terminals types,
// expects and saves its own.
std::string CDriveSession::Numbered(const CDriveCommand& command) const
{
    return NumberedText(command, std::to_string(m_options.m_nNumber));
}

// Must come before the first Step or Deadline, which compare against this limit. For a script it
// covers connecting and the whole run.
void CDriveSession::Start(int64_t nNowMs)
{
    m_nOverallDeadlineMs = nNowMs + m_options.m_nTimeoutMs;
}

void CDriveSession::Connected(int64_t nNowMs)
{
    m_terminal.Connected(nNowMs);
    m_bWasConnected = true;
    char szAddress[8];
    std::snprintf(szAddress, sizeof szAddress, "%02o", static_cast<unsigned>(m_options.m_nAddress & 0xFF));
    m_sink.Diagnostic(std::string("velmar-drive: connected, addr=") + szAddress + " QLSA " +
                      std::to_string(m_options.m_nQLSA));
}

// The first loss is the one that counts and gives the reason. Step calls this when connecting
// takes too long, and this calls Step again, so the early return also bounds that recursion. The
// flag and the reason are set before Step, which reports them.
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

// Runs no command: a wait that these bytes satisfy is noticed at the next Step. The read is traced
// before the terminal handles it, so its lines come before those of the reply.
void CDriveSession::Receive(const std::string& strBytes, int64_t nNowMs)
{
    Trace(true, strBytes);
    const std::string strReply = m_terminal.Receive(strBytes, nNowMs);
    int64_t nResponseMs = 0;
    if (m_terminal.TakeResponseTime(nResponseMs))
        m_sink.ResponseTime(nResponseMs);
    if (strReply.empty())
        return;
    Trace(false, strReply);
    m_sink.Send(strReply);
}

void CDriveSession::Trace(bool bToTerminal, const std::string& strBytes)
{
    if (!m_options.m_bTrace)
        return;
    const std::string strMeaning = bToTerminal ? DescribeRead(strBytes) : DescribeReply(strBytes);
    for (const std::string& strLine : vtools::TraceLines(bToTerminal, strBytes, strMeaning))
        m_sink.Diagnostic(strLine);
}

// The earliest time at which Step has something to do if nothing arrives before then. INT64_MAX
// means that no timer is running.
int64_t CDriveSession::Deadline() const
{
    int64_t nDeadline = m_terminal.IsConnected() ? m_terminal.TickDue() : INT64_MAX;
    // With --stdio the overall limit is that of connecting.
    if (!m_options.m_bStdio || IsConnecting())
        nDeadline = std::min(nDeadline, m_nOverallDeadlineMs);
    // Until BeginCommand has run, the command's deadline is still that of an earlier command and
    // must not be used.
    if (!m_bCommandStarted || !HasCommand())
        return nDeadline;
    nDeadline = std::min(nDeadline, m_nCommandDeadlineMs);
    // The moment the quiet is long enough, if nothing changes meanwhile.
    const CDriveCommand& command = Current();
    // With the last change at 1200, the command started at 1000 and 500 ms asked for, this gives
    // 1700, the same moment at which RunWait finds the quiet long enough.
    if (command.m_eKind == CMD_WAIT_QUIET)
        nDeadline = std::min(nDeadline, std::max(m_terminal.LastChangeMs(), m_nCommandStartMs) + command.m_nMs);
    return nDeadline;
}

void CDriveSession::Step(int64_t nNowMs)
{
    if (m_bFinished)
        return;
    if (m_terminal.IsConnected())
        m_terminal.Tick(nNowMs);
    // Runs commands until one has to wait, so a single call may finish several. Commands are held
    // back while the terminal is still connecting.
    while (!m_bFinished && HasCommand() && !IsConnecting()) {
        // Once the link is down a script fails at its next command, whatever that is, even one
        // that needs only the screen. With --stdio the commands still run and each gives its own
        // answer.
        if (!m_options.m_bStdio && m_bLinkDown) {
            Fail(EXIT_TIMEOUT, "the connection is down (" + m_strLinkDown + ")");
            return;
        }
        // Tested before each run of a command, including each new look at a wait in progress, so a
        // long wait cannot outlast the overall limit.
        if (!m_options.m_bStdio && nNowMs >= m_nOverallDeadlineMs) {
            Fail(EXIT_TIMEOUT, "the overall time-out of " + std::to_string(m_options.m_nTimeoutMs) + " ms passed");
            return;
        }
        if (Run(nNowMs) == RUNNING)
            return;
        Advance();
    }
    if (IsConnecting() && nNowMs >= m_nOverallDeadlineMs) {
        // The nested Step inside ConnectionLost has already dealt with the waiting commands, so
        // nothing is left to do here.
        ConnectionLost("no connection within " + std::to_string(m_options.m_nTimeoutMs) + " ms", nNowMs);
        return;
    }
    // An empty queue alone does not end a --stdio session, since more lines may come. An empty
    // script passes here without waiting for the connection.
    if (!HasCommand() && m_bEndOfInput && !m_bFinished)
        Finish(EXIT_PASSED);
}

// A waiting command comes through here on each Step, and only the first call sets its start and
// deadline.
void CDriveSession::BeginCommand(const CDriveCommand& command, int64_t nNowMs)
{
    if (m_bCommandStarted)
        return;
    m_bCommandStarted = true;
    m_nCommandStartMs = nNowMs;
    // A sleep is limited by its own time alone. With --stdio other waits are cut to the session's
    // time-out: 60000 ms asked under a limit of 30000 ends after 30000. For a script, Step
    // enforces the overall limit instead.
    int nLimit = command.m_nTimeoutMs;
    if (command.m_eKind == CMD_SLEEP)
        nLimit = command.m_nMs;
    else if (m_options.m_bStdio && nLimit > m_options.m_nTimeoutMs)
        nLimit = m_options.m_nTimeoutMs;
    m_nCommandDeadlineMs = nNowMs + nLimit;
}

CDriveSession::EOutcome CDriveSession::Run(int64_t nNowMs)
{
    // With a script the queue is empty, so m_pScript must be tested before front() is used. The
    // error is looked at before the command, which was not fully parsed.
    if (!m_pScript && !m_queue.front().m_strParseError.empty()) {
        Fail(EXIT_USAGE, m_queue.front().m_strParseError);
        return DONE;
    }
    const CDriveCommand& command = Current();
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
        DropRest();
        return DONE;
    }
    return DONE;
}

// The condition is tested before the deadline, so a text that shows by the time of a late Step
// still counts as found.
CDriveSession::EOutcome CDriveSession::RunWait(const CDriveCommand& command, int64_t nNowMs)
{
    BeginCommand(command, nNowMs);
    bool bMet = false;
    switch (command.m_eKind) {
    case CMD_WAIT_TEXT:
        bMet = TextShown(command);
        break;
    case CMD_WAIT_QUIET:
        // Quiet counts from the later of the last change and the command's
        // start: the wait is never shorter than asked.
        bMet = nNowMs - std::max(m_terminal.LastChangeMs(), m_nCommandStartMs) >= command.m_nMs;
        break;
    default:
        // For a sleep, reaching the deadline is success, so the time-out report below is left to
        // the two other waits.
        bMet = nNowMs >= m_nCommandDeadlineMs;
        break;
    }
    if (bMet) {
        Succeed();
        return DONE;
    }
    // Reached with --stdio, as Step has already failed a script whose link is down. No more text
    // can come from the host, so the wait ends now instead of at its deadline.
    if (command.m_eKind == CMD_WAIT_TEXT && m_bLinkDown) {
        Fail(EXIT_TIMEOUT, "waiting for " + Quoted(Numbered(command)) + ": the connection is down (" +
                               m_strLinkDown + ")");
        return DONE;
    }
    if (nNowMs < m_nCommandDeadlineMs)
        return RUNNING;
    const std::string strWhat = command.m_eKind == CMD_WAIT_TEXT
                                    ? "text " + Quoted(Numbered(command)) +
                                          (command.m_bAt ? " at " + Position(command.m_nRow, command.m_nColumn) : "")
                                    : std::to_string(command.m_nMs) + " ms of quiet";
    // The time named is the limit that applied, after any cut in BeginCommand, not the time that
    // really passed.
    Fail(EXIT_TIMEOUT, "timed out after " + std::to_string(m_nCommandDeadlineMs - m_nCommandStartMs) +
                           " ms waiting for " + strWhat + "; " + LineReport(nNowMs));
    return DONE;
}

// Whether a wait's text shows. A session waits through many reads of the
// host's polls, which change nothing: the screen is searched again only
// after it has changed.
bool CDriveSession::TextShown(const CDriveCommand& command)
{
    // An unchanged screen can be answered with false because the earlier search must have failed:
    // a success would have ended the command.
    if (m_bChecked && m_terminal.ChangeCount() == m_nCheckedChange)
        return false;
    m_bChecked = true;
    m_nCheckedChange = m_terminal.ChangeCount();
    const std::string strText = Numbered(command);
    return command.m_bAt ? m_terminal.TextAt(command.m_nRow, command.m_nColumn, strText)
                         : m_terminal.TextAnywhere(strText);
}

// Looks once at the terminal as it is now and does not wait, so a script needs a wait first if the
// host may still be writing.
CDriveSession::EOutcome CDriveSession::RunExpect(const CDriveCommand& command)
{
    switch (command.m_eKind) {
    case CMD_EXPECT_TEXT: {
        const std::string strText = Numbered(command);
        if (m_terminal.TextAt(command.m_nRow, command.m_nColumn, strText)) {
            Succeed();
            return DONE;
        }
        Fail(EXIT_FAILED, ExpectTextFailure(command, strText));
        return DONE;
    }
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

// The expected text and as much of the screen; and when the field or row
// there reads on, all of it, so that a text cut short or run on shows.
std::string CDriveSession::ExpectTextFailure(const CDriveCommand& command, const std::string& strText) const
{
    // A screen code is one byte, so the size of the text is also the number of cells to show.
    const std::string strActual = m_terminal.ShownFrom(command.m_nRow, command.m_nColumn, strText.size());
    std::string str = "text at " + Position(command.m_nRow, command.m_nColumn) + ": expected " + Quoted(strText) +
                      ", actual " + Quoted(strActual);
    const std::string strField = m_terminal.FieldFrom(command.m_nRow, command.m_nColumn);
    if (strField.size() <= strActual.size())
        return str;
    // Cells are stored row by row, counted from 0: on 80 columns, row 2 column 5 is cell 165.
    const bool bProtected = m_terminal.Core()
                                .Cells()[static_cast<size_t>(command.m_nRow) * m_terminal.Core().Columns() +
                                         static_cast<size_t>(command.m_nColumn)]
                                .IsProtected() != 0;
    return str + (bProtected ? "; to the end of the row: " : "; to the end of the field: ") + Quoted(strField);
}

// The screen's text into a file of the operator's own: created private, never
// through a symbolic link, and only a regular file of this user (a FIFO at the
// name is refused, not waited on); every write and the close checked.
bool CDriveSession::SaveScreen(const std::string& strPath, std::string& strError) const
{
    FILE* pFile = OpenPrivateStream(strPath, &strError);
    if (pFile == nullptr)
        return false;
    const std::string strText = ScreenText(m_terminal.Screen());
    // The flush brings out errors of the buffered write here, while errno still tells their cause.
    bool bWritten =
        std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size() && std::fflush(pFile) == 0;
    if (!bWritten)
        strError = std::strerror(errno);
    // The stream is closed even after a failed write, and the message of that first failure is
    // kept.
    if (std::fclose(pFile) != 0 && bWritten) {
        strError = std::strerror(errno);
        bWritten = false;
    }
    return bWritten;
}

CDriveSession::EOutcome CDriveSession::RunOutput(const CDriveCommand& command)
{
    const CDriveScreen screen = m_terminal.Screen();
    if (command.m_eKind == CMD_SAVE) {
        const std::string strPath = Numbered(command);
        std::string strError;
        if (!SaveScreen(strPath, strError)) {
            Fail(EXIT_USAGE, "cannot write " + strPath + ": " + strError);
            return DONE;
        }
        Succeed();
        return DONE;
    }
    // The screen itself is the reply with --stdio, so Succeed is not called: a second line would
    // put replies out of step with commands.
    if (m_options.m_bStdio || command.m_eKind == CMD_SCREEN) {
        m_sink.Output(ScreenJson(screen));
        return DONE;
    }
    m_sink.Output(ScreenText(screen));
    return DONE;
}

// Success here means that the terminal was given the key or text, not that it or the host accepted
// it. A script checks the effect with a wait or an expect.
CDriveSession::EOutcome CDriveSession::RunKeys(const CDriveCommand& command, int64_t nNowMs)
{
    switch (command.m_eKind) {
    case CMD_CURSOR:
        m_terminal.PlaceCursor(command.m_nRow, command.m_nColumn, nNowMs);
        break;
    case CMD_TYPE:
        m_terminal.Type(Numbered(command), nNowMs);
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

// With --stdio a failure is just the command's reply and the session goes on; in a script it ends
// the run. The script path reads Current(), so a command must still be at hand.
void CDriveSession::Fail(int nCode, const std::string& strWhy)
{
    if (m_options.m_bStdio) {
        m_sink.Output(ErrorJson(strWhy, nCode));
        return;
    }
    m_strFailure = Where(Current()) + ": " + strWhy;
    // Kept as it was at the failure, so that a link dropped afterwards does not turn a plain
    // time-out into a lost connection in Result.
    m_bFailedLinkDown = m_bLinkDown;
    m_sink.Diagnostic("velmar-drive: " + m_strFailure);
    // A terminal that never connected has only an empty screen to show.
    if (m_bWasConnected)
        m_sink.Diagnostic(ScreenReport());
    Finish(nCode);
}

void CDriveSession::Finish(int nCode)
{
    m_bFinished = true;
    m_nExitCode = nCode;
}

EResult CDriveSession::Result() const
{
    if (!m_bFinished)
        return RESULT_RUNNING;
    switch (m_nExitCode) {
    case EXIT_PASSED:
        return RESULT_PASSED;
    case EXIT_FAILED:
        return RESULT_FAILED;
    // One exit code covers three results: a time-out with the link up, a connection lost after it
    // was made, and one that was never made.
    case EXIT_TIMEOUT:
        if (!m_bFailedLinkDown)
            return RESULT_TIMED_OUT;
        return m_bWasConnected ? RESULT_LOST : RESULT_UNCONNECTED;
    default:
        return RESULT_ERROR;
    }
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
    // Without a read there is no last read to count from, so this case is answered first.
    if (m_terminal.Reads() == 0)
        return "the host has sent nothing";
    return "the host has sent " + std::to_string(m_terminal.Reads()) + " read(s), " +
           std::to_string(m_terminal.BadChecks()) + " with a wrong block check, the last " +
           std::to_string(nNowMs - m_terminal.LastReadMs()) + " ms ago";
}

}  // namespace vdrive
