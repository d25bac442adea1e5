// The driver's command language: one command a line, as a script file or as
// lines on standard input. Parsing knows nothing of terminals or sockets, so
// a whole script is checked before anything connects.
#pragma once

#include <string>
#include <vector>

#include "tooltext.h"

namespace vdrive {

// The screen every command is checked against.
constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_COLUMNS = 80;
constexpr int DEFAULT_WAIT_MS = 5000;
// Longest time any command may name: a day.
constexpr int MAX_MS = 24 * 3600 * 1000;
// Longest line of a script or of standard input. No command needs more (a
// text fills at most the screen's 2000 cells), and a longer line is one
// error, never several commands.
constexpr size_t MAX_LINE_BYTES = 65536;
// Words and strings of one line looked at: the longest command has seven,
// so the rest is an unexpected argument whatever it holds, and a line of
// a million words costs no more than one of eight.
constexpr size_t MAX_TOKENS = 8;

enum ECommand {
    CMD_WAIT_TEXT,
    CMD_WAIT_QUIET,
    CMD_CURSOR,
    CMD_TYPE,
    CMD_KEY,
    CMD_FUNCTION,
    CMD_EXPECT_TEXT,
    CMD_EXPECT_CURSOR,
    CMD_EXPECT_STATUS,
    CMD_PRINT,
    CMD_SAVE,
    CMD_SCREEN,
    CMD_SLEEP,
    CMD_QUIT,
};

struct CDriveCommand {
    ECommand m_eKind = CMD_PRINT;
    int m_nLine = 0;            // line in the script or on standard input, from 1
    std::string m_strSource;    // the line as written, without its comment, for reports
    // Wait and expect texts in screen codes (the pound sign is 0xA3); typed
    // text in the keyboard's characters; a file name as written.
    std::string m_strText;
    // Where m_strText holds "{n}", the terminal's number: a "\{n}" in the
    // script is the text "{n}" itself and is not listed.
    std::vector<size_t> m_vNumberAt;
    bool m_bAt = false;         // wait-text with a position
    int m_nRow = 0;
    int m_nColumn = 0;
    int m_nMs = 0;              // wait-quiet's quiet time, sleep's time
    int m_nTimeoutMs = DEFAULT_WAIT_MS;
    int m_nValue = 0;           // function number, status byte
    unsigned char m_nKeyCode = 0;
    bool m_bKeyCtrl = false;
};

// Parses one line. Returns false with a message for a bad command; a blank
// or comment line gives true with bEmpty set.
bool ParseCommandLine(const std::string& strLine, CDriveCommand& command, bool& bEmpty, std::string& strError);

// Parses a whole script; a failure names the line: "FILE:LINE: message".
bool ParseScript(const std::string& strText, const std::string& strName, std::vector<CDriveCommand>& commands,
                 std::string& strError);

using vtools::ParseNumberText;

// The UTF-8 character at p: its length in bytes, 0 when the bytes there are
// not valid UTF-8 (the character set's decoder).
size_t DecodeUtf8(const std::string& str, size_t p, unsigned& nCode);

// A script's screen codes back as written, in UTF-8: "£" for 0xA3, each code
// as its ISO 8859-1 character, for reports of what a script waited for.
std::string ScreenCodesToUtf8(const std::string& strCodes);

// A command's text with each "{n}" it lists replaced by strNumber.
std::string NumberedText(const CDriveCommand& command, const std::string& strNumber);

}  // namespace vdrive
