// End-to-end tests of the program's shell: the command line, when it
// connects and reconnects, the title the X server shows, and shutting down.
// The real program runs on a private X server against a host on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support_e2e.h"
#include "support_files.h"
#include "support_net.h"

namespace {

constexpr int WINDOW_TIMEOUT_MS = 30000;
constexpr int TITLE_TIMEOUT_MS = 15000;
constexpr int EXIT_TIMEOUT_MS = 15000;
// The program waits 5 s before its first attempt without auto-connect, and
// 5 s after a lost connection.
constexpr int NO_CONNECT_BEFORE_MS = 3500;
constexpr int CONNECT_BY_MS = 12000;
// With auto-connect the attempt is made before the window is shown, so the
// connection is waiting by the time the window is seen.
constexpr int ACCEPT_AFTER_WINDOW_MS = 1000;
// Longer than the 5 s delay, so that an attempt that should not come would.
constexpr int WATCH_FOR_ATTEMPTS_MS = 8000;

std::string Title(const std::string& host, const std::string& port, const std::string& address, bool connected)
{
    return "Velmar \xE2\x80\x93 " + host + ":" + port + " addr=" + address +
           (connected ? " [CONNECTED]" : " [offline]");
}

class ShellEndToEnd : public CEndToEndTest {
protected:
    ShellEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    // Accepts the terminal's connection within timeoutMs of startMs.
    static bool AcceptBy(CLoopbackHost& host, long long startMs, int timeoutMs)
    {
        const long long left = startMs + timeoutMs - E2ENowMs();
        return left > 0 && host.Accept(static_cast<int>(left));
    }

    // Waits until an attempt to the port waits for an answer (pending) or
    // none does; false when endMs comes first.
    static bool WaitForPendingAttempt(int port, bool pending, long long endMs)
    {
        constexpr int ATTEMPT_POLL_MS = 50;
        for (;;) {
            if ((PendingAttempts(port) > 0) == pending)
                return true;
            if (E2ENowMs() >= endMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(ATTEMPT_POLL_MS));
        }
    }

    // Waits for the auto-connecting program's window, then takes the
    // connection that it made on the way; 0 when either is missing.
    static unsigned long WindowAndConnection(CVelmarProcess& velmar, CLoopbackHost& host)
    {
        const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
        EXPECT_NE(id, 0u) << velmar.StdErr();
        const bool connected = id != 0 && host.Accept(ACCEPT_AFTER_WINDOW_MS);
        EXPECT_TRUE(connected) << "no connection made at start-up";
        return connected ? id : 0;
    }
};

TEST_F(ShellEndToEnd, FirstAttemptComesFiveSecondsAfterStartAndTitleFollowsTheConnection)
{
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    const std::string port = std::to_string(host.Port());
    const long long start = E2ENowMs();
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port});
    const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
    ASSERT_NE(id, 0u) << velmar.StdErr();
    // The delay starts before the window is shown.
    const long long shown = E2ENowMs();
    const CXWindow window = Window(id);

    // The command line shows from the first moment.
    EXPECT_EQ(window.Title(), Title("127.0.0.1", port, "54", false));
    EXPECT_FALSE(AcceptBy(host, start, NO_CONNECT_BEFORE_MS)) << "connected before the 5 s delay";
    EXPECT_EQ(window.Title(), Title("127.0.0.1", port, "54", false));
    ASSERT_TRUE(AcceptBy(host, shown, CONNECT_BY_MS)) << "no attempt after the 5 s delay";
    EXPECT_EQ(window.WaitForTitle(Title("127.0.0.1", port, "54", true), TITLE_TIMEOUT_MS),
              Title("127.0.0.1", port, "54", true));
}

// Each case runs its own program against its own host, one after the other:
// programs side by side on a busy machine starve each other's event loops.
struct AutoConnectCase {
    std::vector<std::string> args;  // -h 127.0.0.1 -connect yes and the host's port are added
    const char* address;            // as the title shows it
};

TEST_F(ShellEndToEnd, AutoConnectConnectsAtOnceAndTitleShowsTheSettings)
{
    const AutoConnectCase kCases[] = {
        {{}, "54"},
        {{"-address", "300"}, "54"},  // stored in 8 bits: 300 - 256 = 44
        {{"-address", "054"}, "66"},  // read in decimal, shown in octal
        {{"-p", "1"}, "54"},          // the last -p wins
    };
    for (const AutoConnectCase& c : kCases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no further options") : c.args[0] + " " + c.args[1]);
        CLoopbackHost host;
        ASSERT_TRUE(host.Listen());
        const std::string port = std::to_string(host.Port());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-h", "127.0.0.1", "-connect", "yes", "-p", port});
        CVelmarProcess& velmar = StartVelmar(args);
        const unsigned long id = WindowAndConnection(velmar, host);
        if (id != 0) {
            const std::string want = Title("127.0.0.1", port, c.address, true);
            EXPECT_EQ(Window(id).WaitForTitle(want, TITLE_TIMEOUT_MS), want);
        }
        velmar.Stop();
    }
}

TEST_F(ShellEndToEnd, PortAbove65535ShowsWholeAndConnectsToItsLow16Bits)
{
    constexpr int LOW_BITS_OF_70000 = 4464;
    CLoopbackHost host;
    if (!host.Listen(LOW_BITS_OF_70000))
        GTEST_SKIP() << "port " << LOW_BITS_OF_70000 << " on 127.0.0.1 is busy";
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", "70000", "-connect", "yes"});
    const unsigned long id = WindowAndConnection(velmar, host);
    ASSERT_NE(id, 0u);
    const std::string want = Title("127.0.0.1", "70000", "54", true);
    EXPECT_EQ(Window(id).WaitForTitle(want, TITLE_TIMEOUT_MS), want);
}

TEST_F(ShellEndToEnd, LostConnectionIsTriedAgainExactlyOnceAfterFiveSeconds)
{
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    const std::string port = std::to_string(host.Port());
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port, "-connect", "yes"});
    const unsigned long id = WindowAndConnection(velmar, host);
    ASSERT_NE(id, 0u);
    const CXWindow window = Window(id);
    ASSERT_EQ(window.WaitForTitle(Title("127.0.0.1", port, "54", true), TITLE_TIMEOUT_MS),
              Title("127.0.0.1", port, "54", true));

    host.CloseConnection();
    const long long closed = E2ENowMs();
    EXPECT_EQ(window.WaitForTitle(Title("127.0.0.1", port, "54", false), TITLE_TIMEOUT_MS),
              Title("127.0.0.1", port, "54", false));
    EXPECT_FALSE(AcceptBy(host, closed, NO_CONNECT_BEFORE_MS)) << "tried again before the 5 s delay";
    ASSERT_TRUE(AcceptBy(host, closed, CONNECT_BY_MS)) << "not tried again after the 5 s delay";
    // The new connection stays open, so nothing should try again.
    EXPECT_EQ(host.CountAccepts(WATCH_FOR_ATTEMPTS_MS), 0);
    EXPECT_EQ(window.Title(), Title("127.0.0.1", port, "54", true));
}

TEST_F(ShellEndToEnd, FailedAttemptIsNotRepeated)
{
    const int port = UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    const long long start = E2ENowMs();
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", std::to_string(port), "-connect", "yes"});
    // The auto-connect attempt is over before the window is shown.
    const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
    ASSERT_NE(id, 0u) << velmar.StdErr();
    const long long listenAt = start + 1000;
    if (E2ENowMs() < listenAt)
        std::this_thread::sleep_for(std::chrono::milliseconds(listenAt - E2ENowMs()));
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen(port)) << "port " << port << " was taken meanwhile";

    EXPECT_EQ(host.CountAccepts(WATCH_FOR_ATTEMPTS_MS), 0) << "a failed attempt was followed by another";
    EXPECT_TRUE(velmar.IsRunning());
    EXPECT_EQ(Window(id).Title(), Title("127.0.0.1", std::to_string(port), "54", false));
}

// The operator whose host is down reads in the title the host, port and
// address that the terminal tries, before and after its attempt.
TEST_F(ShellEndToEnd, TitleNamesTheCommandLinesHostFromTheFirstMomentWhileTheHostIsDown)
{
    const int port = UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string want = Title("127.0.0.2", std::to_string(port), "66", false);
    for (const char* connect : {"no", "yes"}) {
        SCOPED_TRACE(std::string("-connect ") + connect);
        CVelmarProcess& velmar =
            StartVelmar({"-h", "127.0.0.2", "-p", std::to_string(port), "-address", "054", "-connect", connect});
        const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
        ASSERT_NE(id, 0u) << velmar.StdErr();
        EXPECT_EQ(Window(id).Title(), want);
        velmar.Stop();
    }
}

TEST_F(ShellEndToEnd, WithoutADisplayItSaysWhatItNeedsAndPointsToVelmarDrive)
{
    CVelmarProcess velmar;
    ASSERT_TRUE(velmar.Start(m_strProgram, "", {"-p", "1"}));
    int status = -1;
    ASSERT_TRUE(velmar.WaitExit(EXIT_TIMEOUT_MS, &status));
    EXPECT_EQ(status, 1);
    const std::string err = velmar.StdErr();
    EXPECT_NE(err.find("velmar: needs a graphical display"), std::string::npos) << err;
    EXPECT_NE(err.find("velmar-drive runs the terminal without one"), std::string::npos) << err;
    EXPECT_EQ(err.find("GTK"), std::string::npos) << err;
}

// After a lost connection the one attempt comes 5 s later. The host is gone
// by then: the attempt waits at a listener that answers nothing, where the
// test sees it, and is refused when that listener goes. A host that comes
// back afterwards must then wait for ever: no attempt follows a failed one.
TEST_F(ShellEndToEnd, FailedAttemptAfterALostConnectionIsNotRepeated)
{
    // A refused SYN ends the attempt at the next of its resends, 1 s and 3 s
    // after the first.
    constexpr int REFUSED_BY_MS = 10000;
    // Twice the 5 s delay, so that a terminal that retried every 5 s would
    // try at least once more.
    constexpr int WATCH_AFTER_FAILURE_MS = 12000;

    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    const int portNumber = host.Port();
    const std::string port = std::to_string(portNumber);
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port, "-connect", "yes"});
    const unsigned long id = WindowAndConnection(velmar, host);
    ASSERT_NE(id, 0u);
    const CXWindow window = Window(id);
    const std::string connected = Title("127.0.0.1", port, "54", true);
    const std::string offline = Title("127.0.0.1", port, "54", false);
    ASSERT_EQ(window.WaitForTitle(connected, TITLE_TIMEOUT_MS), connected);

    host.CloseConnection();
    host.CloseListener();
    const long long closed = E2ENowMs();
    CStalledListener stalled;
    ASSERT_TRUE(stalled.Listen(portNumber)) << "port " << port << " was taken meanwhile";

    EXPECT_FALSE(WaitForPendingAttempt(portNumber, true, closed + NO_CONNECT_BEFORE_MS)) << "tried again before the 5 s delay";
    ASSERT_TRUE(WaitForPendingAttempt(portNumber, true, closed + CONNECT_BY_MS)) << "not tried again after the 5 s delay";
    EXPECT_EQ(PendingAttempts(portNumber), 1);
    EXPECT_EQ(window.WaitForTitle(offline, TITLE_TIMEOUT_MS), offline);
    stalled.Close();
    ASSERT_TRUE(WaitForPendingAttempt(portNumber, false, E2ENowMs() + REFUSED_BY_MS)) << "the attempt was not refused";
    EXPECT_EQ(window.Title(), offline);

    ASSERT_TRUE(host.Listen(portNumber)) << "port " << port << " was taken meanwhile";
    EXPECT_EQ(host.CountAccepts(WATCH_AFTER_FAILURE_MS), 0) << "a failed attempt was followed by another";
    EXPECT_EQ(PendingAttempts(portNumber), 0);
    EXPECT_TRUE(velmar.IsRunning());
    EXPECT_EQ(window.Title(), offline);
}

TEST_F(ShellEndToEnd, BadCommandLineEndsWithUsageAndNoWindow)
{
    const std::vector<std::string> kLines[] = {
        {"-x"},          // not an option of the program
        {"--port", "1"},  // long forms are not declared
        {"-p"},          // an option without its value
        {"stray"},       // a parameter where none is declared
    };
    std::vector<CVelmarProcess*> processes;
    for (const auto& args : kLines)
        processes.push_back(&StartVelmar(args));
    for (size_t i = 0; i < processes.size(); ++i) {
        SCOPED_TRACE("command line " + kLines[i][0]);
        int status = -1;
        bool ended = false;
        bool windowSeen = false;
        const long long end = E2ENowMs() + EXIT_TIMEOUT_MS;
        while (!ended && E2ENowMs() < end) {
            windowSeen = windowSeen || processes[i]->HasVisibleWindow();
            ended = processes[i]->WaitExit(50, &status);
        }
        ASSERT_TRUE(ended) << "still running after " << EXIT_TIMEOUT_MS << " ms";
        EXPECT_NE(status, 0);
        EXPECT_FALSE(windowSeen);
        const std::string err = processes[i]->StdErr();
        EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
        EXPECT_NE(err.find("hostname"), std::string::npos) << err;
        EXPECT_NE(err.find("QLSA address"), std::string::npos) << err;
    }
}

TEST_F(ShellEndToEnd, ClosingTheWindowWhileConnectedEndsCleanlyAndClosesTheLine)
{
    constexpr int RUNS = 3;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CLoopbackHost host;
        ASSERT_TRUE(host.Listen());
        const std::string port = std::to_string(host.Port());
        CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port, "-connect", "yes", "-qlsa", "44"});
        const unsigned long id = WindowAndConnection(velmar, host);
        ASSERT_NE(id, 0u);
        const CXWindow window = Window(id);
        ASSERT_EQ(window.WaitForTitle(Title("127.0.0.1", port, "54", true), TITLE_TIMEOUT_MS),
                  Title("127.0.0.1", port, "54", true));
        // The line is in use before the close: a poll is answered.
        ASSERT_TRUE(host.Send(HostPoll(0x2C, 0x01)));
        EXPECT_EQ(Hex(host.ReadExactly(4, TITLE_TIMEOUT_MS)), "16 16 60 06");

        ASSERT_TRUE(window.RequestClose());
        std::string after;
        EXPECT_TRUE(host.WaitForClose(EXIT_TIMEOUT_MS, &after)) << "the connection stayed open";
        EXPECT_EQ(Hex(after), Hex("")) << "bytes sent on closing";
        int status = -1;
        ASSERT_TRUE(velmar.WaitExit(EXIT_TIMEOUT_MS, &status)) << "still running after the close request";
        EXPECT_EQ(status, 0) << velmar.StdErr();
    }
}

// ---------------------------------------------------------------------------
// A host that never answers, and the line log of a known exchange

// The attempt against a host that never answers is held at most this long.
constexpr int ATTEMPT_LIMIT_MS = 10000;
constexpr int FIRST_ATTEMPT_MS = 5000;
// Margin for a loaded machine: starting the program, painting, the X server.
constexpr int REPAINT_MARGIN_MS = 3000;
constexpr int ATTEMPT_UNDER_WAY_MS = 1500;

TEST_F(ShellEndToEnd, HostThatNeverAnswersHoldsTheWindowAtMostTenSeconds)
{
    CUnansweringHost host;
    ASSERT_TRUE(host.IsFull()) << "the accept queue did not fill";
    const std::string port = std::to_string(host.Port());
    const long long start = E2ENowMs();
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port});
    const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
    ASSERT_NE(id, 0u) << velmar.StdErr();
    const CXWindow window = Window(id);
    ASSERT_TRUE(window.Focus());
    wxImage image;
    CCellGeometry geometry;
    ASSERT_TRUE(CaptureWithCursorAt(window, 0, 0, WINDOW_TIMEOUT_MS, &image, &geometry));

    // A key typed while the attempt holds the window waits in the X server;
    // the moved cursor shows once the window paints again.
    const long long attempting = start + FIRST_ATTEMPT_MS + ATTEMPT_UNDER_WAY_MS;
    while (E2ENowMs() < attempting)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(window.Type("x"));
    const long long deadline = start + FIRST_ATTEMPT_MS + ATTEMPT_LIMIT_MS + REPAINT_MARGIN_MS;
    const bool repainted = CaptureWithCursorAt(window, 0, 1, static_cast<int>(deadline - E2ENowMs()), &image, &geometry);
    RecordProperty("repainted_ms_after_start", std::to_string(E2ENowMs() - start));
    EXPECT_TRUE(repainted) << "no repaint within " << ATTEMPT_LIMIT_MS << " ms of the attempt";
    EXPECT_EQ(window.Title(), Title("127.0.0.1", port, "54", false)) << "a failed attempt changes nothing";
    EXPECT_TRUE(velmar.IsRunning());

    ASSERT_TRUE(window.RequestClose());
    int status = -1;
    EXPECT_TRUE(velmar.WaitExit(EXIT_TIMEOUT_MS, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(ShellEndToEnd, LogNamedByTheEnvironmentRecordsAKnownExchangeLineByLine)
{
    using namespace line;
    CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder.Path() + "/made/by/velmar.log";
    CEnvVar variable("VELMAR_LOG", path);
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    const std::string port = std::to_string(host.Port());
    CVelmarProcess& velmar = StartVelmar({"-h", "127.0.0.1", "-p", port, "-connect", "yes", "-qlsa", "44"});
    const unsigned long id = WindowAndConnection(velmar, host);
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(host.Send(HostPoll(e2e::QLSA, e2e::POLL_B)));
    ASSERT_EQ(Hex(host.ReadExactly(4, e2e::REPLY_TIMEOUT_MS)), Hex(Bytes({SYN, SYN, 0x60, ACK})));
    ASSERT_TRUE(host.Send(HostMessage(e2e::KEYBOARD_STATION, e2e::POLL_B, std::string("\x1B" "aOK", 4))));
    ASSERT_EQ(host.ReadExactly(4, e2e::REPLY_TIMEOUT_MS).size(), 4u);
    ASSERT_TRUE(host.Send(Bytes({SYN, SYN, SOH, e2e::KEYBOARD_STATION, e2e::POLL_B, STX, 'A', ETX, 0x7F})));
    ASSERT_EQ(host.ReadExactly(4, e2e::REPLY_TIMEOUT_MS).size(), 4u);
    ASSERT_TRUE(Window(id).RequestClose());
    int status = -1;
    ASSERT_TRUE(velmar.WaitExit(EXIT_TIMEOUT_MS, &status));
    EXPECT_EQ(status, 0);

    const std::vector<std::string> want = {
        "Log level now 1",
        "",
        "Timestamping on using divisor of 1000",
        "link  not connected",
        "link  connected to 127.0.0.1:" + port,
        "host  16 16 04 2C 01 05",
        "host  poll of address 0x2C, second byte 0x01",
        "reply 16 16 60 06",
        "reply ACK, status 0x60",
        "host  16 16 01 01 01 02 1B 61 4F 4B 03 " + Hex(std::string(1, static_cast<char>(TextCheck("\x1B" "aOK")))),
        "host  message to address 0x01, second byte 0x01, block check ok: \"<ESC>aOK\"",
        "reply 16 16 60 06",
        "reply ACK, status 0x60",
        "host  16 16 01 01 01 02 41 03 7F",
        "host  message to address 0x01, second byte 0x01, block check WRONG (0x7F, the text calls for 0x40): \"A\"",
        "reply 16 16 60 15",
        "reply NAK, status 0x60",
        "link  window closed",
        "",
        "\f" + std::string(40, '^'),
        "",
    };
    EXPECT_EQ(UnstampedLogLines(path), want);
}

TEST_F(ShellEndToEnd, LogThatCannotBeWrittenIsReportedAndTheTerminalGoesOn)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string file = folder.Path() + "/plain";
    std::ofstream(file) << "a file, not a folder\n";
    CEnvVar variable("VELMAR_LOG", file + "/velmar.log");
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    CVelmarProcess& velmar =
        StartVelmar({"-h", "127.0.0.1", "-p", std::to_string(host.Port()), "-connect", "yes", "-qlsa", "44"});
    ASSERT_NE(WindowAndConnection(velmar, host), 0u);
    ASSERT_TRUE(host.Send(HostPoll(e2e::QLSA, e2e::POLL_B)));
    EXPECT_EQ(Hex(host.ReadExactly(4, e2e::REPLY_TIMEOUT_MS)), Hex(Bytes({line::SYN, line::SYN, 0x60, line::ACK})));
    EXPECT_NE(velmar.StdErr().find("could not write the line log " + file + "/velmar.log"), std::string::npos)
        << velmar.StdErr();
}

}  // namespace
