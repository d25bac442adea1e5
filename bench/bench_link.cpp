// Reply latency of the terminal on the loopback line, beside the limit of the
// same path: a plain TCP echo between two threads of this process. The
// terminal runs as the real program on the current X display; this program
// plays its host, polls it and sends it full-screen forms, and times each
// round trip from just before the send to the last byte of the reply.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forms.h"

namespace {

// Line control bytes as the host sends them.
using namespace benchforms;
constexpr unsigned char ENQ = 0x05;

// -qlsa 44: the terminal answers polls for 0x2C to 0x2F.
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char POLL_B = 0x01;
constexpr unsigned char RESET_B = 0x00;
constexpr size_t REPLY_SIZE = 4;  // SYN SYN status ACK
constexpr size_t POLL_SIZE = 6;   // SYN SYN EOT A B ENQ

constexpr int SCREEN_ROWS = 25;
constexpr int FORM_FILL_COLUMN = 72;

constexpr int ECHO_WARMUP = 100;
constexpr int ECHO_ROUNDS = 2000;
constexpr int POLL_WARMUP = 100;
constexpr int TIMED_POLLS = 2000;
constexpr int FORM_WARMUP = 20;
constexpr int TIMED_FORMS = 500;

constexpr int ACCEPT_TIMEOUT_MS = 30000;
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr int ECHO_IDLE_TIMEOUT_MS = 10000;
// Polled for this long after connecting, so that the window is mapped and
// painted before anything is timed.
constexpr int SETTLE_MS = 1000;
// Long enough for a reply that was due to have arrived.
constexpr int DRAIN_MS = 200;
constexpr int STOP_GRACE_MS = 3000;
constexpr int WAIT_STEP_MS = 5;
constexpr int ACCEPT_STEP_MS = 100;

using Clock = std::chrono::steady_clock;

long long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

double MicrosecondsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// ---------------------------------------------------------------------------
// Sockets

// One socket descriptor, closed with its owner.
class CSocket {
public:
    CSocket() = default;
    explicit CSocket(int fd) : m_nFd(fd) {}
    ~CSocket() { Close(); }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    CSocket(CSocket&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    CSocket& operator=(CSocket&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_nFd = std::exchange(other.m_nFd, -1);
        }
        return *this;
    }

    int Fd() const { return m_nFd; }
    bool IsOpen() const { return m_nFd >= 0; }
    void Close()
    {
        if (m_nFd >= 0)
            close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd = -1;
};

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A listener on 127.0.0.1 at a free port; *port gets the number.
CSocket ListenLoopback(int* port)
{
    CSocket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.IsOpen())
        return listener;
    sockaddr_in addr = LoopbackAddress(0);
    if (bind(listener.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.Fd(), 4) != 0)
        return CSocket();
    socklen_t len = sizeof addr;
    if (getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return CSocket();
    *port = ntohs(addr.sin_port);
    return listener;
}

// Small frames go out at once instead of waiting for the last one's ACK.
bool SetNoDelay(int fd)
{
    const int yes = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) == 0;
}

CSocket AcceptWithin(int listener, int timeoutMs)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return CSocket();
    return CSocket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

CSocket ConnectLoopback(int port)
{
    CSocket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.IsOpen())
        return s;
    const sockaddr_in addr = LoopbackAddress(port);
    if (connect(s.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return CSocket();
    return s;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes into buffer; false when the peer closes, an error
// comes or timeoutMs passes first.
bool ReadExactly(int fd, unsigned char* buffer, size_t size, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    size_t got = 0;
    while (got < size) {
        const long long left = timeoutMs - ElapsedMs(start);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = recv(fd, buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Discards whatever arrives within ms.
void Drain(int fd, int ms)
{
    const Clock::time_point start = Clock::now();
    std::array<unsigned char, 256> buffer{};
    for (long long left = ms; left > 0; left = ms - ElapsedMs(start)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return;
        if (recv(fd, buffer.data(), buffer.size(), 0) <= 0)
            return;
    }
}

std::string Poll(unsigned char b)
{
    return {char(SYN), char(SYN), char(EOT), char(QLSA), char(b), char(ENQ)};
}

// ---------------------------------------------------------------------------
// Samples

// Nearest rank: the smallest sample with at least fraction of all at or below it.
double Percentile(const std::vector<double>& sorted, double fraction)
{
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

void ReportSamples(benchmark::State& state, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const double median = Percentile(samples, 0.50);
    state.SetIterationTime(median / 1e6);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = Percentile(samples, 0.99);
    state.counters["samples"] = static_cast<double>(samples.size());
}

// ---------------------------------------------------------------------------
// The limit: an echo between two threads of this process

// Sends every byte back until the client closes or stays silent too long;
// the receive timeout keeps the blocking recv bounded.
void ServeEcho(CSocket listener)
{
    CSocket peer = AcceptWithin(listener.Fd(), REPLY_TIMEOUT_MS);
    if (!peer.IsOpen())
        return;
    SetNoDelay(peer.Fd());
    timeval idle{ECHO_IDLE_TIMEOUT_MS / 1000, 0};
    setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t n = recv(peer.Fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        if (!SendAll(peer.Fd(), std::string(buffer.data(), static_cast<size_t>(n))))
            return;
    }
}

// One round trip of a poll-sized block through the echo; false on a lost echo.
bool EchoOnce(int fd, const std::string& block, double* us)
{
    std::array<unsigned char, POLL_SIZE> back{};
    const Clock::time_point start = Clock::now();
    if (!SendAll(fd, block) || !ReadExactly(fd, back.data(), back.size(), REPLY_TIMEOUT_MS))
        return false;
    *us = MicrosecondsBetween(start, Clock::now());
    return true;
}

bool RunEcho(int fd, std::vector<double>* samples)
{
    // The echo carries a poll, so that both paths move the same bytes.
    const std::string block = Poll(POLL_B);
    double us = 0;
    for (int i = 0; i < ECHO_WARMUP; ++i) {
        if (!EchoOnce(fd, block, &us))
            return false;
    }
    samples->reserve(ECHO_ROUNDS);
    for (int i = 0; i < ECHO_ROUNDS; ++i) {
        if (!EchoOnce(fd, block, &us))
            return false;
        samples->push_back(us);
    }
    return true;
}

void BM_LoopbackEcho(benchmark::State& state)
{
    int port = 0;
    CSocket listener = ListenLoopback(&port);
    if (!listener.IsOpen()) {
        state.SkipWithError("no listener on 127.0.0.1");
        return;
    }
    std::thread server(ServeEcho, std::move(listener));
    CSocket client = ConnectLoopback(port);
    if (client.IsOpen())
        SetNoDelay(client.Fd());

    std::vector<double> samples;
    for (auto _ : state) {
        if (!client.IsOpen() || !RunEcho(client.Fd(), &samples)) {
            state.SkipWithError("echo lost on 127.0.0.1");
            break;
        }
        ReportSamples(state, samples);
    }
    // Closing ends the server's recv loop.
    client.Close();
    server.join();
}
BENCHMARK(BM_LoopbackEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The terminal as a child process

// True when the child has ended and been reaped within timeoutMs.
bool WaitPidWithin(pid_t pid, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (ElapsedMs(start) >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_STEP_MS));
    }
}

// SIGTERM, then SIGKILL when it has not ended within the grace time; reaps it.
void StopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (WaitPidWithin(pid, STOP_GRACE_MS))
        return;
    kill(pid, SIGKILL);
    WaitPidWithin(pid, STOP_GRACE_MS);
}

bool ChildHasEnded(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Starts the terminal on the current display, connecting to 127.0.0.1:port;
// its standard output goes to /dev/null, its errors stay with ours.
pid_t StartTerminal(int port)
{
    std::vector<std::string> args = {VELMAR_BIN, "-h", "127.0.0.1", "-p", std::to_string(port),
                                     "-connect", "yes", "-qlsa", std::to_string(QLSA)};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Nothing but system calls until exec. The terminal dies with this
    // program, so that a killed run leaves no window behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
}

struct CFormRow {
    const char* label;
    const char* value;
    const char* hint;
};

// An order-entry screen: a protected label, an unprotected field and a
// protected hint on every row; odd rows make their field flash, and the last
// row's hint flashes to draw the operator's eye.
const CFormRow kFormRows[] = {
    {"Customer number :", "C-0048213", "as on the account card"},
    {"Customer name   :", "Harland & Pryce Engineering Ltd", "registered name"},
    {"Contact         :", "Mrs J. Okonkwo-Barrett", "buyer"},
    {"Telephone       :", "0161 555 0192 ext 214", "daytime"},
    {"Delivery street :", "Unit 14, Carrowmore Industrial Estate", "no PO boxes"},
    {"Delivery town   :", "Wolverhampton", "post town"},
    {"Postcode        :", "WV10 6QR", "checked against the file"},
    {"Order reference :", "PO/2291/77-B", "customer's own"},
    {"Order date      :", "14/03/1987", "DD/MM/YYYY"},
    {"Required by     :", "28/03/1987", "DD/MM/YYYY"},
    {"Item 1          :", "Bearing housing 40mm cast", "qty 12"},
    {"Item 2          :", "Shaft collar, split, 25mm bore", "qty 48"},
    {"Item 3          :", "Gasket set, nitrile, type F", "qty 6"},
    {"Item 4          :", "Hex bolt M10x60 grade 8.8 zinc", "qty 200"},
    {"Item 5          :", "Flat washer M10 form A", "qty 200"},
    {"Carrier         :", "Road haulage, next day", "default"},
    {"Terms           :", "30 days net from invoice", "account terms"},
    {"Discount code   :", "TRADE-B 12.5%", "band"},
    {"Credit limit    :", "15,000.00", "sterling"},
    {"Balance due     :", "3,417.26", "at close of day"},
    {"Sales area      :", "West Midlands North", "territory"},
    {"Representative  :", "D. Whitcombe (ext 331)", "account manager"},
    {"Special notes   :", "Deliver to goods-in, rear gate", "driver"},
    {"Entered by      :", "OPR07 terminal 3", "operator"},
    {"Confirm (Y/N)   :", "Y", "then TRANSMIT"},
};
static_assert(sizeof kFormRows / sizeof kFormRows[0] == SCREEN_ROWS, "one form row per screen row");

constexpr int FIELD_WIDTH_MIN = 20;
constexpr int FIELD_WIDTH_MAX = 40;

// The field's value padded to its width, as a form shows the room left to type in.
std::string FieldText(const char* value)
{
    std::string field(value);
    const size_t width = std::min<size_t>(std::max<size_t>(field.size(), FIELD_WIDTH_MIN), FIELD_WIDTH_MAX);
    field.resize(width, ' ');
    return field;
}

std::string FormRowText(int row, const CFormRow& form)
{
    std::string text = {char(VT), char(ADDRESS_BIAS + row), char(HT), char(ADDRESS_BIAS), char(DC1)};
    text += form.label;
    text += ' ';
    text.push_back(char(row % 2 ? DC3 : DC4));
    text += FieldText(form.value);
    text.push_back(char(row == SCREEN_ROWS - 1 ? DC2 : DC1));
    // The hint is padded out with dots to the same column on every row.
    const size_t used = std::string(form.label).size() + 1 + FieldText(form.value).size();
    std::string hint = std::string(" ") + form.hint + ' ';
    if (used + hint.size() < FORM_FILL_COLUMN)
        hint.append(FORM_FILL_COLUMN - used - hint.size(), '.');
    return text + hint;
}

std::string FormText()
{
    std::string text = {char(ESC), char(CLEAR_SCREEN)};
    for (int row = 0; row < SCREEN_ROWS; ++row)
        text += FormRowText(row, kFormRows[row]);
    return text;
}

// The terminal as a child process and the host's end of its connection.
// The destructor stops the terminal, so every way out of a benchmark does.
class CTerminalSession {
public:
    CTerminalSession() = default;
    ~CTerminalSession() { Stop(); }
    CTerminalSession(const CTerminalSession&) = delete;
    CTerminalSession& operator=(const CTerminalSession&) = delete;

    // Starts the terminal, accepts its connection and polls it until it is
    // fully up; *error says what failed.
    bool Start(std::string* error);
    // Sends the bytes and waits for the terminal's SYN SYN status ACK; *us
    // gets the time from just before the send to the reply's last byte.
    bool RoundTrip(const std::string& bytes, double* us, std::string* error);
    void Stop();

private:
    bool AcceptConnection(std::string* error);
    bool Settle(std::string* error);

    pid_t m_nPid = -1;
    CSocket m_listener;
    CSocket m_connection;
};

bool CTerminalSession::Start(std::string* error)
{
    int port = 0;
    m_listener = ListenLoopback(&port);
    if (!m_listener.IsOpen()) {
        *error = "no listener on 127.0.0.1";
        return false;
    }
    m_nPid = StartTerminal(port);
    if (m_nPid < 0) {
        *error = "the terminal could not be started";
        return false;
    }
    if (!AcceptConnection(error))
        return false;
    SetNoDelay(m_connection.Fd());
    return Settle(error);
}

// Accepted in steps, so that a terminal that failed to start is noticed
// before the whole timeout has passed.
bool CTerminalSession::AcceptConnection(std::string* error)
{
    const Clock::time_point start = Clock::now();
    while (ElapsedMs(start) < ACCEPT_TIMEOUT_MS) {
        m_connection = AcceptWithin(m_listener.Fd(), ACCEPT_STEP_MS);
        if (m_connection.IsOpen())
            return true;
        if (ChildHasEnded(m_nPid)) {
            // Reaped already: nothing is left to stop.
            m_nPid = -1;
            *error = "the terminal ended before it connected";
            return false;
        }
    }
    *error = "the terminal did not connect within 30 s";
    return false;
}

// A reset poll has no reply; whatever came is drained, then the terminal is
// polled until its window has had time to come up.
bool CTerminalSession::Settle(std::string* error)
{
    if (!SendAll(m_connection.Fd(), Poll(RESET_B))) {
        *error = "the reset poll could not be sent";
        return false;
    }
    Drain(m_connection.Fd(), DRAIN_MS);
    const Clock::time_point start = Clock::now();
    double us = 0;
    while (ElapsedMs(start) < SETTLE_MS) {
        if (!RoundTrip(Poll(POLL_B), &us, error))
            return false;
    }
    return true;
}

bool CTerminalSession::RoundTrip(const std::string& bytes, double* us, std::string* error)
{
    std::array<unsigned char, REPLY_SIZE> reply{};
    const Clock::time_point start = Clock::now();
    if (!SendAll(m_connection.Fd(), bytes)) {
        *error = "the terminal's connection is gone";
        return false;
    }
    if (!ReadExactly(m_connection.Fd(), reply.data(), reply.size(), REPLY_TIMEOUT_MS)) {
        *error = "no reply from the terminal";
        return false;
    }
    *us = MicrosecondsBetween(start, Clock::now());
    if (reply[0] != SYN || reply[1] != SYN || reply[3] != ACK) {
        *error = "the terminal's reply is not SYN SYN status ACK";
        return false;
    }
    return true;
}

void CTerminalSession::Stop()
{
    m_connection.Close();
    m_listener.Close();
    StopChild(m_nPid);
    m_nPid = -1;
}

// Sends the bytes warmup times untimed, then timed times; false with *error
// on the first lost or wrong reply.
bool TimeRoundTrips(CTerminalSession& session, const std::string& bytes, int warmup, int timed,
                    std::vector<double>* samples, std::string* error)
{
    double us = 0;
    for (int i = 0; i < warmup; ++i) {
        if (!session.RoundTrip(bytes, &us, error))
            return false;
    }
    samples->reserve(static_cast<size_t>(timed));
    for (int i = 0; i < timed; ++i) {
        if (!session.RoundTrip(bytes, &us, error))
            return false;
        samples->push_back(us);
    }
    return true;
}

void MeasureTerminal(benchmark::State& state, const std::string& bytes, int warmup, int timed)
{
    CTerminalSession session;
    std::string error;
    if (!session.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        if (!TimeRoundTrips(session, bytes, warmup, timed, &samples, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        ReportSamples(state, samples);
    }
}

void BM_ReplyLatency(benchmark::State& state)
{
    MeasureTerminal(state, Poll(POLL_B), POLL_WARMUP, TIMED_POLLS);
}
BENCHMARK(BM_ReplyLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FormReplyLatency(benchmark::State& state)
{
    const std::string form = Message(FormText());
    state.SetLabel(std::to_string(form.size()) + "-byte form");
    MeasureTerminal(state, form, FORM_WARMUP, TIMED_FORMS);
}
BENCHMARK(BM_FormReplyLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
