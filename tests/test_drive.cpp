// velmar-drive without any X server: the real program against the real
// velmar-host and against a host played here, on 127.0.0.1. Scripts, exit
// codes, the trace and the JSON of --stdio; the parser and the JSON writer
// directly where a table of cases shows more than a process would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivescreen.h"
#include "drivescript.h"
#include "hostproto.h"
#include "vt7181core.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 20000;
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr unsigned char KEYBOARD_STATION = 0x01;  // a message selects the keyboard's station with it
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char POLL_B = 0x01;

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Bytes(std::initializer_list<unsigned char> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Reads what is there on fd within timeoutMs; false at the end of the stream.
bool ReadSome(int fd, std::string& out, int timeoutMs)
{
    pollfd pfd {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
}

// A program run as a child, its standard streams on pipes.
class CChild {
public:
    ~CChild()
    {
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
        for (int fd : {m_fdIn, m_fdOut, m_fdErr})
            if (fd >= 0)
                close(fd);
    }

    bool Start(const std::vector<std::string>& args)
    {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
            return false;
        m_nPid = fork();
        if (m_nPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            unsetenv("DISPLAY");
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_fdIn = in[1];
        m_fdOut = out[0];
        m_fdErr = err[0];
        signal(SIGPIPE, SIG_IGN);
        return m_nPid > 0;
    }

    void Signal(int number) { kill(m_nPid, number); }
    void Write(const std::string& text) { ASSERT_EQ(write(m_fdIn, text.data(), text.size()), ssize_t(text.size())); }
    void CloseInput()
    {
        close(m_fdIn);
        m_fdIn = -1;
    }

    // The next line of standard output, without its newline; empty when none comes in time.
    std::string ReadLine(int timeoutMs = REPLY_TIMEOUT_MS)
    {
        const long long end = NowMs() + timeoutMs;
        for (;;) {
            const size_t nl = m_strOut.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_strOut.substr(0, nl);
                m_strOut.erase(0, nl + 1);
                return line;
            }
            const long long left = end - NowMs();
            if (left <= 0 || !ReadSome(m_fdOut, m_strOut, static_cast<int>(left)))
                return std::string();
        }
    }

    // Waits for the exit, collecting both streams; -1 when it does not end in time.
    int Wait(int timeoutMs = RUN_TIMEOUT_MS)
    {
        const long long end = NowMs() + timeoutMs;
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && NowMs() < end) {
            if (outOpen)
                outOpen = ReadSome(m_fdOut, m_strOut, 20);
            if (errOpen)
                errOpen = ReadSome(m_fdErr, m_strErr, 20);
        }
        int status = 0;
        while (NowMs() < end) {
            if (waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
                m_nPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

private:
    pid_t m_nPid = -1;
    int m_fdIn = -1, m_fdOut = -1, m_fdErr = -1;
    std::string m_strOut, m_strErr;
};

// The host's end of the line, played by the test: every wait bounded.
class CTestHost {
public:
    ~CTestHost()
    {
        for (int fd : {m_fdListen, m_fdConn})
            if (fd >= 0)
                close(fd);
    }

    bool Listen()
    {
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_fdListen, 4) != 0)
            return false;
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        return true;
    }
    std::string Port() const { return std::to_string(m_nPort); }

    bool Accept(int timeoutMs = REPLY_TIMEOUT_MS)
    {
        pollfd pfd {m_fdListen, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        m_fdConn = accept(m_fdListen, nullptr, nullptr);
        return m_fdConn >= 0;
    }

    void Send(const std::string& bytes) { ASSERT_EQ(send(m_fdConn, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void Close()
    {
        close(m_fdConn);
        m_fdConn = -1;
    }

    // Reads until n bytes have come or the time is up.
    std::string Read(size_t n, int timeoutMs = REPLY_TIMEOUT_MS)
    {
        std::string got;
        const long long end = NowMs() + timeoutMs;
        while (got.size() < n && NowMs() < end)
            if (!ReadSome(m_fdConn, got, static_cast<int>(end - NowMs())))
                break;
        return got;
    }

    // One frame out, its reply back: the terminal answers once per read.
    std::string Exchange(const std::string& frame, size_t replyBytes)
    {
        Send(frame);
        return Read(replyBytes);
    }
    // Polls until a data block comes, at most a few times.
    std::string PollForBlock()
    {
        for (int i = 0; i < 20; ++i) {
            std::string reply = Exchange(vhost::BuildPoll(QLSA, POLL_B), 4);
            if (reply.size() >= 4 && static_cast<unsigned char>(reply[2]) == SOH)
                return ReadBlockRest(reply);
            usleep(50000);
        }
        return std::string();
    }

private:
    // Up to ETX and the check byte after it.
    std::string ReadBlockRest(std::string block)
    {
        const long long end = NowMs() + REPLY_TIMEOUT_MS;
        while (NowMs() < end) {
            const size_t etx = block.find(static_cast<char>(ETX));
            if (etx != std::string::npos && block.size() > etx + 1)
                break;
            if (!ReadSome(m_fdConn, block, 100))
                break;
        }
        return block;
    }

    int m_fdListen = -1, m_fdConn = -1, m_nPort = 0;
};

std::string WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The order form of the demo host, signed on and filled.
const char kDemoScript[] =
    "# sign on to the demo host and fill the order form\n"
    "wait-text \"Order entry form\" at 0 62\n"
    "expect-cursor 5 13\n"
    "expect-status 0x60\n"
    "type \"Ada Lovelace\"\n"
    "cursor 7 13\n"
    "type \"Engines\"   # a comment after the arguments\n"
    "cursor 13 13\n"
    "type \"urgent #1\"\n"
    "key transmit\n"
    "wait-text \"Order received\" timeout 5000\n"
    "expect-text 5 19 \"Ada Lovelace\"\n"
    "expect-text 6 19 \"Engines\"\n"
    "expect-text 9 19 \"urgent \xC2\xA3" "1\"\n"
    "print\n";

class DriveTest : public ::testing::Test {
protected:
    // velmar-host on a free port; its first line names the port.
    std::string StartHost(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {VELMAR_HOST_BIN, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(m_host.Start(args));
        for (int i = 0; i < 5; ++i) {
            const std::string line = m_host.ReadLine();
            const size_t at = line.find("listening on 127.0.0.1:");
            if (at != std::string::npos)
                return line.substr(at + std::strlen("listening on 127.0.0.1:"));
        }
        ADD_FAILURE() << "velmar-host did not say where it listens";
        return "0";
    }

    int RunScript(const std::string& script, const std::string& port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {VELMAR_DRIVE_BIN, "--port", port, "--script",
                                         WriteFile("drive.script", script)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(m_drive.Start(args));
        return m_drive.Wait();
    }

    // A screen from the test host, acknowledged.
    void SendScreen(CTestHost& host, const std::string& text)
    {
        const std::string reply = host.Exchange(vhost::BuildMessage(KEYBOARD_STATION, POLL_B, text), 4);
        ASSERT_EQ(reply.size(), 4u) << vhost::HexBytes(reply);
        EXPECT_EQ(static_cast<unsigned char>(reply[3]), ACK);
    }

    CChild m_host;
    CChild m_drive;
};

// A form: labels protected, one steady field of 10 at row 2 column 8 with
// the SOM and the cursor on it.
std::string FormText()
{
    return Bytes({ESC, '5', DC1}) + "Label:" + Bytes({VT, 0x22, HT, 0x28, DC4, ESC, '6'}) + "          " +
           Bytes({VT, 0x22, HT, 0x28});
}

// ---------------------------------------------------------------------------
// Scripts against velmar-host

TEST_F(DriveTest, DemoFormFilledAndConfirmedWithoutAnyDisplay)
{
    const std::string port = StartHost();
    EXPECT_EQ(RunScript(kDemoScript, port), 0) << m_drive.Err();
    EXPECT_NE(m_drive.Out().find("    Name         : Ada Lovelace\n"), std::string::npos) << m_drive.Out();
    EXPECT_NE(m_drive.Out().find("Remark       : urgent \xC2\xA3" "1\n"), std::string::npos);
    // Twenty-five rows, trailing blanks dropped.
    EXPECT_EQ(std::count(m_drive.Out().begin(), m_drive.Out().end(), '\n'), 25);
}

TEST_F(DriveTest, FailedExpectationExitsOneWithExpectedActualAndScreen)
{
    const std::string port = StartHost();
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nexpect-text 0 0 \"VELMAR HOST\"\nprint\n", port), 1);
    EXPECT_NE(m_drive.Err().find("drive.script:2:"), std::string::npos) << m_drive.Err();
    EXPECT_NE(m_drive.Err().find("expected \"VELMAR HOST\", actual \"VELMAR DEMO\""), std::string::npos);
    EXPECT_NE(m_drive.Err().find(" 0|VELMAR DEMO HOST"), std::string::npos);
    EXPECT_NE(m_drive.Err().find("24|"), std::string::npos);
    EXPECT_EQ(m_drive.Out(), "") << "the script stops at the failure";
}

TEST_F(DriveTest, FailedCursorAndStatusExpectationsNameBothValues)
{
    const std::string port = StartHost();
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nexpect-cursor 5 14\n", port), 1);
    EXPECT_NE(m_drive.Err().find("expected 5 14, actual 5 13"), std::string::npos) << m_drive.Err();
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nexpect-status 0x62\n", port), 1);
    EXPECT_NE(m_drive.Err().find("expected 0x62, actual 0x60"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, SaveWritesTheScreenAsPrintShowsIt)
{
    const std::string port = StartHost();
    const std::string saved = ::testing::TempDir() + "drive-saved.txt";
    std::remove(saved.c_str());
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nsave " + saved + "\nprint\n", port), 0) << m_drive.Err();
    EXPECT_EQ(ReadFile(saved), m_drive.Out());
    EXPECT_EQ(RunScript("save /nonexistent-dir/x.txt\n", port), 2);
    EXPECT_NE(m_drive.Err().find("cannot write /nonexistent-dir/x.txt"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, TraceShowsFramesBothWaysInWordsAndHex)
{
    const std::string port = StartHost();
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nwait-quiet 400\n", port, {"--trace", "--address", "10"}),
              0)
        << m_drive.Err();
    EXPECT_NE(m_drive.Err().find("velmar-drive: connected, addr=12"), std::string::npos) << "the address in octal";
    EXPECT_NE(m_drive.Err().find(" host > term message A=0x01 B=0x01"), std::string::npos) << m_drive.Err();
    EXPECT_NE(m_drive.Err().find(" term > host ACK, status 0x60 (ACCEPTED, 0x40)"), std::string::npos);
    // The reset poll comes at once after the form, the steady ones later.
    EXPECT_NE(m_drive.Err().find(" poll A=0x00 B=0x0"), std::string::npos);
    EXPECT_NE(m_drive.Err().find("             16 16 60 06"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Scripts against a host played here: the blocks byte for byte

struct KeyCase {
    const char* name;
    const char* script;       // keys after the form has come
    std::string wantText;     // the block's text between STX and ETX
};

TEST_F(DriveTest, KeysGiveTheTerminalsBlocks)
{
    const KeyCase cases[] = {
        {"typed text in the field", "type \"abc\"\nkey transmit\n", Bytes({DC2}) + "abc"},
        {"function key", "function 4\n", Bytes({ESC, 4})},
        {"hash typed shows as pound, sent as host's 0x24", "type \"#\"\nkey transmit\n", Bytes({DC2, 0x24})},
        {"left erases nothing, cursor back one", "type \"abc\"\nkey left\nkey transmit\n", Bytes({DC2}) + "ab"},
        {"delete closes the field", "type \"abc\"\nkey left\nkey left\nkey delete\nkey right\nkey transmit\n",
         Bytes({DC2}) + "ac"},
        {"insert opens the field", "type \"ac\"\nkey left\nkey insert\ntype \"b\"\nkey right\nkey transmit\n",
         Bytes({DC2}) + "abc"},
        {"end clears the rest of the field", "type \"abc\"\ncursor 2 9\nkey end\ncursor 2 11\nkey transmit\n",
         Bytes({DC2}) + "a  "},
        {"cursor places the cursor", "cursor 2 12\nkey transmit\n", Bytes({DC2}) + "    "},
        {"return ends the line", "type \"ab\"\nkey return\ncursor 3 0\nkey transmit\n", Bytes({DC2}) + "ab" + "\n"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestHost host;
        ASSERT_TRUE(host.Listen());
        CChild drive;
        ASSERT_TRUE(drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA),
                                 "--script",
                                 WriteFile("keys.script", "wait-text \"Label:\"\n" + std::string(c.script) +
                                                              "sleep 60000\n")}));
        ASSERT_TRUE(host.Accept());
        SendScreen(host, FormText());
        const std::string block = host.PollForBlock();
        const std::string want = Bytes({SYN, SYN, SOH, 0x00, STX}) + c.wantText + Bytes({ETX}) +
                                 std::string(1, static_cast<char>(vhost::BlockCheck(c.wantText)));
        EXPECT_EQ(vhost::HexBytes(block), vhost::HexBytes(want));
    }
}

TEST_F(DriveTest, StatusAndSomFollowTheHostsMessages)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    m_drive.Write("wait-text \"Label:\" at 0 0\nexpect-status 0x61\nscreen\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"status: expected 0x61, actual 0x60\",\"code\":1}");
    std::string rows;
    for (int r = 0; r < 25; ++r)
        rows += std::string(r ? "," : "") + (r == 0 ? "\"Label:\"" : "\"\"");
    EXPECT_EQ(m_drive.ReadLine(),
              "{\"ok\":true,\"rows\":[" + rows + "],\"cursor\":[2,8],\"som\":[2,8],\"status\":96,\"connected\":true}");
    // A message with {send} makes the status carry the send bit.
    SendScreen(host, Bytes({ESC, '4'}));
    m_drive.Write("wait-quiet 100\nexpect-status 0x62\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
}

// ---------------------------------------------------------------------------
// Time-outs and lost connections: exit 3, never a hang

TEST_F(DriveTest, HostThatNeverAnswersTimesOutWithWhatHappened)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const long long start = NowMs();
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script",
                               WriteFile("silent.script", "wait-text \"never\" timeout 300\n")}));
    ASSERT_TRUE(host.Accept());
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_NE(m_drive.Err().find("timed out after 300 ms waiting for text \"never\"; the host has sent nothing"),
              std::string::npos)
        << m_drive.Err();
}

TEST_F(DriveTest, OverallTimeoutEndsALongScript)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const long long start = NowMs();
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--timeout-ms", "400", "--script",
                               WriteFile("long.script", "sleep 60000\n")}));
    ASSERT_TRUE(host.Accept());
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_NE(m_drive.Err().find("the overall time-out of 400 ms passed"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, GarbageFromTheHostIsRefusedAndTheWaitTimesOut)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script",
                               WriteFile("garbage.script", "wait-text \"X\" timeout 500\n")}));
    ASSERT_TRUE(host.Accept());
    // A message with a wrong block check, then bytes of every value.
    std::string bad = vhost::BuildMessage(KEYBOARD_STATION, POLL_B, "X");
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    EXPECT_EQ(vhost::HexBytes(host.Exchange(bad, 4)), "16 16 60 15");
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    host.Send(all);
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_NE(m_drive.Err().find(" 1 with a wrong block check"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, HostDroppingMidScriptExitsThree)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script",
                               WriteFile("drop.script", "wait-text \"Label:\"\nsleep 10000\nprint\n")}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    host.Close();
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_NE(m_drive.Err().find("the host closed the connection"), std::string::npos) << m_drive.Err();
    EXPECT_NE(m_drive.Err().find("drop.script:2:"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, NoHostListeningExitsThree)
{
    int port = 0;
    {
        CTestHost host;
        ASSERT_TRUE(host.Listen());
        port = std::stoi(host.Port());
    }
    EXPECT_EQ(RunScript("print\n", std::to_string(port)), 3);
    EXPECT_NE(m_drive.Err().find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << m_drive.Err();
}

TEST_F(DriveTest, TerminationSignalEndsAScriptAsNotPassedAndStdioCleanly)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const struct {
        std::vector<std::string> mode;
        int exitCode;
    } cases[] = {
        {{"--script", WriteFile("sleeping.script", "sleep 60000\n")}, 3},
        {{"--stdio"}, 0},
    };
    for (const auto& c : cases) {
        CChild drive;
        std::vector<std::string> args = {VELMAR_DRIVE_BIN, "--port", host.Port()};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        ASSERT_TRUE(drive.Start(args));
        ASSERT_TRUE(host.Accept());
        drive.Signal(SIGTERM);
        EXPECT_EQ(drive.Wait(), c.exitCode) << drive.Err();
        host.Close();
    }
}

// ---------------------------------------------------------------------------
// Bad scripts and command lines: exit 2 before anything connects

struct BadScript {
    const char* script;
    const char* message;  // after "FILE:LINE: "
};

TEST_F(DriveTest, BadScriptsExitTwoWithTheLineBeforeConnecting)
{
    const BadScript cases[] = {
        {"print\nfrobnicate\n", ":2: unknown command 'frobnicate'"},
        {"cursor 3\n", ":1: missing column"},
        {"\n\ncursor 25 0\n", ":3: row must be a number from 0 to 24, not '25'"},
        {"expect-text 0 80 \"x\"\n", ":1: column must be a number from 0 to 79, not '80'"},
        {"type \"abc\n", ":1: unterminated string"},
        {"type \"a\\q\"\n", ":1: unknown escape \\q"},
        {"type \"\xC2\xA3\"\n", ":1: type takes printable ASCII only"},
        {"type \"a\\nb\"\n", ":1: type takes printable ASCII only"},
        {"key escape\n", ":1: unknown key 'escape'"},
        {"function 10\n", ":1: function number must be a number from 1 to 9, not '10'"},
        {"wait-text \"x\" timeout\n", ":1: missing timeout"},
        {"expect-text 24 79 \"xy\"\n", ":1: the text runs past the end of the screen"},
        {"print now\n", ":1: unexpected argument 'now'"},
        {"wait-text \"\xE2\x82\xAC\"\n", ":1: the screen cannot show U+20AC"},
        {"expect-status 256\n", ":1: status must be a number from 0 to 255, not '256'"},
    };
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    for (const BadScript& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(RunScript(c.script, host.Port()), 2);
        EXPECT_NE(m_drive.Err().find(std::string("drive.script") + c.message), std::string::npos) << m_drive.Err();
        EXPECT_FALSE(host.Accept(0)) << "nothing connects";
    }
}

TEST_F(DriveTest, BadCommandLinesExitTwoWithUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--stdio", "--script", "x"},
        {"--bogus", "--stdio"},
        {"--port", "70000", "--stdio"},
        {"--qlsa", "-1", "--stdio"},
        {"--timeout-ms"},
        {"--script", "/nonexistent/script"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args = {VELMAR_DRIVE_BIN};
        args.insert(args.end(), extra.begin(), extra.end());
        CChild drive;
        ASSERT_TRUE(drive.Start(args));
        EXPECT_EQ(drive.Wait(), 2) << drive.Err();
        EXPECT_NE(drive.Err().find("velmar-drive: "), std::string::npos);
    }
    CChild help;
    ASSERT_TRUE(help.Start({VELMAR_DRIVE_BIN, "--help"}));
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.Out().find("--timeout-ms"), std::string::npos);
}

// ---------------------------------------------------------------------------
// --stdio

TEST_F(DriveTest, StdioRepliesOneJsonLineEachAndGoesOnAfterErrors)
{
    const std::string port = StartHost();
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio"}));
    m_drive.Write("wait-text \"Order entry form\"\n"
                  "# a comment gets no reply\n\n"
                  "nonsense\n"
                  "expect-text 5 13 \"x\"\n"
                  "wait-text \"never\" timeout 100\n"
                  "type \"Zed\"\n"
                  "print\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 4: unknown command 'nonsense'\",\"code\":2}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"text at 5 13: expected \\\"x\\\", actual \\\" \\\"\",\"code\":1}");
    const std::string timedOut = m_drive.ReadLine();
    EXPECT_EQ(timedOut.rfind("{\"ok\":false,\"error\":\"timed out after 100 ms", 0), 0u) << timedOut;
    EXPECT_NE(timedOut.find("\"code\":3}"), std::string::npos);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    const std::string screen = m_drive.ReadLine();
    EXPECT_NE(screen.find("\"  Name     : Zed\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("\"cursor\":[5,16],\"som\":[5,13],\"status\":96,\"connected\":true}"), std::string::npos);
    m_drive.Write("quit\nprint\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.Wait(), 0);
    EXPECT_EQ(m_drive.Out(), "") << "nothing runs after quit";
}

TEST_F(DriveTest, StdioKeepsGoingWithoutTheConnection)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    m_drive.Write("wait-text \"Label:\"\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    host.Close();
    m_drive.Write("wait-text \"never\"\ntype \"ok\"\nscreen\n");
    const std::string lost = m_drive.ReadLine();
    EXPECT_NE(lost.find("the host closed the connection"), std::string::npos) << lost;
    EXPECT_NE(lost.find("\"code\":3}"), std::string::npos);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    const std::string screen = m_drive.ReadLine();
    EXPECT_NE(screen.find("\"connected\":false}"), std::string::npos) << screen;
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << "the end of standard input is a clean end";
}

// ---------------------------------------------------------------------------
// The parser and the JSON writer

TEST(DriveScriptTest, StringsEscapesAndScreenCodes)
{
    std::vector<vdrive::CDriveCommand> commands;
    std::string error;
    ASSERT_TRUE(vdrive::ParseScript("wait-text \"\xC2\xA3\\\"\\\\\\x41\xC2\xB6\" at 3 4 timeout 0x10 # note\n"
                                    "key ctrl+delete\nfunction 9\nwait-quiet 250\n",
                                    "s", commands, error))
        << error;
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].m_strText, "\xA3\"\\A\xB6");  // screen codes: pound and pilcrow
    EXPECT_TRUE(commands[0].m_bAt);
    EXPECT_EQ(commands[0].m_nRow, 3);
    EXPECT_EQ(commands[0].m_nColumn, 4);
    EXPECT_EQ(commands[0].m_nTimeoutMs, 16);
    EXPECT_EQ(commands[1].m_nKeyCode, KB_DELETE);
    EXPECT_TRUE(commands[1].m_bKeyCtrl);
    EXPECT_EQ(commands[1].m_nLine, 2);
    EXPECT_EQ(commands[2].m_nValue, 9);
    EXPECT_EQ(commands[3].m_nMs, 250);
    EXPECT_EQ(commands[3].m_nTimeoutMs, vdrive::DEFAULT_WAIT_MS);
}

TEST(DriveJsonTest, EveryByteValueGivesValidJson)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string json = vdrive::JsonString(all);
    // Controls escaped, quote and backslash escaped, the rest UTF-8 or escaped.
    EXPECT_EQ(json.substr(0, 13), "\"\\u0000\\u0001");
    EXPECT_NE(json.find("!\\\"#"), std::string::npos);
    EXPECT_NE(json.find("[\\\\]"), std::string::npos);
    EXPECT_NE(json.find("~\\u007F\\u0080"), std::string::npos);
    for (unsigned char c : json)
        EXPECT_LT(c, 0x80) << "lone bytes become escapes";
    EXPECT_EQ(vdrive::JsonString("\xC2\xA3\xC2\xB6"), "\"\xC2\xA3\xC2\xB6\"");
    EXPECT_EQ(vdrive::RowText("A\xA3\x0A\xB6\x7F\x87  ", 8), "A\xC2\xA3 \xC2\xB6");
}

}  // namespace
