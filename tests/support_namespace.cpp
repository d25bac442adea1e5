// Private mount namespaces for tests, through unshare(1).
#include "support_namespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

// Runs a program through unshare with a shell script that does the mounts first, and holds a bound
// UDP socket for resolver tests. RunInMountNamespace does the work; the probe and the rerun of
// this test program both go through it. RunTestsBehindSilentNameServer probes first, then builds
// the server, then runs the tests with the server's mount commands.
extern char** environ;

namespace {

constexpr int POLL_STEP_MS = 20;
constexpr int PROBE_TIMEOUT_MS = 5000;
constexpr unsigned short DNS_PORT = 53;
constexpr int ADDRESS_TRIES = 20;

std::string SelfPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating zero, so the length comes from n.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so it closes the word, adds \' and reopens:
    // it's becomes 'it'\''s'. Empty text gives '', still one argument.
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int RunInMountNamespace(const std::string& setup, const std::vector<std::string>& argv, int timeoutMs)
{
    // With set -e a failed mount ends the script before the program can start on the machine's own
    // files. exec replaces the shell, so pid is the program itself and the kill below reaches it.
    std::string script = setup.empty() ? "exec" : "set -e; " + setup + "; exec";
    for (const std::string& arg : argv)
        script += " " + ShellQuote(arg);
    std::vector<std::string> args = {"unshare", "-m", "--", "/bin/sh", "-c", script};
    std::vector<char*> raw;
    // These pointers lead into args, which must stay unchanged until the spawn.
    for (std::string& arg : args)
        raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, raw.data(), environ) != 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // WNOHANG gives 0 while the child runs, which leaves room to check the deadline between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
    }
    // A program ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MountNamespaceRefusal()
{
    // A bind mount of a file onto itself is the least a test needs.
    const int rc = RunInMountNamespace("mount --bind /etc/hosts /etc/hosts", {"true"}, PROBE_TIMEOUT_MS);
    if (rc == 0)
        return std::string();
    return "private mount namespaces are not allowed here (unshare -m and a bind mount failed, status " +
           std::to_string(rc) + ")";
}

int RunTestsInMountNamespace(const std::string& setup, const std::string& filter, int timeoutMs)
{
    return RunInMountNamespace(setup, {SelfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                               timeoutMs);
}

CSilentNameServer::CSilentNameServer(const std::string& folder)
    : m_strResolv(folder + "/resolv.conf"), m_strHosts(folder + "/hosts")
{
    // An address of this run's own in 127.0.0.0/8: test programs run side
    // by side, and a machine's own resolver on 127.0.0.1:53, leave it free.
    std::random_device random;
    std::uniform_int_distribution<unsigned> byte(1, 254);
    // The starting value lets the loop begin. Only an address in use earns another draw; an error
    // such as EACCES ends the loop at once.
    int error = EADDRINUSE;
    for (int tries = 0; tries < ADDRESS_TRIES && error == EADDRINUSE; ++tries) {
        const in_addr_t address = (127u << 24) | (byte(random) << 16) | (byte(random) << 8) | byte(random);
        error = Bind(address);
        if (error == 0)
            m_strAddress = inet_ntoa(in_addr{htonl(address)});
    }
    if (error != 0) {
        m_strWhy = std::string("cannot take UDP port 53 on a loopback address for a silent name server: ") +
                   std::strerror(error);
        return;
    }
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // namespace binds them.
    std::ofstream(m_strResolv) << "nameserver " << m_strAddress << "\noptions timeout:6 attempts:3\n";
    std::ofstream(m_strHosts) << "127.0.0.1 localhost\n";
}

int CSilentNameServer::Bind(in_addr_t address)
{
    // One socket serves all tries, since a failed bind leaves it unbound. Nothing reads from it: a
    // query is taken without an answer, where a closed port would be refused at once.
    if (m_nSocket < 0)
        m_nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_nSocket < 0)
        return errno;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(DNS_PORT);
    server.sin_addr.s_addr = htonl(address);
    return bind(m_nSocket, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 ? 0 : errno;
}

CSilentNameServer::~CSilentNameServer()
{
    if (m_nSocket >= 0)
        close(m_nSocket);
}

std::string CSilentNameServer::MountCommands() const
{
    return "mount --bind " + ShellQuote(m_strResolv) + " /etc/resolv.conf; mount --bind " + ShellQuote(m_strHosts) +
           " /etc/hosts";
}

int RunTestsBehindSilentNameServer(const std::string& folder, const std::string& filter, int timeoutMs,
                                   std::string* skip)
{
    *skip = MountNamespaceRefusal();
    if (!skip->empty())
        return -1;
    // Must live until the run returns, as its destructor closes the socket. A result of -1 with
    // *skip empty comes from the run itself, such as a time-out.
    CSilentNameServer server(folder);
    if (!server.Ok()) {
        *skip = server.Why();
        return -1;
    }
    return RunTestsInMountNamespace(server.MountCommands(), filter, timeoutMs);
}
