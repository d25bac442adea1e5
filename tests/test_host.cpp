// Tests of velmar-host: the screen compiler, the block decoder and reply
// parser, the script parser, and the host program itself over loopback TCP
// against a fake terminal that answers as the terminal does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "blockdecoder.h"
#include "hostoptions.h"
#include "hostproto.h"
#include "hostscript.h"
#include "hostsession.h"
#include "screencompiler.h"

namespace {

using vhost::ACK;
using vhost::DC1;
using vhost::DC2;
using vhost::DC3;
using vhost::DC4;
using vhost::EOT;
using vhost::ESC;
using vhost::ETX;
using vhost::FF;
using vhost::HT;
using vhost::LF;
using vhost::NAK;
using vhost::SOH;
using vhost::STX;
using vhost::SYN;
using vhost::VT;

// Takes ints so that a list can mix characters with values above 0x7F such as 0xE9, which would
// not fit a signed char without a cast. Each is cut to one byte and appended singly, so a 0x00 in
// the middle, such as the station address of a block, stays in the string instead of ending it.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string str;
    for (int b : bytes)
        str += static_cast<char>(b);
    return str;
}

// A data block as the terminal builds it, station address 0.
std::string Block(const std::string& strText)
{
    // The check is the XOR of STX, the text and ETX; SYN, SOH and the station address stay out of
    // it. For the text DC2 "abc" it runs 0x02, 0x10, 0x71, 0x13, 0x70 and ends, after ETX, at
    // 0x73, the value that the frames written out by hand below carry.
    uint8_t nCheck = STX;
    for (unsigned char c : strText)
        nCheck ^= c;
    nCheck ^= ETX;
    return Bytes({SYN, SYN, SOH, 0x00, STX}) + strText + Bytes({ETX, nCheck});
}

// The terminal's short reply is four bytes: SYN SYN, a status byte, then ACK or NAK. Tests send
// this one wherever a screen or a poll is simply accepted.
const std::string kAck60 = Bytes({SYN, SYN, 0x60, ACK});

// Compiles a screen that the test takes to be valid. A failure is recorded with the source and the
// position, but the test goes on with whatever text was produced, because an ASSERT cannot be used
// in a function that returns a value. A null pEcho stands for "no block received yet".
std::string Compile(const std::string& strSource, const vhost::CDataBlock* pEcho = nullptr)
{
    std::string strText;
    vhost::CCompileError error;
    EXPECT_TRUE(vhost::CompileScreen(strSource, pEcho, strText, error)) << strSource << ": " << error.Format();
    return strText;
}

// Decodes a frame whose framing must be right. Only the framing is demanded here: a block with a
// wrong check character also decodes, with m_bCheckOk false, so a test that cares about the check
// has to look at that member itself.
vhost::CDataBlock Decode(const std::string& strFrame)
{
    vhost::CDataBlock block;
    std::string strError;
    EXPECT_TRUE(vhost::DecodeBlock(strFrame, block, strError)) << strError;
    return block;
}

// ---------------------------------------------------------------- compiler

struct ControlCase {
    // A row pairs a piece of screen source with the exact message bytes that it must become.
    const char* pszSource;
    std::string strWant;
};

// Positions are sent as VT plus row and HT plus column, each with 0x20 added: {at 24 79} gives
// 0x20 + 24 = 0x38 and 0x20 + 79 = 0x6F. Line ends in the source only lay it out and leave no byte
// in the message, so a line feed has to be asked for with {lf}. A doubled opening brace stands for
// one literal brace.
TEST(ScreenCompiler, TranslatesControlsAndTextToMessageBytes)
{
    const ControlCase kCases[] = {
        {"{clear}", Bytes({ESC, '5'})},
        {"{at 2 5}", Bytes({VT, 0x22, HT, 0x25})},
        {"{at 24 79}", Bytes({VT, 0x38, HT, 0x6F})},
        {"{row 3}{col 0}", Bytes({VT, 0x23, HT, 0x20})},
        {"{protect}", Bytes({DC1})},
        {"{protect flash}", Bytes({DC2})},
        {"{field}", Bytes({DC4})},
        {"{field flash}", Bytes({DC3})},
        {"{som}", Bytes({ESC, '6'})},
        {"{lf}", Bytes({LF})},
        {"{home}", Bytes({FF})},
        {"{scroll}", Bytes({ESC, '7'})},
        {"{receive}", Bytes({ESC, '1'})},
        {"{send}", Bytes({ESC, '4'})},
        {"{local output}{local input}", Bytes({ESC, '2', ESC, '3'})},
        {"{{x}", "{x}"},
        {"{0x07}{0x7f}", Bytes({0x07, 0x7F})},
        // The terminal shows 0x24 as the pound sign and 0x5C as the dollar sign.
        {"{pound}{dollar}", Bytes({0x24, 0x5C})},
        {"$5", Bytes({0x5C, '5'})},
        {"\xC2\xA3" "9", Bytes({0x24, '9'})},
        {"ab\ncd\r\n", "abcd"},
        {"{sp 3}|", "   |"},
        {"{# a note for the reader}x", "x"},
        {"Name:{field}{sp 2}", Bytes({'N', 'a', 'm', 'e', ':', DC4, ' ', ' '})},
    };
    // Both sides are turned into hex first, so that a failure prints readable bytes rather than
    // raw control characters.
    for (const ControlCase& c : kCases)
        EXPECT_EQ(vhost::HexBytes(Compile(c.pszSource)), vhost::HexBytes(c.strWant)) << c.pszSource;
}

// Line and column count from 1 and point at the place to blame; pszWords is a fragment that the
// message must contain, not the whole message.
struct ErrorCase {
    const char* pszSource;
    int nLine;
    int nColumn;
    const char* pszWords;
};

TEST(ScreenCompiler, RejectsWhatTheTerminalCannotShowWithItsPosition)
{
    // The "too long" case is blamed on the end of the source rather than on a control: the three
    // {sp} controls take 9 + 9 + 8 = 26 characters, so column 27 is just behind them. Together
    // they ask for 4100 blanks.
    const ErrorCase kCases[] = {
        {"a\\b", 1, 2, "'\\'"},
        {"ok\n  {bogus}", 2, 3, "unknown control {bogus}"},
        {"{at 25 0}", 1, 1, "{at ROW COL}"},
        {"{at 0 80}", 1, 1, "{at ROW COL}"},
        {"{at 1}", 1, 1, "{at ROW COL}"},
        {"x{0x80}", 1, 2, "not a 7-bit byte"},
        {"{0x03}", 1, 1, "ETX"},
        {"{0xZZ}", 1, 1, "hexadecimal"},
        {"ab{clear\n}", 1, 3, "without '}'"},
        {"caf\xC3\xA9", 1, 4, "not 7-bit"},
        {"\tx", 1, 1, "tab"},
        {"{sp 0}", 1, 1, "{sp N}"},
        {"{}", 1, 1, "empty control"},
        {"{echo x}", 1, 1, "field number"},
        {"{sp 2000}{sp 2000}{sp 100}", 1, 27, "too long"},
        {"{# a comment\n over two lines }\n{bogus}", 3, 1, "unknown control"},
        {"x{# never closed", 1, 2, "comment"},
    };
    for (const ErrorCase& c : kCases) {
        std::string strText;
        vhost::CCompileError error;
        // A source that is wrongly accepted ends the test here, since the error fields checked
        // next would then say nothing about it.
        ASSERT_FALSE(vhost::CompileScreen(c.pszSource, nullptr, strText, error)) << c.pszSource;
        EXPECT_EQ(error.m_nLine, c.nLine) << c.pszSource;
        EXPECT_EQ(error.m_nColumn, c.nColumn) << c.pszSource;
        EXPECT_NE(error.m_strMessage.find(c.pszWords), std::string::npos) << c.pszSource << ": " << error.m_strMessage;
    }
}

// Text in an expect line goes through the same translation as screen text, so "$" becomes 0x5C and
// {pound} becomes 0x24, the bytes that the terminal sends back for them. Controls that move the
// cursor or set an attribute are refused, because they can't be part of a field's contents.
TEST(ScreenCompiler, ExpectedTextAllowsOnlyCharacters)
{
    std::string strText;
    vhost::CCompileError error;
    EXPECT_TRUE(vhost::CompilePlainText("a{pound}$ {lf}", strText, error));
    EXPECT_EQ(strText, Bytes({'a', 0x24, 0x5C, ' ', LF}));
    EXPECT_FALSE(vhost::CompilePlainText("a{at 1 1}", strText, error));
    EXPECT_FALSE(vhost::CompilePlainText("{field}", strText, error));
}

TEST(ScreenCompiler, EchoInsertsTheFieldsOfTheLastBlock)
{
    // Field 2 holds a line end, field 3 an 8-bit character; neither may reach
    // the message text as such.
    const vhost::CDataBlock block =
        Decode(Block(Bytes({DC2, 'a', 'b', ' ', ' ', DC3, 'c', LF, 'd', DC2, 0xE9, 'x', ' '})));
    // The block has three fields. Field 1 loses its trailing blanks, the line end in field 2
    // becomes a blank, and 0xE9 in field 3 becomes "?". Field 4 does not exist and no function key
    // was pressed, so {echo 4} and {function} both give nothing instead of an error.
    EXPECT_EQ(Compile("{echo 1}|{echo 2}|{echo 3}|{echo 4}|{function}", &block), "ab|c d|?x||");
    // {echo} without a number joins the fields in order, with one blank between them.
    EXPECT_EQ(Compile("[{echo}]", &block), "[ab c d ?x]");
    // Before the first block there is nothing to echo, and both forms compile to empty text; a
    // first screen may therefore contain them.
    EXPECT_EQ(Compile("[{echo 1}{echo}]", nullptr), "[]");

    // A function key arrives as ESC and the key's number in place of fields. The check is 0x02 ^
    // 0x1B ^ 0x03 ^ 0x03 = 0x19. The screen sees the number through {function}, while {echo} stays
    // empty.
    const vhost::CDataBlock function = Decode(Bytes({SYN, SYN, SOH, 0x00, STX, ESC, 0x03, ETX, 0x19}));
    EXPECT_EQ(Compile("key {function}, fields [{echo}]", &function), "key 3, fields []");
}

// For the text "A" the check is 0x02 ^ 0x41 ^ 0x03 = 0x40. Had the heading been counted in, its
// SOH and two address bytes would have changed the result.
TEST(HostProtocol, MessageCarriesHeadingTextAndBlockCheck)
{
    // The check covers STX, the text and ETX but not the heading.
    EXPECT_EQ(vhost::HexBytes(vhost::BuildMessage(0x01, 0x01, "A")), "16 16 01 01 01 02 41 03 40");
    // A poll has a fixed length of six bytes and no check character; the fake terminal below
    // relies on that length to cut polls out of the stream.
    EXPECT_EQ(vhost::HexBytes(vhost::BuildPoll(0x2C, 0x00)), "16 16 04 2C 00 05");
}

// Guards the built-in screens against edits that the terminal could not take: a frame larger than
// one read, a byte above 0x7F, or a wrong check. The second screen echoes the operator's input, so
// it is compiled against a sample block.
TEST(HostProtocol, DemoScreensAreSevenBitMessagesThatFitOneRead)
{
    vhost::CHostScript script;
    std::string strError;
    ASSERT_TRUE(vhost::LoadDemoScript(script, strError)) << strError;
    ASSERT_EQ(script.m_vSteps.size(), 2u);
    const vhost::CDataBlock block = Decode(Block(Bytes({DC2, 'S', 'm', 'i', 't', 'h'})));
    for (const vhost::CScriptStep& step : script.m_vSteps) {
        const std::string strFrame = vhost::BuildMessage(vhost::MSG_ADDRESS, vhost::MSG_HEADING_B,
                                                         Compile(step.m_strSource, &block));
        EXPECT_LE(strFrame.size(), vhost::MAX_READ_BYTES) << step.m_strName;
        // Index 5 is STX, behind SYN SYN SOH and the two heading bytes. The loop also runs over
        // the check character itself, and a value XORed with itself gives 0, so a right frame ends
        // at 0 whatever its text.
        uint8_t nCheck = 0;
        for (size_t i = 5; i < strFrame.size(); ++i) {
            EXPECT_LT(static_cast<uint8_t>(strFrame[i]), 0x80) << step.m_strName << " byte " << i;
            nCheck ^= static_cast<uint8_t>(strFrame[i]);
        }
        EXPECT_EQ(nCheck, 0) << step.m_strName;
    }
    // The form leaves the start-of-message mark and the cursor on its first
    // field, and the current attribute unprotected: the terminal writes typed
    // characters with it.
    const std::string strForm = Compile(script.m_vSteps[0].m_strSource);
    // The last seven bytes are a cursor position, an attribute and the mark: VT 0x25 is row 5, HT
    // 0x2D is column 13 (0x2D - 0x20), then DC4 for an unprotected field and ESC 6 for the start
    // of message. Anything added to the end of the form's source moves these bytes and fails here.
    EXPECT_EQ(strForm.substr(strForm.size() - 7), Bytes({VT, 0x25, HT, 0x2D, DC4, ESC, '6'}));
    // The form has to contain at least one flashing field, DC3.
    EXPECT_NE(strForm.find(Bytes({DC3})), std::string::npos);
    EXPECT_NE(Compile(script.m_vSteps[1].m_strSource, &block).find("Smith"), std::string::npos);
}

// The trace writes message text in the notation of the screen compiler, so that a traced screen
// can be compiled again. The sample holds the bytes that make this hard: a literal brace, the two
// currency codes, runs of blanks around an attribute, a bare 0x07 and cursor positions.
TEST(HostProtocol, TraceNotationCompilesBackToTheSameText)
{
    const std::string strText = Bytes({ESC, '5', VT, 0x22, HT, 0x24, DC1, 'N', '{', ':', 0x24, 0x5C, DC4, ' ', ' ',
                                       ' ', ' ', ' ', DC3, ' ', LF, FF, ESC, '7', ESC, '4', ESC, '1', 0x07, VT,
                                       0x30, HT, 0x21, ESC, '6'});
    const std::string strNotation = vhost::DescribeText(strText);
    // The first 23 characters are {clear} (7), {at 2 4} (8) and "{protect" (8), cut just before
    // the closing brace. This shows that VT 0x22 HT 0x24 is written as one readable position and
    // not as two raw controls.
    EXPECT_EQ(strNotation.substr(0, 23), "{clear}{at 2 4}{protect");
    EXPECT_EQ(vhost::HexBytes(Compile(strNotation)), vhost::HexBytes(strText)) << strNotation;
}

// Bits are listed from the lowest up, and a bit that has no name appears as its value: 0x60 is
// ACCEPTED (0x20) plus the unnamed 0x40. Zero has wording of its own, so the brackets are never
// empty.
TEST(HostProtocol, StatusBitsAreNamed)
{
    EXPECT_EQ(vhost::DescribeStatus(0x60), "0x60 (ACCEPTED, 0x40)");
    EXPECT_EQ(vhost::DescribeStatus(0x4F), "0x4F (RECEIVE, SEND, LOCAL_OUTPUT, LOCAL_INPUT, 0x40)");
    EXPECT_EQ(vhost::DescribeStatus(0x00), "0x00 (no bits)");
}

// ----------------------------------------------------------------- decoder

struct BlockCase {
    // nFunction is 0 for a block that does not come from a function key. strLeading is text that
    // stands before the first field mark and so belongs to no field.
    const char* pszName;
    std::string strFrame;
    int nFunction;
    std::string strLeading;
    std::vector<std::pair<bool, std::string>> fields;  // flashing, text
};

// The mark in front of a field tells its kind: DC2 starts a steady field and DC3 a flashing one,
// and the mark itself is not part of the text. Trailing blanks are kept at this level ("ab " stays
// three characters); trimming is left to the code that compares or echoes fields.
TEST(BlockDecoder, DecodesBlocksIntoFieldsOrAFunction)
{
    // The first three frames are spelled out byte by byte, check character included, so they hold
    // the decoder to fixed values and do not depend on Block(). Between the first two only the
    // mark differs, 0x12 against 0x13, and the check moves with it from 0x73 to 0x72.
    const BlockCase kCases[] = {
        {"steady field", Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73}), 0, "",
         {{false, "abc"}}},
        {"flashing field", Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x13, 0x61, 0x62, 0x63, 0x03, 0x72}), 0, "",
         {{true, "abc"}}},
        {"function 3", Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x1B, 0x03, 0x03, 0x19}), 3, "", {}},
        {"two fields and a line end", Block(Bytes({DC2, 'a', 'b', ' ', DC3, 'c', LF, 'd'})), 0, "",
         {{false, "ab "}, {true, "c\nd"}}},
        {"text before the first mark", Block(Bytes({'x', 'y', DC2, 'z'})), 0, "xy", {{false, "z"}}},
        {"empty", Block(""), 0, "", {}},
    };
    for (const BlockCase& c : kCases) {
        const vhost::CDataBlock block = Decode(c.strFrame);
        EXPECT_TRUE(block.m_bCheckOk) << c.pszName;
        EXPECT_EQ(block.m_nFunction, c.nFunction) << c.pszName;
        EXPECT_EQ(block.m_strLeading, c.strLeading) << c.pszName;
        // The count must agree before the loop below indexes into the decoded fields.
        ASSERT_EQ(block.m_vFields.size(), c.fields.size()) << c.pszName;
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(block.m_vFields[i].m_bFlashing, c.fields[i].first) << c.pszName << " field " << i + 1;
            EXPECT_EQ(block.m_vFields[i].m_strText, c.fields[i].second) << c.pszName << " field " << i + 1;
        }
    }
}

// pszWhy is the full wording that FormMismatch() must return, not a fragment of it.
struct FormCase {
    const char* pszName;
    std::string strText;  // the block's text
    const char* pszWhy;   // empty when the block fits the form
};

// A block fits when it has no text before its first field, no more fields than the form, and every
// field but its last exactly as long as the form's. The last field may be shorter, because the
// terminal sends only up to the cursor, but never longer.
TEST(BlockDecoder, BlockFitsAFormOnlyWithItsFieldsInPlace)
{
    // The form has three fields, 3, 2 and 4 characters wide. In the case "cursor before field 3"
    // the block also has three fields, "abc", "1" and "de", so the count alone would let it pass;
    // it is caught because field 2 is not the last and has 1 character instead of 2.
    const std::vector<int> vForm = {3, 2, 4};
    const FormCase kCases[] = {
        {"whole form", Bytes({DC2, 'a', 'b', 'c', DC2, 'd', 'e', DC3, 'f', ' ', ' ', ' '}), ""},
        {"ends at the cursor in field 2", Bytes({DC2, 'a', 'b', 'c', DC2, 'd'}), ""},
        {"ends at the cursor on field 2's mark", Bytes({DC2, 'a', 'b', 'c', DC2}), ""},
        {"nothing sent", "", ""},
        {"typed beside field 1: a field too many",
         Bytes({DC2, 'a', 'b', 'c', DC2, '1', '2', DC2, 'd', 'e', DC3, 'f', ' ', ' ', ' '}),
         "the block holds 4 field(s), the form 3"},
        {"typed beside field 1, cursor before field 3",
         Bytes({DC2, 'a', 'b', 'c', DC2, '1', DC2, 'd', 'e'}),
         "the block holds 3 field(s), the form 3, and field 2 is 1 character(s) long where the form's is 2"},
        {"last field longer than the form's", Bytes({DC2, 'a', 'b', 'c', 'd'}),
         "the block holds 1 field(s), the form 3, and field 1 is 4 character(s) long where the form's is 3"},
        {"text outside any field", Bytes({'x', DC2, 'a', 'b', 'c'}), "the block holds text before its first field"},
    };
    for (const FormCase& c : kCases)
        EXPECT_EQ(vhost::FormMismatch(Decode(Block(c.strText)), vForm), c.pszWhy) << c.pszName;
    const vhost::CDataBlock function = Decode(Bytes({SYN, SYN, SOH, 0x00, STX, ESC, 0x03, ETX, 0x19}));
    EXPECT_EQ(vhost::FormMismatch(function, vForm), "") << "a function key fits any form";
}

// {form} gives the field widths that the later {echo N} controls rely on. When the block does not
// fit, the numbered echoes are emptied and the reason with the whole contents in order takes the
// place of the control, so that no value appears under a label it may not belong to.
TEST(ScreenCompiler, FormControlKeepsValuesFromLabelsTheyDoNotBelongTo)
{
    const std::string strSource = "{form 3 2}[A:{echo 1}][B:{echo 2}]";
    const vhost::CDataBlock fits = Decode(Block(Bytes({DC2, 'a', 'b', 'c', DC2, 'd', 'e'})));
    EXPECT_EQ(Compile(strSource, &fits), "[A:abc][B:de]");
    EXPECT_EQ(Compile(strSource, nullptr), "[A:][B:]");
    // The stray "12" sits between the two real fields. Without the {form} control, {echo 2} would
    // have shown it under B, although "de" was typed there.
    const vhost::CDataBlock extra = Decode(Block(Bytes({DC2, 'a', 'b', 'c', DC2, '1', '2', DC2, 'd', 'e'})));
    EXPECT_EQ(Compile(strSource, &extra),
              "Not shown under the labels: the block holds 3 field(s), the form 2. It held: abc 12 de[A:][B:]");

    std::string strText;
    vhost::CCompileError error;
    // A form needs at least one width, and each width must be a number above 0.
    for (const char* pszBad : {"{form}", "{form 0}", "{form x 3}"})
        EXPECT_FALSE(vhost::CompileScreen(pszBad, nullptr, strText, error)) << pszBad;
}

// Follows the demo from its form to its confirmation with two blocks, one shifted by a stray entry
// and one in order. The widths 30 30 6 10 40 are those of Name, Company, Quantity, Price and
// Remark, and both the expectation and the confirmation screen judge the block by them.
TEST(HostScript, DemoReportsABlockThatDoesNotFitItsFormAndShowsItInOrder)
{
    vhost::CHostScript script;
    std::string strError;
    ASSERT_TRUE(vhost::LoadDemoScript(script, strError)) << strError;
    ASSERT_EQ(script.m_vSteps.size(), 2u);
    const std::vector<vhost::CExpectation>& vExpect = script.m_vSteps[0].m_vExpect;
    ASSERT_EQ(vExpect.size(), 1u);
    EXPECT_EQ(vExpect[0].Describe(), "form 30 30 6 10 40");

    // Quantity left empty, "12" typed beside it, "99.50" in Price: the block
    // has a field more than the form, and "12" is not shown as the price.
    const std::string strName = "Smith" + std::string(25, ' ');
    const std::string strCompany = "Acme" + std::string(26, ' ');
    const std::string strSteady = Bytes({DC2});
    const std::string strFlash = Bytes({DC3});
    // This block has five fields, as many as the form, because it ends at the cursor. What gives
    // it away is field 4: it holds "12", 2 characters where the form has 10, and it is not the
    // last one.
    const vhost::CDataBlock shifted = Decode(Block(strSteady + strName + strSteady + strCompany + strFlash +
                                                   std::string(6, ' ') + strSteady + "12" + strSteady + "99.50"));
    EXPECT_NE(vhost::CompareBlock(vExpect[0], shifted).find("4 is 2 character(s) long"), std::string::npos);
    const std::string strConfirm = Compile(script.m_vSteps[1].m_strSource, &shifted);
    EXPECT_NE(strConfirm.find("Not shown under the labels"), std::string::npos) << strConfirm;
    // In this text the backslash is the byte 0x5C, the terminal's dollar sign. The search would
    // find the stray "12" if it were printed as the price.
    EXPECT_EQ(strConfirm.find("Price        : \\12"), std::string::npos) << strConfirm;

    // Name and Company are padded to 30 characters and Quantity to 6, as the terminal sends
    // complete fields. Price is last and stops at the cursor after 5 of its 10 characters, which
    // still fits the form.
    const vhost::CDataBlock right =
        Decode(Block(strSteady + strName + strSteady + strCompany + strFlash + "12    " + strSteady + "99.50"));
    EXPECT_EQ(vhost::CompareBlock(vExpect[0], right), "");
    const std::string strShown = Compile(script.m_vSteps[1].m_strSource, &right);
    EXPECT_NE(strShown.find("Quantity     : 12"), std::string::npos) << strShown;
    // The host writes its dollar sign as 0x5C, which the terminal shows as "$".
    EXPECT_NE(strShown.find("Price        : \\99.50"), std::string::npos) << strShown;
    EXPECT_EQ(strShown.find("Not shown"), std::string::npos) << strShown;
}

// The terminal sends the form from its start up to the cursor. A block that
// stops short of the form's last field is said to, with the count, whatever
// the fields held; a whole form, a function key and no block at all are not.
TEST(ScreenCompiler, FormControlSaysHowManyFieldsArrivedWhenFewerDid)
{
    // A short block is still a fitting one, so its echoes are kept and the note is only put in
    // front. What counts is whether a field arrived at all: in the case "every field" the third
    // one has 1 character of 4, and no note appears.
    const std::string strSource = "{form 3 2 4}[{echo 1}]";
    const struct {
        const char* pszName;
        std::string strText;
        const char* pszWant;
    } kCases[] = {
        {"one field", Bytes({DC2, 'a', 'b'}), "Only 1 of the form's 3 fields arrived: Esc sends up to the cursor only.[ab]"},
        {"two fields, the second cut short", Bytes({DC2, 'a', 'b', 'c', DC3, 'd'}),
         "Only 2 of the form's 3 fields arrived: Esc sends up to the cursor only.[abc]"},
        {"no field", "", "Only 0 of the form's 3 fields arrived: Esc sends up to the cursor only.[]"},
        {"every field", Bytes({DC2, 'a', 'b', 'c', DC2, 'd', 'e', DC2, 'f'}), "[abc]"},
    };
    for (const auto& c : kCases) {
        const vhost::CDataBlock block = Decode(Block(c.strText));
        EXPECT_EQ(Compile(strSource, &block), c.pszWant) << c.pszName;
    }
    // A function key carries no fields, yet that is not a form that was cut short, so it must not
    // produce the note "Only 0 of".
    const vhost::CDataBlock function = Decode(Bytes({SYN, SYN, SOH, 0x00, STX, ESC, 0x03, ETX, 0x19}));
    EXPECT_EQ(Compile(strSource, &function), "[]") << "a function key";
    EXPECT_EQ(Compile(strSource, nullptr), "[]") << "no block yet";
}

// The demo's form says where Esc sends the whole form; its confirmation of a
// block with fewer fields than the form says how many of them arrived.
TEST(HostScript, DemoSaysWhereEscSendsTheWholeFormAndHowManyFieldsArrived)
{
    vhost::CHostScript script;
    std::string strError;
    ASSERT_TRUE(vhost::LoadDemoScript(script, strError)) << strError;
    ASSERT_EQ(script.m_vSteps.size(), 2u);
    // The instructions on the form and the note on the confirmation screen belong together: the
    // first tells the operator where to press Esc, the second what happened if it was pressed
    // earlier. Their wording is pinned here, so a change of either text in the demo has to be made
    // in this test too.
    const std::string strForm = Compile(script.m_vSteps[0].m_strSource);
    EXPECT_NE(strForm.find("Esc (Transmit) sends the fields from Name up to the cursor"), std::string::npos)
        << strForm;
    EXPECT_NE(strForm.find("to send the whole form, press Esc in Remark, the last field, after its text."),
              std::string::npos)
        << strForm;

    // The cursor was still in Name when the block was sent, so one field of five arrives, with 3
    // of its 30 characters.
    const std::string strSteady = Bytes({DC2});
    const vhost::CDataBlock nameOnly = Decode(Block(strSteady + "Ada"));
    const std::string strShort = Compile(script.m_vSteps[1].m_strSource, &nameOnly);
    EXPECT_NE(strShort.find("Only 1 of the form's 5 fields arrived"), std::string::npos) << strShort;
    EXPECT_NE(strShort.find("Name         : Ada"), std::string::npos) << strShort;

    // The first four fields have their full widths of 30, 30, 6 and 10 characters, and Remark, the
    // fifth, ends at the cursor. All five arrived, so the note must be absent.
    const vhost::CDataBlock whole = Decode(Block(strSteady + std::string(30, 'n') + strSteady + std::string(30, 'c') +
                                                 Bytes({DC3}) + "12    " + strSteady + "9.50      " + strSteady +
                                                 "urgent"));
    const std::string strWhole = Compile(script.m_vSteps[1].m_strSource, &whole);
    EXPECT_EQ(strWhole.find("fields arrived"), std::string::npos) << strWhole;
    EXPECT_NE(strWhole.find("Remark       : urgent"), std::string::npos) << strWhole;
}

// A wrong check is not a framing error: the block is decoded and carries both the received value,
// 0x74, and the value its text calls for, 0x73. The caller can thus report the difference instead
// of losing the block.
TEST(BlockDecoder, ReportsAWrongBlockCheck)
{
    const vhost::CDataBlock block = Decode(Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x74}));
    EXPECT_FALSE(block.m_bCheckOk);
    EXPECT_EQ(block.m_nCheck, 0x74);
    EXPECT_EQ(block.m_nWantCheck, 0x73);
}

// Each frame breaks one rule of the layout: a minimum length, SYN SYN in front, STX behind the
// heading, and one ETX directly before the check character. An ETX further forward is refused too,
// as it would leave open where the text ends.
TEST(BlockDecoder, RefusesBrokenFraming)
{
    const std::pair<std::string, const char*> kCases[] = {
        {Bytes({SYN, SYN, SOH}), "too short"},
        {Bytes({SYN, 'x', SOH, 0x00, STX, ETX, 0x01}), "SYN SYN"},
        {Bytes({SYN, SYN, SOH, 0x00, 'a', ETX, 0x01}), "no STX"},
        {Bytes({SYN, SYN, SOH, 0x00, STX, 'a', 'b', 0x01}), "no ETX"},
        {Bytes({SYN, SYN, SOH, 0x00, STX, 'a', ETX, 'b', ETX, 0x01}), "ETX inside"},
    };
    for (const auto& c : kCases) {
        vhost::CDataBlock block;
        std::string strError;
        EXPECT_FALSE(vhost::DecodeBlock(c.first, block, strError)) << vhost::HexBytes(c.first);
        EXPECT_NE(strError.find(c.second), std::string::npos) << strError;
    }
}

// Takes out the replies that are complete so far. Bytes of an unfinished reply stay in the parser,
// so a test can feed more and drain again.
std::vector<vhost::CReply> Drain(vhost::CReplyParser& parser)
{
    std::vector<vhost::CReply> replies;
    vhost::CReply reply;
    while (parser.Next(reply))
        replies.push_back(reply);
    return replies;
}

// TCP may hand over the stream in any pieces. It has 4 + 11 + 4 = 19 bytes, and the loop cuts it
// at each of the 20 places, including both ends, where one of the two feeds is empty. Whatever the
// cut, the same three replies must come out and nothing may be left behind.
TEST(ReplyParser, RepliesSplitAtAnyByteComeOutWhole)
{
    const std::string strStream = kAck60 + Block(Bytes({DC2, 'a', 'b', 'c'})) + Bytes({SYN, SYN, 0x42, NAK});
    for (size_t nSplit = 0; nSplit <= strStream.size(); ++nSplit) {
        vhost::CReplyParser parser;
        parser.Feed(strStream.substr(0, nSplit));
        std::vector<vhost::CReply> replies = Drain(parser);
        parser.Feed(strStream.substr(nSplit));
        for (vhost::CReply& reply : Drain(parser))
            replies.push_back(reply);
        ASSERT_EQ(replies.size(), 3u) << "split at " << nSplit;
        EXPECT_EQ(replies[0].m_eKind, vhost::REPLY_ACK);
        EXPECT_EQ(replies[0].m_nStatus, 0x60);
        EXPECT_EQ(replies[1].m_eKind, vhost::REPLY_BLOCK);
        EXPECT_EQ(replies[1].m_block.TrimmedField(1), "abc");
        EXPECT_EQ(replies[2].m_eKind, vhost::REPLY_NAK);
        EXPECT_EQ(replies[2].m_nStatus, 0x42);
        EXPECT_FALSE(parser.HasPartial());
    }
}

// Bytes that can't start a reply are collected until one begins, so the noise comes out as one
// piece and not byte by byte. It includes near misses: a single SYN, and SYN SYN with a status
// byte that is followed by neither ACK nor NAK.
TEST(ReplyParser, GarbageIsReportedAndTheNextReplyStillRead)
{
    vhost::CReplyParser parser;
    // A status byte equal to SOH followed by ACK is a short reply, not a block.
    const std::string strNoise = "xyz" + Bytes({SYN, 'q', SYN, SYN, 0x44, 'w'});
    parser.Feed(strNoise + kAck60 + Bytes({SYN, SYN, SOH, ACK}));
    const std::vector<vhost::CReply> replies = Drain(parser);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].m_eKind, vhost::REPLY_GARBAGE);
    EXPECT_EQ(replies[0].m_strBytes, strNoise);
    EXPECT_EQ(replies[1].m_eKind, vhost::REPLY_ACK);
    EXPECT_EQ(replies[2].m_eKind, vhost::REPLY_ACK);
    EXPECT_EQ(replies[2].m_nStatus, SOH);
}

// An unfinished block could still be completed by the next read, so the parser reports nothing by
// itself. It is up to the caller to decide that the rest won't come and to call Flush(), which
// hands out the seven held bytes as garbage and leaves the parser empty.
TEST(ReplyParser, TruncatedReplyIsHeldUntilFlushed)
{
    vhost::CReplyParser parser;
    parser.Feed(Bytes({SYN, SYN, SOH, 0x00, STX, DC2, 'a'}));
    EXPECT_TRUE(Drain(parser).empty());
    EXPECT_TRUE(parser.HasPartial());
    parser.Flush();
    const std::vector<vhost::CReply> replies = Drain(parser);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].m_eKind, vhost::REPLY_GARBAGE);
    EXPECT_EQ(replies[0].m_strBytes.size(), 7u);
    EXPECT_FALSE(parser.HasPartial());
}

// A block of 8000 characters with no ETX must not be collected for ever. The parser gives up on
// it, hands out pieces of at most MAX_BLOCK_BYTES, and finds its way back to the ACK at the end.
TEST(ReplyParser, EndlessInputStaysBounded)
{
    vhost::CReplyParser parser;
    parser.Feed(Bytes({SYN, SYN, SOH, 0x00, STX}) + std::string(5000, 'a') + std::string(3000, 'b') + kAck60);
    const std::vector<vhost::CReply> replies = Drain(parser);
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies.front().m_eKind, vhost::REPLY_BAD_BLOCK);
    for (const vhost::CReply& reply : replies)
        EXPECT_LE(reply.m_strBytes.size(), vhost::CReplyParser::MAX_BLOCK_BYTES);
    EXPECT_EQ(replies.back().m_eKind, vhost::REPLY_ACK);
}

// ------------------------------------------------------------------ script

class CTempDir {
public:
    CTempDir()
    {
        // mkdtemp() writes the final name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char szTemplate[] = "/tmp/velmar-host-test-XXXXXX";
        const char* pszDir = mkdtemp(szTemplate);
        m_strDir = pszDir != nullptr ? pszDir : "/tmp";
    }
    ~CTempDir()
    {
        // The files go first, because rmdir() removes only an empty folder. A file that a test
        // creates without Write() or Place() would therefore keep the folder alive.
        for (const std::string& strPath : m_vFiles)
            std::remove(strPath.c_str());
        rmdir(m_strDir.c_str());
    }
    std::string Write(const std::string& strName, const std::string& strText)
    {
        const std::string strPath = Place(strName);
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete on disk before its path is returned. Binary mode keeps the bytes as given.
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }
    // The path of a file the test makes itself, removed with the folder.
    std::string Place(const std::string& strName)
    {
        const std::string strPath = m_strDir + "/" + strName;
        // A test may ask for the same name more than once; it is listed for removal only once.
        if (std::find(m_vFiles.begin(), m_vFiles.end(), strPath) == m_vFiles.end())
            m_vFiles.push_back(strPath);
        return strPath;
    }

private:
    std::string m_strDir;
    std::vector<std::string> m_vFiles;
};

// One script with both ways to give a screen, a file name and inline text, and each kind of
// expectation used here. The expect lines belong to the screen above them. The file name is
// written without a folder and is found beside the script.
TEST(HostScript, ParsesScreensAndExpectations)
{
    CTempDir dir;
    dir.Write("form.screen", "{clear}\n{at 1 0}{protect}Name {field}{sp 10}\n{at 1 5}{som}\n");
    const std::string strPath = dir.Write("test.script",
                                          "# order test\n"
                                          "screen form.screen\n"
                                          "expect status 0x60\n"
                                          "expect field 1 \"Smith\"\n"
                                          "  expect field 2 \"{pound}5 $\"  \n"
                                          "\n"
                                          "screen inline thanks\n"
                                          "{clear}Thanks, {echo 1}\n"
                                          "end\n"
                                          "expect function 3\n");
    vhost::CHostScript script;
    std::string strError;
    ASSERT_TRUE(vhost::LoadScript(strPath, script, strError)) << strError;
    ASSERT_EQ(script.m_vSteps.size(), 2u);
    const vhost::CScriptStep& form = script.m_vSteps[0];
    EXPECT_EQ(form.m_strName, "form.screen");
    ASSERT_EQ(form.m_vExpect.size(), 3u);
    EXPECT_EQ(form.m_vExpect[0].m_eKind, vhost::EXPECT_STATUS);
    EXPECT_EQ(form.m_vExpect[0].m_nValue, 0x60);
    EXPECT_EQ(form.m_vExpect[1].m_eKind, vhost::EXPECT_FIELD);
    EXPECT_EQ(form.m_vExpect[1].m_nField, 1);
    EXPECT_EQ(form.m_vExpect[1].m_strText, "Smith");
    EXPECT_EQ(form.m_vExpect[2].m_strText, Bytes({0x24, '5', ' ', 0x5C}));
    EXPECT_EQ(form.m_vExpect[2].m_nLine, 5);
    // The step expects field contents, so it can't be settled by the reply to the screen alone;
    // the host has to wait for the operator's block.
    EXPECT_TRUE(form.NeedsBlock());
    const vhost::CScriptStep& thanks = script.m_vSteps[1];
    EXPECT_EQ(thanks.m_strName, "thanks");
    EXPECT_EQ(Compile(thanks.m_strSource), Bytes({ESC, '5'}) + "Thanks, ");
    ASSERT_EQ(thanks.m_vExpect.size(), 1u);
    EXPECT_EQ(thanks.m_vExpect[0].m_eKind, vhost::EXPECT_FUNCTION);
    EXPECT_EQ(thanks.m_vExpect[0].m_nValue, 3);
    EXPECT_EQ(script.ExpectationCount(), 4);

    // A screen file alone is a script of one step.
    ASSERT_TRUE(vhost::LoadScript(dir.Write("alone.screen", "{clear}hi"), script, strError)) << strError;
    // The same script object is loaded a second time. One step, and not three, shows that loading
    // replaces the earlier contents.
    ASSERT_EQ(script.m_vSteps.size(), 1u);
    EXPECT_TRUE(script.m_vSteps[0].m_vExpect.empty());
}

// The examples are read from the source tree, so one that no longer compiles after a change to the
// screen or script language fails here.
TEST(HostScript, ShippedExamplesLoad)
{
    for (const char* pszName : {"login.script", "menu.script", "prices.script"}) {
        vhost::CHostScript script;
        std::string strError;
        EXPECT_TRUE(vhost::LoadScript(std::string(VELMAR_SOURCE_DIR) + "/tools/velmar-host/examples/" + pszName, script,
                                      strError))
            << strError;
        EXPECT_EQ(script.m_vSteps.size(), 2u) << pszName;
    }
}

// An error starts with the script's name and line. An error inside an inline screen is counted in
// lines of the script, not of the screen: {bogus} stands on the second line of its screen but is
// reported as t:4:1. A missing "end" is blamed on the line that opened the screen, and a script
// without screens has no line to name.
TEST(HostScript, ReportsErrorsWithTheirLine)
{
    const std::pair<const char*, const char*> kCases[] = {
        {"expect field 1 \"a\"", "t:1: expect before the first screen"},
        {"screen inline\n{clear}\n", "t:1: inline screen without a line 'end'"},
        {"# x\nscreen inline\nok\n{bogus}\nend", "t:4:1: unknown control {bogus}"},
        {"screen inline\nx\nend\nexpect function 10", "t:4: expect function needs a number from 1 to 9"},
        {"screen inline\nx\nend\nexpect field one \"a\"", "t:4: bad field number"},
        {"screen inline\nx\nend\nexpect field 1 abc", "t:4: expect field needs a field number and a quoted text"},
        {"screen inline\nx\nend\nexpect field 1 \"a\\b\"", "t:4: in the expected text"},
        {"screen inline\nx\nend\nexpect status 0x100", "t:4: expect status needs a byte value"},
        {"screen inline\nx\nend\nexpect colour red", "t:4: unknown expectation 'colour'"},
        {"screen /nonexistent/x.screen", "t:1: cannot read screen file"},
        {"show x", "t:1: unknown line 'show'"},
        {"# only a comment\n", "t: no screen in the script"},
    };
    for (const auto& c : kCases) {
        vhost::CHostScript script;
        std::string strError;
        EXPECT_FALSE(vhost::ParseScript(c.first, "t", "", script, strError)) << c.first;
        // Compares only the beginning of the message, which fixes the position and the main
        // wording and leaves the rest of the text free.
        EXPECT_EQ(strError.compare(0, std::string(c.second).size(), c.second), 0) << c.first << " -> " << strError;
    }
}

// CompareBlock() and CompareStatus() return an empty string for a match and otherwise the sentence
// that the host prints. The cases cover a match, a different text, a field that is missing, and a
// block of the wrong kind in both directions.
TEST(HostScript, ComparesBlocksWithExpectations)
{
    vhost::CHostScript script;
    std::string strError;
    ASSERT_TRUE(vhost::ParseScript("screen inline\nx\nend\n"
                                   "expect field 1 \"abc\"\n"
                                   "expect field 2 \"$1\"\n"
                                   "expect function 3\n",
                                   "t", "", script, strError))
        << strError;
    const std::vector<vhost::CExpectation>& e = script.m_vSteps[0].m_vExpect;
    // Field 1 ends in two blanks that the expectation does not have, and field 2 holds 0x5C, which
    // is what "$" in the script was compiled to.
    const vhost::CDataBlock fields = Decode(Block(Bytes({DC2, 'a', 'b', 'c', ' ', ' ', DC3, 0x5C, '1'})));
    const vhost::CDataBlock other = Decode(Block(Bytes({DC2, 'a', 'b', 'd'})));
    const vhost::CDataBlock fn3 = Decode(Bytes({SYN, SYN, SOH, 0x00, STX, ESC, 0x03, ETX, 0x19}));
    const vhost::CDataBlock fn4 = Decode(Block(Bytes({ESC, 0x04})));

    // Blank cells at a field's end do not count.
    EXPECT_EQ(vhost::CompareBlock(e[0], fields), "");
    EXPECT_EQ(vhost::CompareBlock(e[1], fields), "");
    EXPECT_EQ(vhost::CompareBlock(e[0], other), "expected field 1 \"abc\", got \"abd\"");
    EXPECT_NE(vhost::CompareBlock(e[1], other).find("has no field 2"), std::string::npos);
    EXPECT_NE(vhost::CompareBlock(e[0], fn3).find("got function 3"), std::string::npos);
    EXPECT_EQ(vhost::CompareBlock(e[2], fn3), "");
    EXPECT_EQ(vhost::CompareBlock(e[2], fn4), "expected function 3, got function 4");
    EXPECT_EQ(vhost::CompareBlock(e[2], fields), "expected function 3, got a screen text block");

    vhost::CExpectation status;
    status.m_eKind = vhost::EXPECT_STATUS;
    status.m_nValue = 0x60;
    EXPECT_EQ(vhost::CompareStatus(status, 0x60), "");
    // 0x62 is 0x40 + 0x20 + 0x02; the difference from the expected 0x60 is the SEND bit, and the
    // message names it.
    EXPECT_NE(vhost::CompareStatus(status, 0x62).find("got 0x62 (SEND, ACCEPTED, 0x40)"), std::string::npos);
}

// A value may follow its option as the next argument or after "=", and numbers may be decimal or
// hexadecimal. Port 0 is valid and leaves the choice to the system, which the tests with the real
// program depend on.
TEST(HostOptions, ParsesValuesAndRefusesBadOnes)
{
    vhost::CHostOptions options;
    std::string strError;
    ASSERT_TRUE(vhost::ParseHostOptions({"--port", "0", "--qlsa", "0x2C", "--check", "--timeout-ms=500", "--trace",
                                         "--poll-ms", "50", "my.script"},
                                        options, strError))
        << strError;
    EXPECT_EQ(options.m_nPort, 0);
    EXPECT_EQ(options.m_nQLSA, 0x2C);
    EXPECT_TRUE(options.m_bCheck);
    EXPECT_TRUE(options.m_bTrace);
    EXPECT_EQ(options.m_nTimeoutMs, 500);
    EXPECT_EQ(options.m_nPollMs, 50);
    EXPECT_EQ(options.m_strScript, "my.script");
    EXPECT_EQ(options.m_strListen, "127.0.0.1");

    // The rejected lines are a port and an address out of range, an option without its value, an
    // unknown option, a second script, a value that is not a number, and a value given to a switch
    // that takes none.
    const std::vector<std::vector<std::string>> kBad = {
        {"--port", "70000"}, {"--qlsa", "256"}, {"--qlsa"}, {"--bogus"}, {"a.script", "b.script"}, {"--poll-ms", "x"},
        {"--check=yes"},
    };
    for (const std::vector<std::string>& args : kBad) {
        vhost::CHostOptions bad;
        EXPECT_FALSE(vhost::ParseHostOptions(args, bad, strError)) << args[0];
    }
}

// --sessions is refused both at 0 and at 100001. --watch needs a file to look at, so it cannot be
// combined with the built-in demo.
TEST(HostOptions, SessionsAndWatchAreCheckedLikeTheOthers)
{
    vhost::CHostOptions options;
    std::string strError;
    ASSERT_TRUE(vhost::ParseHostOptions({"--sessions=1000", "--watch", "form.screen"}, options, strError)) << strError;
    EXPECT_EQ(options.m_nSessions, 1000);
    EXPECT_TRUE(options.m_bWatch);

    const std::pair<std::vector<std::string>, const char*> kBad[] = {
        {{"--sessions", "0"}, "--sessions needs a number from 1"},
        {{"--sessions", "100001"}, "--sessions needs a number from 1"},
        {{"--sessions"}, "--sessions needs a value"},
        {{"--watch"}, "--watch needs a script or screen file"},
        {{"--watch=yes", "form.screen"}, "--watch takes no value"},
    };
    for (const auto& c : kBad) {
        vhost::CHostOptions bad;
        EXPECT_FALSE(vhost::ParseHostOptions(c.first, bad, strError)) << c.first[0];
        EXPECT_NE(strError.find(c.second), std::string::npos) << strError;
    }
}

// ----------------------------------------------------- the host over TCP

int64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock only moves forward, so a correction of the system time during a test
    // neither cuts a wait short nor extends it.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The velmar-host program, its standard output and error read through a pipe.
class CHostProcess {
public:
    ~CHostProcess()
    {
        // m_pid is -1 before a start and after WaitExit() has collected the exit code. The test
        // matters, because kill() takes -1 to mean every process it may signal. The waitpid()
        // behind the kill removes the zombie.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fdOut >= 0)
            close(m_fdOut);
    }

    // Starts the host on a free port and waits for it to say which. pLimit,
    // when given, is the host's limit on open files; nInherited descriptors
    // besides the standard streams are left open for it, and no others.
    bool Start(std::vector<std::string> args, const rlimit* pLimit = nullptr, int nInherited = 0)
    {
        // These come before the caller's arguments. A test that needs a certain port passes its
        // own --port behind them, and the later one counts.
        args.insert(args.begin(), {VELMAR_HOST_BIN, "--port", "0"});
        int fds[2];
        // With O_CLOEXEC the pipe does not leak into other programs that the test starts. The
        // copies that dup2() makes as descriptors 1 and 2 do not have the flag, so they survive
        // execv().
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            // Set in the child only, so the test program keeps its own limit.
            if (pLimit != nullptr)
                setrlimit(RLIMIT_NOFILE, pLimit);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            // Closes whatever the test program had open, such as the sockets of other terminals.
            // The host then starts with exactly the three standard streams plus nInherited files,
            // which the tests of the descriptor limit count on.
            close_range(3, ~0u, 0);
            // Opened without O_CLOEXEC, so that the descriptors stay open across execv(). They are
            // not kept in a variable, since only their number matters.
            for (int i = 0; i < nInherited; ++i)
                open("/dev/null", O_RDONLY);
            std::vector<char*> argv;
            // execv() wants pointers to writable characters and a null pointer at the end. The
            // pointers lead into args, which must not change any more from here on.
            for (std::string& str : args)
                argv.push_back(&str[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. _exit() skips the exit handlers and buffered output
            // that the child copied from the test program, which would otherwise run or be printed
            // twice.
            _exit(127);
        }
        // The parent must give up its copy of the writing end. While it is open, read() would not
        // report the end of the output after the host has gone.
        close(fds[1]);
        m_fdOut = fds[0];
        // A host that refuses its arguments never prints this line, so Start() returns false.
        // m_pid and the output are kept, and a test can still ask for the exit code and the
        // message.
        if (m_pid < 0 || !WaitForOutput("listening on ", 5000))
            return false;
        const size_t nAt = m_strOutput.find("listening on ");
        if (!WaitForOutput("\n", 1000))
            return false;
        // The port follows the last colon of the line ("127.0.0.1:N", "[::]:N").
        const size_t nColon = m_strOutput.rfind(':', m_strOutput.find('\n', nAt));
        m_nPort = std::atoi(m_strOutput.c_str() + nColon + 1);
        return m_nPort > 0;
    }

    int Port() const { return m_nPort; }
    pid_t Pid() const { return m_pid; }
    // Holds only what has been read so far; reading takes place in WaitForOutput() and WaitExit(),
    // not in the background. To look for a line that may still be on its way, use WaitForOutput().
    const std::string& Output() const { return m_strOutput; }
    // To be called only while the host is running: after WaitExit() has succeeded m_pid is -1,
    // which kill() does not treat as a single process.
    void Signal(int nSignal) { kill(m_pid, nSignal); }

    // Waits for str in the output from offset nFrom on.
    bool WaitForOutput(const std::string& str, int nTimeoutMs, size_t nFrom = 0)
    {
        // The deadline is fixed before the loop, so a host that keeps printing other lines can't
        // stretch the wait. With a short timeout the call also serves as a quick check that reads
        // in new output. nFrom lets a test skip what was printed before the step it is interested
        // in.
        const int64_t nDeadline = NowMs() + nTimeoutMs;
        while (m_strOutput.find(str, nFrom) == std::string::npos) {
            const int64_t nLeft = nDeadline - NowMs();
            if (nLeft <= 0 || !Read(static_cast<int>(nLeft)))
                return m_strOutput.find(str, nFrom) != std::string::npos;
        }
        return true;
    }

    // The exit code, or -1 when the host did not end in time (it is killed).
    int WaitExit(int nTimeoutMs)
    {
        // The pipe is read while waiting. A host with much to say would otherwise fill it, block
        // in its own write and never reach its exit.
        const int64_t nDeadline = NowMs() + nTimeoutMs;
        while (NowMs() < nDeadline) {
            int nStatus = 0;
            if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
                // The process has been collected and its number may be given to another one, so
                // the destructor must not signal it any more. The loop below then reads the rest
                // of the output up to its end.
                m_pid = -1;
                while (Read(0)) {
                }
                // A host ended by a signal gives 128 plus the signal number, as a shell reports
                // it: 128 + 9 = 137 for SIGKILL. Such an end can't be mistaken for the host's own
                // codes 0 to 3.
                return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
            }
            Read(20);
        }
        // m_pid keeps its value here, and the destructor does the killing. Until then the output
        // collected so far can still be printed.
        return -1;
    }

private:
    // Reads what is there within the time; false at the end of the output.
    bool Read(int nTimeoutMs)
    {
        pollfd pfd {m_fdOut, POLLIN, 0};
        // Nothing to read within the time is not the end of the output, so this returns true and
        // the callers decide by their own deadlines whether to go on.
        if (poll(&pfd, 1, nTimeoutMs) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = read(m_fdOut, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_strOutput.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_fdOut = -1;
    int m_nPort = 0;
    std::string m_strOutput;
};

// The terminal's end of the connection: reads the host's frames.
class CFakeTerminal {
public:
    ~CFakeTerminal() { Close(); }

    // Over ::1; false where the machine has no IPv6 loopback.
    bool ConnectV6(int nPort)
    {
        // Each terminal object makes one connection. When connect() fails, the socket stays in
        // m_fd and is closed by Close() or the destructor.
        m_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 addr {};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(nPort));
        addr.sin6_addr = in6addr_loopback;
        return connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool Connect(int nPort)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a second call harmless: tests hang up by calling Close(), and the destructor calls
        // it again.
        m_fd = -1;
    }

    // MSG_NOSIGNAL turns a write to a connection that the host has closed into a plain false.
    // Without it SIGPIPE would end the whole test program.
    bool Send(const std::string& str) { return send(m_fd, str.data(), str.size(), MSG_NOSIGNAL) == ssize_t(str.size()); }

    // The next whole poll (SYN SYN EOT A B trigger) or message (up to ETX and
    // its check character).
    bool ReadFrame(std::string& strFrame, int nTimeoutMs)
    {
        // The buffer is searched before the socket is read, since one read may have brought
        // several frames. False means that the time ran out or that the connection ended; an
        // incomplete frame stays in the buffer.
        const int64_t nDeadline = NowMs() + nTimeoutMs;
        while (!TakeFrame(strFrame)) {
            const int64_t nLeft = nDeadline - NowMs();
            if (nLeft <= 0 || !Read(static_cast<int>(nLeft)))
                return false;
        }
        return true;
    }

    // True when the host closes the connection within the time; what it
    // sent before that is left in strData.
    bool ClosedWithin(int nTimeoutMs, std::string& strData)
    {
        // Collects everything up to the end of the connection, including frames that nobody has
        // taken out. A terminal that is refused must leave strData empty, which shows that it was
        // turned away without being sent a screen.
        const int64_t nDeadline = NowMs() + nTimeoutMs;
        while (NowMs() < nDeadline) {
            if (!Read(static_cast<int>(std::max<int64_t>(nDeadline - NowMs(), 0)))) {
                strData = m_strBuffer;
                return true;
            }
        }
        strData = m_strBuffer;
        return false;
    }

private:
    bool Read(int nTimeoutMs)
    {
        pollfd pfd {m_fd, POLLIN, 0};
        if (poll(&pfd, 1, nTimeoutMs) <= 0)
            return true;
        char buf[8192];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_strBuffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    bool TakeFrame(std::string& strFrame)
    {
        // Six bytes are a whole poll and also the front part of a message up to its STX, so
        // nothing can be decided with fewer. Bytes before SYN SYN are skipped here and dropped by
        // the erase below.
        const size_t nStart = m_strBuffer.find(Bytes({SYN, SYN}));
        if (nStart == std::string::npos || m_strBuffer.size() < nStart + 6)
            return false;
        size_t nEnd = nStart + 6;
        if (m_strBuffer[nStart + 2] == SOH) {
            // The search for ETX starts behind STX, so a heading byte with the same value can't
            // end the frame early. The check character must have arrived as well: in 16 16 01 01
            // 01 02 41 03 40 the ETX is at index 7 and the frame ends before index 9.
            const size_t nEtx = m_strBuffer.find(static_cast<char>(ETX), nStart + 6);
            if (nEtx == std::string::npos || nEtx + 1 >= m_strBuffer.size())
                return false;
            nEnd = nEtx + 2;
        }
        strFrame = m_strBuffer.substr(nStart, nEnd - nStart);
        m_strBuffer.erase(0, nEnd);
        return true;
    }

    int m_fd = -1;
    std::string m_strBuffer;
};

bool IsMessage(const std::string& strFrame)
{
    // The smallest message, one with empty text, has eight bytes: SYN SYN SOH, two heading bytes,
    // STX, ETX and the check.
    return strFrame.size() >= 8 && strFrame[2] == SOH;
}

bool IsPoll(const std::string& strFrame, int nAddress, int nHeadingB)
{
    // The casts keep bytes from 0x80 up from turning negative where char is signed, so they
    // compare with the int arguments as expected.
    return strFrame.size() == 6 && strFrame[2] == EOT && static_cast<uint8_t>(strFrame[3]) == nAddress &&
           static_cast<uint8_t>(strFrame[4]) == nHeadingB;
}

// Answers the host as the terminal does for a QLSA away from 0: every screen
// with ACK and status 0x60, the reset poll not at all, the first poll after a
// screen with ACK (nothing keyed yet) and the next ones with vBlocks[i], the
// operator's answer to screen i. Returns the messages received.
std::vector<std::string> PlayTerminal(CFakeTerminal& term, const std::vector<std::string>& vBlocks, int nMaxFrames = 40)
{
    // nPolls counts the polls since the last screen and starts again with each new one. For one
    // answer the frames run: screen (ACK), reset poll (silence), poll 1 (ACK), poll 2 (the block).
    // Four frames are thus enough to send the first answer, a number that several tests pass as
    // nMaxFrames.
    std::vector<std::string> vMessages;
    int nPolls = 0;
    for (int i = 0; i < nMaxFrames; ++i) {
        std::string strFrame;
        // Three seconds without a frame, or a closed connection, ends the play, so a thread that
        // runs this function finishes by itself once the host has gone.
        if (!term.ReadFrame(strFrame, 3000))
            break;
        if (IsMessage(strFrame)) {
            vMessages.push_back(strFrame);
            nPolls = 0;
            term.Send(kAck60);
            continue;
        }
        if (strFrame[4] == vhost::POLL_B_RESET)
            continue;
        ++nPolls;
        // Before the first screen size() - 1 wraps round to the largest value, which is never
        // below vBlocks.size(), so such a poll gets a plain ACK. The same happens when there are
        // more screens than answers.
        const size_t nScreen = vMessages.size() - 1;
        term.Send(nPolls >= 2 && nScreen < vBlocks.size() ? vBlocks[nScreen] : kAck60);
    }
    return vMessages;
}

// Station address 44 is 0x2C. Being other than 0, it makes the terminal ignore the reset poll, as
// PlayTerminal() does. The 20 ms between polls keep the tests short.
const std::vector<std::string> kFastPolls = {"--qlsa", "44", "--poll-ms", "20", "--reply-ms", "500"};

// Works on its own copy, so kFastPolls stays the same for the next test. The additions come last
// and override an option that is given twice.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Walks through the normal course of a session frame by frame: screen, reset poll, steady polls,
// the operator's block, next screen. It reads the frames itself instead of using PlayTerminal(),
// so that their order and contents are checked and not just answered.
TEST(HostProgram, SendsScreenThenResetPollThenSteadyPollsAndEchoesTheBlock)
{
    CHostProcess host;
    ASSERT_TRUE(host.Start(kFastPolls)) << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));

    std::string strFrame;
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(IsMessage(strFrame)) << vhost::HexBytes(strFrame);
    EXPECT_EQ(static_cast<uint8_t>(strFrame[3]), 0x01);  // selects the keyboard's station
    EXPECT_NE(static_cast<uint8_t>(strFrame[4]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(strFrame[5]), STX);
    uint8_t nCheck = 0;
    for (size_t i = 5; i < strFrame.size(); ++i)
        nCheck ^= static_cast<uint8_t>(strFrame[i]);
    EXPECT_EQ(nCheck, 0);
    ASSERT_TRUE(term.Send(kAck60));

    // The reset poll has 0x00 as its second byte and the steady polls have 0x01. It is
    // deliberately left without an answer, and the host must go on to the next poll all the same.
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
    EXPECT_TRUE(IsPoll(strFrame, 0x2C, 0x00)) << vhost::HexBytes(strFrame);
    // The reset poll is not answered; the repeated polls follow at the interval.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
        EXPECT_TRUE(IsPoll(strFrame, 0x2C, 0x01)) << vhost::HexBytes(strFrame);
        ASSERT_TRUE(term.Send(kAck60));
    }
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(IsPoll(strFrame, 0x2C, 0x01));
    // The steady field "abc" with its check 0x73. Sent in answer to a poll, it has to move the
    // script on to the second screen.
    ASSERT_TRUE(term.Send(Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73})));

    // The block is answered with the demo's second screen, which shows it.
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(IsMessage(strFrame)) << vhost::HexBytes(strFrame);
    EXPECT_NE(strFrame.find("Name         : abc"), std::string::npos) << vhost::DescribeText(strFrame);
    EXPECT_TRUE(host.WaitForOutput("field 1, steady: \"abc\"", 3000)) << host.Output();
}

struct CheckCase {
    const char* pszName;
    std::vector<std::string> vBlocks;
    bool bHangUpEarly;
    int nWantExit;
    const char* pszWantOutput;
};

// In check mode the exit code carries the result: 0 when each expectation was met, 1 for a
// difference or a terminal that left too early. The script has three expectations, the status and
// the field on the first screen and the function key on the second, hence "3 of 3".
TEST(HostProgram, CheckModeExitCodeFollowsTheComparison)
{
    CTempDir dir;
    dir.Write("form.screen", "{clear}{protect}Name{field}{sp 5}{at 0 4}{som}");
    const std::string strScript = dir.Write("check.script",
                                            "screen form.screen\n"
                                            "expect status 0x60\n"
                                            "expect field 1 \"abc\"\n"
                                            "screen inline\n{clear}You sent {echo 1}\nend\n"
                                            "expect function 3\n");
    const std::string strAbc = Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73});
    const std::string strFn3 = Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x1B, 0x03, 0x03, 0x19});
    const CheckCase kCases[] = {
        {"all match", {strAbc, strFn3}, false, 0, "check passed: 3 of 3"},
        {"field differs", {Block(Bytes({DC2, 'a', 'b', 'd'})), strFn3}, false, 1, "got \"abd\""},
        {"function differs", {strAbc, Block(Bytes({ESC, 0x05}))}, false, 1, "got function 5"},
        {"terminal hangs up", {strAbc}, true, 1, "disconnected before the script ended"},
    };
    for (const CheckCase& c : kCases) {
        CHostProcess host;
        ASSERT_TRUE(host.Start(With(kFastPolls, {"--check", "--timeout-ms", "10000", strScript}))) << host.Output();
        CFakeTerminal term;
        ASSERT_TRUE(term.Connect(host.Port()));
        // Four frames reach just as far as the answer to the first screen. The terminal then hangs
        // up, with the second screen and its function key still to come.
        const std::vector<std::string> vMessages = PlayTerminal(term, c.vBlocks, c.bHangUpEarly ? 4 : 40);
        term.Close();
        EXPECT_EQ(host.WaitExit(10000), c.nWantExit) << c.pszName << "\n" << host.Output();
        EXPECT_NE(host.Output().find(c.pszWantOutput), std::string::npos) << c.pszName << "\n" << host.Output();
        if (!c.bHangUpEarly) {
            ASSERT_EQ(vMessages.size(), 2u) << c.pszName;
            // "You sent ab" fits both "abc" and the differing "abd". The second screen is sent,
            // with the echo, even though the first comparison failed.
            EXPECT_NE(vMessages[1].find("You sent ab"), std::string::npos) << c.pszName;
        }
    }
}

// A terminal that answers properly but never sends a block must not keep a check running for ever.
// Running out of time has an exit code of its own, 3, and the expectations that were never reached
// are listed.
TEST(HostProgram, CheckModeTimesOutWhenNoBlockComes)
{
    CTempDir dir;
    const std::string strScript = dir.Write("wait.script", "screen inline\n{clear}x\nend\nexpect function 1\n");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--check", "--timeout-ms", "800", strScript}))) << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));
    // The terminal has to answer while this thread waits for the exit. At one poll every 20 ms the
    // default of 40 frames would be used up after about 800 ms, right at the timeout; 400 leave
    // room, so that silence can't be what ends the session.
    std::thread player([&term] { PlayTerminal(term, {}, 400); });
    const int nExit = host.WaitExit(10000);
    player.join();  // ends when the host has closed the connection
    term.Close();
    EXPECT_EQ(nExit, 3) << host.Output();
    EXPECT_NE(host.Output().find("not checked: screen 1: function 1"), std::string::npos) << host.Output();
}

// Each poll is answered with another kind of broken reply before the good block is sent. The host
// has to report them, keep on polling, and still reach exit code 0 with the one expectation met.
TEST(HostProgram, GarbageAndBrokenRepliesDoNotStopTheHost)
{
    CTempDir dir;
    const std::string strScript = dir.Write("one.script", "screen inline\n{clear}{field}{sp 3}\nend\n"
                                                          "expect field 1 \"ok\"\n");
    // Without --qlsa the QLSA address is 0x00, for which the terminal answers
    // the reset poll like any poll.
    CHostProcess host;
    ASSERT_TRUE(host.Start({"--poll-ms", "20", "--reply-ms", "300", "--check", "--timeout-ms", "15000", strScript}))
        << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));
    const std::string kNoise[] = {
        "garbage" + Bytes({0x00, 0xFF, SYN, 'x'}),
        Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x74}),  // wrong check
        Bytes({SYN, SYN, SOH, 0x00, 'x', ETX}),                                     // no STX
        Bytes({SYN, SYN, SOH, 0x00, STX, DC2, 'o'}),                                // cut off
        Bytes({SYN, SYN, SOH, 0x00, STX}) + std::string(6000, 'z'),                 // no end
    };
    std::string strFrame;
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(IsMessage(strFrame));
    ASSERT_TRUE(term.Send(kAck60));
    size_t nNoise = 0;
    bool bBlockSent = false;
    for (int i = 0; i < 60 && !bBlockSent; ++i) {
        if (!term.ReadFrame(strFrame, 3000))
            break;
        // Passing the frame's own second byte accepts the reset poll and the steady ones alike.
        // What is checked is that the host sends polls to address 0 and does not repeat the screen
        // because of the noise.
        ASSERT_TRUE(IsPoll(strFrame, 0x00, strFrame[4])) << vhost::HexBytes(strFrame);
        if (nNoise < std::size(kNoise)) {
            term.Send(kNoise[nNoise++]);
            continue;
        }
        // There are five pieces of noise, one for each poll, so the good block answers the sixth.
        // Its trailing blank does not count in the comparison with "ok".
        term.Send(Block(Bytes({DC2, 'o', 'k', ' '})));
        bBlockSent = true;
    }
    EXPECT_TRUE(bBlockSent);
    EXPECT_EQ(host.WaitExit(10000), 0) << host.Output();
    const std::string& strOut = host.Output();
    EXPECT_NE(strOut.find("unrecognised bytes"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("wrong block check (received 0x74, the text calls for 0x73)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("malformed block"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("no reply to a poll"), std::string::npos) << strOut;
}

// Without --sessions the host serves one terminal at a time. A further one is disconnected without
// receiving a byte, and the session in progress must not notice: its next frames are polls as
// before.
TEST(HostProgram, SecondTerminalIsRefusedWhileTheFirstCarriesOn)
{
    CHostProcess host;
    ASSERT_TRUE(host.Start(kFastPolls)) << host.Output();
    CFakeTerminal first;
    ASSERT_TRUE(first.Connect(host.Port()));
    std::string strFrame;
    ASSERT_TRUE(first.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(IsMessage(strFrame));
    ASSERT_TRUE(first.Send(kAck60));

    CFakeTerminal second;
    ASSERT_TRUE(second.Connect(host.Port()));
    std::string strData;
    EXPECT_TRUE(second.ClosedWithin(3000, strData));
    EXPECT_EQ(strData, "");
    EXPECT_TRUE(host.WaitForOutput("refused a second terminal", 3000)) << host.Output();

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(first.ReadFrame(strFrame, 3000));
        EXPECT_EQ(static_cast<uint8_t>(strFrame[2]), EOT);
        if (strFrame[4] != vhost::POLL_B_RESET)
            first.Send(kAck60);
    }
    // Once the first has gone, the next terminal gets the first screen.
    first.Close();
    // The third terminal may connect only after the host has noticed that the first is gone.
    // Otherwise it could be refused like the second.
    ASSERT_TRUE(host.WaitForOutput("terminal disconnected", 3000)) << host.Output();
    CFakeTerminal third;
    ASSERT_TRUE(third.Connect(host.Port()));
    ASSERT_TRUE(third.ReadFrame(strFrame, 3000));
    EXPECT_TRUE(IsMessage(strFrame));
}

TEST(HostProgram, SignalsEndTheHostWithExitZero)
{
    for (int nSignal : {SIGTERM, SIGINT}) {
        CHostProcess host;
        ASSERT_TRUE(host.Start(kFastPolls)) << host.Output();
        CFakeTerminal term;
        ASSERT_TRUE(term.Connect(host.Port()));
        std::string strFrame;
        // Having received the first screen, the terminal is known to be in a session when the
        // signal arrives.
        ASSERT_TRUE(term.ReadFrame(strFrame, 3000));
        host.Signal(nSignal);
        // Exit code 0 means that the host caught the signal and ended by itself; a host killed by
        // it would give 128 plus the signal number here.
        EXPECT_EQ(host.WaitExit(5000), 0) << nSignal << "\n" << host.Output();
        // The host closed the connection on its way out.
        std::string strData;
        EXPECT_TRUE(term.ClosedWithin(2000, strData));
    }
}

// True when this machine can listen on ::1.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is 0, so the system picks a free one and a busy port can't be mistaken for a
    // missing address. Binding is enough to find out; nothing has to listen.
    const bool bOk = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bOk;
}

// Covers the choice of addresses in turn: both loopbacks by default, IPv4 alone when the port is
// busy on ::1, only the address given with --listen, and the IPv6 wildcard.
TEST(HostProgram, ListensOnBothLoopbackAddressesOnOnePortByDefault)
{
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1): nothing to listen on there";
    CHostProcess host;
    ASSERT_TRUE(host.Start(kFastPolls)) << host.Output();
    const std::string strPort = std::to_string(host.Port());
    // The line scripts read comes first, as it always has.
    EXPECT_EQ(host.Output().find("listening on 127.0.0.1:" + strPort + "\nlistening on [::1]:" + strPort + "\n"),
              host.Output().find("listening on"))
        << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.ConnectV6(host.Port())) << std::strerror(errno);
    std::string strFrame;
    ASSERT_TRUE(term.ReadFrame(strFrame, 3000)) << host.Output();
    EXPECT_TRUE(IsMessage(strFrame));
    EXPECT_TRUE(host.WaitForOutput("terminal connected from [::1]:", 3000)) << host.Output();

    // A port taken on ::1 leaves the host on 127.0.0.1 alone, with a note.
    const int fdTaken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOne = 1;
    setsockopt(fdTaken, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne);
    sockaddr_in6 taken {};
    taken.sin6_family = AF_INET6;
    taken.sin6_addr = in6addr_loopback;
    socklen_t nLen = sizeof taken;
    ASSERT_EQ(bind(fdTaken, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);
    ASSERT_EQ(listen(fdTaken, 1), 0);
    // The bind above asked for port 0; this call fills in the number that the system chose.
    ASSERT_EQ(getsockname(fdTaken, reinterpret_cast<sockaddr*>(&taken), &nLen), 0);
    const std::string strTaken = std::to_string(ntohs(taken.sin6_port));
    CHostProcess beside;
    const bool bStarted = beside.Start(With(kFastPolls, {"--port", strTaken}));
    // The port has to stay taken until the host has tried to listen on it, so the socket is closed
    // only after Start() has returned.
    close(fdTaken);
    // The port number was chosen for ::1 alone, and another program may hold it on 127.0.0.1. That
    // says nothing about the host, so the test is skipped rather than failed.
    if (!bStarted && beside.Output().find("cannot listen on 127.0.0.1:") != std::string::npos)
        GTEST_SKIP() << "the port free on ::1 is taken on 127.0.0.1 by another program";
    ASSERT_TRUE(bStarted) << beside.Output();
    EXPECT_EQ(beside.Port(), ntohs(taken.sin6_port));
    EXPECT_TRUE(beside.WaitForOutput("note: cannot listen on ::1:" + strTaken + ": " + std::strerror(EADDRINUSE) +
                                         "; listening on 127.0.0.1 only",
                                     3000))
        << beside.Output();

    // An address given is the only one.
    CHostProcess onlyV4;
    ASSERT_TRUE(onlyV4.Start(With(kFastPolls, {"--listen", "127.0.0.1"}))) << onlyV4.Output();
    EXPECT_EQ(onlyV4.Output().find("[::1]"), std::string::npos) << onlyV4.Output();
    CFakeTerminal other;
    EXPECT_FALSE(other.ConnectV6(onlyV4.Port()));

    // The IPv6 wildcard given keeps the system's rule and takes IPv4 too.
    CHostProcess wildcard;
    ASSERT_TRUE(wildcard.Start(With(kFastPolls, {"--listen", "::"}))) << wildcard.Output();
    CFakeTerminal overV4;
    EXPECT_TRUE(overV4.Connect(wildcard.Port())) << std::strerror(errno);
}

// ------------------------------------------------ many terminals at once

const std::string kBlockAbc = Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x12, 0x61, 0x62, 0x63, 0x03, 0x73});

// Connects a terminal and waits until the host has numbered its session, so
// that terminals connected one after the other get the numbers 1, 2, 3...
bool ConnectAs(CFakeTerminal& term, CHostProcess& host, int nSession)
{
    return term.Connect(host.Port()) &&
           host.WaitForOutput("[" + std::to_string(nSession) + "] terminal connected from", 3000);
}

bool HasText(const std::vector<std::string>& vMessages, size_t nIndex, const std::string& strText)
{
    // The test of the index makes a screen that never came count as "text not found" instead of
    // reading past the end.
    return nIndex < vMessages.size() && vMessages[nIndex].find(strText) != std::string::npos;
}

// Three sessions run the same script at the same time with different answers, so a block or a
// script position shared between them would show up as a wrong name on a second screen. The test
// also covers the limit on sessions and the numbering after a terminal has left.
TEST(HostSessions, EachTerminalRunsItsOwnScriptWithItsOwnEchoes)
{
    CTempDir dir;
    dir.Write("form.screen", "{clear}{protect}Name{field}{sp 5}{at 0 4}{som}");
    const std::string strScript =
        dir.Write("echo.script", "screen form.screen\nscreen inline\n{clear}You sent {echo 1}.\nend\n");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "3", strScript}))) << host.Output();
    const char* kNames[] = {"ann", "bob", "cy"};
    CFakeTerminal terms[3];
    std::vector<std::string> vMessages[3];
    std::vector<std::thread> players;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ConnectAs(terms[i], host, i + 1)) << host.Output();
        const std::string strBlock = Block(Bytes({DC2}) + kNames[i]);
        // Each thread uses its own terminal and writes to its own element of vMessages, which is
        // read only after the join, so no lock is needed. strBlock is copied because it ends with
        // this turn of the loop. The host object stays with the main thread.
        players.emplace_back([&terms, &vMessages, i, strBlock] { vMessages[i] = PlayTerminal(terms[i], {strBlock}); });
    }
    // A fourth terminal while three are served is refused without a byte.
    CFakeTerminal fourth;
    ASSERT_TRUE(fourth.Connect(host.Port()));
    std::string strData;
    EXPECT_TRUE(fourth.ClosedWithin(3000, strData));
    EXPECT_EQ(strData, "");
    EXPECT_TRUE(host.WaitForOutput("refused a terminal from 127.0.0.1:", 3000)) << host.Output();
    for (std::thread& player : players)
        player.join();

    for (int i = 0; i < 3; ++i) {
        const std::string strSession = "[" + std::to_string(i + 1) + "] ";
        EXPECT_TRUE(HasText(vMessages[i], 0, "Name")) << i;
        EXPECT_TRUE(HasText(vMessages[i], 1, std::string("You sent ") + kNames[i] + ".")) << i;
        EXPECT_TRUE(host.WaitForOutput(strSession + "  field 1, steady: \"" + kNames[i] + "\"", 3000)) << host.Output();
        EXPECT_TRUE(host.WaitForOutput(strSession + "sending screen 2 of 2", 3000)) << host.Output();
    }
    // Every line about a terminal names its session.
    size_t nLine = 0;
    // Goes through the output line by line; nLine is the start of a line and nEnd its line feed. A
    // last line that is not finished yet is left out.
    for (size_t nEnd = 0; (nEnd = host.Output().find('\n', nLine)) != std::string::npos; nLine = nEnd + 1) {
        const std::string strLine = host.Output().substr(nLine, nEnd - nLine);
        if (strLine.find("sending") != std::string::npos || strLine.find("accepted") != std::string::npos) {
            EXPECT_EQ(strLine[0], '[') << strLine;
        }
    }

    // A terminal that leaves makes room for the next, which starts the script
    // from its first screen as session 4.
    for (CFakeTerminal& term : terms)
        term.Close();
    ASSERT_TRUE(host.WaitForOutput("[3] terminal disconnected", 3000)) << host.Output();
    CFakeTerminal next;
    // The refused fourth terminal used up no number, and the numbers of finished sessions are not
    // given out again, so this one is 4.
    ASSERT_TRUE(ConnectAs(next, host, 4)) << host.Output();
    std::string strFrame;
    ASSERT_TRUE(next.ReadFrame(strFrame, 3000));
    EXPECT_NE(strFrame.find("Name"), std::string::npos);
}

struct SessionsCheckCase {
    const char* pszName;
    std::string strSecondBlock;
    int nWantExit;
    const char* pszWantOutput;
};

// Session 1 passes in both cases, so in the second one the exit code 1 can only come from session
// 2. One failed session is enough to fail the whole run.
TEST(HostSessions, CheckPassesOnlyWhenEverySessionPasses)
{
    CTempDir dir;
    const std::string strScript =
        dir.Write("one.script", "screen inline\n{clear}{field}{sp 3}\nend\nexpect field 1 \"abc\"\n");
    const SessionsCheckCase kCases[] = {
        {"both match", kBlockAbc, 0, "check passed: every one of 2 sessions"},
        {"the second differs", Block(Bytes({DC2, 'a', 'b', 'd'})), 1, "[2]   check FAILED"},
    };
    for (const SessionsCheckCase& c : kCases) {
        CHostProcess host;
        ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "2", "--check", "--timeout-ms", "10000", strScript})))
            << host.Output();
        const std::string vBlocks[] = {kBlockAbc, c.strSecondBlock};
        CFakeTerminal terms[2];
        std::vector<std::thread> players;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(ConnectAs(terms[i], host, i + 1)) << host.Output();
            players.emplace_back([&terms, &vBlocks, i] { PlayTerminal(terms[i], {vBlocks[i]}); });
        }
        const int nExit = host.WaitExit(10000);
        for (std::thread& player : players)
            player.join();  // ends when the host has closed the connection
        EXPECT_EQ(nExit, c.nWantExit) << c.pszName << "\n" << host.Output();
        EXPECT_NE(host.Output().find("[1] check passed: 1 of 1 expectations met"), std::string::npos)
            << c.pszName << "\n" << host.Output();
        EXPECT_NE(host.Output().find(c.pszWantOutput), std::string::npos) << c.pszName << "\n" << host.Output();
    }
}

// The host works out at start how many descriptors it will need, 116 for 100 sessions, and
// compares that with its hard limit. It refuses with exit code 2 before it listens, instead of
// failing later when some terminal connects.
TEST(HostSessions, SessionsAreBoundByTheLimitOnOpenFiles)
{
    // More sessions than the hard limit allows: refused at start.
    const rlimit tight {32, 64};
    CHostProcess refused;
    EXPECT_FALSE(refused.Start({"--sessions", "100"}, &tight));
    EXPECT_EQ(refused.WaitExit(5000), 2) << refused.Output();
    EXPECT_NE(refused.Output().find("--sessions 100 needs 116 file descriptors, but this process may open only 64"),
              std::string::npos)
        << refused.Output();

    // Within the hard limit the host raises its soft limit: it serves more
    // terminals than the soft limit has descriptors.
    const rlimit roomy {32, 200};
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "100"}), &roomy)) << host.Output();
    // The vector gets its full size at once. If it grew, the terminals would be copied and the
    // destructors of the old ones would close the sockets that the copies still use.
    std::vector<CFakeTerminal> terms(40);
    for (CFakeTerminal& term : terms) {
        ASSERT_TRUE(term.Connect(host.Port()));
        std::string strFrame;
        ASSERT_TRUE(term.ReadFrame(strFrame, 3000)) << host.Output();
        EXPECT_TRUE(IsMessage(strFrame));
    }
    EXPECT_EQ(host.Output().find("refused"), std::string::npos) << host.Output();
}

TEST(HostSessions, DescriptorsAlreadyOpenCountAgainstTheLimit)
{
    // 116 descriptors fit under the hard limit of 150, but not beside 60
    // that the host was given open.
    const rlimit limit {100, 150};
    // Of the 150 descriptors allowed, 60 are taken, which leaves 150 - 60 = 90, fewer than the 116
    // needed. Without counting the open ones the host would accept the number of sessions. The
    // soft limit of 100 is high enough for the child to open the 60 files first.
    CHostProcess host;
    EXPECT_FALSE(host.Start({"--sessions", "100"}, &limit, 60));
    EXPECT_EQ(host.WaitExit(5000), 2) << host.Output();
    EXPECT_NE(host.Output().find("--sessions 100 needs 116 file descriptors, but this process may open only 90 "
                                 "besides the 60 it has open"),
              std::string::npos)
        << host.Output();
}

// A number from /proc/PID/FILE: the value after "strKey" on its line.
long long ProcValue(pid_t nPid, const char* pszFile, const std::string& strKey)
{
    // The key has to begin the line, and its colon belongs to it. atoll() skips the blanks behind
    // it and stops at the unit, so "VmRSS:   1234 kB" gives 1234. The result is -1 when the file
    // or the key is missing.
    std::ifstream in("/proc/" + std::to_string(nPid) + "/" + pszFile);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0)
            return std::atoll(strLine.c_str() + strKey.size());
    }
    return -1;
}

TEST(HostSessions, AFinishedSessionHoldsNothingOfWhatItsTerminalSends)
{
    // Replies of four bytes, each of which once stayed in the host for
    // good: a million of them took hundreds of MB.
    constexpr size_t FLOOD_BYTES = 4 * 1024 * 1024;
    // The flood is 4 MiB in replies of 4 bytes, 1,048,576 of them. With 32 MiB of growth allowed,
    // keeping as little as 32 bytes for each reply would already fail the test.
    constexpr long long MAX_GROWTH_KB = 32 * 1024;
    CTempDir dir;
    const std::string strScript =
        dir.Write("one.script", "screen inline\n{clear}{field}{sp 3}\nend\nexpect field 1 \"abc\"\n");
    CHostProcess host;
    // Two sessions are asked for, so the host keeps running after the first has met its
    // expectation. That is what lets a finished session receive anything at all.
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "2", "--check", "--timeout-ms", "60000", strScript})))
        << host.Output();
    CFakeTerminal done;
    ASSERT_TRUE(ConnectAs(done, host, 1)) << host.Output();
    PlayTerminal(done, {kBlockAbc}, 4);  // the screen, the reset poll, a poll answered, the poll for the block
    ASSERT_TRUE(host.WaitForOutput("[1]   check ok: field 1", 5000)) << host.Output();
    const long long nBaseKb = ProcValue(host.Pid(), "status", "VmRSS:");
    if (nBaseKb < 0)
        GTEST_SKIP() << "/proc does not show the host's memory";

    std::string strFlood;
    while (strFlood.size() < FLOOD_BYTES)
        strFlood += kAck60;
    // The socket blocks when its buffers are full, so this succeeds only if the host goes on
    // reading from a terminal whose check is over.
    ASSERT_TRUE(done.Send(strFlood));
    // The host sees the end of the connection after every byte before it.
    done.Close();
    ASSERT_TRUE(host.WaitForOutput("[1] terminal disconnected", 60000)) << host.Output();
    // VmHWM is the highest resident size so far, whereas the base is the size at that moment.
    // Memory that was taken during the flood and given back before this line is still counted.
    const long long nPeakKb = ProcValue(host.Pid(), "status", "VmHWM:");
    EXPECT_LT(nPeakKb - nBaseKb, MAX_GROWTH_KB) << "the host grew from " << nBaseKb << " kB to " << nPeakKb << " kB";

    // The flood changed nothing in the check.
    CFakeTerminal second;
    ASSERT_TRUE(ConnectAs(second, host, 2)) << host.Output();
    std::thread player([&second] { PlayTerminal(second, {kBlockAbc}); });
    EXPECT_EQ(host.WaitExit(30000), 0) << host.Output();
    player.join();
    EXPECT_NE(host.Output().find("check passed: every one of 2 sessions"), std::string::npos) << host.Output();
}

// A --check session that ends on the acknowledgement of its last screen,
// in a read that goes on with a block and the start of another: nothing
// after the acknowledgement stays in the session, and nor does a later read.
TEST(HostSessions, AFinishedSessionDropsTheRestOfTheReadItFinishedIn)
{
    // The session writes to its sink rather than to a socket, so it can be tested without a
    // program or a connection. What it sends and reports does not matter here and is dropped.
    class CQuietSink : public vhost::CHostSink {
    public:
        void Send(const std::string&) override {}
        void Report(const std::string&) override {}
        void Trace(bool, const std::string&, const std::string&) override {}
    } sink;
    auto pScript = std::make_shared<vhost::CHostScript>();
    std::string strError;
    ASSERT_TRUE(vhost::ParseScript("screen inline only\n{clear}only\nend\n", "one", std::string(), *pScript, strError))
        << strError;
    vhost::CHostOptions options;
    options.m_bCheck = true;
    vhost::CHostSession session(pScript, options, sink);
    // The session gets the time as an argument. The test passes its own values, 0, 10 and 20, and
    // does not have to wait for anything.
    session.Start(0);
    const size_t nHeldBefore = session.HeldBytes();  // nothing of the terminal's yet
    const std::string strAfter = Block("late") + Bytes({SYN, SYN, SOH, 0x00, STX, 'c', 'u', 't'});
    // The acknowledgement, a whole block and the start of another arrive in one call. The first
    // four bytes finish the session, and the rest must be thrown away although it is already in
    // the session's hands.
    session.Receive(kAck60 + strAfter, 10);
    ASSERT_TRUE(session.Finished());
    EXPECT_EQ(session.HeldBytes(), nHeldBefore);
    session.Receive(strAfter, 20);
    EXPECT_EQ(session.HeldBytes(), nHeldBefore);
}

// ------------------------------------------------------------- --watch

// Answers the host as a terminal on which nobody types: ACK to every screen
// and every poll but the reset poll. Stops when bDone says so or after
// nTimeoutMs; returns the messages received.
std::vector<std::string> AnswerUntil(CFakeTerminal& term, int nTimeoutMs,
                                     const std::function<bool(const std::vector<std::string>&)>& bDone)
{
    std::vector<std::string> vMessages;
    const int64_t nDeadline = NowMs() + nTimeoutMs;
    // bDone is asked before each read and sees the messages so far. It may also look at the host's
    // output, so the function can stop on a report as well as on a screen.
    while (NowMs() < nDeadline && !bDone(vMessages)) {
        std::string strFrame;
        // The wait is short so that bDone is asked again soon even when no frame arrives. Running
        // out of these 50 ms is not an error.
        if (!term.ReadFrame(strFrame, 50))
            continue;
        if (IsMessage(strFrame))
            vMessages.push_back(strFrame);
        // Index 4 is the second heading byte, in a poll the one that tells the reset poll from the
        // others. A message is acknowledged whatever it has there.
        if (IsMessage(strFrame) || strFrame[4] != vhost::POLL_B_RESET)
            term.Send(kAck60);
    }
    return vMessages;
}

bool AnyHas(const std::vector<std::string>& vMessages, const std::string& strText)
{
    return std::any_of(vMessages.begin(), vMessages.end(),
                       [&strText](const std::string& str) { return str.find(strText) != std::string::npos; });
}

// Saves as editors that write a new file and rename it over the old one do.
void SaveByRename(const std::string& strPath, const std::string& strText)
{
    const std::string strNew = strPath + ".new";
    // The new file is closed at the end of this statement, before the rename. rename() then swaps
    // it in as a whole, so a reader finds either the old contents or the complete new ones.
    std::ofstream(strNew, std::ios::binary) << strText;
    std::rename(strNew.c_str(), strPath.c_str());
}

struct WatchStep {
    // A step changes the watched file and names the report that the host must print for it.
    // pszName only labels failures.
    const char* pszName;
    std::function<void(const std::string& strPath)> change;
    const char* pszReport;
    const char* pszScreen;  // the text that reaches the terminal; nullptr: nothing may be sent
};

// The steps build on one another: the file is broken, then deleted, then a directory takes its
// place, then a good file returns. After each bad state the host must keep the terminal connected
// and go on with the last good screen, and the final step shows that it is still watching.
TEST(HostWatch, SavedScreensReachTheTerminalAndBadOnesChangeNothing)
{
    CTempDir dir;
    const std::string strPath = dir.Write("form.screen", "{clear}first version");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--watch", strPath}))) << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));
    ASSERT_TRUE(AnyHas(AnswerUntil(term, 3000, [](const auto& v) { return !v.empty(); }), "first version"));

    const WatchStep kSteps[] = {
        {"written in place", [](const std::string& str) { std::ofstream(str, std::ios::binary) << "{clear}second"; },
         "form.screen changed; sending the new screen to 1 terminal(s)", "second"},
        {"saved by rename", [](const std::string& str) { SaveByRename(str, "{clear}third version"); },
         "form.screen changed", "third version"},
        {"broken", [](const std::string& str) { SaveByRename(str, "{clear}\nline two {bogus}"); },
         "form.screen:2:10: unknown control {bogus}; keeping the last good screen", nullptr},
        {"deleted", [](const std::string& str) { std::remove(str.c_str()); }, "form.screen is gone", nullptr},
        {"replaced by a directory", [](const std::string& str) { mkdir(str.c_str(), 0700); },
         "form.screen is now a directory", nullptr},
        {"back again",
         [](const std::string& str) {
             rmdir(str.c_str());
             std::ofstream(str, std::ios::binary) << "{clear}fourth version";
         },
         "form.screen changed", "fourth version"},
    };
    for (const WatchStep& step : kSteps) {
        // Only output from here on counts for this step. "form.screen changed" is printed more
        // than once in this test, and an earlier one would otherwise satisfy a later step.
        const size_t nFrom = host.Output().size();
        step.change(strPath);
        std::vector<std::string> vMessages = AnswerUntil(term, 3000, [&](const std::vector<std::string>& v) {
            // Waits 1 ms for the report, which also reads in new output. A step with a screen
            // needs both the report and the screen to end early; a bad one ends with the report
            // alone.
            return host.WaitForOutput(step.pszReport, 1, nFrom) && (step.pszScreen == nullptr || AnyHas(v, step.pszScreen));
        });
        EXPECT_NE(host.Output().find(step.pszReport, nFrom), std::string::npos) << step.pszName << "\n" << host.Output();
        if (step.pszScreen != nullptr) {
            EXPECT_TRUE(AnyHas(vMessages, step.pszScreen)) << step.pszName;
            continue;
        }
        // The host goes on polling and sends nothing in the meantime.
        const std::vector<std::string> vMore = AnswerUntil(term, 400, [](const auto&) { return false; });
        EXPECT_TRUE(vMessages.empty() && vMore.empty()) << step.pszName << "\n" << host.Output();
        EXPECT_EQ(host.Output().find("terminal disconnected"), std::string::npos) << step.pszName;
    }
    // Each problem is reported once, however long it lasts.
    const std::string& strOut = host.Output();
    // The first and the last place being the same means that the report appears exactly once,
    // although the host looks at the missing file again and again.
    EXPECT_EQ(strOut.find("is gone"), strOut.rfind("is gone")) << strOut;
}

// The watched file is the script, but the one that changes is a screen it names, so the host has
// to watch the files behind the script too. Both connected sessions must get the new screen.
TEST(HostWatch, AScriptsScreenFileSavedReachesEveryTerminal)
{
    CTempDir dir;
    const std::string strScreen = dir.Write("form.screen", "{clear}old form");
    const std::string strScript = dir.Write("form.script", "screen form.screen\n");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "2", "--watch", strScript}))) << host.Output();
    CFakeTerminal terms[2];
    std::vector<std::string> vMessages[2];
    std::vector<std::thread> players;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ConnectAs(terms[i], host, i + 1)) << host.Output();
        players.emplace_back([&terms, &vMessages, i] {
            vMessages[i] = AnswerUntil(terms[i], 5000, [](const auto& v) { return AnyHas(v, "new form"); });
        });
    }
    // The save waits until the second terminal has accepted the old form, so that it gets both
    // versions one after the other and not just the new one.
    ASSERT_TRUE(host.WaitForOutput("[2] terminal accepted", 3000)) << host.Output();
    SaveByRename(strScreen, "{clear}new form");
    for (std::thread& player : players)
        player.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(HasText(vMessages[i], 0, "old form")) << i;
        EXPECT_TRUE(AnyHas(vMessages[i], "new form")) << i << "\n" << host.Output();
    }
    EXPECT_TRUE(host.WaitForOutput("[1] sending the changed screen 1 of 1 (form.screen)", 3000)) << host.Output();
}

// The saved script names a screen file that does not exist yet. The host reports this, sends
// nothing and keeps the old form.
TEST(HostWatch, AScreenFileNamedBeforeItExistsIsTakenUpWhenWritten)
{
    CTempDir dir;
    dir.Write("form.screen", "{clear}old form");
    const std::string strScript = dir.Write("form.script", "screen form.screen\n");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--watch", strScript}))) << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));
    ASSERT_TRUE(AnyHas(AnswerUntil(term, 3000, [](const auto& v) { return !v.empty(); }), "old form"));

    SaveByRename(strScript, "screen later.screen\n");
    std::vector<std::string> vMessages = AnswerUntil(term, 3000, [&host](const auto&) {
        return host.WaitForOutput("cannot read screen file", 1);
    });
    EXPECT_TRUE(host.WaitForOutput("keeping the last good screen", 1)) << host.Output();
    EXPECT_TRUE(vMessages.empty());

    // Only the missing file is written; the script is not touched again. The host must therefore
    // have remembered the file it could not read and keep looking for it.
    dir.Write("later.screen", "{clear}later form");
    vMessages = AnswerUntil(term, 3000, [](const auto& v) { return AnyHas(v, "later form"); });
    EXPECT_TRUE(AnyHas(vMessages, "later form")) << host.Output();
}

// A reload must not change the verdict on a session that has already ended. The first terminal
// leaves with two of three expectations open; the new script has none, and judging the first
// session by it would turn its failure into a pass.
TEST(HostWatch, ASessionThatEndedIsJudgedByTheScriptItRan)
{
    CTempDir dir;
    const std::string strScript = dir.Write("two.script", "screen inline\n{clear}{field}{sp 3}\nend\n"
                                                          "expect status 0x60\nexpect field 1 \"abc\"\n"
                                                          "screen inline\n{clear}two\nend\nexpect function 3\n");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--sessions", "2", "--check", "--watch", "--timeout-ms", "20000",
                                             strScript})))
        << host.Output();
    // The first terminal takes screen 1 of 2 and goes.
    CFakeTerminal first;
    ASSERT_TRUE(ConnectAs(first, host, 1)) << host.Output();
    std::string strFrame;
    ASSERT_TRUE(first.ReadFrame(strFrame, 3000));
    ASSERT_TRUE(first.Send(kAck60));
    ASSERT_TRUE(host.WaitForOutput("[1] terminal accepted", 3000)) << host.Output();
    first.Close();
    ASSERT_TRUE(host.WaitForOutput("[1] terminal disconnected", 3000)) << host.Output();

    // A script of one screen without expectations, which the second runs to its end.
    SaveByRename(strScript, "screen inline\n{clear}only\nend\n");
    ASSERT_TRUE(host.WaitForOutput("two.script changed", 5000)) << host.Output();
    CFakeTerminal second;
    ASSERT_TRUE(ConnectAs(second, host, 2)) << host.Output();
    std::thread player([&second] { PlayTerminal(second, {}, 4); });
    const int nExit = host.WaitExit(20000);
    player.join();
    EXPECT_EQ(nExit, 1) << host.Output();
    const std::string& strOut = host.Output();
    EXPECT_NE(strOut.find("[1]   not checked: screen 1: field 1 \"abc\" (script line 5)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("[1]   not checked: screen 2: function 3 (script line 9)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("[1] check failed: 0 difference(s), 1 of 3 expectations met"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("[2] check passed: 0 of 0 expectations met"), std::string::npos) << strOut;
}

// The host must not take a file as saved while it is still being written. "{clear}half" is a valid
// screen by itself, so the compiler can't catch this; only waiting until the file has settled for
// longer than the writer's pause of 600 ms does.
TEST(HostWatch, ASaveWrittenInPartsWithAPauseIsSentWhole)
{
    CTempDir dir;
    const std::string strPath = dir.Write("form.screen", "{clear}first version");
    CHostProcess host;
    ASSERT_TRUE(host.Start(With(kFastPolls, {"--watch", strPath}))) << host.Output();
    CFakeTerminal term;
    ASSERT_TRUE(term.Connect(host.Port()));
    ASSERT_TRUE(AnyHas(AnswerUntil(term, 3000, [](const auto& v) { return !v.empty(); }), "first version"));

    // A writer that stops for 600 ms halfway through its save.
    std::thread writer([&strPath] {
        std::ofstream out(strPath, std::ios::binary);
        // The flush puts the first half into the file at once, where the host can see it. Without
        // it both halves would probably be written together when the stream closes.
        out << "{clear}half" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        out << " and whole";
    });
    const std::vector<std::string> vMessages =
        AnswerUntil(term, 6000, [](const auto& v) { return AnyHas(v, "half and whole"); });
    writer.join();
    // Without a message the loop below would have nothing to check and would pass.
    ASSERT_FALSE(vMessages.empty()) << host.Output();
    for (const std::string& strMessage : vMessages)
        EXPECT_NE(strMessage.find("half and whole"), std::string::npos) << vhost::DescribeText(strMessage);
}

struct UnreadableCase {
    const char* pszName;
    // Puts the odd file at the given path, which the caller has already listed for removal.
    std::function<void(const std::string& strPath)> make;
    const char* pszReport;
};

// Opening a FIFO for reading normally waits until somebody writes to it, which would stop the host
// for its terminals. Each odd file is tried in both roles: as the script on the command line,
// where it ends the program, and as a screen in a watched script, where the old form stays in use.
TEST(HostWatch, OnlyRegularFilesOfAScreensSizeAreReadAndNoneHoldsTheHost)
{
    const UnreadableCase kCases[] = {
        {"a FIFO", [](const std::string& str) { mkfifo(str.c_str(), 0600); }, "odd.screen: not a regular file"},
        {"a file of 16 MiB",
         [](const std::string& str) {
             // ftruncate() gives the file its size without writing data, so it takes hardly any
             // time or space. 16 << 20 is 16,777,216 bytes, 256 times the limit of 65536.
             const int fd = open(str.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             EXPECT_EQ(ftruncate(fd, 16 << 20), 0);
             close(fd);
         },
         "odd.screen: larger than 65536 bytes"},
    };
    for (const UnreadableCase& c : kCases) {
        CTempDir dir;
        dir.Write("form.screen", "{clear}old form");
        const std::string strScript = dir.Write("form.script", "screen form.screen\n");
        c.make(dir.Place("odd.screen"));

        // Named on the command line, the file is refused at once.
        CHostProcess refused;
        EXPECT_FALSE(refused.Start({"--check", dir.Place("odd.screen")})) << c.pszName;
        // Exit code 2 is the same as for other start-up errors, and it has to come without a
        // terminal having connected.
        EXPECT_EQ(refused.WaitExit(5000), 2) << c.pszName << "\n" << refused.Output();
        EXPECT_NE(refused.Output().find(c.pszReport), std::string::npos) << c.pszName << "\n" << refused.Output();

        // Named by a watched script, it is refused, and the terminal is still served.
        CHostProcess host;
        ASSERT_TRUE(host.Start(With(kFastPolls, {"--watch", strScript}))) << host.Output();
        CFakeTerminal term;
        ASSERT_TRUE(term.Connect(host.Port()));
        ASSERT_TRUE(AnyHas(AnswerUntil(term, 3000, [](const auto& v) { return !v.empty(); }), "old form"));
        // The script itself is in order; only the screen it names can't be used. The loop below
        // keeps answering polls until the host has reported this.
        SaveByRename(strScript, "screen odd.screen\n");
        AnswerUntil(term, 5000, [&](const auto&) { return host.WaitForOutput(c.pszReport, 1); });
        EXPECT_TRUE(host.WaitForOutput(c.pszReport, 1)) << c.pszName << "\n" << host.Output();
        // A good script after the bad one shows that the host is neither stuck in the odd file nor
        // has stopped watching: the new form must reach the same connection.
        SaveByRename(strScript, "screen inline\n{clear}new form\nend\n");
        EXPECT_TRUE(AnyHas(AnswerUntil(term, 5000, [](const auto& v) { return AnyHas(v, "new form"); }), "new form"))
            << c.pszName << "\n" << host.Output();
    }
}

}  // namespace
