// End-to-end tests of the line protocol: a host on 127.0.0.1 polls the real
// program and sends it forms, and reads the replies on the line and the
// pixels of the window on a private X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support_e2e.h"

using namespace e2e;
using namespace line;

namespace {

// After a lost connection the program tries again 5 s later.
constexpr int RECONNECT_BY_MS = 15000;


// Station status bytes as the replies carry them.
constexpr unsigned char STATUS_IDLE = 0x60;       // after set-up, and after a message has ended
constexpr unsigned char STATUS_RECEIVING = 0x41;  // a message selected the station and has not ended

std::string Ack(unsigned char status)
{
    return Bytes({SYN, SYN, status, ACK});
}

std::string Nak(unsigned char status)
{
    return Bytes({SYN, SYN, status, NAK});
}

std::string WithBit7(const std::string& bytes)
{
    std::string out = bytes;
    for (char& c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
    return out;
}

class ProtocolEndToEnd : public CEndToEndTest {
protected:
    ProtocolEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    // Starts the program connected to m_host; false when it did not come up.
    bool StartConnected()
    {
        if (!m_host.Listen())
            return false;
        m_pVelmar = &StartVelmar({"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes", "-qlsa",
                                  "44"});
        m_nWindow = m_pVelmar->FindWindow(WINDOW_TIMEOUT_MS);
        return m_nWindow != 0 && m_host.Accept(ACCEPT_AFTER_WINDOW_MS);
    }

    // Sends bytes and returns the reply: want.size() bytes, or whatever
    // arrives within SILENCE_MS when no reply is wanted.
    std::string Exchange(const std::string& bytes, const std::string& want)
    {
        if (!m_host.Send(bytes))
            return "(send failed)";
        return want.empty() ? m_host.ReadFor(SILENCE_MS) : m_host.ReadExactly(want.size(), REPLY_TIMEOUT_MS);
    }

    CLoopbackHost m_host;
    CVelmarProcess* m_pVelmar = nullptr;
    unsigned long m_nWindow = 0;
};

// One connection, one step after the other: each reply depends on what the
// steps before it left in the terminal.
struct ReplyStep {
    const char* what;
    std::string send;
    std::string want;  // empty: nothing may come back
};

TEST_F(ProtocolEndToEnd, HostGetsTheRepliesTheProtocolDefines)
{
    ASSERT_TRUE(StartConnected()) << m_pVelmar->StdErr();
    std::string badCheck = HostMessage(KEYBOARD_STATION, POLL_B, "AB");
    badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);

    const ReplyStep kSteps[] = {
        {"QLSA poll", HostPoll(QLSA, POLL_B), Ack(STATUS_IDLE)},
        {"message to the keyboard station", HostMessage(KEYBOARD_STATION, POLL_B, "AB"), Ack(STATUS_IDLE)},
        {"message with a bad block check", badCheck, Nak(STATUS_IDLE)},
        {"QLSA reset poll", HostPoll(QLSA, RESET_B), ""},
        {"poll for an address that is not the terminal's", HostPoll(0x10, POLL_B), ""},
        {"QLSA poll with bit 7 set on every byte", WithBit7(HostPoll(QLSA, POLL_B)), Ack(STATUS_IDLE)},
        // The block check is compared on 7 bits too.
        {"message with bit 7 set on every byte", WithBit7(HostMessage(KEYBOARD_STATION, POLL_B, "CD")),
         Ack(STATUS_IDLE)},
        {"QLSA poll after all that", HostPoll(QLSA, POLL_B), Ack(STATUS_IDLE)},
    };
    for (const ReplyStep& step : kSteps)
        EXPECT_EQ(Hex(Exchange(step.send, step.want)), Hex(step.want)) << step.what;
    EXPECT_EQ(Hex(m_host.ReadFor(SILENCE_MS)), Hex("")) << "more than one reply to a read";
}

TEST_F(ProtocolEndToEnd, PollAfterAConnectionDroppedInsideAMessageIsAnswered)
{
    ASSERT_TRUE(StartConnected()) << m_pVelmar->StdErr();
    // The text so far checks out (STX ^ 'A' ^ 'C' = 0), so the terminal takes
    // it and is left inside the message when the line drops.
    const std::string cut = Bytes({SYN, SYN, SOH, KEYBOARD_STATION, POLL_B, STX, 'A', 'C'});
    EXPECT_EQ(Hex(Exchange(cut, "")), Hex(""));
    m_host.CloseConnection();

    ASSERT_TRUE(m_host.Accept(RECONNECT_BY_MS)) << "no new connection after the drop";
    EXPECT_EQ(Hex(Exchange(HostPoll(QLSA, POLL_B), Ack(STATUS_RECEIVING))), Hex(Ack(STATUS_RECEIVING)));
}

// ---------------------------------------------------------------------------
// The form on the screen

constexpr int TEXT_TOLERANCE = 12;
constexpr int BRIGHT_TOLERANCE = 12;
// Line ends and the dotted SOM bar come out blended with the background;
// this still keeps the normal text colour out.
constexpr int MARK_TOLERANCE = 40;
constexpr int MAX_CAPTURES = 16;
constexpr int PAINT_TIMEOUT_MS = 15000;
constexpr int CAPTURE_GAP_MS = 125;
// Glyph edges may stray a pixel or two out of their cells.
constexpr int GLYPH_MARGIN = 2;

struct FormText {
    int row, column;
    unsigned char field;  // the field control the text is written with
    const char* text;
    bool flashing;
};

const FormText kForm[] = {
    {2, 4, DC1, "PROTECTED", false},
    {4, 4, DC2, "FLASHING", true},
    {6, 4, DC4, "FIELD", false},
    {6, 9, DC3, "BLINKS", true},
};
constexpr int SOM_ROW = 9, SOM_COLUMN = 10;
constexpr int CURSOR_ROW = 12, CURSOR_COLUMN = 20;
constexpr int ROWS = 25, COLUMNS = 80;

std::string FormMessageText()
{
    std::string text = Bytes({ESC, '5'});  // clear the screen
    for (const FormText& t : kForm)
        text += CursorTo(t.row, t.column) + Bytes({t.field}) + t.text;
    text += CursorTo(SOM_ROW, SOM_COLUMN) + Bytes({ESC, '6'});
    text += CursorTo(CURSOR_ROW, CURSOR_COLUMN);
    return text;
}

wxRect TextRect(const CCellGeometry& g, const FormText& t)
{
    return g.Cells(t.row, t.column, static_cast<int>(std::string(t.text).size()));
}

// Pixels of the colour in the screen's cell area outside the given rectangles.
int CountOutside(const wxImage& image, const CCellGeometry& g, const std::vector<wxRect>& holes,
                 const unsigned char rgb[3], int tolerance)
{
    const wxRect screen(0, 0, image.GetWidth(), std::min(image.GetHeight(), g.nTop + ROWS * g.nRowHeight));
    int count = 0;
    for (int y = screen.GetTop(); y <= screen.GetBottom(); ++y)
        for (int x = screen.GetLeft(); x <= screen.GetRight(); ++x) {
            const bool inHole =
                std::any_of(holes.begin(), holes.end(), [&](const wxRect& r) { return r.Contains(x, y); });
            if (!inHole && IsColour(image, x, y, rgb, tolerance))
                ++count;
        }
    return count;
}

TEST_F(ProtocolEndToEnd, FormShowsTextCursorSomAndFlashingFields)
{
    ASSERT_TRUE(StartConnected()) << m_pVelmar->StdErr();
    ASSERT_EQ(Hex(Exchange(HostMessage(KEYBOARD_STATION, POLL_B, FormMessageText()), Ack(STATUS_IDLE))),
              Hex(Ack(STATUS_IDLE)));
    const CXWindow window = Window(m_nWindow);

    bool seenOn = false, seenOff = false;
    for (int i = 0; i < MAX_CAPTURES && !(seenOn && seenOff); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(CAPTURE_GAP_MS));
        wxImage image;
        CCellGeometry g;
        ASSERT_TRUE(CaptureWithCursorAt(window, CURSOR_ROW, CURSOR_COLUMN, PAINT_TIMEOUT_MS, &image, &g))
            << "no cursor at row " << CURSOR_ROW << ", column " << CURSOR_COLUMN;
        ASSERT_GT(g.nCharWidth, 3);
        ASSERT_GT(g.nRowHeight, 6);
        EXPECT_LE(g.nLeft + COLUMNS * g.nCharWidth, image.GetWidth());

        std::vector<wxRect> textRects;
        int flashShown = 0, flashHidden = 0;
        for (const FormText& t : kForm) {
            textRects.push_back(TextRect(g, t).Inflate(GLYPH_MARGIN, GLYPH_MARGIN));
            const int length = static_cast<int>(std::string(t.text).size());
            int cellsDrawn = 0;
            for (int c = 0; c < length; ++c)
                cellsDrawn += CountColour(image, g.Cell(t.row, t.column + c), E2E_NORMAL_RGB, TEXT_TOLERANCE) > 0;
            if (!t.flashing) {
                EXPECT_EQ(cellsDrawn, length) << "steady text not drawn in every cell: " << t.text;
                continue;
            }
            EXPECT_TRUE(cellsDrawn == 0 || cellsDrawn == length) << "flashing text partly drawn: " << t.text;
            ++(cellsDrawn > 0 ? flashShown : flashHidden);
        }
        // Both flashing fields are in the same phase.
        EXPECT_TRUE(flashShown == 0 || flashHidden == 0) << "flashing fields out of step";
        seenOn = seenOn || flashHidden == 0;
        seenOff = seenOff || flashShown == 0;
        EXPECT_EQ(CountOutside(image, g, textRects, E2E_NORMAL_RGB, TEXT_TOLERANCE), 0) << "text where none was sent";

        // The cursor brackets its cell with two lines; the SOM is a dotted bar at its cell's left edge.
        const wxRect cursor = g.Cell(CURSOR_ROW, CURSOR_COLUMN);
        // Inside its ends a line is the bright colour itself.
        const wxRect cursorTop(cursor.GetLeft() + 1, cursor.GetTop(), cursor.GetWidth() - 1, 1);
        const wxRect cursorBottom(cursor.GetLeft() + 1, cursor.GetBottom(), cursor.GetWidth() - 1, 1);
        EXPECT_EQ(CountColour(image, cursorTop, E2E_BRIGHT_RGB, BRIGHT_TOLERANCE), g.nCharWidth - 1);
        EXPECT_EQ(CountColour(image, cursorBottom, E2E_BRIGHT_RGB, BRIGHT_TOLERANCE), g.nCharWidth - 1);
        const wxRect som = g.Cell(SOM_ROW, SOM_COLUMN);
        const wxRect somBar(som.GetLeft(), som.GetTop(), 1, som.GetHeight());
        EXPECT_GE(CountColour(image, somBar, E2E_BRIGHT_RGB, MARK_TOLERANCE), g.nRowHeight / 4) << "no SOM bar";
        const std::vector<wxRect> marks = {wxRect(cursor).Inflate(1, 1), wxRect(somBar).Inflate(1, 1)};
        EXPECT_EQ(CountOutside(image, g, marks, E2E_BRIGHT_RGB, MARK_TOLERANCE), 0) << "bright pixels elsewhere";
    }
    EXPECT_TRUE(seenOn) << "flashing text never shown in " << MAX_CAPTURES << " captures";
    EXPECT_TRUE(seenOff) << "flashing text never hidden in " << MAX_CAPTURES << " captures";
}

}  // namespace
