// Form round trips per second of velmar-drive against velmar-host on
// loopback (the order form in, three fields typed, transmit, the host's
// answer in, transmit, the form in again), beside the same exchange played
// by a plain client that answers with bytes prepared in advance and looks at
// nothing but the frame type. Both talk to the same host, which polls every
// 10 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int ROUNDS = 20;  // form round trips in one run
constexpr int TIMEOUT_MS = 60000;
constexpr char SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, DC2 = 0x12, DC3 = 0x13;
constexpr size_t READ_BYTES = 4096;

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

pid_t Spawn(const std::vector<std::string>& args, int outFd)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (outFd >= 0)
        dup2(outFd, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    if (outFd < 0)
        dup2(null, 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// velmar-host with the built-in demo on a free port, for the whole run. Its
// report goes to a file, which never fills as a pipe would.
class CHost {
public:
    CHost()
    {
        char name[] = "/tmp/velmar-bench-host-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            return;
        m_strReport = name;
        m_nPid = Spawn({VELMAR_HOST_BIN, "--port", "0", "--qlsa", "44", "--poll-ms", "10"}, fd);
        close(fd);
        const long long end = NowMs() + TIMEOUT_MS;
        while (m_nPort == 0 && NowMs() < end) {
            std::ifstream report(m_strReport);
            std::string line;
            while (std::getline(report, line) && m_nPort == 0)
                if (line.rfind("listening on 127.0.0.1:", 0) == 0)
                    m_nPort = std::atoi(line.c_str() + std::strlen("listening on 127.0.0.1:"));
            usleep(10000);
        }
    }
    ~CHost()
    {
        if (m_nPid > 0) {
            kill(m_nPid, SIGTERM);
            waitpid(m_nPid, nullptr, 0);
        }
        if (!m_strReport.empty())
            unlink(m_strReport.c_str());
    }
    int Port() const { return m_nPort; }

private:
    pid_t m_nPid = -1;
    std::string m_strReport;
    int m_nPort = 0;
};

CHost& Host()
{
    static CHost host;
    return host;
}

// The host serves one terminal at a time: it must have seen the last one
// go before the next connects. Not part of the measured time.
void LetHostSeeTheClose()
{
    usleep(50000);
}

std::string DriveScript()
{
    std::string round = "wait-text \"Order entry form\"\n"
                        "type \"Ada Lovelace\"\ncursor 7 13\ntype \"Engines\"\ncursor 13 13\ntype \"urgent\"\n"
                        "key transmit\n"
                        "wait-text \"Order received\"\n"
                        "key transmit\n";
    std::string script;
    for (int i = 0; i < ROUNDS; ++i)
        script += round;
    return script + "wait-text \"Order entry form\"\n";
}

void BM_DriveRoundTrips(benchmark::State& state)
{
    if (Host().Port() == 0) {
        state.SkipWithError("velmar-host did not start");
        return;
    }
    const std::string path = "/tmp/velmar-bench-drive.script";
    std::ofstream(path) << DriveScript();
    double cpuUs = 0;
    for (auto _ : state) {
        const long long start = NowMs();
        const pid_t pid = Spawn({VELMAR_DRIVE_BIN, "--port", std::to_string(Host().Port()), "--qlsa", "44",
                                 "--timeout-ms", std::to_string(TIMEOUT_MS), "--script", path},
                                -1);
        int status = 0;
        rusage usage {};
        wait4(pid, &status, 0, &usage);
        cpuUs += usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
                 usage.ru_stime.tv_usec;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("velmar-drive failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(NowMs() - start) / 1000.0);
        LetHostSeeTheClose();
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(ROUNDS) * state.iterations(), benchmark::Counter::kIsRate);
    // The driver's own processor time, start-up included: what it costs
    // beside the host's poll gaps that bound the rate.
    state.counters["drive_cpu_us_per_round_trip"] = cpuUs / (static_cast<double>(ROUNDS) * state.iterations());
}
BENCHMARK(BM_DriveRoundTrips)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string Block(const std::string& text)
{
    char check = STX;
    for (char c : text)
        check ^= c;
    check ^= ETX;
    return std::string("\x16\x16\x01\x00\x02", 5) + text + std::string(1, ETX) + std::string(1, check);
}

// The block the driver sends for the filled form, byte for byte.
std::string FormBlock()
{
    auto field = [](char mark, const std::string& text, size_t cells) {
        return std::string(1, mark) + text + std::string(cells - text.size(), ' ');
    };
    return Block(field(DC2, "Ada Lovelace", 30) + field(DC2, "Engines", 30) + field(DC3, "", 6) +
                 field(DC2, "", 10) + field(DC2, "urgent", 6));
}

// One connection played from prepared bytes: a message is acknowledged and
// arms the block that answers it; a poll gets the armed block, the reset
// poll nothing. Returns false when the exchange breaks off.
bool RawRounds(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    const std::string ack("\x16\x16\x60\x06", 4);
    const std::string formBlock = FormBlock();
    const std::string emptyBlock = Block("");
    const std::string* pArmed = nullptr;
    int forms = 0;
    const long long end = NowMs() + TIMEOUT_MS;
    char buf[READ_BYTES];
    while (forms <= ROUNDS && NowMs() < end) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 6)
            break;
        if (buf[2] == SOH) {
            const bool form = memmem(buf, static_cast<size_t>(n), "Order entry form", 16) != nullptr;
            forms += form ? 1 : 0;
            pArmed = form ? &formBlock : &emptyBlock;
            send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
        } else if (buf[2] == EOT && buf[4] != 0) {
            const std::string& reply = pArmed ? *pArmed : ack;
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    close(fd);
    return forms > ROUNDS;
}

void BM_RawRoundTrips(benchmark::State& state)
{
    if (Host().Port() == 0) {
        state.SkipWithError("velmar-host did not start");
        return;
    }
    for (auto _ : state) {
        const long long start = NowMs();
        if (!RawRounds(Host().Port())) {
            state.SkipWithError("the raw exchange broke off");
            return;
        }
        state.SetIterationTime(static_cast<double>(NowMs() - start) / 1000.0);
        LetHostSeeTheClose();
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(ROUNDS) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawRoundTrips)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
