// velmar-drive without any X server: the real program against the real
// velmar-host and against a host played here, on 127.0.0.1. Scripts, exit
// codes, the trace and the JSON of --stdio; the parser and the JSON writer
// directly where a table of cases shows more than a process would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drivemany.h"
#include "drivemux.h"
#include "drivescreen.h"
#include "drivescript.h"
#include "hostproto.h"
#include "linewords.h"
#include "recorder.h"
#include "vt7181core.h"

namespace {

// How long a child may take to end. The multiplexed tests also use it as the patience for a single
// reply that depends on the host's progress.
constexpr int RUN_TIMEOUT_MS = 20000;
// The default wait for one line, one connection or one frame. It is long compared with the
// commands tested, so a loaded machine does not fail a test.
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr unsigned char KEYBOARD_STATION = 0x01;  // a message selects the keyboard's station with it
// Given to the driver with --qlsa and used in BuildPoll, so that the test's polls are addressed to
// this terminal. The two must agree for a block to be fetched.
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char POLL_B = 0x01;
// A child closes every descriptor below this but its standard three.
constexpr int MAX_INHERITED_FD = 1024;

// A steady clock, so a change of the system's time neither cuts a wait short nor stretches it.
// Only differences between two readings mean anything.
long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Builds a string from byte values by its iterators, so a zero byte is kept and control bytes can
// stand beside text without any escape swallowing the next letter.
std::string Bytes(std::initializer_list<unsigned char> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Reads what is there on fd within timeoutMs; false at the end of the stream.
bool ReadSome(int fd, std::string& out, int timeoutMs)
{
    pollfd pfd {fd, POLLIN, 0};
    // A time-out is not the end of the stream: the result is true and out is unchanged. Callers
    // therefore keep a deadline of their own and look at what has arrived.
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return true;
    char buf[4096];
    // One read for each call, at most 4096 bytes. A longer text takes several calls, and one call
    // may bring more than the caller asked for.
    const ssize_t n = read(fd, buf, sizeof buf);
    // The end of the stream and a read error are treated alike: nothing more will come from this
    // descriptor.
    if (n <= 0)
        return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
}

// In a child: runs args[0] with args, without an X display; never returns.
[[noreturn]] void ExecWithoutDisplay(const std::vector<std::string>& args)
{
    unsetenv("DISPLAY");
    std::vector<char*> argv;
    // execv wants pointers to non-const characters but does not change them. The strings in args
    // have to live until the call, since only their addresses are stored.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffers that the child
    // copied from the test program, and 127 is the shell's code for a command that was not found.
    _exit(127);
}

// A program run as a child, its standard streams on pipes.
class CChild {
public:
    ~CChild()
    {
        // A process that Wait has already collected has left -1 here, so the destructor can't
        // signal a process number the system has since given to another program. Anything else is
        // killed and collected, so a failed test leaves no child behind.
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
        for (int fd : {m_fdIn, m_fdOut, m_fdErr})
            if (fd >= 0)
                close(fd);
    }

    // Starts the program with three pipes. The text buffers are not emptied, so when one object
    // runs several programs in turn, Out and Err still hold what the earlier ones wrote.
    bool Start(const std::vector<std::string>& args)
    {
        int in[2], out[2], err[2];
        // Close-on-exec: a child inherits only its own three, whatever
        // other children the test keeps.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return false;
        m_nPid = fork();
        if (m_nPid == 0) {
            // A descriptor made by dup2 does not carry the close-on-exec flag, so these three
            // survive the exec while the pipe ends they came from do not.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Nothing else that this test's own parent left open.
            for (int fd = 3; fd < MAX_INHERITED_FD; ++fd)
                close(fd);
            ExecWithoutDisplay(args);
        }
        // The parent gives up the child's ends. If it kept the writing ends of the output pipes,
        // reading would not reach an end after the child exits, and Wait would run to its
        // deadline.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_fdIn = in[1];
        m_fdOut = out[0];
        m_fdErr = err[0];
        // A write to a child that has already ended then fails with an error the test can report,
        // instead of ending the whole test program.
        signal(SIGPIPE, SIG_IGN);
        return m_nPid > 0;
    }

    // For use between Start and Wait only. After Wait the number is -1, which kill takes to mean
    // all processes the caller may signal.
    void Signal(int number) { kill(m_nPid, number); }
    // The descriptor blocks, so a text larger than the pipe waits for the child to read it. A
    // failed assertion leaves this method only, and the calling test goes on.
    void Write(const std::string& text) { ASSERT_EQ(write(m_fdIn, text.data(), text.size()), ssize_t(text.size())); }
    // The child sees the end of its standard input. The descriptor is set to -1 so that the
    // destructor does not close the number again.
    void CloseInput()
    {
        close(m_fdIn);
        m_fdIn = -1;
    }

    // The next line of standard output, without its newline; empty when none comes in time.
    std::string ReadLine(int timeoutMs = REPLY_TIMEOUT_MS)
    {
        // The deadline is fixed once and the remaining time worked out on each round, so output
        // trickling in without a newline can't extend the wait.
        const long long end = NowMs() + timeoutMs;
        for (;;) {
            // The buffer is searched before the pipe is read, since one read may have brought
            // several lines. The later ones wait in m_strOut for the next call.
            const size_t nl = m_strOut.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_strOut.substr(0, nl);
                // A line handed out is removed from the buffer. After the replies have been read,
                // Out holds only what nobody has asked for, which some tests expect to be empty.
                m_strOut.erase(0, nl + 1);
                return line;
            }
            const long long left = end - NowMs();
            // At the end of the stream an unfinished line is left in the buffer and an empty
            // string returned, the same result as for a time-out or a blank line.
            if (left <= 0 || !ReadSome(m_fdOut, m_strOut, static_cast<int>(left)))
                return std::string();
        }
    }

    // Waits for the exit, collecting both streams; -1 when it does not end in time.
    int Wait(int timeoutMs = RUN_TIMEOUT_MS)
    {
        const long long end = NowMs() + timeoutMs;
        bool outOpen = true, errOpen = true;
        // Both streams are read in turn until both have ended. Waiting for the exit first could
        // block for good: a child with a full pipe can't finish until somebody reads it.
        while ((outOpen || errOpen) && NowMs() < end) {
            // Short waits of 20 ms, so that a stream with nothing to say does not hold up the
            // other for long.
            if (outOpen)
                outOpen = ReadSome(m_fdOut, m_strOut, 20);
            if (errOpen)
                errOpen = ReadSome(m_fdErr, m_strErr, 20);
        }
        int status = 0;
        while (NowMs() < end) {
            // WNOHANG keeps the deadline in force: a child that has closed its streams but goes on
            // running is asked again every 10 ms until the time is up.
            if (waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
                m_nPid = -1;
                // Death by a signal is given as 128 plus its number, as a shell does. A child
                // killed by SIGTERM, 15, would give 143, which can't be mistaken for the driver's
                // own codes 0 to 3.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        // The child is still running and m_nPid still names it, so the destructor will kill it.
        return -1;
    }

    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

private:
    pid_t m_nPid = -1;
    // The parent's ends of the pipes. -1 marks one that is not open, which the destructor skips.
    int m_fdIn = -1, m_fdOut = -1, m_fdErr = -1;
    std::string m_strOut, m_strErr;
};

// The host's end of the line, played by the test: every wait bounded.
class CTestHost {
public:
    // Closes the listener, the connection in hand and those set aside. To the driver this looks
    // like a host that hangs up.
    ~CTestHost()
    {
        for (int fd : {m_fdListen, m_fdConn})
            if (fd >= 0)
                close(fd);
        for (int fd : m_vAside)
            close(fd);
    }

    bool Listen()
    {
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts as all zeros, so the port is 0 and the system picks a free one. Tests
        // running side by side then don't compete for a number.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        // Loopback only, so nothing outside this machine can connect to the test.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_fdListen, 4) != 0)
            return false;
        // Asks for the address again after bind, because only now does it hold the port the system
        // chose.
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        return true;
    }
    std::string Port() const { return std::to_string(m_nPort); }

    // A wait of 0 asks whether a connection is already in the queue. The tests for refused scripts
    // use it after the driver has exited, to show that it did not connect.
    bool Accept(int timeoutMs = REPLY_TIMEOUT_MS)
    {
        pollfd pfd {m_fdListen, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        // Overwrites the connection in hand, so Close or SetAside comes first when the test goes
        // on to another terminal.
        m_fdConn = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_fdConn >= 0;
    }

    // The connection in hand stays open, unattended, until the end; the
    // next Accept takes another.
    void SetAside()
    {
        m_vAside.push_back(m_fdConn);
        m_fdConn = -1;
    }

    // MSG_NOSIGNAL turns a connection the driver has closed into a failed assertion instead of a
    // signal that would end the test program.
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
        // Stops at the size asked for, at the end of the stream or at the deadline, and returns
        // what it has. A caller who needs n bytes checks the size, and a read may also bring more
        // than n.
        while (got.size() < n && NowMs() < end)
            if (!ReadSome(m_fdConn, got, static_cast<int>(end - NowMs())))
                break;
        return got;
    }

    // One frame out, its reply back: the terminal answers once per read.
    std::string Exchange(const std::string& frame, size_t replyBytes)
    {
        // Because the terminal gives one reply for a whole read, a frame and its reply are kept in
        // step here: a second frame sent too early could be answered together with the first.
        Send(frame);
        return Read(replyBytes);
    }
    // Polls until a data block comes, at most a few times.
    std::string PollForBlock()
    {
        // A poll sent before the terminal has a block ready gets an acknowledgement instead, and
        // the next poll asks again. Twenty tries with 50 ms between them leave the script time to
        // type and transmit.
        for (int i = 0; i < 20; ++i) {
            std::string reply = Exchange(vhost::BuildPoll(QLSA, POLL_B), 4);
            // The first four bytes tell the two replies apart. An acknowledgement is SYN SYN,
            // status, ACK, while a block starts SYN SYN SOH and a zero byte, so the third byte
            // decides.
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
            // Searched from the start each time, since ETX may have come in any of the reads, even
            // the one that fetched the first four bytes.
            const size_t etx = block.find(static_cast<char>(ETX));
            // ETX alone is not the end: the check byte follows it and may arrive in a later read.
            // Stopping at ETX would leave that byte on the line, in front of the next reply.
            if (etx != std::string::npos && block.size() > etx + 1)
                break;
            if (!ReadSome(m_fdConn, block, 100))
                break;
        }
        return block;
    }

    int m_fdListen = -1, m_fdConn = -1, m_nPort = 0;
    std::vector<int> m_vAside;
};

std::string WriteFile(const std::string& name, const std::string& text)
{
    // All names share one temporary folder and an existing file is replaced. A test that uses one
    // name twice therefore changes the file for whoever reads it next.
    const std::string path = ::testing::TempDir() + name;
    // The stream is a temporary, so the file is complete and closed before the path is returned
    // and a child opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, so a missing file shows as a failed
    // comparison.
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

// Gives each test its own host and driver processes. Tests that need several drivers at once, or a
// fresh one for each case, make a CChild of their own beside these.
class DriveTest : public ::testing::Test {
protected:
    // velmar-host on a free port; its first line names the port.
    std::string StartHost(const std::vector<std::string>& extra = {})
    {
        // Port 0 asks the host for a free port, which is then read from what it prints. Extra
        // arguments come after it.
        std::vector<std::string> args = {VELMAR_HOST_BIN, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(m_host.Start(args));
        // The line with the port need not be the first: up to five lines are looked through, and
        // those read are gone from the host's output.
        for (int i = 0; i < 5; ++i) {
            const std::string line = m_host.ReadLine();
            const size_t at = line.find("listening on 127.0.0.1:");
            // The port is the rest of the line after the marker.
            if (at != std::string::npos)
                return line.substr(at + std::strlen("listening on 127.0.0.1:"));
        }
        // The failure is recorded without ending the test, and "0" lets the caller's code run on
        // to its own failures.
        ADD_FAILURE() << "velmar-host did not say where it listens";
        return "0";
    }

    int RunScript(const std::string& script, const std::string& port, std::vector<std::string> extra = {})
    {
        // The script always gets the file name drive.script, which is why the tests look for
        // messages beginning with that name and a line number.
        std::vector<std::string> args = {VELMAR_DRIVE_BIN, "--port", port, "--script",
                                         WriteFile("drive.script", script)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(m_drive.Start(args));
        // The driver's exit code, or -1 if it did not end in time. The output of both streams has
        // been collected by then.
        return m_drive.Wait();
    }

    // A screen from the test host, acknowledged.
    void SendScreen(CTestHost& host, const std::string& text)
    {
        // The reply to a message is four bytes and the last one is the verdict: ACK here, where a
        // damaged message gets 15 in hex. Reading it keeps it from being taken for the reply to
        // the test's next frame.
        const std::string reply = host.Exchange(vhost::BuildMessage(KEYBOARD_STATION, POLL_B, text), 4);
        ASSERT_EQ(reply.size(), 4u) << vhost::HexBytes(reply);
        EXPECT_EQ(static_cast<unsigned char>(reply[3]), ACK);
    }

    // Members are destroyed in reverse order, so the driver is ended before the host it talks to.
    CChild m_host;
    CChild m_drive;
};

// A form: labels protected, one steady field of 10 at row 2 column 8 with
// the SOM and the cursor on it.
std::string FormText()
{
    // A row is sent as VT and 0x20 plus its number, a column as HT and 0x20 plus its number: 0x22
    // is row 2 and 0x28 is column 8. The address is sent twice because writing the ten blanks
    // moves the position on, and the second brings the cursor back to the field's start.
    return Bytes({ESC, '5', DC1}) + "Label:" + Bytes({VT, 0x22, HT, 0x28, DC4, ESC, '6'}) + "          " +
           Bytes({VT, 0x22, HT, 0x28});
}

// ---------------------------------------------------------------------------
// Scripts against velmar-host

TEST_F(DriveTest, DemoFormFilledAndConfirmedWithoutAnyDisplay)
{
    // The whole path with both real programs: the script signs on, fills three fields, transmits,
    // and checks the host's confirmation. The exit code covers the expectations in the script, and
    // the printed screen is then checked from outside.
    const std::string port = StartHost();
    EXPECT_EQ(RunScript(kDemoScript, port), 0) << m_drive.Err();
    EXPECT_NE(m_drive.Out().find("    Name         : Ada Lovelace\n"), std::string::npos) << m_drive.Out();
    EXPECT_NE(m_drive.Out().find("Remark       : urgent \xC2\xA3" "1\n"), std::string::npos);
    // Twenty-five rows, trailing blanks dropped.
    EXPECT_EQ(std::count(m_drive.Out().begin(), m_drive.Out().end(), '\n'), 25);
}

// Text typed into a later field first, then Esc pressed in an earlier one:
// the terminal sends only the fields before the cursor, and the demo's
// confirmation says so, with the count, instead of dropping the rest quietly.
TEST_F(DriveTest, DemoSaysHowManyFieldsArrivedWhenEscWasPressedBeforeTheLast)
{
    const std::string port = StartHost();
    // The remark at row 13 is typed first and the name at row 5 last, so the cursor stands just
    // after the name when transmit is pressed and only that first field lies before it.
    const char kScript[] =
        "wait-text \"Order entry form\" at 0 62\n"
        "expect-text 4 2 \"to send the whole form, press Esc in Remark, the last field, after its text.\"\n"
        "cursor 13 13\n"
        "type \"call first\"\n"
        "cursor 5 13\n"
        "type \"Ada\"\n"
        "key transmit\n"
        "wait-text \"Order received\" timeout 5000\n"
        "expect-text 5 19 \"Ada\"\n"
        "expect-text 12 4 \"Only 1 of the form's 5 fields arrived: Esc sends up to the cursor only.\"\n";
    EXPECT_EQ(RunScript(kScript, port), 0) << m_drive.Err();
}

TEST_F(DriveTest, FailedExpectationExitsOneWithExpectedActualAndScreen)
{
    const std::string port = StartHost();
    // Exit code 1 is for a screen that differs from what the script expects. The actual text is
    // read from as many cells as the expected text has, 11 here, so "VELMAR DEMO" is compared with
    // "VELMAR HOST".
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nexpect-text 0 0 \"VELMAR HOST\"\nprint\n", port), 1);
    EXPECT_NE(m_drive.Err().find("drive.script:2:"), std::string::npos) << m_drive.Err();
    EXPECT_NE(m_drive.Err().find("expected \"VELMAR HOST\", actual \"VELMAR DEMO\""), std::string::npos);
    // The screen is shown on standard error with a row number of two places and a bar before each
    // row, from 0 to 24.
    EXPECT_NE(m_drive.Err().find(" 0|VELMAR DEMO HOST"), std::string::npos);
    EXPECT_NE(m_drive.Err().find("24|"), std::string::npos);
    // The print after the failed line would have written the screen to standard output, so an
    // empty output shows that it did not run.
    EXPECT_EQ(m_drive.Out(), "") << "the script stops at the failure";
}

TEST_F(DriveTest, FailedCursorAndStatusExpectationsNameBothValues)
{
    const std::string port = StartHost();
    // The form's text may show before the rest of its message (the cursor,
    // the status) has been read: the expectations look once it is quiet.
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nwait-quiet 300\nexpect-cursor 5 14\n", port), 1);
    EXPECT_NE(m_drive.Err().find("expected 5 14, actual 5 13"), std::string::npos) << m_drive.Err();
    // A second run against the same host, which takes a new connection after the first has ended.
    // Err now holds the reports of both runs, so the text looked for is one that only this run can
    // give.
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nwait-quiet 300\nexpect-status 0x62\n", port), 1);
    EXPECT_NE(m_drive.Err().find("expected 0x62, actual 0x60"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, SaveWritesTheScreenAsPrintShowsIt)
{
    const std::string port = StartHost();
    const std::string saved = ::testing::TempDir() + "drive-saved.txt";
    // Removes a file left by an earlier run, which could otherwise make the comparison pass
    // although nothing was saved.
    std::remove(saved.c_str());
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nsave " + saved + "\nprint\n", port), 0) << m_drive.Err();
    // Both commands must produce the same bytes, so a change to one form of the screen has to be
    // made to the other as well.
    EXPECT_EQ(ReadFile(saved), m_drive.Out());
    // A file that can't be written counts as a bad command, code 2, not as a failed expectation or
    // a lost connection.
    EXPECT_EQ(RunScript("save /nonexistent-dir/x.txt\n", port), 2);
    EXPECT_NE(m_drive.Err().find("cannot write /nonexistent-dir/x.txt"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, TraceShowsFramesBothWaysInWordsAndHex)
{
    const std::string port = StartHost();
    EXPECT_EQ(RunScript("wait-text \"Order entry form\"\nwait-quiet 400\n", port, {"--trace", "--address", "10"}),
              0)
        << m_drive.Err();
    // The option takes decimal and the report shows octal: 10 is one eight and two, hence 12.
    EXPECT_NE(m_drive.Err().find("velmar-drive: connected, addr=12"), std::string::npos) << "the address in octal";
    // In the terminal's own words, as the window's line log writes them.
    EXPECT_NE(m_drive.Err().find(" host > term message to address 0x01, second byte 0x01, block check ok: \"<ESC>5"),
              std::string::npos)
        << m_drive.Err();
    EXPECT_NE(m_drive.Err().find(" term > host ACK, status 0x60\n"), std::string::npos);
    // The reset poll comes at once after the form, the steady ones later.
    EXPECT_NE(m_drive.Err().find(" host > term poll of address 0x00, second byte 0x0"), std::string::npos);
    // The hex line under a reply is indented to stand below the words. The four bytes are two SYN,
    // the status 0x60 and ACK.
    EXPECT_NE(m_drive.Err().find("             16 16 60 06"), std::string::npos);
}

// The trace says what a read and its reply mean in the terminal's own words,
// those of the window's line log, for the whole read: here a poll, a message
// with an eighth bit set (the terminal drops it) and a byte outside any
// frame, in one read. The hex lines show the bytes as they came.
TEST_F(DriveTest, TraceDescribesEachReadWholeInTheLineLogsWords)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--trace", "--script",
                               WriteFile("trace.script", "wait-text \"Label:\" timeout 5000\nwait-quiet 300\n")}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    // Three things in one read, so that the trace has to describe them together: a poll of address
    // 0, a message with the text "Hi", and a stray letter.
    std::string read = vhost::BuildPoll(0, POLL_B) + vhost::BuildMessage(KEYBOARD_STATION, POLL_B, "Hi") + "Z";
    // Counted from the end: the Z, the check byte, ETX, and then the i. Only the eighth bit is
    // set, after the block check was worked out, so the check still fits the text once the
    // terminal has dropped the bit.
    read[read.size() - 4] = static_cast<char>(read[read.size() - 4] | 0x80);  // the 'i'
    // One reply of four bytes answers the whole read, although it held both a poll and a message.
    const std::string reply = host.Exchange(read, 4);
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
    // The words describe the read with the eighth bit gone, the hex line shows it with the bit.
    // The test needs both forms to find the driver's two lines.
    std::string taken = read;
    taken[taken.size() - 4] = 'i';
    const std::string words = DescribeHostRead(taken);
    EXPECT_NE(words.find("; 1 byte(s) outside any frame"), std::string::npos) << words;
    EXPECT_NE(m_drive.Err().find(" host > term " + words + "\n             " + vhost::HexBytes(read) + "\n"),
              std::string::npos)
        << m_drive.Err();
    EXPECT_NE(m_drive.Err().find(" term > host " + DescribeReply(reply) + "\n             " +
                                 vhost::HexBytes(reply) + "\n"),
              std::string::npos)
        << m_drive.Err();
}

// A poll for a block when none is prepared (the host set send, the operator
// transmitted nothing) is not answered: nothing goes on the line, and the
// trace shows the poll with no reply after it.
TEST_F(DriveTest, APollWithNoBlockPreparedIsNotAnswered)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    // The script ends on a quiet screen, long after both polls are read.
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA), "--trace",
                               "--script", WriteFile("trace.script", "wait-text \"Label:\"\nwait-quiet 2000\n")}));
    ASSERT_TRUE(host.Accept());
    // ESC 4 after the form sets send, the state in which a poll can ask for a block. No key was
    // transmitted, so there is none to give.
    SendScreen(host, FormText() + Bytes({ESC, '4'}));
    // The first poll of the address acknowledges; the same poll again asks for the block.
    const std::string poll = vhost::BuildPoll(QLSA, POLL_B);
    ASSERT_EQ(host.Exchange(poll, 4).size(), 4u);
    host.Send(poll);
    // Waits half a second for a single byte. An empty result is what is expected, so this time is
    // spent on each good run and stays well inside the script's quiet period of 2,000 ms.
    EXPECT_EQ(vhost::HexBytes(host.Read(1, 500)), "") << "a reply to the poll for the block";
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
    const std::string pollLine = " host > term " + DescribeHostRead(poll) + "\n             " + vhost::HexBytes(poll) + "\n";
    // Both polls leave the same lines in the trace. Searching from the end finds the second, the
    // one that asked for the block.
    const size_t at = m_drive.Err().rfind(pollLine);
    ASSERT_NE(at, std::string::npos) << m_drive.Err();
    // From that poll on, no line may report something sent by the terminal.
    EXPECT_EQ(m_drive.Err().find(" term > host ", at), std::string::npos) << m_drive.Err().substr(at);
}

// ---------------------------------------------------------------------------
// Scripts against a host played here: the blocks byte for byte

struct KeyCase {
    // One row for each key behaviour. All of them are judged by the block that a transmit or
    // function key produces.
    const char* name;
    const char* script;       // keys after the form has come
    std::string wantText;     // the block's text between STX and ETX
};

TEST_F(DriveTest, KeysGiveTheTerminalsBlocks)
{
    // The block carries the cells from the SOM up to, but not including, the cursor. Typing "abc"
    // leaves the cursor at column 11, and one step left makes it 10, so "ab" is sent. For end, the
    // cursor clears from column 9 on and is then put at 11, which sends "a" and two blanks.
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
        // A fresh host and driver for each case, so text and cursor from one case can't reach the
        // next. Both are destroyed at the end of the round.
        CTestHost host;
        ASSERT_TRUE(host.Listen());
        CChild drive;
        // The sleep at the end keeps the driver connected while the host polls for the block. It
        // is not waited for: the destructor of drive kills the process.
        ASSERT_TRUE(drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA),
                                 "--script",
                                 WriteFile("keys.script", "wait-text \"Label:\"\n" + std::string(c.script) +
                                                              "sleep 60000\n")}));
        ASSERT_TRUE(host.Accept());
        SendScreen(host, FormText());
        const std::string block = host.PollForBlock();
        // The frame around the text: two SYN, SOH, a zero byte, STX, then the text, ETX and the
        // check byte worked out from the text.
        const std::string want = Bytes({SYN, SYN, SOH, 0x00, STX}) + c.wantText + Bytes({ETX}) +
                                 std::string(1, static_cast<char>(vhost::BlockCheck(c.wantText)));
        // Compared as hex, so that a failure shows control bytes legibly.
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
    // The status expectation is meant to fail. With --stdio a failure is only a reply, so the
    // screen command after it must still be answered.
    m_drive.Write("wait-text \"Label:\" at 0 0\nexpect-status 0x61\nscreen\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"status: expected 0x61, actual 0x60\",\"code\":1}");
    // Trailing blanks are dropped from each row, so the row of the empty field reads as an empty
    // string just like the unused ones.
    std::string rows;
    for (int r = 0; r < 25; ++r)
        rows += std::string(r ? "," : "") + (r == 0 ? "\"Label:\"" : "\"\"");
    // Status 96 is 0x60 in decimal, since JSON has no hex numbers.
    EXPECT_EQ(m_drive.ReadLine(),
              "{\"ok\":true,\"rows\":[" + rows + "],\"cursor\":[2,8],\"som\":[2,8],\"status\":96,\"connected\":true}");
    // A message with {send} makes the status carry the send bit.
    SendScreen(host, Bytes({ESC, '4'}));
    // The status goes from 0x60 to 0x62. The short quiet wait lets the message take effect before
    // the status is looked at.
    m_drive.Write("wait-quiet 100\nexpect-status 0x62\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    m_drive.CloseInput();
    // The end of standard input is a normal end of the session, even after a failed expectation.
    EXPECT_EQ(m_drive.Wait(), 0);
}

// ---------------------------------------------------------------------------
// Time-outs and lost connections: exit 3, never a hang

TEST_F(DriveTest, HostThatNeverAnswersTimesOutWithWhatHappened)
{
    CTestHost host;
    // The host accepts but sends nothing, so the connection is up and the time-out must come from
    // the wait itself.
    ASSERT_TRUE(host.Listen());
    const long long start = NowMs();
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script",
                               WriteFile("silent.script", "wait-text \"never\" timeout 300\n")}));
    ASSERT_TRUE(host.Accept());
    EXPECT_EQ(m_drive.Wait(), 3);
    // Generous against the 300 ms of the script, yet far below the 20 seconds after which Wait
    // gives up.
    EXPECT_LT(NowMs() - start, 5000);
    // The message names the limit, the text waited for and what the host did in the meantime, so
    // that a silent host can be told from a wrong screen.
    EXPECT_NE(m_drive.Err().find("timed out after 300 ms waiting for text \"never\"; the host has sent nothing"),
              std::string::npos)
        << m_drive.Err();
}

TEST_F(DriveTest, OverallTimeoutEndsALongScript)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const long long start = NowMs();
    // The script asks for a minute of sleep and the limit for the whole run is 400 ms. The limit
    // has to interrupt a command under way, not only be looked at between commands.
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
    // The last byte of a message is its block check. Changing one bit makes the check wrong and
    // leaves the text as it was.
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    // The fourth byte is 15 in hex, the refusal, where a good message gets 06.
    EXPECT_EQ(vhost::HexBytes(host.Exchange(bad, 4)), "16 16 60 15");
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // The values 0 to 255 in order, which include the control bytes that frames are made of. No
    // reply is expected or read.
    host.Send(all);
    EXPECT_EQ(m_drive.Wait(), 3);
    // The space before the 1 keeps a larger count that ends in 1 from matching. Only the
    // deliberately damaged message is counted, and the run of byte values adds nothing to it.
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
    // Closed after the form was acknowledged, so the wait has been met or is about to be, and the
    // driver is in the ten-second sleep when the line drops.
    host.Close();
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_NE(m_drive.Err().find("the host closed the connection"), std::string::npos) << m_drive.Err();
    // The second line is named because that command was running when the connection went. The
    // print after it gets no turn.
    EXPECT_NE(m_drive.Err().find("drop.script:2:"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, NoHostListeningExitsThree)
{
    int port = 0;
    {
        CTestHost host;
        ASSERT_TRUE(host.Listen());
        // The listener is closed at the end of this block, so the number belonged to a free port a
        // moment ago and nothing listens on it now.
        port = std::stoi(host.Port());
    }
    EXPECT_EQ(RunScript("print\n", std::to_string(port)), 3);
    EXPECT_NE(m_drive.Err().find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << m_drive.Err();
    // A terminal that never connected has no screen to show.
    EXPECT_NE(m_drive.Err().find("Connection refused"), std::string::npos) << m_drive.Err();
    // Neither the heading of the screen nor its first row may be printed.
    EXPECT_EQ(m_drive.Err().find("screen (cursor"), std::string::npos) << m_drive.Err();
    EXPECT_EQ(m_drive.Err().find(" 0|"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, TerminationSignalEndsAScriptAsNotPassedAndStdioCleanly)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    // The same signal has two meanings. A script that is interrupted has not passed and gives 3,
    // while --stdio has no script to complete and ends with 0.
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
        // The connection shows that the driver is running before the signal is sent.
        ASSERT_TRUE(host.Accept());
        drive.Signal(SIGTERM);
        EXPECT_EQ(drive.Wait(), c.exitCode) << drive.Err();
        // The same listener serves both cases, so the first connection is closed before the next
        // is accepted.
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
    // The bounds follow from a screen of 25 rows and 80 columns. Row 24, column 79 is the last
    // cell, so a text of two characters placed there runs past the end although both numbers are
    // valid.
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
    // The listener is real, so a driver that did connect would succeed and be noticed below.
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    for (const BadScript& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(RunScript(c.script, host.Port()), 2);
        EXPECT_NE(m_drive.Err().find(std::string("drive.script") + c.message), std::string::npos) << m_drive.Err();
        // No wait is needed: the driver has ended, and a connection it had made would be in the
        // queue by now.
        EXPECT_FALSE(host.Accept(0)) << "nothing connects";
    }
}

struct BadCommandLine {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error, after "velmar-drive: "
};

TEST_F(DriveTest, BadCommandLinesExitTwoWithUsage)
{
    const std::vector<BadCommandLine> cases = {
        {{}, "give a script (--script FILE) or --stdio"},
        {{"--stdio", "--script", "x"}, "give a script or --stdio, not both: --stdio and the script x"},
        {{"--stdio", "x.script"}, "give a script or --stdio, not both: --stdio and the script x.script"},
        {{"x.script", "y.script"}, "only one script can be given: x.script and y.script"},
        // An unknown option is named as unknown wherever it stands, and
        // never takes the argument after it as its value.
        {{"--bogus", "--stdio"}, "unknown option --bogus (--help lists the options)"},
        {{"--stdio", "--verbose"}, "unknown option --verbose (--help lists the options)"},
        {{"--stdio", "-v"}, "unknown option -v (--help lists the options)"},
        {{"--stdio", "--verbose=2"}, "unknown option --verbose (--help lists the options)"},
        {{"--stdio", "-"}, "unknown option - (--help lists the options)"},
        {{"--stdio", "--trace=yes"}, "--trace takes no value, not 'yes'"},
        {{"--port", "70000", "--stdio"}, "--port needs a number from 1 to 65535, not '70000'"},
        {{"--qlsa", "-1", "--stdio"}, "--qlsa needs a number from 0 to 255, not '-1'"},
        {{"--timeout-ms"}, "--timeout-ms needs a value"},
        {{"--stdio", "--first-terminal", "0"}, "--first-terminal needs a number from 1 to 999900000, not '0'"},
        {{"--script", "/nonexistent/script"}, "cannot read /nonexistent/script: No such file or directory"},
        {{"--terminals", "2", "--stdio", "x.script"}, "give a script or --stdio, not both: --stdio and the script x.script"},
        {{"--terminals", "0", "x.script"}, "--terminals needs a number from 1 to 100000, not '0'"},
    };
    // A new child for each case, because its standard error is compared from the very first byte.
    for (const BadCommandLine& c : cases) {
        std::vector<std::string> args = {VELMAR_DRIVE_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CChild drive;
        ASSERT_TRUE(drive.Start(args));
        EXPECT_EQ(drive.Wait(), 2) << drive.Err();
        // Only the first line is compared, and exactly. The usage text that follows may change
        // freely.
        EXPECT_EQ(drive.Err().substr(0, drive.Err().find('\n')), "velmar-drive: " + c.message);
    }
    CChild help;
    // Asked for, the help is no error: it goes to standard output and the exit code is 0.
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
    // The code in a reply has the meaning of the exit code for a script: 1 for a failed
    // expectation, 2 for a bad command, 3 for a time-out or a lost connection.
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"text at 5 13: expected \\\"x\\\", actual \\\" \\\"\",\"code\":1}");
    const std::string timedOut = m_drive.ReadLine();
    // Only the beginning and the end are checked, since the text between them depends on what the
    // host has sent so far.
    EXPECT_EQ(timedOut.rfind("{\"ok\":false,\"error\":\"timed out after 100 ms", 0), 0u) << timedOut;
    EXPECT_NE(timedOut.find("\"code\":3}"), std::string::npos);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    const std::string screen = m_drive.ReadLine();
    EXPECT_NE(screen.find("\"  Name     : Zed\""), std::string::npos) << screen;
    // Typing "Zed" moved the cursor three columns, from 13 to 16, while the SOM stays at the start
    // of the field.
    EXPECT_NE(screen.find("\"cursor\":[5,16],\"som\":[5,13],\"status\":96,\"connected\":true}"), std::string::npos);
    // The quit and the print arrive together, so the driver has the second command at hand when it
    // stops.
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
    // Three commands after the loss: the wait can't be met and fails with 3, typing works on the
    // terminal's own screen and succeeds, and the screen is still given.
    m_drive.Write("wait-text \"never\"\ntype \"ok\"\nscreen\n");
    const std::string lost = m_drive.ReadLine();
    EXPECT_NE(lost.find("the host closed the connection"), std::string::npos) << lost;
    EXPECT_NE(lost.find("\"code\":3}"), std::string::npos);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    const std::string screen = m_drive.ReadLine();
    // The flag tells the caller that the rows are the last known ones and that nothing more will
    // come.
    EXPECT_NE(screen.find("\"connected\":false}"), std::string::npos) << screen;
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << "the end of standard input is a clean end";
}

// ---------------------------------------------------------------------------
// --terminals: many terminals in one process

// Lines of text that start with prefix.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // rfind with position 0 looks at the very start of the line only, so the prefix further along
    // the line does not count.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

// A sign-on and a welcome that echoes the user; --check runs it once.
const char kSignOnHostScript[] =
    "screen inline signon\n"
    "{clear}{protect}SIGN ON{at 3 0}{sp 80}{at 3 4}User : {field}{sp 12}{at 3 11}{field}{som}\n"
    "end\n"
    "expect status 0x60\n"
    "screen inline welcome\n"
    "{clear}{protect}Hello {echo 1}, signed on.{at 2 0}{som}\n"
    "end\n";

TEST_F(DriveTest, TerminalsSignOnAsTheirOwnUsersAgainstHostSessions)
{
    // With --check and --sessions 3 the host runs its script once for each of three connections
    // and then ends by itself with a verdict.
    const std::string port =
        StartHost({"--sessions", "3", "--poll-ms", "10", "--check", WriteFile("signon.script", kSignOnHostScript)});
    // Each terminal runs the same script with its own number in place of {n}. The names it types,
    // the greeting it waits for and the file it saves all differ, so a mix-up between terminals
    // shows in one of them.
    EXPECT_EQ(RunScript("wait-text \"SIGN ON\"\n"
                        "type \"user{n}\"\n"
                        "key transmit\n"
                        "wait-text \"Hello user{n}, signed on.\"\n"
                        "expect-text 0 6 \"user{n}\"\n"
                        "save " + ::testing::TempDir() + "welcome{n}.txt\n",
                        port, {"--terminals", "3"}),
              0)
        << m_drive.Out() << m_drive.Err();
    // The result lines come in the order of the terminal numbers, whatever order the terminals
    // finish in.
    EXPECT_EQ(LinesStarting(m_drive.Out(), "terminal "),
              (std::vector<std::string>{"terminal 1: passed", "terminal 2: passed", "terminal 3: passed"}));
    EXPECT_NE(m_drive.Out().find("\n3 of 3 terminals passed\nround trips: 3 in "), std::string::npos) << m_drive.Out();
    EXPECT_EQ(LinesStarting(m_drive.Out(), "response time: median ").size(), 1u) << m_drive.Out();
    // Every report line of a terminal carries its number.
    EXPECT_EQ(LinesStarting(m_drive.Err(), "[2] velmar-drive: connected").size(), 1u) << m_drive.Err();
    // The host is waited for as well. Its exit code 0 says that it saw the three sign-ons from its
    // side.
    EXPECT_EQ(m_host.Wait(), 0) << m_host.Out();
    for (const std::string user : {"1", "2", "3"}) {
        // The saved file must begin with the greeting for its own number, which a file written by
        // another terminal would not.
        EXPECT_EQ(ReadFile(::testing::TempDir() + "welcome" + user + ".txt").rfind("Hello user" + user, 0), 0u);
        EXPECT_NE(m_host.Out().find("field 1, steady: \"user" + user + "\""), std::string::npos);
    }
    EXPECT_NE(m_host.Out().find("check passed: every one of 3 sessions"), std::string::npos) << m_host.Out();
}

TEST_F(DriveTest, FirstTerminalNumbersTheTerminalsFromItEverywhere)
{
    // A second machine of a load test: its terminals are 41 and 42, in {n},
    // in their reports and in their result lines.
    const std::string port =
        StartHost({"--sessions", "2", "--poll-ms", "10", "--check", WriteFile("signon.script", kSignOnHostScript)});
    // Two terminals with the first numbered 41, so {n} gives user41 and user42.
    EXPECT_EQ(RunScript("wait-text \"SIGN ON\"\n"
                        "type \"user{n}\"\n"
                        "key transmit\n"
                        "wait-text \"Hello user{n}, signed on.\"\n",
                        port, {"--terminals", "2", "--first-terminal", "41"}),
              0)
        << m_drive.Out() << m_drive.Err();
    EXPECT_EQ(LinesStarting(m_drive.Out(), "terminal "),
              (std::vector<std::string>{"terminal 41: passed", "terminal 42: passed"}));
    EXPECT_EQ(LinesStarting(m_drive.Err(), "[41] velmar-drive: connected").size(), 1u) << m_drive.Err();
    EXPECT_EQ(LinesStarting(m_drive.Err(), "[42] velmar-drive: connected").size(), 1u) << m_drive.Err();
    // The numbers 1 and 2 must not turn up as an internal count beside the given ones.
    EXPECT_EQ(m_drive.Err().find("[1] "), std::string::npos) << m_drive.Err();
    EXPECT_EQ(m_host.Wait(), 0) << m_host.Out();
    for (const std::string user : {"41", "42"})
        EXPECT_NE(m_host.Out().find("field 1, steady: \"user" + user + "\""), std::string::npos) << m_host.Out();
}

// What the host played by the test does with one terminal once it has
// read the terminal's number from its block.
enum EAnswer { ANSWER_RIGHT, ANSWER_WRONG, ANSWER_DROP, ANSWER_GARBAGE };

// One case decides for each terminal how the host treats it, and what the driver should then say
// of each and of the run as a whole.
struct ManyCase {
    const char* name;
    std::vector<EAnswer> answers;  // by terminal number, from 1
    int exitCode;
    // Compared as prefixes, so a result that goes on with details depending on the moment still
    // fits.
    std::vector<std::string> results;  // the start of each terminal's line
};

// The terminal's number, from the "T<n>" it typed into the form.
int NumberInBlock(const std::string& block)
{
    const size_t at = block.find('T');
    // atoi stops at the first byte that is not a digit, here the ETX after the number. A block
    // without a T, or no block at all, gives 0, which the caller refuses as a terminal number.
    return at == std::string::npos ? 0 : std::atoi(block.c_str() + at + 1);
}

void Answer(CTestHost& host, EAnswer answer, int number)
{
    // 0x25 is row 5 and 0x20 column 0, in the same encoding as in FormText. The script looks for
    // the answer at 5 0.
    const std::string row5 = Bytes({VT, 0x25, HT, 0x20});
    switch (answer) {
    case ANSWER_RIGHT:
        host.Send(vhost::BuildMessage(KEYBOARD_STATION, POLL_B, row5 + "Answer T" + std::to_string(number)));
        break;
    case ANSWER_WRONG:
        // No case has more than four terminals, so an answer for T7 is wrong for each of them. It
        // contains "Answer", so the wait is met and the expectation after it fails.
        host.Send(vhost::BuildMessage(KEYBOARD_STATION, POLL_B, row5 + "Answer T7"));
        break;
    case ANSWER_DROP:
        host.Close();
        // Returns here because the connection is already closed and there is nothing left to set
        // aside.
        return;
    case ANSWER_GARBAGE: {
        // The right answer with a damaged check byte, then a long run of SYN and the beginning of
        // a header that makes no sense. The terminal must not show the text, so its wait runs out.
        std::string bad = vhost::BuildMessage(KEYBOARD_STATION, POLL_B, row5 + "Answer T" + std::to_string(number));
        bad.back() = static_cast<char>(bad.back() ^ 0x01);
        host.Send(bad + std::string(300, '\x16') + Bytes({SOH, 0xFF, 0x80, ETX}));
        break;
    }
    }
    // Kept open, because closing it would turn a right or wrong answer into a lost connection.
    host.SetAside();
}

TEST_F(DriveTest, EachTerminalReportsItsOwnResultWhenTheHostFailsSome)
{
    // The exit code sums up the run: 0 when all passed, 3 when the only failures are losses and
    // time-outs, and 1 as soon as one terminal saw a wrong answer, even if others were lost too.
    const std::vector<ManyCase> cases = {
        {"all answered", {ANSWER_RIGHT, ANSWER_RIGHT, ANSWER_RIGHT}, 0,
         {"terminal 1: passed", "terminal 2: passed", "terminal 3: passed"}},
        {"one answered wrongly", {ANSWER_RIGHT, ANSWER_WRONG, ANSWER_RIGHT, ANSWER_RIGHT}, 1,
         {"terminal 1: passed",
          "terminal 2: failed at drive.script:5: expect-text 5 0 \"Answer T{n}\": text at 5 0: expected \"Answer T2\", "
          "actual \"Answer T7\"",
          "terminal 3: passed", "terminal 4: passed"}},
        {"one dropped", {ANSWER_RIGHT, ANSWER_RIGHT, ANSWER_DROP}, 3,
         {"terminal 1: passed", "terminal 2: passed",
          "terminal 3: lost the connection at drive.script:4: wait-text \"Answer\" timeout 3000: the connection is "
          "down (the host closed the connection)"}},
        {"one answered with garbage", {ANSWER_GARBAGE, ANSWER_RIGHT}, 3,
         {"terminal 1: timed out at drive.script:4: wait-text \"Answer\" timeout 3000: timed out after 3000 ms",
          "terminal 2: passed"}},
        // A wrong answer outranks the losses: it is the host's fault whatever the load.
        {"wrong, dropped and garbage", {ANSWER_DROP, ANSWER_WRONG, ANSWER_GARBAGE, ANSWER_RIGHT}, 1,
         {"terminal 1: lost the connection at ", "terminal 2: failed at ", "terminal 3: timed out at ",
          "terminal 4: passed"}},
    };
    // The host below answers one terminal after another: on a busy machine
    // the last may wait a while for its answer, and only garbage should
    // run out the time.
    const std::string script = WriteFile("drive.script",
                                         "wait-text \"Label:\"\n"
                                         "type \"T{n}\"\n"
                                         "key transmit\n"
                                         "wait-text \"Answer\" timeout 3000\n"
                                         "expect-text 5 0 \"Answer T{n}\"\n");
    for (const ManyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestHost host;
        ASSERT_TRUE(host.Listen());
        const int terminals = static_cast<int>(c.answers.size());
        CChild drive;
        // One process runs all the terminals, and they connect to the one listener.
        ASSERT_TRUE(drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA),
                                 "--terminals", std::to_string(terminals), "--script", script}));
        // One after the other, in the order they connect: each learns its
        // number from its block, so the order does not matter.
        for (int k = 0; k < terminals; ++k) {
            // Each terminal is served from form to answer before the next is accepted. The others
            // wait in the listener's queue in the meantime.
            ASSERT_TRUE(host.Accept());
            SendScreen(host, FormText());
            // The number is learnt from what the terminal typed, since the order of connecting
            // says nothing about it.
            const int number = NumberInBlock(host.PollForBlock());
            ASSERT_TRUE(number >= 1 && number <= terminals) << number;
            // The answers are listed from terminal 1, the vector from index 0.
            Answer(host, c.answers[number - 1], number);
        }
        EXPECT_EQ(drive.Wait(), c.exitCode) << drive.Out() << drive.Err();
        const std::vector<std::string> lines = LinesStarting(drive.Out(), "terminal ");
        ASSERT_EQ(lines.size(), c.results.size()) << drive.Out();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            const size_t at = line.find(script);
            // The report names the script by its full path in the temporary folder. Cutting it
            // down to the file name lets the expected lines be written without that folder.
            if (at != std::string::npos)
                line.replace(at, script.size(), "drive.script");
            EXPECT_EQ(line.rfind(c.results[i], 0), 0u) << line;
        }
    }
}

// The response time of a transmit ends with the read that brings the host's
// answer to the screen, not with the first read after the block went out: a
// host that takes the block, acknowledges it at once with a message that
// changes nothing, polls every 10 ms and answers 300 ms after the block
// shows the difference.
TEST_F(DriveTest, ResponseTimeEndsWithTheReadThatBringsTheAnswer)
{
    constexpr int POLL_GAP_MS = 10;
    constexpr long long ANSWER_AFTER_MS = 300;
    constexpr long long AT_LEAST_MS = 250;  // the answer's time less a margin; the polls' would be near 10
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    CChild drive;
    ASSERT_TRUE(drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA), "--terminals",
                             "1", "--script",
                             WriteFile("drive.script", "wait-text \"Label:\"\ntype \"T1\"\nkey transmit\n"
                                                       "wait-text \"Answer\" timeout 5000\n")}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    ASSERT_EQ(NumberInBlock(host.PollForBlock()), 1);
    const long long blockMs = NowMs();
    // An empty message takes the block over: it acknowledges it and changes no cell. Its own reply
    // is checked in SendScreen.
    SendScreen(host, "");
    int acknowledged = 0;
    // For 300 ms the host does nothing but poll, so the driver reads many frames that bring no
    // answer. Counting from one of those would give about 10 ms.
    while (NowMs() < blockMs + ANSWER_AFTER_MS) {
        usleep(POLL_GAP_MS * 1000);
        const std::string reply = host.Exchange(vhost::BuildPoll(QLSA, POLL_B), 4);
        ASSERT_EQ(reply.size(), 4u) << vhost::HexBytes(reply);
        // The fourth byte is ACK in an acknowledgement and zero in a block, so this counts the
        // polls that did not fetch the block again.
        acknowledged += static_cast<unsigned char>(reply[3]) == ACK;
    }
    EXPECT_GT(acknowledged, 0) << "every poll took the block again";
    Answer(host, ANSWER_RIGHT, 1);
    EXPECT_EQ(drive.Wait(), 0) << drive.Out() << drive.Err();
    const std::string prefix = "response time: median ";
    const std::vector<std::string> lines = LinesStarting(drive.Out(), prefix);
    ASSERT_EQ(lines.size(), 1u) << drive.Out();
    // atoll reads the number after the prefix and stops at the blank before the unit.
    EXPECT_GE(std::atoll(lines[0].c_str() + prefix.size()), AT_LEAST_MS) << lines[0];
}

TEST_F(DriveTest, TooManyTerminalsForTheFileLimitExitTwoBeforeConnecting)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const std::string script = WriteFile("drive.script", "print\n");
    // The shell sets both limits, so the driver cannot raise its own.
    ASSERT_TRUE(m_drive.Start({"/bin/sh", "-c",
                               std::string("ulimit -n 64 && exec ") + VELMAR_DRIVE_BIN + " --port " + host.Port() +
                                   " --terminals 100 " + script}));
    EXPECT_EQ(m_drive.Wait(), 2);
    // The driver wants 16 descriptors beyond one for each terminal: 100 and 16 make 116, and 64
    // less 16 leaves room for 48 terminals.
    EXPECT_NE(m_drive.Err().find("velmar-drive: --terminals 100 needs 116 file descriptors, but this process may "
                                 "open only 64; raise the hard limit (ulimit -Hn) or ask for at most 48 terminals"),
              std::string::npos)
        << m_drive.Err();
    EXPECT_FALSE(host.Accept(0)) << "nothing connects";
}

// ---------------------------------------------------------------------------
// A form watched by velmar-host while the terminal shows it

// Reads the host's report until a line holds text; what was read when none
// does in time.
::testing::AssertionResult HostSays(CChild& host, const std::string& text)
{
    // Lines that don't match are collected for the failure message. They are also used up, so a
    // later call finds only what the host reports afterwards.
    std::string read;
    const long long end = NowMs() + REPLY_TIMEOUT_MS;
    while (NowMs() < end) {
        // Each line gets only the time that is left of the whole wait, so a host that keeps
        // talking can't extend it.
        const std::string line = host.ReadLine(static_cast<int>(end - NowMs()));
        if (line.find(text) != std::string::npos)
            return ::testing::AssertionSuccess();
        read += line + "\n";
    }
    return ::testing::AssertionFailure() << "the host said:\n" << read;
}

struct BrokenSave {
    const char* name;
    // A plain function pointer, which the lambdas in the table can be turned into because they
    // capture nothing.
    void (*apply)(const std::string& path);
    const char* report;  // in the host's "watch: " line
};

TEST_F(DriveTest, WatchedFormSavedReachesTheTerminalAndABrokenSaveChangesNothing)
{
    rmdir((::testing::TempDir() + "watched.screen").c_str());  // left by a run that stopped half-way
    // The file has to exist before the host starts, since its path is one of the host's arguments.
    const std::string path = WriteFile("watched.screen", "{clear}{protect}Version 1{at 2 0}{som}\n");
    const std::string port = StartHost({"--watch", "--poll-ms", "20", path});
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio"}));
    m_drive.Write("wait-text \"Version 1\" at 0 0\n");
    ASSERT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    // The same path is written again while the host watches it. Nothing is sent to the host: the
    // terminal sees the new text only if the host notices the change.
    WriteFile("watched.screen", "{clear}{protect}Version 2 of the form{at 2 0}{som}\n");
    m_drive.Write("wait-text \"Version 2 of the form\" at 0 0\nscreen\n");
    ASSERT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    // The whole reply, with rows, cursor, SOM and status. It is compared as it stands after each
    // broken save, so any change to the screen would show.
    const std::string shown = m_drive.ReadLine();

    // The order matters: the broken file is deleted by the second case, and that frees the name
    // for the directory of the third. In the first, {clear} takes up seven characters, so {bogus}
    // is reported at column 8.
    const BrokenSave cases[] = {
        {"a control the compiler does not know",
         [](const std::string&) { WriteFile("watched.screen", "{clear}{bogus}Version 3\n"); },
         "watched.screen:1:8: unknown control {bogus}; keeping the last good screen"},
        {"deleted", [](const std::string& p) { unlink(p.c_str()); }, "watched.screen is gone; keeping the last good screen"},
        {"a directory in its place", [](const std::string& p) { mkdir(p.c_str(), 0700); },
         "watched.screen is now a directory; keeping the last good screen"},
    };
    for (const BrokenSave& c : cases) {
        SCOPED_TRACE(c.name);
        c.apply(path);
        // Waits for the report first, so that the screen is compared after the host has dealt with
        // the save and not before it has noticed.
        EXPECT_TRUE(HostSays(m_host, c.report));
        // Long enough for a screen sent after the report to arrive.
        m_drive.Write("wait-quiet 300\nscreen\n");
        EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
        EXPECT_EQ(m_drive.ReadLine(), shown);
    }
    // The directory from the last case has to go, because a file can't be written under its name.
    rmdir(path.c_str());
    WriteFile("watched.screen", "{clear}{protect}Version 3{at 2 0}{som}\n");
    m_drive.Write("wait-text \"Version 3\" at 0 0\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}") << "a good save is taken up again";
}

// ---------------------------------------------------------------------------
// Hostile input and a hostile network: every bound holds

// A child's exit code and its peak memory, waited for here so that the
// figure is that child's alone.
struct CRunUsage {
    // Stays at -1 when the child had to be killed at the deadline, and the other two then keep
    // their empty values.
    int exitCode = -1;
    long maxRssKb = 0;
    std::string err;
};

CRunUsage RunMeasured(const std::vector<std::string>& args)
{
    CRunUsage usage;
    const std::string errPath = ::testing::TempDir() + "measured.err";
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard error goes to a file, not a pipe: nobody reads while the parent waits for the
        // exit, and a full pipe would stop the child.
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ExecWithoutDisplay(args);
    }
    int status = 0;
    rusage ru {};
    const long long end = NowMs() + RUN_TIMEOUT_MS;
    while (NowMs() < end) {
        // wait4 gives the figures of this one child. Those for all children together would carry
        // the largest peak of any child the test program had run before.
        if (wait4(pid, &status, WNOHANG, &ru) == pid) {
            usage.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // On Linux the peak is given in KiB, the unit of the limit it is compared with.
            usage.maxRssKb = ru.ru_maxrss;
            usage.err = ReadFile(errPath);
            return usage;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return usage;
}

TEST_F(DriveTest, AHugeScriptLineIsOneErrorInBoundedMemory)
{
    constexpr size_t HUGE_LINE = 10000000;
    // 200 MiB, twenty times the size of the script. Splitting ten million bytes into five million
    // separate strings would take more than that.
    constexpr long MOST_KB = 200 * 1024;
    std::string words = "type";
    // Reserved at once, so that the loop adding two bytes at a time does not copy the growing
    // string again and again.
    words.reserve(HUGE_LINE + 2);
    while (words.size() < HUGE_LINE)
        words += " a";
    // Two shapes of long line: one with very many words, one with a single long string. A parser
    // could be careful with one and not with the other.
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"ten million bytes of words", words},
        {"a string of ten million bytes", "type \"" + std::string(HUGE_LINE, 'x') + "\""},
    };
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = WriteFile("huge.script", "print\n" + c.line + "\n");
        const CRunUsage usage = RunMeasured({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script", script});
        // Only the first 300 characters are shown on failure, since the message could otherwise
        // hold the ten million bytes.
        EXPECT_EQ(usage.exitCode, 2) << usage.err.substr(0, 300);
        EXPECT_NE(usage.err.find("huge.script:2: the line is longer than 65536 bytes"), std::string::npos)
            << usage.err.substr(0, 300);
        // The file is read whole, and no more than a line's worth besides.
        EXPECT_LT(usage.maxRssKb, MOST_KB) << "peak memory in KiB";
        EXPECT_FALSE(host.Accept(0)) << "nothing connects";
    }
    // Within the bound, a line of many words is looked at as far as the
    // longest command goes.
    std::vector<vdrive::CDriveCommand> commands;
    std::string error;
    // "print" has 5 bytes and the rest is cut to the limit less 5, so the line is exactly as long
    // as allowed. It is parsed and fails for its first extra word.
    EXPECT_FALSE(vdrive::ParseScript("print" + words.substr(4, vdrive::MAX_LINE_BYTES - 5) + "\n", "s", commands,
                                     error));
    EXPECT_EQ(error, "s:1: unexpected argument 'a'");
}

TEST_F(DriveTest, StdioTakesALineTooLongAsOneErrorAndStaysInStep)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    // A comment that hides a quit past byte 65536, and a type of 70,000 bytes.
    m_drive.Write("#" + std::string(65535, 'x') + "quit\n");
    m_drive.Write("type \"" + std::string(70000, 'y') + "\"\n");
    m_drive.Write("expect-text 0 0 \"Label:\"\n");
    // The two replies differ only in the line they name. A comment gets no reply otherwise, so
    // this one shows that the length is judged before the content.
    const std::string tooLong = " the line is longer than 65536 bytes\",\"code\":2}";
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 1:" + tooLong);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 2:" + tooLong);
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}") << "the third reply answers the third line";
    m_drive.Write("quit\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.Wait(), 0);
}

// A listener whose queue of connections is full: a connection request goes
// unanswered until the test makes room by accepting what waits.
class CFullListener {
public:
    // Fills the queue of a listener with connections nobody accepts. How many it takes depends on
    // the system, so fillers are added until one gets no answer.
    CFullListener()
    {
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), len);
        // The smallest queue that can be asked for. The system may still let a connection or more
        // in.
        listen(m_fdListen, 0);
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        for (int i = 0; i < MAX_FILLERS && !m_bFull; ++i) {
            // Non-blocking, so connect returns at once and the wait for an answer can be limited
            // with poll.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_vFillers.push_back(fd);
            connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
            pollfd pfd {fd, POLLOUT, 0};
            int error = 0;
            socklen_t errorLen = sizeof error;
            // Full when the handshake is not finished within 300 ms or has ended in an error. poll
            // also reports a failed connection as writable, so the socket's error has to be asked
            // for separately.
            m_bFull = poll(&pfd, 1, HANDSHAKE_MS) <= 0 ||
                      (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) == 0 && error != 0);
        }
    }
    ~CFullListener()
    {
        for (int fd : m_vFillers)
            close(fd);
        for (int fd : m_vAccepted)
            close(fd);
        close(m_fdListen);
    }
    // False when all 16 fillers were answered. The test is then skipped, since its situation can't
    // be set up.
    bool IsFull() const { return m_bFull; }
    std::string Port() const { return std::to_string(m_nPort); }
    // Accepts what waits and closes the fillers: the queue has room again.
    void MakeRoom()
    {
        // The fillers are closed before the queue is emptied, so none of them still tries to get
        // in while room is being made.
        for (int fd : m_vFillers)
            close(fd);
        m_vFillers.clear();
        // A wait of 0 ends the loop as soon as the queue is empty. AcceptOne does the work and
        // keeps the descriptors, so the body has nothing to do.
        while (AcceptOne(0) >= 0) {
        }
        for (int fd : m_vAccepted)
            close(fd);
        // Emptied after closing, so the destructor does not close the same numbers twice.
        m_vAccepted.clear();
    }
    // A connection within timeoutMs, -1 for none; kept open to the end.
    int AcceptOne(int timeoutMs)
    {
        pollfd pfd {m_fdListen, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return -1;
        const int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        // Owned by the listener from here on. The caller may use the descriptor but must not close
        // it.
        if (fd >= 0)
            m_vAccepted.push_back(fd);
        return fd;
    }

private:
    static constexpr int MAX_FILLERS = 16;
    static constexpr int HANDSHAKE_MS = 300;
    int m_fdListen = -1;
    int m_nPort = 0;
    bool m_bFull = false;
    std::vector<int> m_vFillers;
    std::vector<int> m_vAccepted;
};

TEST_F(DriveTest, AConnectionReportedNotMadeInTimeStaysDown)
{
    CFullListener host;
    if (!host.IsFull())
        GTEST_SKIP() << "this system answers every connection request: none can be kept waiting";
    // The driver's connection request goes unanswered, and its limit for connecting is 300 ms.
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--timeout-ms", "300", "--stdio"}));
    m_drive.Write("wait-text \"Label:\"\n");
    const std::string down = m_drive.ReadLine();
    EXPECT_NE(down.find("no connection within 300 ms"), std::string::npos) << down;
    // A request still under way is now answered and completes here.
    host.MakeRoom();
    // Long enough for the system to repeat a request it had sent before there was room. Getting no
    // connection at all is fine too: the driver has then given its request up.
    const int fd = host.AcceptOne(4000);
    if (fd >= 0) {
        const std::string poll = vhost::BuildPoll(0, POLL_B);
        // If a connection does arrive, the test plays the host and polls. The driver has told its
        // user that the connection is down, so no terminal may answer on it.
        send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
        std::string reply;
        ReadSome(fd, reply, 1000);
        EXPECT_EQ(reply, "") << "a connection reported down answered the host: " << vhost::HexBytes(reply);
    }
    m_drive.Write("screen\n");
    const std::string screen = m_drive.ReadLine();
    // The state reported first still holds, although a connection would now be possible.
    EXPECT_NE(screen.find("\"connected\":false}"), std::string::npos) << screen;
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
}

TEST_F(DriveTest, AClosedStandardStreamIsNeverTakenByTheConnection)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    // Standard input closed: the end of the commands, at once.
    CChild noInput;
    // The shell closes descriptor 0 before the driver starts. A new socket gets the lowest free
    // number, so without care the connection could become the driver's standard input.
    ASSERT_TRUE(noInput.Start({"/bin/sh", "-c",
                               std::string("exec ") + VELMAR_DRIVE_BIN + " --port " + host.Port() + " --stdio <&-"}));
    EXPECT_EQ(noInput.Wait(5000), 0) << "standard input closed ends --stdio as its end does";
    // The driver may or may not have connected before it ended. A connection left in the queue
    // would be taken for the second driver's below.
    if (host.Accept(0))
        host.Close();
    // Standard input and output closed: what print writes never goes to the
    // host, whichever descriptor the connection gets.
    CChild noOutput;
    // The print comes after the form is shown, so there is text to misplace, and the sleep keeps
    // the connection up while the test listens for it.
    const std::string script = WriteFile("closed-out.script", "wait-text \"Label:\"\nprint\nsleep 300\n");
    ASSERT_TRUE(noOutput.Start({"/bin/sh", "-c",
                                std::string("exec ") + VELMAR_DRIVE_BIN + " --port " + host.Port() + " " + script +
                                    " <&- >&-"}));
    ASSERT_TRUE(host.Accept());
    SendScreen(host, FormText());
    // The host sends nothing after the form and its acknowledgement has been read, so a single
    // further byte could only be misdirected output.
    const std::string more = host.Read(1, 1000);
    EXPECT_EQ(more, "") << "the screen's text went to the host";
    EXPECT_EQ(noOutput.Wait(5000), 0) << noOutput.Err();
}

TEST_F(DriveTest, TheFileLimitCountsDescriptorsAlreadyOpen)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const std::string script = WriteFile("drive.script", "print\n");
    // 30 descriptors inherited: 40 terminals and 16 to spare fit in 64, but
    // not beside them.
    ASSERT_TRUE(m_drive.Start({"/bin/bash", "-c",
                               "ulimit -n 64 && for fd in $(seq 10 39); do eval \"exec $fd</dev/null\"; done && "
                               "exec " + std::string(VELMAR_DRIVE_BIN) + " --port " + host.Port() +
                                   " --terminals 40 " + script}));
    EXPECT_EQ(m_drive.Wait(), 2) << m_drive.Out() << m_drive.Err();
    int left = 0, most = 0;
    // The two numbers depend on what else is open, so they are read from the message instead of
    // being fixed. The result 2 also shows that the text before each of them is as expected.
    ASSERT_EQ(std::sscanf(m_drive.Err().c_str(),
                          "velmar-drive: --terminals 40 needs 56 file descriptors, but this process may open only "
                          "%d; raise the hard limit (ulimit -Hn) or ask for at most %d terminals",
                          &left, &most),
              2)
        << m_drive.Err();
    // At most 34 of the 64 can be left beside the 30 opened above. The advice must then follow
    // from that number, less the 16 to spare.
    EXPECT_LE(left, 64 - 30) << "what is left beside those open already";
    EXPECT_EQ(most, left - 16);
    EXPECT_FALSE(host.Accept(0)) << "nothing connects";
}

TEST_F(DriveTest, SaveRefusesANulByteAndWritesOnlyPrivateFilesOfItsOwn)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const std::string dir = ::testing::TempDir();
    // The name as it would be if the NUL ended it. Calls of the system take a name only up to its
    // first NUL, so a save that ignored this would write here.
    const std::string cut = dir + "drive-nul";
    const std::string saved = dir + "drive-private.txt";
    const std::string target = dir + "drive-link-target.txt";
    const std::string link = dir + "drive-link.txt";
    // remove takes away the link itself, not the file it leads to.
    for (const std::string& path : {cut, saved, link})
        std::remove(path.c_str());
    WriteFile("drive-link-target.txt", "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    // The string carries its length, so the NUL in the middle goes to the driver with the rest of
    // the line.
    m_drive.Write("save " + cut + std::string(1, '\0') + "-name.txt\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 1: the file name holds a NUL byte\",\"code\":2}");
    struct stat st {};
    EXPECT_NE(stat(cut.c_str(), &st), 0) << "a file under the name cut short was written";
    // Both in one write: the first must succeed and the second be refused, in that order.
    m_drive.Write("save " + saved + "\nsave " + link + "\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    const std::string refused = m_drive.ReadLine();
    EXPECT_NE(refused.find("cannot write " + link + ": "), std::string::npos) << refused;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    // Readable and writable by its owner alone, since a saved screen may hold what an operator
    // typed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(target), "keep") << "written through a symbolic link";
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
}

// A name that is not a regular file of this user is one error reply, at once:
// a FIFO nobody reads is never waited on, and the driver goes on; a script
// ends with exit 2.
TEST_F(DriveTest, SaveRefusesAFifoADirectoryAndAnotherUsersFileWithoutWaiting)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const std::string dir = ::testing::TempDir();
    const std::string fifo = dir + "drive-save.fifo";
    const std::string folder = dir + "drive-save-folder";
    const std::string theirs = dir + "drive-save-theirs.txt";
    const std::string saved = dir + "drive-save-mine.txt";
    std::remove(fifo.c_str());
    std::remove(saved.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A folder left by an earlier run serves as well, so that one error is accepted.
    ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    struct Refused {
        std::string path;
        std::string why;
    };
    // The messages differ because each case fails for its own reason, and the reason is what the
    // operator gets to read.
    std::vector<Refused> cases = {{fifo, "it is not a regular file"}, {folder, "Is a directory"}};
    // Only root can give a file away.
    constexpr uid_t NOBODY = 65534;
    // Without root the case of another user's file is left out and the other two still run.
    if (geteuid() == 0) {
        WriteFile("drive-save-theirs.txt", "theirs");
        ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
        cases.push_back({theirs, "it belongs to someone else"});
    }
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.path);
        m_drive.Write("save " + c.path + "\n");
        // The short wait of ReadLine is part of the check: opening a FIFO for writing normally
        // blocks until somebody reads it, and the reply would then not come.
        EXPECT_EQ(m_drive.ReadLine(),
                  "{\"ok\":false,\"error\":\"cannot write " + c.path + ": " + c.why + "\",\"code\":2}");
    }
    m_drive.Write("save " + saved + "\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}") << "the driver goes on after the refusals";
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // lstat looks at the name itself. The FIFO must still be there and must not have been replaced
    // by a file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (geteuid() == 0) {
        ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY) << "the file was taken over";
    }
    // The same refusal in a script, where it ends the run with 2 instead of giving a reply and
    // going on.
    EXPECT_EQ(RunScript("save " + fifo + "\n", host.Port()), 2) << m_drive.Err();
    EXPECT_NE(m_drive.Err().find("cannot write " + fifo + ": it is not a regular file"), std::string::npos)
        << m_drive.Err();
}

TEST_F(DriveTest, AnEscapedNumberMarkIsTextSoARecordingOfItReplays)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--qlsa", std::to_string(QLSA), "--stdio"}));
    ASSERT_TRUE(host.Accept());
    // Ten characters that look like number marks but are plain text on the screen. The label
    // before them takes up columns 0 to 5, so they begin at column 6.
    const std::string shown = "{n} of {n}";
    // The field starts at row 0, column 16, right after the ten characters: 0x20 is row 0 and 0x30
    // is column 16.
    SendScreen(host, Bytes({ESC, '5', DC1}) + "Label:" + shown + Bytes({DC4, ESC, '6'}) + "      " +
                         Bytes({VT, 0x20, HT, 0x30}));
    // The wait and the expectation as the recorder writes them, and typed
    // text as it records it.
    m_drive.Write("wait-text " + CSessionRecorder::Quote(shown) + " at 0 6 timeout 2000\n" +
                  "expect-text 0 6 " + CSessionRecorder::Quote(shown) + "\n" +
                  "expect-text 0 6 \"1 of 1\"\n" +
                  "type " + CSessionRecorder::Quote("{n}") + "\nkey transmit\n");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_NE(m_drive.ReadLine().find("\"ok\":false"), std::string::npos) << "\"{n}\" unescaped is the number";
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    // The block shows what was really typed: the three characters, not the number 1.
    EXPECT_NE(host.PollForBlock().find("{n}"), std::string::npos) << "typed as written";
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
}

// ---------------------------------------------------------------------------
// Messages an operator reads

TEST_F(DriveTest, MessagesSayWhyAndShowWhatMatters)
{
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    // Someone who mistypes a key's name gets the complete list of names to choose from.
    EXPECT_EQ(RunScript("key escape\n", host.Port()), 2);
    EXPECT_NE(m_drive.Err().find("unknown key 'escape'; the keys are transmit, return, home, ctrl+home, up, down, "
                                 "left, right, page-up, end, ctrl+end, insert, ctrl+insert, delete, ctrl+delete, "
                                 "backspace\n"),
              std::string::npos)
        << m_drive.Err();
    // Two reasons why a script can't be read. The message passes on the system's own words for
    // each.
    const struct {
        std::string path, why;
    } unreadable[] = {
        {"/nonexistent/script", "No such file or directory"},
        {"/", "Is a directory"},
    };
    for (const auto& c : unreadable) {
        CChild drive;
        ASSERT_TRUE(drive.Start({VELMAR_DRIVE_BIN, "--script", c.path}));
        EXPECT_EQ(drive.Wait(), 2);
        EXPECT_NE(drive.Err().find("velmar-drive: cannot read " + c.path + ": " + c.why + "\n"), std::string::npos)
            << drive.Err();
    }
    // The failing line without its comment.
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", host.Port(), "--script",
                               WriteFile("drive.script", "  wait-text \"never\" timeout 100   # the \"title\"\n")}));
    ASSERT_TRUE(host.Accept());
    EXPECT_EQ(m_drive.Wait(), 3);
    EXPECT_NE(m_drive.Err().find("drive.script:1: wait-text \"never\" timeout 100: timed out"), std::string::npos)
        << m_drive.Err();
    EXPECT_EQ(m_drive.Err().find("title"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, AFailedExpectTextReadsOnToTheEndOfTheFieldOrRow)
{
    const std::string port = StartHost();
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio"}));
    m_drive.Write("wait-text \"Order entry form\"\n");
    ASSERT_EQ(m_drive.ReadLine(), "{\"ok\":true}");
    // The order matters: the second case needs the name field blank, and the third fills it.
    const struct {
        const char* name;
        std::string commands;
        std::string error;  // in the JSON reply, quotes escaped
    } cases[] = {
        {"protected text, to the end of its row", "expect-text 0 0 \"VELMAR HOST\"\n",
         "expected \\\"VELMAR HOST\\\", actual \\\"VELMAR DEMO\\\"; to the end of the row: \\\"VELMAR DEMO HOST"},
        {"nothing more to read", "expect-text 5 13 \"Adam\"\n",
         "expected \\\"Adam\\\", actual \\\"    \\\"\",\"code\":1}"},
        {"a field, to its end", "type \"Ada Lovelace\"\nexpect-text 5 13 \"Adam\"\n",
         "expected \\\"Adam\\\", actual \\\"Ada \\\"; to the end of the field: \\\"Ada Lovelace\\\"\",\"code\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases hold one command and the third two. The reply to the typing is
        // skipped, so the one that is compared belongs to the expectation.
        m_drive.Write(c.commands);
        std::string reply = m_drive.ReadLine();
        if (reply == "{\"ok\":true}")
            reply = m_drive.ReadLine();  // the typing's
        EXPECT_NE(reply.find(c.error), std::string::npos) << reply;
    }
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0);
}

// ---------------------------------------------------------------------------
// The host's name: looked up off the loop, every address tried

// Why private namespaces cannot be made here with what setup needs; empty
// when they can.
std::string NamespacesRefused(const std::string& flags, const std::string& setup)
{
    CChild probe;
    // Tries the very setup the test needs, not just unshare, because a mount may be refused where
    // the namespace is allowed. With -e the first failing line fails the probe. Quotes in setup
    // end and reopen the outer ones, so what they enclose must hold no blanks.
    if (!probe.Start({"/bin/sh", "-c", "unshare " + flags + " sh -e -c '" + setup + "'"}))
        return "unshare cannot be started";
    const int code = probe.Wait(10000);
    return code == 0 ? std::string() : "'unshare " + flags + "' with '" + setup + "' failed: " + probe.Err();
}

// The driver with args inside private namespaces made by unshare with flags,
// after the shell lines of setup, with input on its standard input: the
// user's namespace (no privilege needed), the mount's (a hosts file or a
// resolver of the test's own) and, with -n, the network's (port 53 on a
// loopback of its own). A helper setup starts in the background ends with it.
bool StartInNamespaces(CChild& child, const std::string& flags, const std::string& setup,
                       const std::vector<std::string>& args, const std::string& input = "")
{
    // The setup runs under -e, so a failed mount ends the shell instead of letting the driver run
    // against the system's real files. It is switched off before the driver starts, as the
    // driver's own failure is a result to be passed on.
    std::string script = "set -e\n" + setup + "\nset +e\n'" + VELMAR_DRIVE_BIN + "'";
    for (const std::string& arg : args)
        script += " '" + arg + "'";
    // The exit code is kept in a variable, because the commands that end the helper would replace
    // it. With no helper the test for an empty name succeeds and kill is not run.
    script += " <'" + WriteFile("namespace-input.txt", input) + "'\nstatus=$?\n" +
              "[ -z \"$helper\" ] || kill $helper\nexit $status\n";
    // The script goes into a file of its own, so its quotes need no second level of quoting on the
    // command line.
    return child.Start({"/bin/sh", "-c", "exec unshare " + flags + " sh '" + WriteFile("namespace.sh", script) + "'"});
}

TEST_F(DriveTest, ANameServerThatNeverAnswersCostsNoMoreThanTheTimeout)
{
    // User, mount and network namespaces. In a network of its own the test may bind port 53
    // without disturbing a name server on this machine.
    const std::string flags = "-rmn";
    // A new network namespace starts with its loopback down. Python is needed for the name server,
    // so its absence is found here and skips the test.
    const std::string probe = "ip link set lo up && python3 -c pass";
    const std::string refused = NamespacesRefused(flags, probe);
    if (!refused.empty())
        GTEST_SKIP() << "private user, mount and network namespaces are not allowed here, so no resolver of the "
                        "test's own can be set up: "
                     << refused;
    // The helper creates this file once it has bound the port. The driver's start waits for it for
    // up to ten seconds, as a query sent earlier would be refused at once instead of going
    // unanswered.
    const std::string ready = ::testing::TempDir() + "swallower-ready";
    const std::string resolv = WriteFile("swallowing-resolv.conf", "nameserver 127.0.0.1\n");
    // A name server that takes every query and answers none.
    const std::string setup =
        "rm -f '" + ready + "'\n"
        "ip link set lo up\n"
        "mount --bind '" + resolv + "' /etc/resolv.conf\n"
        "python3 -c 'import socket, sys, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind((\"127.0.0.1\", 53))\n"
        "open(sys.argv[1], \"w\").close()\n"
        "time.sleep(30)' '" + ready + "' &\n"
        "helper=$!\n"
        "i=0; while [ ! -e '" + ready + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "[ -e '" + ready + "' ]";
    // A name under .test, which is reserved for testing and is not a public name.
    const std::string name = "velmar-unanswered.test";
    const std::string why = "cannot resolve " + name + ": no answer from the name service within 2000 ms";
    const std::string script = WriteFile("drive.script", "wait-text \"x\"\n");
    // The expected output may be empty, and an empty string is found in any text, so such a case
    // makes no claim about standard output.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string wantOut, wantErr;
    } cases[] = {
        {"a script", {"--script", script}, "", 3, "", why},
        {"three terminals, their lookups not one after another", {"--terminals", "3", "--script", script}, "", 3,
         "terminal 3: could not connect at ", "[3] velmar-drive: " + why},
        {"--stdio", {"--stdio"}, "wait-text \"x\"\nscreen\n", 0, "the connection is down (" + why + ")", why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--host", name, "--port", "10001", "--timeout-ms", "2000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CChild drive;
        // The time measured includes the making of the namespaces and the start of the helper.
        const long long start = NowMs();
        ASSERT_TRUE(StartInNamespaces(drive, flags, setup, args, c.input));
        EXPECT_EQ(drive.Wait(), c.exitCode) << drive.Out() << drive.Err();
        // A resolver that never answers holds a lookup 10 s and more.
        EXPECT_LT(NowMs() - start, 6000) << "the lookup is bounded by --timeout-ms";
        EXPECT_NE(drive.Out().find(c.wantOut), std::string::npos) << drive.Out();
        EXPECT_NE(drive.Err().find(c.wantErr), std::string::npos) << drive.Err();
    }
}

// A hosts file of the test's own, in private user and mount namespaces.
const char kHostsFlags[] = "-rm";

std::string PrivateHostsSetup(const std::string& name, const std::string& lines)
{
    // Covers the system's hosts file with the test's own. The mount exists only inside the private
    // namespace, so other programs go on seeing the real file.
    return "mount --bind '" + WriteFile(name, lines) + "' /etc/hosts";
}

// Empty when the namespaces of PrivateHostsSetup are allowed; else why the
// test is skipped.
std::string PrivateHostsRefused(const std::string& setup)
{
    const std::string refused = NamespacesRefused(kHostsFlags, setup);
    // An empty string is passed on as it is and means that the test can run.
    if (refused.empty())
        return refused;
    return "private user and mount namespaces are not allowed here, so no hosts file of the test's own can be set "
           "up: " + refused;
}

TEST_F(DriveTest, EachAddressOfTheHostsNameIsTriedInTurn)
{
    // The network is not made private here: the driver has to reach the listener that the test
    // itself opens on 127.0.0.1.
    const std::string flags = kHostsFlags;
    // One name has both addresses, with ::1 first. The other has only ::1, where nothing listens.
    const std::string setup =
        PrivateHostsSetup("two-families.hosts", "::1 velmar-both\n127.0.0.1 velmar-both\n::1 velmar-six\n");
    const std::string refused = PrivateHostsRefused(setup);
    if (!refused.empty())
        GTEST_SKIP() << refused;
    // The host listens on 127.0.0.1 only; ::1 comes first and refuses.
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    const std::string script = WriteFile("drive.script", "wait-text \"Label:\"\nexpect-cursor 2 8\n");
    CChild drive;
    ASSERT_TRUE(StartInNamespaces(drive, flags, setup, {"--host", "velmar-both", "--port", host.Port(), script}));
    // Getting a connection at all shows that the driver went on after ::1 refused it.
    ASSERT_TRUE(host.Accept()) << "the second address was not tried";
    SendScreen(host, FormText());
    EXPECT_EQ(drive.Wait(), 0) << drive.Err();
    // With no address left, the last one's error.
    CChild sixOnly;
    ASSERT_TRUE(StartInNamespaces(sixOnly, flags, setup, {"--host", "velmar-six", "--port", host.Port(), script}));
    // Code 3, as for any host that can't be reached, and the message names the host as the user
    // gave it.
    EXPECT_EQ(sixOnly.Wait(), 3);
    EXPECT_NE(sixOnly.Err().find("cannot connect to velmar-six:" + host.Port() + ": Connection refused"),
              std::string::npos)
        << sixOnly.Err();
}

// A listener on [::1] whose queue of connections is full and never taken: a
// further handshake gets no answer at all, as from a host that drops it
// silently.
class CSilentListener {
public:
    CSilentListener() = default;
    ~CSilentListener()
    {
        for (int fd : m_vFds)
            close(fd);
    }
    // Copies are ruled out, since two objects would close the same descriptors.
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    // Empty once a handshake goes unanswered; else why it does not.
    std::string Fill(int port)
    {
        sockaddr_in6 addr {};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        const sockaddr* address = reinterpret_cast<const sockaddr*>(&addr);
        // Each descriptor goes through Keep before it is checked, so an early return leaves none
        // open after the destructor.
        const int fdListen = Keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        // The listener takes IPv6 only and does not stand in for the test's host, which uses the
        // same port number on 127.0.0.1.
        if (fdListen < 0 || setsockopt(fdListen, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
            bind(fdListen, address, sizeof addr) != 0 || listen(fdListen, 0) != 0)
            return std::string("no listener on [::1]:") + std::to_string(port) + ": " + std::strerror(errno);
        for (int i = 0; i < MAX_QUEUED; ++i) {
            const int fd = Keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            // A non-blocking connect normally reports that it is under way. Any other error means
            // the address can't be used for this test.
            if (fd < 0 || (connect(fd, address, sizeof addr) != 0 && errno != EINPROGRESS))
                return std::string("cannot connect to [::1]: ") + std::strerror(errno);
            pollfd pfd {fd, POLLOUT, 0};
            // Only a plain time-out counts as silence. An answer of either kind, even a refusal,
            // makes the socket ready, and the loop adds another connection.
            if (poll(&pfd, 1, UNANSWERED_MS) == 0)
                return std::string();
        }
        // The queue was not filled by eight connections, and the caller skips its test with this
        // reason.
        return "every handshake was answered";
    }

private:
    static constexpr int MAX_QUEUED = 8;
    static constexpr int UNANSWERED_MS = 300;

    int Keep(int fd)
    {
        // A failed call's negative value is not stored but is still returned, so the caller can
        // test it in the same expression.
        if (fd >= 0)
            m_vFds.push_back(fd);
        return fd;
    }

    std::vector<int> m_vFds;
};

TEST_F(DriveTest, AnAddressThatDropsTheHandshakeLeavesTheNextItsShareOfTheTimeout)
{
    const std::string flags = kHostsFlags;
    const std::string setup = PrivateHostsSetup("silent-first.hosts", "::1 velmar-both\n127.0.0.1 velmar-both\n");
    const std::string refused = PrivateHostsRefused(setup);
    if (!refused.empty())
        GTEST_SKIP() << refused;
    CTestHost host;
    ASSERT_TRUE(host.Listen());
    // The same port on ::1, first in the list, never completes a handshake.
    CSilentListener silent;
    // The port has to be the host's own, because the driver is given one port and tries it on both
    // addresses.
    const std::string silentRefused = silent.Fill(std::stoi(host.Port()));
    if (!silentRefused.empty())
        GTEST_SKIP() << "no address that drops the handshake can be made here: " << silentRefused;
    // The first of two addresses has half the time; the host is reached
    // within the limit, not after it.
    const int timeoutMs = 6000;
    const std::string script = WriteFile("drive.script", "wait-text \"Label:\"\n");
    CChild drive;
    const long long start = NowMs();
    ASSERT_TRUE(StartInNamespaces(drive, flags, setup,
                                  {"--host", "velmar-both", "--port", host.Port(), "--timeout-ms",
                                   std::to_string(timeoutMs), script}));
    ASSERT_TRUE(host.Accept(timeoutMs)) << "127.0.0.1 was not tried within --timeout-ms";
    // Checked beside the limit of Accept, because the clock started earlier, before the namespaces
    // were made.
    EXPECT_LT(NowMs() - start, timeoutMs);
    SendScreen(host, FormText());
    EXPECT_EQ(drive.Wait(), 0) << drive.Err();
}

// ---------------------------------------------------------------------------
// The load test of the README, as written, with the scripts that ship

// The lines of the README's first code block after the line that holds
// marker.
std::vector<std::string> ReadmeBlockAfter(const std::string& marker)
{
    std::istringstream readme(ReadFile(std::string(VELMAR_SOURCE_DIR) + "/tools/velmar-drive/README.md"));
    std::vector<std::string> lines;
    // Three stages: looking for the marker, looking for the opening fence, and collecting. A
    // marker that is not found leaves the result empty.
    bool seen = false, inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (!seen) {
            seen = line.find(marker) != std::string::npos;
            continue;
        }
        // Matches a fence with or without a language after it. The first one opens the block and
        // the next ends the reading, so later blocks are not touched.
        if (line.rfind("```", 0) == 0) {
            if (inBlock)
                break;
            inBlock = true;
            continue;
        }
        if (inBlock)
            lines.push_back(line);
    }
    return lines;
}

TEST(DriveExampleTest, TheReadmeLoadTestRunsAsWrittenWithTheScriptsThatShip)
{
    const std::string examples = std::string(VELMAR_SOURCE_DIR) + "/tools/velmar-drive/examples/";
    // The script shown is the one that ships.
    std::string shown;
    // The lines come without their ends, so a newline is put back after each before the comparison
    // with the file.
    for (const std::string& line : ReadmeBlockAfter("<!-- signon.script -->"))
        shown += line + "\n";
    EXPECT_EQ(shown, ReadFile(examples + "signon.script"));
    const std::vector<std::string> commands = ReadmeBlockAfter("<!-- the load test -->");
    // A marker that was lost from the README would give no commands, and an empty shell script
    // would pass.
    ASSERT_FALSE(commands.empty());
    // As written, from the folder of the examples, with the programs built
    // here first on the path and a free port for 10001.
    std::string port;
    {
        CTestHost free;
        ASSERT_TRUE(free.Listen());
        port = free.Port();
    }
    // The folder of each program is its path up to the last slash. The old PATH stays at the end,
    // as the commands may need the system's tools as well.
    std::string shell = "cd '" + examples + "'\nPATH='" + std::string(VELMAR_DRIVE_BIN).substr(0, std::string(VELMAR_DRIVE_BIN).rfind('/')) +
                        ":" + std::string(VELMAR_HOST_BIN).substr(0, std::string(VELMAR_HOST_BIN).rfind('/')) +
                        ":'\"$PATH\"\n";
    for (std::string line : commands) {
        if (line.rfind("cd ", 0) == 0)
            continue;  // the installed folder; the source tree's is taken above
        // Replaces each occurrence in the line, so that host and driver agree on the port. Five is
        // the length of the number replaced.
        for (size_t at = line.find("10001"); at != std::string::npos; at = line.find("10001", at))
            line.replace(at, 5, port);
        shell += line + "\n";
    }
    CChild run;
    ASSERT_TRUE(run.Start({"/bin/sh", "-c", shell}));
    // A thousand terminals take longer than one script, so the wait is two minutes instead of the
    // usual twenty seconds.
    EXPECT_EQ(run.Wait(120000), 0) << run.Err();
    // The newline before the count makes sure that the sum is the whole number 1000 at the start
    // of its line.
    EXPECT_NE(run.Out().find("\n1000 of 1000 terminals passed\n"), std::string::npos) << run.Out() << run.Err();
}

// ---------------------------------------------------------------------------
// The parser and the JSON writer

TEST(DriveScriptTest, StringsEscapesAndScreenCodes)
{
    std::vector<vdrive::CDriveCommand> commands;
    std::string error;
    // One line with the escapes in a row: a pound sign in UTF-8, an escaped quote, an escaped
    // backslash, a hex escape for A, and a pilcrow. The time-out is in hex to show that numbers
    // may be: 0x10 is 16 ms.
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
    // Lines are counted from 1, and the number is kept with the command for its messages.
    EXPECT_EQ(commands[1].m_nLine, 2);
    EXPECT_EQ(commands[2].m_nValue, 9);
    EXPECT_EQ(commands[3].m_nMs, 250);
    // No time-out was given for the quiet wait, so it has the default. The 250 is the length of
    // the quiet, which is a separate field.
    EXPECT_EQ(commands[3].m_nTimeoutMs, vdrive::DEFAULT_WAIT_MS);
}

TEST(DriveScriptTest, ReportsQuoteTheLineWithoutItsCommentAndEscapedMarksStayText)
{
    std::vector<vdrive::CDriveCommand> commands;
    std::string error;
    // A # inside quotes belongs to the text, and the same character after the closing quote starts
    // a comment. In the third line it follows the file name without a blank and still starts one.
    ASSERT_TRUE(vdrive::ParseScript("  type \"a#{n}\"   # types \"a\"\n"
                                    "wait-text \"\\{n} is {n}, \\x7Bn} too\"\n"
                                    "save out-{n}-{n}.txt#\n",
                                    "s", commands, error))
        << error;
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].m_strSource, "type \"a#{n}\"");
    EXPECT_EQ(vdrive::NumberedText(commands[0], "12"), "a#12");
    // A brace written with a backslash or as a hex escape makes the mark plain text. Only the
    // unescaped one in the middle becomes the number 3.
    EXPECT_EQ(vdrive::NumberedText(commands[1], "3"), "{n} is 3, {n} too");
    EXPECT_EQ(commands[2].m_strSource, "save out-{n}-{n}.txt");
    EXPECT_EQ(vdrive::NumberedText(commands[2], "7"), "out-7-7.txt");
    // What the recorder writes for a screen reads back as that screen.
    for (const std::string shown : {"{n}", "x{n}}{{n}", "{n", "\xA3{n}\"\\"}) {
        std::vector<vdrive::CDriveCommand> replay;
        // A round trip: the recorder's quoting, the parser, then the number put in. The samples
        // hold whole marks, half ones, quotes and a backslash, and each must come back unchanged
        // for any terminal number.
        ASSERT_TRUE(vdrive::ParseScript("expect-text 0 0 " + CSessionRecorder::Quote(shown) + "\n", "r", replay, error))
            << error;
        EXPECT_EQ(vdrive::NumberedText(replay[0], "5"), shown);
    }
}

struct PercentileCase {
    std::vector<int64_t> sorted;
    int percent;
    int64_t want;
};

TEST(DriveManyTest, PercentilesAreNearestRankAndTheSummaryNamesThem)
{
    std::vector<int64_t> hundred;
    for (int64_t v = 1; v <= 100; ++v)
        hundred.push_back(v);
    // The rank is the percentage of the count, rounded up. Of two values, 50 percent is rank 1 and
    // gives 1, while 51 percent is 1.02, rounded up to rank 2, and gives 2. An empty list gives 0.
    const PercentileCase cases[] = {
        {hundred, 50, 50}, {hundred, 90, 90}, {hundred, 99, 99}, {hundred, 100, 100},
        {{7}, 50, 7},      {{7}, 99, 7},      {{1, 2}, 50, 1},    {{1, 2}, 51, 2},
        {{1, 2, 3}, 99, 3}, {{}, 99, 0},  // no round trips
    };
    for (const PercentileCase& c : cases)
        EXPECT_EQ(vdrive::Percentile(c.sorted, c.percent), c.want) << c.sorted.size() << " values, p" << c.percent;
    // Unsorted in; of 200 round trips p99 is the 198th fastest.
    std::vector<int64_t> times(200, 10);
    times[17] = 500;
    times[3] = 40;
    times[150] = 41;
    EXPECT_EQ(vdrive::ResponseSummary(times, 2000), "round trips: 200 in 2.00 s, 100.0 per second\n"
                                                    "response time: median 10 ms, p90 10 ms, p99 40 ms, max 500 ms\n");
    // With no time passed the rate is given as 0.0, and nothing is divided by zero.
    EXPECT_EQ(vdrive::ResponseSummary({}, 0), "round trips: 0 in 0.00 s, 0.0 per second\n"
                                              "response time: no round trip was completed\n");
}

TEST(DriveJsonTest, EveryByteValueGivesValidJson)
{
    // The bytes in rising order: no byte that begins a UTF-8 character is followed by one that
    // could continue it, so all from 0x80 on are single bytes and have to be escaped.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string json = vdrive::JsonString(all);
    // Controls escaped, quote and backslash escaped, the rest UTF-8 or escaped.
    EXPECT_EQ(json.substr(0, 13), "\"\\u0000\\u0001");
    EXPECT_NE(json.find("!\\\"#"), std::string::npos);
    EXPECT_NE(json.find("[\\\\]"), std::string::npos);
    EXPECT_NE(json.find("~\\u007F\\u0080"), std::string::npos);
    // Read as unsigned, because a plain char may be negative for these values and would then pass
    // the test.
    for (unsigned char c : json)
        EXPECT_LT(c, 0x80) << "lone bytes become escapes";
    // Well-formed UTF-8 goes through unescaped, unlike the same bytes on their own.
    EXPECT_EQ(vdrive::JsonString("\xC2\xA3\xC2\xB6"), "\"\xC2\xA3\xC2\xB6\"");
    // Eight cells: the codes for pound and pilcrow become UTF-8 and the control code between them
    // a blank. What follows the pilcrow shows as blanks too and is dropped with the trailing ones.
    EXPECT_EQ(vdrive::RowText("A\xA3\x0A\xB6\x7F\x87  ", 8), "A\xC2\xA3 \xC2\xB6");
}

// ---------------------------------------------------------------------------
// --stdio --terminals N: many terminals on one standard input

// A command line of the multiplexed input.
std::string MuxLine(int terminal, const std::string& command)
{
    // The command is escaped as a JSON string, so quotes in it don't end the value early.
    return "{\"t\": " + std::to_string(terminal) + ", \"cmd\": " + vdrive::JsonString(command) + "}\n";
}

TEST_F(DriveTest, MultiplexedStdioAnswersEachTerminalAsItsCommandsComplete)
{
    const std::string port =
        StartHost({"--sessions", "3", "--poll-ms", "10", WriteFile("signon.script", kSignOnHostScript)});
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio", "--terminals", "5"}));
    // Terminal 1's wait is sent first and ends last: the others' replies do
    // not wait for it.
    m_drive.Write(MuxLine(1, "wait-text \"never\" timeout 1500") + MuxLine(3, "wait-text \"SIGN ON\"") +
                  MuxLine(3, "type \"user{n}\"") + MuxLine(3, "key transmit") +
                  MuxLine(2, "wait-text \"SIGN ON\"") + MuxLine(3, "wait-text \"Hello user3, signed on.\"") +
                  MuxLine(3, "expect-text 0 6 \"user{n}\"") + MuxLine(2, "expect-text 3 4 \"User :\""));
    std::map<std::string, std::vector<std::string>> byTerminal;
    std::vector<std::string> order;
    // Eight commands, eight replies. They are sorted by terminal, because the order between
    // terminals is not fixed except for the one that comes last.
    for (int i = 0; i < 8; ++i) {
        const std::string reply = m_drive.ReadLine(RUN_TIMEOUT_MS);
        ASSERT_EQ(reply.rfind("{\"t\":", 0), 0u) << reply << m_drive.Err();
        // The prefix {"t": is five characters long, and the number ends at the first comma.
        const std::string terminal = reply.substr(5, reply.find(',') - 5);
        byTerminal[terminal].push_back(reply);
        order.push_back(terminal);
    }
    EXPECT_EQ(order.back(), "1") << "the wait sent first completes last";
    EXPECT_EQ(byTerminal["2"], std::vector<std::string>(2, "{\"t\":2,\"ok\":true}"));
    EXPECT_EQ(byTerminal["3"], std::vector<std::string>(5, "{\"t\":3,\"ok\":true}"));
    // The size is asserted before the element is used, since the vector may be empty after a
    // failure.
    ASSERT_EQ(byTerminal["1"].size(), 1u);
    EXPECT_EQ(byTerminal["1"][0].rfind("{\"t\":1,\"ok\":false,\"error\":\"timed out after 1500 ms waiting for text "
                                       "\\\"never\\\"",
                                       0),
              0u)
        << byTerminal["1"][0];
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
    // A terminal connects on its first command: 4 and 5 never had one.
    for (const std::string terminal : {"1", "2", "3"})
        EXPECT_EQ(LinesStarting(m_drive.Err(), "[" + terminal + "] velmar-drive: connected").size(), 1u)
            << m_drive.Err();
    EXPECT_EQ(m_drive.Err().find("[4]"), std::string::npos) << m_drive.Err();
    EXPECT_EQ(m_drive.Err().find("[5]"), std::string::npos) << m_drive.Err();
}

TEST_F(DriveTest, MultiplexedStdioNamesTheTerminalsFromTheFirstTerminalsNumber)
{
    const std::string port =
        StartHost({"--sessions", "2", "--poll-ms", "10", WriteFile("signon.script", kSignOnHostScript)});
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio", "--terminals", "2", "--first-terminal",
                               "1001"}));
    // Commands address the terminal by its given number, 1002, and {n} in the typed text gives the
    // same number.
    m_drive.Write(MuxLine(1002, "wait-text \"SIGN ON\"") + MuxLine(1002, "type \"user{n}\"") +
                  MuxLine(1002, "key transmit") + MuxLine(1002, "wait-text \"Hello user1002, signed on.\""));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(m_drive.ReadLine(RUN_TIMEOUT_MS), "{\"t\":1002,\"ok\":true}") << i << m_drive.Err();
    m_drive.Write(MuxLine(1, "screen") + MuxLine(1003, "screen"));
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 5: there is no terminal 1: --terminals 2 "
                                  "--first-terminal 1001 runs terminals 1001 to 1002\",\"code\":2}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"ok\":false,\"error\":\"line 6: there is no terminal 1003: --terminals 2 "
                                  "--first-terminal 1001 runs terminals 1001 to 1002\",\"code\":2}");
    m_drive.Write(MuxLine(1001, "quit") + MuxLine(1001, "screen"));
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":1001,\"ok\":false,\"error\":\"line 8: terminal 1001 has quit\",\"code\":2}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":1001,\"ok\":true}");
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
    // The reports name the terminal by its number, as the host sees it typed.
    EXPECT_EQ(LinesStarting(m_drive.Err(), "[1002] velmar-drive: connected").size(), 1u) << m_drive.Err();
    EXPECT_EQ(m_drive.Err().find("[2] "), std::string::npos) << m_drive.Err();
}

// A line sent as it is, without MuxLine, so that it can be broken in ways a proper writer would
// not produce.
struct BadMuxLine {
    std::string line;
    int terminal;  // the reply names it; 0: the line names no terminal there is
    std::string error;
};

TEST_F(DriveTest, MultiplexedStdioAnswersABadLineWithAnErrorAndLeavesTheOthersAlone)
{
    // A reply carries the terminal's number once a valid "t" has been read, even if the rest is
    // broken. Columns count from 1: in {"t": 2., the digit is at 7 and the point at 8, so the
    // missing digit is reported at 9. The line that is too long is refused unread, and names no
    // terminal.
    const std::vector<BadMuxLine> cases = {
        {"nonsense", 0, "bad JSON at column 1: expected an object: {\\\"t\\\": N, \\\"cmd\\\": \\\"...\\\"}"},
        {"{\"t\": 6, \"cmd\": \"screen\"}", 0, "there is no terminal 6: --terminals 5 runs terminals 1 to 5"},
        {"{\"t\": 0, \"cmd\": \"screen\"}", 0, "there is no terminal 0: --terminals 5 runs terminals 1 to 5"},
        {"{\"t\": 99999999999999, \"cmd\": \"screen\"}", 0,
         "there is no terminal with so long a number: --terminals 5 runs terminals 1 to 5"},
        // A number that is not whole is said to be so, not to be bad JSON.
        {"{\"t\": 2.5, \"cmd\": \"screen\"}", 0, "\\\"t\\\" is not a whole number: 2.5"},
        {"{\"t\": 1.5}", 0, "\\\"t\\\" is not a whole number: 1.5"},
        {"{\"t\": -0.5, \"cmd\": \"screen\"}", 0, "\\\"t\\\" is not a whole number: -0.5"},
        {"{\"t\": 2.0, \"cmd\": \"screen\"}", 0, "\\\"t\\\" is not a whole number: 2.0"},
        {"{\"t\": 2e0, \"cmd\": \"screen\"}", 0, "\\\"t\\\" is not a whole number: 2e0"},
        {"{\"t\": 25E-1, \"cmd\": \"screen\"}", 0, "\\\"t\\\" is not a whole number: 25E-1"},
        {"{\"t\": 1." + std::string(40, '5') + "}", 0,
         "\\\"t\\\" is not a whole number: 1." + std::string(22, '5') + "..."},
        // A number that does not end as JSON's do is bad JSON.
        {"{\"t\": 2., \"cmd\": \"screen\"}", 0, "bad JSON at column 9: expected a digit after the decimal point"},
        {"{\"t\": 2e+, \"cmd\": \"screen\"}", 0, "bad JSON at column 10: expected a digit in the exponent"},
        {"{\"t\": -, \"cmd\": \"screen\"}", 0, "bad JSON at column 8: expected a number"},
        {"{\"t\": \"2\", \"cmd\": \"screen\"}", 0, "\\\"t\\\" must be a terminal's number"},
        {"{\"cmd\": \"screen\"}", 0, "\\\"t\\\" is missing: a line holds \\\"t\\\" and \\\"cmd\\\""},
        {"{\"t\": 2, \"cmd\": 5}", 2, "\\\"cmd\\\" must be a string"},
        {"{\"t\": 2}", 2, "\\\"cmd\\\" is missing: a line holds \\\"t\\\" and \\\"cmd\\\""},
        {"{\"t\": 2, \"t\": 3, \"cmd\": \"screen\"}", 2, "\\\"t\\\" is given twice"},
        {"{\"t\": 2, \"cmd\": \"screen\", \"x\": 1}", 2, "unknown key \\\"x\\\": a line holds \\\"t\\\" and \\\"cmd\\\""},
        {"{\"t\": 2, \"cmd\": \"screen\"} x", 2, "bad JSON at column 27: text after the object"},
        {"{\"t\": 2, \"cmd\": \"scr", 2, "bad JSON at column 21: the string is not closed"},
        {"{\"t\": 2, \"cmd\": \"\\q\"}", 2, "bad JSON at column 19: unknown escape \\\\q"},
        {"{\"t\": 2, \"cmd\": \"screen\\nquit\"}", 2, "\\\"cmd\\\" holds a line end: one command a line"},
        {"{\"t\": 2, \"cmd\": \"tab\there\"}", 2, "bad JSON at column 21: a control character in a string (write it as \\\\u0009)"},
        {"{\"t\": 2, \"cmd\": \"\\ud800\"}", 2, "bad JSON at column 24: a high surrogate without its low one"},
        {"{\"t\": 2, \"cmd\": \"  # a comment\"}", 2, "\\\"cmd\\\" holds no command"},
        // A command that does not parse is its terminal's to answer, in its turn.
        {"{\"t\": 2, \"cmd\": \"nonsense\"}", 2, "unknown command 'nonsense'"},
        {"{\"t\": 2, \"cmd\": \"" + std::string(70000, 'x') + "\"}", 0, "the line is longer than 65536 bytes"},
    };
    const std::string port =
        StartHost({"--sessions", "2", "--poll-ms", "10", WriteFile("signon.script", kSignOnHostScript)});
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio", "--terminals", "5"}));
    // One good command first, so that terminal 2 is connected and has a screen to show when the
    // bad lines are over.
    m_drive.Write(MuxLine(2, "wait-text \"SIGN ON\""));
    ASSERT_EQ(m_drive.ReadLine(RUN_TIMEOUT_MS), "{\"t\":2,\"ok\":true}") << m_drive.Err();
    int line = 1;
    for (const BadMuxLine& c : cases) {
        // Cut to 60 characters, since one of the lines is 70,000 long.
        SCOPED_TRACE(c.line.substr(0, 60));
        m_drive.Write(c.line + "\n");
        const std::string reply = "{" + (c.terminal ? "\"t\":" + std::to_string(c.terminal) + "," : std::string()) +
                                  "\"ok\":false,\"error\":\"line " + std::to_string(++line) + ": " + c.error +
                                  "\",\"code\":2}";
        // The reply is read before the next line goes out, so each error belongs to the line just
        // sent.
        EXPECT_EQ(m_drive.ReadLine(), reply);
    }
    // The terminal the bad lines named goes on as it was.
    m_drive.Write(MuxLine(2, "type \"ok\"") + MuxLine(2, "expect-text 3 11 \"ok\"") + MuxLine(2, "screen"));
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":2,\"ok\":true}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":2,\"ok\":true}");
    // The screen is read after the typing was checked, and it must still show the sign-on form of
    // a connected terminal.
    const std::string screen = m_drive.ReadLine();
    EXPECT_EQ(screen.rfind("{\"t\":2,\"ok\":true,\"rows\":[\"SIGN ON\"", 0), 0u) << screen;
    EXPECT_NE(screen.find("\"connected\":true}"), std::string::npos) << screen;
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
}

TEST_F(DriveTest, MultiplexedStdioBoundsEachTerminalsWaitingCommandsAndEndsAQuitTerminal)
{
    const std::string port =
        StartHost({"--sessions", "2", "--poll-ms", "10", WriteFile("signon.script", kSignOnHostScript)});
    ASSERT_TRUE(m_drive.Start({VELMAR_DRIVE_BIN, "--port", port, "--stdio", "--terminals", "2"}));
    // Terminal 1 holds a long wait and as many commands behind it as it may:
    // the next is refused at once, and terminal 2 is served meanwhile.
    std::string lines = MuxLine(1, "wait-text \"never\" timeout 2000");
    for (size_t i = 1; i < vdrive::MAX_MUX_QUEUED; ++i)
        lines += MuxLine(1, "expect-text 3 4 \"User :\"");
    m_drive.Write(lines + MuxLine(1, "screen") + MuxLine(2, "wait-text \"SIGN ON\""));
    // Read first although it was sent after 64 others: those are still held up by the wait of
    // 2,000 ms.
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":1,\"ok\":false,\"error\":\"line 65: terminal 1 has 64 commands waiting "
                                  "already\",\"code\":2}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":2,\"ok\":true}");
    // A refused line is answered as it is read, before the quit has run.
    m_drive.Write(MuxLine(2, "quit") + MuxLine(2, "screen"));
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":2,\"ok\":false,\"error\":\"line 68: terminal 2 has quit\",\"code\":2}");
    EXPECT_EQ(m_drive.ReadLine(), "{\"t\":2,\"ok\":true}");
    // Now the long wait of terminal 1 has run out. Its failure does not drop the commands behind
    // it.
    const std::string timedOut = m_drive.ReadLine(RUN_TIMEOUT_MS);
    EXPECT_EQ(timedOut.rfind("{\"t\":1,\"ok\":false,\"error\":\"timed out after 2000 ms", 0), 0u) << timedOut;
    // The 63 waiting commands are answered in turn, and each succeeds because the form has been on
    // the screen for some time.
    for (size_t i = 1; i < vdrive::MAX_MUX_QUEUED; ++i)
        ASSERT_EQ(m_drive.ReadLine(), "{\"t\":1,\"ok\":true}") << i;
    m_drive.CloseInput();
    EXPECT_EQ(m_drive.Wait(), 0) << m_drive.Err();
    EXPECT_EQ(m_drive.Out(), "") << "one reply a command";
}

}  // namespace
