// End-to-end tests of the operator's desk: the real program under a private X
// server, driven with real mouse and key events. Clicks place the cursor,
// drags and double and triple clicks select, the clipboard is read and set
// with xclip, the context menu is opened with the right button and the Menu
// key and walked with the arrow keys, Ctrl and the wheel zoom, and a picture
// of the screen is compared with a capture of the window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/image.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support_e2e.h"

using namespace e2e;
using namespace line;

namespace {

constexpr int PAINT_TIMEOUT_MS = 15000;
constexpr int CLIP_TIMEOUT_MS = 10000;
constexpr int POLL_GAP_MS = 100;
// Longer than the toolkit's double-click time: the next click starts afresh.
constexpr int CLICK_GAP_MS = 700;
constexpr size_t SHORT_REPLY_LENGTH = 4;
constexpr int ROWS = 25, COLUMNS = 80;

// The form: two lines of text, then two unprotected steady fields behind
// their labels; the SOM and the cursor wait at the first field. Nothing
// flashes, so that any capture shows the screen as it is.
constexpr int TEXT_ROW = 1, TEXT_COLUMN = 2;
const char* const kText = "alpha beta gamma";
constexpr int SECOND_ROW = 2;
const char* const kSecond = "delta";
constexpr int QUANTITY_ROW = 4, PRICE_ROW = 6, FIELD_COLUMN = 12, FIELD_LENGTH = 8;

std::string Field(int row, const char* label)
{
    return CursorTo(row, 2) + Bytes({DC1}) + label + Bytes({DC4}) +
           CursorTo(row, FIELD_COLUMN) + std::string(FIELD_LENGTH, ' ') + Bytes({DC1}) + ".";
}

std::string FormText()
{
    std::string text = Bytes({ESC, '5'});
    text += CursorTo(TEXT_ROW, TEXT_COLUMN) + Bytes({DC1}) + kText;
    text += CursorTo(SECOND_ROW, 0) + kSecond;
    text += Field(QUANTITY_ROW, "Quantity:") + Field(PRICE_ROW, "Price:");
    text += Bytes({DC4}) + CursorTo(QUANTITY_ROW, FIELD_COLUMN) + Bytes({ESC, '6'});
    return text;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class DeskEndToEnd : public CEndToEndTest {
protected:
    DeskEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    void SetUp() override
    {
        CEndToEndTest::SetUp();
        char folder[] = "/tmp/velmar-desk-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_strHome = folder;
    }

    void TearDown() override
    {
        CEndToEndTest::TearDown();
        const std::string command = "rm -rf '" + m_strHome + "'";
        if (!m_strHome.empty() && m_strHome.rfind("/tmp/velmar-desk-", 0) == 0) {
            EXPECT_EQ(0, std::system(command.c_str()));
        }
    }

    // Starts the program against the loopback host, lays out the form and
    // gives the window the focus; env replaces entries of the environment.
    // A reset poll, then a repeated one, each in a read of its own: the
    // terminal answers the second with its status.
    bool AnswersItsHost()
    {
        return m_host.Send(HostPoll(QLSA, RESET_B)) && m_host.ReadFor(SILENCE_MS).empty() &&
               m_host.Send(HostPoll(QLSA, POLL_B)) &&
               m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS).size() == SHORT_REPLY_LENGTH;
    }

    // With keysOnly, the window gets the keyboard without a click into it.
    void StartWithForm(const std::vector<std::string>& env = {}, bool keysOnly = false)
    {
        ASSERT_TRUE(m_host.Listen());
        std::vector<std::string> all = {"HOME=" + m_strHome, "XDG_CONFIG_HOME=" + m_strHome + "/config"};
        all.insert(all.end(), env.begin(), env.end());
        CVelmarProcess& velmar = StartVelmar(
            {"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes", "-qlsa", "44"}, all);
        m_pVelmar = &velmar;
        const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
        ASSERT_NE(id, 0u) << velmar.StdErr();
        ASSERT_TRUE(m_host.Accept(ACCEPT_AFTER_WINDOW_MS));
        m_window = std::make_unique<CXWindow>(Display(), id);
        ASSERT_TRUE(m_host.Send(HostMessage(KEYBOARD_STATION, POLL_B, FormText())));
        ASSERT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS)), "16 16 60 06");
        ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN)) << "the form was not shown";
        if (keysOnly)
            ASSERT_TRUE(m_window->Tool({"xdotool", "windowfocus", "--sync", std::to_string(m_window->Id())}));
        else
            ASSERT_TRUE(m_window->Focus());
    }

    // Captures until the cursor shows at the cell; the geometry and the
    // image are kept.
    bool CursorAt(int row, int column)
    {
        return CaptureWithCursorAt(*m_window, row, column, PAINT_TIMEOUT_MS, &m_image, &m_g);
    }

    wxPoint Centre(int row, int column) const
    {
        const wxRect cell = m_g.Cell(row, column);
        return wxPoint(cell.x + cell.width / 2, cell.y + cell.height / 2);
    }

    // The text of a selection or clipboard, read until it equals want or
    // the time is up; returns the last text read.
    std::string WaitForClip(const char* selection, const std::string& want)
    {
        const long long end = E2ENowMs() + CLIP_TIMEOUT_MS;
        std::string text;
        for (;;) {
            text.clear();
            m_window->Tool({"xclip", "-selection", selection, "-o"}, &text);
            if (text == want || E2ENowMs() >= end)
                return text;
            SleepMs(POLL_GAP_MS);
        }
    }

    bool SetClip(const char* selection, const std::string& text)
    {
        return m_window->Tool({"xclip", "-selection", selection, "-i"}, nullptr, text);
    }

    // A row as the program copies it: a triple click puts it on the primary selection.
    std::string RowText(int row)
    {
        SleepMs(CLICK_GAP_MS);
        if (!m_window->Click(Centre(row, 40), 1, 3))
            return "(no click)";
        SleepMs(CLICK_GAP_MS);
        std::string text;
        m_window->Tool({"xclip", "-selection", "primary", "-o"}, &text);
        return text;
    }

    // The block that the next polls collect: the first polls after a
    // transmit may be answered with the status alone.
    std::string CollectBlock()
    {
        std::string reply;
        for (long long end = E2ENowMs() + REPLY_TIMEOUT_MS; E2ENowMs() < end; SleepMs(POLL_GAP_MS)) {
            if (!m_host.Send(HostPoll(QLSA, POLL_B)))
                return "(send failed)";
            reply = m_host.ReadFor(SILENCE_MS);
            if (reply.size() > SHORT_REPLY_LENGTH)
                return reply;
        }
        return reply;
    }

    // The menu by the Menu key, then the keys that pick an entry.
    bool MenuKeys(const std::vector<std::string>& keys)
    {
        if (!m_window->Keys({"Menu"}))
            return false;
        SleepMs(CLICK_GAP_MS);  // the menu maps before it takes keys
        std::vector<std::string> all = keys;
        all.push_back("Return");
        return m_window->Keys(all);
    }

    // Pixels of the normal colour in a cell: a reversed cell is a block of it.
    int BlockPixels(int row, int column) const
    {
        return CountColour(m_image, m_g.Cell(row, column).Deflate(1, 1), E2E_NORMAL_RGB, 12);
    }

    // The height of the drawn text, from the top of the first row of the
    // form's text to its foot, in pixels.
    int InkHeight(const wxImage& image, int top, int bottom) const
    {
        int first = -1, last = -1;
        for (int y = top; y < bottom && y < image.GetHeight(); ++y)
            if (CountColour(image, wxRect(0, y, image.GetWidth() / 2, 1), E2E_NORMAL_RGB, 60) > 0) {
                first = first < 0 ? y : first;
                last = y;
            }
        return first < 0 ? 0 : last - first + 1;
    }

    // The terminal's height in the window: rows of the screen's background
    // at the left edge, from the top down to the status bar.
    static int TerminalHeight(const wxImage& image)
    {
        const unsigned char background[3] = {24, 43, 20};
        int y = 0;
        while (y < image.GetHeight() && IsColour(image, 1, y, background, 2))
            ++y;
        return y;
    }

    std::string m_strHome;
    CLoopbackHost m_host;
    CVelmarProcess* m_pVelmar = nullptr;
    std::unique_ptr<CXWindow> m_window;
    wxImage m_image;
    CCellGeometry m_g;
};

// ---------------------------------------------------------------------------
// Clicks

TEST_F(DeskEndToEnd, ClickPlacesTheCursorSoThatTypedTextLandsInTheFieldClicked)
{
    StartWithForm();
    // The values of the order form go under their own labels.
    ASSERT_TRUE(m_window->Click(Centre(PRICE_ROW, FIELD_COLUMN), 1));
    ASSERT_TRUE(CursorAt(PRICE_ROW, FIELD_COLUMN)) << "the click did not move the cursor";
    ASSERT_TRUE(m_window->Type("99.50"));
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Click(Centre(QUANTITY_ROW, FIELD_COLUMN), 1));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN));
    ASSERT_TRUE(m_window->Type("12"));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 2));
    EXPECT_EQ("  Quantity: 12      .", RowText(QUANTITY_ROW));
    EXPECT_EQ("  Price:    99.50   .", RowText(PRICE_ROW));

    // A click past the last column or row takes the cell at that edge.
    SleepMs(CLICK_GAP_MS);
    const wxRect last = m_g.Cell(ROWS - 1, COLUMNS - 1);
    ASSERT_TRUE(m_window->Click(wxPoint(last.GetRight() + 3 * m_g.nCharWidth, last.y + 2), 1));
    EXPECT_TRUE(CursorAt(ROWS - 1, COLUMNS - 1));
}

TEST_F(DeskEndToEnd, DragSelectsCellsInReadingOrderDrawnReversedAndPutsThemOnPrimary)
{
    StartWithForm();
    struct DragCase {
        int fromRow, fromColumn, toRow, toColumn;
        const char* text;
    };
    const DragCase kDrags[] = {
        {TEXT_ROW, TEXT_COLUMN, TEXT_ROW, TEXT_COLUMN + 9, "alpha beta"},
        // Across rows: the rest of the first, the start of the next, trailing blanks dropped.
        {TEXT_ROW, TEXT_COLUMN + 11, SECOND_ROW, 4, "gamma\ndelta"},
        // Backwards: the same cells.
        {SECOND_ROW, 4, TEXT_ROW, TEXT_COLUMN + 11, "gamma\ndelta"},
    };
    for (const DragCase& d : kDrags) {
        SleepMs(CLICK_GAP_MS);
        ASSERT_TRUE(m_window->Drag(Centre(d.fromRow, d.fromColumn), Centre(d.toRow, d.toColumn)));
        EXPECT_EQ(d.text, WaitForClip("primary", d.text));
    }
    // The last selection as drawn: a block behind every selected cell, the
    // blank ones included, and none beside it.
    ASSERT_TRUE(m_window->Capture(&m_image));
    const int block = m_g.nCharWidth * (m_g.nRowHeight / 2);
    for (int column = TEXT_COLUMN + 11; column < COLUMNS; ++column)
        EXPECT_GT(BlockPixels(TEXT_ROW, column), block / 3) << "column " << column;
    EXPECT_GT(BlockPixels(SECOND_ROW, 4), block / 3);
    EXPECT_EQ(0, BlockPixels(TEXT_ROW, TEXT_COLUMN + 10)) << "a cell before the selection";
    EXPECT_EQ(0, BlockPixels(SECOND_ROW, 5)) << "a cell after the selection";

    // A click clears the selection.
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Click(Centre(QUANTITY_ROW, FIELD_COLUMN + 1), 1));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 1));
    EXPECT_EQ(0, BlockPixels(TEXT_ROW, TEXT_COLUMN + 20));
    EXPECT_EQ(0, BlockPixels(TEXT_ROW, COLUMNS - 1));
}

TEST_F(DeskEndToEnd, DoubleClickSelectsAWordAndTripleClickARow)
{
    StartWithForm();
    struct ClickCase {
        int column, clicks;
        const char* text;
    };
    const ClickCase kClicks[] = {
        {TEXT_COLUMN + 7, 2, "beta"},
        {TEXT_COLUMN, 2, "alpha"},
        {TEXT_COLUMN + 7, 3, "  alpha beta gamma"},
    };
    for (const ClickCase& c : kClicks) {
        SleepMs(CLICK_GAP_MS);
        ASSERT_TRUE(m_window->Click(Centre(TEXT_ROW, c.column), 1, c.clicks));
        EXPECT_EQ(c.text, WaitForClip("primary", c.text)) << c.clicks << " clicks at column " << c.column;
    }
}

TEST_F(DeskEndToEnd, MiddleClickPastesPrimaryAtTheCursorNotAtThePointer)
{
    StartWithForm();
    ASSERT_TRUE(SetClip("primary", "12"));
    ASSERT_TRUE(m_window->Click(Centre(20, 40), 2));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 2)) << "the paste did not reach the cursor";
    EXPECT_EQ("  Quantity: 12      .", RowText(QUANTITY_ROW));
}

// ---------------------------------------------------------------------------
// The context menu, copy and paste

TEST_F(DeskEndToEnd, CopyFromTheMenuPutsTheSelectionOrTheWholeScreenOnTheClipboard)
{
    StartWithForm();
    // Nothing selected: the whole screen, one line per row.
    std::string screen;
    const std::vector<std::string> lines = {"", "  alpha beta gamma", "delta", "",
                                            "  Quantity:" + std::string(9, ' ') + ".", "",
                                            "  Price:" + std::string(12, ' ') + "."};
    for (int row = 0; row < ROWS; ++row)
        screen += (row < static_cast<int>(lines.size()) ? lines[row] : "") + (row + 1 < ROWS ? "\n" : "");
    // High on the screen, so that the menu opens below the pointer.
    ASSERT_TRUE(m_window->Click(Centre(8, 40), 3));
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Keys({"Down", "Return"}));  // Copy
    EXPECT_EQ(screen, WaitForClip("clipboard", screen));

    // A selection, copied from the menu that the Menu key opens.
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Click(Centre(TEXT_ROW, TEXT_COLUMN + 12), 1, 2));
    ASSERT_EQ("gamma", WaitForClip("primary", "gamma"));
    ASSERT_TRUE(MenuKeys({"Down"}));
    EXPECT_EQ("gamma", WaitForClip("clipboard", "gamma"));
}

TEST_F(DeskEndToEnd, PasteWritesAsTypedAndLeavesOutWhatTheKeyboardCannotType)
{
    StartWithForm();
    // A pound sign as the # key gives it; tab, a form feed and bytes that are
    // not UTF-8 left out; the line break as the Return key: its mark, and the
    // rest of the row cleared.
    ASSERT_TRUE(SetClip("clipboard", std::string("1\xC2\xA3" "2\t3\f\xFF\xC3(4\r\nZ")));
    ASSERT_TRUE(MenuKeys({"Down", "Down"}));  // Paste
    ASSERT_TRUE(CursorAt(QUANTITY_ROW + 1, 1)) << "the paste did not end on the next row";
    EXPECT_EQ("  Quantity: 1\xC2\xA3" "23(4\xC2\xB6 .", RowText(QUANTITY_ROW));
    EXPECT_EQ("Z", RowText(QUANTITY_ROW + 1));
}

TEST_F(DeskEndToEnd, PasteOfMegabytesWritesOneScreenAndTheProgramGoesOn)
{
    StartWithForm();
    // Two megabytes of text with binary bytes among it: exactly one screen's
    // worth of keys is written, so the cursor comes round to where it began.
    std::string huge;
    for (int i = 0; huge.size() < 2u * 1024 * 1024; ++i)
        huge += i % 7 == 0 ? std::string("\x01\x80\xFE", 3) : std::string("x");
    ASSERT_TRUE(SetClip("clipboard", huge));
    ASSERT_TRUE(MenuKeys({"Down", "Down"}));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN)) << "not one screen's worth of keys";
    EXPECT_EQ(std::string(COLUMNS, 'x'), RowText(0));
    EXPECT_EQ(std::string(COLUMNS, 'x'), RowText(ROWS - 1));

    // The terminal still answers its host.
    EXPECT_TRUE(AnswersItsHost());
    EXPECT_TRUE(m_pVelmar->IsRunning());
}

// ---------------------------------------------------------------------------
// Size

TEST_F(DeskEndToEnd, CtrlWheelZoomsAndTheGridFitsTheFrameThatNeverShrinks)
{
    StartWithForm();
    const int normalInk = InkHeight(m_image, m_g.Cell(TEXT_ROW, 0).y, m_g.Cell(TEXT_ROW + 1, 0).y);
    const int normalWidth = m_g.nCharWidth;
    const int normalPitch = m_g.nRowHeight;
    const int normalHeight = TerminalHeight(m_image);
    const int startWidth = m_image.GetWidth();

    ASSERT_TRUE(m_window->Tool({"xdotool", "mousemove", "--window", std::to_string(m_window->Id()), "300", "300",
                                "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"}));
    // The whole grid in the terminal, every row at least its text's height,
    // and the terminal no smaller than before.
    bool fits = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !fits && E2ENowMs() < end; SleepMs(POLL_GAP_MS)) {
        if (!CursorAt(QUANTITY_ROW, FIELD_COLUMN) || m_g.nCharWidth <= normalWidth)
            continue;
        fits = m_image.GetWidth() >= std::max(startWidth, 2 * E2E_TEXT_ORIGIN + COLUMNS * m_g.nCharWidth) &&
               TerminalHeight(m_image) >= std::max(normalHeight, 2 * E2E_TEXT_ORIGIN + ROWS * m_g.nRowHeight) &&
               InkHeight(m_image, m_g.Cell(TEXT_ROW, 0).y, m_g.Cell(TEXT_ROW + 1, 0).y) <= m_g.nRowHeight;
    }
    EXPECT_TRUE(fits) << "window " << m_image.GetWidth() << " x " << m_image.GetHeight() << ", terminal height "
                      << TerminalHeight(m_image) << ", cell " << m_g.nCharWidth << " x " << m_g.nRowHeight;
    const int zoomedInk = InkHeight(m_image, m_g.Cell(TEXT_ROW, 0).y, m_g.Cell(TEXT_ROW + 1, 0).y);
    EXPECT_GT(zoomedInk, normalInk);

    // Normal size from the menu: the 14-point glyphs again, in the start-up frame.
    ASSERT_TRUE(MenuKeys({"Up", "Up", "Up", "Up"}));
    fits = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !fits && E2ENowMs() < end; SleepMs(POLL_GAP_MS))
        fits = CursorAt(QUANTITY_ROW, FIELD_COLUMN) && m_g.nCharWidth == normalWidth &&
               m_g.nRowHeight == normalPitch && TerminalHeight(m_image) == normalHeight;
    EXPECT_TRUE(fits);
    EXPECT_EQ(normalInk, InkHeight(m_image, m_g.Cell(TEXT_ROW, 0).y, m_g.Cell(TEXT_ROW + 1, 0).y));
}

TEST_F(DeskEndToEnd, FitToWindowTakesTheLargestFontWhoseGridFitsTheWindow)
{
    StartWithForm();
    const int normalWidth = m_g.nCharWidth;
    ASSERT_TRUE(m_window->Tool({"xdotool", "windowsize", std::to_string(m_window->Id()), "1270", "790"}));
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(MenuKeys({"Up", "Up", "Up"}));  // Fit to window
    bool bigger = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !bigger && E2ENowMs() < end; SleepMs(POLL_GAP_MS))
        bigger = CursorAt(QUANTITY_ROW, FIELD_COLUMN) && m_g.nCharWidth > normalWidth;
    ASSERT_TRUE(bigger);
    const int height = TerminalHeight(m_image);
    EXPECT_EQ(1270, m_image.GetWidth()) << "the window keeps its size";
    EXPECT_LE(2 * E2E_TEXT_ORIGIN + COLUMNS * m_g.nCharWidth, m_image.GetWidth());
    EXPECT_LE(2 * E2E_TEXT_ORIGIN + ROWS * InkHeight(m_image, 0, m_g.Cell(0, 0).y + 1), height);
    // One step larger would not fit: either the columns or the rows overflow.
    const bool wide = 2 * E2E_TEXT_ORIGIN + COLUMNS * (m_g.nCharWidth + 1) > m_image.GetWidth();
    const bool tall = 2 * E2E_TEXT_ORIGIN + ROWS * (m_g.nRowHeight + 1) > height;
    EXPECT_TRUE(wide || tall) << "cell " << m_g.nCharWidth << " x " << m_g.nRowHeight;
}

// ---------------------------------------------------------------------------
// The picture

TEST_F(DeskEndToEnd, PictureOfTheScreenEqualsACaptureOfTheWindow)
{
    const std::string pictures = m_strHome + "/Shots";
    ASSERT_EQ(0, mkdir((m_strHome + "/config").c_str(), 0700));
    std::ofstream(m_strHome + "/config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Shots\"\n";
    StartWithForm();
    // A selection too, drawn in the picture as on the screen.
    ASSERT_TRUE(m_window->Drag(Centre(TEXT_ROW, TEXT_COLUMN), Centre(SECOND_ROW, 3)));
    ASSERT_EQ("alpha beta gamma\ndelt", WaitForClip("primary", "alpha beta gamma\ndelt"));
    ASSERT_TRUE(MenuKeys({"Up", "Up"}));  // Save screen as picture

    std::string listing;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; E2ENowMs() < end; SleepMs(POLL_GAP_MS)) {
        listing.clear();
        m_window->Tool({"ls", pictures}, &listing);
        if (listing.find(".png") != std::string::npos)
            break;
    }
    const std::string name = listing.substr(0, listing.find('\n'));
    ASSERT_EQ(0u, name.rfind("velmar-", 0)) << "no picture in " << pictures << ": " << listing;
    EXPECT_EQ(std::string("velmar-YYYYMMDD-HHMMSS.png").size(), name.size()) << name;
    SleepMs(CLICK_GAP_MS);  // the file is complete and the menu gone

    wxImage picture;
    ASSERT_TRUE(picture.LoadFile(pictures + "/" + name, wxBITMAP_TYPE_PNG));
    ASSERT_TRUE(m_window->Capture(&m_image));
    ASSERT_EQ(m_image.GetWidth(), picture.GetWidth());
    ASSERT_EQ(TerminalHeight(m_image), picture.GetHeight()) << "the picture is the screen, not the status bar";
    // The X server blends the end of a dotted line (the SOM's bar) with its
    // own rounding: such a pixel may differ by one level. Nothing else may.
    constexpr int BLEND_ROUNDING = 1;
    constexpr int MAX_BLENDED = 8;
    int exact = 0, near = 0;
    wxPoint first;
    for (int y = 0; y < picture.GetHeight(); ++y)
        for (int x = 0; x < picture.GetWidth(); ++x) {
            const unsigned char rgb[3] = {picture.GetRed(x, y), picture.GetGreen(x, y), picture.GetBlue(x, y)};
            if (IsColour(m_image, x, y, rgb, 0))
                continue;
            if (IsColour(m_image, x, y, rgb, BLEND_ROUNDING)) {
                ++near;
                continue;
            }
            if (exact++ == 0)
                first = wxPoint(x, y);
        }
    EXPECT_EQ(0, exact) << "first at " << first.x << "," << first.y;
    EXPECT_LE(near, MAX_BLENDED);
}

TEST_F(DeskEndToEnd, PictureIntoAFolderThatCannotBeWrittenLeavesTheTerminalGoingOn)
{
    // A file where the folder should be: no one, not even root, writes there.
    ASSERT_EQ(0, mkdir((m_strHome + "/config").c_str(), 0700));
    std::ofstream(m_strHome + "/blocker") << "a file\n";
    std::ofstream(m_strHome + "/config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/blocker/Shots\"\n";
    StartWithForm();
    const wxImage before = m_image;
    ASSERT_TRUE(MenuKeys({"Up", "Up"}));

    // The status bar changes (it says so), the screen does not.
    bool told = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !told && E2ENowMs() < end; SleepMs(POLL_GAP_MS)) {
        ASSERT_TRUE(m_window->Capture(&m_image));
        const int top = TerminalHeight(m_image);
        const wxRect bar(0, top, m_image.GetWidth() / 2, m_image.GetHeight() - top);
        told = ImageDistance(before, bar, m_image, bar) > 0;
    }
    EXPECT_TRUE(told) << "nothing shown in the status bar";
    // The menu may still be going from the screen when the note shows.
    const wxRect screen(0, 0, m_image.GetWidth(), TerminalHeight(m_image));
    long long distance = ImageDistance(before, screen, m_image, screen);
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; distance != 0 && E2ENowMs() < end; SleepMs(POLL_GAP_MS)) {
        ASSERT_TRUE(m_window->Capture(&m_image));
        distance = ImageDistance(before, screen, m_image, screen);
    }
    EXPECT_EQ(0, distance);
    struct stat info;
    EXPECT_NE(0, stat((m_strHome + "/blocker/Shots").c_str(), &info));

    EXPECT_TRUE(AnswersItsHost());
    EXPECT_TRUE(m_pVelmar->IsRunning());
}

// ---------------------------------------------------------------------------
// A first day at the desk

TEST_F(DeskEndToEnd, ClickIntoTheWindowThatHasTheKeyboardPlacesTheCursor)
{
    // The keyboard comes by the window manager's way, not by a click: the
    // first click is then already one into a window that has the keyboard.
    StartWithForm({}, true);
    ASSERT_TRUE(m_window->Type("12"));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 2)) << "the keys did not reach the window";
    ASSERT_TRUE(m_window->Click(Centre(PRICE_ROW, FIELD_COLUMN), 1));
    ASSERT_TRUE(CursorAt(PRICE_ROW, FIELD_COLUMN)) << "the first click did not place the cursor";
    ASSERT_TRUE(m_window->Type("99"));
    EXPECT_EQ("  Quantity: 12      .", RowText(QUANTITY_ROW));
    EXPECT_EQ("  Price:    99      .", RowText(PRICE_ROW));
}

// Only the click within a second of the keyboard's coming is taken as the
// one that brought it: a window given the keyboard by the window manager's
// way (Alt+Tab) and left alone for longer places the cursor at the first
// click. The wait is the time the behaviour is about, not a wait for an event.
TEST_F(DeskEndToEnd, AClickLongAfterTheKeyboardCamePlacesTheCursor)
{
    constexpr int LONG_AFTER_MS = 1500;
    StartWithForm({}, true);
    SleepMs(LONG_AFTER_MS);
    ASSERT_TRUE(m_window->Click(Centre(PRICE_ROW, FIELD_COLUMN), 1));
    EXPECT_TRUE(CursorAt(PRICE_ROW, FIELD_COLUMN)) << "the click was taken as the one that brought the keyboard";
}

TEST_F(DeskEndToEnd, SelectingNeverMovesTheCursor)
{
    StartWithForm();
    struct SelectCase {
        const char* how;
        std::function<bool()> select;
        const char* text;
    };
    const SelectCase kSelections[] = {
        {"double click", [&] { return m_window->Click(Centre(TEXT_ROW, TEXT_COLUMN + 7), 1, 2); }, "beta"},
        {"triple click", [&] { return m_window->Click(Centre(TEXT_ROW, TEXT_COLUMN + 7), 1, 3); },
         "  alpha beta gamma"},
        {"drag", [&] { return m_window->Drag(Centre(SECOND_ROW, 0), Centre(SECOND_ROW, 2)); }, "del"},
    };
    for (const SelectCase& c : kSelections) {
        SleepMs(CLICK_GAP_MS);
        ASSERT_TRUE(c.select());
        EXPECT_EQ(c.text, WaitForClip("primary", c.text)) << c.how;
        EXPECT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN)) << "the " << c.how << " moved the cursor";
    }
    // The next keys, and the paste of the selection, go where the cursor was.
    ASSERT_TRUE(m_window->Type("7"));
    ASSERT_TRUE(m_window->Click(Centre(20, 40), 2));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 4));
    EXPECT_EQ("  Quantity: 7del    .", RowText(QUANTITY_ROW));
}

TEST_F(DeskEndToEnd, SelectionGoesWhenTheCellsUnderItChange)
{
    StartWithForm();
    const int block = m_g.nCharWidth * (m_g.nRowHeight / 2);
    // Captures until the cell is drawn selected (or not), or the time is up.
    auto selectedShows = [&](int row, int column, bool selected) {
        for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; E2ENowMs() < end; SleepMs(POLL_GAP_MS))
            if (m_window->Capture(&m_image) && (BlockPixels(row, column) > block / 3) == selected)
                return true;
        return false;
    };
    auto hostWrites = [&](const std::string& text) {
        return m_host.Send(HostMessage(KEYBOARD_STATION, POLL_B, text + CursorTo(QUANTITY_ROW, FIELD_COLUMN))) &&
               Hex(m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS)) == "16 16 60 06";
    };

    // The host writes elsewhere: the selection stays.
    ASSERT_TRUE(m_window->Click(Centre(SECOND_ROW, 1), 1, 2));
    ASSERT_EQ("delta", WaitForClip("primary", "delta"));
    ASSERT_TRUE(selectedShows(SECOND_ROW, 1, true));
    ASSERT_TRUE(hostWrites(CursorTo(10, 0) + "x"));
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, QUANTITY_ROW, FIELD_COLUMN, PAINT_TIMEOUT_MS, &m_image, &m_g));
    EXPECT_GT(CountColour(m_image, m_g.Cell(10, 0), E2E_NORMAL_RGB, 12), 0) << "the host's write is not shown";
    EXPECT_GT(BlockPixels(SECOND_ROW, 1), block / 3) << "a write elsewhere took the selection";

    // The host writes over it: it goes.
    ASSERT_TRUE(hostWrites(CursorTo(SECOND_ROW, 0) + "     "));
    EXPECT_TRUE(selectedShows(SECOND_ROW, 1, false)) << "the selection stayed over the host's write";

    // Typing over it: it goes.
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Drag(Centre(QUANTITY_ROW, FIELD_COLUMN), Centre(QUANTITY_ROW, FIELD_COLUMN + 4)));
    ASSERT_TRUE(selectedShows(QUANTITY_ROW, FIELD_COLUMN + 3, true));
    ASSERT_TRUE(m_window->Type("5"));
    EXPECT_TRUE(selectedShows(QUANTITY_ROW, FIELD_COLUMN + 3, false)) << "the selection stayed over typed text";

    // A paste over it: it goes.
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(m_window->Drag(Centre(QUANTITY_ROW, FIELD_COLUMN + 1), Centre(QUANTITY_ROW, FIELD_COLUMN + 5)));
    ASSERT_TRUE(selectedShows(QUANTITY_ROW, FIELD_COLUMN + 4, true));
    ASSERT_TRUE(SetClip("clipboard", "6"));
    ASSERT_TRUE(MenuKeys({"Down", "Down"}));  // Paste
    EXPECT_TRUE(selectedShows(QUANTITY_ROW, FIELD_COLUMN + 4, false)) << "the selection stayed over pasted text";
    EXPECT_EQ("  Quantity: 56      .", RowText(QUANTITY_ROW));
}

TEST_F(DeskEndToEnd, ZoomInNeverShrinksTheWindowAndNormalSizeIsTheStartUpLook)
{
    StartWithForm();
    const wxSize start = m_window->Size();
    const CCellGeometry normal = m_g;
    ASSERT_EQ(wxSize(1200, 750), start);

    ASSERT_TRUE(m_window->Tool({"xdotool", "mousemove", "--window", std::to_string(m_window->Id()), "300", "300",
                                "keydown", "ctrl", "click", "4", "keyup", "ctrl"}));
    bool larger = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !larger && E2ENowMs() < end; SleepMs(POLL_GAP_MS))
        larger = CursorAt(QUANTITY_ROW, FIELD_COLUMN) && m_g.nCharWidth > normal.nCharWidth;
    ASSERT_TRUE(larger) << "no zoom";
    const wxSize zoomed = m_window->Size();
    EXPECT_GE(zoomed.GetWidth(), start.GetWidth());
    EXPECT_GE(zoomed.GetHeight(), start.GetHeight());

    // Zoom out twice, then Normal size: the start-up frame, font and row pitch.
    ASSERT_TRUE(m_window->Tool({"xdotool", "mousemove", "--window", std::to_string(m_window->Id()), "300", "300",
                                "keydown", "ctrl", "click", "5", "click", "5", "keyup", "ctrl"}));
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(MenuKeys({"Up", "Up", "Up", "Up"}));
    bool back = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !back && E2ENowMs() < end; SleepMs(POLL_GAP_MS))
        back = CursorAt(QUANTITY_ROW, FIELD_COLUMN) && m_g.nCharWidth == normal.nCharWidth &&
               m_g.nRowHeight == normal.nRowHeight && m_window->Size() == start;
    EXPECT_TRUE(back) << "window " << m_window->Size().GetWidth() << " x " << m_window->Size().GetHeight()
                      << ", cell " << m_g.nCharWidth << " x " << m_g.nRowHeight;
}

TEST_F(DeskEndToEnd, WindowSmallerThanTheGridShowsItSmallerAndZoomStaysOnTheScreen)
{
    StartWithForm();
    const int normalWidth = m_g.nCharWidth;
    ASSERT_TRUE(m_window->Tool({"xdotool", "windowsize", std::to_string(m_window->Id()), "600", "400"}));
    bool smaller = false;
    for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; !smaller && E2ENowMs() < end; SleepMs(POLL_GAP_MS))
        smaller = CursorAt(QUANTITY_ROW, FIELD_COLUMN) && m_image.GetWidth() == 600 && m_g.nCharWidth < normalWidth;
    ASSERT_TRUE(smaller) << "cell " << m_g.nCharWidth << " x " << m_g.nRowHeight;
    // Every column in the window, and no row's text reaching into the next:
    // below "beta" the second row is blank.
    EXPECT_LE(2 * E2E_TEXT_ORIGIN + COLUMNS * m_g.nCharWidth, m_image.GetWidth());
    EXPECT_LE(2 * E2E_TEXT_ORIGIN + ROWS * m_g.nRowHeight, TerminalHeight(m_image));
    EXPECT_GT(CountColour(m_image, m_g.Cells(TEXT_ROW, TEXT_COLUMN + 6, 4), E2E_NORMAL_RGB, 60), 0);
    EXPECT_EQ(0, CountColour(m_image, m_g.Cells(SECOND_ROW, TEXT_COLUMN + 6, 4), E2E_NORMAL_RGB, 60))
        << "rows drawn over each other";

    // Zoom in as far as it goes: the frame stays within the screen.
    ASSERT_TRUE(m_window->Tool({"xdotool", "mousemove", "--window", std::to_string(m_window->Id()), "300", "200",
                                "keydown", "ctrl", "click", "--repeat", "12", "--delay", "150", "4", "keyup",
                                "ctrl"}));
    SleepMs(CLICK_GAP_MS);
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN));
    const wxSize size = m_window->Size();
    EXPECT_LE(size.GetWidth(), 1280);
    EXPECT_LE(size.GetHeight(), 800);
    EXPECT_GT(m_g.nCharWidth, normalWidth);
    EXPECT_LE(2 * E2E_TEXT_ORIGIN + COLUMNS * m_g.nCharWidth, m_image.GetWidth());
}

TEST_F(DeskEndToEnd, WaitingBlockShowsInAFieldOfItsOwnUntilThePollTakesItOrTheLinkDrops)
{
    StartWithForm();
    ASSERT_TRUE(m_window->Type("12"));
    ASSERT_TRUE(CursorAt(QUANTITY_ROW, FIELD_COLUMN + 2));
    const wxImage before = m_image;
    const int top = TerminalHeight(before);
    const int width = before.GetWidth();
    // The third field takes the last fifth of the bar, less the frame's
    // borders; the two before it keep their texts.
    const wxRect field(width * 3 / 4, top + 2, width / 4 - 40, before.GetHeight() - top - 4);
    const wxRect others(0, top + 2, width * 3 / 4, before.GetHeight() - top - 4);
    auto fieldShows = [&](bool text) {
        for (long long end = E2ENowMs() + PAINT_TIMEOUT_MS; E2ENowMs() < end; SleepMs(POLL_GAP_MS))
            if (m_window->Capture(&m_image) && (ImageDistance(before, field, m_image, field) > 0) == text)
                return true;
        return false;
    };

    ASSERT_TRUE(m_window->Keys({"Escape"}));
    EXPECT_TRUE(fieldShows(true)) << "no word of the waiting block";
    EXPECT_EQ(0, ImageDistance(before, others, m_image, others)) << "the link's or the station's field changed";
    const std::string block = CollectBlock();
    ASSERT_GT(block.size(), SHORT_REPLY_LENGTH) << Hex(block);
    EXPECT_TRUE(fieldShows(false)) << "the block went but its word stayed";

    // A block that waits when the link drops: the word goes with the link.
    ASSERT_TRUE(m_window->Keys({"Escape"}));
    ASSERT_TRUE(fieldShows(true));
    m_host.CloseConnection();
    EXPECT_TRUE(fieldShows(false)) << "the link dropped but the word stayed";
}

TEST_F(DeskEndToEnd, LineLogReadsTheBlocksAsTheHostDoes)
{
    const std::string log = m_strHome + "/line.log";
    StartWithForm({"VELMAR_LOG=" + log});
    ASSERT_TRUE(m_window->Keys({"ctrl+c"}));
    ASSERT_GT(CollectBlock().size(), SHORT_REPLY_LENGTH);
    ASSERT_TRUE(m_window->Type("#"));
    ASSERT_TRUE(m_window->Keys({"Return", "Escape"}));
    ASSERT_GT(CollectBlock().size(), SHORT_REPLY_LENGTH);
    ASSERT_TRUE(m_window->RequestClose());
    int status = -1;
    ASSERT_TRUE(m_pVelmar->WaitExit(PAINT_TIMEOUT_MS, &status));

    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("block check ok: function 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("block check ok: \"<DC2>\xC2\xA3\xC2\xB6\""), std::string::npos) << text;
    EXPECT_EQ(text.find("WRONG"), std::string::npos) << text;
    // The form's cursor addresses, as row and column.
    EXPECT_NE(text.find("<row 1><column 2><DC1>alpha"), std::string::npos) << text;
    EXPECT_NE(text.find("<row 4><column 2><DC1>Quantity:"), std::string::npos) << text;
    // The logger's own trailer stays.
    EXPECT_NE(text.find("link  window closed"), std::string::npos) << text;
}

}  // namespace
