// The lines of the multiplexed standard input: a flat JSON object with a
// terminal number and a command, read strictly, so that a typing error in a
// key is an error reply and not a command sent to the wrong terminal.
#include "drivemux.h"

#include "drivescreen.h"
#include "drivesession.h"

namespace vdrive {

namespace {

// A terminal number never needs more digits: --terminals is at most 100000.
constexpr size_t MAX_NUMBER_DIGITS = 9;

// The flat object's parts, one at a time; the first error stops it, with
// the column (from 1) where it was found.
class CJsonReader {
public:
    // Only a reference to the line is kept, so the string must outlive the reader; ParseMuxLine
    // holds both for the length of its call.
    explicit CJsonReader(const std::string& str) : m_str(str) {}

    // The false result lets a caller end with "return Fail(...)". The column is the byte position
    // m_n plus 1, so a fault at the very first byte is reported at column 1.
    bool Fail(const std::string& strWhat)
    {
        m_strError = "bad JSON at column " + std::to_string(m_n + 1) + ": " + strWhat;
        return false;
    }
    const std::string& Error() const { return m_strError; }

    void SkipBlanks()
    {
        while (m_n < m_str.size() && (m_str[m_n] == ' ' || m_str[m_n] == '\t' || m_str[m_n] == '\r'))
            ++m_n;
    }
    // The next character, after blanks, is c: taken.
    bool Take(char c)
    {
        // On a mismatch the blanks are gone but the character stays, so a caller can try another
        // one: ParseMuxLine asks for ',' and then for '}' at the same place.
        SkipBlanks();
        if (m_n >= m_str.size() || m_str[m_n] != c)
            return false;
        ++m_n;
        return true;
    }
    bool AtEnd()
    {
        SkipBlanks();
        return m_n >= m_str.size();
    }
    bool NextIs(char c)
    {
        SkipBlanks();
        return m_n < m_str.size() && m_str[m_n] == c;
    }
    bool NextStartsNumber()
    {
        // A minus sign counts as a number's start, so that -3 gets as far as the range check and
        // is refused as a terminal that does not exist.
        SkipBlanks();
        return m_n < m_str.size() && (m_str[m_n] == '-' || (m_str[m_n] >= '0' && m_str[m_n] <= '9'));
    }

    // Appends to strOut without clearing it, so the caller must pass an empty string: ReadMember
    // uses a fresh key, and ParseMuxLine resets the command.
    bool ReadString(std::string& strOut)
    {
        if (!Take('"'))
            return Fail("expected a string in double quotes");
        for (;;) {
            if (m_n >= m_str.size())
                return Fail("the string is not closed");
            // Unsigned, so that the bytes of UTF-8 text (0x80 and up) are not negative and do not
            // fall under the control character test below.
            const unsigned char c = static_cast<unsigned char>(m_str[m_n]);
            if (c == '"') {
                ++m_n;
                return true;
            }
            if (c < 0x20)
                return Fail("a control character in a string (write it as \\u00" + Hex2(c) + ")");
            if (c != '\\') {
                strOut += static_cast<char>(c);
                ++m_n;
                continue;
            }
            // The loop depends on the escape's reader moving m_n past the escape; otherwise the
            // same backslash would be met again.
            if (!ReadEscape(strOut))
                return false;
        }
    }

    // A JSON number. A number that is not whole (a fraction or an exponent)
    // is read to its end and reported with bWhole false and its text, not as
    // bad JSON; bTooLong when it has more digits than a terminal's number.
    bool ReadInteger(long long& nOut, bool& bTooLong, bool& bWhole, std::string& strText)
    {
        SkipBlanks();
        const size_t nBegin = m_n;
        const bool bNegative = m_n < m_str.size() && m_str[m_n] == '-';
        if (bNegative)
            ++m_n;
        const size_t nStart = m_n;
        long long n = 0;
        while (IsDigit()) {
            // Digits after the ninth are passed over but not added, so n stays at 999999999 or
            // less and cannot overflow. For 1234567890, n is 123456789 and bTooLong is set.
            if (m_n - nStart < MAX_NUMBER_DIGITS)
                n = n * 10 + (m_str[m_n] - '0');
            ++m_n;
        }
        if (m_n == nStart)
            return Fail("expected a number");
        // Measured before a fraction or an exponent moves m_n further, so just the digits of the
        // whole part count.
        bTooLong = m_n - nStart > MAX_NUMBER_DIGITS;
        nOut = bNegative ? -n : n;
        bWhole = true;
        if (m_n < m_str.size() && m_str[m_n] == '.') {
            ++m_n;
            if (!SkipDigits())
                return Fail("expected a digit after the decimal point");
            bWhole = false;
        }
        // Any exponent makes the number not whole, whatever its value: 1e2 is reported with its
        // text "1e2" and not taken as 100.
        if (m_n < m_str.size() && (m_str[m_n] == 'e' || m_str[m_n] == 'E')) {
            ++m_n;
            if (m_n < m_str.size() && (m_str[m_n] == '+' || m_str[m_n] == '-'))
                ++m_n;
            if (!SkipDigits())
                return Fail("expected a digit in the exponent");
            bWhole = false;
        }
        strText = m_str.substr(nBegin, m_n - nBegin);
        return true;
    }

private:
    bool IsDigit() const { return m_n < m_str.size() && m_str[m_n] >= '0' && m_str[m_n] <= '9'; }
    // One digit at least.
    bool SkipDigits()
    {
        const size_t nStart = m_n;
        while (IsDigit())
            ++m_n;
        return m_n > nStart;
    }

    static std::string Hex2(unsigned c)
    {
        const char* const pszDigits = "0123456789ABCDEF";
        return std::string(1, pszDigits[(c >> 4) & 0xF]) + pszDigits[c & 0xF];
    }

    bool ReadEscape(std::string& strOut)
    {
        std::string strWhat;
        return ReadJsonEscape(m_str, m_n, strOut, strWhat) || Fail(strWhat);
    }

    const std::string& m_str;
    size_t m_n = 0;
    std::string m_strError;
};

// The text of a number in a message: a long one shortened.
std::string NumberText(const std::string& str)
{
    constexpr size_t MOST = 24;
    return str.size() <= MOST ? str : str.substr(0, MOST) + "...";
}

bool ReadTerminal(CJsonReader& reader, int nFirst, int nTerminals, CMuxLine& line, std::string& strError)
{
    // Looks without taking anything, so that {"t": "7"} is answered with what "t" must be and not
    // with a JSON error.
    if (!reader.NextStartsNumber()) {
        strError = "\"t\" must be a terminal's number";
        return false;
    }
    long long n = 0;
    bool bTooLong = false;
    bool bWhole = true;
    std::string strText;
    if (!reader.ReadInteger(n, bTooLong, bWhole, strText)) {
        strError = reader.Error();
        return false;
    }
    // Comes before the range check because n holds just the whole part: 7.5 would otherwise pass
    // as terminal 7.
    if (!bWhole) {
        strError = "\"t\" is not a whole number: " + NumberText(strText);
        return false;
    }
    // Added as long long, so the sum cannot overflow an int. With nFirst 5 and 3 terminals the
    // last is 5 + 3 - 1 = 7.
    const long long nLast = static_cast<long long>(nFirst) + nTerminals - 1;
    // A number that is too long has to be refused by its flag, as n then holds its first nine
    // digits, which could be those of a terminal that exists.
    if (bTooLong || n < nFirst || n > nLast) {
        strError = "there is no terminal " + (bTooLong ? std::string("with so long a number") : std::to_string(n)) +
                   ": --terminals " + std::to_string(nTerminals) +
                   (nFirst != 1 ? " --first-terminal " + std::to_string(nFirst) : std::string()) +
                   " runs terminals " + std::to_string(nFirst) + " to " + std::to_string(nLast);
        return false;
    }
    // Set after every check has passed and kept if the command fails later, so CMuxTerminals::Line
    // can tell by a number above 0 whether the error reply may carry "t".
    line.m_nTerminal = static_cast<int>(n);
    return true;
}

bool ReadCommand(CJsonReader& reader, CMuxLine& line, std::string& strError)
{
    if (!reader.NextIs('"')) {
        strError = "\"cmd\" must be a string";
        return false;
    }
    if (!reader.ReadString(line.m_strCommand)) {
        strError = reader.Error();
        return false;
    }
    // Raw control characters are refused in ReadString, so a line end found here came from a JSON
    // escape.
    if (line.m_strCommand.find_first_of("\r\n") != std::string::npos) {
        strError = "\"cmd\" holds a line end: one command a line";
        return false;
    }
    return true;
}

// One "key": value pair of the object.
bool ReadMember(CJsonReader& reader, int nFirst, int nTerminals, CMuxLine& line, bool& bTerminal, bool& bCommand,
                std::string& strError)
{
    std::string strKey;
    if (!reader.ReadString(strKey)) {
        strError = reader.Error();
        return false;
    }
    if (!reader.Take(':')) {
        reader.Fail("expected ':' after the key");
        strError = reader.Error();
        return false;
    }
    // The pointer does two jobs: it marks which key has been seen, and by its address it selects
    // the reader of the value below.
    bool* pSeen = strKey == "t" ? &bTerminal : strKey == "cmd" ? &bCommand : nullptr;
    if (!pSeen) {
        strError = "unknown key \"" + strKey + "\": a line holds \"t\" and \"cmd\"";
        return false;
    }
    if (*pSeen) {
        strError = "\"" + strKey + "\" is given twice";
        return false;
    }
    *pSeen = true;
    return pSeen == &bTerminal ? ReadTerminal(reader, nFirst, nTerminals, line, strError)
                               : ReadCommand(reader, line, strError);
}

}  // namespace

bool ParseMuxLine(const std::string& strLine, int nFirst, int nTerminals, CMuxLine& line, std::string& strError)
{
    // Clears what an earlier line left in the caller's object, since the command is appended to
    // and a stale terminal number would go into an error reply.
    line = CMuxLine();
    CJsonReader reader(strLine);
    if (!reader.Take('{')) {
        reader.Fail("expected an object: {\"t\": N, \"cmd\": \"...\"}");
        strError = reader.Error();
        return false;
    }
    bool bTerminal = false;
    bool bCommand = false;
    // An empty object skips the loop and fails further down for its missing keys. After a comma
    // another member must follow, so {"t":1,} fails where the next key's opening quote is
    // expected.
    if (!reader.NextIs('}')) {
        do {
            if (!ReadMember(reader, nFirst, nTerminals, line, bTerminal, bCommand, strError))
                return false;
        } while (reader.Take(','));
    }
    if (!reader.Take('}')) {
        reader.Fail("expected ',' or '}'");
        strError = reader.Error();
        return false;
    }
    if (!reader.AtEnd()) {
        reader.Fail("text after the object");
        strError = reader.Error();
        return false;
    }
    if (!bTerminal || !bCommand) {
        strError = std::string(bTerminal ? "\"cmd\"" : "\"t\"") + " is missing: a line holds \"t\" and \"cmd\"";
        return false;
    }
    return true;
}

std::string MuxReply(int nTerminal, const std::string& strJson)
{
    // Text that is not an object passes through unchanged. Otherwise the brace is replaced by one
    // with the number and a comma, so the object needs at least one member: {"ok":true} from
    // terminal 7 becomes {"t":7,"ok":true}.
    if (strJson.empty() || strJson[0] != '{')
        return strJson;
    return "{\"t\":" + std::to_string(nTerminal) + "," + strJson.substr(1);
}

std::string MuxLineError(int nLine, const std::string& strError)
{
    return ErrorJson("line " + std::to_string(nLine) + ": " + strError, EXIT_USAGE);
}

}  // namespace vdrive
