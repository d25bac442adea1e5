// velmar-drive: the velmar terminal without a window. It connects to a host,
// answers the line as the terminal does, and plays the operator from a
// script or from commands on standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelink.h"
#include "drivemany.h"
#include "drivemuxrun.h"
#include "driveoptions.h"
#include "drivescript.h"
#include "drivesession.h"
#include "stopsignal.h"

namespace {

using namespace vdrive;

// The whole file; false with the system's reason when it cannot be read.
bool ReadWhole(const std::string& strPath, std::string& strText, std::string& strWhy)
{
    // Not blocking in open: a FIFO with no writer would hold the program
    // before anything is checked.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        strWhy = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        strWhy = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            strWhy = n < 0 ? std::strerror(errno) : "";
            close(fd);
            return n == 0;
        }
        strText.append(buf, static_cast<size_t>(n));
    }
}

bool LoadScript(const std::string& strPath, std::vector<CDriveCommand>& commands, std::string& strError)
{
    std::string strText;
    std::string strWhy;
    if (!ReadWhole(strPath, strText, strWhy)) {
        strError = "cannot read " + strPath + ": " + strWhy;
        return false;
    }
    return ParseScript(strText, strPath, commands, strError);
}

// A program started with a standard stream closed would give that number to
// its first socket, and then read commands from the host or print replies
// to it: each closed one is held by /dev/null instead, so a closed standard
// input reads as one at its end.
void HoldStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int fdNull = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fdNull >= 0 && fdNull != fd) {
            dup2(fdNull, fd);
            close(fdNull);
        }
    }
}

CSessionOptions SessionOptions(const CDriveOptions& options)
{
    CSessionOptions session;
    session.m_nQLSA = static_cast<unsigned char>(options.m_nQLSA);
    session.m_nAddress = options.m_nAddress;
    session.m_bStdio = options.m_bStdio;
    session.m_bTrace = options.m_bTrace;
    session.m_nTimeoutMs = options.m_nTimeoutMs;
    session.m_strName = options.m_bStdio ? "stdin" : options.m_strScript;
    session.m_nNumber = options.m_nFirstTerminal;
    return session;
}

int RunScript(const CDriveOptions& options, const std::vector<CDriveCommand>& commands)
{
    CDriveConnection connection(SessionOptions(options), options.m_strHost, options.m_nPort);
    connection.Session().UseScript(commands);
    CDriveLink link(options.m_strHost, options.m_nPort, options.m_nTimeoutMs);
    link.Add(&connection);
    if (!link.Run()) {
        std::fprintf(stderr, "velmar-drive: the connection's loop failed: %s\n", std::strerror(errno));
        return EXIT_TIMEOUT;
    }
    if (!connection.Session().Finished()) {
        std::fprintf(stderr, "velmar-drive: stopped by a signal before the script ended\n");
        return EXIT_TIMEOUT;
    }
    return connection.Session().ExitCode();
}

// N terminals on one loop, each running the one parsed script with its own
// number; then each one's result, the counts and the response times.
int RunMany(const CDriveOptions& options, const std::vector<CDriveCommand>& commands)
{
    std::string strError;
    if (!MakeRoomForTerminals(options.m_nTerminals, strError)) {
        std::fprintf(stderr, "velmar-drive: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    std::vector<int64_t> vResponseTimes;
    std::vector<std::unique_ptr<CDriveConnection>> vConnections;
    CDriveLink link(options.m_strHost, options.m_nPort, options.m_nTimeoutMs);
    CSessionOptions session = SessionOptions(options);
    for (int i = 0; i < options.m_nTerminals; ++i) {
        const int n = options.m_nFirstTerminal + i;
        session.m_nNumber = n;
        vConnections.push_back(std::make_unique<CDriveConnection>(session, options.m_strHost, options.m_nPort));
        vConnections.back()->SetPrefix("[" + std::to_string(n) + "] ");
        vConnections.back()->SetResponseTimes(&vResponseTimes);
        vConnections.back()->Session().UseScript(commands);
        link.Add(vConnections.back().get());
    }
    const int64_t nStartMs = NowMs();
    if (!link.Run()) {
        std::fprintf(stderr, "velmar-drive: the connections' loop failed: %s\n", std::strerror(errno));
        return EXIT_TIMEOUT;
    }
    const int64_t nElapsedMs = NowMs() - nStartMs;
    CResultCounts counts;
    std::string strReport;
    for (size_t i = 0; i < vConnections.size(); ++i) {
        counts.Add(vConnections[i]->Session().Result());
        strReport += ResultLine(options.m_nFirstTerminal + static_cast<int>(i), vConnections[i]->Session()) + "\n";
    }
    strReport += counts.Summary() + "\n" + ResponseSummary(std::move(vResponseTimes), nElapsedMs);
    std::fputs(strReport.c_str(), stdout);
    return counts.ExitCode();
}

int RunStdio(const CDriveOptions& options)
{
    CDriveConnection connection(SessionOptions(options), options.m_strHost, options.m_nPort);
    CDriveSession& session = connection.Session();
    int nLine = 0;
    CLineSource source(
        STDIN_FILENO, [&](const std::string& strLine) { session.AddLine(strLine, ++nLine); },
        [&]() { session.EndOfInput(); });
    CDriveLink link(options.m_strHost, options.m_nPort, options.m_nTimeoutMs);
    link.Add(&connection);
    link.SetLineSource(&source);
    link.Run();
    // Standard input closed, quit, or a signal: each is a clean end.
    return EXIT_PASSED;
}

}  // namespace

int main(int argc, char** argv)
{
    HoldStandardStreams();
    CDriveOptions options;
    std::string strError;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!ParseDriveOptions(args, options, strError)) {
        std::fprintf(stderr, "velmar-drive: %s\n%s", strError.c_str(), DriveUsage().c_str());
        return EXIT_USAGE;
    }
    if (options.m_bHelp) {
        std::fputs(DriveUsage().c_str(), stdout);
        return EXIT_PASSED;
    }
    vtools::InstallStopSignals();
    if (options.m_bStdio && options.m_nTerminals > 0)
        return RunMultiplexed(options);
    if (options.m_bStdio)
        return RunStdio(options);
    // The whole script is checked before anything connects.
    std::vector<CDriveCommand> commands;
    if (!LoadScript(options.m_strScript, commands, strError)) {
        std::fprintf(stderr, "velmar-drive: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    return options.m_nTerminals > 0 ? RunMany(options, commands) : RunScript(options, commands);
}
