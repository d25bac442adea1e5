// Tests of the character display window: the painting of every attribute
// and of the terminal's marks, checked on real pixels drawn under an X
// server, the window's repaints, its screen text and selection, and the
// smaller terminal window. The cell store's own tests need no display and
// are in test_vducore.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support_frames.h"
#include "support_wx.h"
#include "vdu.h"
#include "vt7181.h"

namespace {

constexpr int MARGIN = 4;  // the text area's left and top edge
constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

// Rows 28 pixels apart: a text line of the test font (about 22 pixels) stays
// inside its own row, so a cell's rectangle holds only its own drawing.
const wxSize kClient(900, MARGIN * 2 + ROWS * 28);

// Opens the protected members that some tests have to set directly.
template <class TScreen>
class COpen : public TScreen {
public:
    using TScreen::TScreen;
    using TScreen::m_pSOM;
    using TScreen::m_pCursor;
    using TScreen::m_bRunsAllowed;
    using TScreen::FlashingRows;
    using TScreen::RowsBand;
};

// Counts the paints that reach the cells: the hook runs once per paint.
class CCountingScreen : public COpen<CVDU> {
public:
    void DrawInit() override { ++m_nPaints; }
    int m_nPaints = 0;
};

bool SameColour(const wxImage& image, int x, int y, unsigned int word)
{
    return image.GetRed(x, y) == (word & 0xFF) && image.GetGreen(x, y) == ((word >> 8) & 0xFF) &&
           image.GetBlue(x, y) == ((word >> 16) & 0xFF);
}

// Pixels of exactly this colour within rect; glyph edges are blended, so only
// a glyph's core and the lines carry the exact colours.
int CountColour(const wxImage& image, const wxRect& rect, unsigned int word)
{
    const wxRect clipped = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int count = 0;
    for (int y = clipped.GetTop(); y <= clipped.GetBottom(); ++y)
        for (int x = clipped.GetLeft(); x <= clipped.GetRight(); ++x)
            count += SameColour(image, x, y, word) ? 1 : 0;
    return count;
}

// Pixels within rect whose every channel is within tolerance of the colour.
int CountNear(const wxImage& image, const wxRect& rect, unsigned int word, int tolerance)
{
    auto near = [tolerance](int a, unsigned int b) { return std::abs(a - static_cast<int>(b & 0xFF)) <= tolerance; };
    int count = 0;
    for (int y = rect.GetTop(); y <= rect.GetBottom(); ++y)
        for (int x = rect.GetLeft(); x <= rect.GetRight(); ++x)
            count += near(image.GetRed(x, y), word) && near(image.GetGreen(x, y), word >> 8) &&
                             near(image.GetBlue(x, y), word >> 16)
                         ? 1
                         : 0;
    return count;
}

// Pixels within rect that are not the background: anything drawn at all.
int CountInk(const wxImage& image, const wxRect& rect)
{
    return rect.GetWidth() * rect.GetHeight() - CountColour(image, rect, CR_BACKGROUND);
}

// The topmost pixel row within the column band [x, x + width) holding the
// colour, or -1.
int TopOf(const wxImage& image, int x, int width, unsigned int word)
{
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int i = x; i < x + width; ++i)
            if (SameColour(image, i, y, word))
                return y;
    return -1;
}

// The pixels of a rectangle as a mask of "not background", to compare the
// shapes of two cells.
std::vector<bool> InkMask(const wxImage& image, const wxRect& rect)
{
    std::vector<bool> mask;
    for (int y = rect.GetTop(); y <= rect.GetBottom(); ++y)
        for (int x = rect.GetLeft(); x <= rect.GetRight(); ++x)
            mask.push_back(!SameColour(image, x, y, CR_BACKGROUND));
    return mask;
}

// A display created as the only child of a hidden frame, as the main window
// does, that can be painted into a bitmap of any client size.
template <class TScreen>
class CScreenHost {
public:
    explicit CScreenHost(bool init = true, const wxSize& frameClient = kClient)
    {
        m_pFrame = new wxFrame(nullptr, wxID_ANY, "display test", wxPoint(0, 0));
        m_pFrame->SetClientSize(frameClient);
        m_pScreen = new TScreen();
        m_pScreen->CreateWx(m_pFrame, -1);
        if (init)
            m_pScreen->Init();
    }
    ~CScreenHost() { delete m_pFrame; }
    CScreenHost(const CScreenHost&) = delete;
    CScreenHost& operator=(const CScreenHost&) = delete;

    TScreen* operator->() { return m_pScreen; }
    TScreen& operator*() { return *m_pScreen; }
    wxFrame* Frame() { return m_pFrame; }

    void Put(int row, int column, unsigned char code, unsigned short attr)
    {
        CCharCell* cell = m_pScreen->Address(static_cast<unsigned char>(column), static_cast<unsigned char>(row));
        cell->PutChar(code);
        cell->m_wAttr = attr;
    }

    // The whole paint on a bitmap of the given client size, first filled
    // with fill so that a paint that draws nothing shows.
    wxImage Paint(const wxSize& client = kClient, const wxColour& fill = *wxRED)
    {
        wxBitmap bitmap(client, 24);
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(wxBrush(fill));
            dc.Clear();
            m_pScreen->PaintTo(dc, client);
        }
        return bitmap.ConvertToImage();
    }

    // The cell's rectangle after a paint: one column pitch by one row pitch.
    wxRect Cell(int row, int column) const
    {
        return wxRect(MARGIN + column * m_pScreen->CharWidth(), MARGIN + row * m_pScreen->RowHeight(),
                      m_pScreen->CharWidth(), m_pScreen->RowHeight());
    }

private:
    wxFrame* m_pFrame = nullptr;
    TScreen* m_pScreen = nullptr;
};

using CDisplayHost = CScreenHost<COpen<CVDU>>;
using CTerminalHost = CScreenHost<COpen<CVT7181>>;

}  // namespace

// ---------------------------------------------------------------------------
// The smaller terminal window

TEST(Terminal, SmallVariantHas54ColumnsAnd20Rows)
{
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "small");
    CVT7153* small = new CVT7153();
    ASSERT_TRUE(small->CreateWx(frame, -1));
    small->Init();
    EXPECT_EQ(54, small->Columns());
    EXPECT_EQ(20, small->Rows());
    EXPECT_EQ(small->Cells() + 54 * 20, small->ScreenEnd());
    EXPECT_NE(nullptr, small->Address(53, 19));
    EXPECT_EQ(nullptr, small->Address(54, 0));
    EXPECT_EQ(nullptr, small->Address(0, 20));
    ASSERT_TRUE(small->GotoRowCol(19, 53));
    small->WriteChar('z', false);
    EXPECT_EQ(0, small->Row());
    EXPECT_EQ(0, small->Column());
    delete frame;
}

// ---------------------------------------------------------------------------
// Painting

TEST(ScreenPaint, PaintBeforeInitDrawsNothing)
{
    CDisplayHost host(false);
    const wxImage image = host.Paint();
    EXPECT_EQ(image.GetWidth() * image.GetHeight(),
              CountColour(image, wxRect(0, 0, image.GetWidth(), image.GetHeight()), 0x0000FF));
    EXPECT_EQ(0, host->CharWidth());
    EXPECT_EQ(0, host->RowHeight());
}

TEST(ScreenPaint, BlankScreenIsBackgroundEverywhere)
{
    CDisplayHost host;
    const wxImage image = host.Paint();
    EXPECT_EQ(0, CountInk(image, wxRect(0, 0, image.GetWidth(), image.GetHeight())));
    EXPECT_GT(host->CharWidth(), 0);
    EXPECT_GT(host->CharHeight(), 0);
    ASSERT_LT(host->CharHeight(), host->RowHeight()) << "the test font is too tall for the test rows";
}

enum Amount { NONE, SOME, MOST };

struct LookCase {
    const char* name;
    unsigned short attr;
    Amount normal, bright, italic;
};

// MOST: more than half of the cell's text box, as a reverse block gives.
bool Holds(int count, Amount amount, int textBox)
{
    switch (amount) {
    case NONE: return count == 0;
    case SOME: return count > 0 && count <= textBox / 2;
    case MOST: return count > textBox / 2;
    }
    return false;
}

TEST(ScreenPaint, EachAttributeDrawsInItsColours)
{
    const LookCase cases[] = {
        {"plain", VA_NONE, SOME, NONE, NONE},
        {"bright", VA_BRIGHT, NONE, SOME, NONE},
        {"italic", VA_ITALIC, NONE, NONE, SOME},
        {"italic beats bright", VA_ITALIC | VA_BRIGHT, NONE, NONE, SOME},
        {"reverse", VA_REVERSE, MOST, NONE, NONE},
        {"reverse ignores bright", VA_REVERSE | VA_BRIGHT, MOST, NONE, NONE},
        {"italic on a reverse block", VA_ITALIC | VA_REVERSE, MOST, NONE, SOME},
        {"field flags have no look", VA_PROTECTED | VA_UNPROTECTED | VA_SKIP, SOME, NONE, NONE},
    };
    CDisplayHost host;
    for (int i = 0; i < static_cast<int>(sizeof cases / sizeof cases[0]); ++i)
        host.Put(2, 2 + 3 * i, 'M', cases[i].attr);  // blank cells between them

    const wxImage image = host.Paint();

    const int textBox = host->CharWidth() * host->CharHeight();
    for (int i = 0; i < static_cast<int>(sizeof cases / sizeof cases[0]); ++i) {
        const wxRect cell = host.Cell(2, 2 + 3 * i);
        const LookCase& c = cases[i];
        EXPECT_TRUE(Holds(CountColour(image, cell, CR_NORMAL), c.normal, textBox)) << c.name;
        EXPECT_TRUE(Holds(CountColour(image, cell, CR_BRIGHT), c.bright, textBox)) << c.name;
        EXPECT_TRUE(Holds(CountColour(image, cell, CR_ITALIC), c.italic, textBox)) << c.name;
    }
    // Reverse with bright is the very same picture as reverse alone.
    EXPECT_EQ(InkMask(image, host.Cell(2, 2 + 3 * 4)), InkMask(image, host.Cell(2, 2 + 3 * 5)));
}

TEST(ScreenPaint, ReverseSpaceIsASolidBlock)
{
    CDisplayHost host;
    host.Put(4, 4, ' ', VA_REVERSE);
    const wxImage image = host.Paint();
    const wxRect box(MARGIN + 4 * host->CharWidth(), MARGIN + 4 * host->RowHeight(), host->CharWidth(),
                     host->CharHeight());
    EXPECT_EQ(box.GetWidth() * box.GetHeight(), CountColour(image, box, CR_NORMAL));
}

TEST(ScreenPaint, UnderlineAndOverlineAreBrightLinesAtTheFootAndTopOfTheCell)
{
    CDisplayHost host;
    host.Put(3, 2, 'o', VA_UNDERLINE);
    host.Put(3, 5, 'o', VA_OVERLINE);
    host.Put(3, 8, ' ', VA_UNDERLINE | VA_OVERLINE);
    const wxImage image = host.Paint();

    const int width = host->CharWidth();
    auto line = [&](int column, int y) {
        return CountColour(image, wxRect(MARGIN + column * width, y, width, 1), CR_BRIGHT);
    };
    const int top = MARGIN + 3 * host->RowHeight();
    const int foot = top + host->CharHeight();
    EXPECT_GE(line(2, foot), width - 1);
    EXPECT_EQ(0, line(2, top));
    EXPECT_GE(line(5, top), width - 1);
    EXPECT_EQ(0, line(5, foot));
    EXPECT_GE(line(8, top), width - 1);
    EXPECT_GE(line(8, foot), width - 1);
    // Nothing else of those cells is bright: the text keeps its own colour.
    EXPECT_EQ(line(2, foot), CountColour(image, host.Cell(3, 2), CR_BRIGHT));
    EXPECT_GT(CountColour(image, host.Cell(3, 2), CR_NORMAL), 0);
}

TEST(ScreenPaint, FlashingTextShowsOnlyInTheOnPhaseAndKeepsItsLines)
{
    CDisplayHost host;
    host.Put(6, 2, 'M', VA_BLINK);
    host.Put(6, 5, 'M', VA_BLINK | VA_UNDERLINE);
    host.Put(6, 8, 'M', VA_BLINK | VA_REVERSE);
    host.Put(6, 11, 'M', VA_NONE);
    ASSERT_TRUE(host->FlashOn());

    for (int tick = 0; tick < 3; ++tick) {
        const bool on = host->FlashOn();
        const wxImage image = host.Paint();
        const int foot = MARGIN + 6 * host->RowHeight() + host->CharHeight();
        const wxRect underline(MARGIN + 5 * host->CharWidth(), foot, host->CharWidth(), 1);
        const int textBox = host->CharWidth() * host->CharHeight();

        EXPECT_TRUE(Holds(CountColour(image, host.Cell(6, 2), CR_NORMAL), on ? SOME : NONE, textBox)) << tick;
        if (!on) {
            EXPECT_EQ(0, CountInk(image, host.Cell(6, 2))) << "nothing at all of a flashing cell in the off phase";
        }
        EXPECT_TRUE(Holds(CountColour(image, host.Cell(6, 5), CR_NORMAL), on ? SOME : NONE, textBox)) << tick;
        EXPECT_GE(CountColour(image, underline, CR_BRIGHT), host->CharWidth() - 1) << tick;
        EXPECT_TRUE(Holds(CountColour(image, host.Cell(6, 8), CR_NORMAL), on ? MOST : NONE, textBox)) << tick;
        EXPECT_TRUE(Holds(CountColour(image, host.Cell(6, 11), CR_NORMAL), SOME, textBox)) << tick;

        host->BlinkTick();
        EXPECT_NE(on, host->FlashOn());
    }
}

TEST(ScreenPaint, RaisedAndLoweredTextMovesByAThirdOfTheRowPitch)
{
    CDisplayHost host;
    const unsigned short attrs[] = {VA_NONE, VA_RAISED, VA_LOWERED, VA_RAISED | VA_LOWERED,
                                    VA_LOWERED | VA_UNDERLINE};
    for (int i = 0; i < 5; ++i)
        host.Put(10, 2 + 3 * i, 'M', attrs[i]);
    const wxImage image = host.Paint();

    const int width = host->CharWidth();
    auto topOf = [&](int i) { return TopOf(image, MARGIN + (2 + 3 * i) * width, width, CR_NORMAL); };
    const int plain = topOf(0);
    const int third = host->RowHeight() / 3;
    ASSERT_GT(plain, 0);
    ASSERT_GT(third, 0);
    EXPECT_EQ(plain - third, topOf(1));
    EXPECT_EQ(plain + third, topOf(2));
    EXPECT_EQ(plain, topOf(3));
    EXPECT_EQ(plain + third, topOf(4));
    // The line stays with the row, not with the moved text.
    const int foot = MARGIN + 10 * host->RowHeight() + host->CharHeight();
    EXPECT_GE(CountColour(image, wxRect(MARGIN + 14 * width, foot, width, 1), CR_BRIGHT), width - 1);
}

TEST(ScreenPaint, RowPitchFollowsTheClientHeightAndColumnPitchTheWidthOfM)
{
    CDisplayHost host;
    host.Put(0, 1, 'M', VA_NONE);
    host.Put(5, 1, 'M', VA_NONE);
    host.Put(5, 4, 'M', VA_NONE);

    // The margins above and below the text area are not rows.
    const int heights[][2] = {{408, 16}, {407, 15}, {608, 24}};
    for (const auto& height : heights) {
        host.Paint(wxSize(900, height[0]));
        EXPECT_EQ(height[1], host->RowHeight()) << "client height " << height[0];
    }

    const wxImage image = host.Paint(wxSize(900, 408));
    ASSERT_EQ(16, host->RowHeight());
    const int width = host->CharWidth();
    const int row0 = TopOf(image, MARGIN + width, width, CR_NORMAL);
    ASSERT_GE(row0, MARGIN);
    // Row 5's glyph, looked for below row 0's.
    int top5 = -1;
    for (int y = MARGIN + 5 * 16; y < image.GetHeight() && top5 < 0; ++y)
        for (int x = MARGIN + width; x < MARGIN + 2 * width && top5 < 0; ++x)
            if (SameColour(image, x, y, CR_NORMAL))
                top5 = y;
    EXPECT_EQ(row0 + 5 * 16, top5);

    auto leftOf = [&](int column) {
        for (int x = MARGIN + column * width; x < MARGIN + (column + 1) * width; ++x)
            for (int y = MARGIN + 5 * 16; y < MARGIN + 6 * 16; ++y)
                if (SameColour(image, x, y, CR_NORMAL))
                    return x;
        return -1;
    };
    ASSERT_GE(leftOf(1), 0);
    EXPECT_EQ(leftOf(1) + 3 * width, leftOf(4));

    // The metrics are taken again at every paint; the width plays no part.
    host.Paint(wxSize(300, 608));
    EXPECT_EQ(24, host->RowHeight());
    EXPECT_EQ(width, host->CharWidth());
}

TEST(ScreenPaint, FontSizeIsTakenAtTheFirstPaintOnly)
{
    CDisplayHost big;
    CDisplayHost ten;
    CDisplayHost zero;
    ten->SetFontInfo("Courier New", 100);
    zero->SetFontInfo("Courier New", 0);  // no usable size: 10 points
    big.Paint();
    ten.Paint();
    zero.Paint();
    EXPECT_LT(ten->CharHeight(), big->CharHeight());
    EXPECT_EQ(ten->CharHeight(), zero->CharHeight());
    EXPECT_EQ(ten->CharWidth(), zero->CharWidth());

    const int width = big->CharWidth();
    big->SetFontInfo("Courier New", 300);
    big.Paint();
    EXPECT_EQ(width, big->CharWidth());
}

TEST(ScreenPaint, EveryPaintDrawsFromTheStore)
{
    CDisplayHost host;
    host.Put(8, 8, 'M', VA_NONE);
    const wxImage first = host.Paint();
    ASSERT_GT(CountColour(first, host.Cell(8, 8), CR_NORMAL), 0);

    host.Put(8, 8, 'I', VA_BRIGHT);
    const wxImage second = host.Paint();
    EXPECT_EQ(0, CountColour(second, host.Cell(8, 8), CR_NORMAL));
    EXPECT_GT(CountColour(second, host.Cell(8, 8), CR_BRIGHT), 0);
    EXPECT_NE(InkMask(first, host.Cell(8, 8)), InkMask(second, host.Cell(8, 8)));

    host.Put(8, 8, ' ', VA_NONE);
    const wxImage third = host.Paint();
    EXPECT_EQ(0, CountInk(third, wxRect(0, 0, third.GetWidth(), third.GetHeight())));
}

TEST(ScreenPaint, ControlCodesDrawNothing)
{
    CDisplayHost host;
    host.Put(1, 1, LF, VA_NONE);
    host.Put(1, 3, NUL, VA_BRIGHT);
    host.Put(1, 5, 0x1F, VA_NONE);
    const unsigned long asserts = VelmarAssertCount();
    const wxImage image = host.Paint();
    EXPECT_EQ(0, CountInk(image, wxRect(0, 0, image.GetWidth(), image.GetHeight())));
    EXPECT_EQ(asserts, VelmarAssertCount());
}

TEST(ScreenPaint, PoundSignAndPilcrowDrawAsTheirOwnGlyphs)
{
    CTerminalHost host;
    host->GotoRowCol(1, 2);
    host->WriteChar('#', true);  // typed "#" is stored as the pound sign
    host.Put(1, 5, PILCROW, VA_NONE);
    host.Put(1, 8, '?', VA_NONE);
    host->GotoRowCol(20, 0);  // the cursor marks away from the cells under test
    host->m_pSOM = host->Address(0, 20);
    const unsigned long asserts = VelmarAssertCount();

    const wxImage image = host.Paint();

    EXPECT_EQ(asserts, VelmarAssertCount()) << "the 8-bit codes must convert without complaint";
    ASSERT_EQ(static_cast<char>(POUND), host->Address(2, 1)->GetChar());
    const std::vector<bool> pound = InkMask(image, host.Cell(1, 2));
    const std::vector<bool> pilcrow = InkMask(image, host.Cell(1, 5));
    const std::vector<bool> question = InkMask(image, host.Cell(1, 8));
    const std::vector<bool> blank = InkMask(image, host.Cell(1, 11));
    EXPECT_GT(CountColour(image, host.Cell(1, 2), CR_NORMAL), 0);
    EXPECT_GT(CountColour(image, host.Cell(1, 5), CR_NORMAL), 0);
    EXPECT_NE(pound, question);
    EXPECT_NE(pilcrow, question);
    EXPECT_NE(pound, pilcrow);
    EXPECT_NE(pound, blank);
    EXPECT_NE(pilcrow, blank);
}

TEST(ScreenPaint, TerminalDrawsTheCursorLinesAndTheDottedMarker)
{
    CTerminalHost host;
    ASSERT_TRUE(host->GotoRowCol(6, 10));
    host->m_pSOM = host->Address(20, 3);

    for (int phase = 0; phase < 2; ++phase) {  // the marks show in both flash phases
        const wxImage image = host.Paint();
        const int width = host->CharWidth();
        const int pitch = host->RowHeight();
        const wxRect cursor = host.Cell(6, 10);
        auto brightOnRow = [&](int y) { return CountColour(image, wxRect(cursor.x, y, width, 1), CR_BRIGHT); };
        EXPECT_GE(brightOnRow(cursor.y), width - 1) << phase;
        EXPECT_GE(brightOnRow(cursor.y + pitch - 1), width - 1) << phase;
        EXPECT_EQ(2 * brightOnRow(cursor.y), CountColour(image, cursor, CR_BRIGHT)) << "only the two lines";

        // The marker: a dotted bar down the cell's left edge, one row high; the
        // dashes' ends come out blended, so the colour is matched loosely.
        const wxRect som = host.Cell(3, 20);
        EXPECT_GE(CountNear(image, wxRect(som.x, som.y, 1, pitch), CR_BRIGHT, 40), pitch / 3) << phase;
        EXPECT_GT(CountColour(image, wxRect(som.x, som.y, 1, pitch), CR_BACKGROUND), 0) << "dotted, not solid";
        EXPECT_EQ(0, CountInk(image, wxRect(som.x + 1, som.y, width - 1, pitch))) << "nothing beside the bar";
        EXPECT_EQ(0, CountInk(image, host.Cell(0, 0))) << "home holds neither mark now";
        host->BlinkTick();
    }
}

TEST(ScreenPaint, MarkerAndCursorOnOneCellAreBothDrawn)
{
    CTerminalHost host;
    const wxImage image = host.Paint();  // after Init both are at home
    const wxRect home = host.Cell(0, 0);
    EXPECT_GE(CountColour(image, wxRect(home.x + 1, home.y, home.width - 1, 1), CR_BRIGHT), home.width - 2);
    EXPECT_GE(CountColour(image, wxRect(home.x + 1, home.y + home.height - 1, home.width - 1, 1), CR_BRIGHT),
              home.width - 2);
    EXPECT_GT(CountInk(image, wxRect(home.x, home.y + 2, 1, home.height - 4)), 0) << "the marker's bar";
}

// ---------------------------------------------------------------------------
// Neighbouring cells of one look go out in one text call; the pixels must be
// exactly those of drawing every cell alone.

namespace {

struct CPixelDiff {
    long nPixels = 0;
    wxPoint first;
};

CPixelDiff Compare(const wxImage& a, const wxImage& b)
{
    CPixelDiff diff;
    for (int y = 0; y < a.GetHeight(); ++y)
        for (int x = 0; x < a.GetWidth(); ++x) {
            if (a.GetRed(x, y) == b.GetRed(x, y) && a.GetGreen(x, y) == b.GetGreen(x, y) &&
                a.GetBlue(x, y) == b.GetBlue(x, y))
                continue;
            if (diff.nPixels++ == 0)
                diff.first = wxPoint(x, y);
        }
    return diff;
}

// Fields of 1 to 12 cells sharing a random attribute word, each cell a random
// code (controls, spaces, ASCII, the upper half) or, on a plain screen, a
// printable one; the marker and the cursor somewhere in the middle.
void FillFields(CTerminalHost& host, unsigned seed, bool anyCode)
{
    int left = 0;
    unsigned short attr = 0;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c) {
            if (left-- <= 0) {
                left = static_cast<int>(next() % 12);
                attr = static_cast<unsigned short>(next() & 0x7FF);
            }
            const unsigned code = anyCode ? next() % 256 : 0x20 + next() % 95;
            host.Put(r, c, static_cast<unsigned char>(code), attr);
        }
    host->m_pSOM = host->Address(17, 6);
    host->m_pCursor = host->Address(42, 11);
}

}  // namespace

TEST(ScreenPaint, RunsOfCellsDrawExactlyAsCellByCell)
{
    struct Case {
        const char* name;
        unsigned seed;
        bool anyCode;
        wxSize client;  // the tight one makes raised and lowered text reach the next rows
    };
    const Case kCases[] = {
        {"printable fields", 7, false, kClient},
        {"every code and attribute", 11, true, kClient},
        {"printable fields, tight rows", 13, false, wxSize(900, 408)},
        {"every code, tight rows", 17, true, wxSize(900, 408)},
    };
    for (const Case& c : kCases) {
        CTerminalHost host;
        FillFields(host, c.seed, c.anyCode);
        for (int phase = 0; phase < 2; ++phase) {
            host->m_bRunsAllowed = false;
            const wxImage alone = host.Paint(c.client);
            host->m_bRunsAllowed = true;
            const wxImage runs = host.Paint(c.client);
            const CPixelDiff diff = Compare(alone, runs);
            EXPECT_EQ(0, diff.nPixels) << c.name << ", flash phase " << host->FlashOn() << ": first at "
                                       << diff.first.x << "," << diff.first.y;
            host->BlinkTick();
        }
    }
}

TEST(ScreenPaint, FlashTickRepaintsOnlyTheRowsAroundFlashingTextAndThatSuffices)
{
    // Tight rows, and rows far taller than the text, where raised text
    // starts a third of the pitch above its row.
    for (const wxSize& client : {kClient, wxSize(900, 408), wxSize(900, 2008)}) {
        CTerminalHost host;
        FillFields(host, 23, true);
        // No flashing text but in rows 7 and 9, raised and lowered among it.
        for (int r = 0; r < ROWS; ++r)
            for (int c = 0; c < COLUMNS; ++c) {
                CCharCell* cell = host->Address(static_cast<unsigned char>(c), static_cast<unsigned char>(r));
                cell->m_wAttr &= static_cast<unsigned short>(~VA_BLINK);
            }
        host.Put(7, 10, '|', VA_BLINK | VA_RAISED);  // ink up to the top of its text box
        host.Put(7, 11, 0xC5, VA_BLINK | VA_RAISED);
        host.Put(9, 70, 'g', VA_BLINK | VA_LOWERED | VA_REVERSE);
        int first = 0, last = 0;
        ASSERT_TRUE(host->FlashingRows(first, last));
        EXPECT_EQ(7, first);
        EXPECT_EQ(9, last);

        // The window as the last paint left it, then the other phase drawn
        // only where the tick asks for a repaint.
        wxBitmap shown(client, 24);
        {
            wxMemoryDC dc(shown);
            host->PaintTo(dc, client);
        }
        host->BlinkTick();
        const wxRect band = host->RowsBand(first, last, client.GetWidth());
        {
            wxMemoryDC dc(shown);
            dc.SetClippingRegion(band);
            host->PaintTo(dc, client, band);
        }
        const CPixelDiff diff = Compare(host.Paint(client), shown.ConvertToImage());
        EXPECT_EQ(0, diff.nPixels) << client.GetHeight() << ": first at " << diff.first.x << "," << diff.first.y;
    }
}

TEST(ScreenPaint, TerminalHooksDrawNothingOutsideAPaint)
{
    CTerminalHost host;
    const unsigned long asserts = VelmarAssertCount();
    host->DrawSOM(host->Address(0, 0), 4, 4);
    host->DrawCursor(host->Address(0, 0), 4, 4);
    host->DrawInit();
    EXPECT_EQ(asserts, VelmarAssertCount());
}

// ---------------------------------------------------------------------------
// The window's own paint handler

namespace {

constexpr int CAPTURE_TIMEOUT_MS = 10000;

// Runs a tool with this process's environment (display and its authority)
// and returns its standard output; empty when it fails or overruns timeoutMs,
// in which case it is killed.
std::string ToolOutput(const std::vector<std::string>& args, int timeoutMs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed) {
        close(fds[0]);
        return std::string();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    bool complete = false;
    while (!complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            complete = true;
        else
            out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (!complete)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);  // at end of output the tool is exiting, or it was killed
    return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// What the X server shows of the window's client area, read back from the
// root window by a tool (the toolkit's screen context does not follow later
// paints here). The frame is raised first: a covered part would show another
// window, and uncovering it makes the window paint again. An empty image when
// the capture fails.
wxImage CaptureClient(wxWindow& window, wxFrame& frame)
{
    frame.Raise();
    PumpFor(50);
    const wxSize size = window.GetClientSize();
    const wxPoint origin = window.ClientToScreen(wxPoint(0, 0));
    const std::string crop = std::to_string(size.x) + "x" + std::to_string(size.y) + "+" + std::to_string(origin.x) +
                             "+" + std::to_string(origin.y);
    const std::string rgb = ToolOutput({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"},
                                       CAPTURE_TIMEOUT_MS);
    if (rgb.size() != static_cast<size_t>(size.x) * size.y * 3)
        return wxImage();
    wxImage image(size.x, size.y, false);
    std::copy(rgb.begin(), rgb.end(), image.GetData());
    return image;
}

}  // namespace

TEST(ScreenWindow, FlashTickPaintsOnlyWhenSomethingFlashes)
{
    CScreenHost<CCountingScreen> host(true, wxSize(400, 300));
    host.Frame()->Move(860, 480);
    host.Frame()->Show();
    host->WriteString("steady text", false);
    host->UpdateWindow();
    ASSERT_TRUE(PumpUntil([&] { return host->m_nPaints > 0; }, 5000));
    PumpFor(300);  // the window settles: mapping may bring more than one paint

    // A pending repaint, if any, is carried out at once by the update.
    const int before = host->m_nPaints;
    host->BlinkTick();
    host->UpdateWindow();
    EXPECT_EQ(before, host->m_nPaints) << "nothing on the screen flashes";

    host->Blink(true);
    host->WriteString("flashing", false);
    host->UpdateWindow();
    const int written = host->m_nPaints;
    host->BlinkTick();
    host->UpdateWindow();
    EXPECT_EQ(written + 1, host->m_nPaints);
}

// Counts the terminal's paints: the hook runs once per paint.
class CCountingTerminal : public COpen<CVT7181> {
public:
    void DrawInit() override { ++m_nPaints; }
    int m_nPaints = 0;
};

TEST(ScreenWindow, MarkerSetByTheHostIsRepainted)
{
    CScreenHost<CCountingTerminal> host(true, wxSize(400, 300));
    host.Frame()->Move(860, 480);
    host.Frame()->Show();
    host->VDU_Setup(CString(""));
    host->GotoRowCol(3, 5);  // the write position away from the marker
    host->UpdateWindow();
    ASSERT_TRUE(PumpUntil([&] { return host->m_nPaints > 0; }, 5000));
    PumpFor(300);

    const int before = host->m_nPaints;
    const std::string message = HostMessage(0x01, 0x01, Bytes({ESC, '6'}));
    host->ProcessData(static_cast<int>(message.size()), message);
    host->UpdateWindow();
    EXPECT_EQ(host->Address(5, 3), host->SOM());
    EXPECT_EQ(before + 1, host->m_nPaints) << "the marker moved with nothing else written";
}

// Keeps the area of each paint's update region: what the window asked for.
class CRegionTerminal : public COpen<CVT7181> {
public:
    void DrawInit() override
    {
        long area = 0;
        for (wxRegionIterator it(GetUpdateRegion()); it; ++it)
            area += static_cast<long>(it.GetW()) * it.GetH();
        m_areas.push_back(area);
    }
    std::vector<long> m_areas;
};

TEST(ScreenWindow, ChangedRowsAloneArePaintedAndTheWindowShowsWhatAWholePaintShows)
{
    // Rows tall enough that three of them, with the reach of their ink,
    // are well under half the window.
    CScreenHost<CRegionTerminal> host(true, wxSize(400, 600));
    host.Frame()->Move(860, 150);
    host.Frame()->Show();
    host->VDU_Setup(CString(""));
    const std::string form = HostMessage(0x01, 0x01, CursorTo(2, 1) + "Name:" + Bytes({0x12}) + "      " +
                                                         CursorTo(4, 1) + "Town:" + Bytes({0x12}) + "    ");
    host->ProcessData(static_cast<int>(form.size()), form);
    host->UpdateWindow();
    ASSERT_TRUE(PumpUntil([&] { return !host->m_areas.empty(); }, 5000));
    PumpFor(300);
    const wxSize client = host->GetClientSize();
    const long whole = static_cast<long>(client.GetWidth()) * client.GetHeight();

    // What an operator and a host do between two paints, each step painted;
    // a step within a few neighbouring rows paints well under half the window.
    struct CStep {
        std::function<void()> act;
        bool near;
    };
    const std::vector<CStep> steps = {
        {[&] { host->GotoRowCol(2, 7); }, true},
        {[&] { host->WriteString("Ann", false); }, true},
        {[&] { host->Select(2 * COLUMNS + 1, 2 * COLUMNS + 9); }, true},
        {[&] { host->ClearSelection(); }, true},
        {[&] {
             const std::string line = HostMessage(0x01, 0x01, CursorTo(12, 0) + "Saved" + Bytes({ESC, '6'}));
             host->ProcessData(static_cast<int>(line.size()), line);
         },
         false},
        {[&] { host->GotoRowCol(12, 9); }, true},
        {[&] { host->GotoRowCol(4, 7); }, false},
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        host->m_areas.clear();
        steps[k].act();
        host->UpdateWindow();
        PumpFor(100);
        if (!steps[k].near)
            continue;
        for (const long area : host->m_areas)
            EXPECT_LT(area, whole / 2) << "step " << k << ": the whole window was painted";
    }

    const wxImage changed = CaptureClient(*host, *host.Frame());
    host->Refresh();
    host->Update();
    PumpFor(300);
    const wxImage repainted = CaptureClient(*host, *host.Frame());
    ASSERT_TRUE(changed.IsOk() && repainted.IsOk());
    const CPixelDiff diff = Compare(changed, repainted);
    EXPECT_EQ(0, diff.nPixels) << "first at " << diff.first.x << "," << diff.first.y;
}

TEST(ScreenWindow, PaintHandlerDrawsTheStoreOnceInitialised)
{
    // A small window in a corner that other tests' windows on the same
    // display are unlikely to cover; it is raised before every capture.
    CScreenHost<CCountingScreen> host(false, wxSize(400, 300));
    host.Frame()->Move(860, 480);
    host.Frame()->Show();
    host->Refresh();
    host->Update();
    PumpFor(200);
    EXPECT_EQ(0, host->m_nPaints) << "a paint before Init draws nothing";

    host->Init();
    host->GotoRowCol(2, 3);
    host->Bright(true);
    host->WriteString("MM", false);
    host->Bright(false);
    host->Blink(true);
    host->WriteString("MM", false);
    host->UpdateWindow();

    wxImage image;
    auto cells = [&](int first) {
        return wxRect(MARGIN + first * host->CharWidth(), MARGIN + 2 * host->RowHeight(), 2 * host->CharWidth(),
                      host->RowHeight());
    };
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (host->m_nPaints == 0)
                return false;
            image = CaptureClient(*host, *host.Frame());
            return CountColour(image, cells(3), CR_BRIGHT) > 0 && CountColour(image, cells(5), CR_NORMAL) > 0;
        },
        5000))
        << "paints: " << host->m_nPaints;
    EXPECT_TRUE(SameColour(image, 1, 1, CR_BACKGROUND));
    EXPECT_EQ((image.GetHeight() - 2 * MARGIN) / ROWS, host->RowHeight());

    // The flash tick asks for a repaint by itself, and the off phase hides the text.
    const int paints = host->m_nPaints;
    host->BlinkTick();
    host->UpdateWindow();
    EXPECT_TRUE(PumpUntil(
        [&] {
            image = CaptureClient(*host, *host.Frame());
            return image.IsOk() && CountColour(image, cells(5), CR_NORMAL) == 0;
        },
        5000)) << "paints " << paints << " then " << host->m_nPaints << " flash " << host->FlashOn();
    EXPECT_GT(CountColour(image, cells(3), CR_BRIGHT), 0);
}

// ---------------------------------------------------------------------------
// The operator's selection drawn

namespace {

int Index(int row, int column)
{
    return row * COLUMNS + column;
}

}  // namespace

TEST(ScreenPaint, SelectedCellsAreDrawnReversedOverTheirOwnLook)
{
    CTerminalHost plain;
    CTerminalHost selected;
    for (CTerminalHost* host : {&plain, &selected}) {
        (*host)->GotoRowCol(20, 0);  // the marks away from the cells under test
        (*host)->m_pSOM = (*host)->Address(0, 20);
        host->Put(2, 4, 'M', VA_NONE);
        host->Put(2, 5, 'M', VA_REVERSE);
        host->Put(2, 6, ' ', VA_NONE);
        host->Put(2, 7, 'M', VA_BRIGHT | VA_UNDERLINE);
    }
    selected->Select(Index(2, 4), Index(2, 7));
    const wxImage before = plain.Paint();
    const wxImage after = selected.Paint();
    // A plain cell becomes a block; a reverse one plain text; a blank a block;
    // the underline stays.
    EXPECT_GT(CountColour(after, selected.Cell(2, 4), CR_NORMAL), CountColour(before, plain.Cell(2, 4), CR_NORMAL));
    EXPECT_GT(CountColour(before, plain.Cell(2, 5), CR_NORMAL), CountColour(after, selected.Cell(2, 5), CR_NORMAL));
    EXPECT_EQ(0, CountInk(before, plain.Cell(2, 6)));
    EXPECT_GT(CountColour(after, selected.Cell(2, 6), CR_NORMAL), selected->CharWidth() * selected->CharHeight() / 2);
    EXPECT_GE(CountColour(after, wxRect(selected.Cell(2, 7).x, selected.Cell(2, 7).y + selected->CharHeight(),
                                        selected->CharWidth(), 1),
                          CR_BRIGHT),
              selected->CharWidth() - 1);
    // Cells beside the selection are untouched.
    for (int column : {3, 8})
        EXPECT_EQ(InkMask(before, plain.Cell(2, column)), InkMask(after, selected.Cell(2, column))) << column;

    selected->ClearSelection();
    EXPECT_EQ(0, Compare(plain.Paint(), selected.Paint()).nPixels) << "a cleared selection leaves nothing";
}

TEST(ScreenPaint, RunsEndAtTheSelectionsBordersAndDrawAsCellByCell)
{
    struct Case {
        const char* name;
        unsigned seed;
        bool anyCode;
        int first, last;
    };
    const Case kCases[] = {
        {"printable fields, part of a row", 7, false, Index(3, 17), Index(3, 52)},
        {"every code, across rows", 11, true, Index(6, 40), Index(11, 9)},
        {"printable fields, the whole screen", 13, false, 0, ROWS * COLUMNS - 1},
    };
    for (const Case& c : kCases) {
        CTerminalHost host;
        FillFields(host, c.seed, c.anyCode);
        host->Select(c.first, c.last);
        for (int phase = 0; phase < 2; ++phase) {
            host->m_bRunsAllowed = false;
            const wxImage alone = host.Paint();
            host->m_bRunsAllowed = true;
            const wxImage runs = host.Paint();
            const CPixelDiff diff = Compare(alone, runs);
            EXPECT_EQ(0, diff.nPixels) << c.name << ", flash phase " << host->FlashOn() << ": first at "
                                       << diff.first.x << "," << diff.first.y;
            host->BlinkTick();
        }
    }
}

// ---------------------------------------------------------------------------
// Size and the mouse

TEST(ScreenPaint, NewFontSizeIsTakenAtOnceAndItsGridFitsItsRowPitch)
{
    CTerminalHost host;
    FillFields(host, 23, false);
    host.Paint();
    const int normalHeight = host->CharHeight();
    const int normalWidth = host->CharWidth();
    for (const int tenths : {200, 80, 400, 140}) {
        SCOPED_TRACE(tenths);
        const int inUse = host->FontSize();
        const wxSize cell = host->CellSizeFor(tenths);
        const wxSize grid = host->GridSizeFor(tenths);
        EXPECT_EQ(inUse, host->FontSize()) << "measuring does not change the size in use";
        host->SetFontSize(tenths);
        EXPECT_EQ(tenths, host->FontSize());
        // The paint at the grid's size: the row pitch is the text height.
        host->m_bRunsAllowed = false;
        const wxImage alone = host.Paint(grid);
        EXPECT_EQ(cell.GetWidth(), host->CharWidth());
        EXPECT_EQ(cell.GetHeight(), host->CharHeight());
        EXPECT_EQ(host->CharHeight(), host->RowHeight());
        EXPECT_EQ(2 * MARGIN + COLUMNS * host->CharWidth(), grid.GetWidth());
        // The glyphs measured for runs belong to the new size.
        host->m_bRunsAllowed = true;
        EXPECT_EQ(0, Compare(alone, host.Paint(grid)).nPixels);
    }
    EXPECT_EQ(normalHeight, host->CharHeight());
    EXPECT_EQ(normalWidth, host->CharWidth());
    host->SetFontSize(200);
    host.Paint();
    EXPECT_GT(host->CharHeight(), normalHeight);
    EXPECT_GT(host->CharWidth(), normalWidth);
}

TEST(ScreenPaint, PointsMapToTheCellUnderThemHeldToTheGrid)
{
    CTerminalHost host;
    unsigned char row = 0, column = 0;
    EXPECT_FALSE(host->CellAt(wxPoint(50, 50), row, column)) << "no cell before the first paint";
    host.Paint();
    const int w = host->CharWidth();
    const int h = host->RowHeight();
    struct Case {
        wxPoint point;
        int row, column;
    };
    const Case kCases[] = {
        {wxPoint(MARGIN, MARGIN), 0, 0},
        {wxPoint(0, 0), 0, 0},  // the margin belongs to the edge cells
        {wxPoint(MARGIN + 3 * w - 1, MARGIN + 2 * h - 1), 1, 2},
        {wxPoint(MARGIN + 3 * w, MARGIN + 2 * h), 2, 3},
        {wxPoint(-40, MARGIN + 5 * h + 1), 5, 0},
        {wxPoint(5000, 5000), ROWS - 1, COLUMNS - 1},
    };
    for (const Case& c : kCases) {
        ASSERT_TRUE(host->CellAt(c.point, row, column));
        EXPECT_EQ(c.row, row) << c.point.x << "," << c.point.y;
        EXPECT_EQ(c.column, column) << c.point.x << "," << c.point.y;
        EXPECT_EQ(host.Cell(row, column).GetTopLeft(), host->CellOrigin(row, column));
    }
}
