// velmar-drive: the velmar terminal without a window. It connects to a host,
// answers the line as the terminal does, and plays the operator from a
// script or from commands on standard input.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivelink.h"
#include "driveoptions.h"
#include "drivescript.h"
#include "drivesession.h"

namespace {

using namespace vdrive;

bool LoadScript(const std::string& strPath, std::vector<CDriveCommand>& commands, std::string& strError)
{
    std::ifstream file(strPath, std::ios::binary);
    if (!file) {
        strError = "cannot read " + strPath;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseScript(text.str(), strPath, commands, strError);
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
    return session;
}

int RunScript(const CDriveOptions& options)
{
    std::vector<CDriveCommand> commands;
    std::string strError;
    if (!LoadScript(options.m_strScript, commands, strError)) {
        std::fprintf(stderr, "velmar-drive: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    CDriveConnection connection(SessionOptions(options), options.m_strHost, options.m_nPort);
    for (const CDriveCommand& command : commands)
        connection.Session().Add(command);
    connection.Session().EndOfInput();
    connection.Open(NowMs());
    connection.Session().Step(NowMs());
    CDriveLink link;
    link.Add(&connection);
    link.Run();
    if (!connection.Session().Finished()) {
        std::fprintf(stderr, "velmar-drive: stopped by a signal before the script ended\n");
        return EXIT_TIMEOUT;
    }
    return connection.Session().ExitCode();
}

int RunStdio(const CDriveOptions& options)
{
    CDriveConnection connection(SessionOptions(options), options.m_strHost, options.m_nPort);
    CDriveSession& session = connection.Session();
    int nLine = 0;
    CLineSource source(
        STDIN_FILENO, [&](const std::string& strLine) { session.AddLine(strLine, ++nLine); },
        [&]() { session.EndOfInput(); });
    connection.Open(NowMs());
    CDriveLink link;
    link.Add(&connection);
    link.SetLineSource(&source);
    link.Run();
    // Standard input closed, quit, or a signal: each is a clean end.
    return EXIT_PASSED;
}

}  // namespace

int main(int argc, char** argv)
{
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
    InstallDriveSignals();
    return options.m_bStdio ? RunStdio(options) : RunScript(options);
}
