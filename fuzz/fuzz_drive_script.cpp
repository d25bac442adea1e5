// The driver's command language from outside text: a script either fails
// with the number of a line that exists, or gives commands whose every value
// is in range; each line parses alone as it does within the script. Then the
// lines run as --stdio runs them, on a terminal with no connection: every
// line gets exactly one reply, and every reply is valid JSON.
//
// Input: the script text, every byte as it comes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drive_checks.h"
#include "drivescript.h"
#include "drivesession.h"

namespace {

using vdrive::CDriveCommand;

// Bounds the stepping loop in CheckStdio, so a session that never finishes ends as a reported
// violation and not as a hang.
constexpr int MAX_STEPS = 100000;

// Keeps one entry for each Output call, which CheckStdio counts as one reply. What goes to the
// host and the diagnostics is dropped.
class CReplies : public vdrive::CDriveSink {
public:
    void Send(const std::string&) override {}
    void Output(const std::string& text) override { m_vLines.push_back(text); }
    void Diagnostic(const std::string&) override {}
    std::vector<std::string> m_vLines;
};

// Splits at line feeds only, so a carriage return stays in its line. Empty lines are kept, since
// index i must stand for script line i + 1, but a final line feed starts no further line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void CheckCommand(const CDriveCommand& c)
{
    if (c.m_nRow < 0 || c.m_nRow >= vdrive::SCREEN_ROWS || c.m_nColumn < 0 || c.m_nColumn >= vdrive::SCREEN_COLUMNS)
        drivecheck::Violation("line %d: position %d %d off the screen", c.m_nLine, c.m_nRow, c.m_nColumn);
    if (c.m_nMs < 0 || c.m_nMs > vdrive::MAX_MS || c.m_nTimeoutMs < 0 || c.m_nTimeoutMs > vdrive::MAX_MS)
        drivecheck::Violation("line %d: a time out of range", c.m_nLine);
    const bool hasText = c.m_eKind == vdrive::CMD_WAIT_TEXT || c.m_eKind == vdrive::CMD_EXPECT_TEXT ||
                         c.m_eKind == vdrive::CMD_TYPE;
    if (hasText && c.m_strText.empty())
        drivecheck::Violation("line %d: an empty text", c.m_nLine);
    // Cells from the position to the end of the screen, counted on over row ends: on the last row
    // at column 10, SCREEN_COLUMNS - 10 are left. With the position in range this is at least 1,
    // so the cast cannot wrap.
    const size_t left = static_cast<size_t>((vdrive::SCREEN_ROWS - c.m_nRow) * vdrive::SCREEN_COLUMNS - c.m_nColumn);
    if ((c.m_eKind == vdrive::CMD_EXPECT_TEXT || (c.m_eKind == vdrive::CMD_WAIT_TEXT && c.m_bAt)) &&
        c.m_strText.size() > left)
        drivecheck::Violation("line %d: a text runs past the screen", c.m_nLine);
    if (c.m_eKind == vdrive::CMD_TYPE)
        for (unsigned char ch : c.m_strText)
            if (ch < 0x20 || ch > 0x7E)
                drivecheck::Violation("line %d: typed byte 0x%02X", c.m_nLine, ch);
    if (c.m_eKind == vdrive::CMD_FUNCTION && (c.m_nValue < 1 || c.m_nValue > 9))
        drivecheck::Violation("line %d: function %d", c.m_nLine, c.m_nValue);
    if (c.m_eKind == vdrive::CMD_EXPECT_STATUS && (c.m_nValue < 0 || c.m_nValue > 0xFF))
        drivecheck::Violation("line %d: status %d", c.m_nLine, c.m_nValue);
}

void CheckParse(const std::string& text, const std::vector<std::string>& lines)
{
    std::vector<CDriveCommand> commands;
    std::string error;
    const bool ok = vdrive::ParseScript(text, "f", commands, error);
    if (!ok) {
        // The script was parsed under the name "f", so the number starts at offset 2: "f:12" gives
        // 12. Without digits atoi gives 0, which the test for line < 1 catches.
        const int line = std::atoi(error.c_str() + 2);
        if (error.compare(0, 2, "f:") != 0 || line < 1 || static_cast<size_t>(line) > lines.size())
            drivecheck::Violation("a script error names no line of the script: %s", error.c_str());
        return;
    }
    size_t next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        CDriveCommand command;
        bool empty = false;
        std::string why;
        if (!vdrive::ParseCommandLine(lines[i], command, empty, why))
            drivecheck::Violation("line %zu fails alone but not in the script", i + 1);
        if (empty)
            continue;
        if (next >= commands.size() || commands[next].m_nLine != static_cast<int>(i + 1))
            drivecheck::Violation("line %zu is not the script's next command", i + 1);
        CheckCommand(commands[next++]);
    }
}

// A line that parses to save would write a file wherever it names.
bool IsSave(const std::string& line)
{
    // A line that does not parse is no save, so it still reaches the session and must get its
    // reply.
    CDriveCommand command;
    bool empty = false;
    std::string why;
    return vdrive::ParseCommandLine(line, command, empty, why) && !empty && command.m_eKind == vdrive::CMD_SAVE;
}

void CheckStdio(const std::vector<std::string>& lines)
{
    vdrive::CSessionOptions options;
    options.m_bStdio = true;
    options.m_nTimeoutMs = 1000;
    CReplies replies;
    vdrive::CDriveSession session(options, replies);
    // Simulated milliseconds, moved on only by the loop below, so long waits cost no real time.
    int64_t now = 0;
    session.Start(now);
    session.ConnectionLost("no host in the fuzz run", now);
    size_t expected = 0;
    bool quit = false;
    for (size_t i = 0; i < lines.size() && !quit; ++i) {
        // Skipped before the count, so a save is neither run nor expected to reply.
        if (IsSave(lines[i]))
            continue;
        CDriveCommand command;
        bool empty = false;
        std::string why;
        // Parsed here only to predict the replies. A line that fails to parse is still due one; an
        // empty line is due none.
        const bool ok = vdrive::ParseCommandLine(lines[i], command, empty, why);
        if (ok && empty)
            continue;
        session.AddLine(lines[i], static_cast<int>(i + 1));
        ++expected;
        // Set after the count, so quit itself is due a reply, while the lines after it are never
        // added.
        quit = ok && command.m_eKind == vdrive::CMD_QUIT;
    }
    session.EndOfInput();
    // Time moves on by at least 1 and at most MAX_MS + 1 a step. From 0, a deadline of 1000 gives
    // 1000, and one already reached gives 1.
    for (int step = 0; step < MAX_STEPS && !session.Finished(); ++step) {
        session.Step(now);
        // A session with nothing due says so with the largest time; never jump there.
        now = std::max(now + 1, std::min(session.Deadline(), now + vdrive::MAX_MS + 1));
    }
    if (!session.Finished())
        drivecheck::Violation("the commands did not end");
    if (replies.m_vLines.size() != expected)
        drivecheck::Violation("%zu replies to %zu commands", replies.m_vLines.size(), expected);
    for (const std::string& line : replies.m_vLines) {
        drivecheck::CJsonReader reader(line);
        if (!reader.Valid() || line.compare(0, 6, "{\"ok\":") != 0)
            drivecheck::Violation("a reply is not valid JSON: %s", line.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = Lines(text);
    CheckParse(text, lines);
    CheckStdio(lines);
    return 0;
}
