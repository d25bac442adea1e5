// JSON strings and whole numbers as every tool reads and writes them.
#include "tooltext.h"

#include <cstdio>
#include <cstdlib>

#include "charset.h"

namespace vtools {

namespace {

constexpr unsigned char BLANK = 0x20;
constexpr unsigned char DEL = 0x7F;
// Counts the "0x" too, so at most 12 decimal or 10 hexadecimal digits reach strtoll. Both fit a
// long long, so its overflow case cannot arise.
constexpr size_t MAX_NUMBER_DIGITS = 12;

void AppendEscaped(std::string& strOut, unsigned nCode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", nCode);
    strOut += buf;
}

// One piece of a JSON string from position i: its text and how many bytes
// of the input it stands for.
size_t JsonPiece(const std::string& str, size_t i, std::string& strOut)
{
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control in the
    // test against BLANK.
    const unsigned char c = static_cast<unsigned char>(str[i]);
    if (c == '"' || c == '\\') {
        strOut += '\\';
        strOut += static_cast<char>(c);
        return 1;
    }
    if (c < BLANK || c == DEL) {
        AppendEscaped(strOut, c);
        return 1;
    }
    char32_t nCode = 0;
    const size_t nLen = ::DecodeUtf8(str, i, nCode);
    // Just this one byte is used up, so decoding starts afresh at the next and valid text after a
    // bad byte is kept.
    if (nLen == 0) {
        // Not UTF-8: the byte stands for the ISO 8859-1 character of its value.
        AppendEscaped(strOut, c);
        return 1;
    }
    strOut.append(str, i, nLen);
    return nLen;
}

}  // namespace

std::string JsonString(const std::string& str)
{
    std::string strOut = "\"";
    strOut.reserve(str.size() + 2);
    // A piece stands for at least one byte, so the loop ends.
    for (size_t i = 0; i < str.size();)
        i += JsonPiece(str, i, strOut);
    return strOut + "\"";
}

namespace {

// High halves run from 0xD800 to 0xDBFF and low ones from 0xDC00 to 0xDFFF; SURROGATE_END is one
// past the last.
constexpr unsigned HIGH_SURROGATE_FIRST = 0xD800;
constexpr unsigned LOW_SURROGATE_FIRST = 0xDC00;
constexpr unsigned SURROGATE_END = 0xE000;

// Exactly four digits, the first the highest: "00e9" gives 0xE9. On failure nPos rests on the
// character that is no digit, or at the string's end.
bool ReadHex4(const std::string& str, size_t& nPos, unsigned& nCode, std::string& strError)
{
    nCode = 0;
    for (int i = 0; i < 4; ++i, ++nPos) {
        const int nDigit = nPos < str.size() ? HexDigit(str[nPos]) : -1;
        if (nDigit < 0) {
            strError = "\\u needs four hex digits";
            return false;
        }
        nCode = nCode * 16 + static_cast<unsigned>(nDigit);
    }
    return true;
}

// After \u: one code point, a surrogate pair as one.
bool ReadJsonUnicode(const std::string& str, size_t& nPos, std::string& strOut, std::string& strError)
{
    unsigned nCode = 0;
    if (!ReadHex4(str, nPos, nCode, strError))
        return false;
    // A low half is valid only as the second of a pair, which is read below, so one met first is
    // refused.
    if (nCode >= LOW_SURROGATE_FIRST && nCode < SURROGATE_END) {
        strError = "a low surrogate without its high one";
        return false;
    }
    if (nCode >= HIGH_SURROGATE_FIRST && nCode < LOW_SURROGATE_FIRST) {
        const char* const pszAlone = "a high surrogate without its low one";
        unsigned nLow = 0;
        // nPos is at most the string's size here, so compare does not throw; at the end it finds
        // nothing and the half counts as alone.
        if (str.compare(nPos, 2, "\\u") != 0) {
            strError = pszAlone;
            return false;
        }
        nPos += 2;
        if (!ReadHex4(str, nPos, nLow, strError))
            return false;
        if (nLow < LOW_SURROGATE_FIRST || nLow >= SURROGATE_END) {
            strError = pszAlone;
            return false;
        }
        nCode = 0x10000 + ((nCode - HIGH_SURROGATE_FIRST) << 10) + (nLow - LOW_SURROGATE_FIRST);
    }
    AppendUtf8(strOut, static_cast<char32_t>(nCode));
    return true;
}

}  // namespace

bool ReadJsonEscape(const std::string& str, size_t& nPos, std::string& strOut, std::string& strError)
{
    // The caller must have found the backslash at nPos; it is stepped over without a look.
    ++nPos;
    if (nPos >= str.size()) {
        strError = "the string is not closed";
        return false;
    }
    const char c = str[nPos++];
    switch (c) {
    case '"': strOut += '"'; return true;
    case '\\': strOut += '\\'; return true;
    case '/': strOut += '/'; return true;
    case 'b': strOut += '\b'; return true;
    case 'f': strOut += '\f'; return true;
    case 'n': strOut += '\n'; return true;
    case 'r': strOut += '\r'; return true;
    case 't': strOut += '\t'; return true;
    case 'u': return ReadJsonUnicode(str, nPos, strOut, strError);
    // Steps back onto the unknown letter, so that nPos points at the cause.
    default: --nPos; strError = std::string("unknown escape \\") + c; return false;
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// nValue changes only on success. A bare "0x" is too short to be hexadecimal and fails on its x as
// a decimal.
bool ParseNumberText(const std::string& str, int nMin, int nMax, int& nValue)
{
    const bool bHex = str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X');
    if (str.empty() || str.size() > MAX_NUMBER_DIGITS)
        return false;
    // strtoll would pass over leading blanks, take a sign and stop quietly at a stray letter, so
    // every character is checked first.
    for (size_t i = bHex ? 2 : 0; i < str.size(); ++i)
        if (bHex ? HexDigit(str[i]) < 0 : (str[i] < '0' || str[i] > '9'))
            return false;
    // The base is given outright, so a leading zero does not mean octal: "010" is 10.
    const long long n = std::strtoll(str.c_str(), nullptr, bHex ? 16 : 10);
    if (n < nMin || n > nMax)
        return false;
    nValue = static_cast<int>(n);
    return true;
}

}  // namespace vtools
