// Many operators against one host: velmar-drive --terminals N against
// velmar-host --sessions N polling every 10 ms, both real processes on
// loopback, for 1, 10, 100 and 1000 terminals. Each terminal signs on and
// off a few times as its own user; the figures are the driver's own: how
// many terminals passed, the round trips per second of them all together,
// the response times, and the resident memory and CPU time of both
// processes. bench/run sets the curve beside its limits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procfs.h"

#include "signon.h"
#include "spawn.h"

namespace {

// ---------------------------------------------------------------------------
// The load

constexpr int POLL_MS = 10;
constexpr int SIGN_ONS_PER_TERMINAL = 10;  // two round trips each: sign on, sign off
constexpr int DRIVE_TIMEOUT_MS = 120000;  // a terminal's whole script
constexpr int RUN_TIMEOUT_MS = 180000;    // the driver's process
constexpr int LISTEN_TIMEOUT_MS = 10000;
constexpr int STOP_GRACE_MS = 5000;
constexpr int WAIT_POLL_MS = 5;
constexpr int TERMINAL_COUNTS[] = {1, 10, 100, 1000};

// The host's two screens: a sign-on form and a welcome that echoes the user.
using benchproc::CCpu;
using benchproc::ProcessCpu;
using benchproc::ReadFile;
using benchproc::WriteFile;
using benchsignon::kHostScript;

// Each terminal signs on as user<its number>, sees its own name come back,
// and signs off, a few times over.
std::string DriveScript()
{
    std::string script = "wait-text \"SIGN ON\" timeout 60000\n";
    for (int i = 0; i < SIGN_ONS_PER_TERMINAL; ++i)
        script += "type \"user{n}\"\n"
                  "key transmit\n"
                  "wait-text \"Hello user{n},\" timeout 60000\n"
                  "key transmit\n"
                  "wait-text \"SIGN ON\" timeout 60000\n";
    return script;
}

// ---------------------------------------------------------------------------
// Clocks and files

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The scripts and the two programs' reports, in the build tree: each run
// replaces the last, and a run that fails leaves them to be read.
std::string WorkDir()
{
    mkdir(VELMAR_SCALE_DIR, 0700);
    return VELMAR_SCALE_DIR;
}

// ---------------------------------------------------------------------------
// Child processes

// Time a process has spent ready to run but waiting for a core, from
// /proc/PID/schedstat (its second field, in nanoseconds); 0 when gone.
double RunQueueSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double running = 0.0;
    double waiting = 0.0;
    if (!(in >> running >> waiting))
        return 0.0;
    return waiting / 1e9;
}

// A program with its standard output in a file; stopped and reaped when the
// object goes, so that a failed measurement leaves nothing behind.
class CProcess {
public:
    CProcess() = default;
    ~CProcess() { Stop(); }
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& outPath)
    {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            return false;
        m_pid = benchspawn::Spawn(args, out, -1, false);
        close(out);
        return m_pid > 0;
    }

    pid_t Pid() const { return m_pid; }
    // The run-queue time last seen while it ran (see Wait).
    double RunQueueSeconds() const { return m_runQueueSeconds; }

    // Waits for the exit at most timeoutMs; its exit code and what it used,
    // or -1 when it has not ended.
    int Wait(int timeoutMs, rusage& usage)
    {
        const long long end = NowMs() + timeoutMs;
        while (m_pid > 0) {
            // Read while it can be: its /proc entry goes when it is reaped.
            const double seen = ::RunQueueSeconds(m_pid);
            if (seen > 0.0)
                m_runQueueSeconds = seen;
            int status = 0;
            const pid_t r = wait4(m_pid, &status, WNOHANG, &usage);
            if (r == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (NowMs() >= end)
                return -1;
            SleepMs(WAIT_POLL_MS);
        }
        return -1;
    }

    // SIGTERM, then SIGKILL when it has not ended within a grace period.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        rusage usage {};
        kill(m_pid, SIGTERM);
        if (Wait(STOP_GRACE_MS, usage) >= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    double m_runQueueSeconds = 0.0;
};

// The port the host prints in its first lines ("listening on 127.0.0.1:N").
int ListeningPort(const std::string& outPath)
{
    return benchproc::ListeningPort(outPath, "listening on 127.0.0.1:", LISTEN_TIMEOUT_MS, WAIT_POLL_MS);
}

// ---------------------------------------------------------------------------
// The driver's report

struct CReport {
    int passed = -1;
    int terminals = 0;
    double roundTrips = 0.0;
    double perSecond = 0.0;
    double medianMs = 0.0;
    double p90Ms = 0.0;
    double p99Ms = 0.0;
    double maxMs = 0.0;
};

// "N of M terminals passed", "round trips: X in S s, R per second",
// "response time: median A ms, p90 B ms, p99 C ms, max D ms".
CReport ParseReport(const std::string& text)
{
    CReport report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" terminals passed") != std::string::npos)
            std::sscanf(line.c_str(), "%d of %d", &report.passed, &report.terminals);
        double seconds = 0.0;
        std::sscanf(line.c_str(), "round trips: %lf in %lf s, %lf per second", &report.roundTrips, &seconds,
                    &report.perSecond);
        std::sscanf(line.c_str(), "response time: median %lf ms, p90 %lf ms, p99 %lf ms, max %lf ms", &report.medianMs,
                    &report.p90Ms, &report.p99Ms, &report.maxMs);
    }
    return report;
}

double Seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// The benchmark

void BM_Scale(benchmark::State& state, int terminals)
{
    const std::string dir = WorkDir();
    const std::string hostScript = dir + "/signon.script";
    const std::string driveScript = dir + "/operator.script";
    const std::string hostOut = dir + "/host" + std::to_string(terminals) + ".txt";
    const std::string driveOut = dir + "/drive" + std::to_string(terminals) + ".txt";
    if (!WriteFile(hostScript, kHostScript) || !WriteFile(driveScript, DriveScript())) {
        state.SkipWithError("cannot write the scripts");
        return;
    }
    for (auto _ : state) {
        CProcess host;
        if (!host.Start({VELMAR_HOST_BIN, "--port", "0", "--sessions", std::to_string(terminals), "--poll-ms",
                         std::to_string(POLL_MS), hostScript},
                        hostOut)) {
            state.SkipWithError("cannot start velmar-host");
            return;
        }
        const int port = ListeningPort(hostOut);
        if (port == 0) {
            state.SkipWithError("velmar-host did not say where it listens");
            return;
        }
        CProcess drive;
        const long long start = NowMs();
        drive.Start({VELMAR_DRIVE_BIN, "--port", std::to_string(port), "--terminals", std::to_string(terminals),
                     "--timeout-ms", std::to_string(DRIVE_TIMEOUT_MS), "--script", driveScript},
                    driveOut);
        rusage usage {};
        const int exitCode = drive.Wait(RUN_TIMEOUT_MS, usage);
        const double wall = static_cast<double>(NowMs() - start) / 1000.0;
        const CCpu hostCpu = ProcessCpu(host.Pid());
        const double hostRunQueue = RunQueueSeconds(host.Pid());
        host.Stop();
        state.SetIterationTime(wall);
        const CReport report = ParseReport(ReadFile(driveOut));
        if (exitCode != 0 || report.passed != terminals) {
            state.SkipWithError(("not every terminal passed (exit " + std::to_string(exitCode) + "): see " + driveOut)
                                    .c_str());
            return;
        }
        state.counters["terminals"] = terminals;
        state.counters["passed"] = report.passed;
        state.counters["round_trips"] = report.roundTrips;
        state.counters["round_trips_per_s"] = report.perSecond;
        state.counters["median_ms"] = report.medianMs;
        state.counters["p90_ms"] = report.p90Ms;
        state.counters["p99_ms"] = report.p99Ms;
        state.counters["max_ms"] = report.maxMs;
        state.counters["drive_rss_kb"] = static_cast<double>(usage.ru_maxrss);
        state.counters["drive_user_s"] = Seconds(usage.ru_utime);
        state.counters["drive_sys_s"] = Seconds(usage.ru_stime);
        state.counters["host_user_s"] = hostCpu.user;
        state.counters["host_sys_s"] = hostCpu.system;
        // Ready to run, but the cores were busy: on a shared machine, part
        // of every response time.
        state.counters["host_runqueue_s"] = hostRunQueue;
        state.counters["drive_runqueue_s"] = drive.RunQueueSeconds();
        state.counters["wall_s"] = wall;
    }
}

// One run each: a run is a few seconds of whole processes, and its figures
// are distributions over thousands of round trips already.
const bool kRegistered = [] {
    for (int terminals : TERMINAL_COUNTS)
        benchmark::RegisterBenchmark(("BM_Scale_" + std::to_string(terminals)).c_str(), BM_Scale, terminals)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
