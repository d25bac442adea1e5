// End-to-end tests of the keyboard path: the host lays out a form, keys are
// typed into the real program's window through a private X server, and the
// host polls for the data block that the transmit key prepared.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support_e2e.h"

using namespace e2e;
using namespace line;

namespace {

// Keys reach the program some time after xdotool has sent them.
constexpr int BLOCK_TIMEOUT_MS = 20000;
constexpr int PAINT_TIMEOUT_MS = 15000;
constexpr int POLL_GAP_MS = 200;

constexpr size_t SHORT_REPLY_LENGTH = 4;

// The form: a protected label, then an unprotected steady field with the
// SOM at its start, closed by a protected mark; the cursor waits at the SOM.
constexpr int FIELD_ROW = 3, FIELD_COLUMN = 5, FIELD_LENGTH = 10;
// Reference glyphs written by the host: its 0x24 shows as the pound sign,
// its 0x23 as "#".
constexpr int POUND_ROW = 10, POUND_COLUMN = 0;
constexpr int HASH_ROW = 10, HASH_COLUMN = 2;

std::string FormText()
{
    std::string text = Bytes({ESC, '5'});
    text += CursorTo(POUND_ROW, POUND_COLUMN) + Bytes({DC1, 0x24, ' ', 0x23});
    text += CursorTo(FIELD_ROW, 0) + Bytes({DC1}) + "Name:";
    text += Bytes({DC4, ESC, '6'}) + std::string(FIELD_LENGTH, ' ') + Bytes({DC1}) + ".";
    // Typed characters take the current attribute: leave it unprotected and steady.
    text += Bytes({DC4}) + CursorTo(FIELD_ROW, FIELD_COLUMN);
    return text;
}

// The block that the transmit key builds for the keyboard station (address 0x00).
std::string DataBlock(const std::string& text)
{
    std::string checked = Bytes({STX}) + text + Bytes({ETX});
    return Bytes({SYN, SYN, SOH, 0x00}) + checked + Bytes({BlockCheck(checked)});
}

class KeysEndToEnd : public CEndToEndTest {
protected:
    KeysEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    void SetUp() override
    {
        CEndToEndTest::SetUp();
        ASSERT_TRUE(m_host.Listen());
        CVelmarProcess& velmar = StartVelmar(
            {"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes", "-qlsa", "44"});
        const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
        ASSERT_NE(id, 0u) << velmar.StdErr();
        ASSERT_TRUE(m_host.Accept(ACCEPT_AFTER_WINDOW_MS));
        m_window = std::make_unique<CXWindow>(Display(), id);

        ASSERT_TRUE(m_host.Send(HostMessage(KEYBOARD_STATION, POLL_B, FormText())));
        ASSERT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS)), "16 16 60 06");
        // The next repeated QLSA poll is the one that collects a block.
        ASSERT_TRUE(m_host.Send(HostPoll(QLSA, RESET_B)));
        ASSERT_EQ(Hex(m_host.ReadFor(SILENCE_MS)), Hex("")) << "the reset poll was answered";
        wxImage image;
        CCellGeometry g;
        ASSERT_TRUE(CaptureWithCursorAt(*m_window, FIELD_ROW, FIELD_COLUMN, PAINT_TIMEOUT_MS, &image, &g))
            << "the form was not shown";
        ASSERT_TRUE(m_window->Focus());
    }

    // Polls until the terminal sends something other than a short reply,
    // and returns that; a short reply means the keys have not all been
    // handled yet.
    std::string CollectBlock()
    {
        const long long end = E2ENowMs() + BLOCK_TIMEOUT_MS;
        std::string reply;
        while (E2ENowMs() < end) {
            if (!m_host.Send(HostPoll(QLSA, POLL_B)))
                return "(send failed)";
            reply = m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS);
            const bool shortReply = reply.size() == SHORT_REPLY_LENGTH && reply[3] == static_cast<char>(ACK);
            if (!shortReply)
                return reply + ReadRestOfBlock(reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_GAP_MS));
        }
        return reply;
    }

    // A block ends with ETX and its check byte; the heading holds no ETX.
    std::string ReadRestOfBlock(const std::string& start)
    {
        constexpr size_t TEXT_START = 5;
        std::string rest;
        const long long end = E2ENowMs() + REPLY_TIMEOUT_MS;
        for (;;) {
            const std::string all = start + rest;
            const size_t etx = all.find(static_cast<char>(ETX), TEXT_START);
            if ((etx != std::string::npos && all.size() > etx + 1) || E2ENowMs() >= end || m_host.PeerClosed())
                return rest;
            rest += m_host.ReadExactly(1, static_cast<int>(end - E2ENowMs()));
        }
    }

    // Sends a new form, which the terminal acknowledges, and waits until the
    // cursor shows where the form left it.
    void ShowForm(const std::string& text, int cursorRow, int cursorColumn)
    {
        ASSERT_TRUE(m_host.Send(HostMessage(KEYBOARD_STATION, POLL_B, text)));
        ASSERT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS)), "16 16 60 06");
        wxImage image;
        CCellGeometry g;
        ASSERT_TRUE(CaptureWithCursorAt(*m_window, cursorRow, cursorColumn, PAINT_TIMEOUT_MS, &image, &g))
            << "the cursor is not at " << cursorRow << "," << cursorColumn;
    }

    // A line end in the last column of row: "abc" before it from the SOM,
    // "next" at the start of the row after it (row 0 after the last row),
    // written before the mark. The cursor ends at the start of that row;
    // four steps right and Escape send the mark and the next row's text.
    void CheckLineEndInTheLastColumn(int row, bool fromHost)
    {
        const int nextRow = (row + 1) % ROWS;
        std::string form = Bytes({ESC, '5', DC4}) + CursorTo(nextRow, 0) + "next" + Bytes({DC1}) + ":";
        form += Bytes({DC4}) + CursorTo(row, LAST_COLUMN - 3) + Bytes({ESC, '6'}) + "abc";
        if (fromHost) {
            ShowForm(form + Bytes({LF}), nextRow, 0);
        } else {
            ShowForm(form, row, LAST_COLUMN);
            ASSERT_TRUE(m_window->Keys({"Return"}));
            wxImage image;
            CCellGeometry g;
            ASSERT_TRUE(CaptureWithCursorAt(*m_window, nextRow, 0, PAINT_TIMEOUT_MS, &image, &g))
                << "Return did not leave the cursor at the start of the next row";
        }
        ASSERT_TRUE(m_window->Keys({"Right", "Right", "Right", "Right", "Escape"}));
        EXPECT_EQ(Hex(CollectBlock()), Hex(DataBlock(Bytes({DC2, 'a', 'b', 'c', LF, 'n', 'e', 'x', 't'}))));
    }

    static constexpr int ROWS = 25;
    static constexpr int LAST_COLUMN = 79;

    CLoopbackHost m_host;
    std::unique_ptr<CXWindow> m_window;
};

TEST_F(KeysEndToEnd, TypedTextGoesToTheHostAsADataBlockOnThePollAfterTransmit)
{
    ASSERT_TRUE(m_window->Type("abc"));
    ASSERT_TRUE(m_window->Keys({"Escape"}));
    EXPECT_EQ(Hex(CollectBlock()), "16 16 01 00 02 12 61 62 63 03 73");
    // The block stays ready: the same poll again sends it again.
    ASSERT_TRUE(m_host.Send(HostPoll(QLSA, POLL_B)));
    EXPECT_EQ(Hex(m_host.ReadExactly(11, REPLY_TIMEOUT_MS)), "16 16 01 00 02 12 61 62 63 03 73");
}

TEST_F(KeysEndToEnd, ControlWithALetterSendsItsFunctionNumber)
{
    ASSERT_TRUE(m_window->Keys({"ctrl+e"}));
    const std::string block = CollectBlock();
    EXPECT_EQ(Hex(block), "16 16 01 00 02 1B 05 03 1F");
    EXPECT_EQ(Hex(block), Hex(DataBlock(Bytes({ESC, 0x05}))));
}

TEST_F(KeysEndToEnd, TabAndKeypadEnterChangeNothing)
{
    ASSERT_TRUE(m_window->Type("ab"));
    ASSERT_TRUE(m_window->Keys({"Tab", "KP_Enter"}));
    ASSERT_TRUE(m_window->Type("c"));
    ASSERT_TRUE(m_window->Keys({"Escape"}));
    EXPECT_EQ(Hex(CollectBlock()), Hex(DataBlock(Bytes({DC2, 'a', 'b', 'c'}))));
}

TEST_F(KeysEndToEnd, TypedHashShowsAsPoundAndGoesBackAsTheHostsDollarCode)
{
    ASSERT_TRUE(m_window->Type("#"));
    wxImage image;
    CCellGeometry g;
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, FIELD_ROW, FIELD_COLUMN + 1, PAINT_TIMEOUT_MS, &image, &g))
        << "the typed character did not move the cursor";
    // Compare inside the cells, clear of the SOM bar and the cursor lines.
    auto inner = [&](int row, int column) { return g.Cell(row, column).Deflate(1, 1); };
    const wxRect typed = inner(FIELD_ROW, FIELD_COLUMN);
    const long toPound = ImageDistance(image, typed, image, inner(POUND_ROW, POUND_COLUMN));
    const long toHash = ImageDistance(image, typed, image, inner(HASH_ROW, HASH_COLUMN));
    EXPECT_GT(CountColour(image, typed, E2E_NORMAL_RGB, 12), 0) << "nothing drawn for the typed character";
    EXPECT_LT(toPound * 4, toHash) << "the typed # does not look like the pound sign (distance " << toPound
                                   << ") rather than # (distance " << toHash << ")";

    ASSERT_TRUE(m_window->Keys({"Escape"}));
    EXPECT_EQ(Hex(CollectBlock()), Hex(DataBlock(Bytes({DC2, 0x24}))));
}

// A line end in the last column erases nothing of the next row, from the
// host or from the keyboard, at the end of a row or in the bottom-right cell.
TEST_F(KeysEndToEnd, HostLineFeedInTheLastColumnKeepsTheNextRow)
{
    CheckLineEndInTheLastColumn(7, true);
}

TEST_F(KeysEndToEnd, HostLineFeedInTheBottomRightCellKeepsTheTopRow)
{
    CheckLineEndInTheLastColumn(ROWS - 1, true);
}

TEST_F(KeysEndToEnd, ReturnInTheLastColumnKeepsTheNextRow)
{
    CheckLineEndInTheLastColumn(7, false);
}

TEST_F(KeysEndToEnd, ReturnInTheBottomRightCellKeepsTheTopRow)
{
    CheckLineEndInTheLastColumn(ROWS - 1, false);
}

// End on the last cell of a label: the label stays and the field after it
// is cleared up to the next label, which the data block shows.
TEST_F(KeysEndToEnd, EndOnAProtectedCellClearsTheFieldAfterIt)
{
    constexpr int ROW = 12;
    std::string form = Bytes({ESC, '5'}) + CursorTo(ROW, 0) + Bytes({DC1}) + "Name";
    form += Bytes({DC4}) + "smith" + Bytes({DC1}) + "." + Bytes({DC4}) + "xyz";
    form += CursorTo(ROW, 0) + Bytes({ESC, '6'}) + CursorTo(ROW, 3);
    ShowForm(form, ROW, 3);
    ASSERT_TRUE(m_window->Keys({"End"}));
    // The cursor stays; ten steps right take it past "xyz".
    ASSERT_TRUE(m_window->Keys(std::vector<std::string>(10, "Right")));
    ASSERT_TRUE(m_window->Keys({"Escape"}));
    // The protected SOM and the labels are left out; the cleared cells are
    // plain spaces now, outside any field.
    EXPECT_EQ(Hex(CollectBlock()), Hex(DataBlock("     " + Bytes({DC2, 'x', 'y', 'z'}))));
}

}  // namespace
