// Tests of the terminal session without any display: host reads in and the
// replies out byte for byte, the link's state, the keyboard path, and what
// the listeners hear (the line log, the recorder and the round-trip timing
// among them) on real terminal cores and real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linewords.h"
#include "recorder.h"
#include "session.h"
#include "sessionlisteners.h"
#include "support_frames.h"

namespace {

// Prepare stores this address in the core as m_nQLSA, and a poll that carries it is acknowledged
// with RC_ACK_QLSA. On the line it is the byte after EOT, as in 16 16 04 2C 01 05.
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char KBD_ADDRESS = 0x01;  // heading A that selects the keyboard's station
constexpr unsigned char MESSAGE_B = 0x01;
// The byte after the address tells the two polls apart: a reset poll gets no reply, while a send
// poll gets an ACK or, once a transmit is waiting, the block.
constexpr unsigned char POLL_RESET = 0x00;
constexpr unsigned char POLL_SEND = 0x01;
constexpr unsigned char HIGH_BIT = 0x80;

// A terminal core set up as the window sets up its terminal.
void Prepare(CVT7181Core& core)
{
    // A failed ASSERT returns from this helper only, so the caller would go on with a core that
    // was not set up, and the test is still marked as failed.
    ASSERT_TRUE(core.Init());
    core.m_nQLSA = QLSA;
    core.VDU_Setup(CString(""));
}

// A session on a core of its own.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { Prepare(m_session.Core()); }

    // Reads the first count cells of a row straight from the core. Address takes the column before
    // the row and its result is used unchecked, so both must lie on the screen.
    std::string Row(int row, int count)
    {
        std::string out;
        for (int c = 0; c < count; ++c)
            out.push_back(m_session.Core().Address(static_cast<unsigned char>(c), static_cast<unsigned char>(row))->m_cChar);
        return out;
    }

    CTerminalSession m_session;
};

// ---------------------------------------------------------------------------
// Replies

struct ReplyCase {
    const char* name;
    // Fed after the link is up and before the function key, so they bring the session into the
    // state the case starts from.
    std::vector<std::string> before;  // reads whose replies do not matter here
    unsigned char function;           // a function key pressed before the read; 0 for none
    std::string read;
    EReplyKind kind;
    int code;
    // Empty when nothing may be sent.
    std::string bytes;
};

TEST_F(SessionTest, EachReadGetsItsReplyByteForByte)
{
    std::string bad = HostMessage(KBD_ADDRESS, MESSAGE_B, "Q");
    // The last byte of a message is its block check. Flipping one bit there leaves the text
    // intact, so the NAK can come only from the check.
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    std::string high = HostPoll(QLSA, POLL_SEND);
    for (char& c : high)
        c = static_cast<char>(static_cast<unsigned char>(c) | HIGH_BIT);
    // In the last case the first poll finds nothing to send, function key 3 queues ESC 0x03, and
    // the second poll takes it. The closing 0x19 is the exclusive or of the bytes after SOH: 00 ^
    // 02 ^ 1B ^ 03 ^ 03 = 19.
    const ReplyCase cases[] = {
        {"the worked example's poll", {}, 0, HostPoll(QLSA, POLL_SEND), REPLY_ACK, RC_ACK_QLSA,
         Bytes({SYN, SYN, 0x60, ACK})},
        {"a reset poll is not answered", {}, 0, HostPoll(QLSA, POLL_RESET), REPLY_NONE, RC_RESET, ""},
        {"a message to the keyboard's station", {}, 0, HostMessage(KBD_ADDRESS, MESSAGE_B, "A"), REPLY_ACK, RC_ACK,
         Bytes({SYN, SYN, 0x60, ACK})},
        {"a wrong block check", {}, 0, bad, REPLY_NAK, RC_BAD_BCC, Bytes({SYN, SYN, 0x60, NAK})},
        {"every byte is masked to 7 bits", {}, 0, high, REPLY_ACK, RC_ACK_QLSA, Bytes({SYN, SYN, 0x60, ACK})},
        {"a transmit, then the poll takes the block", {HostPoll(QLSA, POLL_SEND)}, 3, HostPoll(QLSA, POLL_SEND),
         REPLY_BLOCK, RC_SEND_BLOCK, Bytes({SYN, SYN, SOH, 0x00, STX, ESC, 0x03, ETX, 0x19})},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so that no half-read frame or waiting block carries over
        // into the next one.
        CTerminalSession session;
        Prepare(session.Core());
        // Without a link the session gives REPLY_NONE and no bytes, whatever the read was.
        session.Connected("connected");
        for (const std::string& read : c.before)
            session.Receive(read);
        if (c.function != 0)
            session.Function(c.function);
        const CReply reply = session.Receive(c.read);
        EXPECT_EQ(reply.eKind, c.kind);
        EXPECT_EQ(reply.nCode, c.code);
        EXPECT_EQ(Hex(reply.strBytes), Hex(c.bytes));
        // The code and the core alone must lead to the same bytes. For the block case this also
        // means that building the reply a second time yields the block again.
        EXPECT_EQ(Hex(reply.strBytes), Hex(CLineFraming::ReplyFor(reply.nCode, session.Core())));
    }
}

TEST_F(SessionTest, NothingIsAnsweredWhileTheLinkIsDownButReadsStillAct)
{
    // This session was never connected. The code still tells what the framing made of the read,
    // while the kind and the bytes tell what goes out, which is nothing.
    CReply reply = m_session.Receive(HostPoll(QLSA, POLL_SEND));
    EXPECT_EQ(reply.eKind, REPLY_NONE);
    EXPECT_EQ(reply.nCode, RC_ACK_QLSA);
    EXPECT_EQ(reply.strBytes, "");

    m_session.Connected("connected");
    // The second way to have no link is to lose it, and the message that follows must still reach
    // the screen.
    m_session.Disconnected("disconnected");
    EXPECT_FALSE(m_session.IsConnected());
    reply = m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "Hi"));
    EXPECT_EQ(reply.eKind, REPLY_NONE);
    EXPECT_EQ(reply.nCode, RC_ACK);
    EXPECT_EQ(reply.strBytes, "");
    EXPECT_EQ(Row(0, 2), "Hi");
}

TEST_F(SessionTest, ANewConnectionDropsAFrameCutOffByTheOldOne)
{
    // The old link dropped inside a message's heading.
    const std::string cut = Bytes({SYN, SYN, SOH, KBD_ADDRESS, MESSAGE_B});
    // The control case: it shows that the cut frame really does swallow the next poll, without
    // which the check on the reconnected session would prove nothing.
    CTerminalSession stale;
    Prepare(stale.Core());
    stale.Connected("connected");
    stale.Receive(cut);
    // Without a new connection the poll is read as the rest of that message.
    EXPECT_EQ(stale.Receive(HostPoll(QLSA, POLL_SEND)).eKind, REPLY_NONE);

    m_session.Connected("connected");
    m_session.Receive(cut);
    m_session.Disconnected("disconnected");
    m_session.Connected("connected");
    // State 0 is the start of a frame, so the poll below is read from its first SYN and gets its
    // normal ACK.
    EXPECT_EQ(m_session.Core().m_nParseState, 0);
    EXPECT_EQ(Hex(m_session.Receive(HostPoll(QLSA, POLL_SEND)).strBytes), Hex(Bytes({SYN, SYN, 0x60, ACK})));
}

// ---------------------------------------------------------------------------
// Listeners

// Writes down every event as a short line.
class CEventLog : public CSessionListener {
public:
    // Listeners are given the read already masked to 7 bits, so the hex here can differ from what
    // was passed to Receive.
    void OnHostRead(const std::string& strRead) override { m_events.push_back("read " + Hex(strRead)); }
    void OnScreenChanged(EChangeCause eCause) override
    {
        // Every cause but CHANGE_HOST is written as the keyboard, which therefore also covers a
        // placed cursor and a function key.
        m_events.push_back(eCause == CHANGE_HOST ? "screen by host" : "screen by keyboard");
    }
    void OnReply(const CReply& reply) override
    {
        m_events.push_back("reply " + std::to_string(reply.eKind) + " " + Hex(reply.strBytes));
    }
    void OnTyped(int nValue) override { m_events.push_back("typed " + std::to_string(nValue)); }
    void OnKey(unsigned char nCode, bool bShift, bool bCtrl) override
    {
        m_events.push_back("key " + std::to_string(nCode) + (bShift ? " shift" : "") + (bCtrl ? " ctrl" : ""));
    }
    void OnFunction(int nNumber) override { m_events.push_back("function " + std::to_string(nNumber)); }
    void OnCursorPlaced(int nRow, int nColumn) override
    {
        m_events.push_back("cursor " + std::to_string(nRow) + "," + std::to_string(nColumn));
    }
    void OnLink(ELinkEvent eEvent, const std::string& strText) override
    {
        m_events.push_back("link " + std::to_string(eEvent) + " " + strText);
    }

    std::vector<std::string> m_events;
};

TEST_F(SessionTest, ListenersHearEveryEventInOrder)
{
    CEventLog first, second;
    m_session.AddListener(first);
    m_session.AddListener(second);

    m_session.Connected("connected to the host");
    // The first byte goes in as 0x16 | 0x80 = 0x96 and is expected as 16 in the listeners' copy.
    m_session.Receive(std::string(1, static_cast<char>(SYN | HIGH_BIT)) + HostPoll(QLSA, POLL_SEND).substr(1));
    m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "A"));
    m_session.TypeChar('b');
    m_session.Key(KB_LEFT, true, false);
    EXPECT_TRUE(m_session.PlaceCursor(2, 3));
    m_session.Function(4);
    // Tick has no entry in the expected list: with nothing due it must stay silent.
    m_session.Tick();
    m_session.Disconnected("disconnected");
    // The link is already down, so this second call must not be told to the listeners, and its
    // text appears nowhere below.
    m_session.Disconnected("disconnected again");
    m_session.NoteLink("window closed");
    m_session.Receive(HostPoll(QLSA, POLL_SEND));

    // The order within one action is part of the contract. A host message gives read, screen,
    // reply; an operator's action gives the action first and then the screen it changed. The last
    // poll arrives with the link down, so it is heard as a read with no reply after it.
    const std::vector<std::string> want = {
        "link 0 connected to the host",
        "read 16 16 04 2C 01 05",
        "reply 1 16 16 60 06",
        "read " + Hex(HostMessage(KBD_ADDRESS, MESSAGE_B, "A")),
        "screen by host",
        "reply 1 16 16 60 06",
        "typed 98",
        "screen by keyboard",
        "key 75 shift",
        "screen by keyboard",
        "cursor 2,3",
        "screen by keyboard",
        "function 4",
        "screen by keyboard",
        "link 1 disconnected",
        "link 2 window closed",
        "read 16 16 04 2C 01 05",
    };
    EXPECT_EQ(first.m_events, want);
    EXPECT_EQ(second.m_events, want);

    // After removal the first log must stay at its old length while the second one still hears the
    // note.
    m_session.RemoveListener(first);
    m_session.NoteLink("after");
    EXPECT_EQ(first.m_events.size(), want.size());
    EXPECT_EQ(second.m_events.back(), "link 2 after");
}

// Every listener hears an event before the next one is told of it, in the
// order they were added.
TEST_F(SessionTest, EachEventReachesTheListenersInTheOrderAdded)
{
    // All three listeners write into one shared list, since separate logs could not show who heard
    // an event first. Link events are not overridden, so Connected leaves no entry.
    class CTurn : public CSessionListener {
    public:
        CTurn(const char* pszName, std::vector<std::string>& heard) : m_pszName(pszName), m_vHeard(heard) {}
        void OnHostRead(const std::string&) override { m_vHeard.push_back(std::string("read ") + m_pszName); }
        void OnScreenChanged(EChangeCause) override { m_vHeard.push_back(std::string("screen ") + m_pszName); }
        void OnReply(const CReply&) override { m_vHeard.push_back(std::string("reply ") + m_pszName); }

    private:
        const char* m_pszName;
        std::vector<std::string>& m_vHeard;
    };
    std::vector<std::string> heard;
    CTurn first("first", heard), second("second", heard), third("third", heard);
    m_session.AddListener(first);
    m_session.AddListener(second);
    m_session.AddListener(third);
    m_session.Connected("connected");
    m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "A"));
    // Grouped by event and not by listener: the third one hears the read before the first one
    // hears of the screen.
    const std::vector<std::string> want = {
        "read first",  "read second",  "read third",
        "screen first", "screen second", "screen third",
        "reply first", "reply second", "reply third",
    };
    EXPECT_EQ(heard, want);
}

// The round trip as velmar-drive measures it, on the session's clock.
TEST_F(SessionTest, RoundTripRunsFromTheKeyToTheHostsNextScreen)
{
    int64_t nowMs = 0;
    // The timer reads nowMs through the reference, so assigning to the variable is what moves its
    // clock.
    CRoundTripTimer timer([&nowMs] { return nowMs; });
    m_session.AddListener(timer);
    m_session.Connected("connected");
    int64_t ms = -1;
    EXPECT_EQ(m_session.Receive(HostPoll(QLSA, POLL_SEND)).eKind, REPLY_ACK);  // nothing to send yet

    nowMs = 100;
    m_session.Function(1);
    nowMs = 250;
    EXPECT_EQ(m_session.Receive(HostPoll(QLSA, POLL_SEND)).eKind, REPLY_BLOCK);
    nowMs = 300;
    // A repeated request for the same block must neither restart nor end the measurement.
    EXPECT_EQ(m_session.Receive(HostPoll(QLSA, POLL_SEND)).eKind, REPLY_BLOCK);  // asked for again
    EXPECT_FALSE(timer.TakeResponseTime(ms));
    nowMs = 420;
    EXPECT_EQ(m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "OK")).eKind, REPLY_ACK);
    ASSERT_TRUE(timer.TakeResponseTime(ms));
    // 420 - 100 = 320, counted from the key. Counting from the first poll that took the block
    // would give 170, from the second 120.
    EXPECT_EQ(ms, 320);
    // Taking the time clears it, so one round trip cannot be counted twice.
    EXPECT_FALSE(timer.TakeResponseTime(ms));  // once

    // A screen without a transmit before it is no round trip.
    nowMs = 500;
    m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "More"));
    EXPECT_FALSE(timer.TakeResponseTime(ms));
    // The clock still stands at 500 here. The poll at 900 does not move the start, so the screen
    // at 1000 gives 500 and not 100.
    m_session.Key(KB_TRANSMIT, false, false);
    nowMs = 900;
    EXPECT_EQ(m_session.Receive(HostPoll(QLSA, POLL_SEND)).eKind, REPLY_BLOCK);
    nowMs = 1000;
    m_session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, "Done"));
    ASSERT_TRUE(timer.TakeResponseTime(ms));
    EXPECT_EQ(ms, 500);  // from the key at 500
}

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an
    // empty string, so callers that compare two files also look for a known line.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of this test's own, removed at the end.
class CTempFile {
public:
    CTempFile()
    {
        char name[] = "/tmp/velmar-session-test-XXXXXX";
        // mkstemp fills in the X's and creates the file, which reserves the name. The descriptor
        // is closed at once because the log and the recorder open the file by its path.
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_strPath = name;
    }
    ~CTempFile() { unlink(m_strPath.c_str()); }
    // A copy would unlink the same path a second time, and the first of the two to go would remove
    // the file under the other.
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// The log's entries, from the first line about the link on, without their
// time stamps: the logger's own header says when the log was opened.
std::string Entries(const std::string& log)
{
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const std::string entry = line.size() > LINE_LOG_STAMP_WIDTH ? line.substr(LINE_LOG_STAMP_WIDTH) : line;
        // rfind from position 0 tests only whether the entry begins with "link ". Once one such
        // entry is kept, everything after it is kept too; a log without one gives an empty string.
        if (!out.empty() || entry.rfind("link ", 0) == 0)
            out += entry + "\n";
    }
    return out;
}

// The reads of a short exchange; high bits on some bytes, as a noisy line gives them.
std::vector<std::string> Exchange()
{
    std::string noisy = HostMessage(KBD_ADDRESS, MESSAGE_B, "Name:");
    noisy[6] = static_cast<char>(noisy[6] | HIGH_BIT);
    // Covers a read with no reply, one with an ACK, a message with a stray high bit, and bytes
    // that form no whole frame but must still be logged.
    return {HostPoll(QLSA, POLL_RESET), HostPoll(QLSA, POLL_SEND), noisy, Bytes({'x', SYN})};
}

TEST(SessionListeners, LineLogListenerWritesWhatTheWindowWroteItself)
{
    CTempFile direct, heard;
    CVT7181Core written;
    Prepare(written);
    written.OpenLog(direct.Path(), LINE_LOG_LEVEL);
    ASSERT_TRUE(written.m_log.IsOpen());
    CLineFraming framing;
    LogLinkEvent(written, "connected to 127.0.0.1:10001");
    for (const std::string& read : Exchange()) {
        // The raw read is logged here, while the session hands its listener the masked one, so the
        // logs match only if the noisy byte is written alike in both.
        LogHostRead(written, read);
        const std::string reply = CLineFraming::ReplyFor(framing.HandleRead(written, read), written);
        if (!reply.empty())
            LogReply(written, reply);
    }
    LogLinkEvent(written, "disconnected");
    // The log is closed before it is read back, so that all entries are in the file.
    ASSERT_TRUE(written.m_log.Close());

    CTerminalSession session;
    Prepare(session.Core());
    // Opened before Connected, because Entries starts at the first link entry and that one must be
    // in the log.
    session.Core().OpenLog(heard.Path(), LINE_LOG_LEVEL);
    CLineLogListener log(session.Core());
    session.AddListener(log);
    session.Connected("connected to 127.0.0.1:10001");
    for (const std::string& read : Exchange())
        session.Receive(read);
    session.Disconnected("disconnected");
    ASSERT_TRUE(session.Core().m_log.Close());

    const std::string want = Entries(ReadFile(direct.Path()));
    // Two empty logs would also be equal, so a known reply is looked for first.
    EXPECT_NE(want.find("reply 16 16 60 06"), std::string::npos) << want;
    EXPECT_EQ(Entries(ReadFile(heard.Path())), want);
}

// Shared by both recordings of the test below, so it has to be set back to 0 before each. The
// unnamed namespace keeps it apart from the same name in the recorder's tests.
unsigned long long g_nNowMs = 0;
unsigned long long TestClock()
{
    return g_nNowMs;
}

TEST(SessionListeners, RecordingListenerWritesWhatTheWindowRecordedItself)
{
    // "Name: " takes six cells from column 2, so the field opens at column 8 and runs for 20
    // blanks. The cursor is then put back to 3,8, where the typing starts.
    const std::string form = Bytes({ESC, '5'}) + CursorTo(0, 0) + Bytes({DC1}) + "ORDER FORM" + CursorTo(3, 2) +
                             Bytes({DC1}) + "Name: " + Bytes({DC4}) + std::string(20, ' ') + CursorTo(3, 8) +
                             Bytes({DC4});
    const std::string answer = Bytes({ESC, '5'}) + CursorTo(0, 0) + Bytes({DC1}) + "THANK YOU";
    CTempFile direct, heard;
    g_nNowMs = 0;

    // As the window fed the recorder before the session told it.
    CVT7181Core written;
    Prepare(written);
    CSessionRecorder recorder;
    recorder.SetClock(TestClock);
    ASSERT_TRUE(recorder.Open(direct.Path(), "127.0.0.1", 10001, QLSA));
    CLineFraming framing;
    auto host = [&](const std::string& text) {
        const unsigned long changes = written.ChangeCount();
        framing.HandleRead(written, HostMessage(KBD_ADDRESS, MESSAGE_B, text));
        // The recorder is told of a screen only if the message changed something, which is also
        // when the session reports one.
        if (written.ChangeCount() != changes)
            recorder.ScreenReceived(written);
    };
    host(form);
    for (char c : std::string("Ada")) {
        written.WriteChar(c, true);
        recorder.CharTyped(c);
    }
    written.GotoRowCol(3, 8);
    recorder.CursorPlaced(3, 8);
    written.KeyboardAction(KB_RIGHT, false, false, false, 0);
    recorder.Key(KB_RIGHT, false);
    // Function key 2 is a transmit with the control flag set and the number as the last argument.
    // The recorder is told of a function, not of a key, so the script says "function 2".
    written.KeyboardAction(KB_TRANSMIT, false, true, false, 2);
    recorder.Function(2);
    g_nNowMs = 300;
    host(answer);
    recorder.Close();

    // Both recordings must see the same times, since the script's waits depend on how long the
    // host took: 300 ms from the transmit to the answer in each.
    g_nNowMs = 0;
    CTerminalSession session;
    Prepare(session.Core());
    CSessionRecorder heardRecorder;
    heardRecorder.SetClock(TestClock);
    ASSERT_TRUE(heardRecorder.Open(heard.Path(), "127.0.0.1", 10001, QLSA));
    CRecordingListener feed(heardRecorder, session.Core());
    session.AddListener(feed);
    // The session is never connected here. Reads act on the screen without a link, and the
    // recording needs no replies.
    session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, form));
    for (char c : std::string("Ada"))
        session.TypeChar(c);
    session.PlaceCursor(3, 8);
    session.Key(KB_RIGHT, false, false);
    session.Function(2);
    g_nNowMs = 300;
    session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, answer));
    // Closing writes what is still pending, here the expectation of the answer to function 2, so
    // the file is complete only after it.
    heardRecorder.Close();

    // The header names the file itself.
    std::string got = ReadFile(heard.Path());
    const size_t name = got.find(heard.Path());
    ASSERT_NE(name, std::string::npos);
    // Only the first mention of the path is replaced, so the comparison also requires that the
    // script names its file just once.
    got.replace(name, heard.Path().size(), direct.Path());
    const std::string want = ReadFile(direct.Path());
    // Guards against two recordings that are equal but empty, and shows the three typed characters
    // merged into one command.
    EXPECT_NE(want.find("type \"Ada\"\ncursor 3 8\nkey right\nfunction 2\n"), std::string::npos) << want;
    EXPECT_EQ(got, want);
}

}  // namespace
