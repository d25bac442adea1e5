// The screen as text and as JSON.
#include "drivescreen.h"

#include <cstdio>

#include "charset.h"
#include "drivescript.h"
#include "tooltext.h"
#include "vducore.h"

namespace vdrive {

namespace {

std::string Pair(int a, int b)
{
    return "[" + std::to_string(a) + "," + std::to_string(b) + "]";
}

}  // namespace

unsigned char ShownCode(unsigned char c)
{
    // The leading :: picks the character set's function; without it this function would call
    // itself without end.
    return ::ShownCode(c);
}

std::string RowText(const char* pCodes, size_t nCount)
{
    // Trimming goes by how a code shows, so trailing controls that show as blanks are dropped too.
    // It is done on the codes, where one byte is one cell; a blank row gives an empty string.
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
    // Without cells no rows are added and the positions below keep their zeros.
    for (int r = 0; pCells && r < display.Rows(); ++r) {
        for (int c = 0; c < nColumns; ++c)
            strRow[static_cast<size_t>(c)] = pCells[r * nColumns + c].GetChar();
        screen.m_vRows.push_back(RowText(strRow.data(), strRow.size()));
    }
    if (pCells && nColumns > 0) {
        // Both pointers point into the cell array, so the difference is a cell index. In 80
        // columns, index 165 is row 2, column 5, counted from 0.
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
    // Blank rows still give an empty line, so line numbers in the text match screen rows.
    for (const std::string& strRow : screen.m_vRows)
        str += strRow + "\n";
    return str;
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
