// The screen as the driver shows it: rows of text as the operator reads
// them, the cursor, the SOM, the keyboard station's status byte and the
// connection; as plain text for print and save, and as one line of JSON.
#pragma once

#include <string>
#include <vector>

class CVDUCore;

#include "tooltext.h"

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

using vtools::JsonString;
using vtools::ReadJsonEscape;

// {"ok":true,"rows":[...],"cursor":[R,C],"som":[R,C],"status":N,"connected":B}
std::string ScreenJson(const CDriveScreen& screen);

// {"ok":false,"error":"...","code":N}
std::string ErrorJson(const std::string& strError, int nCode);

}  // namespace vdrive
