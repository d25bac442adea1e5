// Tests of the main window: host reads as events and the status field, the
// command line, the title and connection control, the key path into the
// terminal, and the desk's paste and line log. Most run without a host; the
// few that need the line use a listener on 127.0.0.1. The framing and the
// replies themselves are tested without a window in test_lineframing.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "linewords.h"
#include "support_files.h"
#include "support_frames.h"
#include "desk.h"
#include "support_wx.h"
#include "velmarFrame.h"

namespace {


constexpr unsigned char QLSA = 0x2C;
constexpr int WAIT_MS = 5000;
// Long enough for a reply to arrive if one had been sent.
constexpr int QUIET_MS = 250;

wxString Utf8(const char* text)
{
    return wxString::FromUTF8(text);
}

// The event string of one read: one character per byte.
wxCommandEvent DataEvent(const std::string& bytes)
{
    wxCommandEvent event(EVT_COMMS_DATARX, 0);
    event.SetString(wxString::From8BitData(bytes.data(), bytes.size()));
    return event;
}

wxKeyEvent KeyEvent(wxEventType type, int keyCode, wxChar uniChar = 0)
{
    wxKeyEvent event(type);
    event.m_keyCode = keyCode;
    event.m_uniChar = uniChar;
    return event;
}

// A loopback port that nothing listens on (bound once, then released).
int ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The host's end: a listener on 127.0.0.1 and its one accepted connection.
class CHost {
public:
    CHost()
    {
        m_nListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_nListen, 4);
        socklen_t len = sizeof addr;
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
    }
    ~CHost()
    {
        if (m_nPeer >= 0)
            close(m_nPeer);
        close(m_nListen);
    }
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    int Port() const { return m_nPort; }

    // True when a connection was waiting within the time.
    bool Accept(int timeoutMs)
    {
        pollfd p{m_nListen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        if (m_nPeer >= 0)
            close(m_nPeer);  // the terminal's earlier connection
        m_nPeer = accept(m_nListen, nullptr, nullptr);
        return m_nPeer >= 0;
    }
    void ClosePeer()
    {
        if (m_nPeer >= 0)
            close(m_nPeer);
        m_nPeer = -1;
    }
    // True when the terminal has closed its end within the time.
    bool PeerClosed(int timeoutMs)
    {
        bool closed = false;
        PumpUntil(
            [&] {
                char buffer[256];
                const ssize_t n = recv(m_nPeer, buffer, sizeof buffer, MSG_DONTWAIT);
                closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                return closed;
            },
            timeoutMs);
        return closed;
    }
    bool Send(const std::string& bytes) { return send(m_nPeer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

    // Collects what the terminal sends while the toolkit runs its events,
    // until count bytes are in or the time is up.
    std::string Receive(size_t count, int timeoutMs)
    {
        std::string got;
        PumpUntil(
            [&] {
                char buffer[256];
                const ssize_t n = recv(m_nPeer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
                return got.size() >= count;
            },
            timeoutMs);
        return got;
    }

private:
    int m_nListen = -1;
    int m_nPeer = -1;
    int m_nPort = 0;
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { m_pFrame = new VelmarFrame(); }
    void TearDown() override { Drop(); }

    void Recreate()
    {
        Drop();
        m_pFrame = new VelmarFrame();
    }
    void Drop() { DestroyFrame(m_pFrame); }

    // Runs the window's pass over a command line (the program path first).
    void Setup(const std::vector<std::wstring>& args)
    {
        ASSERT_TRUE(SetupFrameFromArgs(*m_pFrame, args));
    }
    // The usual set-up for line tests; the port refuses, should the delayed
    // first attempt ever run.
    void SetupOffline()
    {
        Setup({L"-qlsa", L"44", L"-h", L"127.0.0.1", L"-p", std::to_wstring(ClosedPort())});
    }

    CVT7181& Term() { return *m_pFrame->Terminal(); }
    std::string Row0(int count)
    {
        std::string out;
        for (int c = 0; c < count; ++c)
            out.push_back(Term().Address(static_cast<unsigned char>(c), 0)->m_cChar);
        return out;
    }
    wxString StatusField(int field) { return m_pFrame->GetStatusBar()->GetStatusText(field); }
    std::vector<std::pair<char, unsigned short>> Cells()
    {
        std::vector<std::pair<char, unsigned short>> cells;
        for (int i = 0; i < Term().CellCount(); ++i)
            cells.emplace_back(Term().Cells()[i].m_cChar, Term().Cells()[i].m_wAttr);
        return cells;
    }
    unsigned char KbdStatus() { return Term().m_StationTable[0].status; }
    void Rx(const std::string& bytes)
    {
        wxCommandEvent event = DataEvent(bytes);
        m_pFrame->OnDataRx(event);
    }
    bool KeyDown(int keyCode)
    {
        wxKeyEvent event = KeyEvent(wxEVT_KEY_DOWN, keyCode);
        m_pFrame->OnKeyDown(event);
        return event.GetSkipped();
    }
    bool KeyUp(int keyCode)
    {
        wxKeyEvent event = KeyEvent(wxEVT_KEY_UP, keyCode);
        m_pFrame->OnKeyUp(event);
        return event.GetSkipped();
    }
    std::string PreparedBlock()
    {
        return std::string(reinterpret_cast<const char*>(Term().m_TxBuffer), static_cast<size_t>(Term().m_nTxLength));
    }
    void Connected()
    {
        wxCommandEvent event(EVT_COMMS_CONNECT, 0);
        m_pFrame->OnConnectEvt(event);
    }
    void Disconnected()
    {
        wxCommandEvent event(EVT_COMMS_DISCONNECT, 0);
        m_pFrame->OnDisconnectEvt(event);
    }
    void ConnectTimerExpires()
    {
        wxTimer timer;
        wxTimerEvent event(timer);
        m_pFrame->OnConnectTimer(event);
    }

    VelmarFrame* m_pFrame = nullptr;
};

// ---------------------------------------------------------------------------
// Reads as events, and the status field

TEST_F(FrameTest, StatusFieldShowsTheKeyboardStationAfterEveryRead)
{
    SetupOffline();
    EXPECT_EQ(StatusField(1), "");
    EXPECT_EQ(StatusField(0), "Disconnected");

    Rx(HostPoll(QLSA, 0x01));
    EXPECT_EQ(StatusField(1), "S:60");
    // Text bytes that cancel out leave the check at 0: the read passes and the
    // message stays open.
    Rx(Bytes({SYN, SYN, SOH, 1, 1, STX, 'A', 'C'}));
    EXPECT_EQ(StatusField(1), "S:41");
    Rx(HostMessage(1, 1, "Q").substr(0, 8));  // fails the check: shown all the same
    EXPECT_EQ(StatusField(1), "S:41");
    Rx(Bytes({ESC, '4', ETX, 0x00}));
    EXPECT_EQ(StatusField(1), "S:62");
    EXPECT_EQ(Row0(2), "AC");
}

TEST_F(FrameTest, EventStringCarriesNulAndTheUpperHalf)
{
    SetupOffline();
    // SYN SYN SOH 01 01 STX "A" NUL NUL "B" ETX BCC, with bit 7 set here and
    // there; a NUL that cut the string short would leave the message open.
    const std::string check = Bytes({TextCheck(Bytes({'A', 0, 0, 'B'})) | 0x80});
    Rx(Bytes({0x96, SYN, 0x81, 0x01, 0x81, STX, 0xC1, 0x00, 0x80, 0xC2, 0x83}) + check);
    EXPECT_EQ(Row0(3), "AB ");
    EXPECT_EQ(StatusField(1), "S:60");
}

TEST_F(FrameTest, EventPathAndDirectPathAgreeOnEveryByteValue)
{
    // The same reads, once as event strings and once as bytes, must leave two
    // terminals alike.
    SetupOffline();
    VelmarFrame* twin = new VelmarFrame();
    std::vector<std::wstring> args{L"velmar", L"-qlsa", L"44", L"-h", L"127.0.0.1", L"-p",
                                   std::to_wstring(ClosedPort())};
    std::vector<wchar_t*> argv;
    for (std::wstring& a : args)
        argv.push_back(&a[0]);
    twin->SetupFromArgs(static_cast<int>(argv.size()), argv.data());

    std::mt19937 rng(7);
    for (int read = 0; read < 200; ++read) {
        std::string bytes;
        if (read % 3 == 0) {
            std::string text;
            for (int n = static_cast<int>(rng() % 40); n > 0; --n)
                text.push_back(static_cast<char>(rng() % 256));
            bytes = HostMessage(1, 1, text);
            for (char& c : bytes)
                if (rng() % 2)
                    c = static_cast<char>(c | 0x80);
        } else {
            for (int n = 1 + static_cast<int>(rng() % 64); n > 0; --n)
                bytes.push_back(static_cast<char>(rng() % 256));
        }
        Rx(bytes);
        twin->HandleRead(bytes);
        ASSERT_EQ(Term().m_nParseState, twin->Terminal()->m_nParseState) << "read " << read;
        ASSERT_EQ(Term().m_StationTable[0].status, twin->Terminal()->m_StationTable[0].status) << "read " << read;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                ASSERT_EQ(Term().Address(c, r)->m_cChar, twin->Terminal()->Address(c, r)->m_cChar)
                    << "read " << read << " cell " << r << "," << c;
    }
    twin->Destroy();
    wxTheApp->ProcessIdle();
}

// ---------------------------------------------------------------------------
// Command line

struct ArgsCase {
    const char* name;
    std::vector<std::wstring> args;
    const char* host;
    int port;
    int address;
    int qlsa;
};

TEST_F(FrameTest, CommandLineSettings)
{
    const ArgsCase cases[] = {
        {"defaults", {}, "localhost", 10001, 44, 0},
        {"leading space and trailing letters", {L"-p", L" 12abc"}, "localhost", 12, 44, 0},
        {"negative port", {L"-p", L"-5"}, "localhost", -5, 44, 0},
        {"no digits", {L"-p", L"abc"}, "localhost", 0, 44, 0},
        {"port above 16 bits is kept whole", {L"-p", L"70000"}, "localhost", 70000, 44, 0},
        {"huge number held at the limit", {L"-p", L"99999999999999999999"}, "localhost", INT_MAX, 44, 0},
        {"huge negative number held at the limit", {L"-p", L"-99999999999999999999"}, "localhost", INT_MIN, 44, 0},
        {"address modulo 256", {L"-address", L"300"}, "localhost", 10001, 44, 0},
        {"address read in decimal", {L"-address", L"054"}, "localhost", 10001, 54, 0},
        {"negative address", {L"-address", L"-5"}, "localhost", 10001, 251, 0},
        {"address without digits", {L"-address", L"abc"}, "localhost", 10001, 0, 0},
        {"qlsa", {L"-qlsa", L"44"}, "localhost", 10001, 44, 44},
        {"qlsa modulo 256", {L"-qlsa", L"300"}, "localhost", 10001, 44, 44},
        {"negative qlsa", {L"-qlsa", L"-1"}, "localhost", 10001, 44, 255},
        {"the last occurrence wins", {L"-p", L"10002", L"-p", L"10003"}, "localhost", 10003, 44, 0},
        {"an option as the last argument is ignored", {L"-h", L"there", L"-p"}, "there", 10001, 44, 0},
        {"the value is the next argument, whatever it is", {L"-p", L"-h", L"there"}, "localhost", 0, 44, 0},
        {"options are case-sensitive", {L"-P", L"12", L"-H", L"x"}, "localhost", 10001, 44, 0},
        {"unknown arguments are passed over", {L"-x", L"-p", L"12"}, "localhost", 12, 44, 0},
        {"host stored unchanged", {L"-h", L" Some Host.example "}, " Some Host.example ", 10001, 44, 0},
    };
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate();
        Setup(c.args);
        EXPECT_EQ(m_pFrame->Host(), wxString(c.host));
        EXPECT_EQ(m_pFrame->Port(), c.port);
        EXPECT_EQ(m_pFrame->Address(), c.address);
        EXPECT_EQ(Term().m_nQLSA, c.qlsa);
        EXPECT_FALSE(m_pFrame->AutoConnect());
        // Without auto-connect the first attempt waits for the timer.
        EXPECT_TRUE(m_pFrame->ConnectTimerRunning());
        EXPECT_EQ(KbdStatus(), 0x60);  // the terminal is set up
    }
}

TEST_F(FrameTest, AutoConnectOnlyForLowerCaseYes)
{
    const wchar_t* values[] = {L"YES", L"no", L"Yes", L"yes "};
    for (const wchar_t* value : values) {
        Recreate();
        Setup({L"-connect", value});
        EXPECT_FALSE(m_pFrame->AutoConnect());
        EXPECT_TRUE(m_pFrame->ConnectTimerRunning());
    }
    // "yes": the attempt is made at once (it fails here) and no timer waits.
    Recreate();
    Setup({L"-h", L"127.0.0.1", L"-p", std::to_wstring(ClosedPort()), L"-connect", L"yes"});
    EXPECT_TRUE(m_pFrame->AutoConnect());
    EXPECT_FALSE(m_pFrame->ConnectTimerRunning());
    EXPECT_FALSE(m_pFrame->IsConnected());
}

// ---------------------------------------------------------------------------
// Title and connection control

TEST_F(FrameTest, TitleShowsTheSettingsFromTheArgumentWalkOn)
{
    EXPECT_EQ(m_pFrame->GetTitle(), Utf8("Velmar \xE2\x80\x93 localhost:10001 addr=54 [offline]"));
    Setup({L"-h", L"otherhost", L"-p", L"10005", L"-address", L"054"});
    // The argument walk retitles: the settings show before any link event.
    EXPECT_EQ(m_pFrame->GetTitle(), Utf8("Velmar \xE2\x80\x93 otherhost:10005 addr=66 [offline]"));

    Term().ProcessData(6, Bytes({SYN, SYN, SOH, 1, 1, STX}));
    Connected();
    EXPECT_EQ(m_pFrame->GetTitle(), Utf8("Velmar \xE2\x80\x93 otherhost:10005 addr=66 [CONNECTED]"));
    EXPECT_EQ(StatusField(0), "Connected");
    EXPECT_FALSE(m_pFrame->ConnectTimerRunning());
    EXPECT_EQ(Term().m_nParseState, 0);  // a new connection starts idle

    Disconnected();
    EXPECT_EQ(m_pFrame->GetTitle(), Utf8("Velmar \xE2\x80\x93 otherhost:10005 addr=66 [offline]"));
    EXPECT_EQ(StatusField(0), "Disconnected");
    EXPECT_TRUE(m_pFrame->ConnectTimerRunning());
}

TEST_F(FrameTest, TitleFormatsOfOddSettings)
{
    const std::pair<std::vector<std::wstring>, const char*> cases[] = {
        {{L"-address", L"300"}, "Velmar \xE2\x80\x93 localhost:10001 addr=54 [CONNECTED]"},
        {{L"-address", L"0"}, "Velmar \xE2\x80\x93 localhost:10001 addr=00 [CONNECTED]"},
        {{L"-address", L"255"}, "Velmar \xE2\x80\x93 localhost:10001 addr=377 [CONNECTED]"},
        {{L"-p", L"-5"}, "Velmar \xE2\x80\x93 localhost:-5 addr=54 [CONNECTED]"},
        {{L"-p", L"70000"}, "Velmar \xE2\x80\x93 localhost:70000 addr=54 [CONNECTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        Recreate();
        Setup(c.first);
        Connected();
        EXPECT_EQ(m_pFrame->GetTitle(), Utf8(c.second));
    }
}

TEST_F(FrameTest, ConnectTimerTriesOnlyWhileNotConnected)
{
    CHost host;
    Setup({L"-h", L"127.0.0.1", L"-p", std::to_wstring(host.Port())});
    Connected();
    ConnectTimerExpires();
    EXPECT_FALSE(host.Accept(QUIET_MS));  // connected already: no attempt

    Disconnected();
    ConnectTimerExpires();
    EXPECT_TRUE(host.Accept(WAIT_MS));
    EXPECT_TRUE(PumpUntil([&] { return m_pFrame->IsConnected(); }, WAIT_MS));
    EXPECT_EQ(StatusField(0), "Connected");
}

// The third field says "Block waiting" from the operator's transmit until the
// host's poll takes the block, and never while the link is down.
TEST_F(FrameTest, BlockWaitingFromTheTransmitToThePollThatTakesIt)
{
    SetupOffline();
    Rx(HostPoll(QLSA, 0x01));
    KeyDown(WXK_ESCAPE);
    EXPECT_EQ(StatusField(2), "") << "not connected";
    Connected();
    KeyDown(WXK_ESCAPE);
    EXPECT_EQ(StatusField(2), "Block waiting");
    Rx(HostPoll(QLSA, 0x01));
    EXPECT_EQ(StatusField(2), "") << "the poll took the block";
    KeyDown(WXK_ESCAPE);
    EXPECT_EQ(StatusField(2), "Block waiting");
    Disconnected();
    EXPECT_EQ(StatusField(2), "") << "a dropped link takes the wait with it";
}

TEST_F(FrameTest, RepliesGoToTheHostOnlyWhileConnected)
{
    CHost host;
    Setup({L"-h", L"127.0.0.1", L"-p", std::to_wstring(host.Port()), L"-qlsa", L"44", L"-connect", L"yes"});
    ASSERT_TRUE(host.Accept(WAIT_MS));
    ASSERT_TRUE(PumpUntil([&] { return m_pFrame->IsConnected(); }, WAIT_MS));

    // A reset poll gets no reply; the worked example's poll gets 16 16 60 06.
    ASSERT_TRUE(host.Send(HostPoll(QLSA, 0x00)));
    ASSERT_TRUE(PumpUntil([&] { return Term().m_nLastQLSA == QLSA; }, WAIT_MS));
    EXPECT_EQ(Hex(host.Receive(1, QUIET_MS)), Hex(""));
    ASSERT_TRUE(host.Send(HostPoll(QLSA, 0x01)));
    EXPECT_EQ(Hex(host.Receive(4, WAIT_MS)), Hex(Bytes({0x16, 0x16, 0x60, 0x06})));
    EXPECT_EQ(StatusField(1), "S:60");

    // The prepared block goes out whole on the repeated poll.
    Term().KeyboardAction(KB_TRANSMIT, false, false, false, 3);
    ASSERT_TRUE(host.Send(HostPoll(QLSA, 0x01)));
    EXPECT_EQ(Hex(host.Receive(9, WAIT_MS)), Hex(Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x1B, 0x03, 0x03, 0x19})));
    EXPECT_EQ(StatusField(1), "S:42");

    // Marked offline with the socket still open: the read is handled and
    // shown, but nothing is sent.
    Disconnected();
    m_pFrame->GetStatusBar()->SetStatusText("", 1);
    ASSERT_TRUE(host.Send(HostPoll(QLSA, 0x01)));
    ASSERT_TRUE(PumpUntil([&] { return StatusField(1) == "S:42"; }, WAIT_MS));
    EXPECT_EQ(Hex(host.Receive(1, QUIET_MS)), Hex(""));
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(FrameTest, KeyTableMapsToolkitKeysToTerminalCodes)
{
    const std::pair<int, int> table[] = {
        {WXK_BACK, 0x0E},   {WXK_RETURN, 0x1C}, {WXK_ESCAPE, 0x01}, {WXK_DELETE, 0x53}, {WXK_END, 0x4F},
        {WXK_HOME, 0x47},   {WXK_LEFT, 0x4B},   {WXK_UP, 0x48},     {WXK_RIGHT, 0x4D},  {WXK_DOWN, 0x50},
        {WXK_INSERT, 0x52}, {WXK_F1, 0x3B},     {WXK_F2, 0x3C},     {WXK_F3, 0x3D},     {WXK_F4, 0x3E},
        {WXK_F5, 0x3F},     {WXK_F6, 0x40},     {WXK_F7, 0x41},     {WXK_F8, 0x42},     {WXK_F9, 0x43},
        {WXK_F10, 0x44},    {WXK_F11, 0x57},    {WXK_F12, 0x58},    {WXK_PAGEUP, 0x49}, {WXK_PAGEDOWN, 0x51},
        // Not in the table.
        {WXK_TAB, 0},       {WXK_NUMPAD_ENTER, 0}, {WXK_SHIFT, 0},  {WXK_CONTROL, 0},   {WXK_RAW_CONTROL, 0},
        {WXK_F13, 0},       {WXK_NUMPAD_HOME, 0},  {WXK_SPACE, 0},  {'A', 0},           {'#', 0},
        {0, 0},             {-1, 0},               {100000, 0},
    };
    for (const auto& entry : table)
        EXPECT_EQ(wxKeyToKBCode(entry.first), entry.second) << "key " << entry.first;
}

TEST_F(FrameTest, ControlWithALetterSendsAFunctionNumber)
{
    SetupOffline();
    EXPECT_TRUE(KeyDown(WXK_CONTROL));
    EXPECT_FALSE(KeyDown('E'));
    EXPECT_EQ(Hex(PreparedBlock()), Hex(Bytes({0x16, 0x16, 0x01, 0x00, 0x02, 0x1B, 0x05, 0x03, 0x1F})));
    EXPECT_EQ(KbdStatus(), 0x42);
    EXPECT_FALSE(KeyDown('A'));
    EXPECT_EQ(PreparedBlock()[6], 1);
    EXPECT_FALSE(KeyDown('I'));
    EXPECT_EQ(PreparedBlock()[6], 9);
    EXPECT_TRUE(KeyDown('J'));  // outside A to I
    EXPECT_TRUE(KeyDown('@'));
    EXPECT_EQ(PreparedBlock()[6], 9);
    EXPECT_TRUE(KeyUp(WXK_CONTROL));

    // Released: E is an ordinary key again, left for the character event.
    Term().m_nTxLength = 0;
    EXPECT_TRUE(KeyDown('E'));
    EXPECT_EQ(Term().m_nTxLength, 0);
}

TEST_F(FrameTest, ModifiersFollowOnlyTheirOwnKeyEvents)
{
    SetupOffline();
    // The modifier state that the event carries is not looked at.
    wxKeyEvent event = KeyEvent(wxEVT_KEY_DOWN, 'E');
    event.SetControlDown(true);
    m_pFrame->OnKeyDown(event);
    EXPECT_TRUE(event.GetSkipped());
    EXPECT_EQ(Term().m_nTxLength, 0);

    // Ctrl stays held across other keys' up events.
    EXPECT_TRUE(KeyDown(WXK_CONTROL));
    EXPECT_TRUE(KeyUp('X'));
    EXPECT_TRUE(KeyUp(WXK_SHIFT));
    Term().GotoRowCol(6, 7);
    EXPECT_FALSE(KeyDown(WXK_HOME));  // with ctrl: the SOM at the cursor
    EXPECT_EQ(Term().SOM() - Term().Cells(), 6 * 80 + 7);
    EXPECT_TRUE(KeyUp(WXK_CONTROL));

    EXPECT_TRUE(KeyDown(WXK_SHIFT));
    EXPECT_FALSE(KeyDown(WXK_HOME));  // without ctrl: the screen is cleared
    EXPECT_EQ(Term().SOM(), Term().Cells());
    EXPECT_TRUE(KeyUp(WXK_SHIFT));
}

TEST_F(FrameTest, TableKeysAreConsumedAndOthersSkipped)
{
    SetupOffline();
    EXPECT_FALSE(KeyDown(WXK_ESCAPE));
    EXPECT_EQ(Hex(PreparedBlock()), Hex(Bytes({SYN, SYN, SOH, 0x00, STX, ETX, 0x01})));
    EXPECT_EQ(KbdStatus(), 0x42);

    Term().GotoRowCol(4, 10);
    EXPECT_FALSE(KeyDown(WXK_RETURN));
    EXPECT_EQ(static_cast<unsigned char>(Term().Address(10, 4)->m_cChar), PILCROW);
    EXPECT_EQ(Term().Row(), 5);

    EXPECT_FALSE(KeyDown(WXK_F5));  // in the table, though the terminal does nothing with it
    for (int key : std::initializer_list<int>{WXK_TAB, WXK_NUMPAD_ENTER, 'A', '1', ' '}) {
        EXPECT_TRUE(KeyDown(key)) << key;
        EXPECT_TRUE(KeyUp(key)) << key;
    }
    EXPECT_EQ(Term().Row(), 5);
    EXPECT_EQ(Term().Column(), 0);
}

struct CharCase {
    wxChar uniChar;
    int keyCode;
    int written;  // the screen code at the cursor, or -1 when skipped
};

TEST_F(FrameTest, CharactersAreWrittenThroughTheTranslationTable)
{
    SetupOffline();
    const CharCase cases[] = {
        {'#', '#', 0xA3}, {'a', 'A', 'a'},  {' ', ' ', ' '},   {'~', '~', '|'},     {'\\', '\\', '#'},
        {'$', '$', '$'},  {127, 127, 0x7F}, {0, 'b', 'b'},     {9, WXK_TAB, -1},    {31, 31, -1},
        {13, 13, -1},     {0, WXK_NUMPAD_ENTER, -1},           {0xE9, 0, -1},       {0x20AC, 0, -1},
    };
    for (const CharCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(c.uniChar) << " key " << c.keyCode);
        CCharCell* cell = Term().Address(3, 2);
        cell->m_cChar = 'P';
        cell->m_wAttr = VA_PROTECTED;  // typing does not look at fields
        Term().GotoRowCol(2, 3);
        wxKeyEvent event = KeyEvent(wxEVT_CHAR, c.keyCode, c.uniChar);
        m_pFrame->OnChar(event);
        if (c.written < 0) {
            EXPECT_TRUE(event.GetSkipped());
            EXPECT_EQ(cell->m_cChar, 'P');
            EXPECT_EQ(Term().Column(), 3);
            continue;
        }
        EXPECT_FALSE(event.GetSkipped());
        EXPECT_EQ(static_cast<unsigned char>(cell->m_cChar), c.written);
        EXPECT_EQ(cell->m_wAttr, 0);
        EXPECT_EQ(Term().Column(), 4);
        EXPECT_EQ(Term().Cursor(), Term().Current());
    }
}

// ---------------------------------------------------------------------------
// Recording

// The screens a host sends, the window's own key, character and cursor paths
// all reach the recording; a poll that changes nothing is no new screen.
TEST_F(FrameTest, RecordingFollowsTheHostsScreensAndTheWindowsInputPaths)
{
    char name[] = "/tmp/velmar-frame-record-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("VELMAR_RECORD", name, 1);
    SetupOffline();
    unsetenv("VELMAR_RECORD");

    const std::string heading = CursorTo(0, 0) + Bytes({DC1}) + "HOST";
    Rx(HostMessage(0x01, 0x01, Bytes({ESC, '5'}) + heading + CursorTo(0, 40) + "Order form" + CursorTo(5, 13) +
                                   Bytes({DC4})));
    for (char c : std::string("Ab")) {
        wxKeyEvent event = KeyEvent(wxEVT_CHAR, c, static_cast<wxChar>(c));
        m_pFrame->OnChar(event);
    }
    Rx(HostPoll(QLSA, 0x01));
    m_pFrame->PlaceCursor(7, 13);
    EXPECT_EQ(Term().Row(), 7);
    EXPECT_EQ(Term().Column(), 13);
    KeyDown(WXK_DOWN);
    KeyDown(WXK_F5);  // the terminal does nothing with it
    KeyDown(WXK_CONTROL);
    KeyDown('C');
    KeyDown(WXK_END);
    KeyUp(WXK_CONTROL);
    Rx(HostMessage(0x01, 0x01, Bytes({ESC, '5'}) + heading + CursorTo(0, 40) + "Menu"));
    Drop();  // the recording ends with the window

    std::ifstream in(name);
    std::string commands;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            commands += line + "\n";
    unlink(name);
    EXPECT_EQ(commands,
              "wait-text \"Order form\" at 0 40 timeout 10000\n"
              "type \"Ab\"\n"
              "cursor 7 13\n"
              "key down\n"
              "function 3\n"
              "key ctrl+end\n"
              "wait-quiet 1000 timeout 11000\n"
              "expect-text 0 40 \"Menu\"\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Paste

TEST_F(FrameTest, PasteWritesAsTheKeysWouldAndStopsAfterOneScreen)
{
    SetupOffline();
    // Typed key by key, then the same text pasted on a twin: the same cells.
    const std::string text = "a#\xC2\xA3~\\x\ty\r\nz";
    Term().GotoRowCol(4, 70);
    for (const char key : std::string("a##~\\xy")) {
        wxKeyEvent event = KeyEvent(wxEVT_CHAR, key, static_cast<wxChar>(key));
        m_pFrame->OnChar(event);
    }
    EXPECT_FALSE(KeyDown(WXK_RETURN));
    KeyUp(WXK_RETURN);
    wxKeyEvent last = KeyEvent(wxEVT_CHAR, 'z', 'z');
    m_pFrame->OnChar(last);
    const std::vector<std::pair<char, unsigned short>> typed = Cells();
    const int typedRow = Term().Row(), typedColumn = Term().Column();

    Recreate();
    SetupOffline();
    Term().GotoRowCol(4, 70);
    EXPECT_EQ(1u, m_pFrame->PasteText(text));
    EXPECT_TRUE(typed == Cells()) << "the pasted cells differ from the typed ones";
    EXPECT_EQ(typedRow, Term().Row());
    EXPECT_EQ(typedColumn, Term().Column());
    EXPECT_EQ(POUND, static_cast<unsigned char>(Term().Address(71, 4)->m_cChar));
    EXPECT_EQ(PILCROW, static_cast<unsigned char>(Term().Address(77, 4)->m_cChar));

    // Two screens' worth: one is written, the cursor comes round to its start.
    Term().GotoRowCol(7, 3);
    const std::string twoScreens(2 * 2000, 'q');
    EXPECT_EQ(2000u, m_pFrame->PasteText(twoScreens));
    EXPECT_EQ(7, Term().Row());
    EXPECT_EQ(3, Term().Column());
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ('q', Term().Cells()[i].m_cChar) << i;
}

// ---------------------------------------------------------------------------
// The operator's control of the link, short notes and the line log


class OperatorTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        Setup({L"-h", L"127.0.0.1", L"-p", std::to_wstring(m_host.Port()), L"-qlsa", L"44"});
    }
    bool Title(const char* state) { return m_pFrame->GetTitle().EndsWith(state); }
    void ConnectAndAccept()
    {
        ASSERT_TRUE(m_pFrame->ConnectNow());
        ASSERT_TRUE(m_host.Accept(WAIT_MS));
        ASSERT_TRUE(PumpUntil([&] { return m_pFrame->IsConnected(); }, WAIT_MS));
    }

    CHost m_host;
};

TEST_F(OperatorTest, DisconnectGoesOfflineAndNothingReconnectsUntilTheOperatorConnects)
{
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    EXPECT_TRUE(m_pFrame->ConnectNow()) << "connected: nothing to do";
    EXPECT_FALSE(m_host.Accept(QUIET_MS)) << "a second connection was made";

    m_pFrame->DisconnectByOperator();
    EXPECT_FALSE(m_pFrame->IsConnected());
    EXPECT_EQ(StatusField(0), "Disconnected");
    EXPECT_TRUE(Title("[offline]"));
    EXPECT_TRUE(m_host.PeerClosed(WAIT_MS));
    PumpFor(QUIET_MS);  // the link's own disconnect event, if it sent one
    EXPECT_FALSE(m_pFrame->ConnectTimerRunning()) << "an automatic reconnection is armed";
    ConnectTimerExpires();
    EXPECT_FALSE(m_host.Accept(QUIET_MS)) << "the timer reconnected after the operator's disconnect";

    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    EXPECT_EQ(StatusField(0), "Connected");
    EXPECT_TRUE(Title("[CONNECTED]"));
}

TEST_F(OperatorTest, HostDropAfterTheOperatorReconnectedArmsTheUsualRetry)
{
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    m_pFrame->DisconnectByOperator();
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    m_host.ClosePeer();
    ASSERT_TRUE(PumpUntil([&] { return !m_pFrame->IsConnected(); }, WAIT_MS));
    EXPECT_EQ(StatusField(0), "Disconnected");
    EXPECT_TRUE(m_pFrame->ConnectTimerRunning()) << "the host's drop is followed by the one retry";
}

struct OperatorSequence {
    const char* steps;  // C connect now, D disconnect, P let the events in
    bool connected;     // the state the window ends in
};

TEST_F(OperatorTest, AnyRunOfConnectsAndDisconnectsEndsInTheStateOfTheLastOne)
{
    const OperatorSequence cases[] = {
        {"CD", false},   // disconnected before the connect event came
        {"CDC", true},
        {"CDCD", false},
        {"CPDC", true},
        {"CPDPC", true},
        {"CCCD", false},
        {"DDC", true},
        {"CPDDD", false},
    };
    for (const OperatorSequence& c : cases) {
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'C')
                EXPECT_TRUE(m_pFrame->ConnectNow()) << c.steps;
            else if (*step == 'D')
                m_pFrame->DisconnectByOperator();
            else
                PumpFor(QUIET_MS);
            while (m_host.Accept(0)) {
            }
        }
        PumpUntil([&] { return m_pFrame->IsConnected() == c.connected; }, WAIT_MS);
        PumpFor(QUIET_MS);
        EXPECT_EQ(c.connected, m_pFrame->IsConnected()) << c.steps;
        EXPECT_EQ(StatusField(0), c.connected ? "Connected" : "Disconnected") << c.steps;
        EXPECT_TRUE(Title(c.connected ? "[CONNECTED]" : "[offline]")) << c.steps;
        EXPECT_FALSE(m_pFrame->ConnectTimerRunning()) << c.steps;
        m_pFrame->DisconnectByOperator();
        PumpFor(QUIET_MS);
    }
}

TEST_F(FrameTest, FailedConnectNowIsNotedAndLeavesThePendingAttempt)
{
    const int port = ClosedPort();
    Setup({L"-h", L"127.0.0.1", L"-p", std::to_wstring(port)});
    EXPECT_FALSE(m_pFrame->ConnectNow());
    EXPECT_EQ(StatusField(0), "Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(m_pFrame->IsConnected());
    EXPECT_TRUE(m_pFrame->ConnectTimerRunning()) << "the pending automatic attempt stays";
}

TEST_F(FrameTest, NoteOutlastsLinkChangesAndEndsWithTheLinkStateOfItsEnd)
{
    SetupOffline();
    m_pFrame->ShowNote("first note");
    EXPECT_EQ(StatusField(0), "first note");
    Connected();
    EXPECT_EQ(StatusField(0), "first note");
    EXPECT_TRUE(m_pFrame->IsConnected());
    m_pFrame->ShowNote("second note");
    Disconnected();
    Connected();
    EXPECT_EQ(StatusField(0), "second note");
    EXPECT_TRUE(PumpUntil([&] { return StatusField(0) == "Connected"; }, NOTE_DURATION_MS + WAIT_MS));
    EXPECT_EQ(StatusField(0), "Connected");
    Disconnected();
    EXPECT_EQ(StatusField(0), "Disconnected");
}

TEST_F(FrameTest, MenuHelpGivesTheFieldBackAsItIsNowNotAsItWas)
{
    SetupOffline();
    m_pFrame->DoGiveHelp("Connects to the host now", true);
    EXPECT_EQ(StatusField(0), "Connects to the host now");
    Connected();
    m_pFrame->DoGiveHelp("", false);
    EXPECT_EQ(StatusField(0), "Connected");

    m_pFrame->ShowNote("a note");
    m_pFrame->DoGiveHelp("help", true);
    m_pFrame->DoGiveHelp("", false);
    EXPECT_EQ(StatusField(0), "a note");
}

TEST_F(OperatorTest, LineLogRecordsTheExchangeInHexAndWordsInANewFileOfTheStateFolder)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    CEnvVar state("XDG_STATE_HOME", scratch.Path());
    EXPECT_FALSE(m_pFrame->LineLogOn());
    ASSERT_TRUE(m_pFrame->StartLineLog());
    EXPECT_TRUE(m_pFrame->LineLogOn());
    const std::string path = m_pFrame->LineLogPath();
    EXPECT_EQ(path.rfind(scratch.Path() + "/velmar/velmar-", 0), 0u) << path;
    EXPECT_EQ(StatusField(0), wxString::FromUTF8("Line log: " + path));

    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    ASSERT_TRUE(m_host.Send(HostPoll(QLSA, 0x01)));
    ASSERT_EQ(Hex(m_host.Receive(4, WAIT_MS)), Hex(Bytes({SYN, SYN, 0x60, ACK})));
    ASSERT_TRUE(m_host.Send(HostMessage(1, 0x21, "Hi")));  // to the keyboard's station
    ASSERT_EQ(Hex(m_host.Receive(4, WAIT_MS)), Hex(Bytes({SYN, SYN, 0x60, ACK})));
    m_pFrame->DisconnectByOperator();
    m_pFrame->StopLineLog();
    EXPECT_FALSE(m_pFrame->LineLogOn());

    const std::vector<std::string> lines = UnstampedLogLines(path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Log level now 1");
    EXPECT_EQ(lines[2], "Timestamping on using divisor of 1000");
    std::vector<std::string> entries;
    for (size_t i = 3; i < lines.size() && !lines[i].empty(); ++i)
        entries.push_back(lines[i]);
    const std::string port = std::to_string(m_host.Port());
    const std::vector<std::string> want = {
        "link  not connected",
        "link  connected to 127.0.0.1:" + port,
        "host  16 16 04 2C 01 05",
        "host  poll of address 0x2C, second byte 0x01",
        "reply 16 16 60 06",
        "reply ACK, status 0x60",
        "host  " + Hex(HostMessage(1, 0x21, "Hi")),
        "host  message to address 0x01, second byte 0x21, block check ok: \"Hi\"",
        "reply 16 16 60 06",
        "reply ACK, status 0x60",
        "link  disconnected by the operator",
    };
    EXPECT_EQ(want, entries);
    EXPECT_TRUE(EndsWithLogTrailer(path));
}

// A poll for a block when none is prepared (the host set send, the operator
// transmitted nothing) puts nothing on the line, and the line log shows the
// poll with no reply after it.
TEST_F(OperatorTest, APollWithNoBlockPreparedIsNeitherAnsweredNorLoggedAsAReply)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    CEnvVar state("XDG_STATE_HOME", scratch.Path());
    ASSERT_TRUE(m_pFrame->StartLineLog());
    const std::string path = m_pFrame->LineLogPath();
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
    ASSERT_TRUE(m_host.Send(HostMessage(1, 0x21, Bytes({ESC, '4'}))));  // set send, to the keyboard's station
    const std::string acknowledged = m_host.Receive(4, WAIT_MS);
    ASSERT_EQ(acknowledged.size(), 4u);
    ASSERT_EQ(acknowledged[3], static_cast<char>(ACK));
    // The first poll of the address acknowledges; the same poll again asks for the block.
    ASSERT_TRUE(m_host.Send(HostPoll(QLSA, 0x01)));
    ASSERT_EQ(m_host.Receive(4, WAIT_MS).size(), 4u);
    ASSERT_TRUE(m_host.Send(HostPoll(QLSA, 0x01)));
    const std::string reply = m_host.Receive(1, 500);
    EXPECT_TRUE(reply.empty()) << "a reply to the poll for the block: " << Hex(reply);
    m_pFrame->DisconnectByOperator();
    m_pFrame->StopLineLog();

    const std::vector<std::string> lines = UnstampedLogLines(path);
    // The entry after the last poll's words.
    const auto next = std::find(lines.rbegin(), lines.rend(), "host  poll of address 0x2C, second byte 0x01").base();
    ASSERT_NE(next, lines.begin());
    ASSERT_NE(next, lines.end());
    EXPECT_EQ(*next, "link  disconnected by the operator");
}

// A window too small for the grid shows it at the largest size that fits,
// never below 8 pt: at 300 x 200 the grid is drawn at 8 pt and cut. Grown
// again, the window shows the size the operator chose.
TEST_F(FrameTest, AWindowTooSmallForTheGridShowsItAtEightPointsAndGrownAgainAtTheChosenSize)
{
    constexpr int SMALLEST_TENTHS = 80;
    constexpr int CHOSEN_TENTHS = 160;
    m_pFrame->Show();
    m_pFrame->ZoomTo(CHOSEN_TENTHS);
    ASSERT_TRUE(PumpUntil([&] { return Term().FontSize() == CHOSEN_TENTHS; }, WAIT_MS));
    const wxSize chosen = m_pFrame->GetSize();
    m_pFrame->SetSize(300, 200);
    ASSERT_TRUE(PumpUntil([&] { return Term().GetClientSize().GetWidth() <= 300; }, WAIT_MS))
        << Term().GetClientSize().GetWidth();
    PumpUntil([&] { return Term().FontSize() <= SMALLEST_TENTHS; }, WAIT_MS);
    EXPECT_EQ(Term().FontSize(), SMALLEST_TENTHS);
    EXPECT_GT(Term().GridSizeFor(SMALLEST_TENTHS).GetWidth(), Term().GetClientSize().GetWidth()) << "not cut";
    m_pFrame->SetSize(chosen);
    EXPECT_TRUE(PumpUntil([&] { return Term().FontSize() == CHOSEN_TENTHS; }, WAIT_MS)) << Term().FontSize();
}

TEST_F(FrameTest, UnwritableLogFolderIsNotedAndTheTerminalGoesOn)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string file = scratch.Path() + "/plain-file";
    std::fclose(std::fopen(file.c_str(), "w"));
    CEnvVar state("XDG_STATE_HOME", file);  // a folder cannot be made under a file
    SetupOffline();

    EXPECT_FALSE(m_pFrame->StartLineLog());
    EXPECT_FALSE(m_pFrame->LineLogOn());
    EXPECT_EQ(StatusField(0), wxString::FromUTF8("Could not write " + file + "/velmar"));
    Rx(HostPoll(QLSA, 0x01));
    EXPECT_EQ(StatusField(1), "S:60");
    m_pFrame->StopLineLog();  // nothing open: nothing to do
    EXPECT_EQ(StatusField(0), wxString::FromUTF8("Could not write " + file + "/velmar"));
}

TEST_F(FrameTest, SecondLogOfTheSameSecondGetsANumberAndEachFileItsTrailer)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    CEnvVar state("XDG_STATE_HOME", scratch.Path());
    SetupOffline();
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_pFrame->StartLineLog());
        EXPECT_TRUE(m_pFrame->StartLineLog()) << "on already";
        paths.push_back(m_pFrame->LineLogPath());
        m_pFrame->StopLineLog();
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    for (const std::string& path : paths)
        EXPECT_TRUE(EndsWithLogTrailer(path)) << path;
}
