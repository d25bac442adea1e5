// Load and fault tests of the real program: a host on a loopback port floods
// it with random reads, polls it in a burst, drops it again and again, stops
// reading its replies, and has its window closed in the middle of a flood and
// while its replies are not read. After each the program is still running
// (or ended with status 0 when its window was closed), answers a fresh poll,
// and its resident memory and receive threads are back within bounds. Each
// test has an X server of its own, so that windows of tests that run side by
// side never cover the pixels read here. The figures go to the test log;
// docs/robustness.md collects them.
//
// A fresh poll needs three things. The interpreter keeps its parse state
// across reads within one connection, so a flood may leave it inside a frame;
// a new connection puts it back to idle. The host's drop is also the barrier
// that tells the flood has been handled: the disconnect is queued after every
// read of that connection, and the reconnection follows it. Last, the current
// station and its status byte are whatever the flood's frames left: a message
// to the keyboard's station with an empty text makes it current again with
// ST_ACCEPTED set and ST_RECEIVE and ST_SEND clear, and zeroes its block.
// ST_LOCAL_OUTPUT and ST_LOCAL_INPUT, which ESC "2" and ESC "3" in a flood's
// text may set, are cleared by nothing but set-up, so after a flood the status
// byte is the set-up value 0x60 plus at most those two bits.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commssocket-wx.h"
#include "support_e2e.h"
#include "support_files.h"
#include "support_wx.h"
#include "velmarFrame.h"
#include "vt7181.h"

// Last: the X headers define macros (None, Bool, Status) that other headers
// use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The terminal under test answers QLSA polls for 0x2C to 0x2F ("-qlsa 44").
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char NOT_RESET = 0x01;    // any non-zero second heading byte
constexpr unsigned char RESET = 0x00;        // second heading byte of a reset poll
constexpr unsigned char KBD_ADDRESS = 0x01;  // heading A of a message to the keyboard's station
constexpr unsigned char SETUP_STATUS = 0x60;
constexpr unsigned char LOCAL_BITS = ST_LOCAL_OUTPUT | ST_LOCAL_INPUT;
constexpr size_t SHORT_REPLY = 4;

// Bounds of every wait. The reconnection comes CONNECT_DELAY_MS after the
// drop has been handled; the margin covers a backlog of reads before it.
constexpr int START_TIMEOUT_MS = 30000;
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr int RECONNECT_TIMEOUT_MS = CONNECT_DELAY_MS + 15000;
constexpr int RECONNECT_EARLIEST_MS = CONNECT_DELAY_MS - 500;
constexpr int EXIT_TIMEOUT_MS = 15000;
constexpr int SEND_STALL_MS = 20000;
constexpr int SETTLE_MS = 500;

// The memory bound asserted after each load: the resident set may at most
// double and grow by 50 MB more. The pending events of a backlog are freed
// once handled, but the allocator need not give the pages back.
constexpr long RSS_SLACK_KB = 50L * 1024;
// Thread stacks beyond the connected figure: one, for a worker thread the
// toolkit may start meanwhile; not one per connection.
constexpr long STACK_SLACK = 1;
constexpr long GUARD_KB = 4;
// In a sanitizer build the allocator keeps freed blocks in quarantine, so
// the resident set is reported there, not bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_BOUNDS_HOLD = false;
#else
constexpr bool MEMORY_BOUNDS_HOLD = true;
#endif

// Load sizes.
constexpr size_t FLOOD_BYTES = 8u << 20;
constexpr unsigned FLOOD_SEED = 7181;
// No reply for this long: the terminal has worked off its backlog.
constexpr int REPLIES_QUIET_MS = 2000;
constexpr int DRAIN_MAX_MS = 120000;
constexpr int BURST_POLLS = 10000;
constexpr int DROPS_DEFAULT = 6;
constexpr int DROPS_LONG = 100;
constexpr int STALL_PHASE_MS = 45000;   // at most this long until the line is full
constexpr int STALL_CONFIRM_MS = 1000;  // nothing moved on the line for this long
constexpr int STALL_MORE_MS = 2000;     // polls sent on after that
constexpr int STALL_POLL_GAP_MS = 2;
constexpr int STALLED_CLOSE_WAIT_MS = 3000;
constexpr int BLOCK_TEXT_LENGTH = 1900;  // cells of the prepared block
constexpr int FLOOD_BEFORE_CLOSE_MS = 1500;

// A typed key shows in the window within REPAINT_TIMEOUT_MS while the event
// loop runs; while it waits in a send, not within STALLED_REPAINT_WAIT_MS.
constexpr int REPAINT_TIMEOUT_MS = 10000;
constexpr int STALLED_REPAINT_WAIT_MS = 2000;
constexpr int REPAINT_POLL_MS = 50;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ShortReply(unsigned char status)
{
    return Bytes({SYN, SYN, status, ACK});
}

// The first bytes only, for messages about long streams.
std::string HexStart(const std::string& bytes)
{
    constexpr size_t SHOWN = 32;
    return Hex(bytes.substr(0, SHOWN)) + (bytes.size() > SHOWN ? " ..." : "");
}

// ---------------------------------------------------------------------------
// The process as /proc shows it

long StatusField(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The receive thread has no name of its own, so it shows under the
// program's name like the event-loop thread; the toolkit's threads are named
// ("gmain", and "pool-velmar", a worker that ends after some idle seconds
// and so makes the plain thread count drift).
long ReceiveThreads(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string programName = FirstLine(base + "/comm");
    DIR* tasks = opendir((base + "/task").c_str());
    if (!tasks)
        return -1;
    long count = 0;
    while (const dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == std::to_string(pid))
            continue;
        if (FirstLine(base + "/task/" + tid + "/comm") == programName)
            ++count;
    }
    closedir(tasks);
    return count;
}

// Thread stacks mapped in the process: a read-write mapping of the stack
// size right above a one-page guard. A thread that is never joined keeps its
// stack; a joined one gives it back to the C library's cache, and the next
// thread takes it from there, so with every receive thread joined the count
// stays as it was however many connections come and go.
long ThreadStacks(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream limits(base + "/limits");
    long stackKb = 0;
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max stack size", 0) == 0)
            stackKb = std::strtol(line.c_str() + std::strlen("Max stack size"), nullptr, 10) / 1024;
    }
    if (stackKb <= 0)
        return -1;
    std::ifstream maps(base + "/maps");
    long count = 0;
    unsigned long guardEnd = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const size_t dash = range.find('-');
        const unsigned long from = std::strtoul(range.substr(0, dash).c_str(), nullptr, 16);
        const unsigned long to = std::strtoul(range.substr(dash + 1).c_str(), nullptr, 16);
        const long sizeKb = static_cast<long>((to - from) / 1024);
        if (perms == "rw-p" && sizeKb == stackKb && from == guardEnd)
            ++count;
        guardEnd = (perms == "---p" && sizeKb == GUARD_KB) ? to : 0;
    }
    return count;
}

struct CFigures {
    long nRssKb = -1;
    long nPeakKb = -1;
    long nThreads = -1;
    long nReceiveThreads = -1;
    long nVirtualKb = -1;
    long nThreadStacks = -1;
};

CFigures ReadFigures(pid_t pid)
{
    CFigures f;
    f.nRssKb = StatusField(pid, "VmRSS:");
    f.nPeakKb = StatusField(pid, "VmHWM:");
    f.nThreads = StatusField(pid, "Threads:");
    f.nReceiveThreads = ReceiveThreads(pid);
    f.nVirtualKb = StatusField(pid, "VmSize:");
    f.nThreadStacks = ThreadStacks(pid);
    return f;
}

// Where the event-loop thread waits: its kernel wait channel and the number
// of the system call it is in (44 is sendto on x86-64).
std::string MainThreadWait(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    std::string syscall = FirstLine(base + "syscall");
    syscall = syscall.substr(0, syscall.find(' '));
    return "wchan=" + FirstLine(base + "wchan") + " syscall=" + syscall;
}

// The send queue of the loopback TCP socket bound to localPort, from the
// kernel's table; -1 when it is not found.
long TcpSendQueue(int localPort)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", localPort);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0)
            continue;
        return std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The window's pixels

// XGetImage, loaded at run time as the other X calls of the tests are: the
// tests do not link the X library themselves.
using GetImageFn = XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int);
struct CXCapture {
    Display* (*openDisplay)(const char*) = nullptr;
    Status (*getAttributes)(Display*, Window, XWindowAttributes*) = nullptr;
    GetImageFn getImage = nullptr;
    int (*closeDisplay)(Display*) = nullptr;
    bool bLoaded = false;
};

const CXCapture& XCapture()
{
    static const CXCapture lib = [] {
        CXCapture x;
        void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return x;
        x.openDisplay = reinterpret_cast<decltype(x.openDisplay)>(dlsym(handle, "XOpenDisplay"));
        x.getAttributes = reinterpret_cast<decltype(x.getAttributes)>(dlsym(handle, "XGetWindowAttributes"));
        x.getImage = reinterpret_cast<GetImageFn>(dlsym(handle, "XGetImage"));
        x.closeDisplay = reinterpret_cast<decltype(x.closeDisplay)>(dlsym(handle, "XCloseDisplay"));
        x.bLoaded = x.openDisplay && x.getAttributes && x.getImage && x.closeDisplay;
        return x;
    }();
    return lib;
}

// The window's pixels as the X server holds them; empty when the capture
// failed. Much quicker than a capture tool, so it can be repeated often.
std::string CaptureWindow(const std::string& display, unsigned long window)
{
    const CXCapture& x = XCapture();
    Display* dpy = x.bLoaded ? x.openDisplay(display.c_str()) : nullptr;
    if (!dpy)
        return std::string();
    std::string pixels;
    XWindowAttributes attributes;
    if (x.getAttributes(dpy, window, &attributes) != 0 && attributes.width > 0 && attributes.height > 0) {
        XImage* image = x.getImage(dpy, window, 0, 0, static_cast<unsigned>(attributes.width),
                                   static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image) {
            pixels.assign(image->data,
                          static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height));
            XDestroyImage(image);
        }
    }
    x.closeDisplay(dpy);
    return pixels;
}

// Milliseconds until the window's pixels differ from before, or -1 when they
// do not within timeoutMs.
long long MsUntilRepainted(const std::string& display, unsigned long window, const std::string& before,
                           int timeoutMs)
{
    const long long start = E2ENowMs();
    while (E2ENowMs() - start < timeoutMs) {
        const std::string now = CaptureWindow(display, window);
        if (!now.empty() && now != before)
            return E2ENowMs() - start;
        SleepMs(REPAINT_POLL_MS);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The host

// The host's end of the line on 127.0.0.1; talks to the latest connection.
class CLoadHost {
public:
    CLoadHost() = default;
    ~CLoadHost()
    {
        CloseConnection();
        if (m_nListen >= 0)
            close(m_nListen);
    }
    CLoadHost(const CLoadHost&) = delete;
    CLoadHost& operator=(const CLoadHost&) = delete;

    bool Listen()
    {
        m_nListen = socket(AF_INET, SOCK_STREAM, 0);
        if (m_nListen < 0)
            return false;
        const int one = 1;
        setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_nListen, 16) != 0)
            return false;
        socklen_t len = sizeof addr;
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        return true;
    }

    int Port() const { return m_nPort; }
    int Fd() const { return m_nConnection; }

    // True when a connection attempt waits to be accepted within timeoutMs.
    bool Pending(int timeoutMs)
    {
        pollfd p{m_nListen, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }

    bool Accept(int timeoutMs)
    {
        CloseConnection();
        if (!Pending(timeoutMs))
            return false;
        m_nConnection = accept(m_nListen, nullptr, nullptr);
        return m_nConnection >= 0;
    }

    void CloseConnection()
    {
        if (m_nConnection >= 0)
            close(m_nConnection);
        m_nConnection = -1;
    }

    // The terminal's port of the current connection.
    int PeerPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getpeername(m_nConnection, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return -1;
        return ntohs(addr.sin_port);
    }

    // Sends all bytes; false when the terminal takes none for SEND_STALL_MS
    // or the connection fails.
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{m_nConnection, POLLOUT, 0};
            if (poll(&p, 1, SEND_STALL_MS) <= 0)
                return false;
            const ssize_t n = send(m_nConnection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Appends what arrives within timeoutMs (at most one wait) to *bytes;
    // returns the count read, 0 on time-out, -1 at end of stream or error.
    int ReadSome(std::string* bytes, int timeoutMs)
    {
        pollfd p{m_nConnection, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return 0;
        char buf[65536];
        const ssize_t n = recv(m_nConnection, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        bytes->append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }

    std::string ReadExactly(size_t count, int timeoutMs)
    {
        std::string bytes;
        const long long end = E2ENowMs() + timeoutMs;
        while (bytes.size() < count) {
            const long long left = end - E2ENowMs();
            if (left <= 0 || ReadSome(&bytes, static_cast<int>(left)) < 0)
                break;
        }
        return bytes;
    }

    // Reads until nothing has come for quietMs, or maxMs has passed.
    std::string ReadUntilQuiet(int quietMs, int maxMs)
    {
        std::string bytes;
        const long long end = E2ENowMs() + maxMs;
        while (E2ENowMs() < end) {
            if (ReadSome(&bytes, quietMs) <= 0)
                break;
        }
        return bytes;
    }

    // Bytes that have arrived and wait to be read.
    long Unread() const
    {
        int n = 0;
        if (ioctl(m_nConnection, FIONREAD, &n) != 0)
            return -1;
        return n;
    }

private:
    int m_nListen = -1;
    int m_nPort = 0;
    int m_nConnection = -1;
};

// Reads and counts everything the terminal replies, on its own thread, so
// that a host sending a flood never leaves the terminal blocked in its send.
class CDrain {
public:
    explicit CDrain(int fd) : m_nFd(fd), m_thread([this] { Run(); }) {}
    ~CDrain() { Stop(); }
    CDrain(const CDrain&) = delete;
    CDrain& operator=(const CDrain&) = delete;

    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long long Bytes() const { return m_nBytes; }
    long long LastMs() const { return m_nLastMs; }

private:
    void Run()
    {
        char buf[65536];
        while (!m_bStop) {
            pollfd p{m_nFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = recv(m_nFd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            m_nBytes += n;
            m_nLastMs = E2ENowMs();
        }
    }

    int m_nFd;
    std::atomic<bool> m_bStop{false};
    std::atomic<long long> m_nBytes{0};
    std::atomic<long long> m_nLastMs{0};
    std::thread m_thread;
};

// Random reads of 1 to 4096 bytes, every byte value, from a fixed seed.
class CFloodSource {
public:
    explicit CFloodSource(unsigned seed) : m_random(seed) {}
    std::string Next()
    {
        std::uniform_int_distribution<int> size(1, COMMS_RX_BUFFER);
        std::uniform_int_distribution<int> byte(0, 255);
        std::string chunk(static_cast<size_t>(size(m_random)), '\0');
        for (char& c : chunk)
            c = static_cast<char>(byte(m_random));
        return chunk;
    }

private:
    std::mt19937 m_random;
};

// The program reports each debug assertion as one line on standard error
// and carries on; random frames reach the new odd QLSA address case.
int AssertionReports(const std::string& stderrText, std::string* distinct)
{
    std::istringstream lines(stderrText);
    std::set<std::string> kinds;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.find("assertion") == std::string::npos)
            continue;
        ++count;
        kinds.insert(line);
    }
    for (const std::string& kind : kinds)
        *distinct += kind + "\n";
    return count;
}

// ---------------------------------------------------------------------------
// Fixture: the terminal on a private X server, connected to the test's host,
// its window up, one poll answered, and its memory and threads taken then.

class LoadTest : public CEndToEndTest {
protected:
    LoadTest() : CEndToEndTest(VELMAR_BIN) {}

    void SetUp() override
    {
        CEndToEndTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_host.Listen());
        ASSERT_TRUE(StartWithWindow({"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes",
                                     "-qlsa", "44"},
                                    &m_pTerminal, &m_nWindow))
            << "no window";
        ASSERT_TRUE(m_host.Accept(START_TIMEOUT_MS)) << "the terminal did not connect";
        ASSERT_TRUE(m_host.Send(HostPoll(QLSA, NOT_RESET)));
        ASSERT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS)), Hex(ShortReply(SETUP_STATUS)));
        SleepMs(SETTLE_MS);
        m_baseline = ReadFigures(Pid());
        ASSERT_GT(m_baseline.nRssKb, 0);
        ReportFigures("baseline_", m_baseline);
        ASSERT_EQ(m_baseline.nReceiveThreads, 1) << "one receive thread while connected";
        ASSERT_GT(m_baseline.nThreadStacks, 0) << "no thread stack found in /proc/PID/maps";
    }

    void TearDown() override
    {
        if (m_pTerminal) {
            const std::string err = m_pTerminal->StdErr();
            std::string kinds;
            Report("assertion_reports", AssertionReports(err, &kinds));
            if (!kinds.empty())
                std::cout << "[ load     ] of the kinds:\n" << kinds;
            if (HasFailure() && !err.empty())
                std::cout << "[ load     ] program's standard error (last 2000 bytes):\n"
                          << err.substr(err.size() > 2000 ? err.size() - 2000 : 0) << "\n";
        }
        CEndToEndTest::TearDown();
    }

    pid_t Pid() const { return m_pTerminal->Pid(); }

    void Report(const std::string& key, long long value)
    {
        RecordProperty(key, std::to_string(value));
        std::cout << "[ load     ] " << key << " = " << value << std::endl;
    }

    void ReportHex(const std::string& key, unsigned char value)
    {
        const std::string text = Hex(std::string(1, static_cast<char>(value)));
        RecordProperty(key, text);
        std::cout << "[ load     ] " << key << " = 0x" << text << std::endl;
    }

    void ReportFigures(const std::string& prefix, const CFigures& f)
    {
        Report(prefix + "rss_kb", f.nRssKb);
        Report(prefix + "rss_peak_kb", f.nPeakKb);
        Report(prefix + "vm_kb", f.nVirtualKb);
        Report(prefix + "threads", f.nThreads);
        Report(prefix + "receive_threads", f.nReceiveThreads);
        Report(prefix + "thread_stacks", f.nThreadStacks);
    }

    void ExpectAlive(const char* when)
    {
        EXPECT_TRUE(m_pTerminal->IsRunning()) << "the program ended " << when;
    }

    void ExpectMemoryBounded(const CFigures& now)
    {
        if (!MEMORY_BOUNDS_HOLD)
            return;
        EXPECT_LT(now.nRssKb, 2 * m_baseline.nRssKb + RSS_SLACK_KB)
            << "resident memory " << now.nRssKb << " kB against a baseline of " << m_baseline.nRssKb << " kB";
    }

    // One receive thread, and no stack of an unjoined one.
    void ExpectNoThreadLeftBehind(const CFigures& now)
    {
        EXPECT_EQ(now.nReceiveThreads, 1) << "receive threads after the reconnection";
        EXPECT_LE(now.nThreadStacks, m_baseline.nThreadStacks + STACK_SLACK)
            << "thread stacks " << now.nThreadStacks << " against " << m_baseline.nThreadStacks << " connected";
    }

    // Drops the connection and waits for the terminal's one reconnection;
    // returns the milliseconds it took, or -1. The receive thread of the
    // dropped connection ends at once, whatever the event loop is doing (its
    // task leaves /proc though the thread is joined only by the next
    // Connect); the reconnection starts exactly one new one.
    long long DropAndAwaitReconnect()
    {
        m_host.CloseConnection();
        const long long dropped = E2ENowMs();
        SleepMs(SETTLE_MS);
        m_nThreadsWhileDropped = StatusField(Pid(), "Threads:");
        EXPECT_EQ(ReceiveThreads(Pid()), 0) << "the receive thread goes on after the drop";
        if (!m_host.Accept(RECONNECT_TIMEOUT_MS))
            return -1;
        const long long delay = E2ENowMs() - dropped;
        EXPECT_GE(delay, RECONNECT_EARLIEST_MS) << "reconnected before the 5 s timer";
        EXPECT_FALSE(m_host.Pending(0)) << "more than one reconnection for one drop";
        return delay;
    }

    // The fresh-poll check: a message to the keyboard's station makes it
    // current with a known status (ACK with that status), a reset poll is
    // not answered, and the QLSA poll then gets the same short ACK. Returns
    // the status byte seen.
    unsigned char ExpectFreshPollAnswered(bool localBitsAllowed)
    {
        EXPECT_TRUE(m_host.Send(HostMessage(KBD_ADDRESS, NOT_RESET, "")));
        const std::string ack = m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS);
        EXPECT_EQ(ack.size(), SHORT_REPLY) << "no reply to a message: " << Hex(ack);
        if (ack.size() != SHORT_REPLY)
            return 0;
        const unsigned char status = static_cast<unsigned char>(ack[2]);
        EXPECT_EQ(Hex(ack), Hex(ShortReply(status)));
        const unsigned char allowed = localBitsAllowed ? LOCAL_BITS : 0;
        EXPECT_EQ(status & ~allowed, SETUP_STATUS) << "status byte " << Hex(std::string(1, static_cast<char>(status)));

        EXPECT_TRUE(m_host.Send(HostPoll(QLSA, RESET)));
        const std::string none = m_host.ReadExactly(1, SETTLE_MS);
        EXPECT_TRUE(none.empty()) << "a reset poll was answered: " << Hex(none);
        EXPECT_TRUE(m_host.Send(HostPoll(QLSA, NOT_RESET)));
        EXPECT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS)), Hex(ShortReply(status)));
        return status;
    }

    // After a load: the program runs, takes a new connection once, answers a
    // fresh poll there, has one receive thread and its memory is in bounds.
    void ExpectRecovered(bool localBitsAllowed)
    {
        ExpectAlive("under load");
        const long long delay = DropAndAwaitReconnect();
        ASSERT_GE(delay, 0) << "no reconnection after the drop";
        Report("reconnect_ms", delay);
        Report("dropped_threads", m_nThreadsWhileDropped);
        ReportHex("status_after", ExpectFreshPollAnswered(localBitsAllowed));
        SleepMs(SETTLE_MS);
        const CFigures after = ReadFigures(Pid());
        ReportFigures("after_", after);
        ExpectMemoryBounded(after);
        ExpectNoThreadLeftBehind(after);
        ExpectAlive("after the load");
    }

    // A field of steady unprotected text with the cursor after it, and the
    // transmit key: every repeated QLSA poll then sends the same block
    // (protected cells would be left out of it). Nothing on the screen
    // flashes, so the window changes only when a key is typed. Returns the
    // block, empty when it did not come.
    std::string PrepareBlock()
    {
        const CXWindow window = Window(m_nWindow);
        if (!window.Focus())
            return std::string();
        EXPECT_TRUE(m_host.Send(HostMessage(KBD_ADDRESS, NOT_RESET, Bytes({FF, DC4}) + std::string(BLOCK_TEXT_LENGTH, 'X'))));
        EXPECT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS)), Hex(ShortReply(SETUP_STATUS)));
        EXPECT_TRUE(window.Keys({"Escape"}));
        EXPECT_TRUE(m_host.Send(HostPoll(QLSA, RESET)));
        SleepMs(SETTLE_MS);
        EXPECT_TRUE(m_host.Send(HostPoll(QLSA, NOT_RESET)));
        // SYN SYN SOH address STX, DC2 opening the steady field, the cells,
        // ETX, the check.
        const size_t blockSize = 5 + 1 + BLOCK_TEXT_LENGTH + 2;
        const std::string block = m_host.ReadExactly(blockSize, REPLY_TIMEOUT_MS);
        EXPECT_EQ(block.size(), blockSize) << "no data block after the transmit key: " << HexStart(block);
        EXPECT_EQ(Hex(block.substr(0, 6)), Hex(Bytes({SYN, SYN, SOH, 0x00, STX, DC2})));
        return block.size() == blockSize ? block : std::string();
    }

    // Types one key into the window; returns the milliseconds until the
    // window shows a change, or -1 when it does not within timeoutMs.
    long long TypeAndAwaitRepaint(const std::string& key, int timeoutMs)
    {
        const std::string before = CaptureWindow(Display(), m_nWindow);
        EXPECT_FALSE(before.empty()) << "the window could not be captured";
        EXPECT_TRUE(Window(m_nWindow).Keys({key}));
        return MsUntilRepainted(Display(), m_nWindow, before, timeoutMs);
    }

    struct CStall {
        bool bFull = false;
        int nPolls = 0;
        long long nFullAfterMs = -1;
    };

    // The host polls on and never reads, until neither its own unread bytes
    // nor the terminal's send queue have moved for STALL_CONFIRM_MS: both
    // kernel buffers are full and the terminal sends no more.
    CStall StallTerminal()
    {
        CStall stall;
        const int peerPort = m_host.PeerPort();
        long lastUnread = -1, lastQueued = -1;
        long long stillSince = E2ENowMs();
        const long long start = E2ENowMs();
        while (E2ENowMs() - start < STALL_PHASE_MS) {
            if (!m_host.Send(HostPoll(QLSA, NOT_RESET)))
                break;
            ++stall.nPolls;
            SleepMs(STALL_POLL_GAP_MS);
            const long queued = TcpSendQueue(peerPort);
            const long unread = m_host.Unread();
            if (unread != lastUnread || queued != lastQueued) {
                lastUnread = unread;
                lastQueued = queued;
                stillSince = E2ENowMs();
                continue;
            }
            if (E2ENowMs() - stillSince >= STALL_CONFIRM_MS) {
                stall.bFull = true;
                stall.nFullAfterMs = stillSince - start;
                break;
            }
        }
        Report("stall_polls_sent", stall.nPolls);
        Report("stall_full_after_ms", stall.nFullAfterMs);
        Report("stall_host_unread_bytes", lastUnread);
        Report("stall_terminal_send_queue_bytes", lastQueued);
        return stall;
    }

    CLoadHost m_host;
    CVelmarProcess* m_pTerminal = nullptr;
    unsigned long m_nWindow = 0;
    CFigures m_baseline;
    long m_nThreadsWhileDropped = -1;
};

TEST_F(LoadTest, FloodOfRandomReadsLeavesTheTerminalAnsweringAFreshConnection)
{
    CFloodSource source(FLOOD_SEED);
    size_t flooded = 0;
    int chunks = 0;
    const long long start = E2ENowMs();
    {
        CDrain drain(m_host.Fd());
        while (flooded < FLOOD_BYTES) {
            const std::string chunk = source.Next();
            ASSERT_TRUE(m_host.Send(chunk)) << "the terminal stopped reading after " << flooded << " bytes";
            flooded += chunk.size();
            ++chunks;
        }
        const long long sent = E2ENowMs();
        Report("flood_send_ms", sent - start);
        // The terminal may still be working through its backlog of reads;
        // the replies to it are read until they stop.
        while (E2ENowMs() - sent < DRAIN_MAX_MS && E2ENowMs() - std::max(drain.LastMs(), sent) < REPLIES_QUIET_MS)
            SleepMs(100);
        drain.Stop();
        Report("flood_replies_bytes", drain.Bytes());
    }
    Report("flood_bytes", static_cast<long long>(flooded));
    Report("flood_writes", chunks);
    Report("rss_after_flood_kb", StatusField(Pid(), "VmRSS:"));
    ExpectRecovered(true);
}

TEST_F(LoadTest, BurstOfTenThousandPollsIsAnsweredOncePerRead)
{
    std::string burst;
    for (int i = 0; i < BURST_POLLS; ++i)
        burst += HostPoll(QLSA, NOT_RESET);
    ASSERT_TRUE(m_host.Send(burst));
    const std::string replies = m_host.ReadUntilQuiet(REPLIES_QUIET_MS, DRAIN_MAX_MS);
    const size_t count = replies.size() / SHORT_REPLY;
    Report("polls_sent", BURST_POLLS);
    Report("poll_replies", static_cast<long long>(count));
    EXPECT_EQ(replies.size() % SHORT_REPLY, 0u) << "a reply cut short";
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, static_cast<size_t>(BURST_POLLS));
    // Every reply is the one short ACK: the polls that share a read are
    // passed over, never answered twice or garbled.
    size_t wrong = 0;
    for (size_t i = 0; i + SHORT_REPLY <= replies.size(); i += SHORT_REPLY)
        if (replies.compare(i, SHORT_REPLY, ShortReply(SETUP_STATUS)) != 0)
            ++wrong;
    EXPECT_EQ(wrong, 0u) << "replies other than 16 16 60 06, first bytes: " << HexStart(replies);
    ExpectRecovered(false);
}

// How a drop leaves the terminal: at once, or inside a message's text (the
// interpreter would eat the next connection's poll as text if the parse
// state were carried over).
struct DropCase {
    const char* name;
    std::string before;          // sent, and handled, before the drop
    unsigned char pollStatus;    // the first poll's reply status afterwards
};

TEST_F(LoadTest, HostThatDropsIsReconnectedOncePerDrop)
{
    const char* longRun = std::getenv("VELMAR_LONG_LOAD");
    const int drops = (longRun && std::string(longRun) == "1") ? DROPS_LONG : DROPS_DEFAULT;
    // "A" ^ "C" ^ STX is 0: the cut-off text passes the block check of its read.
    const DropCase kCases[] = {
        {"at once", "", SETUP_STATUS},
        {"inside text", Bytes({SYN, SYN, SOH, KBD_ADDRESS, NOT_RESET, STX, 'A', 'C'}),
         static_cast<unsigned char>((SETUP_STATUS & ~ST_ACCEPTED) | ST_RECEIVE)},
    };
    long long minDelay = -1, maxDelay = -1;
    long threadsDroppedMax = -1;
    int reconnects = 0;
    for (int i = 0; i < drops && !HasFatalFailure(); ++i) {
        const DropCase& c = kCases[i % 2];
        SCOPED_TRACE(std::string("drop ") + std::to_string(i + 1) + ", " + c.name);
        if (!c.before.empty()) {
            ASSERT_TRUE(m_host.Send(c.before));
            const std::string none = m_host.ReadExactly(1, SETTLE_MS);
            EXPECT_TRUE(none.empty()) << "the cut-off frame was answered: " << Hex(none);
        }
        const long long delay = DropAndAwaitReconnect();
        ASSERT_GE(delay, 0) << "no reconnection";
        ++reconnects;
        minDelay = minDelay < 0 ? delay : std::min(minDelay, delay);
        maxDelay = std::max(maxDelay, delay);
        threadsDroppedMax = std::max(threadsDroppedMax, m_nThreadsWhileDropped);

        EXPECT_TRUE(m_host.Send(HostPoll(QLSA, NOT_RESET)));
        EXPECT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS)), Hex(ShortReply(c.pollStatus)));
        // Back to the set-up status for the next round.
        EXPECT_TRUE(m_host.Send(HostMessage(KBD_ADDRESS, NOT_RESET, "")));
        EXPECT_EQ(Hex(m_host.ReadExactly(SHORT_REPLY, REPLY_TIMEOUT_MS)), Hex(ShortReply(SETUP_STATUS)));
        EXPECT_EQ(ReceiveThreads(Pid()), 1) << "receive threads after the reconnection";
    }
    // While connected, no further attempt follows, even a whole timer period on.
    EXPECT_FALSE(m_host.Pending(CONNECT_DELAY_MS + 1000)) << "a connection attempt while connected";
    Report("drops", drops);
    Report("reconnects", reconnects);
    Report("reconnect_ms_min", minDelay);
    Report("reconnect_ms_max", maxDelay);
    Report("dropped_threads_max", threadsDroppedMax);
    const CFigures after = ReadFigures(Pid());
    ReportFigures("after_", after);
    ExpectMemoryBounded(after);
    ExpectNoThreadLeftBehind(after);
    ExpectAlive("after the drops");
}

TEST_F(LoadTest, HostThatStopsReadingStallsTheTerminalUntilItReadsAgain)
{
    const std::string block = PrepareBlock();
    ASSERT_FALSE(block.empty());
    const long long runningMs = TypeAndAwaitRepaint("a", REPAINT_TIMEOUT_MS);
    Report("key_shown_running_ms", runningMs);
    ASSERT_GE(runningMs, 0) << "a typed key never showed: the window cannot show a stall";

    const CStall stall = StallTerminal();
    ASSERT_TRUE(stall.bFull) << "the line never filled up";
    // The receive thread goes on reading what the host sends while the
    // event loop waits; the host's sends never block.
    const long long more = E2ENowMs();
    int pollsAfter = 0;
    while (E2ENowMs() - more < STALL_MORE_MS) {
        ASSERT_TRUE(m_host.Send(HostPoll(QLSA, NOT_RESET))) << "the terminal stopped reading the host";
        ++pollsAfter;
        SleepMs(STALL_POLL_GAP_MS);
    }
    const std::string wait = MainThreadWait(Pid());
    const long long stalledMs = TypeAndAwaitRepaint("b", STALLED_REPAINT_WAIT_MS);
    const CFigures stalled = ReadFigures(Pid());
    Report("stall_polls_sent_after_full", pollsAfter);
    Report("key_shown_stalled_ms", stalledMs);
    ReportFigures("stalled_", stalled);
    std::cout << "[ load     ] event-loop thread while stalled: " << wait << std::endl;
    RecordProperty("stall_main_thread", wait);
    ExpectAlive("while its replies were not read");
    ExpectMemoryBounded(stalled);

    // The host reads again: every reply is a whole block, and the window
    // shows keys again.
    const std::string drained = m_host.ReadUntilQuiet(REPLIES_QUIET_MS, DRAIN_MAX_MS);
    Report("stall_drained_bytes", static_cast<long long>(drained.size()));
    Report("stall_drained_blocks", static_cast<long long>(drained.size() / block.size()));
    EXPECT_EQ(drained.size() % block.size(), 0u) << "a block cut short or garbled";
    size_t wrong = 0;
    for (size_t i = 0; i + block.size() <= drained.size(); i += block.size())
        if (drained.compare(i, block.size(), block) != 0)
            ++wrong;
    EXPECT_EQ(wrong, 0u) << "blocks that differ from the first";
    const long long recoveredMs = TypeAndAwaitRepaint("c", REPAINT_TIMEOUT_MS);
    Report("key_shown_recovered_ms", recoveredMs);
    EXPECT_GE(recoveredMs, 0) << "a typed key does not show after the host read again";

    // On the same connection the interpreter is idle (each poll was whole),
    // so a message ends the block and a fresh poll gets the short ACK.
    ExpectFreshPollAnswered(false);
    ExpectRecovered(false);
}

TEST_F(LoadTest, WindowClosedWhileHostStopsReadingEndsOnceTheHostLetsGo)
{
    ASSERT_FALSE(PrepareBlock().empty());
    ASSERT_TRUE(StallTerminal().bFull) << "the line never filled up";
    ASSERT_TRUE(Window(m_nWindow).RequestClose());
    // The close waits behind the reply the event loop is sending.
    int status = -1;
    const bool endedWhileStalled = m_pTerminal->WaitExit(STALLED_CLOSE_WAIT_MS, &status);
    Report("ended_while_stalled", endedWhileStalled ? 1 : 0);
    const long long dropped = E2ENowMs();
    m_host.CloseConnection();
    ASSERT_TRUE(m_pTerminal->WaitExit(EXIT_TIMEOUT_MS, &status)) << "the program did not end after the host dropped";
    Report("exit_ms_after_drop", E2ENowMs() - dropped);
    Report("exit_status", status);
    EXPECT_EQ(status, 0);
}

TEST_F(LoadTest, WindowClosedDuringFloodEndsProgramWithStatusZero)
{
    std::atomic<bool> stop{false};
    std::atomic<long long> flooded{0};
    CDrain drain(m_host.Fd());
    const int fd = m_host.Fd();
    std::thread flooder([&] {
        CFloodSource source(FLOOD_SEED);
        while (!stop) {
            const std::string chunk = source.Next();
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;  // the terminal has gone
            flooded += n;
        }
    });
    SleepMs(FLOOD_BEFORE_CLOSE_MS);
    const long long beforeClose = flooded;
    const CFigures flooding = ReadFigures(Pid());
    const bool requested = Window(m_nWindow).RequestClose();
    const long long closedAt = E2ENowMs();
    int status = -1;
    const bool ended = m_pTerminal->WaitExit(EXIT_TIMEOUT_MS, &status);
    const long long exitMs = E2ENowMs() - closedAt;
    stop = true;
    flooder.join();
    drain.Stop();
    Report("flood_bytes_before_close", beforeClose);
    Report("flood_bytes_total", flooded);
    ReportFigures("flooding_", flooding);
    Report("exit_ms", exitMs);
    Report("exit_status", status);
    ASSERT_TRUE(requested) << "WM_DELETE_WINDOW could not be sent";
    EXPECT_GT(beforeClose, 0);
    ASSERT_TRUE(ended) << "the program did not end within " << EXIT_TIMEOUT_MS << " ms of the close";
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// The operator's connect and disconnect, clicked again and again, also while
// the host floods: a window in this process, driven through its own calls,
// against a host on a thread of its own.

// Threads of this process.
long OwnThreads()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    long n = 0;
    while (dirent* entry = readdir(dir))
        n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return n;
}

constexpr int OPERATOR_ROUNDS = 40;
constexpr int OPERATOR_CLICKS = 200;
constexpr int HOST_POLL_MS = 20;
constexpr int FLOOD_GAP_MS = 2;  // between two reads of an operator test's flood

// Accepts every connection. While flooding, sends random reads until the
// terminal closes its end, reading and dropping its replies; otherwise
// sends one poll, keeps the reply, and waits for the close.
class COperatorHost {
public:
    COperatorHost() : m_thread([this] { Run(); }) {}
    ~COperatorHost()
    {
        m_bStop = true;
        m_thread.join();
        close(m_nListen);
    }
    COperatorHost(const COperatorHost&) = delete;
    COperatorHost& operator=(const COperatorHost&) = delete;

    int Port() const { return m_nPort; }
    void SetFlood(bool flood) { m_bFlood = flood; }
    int Accepted() const { return m_nAccepted; }
    long long Flooded() const { return m_nFlooded; }
    std::string LastReply()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLastReply;
    }

private:
    void Run()
    {
        CFloodSource source(FLOOD_SEED);
        while (!m_bStop) {
            pollfd p{m_nListen, POLLIN, 0};
            if (poll(&p, 1, HOST_POLL_MS) <= 0)
                continue;
            const int fd = accept(m_nListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_nAccepted;
            if (m_bFlood)
                Flood(fd, source);
            else
                PollOnce(fd);
            close(fd);
        }
    }

    // True while the terminal's end is open; takes what it sent.
    bool Drain(int fd)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    void Flood(int fd, CFloodSource& source)
    {
        while (!m_bStop && Drain(fd)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, HOST_POLL_MS) <= 0)
                continue;
            const std::string chunk = source.Next();
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;
            m_nFlooded += n > 0 ? n : 0;
            // A steady stream of reads rather than as fast as the line takes
            // them: the clicks are what is tested, and a test's own event
            // pump must still see the queue empty now and then, also in the
            // slow sanitizer builds with the log on.
            std::this_thread::sleep_for(std::chrono::milliseconds(FLOOD_GAP_MS));
        }
    }

    void PollOnce(int fd)
    {
        const std::string poll1 = HostPoll(QLSA, NOT_RESET);
        send(fd, poll1.data(), poll1.size(), MSG_NOSIGNAL);
        std::string reply;
        const long long end = E2ENowMs() + REPLY_TIMEOUT_MS;
        while (reply.size() < SHORT_REPLY && E2ENowMs() < end && !m_bStop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, HOST_POLL_MS) <= 0)
                continue;
            char buf[64];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strLastReply = reply;
        }
        while (!m_bStop && Drain(fd))
            SleepMs(HOST_POLL_MS);
    }

    int Listen()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 64);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        return fd;
    }

    int m_nPort = 0;
    int m_nListen = Listen();
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFlood{false};
    std::atomic<int> m_nAccepted{0};
    std::atomic<long long> m_nFlooded{0};
    std::mutex m_mutex;
    std::string m_strLastReply;
    std::thread m_thread;  // last: starts once everything above is set
};

class OperatorLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pFrame = new VelmarFrame();
        std::vector<std::wstring> args{L"velmar", L"-h", L"127.0.0.1", L"-p", std::to_wstring(m_host.Port()),
                                       L"-qlsa", L"44"};
        std::vector<wchar_t*> argv;
        for (std::wstring& a : args)
            argv.push_back(&a[0]);
        m_pFrame->SetupFromArgs(static_cast<int>(argv.size()), argv.data());
        // One cycle first, so that threads the toolkit starts on first use
        // are not counted against the link.
        ASSERT_TRUE(ConnectAndWait());
        m_pFrame->DisconnectByOperator();
        PumpFor(SETTLE_MS);
        m_nThreadsBefore = OwnThreads();
    }
    void TearDown() override
    {
        m_pFrame->Destroy();
        wxTheApp->ProcessIdle();
    }

    bool ConnectAndWait()
    {
        return m_pFrame->ConnectNow() && PumpUntil([&] { return m_pFrame->IsConnected(); }, REPLY_TIMEOUT_MS);
    }

    // Offline and staying so, with no receive thread left; then a fresh
    // connection is answered.
    // A note in the status bar stands in for the link's state while it shows.
    void ExpectSettledAndAnswering(const char* when, bool noteShown = false)
    {
        PumpFor(SETTLE_MS);
        EXPECT_FALSE(m_pFrame->IsConnected()) << when;
        if (!noteShown) {
            EXPECT_EQ(m_pFrame->GetStatusBar()->GetStatusText(0), "Disconnected") << when;
        }
        EXPECT_FALSE(m_pFrame->ConnectTimerRunning()) << when;
        EXPECT_TRUE(PumpUntil([&] { return OwnThreads() <= m_nThreadsBefore; }, REPLY_TIMEOUT_MS))
            << when << ": " << OwnThreads() << " threads, " << m_nThreadsBefore << " before";

        m_host.SetFlood(false);
        // A flood may leave the current station and its local bits changed;
        // only the ACK and the set-up bits are asked for here.
        ASSERT_TRUE(ConnectAndWait()) << when;
        ASSERT_TRUE(PumpUntil([&] { return m_host.LastReply().size() >= SHORT_REPLY; }, REPLY_TIMEOUT_MS)) << when;
        const std::string reply = m_host.LastReply();
        EXPECT_EQ(Hex(reply.substr(0, 2)), Hex(Bytes({SYN, SYN}))) << when;
        EXPECT_EQ(reply[3], static_cast<char>(ACK)) << when << ": " << Hex(reply);
        m_pFrame->DisconnectByOperator();
        PumpFor(SETTLE_MS);
    }

    COperatorHost m_host;
    VelmarFrame* m_pFrame = nullptr;
    long m_nThreadsBefore = 0;
};

TEST_F(OperatorLoadTest, ConnectAndDisconnectAgainAndAgainLeaveNoThreadAndLoseNoConnection)
{
    const int acceptedBefore = m_host.Accepted();
    for (int round = 0; round < OPERATOR_ROUNDS; ++round) {
        ASSERT_TRUE(ConnectAndWait()) << "round " << round;
        EXPECT_TRUE(m_pFrame->ConnectNow()) << "connected: nothing to do";
        m_pFrame->DisconnectByOperator();
        EXPECT_FALSE(m_pFrame->IsConnected());
        PumpFor(round % 4 == 0 ? HOST_POLL_MS : 0);
    }
    // Every connect made exactly one connection, and none came on its own.
    EXPECT_TRUE(PumpUntil([&] { return m_host.Accepted() >= acceptedBefore + OPERATOR_ROUNDS; }, REPLY_TIMEOUT_MS));
    PumpFor(SETTLE_MS);
    EXPECT_EQ(m_host.Accepted(), acceptedBefore + OPERATOR_ROUNDS);
    ExpectSettledAndAnswering("after the rounds");
}

TEST_F(OperatorLoadTest, ClicksFasterThanTheEventsDuringAFloodEndInTheLastClicksState)
{
    m_host.SetFlood(true);
    std::mt19937 random(FLOOD_SEED);
    std::uniform_int_distribution<int> pause(0, 3);
    int connects = 0;
    for (int click = 0; click < OPERATOR_CLICKS; ++click) {
        if (click % 2 == 0) {
            connects += m_pFrame->ConnectNow() ? 1 : 0;
        } else {
            m_pFrame->DisconnectByOperator();
            EXPECT_FALSE(m_pFrame->IsConnected()) << "click " << click;
        }
        // Now and then the queue is let in, part way or not at all.
        const int wait = pause(random);
        if (wait > 0)
            PumpFor(wait * HOST_POLL_MS);
    }
    RecordProperty("operator_connects", connects);
    EXPECT_EQ(connects, OPERATOR_CLICKS / 2) << "a connect to a listening host failed";
    EXPECT_GT(m_host.Flooded(), 0);
    ExpectSettledAndAnswering("after the clicks");
}

TEST_F(OperatorLoadTest, DisconnectInTheMiddleOfAFloodStaysOfflineWithTheLogOn)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    {
        CEnvVar state("XDG_STATE_HOME", folder.Path());
        ASSERT_TRUE(m_pFrame->StartLineLog());
    }
    m_host.SetFlood(true);
    constexpr int ROUNDS = OPERATOR_ROUNDS / 8;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_TRUE(ConnectAndWait()) << "round " << round;
        PumpFor(SETTLE_MS / 5);
        m_pFrame->DisconnectByOperator();
        // Reads of the closed connection still in the queue are handled, never answered.
        PumpFor(SETTLE_MS / 5);
        EXPECT_FALSE(m_pFrame->IsConnected()) << "round " << round;
    }
    m_pFrame->StopLineLog();
    EXPECT_EQ(m_pFrame->GetStatusBar()->GetStatusText(0), "Line log closed: " + m_pFrame->LineLogPath());

    // Every connection and every disconnect is in the log, once.
    std::ifstream log(m_pFrame->LineLogPath());
    int connected = 0, disconnected = 0, reads = 0;
    for (std::string line; std::getline(log, line);) {
        connected += line.find("link  connected to ") != std::string::npos ? 1 : 0;
        disconnected += line.find("link  disconnected by the operator") != std::string::npos ? 1 : 0;
        reads += line.find("byte(s) outside any frame") != std::string::npos ? 1 : 0;
    }
    RecordProperty("logged_reads", reads);
    EXPECT_EQ(connected, ROUNDS);
    EXPECT_EQ(disconnected, ROUNDS);
    EXPECT_GT(reads, 0);
    ExpectSettledAndAnswering("after the flooded rounds", true);
}

}  // namespace
