// Screen compiler. The source is read byte by byte; newlines only separate
// lines of the source and place nothing on the screen, so layout is done with
// {at ROW COL}.
#include "screencompiler.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "blockdecoder.h"
#include "hostproto.h"

namespace vhost {

namespace {

constexpr uint8_t HOST_POUND = 0x24;
constexpr uint8_t HOST_DOLLAR = 0x5C;
// PlainChar and EchoText use this as an exclusive limit, so 0x7F itself is turned away there,
// while RawByte still accepts it.
constexpr uint8_t HIGHEST_7BIT = 0x7F;
constexpr uint8_t ECHO_REPLACEMENT = '?';
constexpr int MAX_SPACE_RUN = MAX_SCREEN_ROWS * MAX_SCREEN_COLUMNS;

// ESC commands of the terminal.
constexpr uint8_t CMD_RECEIVE = '1';
constexpr uint8_t CMD_LOCAL_OUTPUT = '2';
constexpr uint8_t CMD_LOCAL_INPUT = '3';
constexpr uint8_t CMD_SEND = '4';
constexpr uint8_t CMD_CLEAR = '5';
constexpr uint8_t CMD_SOM = '6';
constexpr uint8_t CMD_SCROLL = '7';

// Splits on runs of white space, so "{ at  3 5 }" and "{at 3 5}" give the same words. A blank
// string gives an empty vector, which Control has to test before it looks at words[0].
std::vector<std::string> SplitWords(const std::string& str)
{
    std::vector<std::string> words;
    std::istringstream in(str);
    std::string strWord;
    while (in >> strWord)
        words.push_back(strWord);
    return words;
}

// A decimal number within [nMin, nMax]; false for anything else.
bool ParseNumber(const std::string& str, int nMin, int nMax, int& nValue)
{
    // Six digits at most keep the value within 999999, so atoi cannot overflow. The length counts
    // leading zeros too: "000007" is 7, but "0000007" is refused.
    if (str.empty() || str.size() > 6)
        return false;
    for (char c : str) {
        if (c < '0' || c > '9')
            return false;
    }
    nValue = std::atoi(str.c_str());
    // nValue is already written when the range fails, so callers must go by the result and not by
    // the number.
    return nValue >= nMin && nValue <= nMax;
}

// Field text copied back into a screen: controls would move the cursor or
// change attributes, and message text must stay 7-bit.
std::string EchoText(const std::string& str)
{
    std::string strOut;
    for (char ch : TrimTrailingSpaces(str)) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // below; as unsigned it becomes '?' instead.
        const uint8_t c = static_cast<uint8_t>(ch);
        if (c < ' ')
            strOut += ' ';
        else if (c >= HIGHEST_7BIT)
            strOut += static_cast<char>(ECHO_REPLACEMENT);
        else
            strOut += ch;
    }
    return strOut;
}

// Joins the block's texts in field order with one space between them. Texts that are empty after
// EchoText are left out together with their space, so "AB", "" and "C" give "AB C".
std::string EchoAll(const CDataBlock& block)
{
    std::string strOut;
    const int nFields = static_cast<int>(block.m_vFields.size());
    // Fields are numbered from 1, so the loop includes nFields itself. Number 0 is the text before
    // the first field and is taken only when the block has it.
    for (int i = block.HasField(0) ? 0 : 1; i <= nFields; ++i) {
        const std::string strField = EchoText(block.FieldText(i));
        if (strField.empty())
            continue;
        if (!strOut.empty())
            strOut += ' ';
        strOut += strField;
    }
    return strOut;
}

// Turns one source into terminal bytes. Compile walks the source and hands items to PlainChar or
// Control, which append to m_strText or record an error through Fail. Compile resets only
// m_strText: the line count and m_bEchoFits carry on, so an object serves a single source, as the
// two functions at the end of the file do it.
class CScreenCompiler {
public:
    CScreenCompiler(bool bTextOnly, const CDataBlock* pEcho) : m_bTextOnly(bTextOnly), m_pEcho(pEcho) {}

    bool Compile(const std::string& strSource, std::string& strText, CCompileError& error);

private:
    bool Fail(const std::string& strMessage);
    bool PlainChar(const std::string& strSource, size_t& i);
    bool SkipComment(const std::string& strSource, size_t& i, int& nCol);
    bool Control(const std::string& strBody);
    bool LayoutControl(const std::vector<std::string>& words);
    bool CursorControl(const std::vector<std::string>& words);
    bool EchoControl(const std::vector<std::string>& words);
    bool FormControl(const std::vector<std::string>& words);
    bool RawByte(const std::string& strWord);
    void Esc(uint8_t cmd);
    void Put(uint8_t c) { m_strText += static_cast<char>(c); }

    bool m_bTextOnly;
    // Not owned, and must outlive Compile. Null means there is no block to echo: the echo controls
    // are still checked for their arguments but write nothing.
    const CDataBlock* m_pEcho;
    bool m_bEchoFits = true;  // false once {form} found the block not to fit: {echo N} then writes nothing
    std::string m_strText;
    int m_nLine = 1;
    int m_nColumn = 1;  // column of the item being compiled
    CCompileError m_error;
};

// Returns false so that a caller can report and leave in one statement. The position comes from
// m_nLine and m_nColumn, which must still name the start of the failing item; Compile copies
// m_error to its caller.
bool CScreenCompiler::Fail(const std::string& strMessage)
{
    m_error.m_nLine = m_nLine;
    m_error.m_nColumn = m_nColumn;
    m_error.m_strMessage = strMessage;
    return false;
}

// Handles one item per turn and leaves i on the item's last byte, so that the loop's ++i reaches
// the next. strText is written only on success; after an error the caller's text is as it was.
// Columns count source bytes from 1, not characters on the screen.
bool CScreenCompiler::Compile(const std::string& strSource, std::string& strText, CCompileError& error)
{
    m_strText.clear();
    int nCol = 1;
    for (size_t i = 0; i < strSource.size(); ++i) {
        m_nColumn = nCol;
        const char ch = strSource[i];
        if (ch == '\n') {
            ++m_nLine;
            nCol = 1;
            continue;
        }
        // Has to come before the test for a control, or the second brace would be read as part of
        // a control's name.
        if (ch == '{' && i + 1 < strSource.size() && strSource[i + 1] == '{') {
            Put('{');
            ++i;
            nCol += 2;
            continue;
        }
        if (ch == '{' && i + 1 < strSource.size() && strSource[i + 1] == '#') {
            // A comment may cross lines, so SkipComment moves the line and column itself. It looks
            // for the end before moving either, so an unclosed comment is reported where it
            // starts.
            if (!SkipComment(strSource, i, nCol)) {
                error = m_error;
                return false;
            }
            continue;
        }
        if (ch == '{') {
            const size_t nClose = strSource.find('}', i);
            const size_t nNewline = strSource.find('\n', i);
            // npos is the largest size_t, so on a last line without a newline any '}' found counts
            // as being on the same line.
            if (nClose == std::string::npos || nClose > nNewline) {
                Fail("'{' without '}' on the same line (write {{ for a brace)");
                error = m_error;
                return false;
            }
            if (!Control(strSource.substr(i + 1, nClose - i - 1))) {
                error = m_error;
                return false;
            }
            // Moved only after Control has succeeded, so an error names the '{'. In "ab{at 3 5}c"
            // the control starts at column 3 and takes 8 bytes, which puts "c" at column 11.
            nCol += static_cast<int>(nClose - i + 1);
            i = nClose;
            continue;
        }
        const size_t nStart = i;
        if (!PlainChar(strSource, i)) {
            error = m_error;
            return false;
        }
        // PlainChar moves i by one more byte for "£", which therefore takes two columns; other
        // characters take one.
        nCol += static_cast<int>(i - nStart + 1);
    }
    // Compiled bytes are counted, not source bytes: "{at 3 5}" costs four and a comment none.
    // Echoed text counts as well, so a source that compiles without a block can be too long with
    // one. The error points to the end of the source.
    if (m_strText.size() > MAX_TEXT_BYTES) {
        m_nColumn = nCol;
        Fail("screen too long: " + std::to_string(m_strText.size()) + " text bytes, at most " +
             std::to_string(MAX_TEXT_BYTES) + " fit in one read of the terminal");
        error = m_error;
        return false;
    }
    strText = m_strText;
    return true;
}

// A comment {# ...} may run over several lines; i is left on its '}'.
bool CScreenCompiler::SkipComment(const std::string& strSource, size_t& i, int& nCol)
{
    // The first '}' ends the comment, even one that belongs to a control inside it: after "{# see
    // {home} }" the last " }" is screen text.
    const size_t nClose = strSource.find('}', i);
    if (nClose == std::string::npos)
        return Fail("comment {# without '}'");
    for (; i < nClose; ++i) {
        ++nCol;
        if (strSource[i] == '\n') {
            ++m_nLine;
            nCol = 1;
        }
    }
    // Counts the '}' itself, which the loop stops short of: "{# x}" from column 1 leaves the next
    // item at column 6.
    ++nCol;
    return true;
}

// The terminal shows the host's 0x24 as the pound sign and 0x5C as the dollar
// sign, so "$" and "£" in the source are stored as the codes that show them.
// There is no host code that shows a backslash.
bool CScreenCompiler::PlainChar(const std::string& strSource, size_t& i)
{
    const uint8_t c = static_cast<uint8_t>(strSource[i]);
    if (c == '\r')
        return true;  // files with CR LF line ends
    // The two UTF-8 bytes of "£" become one code. Without the extra step the second byte would be
    // refused as the next character.
    if (c == 0xC2 && i + 1 < strSource.size() && static_cast<uint8_t>(strSource[i + 1]) == 0xA3) {
        Put(HOST_POUND);
        ++i;
        return true;
    }
    if (c == '$') {
        Put(HOST_DOLLAR);
        return true;
    }
    if (c == '\\')
        return Fail("'\\' cannot be shown by the terminal (its code shows as '$'); write {0x5C} to send it anyway");
    if (c == '\t')
        return Fail("tab in screen text: place text with {at ROW COL} or spaces");
    // The number in the message is one byte in decimal, so a UTF-8 "é" is reported as character
    // 195, its first byte.
    if (c < ' ' || c >= HIGHEST_7BIT)
        return Fail("character " + std::to_string(c) + " is not 7-bit printable text: use {0xNN}, {pound} or {dollar}");
    Put(c);
    return true;
}

void CScreenCompiler::Esc(uint8_t cmd)
{
    Put(ESC);
    Put(cmd);
}

// Tries the controls that are also allowed in expected text first, then those for screens only.
// Several names are matched together with their word count, so "{pound x}" ends as an unknown
// control.
bool CScreenCompiler::Control(const std::string& strBody)
{
    const std::vector<std::string> words = SplitWords(strBody);
    if (words.empty())
        return Fail("empty control {}");
    const std::string& strName = words[0];
    if (strName.compare(0, 2, "0x") == 0 && words.size() == 1)
        return RawByte(strName);
    if (strName == "pound" && words.size() == 1) {
        Put(HOST_POUND);
        return true;
    }
    if (strName == "dollar" && words.size() == 1) {
        Put(HOST_DOLLAR);
        return true;
    }
    if (strName == "lf" && words.size() == 1) {
        Put(LF);
        return true;
    }
    if (strName == "sp") {
        int n = 0;
        if (words.size() != 2 || !ParseNumber(words[1], 1, MAX_SPACE_RUN, n))
            return Fail("{sp N} needs a count from 1 to " + std::to_string(MAX_SPACE_RUN));
        m_strText.append(static_cast<size_t>(n), ' ');
        return true;
    }
    // Divides the controls: those above work in both modes, those below only in screens. A new
    // control must be placed on the right side of this test.
    if (m_bTextOnly)
        return Fail("{" + strBody + "} cannot appear in expected text");
    // False here means only that the table has no such control; the error is left to the tests
    // below.
    if (LayoutControl(words))
        return true;
    if (strName == "at" || strName == "row" || strName == "col")
        return CursorControl(words);
    if (strName == "echo" || strName == "function")
        return EchoControl(words);
    if (strName == "form")
        return FormControl(words);
    return Fail("unknown control {" + strBody + "}");
}

// Controls of one or two words that stand for fixed bytes. Returns false,
// without an error, for a control that is not one of them.
bool CScreenCompiler::LayoutControl(const std::vector<std::string>& words)
{
    static const struct {
        const char* pszName;
        const char* pszArg;  // second word, or null for none
        uint8_t nByte;       // a control byte, or 0 for an ESC command
        uint8_t nEscCmd;
    } kControls[] = {
        {"clear", nullptr, 0, CMD_CLEAR},
        {"som", nullptr, 0, CMD_SOM},
        {"scroll", nullptr, 0, CMD_SCROLL},
        {"receive", nullptr, 0, CMD_RECEIVE},
        {"send", nullptr, 0, CMD_SEND},
        {"local", "output", 0, CMD_LOCAL_OUTPUT},
        {"local", "input", 0, CMD_LOCAL_INPUT},
        {"home", nullptr, FF, 0},
        {"protect", nullptr, DC1, 0},
        {"protect", "flash", DC2, 0},
        {"field", nullptr, DC4, 0},
        {"field", "flash", DC3, 0},
    };
    for (const auto& control : kControls) {
        if (words[0] != control.pszName)
            continue;
        // The word count must match exactly, so the order of the rows does not matter: "{protect
        // flash}" passes over the row without an argument and gives DC2, while "{protect}" gives
        // DC1.
        const bool bArgMatches = control.pszArg == nullptr ? words.size() == 1
                                                           : words.size() == 2 && words[1] == control.pszArg;
        if (!bArgMatches)
            continue;
        if (control.nByte != 0)
            Put(control.nByte);
        else
            Esc(control.nEscCmd);
        return true;
    }
    return false;
}

// Rows and columns count from 0 and are sent with ADDRESS_BIAS added. "{at 3 5}" becomes VT, 3 +
// ADDRESS_BIAS, HT, 5 + ADDRESS_BIAS; {row N} sends the first pair alone and {col N} the second.
bool CScreenCompiler::CursorControl(const std::vector<std::string>& words)
{
    int nRow = 0;
    int nCol = 0;
    if (words[0] == "at") {
        if (words.size() != 3 || !ParseNumber(words[1], 0, MAX_SCREEN_ROWS - 1, nRow) ||
            !ParseNumber(words[2], 0, MAX_SCREEN_COLUMNS - 1, nCol))
            return Fail("{at ROW COL} needs a row from 0 to " + std::to_string(MAX_SCREEN_ROWS - 1) +
                        " and a column from 0 to " + std::to_string(MAX_SCREEN_COLUMNS - 1));
        Put(VT);
        Put(static_cast<uint8_t>(nRow + ADDRESS_BIAS));
        Put(HT);
        Put(static_cast<uint8_t>(nCol + ADDRESS_BIAS));
        return true;
    }
    if (words[0] == "row") {
        if (words.size() != 2 || !ParseNumber(words[1], 0, MAX_SCREEN_ROWS - 1, nRow))
            return Fail("{row N} needs a row from 0 to " + std::to_string(MAX_SCREEN_ROWS - 1));
        Put(VT);
        Put(static_cast<uint8_t>(nRow + ADDRESS_BIAS));
        return true;
    }
    // Only "col" gets this far, since Control passes no other names than the three.
    if (words.size() != 2 || !ParseNumber(words[1], 0, MAX_SCREEN_COLUMNS - 1, nCol))
        return Fail("{col N} needs a column from 0 to " + std::to_string(MAX_SCREEN_COLUMNS - 1));
    Put(HT);
    Put(static_cast<uint8_t>(nCol + ADDRESS_BIAS));
    return true;
}

bool CScreenCompiler::EchoControl(const std::vector<std::string>& words)
{
    if (words[0] == "function") {
        if (words.size() != 1)
            return Fail("{function} takes no argument");
        // Only 1 to 9 fit in one digit; for other values, such as the 0 that FormControl takes for
        // Esc, nothing is written.
        if (m_pEcho != nullptr && m_pEcho->m_nFunction >= 1 && m_pEcho->m_nFunction <= 9)
            Put(static_cast<uint8_t>('0' + m_pEcho->m_nFunction));
        return true;
    }
    // {echo} without a number ignores m_bEchoFits, as it puts nothing under a label.
    if (words.size() == 1) {
        if (m_pEcho != nullptr)
            m_strText += EchoAll(*m_pEcho);
        return true;
    }
    int nField = 0;
    if (words.size() != 2 || !ParseNumber(words[1], 0, MAX_SCREEN_ROWS * MAX_SCREEN_COLUMNS, nField))
        return Fail("{echo N} needs a field number (0 for text before the first field)");
    // The flag changes only when a {form} is compiled, so {form} must stand before the {echo N}
    // controls it is to guard; text from an earlier {echo N} stays in the screen.
    if (m_pEcho != nullptr && m_bEchoFits)
        m_strText += EchoText(m_pEcho->FieldText(nField));
    return true;
}

// {form L1 L2 ...}: the lengths of the form's fields. When the echoed block
// does not fit them, says so here, with all it held in order, and leaves the
// {echo N} controls empty: the values would stand under the wrong labels.
// When it fits but holds fewer fields than the form (the operator pressed
// Esc before the last field), says how many arrived, so that text typed
// beyond the cursor is not lost without a word.
bool CScreenCompiler::FormControl(const std::vector<std::string>& words)
{
    std::vector<int> vLengths;
    // The lengths are checked before the block is looked at, so a mistake in {form} is found even
    // when there is nothing to echo.
    for (size_t i = 1; i < words.size(); ++i) {
        int nLength = 0;
        if (!ParseNumber(words[i], 1, MAX_SCREEN_ROWS * MAX_SCREEN_COLUMNS, nLength))
            return Fail("{form L1 L2 ...} needs the length of each field of the form");
        vLengths.push_back(nLength);
    }
    if (vLengths.empty())
        return Fail("{form L1 L2 ...} needs the length of each field of the form");
    if (m_pEcho == nullptr)
        return true;
    const std::string strWhy = FormMismatch(*m_pEcho, vLengths);
    // An empty reason means that the block fits. With three lengths and two fields sent by Esc the
    // note reads "Only 2 of the form's 3 fields arrived"; with a function key nothing is added.
    if (strWhy.empty()) {
        const size_t nArrived = m_pEcho->m_vFields.size();
        if (m_pEcho->m_nFunction == 0 && nArrived < vLengths.size())
            m_strText += "Only " + std::to_string(nArrived) + " of the form's " + std::to_string(vLengths.size()) +
                         " fields arrived: Esc sends up to the cursor only.";
        return true;
    }
    m_bEchoFits = false;
    m_strText += EchoText("Not shown under the labels: " + strWhy + ". It held: " + EchoAll(*m_pEcho));
    return true;
}

// Sends the code as given, without the translation PlainChar makes: {0x24} shows as the pound
// sign, while "$" in the source is stored as 0x5C.
bool CScreenCompiler::RawByte(const std::string& strWord)
{
    char* pEnd = nullptr;
    // Control has matched the "0x", so skipping two characters stays inside the string. For a bare
    // {0x}, strtol reads an empty string and the length test refuses it.
    const long nValue = std::strtol(strWord.c_str() + 2, &pEnd, 16);
    if (strWord.size() < 3 || strWord.size() > 4 || *pEnd != '\0')
        return Fail("{0xNN} needs one or two hexadecimal digits");
    if (nValue > HIGHEST_7BIT)
        return Fail("{" + strWord + "} is not a 7-bit byte");
    if (nValue == ETX)
        return Fail("{" + strWord + "} is ETX, which would end the message text");
    Put(static_cast<uint8_t>(nValue));
    return true;
}

}  // namespace

// Gives "line:column: message", both counted from 1, such as "3:7: empty control {}".
std::string CCompileError::Format() const
{
    return std::to_string(m_nLine) + ":" + std::to_string(m_nColumn) + ": " + m_strMessage;
}

// pEcho may be null for a screen that answers no block; its echo controls then leave no text.
bool CompileScreen(const std::string& strSource, const CDataBlock* pEcho, std::string& strText,
                   CCompileError& error)
{
    CScreenCompiler compiler(false, pEcho);
    return compiler.Compile(strSource, strText, error);
}

// Uses the same translation as a screen, so "$" becomes 0x5C here too. The null block is never
// asked for, because echo controls are refused in this mode.
bool CompilePlainText(const std::string& strSource, std::string& strText, CCompileError& error)
{
    CScreenCompiler compiler(true, nullptr);
    return compiler.Compile(strSource, strText, error);
}

}  // namespace vhost
