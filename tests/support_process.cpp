// Companion programs as child processes for end-to-end tests.
#include "support_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support_e2e.h"

// Runs a child program with its output in a temporary file and lets tests wait, up to a deadline,
// for text in that file or for the program's end. Start creates both, WaitForOutput polls the
// file, and WaitExit reaps the child. They share m_nPid, which is above 0 only while a child is
// still to be reaped. CHostProcess builds on this by reading its port from the output.
extern char** environ;

namespace {

constexpr int HOST_START_TIMEOUT_MS = 5000;
constexpr int STOP_GRACE_MS = 3000;
constexpr int POLL_STEP_MS = 50;
const std::string kListening = "listening on 127.0.0.1:";

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> EnvironmentWithoutDisplay()
{
    std::vector<std::string> env;
    // rfind from position 0 matches only at the start, so WAYLAND_DISPLAY= stays.
    for (char** e = environ; e && *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0)
            env.push_back(*e);
    return env;
}

}  // namespace

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // Moves on by the whole length of part, which must not be empty: "aa" counts twice in "aaaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

CToolProcess::~CToolProcess()
{
    Stop();
    if (!m_strOutFile.empty())
        unlink(m_strOutFile.c_str());
}

bool CToolProcess::Start(const std::vector<std::string>& args)
{
    // A writable array, because mkstemp puts the chosen name in place of the X's.
    char name[] = "/tmp/velmar-tool-e2e-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    close(fd);
    m_strOutFile = name;

    std::vector<std::string> argStrings = args;
    std::vector<std::string> envStrings = EnvironmentWithoutDisplay();
    std::vector<char*> argv = CStrings(argStrings);
    std::vector<char*> envp = CStrings(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_strOutFile.c_str(), O_WRONLY | O_TRUNC, 0);
    // Must follow the open of 1. Both streams then share one file offset, so neither overwrites
    // the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group under the child's own pid. Signal and Stop still address the child
    // alone.
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&m_nPid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the other methods from using it.
        m_nPid = -1;
        return false;
    }
    return true;
}

std::string CToolProcess::Output() const
{
    std::ifstream in(m_strOutFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CToolProcess::WaitForOutput(const std::string& text, int count, int timeoutMs) const
{
    const long long end = E2ENowMs() + timeoutMs;
    for (;;) {
        // Read once more after the deadline: a line may just have come.
        const bool late = E2ENowMs() >= end;
        // Counts from the start of the output, not from this call: to wait for a second line like
        // the first, pass 2.
        if (Occurrences(Output(), text) >= count)
            return true;
        if (late)
            return false;
        SleepMs(POLL_STEP_MS);
    }
}

bool CToolProcess::WaitExit(int timeoutMs, int* status)
{
    // After the child is reaped, repeated calls give the stored status again; it is -1 if none
    // ever ran.
    if (m_nPid <= 0) {
        *status = m_nStatus;
        return true;
    }
    const long long end = E2ENowMs() + timeoutMs;
    int raw = 0;
    for (;;) {
        const pid_t r = waitpid(m_nPid, &raw, WNOHANG);
        if (r == m_nPid)
            break;
        // m_nPid stays set here, so Stop can go on to SIGKILL and wait again.
        if (r < 0 || E2ENowMs() >= end)
            return false;
        SleepMs(POLL_STEP_MS / 5);
    }
    // Once reaped, the pid may go to another process, so it must not be signalled any more. An end
    // by SIGTERM (15) is stored as 143.
    m_nPid = -1;
    m_nStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    *status = m_nStatus;
    return true;
}

bool CToolProcess::Signal(int nSignal) const
{
    // The check matters beyond the result: kill with pid -1 would signal every process this user
    // may reach.
    return m_nPid > 0 && kill(m_nPid, nSignal) == 0;
}

void CToolProcess::Stop()
{
    if (m_nPid <= 0)
        return;
    int status = 0;
    kill(m_nPid, SIGTERM);
    if (WaitExit(STOP_GRACE_MS, &status))
        return;
    kill(m_nPid, SIGKILL);
    WaitExit(STOP_GRACE_MS, &status);
}

bool CHostProcess::Start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {VELMAR_HOST_BIN, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The base is named because a plain Start would call this method again. If the wait fails, the
    // child runs on until Stop or the destructor.
    if (!CToolProcess::Start(argv) || !WaitForOutput(kListening, 1, HOST_START_TIMEOUT_MS))
        return false;
    const std::string out = Output();
    m_nPort = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
    return m_nPort > 0;
}
