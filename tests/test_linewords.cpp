// Tests of the line log's words: polls, messages, replies and stray bytes as
// an operator reads them in the log, and the entries the terminal's log gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linewords.h"
#include "support_files.h"
#include "support_frames.h"
#include "vt7181core.h"

namespace {

struct WordsCase {
    std::string bytes;
    std::string want;
};

TEST(LineWords, HostReadsInWords)
{
    const WordsCase cases[] = {
        {HostPoll(0x2C, 0x01), "poll of address 0x2C, second byte 0x01"},
        {HostPoll(0x2C, 0x00), "poll of address 0x2C, second byte 0x00"},
        {HostMessage(0x2C, 0x01, "A"), "message to address 0x2C, second byte 0x01, block check ok: \"A\""},
        {HostMessage(0x2D, 0x21, std::string("\x1B" "a\x0C" "Hi\x11", 6)),
         "message to address 0x2D, second byte 0x21, block check ok: \"<ESC>a<FF>Hi<DC1>\""},
        {Bytes({SYN, SYN, SOH, 0x2C, 0x01, STX, 'A', ETX, 'A'}),
         "message to address 0x2C, second byte 0x01, block check WRONG (0x41, the text calls for 0x40): \"A\""},
        {Bytes({SYN, SYN, SOH, 0x2C, 0x01, STX, 'A', 'B'}),
         "message to address 0x2C, second byte 0x01, text without ETX: \"AB\""},
        {Bytes({SYN, SYN, SOH, 0x2C, 0x01, STX, 'A', ETX}),
         "message to address 0x2C, second byte 0x01, no block check character: \"A\""},
        {Bytes({SYN, SYN, SOH, 0x2C}), "message heading without STX"},
        {Bytes({SYN, SYN, EOT, 0x2C}), "poll cut short (1 of its 3 bytes after EOT)"},
        {Bytes({'x', 'y', SYN, SYN, SYN, EOT, 0x2C, 0x01, 0x05}),
         "poll of address 0x2C, second byte 0x01; 2 byte(s) outside any frame"},
        {HostPoll(0x2C, 0x01) + HostMessage(0x2C, 0x01, "B"),
         "poll of address 0x2C, second byte 0x01; message to address 0x2C, second byte 0x01, block check ok: \"B\""},
        {Bytes({SYN}), "SYN without a frame"},
        {Bytes({SYN, SYN, 'Q'}), "SYN then Q"},
        {"abc", "3 byte(s) outside any frame"},
    };
    for (const WordsCase& c : cases)
        EXPECT_EQ(c.want, DescribeHostRead(c.bytes)) << Hex(c.bytes);
}

TEST(LineWords, RepliesInWords)
{
    const std::string block = Bytes({SYN, SYN, SOH, 0x2C, STX}) + "12" + Bytes({0x12}) + "9" + Bytes({ETX});
    const WordsCase cases[] = {
        {Bytes({SYN, SYN, 0x60, ACK}), "ACK, status 0x60"},
        {Bytes({SYN, SYN, 0x62, NAK}), "NAK, status 0x62"},
        {block + std::string(1, static_cast<char>(BlockCheck(block.substr(4)))),
         "data block from address 0x2C, block check ok: \"12<DC2>9\""},
        {block, "data block from address 0x2C, no block check character: \"12<DC2>9\""},
        {Bytes({SYN, SYN, 0x60}), "3 byte(s) of no known reply"},
    };
    for (const WordsCase& c : cases)
        EXPECT_EQ(c.want, DescribeReply(c.bytes)) << Hex(c.bytes);
}

// A reply's text as the host reads it, and a host message's as the
// terminal does: parameters of ESC (and, from the host, of the cursor
// addresses) are never taken for the ETX that ends the text.
TEST(LineWords, FrameTextsReadAsTheirReaderTakesThem)
{
    auto reply = [](const std::string& text) {
        const std::string block = Bytes({SYN, SYN, SOH, 0x01, STX}) + text + Bytes({ETX});
        return block + std::string(1, static_cast<char>(BlockCheck(block.substr(4))));
    };
    const WordsCase replies[] = {
        // Ctrl+C: the function number is the value of ETX.
        {reply(Bytes({ESC, 0x03})), "data block from address 0x01, block check ok: function 3"},
        {reply(Bytes({ESC, 0x01})), "data block from address 0x01, block check ok: function 1"},
        // The pound sign goes as 0x24, the dollar sign as 0x5C, a line end as LF.
        {reply("12\x24" "5\x5C" "\n9"), "data block from address 0x01, block check ok: \"12\xC2\xA3" "5$\xC2\xB6" "9\""},
    };
    for (const WordsCase& c : replies)
        EXPECT_EQ(c.want, DescribeReply(c.bytes)) << Hex(c.bytes);

    const WordsCase reads[] = {
        {HostMessage(0x01, 0x01, Bytes({VT, 0x24, HT, 0x2C}) + "Qty\x24"),
         "message to address 0x01, second byte 0x01, block check ok: \"<row 4><column 12>Qty\xC2\xA3\""},
        // A column address of 3 is off the screen, but it is the address's
        // byte, not the end of the text.
        {HostMessage(0x01, 0x01, Bytes({HT, ETX}) + "A"),
         "message to address 0x01, second byte 0x01, block check ok: \"<column 0x03, off the screen>A\""},
        {HostMessage(0x01, 0x01, Bytes({ESC, ETX, LF})),
         "message to address 0x01, second byte 0x01, block check ok: \"<ESC><ETX>\xC2\xB6\""},
    };
    for (const WordsCase& c : reads)
        EXPECT_EQ(c.want, DescribeHostRead(c.bytes)) << Hex(c.bytes);
}

TEST(LineWords, HexComesInRowsOf32Bytes)
{
    EXPECT_TRUE(HexRows("").empty());
    EXPECT_EQ(std::vector<std::string>{"16 16 04 2C 01 05"}, HexRows(HostPoll(0x2C, 0x01)));
    const std::vector<std::string> rows = HexRows(std::string(65, 'A'));
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(32u * 3 - 1, rows[0].size());
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ("41", rows[2]);
}

TEST(LineWords, TextShowsEveryControlAndTheUpperHalfByName)
{
    EXPECT_EQ("<NUL><SOH><US> ~<DEL><0x80><0xFF>", TextInWords(std::string("\0\x01\x1F \x7E\x7F\x80\xFF", 8)));
}

TEST(LineWords, TerminalLogGetsReadsMaskedToSevenBitsAndRepliesAsSent)
{
    char path[] = "/tmp/velmar-linewords-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    CVT7181Core terminal;
    LogHostRead(terminal, HostPoll(0x2C, 0x01));  // log closed: nothing, no crash
    terminal.OpenLog(path, LINE_LOG_LEVEL);
    LogHostRead(terminal, Bytes({0x96, 0x96, 0x84, 0xAC, 0x01, 0x05}));
    LogReply(terminal, Bytes({SYN, SYN, 0x60, ACK}));
    LogHostRead(terminal, std::string(33, 'A'));
    LogLinkEvent(terminal, "down");
    terminal.m_log.Close();

    const std::vector<std::string> raw = UnstampedLogLines(path);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::remove(path);
    ASSERT_EQ(raw.size(), lines.size());
    ASSERT_EQ(3u + 8u + 3u, lines.size());
    const std::vector<std::string> want = {
        "host  16 16 04 2C 01 05",
        "host  poll of address 0x2C, second byte 0x01",
        "reply 16 16 60 06",
        "reply ACK, status 0x60",
        "host  " + HexRows(std::string(32, 'A'))[0],
        "host  41",
        "host  33 byte(s) outside any frame",
        "link  down",
    };
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(want[i], raw[3 + i]);
    // One entry for each read: its later lines carry no stamp of their own.
    EXPECT_EQ(std::string(LINE_LOG_STAMP_WIDTH, ' '), lines[4].substr(0, LINE_LOG_STAMP_WIDTH));
    EXPECT_NE(' ', lines[5][LINE_LOG_STAMP_WIDTH - 2]) << "a reply's entry begins with a stamp";
}

}  // namespace
