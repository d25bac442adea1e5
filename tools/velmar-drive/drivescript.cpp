// Parsing the driver's commands: words, numbers and quoted strings with
// escapes; texts are turned into the screen's codes here, so a comparison is
// a plain byte comparison with the cells.
#include "drivescript.h"

#include <algorithm>
#include <cstdlib>

#include "charset.h"
#include "keytable.h"
#include "vt7181core.h"

namespace vdrive {

namespace {

constexpr int MAX_FUNCTION = 9;
constexpr int MAX_STATUS = 0xFF;
// Longer numbers are out of every range; strtoll never sees them.
// Becomes the terminal's number in texts and file names.
const std::string NUMBER_MARK = "{n}";

// One word or quoted string of a line. A word fills only m_strRaw; a string fills both forms,
// which can differ in length: a pound sign typed as UTF-8 is two bytes raw and one screen code.
struct CToken {
    bool m_bString = false;
    std::string m_strRaw;     // as written, escapes resolved to their bytes
    std::string m_strScreen;  // in screen codes
    // Kept here and not reported at once, because a quoted file name is used in its raw form and
    // may hold characters that the screen cannot show. CArguments::Text turns it into an error.
    std::string m_strScreenError;
    std::vector<size_t> m_vNumberAt;  // "{n}" in m_strScreen, as written
};

struct CCommandName {
    const char* pszName;
    ECommand eKind;
};

// A new command needs its name here and a case in ParseArguments, which otherwise lets it through
// as a command without arguments.
const CCommandName kCommands[] = {
    {"wait-text", CMD_WAIT_TEXT},     {"wait-quiet", CMD_WAIT_QUIET},
    {"cursor", CMD_CURSOR},           {"type", CMD_TYPE},
    {"key", CMD_KEY},                 {"function", CMD_FUNCTION},
    {"expect-text", CMD_EXPECT_TEXT}, {"expect-cursor", CMD_EXPECT_CURSOR},
    {"expect-status", CMD_EXPECT_STATUS}, {"print", CMD_PRINT},
    {"save", CMD_SAVE},               {"screen", CMD_SCREEN},
    {"sleep", CMD_SLEEP},             {"quit", CMD_QUIT},
};

bool IsBlank(char c)
{
    // The carriage return counts as a blank because ParseScript splits at '\n' alone, and lines
    // that end in CR LF would carry it into their last word.
    return c == ' ' || c == '\t' || c == '\r';
}


std::string CodePointName(unsigned nCode)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string str = "U+";
    // Four digits up to 0xFFFF, six above: 0x20AC gives U+20AC and 0x1F600 gives U+01F600.
    for (int shift = nCode > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4)
        str += kHex[(nCode >> shift) & 0xF];
    return str;
}

// Splits a line, held by reference, into tokens. Next returns false both at the end and on an
// error, so the caller must start with an empty strError and look at it afterwards.
class CTokenizer {
public:
    explicit CTokenizer(const std::string& strLine) : m_strLine(strLine) {}

    // False at the end of the line or at a comment; an error sets strError.
    bool Next(CToken& token, std::string& strError);
    // Where the last token ended: the line without its comment ends here.
    size_t End() const { return m_nEnd; }

private:
    bool ReadString(CToken& token, std::string& strError);
    bool ReadEscape(CToken& token, std::string& strError);
    void AddLiteral(CToken& token);

    const std::string& m_strLine;
    size_t m_nPos = 0;
    size_t m_nEnd = 0;
};

bool CTokenizer::Next(CToken& token, std::string& strError)
{
    while (m_nPos < m_strLine.size() && IsBlank(m_strLine[m_nPos]))
        ++m_nPos;
    // Cleared before anything is read, which also makes it fine for the caller to pass a token it
    // has just moved from.
    token = CToken();
    if (m_nPos >= m_strLine.size() || m_strLine[m_nPos] == '#')
        return false;
    if (m_strLine[m_nPos] == '"') {
        const bool bRead = ReadString(token, strError);
        m_nEnd = m_nPos;
        return bRead;
    }
    // A '#' or a quote ends a word even without a blank before it: type"abc" gives the word type
    // and the string abc.
    while (m_nPos < m_strLine.size() && !IsBlank(m_strLine[m_nPos]) && m_strLine[m_nPos] != '#' &&
           m_strLine[m_nPos] != '"')
        token.m_strRaw += m_strLine[m_nPos++];
    m_nEnd = m_nPos;
    return true;
}

bool CTokenizer::ReadString(CToken& token, std::string& strError)
{
    token.m_bString = true;
    ++m_nPos;  // the opening quote
    while (m_nPos < m_strLine.size()) {
        const char c = m_strLine[m_nPos];
        if (c == '"') {
            ++m_nPos;
            return true;
        }
        if (c == '\\') {
            if (!ReadEscape(token, strError))
                return false;
            continue;
        }
        // The offset is noted before the brace is added, so it points at the mark itself: T{n} in
        // quotes records 1. The three characters then go in one by one as ordinary text.
        if (m_strLine.compare(m_nPos, NUMBER_MARK.size(), NUMBER_MARK) == 0)
            token.m_vNumberAt.push_back(token.m_strScreen.size());
        AddLiteral(token);
    }
    strError = "unterminated string";
    return false;
}

bool CTokenizer::ReadEscape(CToken& token, std::string& strError)
{
    if (m_nPos + 1 >= m_strLine.size()) {
        strError = "unterminated string";
        return false;
    }
    const char c = m_strLine[m_nPos + 1];
    char nByte = 0;
    size_t nTaken = 2;
    switch (c) {
    case '"': nByte = '"'; break;
    case '\\': nByte = '\\'; break;
    case 'n': nByte = '\n'; break;
    case 't': nByte = '\t'; break;
    // "\{n}" is the text "{n}", not the terminal's number.
    case '{': nByte = '{'; break;
    case 'x': {
        // A digit beyond the end of the line counts as -1, so a short \x4 fails and nothing past
        // the line is read. For \x41 the digits 4 and 1 give 4 * 16 + 1 = 65.
        const int hi = m_nPos + 2 < m_strLine.size() ? vtools::HexDigit(m_strLine[m_nPos + 2]) : -1;
        const int lo = m_nPos + 3 < m_strLine.size() ? vtools::HexDigit(m_strLine[m_nPos + 3]) : -1;
        if (hi < 0 || lo < 0) {
            strError = "\\x needs two hexadecimal digits";
            return false;
        }
        nByte = static_cast<char>(hi * 16 + lo);
        nTaken = 4;
        break;
    }
    default:
        // Only a printable ASCII character is quoted in the message; any other, such as the first
        // byte of a UTF-8 sequence, becomes '?', which keeps the message itself valid text.
        strError = std::string("unknown escape \\") + (c >= ' ' && c < 0x7F ? std::string(1, c) : "?");
        return false;
    }
    // \xHH is the screen's code HH itself.
    token.m_strRaw += nByte;
    token.m_strScreen += nByte;
    m_nPos += nTaken;
    return true;
}

void CTokenizer::AddLiteral(CToken& token)
{
    char32_t nCode = 0;
    const size_t nLen = ::DecodeUtf8(m_strLine, m_nPos, nCode);
    // A byte that does not decode is still taken, so that the loop in ReadString moves on. The
    // first problem in a string is the one kept.
    if (nLen == 0) {
        token.m_strRaw += m_strLine[m_nPos++];
        if (token.m_strScreenError.empty())
            token.m_strScreenError = "text is not valid UTF-8";
        return;
    }
    token.m_strRaw.append(m_strLine, m_nPos, nLen);
    m_nPos += nLen;
    unsigned char nScreen = 0;
    if (ScreenCodeForCharacter(nCode, nScreen)) {
        token.m_strScreen += static_cast<char>(nScreen);
        return;
    }
    if (token.m_strScreenError.empty())
        token.m_strScreenError = "the screen cannot show " + CodePointName(nCode);
}

bool ParseNumber(const CToken& token, int nMin, int nMax, int& nValue)
{
    // A quoted "5" is text and is refused where a number is due.
    return !token.m_bString && ParseNumberText(token.m_strRaw, nMin, nMax, nValue);
}

// The arguments of one command, taken in order.
class CArguments {
public:
    // The tokens are taken over, while strError is the caller's own string, so a message set in
    // here reaches the caller of ParseCommandLine.
    CArguments(std::vector<CToken> tokens, std::string& strError) : m_tokens(std::move(tokens)), m_strError(strError) {}

    bool Number(const char* pszWhat, int nMin, int nMax, int& nValue);
    bool Text(const char* pszWhat, CDriveCommand& command);
    bool Word(std::string& strWord);
    bool Optional(const char* pszWord);
    bool End();

private:
    bool Missing(const char* pszWhat);

    std::vector<CToken> m_tokens;
    size_t m_nNext = 1;  // token 0 is the command
    std::string& m_strError;
};

// True means that the argument is missing and the message has been set, the reverse of the other
// methods, where true is success.
bool CArguments::Missing(const char* pszWhat)
{
    if (m_nNext < m_tokens.size())
        return false;
    m_strError = std::string("missing ") + pszWhat;
    return true;
}

bool CArguments::Number(const char* pszWhat, int nMin, int nMax, int& nValue)
{
    if (Missing(pszWhat))
        return false;
    const CToken& token = m_tokens[m_nNext++];
    if (ParseNumber(token, nMin, nMax, nValue))
        return true;
    m_strError = std::string(pszWhat) + " must be a number from " + std::to_string(nMin) + " to " +
                 std::to_string(nMax) + ", not '" + token.m_strRaw + "'";
    return false;
}

bool CArguments::Text(const char* pszWhat, CDriveCommand& command)
{
    if (Missing(pszWhat))
        return false;
    const CToken& token = m_tokens[m_nNext++];
    if (!token.m_bString) {
        m_strError = std::string(pszWhat) + " must be a string in double quotes, not '" + token.m_strRaw + "'";
        return false;
    }
    // Tested before emptiness, because characters that the screen cannot show are not added to
    // m_strScreen: a text made up of them alone would otherwise be called empty.
    if (!token.m_strScreenError.empty()) {
        m_strError = token.m_strScreenError;
        return false;
    }
    if (token.m_strScreen.empty()) {
        m_strError = std::string(pszWhat) + " is empty";
        return false;
    }
    command.m_strText = token.m_strScreen;
    command.m_vNumberAt = token.m_vNumberAt;
    return true;
}

bool CArguments::Word(std::string& strWord)
{
    if (Missing("a name"))
        return false;
    // Takes a word or a quoted string alike, so a file name with blanks or a '#' can be given in
    // quotes.
    strWord = m_tokens[m_nNext++].m_strRaw;
    return true;
}

bool CArguments::Optional(const char* pszWord)
{
    // A token that does not match stays where it is for the next check or for End. Quoted "at" is
    // text, not the keyword.
    if (m_nNext >= m_tokens.size() || m_tokens[m_nNext].m_bString || m_tokens[m_nNext].m_strRaw != pszWord)
        return false;
    ++m_nNext;
    return true;
}

bool CArguments::End()
{
    if (m_nNext >= m_tokens.size())
        return true;
    m_strError = "unexpected argument '" + m_tokens[m_nNext].m_strRaw + "'";
    return false;
}

bool Position(CArguments& args, CDriveCommand& command)
{
    return args.Number("row", 0, SCREEN_ROWS - 1, command.m_nRow) &&
           args.Number("column", 0, SCREEN_COLUMNS - 1, command.m_nColumn);
}

// Without the keyword the command keeps the timeout value that CDriveCommand starts with.
bool Timeout(CArguments& args, CDriveCommand& command)
{
    if (!args.Optional("timeout"))
        return true;
    return args.Number("timeout", 0, MAX_MS, command.m_nTimeoutMs);
}

// A text compared from a position must end on the screen.
bool FitsFrom(const CDriveCommand& command, std::string& strError)
{
    // Needs the row and column already read; their ranges keep this at 1 or more. On a screen of
    // 24 rows by 80, row 23 and column 70 leave (24 - 23) * 80 - 70 = 10 codes. A text may run on
    // into the following rows.
    const size_t nLeft = static_cast<size_t>((SCREEN_ROWS - command.m_nRow) * SCREEN_COLUMNS - command.m_nColumn);
    if (command.m_strText.size() <= nLeft)
        return true;
    strError = "the text runs past the end of the screen";
    return false;
}

bool ParseTyped(CArguments& args, CDriveCommand& command, std::string& strError)
{
    if (!args.Text("text", command))
        return false;
    // The whole text is checked before the command is accepted, so nothing is typed from a text
    // with a bad character in its middle.
    for (unsigned char c : command.m_strText) {
        if (!IsTypedKey(c)) {
            strError = "type takes printable ASCII only (use key return for a line end)";
            return false;
        }
    }
    return true;
}

bool ParseKey(CArguments& args, CDriveCommand& command, std::string& strError)
{
    std::string strName;
    if (!args.Word(strName))
        return false;
    if (KeyFromScriptName(strName, command.m_nKeyCode, command.m_bKeyCtrl))
        return true;
    strError = "unknown key '" + strName + "'; the keys are " + KeyScriptNames(", ");
    return false;
}

// A file name is passed to the system as a C string: a NUL in it would cut
// it short, and another file would be written.
bool ParseSaveName(CArguments& args, CDriveCommand& command, std::string& strError)
{
    if (!args.Word(command.m_strText))
        return false;
    if (command.m_strText.find('\0') != std::string::npos) {
        strError = "the file name holds a NUL byte";
        return false;
    }
    // The name is the raw form, while the tokenizer's offsets count screen codes and exist for
    // quoted strings alone, so the marks are looked up again here. Each search starts after the
    // previous mark, which leaves the offsets in rising order for NumberedText.
    for (size_t nAt = command.m_strText.find(NUMBER_MARK); nAt != std::string::npos;
         nAt = command.m_strText.find(NUMBER_MARK, nAt + NUMBER_MARK.size()))
        command.m_vNumberAt.push_back(nAt);
    return true;
}

bool ParseArguments(CArguments& args, CDriveCommand& command, std::string& strError)
{
    switch (command.m_eKind) {
    case CMD_WAIT_TEXT:
        if (!args.Text("text", command))
            return false;
        command.m_bAt = args.Optional("at");
        // The position has to be read first, since FitsFrom works from the row and column. The
        // timeout comes last: wait-text "READY" at 5 0 timeout 2000.
        if (command.m_bAt && !(Position(args, command) && FitsFrom(command, strError)))
            return false;
        return Timeout(args, command);
    case CMD_WAIT_QUIET:
        return args.Number("quiet time", 0, MAX_MS, command.m_nMs) && Timeout(args, command);
    case CMD_CURSOR:
    case CMD_EXPECT_CURSOR:
        return Position(args, command);
    case CMD_TYPE:
        return ParseTyped(args, command, strError);
    case CMD_KEY:
        return ParseKey(args, command, strError);
    case CMD_FUNCTION:
        return args.Number("function number", 1, MAX_FUNCTION, command.m_nValue);
    case CMD_EXPECT_TEXT:
        return Position(args, command) && args.Text("text", command) && FitsFrom(command, strError);
    case CMD_EXPECT_STATUS:
        return args.Number("status", 0, MAX_STATUS, command.m_nValue);
    case CMD_SAVE:
        return ParseSaveName(args, command, strError);
    case CMD_SLEEP:
        return args.Number("time", 0, MAX_MS, command.m_nMs);
    case CMD_PRINT:
    case CMD_SCREEN:
    case CMD_QUIT:
        return true;
    }
    return true;
}

}  // namespace

size_t DecodeUtf8(const std::string& str, size_t p, unsigned& nCode)
{
    char32_t code = 0;
    // The :: selects the shared decoder, which works with char32_t. When it returns 0, nCode is
    // left as the caller had it.
    const size_t nLen = ::DecodeUtf8(str, p, code);
    if (nLen != 0)
        nCode = static_cast<unsigned>(code);
    return nLen;
}

// A blank or comment line succeeds with bEmpty true and leaves command alone, so a caller must
// test bEmpty before using it. On an early error bEmpty is not set either.
bool ParseCommandLine(const std::string& strLine, CDriveCommand& command, bool& bEmpty, std::string& strError)
{
    // An old message left here would make the check after the token loop fail a good line.
    strError.clear();
    if (strLine.size() > MAX_LINE_BYTES) {
        strError = "the line is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes";
        return false;
    }
    CTokenizer tokenizer(strLine);
    std::vector<CToken> tokens;
    CToken token;
    // The count is tested first, so no token is read and then dropped, and the vector stays
    // bounded however many words the line holds.
    while (tokens.size() < MAX_TOKENS && tokenizer.Next(token, strError))
        tokens.push_back(std::move(token));
    if (!strError.empty())
        return false;
    bEmpty = tokens.empty();
    if (bEmpty)
        return true;
    command = CDriveCommand();
    size_t nFirst = 0;
    while (nFirst < strLine.size() && IsBlank(strLine[nFirst]))
        ++nFirst;
    // The command as written, without leading blanks and without a trailing comment: from "  key
    // return  # go" it keeps "key return".
    command.m_strSource = strLine.substr(nFirst, tokenizer.End() - nFirst);
    const CCommandName* pName = nullptr;
    for (const CCommandName& name : kCommands)
        if (!tokens[0].m_bString && tokens[0].m_strRaw == name.pszName)
            pName = &name;
    if (pName == nullptr) {
        strError = "unknown command '" + tokens[0].m_strRaw + "'";
        return false;
    }
    command.m_eKind = pName->eKind;
    // The tokens are moved away here, so the name lookup and its error message, which use
    // tokens[0], have to come before this line.
    CArguments args(std::move(tokens), strError);
    // End runs after the command has taken what it knows, so a leftover such as the 5 in "print 5"
    // is an error and is not ignored.
    return ParseArguments(args, command, strError) && args.End();
}

// Stops at the first bad line. Commands are appended as they are read, so those before the bad
// line are still in the vector when this returns false.
bool ParseScript(const std::string& strText, const std::string& strName, std::vector<CDriveCommand>& commands,
                 std::string& strError)
{
    size_t nStart = 0;
    for (int nLine = 1; nStart < strText.size(); ++nLine) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        // Only as much of a long line as shows that it is too long.
        const std::string strLine = strText.substr(nStart, std::min(nEnd - nStart, MAX_LINE_BYTES + 1));
        // This can step one past the end of the text, which ends the loop. A final '\n' therefore
        // adds no extra line, and a last line without one is still read.
        nStart = nEnd + 1;
        CDriveCommand command;
        bool bEmpty = false;
        std::string strWhy;
        if (!ParseCommandLine(strLine, command, bEmpty, strWhy)) {
            strError = strName + ":" + std::to_string(nLine) + ": " + strWhy;
            return false;
        }
        if (bEmpty)
            continue;
        // The count includes blank and comment lines, so it is the line number that an editor
        // shows.
        command.m_nLine = nLine;
        commands.push_back(command);
    }
    return true;
}

std::string NumberedText(const CDriveCommand& command, const std::string& strNumber)
{
    if (command.m_vNumberAt.empty())
        return command.m_strText;
    std::string str;
    size_t nFrom = 0;
    // The offsets must be in rising order, as each piece is copied from the end of the previous
    // mark. For T{n}.txt with offset 1 and number 7: "T", then "7", then from position 4 ".txt",
    // giving T7.txt.
    for (size_t nAt : command.m_vNumberAt) {
        str.append(command.m_strText, nFrom, nAt - nFrom);
        str += strNumber;
        nFrom = nAt + NUMBER_MARK.size();
    }
    str.append(command.m_strText, nFrom, std::string::npos);
    return str;
}

std::string ScreenCodesToUtf8(const std::string& strCodes)
{
    return Latin1ToUtf8(strCodes);
}

}  // namespace vdrive
