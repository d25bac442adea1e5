// The generic character-cell display: a window owning a grid of cells, a
// cursor, a current attribute and a start-of-message marker, which paints
// itself in the green palette. It knows nothing of hosts or stations.
#pragma once

#include <wx/dc.h>
#include <wx/font.h>
#include <wx/image.h>
#include <wx/window.h>

#include <array>
#include <memory>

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

// Packed colour words are 0x00BBGGRR: red in the low byte.
constexpr unsigned int CR_BACKGROUND = 0x142B18;
constexpr unsigned int CR_NORMAL = 0x00BE00;
constexpr unsigned int CR_BRIGHT = 0x14F014;
constexpr unsigned int CR_ITALIC = 0x3FC800;

wxColour CRtoWx(unsigned int word);

// Routes the toolkit's debug assertions to standard error and lets the
// program go on with the false result: no dialog, no stop, in any build.
void VelmarInstallAssertHandler();
// Number of assertions reported since start-up.
unsigned long VelmarAssertCount();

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

class CVDU : public wxWindow {
public:
    CVDU();
    CVDU(unsigned char columns, unsigned char rows);
    ~CVDU() override;

    bool CreateWx(wxWindow* parent, int id);

    void SetDefaults();
    void Tidyup();
    virtual bool Init();
    virtual void BlinkTick();
    virtual void ProcessData(unsigned char* data, unsigned long length);
    virtual void DrawSOM(CCharCell* cell, int x, int y);
    virtual void DrawCursor(CCharCell* cell, int x, int y);
    virtual void ClearToEndSC();
    virtual void ClearToEol(bool skip);
    virtual void KeyboardHandler(unsigned char code);
    virtual void KeyboardHandlerEx(unsigned char code);
    virtual void ClipboardCopy();
    virtual bool ScrollRegion(unsigned char top, unsigned char bottom, unsigned char count);
    virtual void DrawInit();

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

    // A whole-window repaint stands for all the writes until it runs: a
    // form of two thousand characters asks once.
    void Invalidate(bool erase)
    {
        if (!m_bRepaintPending)
            RequestRepaint(erase);
    }
    void UpdateWindow();
    void SetFontInfo(const char* face, int tenths);

    // The whole paint, on any device context of the client's size: the paint
    // handler runs it on a buffered window context, tests on a bitmap.
    void PaintTo(wxDC& dc, const wxSize& client);
    // The same, for a context that shows only area: rows that cannot reach
    // it are passed over.
    void PaintTo(wxDC& dc, const wxSize& client, const wxRect& area);

    // Read-only views for the frame, the tests and the checks of the store.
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
    bool FlashOn() const { return m_bFlashOn; }
    int CharWidth() const { return m_nCharWidth; }
    int CharHeight() const { return m_nCharHeight; }
    int RowHeight() const { return m_nRowHeight; }

protected:
    void OnPaint(wxPaintEvent& event);
    void Switch(_VideoAttr bit, bool on) { on ? SetAttr(bit) : ClrAttr(bit); }
    int CellIndex(const CCharCell* cell) const { return static_cast<int>(cell - m_pCells.get()); }
    // The first and last rows holding text that flashes; false when none.
    bool FlashingRows(int& first, int& last) const;
    // The pixels that the rows' drawing may reach, across the whole width.
    wxRect RowsBand(int first, int last, int width) const;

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
    unsigned int m_crBackground = CR_BACKGROUND;
    unsigned int m_crNormal = CR_NORMAL;
    unsigned int m_crBright = CR_BRIGHT;
    CString m_strFontName;
    int m_nFontSize = 140;
    unsigned short m_wCurAttr = 0;
    bool m_bFlashOn = true;
    wxFont m_font;
    wxFont m_fontItalic;
    wxDC* m_pDC = nullptr;
    int m_nCharWidth = 0;
    int m_nCharHeight = 0;
    int m_nRowHeight = 0;
    // A whole-window repaint has been asked for and has not run yet.
    bool m_bRepaintPending = false;
    // Neighbouring cells of one look may be drawn with one text call; off,
    // every cell is drawn with its own (tests compare the two).
    bool m_bRunsAllowed = true;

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
    void RequestRepaint(bool erase);
    void BuildFonts();
    static bool HasText(const CCharCell& cell);
    bool ShowsText(const CCharCell& cell) const;

    bool HasMarks(const CCharCell* cell, bool lines) const;
    bool RunsKeepPitch(wxDC& dc);
    bool SumKeepsPitch(wxDC& dc) const;
    bool ShapingKeepsCells(int face);
    bool SameDrawn(const wxFont& font, const char* pair) const;
    int RunEnd(const CCharCell* row, int first, bool runs);
    bool Joins(const CCharCell& cell, unsigned short look, int face);
    void PaintRow(int r, bool runs);
    void DrawRun(const CCharCell* cells, int count, int x, int y);
    void SetLinePen();
    void DrawLines(const CCharCell& cell, int x, int y);
    void DrawRunLines(const CCharCell* cells, int count, int x, int y);
    void DrawHooks(CCharCell* cell, int x, int y);
    void ForgetDrawingState();

    // Where a glyph's ink lies, in columns from its cell's left edge, for a
    // glyph that advances by exactly the column pitch.
    struct CGlyphInk {
        bool bMeasured = false;
        int nLeft = 0;
        int nRight = -1;
        bool bOnLineRows = false;  // ink where an underline or overline runs
        bool bJoins = false;       // exact pitch, and spills less than half a pitch
    };
    const CGlyphInk& Ink(int face, unsigned char code);
    CGlyphInk MeasureGlyph(int face, unsigned char code) const;
    static void ReadInk(const wxImage& image, int w, int h, CGlyphInk& ink);
    // Per font (normal, italic) and code.
    CGlyphInk m_ink[2][256];
    int m_nPitchMeasuredFor = 0;
    const wxClassInfo* m_pPitchCheckedOn = nullptr;
    bool m_bPitchHolds = false;
    bool m_bShapingKeepsCells = false;
    // What the paint in progress has set on its context: the look of the
    // last run (-1 for none) and the pen of the lines.
    int m_nLookSet = -1;
    bool m_bLinePenSet = false;

    wxDECLARE_EVENT_TABLE();
};
