// The screen as the driver shows it: rows of text as the operator reads
// them, the cursor, the SOM, the keyboard station's status byte and the
// connection; as plain text for print and save, and as one line of JSON.
#pragma once

#include <string>
#include <vector>

class CVDUCore;

namespace vdrive {

struct CDriveScreen {
    std::vector<std::string> m_vRows;  // UTF-8, trailing blanks dropped
    int m_nCursorRow = 0;
    int m_nCursorColumn = 0;
    int m_nSOMRow = 0;
    int m_nSOMColumn = 0;
    int m_nStatus = 0;
    bool m_bConnected = false;
};

// The code a cell shows, as the character set reads it: controls (below
// 0x20, 0x7F to 0x9F) and 0xA0 show as blanks; the rest are ISO 8859-1,
// where the pound sign and the pilcrow live.
unsigned char ShownCode(unsigned char c);

// One row of cell codes as UTF-8 text, trailing blanks dropped.
std::string RowText(const char* pCodes, size_t nCount);

CDriveScreen TakeScreen(const CVDUCore& display, int nStatus, bool bConnected);

// The rows one to a line, as print writes them.
std::string ScreenText(const CDriveScreen& screen);

// A JSON string: UTF-8 passes, quotes, backslashes and controls are escaped,
// and a byte that is not part of valid UTF-8 is written as the ISO 8859-1
// character of its value, so any bytes give valid JSON.
std::string JsonString(const std::string& str);

// Reads the escape at str[nPos], a backslash inside a JSON string, and
// appends what it stands for as UTF-8: \" \\ \/ \b \f \n \r \t, and \uXXXX
// with a surrogate pair read as one character. nPos moves past it. False,
// with the reason and nPos where it was found, for another escape, a hex
// digit missing, a surrogate without its other half, or the string's end.
bool ReadJsonEscape(const std::string& str, size_t& nPos, std::string& strOut, std::string& strError);

// {"ok":true,"rows":[...],"cursor":[R,C],"som":[R,C],"status":N,"connected":B}
std::string ScreenJson(const CDriveScreen& screen);

// {"ok":false,"error":"...","code":N}
std::string ErrorJson(const std::string& strError, int nCode);

}  // namespace vdrive
