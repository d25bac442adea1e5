// velmar-web's speed and scale, with WebSocket clients written here (Beast
// on one thread, every wait bounded) against the real velmar-web and
// velmar-host on loopback: the bytes of a screen update beside the whole
// screen's, the time from a typed key's message to the screen change that
// answers it, and many sessions of one velmar-web process signing on and
// off at once, with its resident memory. bench/run sets each beside its limit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filelimit.h"
#include "procfs.h"
#include "signon.h"
#include "spawn.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int LISTEN_TIMEOUT_MS = 10000;
constexpr int WAIT_MS = 10000;
constexpr int STOP_GRACE_MS = 5000;
constexpr int WAIT_POLL_MS = 5;
constexpr int POLL_MS = 10;  // the host's poll interval under many sessions

// Typed keys: one character, then the cursor back onto its cell, so that
// every timed key changes a cell. Paced under the server's message rate
// (100 a second per session).
constexpr int KEY_WARMUP = 20;
constexpr int KEY_SAMPLES = 200;
constexpr int KEY_PACE_MS = 25;
constexpr int ECHO_SAMPLES = 20;  // one-character echoes whose sizes are averaged

constexpr int SIGN_ONS_PER_SESSION = 10;  // two round trips each: sign on, sign off
constexpr int SESSIONS_TIMEOUT_MS = 120000;
constexpr int SESSION_COUNTS[] = {1, 100, 1000};
// Upgrades in flight at once. Every client here comes from 127.0.0.1, and
// velmar-web lets one address hold at most 32 connections that are not yet
// sessions (a newer one closes its oldest); a crowd of browsers comes from
// many addresses and would not all arrive in the same millisecond.
constexpr int MAX_OPENING = 16;

// Idle sessions: the host polls each of them and nothing else is on the line.
constexpr int IDLE_SESSIONS = 1000;
constexpr int IDLE_SPANS = 5;
constexpr int IDLE_SPAN_MS = 5000;
constexpr double POLL_BYTES = 6.0;  // SYN SYN EOT, the address, the heading byte, ENQ
const std::string kHostBytesMetric = "velmar_web_host_received_bytes_total ";

const std::string kHostListening = "listening on 127.0.0.1:";
const std::string kWebListening = "listening on http://127.0.0.1:";

// ---------------------------------------------------------------------------
// Clocks, files and samples

double NowUs()
{
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

double Percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[at];
}

// ---------------------------------------------------------------------------
// The two programs

// A program whose standard output goes to a file in the build tree; stopped
// and reaped when the object goes.
class CProgram {
public:
    CProgram() = default;
    ~CProgram() { Stop(); }
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    // Starts it and reads the port it prints after marker; 0 when it did not.
    int Start(const std::vector<std::string>& args, const std::string& outPath, const std::string& marker)
    {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            return 0;
        m_pid = benchspawn::Spawn(args, out, out, false);
        close(out);
        if (m_pid <= 0)
            return 0;
        return benchproc::ListeningPort(outPath, marker, LISTEN_TIMEOUT_MS, WAIT_POLL_MS);
    }

    pid_t Pid() const { return m_pid; }

    // SIGTERM, then SIGKILL when it has not ended within a grace period.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const double end = NowUs() + STOP_GRACE_MS * 1e3;
        while (NowUs() < end) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_POLL_MS));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

std::string WorkDir()
{
    mkdir(VELMAR_WEB_BENCH_DIR, 0700);
    return VELMAR_WEB_BENCH_DIR;
}

// velmar-host (the demo, or the sign-on script for many sessions) and
// velmar-web in front of it, both on free loopback ports.
struct CServers {
    CProgram host;
    CProgram web;
    int nWebPort = 0;

    bool Start(int nSessions, const std::string& strName, std::string& strError)
    {
        // A thousand sessions hold three thousand sockets here and in the two programs.
        unsigned long long nLimit = 0;
        vtools::FitOpenFiles(0, nLimit);
        const std::string dir = WorkDir();
        std::vector<std::string> hostArgs = {VELMAR_HOST_BIN, "--port", "0"};
        if (nSessions > 0) {
            const std::string script = dir + "/signon.script";
            if (!benchproc::WriteFile(script, benchsignon::kHostScript)) {
                strError = "cannot write the host's script";
                return false;
            }
            hostArgs.insert(hostArgs.end(), {"--sessions", std::to_string(nSessions), "--poll-ms",
                                             std::to_string(POLL_MS), script});
        }
        const int nHostPort = host.Start(hostArgs, dir + "/host-" + strName + ".txt", kHostListening);
        if (nHostPort == 0) {
            strError = "velmar-host did not start: see " + dir + "/host-" + strName + ".txt";
            return false;
        }
        nWebPort = web.Start({VELMAR_WEB_BIN, "--listen", "127.0.0.1:0", "--host", "127.0.0.1", "--port",
                              std::to_string(nHostPort), "--max-sessions", std::to_string(std::max(nSessions, 1)),
                              "--www", VELMAR_SOURCE_DIR "/tools/velmar-web/www"},
                             dir + "/web-" + strName + ".txt", kWebListening);
        if (nWebPort == 0) {
            strError = "velmar-web did not start: see " + dir + "/web-" + strName + ".txt";
            return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// A page as the server sees it

// One browser tab: a WebSocket with the page's Host and Origin, the screen
// it is told about, and a queue of messages to send (one write at a time).
// Runs on the io_context it is given; onMessage is called after each
// screen message is applied.
class CPage {
public:
    CPage(asio::io_context& io, int nPort) : m_nPort(nPort), m_ws(io) {}

    std::function<void()> onOpen;
    std::function<void(const std::string&)> onMessage;
    std::function<void(const std::string&)> onFailure;

    void Open()
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_nPort));
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(SESSIONS_TIMEOUT_MS));
        beast::get_lowest_layer(m_ws).async_connect(endpoint, [this](beast::error_code ec) {
            if (ec)
                return Fail("connect: " + ec.message());
            beast::get_lowest_layer(m_ws).expires_never();
            // As browsers do: a message goes out at once, not after the
            // acknowledgement of the one before.
            beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ec);
            const std::string strHost = "127.0.0.1:" + std::to_string(m_nPort);
            m_ws.set_option(websocket::stream_base::decorator(
                [strHost](websocket::request_type& request) { request.set("Origin", "http://" + strHost); }));
            m_ws.async_handshake(strHost, "/ws", [this](beast::error_code e) {
                if (e)
                    return Fail("handshake: " + e.message());
                if (onOpen)
                    onOpen();
                ReadNext();
            });
        });
    }

    void Send(std::string strMessage)
    {
        m_queue.push_back(std::move(strMessage));
        if (m_queue.size() == 1)
            WriteNext();
    }

    void Close()
    {
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().close(ec);
    }

    std::string Row(int nRow) const { return nRow < static_cast<int>(m_vRows.size()) ? m_vRows[nRow] : ""; }

private:
    void Fail(const std::string& strWhy)
    {
        if (onFailure)
            onFailure(strWhy);
    }

    void ReadNext()
    {
        m_ws.async_read(m_buffer, [this](beast::error_code ec, size_t) {
            if (ec)
                return Fail("read: " + ec.message());
            const std::string strMessage = beast::buffers_to_string(m_buffer.data());
            m_buffer.consume(m_buffer.size());
            Apply(strMessage);
            if (onMessage)
                onMessage(strMessage);
            ReadNext();
        });
    }

    void WriteNext()
    {
        m_ws.async_write(asio::buffer(m_queue.front()), [this](beast::error_code ec, size_t) {
            if (ec)
                return Fail("write: " + ec.message());
            m_queue.pop_front();
            if (!m_queue.empty())
                WriteNext();
        });
    }

    // The screen as the page shows it: runs of cells written in; screen
    // codes are Latin-1, one or two bytes of UTF-8 each.
    void Apply(const std::string& strMessage)
    {
        json::error_code ec;
        const json::value value = json::parse(strMessage, ec);
        if (ec || !value.is_object())
            return;
        const json::object& message = value.as_object();
        if (message.contains("full"))
            m_vRows.assign(static_cast<size_t>(message.at("rows").as_int64()),
                           std::string(static_cast<size_t>(message.at("cols").as_int64()), ' '));
        if (!message.contains("cells"))
            return;
        for (const json::value& run : message.at("cells").as_array()) {
            const json::array& cell = run.as_array();
            const size_t r = static_cast<size_t>(cell.at(0).as_int64());
            size_t c = static_cast<size_t>(cell.at(1).as_int64());
            const json::string& text = cell.at(2).as_string();
            for (size_t i = 0; i < text.size() && r < m_vRows.size(); ++c) {
                unsigned ch = static_cast<unsigned char>(text[i]);
                const bool bTwoBytes = ch >= 0xC0 && i + 1 < text.size();
                if (bTwoBytes)
                    ch = ((ch & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
                i += bTwoBytes ? 2 : 1;
                if (c < m_vRows[r].size())
                    m_vRows[r][c] = static_cast<char>(ch);
            }
        }
    }

    int m_nPort;
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    std::vector<std::string> m_vRows;
};

// Runs io until done() or the time is up; false when the time was up.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done, int nTimeoutMs)
{
    const double end = NowUs() + nTimeoutMs * 1e3;
    while (!done()) {
        if (NowUs() >= end)
            return false;
        // One handler at a time, so that done() is seen as soon as it holds.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(WAIT_POLL_MS));
    }
    return true;
}

std::string TextMessage(const std::string& strText)
{
    return json::serialize(json::object {{"type", "text"}, {"text", strText}});
}

const std::string kTransmit = R"({"type":"key","name":"transmit"})";
const std::string kLeft = R"({"type":"key","name":"left"})";

// ---------------------------------------------------------------------------
// One page on the demo: what it is sent, and how soon

// A page with the demo's first form on its screen; the sizes of the first
// message (the whole screen) and of those that brought the form.
struct CDemoPage {
    asio::io_context io;
    CPage page {io, 0};
    std::vector<std::string> vMessages;
    std::string strFailure;

    explicit CDemoPage(int nPort) : page(io, nPort)
    {
        page.onMessage = [this](const std::string& m) { vMessages.push_back(m); };
        page.onFailure = [this](const std::string& why) { strFailure = why; };
    }

    bool OpenOnForm()
    {
        page.Open();
        return RunUntil(io, [this] { return !strFailure.empty() || page.Row(5).find("Name") != std::string::npos; },
                        WAIT_MS) &&
               strFailure.empty();
    }

    // Sends a message and waits for the next screen message; its time in
    // microseconds, or a negative number when none came.
    double Exchange(const std::string& strMessage)
    {
        const size_t nBefore = vMessages.size();
        const double start = NowUs();
        page.Send(strMessage);
        if (!RunUntil(io, [&] { return vMessages.size() > nBefore || !strFailure.empty(); }, WAIT_MS) ||
            !strFailure.empty())
            return -1.0;
        return NowUs() - start;
    }
};

void BM_WebUpdateBytes(benchmark::State& state)
{
    CServers servers;
    std::string error;
    if (!servers.Start(0, "bytes", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        CDemoPage demo(servers.nWebPort);
        if (!demo.OpenOnForm()) {
            state.SkipWithError(("the demo's form did not come: " + demo.strFailure).c_str());
            return;
        }
        double formBytes = 0.0;
        for (size_t i = 1; i < demo.vMessages.size(); ++i)
            formBytes += static_cast<double>(demo.vMessages[i].size());
        double echoBytes = 0.0;
        for (int i = 0; i < ECHO_SAMPLES; ++i) {
            const size_t nBefore = demo.vMessages.size();
            if (demo.Exchange(TextMessage(std::string(1, static_cast<char>('A' + i % 26)))) < 0.0) {
                state.SkipWithError("no screen change came for a typed character");
                return;
            }
            echoBytes += static_cast<double>(demo.vMessages[nBefore].size());
            std::this_thread::sleep_for(std::chrono::milliseconds(KEY_PACE_MS));
        }
        state.counters["full_screen_bytes"] = static_cast<double>(demo.vMessages.front().size());
        state.counters["form_bytes"] = formBytes;
        state.counters["form_messages"] = static_cast<double>(demo.vMessages.size() - 1 - ECHO_SAMPLES);
        state.counters["echo_bytes"] = echoBytes / ECHO_SAMPLES;
    }
}
BENCHMARK(BM_WebUpdateBytes)->Iterations(1);

// From a typed character's message sent to the screen message that shows
// it: no host round trip, so this is velmar-web's share (the terminal
// session, the change found and written as JSON, WebSocket both ways).
void BM_WebKeyToScreen(benchmark::State& state)
{
    CServers servers;
    std::string error;
    if (!servers.Start(0, "keys", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        CDemoPage demo(servers.nWebPort);
        if (!demo.OpenOnForm()) {
            state.SkipWithError(("the demo's form did not come: " + demo.strFailure).c_str());
            return;
        }
        std::vector<double> samples;
        for (int i = 0; i < KEY_WARMUP + KEY_SAMPLES; ++i) {
            const double us = demo.Exchange(TextMessage(std::string(1, static_cast<char>('A' + i % 2))));
            if (us < 0.0 || demo.Exchange(kLeft) < 0.0) {
                state.SkipWithError("no screen change came for a typed key");
                return;
            }
            if (i >= KEY_WARMUP)
                samples.push_back(us);
            std::this_thread::sleep_for(std::chrono::milliseconds(KEY_PACE_MS));
        }
        const double median = Percentile(samples, 0.50);
        state.SetIterationTime(median / 1e6);
        state.counters["median_us"] = median;
        state.counters["p99_us"] = Percentile(samples, 0.99);
        state.counters["samples"] = static_cast<double>(samples.size());
    }
}
BENCHMARK(BM_WebKeyToScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The limit of that path: the same text message to a WebSocket echo server
// of this program on loopback and back, the server on a thread of its own.
class CEchoServer {
public:
    explicit CEchoServer(asio::io_context& io) : m_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), m_ws(io)
    {
        m_acceptor.async_accept(beast::get_lowest_layer(m_ws).socket(), [this](beast::error_code ec) {
            if (!ec)
                m_ws.async_accept([this](beast::error_code e) {
                    if (!e)
                        Echo();
                });
        });
    }
    int Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Echo()
    {
        m_ws.async_read(m_buffer, [this](beast::error_code ec, size_t) {
            if (ec)
                return;
            m_ws.text(true);
            m_ws.async_write(m_buffer.data(), [this](beast::error_code e, size_t) {
                m_buffer.consume(m_buffer.size());
                if (!e)
                    Echo();
            });
        });
    }

    tcp::acceptor m_acceptor;
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
};

void BM_WebSocketEcho(benchmark::State& state)
{
    for (auto _ : state) {
        asio::io_context serverIo;
        CEchoServer server(serverIo);
        std::thread serving([&serverIo] { serverIo.run(); });
        std::vector<double> samples;
        std::string strFailure;
        {
            CDemoPage echo(server.Port());
            bool bOpen = false;
            echo.page.onOpen = [&bOpen] { bOpen = true; };
            echo.page.Open();
            if (!RunUntil(echo.io, [&] { return bOpen || !echo.strFailure.empty(); }, WAIT_MS) || !bOpen)
                strFailure = "the echo server did not take the upgrade: " + echo.strFailure;
            for (int i = 0; i < KEY_WARMUP + KEY_SAMPLES && strFailure.empty(); ++i) {
                const double us = echo.Exchange(TextMessage(std::string(1, static_cast<char>('A' + i % 2))));
                if (us < 0.0)
                    strFailure = "the echo did not come back: " + echo.strFailure;
                else if (i >= KEY_WARMUP)
                    samples.push_back(us);
            }
            echo.page.Close();
        }
        serverIo.stop();
        serving.join();
        if (!strFailure.empty()) {
            state.SkipWithError(strFailure.c_str());
            return;
        }
        const double median = Percentile(samples, 0.50);
        state.SetIterationTime(median / 1e6);
        state.counters["median_us"] = median;
        state.counters["p99_us"] = Percentile(samples, 0.99);
        state.counters["samples"] = static_cast<double>(samples.size());
    }
}
BENCHMARK(BM_WebSocketEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Many sessions of one velmar-web

// One operator: waits for the sign-on form and for Go, signs on as
// user<n>, sees the name come back, signs off, a few times over; each round
// trip timed from Transmit sent to the screen that answers it.
class COperator {
public:
    COperator(asio::io_context& io, int nPort, int n, std::vector<double>& times, std::function<void()> onOpen)
        : m_page(io, nPort), m_strUser("user" + std::to_string(n)), m_times(times)
    {
        m_page.onOpen = std::move(onOpen);
        m_page.onMessage = [this](const std::string&) { Step(); };
        m_page.onFailure = [this](const std::string& why) {
            if (!m_bDone)
                m_strFailure = why;
        };
    }

    void Open() { m_page.Open(); }
    void Close() { m_page.Close(); }
    void Go()
    {
        m_bGo = true;
        Step();
    }
    bool Done() const { return m_bDone; }
    bool SignedOn() const { return m_bReady; }
    const std::string& Failure() const { return m_strFailure; }

private:
    enum class EWait { SIGN_ON, WELCOME, SIGNED_OFF };

    void Step()
    {
        if (m_bDone)
            return;
        const bool bSignOn = m_page.Row(0).rfind("SIGN ON", 0) == 0;
        switch (m_eWait) {
        case EWait::SIGN_ON:
        case EWait::SIGNED_OFF:
            if (!bSignOn)
                return;
            if (m_eWait == EWait::SIGNED_OFF) {
                m_times.push_back(NowUs() - m_sentUs);
                if (++m_nSignOns == SIGN_ONS_PER_SESSION) {
                    m_bDone = true;
                    return;
                }
            }
            m_bReady = true;
            if (!m_bGo)
                return;
            m_page.Send(TextMessage(m_strUser));
            Transmit(EWait::WELCOME);
            return;
        case EWait::WELCOME:
            if (m_page.Row(3).find("Hello " + m_strUser + ",") == std::string::npos)
                return;
            m_times.push_back(NowUs() - m_sentUs);
            Transmit(EWait::SIGNED_OFF);
            return;
        }
    }

    void Transmit(EWait eNext)
    {
        m_eWait = eNext;
        m_sentUs = NowUs();
        m_page.Send(kTransmit);
    }

    CPage m_page;
    std::string m_strUser;
    std::vector<double>& m_times;
    EWait m_eWait = EWait::SIGN_ON;
    double m_sentUs = 0.0;
    int m_nSignOns = 0;
    bool m_bReady = false;
    bool m_bGo = false;
    bool m_bDone = false;
    std::string m_strFailure;
};

// Operators on pages of their own, opened at most MAX_OPENING at a time
// (each page that opens lets the next one start).
class CCrowd {
public:
    CCrowd(asio::io_context& io, int nPort, int nSessions, std::vector<double>& times) : m_io(io)
    {
        for (int n = 0; n < nSessions; ++n)
            m_vOperators.push_back(std::make_unique<COperator>(io, nPort, n, times, [this] { OpenNext(); }));
    }
    CCrowd(const CCrowd&) = delete;
    CCrowd& operator=(const CCrowd&) = delete;

    // Every session open on its sign-on form, or one failed; false when the
    // time was up first.
    bool Open()
    {
        for (int n = 0; n < MAX_OPENING; ++n)
            OpenNext();
        const long nAll = static_cast<long>(m_vOperators.size());
        return RunUntil(m_io, [&] { return Failed() || Count(&COperator::SignedOn) == nAll; }, SESSIONS_TIMEOUT_MS);
    }

    long Count(bool (COperator::*what)() const) const
    {
        return static_cast<long>(std::count_if(m_vOperators.begin(), m_vOperators.end(),
                                               [&](const auto& op) { return ((*op).*what)(); }));
    }

    bool Failed() const { return !FirstFailure().empty(); }

    std::string FirstFailure() const
    {
        for (const auto& op : m_vOperators)
            if (!op->Failure().empty())
                return op->Failure();
        return std::string();
    }

    std::vector<std::unique_ptr<COperator>>& Operators() { return m_vOperators; }

private:
    void OpenNext()
    {
        if (m_nOpening < m_vOperators.size())
            m_vOperators[m_nOpening++]->Open();
    }

    asio::io_context& m_io;
    std::vector<std::unique_ptr<COperator>> m_vOperators;
    size_t m_nOpening = 0;
};

void BM_WebSessions(benchmark::State& state, int nSessions)
{
    CServers servers;
    std::string error;
    if (!servers.Start(nSessions, std::to_string(nSessions), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double idleRss = static_cast<double>(benchproc::ReadRssKb(servers.web.Pid()));
    for (auto _ : state) {
        asio::io_context io;
        std::vector<double> times;
        times.reserve(static_cast<size_t>(nSessions) * SIGN_ONS_PER_SESSION * 2);
        CCrowd crowd(io, servers.nWebPort, nSessions, times);
        // Every session open on its sign-on form; then all of them at once.
        const bool bOpened = crowd.Open();
        const double openRss = static_cast<double>(benchproc::ReadRssKb(servers.web.Pid()));
        const double start = NowUs();
        const double webCpu = benchproc::ProcessCpu(servers.web.Pid()).Total();
        const double hostCpu = benchproc::ProcessCpu(servers.host.Pid()).Total();
        const double clientCpu = benchproc::ProcessCpu(getpid()).Total();
        for (auto& op : crowd.Operators())
            op->Go();
        const bool bFinished =
            bOpened && RunUntil(io, [&] { return crowd.Failed() || crowd.Count(&COperator::Done) == nSessions; },
                                SESSIONS_TIMEOUT_MS);
        const double wall = (NowUs() - start) / 1e6;
        // Every session still open: the server's memory at its fullest.
        const double rss = static_cast<double>(benchproc::ReadRssKb(servers.web.Pid()));
        state.counters["web_cpu_s"] = benchproc::ProcessCpu(servers.web.Pid()).Total() - webCpu;
        state.counters["host_cpu_s"] = benchproc::ProcessCpu(servers.host.Pid()).Total() - hostCpu;
        state.counters["client_cpu_s"] = benchproc::ProcessCpu(getpid()).Total() - clientCpu;
        const long passed = crowd.Count(&COperator::Done);
        for (auto& op : crowd.Operators())
            op->Close();
        if (!bFinished || passed != nSessions) {
            std::string why = std::to_string(passed) + " of " + std::to_string(nSessions) + " sessions passed";
            if (crowd.Failed())
                why += " (" + crowd.FirstFailure() + ")";
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(wall);
        state.counters["sessions"] = nSessions;
        state.counters["passed"] = static_cast<double>(passed);
        state.counters["round_trips"] = static_cast<double>(times.size());
        state.counters["round_trips_per_s"] = static_cast<double>(times.size()) / wall;
        state.counters["median_ms"] = Percentile(times, 0.50) / 1e3;
        state.counters["p99_ms"] = Percentile(times, 0.99) / 1e3;
        state.counters["web_rss_kb"] = rss;
        state.counters["web_open_rss_kb"] = openRss;
        state.counters["web_idle_rss_kb"] = idleRss;
        state.counters["wall_s"] = wall;
    }
}

// velmar-web's count of the bytes it has read from hosts, from its /metrics;
// -1 when that could not be read in time.
double HostBytesIn(int nPort)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(nPort));
    http::response<http::string_body> response;
    bool bRead = false;
    stream.expires_after(std::chrono::milliseconds(WAIT_MS));
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(nPort)),
                         [&](beast::error_code ec) {
                             if (ec)
                                 return;
                             http::async_write(stream, request, [&](beast::error_code ec2, size_t) {
                                 if (ec2)
                                     return;
                                 http::async_read(stream, buffer, response,
                                                  [&](beast::error_code ec3, size_t) { bRead = !ec3; });
                             });
                         });
    io.run_for(std::chrono::milliseconds(WAIT_MS));
    if (!bRead || response.result() != http::status::ok)
        return -1.0;
    const std::string& body = response.body();
    const size_t at = body.find("\n" + kHostBytesMetric);
    if (at == std::string::npos)
        return -1.0;
    return std::strtod(body.c_str() + at + 1 + kHostBytesMetric.size(), nullptr);
}

struct CPollSample {
    double dWebCpu = 0;
    double dHostCpu = 0;
    double dHostBytes = 0;
    double dUs = 0;
};

bool SamplePolls(const CServers& servers, CPollSample& sample)
{
    sample.dUs = NowUs();
    sample.dWebCpu = benchproc::ProcessCpuSeconds(servers.web.Pid());
    sample.dHostCpu = benchproc::ProcessCpuSeconds(servers.host.Pid());
    sample.dHostBytes = HostBytesIn(servers.nWebPort);
    return sample.dWebCpu >= 0 && sample.dHostCpu >= 0 && sample.dHostBytes >= 0;
}

// velmar-web's CPU per host poll with every session open on its sign-on form
// and left alone: the host polls each one every POLL_MS and nothing else is
// on the line, so the bytes velmar-web read from the host over six are the
// polls. CPU time per poll counted holds up when the machine is busy (fewer
// polls come, each costing the same), where CPU per second of wall time
// would not. Medians of consecutive spans; the host's CPU per poll beside.
void BM_WebIdlePolls(benchmark::State& state)
{
    CServers servers;
    std::string error;
    if (!servers.Start(IDLE_SESSIONS, "idle", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        asio::io_context io;
        std::vector<double> times;
        CCrowd crowd(io, servers.nWebPort, IDLE_SESSIONS, times);
        if (!crowd.Open() || crowd.Failed()) {
            state.SkipWithError(("the sessions did not open: " + crowd.FirstFailure()).c_str());
            return;
        }
        std::vector<double> webUs, hostUs, perSecond;
        CPollSample start, end;
        bool bSampled = SamplePolls(servers, start);
        for (int span = 0; span < IDLE_SPANS && bSampled; ++span) {
            // The pages keep reading, as open pages do.
            io.restart();
            io.run_for(std::chrono::milliseconds(IDLE_SPAN_MS));
            bSampled = SamplePolls(servers, end);
            const double polls = (end.dHostBytes - start.dHostBytes) / POLL_BYTES;
            if (polls <= 0)
                break;
            webUs.push_back((end.dWebCpu - start.dWebCpu) * 1e6 / polls);
            hostUs.push_back((end.dHostCpu - start.dHostCpu) * 1e6 / polls);
            perSecond.push_back(polls * 1e6 / (end.dUs - start.dUs));
            start = end;
        }
        for (auto& op : crowd.Operators())
            op->Close();
        if (!bSampled || static_cast<int>(webUs.size()) != IDLE_SPANS || crowd.Failed()) {
            state.SkipWithError("the polls could not be counted or a session failed during the spans");
            return;
        }
        state.SetIterationTime(IDLE_SPANS * IDLE_SPAN_MS / 1e3);
        state.counters["sessions"] = IDLE_SESSIONS;
        state.counters["web_cpu_us_per_poll"] = Percentile(webUs, 0.50);
        state.counters["web_cpu_us_per_poll_min"] = *std::min_element(webUs.begin(), webUs.end());
        state.counters["web_cpu_us_per_poll_max"] = *std::max_element(webUs.begin(), webUs.end());
        state.counters["host_cpu_us_per_poll"] = Percentile(hostUs, 0.50);
        state.counters["polls_per_s"] = Percentile(perSecond, 0.50);
        state.counters["load_1m"] = benchproc::LoadAverage();
    }
}
BENCHMARK(BM_WebIdlePolls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

const bool kRegistered = [] {
    for (int nSessions : SESSION_COUNTS)
        benchmark::RegisterBenchmark(("BM_WebSessions_" + std::to_string(nSessions)).c_str(), BM_WebSessions,
                                     nSessions)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
