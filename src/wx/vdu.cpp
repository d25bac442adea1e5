// The character display as a window: the display core's cells painted in
// the green palette (neighbouring cells of one look in one text call,
// flashing, the selection, the hooks of the terminal's marks), the font
// sizes and the cell under a point, the picture of the screen, and the
// toolkit's assertion handler. The cells themselves, the cursor, writing
// and scrolling are the core's, in src/core/vducore.cpp.
#include "vdu.h"

#include <cairo.h>
#include <wx/brush.h>
#include <wx/dcclient.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/debug.h>
#include <wx/pen.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int TEXT_MARGIN = 4;          // pixels around the text area
constexpr int DEFAULT_POINT_SIZE = 10;  // when no usable size is set
constexpr unsigned char BLANK = 0x20;

std::atomic<unsigned long> g_nAssertCount{0};

void ReportAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ++g_nAssertCount;
    std::fprintf(stderr, "velmar: assertion \"%s\" failed in %s at %s:%d%s%s\n",
                 static_cast<const char*>(cond.utf8_str()), static_cast<const char*>(func.utf8_str()),
                 static_cast<const char*>(file.utf8_str()), line, msg.empty() ? "" : ": ",
                 static_cast<const char*>(msg.utf8_str()));
}

// The display's own reports of caller errors become the toolkit's debug
// assertions, which the handler above reports and counts.
void ToToolkitAssert(const char* file, int line, const char* func, const char* cond, const char* msg)
{
    wxOnAssert(file, line, func, cond, msg);
}

// Set as soon as the window library is in the program, before any handler.
const bool g_bHookSet = (VelmarSetAssertHook(ToToolkitAssert), true);

}  // namespace

wxBEGIN_EVENT_TABLE(CVDU, wxWindow)
    EVT_PAINT(CVDU::OnPaint)
wxEND_EVENT_TABLE()

wxColour CRtoWx(unsigned int word)
{
    return wxColour(word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF, wxALPHA_OPAQUE);
}

void VelmarInstallAssertHandler()
{
    wxSetAssertHandler(ReportAssert);
    VelmarSetAssertHook(ToToolkitAssert);
}

unsigned long VelmarAssertCount()
{
    return g_nAssertCount;
}

CVDU::CVDU() : CVDU(80, 25) {}

CVDU::CVDU(unsigned char columns, unsigned char rows)
{
    // The shared store is built by whichever class is created last; each
    // side gives it the size it was asked for.
    SetDimensions(columns, rows);
    SetDefaults();
}

CVDU::~CVDU() = default;

void CVDU::SetDefaults()
{
    m_strFontName = "Courier New";
    m_nFontSize = 140;
    m_crBackground = CR_BACKGROUND;
    m_crNormal = CR_NORMAL;
    m_crBright = CR_BRIGHT;
    CVDUCore::SetDefaults();
}

bool CVDU::CreateWx(wxWindow* parent, int id)
{
    if (!wxWindow::Create(parent, id, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "panel"))
        return false;
    // The buffered paint context needs this, and it stops the toolkit erasing.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    return true;
}

void CVDU::BlinkTick()
{
    m_bFlashOn = !m_bFlashOn;
    // Only flashing text looks different in the other phase: a screen
    // without any costs no paint at all, and one with a flashing field
    // repaints the rows around it.
    int first = 0, last = 0;
    if (!FlashingRows(first, last))
        return;
    if (m_nRowHeight <= 0) {
        DamageAll();
        Invalidate(false);  // no paint yet to take the rows' places from
        return;
    }
    if (!GetHandle())
        return;
    const wxRect band = RowsBand(first, last, GetClientSize().GetWidth());
    Refresh(false, &band);
}

bool CVDU::FlashingRows(int& first, int& last) const
{
    first = -1;
    if (!m_pCells)
        return false;
    const CCharCell* cells = m_pCells.get();
    for (const CCharCell* cell = cells; cell < m_pScreenEnd; ++cell) {
        // A selected blank is drawn as a block, which flashes too.
        const int index = static_cast<int>(cell - cells);
        if (!(cell->m_wAttr & VA_BLINK) || !(HasText(*cell) || IsSelected(index)))
            continue;
        const int row = index / m_nColumns;
        if (first < 0)
            first = row;
        last = row;
    }
    return first >= 0;
}

wxRect CVDU::RowsBand(int first, int last, int width) const
{
    // What a row draws may reach past it by the shift of raised or lowered
    // text and a text height more: the text box, and ink beyond it.
    const int reach = m_nRowHeight / 3 + m_nCharHeight;
    const int top = TEXT_MARGIN + first * m_nRowHeight - reach;
    const int bottom = TEXT_MARGIN + (last + 1) * m_nRowHeight + reach;
    return wxRect(0, top, width, bottom - top);
}

void CVDU::DrawSOM(CCharCell*, int, int) {}
void CVDU::DrawCursor(CCharCell*, int, int) {}
void CVDU::DrawInit() {}

void CVDU::RequestRepaint(bool)
{
    if (!GetHandle())
        return;
    m_bRepaintPending = true;
    RefreshDamage();
}

void CVDU::RefreshDamage()
{
    const CRowSet rows = TakeDamage();
    // Rows asked for already are drawn by the paint to come, with whatever
    // was written into them since.
    const CRowSet fresh = rows & ~m_requestedRows;
    m_requestedRows |= rows;
    if (fresh.none())
        return;
    if (m_nRowHeight <= 0 || fresh.count() == static_cast<size_t>(m_nRows)) {
        Refresh(false);  // no paint yet to take the rows' places from, or all of them
        return;
    }
    const int width = GetClientSize().GetWidth();
    for (int first = 0; first < m_nRows; ++first) {
        if (!fresh.test(static_cast<size_t>(first)))
            continue;
        int last = first;
        while (last + 1 < m_nRows && fresh.test(static_cast<size_t>(last + 1)))
            ++last;
        const wxRect band = RowsBand(first, last, width);
        RefreshRect(band, false);
        first = last;
    }
}

void CVDU::UpdateWindow()
{
    if (GetHandle() && m_nUpdateHolds == 0)
        Update();
}

void CVDU::HoldUpdates()
{
    ++m_nUpdateHolds;
}

void CVDU::ReleaseUpdates()
{
    if (m_nUpdateHolds > 0 && --m_nUpdateHolds == 0)
        UpdateWindow();
}

void CVDU::SetFontInfo(const char* face, int tenths)
{
    m_strFontName = face;
    m_nFontSize = tenths;
}

void CVDU::SetFontSize(int tenths)
{
    if (tenths == m_nFontSize && m_font.IsOk())
        return;
    m_nFontSize = tenths;
    m_font = wxNullFont;
    m_fontItalic = wxNullFont;
    // Glyph ink and the pitch checks belong to the old size, even where the
    // new one happens to have the same column pitch.
    m_nPitchMeasuredFor = 0;
    m_pPitchCheckedOn = nullptr;
    DamageAll();
    Invalidate(false);
}

wxSize CVDU::CellSizeFor(int tenths)
{
    const int kept = m_nFontSize;
    const wxFont font = m_font;
    const wxFont italic = m_fontItalic;
    m_nFontSize = tenths;
    BuildFonts();
    wxBitmap bitmap(1, 1, 24);
    wxMemoryDC dc(bitmap);
    dc.SetFont(m_font);
    wxCoord w = 0, h = 0;
    dc.GetTextExtent("M", &w, &h);
    m_nFontSize = kept;
    m_font = font;
    m_fontItalic = italic;
    return wxSize(w, h);
}

wxSize CVDU::GridSizeFor(int tenths)
{
    const wxSize cell = CellSizeFor(tenths);
    return wxSize(2 * TEXT_MARGIN + m_nColumns * cell.GetWidth(), 2 * TEXT_MARGIN + m_nRows * cell.GetHeight());
}

bool CVDU::CellAt(const wxPoint& point, unsigned char& row, unsigned char& column) const
{
    if (m_nCharWidth <= 0 || m_nRowHeight <= 0 || m_nRows == 0 || m_nColumns == 0)
        return false;
    const int c = (point.x - TEXT_MARGIN) / m_nCharWidth;
    const int r = (point.y - TEXT_MARGIN) / m_nRowHeight;
    // Integer division rounds towards zero: the margin belongs to the edge cells.
    column = static_cast<unsigned char>(std::clamp(point.x < TEXT_MARGIN ? 0 : c, 0, m_nColumns - 1));
    row = static_cast<unsigned char>(std::clamp(point.y < TEXT_MARGIN ? 0 : r, 0, m_nRows - 1));
    return true;
}

wxPoint CVDU::CellOrigin(unsigned char row, unsigned char column) const
{
    return wxPoint(TEXT_MARGIN + column * m_nCharWidth, TEXT_MARGIN + row * m_nRowHeight);
}

namespace {

cairo_t* CairoOf(wxDC& dc)
{
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    return gc ? static_cast<cairo_t*>(gc->GetNativeContext()) : nullptr;
}

// A bitmap's context renders glyphs with the font library's own hinting,
// the window's with the display's: the picture takes the window's, or its
// glyph edges would differ from the screen's.
void TakeFontOptions(wxDC& from, wxDC& to)
{
    cairo_t* source = CairoOf(from);
    cairo_t* target = CairoOf(to);
    if (!source || !target)
        return;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_t* own = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(source), options);
    cairo_get_font_options(source, own);
    cairo_font_options_merge(options, own);
    cairo_set_font_options(target, options);
    cairo_font_options_destroy(own);
    cairo_font_options_destroy(options);
}

}  // namespace

wxImage CVDU::Picture()
{
    const wxSize client = GetClientSize();
    if (!GetHandle() || client.GetWidth() <= 0 || client.GetHeight() <= 0)
        return wxImage();
    wxBitmap bitmap(client, 24);
    {
        wxClientDC window(this);
        wxMemoryDC dc(bitmap);
        TakeFontOptions(window, dc);
        PaintTo(dc, client);
    }
    return bitmap.ConvertToImage();
}

void CVDU::OnPaint(wxPaintEvent&)
{
    // Writes from here on need a paint of their own.
    m_bRepaintPending = false;
    m_requestedRows.reset();
    if (!m_bInitialised) {
        wxPaintDC dc(this);  // a paint event must still be answered with a context
        return;
    }
    wxAutoBufferedPaintDC dc(this);
    // The toolkit shows only the part asked for; rows that cannot reach it
    // need not be drawn.
    PaintTo(dc, GetClientSize(), GetUpdateRegion().GetBox());
}

void CVDU::BuildFonts()
{
    const int points = m_nFontSize > 0 ? m_nFontSize / 10 : DEFAULT_POINT_SIZE;
    const wxString face = wxString::FromUTF8(m_strFontName.m_str.c_str());
    m_font = wxFont(points, wxFONTFAMILY_MODERN, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, face);
    m_fontItalic = wxFont(points, wxFONTFAMILY_MODERN, wxFONTSTYLE_ITALIC, wxFONTWEIGHT_NORMAL, false, face);
    if (!m_font.IsOk())
        m_font = wxFont(points, wxFONTFAMILY_MODERN, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxString());
}

void CVDU::PaintTo(wxDC& dc, const wxSize& client)
{
    PaintTo(dc, client, wxRect(client));
}

void CVDU::PaintTo(wxDC& dc, const wxSize& client, const wxRect& area)
{
    if (!m_bInitialised || !m_pCells)
        return;
    m_pDC = &dc;
    const int areaHeight = client.GetHeight() - 2 * TEXT_MARGIN;

    if (!m_font.IsOk())
        BuildFonts();
    dc.SetFont(m_font);
    wxCoord w = 0, h = 0;
    dc.GetTextExtent("M", &w, &h);
    m_nCharWidth = w;
    m_nCharHeight = h;
    m_nRowHeight = areaHeight > 0 ? areaHeight / m_nRows : 0;
    const bool runs = m_bRunsAllowed && RunsKeepPitch(dc);

    dc.SetBackground(wxBrush(CRtoWx(m_crBackground), wxBRUSHSTYLE_SOLID));
    dc.Clear();
    DrawInit();
    ForgetDrawingState();

    for (int r = 0; r < m_nRows; ++r)
        if (RowsBand(r, r, client.GetWidth()).Intersects(area))
            PaintRow(r, runs);
    m_pDC = nullptr;
}

// ---------------------------------------------------------------------------
// Runs of cells drawn with one text call
//
// A text call costs far more than the glyphs it draws, so neighbouring cells
// of one look go out together. That is only done when the font puts every
// glyph at exactly the column pitch; codes that it does not (and the cells
// that show nothing in a block) are drawn alone, as every cell used to be.

namespace {

// Cells of one look share colours, font, background mode and text top.
unsigned short LookOf(unsigned short attr)
{
    unsigned short look = attr & (VA_BRIGHT | VA_REVERSE | VA_ITALIC | VA_RAISED | VA_LOWERED);
    if (look & (VA_REVERSE | VA_ITALIC))
        look &= static_cast<unsigned short>(~VA_BRIGHT);  // their colours ignore it
    return look;
}

}  // namespace

bool CVDU::HasText(const CCharCell& cell)
{
    const unsigned char code = static_cast<unsigned char>(cell.m_cChar);
    // Control codes draw nothing. A plain space leaves no mark on the
    // background, and most of a form is spaces: passing them over keeps the
    // repaint cheap.
    return code > BLANK || (code == BLANK && (cell.m_wAttr & VA_REVERSE));
}

bool CVDU::ShowsText(const CCharCell& cell) const
{
    return HasText(cell) && (!(cell.m_wAttr & VA_BLINK) || m_bFlashOn);
}

const CVDU::CGlyphInk& CVDU::Ink(int face, unsigned char code)
{
    CGlyphInk& ink = m_ink[face][code];
    if (!ink.bMeasured)
        ink = MeasureGlyph(face, code);
    return ink;
}

CVDU::CGlyphInk CVDU::MeasureGlyph(int face, unsigned char code) const
{
    // Measured the first time a paint meets the glyph, so that start-up and
    // a screen of few codes pay for few glyphs.
    CGlyphInk ink;
    ink.bMeasured = true;
    const wxFont& font = face ? m_fontItalic : m_font;
    const int w = m_nCharWidth;
    const int h = m_nCharHeight;
    if (!font.IsOk() || w <= 0 || h <= 0 || code < BLANK || !m_pDC)
        return ink;
    const char glyph = static_cast<char>(code);
    const wxString text = wxString::From8BitData(&glyph, 1);
    // A glyph of another height comes from another font, and would move the
    // baseline of a whole run.
    wxCoord width = 0, height = 0;
    m_pDC->GetTextExtent(text, &width, &height, nullptr, nullptr, &font);
    if (width != w || height != h)
        return ink;

    // Drawn once on black in a slot three pitches wide, the glyph's own cell
    // in the middle, and where its ink lies read back.
    wxBitmap bitmap(3 * w, 3 * h, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        dc.SetFont(font);
        dc.SetTextForeground(*wxWHITE);
        dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        dc.DrawText(text, w, h);
    }
    ReadInk(bitmap.ConvertToImage(), w, h, ink);
    return ink;
}

void CVDU::ReadInk(const wxImage& image, int w, int h, CGlyphInk& ink)
{
    ink.nLeft = 2 * w;
    ink.nRight = -w - 1;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) {
            if (!image.GetRed(x, y) && !image.GetGreen(x, y) && !image.GetBlue(x, y))
                continue;
            ink.nLeft = std::min(ink.nLeft, x - w);
            ink.nRight = std::max(ink.nRight, x - w);
            // The overline's row is the text box's top row, the underline's
            // the row just below the box.
            if (y == h || y == 2 * h)
                ink.bOnLineRows = true;
        }
    // Within half a pitch either side a glyph can meet its neighbours only.
    const int spill = std::max(-ink.nLeft, ink.nRight - (w - 1));
    ink.bJoins = 2 * spill < w;
}

bool CVDU::RunsKeepPitch(wxDC& dc)
{
    if (m_nPitchMeasuredFor != m_nCharWidth) {
        for (auto& face : m_ink)
            for (CGlyphInk& ink : face)
                ink = CGlyphInk();
        m_nPitchMeasuredFor = m_nCharWidth;
        m_pPitchCheckedOn = nullptr;
        m_bShapingKeepsCells = ShapingKeepsCells(0) && ShapingKeepsCells(1);
    }
    if (!m_bShapingKeepsCells)
        return false;
    // The check is kept per kind of context: a window and a bitmap may lay
    // text out with different hinting, but one kind always lays it out alike.
    const wxClassInfo* kind = dc.GetImpl() ? dc.GetImpl()->GetClassInfo() : nullptr;
    if (kind == nullptr || kind != m_pPitchCheckedOn) {
        m_bPitchHolds = SumKeepsPitch(dc);
        m_pPitchCheckedOn = kind;
    }
    return m_bPitchHolds;
}

bool CVDU::ShapingKeepsCells(int face)
{
    // Some fonts join neighbouring characters into one glyph of the same
    // width (ligatures, contextual forms): one call would draw that glyph
    // where cell by cell draws two. Pairs that such fonts join are drawn
    // both ways and compared.
    static const char* const kPairs[] = {"->", "<-", "=>", "==", "!=", "<=", ">=", "--", "++", "**", "//", "/*",
                                         "::", "..", "||", "&&", "<>", "~~", "##", "fi", "fl", "ff", "ww", "Th"};
    const wxFont& font = face ? m_fontItalic : m_font;
    const int w = m_nCharWidth;
    const int h = m_nCharHeight;
    if (!font.IsOk() || w <= 0 || h <= 0)
        return true;  // no runs of this face are drawn at all
    for (const char* pair : kPairs) {
        const unsigned char a = static_cast<unsigned char>(pair[0]);
        const unsigned char b = static_cast<unsigned char>(pair[1]);
        const CGlyphInk& left = Ink(face, a);
        const CGlyphInk& right = Ink(face, b);
        if (!left.bJoins || !right.bJoins || left.nRight >= w + right.nLeft)
            continue;  // never drawn in one call anyway
        if (!SameDrawn(font, pair))
            return false;
    }
    return true;
}

bool CVDU::SameDrawn(const wxFont& font, const char* pair) const
{
    const int w = m_nCharWidth;
    const int h = m_nCharHeight;
    wxBitmap together(4 * w, 3 * h, 24);
    wxBitmap apart(4 * w, 3 * h, 24);
    for (wxBitmap* bitmap : {&together, &apart}) {
        wxMemoryDC dc(*bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        dc.SetFont(font);
        dc.SetTextForeground(*wxWHITE);
        dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        if (bitmap == &together) {
            dc.DrawText(wxString::From8BitData(pair, 2), w, h);
            continue;
        }
        dc.DrawText(wxString::From8BitData(pair, 1), w, h);
        dc.DrawText(wxString::From8BitData(pair + 1, 1), 2 * w, h);
    }
    const wxImage one = together.ConvertToImage();
    const wxImage two = apart.ConvertToImage();
    return std::equal(one.GetData(), one.GetData() + 3 * one.GetWidth() * one.GetHeight(), two.GetData());
}

bool CVDU::SumKeepsPitch(wxDC& dc) const
{
    // Glyph by glyph the widths may each round to the pitch while their sum
    // drifts, as with fractional advances: a row of them shows it.
    wxString probe;
    for (int code = BLANK; code < 0x7F; ++code)
        probe += static_cast<char>(code);
    for (int face = 0; face < 2; ++face) {
        const wxFont& font = face ? m_fontItalic : m_font;
        if (!font.IsOk())
            continue;
        wxCoord w = 0, h = 0;
        dc.GetTextExtent(probe, &w, &h, nullptr, nullptr, &font);
        if (w != m_nCharWidth * static_cast<wxCoord>(probe.length()))
            return false;
    }
    return true;
}

int CVDU::RunEnd(const CCharCell* row, const CCharCell* store, int first, bool runs)
{
    const CCharCell& start = row[first];
    const unsigned short look = LookOf(start.m_wAttr);
    const int face = (look & VA_ITALIC) ? 1 : 0;
    const bool solid = look & VA_REVERSE;
    if (!runs || !Joins(start, look, face))
        return first + 1;
    // A line reaches half a pixel into the next cell, where the next block
    // covers it; raised and lowered text leaves the rows it keeps clear of;
    // the marker and cursor are drawn over the cell. After those the run stops.
    const bool linesMeetText = solid || (look & (VA_RAISED | VA_LOWERED));
    int end = first + 1;
    for (; end < m_nColumns; ++end) {
        const CCharCell& before = row[end - 1];
        const CCharCell& cell = row[end];
        if (HasMarks(&store[end - 1], linesMeetText) || !Joins(cell, look, face))
            break;
        if (!ShowsText(before) || !ShowsText(cell))
            continue;
        const CGlyphInk& left = Ink(face, static_cast<unsigned char>(before.m_cChar));
        const CGlyphInk& right = Ink(face, static_cast<unsigned char>(cell.m_cChar));
        // One call blends touching glyphs otherwise than two calls do; in a
        // block the next cell's block hides what spills into it.
        if (left.nRight >= m_nCharWidth + right.nLeft || (solid && left.nRight >= m_nCharWidth))
            break;
        if ((before.m_wAttr & (VA_UNDERLINE | VA_OVERLINE)) && right.bOnLineRows)
            break;
    }
    return end;
}

bool CVDU::Joins(const CCharCell& cell, unsigned short look, int face)
{
    if (!ShowsText(cell))
        return !(look & VA_REVERSE);  // a gap in a block would be filled; elsewhere it is a space
    const unsigned char code = static_cast<unsigned char>(cell.m_cChar);
    return LookOf(cell.m_wAttr) == look && Ink(face, code).bJoins;
}

bool CVDU::HasMarks(const CCharCell* cell, bool lines) const
{
    return (lines && (cell->m_wAttr & (VA_UNDERLINE | VA_OVERLINE))) || cell == m_pSOM || cell == m_pCursor;
}

void CVDU::PaintRow(int r, bool runs)
{
    CCharCell* store = m_pCells.get() + r * m_nColumns;
    const CCharCell* row = RowAsShown(r);
    const int y = TEXT_MARGIN + r * m_nRowHeight;
    for (int c = 0; c < m_nColumns;) {
        const int end = RunEnd(row, store, c, runs);
        DrawRun(row + c, end - c, TEXT_MARGIN + c * m_nCharWidth, y);
        DrawRunLines(row + c, end - c, TEXT_MARGIN + c * m_nCharWidth, y);
        for (int k = c; k < end; ++k)
            DrawHooks(store + k, TEXT_MARGIN + k * m_nCharWidth, y);
        c = end;
    }
}

const CCharCell* CVDU::RowAsShown(int r)
{
    const CCharCell* store = m_pCells.get() + r * m_nColumns;
    const int rowFirst = r * m_nColumns;
    int first = 0, last = 0;
    if (!SelectionRange(first, last) || last < rowFirst || first >= rowFirst + m_nColumns)
        return store;
    // The selection is drawn reversed over each cell's own look.
    std::copy(store, store + m_nColumns, m_rowShown);
    for (int c = std::max(first - rowFirst, 0); c < m_nColumns && rowFirst + c <= last; ++c)
        m_rowShown[c].m_wAttr ^= VA_REVERSE;
    return m_rowShown;
}

void CVDU::DrawRun(const CCharCell* cells, int count, int x, int y)
{
    // Cells that show nothing stand as spaces within a run; leading and
    // trailing ones are not drawn at all.
    int first = 0;
    while (first < count && !ShowsText(cells[first]))
        ++first;
    int last = count - 1;
    while (last >= first && !ShowsText(cells[last]))
        --last;
    if (first > last)
        return;
    char text[256];
    int length = 0;
    for (int k = first; k <= last && length < static_cast<int>(sizeof text); ++k)
        text[length++] = ShowsText(cells[k]) ? cells[k].m_cChar : static_cast<char>(BLANK);

    wxDC& dc = *m_pDC;
    const unsigned short attr = cells[first].m_wAttr;
    const bool reverse = attr & VA_REVERSE;
    unsigned int fore = (attr & VA_BRIGHT) ? m_crBright : m_crNormal;
    unsigned int back = m_crBackground;
    if (reverse) {
        fore = m_crBackground;
        back = m_crNormal;
    }
    if (attr & VA_ITALIC)
        fore = CR_ITALIC;
    // Setting a look builds toolkit objects: a run of the look already set
    // goes out without.
    const int look = LookOf(attr);
    if (look != m_nLookSet) {
        dc.SetFont((attr & VA_ITALIC) && m_fontItalic.IsOk() ? m_fontItalic : m_font);
        dc.SetTextForeground(CRtoWx(fore));
        dc.SetTextBackground(CRtoWx(back));
        dc.SetBackgroundMode(reverse ? wxBRUSHSTYLE_SOLID : wxBRUSHSTYLE_TRANSPARENT);
        m_nLookSet = look;
    }
    int top = y;
    if (attr & VA_LOWERED)
        top += m_nRowHeight / 3;
    if (attr & VA_RAISED)
        top -= m_nRowHeight / 3;
    // Codes from 0x80 up are ISO 8859-1 whatever the locale: the pound sign
    // and the pilcrow live there.
    const wxString glyphs = wxString::From8BitData(text, static_cast<size_t>(length));
    const int left = x + first * m_nCharWidth;
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    if (!m_bRunsAllowed || !gc) {
        dc.DrawText(glyphs, left, top);
        return;
    }
    // The context's own text call, as the device context makes it, without
    // the second layout of the text that the device context makes only to
    // keep its bounding box, which nothing here reads.
    if (reverse)
        gc->DrawText(glyphs, left, top, gc->CreateBrush(wxBrush(CRtoWx(back))));
    else
        gc->DrawText(glyphs, left, top);
}

void CVDU::SetLinePen()
{
    if (m_bLinePenSet)
        return;
    m_pDC->SetPen(wxPen(CRtoWx(m_crBright), 1, wxPENSTYLE_SOLID));
    m_bLinePenSet = true;
}

void CVDU::DrawLines(const CCharCell& cell, int x, int y)
{
    const unsigned short attr = cell.m_wAttr;
    if (!(attr & (VA_UNDERLINE | VA_OVERLINE)))
        return;
    SetLinePen();
    if (attr & VA_UNDERLINE)
        m_pDC->DrawLine(x, y + m_nCharHeight, x + m_nCharWidth, y + m_nCharHeight);
    if (attr & VA_OVERLINE)
        m_pDC->DrawLine(x, y, x + m_nCharWidth, y);
}

void CVDU::DrawRunLines(const CCharCell* cells, int count, int x, int y)
{
    int lined = 0;
    for (int k = 0; k < count; ++k)
        if (cells[k].m_wAttr & (VA_UNDERLINE | VA_OVERLINE))
            ++lined;
    if (lined == 0)
        return;
    wxGraphicsContext* gc = m_pDC->GetGraphicsContext();
    if (!gc || lined == 1) {
        for (int k = 0; k < count; ++k)
            DrawLines(cells[k], x + k * m_nCharWidth, y);
        return;
    }
    // The lines of every other cell never touch one another, so each such
    // set is stroked at once and composites exactly as one stroke per cell.
    // Neighbouring lines share only the column between them, which each
    // covers by the same half: their two blends give the same pixel in
    // either order.
    for (int parity = 0; parity < 2; ++parity)
        for (const unsigned short bit : {VA_UNDERLINE, VA_OVERLINE}) {
            const int lineY = bit == VA_UNDERLINE ? y + m_nCharHeight : y;
            wxGraphicsPath path;
            for (int k = parity; k < count; k += 2) {
                if (!(cells[k].m_wAttr & bit))
                    continue;
                if (path.IsNull())
                    path = gc->CreatePath();
                path.MoveToPoint(x + k * m_nCharWidth, lineY);
                path.AddLineToPoint(x + (k + 1) * m_nCharWidth, lineY);
            }
            if (path.IsNull())
                continue;
            SetLinePen();
            gc->StrokePath(path);
        }
}

void CVDU::DrawHooks(CCharCell* cell, int x, int y)
{
    if (cell != m_pSOM && cell != m_pCursor)
        return;
    if (cell == m_pSOM)
        DrawSOM(cell, x, y);
    if (cell == m_pCursor)
        DrawCursor(cell, x, y);
    // The hooks draw with their own pens and may change anything else.
    ForgetDrawingState();
}

void CVDU::ForgetDrawingState()
{
    m_nLookSet = -1;
    m_bLinePenSet = false;
}
