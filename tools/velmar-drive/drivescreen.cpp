// The screen as text and as JSON.
#include "drivescreen.h"

#include <cstdio>

#include "charset.h"
#include "drivescript.h"
#include "vducore.h"

namespace vdrive {

namespace {

constexpr unsigned char BLANK = 0x20;
constexpr unsigned char DEL = 0x7F;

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
    if (nLen == 0) {
        // Not UTF-8: the byte stands for the ISO 8859-1 character of its value.
        AppendEscaped(strOut, c);
        return 1;
    }
    strOut.append(str, i, nLen);
    return nLen;
}

std::string Pair(int a, int b)
{
    return "[" + std::to_string(a) + "," + std::to_string(b) + "]";
}

}  // namespace

unsigned char ShownCode(unsigned char c)
{
    return ::ShownCode(c);
}

std::string RowText(const char* pCodes, size_t nCount)
{
    size_t nShown = nCount;
    while (nShown > 0 && ShowsBlank(static_cast<unsigned char>(pCodes[nShown - 1])))
        --nShown;
    return ScreenToUtf8(std::string(pCodes, nShown));
}

CDriveScreen TakeScreen(const CVDUCore& display, int nStatus, bool bConnected)
{
    CDriveScreen screen;
    const CCharCell* pCells = display.Cells();
    const int nColumns = display.Columns();
    std::string strRow(static_cast<size_t>(nColumns), ' ');
    for (int r = 0; pCells && r < display.Rows(); ++r) {
        for (int c = 0; c < nColumns; ++c)
            strRow[static_cast<size_t>(c)] = pCells[r * nColumns + c].GetChar();
        screen.m_vRows.push_back(RowText(strRow.data(), strRow.size()));
    }
    if (pCells && nColumns > 0) {
        const long nCursor = display.Cursor() - pCells;
        const long nSOM = display.SOM() - pCells;
        screen.m_nCursorRow = static_cast<int>(nCursor / nColumns);
        screen.m_nCursorColumn = static_cast<int>(nCursor % nColumns);
        screen.m_nSOMRow = static_cast<int>(nSOM / nColumns);
        screen.m_nSOMColumn = static_cast<int>(nSOM % nColumns);
    }
    screen.m_nStatus = nStatus;
    screen.m_bConnected = bConnected;
    return screen;
}

std::string ScreenText(const CDriveScreen& screen)
{
    std::string str;
    for (const std::string& strRow : screen.m_vRows)
        str += strRow + "\n";
    return str;
}

std::string JsonString(const std::string& str)
{
    std::string strOut = "\"";
    strOut.reserve(str.size() + 2);
    for (size_t i = 0; i < str.size();)
        i += JsonPiece(str, i, strOut);
    return strOut + "\"";
}

namespace {

constexpr unsigned HIGH_SURROGATE_FIRST = 0xD800;
constexpr unsigned LOW_SURROGATE_FIRST = 0xDC00;
constexpr unsigned SURROGATE_END = 0xE000;

bool ReadHex4(const std::string& str, size_t& nPos, unsigned& nCode, std::string& strError)
{
    nCode = 0;
    for (int i = 0; i < 4; ++i, ++nPos) {
        const char c = nPos < str.size() ? str[nPos] : '\0';
        const int nDigit = c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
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
    if (nCode >= LOW_SURROGATE_FIRST && nCode < SURROGATE_END) {
        strError = "a low surrogate without its high one";
        return false;
    }
    if (nCode >= HIGH_SURROGATE_FIRST && nCode < LOW_SURROGATE_FIRST) {
        const char* const pszAlone = "a high surrogate without its low one";
        unsigned nLow = 0;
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
    default: --nPos; strError = std::string("unknown escape \\") + c; return false;
    }
}

std::string ScreenJson(const CDriveScreen& screen)
{
    std::string str = "{\"ok\":true,\"rows\":[";
    for (size_t r = 0; r < screen.m_vRows.size(); ++r) {
        if (r > 0)
            str += ',';
        str += JsonString(screen.m_vRows[r]);
    }
    str += "],\"cursor\":" + Pair(screen.m_nCursorRow, screen.m_nCursorColumn);
    str += ",\"som\":" + Pair(screen.m_nSOMRow, screen.m_nSOMColumn);
    str += ",\"status\":" + std::to_string(screen.m_nStatus);
    str += std::string(",\"connected\":") + (screen.m_bConnected ? "true" : "false") + "}";
    return str;
}

std::string ErrorJson(const std::string& strError, int nCode)
{
    return "{\"ok\":false,\"error\":" + JsonString(strError) + ",\"code\":" + std::to_string(nCode) + "}";
}

}  // namespace vdrive
