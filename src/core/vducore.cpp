// Cells, cursor, writing, clearing and scrolling of the character display.
#include "vducore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "charset.h"

namespace {

// The display is a row-major array of cells with one write position, kept both as m_nRow and
// m_nColumn and as the pointer m_pCurrent; GotoRowCol sets them together. Init must build the
// store before writing or moving has an effect. Operations that alter cells mark the rows they
// touch, and Invalidate counts the change and asks for a repaint. TakeDamage later collects those
// rows, adds the ones the cursor, the SOM and the selection left or reached, and starts afresh.
// The selection keeps a copy of its cells to notice when they are overwritten.
constexpr unsigned char BLANK = 0x20;

// Prints and returns, so the caller carries on with its own false result. A null or empty msg
// leaves out the trailing ": " part.
void PrintAssert(const char* file, int line, const char* func, const char* cond, const char* msg)
{
    std::fprintf(stderr, "velmar: assertion \"%s\" failed in %s at %s:%d%s%s\n", cond, func, file, line,
                 msg && *msg ? ": " : "", msg ? msg : "");
}

VelmarAssertHook g_pAssertHook = PrintAssert;

}  // namespace

void VelmarSetAssertHook(VelmarAssertHook hook)
{
    // Null brings back the default report, so g_pAssertHook is never null and VelmarReportAssert
    // can call it unchecked.
    g_pAssertHook = hook ? hook : PrintAssert;
}

void VelmarReportAssert(const char* file, int line, const char* func, const char* cond, const char* msg)
{
    g_pAssertHook(file, line, func, cond, msg);
}

void CCharCell::Clear(bool force)
{
    if (!force && IsProtected())
        return;
    m_cChar = ' ';
    // The protection bit goes with the other attributes, so a forced clear also leaves the cell
    // unprotected.
    m_wAttr = 0;
}

void CCharCell::Skip()
{
    m_cChar = ' ';
    // Added to the attributes already there, unlike Clear, which drops them.
    m_wAttr |= VA_SKIP;
}

CVDUCore::CVDUCore() : CVDUCore(80, 25) {}

CVDUCore::CVDUCore(unsigned char columns, unsigned char rows) : m_nColumns(columns), m_nRows(rows)
{
    SetDefaults();
}

CVDUCore::~CVDUCore()
{
    Tidyup();
}

void CVDUCore::SetDimensions(unsigned char columns, unsigned char rows)
{
    if (m_pCells)
        return;  // the store is built for the size it has
    m_nColumns = columns;
    m_nRows = rows;
}

void CVDUCore::SetDefaults()
{
    m_wCurAttr = 0;
    m_pSOM = m_pCells.get();
    m_pCursor = m_pCells.get();
}

void CVDUCore::Tidyup()
{
    m_pCells.reset();
    // With m_pCurrent null, WriteCharEx does nothing until Init builds a store again.
    m_pScreenEnd = m_pCurrent = m_pSOM = m_pCursor = nullptr;
}

bool CVDUCore::Init()
{
    const int screenCells = m_nRows * m_nColumns;
    if (!m_pCells) {
        // One spare blank row past the screen: scans may run one row over.
        m_pCells.reset(new CCharCell[screenCells + m_nColumns]);
        // The first cell past the screen, which is the start of the spare row: for 80 by 25 the
        // store has 2080 cells and this is cell 2000.
        m_pScreenEnd = m_pCells.get() + screenCells;
    }
    m_pCurrent = m_pSOM = m_pCursor = m_pCells.get();
    // Marks drawn in an older store point nowhere now.
    DamageAll();
    // Must come before Clear, because ClearRow takes its blank from this table. Codes from 0x80 up
    // are not set here.
    for (int i = 0; i < 0x80; ++i)
        m_XlateTable[i] = static_cast<unsigned char>(i);
    Clear();
    m_bInitialised = true;
    return true;
}

void CVDUCore::ProcessData(unsigned char*, unsigned long)
{
    // The plain display interprets nothing; only a terminal does.
    VELMAR_ASSERT_MSG(false, "CVDU::ProcessData has no interpreter");
}

void CVDUCore::ClearToEndSC() {}
void CVDUCore::ClearToEol(bool) {}
void CVDUCore::KeyboardHandler(unsigned char) {}
void CVDUCore::KeyboardHandlerEx(unsigned char) {}
void CVDUCore::ClipboardCopy() {}

void CVDUCore::Clear()
{
    if (!m_pCells)
        return;
    for (int r = 0; r < m_nRows; ++r)
        ClearRow(static_cast<unsigned char>(r));
    m_pCurrent = m_pSOM = m_pCursor = m_pCells.get();
    m_nColumn = 0;
    m_nRow = 0;
    Invalidate(false);
}

void CVDUCore::ClearRow(unsigned char row)
{
    // Besides checking the row, this points m_pCurrent at its first cell, where the fill below
    // starts. The fill replaces whole cells, so protected ones are cleared too.
    if (!GotoRowCol(row, 0))
        return;
    CCharCell blank;
    blank.m_cChar = static_cast<char>(m_XlateTable[BLANK]);
    DamageRow(row);
    std::fill_n(m_pCurrent, m_nColumns, blank);
    // A row of blanks written from its start leaves the position at the next
    // row's start, the top left after the last row.
    GotoRowCol(row, static_cast<unsigned char>(m_nColumns - 1));
    MoveCursor(0, 1);
}

bool CVDUCore::GotoRowCol(unsigned char row, unsigned char column)
{
    const bool rowOk = row < m_nRows;
    const bool columnOk = column < m_nColumns;
    VELMAR_ASSERT_MSG(rowOk, "row beyond the screen");
    VELMAR_ASSERT_MSG(columnOk, "column beyond the screen");
    // A refused position leaves the old one in place. A missing store also gives false, but is not
    // reported.
    if (!rowOk || !columnOk || !m_pCells)
        return false;
    m_nColumn = column;
    m_nRow = row;
    // Row 2, column 5 on 80 columns is cell 165.
    m_pCurrent = m_pCells.get() + row * m_nColumns + column;
    m_pCursor = m_pCurrent;
    // Has to precede Invalidate, which would otherwise take the move for a change that names no
    // rows and damage the whole screen.
    NoteMarksMoved();
    Invalidate(false);
    return true;
}

bool CVDUCore::MoveCursor(int rows, int columns)
{
    // From row 24, column 78 of an 80 by 25 screen, a move of 0 rows and 5 columns reaches column
    // 83, so it lands at column 0 of row 25, which wraps to row 0.
    int r = m_nRow + rows;
    int c = m_nColumn + columns;
    // An overshoot is not carried over: one step into the next or previous row.
    if (c >= m_nColumns) {
        c = 0;
        ++r;
    } else if (c < 0) {
        c = m_nColumns - 1;
        --r;
    }
    if (r >= m_nRows)
        r = 0;
    else if (r < 0)
        r = m_nRows - 1;
    return GotoRowCol(static_cast<unsigned char>(r), static_cast<unsigned char>(c));
}

bool CVDUCore::WriteString(const char* text, bool translate)
{
    for (const char* p = text; p && *p; ++p)
        WriteChar(*p, translate);
    return true;
}

bool CVDUCore::WriteString(const CString& text)
{
    return WriteString(text.m_str.c_str(), true);
}

bool CVDUCore::CopyChar(CCharCell* from, CCharCell* to)
{
    // Marks the row but does not call Invalidate: the change count stands still and no repaint is
    // requested until the caller does so. The same holds for CopyRows.
    DamageCells(to, to);
    to->m_cChar = from->m_cChar;
    to->m_wAttr = from->m_wAttr;
    return true;
}

void CVDUCore::CopyRows(CCharCell* from, CCharCell* to, int rows)
{
    if (rows <= 0)
        return;
    DamageCells(to, to + static_cast<size_t>(rows) * m_nColumns - 1);
    // The two ranges may overlap, which memmove allows.
    std::memmove(static_cast<void*>(to), static_cast<const void*>(from),
                 sizeof(CCharCell) * static_cast<size_t>(rows) * m_nColumns);
}

// Takes the column first, the other way round from GotoRowCol, and answers an off-screen cell with
// null instead of a report.
CCharCell* CVDUCore::Address(unsigned char column, unsigned char row)
{
    if (column >= m_nColumns || row >= m_nRows || !m_pCells)
        return nullptr;
    return m_pCells.get() + row * m_nColumns + column;
}

bool CVDUCore::ScrollRegion(unsigned char top, unsigned char bottom, unsigned char count)
{
    // Top and bottom both 0 stand for the whole screen. Any other band needs at least two rows.
    if (top == 0 && bottom == 0)
        bottom = static_cast<unsigned char>(m_nRows - 1);
    if (bottom >= m_nRows || top >= bottom || !m_pCells)
        return false;
    // A count past the band's height would copy from outside it: the band is
    // simply cleared then.
    const int height = bottom - top + 1;
    const int shift = count < height ? count : height;
    // Rows move up, copied from the top down so that each is read before it is overwritten. With
    // top 2, bottom 6 and count 2, rows 4, 5 and 6 go to 2, 3 and 4, and rows 6 and 5 are then
    // cleared. A count of 9 becomes 5, which copies nothing and clears the band.
    for (int k = 0; k + shift <= bottom - top; ++k)
        CopyRows(Address(0, static_cast<unsigned char>(top + shift + k)),
                 Address(0, static_cast<unsigned char>(top + k)), 1);
    // ClearRow moves the write position, which is not put back: in the example it ends at the
    // start of row 6.
    for (int r = bottom; r > bottom - shift; --r)
        ClearRow(static_cast<unsigned char>(r));
    Invalidate(true);
    return true;
}

// ---------------------------------------------------------------------------
// What changed since it was last drawn

void CVDUCore::DamageCells(const CCharCell* first, const CCharCell* last)
{
    if (!m_pCells || m_nColumns == 0 || last < first)
        return;
    const int firstRow = CellIndex(first) / m_nColumns;
    // Held to the last screen row, so cells in the spare row mark nothing.
    const int lastRow = std::min(CellIndex(last) / m_nColumns, m_nRows - 1);
    for (int row = std::max(firstRow, 0); row <= lastRow; ++row)
        DamageRow(row);
}

void CVDUCore::DamagedRowsOf(int first, int last, CRowSet& rows) const
{
    if (first < 0)
        return;
    for (int row = first / m_nColumns; row <= last / m_nColumns && row < m_nRows; ++row)
        rows.set(static_cast<size_t>(row));
}

CVDUCore::CRowSet CVDUCore::TakeDamage()
{
    CRowSet rows;
    if (m_bDamageAll || !m_pCells || m_nColumns == 0) {
        for (int row = 0; row < m_nRows; ++row)
            rows.set(static_cast<size_t>(row));
    } else {
        rows = m_damagedRows;
        // A mark is drawn in its cell: the row it left and the row it reached.
        auto mark = [&](const CCharCell* drawn, const CCharCell* now) {
            if (drawn == now)
                return;
            // A mark may be null or stand past the screen; such a cell has no row to draw.
            for (const CCharCell* cell : {drawn, now})
                if (cell && cell >= m_pCells.get() && cell < m_pScreenEnd)
                    rows.set(static_cast<size_t>(CellIndex(cell) / m_nColumns));
        };
        mark(m_pDrawnCursor, m_pCursor);
        mark(m_pDrawnSOM, m_pSOM);
        // SelectionRange leaves these at -1 when nothing is selected, which matches the drawn
        // values kept for no selection.
        int first = -1, last = -1;
        SelectionRange(first, last);
        if (first != m_nDrawnSelFirst || last != m_nDrawnSelLast) {
            DamagedRowsOf(m_nDrawnSelFirst, m_nDrawnSelLast, rows);
            DamagedRowsOf(first, last, rows);
        }
    }
    m_damagedRows.reset();
    m_bDamageAll = false;
    m_bDamageNoted = false;
    m_pDrawnCursor = m_pCursor;
    m_pDrawnSOM = m_pSOM;
    m_nDrawnSelFirst = -1;
    m_nDrawnSelLast = -1;
    SelectionRange(m_nDrawnSelFirst, m_nDrawnSelLast);
    return rows;
}

// ---------------------------------------------------------------------------
// The operator's selection and the screen as text

void CVDUCore::Select(int anchor, int end)
{
    const int cells = CellCount();
    if (anchor < 0 || end < 0 || anchor >= cells || end >= cells || !m_pCells)
        return;
    // A drag that stays within one cell asks for no repaint.
    if (anchor == m_nSelAnchor && end == m_nSelEnd)
        return;
    m_nSelAnchor = anchor;
    m_nSelEnd = end;
    NoteMarksMoved();
    Invalidate(false);
    const CCharCell* store = m_pCells.get();
    // The ends may come in either order and both are included: anchor 165 and end 75 copy 91
    // cells.
    m_selCells.assign(store + std::min(anchor, end), store + std::max(anchor, end) + 1);
    // Read after Invalidate has raised the count, so the selection's own change does not set off a
    // comparison.
    m_nSelSeen = m_nChangeCount;
}

void CVDUCore::SelectAll()
{
    Select(0, CellCount() - 1);
}

void CVDUCore::ClearSelection()
{
    if (m_nSelAnchor < 0)
        return;
    m_nSelAnchor = m_nSelEnd = -1;
    NoteMarksMoved();
    Invalidate(false);
}

bool CVDUCore::DropChangedSelection()
{
    if (m_nSelAnchor < 0 || m_nSelSeen == m_nChangeCount)
        return false;
    int first = 0, last = 0;
    SelectionRange(first, last);
    const CCharCell* cells = m_pCells.get() + first;
    // Attributes count as well as characters, so a cell rewritten with the same content keeps the
    // selection, while one that only changes its look drops it.
    const bool same = std::equal(m_selCells.begin(), m_selCells.end(), cells, cells + (last - first + 1),
                                 [](const CCharCell& a, const CCharCell& b) {
                                     return a.m_cChar == b.m_cChar && a.m_wAttr == b.m_wAttr;
                                 });
    if (same) {
        m_nSelSeen = m_nChangeCount;  // only the cursor or cells elsewhere moved
        return false;
    }
    ClearSelection();
    return true;
}

bool CVDUCore::SelectionRange(int& first, int& last) const
{
    // Leaves first and last untouched, and callers rely on this by presetting them: TakeDamage to
    // -1, SelectionText to the whole screen.
    if (m_nSelAnchor < 0)
        return false;
    first = std::min(m_nSelAnchor, m_nSelEnd);
    last = std::max(m_nSelAnchor, m_nSelEnd);
    return true;
}

void CVDUCore::WordAt(int index, int& first, int& last) const
{
    // An index off the screen is handed back as a run of one cell.
    first = last = index;
    if (!m_pCells || index < 0 || index >= CellCount())
        return;
    const CCharCell* cells = m_pCells.get();
    const bool blank = ShowsBlank(static_cast<unsigned char>(cells[index].m_cChar));
    auto same = [&](int i) { return ShowsBlank(static_cast<unsigned char>(cells[i].m_cChar)) == blank; };
    // On 80 columns, index 165 has row start 160 and row end 239, and the run stops there even if
    // the next row goes on alike.
    const int rowStart = index - index % m_nColumns;
    const int rowEnd = rowStart + m_nColumns - 1;
    while (first > rowStart && same(first - 1))
        --first;
    while (last < rowEnd && same(last + 1))
        ++last;
}

std::string CVDUCore::Text(int first, int last) const
{
    std::string text;
    first = std::max(first, 0);
    last = std::min(last, CellCount() - 1);
    if (!m_pCells || first > last)
        return text;
    const CCharCell* cells = m_pCells.get();
    for (int i = first; i <= last; ++i) {
        AppendScreenUtf8(text, static_cast<unsigned char>(cells[i].m_cChar));
        const bool rowEnds = (i + 1) % m_nColumns == 0 || i == last;
        if (!rowEnds)
            continue;
        // The search covers all the text so far, but stops at the line feed before this row, so a
        // blank row becomes an empty line. If nothing but blanks has been gathered, npos + 1 is 0
        // and the text is emptied.
        text.erase(text.find_last_not_of(' ') + 1);
        if (i != last)
            text += '\n';
    }
    return text;
}

std::string CVDUCore::SelectionText() const
{
    int first = 0, last = CellCount() - 1;
    SelectionRange(first, last);
    return Text(first, last);
}
