// Tests of the 7181 terminal core, without a window or a display: polls and
// messages through the receive interpreter, the field-aware clears, the key
// actions with the transmit block, and a long run of hostile input that must
// leave the terminal sound.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support_asserts.h"
#include "support_frames.h"
#include "vt7181core.h"

namespace {


// The tests drive a terminal core with host bytes through Feed and with keys through Key, then
// compare reply codes, status, cells, positions and the prepared block with fixed expectations.
// The fixture owns the core, and Recreate replaces it, so a case that calls it starts from the
// set-up state. Put writes cells directly, past interpreter and keyboard, while Go places the
// write position before a key acts there. Parser state, station entry, screen and last QLSA
// address persist between calls, so the order of Feed and Key calls inside a test matters. The
// closing test mixes random reads and keys and checks invariants after each read.
constexpr unsigned char QLSA = 0x2C;  // "-qlsa 44"
// The same station answers with its block when polled at address 0x00, while a poll of 0x01 draws
// a status reply. In a message heading 0x00 cannot stand in for this value, because it turns the
// frame into a poll.
constexpr unsigned char KBD_ADDRESS = 0x01;  // heading A that selects the keyboard's station for messages
// A poll is acted on when one more byte follows its heading, and that byte is used up. The value
// is not special: other tests trigger polls with 'Z', with 0x01 and with a SYN.
constexpr unsigned char TRIGGER = 0x05;
// Status of station entry 0 after set-up and again after a completed message. Selecting a message
// gives 0x41 and preparing a block gives 0x42, both without the 0x20 bit, which comes back at the
// end of a message.
constexpr unsigned char STATUS_SETUP = 0x60;

// The terminal's data block: one address byte (0x00 after set-up).
std::string Block(const std::string& text)
{
    // Five bytes come before the text and two after it, so a four-byte text such as DC2 "abc"
    // makes a block of 5 + 4 + 2 = 11 bytes.
    std::string out = Bytes({SYN, SYN, SOH, 0x00, STX});
    out += text;
    out.push_back(static_cast<char>(ETX));
    // The literal blocks in the transmit tests agree with an XOR over STX, text and ETX:
    // 02^12^61^62^63^03 gives 73, and an empty text gives 02^03 = 01.
    out.push_back(static_cast<char>(TextCheck(text)));
    return out;
}

// The character is unsigned so that codes above 0x7F, such as 0xA3, compare and print without sign
// extension, whatever the signedness of char on the platform.
struct Cell {
    unsigned char ch;
    unsigned short attr;
};

// Attributes are bits that combine: U | S is an unprotected cell marked as skipped, U | F a
// flashing input cell, and 0 plain text that belongs to no field.
constexpr unsigned short U = VA_UNPROTECTED;
constexpr unsigned short P = VA_PROTECTED;
constexpr unsigned short F = VA_BLINK;
constexpr unsigned short S = VA_SKIP;

// Stops at the terminating zero, so a NUL cell cannot be made this way. One attribute covers the
// whole run; rows with several fields are joined from several runs with operator+.
std::vector<Cell> Cells(const char* text, unsigned short attr)
{
    std::vector<Cell> out;
    for (const char* p = text; *p; ++p)
        out.push_back({static_cast<unsigned char>(*p), attr});
    return out;
}

// Takes the left side by value, so a chain such as field + label + field keeps extending the same
// temporary and leaves its named operands unchanged.
std::vector<Cell> operator+(std::vector<Cell> a, const std::vector<Cell>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override { Recreate(QLSA); }

    // Builds a new core, so parser state, screen contents, SOM and last QLSA address of an earlier
    // case are gone. It must stay a void function, because ASSERT_TRUE returns from it on failure;
    // the calling test still runs on.
    void Recreate(unsigned char qlsa)
    {
        m_pTerm = std::make_unique<CVT7181Core>();
        ASSERT_TRUE(m_pTerm->Init());
        // Set before VDU_Setup and after Init. The value is the first of four consecutive QLSA
        // addresses, so 0x2C covers 0x2C to 0x2F and 0x00 covers 0 to 3.
        m_pTerm->m_nQLSA = qlsa;
        m_pTerm->VDU_Setup(CString(""));
    }

    // One call stands for one read from the line, which matters because some results depend on
    // where a read ends. The length is passed separately, so zero bytes inside the frame count as
    // data.
    int Feed(const std::string& bytes) { return m_pTerm->ProcessData(static_cast<int>(bytes.size()), bytes); }
    CCharCell& At(int row, int col)
    {
        // Address takes the column first, unlike GotoRowCol and the helpers here, which take the
        // row first. Swapping the two would still compile, since both are unsigned char.
        return *m_pTerm->Address(static_cast<unsigned char>(col), static_cast<unsigned char>(row));
    }
    void Go(int row, int col)
    {
        // A refused move is reported as a failure, but the ASSERT leaves only this helper, and the
        // test goes on from the old position.
        ASSERT_TRUE(m_pTerm->GotoRowCol(static_cast<unsigned char>(row), static_cast<unsigned char>(col)));
    }
    // A line end at a cell: the host's LF there, or Return typed there.
    void WriteLineEnd(unsigned char mark, int row, int col)
    {
        if (mark == LF) {
            // Rows and columns travel with a bias of 0x20, so the bottom-right cell (24, 79) is
            // sent as VT 0x38, HT 0x6F. Positioning and LF share one message, so nothing else is
            // written in between.
            EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({VT, 0x20 + row, HT, 0x20 + col, LF}))), RC_ACK);
            return;
        }
        Go(row, col);
        Key(KB_RETURN);
    }
    void Key(unsigned char code, bool ctrl = false, unsigned char function = 0)
    {
        // The two flags fixed at false stay untested, since the keys of these tests pass through
        // here. A function number other than 0 matters for Transmit, which then sends that number
        // instead of screen text.
        m_pTerm->KeyboardAction(code, false, ctrl, false, function);
    }
    // Ctrl+Home sets the SOM at the cursor.
    void SetSOM(int row, int col)
    {
        // The move has to come first because the key takes the SOM from where the cursor stands.
        // The cursor is left on the SOM, so a transmit straight afterwards would have an empty
        // text.
        Go(row, col);
        Key(KB_HOME, true);
    }
    // Changes cells without moving the write position, the cursor or the current attribute. There
    // is no wrap to the next row: the column just counts on, so a run has to end by column 79.
    void Put(int row, int col, const std::vector<Cell>& cells)
    {
        for (size_t k = 0; k < cells.size(); ++k) {
            CCharCell& cell = At(row, col + static_cast<int>(k));
            cell.m_cChar = static_cast<char>(cells[k].ch);
            cell.m_wAttr = cells[k].attr;
        }
    }
    // Sets every cell of the row, attributes included, so labels have to be put on top afterwards
    // and not before.
    void FillRow(int row, Cell cell) { Put(row, 0, std::vector<Cell>(m_pTerm->Columns(), cell)); }
    // Returns the stored display codes, not the codes a transmit would send: a host '$' reads back
    // here as 0xA3.
    std::string Text(int row, int col, int count)
    {
        std::string out;
        for (int k = 0; k < count; ++k)
            out.push_back(At(row, col + k).m_cChar);
        return out;
    }
    std::vector<Cell> RowCells(int row)
    {
        std::vector<Cell> out;
        for (int c = 0; c < m_pTerm->Columns(); ++c)
            out.push_back({static_cast<unsigned char>(At(row, c).m_cChar), At(row, c).m_wAttr});
        return out;
    }
    // Cells come out row after row, in the order that Index counts, so an expected screen can be
    // edited with want[Index(row, col)].
    std::vector<Cell> Screen()
    {
        std::vector<Cell> out;
        for (int r = 0; r < m_pTerm->Rows(); ++r) {
            std::vector<Cell> row = RowCells(r);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    int CellIndex(const CCharCell* cell) const { return static_cast<int>(cell - m_pTerm->Cells()); }
    // With 80 columns, cell (7, 10) has index 7 * 80 + 10 = 570. CellIndex gives the same number
    // for a pointer into the cell array, so the two can be compared directly.
    int Index(int row, int col) const { return row * m_pTerm->Columns() + col; }
    // Reads entry 0 whichever station is current. That lets a test show that traffic for an absent
    // station left the keyboard's station alone.
    unsigned char Status() const { return m_pTerm->m_StationTable[0].status; }
    std::string SentBlock() const
    {
        // The length must be given, because the block holds a zero address byte and would end
        // there if read as a C string. Polls deliver their copy in m_strTxBlock, which the poll
        // tests check separately.
        return std::string(reinterpret_cast<const char*>(m_pTerm->m_TxBuffer), static_cast<size_t>(m_pTerm->m_nTxLength));
    }

    // Counts the core's reports over the whole test.
    CAssertCapture m_asserts;
    // Declared after m_asserts, so it is destroyed before it and a report made while the core goes
    // away still finds the capture in place.
    std::unique_ptr<CVT7181Core> m_pTerm;
};

// Gives the position of the first difference through where and leaves it untouched when the
// vectors agree. On rows of 80, "cell 165" in a whole-screen comparison means row 2, column 5.
bool SameCells(const std::vector<Cell>& a, const std::vector<Cell>& b, std::string* where)
{
    if (a.size() != b.size()) {
        *where = "sizes differ";
        return false;
    }
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].ch != b[k].ch || a[k].attr != b[k].attr) {
            char text[96];
            std::snprintf(text, sizeof text, "cell %zu: got %02X/%04X, want %02X/%04X", k, a[k].ch, a[k].attr,
                          b[k].ch, b[k].attr);
            *where = text;
            return false;
        }
    }
    return true;
}

// The comparison runs before the message is streamed, so where_ is already filled in when a
// failure prints it. The do/while wrapper makes the macro one statement, safe after an if without
// braces.
#define EXPECT_CELLS(got, want)                               \
    do {                                                      \
        std::string where_;                                   \
        EXPECT_TRUE(SameCells((got), (want), &where_)) << where_; \
    } while (0)

// ---------------------------------------------------------------------------
// Polls

TEST_F(TerminalTest, InitAdjustsTheDisplayTranslation)
{
    // This table is for typed characters: '#' becomes the pound sign 0xA3 and a typed 0xA3 becomes
    // '$'. Host text takes a different translation, in which '$' becomes 0xA3 and '#' stays.
    EXPECT_EQ(m_pTerm->Xlate(0x23), 0xA3);
    EXPECT_EQ(m_pTerm->Xlate(0xA3), 0x24);
    EXPECT_EQ(m_pTerm->Xlate(0x5C), 0x23);
    EXPECT_EQ(m_pTerm->Xlate(0x7E), 0x7C);
    EXPECT_EQ(m_pTerm->Xlate(0x24), 0x24);
    EXPECT_EQ(Status(), STATUS_SETUP);
    EXPECT_EQ(m_pTerm->m_nLastQLSA, 0);
}

struct PollCase {
    const char* name;
    std::string read;
    int code;
    int station;       // current station afterwards
    bool asserts;      // the new odd QLSA address
};

TEST_F(TerminalTest, SinglePollResultsByAddress)
{
    // Within 0x2C to 0x2F a second byte of 0 resets, on odd addresses too. Otherwise an even
    // address is acknowledged and an odd one gets a status reply. Outside the range only station
    // addresses 0x00 and 0x01 answer, and 0x00 takes no second byte.
    const PollCase cases[] = {
        {"worked example: QLSA poll, nothing keyed", HostPoll(0x2C, 0x01), RC_ACK_QLSA, 0, false},
        {"QLSA poll with B 0 resets", HostPoll(0x2C, 0x00), RC_RESET, 0, false},
        {"odd reset poll resets before any status check", HostPoll(0x2D, 0x00), RC_RESET, 0, false},
        {"even QLSA address inside the range", HostPoll(0x2E, 0x01), RC_ACK_QLSA, 0, false},
        {"last QLSA address of the range", HostPoll(0x2F, 0x01), RC_STATUS, 0, true},
        {"odd QLSA address", HostPoll(0x2D, 0x01), RC_STATUS, 0, true},
        {"just past the range", HostPoll(0x30, 0x01), RC_NONE, 0, false},
        {"just before the range", HostPoll(0x2B, 0x01), RC_NONE, 0, false},
        {"station address 0x00 (no B)", Bytes({SYN, SYN, EOT, 0x00, TRIGGER}), RC_ACK_POLL, 0, false},
        {"station address 0x01 is a status poll", HostPoll(0x01, 0x01), RC_STATUS, 0, false},
        {"no station at 0x02", HostPoll(0x02, 0x01), RC_NONE, 0, false},
        {"no station at 0x03", HostPoll(0x03, 0x01), RC_NONE, 0, false},
        {"bytes before and between the SYNs are passed over", Bytes({'x', SYN, 'y', SYN, EOT, 0x2C, 0x01, TRIGGER}),
         RC_ACK_QLSA, 0, false},
        {"a third SYN keeps the frame synchronised", Bytes({SYN, SYN, SYN, EOT, 0x2C, 0x01, TRIGGER}), RC_ACK_QLSA, 0,
         false},
        {"another byte after the SYN pair drops the frame", Bytes({SYN, SYN, 'x', EOT, 0x2C, 0x01, TRIGGER}), RC_NONE,
         0, false},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        // The capture counts over the whole test, so each case needs the difference from its own
        // start and not the total.
        const unsigned long before = m_asserts.Count();
        EXPECT_EQ(Feed(c.read), c.code);
        EXPECT_EQ(m_pTerm->m_nCurStation, c.station);
        EXPECT_EQ(m_asserts.Count() - before, c.asserts ? 1u : 0u);
        EXPECT_EQ(Status(), STATUS_SETUP);
        // State 0 is idle. It must be reached after refused and dropped frames as well, or the
        // next read would be taken as the rest of this one.
        EXPECT_EQ(m_pTerm->m_nParseState, 0);
    }
}

TEST_F(TerminalTest, NewOddQlsaAddressAssertsWithConditionFalse)
{
    {
        // The inner capture limits the recorded conditions to this one poll, so its list can be
        // checked for exactly one entry.
        CAssertCapture capture;
        EXPECT_EQ(Feed(HostPoll(0x2D, 0x01)), RC_STATUS);
        ASSERT_EQ(capture.Conditions().size(), 1u);
        EXPECT_EQ(capture.Conditions()[0], "false");
    }
    // The same address again is not new: no assertion, still a status reply.
    const unsigned long before = m_asserts.Count();
    EXPECT_EQ(Feed(HostPoll(0x2D, 0x01)), RC_STATUS);
    EXPECT_EQ(m_asserts.Count(), before);
}

TEST_F(TerminalTest, ResetPollZeroesLengthAndRemembersQlsa)
{
    // A length and a text are planted by hand to show that a reset poll sets the length to 0 even
    // when something was waiting.
    m_pTerm->m_nTxLength = 5;
    m_pTerm->m_strTxBlock = "12345";
    EXPECT_EQ(Feed(HostPoll(0x2E, 0x00)), RC_RESET);
    EXPECT_EQ(m_pTerm->m_nLastQLSA, QLSA);  // the first address of the range, not the polled one
    EXPECT_EQ(m_pTerm->m_nTxLength, 0);
}

// Starts each test with a block already prepared: the SOM is at (0, 0) from set-up and the cursor
// at (0, 3), so Transmit gathers the three cells "abc" and leaves the station with ST_SEND.
class TransmitReadyTest : public TerminalTest {
protected:
    void SetUp() override
    {
        TerminalTest::SetUp();
        Put(0, 0, Cells("abc", U));
        Go(0, 3);
        Key(KB_TRANSMIT);
        // Written out byte by byte instead of built with Block, so the framing and the check are
        // tested against fixed values: five bytes of heading, DC2 for the steady field, the text,
        // ETX and 0x73.
        m_block = Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73});
    }
    std::string m_block;
};

TEST_F(TransmitReadyTest, RepeatedQlsaPollSendsThePreparedBlock)
{
    // The reset poll makes 0x2C the remembered QLSA address, so the first poll in the loop already
    // counts as repeated and is answered with the block. Without it, round 0 would only scan.
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x00)), RC_RESET);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Emptied before every poll to prove that the poll itself fills it again from the
        // station's block, and that sending does not use the block up.
        m_pTerm->m_strTxBlock.clear();
        EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_SEND_BLOCK);
        EXPECT_EQ(m_pTerm->m_nTxLength, 11);
        EXPECT_EQ(Hex(m_pTerm->m_strTxBlock), Hex(m_block));
        EXPECT_TRUE(m_pTerm->m_StationTable[0].sent);
    }
}

TEST_F(TransmitReadyTest, FirstPollOfANewQlsaAddressOnlyScans)
{
    // Station entries keep address 0, which the scan never picks.
    EXPECT_EQ(Feed(HostPoll(0x2E, 0x01)), RC_ACK_QLSA);
    // The first poll has made 0x2E the remembered address, so this identical frame now takes the
    // sending path.
    EXPECT_EQ(Feed(HostPoll(0x2E, 0x01)), RC_SEND_BLOCK);
    EXPECT_EQ(Hex(m_pTerm->m_strTxBlock), Hex(m_block));
}

TEST_F(TransmitReadyTest, StatusPollsAnswerStatusWhateverIsPrepared)
{
    // Both odd QLSA addresses and station address 0x01 answer with status although ST_SEND is set
    // and a block is waiting. The last poll is outside the range and gets no reply.
    EXPECT_EQ(Feed(HostPoll(0x2D, 0x01)), RC_STATUS);
    EXPECT_EQ(Feed(HostPoll(0x2F, 0x01)), RC_STATUS);
    EXPECT_EQ(Feed(HostPoll(0x01, 0x01)), RC_STATUS);
    EXPECT_EQ(Feed(HostPoll(0x30, 0x01)), RC_NONE);
}

TEST_F(TransmitReadyTest, PollOfStationAddressZeroSendsTheBlockEveryTime)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_SEND_BLOCK);
        EXPECT_EQ(Hex(m_pTerm->m_strTxBlock), Hex(m_block));
        EXPECT_EQ(m_pTerm->m_nTxLength, 11);
    }
    // Still 0x42 after three sends: answering a poll does not clear ST_SEND, and the later
    // end-of-message test shows what gives the block up.
    EXPECT_EQ(Status(), 0x42);
}

TEST_F(TerminalTest, SetSendByHostGivesAnEmptyBlockOnPoll)
{
    // ESC '4' sets ST_SEND from the host's side without gathering a text, so the poll is answered
    // as a send with length 0 and an empty string.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({ESC, '4'}))), RC_ACK);
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_SEND_BLOCK);
    EXPECT_EQ(m_pTerm->m_nTxLength, 0);
    EXPECT_TRUE(m_pTerm->m_strTxBlock.empty());
}

TEST_F(TerminalTest, AddressZeroEndsTheHeadingAndKeepsThePreviousB)
{
    Recreate(0x00);  // addresses 0 to 3 are QLSA addresses now
    EXPECT_EQ(Feed(HostPoll(0x02, 0x01)), RC_ACK_QLSA);
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_ACK_QLSA);  // B is still 0x01
    // Resetting through address 0x02 changes the stored B to 0x00. The frame after it carries no B
    // of its own, so it now resets where the identical frame before it was acknowledged.
    EXPECT_EQ(Feed(HostPoll(0x02, 0x00)), RC_RESET);
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_RESET);  // B is now 0x00
}

TEST_F(TerminalTest, MessageHeadingWithAddressZeroIsAPoll)
{
    // The 0x01 after the address triggers the poll; the text is passed over.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, SOH, 0x00, 0x01, STX, 'A', 'B', ETX, 0x00})), RC_ACK_POLL);
    EXPECT_EQ(Text(0, 0, 2), "  ");
    EXPECT_EQ(Status(), STATUS_SETUP);
    EXPECT_EQ(m_pTerm->m_nParseState, 0);
}

// ---------------------------------------------------------------------------
// Messages and status

TEST_F(TerminalTest, MessageStatusChangesAtSelectionAndEnd)
{
    // The read stops inside the text, which shows the status between selection and end: 0x60 has
    // become 0x41, with the 0x20 bit gone and the 0x01 bit set.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, SOH, KBD_ADDRESS, 0x01, STX, 'A'})), RC_NONE);
    EXPECT_EQ(Status(), 0x41);
    EXPECT_EQ(Text(0, 0, 1), "A");
    // The frame goes on in the next read from where it stopped.
    EXPECT_EQ(Feed(Bytes({'B', ETX, TextCheck("AB")})), RC_ACK);
    EXPECT_EQ(Status(), STATUS_SETUP);
    EXPECT_EQ(Text(0, 0, 2), "AB");
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_ACK_QLSA);
}

TEST_F(TerminalTest, SetSendInTextStopsDisplayAndSetsSendAtTheEnd)
{
    // The command replaces the receiving state at once, 0x41 to 0x42, so the X in the next read
    // arrives while the station no longer displays text.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, SOH, KBD_ADDRESS, 0x01, STX, ESC, '4'})), RC_NONE);
    EXPECT_EQ(Status(), 0x42);
    EXPECT_EQ(Feed(Bytes({'X', ETX, 0x00})), RC_ACK);
    // The end of the message brings back the 0x20 bit but keeps the 0x02 bit, so 0x42 becomes 0x62
    // and not the set-up value.
    EXPECT_EQ(Status(), 0x62);
    EXPECT_EQ(Text(0, 0, 1), " ");  // not shown without ST_RECEIVE
}

TEST_F(TerminalTest, LocalOutputStaysAfterSetReceive)
{
    // ESC '2' turns local output on and ESC '1' returns to receiving, which is why Z is displayed.
    // The final 0x64 is the set-up value 0x60 with the 0x04 bit added.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({ESC, '2', ESC, '1', 'Z'}))), RC_ACK);
    EXPECT_TRUE(Status() & ST_LOCAL_OUTPUT);
    EXPECT_EQ(Status(), 0x64);
    EXPECT_EQ(Text(0, 0, 1), "Z");
    // A later message leaves it set: only set-up clears it.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "Q")), RC_ACK);
    EXPECT_EQ(Status(), 0x64);
}

TEST_F(TerminalTest, EndOfMessageGivesUpAPreparedBlock)
{
    Put(0, 0, Cells("abc", U));
    Go(0, 3);
    Key(KB_TRANSMIT);
    EXPECT_EQ(m_pTerm->m_StationTable[0].txLength, 11);
    // Even an empty message does this. Selection takes the status from 0x42 to 0x41, the end
    // restores 0x60, and the station's length drops from 11 to 0.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "")), RC_ACK);
    EXPECT_EQ(m_pTerm->m_StationTable[0].txLength, 0);
    EXPECT_EQ(Status(), STATUS_SETUP);  // selection cleared ST_SEND
}

struct MultiFrameCase {
    const char* name;
    std::string read;
    int code;
    const char* row0;
};

TEST_F(TerminalTest, SeveralFramesInOneRead)
{
    // A read yields a single code, that of the last frame acted on: a poll for no station turns
    // the earlier RC_ACK into RC_NONE. In "two messages" the Y lands beside the X because the
    // write position carries over.
    const MultiFrameCase cases[] = {
        {"message then poll: the poll's code", HostMessage(KBD_ADDRESS, 0x01, "X") + HostPoll(0x2C, 0x01), RC_ACK_QLSA, "X "},
        {"a poll ends the walk: the message after it is not read", HostPoll(0x2C, 0x01) + HostMessage(KBD_ADDRESS, 0x01, "Y"),
         RC_ACK_QLSA, "  "},
        {"two messages", HostMessage(KBD_ADDRESS, 0x01, "X") + HostMessage(KBD_ADDRESS, 0x01, "Y"), RC_ACK, "XY"},
        {"message then poll for no station", HostMessage(KBD_ADDRESS, 0x01, "X") + HostPoll(0x30, 0x01), RC_NONE, "X "},
    };
    for (const MultiFrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        EXPECT_EQ(Feed(c.read), c.code);
        EXPECT_EQ(Text(0, 0, 2), c.row0);
        EXPECT_EQ(m_pTerm->m_nParseState, 0);
    }
}

TEST_F(TerminalTest, PollWithoutTriggerWaitsForTheNextRead)
{
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x2C, 0x00})), RC_NONE);
    // Still 0 although address and B have both arrived: a poll has no effect before its trigger
    // byte.
    EXPECT_EQ(m_pTerm->m_nLastQLSA, 0);
    // The next read's first byte triggers the poll and is consumed by it.
    EXPECT_EQ(Feed(Bytes({'Z'})), RC_RESET);
    EXPECT_EQ(m_pTerm->m_nLastQLSA, QLSA);

    // An answer other than the block ends the walk at the trigger: the
    // message behind it is not read.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x2C, 0x01})), RC_NONE);
    // The frame's first SYN serves as the trigger. The poll is answered with RC_ACK_QLSA, which
    // ends the walk, so the A is dropped with the rest of the read.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "A")), RC_ACK_QLSA);
    EXPECT_EQ(Text(0, 0, 1), " ");
    EXPECT_EQ(m_pTerm->m_nParseState, 0);
}

TEST_F(TerminalTest, FrameAfterATriggeringByteLosesItsFirstSyn)
{
    // The cursor stands on the SOM, so the block has an empty text, but ST_SEND is set all the
    // same and that is what decides how the poll below is answered.
    Go(0, 0);
    Key(KB_TRANSMIT);  // ST_SEND: the poll's block stands and the walk goes on
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00})), RC_NONE);
    // The message's first SYN triggers the poll; with one SYN left it is
    // passed over up to the next SYN pair.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "A")), RC_SEND_BLOCK);
    EXPECT_EQ(Text(0, 0, 1), " ");
    EXPECT_EQ(Status(), 0x42);
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "B")), RC_ACK);
    EXPECT_EQ(Text(0, 0, 1), "B");
}

TEST_F(TerminalTest, MessageToAbsentStationIsSkippedAndRepliesCarryNoStation)
{
    // The interpreter still follows the frame to its end, so the text is not mistaken for new
    // frames. NO_STATION is a real index into the station table, whose entry has to keep status 0.
    EXPECT_EQ(Feed(HostMessage(0x02, 0x01, "HELLO")), RC_NONE);
    EXPECT_EQ(Text(0, 0, 5), "     ");
    EXPECT_EQ(m_pTerm->m_nCurStation, NO_STATION);
    EXPECT_EQ(m_pTerm->m_StationTable[NO_STATION].status, 0);
    EXPECT_EQ(Status(), STATUS_SETUP);

    // Status changes while no station is current touch nothing.
    m_pTerm->ChangeStatus(ST_SEND, 0xFF);
    EXPECT_EQ(m_pTerm->m_StationTable[NO_STATION].status, 0);
    EXPECT_EQ(Status(), STATUS_SETUP);

    // The interpreter is idle again: a poll in a later read is answered, and a
    // QLSA poll leaves the current station alone.
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_ACK_QLSA);
    EXPECT_EQ(m_pTerm->m_nCurStation, NO_STATION);
    // A poll by station address makes entry 0 current again.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_ACK_POLL);
    EXPECT_EQ(m_pTerm->m_nCurStation, 0);
}

TEST_F(TerminalTest, EtxAsLastByteOfTheReadIsAnsweredWithNak)
{
    // The byte after ETX has to be in the same read. Without it the text stays on the screen, but
    // the reply is RC_NAK and the station keeps its receiving status.
    EXPECT_EQ(Feed(Bytes({SYN, SYN, SOH, KBD_ADDRESS, 0x01, STX, 'A', 'B', ETX})), RC_NAK);
    EXPECT_EQ(Text(0, 0, 2), "AB");
    EXPECT_EQ(m_pTerm->m_nParseState, 0);
    EXPECT_EQ(Status(), 0x41);  // no end of message took place
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_ACK_QLSA);
}

TEST_F(TerminalTest, ResetParserMakesACutOffFrameHarmless)
{
    const std::string cutOff = Bytes({SYN, SYN, SOH, KBD_ADDRESS, 0x01, STX, 'a', 'b'});
    // Without a reset the state carries: the poll is read as message text.
    EXPECT_EQ(Feed(cutOff), RC_NONE);
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_NONE);
    // Of the poll's bytes only 0x2C is printable; its SYN, EOT and other control bytes have no
    // effect in message text. No ETX arrives, so the read returns RC_NONE.
    EXPECT_EQ(Text(0, 0, 3), "ab,");  // the poll's 0x2C shown as text

    Recreate(QLSA);
    EXPECT_EQ(Feed(cutOff), RC_NONE);
    m_pTerm->ResetParser();
    EXPECT_EQ(m_pTerm->m_nParseState, 0);
    EXPECT_EQ(Feed(HostPoll(0x2C, 0x01)), RC_ACK_QLSA);
}

// ---------------------------------------------------------------------------
// Message text

struct AddressCase {
    const char* name;
    std::string text;
    int row, col;
};

TEST_F(TerminalTest, CursorAddressingMovesOnScreenAndRefusesOffScreen)
{
    // Every case starts at row 2, column 5.
    const AddressCase cases[] = {
        {"HT space is column 0", Bytes({HT, 0x20}), 2, 0},
        {"HT 0x6F is column 79", Bytes({HT, 0x6F}), 2, 79},
        {"HT 0x70 is off the screen", Bytes({HT, 0x70}), 2, 5},
        {"HT below the bias", Bytes({HT, 0x1F}), 2, 5},
        {"HT 0x00", Bytes({HT, 0x00}), 2, 5},
        {"HT 0x7F", Bytes({HT, 0x7F}), 2, 5},
        {"VT 0x38 is row 24", Bytes({VT, 0x38}), 24, 5},
        {"VT 0x39 is off the screen", Bytes({VT, 0x39}), 2, 5},
        {"VT below the bias", Bytes({VT, 0x10}), 2, 5},
        {"VT then HT", Bytes({VT, 0x2A, HT, 0x40}), 10, 32},
        {"FF homes", Bytes({FF}), 0, 0},
        {"ignored controls leave it", Bytes({NUL, BEL, CR, SYN, 0x01, 0x02, 0x04, 0x1F}), 2, 5},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        const unsigned long before = m_asserts.Count();
        // The prefix VT 0x22, HT 0x25 makes the start position 0x22 - 0x20 = row 2 and 0x25 - 0x20
        // = column 5. An accepted HT 0x6F then gives 0x6F - 0x20 = 79, the last column.
        EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({VT, 0x22, HT, 0x25}) + c.text)), RC_ACK);
        EXPECT_EQ(m_pTerm->Row(), c.row);
        EXPECT_EQ(m_pTerm->Column(), c.col);
        EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Current());
        // An address off the screen is refused quietly: the position stays, the message is still
        // acknowledged and no assertion is raised.
        EXPECT_EQ(m_asserts.Count(), before);
        // Moving the write position leaves the SOM at the start of the screen; it takes ESC '6' or
        // Ctrl+Home to move it.
        EXPECT_EQ(CellIndex(m_pTerm->SOM()), 0);
    }
}

TEST_F(TerminalTest, ParameterPastTheEndOfTheReadIsTakenAsZero)
{
    // Each of the three controls takes one parameter byte. Zero lies below the 0x20 bias for HT
    // and VT and is no command after ESC, so a missing parameter has no effect.
    for (unsigned char control : {HT, VT, ESC}) {
        SCOPED_TRACE(static_cast<int>(control));
        Recreate(QLSA);
        const unsigned long before = m_asserts.Count();
        EXPECT_EQ(Feed(Bytes({SYN, SYN, SOH, KBD_ADDRESS, 0x01, STX, VT, 0x22, HT, 0x25, control})), RC_NONE);
        EXPECT_EQ(m_pTerm->Row(), 2);
        EXPECT_EQ(m_pTerm->Column(), 5);
        // The next read's first byte is text, not the parameter.
        EXPECT_EQ(Feed(Bytes({'5', ETX, 0x00})), RC_ACK);
        EXPECT_EQ(Text(2, 5, 1), "5");
        EXPECT_EQ(Status(), STATUS_SETUP);
        EXPECT_EQ(m_asserts.Count(), before);
    }
}

struct LineEndCase {
    const char* name;
    int row, col;  // where the mark is written
    int endRow;    // write position and cursor afterwards, column 0
};

// A line end, the host's LF or the Return key's pilcrow: the mark is stored,
// the unprotected rest of its row is skipped, and the write position goes to
// the start of the next row. A mark in the last column has no rest of its
// row: the next row is the next line and keeps every cell.
TEST_F(TerminalTest, LineEndStoresTheMarkSkipsTheRestOfItsRowAndGoesToTheNextRow)
{
    const LineEndCase cases[] = {
        {"middle of a row", 3, 10, 4},
        {"last column of a row", 3, 79, 4},
        {"bottom-right cell", 24, 79, 0},
    };
    for (unsigned char mark : {LF, PILCROW}) {
        for (const LineEndCase& c : cases) {
            SCOPED_TRACE(testing::Message() << (mark == LF ? "host LF, " : "Return, ") << c.name);
            Recreate(QLSA);
            for (int r = 0; r < 25; ++r) {
                // A different letter for each row makes text moved to a wrong row visible. The
                // cast is needed because narrowing a computed int is not allowed inside braces.
                FillRow(r, {static_cast<unsigned char>('a' + r), U});
                Put(r, 40, Cells("LBL", P));
            }
            // Taken before the mark is written, so the expectation is the old screen plus the
            // edits below, and a change elsewhere on the screen shows up as a difference.
            std::vector<Cell> want = Screen();
            WriteLineEnd(mark, c.row, c.col);
            want[Index(c.row, c.col)] = {mark, m_pTerm->CurAttr()};
            // The label in columns 40 to 42 keeps its cells, and the skipping goes on behind it.
            // For a mark in column 79 the loop does not run, so the next row has to stay as it
            // was.
            for (int col = c.col + 1; col < 80; ++col)
                if (!(want[Index(c.row, col)].attr & P))
                    want[Index(c.row, col)] = {' ', U | S};
            EXPECT_CELLS(Screen(), want);
            EXPECT_EQ(m_pTerm->Row(), c.endRow);
            EXPECT_EQ(m_pTerm->Column(), 0);
            EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Current());
        }
    }
}

// What the operator or the host wrote on the row after a mark in the last
// column is still there for the transmit: the mark goes out as LF and the
// next row's text after it.
TEST_F(TerminalTest, TransmitAfterALineEndInTheLastColumnSendsTheNextRow)
{
    const LineEndCase cases[] = {
        {"last column of a row", 3, 79, 4},
        {"bottom-right cell", 24, 79, 0},
    };
    for (unsigned char mark : {LF, PILCROW}) {
        for (const LineEndCase& c : cases) {
            SCOPED_TRACE(testing::Message() << (mark == LF ? "host LF, " : "Return, ") << c.name);
            Recreate(QLSA);
            // The text fills columns 76 to 78, which leaves column 79 for the mark. In the second
            // case the gathered text then runs on from the bottom-right cell to row 0.
            Put(c.row, 76, Cells("abc", U));
            Put(c.endRow, 0, Cells("next", U) + Cells(":", P));
            SetSOM(c.row, 76);
            WriteLineEnd(mark, c.row, c.col);
            EXPECT_EQ(m_pTerm->Row(), c.endRow);
            EXPECT_EQ(m_pTerm->Column(), 0);
            // Column 4 holds the protected ':', so the cursor stands just behind it. The gathering
            // passes over the label and it does not appear in the block.
            Go(c.endRow, 5);
            Key(KB_TRANSMIT);
            // There is a single DC2 for both rows: the line end goes out as LF and the unprotected
            // text behind it continues without a second field mark.
            EXPECT_EQ(Hex(SentBlock()), Hex(Block(Bytes({DC2, 'a', 'b', 'c', LF, 'n', 'e', 'x', 't'}))));
        }
    }
}

TEST_F(TerminalTest, TextOverALineEndMarkClearsTheFieldFirst)
{
    for (unsigned char mark : {LF, PILCROW}) {
        SCOPED_TRACE(static_cast<int>(mark));
        Recreate(QLSA);
        // The label in column 10 bounds the field. Writing x at the mark in column 3 first blanks
        // columns 3 to 9 and then stores the x, while "012" in front and "rest" behind the label
        // survive.
        Put(6, 0, Cells("0123456789", U) + Cells("P", P) + Cells("rest", U));
        At(6, 3).m_cChar = static_cast<char>(mark);
        EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({VT, 0x26, HT, 0x23, 'x'}))), RC_ACK);
        EXPECT_EQ(Text(6, 0, 15), "012x      Prest");
        // Both the written cell and the cleared ones end with attribute 0, because the message
        // sent no field control and the current attribute after set-up is 0.
        EXPECT_EQ(At(6, 3).m_wAttr, 0);
        EXPECT_EQ(At(6, 4).m_wAttr, 0);  // cleared cells lose the field bits
        EXPECT_EQ(At(6, 2).m_wAttr, U);
        EXPECT_EQ(At(6, 10).m_wAttr, P);
        EXPECT_EQ(At(6, 11).m_wAttr, U);
    }
}

TEST_F(TerminalTest, FieldControlsChangeOnlyTheCurrentAttribute)
{
    // DC4 selects unprotected and DC1 protected for the characters that follow. Cells already
    // written keep the attribute they were stored with.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({DC4, 'a', 'b', 'c', DC1, 'x', 'y', 'z'}))), RC_ACK);
    EXPECT_EQ(Text(0, 0, 6), "abcxyz");
    for (int col = 0; col < 3; ++col)
        EXPECT_EQ(At(0, col).m_wAttr, U);
    for (int col = 3; col < 6; ++col)
        EXPECT_EQ(At(0, col).m_wAttr, P);
    EXPECT_EQ(m_pTerm->CurAttr(), P);

    struct Pair {
        unsigned char before, control;
        unsigned short attr;
    };
    // Each control replaces the previous state instead of adding to it. The codes differ by
    // direction: received DC2 means protected flash, while in a transmitted block DC2 marks a
    // steady unprotected field and DC3 a flashing one.
    const Pair pairs[] = {
        {DC2, DC1, P},      // steady: the flash goes
        {DC4, DC2, P | F},  // protect flash
        {DC1, DC3, U | F},  // unprotect flash
        {DC3, DC4, U},      // steady unprotected
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(static_cast<int>(p.control));
        Recreate(QLSA);
        EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({p.before, p.control, 'q'}))), RC_ACK);
        EXPECT_EQ(At(0, 0).m_wAttr, p.attr);
        EXPECT_EQ(m_pTerm->CurAttr(), p.attr);
    }
}

TEST_F(TerminalTest, HostDollarAndBackslashAreTranslatedForDisplay)
{
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, "$\\#A")), RC_ACK);
    EXPECT_EQ(static_cast<unsigned char>(At(0, 0).m_cChar), 0xA3);
    EXPECT_EQ(At(0, 1).m_cChar, '$');
    EXPECT_EQ(At(0, 2).m_cChar, '#');  // host text bypasses the typing table
    EXPECT_EQ(At(0, 3).m_cChar, 'A');

    const std::pair<unsigned char, unsigned char> display[] = {{0x24, 0xA3}, {0x5C, 0x24}, {0x23, 0x23}, {0x41, 0x41}};
    for (const auto& d : display)
        EXPECT_EQ(CVT7181Core::DisplayTranslate(d.first), d.second);
    // Undoes the display translation: a host '$' is shown as 0xA3 and goes back as 0x24, and a
    // host backslash is shown as '$' and goes back as 0x5C. The pilcrow 0xB6 becomes a line feed.
    const std::pair<unsigned char, unsigned char> send[] = {
        {0x24, 0x5C}, {0x87, 0x20}, {0xA3, 0x24}, {0xB6, 0x0A}, {0x41, 0x41}, {0x5C, 0x5C}};
    for (const auto& s : send)
        EXPECT_EQ(CVT7181Core::SendTranslate(s.first), s.second);
}

TEST_F(TerminalTest, EscClearScreenAndSetSom)
{
    Put(1, 0, Cells("LABEL", P) + Cells("in", U));
    // VT 0x27 and HT 0x2A address row 7, column 10. ESC '6' puts the SOM there, and the Q that
    // follows moves the write position on but not the SOM.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({VT, 0x27, HT, 0x2A, ESC, '6', 'Q'}))), RC_ACK);
    EXPECT_EQ(CellIndex(m_pTerm->SOM()), Index(7, 10));
    EXPECT_EQ(Text(7, 10, 1), "Q");

    // The SOM was moved first, so finding it at 0 afterwards proves that the clear resets it
    // together with the cursor and the write position.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({ESC, '5'}))), RC_ACK);
    EXPECT_EQ(Text(1, 0, 7), "       ");
    EXPECT_EQ(At(1, 0).m_wAttr, 0);  // protected cells go too
    EXPECT_EQ(CellIndex(m_pTerm->SOM()), 0);
    EXPECT_EQ(CellIndex(m_pTerm->Cursor()), 0);
    EXPECT_EQ(CellIndex(m_pTerm->Current()), 0);
}

TEST_F(TerminalTest, EscWrackUpScrollsTwoRows)
{
    for (int r = 0; r < 25; ++r)
        FillRow(r, {static_cast<unsigned char>('A' + r), 0});
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({ESC, '7'}))), RC_ACK);
    for (int r = 0; r < 23; ++r)
        EXPECT_EQ(At(r, 0).m_cChar, 'A' + r + 2) << r;
    EXPECT_EQ(Text(23, 0, 80), std::string(80, ' '));
    EXPECT_EQ(Text(24, 0, 80), std::string(80, ' '));
}

TEST_F(TerminalTest, EscClearUnprotectedBlanksInputCellsOnly)
{
    // Four attribute combinations side by side show that the protected bit alone decides what
    // stays. The second row ends in the last cell of the screen, so a clear that stopped one cell
    // short would leave a z.
    Put(3, 0, Cells("Name:", P) + Cells("Smith", U) + Cells("plain", 0) + Cells("Flash", U | F));
    Put(24, 75, Cells("END", P | F) + Cells("zz", S | U));
    // Places the SOM at (5, 6) and the write position at (8, 9) before ESC '8'. Unlike ESC '5',
    // this clear must leave both where they are.
    EXPECT_EQ(Feed(HostMessage(KBD_ADDRESS, 0x01, Bytes({VT, 0x25, HT, 0x26, ESC, '6', VT, 0x28, HT, 0x29, ESC, '8'}))), RC_ACK);
    EXPECT_EQ(Text(3, 0, 20), "Name:               ");
    for (int col = 0; col < 5; ++col)
        EXPECT_EQ(At(3, col).m_wAttr, P);
    for (int col = 5; col < 20; ++col)
        EXPECT_EQ(At(3, col).m_wAttr, 0);
    EXPECT_EQ(Text(24, 75, 5), "END  ");
    EXPECT_EQ(At(24, 75).m_wAttr, P | F);
    EXPECT_EQ(At(24, 79).m_wAttr, 0);
    EXPECT_EQ(CellIndex(m_pTerm->SOM()), Index(5, 6));
    EXPECT_EQ(CellIndex(m_pTerm->Current()), Index(8, 9));
    EXPECT_EQ(CellIndex(m_pTerm->Cursor()), Index(8, 9));
}

// ---------------------------------------------------------------------------
// Field-aware clears

TEST_F(TerminalTest, ClearToEolStopsAtTheNextProtectedCell)
{
    const std::vector<Cell> row = Cells("abcdefghij", U) + Cells("LABEL", P) + Cells("klmnop", U);
    Put(2, 0, row);
    Go(2, 3);
    m_pTerm->ClearToEol(false);
    std::vector<Cell> want = row;
    // The clear runs from column 3 up to the label at column 10 and takes the field attribute away
    // with the text. Columns 15 to 20 behind the label keep theirs.
    for (int col = 3; col < 10; ++col)
        want[col] = {' ', 0};
    want.resize(80, {' ', 0});
    EXPECT_CELLS(RowCells(2), want);
    EXPECT_EQ(m_pTerm->Row(), 2);
    EXPECT_EQ(m_pTerm->Column(), 3);

    // On a protected cell followed by another: nothing changes.
    Go(2, 10);
    m_pTerm->ClearToEol(false);
    EXPECT_CELLS(RowCells(2), want);
}

TEST_F(TerminalTest, ClearToEolWithSkipMarksBothSidesOfALabel)
{
    // Three kinds of cell follow each other: a steady field, a label and a flashing field. Columns
    // from 21 on are still plain.
    Put(2, 0, Cells("abcdefghij", U) + Cells("LABEL", P) + Cells("klmnop", U | F));
    Go(2, 0);
    m_pTerm->ClearToEol(true);
    for (int col = 0; col < 80; ++col) {
        SCOPED_TRACE(col);
        // The skip bit is added to what a cell already had, so the flashing field becomes U | F |
        // S and the plain rest S alone. With skip the walk passes over the label, where the clear
        // without skip stops.
        const unsigned short attr = col < 10 ? U | S : col < 15 ? P : col < 21 ? U | F | S : S;
        EXPECT_EQ(At(2, col).m_wAttr, attr);
        if (col < 10 || col >= 15) {
            EXPECT_EQ(At(2, col).m_cChar, ' ');
        }
    }
    EXPECT_EQ(Text(2, 10, 5), "LABEL");
    EXPECT_EQ(m_pTerm->Row(), 3);
    EXPECT_EQ(m_pTerm->Column(), 0);

    // From the bottom row the move to the next line wraps to row 0, so the cursor must be back on
    // the first cell.
    Go(24, 5);
    m_pTerm->ClearToEol(true);
    EXPECT_EQ(m_pTerm->Row(), 0);
    EXPECT_EQ(m_pTerm->Column(), 0);
    EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Cells());
}

TEST_F(TerminalTest, ClearToEndOfScreenKeepsProtectedCellsAndPosition)
{
    for (int r = 0; r < 25; ++r)
        FillRow(r, {'u', U | F});
    // One protected cell lies just before the start position, two lie behind it, and one is the
    // very last cell of the screen, so both ends of the cleared range are covered.
    Put(10, 4, Cells("P", P));
    Put(10, 8, Cells("QQ", P));
    Put(24, 79, Cells("Z", P | F));
    const std::vector<Cell> before = Screen();
    Go(10, 5);
    m_pTerm->ClearToEndSC();
    std::vector<Cell> want = before;
    // Runs from 10 * 80 + 5 = 805 to below 25 * 80 = 2000. Cleared cells lose the flash bit as
    // well as the field bit.
    for (int k = Index(10, 5); k < Index(25, 0); ++k)
        if (!(want[k].attr & P))
            want[k] = {' ', 0};
    EXPECT_CELLS(Screen(), want);
    EXPECT_EQ(m_pTerm->Row(), 10);
    EXPECT_EQ(m_pTerm->Column(), 5);
}

// ---------------------------------------------------------------------------
// Key actions: the transmit block

struct TransmitCase {
    const char* name;
    std::vector<Cell> row0;  // from (0, 0); SOM at (0, 0), cursor just after
    std::string block;
};

TEST_F(TerminalTest, TransmitGathersTheTextBetweenSomAndCursor)
{
    // A field mark comes before the first sent cell of a field, and a protected or skipped run
    // makes the next field start with a new mark. A change from steady to flashing alone does not,
    // so "ab" U and "cd" U | F share one DC2.
    const TransmitCase cases[] = {
        {"steady unprotected field", Cells("abc", U),
         Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73})},
        {"flashing field", Cells("abc", U | F), Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x13, 0x61, 0x62, 0x63, 0x03, 0x72})},
        {"label between two fields", Cells("ab", U) + Cells("LB", P) + Cells("cd", U),
         Block(Bytes({DC2, 'a', 'b', DC2, 'c', 'd'}))},
        {"skipped cells end a field too", Cells("ab", U) + Cells("  ", U | S) + Cells("cd", U),
         Block(Bytes({DC2, 'a', 'b', DC2, 'c', 'd'}))},
        {"two fields side by side share one mark", Cells("ab", U) + Cells("cd", U | F), Block(Bytes({DC2, 'a', 'b', 'c', 'd'}))},
        {"plain text carries no mark", Cells("xy", 0), Block("xy")},
        {"plain text then a field", Cells("x", 0) + Cells("y", U), Block(Bytes({'x', DC2, 'y'}))},
        {"pound, dollar and pilcrow in host codes", {{0xA3, 0}, {'$', 0}, {PILCROW, 0}, {0x87, 0}},
         Block(Bytes({0x24, 0x5C, LF, 0x20}))},
        {"protected SOM cell is left out", Cells("PQ", P) + Cells("ab", U), Block(Bytes({DC2, 'a', 'b'}))},
        {"skipped SOM cell is taken as a space", Cells(" ", U | S) + Cells("a", U), Block(Bytes({DC2, ' ', 'a'}))},
    };
    for (const TransmitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        Put(0, 0, c.row0);
        // The cursor cell is the exclusive end of the text, so it goes one past the last cell that
        // should be sent.
        Go(0, static_cast<int>(c.row0.size()));
        Key(KB_TRANSMIT);
        EXPECT_EQ(Hex(SentBlock()), Hex(c.block));
        EXPECT_EQ(m_pTerm->m_StationTable[0].txLength, static_cast<int>(c.block.size()));
        EXPECT_EQ(Status(), 0x42);
        // The length to send never runs past the block the link would read.
        EXPECT_LE(m_pTerm->m_nTxLength, static_cast<int>(m_pTerm->m_strTxBlock.size()));
    }
}

TEST_F(TerminalTest, FunctionNumberTextIgnoresTheScreen)
{
    Put(0, 0, Cells("abc", U));
    Go(0, 3);
    // With function number 3 the text is ESC 0x03 and the prepared "abc" is left out. The check
    // follows as 02^1B^03^03 = 19.
    Key(KB_TRANSMIT, true, 3);
    EXPECT_EQ(Hex(SentBlock()), Hex(Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x1B, 0x03, 0x03, 0x19})));
    EXPECT_EQ(Status(), 0x42);
}

TEST_F(TerminalTest, TransmitWithCursorOnTheSomSendsAnEmptyText)
{
    Put(5, 0, Cells("abc", U));
    SetSOM(5, 1);
    // Equal positions mean an empty range and not a full turn around the screen, so "abc" is not
    // sent.
    Go(5, 1);
    Key(KB_TRANSMIT);
    EXPECT_EQ(Hex(SentBlock()), Hex(Bytes({SYN, SYN, SOH, 0x00, STX, ETX, 0x01})));
}

TEST_F(TerminalTest, TransmitWithCursorBeforeTheSomWrapsOverTheScreenEnd)
{
    Put(24, 77, Cells("xyz", 0));
    Put(0, 0, Cells("ab", U) + Cells("c", 0));
    // The SOM is on the y, so the x before it is left out. From there the text runs y, z, over the
    // screen end to a and b, and stops at the cursor cell holding c.
    SetSOM(24, 78);
    Go(0, 2);
    Key(KB_TRANSMIT);
    EXPECT_EQ(Hex(SentBlock()), Hex(Block(Bytes({'y', 'z', DC2, 'a', 'b'}))));
}

TEST_F(TerminalTest, ReturnMarksTheLineEndAndTransmitSendsItAsLineFeed)
{
    // The row is filled first so that there are unprotected cells behind the mark to be blanked
    // and skipped; on an empty row only the attributes would show it.
    FillRow(4, {'q', U});
    Put(4, 8, Cells("hi", U));
    SetSOM(4, 8);
    Go(4, 10);
    Key(KB_RETURN);
    EXPECT_EQ(static_cast<unsigned char>(At(4, 10).m_cChar), PILCROW);
    for (int col = 11; col < 80; ++col) {
        EXPECT_EQ(At(4, col).m_cChar, ' ') << col;
        EXPECT_EQ(At(4, col).m_wAttr, U | S) << col;
    }
    EXPECT_EQ(m_pTerm->Row(), 5);
    EXPECT_EQ(m_pTerm->Column(), 0);
    EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Current());
    // The cursor is now at (5, 0), so the text between SOM and cursor includes the mark and 69
    // skipped cells. The mark goes out as LF and the skipped cells add nothing.
    Key(KB_TRANSMIT);
    EXPECT_EQ(Hex(SentBlock()), Hex(Block(Bytes({DC2, 'h', 'i', LF}))));
}

TEST_F(TerminalTest, ASecondTransmitReplacesTheBlock)
{
    Put(0, 0, Cells("abc", U));
    Go(0, 3);
    Key(KB_TRANSMIT);
    // Moving the cursor back makes the second text shorter than the first, so bytes left over from
    // the old block would show up in the comparison.
    Go(0, 1);
    Key(KB_TRANSMIT);
    EXPECT_EQ(Hex(SentBlock()), Hex(Block(Bytes({DC2, 'a'}))));
    EXPECT_EQ(Feed(Bytes({SYN, SYN, EOT, 0x00, TRIGGER})), RC_SEND_BLOCK);
    EXPECT_EQ(Hex(m_pTerm->m_strTxBlock), Hex(Block(Bytes({DC2, 'a'}))));
}

// ---------------------------------------------------------------------------
// Key actions: cursor, clears and editing

TEST_F(TerminalTest, HomeClearsOrSetsTheSom)
{
    Put(1, 0, Cells("LBL", P) + Cells("in", U));
    Go(6, 7);
    Key(KB_HOME, true);
    EXPECT_EQ(CellIndex(m_pTerm->SOM()), Index(6, 7));
    EXPECT_EQ(Text(1, 0, 5), "LBLin");  // ctrl only sets the SOM

    // Unlike Ctrl+Home just above, plain Home clears protected cells too and sends the SOM, cursor
    // and write position back to the first cell.
    Key(KB_HOME);
    EXPECT_EQ(Text(1, 0, 5), "     ");
    EXPECT_EQ(At(1, 0).m_wAttr, 0);
    EXPECT_EQ(CellIndex(m_pTerm->SOM()), 0);
    EXPECT_EQ(CellIndex(m_pTerm->Cursor()), 0);
    EXPECT_EQ(CellIndex(m_pTerm->Current()), 0);
}

struct MoveCase {
    unsigned char code;
    int row, col, wantRow, wantCol;
};

TEST_F(TerminalTest, CursorKeysMoveAndWrap)
{
    // Positions behave as a ring of 2000 cells. KB_PAGEUP goes back 81 of them, so (5, 0) is 400 -
    // 81 = 319, which is (3, 79). KB_LEFT from cell 0 gives 1999, which is (24, 79).
    const MoveCase cases[] = {
        {KB_PAGEUP, 5, 0, 3, 79},  // one row up and one column left, wrapping a row
        {KB_PAGEUP, 5, 5, 4, 4},
        {KB_LEFT, 0, 0, 24, 79},
        {KB_LEFT, 3, 0, 2, 79},
        {KB_RIGHT, 24, 79, 0, 0},
        {KB_RIGHT, 3, 79, 4, 0},
        {KB_UP, 0, 7, 24, 7},
        {KB_UP, 5, 5, 4, 5},
        {KB_DOWN, 24, 7, 0, 7},
        {KB_DOWN, 5, 5, 6, 5},
        {KB_PAGEDOWN, 5, 5, 5, 5},   // no action
        {KB_BACKSPACE, 5, 5, 5, 5},  // no action
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << static_cast<int>(c.code) << " at " << c.row << "," << c.col);
        // The control state makes no difference to these keys. Go puts the position back before
        // each press, so the cases do not build on each other.
        for (bool ctrl : {false, true}) {
            Go(c.row, c.col);
            Key(c.code, ctrl);
            EXPECT_EQ(m_pTerm->Row(), c.wantRow);
            EXPECT_EQ(m_pTerm->Column(), c.wantCol);
            EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Current());
        }
    }
}

TEST_F(TerminalTest, EndClearsTheFieldAndCtrlEndTheRestOfTheScreen)
{
    const std::vector<Cell> row = Cells("abcdefghij", U) + Cells("LBL", P) + Cells("klm", U);
    Put(2, 0, row);
    // Text in the row below tells the two variants apart: plain End has to leave it, and Ctrl+End
    // has to clear it.
    FillRow(3, {'n', U});
    Go(2, 3);
    Key(KB_END);
    EXPECT_EQ(Text(2, 0, 16), "abc       LBLklm");
    EXPECT_EQ(Text(3, 0, 3), "nnn");

    Go(2, 1);
    Key(KB_END, true);
    // Ctrl+End passes the label instead of stopping there, so "klm" behind it goes as well while
    // LBL keeps its text and attribute.
    EXPECT_EQ(Text(2, 0, 16), "a         LBL   ");
    EXPECT_EQ(Text(3, 0, 80), std::string(80, ' '));
    EXPECT_EQ(At(2, 11).m_wAttr, P);
    EXPECT_EQ(m_pTerm->Row(), 2);
    EXPECT_EQ(m_pTerm->Column(), 1);
}

// End with the write position on a protected cell: that cell stays, and
// the clear's walk goes on into the field after it, up to the next
// protected cell or the row's end. The write position does not move.
TEST_F(TerminalTest, EndOnAProtectedCellClearsTheFieldAfterIt)
{
    struct EndCase {
        const char* name;
        std::vector<Cell> row;  // row 2 from column 0; the rest holds 'z' unprotected
        int col;                // write position
        // clearedTo is exclusive. In the first case the position is on column 4 of the label,
        // columns 5 to 9 are cleared, and the Q in column 10 ends the walk.
        int clearedFrom, clearedTo;
    };
    const EndCase cases[] = {
        {"a field closed by a label", Cells("abc", U) + Cells("LB", P) + Cells("defgh", U) + Cells("Q", P) + Cells("ijk", U),
         4, 5, 10},
        {"a field to the end of the row", Cells("abc", U) + Cells("LB", P), 4, 5, 80},
        {"a flashing field", Cells("L", P | F) + Cells("de", U | F) + Cells("Q", P), 0, 1, 3},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        FillRow(2, {'z', U});
        FillRow(3, {'n', U});
        Put(2, 0, c.row);
        std::vector<Cell> want = Screen();
        for (int col = c.clearedFrom; col < c.clearedTo; ++col)
            want[Index(2, col)] = {' ', 0};
        Go(2, c.col);
        Key(KB_END);
        EXPECT_CELLS(Screen(), want);
        EXPECT_EQ(m_pTerm->Row(), 2);
        EXPECT_EQ(m_pTerm->Column(), c.col);
        EXPECT_EQ(m_pTerm->Cursor(), m_pTerm->Current());
    }
}

struct EditCase {
    const char* name;
    unsigned char code;
    std::vector<Cell> before;  // row 0 from column 0; the rest of the row holds 'z' plain
    int col;                   // write position
    std::vector<Cell> after;
};

TEST_F(TerminalTest, InsertAndDeleteStayInsideTheField)
{
    const Cell blank{' ', 0};
    // A typed line as Return leaves it: text, pilcrow, and skipped cells up to column 79. After
    // the delete the pilcrow has moved one cell left and the skipped cells are plain blanks, with
    // U and S gone.
    std::vector<Cell> markRow = Cells("ab", U) + std::vector<Cell>{{PILCROW, U}};
    markRow.resize(80, {' ', U | S});
    std::vector<Cell> markRowAfter = Cells("b", U) + std::vector<Cell>{{PILCROW, U}};
    markRowAfter.resize(80, blank);
    // The same for a host line end, but closed by a label in column 5. The blanking stops there,
    // so both versions of the row are seven cells long.
    std::vector<Cell> lfRow = Cells("ab", U) + std::vector<Cell>{{LF, 0}} + Cells("  ", S) + Cells("LB", P);
    std::vector<Cell> lfRowAfter = Cells("b", U) + std::vector<Cell>{{LF, 0}, blank, blank, blank} + Cells("LB", P);
    std::vector<Cell> fullRow(80, {'q', U});
    std::vector<Cell> fullRowAfter = fullRow;
    // Insert at column 78 pushes its q into column 79, and the q that was there is lost instead of
    // moving to the next row.
    fullRowAfter[78] = blank;

    // Inside a field the run ends at the next protected cell or the row's end. Insert drops the
    // run's last character, "abcd" to " abc", and Delete blanks its last cell, "abcd" to "bcd ".
    // On a protected or skipped cell both keys do nothing.
    const EditCase cases[] = {
        {"insert before a protected cell", KB_INSERT, Cells("abcd", U) + Cells("P", P), 0,
         std::vector<Cell>{blank} + Cells("abc", U) + Cells("P", P)},
        {"delete before a protected cell", KB_DELETE, Cells("abcd", U) + Cells("P", P), 0,
         Cells("bcd", U) + std::vector<Cell>{blank} + Cells("P", P)},
        {"insert inside the field", KB_INSERT, Cells("abcd", U) + Cells("P", P), 1,
         Cells("a", U) + std::vector<Cell>{blank} + Cells("bc", U) + Cells("P", P)},
        {"insert on the only cell before a label", KB_INSERT, Cells("a", U) + Cells("P", P), 0,
         std::vector<Cell>{blank} + Cells("P", P)},
        {"delete on the only cell before a label", KB_DELETE, Cells("a", U) + Cells("P", P), 0,
         std::vector<Cell>{blank} + Cells("P", P)},
        {"delete over a pilcrow blanks the skipped rest", KB_DELETE, markRow, 0, markRowAfter},
        {"delete over a host line end", KB_DELETE, lfRow, 0, lfRowAfter},
        {"the run stops at the end of the row", KB_INSERT, fullRow, 78, fullRowAfter},
        {"insert on a skipped cell", KB_INSERT, Cells(" ", U | S) + Cells("bcd", U), 0,
         Cells(" ", U | S) + Cells("bcd", U)},
        {"delete on a skipped cell", KB_DELETE, Cells(" ", U | S) + Cells("bcd", U), 0,
         Cells(" ", U | S) + Cells("bcd", U)},
        {"insert on a protected cell", KB_INSERT, Cells("PQ", P) + Cells("bcd", U), 0, Cells("PQ", P) + Cells("bcd", U)},
        {"delete on a protected cell", KB_DELETE, Cells("PQ", P) + Cells("bcd", U), 0, Cells("PQ", P) + Cells("bcd", U)},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate(QLSA);
        // The rest of the row is plain 'z' and the next row unprotected 'r', so a shift that runs
        // past its end changes cells that the comparison covers.
        FillRow(0, {'z', 0});
        FillRow(1, {'r', U});
        Put(0, 0, c.before);
        std::vector<Cell> want = RowCells(0);
        for (size_t k = 0; k < c.after.size(); ++k)
            want[k] = c.after[k];
        const std::vector<Cell> nextRow = RowCells(1);
        Go(0, c.col);
        Key(c.code);
        EXPECT_CELLS(RowCells(0), want);
        EXPECT_CELLS(RowCells(1), nextRow);
        EXPECT_EQ(m_pTerm->Row(), 0);
        EXPECT_EQ(m_pTerm->Column(), c.col);
    }
}

TEST_F(TerminalTest, CtrlInsertAndDeleteMoveWholeRows)
{
    for (unsigned char code : {KB_INSERT, KB_DELETE}) {
        SCOPED_TRACE(static_cast<int>(code));
        Recreate(QLSA);
        for (int r = 0; r < 25; ++r)
            FillRow(r, {static_cast<unsigned char>('A' + r), 0});
        Go(3, 0);
        Key(code, true);
        for (int r = 0; r < 25; ++r) {
            SCOPED_TRACE(r);
            // Starts from the unchanged row. For Insert, row 3 becomes blank, later rows take the
            // letter of the row above and the last row is lost; for Delete, rows from 3 on take
            // the letter of the row below and row 24 becomes blank.
            std::string want(80, static_cast<char>('A' + r));
            if (code == KB_INSERT && r == 3)
                want = std::string(80, ' ');
            else if (code == KB_INSERT && r > 3)
                want = std::string(80, static_cast<char>('A' + r - 1));
            else if (code == KB_DELETE && r == 24)
                want = std::string(80, ' ');
            else if (code == KB_DELETE && r >= 3)
                want = std::string(80, static_cast<char>('A' + r + 1));
            EXPECT_EQ(Text(r, 0, 80), want);
        }
        // The cell array has one more row behind the screen. It has to be blank after both moves,
        // so a row pushed off the bottom must not be left there.
        for (int c = 0; c < 80; ++c)
            EXPECT_EQ(m_pTerm->ScreenEnd()[c].m_cChar, ' ');
    }
}

TEST_F(TerminalTest, EveryKeyMakesTheKeyboardStationCurrent)
{
    // Covers keys that move, edit, transmit or do nothing, together with two codes for which the
    // other tests expect no action of their own.
    const unsigned char keys[] = {KB_RIGHT, KB_PAGEDOWN, KB_BACKSPACE, KB_INSERT, KB_DELETE, KB_END, KB_TRANSMIT,
                                  0x3B, 0x00};
    for (unsigned char code : keys) {
        SCOPED_TRACE(static_cast<int>(code));
        Recreate(QLSA);
        Put(0, 0, Cells("P", P));  // Insert and Delete do nothing here
        // A message for the absent station 0x02 takes the current station away first; otherwise
        // station 0 would be current already and the test would prove nothing.
        EXPECT_EQ(Feed(HostMessage(0x02, 0x01, "x")), RC_NONE);
        ASSERT_EQ(m_pTerm->m_nCurStation, NO_STATION);
        Go(0, 0);
        Key(code);
        EXPECT_EQ(m_pTerm->m_nCurStation, 0);
    }
}

// ---------------------------------------------------------------------------
// Hostile input

// Streams built from frame pieces and heavy on controls, so that most of the
// interpreter's states and commands are reached, not just the idle state.
std::string HostileStream(std::mt19937& rng, size_t size, bool highBit)
{
    // ESC is listed three times to raise its share. Together with the extra digits in the text
    // runs this makes complete ESC commands frequent.
    static const unsigned char kControls[] = {NUL, BEL, HT, LF, VT, FF, CR, DC1, DC2, DC3, DC4, SYN, ESC, ESC, ESC,
                                              0x01, 0x02, 0x04, 0x1F};
    // Covers the station addresses, two without a station, the four QLSA addresses and 0x30 just
    // past them. The values are below 0x80, so the 7-bit mask at the end leaves the frames intact.
    static const unsigned char kAddresses[] = {0x00, 0x01, 0x02, 0x03, QLSA, QLSA + 1, QLSA + 2, QLSA + 3, 0x30};
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string out;
    while (out.size() < size) {
        // Polls end the walk of a read, so they are kept rare enough for most
        // of each read to be interpreted.
        const int kind = pick(64);
        // Out of 64 kinds, 1 is a poll, 5 are message headings, 3 are message ends, 2 are raw
        // bytes and the other 53 are text runs of 1 to 64 bytes. The last piece may carry the
        // stream past the requested size.
        if (kind == 0) {
            out += HostPoll(kAddresses[pick(9)], static_cast<unsigned char>(pick(3) == 0 ? 0 : pick(128)),
                        static_cast<unsigned char>(pick(256)));
        } else if (kind < 6) {
            out += Bytes({SYN, SYN, SOH, pick(4) == 0 ? kAddresses[pick(9)] : KBD_ADDRESS, pick(128), STX});
        } else if (kind < 9) {
            out += Bytes({ETX, pick(256)});
        } else if (kind < 11) {
            for (int n = pick(16); n > 0; --n)
                out.push_back(static_cast<char>(pick(256)));
        } else {
            for (int n = 1 + pick(64); n > 0; --n) {
                if (pick(2) == 0)
                    out.push_back(static_cast<char>(0x20 + pick(0x60)));
                else if (pick(4) == 0)
                    out.push_back(static_cast<char>('0' + pick(10)));
                else
                    out.push_back(static_cast<char>(kControls[pick(sizeof kControls)]));
            }
        }
    }
    // With the mask the stream is pure 7-bit data. Without it, raw bytes, check bytes and trigger
    // bytes can also lie above 0x7F and reach the interpreter as negative values where char is
    // signed.
    if (!highBit)
        for (char& c : out)
            c = static_cast<char>(c & 0x7F);
    return out;
}

// Returns the first broken rule, or an empty string when the state is sound. Row and column are
// checked before the write position, which is computed from them.
std::string BrokenInvariant(const CVT7181Core& t)
{
    const CCharCell* cells = t.Cells();
    const CCharCell* end = t.ScreenEnd();
    if (t.Row() >= t.Rows())
        return "row off the screen";
    if (t.Column() >= t.Columns())
        return "column off the screen";
    // The core keeps the position twice, as row and column and as a cell pointer. A move that
    // updated just one of them would write to a different place than it reports.
    if (t.Current() != cells + t.Row() * t.Columns() + t.Column())
        return "write position does not match row and column";
    if (t.SOM() < cells || t.SOM() >= end)
        return "SOM off the screen";
    if (t.Cursor() < cells || t.Cursor() >= end)
        return "cursor off the screen";
    // The link sends m_nTxLength bytes out of m_strTxBlock, so a longer length would read past the
    // string. A shorter one is allowed, since a reset poll zeroes the length alone.
    if (t.m_nTxLength < 0 || t.m_nTxLength > static_cast<int>(t.m_strTxBlock.size()))
        return "length to send outside the block";
    if (t.m_nTxLength > TX_BUFFER_SIZE)
        return "length to send beyond the buffer";
    if (t.m_nCurStation < 0 || t.m_nCurStation > NO_STATION)
        return "current station out of range";
    // Replies and status changes made while no station is current must not leak into this entry,
    // or the next absent station would seem to have a status.
    if (t.m_StationTable[NO_STATION].status != 0)
        return "no-station entry has a status";
    if (t.m_StationTable[0].txLength < 0 || t.m_StationTable[0].txLength > TX_BUFFER_SIZE)
        return "station block length out of range";
    // Writes that run past the last cell land in this row first, so it serves as a tripwire for
    // overruns of up to 80 cells.
    for (int c = 0; c < t.Columns(); ++c)
        if (end[c].m_cChar != ' ' || end[c].m_wAttr != 0)
            return "spare row written";
    return std::string();
}

TEST_F(TerminalTest, HostileInputKeepsTheTerminalSound)
{
    constexpr size_t STREAM_BYTES = 1 << 20;
    // KB_TRANSMIT is listed twice so that blocks are prepared more often. The elements are single
    // bytes, so sizeof kKeys below is also their count.
    static const unsigned char kKeys[] = {KB_TRANSMIT, KB_TRANSMIT, KB_RETURN, KB_HOME, KB_UP, KB_PAGEUP, KB_LEFT,
                                          KB_RIGHT, KB_END, KB_DOWN, KB_PAGEDOWN, KB_INSERT, KB_DELETE, KB_BACKSPACE,
                                          0x3B, 0x00};
    // The new odd QLSA address assertion is expected here; no other.
    CAssertCapture capture;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Recreate(QLSA);
        std::mt19937 rng(seed);
        // Even seeds keep the high bit and odd ones are masked, which gives two streams of each
        // sort.
        const std::string stream = HostileStream(rng, STREAM_BYTES, seed % 2 == 0);
        size_t at = 0;
        int reads = 0;
        while (at < stream.size()) {
            // Reads of 1 to 4096 bytes cut frames at arbitrary places, including between a control
            // and its parameter or between ETX and its check byte. The minimum keeps the last read
            // from running past the stream.
            const size_t size = std::min<size_t>(1 + rng() % 4096, stream.size() - at);
            const int code = Feed(stream.substr(at, size));
            at += size;
            ++reads;
            ASSERT_TRUE(code == RC_NONE || code == RC_RESET || code == RC_ACK_QLSA || code == RC_ACK_POLL ||
                        code == RC_STATUS || code == RC_SEND_BLOCK || code == RC_ACK || code == RC_NAK)
                << "code " << code << " after read " << reads;
            // Up to three keys fall between reads, often while a frame is half received, so
            // keyboard actions meet every sort of carried-over parser state and a cursor that may
            // have been moved at random.
            for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
                const bool ctrl = rng() % 2 == 0;
                const unsigned char function = rng() % 4 == 0 ? static_cast<unsigned char>(rng() % 256) : 0;
                Key(kKeys[rng() % sizeof kKeys], ctrl, function);
                if (rng() % 8 == 0)
                    Go(static_cast<int>(rng() % 25), static_cast<int>(rng() % 80));
            }
            // Checked after each read and its keys, so a failure names the read that broke the
            // rule. The ASSERT stops the test there, before a damaged core is driven further.
            const std::string broken = BrokenInvariant(*m_pTerm);
            ASSERT_EQ(broken, "") << "after read " << reads << " at byte " << at;
        }
    }
    // The report for a new odd QLSA address carries the condition "false", so a report with
    // another condition text fails here even though the invariants held.
    for (const std::string& cond : capture.Conditions())
        EXPECT_EQ(cond, "false");
}

}  // namespace
