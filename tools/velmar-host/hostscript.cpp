// Script parser and the comparison of replies with a script's expectations.
#include "hostscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "blockdecoder.h"
#include "hostproto.h"
#include "screencompiler.h"

namespace vhost {

namespace {

// Function numbers run from 1 to this; ParseValue checks the upper bound and ExpectLine the lower
// one.
constexpr int MAX_FUNCTION = 9;
constexpr int MAX_STATUS = 0xFF;
// Bounds both the field number in "expect field" and each length in "expect form".
constexpr int MAX_FIELD = 2000;  // a field mark needs at least one cell
// Compared with a trimmed line, so an indented "end" also closes an inline screen.
constexpr const char* INLINE_END = "end";
constexpr size_t READ_CHUNK_BYTES = 16 * 1024;

// Newlines are not in the set because std::getline has already removed them; the carriage return
// is, so scripts with CRLF line ends parse the same.
std::string Trim(const std::string& str)
{
    const size_t nStart = str.find_first_not_of(" \t\r");
    if (nStart == std::string::npos)
        return std::string();
    const size_t nEnd = str.find_last_not_of(" \t\r");
    return str.substr(nStart, nEnd - nStart + 1);
}

// Decimal, or hexadecimal with 0x.
bool ParseValue(const std::string& str, int nMax, int& nValue)
{
    // strtol would turn an empty text into 0 with nothing left over, and a missing number would
    // pass as a valid 0.
    if (str.empty())
        return false;
    char* pEnd = nullptr;
    // The base is chosen here and not left to strtol, so a leading zero does not mean octal:
    // "0x60" gives 96, "060" gives 60. A bare "0x" is read as decimal, stops at the x and is
    // refused.
    const bool bHex = str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X');
    const long n = std::strtol(str.c_str(), &pEnd, bHex ? 16 : 10);
    // Text left after the digits, as in "12a", is refused, and so is a sign, which strtol would
    // accept. A number too big for a long comes back as LONG_MAX and fails the nMax test. nValue
    // is written only on success.
    if (*pEnd != '\0' || str[0] == '-' || str[0] == '+' || n < 0 || n > nMax)
        return false;
    nValue = static_cast<int>(n);
    return true;
}

std::string TooLarge(size_t nMaxBytes)
{
    return "larger than " + std::to_string(nMaxBytes) + " bytes";
}

// Whether an open file is a regular file of at most nMaxBytes.
bool IsReadable(int fd, size_t nMaxBytes, std::string& strWhy)
{
    // Asks about the open descriptor rather than the path, so the answer holds for the very file
    // that ReadAll goes on to read.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        strWhy = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = "not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > nMaxBytes) {
        strWhy = TooLarge(nMaxBytes);
        return false;
    }
    return true;
}

// Reads the rest of an open file, refusing it when it grows past nMaxBytes
// while it is read.
bool ReadAll(int fd, size_t nMaxBytes, std::string& strText, std::string& strWhy)
{
    strText.clear();
    char buf[READ_CHUNK_BYTES];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        // A read interrupted by a signal has taken nothing and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            strWhy = std::strerror(errno);
            return false;
        }
        // Tested before the append, so strText never holds more than nMaxBytes; a file of exactly
        // that size is still accepted. The earlier size check alone would miss a file that is
        // being written to.
        if (strText.size() + static_cast<size_t>(n) > nMaxBytes) {
            strWhy = TooLarge(nMaxBytes);
            return false;
        }
        strText.append(buf, static_cast<size_t>(n));
    }
}

// Reads a regular file of at most nMaxBytes; strWhy says why not. The file
// is opened without waiting (a FIFO or a device would hold the host's loop in
// open or read), and its kind and size are looked at before a byte is read.
bool ReadFile(const std::string& strPath, size_t nMaxBytes, std::string& strText, std::string& strWhy)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        strWhy = std::strerror(errno);
        return false;
    }
    // ReadAll runs only when IsReadable agrees, and both outcomes reach the close below. strWhy is
    // filled in by then, so a change of errno in close cannot alter the message.
    const bool bOk = IsReadable(fd, nMaxBytes, strWhy) && ReadAll(fd, nMaxBytes, strText, strWhy);
    close(fd);  // opened for reading only: closing it loses nothing
    return bOk;
}

// Keeps the trailing slash, so that a file name can be appended directly: "forms/a.script" gives
// "forms/". Without a slash the result is empty, and names then resolve against the working
// directory.
std::string DirName(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash + 1);
}

std::string BaseName(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

bool EndsWith(const std::string& str, const std::string& strEnd)
{
    // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
    // than strEnd.
    return str.size() >= strEnd.size() && str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

std::string Hex2(int nValue)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", nValue & 0xFF);
    return buf;
}

// Turns script text into the steps of a CHostScript owned by the caller. Parse walks the lines and
// hands each to ScreenLine, which appends a step, or ExpectLine, which adds to the last step. A
// method that fails leaves its message in m_strError and returns false, and Parse stops at that
// first error.
class CScriptParser {
public:
    CScriptParser(const std::string& strName, const std::string& strBaseDir, CHostScript& script)
        : m_strName(strName), m_strBaseDir(strBaseDir), m_script(script)
    {
    }
    bool Parse(const std::string& strText, std::string& strError);

private:
    bool Fail(int nLine, const std::string& strMessage);
    bool ScreenLine(const std::vector<std::string>& lines, size_t& i, const std::string& strArg);
    bool ExpectLine(int nLine, const std::string& strArgs);
    bool ExpectField(CExpectation& expect, const std::string& strRest);
    bool AddScreen(const std::string& strName, const std::string& strSource, const std::string& strErrorPrefix,
                   int nLineOffset);

    std::string m_strName;
    // Put before relative file names as it is, so it must be empty or end in a slash.
    std::string m_strBaseDir;
    CHostScript& m_script;
    std::string m_strError;
    size_t m_nSourceBytes = 0;  // of every screen so far
};

// Returns false in every case, so that callers can record the error and leave in one statement.
bool CScriptParser::Fail(int nLine, const std::string& strMessage)
{
    m_strError = m_strName + ":" + std::to_string(nLine) + ": " + strMessage;
    return false;
}

bool CScriptParser::Parse(const std::string& strText, std::string& strError)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine))
        lines.push_back(strLine);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string str = Trim(lines[i]);
        // Lines are counted from 1 in messages. The number is taken before ScreenLine runs, since
        // that may move i forward.
        const int nLine = static_cast<int>(i) + 1;
        if (str.empty() || str[0] == '#')
            continue;
        const size_t nSpace = str.find_first_of(" \t");
        const std::string strWord = str.substr(0, nSpace);
        const std::string strArgs = nSpace == std::string::npos ? std::string() : Trim(str.substr(nSpace));
        bool bOk = false;
        if (strWord == "screen")
            bOk = ScreenLine(lines, i, strArgs);
        else if (strWord == "expect")
            bOk = ExpectLine(nLine, strArgs);
        else
            bOk = Fail(nLine, "unknown line '" + strWord + "' (expected screen, expect or a # comment)");
        if (!bOk) {
            strError = m_strError;
            return false;
        }
    }
    // A script of comments alone ends here. CHostSession relies on this: it indexes the steps
    // without checking and takes the step number modulo their count.
    if (m_script.m_vSteps.empty()) {
        strError = m_strName + ": no screen in the script";
        return false;
    }
    return true;
}

// Shared by file and inline screens. strErrorPrefix and nLineOffset make a compile error point to
// where the screen was written.
bool CScriptParser::AddScreen(const std::string& strName, const std::string& strSource,
                              const std::string& strErrorPrefix, int nLineOffset)
{
    // Counted before compiling, so a screen that takes the total over the limit is refused without
    // being compiled.
    m_nSourceBytes += strSource.size();
    if (m_nSourceBytes > MAX_SCRIPT_SCREEN_BYTES) {
        m_strError = strErrorPrefix + ": the script's screens add up to more than " +
                     std::to_string(MAX_SCRIPT_SCREEN_BYTES) + " bytes";
        return false;
    }
    std::string strText;
    CCompileError error;
    // The compiled text is thrown away and only errors matter here. The session compiles the
    // source again on each send, because the result can depend on the last block received, for
    // which nullptr stands here.
    if (!CompileScreen(strSource, nullptr, strText, error)) {
        error.m_nLine += nLineOffset;
        m_strError = strErrorPrefix + ":" + error.Format();
        return false;
    }
    CScriptStep step;
    step.m_strName = strName;
    step.m_strSource = strSource;
    m_script.m_vSteps.push_back(step);
    return true;
}

// "screen FILE", or "screen inline [NAME]" followed by the screen's lines up
// to a line "end".
bool CScriptParser::ScreenLine(const std::vector<std::string>& lines, size_t& i, const std::string& strArg)
{
    const int nLine = static_cast<int>(i) + 1;
    if (strArg.empty())
        return Fail(nLine, "screen needs a file name or 'inline'");
    // The space in the comparison keeps a file called "inline2" a file name. compare clips its
    // range, so shorter arguments do no harm.
    const bool bInline = strArg == "inline" || strArg.compare(0, 7, "inline ") == 0;
    if (!bInline) {
        const std::string strPath = !strArg.empty() && strArg[0] == '/' ? strArg : m_strBaseDir + strArg;
        // Must come before the read, or a file that cannot be read would be absent from the list.
        m_script.m_vFiles.push_back(strPath);
        std::string strSource;
        std::string strWhy;
        if (!ReadFile(strPath, MAX_SCREEN_FILE_BYTES, strSource, strWhy))
            return Fail(nLine, "cannot read screen file " + strPath + ": " + strWhy);
        return AddScreen(strArg, strSource, strArg, 0);
    }
    std::string strSource;
    size_t j = i + 1;
    // Lines are copied untrimmed and with their newline, which keeps their indentation and the
    // line count that error messages depend on. Blank lines and those starting with # go to the
    // screen compiler too, not to Parse.
    for (; j < lines.size() && Trim(lines[j]) != INLINE_END; ++j)
        strSource += lines[j] + "\n";
    if (j == lines.size())
        return Fail(nLine, "inline screen without a line 'end'");
    // Leaves i on the "end" line; the ++i in Parse then steps past it. Setting it further on would
    // skip a script line.
    i = j;
    // Six is the length of "inline": "inline Login" gives "Login", and "inline" alone gives an
    // empty label, replaced by one naming the script line.
    const std::string strLabel = Trim(strArg.substr(6));
    const std::string strScreen = strLabel.empty() ? "inline screen at line " + std::to_string(nLine) : strLabel;
    return AddScreen(strScreen, strSource, m_strName, nLine);
}

bool CScriptParser::ExpectField(CExpectation& expect, const std::string& strRest)
{
    // The text runs from the first quote to the last, so it may contain quotes itself: field 1
    // "a"b" expects a"b.
    const size_t nOpen = strRest.find('"');
    const size_t nClose = strRest.rfind('"');
    // With a single quote both searches find the same position. Only blanks may follow the closing
    // quote.
    if (nOpen == std::string::npos || nClose == nOpen ||
        !Trim(strRest.substr(nClose + 1)).empty())
        return Fail(expect.m_nLine, "expect field needs a field number and a quoted text: expect field 1 \"abc\"");
    if (!ParseValue(Trim(strRest.substr(0, nOpen)), MAX_FIELD, expect.m_nField))
        return Fail(expect.m_nLine, "bad field number (0 is the text before the first field)");
    CCompileError error;
    // Stores the text as host codes, the form in which CompareBlock sets it against the block's
    // field.
    if (!CompilePlainText(strRest.substr(nOpen + 1, nClose - nOpen - 1), expect.m_strText, error))
        return Fail(expect.m_nLine, "in the expected text: " + error.m_strMessage);
    return true;
}

bool CScriptParser::ExpectLine(int nLine, const std::string& strArgs)
{
    // An expectation belongs to the screen above it; this test also guarantees that back() below
    // has a step to return.
    if (m_script.m_vSteps.empty())
        return Fail(nLine, "expect before the first screen");
    CExpectation expect;
    expect.m_nLine = nLine;
    const size_t nSpace = strArgs.find(' ');
    const std::string strWord = strArgs.substr(0, nSpace);
    const std::string strRest = nSpace == std::string::npos ? std::string() : Trim(strArgs.substr(nSpace));
    if (strWord == "field") {
        expect.m_eKind = EXPECT_FIELD;
        if (!ExpectField(expect, strRest))
            return false;
    } else if (strWord == "function") {
        expect.m_eKind = EXPECT_FUNCTION;
        // ParseValue lets 0 through, but a block's function number of 0 means a text block, so 0
        // cannot be expected as a key.
        if (!ParseValue(strRest, MAX_FUNCTION, expect.m_nValue) || expect.m_nValue < 1)
            return Fail(nLine, "expect function needs a number from 1 to 9 (Ctrl+A to Ctrl+I)");
    } else if (strWord == "status") {
        expect.m_eKind = EXPECT_STATUS;
        if (!ParseValue(strRest, MAX_STATUS, expect.m_nValue))
            return Fail(nLine, "expect status needs a byte value such as 0x60");
    } else if (strWord == "form") {
        expect.m_eKind = EXPECT_FORM;
        std::istringstream lengths(strRest);
        // Splits at any run of blanks: "30 30 6" gives three lengths. With no lengths the loop
        // does not run, and the test after it reports that.
        for (std::string strLength; lengths >> strLength;) {
            int nLength = 0;
            if (!ParseValue(strLength, MAX_FIELD, nLength) || nLength < 1)
                return Fail(nLine, "expect form needs the length of each field: expect form 30 30 6");
            expect.m_vLengths.push_back(nLength);
        }
        if (expect.m_vLengths.empty())
            return Fail(nLine, "expect form needs the length of each field: expect form 30 30 6");
    } else {
        return Fail(nLine, "unknown expectation '" + strWord + "' (field, function, status or form)");
    }
    // Reached only once the whole line has parsed, so a bad line leaves the step unchanged.
    m_script.m_vSteps.back().m_vExpect.push_back(expect);
    return true;
}

}  // namespace

std::string CExpectation::Describe() const
{
    switch (m_eKind) {
    case EXPECT_FIELD: return "field " + std::to_string(m_nField) + " \"" + ShowHostText(m_strText) + "\"";
    case EXPECT_FUNCTION: return "function " + std::to_string(m_nValue);
    case EXPECT_STATUS: return "status " + Hex2(m_nValue);
    case EXPECT_FORM: {
        std::string str = "form";
        for (int nLength : m_vLengths)
            str += " " + std::to_string(nLength);
        return str;
    }
    }
    // Reached only if m_eKind holds a value outside the enumeration.
    return std::string();
}

// False for a step without expectations or with status ones alone. In check mode the session then
// ends at the last screen's acknowledgement instead of polling for a block.
bool CScriptStep::NeedsBlock() const
{
    for (const CExpectation& expect : m_vExpect) {
        if (expect.NeedsBlock())
            return true;
    }
    return false;
}

int CHostScript::ExpectationCount() const
{
    int n = 0;
    for (const CScriptStep& step : m_vSteps)
        n += static_cast<int>(step.m_vExpect.size());
    return n;
}

bool ParseScript(const std::string& strText, const std::string& strName, const std::string& strBaseDir,
                 CHostScript& script, std::string& strError)
{
    // Clears what an earlier load left, so steps and files do not pile up when the same object is
    // used again.
    script = CHostScript();
    script.m_strName = strName;
    CScriptParser parser(strName, strBaseDir, script);
    return parser.Parse(strText, strError);
}

// For "forms/login.screen" the parser gets the line "screen login.screen" with "forms/" as base
// directory. The file thus passes the same size limit and trial compile as a screen named in a
// script.
bool LoadScript(const std::string& strPath, CHostScript& script, std::string& strError)
{
    // A single screen is read as the screen of a script of one line.
    if (EndsWith(strPath, ".screen"))
        return ParseScript("screen " + BaseName(strPath) + "\n", BaseName(strPath), DirName(strPath), script,
                           strError);
    std::string strText;
    std::string strWhy;
    if (!ReadFile(strPath, MAX_SCRIPT_FILE_BYTES, strText, strWhy)) {
        strError = "cannot read " + strPath + ": " + strWhy;
        return false;
    }
    return ParseScript(strText, BaseName(strPath), DirName(strPath), script, strError);
}

bool LoadDemoScript(CHostScript& script, std::string& strError)
{
    return ParseScript(DemoScriptText(), "built-in demo", std::string(), script, strError);
}

// The caller must keep status expectations away, as the session does with NeedsBlock: whatever is
// neither form nor function is compared as a field.
std::string CompareBlock(const CExpectation& expect, const CDataBlock& block)
{
    if (expect.m_eKind == EXPECT_FORM)
        return FormMismatch(block, expect.m_vLengths);
    if (expect.m_eKind == EXPECT_FUNCTION) {
        if (block.m_nFunction == expect.m_nValue)
            return std::string();
        if (block.m_nFunction != 0)
            return "expected function " + std::to_string(expect.m_nValue) + ", got function " +
                   std::to_string(block.m_nFunction);
        return "expected function " + std::to_string(expect.m_nValue) + ", got a screen text block";
    }
    // A function key block cannot satisfy a field expectation, so the field is not looked up.
    if (block.m_nFunction != 0)
        return "expected " + expect.Describe() + ", got function " + std::to_string(block.m_nFunction);
    if (!block.HasField(expect.m_nField))
        return "expected " + expect.Describe() + ", but the block has no field " + std::to_string(expect.m_nField) +
               " (" + std::to_string(block.m_vFields.size()) + " fields)";
    const std::string strGot = block.TrimmedField(expect.m_nField);
    // Trailing spaces in the script's text are dropped as well, so expecting "abc  " is the same
    // as expecting "abc".
    if (strGot == TrimTrailingSpaces(expect.m_strText))
        return std::string();
    return "expected " + expect.Describe() + ", got \"" + ShowHostText(strGot) + "\"";
}

// The whole byte must be equal; no bits are masked out. The casts lose nothing, as the parser
// limits the expected value to 0xFF and the session passes a uint8_t.
std::string CompareStatus(const CExpectation& expect, int nStatus)
{
    if (nStatus == expect.m_nValue)
        return std::string();
    return "expected status " + DescribeStatus(static_cast<uint8_t>(expect.m_nValue)) + ", got " +
           DescribeStatus(static_cast<uint8_t>(nStatus));
}

}  // namespace vhost
