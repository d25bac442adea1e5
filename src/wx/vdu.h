// The generic character-cell display as a window: the display core's
// store (src/core/vducore.h) painted in the green palette, its fonts and
// sizes, the cell under a point and a picture of the screen. It knows
// nothing of hosts or stations.
#pragma once

#include <wx/dc.h>
#include <wx/font.h>
#include <wx/image.h>
#include <wx/window.h>

#include "vducore.h"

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

// The display core is a virtual base, so that a terminal built on this window
// and on the terminal core shares one store.
class CVDU : public wxWindow, public virtual CVDUCore {
public:
    CVDU();
    CVDU(unsigned char columns, unsigned char rows);
    ~CVDU() override;

    bool CreateWx(wxWindow* parent, int id);
    // The store's set-up, not the toolkit window's own Init.
    using CVDUCore::Init;

    void SetDefaults();
    virtual void BlinkTick();
    virtual void DrawSOM(CCharCell* cell, int x, int y);
    virtual void DrawCursor(CCharCell* cell, int x, int y);
    virtual void DrawInit();

    void UpdateWindow() override;
    void SetFontInfo(const char* face, int tenths);

    // A new font size, in tenths of a point, taken at once: the fonts and
    // everything measured with them are built again at the next paint.
    void SetFontSize(int tenths);
    int FontSize() const { return m_nFontSize; }
    // The column pitch and text height that a font size gives, measured as
    // the paint measures them; zero when no font can be measured.
    wxSize CellSizeFor(int tenths);
    // The client size whose row pitch is exactly the text height of that
    // font size: the whole grid, margins included, and nothing more.
    wxSize GridSizeFor(int tenths);
    // The cell under a point of the window, held to the grid: a point past
    // an edge gives the cell at that edge. False before the first paint.
    bool CellAt(const wxPoint& point, unsigned char& row, unsigned char& column) const;
    // The top-left pixel of a cell as the last paint placed it.
    wxPoint CellOrigin(unsigned char row, unsigned char column) const;

    // While held, UpdateWindow waits: a run of writes that each ask for an
    // immediate repaint (a paste) is shown by one paint when released.
    void HoldUpdates();
    void ReleaseUpdates();

    // The window's screen drawn by the paint's own code into an image of the
    // client's size.
    wxImage Picture();

    // The whole paint, on any device context of the client's size: the paint
    // handler runs it on a buffered window context, tests on a bitmap.
    void PaintTo(wxDC& dc, const wxSize& client);
    // The same, for a context that shows only area: rows that cannot reach
    // it are passed over.
    void PaintTo(wxDC& dc, const wxSize& client, const wxRect& area);

    bool FlashOn() const { return m_bFlashOn; }
    int CharWidth() const { return m_nCharWidth; }
    int CharHeight() const { return m_nCharHeight; }
    int RowHeight() const { return m_nRowHeight; }

protected:
    void OnPaint(wxPaintEvent& event);
    void RequestRepaint(bool erase) override;
    // Asks the toolkit for the bands of the rows that changed and were not
    // asked for since the last paint.
    void RefreshDamage();
    // The first and last rows holding text that flashes; false when none.
    bool FlashingRows(int& first, int& last) const;
    // The pixels that the rows' drawing may reach, across the whole width.
    wxRect RowsBand(int first, int last, int width) const;

    unsigned int m_crBackground = CR_BACKGROUND;
    unsigned int m_crNormal = CR_NORMAL;
    unsigned int m_crBright = CR_BRIGHT;
    CString m_strFontName;
    int m_nFontSize = 140;
    bool m_bFlashOn = true;
    // Rows asked of the toolkit since the last paint.
    CRowSet m_requestedRows;
    wxFont m_font;
    wxFont m_fontItalic;
    wxDC* m_pDC = nullptr;
    int m_nCharWidth = 0;
    int m_nCharHeight = 0;
    int m_nRowHeight = 0;
    // Neighbouring cells of one look may be drawn with one text call; off,
    // every cell is drawn with its own (tests compare the two).
    bool m_bRunsAllowed = true;

private:
    void BuildFonts();
    static bool HasText(const CCharCell& cell);
    bool ShowsText(const CCharCell& cell) const;

    bool HasMarks(const CCharCell* cell, bool lines) const;
    bool RunsKeepPitch(wxDC& dc);
    bool SumKeepsPitch(wxDC& dc) const;
    bool ShapingKeepsCells(int face);
    bool SameDrawn(const wxFont& font, const char* pair) const;
    int RunEnd(const CCharCell* row, const CCharCell* store, int first, bool runs);
    bool Joins(const CCharCell& cell, unsigned short look, int face);
    void PaintRow(int r, bool runs);
    const CCharCell* RowAsShown(int r);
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
    // A row with selected cells is drawn from this copy, the selected cells'
    // reverse bit flipped, so that runs end at the selection's borders.
    CCharCell m_rowShown[256];
    int m_nUpdateHolds = 0;

    wxDECLARE_EVENT_TABLE();
};
