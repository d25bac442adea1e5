// Tests of the character set without a display: every code's translations,
// every reader of the screen's text agreeing on what a code shows, and the
// one UTF-8 decoder on well-formed and bad text as the paste and a script's
// texts see it.
#include <gtest/gtest.h>

#include <string>

#include "charset.h"
#include "desk.h"
#include "drivescreen.h"
#include "drivescript.h"
#include "recorder.h"
#include "support_frames.h"
#include "vt7181core.h"

namespace {

constexpr int CODES = 256;
constexpr unsigned char NBSP_CODE = 0xA0;

std::string Code(int c)
{
    return std::string(1, static_cast<char>(c));
}

// A terminal core with one code written into its top left cell.
class CellTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_terminal.Init()); }
    void Show(unsigned char code)
    {
        m_terminal.Home();
        m_terminal.WriteChar(static_cast<char>(code), false);
        m_terminal.WriteChar('x', false);
    }
    // The window's copy of the top left cells.
    std::string Copied() const { return m_terminal.Text(0, 1); }

    CVT7181Core m_terminal;
};

// A script's text in screen codes, as velmar-drive's parser reads it.
bool ScriptText(const std::string& quoted, std::string& codes, std::string& error)
{
    vdrive::CDriveCommand command;
    bool empty = false;
    if (!vdrive::ParseCommandLine("wait-text " + quoted, command, empty, error))
        return false;
    codes = command.m_strText;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Translations

TEST(Charset, TheTerminalsNamedTranslationsAreTheCharacterSets)
{
    for (int c = 0; c < CODES; ++c) {
        const unsigned char code = static_cast<unsigned char>(c);
        EXPECT_EQ(CVT7181Core::DisplayTranslate(code), HostToScreen(code)) << c;
        EXPECT_EQ(CVT7181Core::SendTranslate(code), ScreenToHost(code)) << c;
    }
}

TEST(Charset, KeysHostCodesAndSentCodesOfTheMarkedCharacters)
{
    struct Case { const char* name; unsigned char key, shown, sent; };
    const Case kCases[] = {
        {"a typed # is the pound sign, sent as the host's $", '#', POUND, 0x24},
        {"a typed $ is the dollar sign, sent as 0x5C", '$', '$', 0x5C},
        {"a typed backslash shows #", '\\', '#', '#'},
        {"a typed ~ shows |", '~', '|', '|'},
        {"a letter is itself", 'A', 'A', 'A'},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(KeyToScreen(c.key), c.shown) << c.name;
        EXPECT_EQ(ScreenToHost(KeyToScreen(c.key)), c.sent) << c.name;
    }
    EXPECT_EQ(HostToScreen(0x24), POUND);
    EXPECT_EQ(HostToScreen(0x5C), '$');
    EXPECT_EQ(ScreenToHost(PILCROW), LF) << "the Return key's mark goes out as a line end";
    EXPECT_EQ(ScreenToHost(0x87), ' ');
    for (int key : {0x1F, 0x7F, 0xA3, -1})
        EXPECT_FALSE(IsTypedKey(key)) << key << " is typed by no paste or script";
    for (int key : {' ', '#', '~'})
        EXPECT_TRUE(IsTypedKey(key)) << key;
    // The keyboard of every front end writes 0x7F too, as the window's
    // character events do; nothing below the blank or beyond ASCII.
    for (int value : {0x1F, 0x80, 0xA3, -1})
        EXPECT_FALSE(IsKeyboardChar(value)) << value;
    for (int value : {int{' '}, int{'~'}, 0x7F})
        EXPECT_TRUE(IsKeyboardChar(value)) << value;
}

TEST(Charset, WhatTheHostWritesComesBackAsTheHostWroteIt)
{
    for (int c = ' '; c <= '~'; ++c)
        EXPECT_EQ(ScreenToHost(HostToScreen(static_cast<unsigned char>(c))), c) << c;
}

TEST_F(CellTest, ATypedKeyShowsTheCharacterSetsCode)
{
    for (int key = ' '; key <= '~'; ++key) {
        m_terminal.Home();
        m_terminal.WriteChar(static_cast<char>(key), true);
        const unsigned char shown = static_cast<unsigned char>(m_terminal.Cells()[0].GetChar());
        EXPECT_EQ(shown, KeyToScreen(static_cast<unsigned char>(key))) << key;
    }
}

// ---------------------------------------------------------------------------
// The screen as text: the window's copy, velmar-drive's rows, the recorder

TEST_F(CellTest, EveryReaderOfTheScreenReadsEachCodeAlike)
{
    for (int c = 0; c < CODES; ++c) {
        const unsigned char code = static_cast<unsigned char>(c);
        Show(code);
        const std::string shown = ScreenToUtf8(Code(c) + "x");
        EXPECT_EQ(Copied(), shown) << "the window's copy of code " << c;
        const std::string row = Code(c) + "x";
        EXPECT_EQ(vdrive::RowText(row.data(), row.size()), shown) << "velmar-drive's row of code " << c;
        EXPECT_EQ(vdrive::ShownCode(code), ShownCode(code)) << c;
        const vdrive::CDriveScreen screen = vdrive::TakeScreen(m_terminal, 0, false);
        ASSERT_FALSE(screen.m_vRows.empty());
        EXPECT_EQ(screen.m_vRows[0], shown) << "velmar-drive's screen of code " << c;
    }
}

TEST_F(CellTest, CodeA0IsABlankAsTheWindowDrawsIt)
{
    // The window draws 0xA0 as an empty cell; its copy, velmar-drive's screen
    // and its comparisons all read a blank there.
    Show(NBSP_CODE);
    EXPECT_TRUE(ShowsBlank(NBSP_CODE));
    EXPECT_EQ(Copied(), " x");
    const std::string row = "a\xA0" "b\xA0";
    EXPECT_EQ(vdrive::RowText(row.data(), row.size()), "a b");
    EXPECT_EQ(vdrive::ShownCode(NBSP_CODE), ' ');
    EXPECT_EQ(vdrive::TakeScreen(m_terminal, 0, false).m_vRows[0], " x");
    // The first glyph of ISO 8859-1 is the next code.
    EXPECT_FALSE(ShowsBlank(0xA1));
    EXPECT_EQ(ScreenToUtf8("\xA1"), "\xC2\xA1");
}

TEST(Charset, CodesThatShowNothingReadAsBlanks)
{
    for (int c = 0; c < CODES; ++c) {
        const bool blank = c <= ' ' || (c >= 0x7F && c <= NBSP_CODE);
        EXPECT_EQ(ShowsBlank(static_cast<unsigned char>(c)), blank) << c;
        EXPECT_EQ(ShownCode(static_cast<unsigned char>(c)), blank ? ' ' : c) << c;
    }
    EXPECT_EQ(ScreenToUtf8("\xA3" "5\xB6"), "\xC2\xA3" "5\xC2\xB6");
}

TEST(Charset, RecordedTextReadsBackAsTheSameScreenCodes)
{
    // The recorder quotes screen codes and the script parser reads them: the
    // two sides of one format.
    std::string all;
    for (int c = 1; c < CODES; ++c)
        all += static_cast<char>(c);
    all += "{n}" + Code(0);
    std::string codes, error;
    ASSERT_TRUE(ScriptText(CSessionRecorder::Quote(all), codes, error)) << error;
    EXPECT_EQ(codes, all);
    EXPECT_EQ(vdrive::ScreenCodesToUtf8("\xA3\xB6" "a"), "\xC2\xA3\xC2\xB6" "a");
}

TEST_F(CellTest, TheRecordersMarkIsTheTextVelmarDriveReadsThere)
{
    // A host's line end, a control and 0xA0 after text: the recorder waits
    // for what the replay will find in those cells.
    struct Case { const char* name; std::string cells; std::string mark; };
    const Case kCases[] = {
        {"a line end", "Order number" + Code(LF), "Order number"},
        {"a control", "Total" + Code(0x01) + Code(0x01) + "due", "Total"},
        {"0xA0 between words", "Net" + Code(NBSP_CODE) + "price", "Net price"},
        {"the pound sign", "Cost \xA3" "5", "Cost \xA3" "5"},
    };
    for (const Case& c : kCases) {
        m_terminal.Clear();
        for (char code : c.cells)
            m_terminal.WriteChar(code, false);
        const CScreenMark mark = CSessionRecorder::Identify(CSessionRecorder::Snapshot(m_terminal), {}, {});
        ASSERT_TRUE(mark.bFound) << c.name;
        std::string codes, error;
        ASSERT_TRUE(ScriptText(CSessionRecorder::Quote(mark.strText), codes, error)) << error;
        std::string read;
        for (size_t i = 0; i < codes.size(); ++i)
            read += static_cast<char>(vdrive::ShownCode(static_cast<unsigned char>(c.cells[i])));
        EXPECT_EQ(codes, read) << c.name;
        EXPECT_EQ(codes, c.mark) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The UTF-8 decoder

TEST(Utf8Decoder, WellFormedCharactersAndTheirLengths)
{
    struct Case { std::string text; size_t length; char32_t code; };
    const Case kCases[] = {
        {"A", 1, 'A'},
        {std::string(1, '\0'), 1, 0},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xC2\xA3", 2, 0xA3},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    };
    for (const Case& c : kCases) {
        char32_t code = 0xFFFF;
        EXPECT_EQ(DecodeUtf8(c.text + "z", 0, code), c.length) << Hex(c.text);
        EXPECT_EQ(code, c.code) << Hex(c.text);
        std::string encoded;
        AppendUtf8(encoded, c.code);
        EXPECT_EQ(encoded, c.text) << "the encoder writes what the decoder reads";
    }
}

TEST(Utf8Decoder, BadTextIsRefusedByTheDecoderThePasteAndAScript)
{
    struct Case { const char* name; std::string text; };
    const Case kCases[] = {
        {"a lone continuation byte", "\x80"},
        {"a lead byte that starts nothing", "\xFF"},
        {"C0 and C1 leads are overlong", "\xC0\xAF"},
        {"an overlong two-byte form", "\xC1\xBF"},
        {"an overlong three-byte form", "\xE0\x80\xAF"},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF"},
        {"a cut-off two-byte character", "\xC2"},
        {"a cut-off three-byte character", "\xE2\x82"},
        {"a cut-off four-byte character", "\xF0\x9F\x98"},
        {"a lead followed by a letter", "\xC3" "A"},
        {"the first surrogate", "\xED\xA0\x80"},
        {"the last surrogate", "\xED\xBF\xBF"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"a lead past F4", "\xF5\x80\x80\x80"},
    };
    for (const Case& c : kCases) {
        char32_t code = 0;
        EXPECT_EQ(DecodeUtf8(c.text, 0, code), 0u) << c.name;
        unsigned driveCode = 0;
        EXPECT_EQ(vdrive::DecodeUtf8(c.text, 0, driveCode), 0u) << c.name;
        // A paste leaves each byte out alone (a letter after a bad lead is typed).
        const CPasteKeys keys = PasteKeys(c.text, 100);
        size_t letters = 0;
        for (char b : c.text)
            letters += (b >= 'A' && b <= 'Z') ? 1 : 0;
        EXPECT_EQ(keys.strKeys.size(), letters) << c.name;
        EXPECT_EQ(keys.nLeftOut, c.text.size() - letters) << c.name;
        std::string codes, error;
        EXPECT_FALSE(ScriptText("\"" + c.text + "\"", codes, error)) << c.name;
        EXPECT_EQ(error, "text is not valid UTF-8") << c.name;
    }
}

TEST(Utf8Decoder, AScriptTakesASCIIAndISO88591AndNothingElse)
{
    struct Case { std::string text; bool taken; std::string codes; };
    const Case kCases[] = {
        {"Total \xC2\xA3" "5", true, "Total \xA3" "5"},
        {"\xC2\xA1\xC3\xBF", true, "\xA1\xFF"},
        // The no-break space is the blank that 0xA0 shows; \xA0 is the code itself.
        {"a\xC2\xA0" "b", true, "a b"},
        {"a\\xA0" "b", true, "a\xA0" "b"},
        {"\xC2\x85", false, ""},
        {"\xE2\x82\xAC", false, ""},
        {"\xF0\x9F\x98\x80", false, ""},
    };
    for (const Case& c : kCases) {
        std::string codes, error;
        EXPECT_EQ(ScriptText("\"" + c.text + "\"", codes, error), c.taken) << Hex(c.text) << " " << error;
        if (c.taken)
            EXPECT_EQ(codes, c.codes);
        else
            EXPECT_EQ(error.rfind("the screen cannot show U+", 0), 0u) << error;
    }
}
