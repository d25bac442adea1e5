// Tests of the session recorder without a window: real host messages on a
// terminal core, the operator's actions fed as the window feeds them, and the
// script that lands in a real file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recorder.h"
#include "support_frames.h"
#include "vt7181core.h"

namespace {

constexpr unsigned char KBD_ADDRESS = 0x01;  // heading A that selects the keyboard's station
constexpr unsigned char MESSAGE_B = 0x01;

// The clock the recorder reads, moved by the tests.
unsigned long long g_nNowMs = 0;
unsigned long long TestClock()
{
    return g_nNowMs;
}

// Screen text in host codes: DC1 protects what follows, DC4 opens a field.
std::string Clear()
{
    return Bytes({ESC, '5'});
}
std::string Label(int row, int column, const std::string& text)
{
    return CursorTo(row, column) + Bytes({DC1}) + text;
}
std::string Field(int row, int column, int length)
{
    return CursorTo(row, column) + Bytes({DC4}) + std::string(static_cast<size_t>(length), ' ');
}

// A small order form and its confirmation, as a host would send them.
std::string FormText()
{
    return Clear() + Label(0, 0, "DEMO HOST") + Label(0, 62, "Order entry form") + Label(5, 2, "Name     : ") +
           Field(5, 13, 30) + Label(7, 2, "Company  : ") + Field(7, 13, 30) + CursorTo(5, 13) + Bytes({DC4});
}
std::string ConfirmationText(const std::string& echo)
{
    return Clear() + Label(0, 0, "DEMO HOST") + Label(0, 64, "Order received") + Label(5, 4, "Name : " + echo) +
           CursorTo(14, 47);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The script's commands without its comments and blank lines.
std::vector<std::string> Commands(const std::string& script)
{
    std::vector<std::string> lines;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/velmar-record-test-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_strPath = name;
        ASSERT_TRUE(m_terminal.Init());
        m_terminal.VDU_Setup(CString(""));
        g_nNowMs = 0;
        m_recorder.SetClock(TestClock);
        ASSERT_TRUE(m_recorder.Open(m_strPath, "127.0.0.1", 10001, 0));
    }
    void TearDown() override { unlink(m_strPath.c_str()); }

    // A host message on the terminal; the recorder hears of it as the window tells it.
    void Host(const std::string& text)
    {
        const unsigned long changes = m_terminal.ChangeCount();
        const std::string message = HostMessage(KBD_ADDRESS, MESSAGE_B, text);
        m_terminal.ProcessData(static_cast<int>(message.size()), message);
        if (m_terminal.ChangeCount() != changes)
            m_recorder.ScreenReceived(m_terminal);
    }
    void Type(const std::string& text)
    {
        for (char c : text) {
            m_terminal.WriteChar(c, true);
            m_recorder.CharTyped(static_cast<unsigned char>(c));
        }
    }
    void Key(unsigned char code, bool ctrl = false)
    {
        m_terminal.KeyboardAction(code, false, ctrl, false, 0);
        m_recorder.Key(code, ctrl);
    }
    std::string Script()
    {
        m_recorder.Close();
        return ReadFile(m_strPath);
    }

    std::string m_strPath;
    CVT7181Core m_terminal;
    CSessionRecorder m_recorder;
};

TEST_F(RecorderTest, SessionBecomesWaitsActionsAndTheExpectationOfTheAnswer)
{
    Host(FormText());
    Type("Ada");
    Key(KB_DOWN);
    Key(KB_DOWN);
    m_recorder.CursorPlaced(7, 13);
    Type("Analytical Engines");
    Key(KB_TRANSMIT);
    g_nNowMs = 300;
    Host(ConfirmationText("Ada"));
    m_recorder.Function(2);
    Host(FormText());

    const std::vector<std::string> want = {
        // The first screen has no screen before it: its topmost, longest text.
        "wait-text \"Order entry form\" at 0 62 timeout 10000",
        "type \"Ada\"",
        "key down",
        "key down",
        "cursor 7 13",
        "type \"Analytical Engines\"",
        "key transmit",
        // The host's heading was on the form too: the screen's own name marks it.
        "wait-quiet 1000 timeout 11000",
        "expect-text 0 64 \"Order received\"",
        "function 2",
        // Written at the end: the answer to the last transmit.
        "wait-quiet 1000 timeout 11000",
        "expect-text 0 62 \"Order entry form\"",
    };
    const std::string script = Script();
    EXPECT_EQ(Joined(Commands(script)), Joined(want)) << script;
}

TEST_F(RecorderTest, HeaderTellsHowToReplayAndCommentsShowEachScreen)
{
    Host(FormText());
    m_recorder.CursorPlaced(5, 13);
    const std::string script = Script();
    EXPECT_NE(script.find("velmar-drive --host 127.0.0.1 --port 10001 --script " + m_strPath), std::string::npos)
        << script;
    EXPECT_NE(script.find("#  0|DEMO HOST"), std::string::npos) << script;
    EXPECT_NE(script.find("#  7|  Company  :"), std::string::npos) << script;
    // Rows the screen leaves blank are not shown.
    EXPECT_EQ(script.find("#  6|"), std::string::npos) << script;
}

TEST_F(RecorderTest, QuietTimeGrowsWithTheTimeTheHostTookToAnswer)
{
    Host(FormText());
    Key(KB_TRANSMIT);
    g_nNowMs = 2340;
    Host(ConfirmationText("x"));
    const std::vector<std::string> commands = Commands(Script());
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[2], "wait-quiet 4700 timeout 14700");
}

TEST_F(RecorderTest, EchoedInputIsNeverTheMarkOfTheNextScreen)
{
    // The answer differs from the form only in the echoed name, above the
    // rest: it must not mark the screen, since another run types another name.
    Host(FormText());
    Type("Ada Lovelace");
    Key(KB_TRANSMIT);
    Host(Clear() + Label(0, 0, "Ada Lovelace") + Label(0, 62, "Order entry form") + Label(3, 0, "Thank you"));
    const std::string script = Script();
    EXPECT_NE(script.find("expect-text 3 0 \"Thank you\""), std::string::npos) << script;
}

TEST_F(RecorderTest, TypedRunsMergeUntilAnotherActionAndUntypeableCharactersAreLeftAsComments)
{
    Host(FormText());
    Type("ab");
    Type("c\"\\");
    m_recorder.CharTyped(127);
    Type("d");
    Key(KB_HOME, true);
    Key(KB_PAGEDOWN);  // the terminal does nothing with it
    const std::string script = Script();
    const std::vector<std::string> commands = Commands(script);
    const std::vector<std::string> want = {"wait-text \"Order entry form\" at 0 62 timeout 10000",
                                           "type \"abc\\\"\\\\\"", "type \"d\"", "key ctrl+home"};
    EXPECT_EQ(Joined(commands), Joined(want)) << script;
    EXPECT_NE(script.find("# typed character 127"), std::string::npos) << script;
}

TEST_F(RecorderTest, ScreenWithoutActionOrTransmitIsWaitedForAtTheEnd)
{
    Host(FormText());
    Host(ConfirmationText("x"));  // both before any action: only the last counts
    const std::vector<std::string> commands = Commands(Script());
    const std::vector<std::string> want = {"wait-text \"Order received\" at 0 64 timeout 10000"};
    EXPECT_EQ(Joined(commands), Joined(want));
}

TEST(RecorderFile, UnwritableFileIsReportedAndTheSessionGoesOnUnrecorded)
{
    CVT7181Core terminal;
    ASSERT_TRUE(terminal.Init());
    CSessionRecorder recorder;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(recorder.Open("/nonexistent-directory/session.vd", "h", 1, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write the recording /nonexistent-directory/session.vd"), std::string::npos) << err;
    EXPECT_FALSE(recorder.IsOpen());
    recorder.ScreenReceived(terminal);
    recorder.CharTyped('a');
    recorder.Key(KB_TRANSMIT, false);
    recorder.Close();
}

// ---------------------------------------------------------------------------
// The mark of a screen

struct MarkCase {
    const char* name;
    std::string screen;    // host text on a cleared screen
    std::string previous;  // the screen before, empty for none
    std::vector<std::string> typed;
    bool wantFound;
    int wantRow, wantColumn;
    const char* wantText;
};

const MarkCase kMarkCases[] = {
    {"TopmostThenLongest", Label(2, 0, "Short") + Label(2, 20, "Longer text") + Label(4, 0, "The longest of them all"),
     "", {}, true, 2, 20, "Longer text"},
    {"TwoBlanksEndAPhrase", Label(1, 0, "Name     :  Ada"), "", {}, true, 1, 0, "Name"},
    {"OneBlankDoesNot", Label(1, 0, "Order entry form"), "", {}, true, 1, 0, "Order entry form"},
    {"NewTextBeforeTextThatWasThere", Label(0, 0, "HOST") + Label(3, 0, "Second"), Label(0, 0, "HOST"), {}, true, 3,
     0, "Second"},
    {"MovedTextIsNew", Label(0, 0, "HOST") + Label(3, 5, "Same"), Label(0, 0, "HOST") + Label(3, 0, "Same"), {}, true,
     3, 5, "Same"},
    {"ProtectedBeforeFieldText", Field(0, 0, 2) + "preset" + Label(3, 0, "Label"), "", {}, true, 3, 0, "Label"},
    {"FieldTextWhenNothingIsProtected", Field(2, 4, 2) + "Ready", "", {}, true, 2, 6, "Ready"},
    {"RulesAndShortTextAreNoMark", Label(1, 0, "=========") + Label(2, 0, "OK") + Label(3, 0, "Menu"), "", {}, true, 3,
     0, "Menu"},
    {"TypedTextIsNoMark", Label(1, 0, "Ada Lovelace") + Label(2, 0, "Done"), "", {"Ada Lovelace"}, true, 2, 0, "Done"},
    {"NothingToMarkABlankScreen", "", "", {}, false, 0, 0, ""},
};

class RecorderMark : public ::testing::TestWithParam<MarkCase> {};

CRecordedScreen ScreenOf(const std::string& text)
{
    CVT7181Core terminal;
    terminal.Init();
    terminal.VDU_Setup(CString(""));
    const std::string message = HostMessage(KBD_ADDRESS, MESSAGE_B, Clear() + text);
    terminal.ProcessData(static_cast<int>(message.size()), message);
    return CSessionRecorder::Snapshot(terminal);
}

TEST_P(RecorderMark, PicksTheTextThatIdentifiesTheScreen)
{
    const MarkCase& c = GetParam();
    const CRecordedScreen previous = c.previous.empty() ? CRecordedScreen() : ScreenOf(c.previous);
    const CScreenMark mark = CSessionRecorder::Identify(ScreenOf(c.screen), previous, c.typed);
    ASSERT_EQ(mark.bFound, c.wantFound);
    if (!c.wantFound)
        return;
    EXPECT_EQ(mark.strText, c.wantText);
    EXPECT_EQ(mark.nRow, c.wantRow);
    EXPECT_EQ(mark.nColumn, c.wantColumn);
}

INSTANTIATE_TEST_SUITE_P(Screens, RecorderMark, ::testing::ValuesIn(kMarkCases),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

TEST(RecorderText, ScreenCodesBecomeScriptStrings)
{
    struct Case {
        std::string shown, want;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"\xA3" "5", "\"\xC2\xA3" "5\""},              // the pound sign as shown
        {"end\xB6", "\"end\xC2\xB6\""},                 // the Return key's mark
        {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},  // quotes and backslashes escaped
        {std::string("a\x01" "b\xFF", 4), "\"a\\x01b\\xFF\""},
        // The driver's number mark written as text, other braces as they are.
        {"user{n} {x} {n", "\"user\\{n} {x} {n\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSessionRecorder::Quote(c.shown), c.want) << c.want;
}

TEST(RecorderText, KeyCodesBecomeScriptKeyNames)
{
    struct Case {
        unsigned char code;
        bool ctrl;
        std::string want;
    };
    const Case cases[] = {
        {KB_TRANSMIT, false, "transmit"}, {KB_TRANSMIT, true, "transmit"}, {KB_RETURN, false, "return"},
        {KB_BACKSPACE, false, "backspace"}, {KB_HOME, false, "home"},     {KB_HOME, true, "ctrl+home"},
        {KB_END, false, "end"},           {KB_END, true, "ctrl+end"},      {KB_INSERT, false, "insert"},
        {KB_INSERT, true, "ctrl+insert"}, {KB_DELETE, false, "delete"},   {KB_DELETE, true, "ctrl+delete"},
        {KB_UP, true, "up"},              {KB_DOWN, false, "down"},       {KB_LEFT, false, "left"},
        {KB_RIGHT, false, "right"},       {KB_PAGEUP, false, "page-up"},  {KB_PAGEDOWN, false, ""},
        {0x3B, false, ""},  // F1: no action in the terminal
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSessionRecorder::KeyName(c.code, c.ctrl), c.want) << static_cast<int>(c.code) << " " << c.ctrl;
}

}  // namespace
