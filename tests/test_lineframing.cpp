// Tests of the line framing without a window or a display: the frame found
// in each read, its block check on 7 bits, what reaches the terminal core
// and what does not, and the reply that each result code selects.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "lineframing.h"
#include "support_frames.h"
#include "vt7181core.h"

namespace {

constexpr unsigned char QLSA = 0x2C;  // "-qlsa 44"

// A terminal core and its framing, set up as the window sets them up from
// "-qlsa 44" with no host to connect to.
class FramingTest : public ::testing::Test {
protected:
    void SetUp() override { Recreate(); }

    void Recreate()
    {
        m_pTerminal = std::make_unique<CVT7181Core>();
        ASSERT_TRUE(m_pTerminal->Init());
        m_framing = CLineFraming();
    }
    void SetupOffline()
    {
        m_pTerminal->m_nQLSA = QLSA;
        m_pTerminal->VDU_Setup(CString(""));
    }

    CVT7181Core& Term() { return *m_pTerminal; }
    std::string Row0(int count)
    {
        std::string out;
        for (int c = 0; c < count; ++c)
            out.push_back(Term().Address(static_cast<unsigned char>(c), 0)->m_cChar);
        return out;
    }
    unsigned char KbdStatus() { return Term().m_StationTable[0].status; }

    std::unique_ptr<CVT7181Core> m_pTerminal;
    CLineFraming m_framing;
};

}  // namespace

// ---------------------------------------------------------------------------
// Framing and block check

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<int> codes;
    const char* row0;  // first three cells afterwards
};

TEST_F(FramingTest, FramingAndBlockCheckOfReads)
{
    const std::string good = Bytes({0x16, 0x16, 0x01, 0x01, 0x01, 0x02, 0x41, 0x03, 0x40});
    const std::string twin = Bytes({0x16, 0x16, 0x01, 0x01, 0x01, 0x02, 0x41, 0x03, 0x41});
    const FramingCase cases[] = {
        {"worked example poll", {HostPoll(QLSA, 0x01)}, {RC_ACK_QLSA}, "   "},
        {"the block check covers STX", {good}, {RC_ACK}, "A  "},
        {"a wrong check does not reach the terminal", {twin}, {RC_BAD_BCC}, "   "},
        {"SYN, another byte, SYN still frames", {Bytes({SYN, 'x', SYN, SOH, 1, 1, STX, 'A', ETX, 0x41})}, {RC_BAD_BCC},
         "   "},
        {"SYN, another byte, SYN with a right check", {Bytes({SYN, 'x', SYN, SOH, 1, 1, STX, 'A', ETX, 0x40})}, {RC_ACK},
         "A  "},
        {"0x96 is a SYN", {Bytes({0x96, 0x96, 0x81, 0x81, 0x81, 0x82, 0xC1, 0x83, 0xC1})}, {RC_BAD_BCC}, "   "},
        {"bit 7 is cleared before the check", {Bytes({0x96, 0x96, 0x81, 0x81, 0x81, 0x82, 0xC1, 0x83, 0xC0})}, {RC_ACK},
         "A  "},
        {"a check byte with bit 7 compares on 7 bits", {Bytes({SYN, SYN, SOH, 1, 1, STX, 'A', ETX, 0xC0})}, {RC_ACK},
         "A  "},
        {"every byte between SOH and STX is heading", {Bytes({SYN, SYN, SOH, 1, 1, 1, 7, STX, 'A', ETX, 0x40})}, {RC_ACK},
         "A  "},
        {"only the first message is checked", {HostMessage(1, 1, "A") + Bytes({SYN, SYN, SOH, 1, 1, STX, 'B', ETX, 0x7F})}, {RC_ACK},
         "AB "},
        {"a bad first message fails the whole read", {twin + HostMessage(1, 1, "B")}, {RC_BAD_BCC}, "   "},
        {"after a poll nothing is checked", {HostPoll(QLSA, 0x01) + twin}, {RC_ACK_QLSA}, "   "},
        {"a message split over two reads", {Bytes({SYN, SYN, SOH, 1, 1, STX, 'A', 'B'}), Bytes({'C', ETX, 0x00})},
         {RC_BAD_BCC, RC_NONE}, "   "},
        {"framing starts afresh with every read", {Bytes({SYN}), Bytes({SYN, SOH, 1, 1, STX, 'A', ETX, 0x41})},
         {RC_NONE, RC_ACK}, "A  "},
        {"a read with no frame goes through unchecked", {Bytes({'a', ETX, 0x7F})}, {RC_NONE}, "   "},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate();
        SetupOffline();
        ASSERT_EQ(c.reads.size(), c.codes.size());
        for (size_t k = 0; k < c.reads.size(); ++k)
            EXPECT_EQ(m_framing.HandleRead(Term(), c.reads[k]), c.codes[k]) << "read " << k;
        EXPECT_EQ(Row0(3), c.row0);
        EXPECT_EQ(KbdStatus(), 0x60);
        EXPECT_EQ(Term().m_nParseState, 0);
        EXPECT_EQ(Term().m_nCurStation, 0);
    }
}

TEST_F(FramingTest, BytesBeforeTheFirstSynReachTheTerminal)
{
    SetupOffline();
    // The terminal is inside a message's text from an earlier read.
    Term().ProcessData(6, Bytes({SYN, SYN, SOH, 1, 1, STX}));
    EXPECT_EQ(m_framing.HandleRead(Term(), Bytes({'x', 'y'}) + HostMessage(1, 1, "A")), RC_ACK);
    EXPECT_EQ(Row0(3), "xyA");
}

TEST_F(FramingTest, FailedCheckLeavesTheTerminalAsItWas)
{
    SetupOffline();
    // A message for an address no station has: the current station becomes
    // none. (Not 0x02: the framing would take that heading byte for STX.)
    EXPECT_EQ(m_framing.HandleRead(Term(), HostMessage(0x30, 1, "x")), RC_NONE);
    ASSERT_EQ(Term().m_nCurStation, NO_STATION);
    std::string bad = HostMessage(1, 1, "Q");
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    EXPECT_EQ(m_framing.HandleRead(Term(), bad), RC_BAD_BCC);
    EXPECT_EQ(Term().m_nCurStation, NO_STATION);
    EXPECT_EQ(Row0(1), " ");
    EXPECT_EQ(CLineFraming::ReplyFor(RC_BAD_BCC, Term()), Bytes({SYN, SYN, 0x00, NAK}));
}

// ---------------------------------------------------------------------------
// Replies

struct ReplyCase {
    int code;
    std::string reply;
};

TEST_F(FramingTest, ReplyForEachResultCode)
{
    SetupOffline();
    CVT7181Core& t = Term();
    // A block with zero bytes in it; only the first m_nTxLength bytes go out.
    t.m_strTxBlock = Bytes({SYN, SYN, SOH, 0x00, STX, 0x00, 'a', ETX, 0x61, 0x7E});
    t.m_nTxLength = 9;
    const std::string block = t.m_strTxBlock.substr(0, 9);
    const std::string ack = Bytes({SYN, SYN, 0x60, ACK});
    const std::string nak = Bytes({SYN, SYN, 0x60, NAK});
    const ReplyCase cases[] = {
        {INT_MIN, ""}, {-5, ""},  {-1, ""},     {0, ""},      {1, ""},      {9, ""},      {10, ack},
        {11, ack},     {12, ack}, {13, ack},    {19, ack},    {20, block},  {22, block},  {29, block},
        {30, ack},     {31, nak}, {32, nak},    {33, nak},    {100, nak},   {INT_MAX, nak},
    };
    for (const ReplyCase& c : cases)
        EXPECT_EQ(Hex(CLineFraming::ReplyFor(c.code, t)), Hex(c.reply)) << "code " << c.code;

    t.m_nTxLength = 0;
    EXPECT_EQ(CLineFraming::ReplyFor(RC_SEND_BLOCK, t), "");

    // The short reply carries the current station's status byte.
    t.m_StationTable[0].status = 0x42;
    EXPECT_EQ(Hex(CLineFraming::ReplyFor(RC_ACK_QLSA, t)), Hex(Bytes({SYN, SYN, 0x42, ACK})));
    t.m_nCurStation = NO_STATION;
    EXPECT_EQ(Hex(CLineFraming::ReplyFor(RC_ACK_QLSA, t)), Hex(Bytes({SYN, SYN, 0x00, ACK})));
    EXPECT_EQ(Hex(CLineFraming::ReplyFor(RC_NAK, t)), Hex(Bytes({SYN, SYN, 0x00, NAK})));
}
