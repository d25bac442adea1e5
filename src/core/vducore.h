// The character display without a window: a grid of cells, a cursor, a
// current attribute and a start-of-message marker, with every operation that
// writes, clears, moves or scrolls. The window that paints it and programs
// that run without a display both build on it. It knows nothing of hosts or
// stations.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "logutils.h"

enum _VideoAttr : unsigned short {
    VA_NONE = 0x0000,
    VA_BRIGHT = 0x0001,
    VA_UNDERLINE = 0x0002,
    VA_BLINK = 0x0004,
    VA_REVERSE = 0x0008,
    VA_ITALIC = 0x0010,
    VA_PROTECTED = 0x0020,
    VA_OVERLINE = 0x0040,
    VA_RAISED = 0x0080,
    VA_LOWERED = 0x0100,
    VA_UNPROTECTED = 0x0200,
    VA_SKIP = 0x0400,
};

constexpr _VideoAttr operator|(_VideoAttr a, _VideoAttr b)
{
    return static_cast<_VideoAttr>(static_cast<unsigned short>(a) | static_cast<unsigned short>(b));
}

// Caller errors (an off-screen position) are reported here and the operation
// goes on with its false result. Without a window the report goes to
// standard error; the window library routes it into the toolkit's debug
// assertion, so the program and its tests see one kind of report.
using VelmarAssertHook = void (*)(const char* file, int line, const char* func, const char* cond, const char* msg);
void VelmarSetAssertHook(VelmarAssertHook hook);
void VelmarReportAssert(const char* file, int line, const char* func, const char* cond, const char* msg);

#define VELMAR_ASSERT_MSG(cond, msg)                                        \
    do {                                                                    \
        if (!(cond))                                                        \
            VelmarReportAssert(__FILE__, __LINE__, __func__, #cond, msg);   \
    } while (0)

class CCharCell {
public:
    CCharCell() = default;

    // A protected cell survives a clear unless the clear is forced.
    void Clear(bool force);
    void Skip();
    void PutChar(unsigned char c) { m_cChar = static_cast<char>(c); }
    char GetChar() const { return m_cChar; }
    unsigned short GetAttr() const { return m_wAttr; }
    unsigned short IsProtected() const { return m_wAttr & VA_PROTECTED; }
    unsigned short IsSkip() const { return m_wAttr & (VA_PROTECTED | VA_SKIP); }

    char m_cChar = ' ';
    unsigned short m_wAttr = 0;
};

class CVDUCore {
public:
    CVDUCore();
    CVDUCore(unsigned char columns, unsigned char rows);
    virtual ~CVDUCore();

    void SetDefaults();
    void Tidyup();
    virtual bool Init();
    virtual void ProcessData(unsigned char* data, unsigned long length);
    virtual void ClearToEndSC();
    virtual void ClearToEol(bool skip);
    virtual void KeyboardHandler(unsigned char code);
    virtual void KeyboardHandlerEx(unsigned char code);
    virtual void ClipboardCopy();
    virtual bool ScrollRegion(unsigned char top, unsigned char bottom, unsigned char count);
    // Shows a pending change at once where something shows it; nothing here.
    virtual void UpdateWindow() {}

    void Clear();
    void ClearRow(unsigned char row);
    bool GotoRowCol(unsigned char row, unsigned char column);
    bool GotoRow(unsigned char row) { return GotoRowCol(row, m_nColumn); }
    bool GotoCol(unsigned char column) { return GotoRowCol(m_nRow, column); }
    bool Home() { return GotoRowCol(0, 0); }
    bool MoveCursor(int rows, int columns);
    // Writing is the host's busiest path: these stay inline.
    bool WriteChar(char ch, bool translate) { return WriteCharEx(ch, m_wCurAttr, translate); }
    bool WriteCharEx(char ch, unsigned short attr, bool translate)
    {
        if (!m_pCurrent)
            return true;
        const unsigned char code = static_cast<unsigned char>(ch);
        DamageRow(m_nRow);
        m_pCurrent->m_cChar = static_cast<char>(translate ? m_XlateTable[code] : code);
        m_pCurrent->m_wAttr = attr;
        Advance();
        return true;
    }
    bool WriteString(const char* text, bool translate);
    bool WriteString(const CString& text);
    bool CopyChar(CCharCell* from, CCharCell* to);
    void CopyRows(CCharCell* from, CCharCell* to, int rows);
    CCharCell* Address(unsigned char column, unsigned char row);

    void SetAttr(_VideoAttr bits) { m_wCurAttr |= bits; }
    void ClrAttr(_VideoAttr bits) { m_wCurAttr &= static_cast<unsigned short>(~bits); }
    void Reverse(bool on) { Switch(VA_REVERSE, on); }
    void Bright(bool on) { Switch(VA_BRIGHT, on); }
    void Underline(bool on) { Switch(VA_UNDERLINE, on); }
    void Italic(bool on) { Switch(VA_ITALIC, on); }
    void Blink(bool on) { Switch(VA_BLINK, on); }

    // Every change to the screen passes here. A repaint stands for all the
    // writes until it runs: a form of two thousand characters asks once.
    void Invalidate(bool erase)
    {
        ++m_nChangeCount;
        // A change from outside the store's own writes names no rows.
        if (erase || !m_bDamageNoted)
            DamageAll();
        // Rows not yet asked for need a request of their own.
        if (!m_bRepaintPending || m_bFreshDamage) {
            m_bFreshDamage = false;
            RequestRepaint(erase);
        }
    }

    // The rows whose look changed since the last call, which forgets them:
    // the cells written, and the rows the cursor, the SOM and the selection
    // left or reached. A change that named no rows stands for the whole
    // screen.
    using CRowSet = std::bitset<256>;
    CRowSet TakeDamage();
    // Everything is to be drawn again (a new font, a new size).
    void DamageAll()
    {
        m_bDamageAll = true;
        m_bDamageNoted = true;
        m_bFreshDamage = true;
    }

    // Read-only views for the window, the tests and the checks of the store.
    unsigned char Rows() const { return m_nRows; }
    unsigned char Columns() const { return m_nColumns; }
    unsigned char Row() const { return m_nRow; }
    unsigned char Column() const { return m_nColumn; }
    const CCharCell* Cells() const { return m_pCells.get(); }
    const CCharCell* Current() const { return m_pCurrent; }
    const CCharCell* SOM() const { return m_pSOM; }
    const CCharCell* Cursor() const { return m_pCursor; }
    const CCharCell* ScreenEnd() const { return m_pScreenEnd; }
    unsigned short CurAttr() const { return m_wCurAttr; }
    unsigned char Xlate(unsigned char code) const { return m_XlateTable[code]; }
    // Grows with every change to the screen: a reader that saw the same
    // count twice saw the same screen.
    unsigned long ChangeCount() const { return m_nChangeCount; }

    // The operator's selection: the cells from one cell to another in
    // reading order, whichever of the two comes first. It goes when a cell
    // under it changes (DropChangedSelection).
    void Select(int anchor, int end);
    void SelectAll();
    void ClearSelection();
    bool HasSelection() const { return m_nSelAnchor >= 0; }
    // Drops the selection when a cell under it is no longer what was
    // selected (a host write, a clear, a scroll, typing over it); true when
    // it went. Nothing is compared while the change count stands still.
    bool DropChangedSelection();
    // First and last selected cell index; false when nothing is selected.
    bool SelectionRange(int& first, int& last) const;
    bool IsSelected(int index) const
    {
        return m_nSelAnchor >= 0 && index >= std::min(m_nSelAnchor, m_nSelEnd) &&
               index <= std::max(m_nSelAnchor, m_nSelEnd);
    }
    // The run of cells around index, within its row, that are all blank or
    // all not: what a double click takes as a word.
    void WordAt(int index, int& first, int& last) const;
    // The cells first to last as UTF-8 text, one line per row, each without
    // its trailing blanks, the lines joined by a line feed.
    std::string Text(int first, int last) const;
    // The selection's text, or the whole screen's when nothing is selected.
    std::string SelectionText() const;
    int CellCount() const { return m_nRows * m_nColumns; }

protected:
    // The window asks the toolkit for a repaint; nothing here.
    virtual void RequestRepaint(bool) {}
    // Before Init only: the display's size in cells.
    void SetDimensions(unsigned char columns, unsigned char rows);
    void Switch(_VideoAttr bit, bool on) { on ? SetAttr(bit) : ClrAttr(bit); }
    int CellIndex(const CCharCell* cell) const { return static_cast<int>(cell - m_pCells.get()); }
    // What changed, for TakeDamage: rows of cells written; a move of the
    // cursor, the SOM or the selection, which TakeDamage finds itself.
    void DamageRow(int row)
    {
        const size_t bit = static_cast<size_t>(row) & 0xFF;
        if (!m_damagedRows.test(bit)) {
            m_damagedRows.set(bit);
            m_bFreshDamage = true;
        }
        m_bDamageNoted = true;
    }
    void DamageCells(const CCharCell* first, const CCharCell* last);
    void NoteMarksMoved()
    {
        m_bDamageNoted = true;
        m_bFreshDamage = true;
    }
    // The rows of the cells first to last, none for first < 0.
    void DamagedRowsOf(int first, int last, CRowSet& rows) const;

    unsigned char m_nColumns;
    unsigned char m_nRows;
    unsigned char m_nColumn = 0;
    unsigned char m_nRow = 0;
    std::unique_ptr<CCharCell[]> m_pCells;
    CCharCell* m_pScreenEnd = nullptr;
    CCharCell* m_pCurrent = nullptr;
    CCharCell* m_pSOM = nullptr;
    CCharCell* m_pCursor = nullptr;
    std::array<unsigned char, 256> m_XlateTable{};
    bool m_bInitialised = false;
    unsigned short m_wCurAttr = 0;
    // A repaint has been asked for and has not run yet.
    bool m_bRepaintPending = false;
    unsigned long m_nChangeCount = 0;
    // Cell indices of the selection's two ends; -1 for no selection.
    int m_nSelAnchor = -1;
    int m_nSelEnd = -1;
    // The selected cells as they were selected, and the change count at
    // which the screen last still showed them.
    std::vector<CCharCell> m_selCells;
    unsigned long m_nSelSeen = 0;
    // Damage since TakeDamage last ran, and the marks as they were then.
    CRowSet m_damagedRows;
    bool m_bDamageAll = true;
    bool m_bDamageNoted = false;
    bool m_bFreshDamage = false;  // damage that no repaint request has seen
    const CCharCell* m_pDrawnCursor = nullptr;
    const CCharCell* m_pDrawnSOM = nullptr;
    int m_nDrawnSelFirst = -1;
    int m_nDrawnSelLast = -1;

private:
    // One cell on from the write position, exactly as MoveCursor(0, 1):
    // within a row here, the row change and the wrap by MoveCursor.
    void Advance()
    {
        if (m_nColumn + 1 >= m_nColumns || !m_pCells) {
            MoveCursor(0, 1);
            return;
        }
        ++m_nColumn;
        m_pCurrent = m_pCells.get() + m_nRow * m_nColumns + m_nColumn;
        m_pCursor = m_pCurrent;
        Invalidate(false);
    }
};
