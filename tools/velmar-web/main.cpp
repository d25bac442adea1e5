// velmar-web: the terminal in a web browser. Reads the command line over
// its config file, finds the page's folder and runs the server.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "webconfig.h"
#include "webfiles.h"
#include "weboptions.h"
#include "webserver.h"
#include "webtoken.h"

namespace {

// The installed page first; a program run from its build tree finds the
// source tree's.
std::string FindWww(const vweb::CWebOptions& options)
{
    if (!options.m_strWww.empty())
        return vweb::ResolveFolder(options.m_strWww);
    const std::string strInstalled = vweb::ResolveFolder(VELMAR_WEB_WWW_INSTALLED);
    return strInstalled.empty() ? vweb::ResolveFolder(VELMAR_WEB_WWW_SOURCE) : strInstalled;
}

// The address a browser opens once to log in: the first --server-name (or
// the listening address), with a new login code.
int PrintLoginUrl(const vweb::CWebOptions& options, const std::string& strToken)
{
    std::string strWhere = options.m_strListenAddress + ":" + std::to_string(options.m_nListenPort);
    if (options.m_strListenAddress.find(':') != std::string::npos)
        strWhere = "[" + options.m_strListenAddress + "]:" + std::to_string(options.m_nListenPort);
    if (!options.m_vServerNames.empty())
        strWhere = options.m_vServerNames.front();
    // The code is good for this server only, under the name it is printed with.
    const std::string strCode = vweb::NewLoginCode(strToken, std::time(nullptr) + vweb::LOGIN_CODE_SECONDS, strWhere);
    if (strCode.empty()) {
        std::fprintf(stderr, "velmar-web: no random bytes for a login code\n");
        return vweb::EXIT_FAILED;
    }
    std::printf("%s://%s/?token=%s\n", options.m_strTlsCert.empty() ? "http" : "https", strWhere.c_str(),
                strCode.c_str());
    return std::fflush(stdout) == 0 ? vweb::EXIT_PASSED : vweb::EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    vweb::CWebOptions options;
    std::string strError;
    if (!vweb::ParseWebCommandLine(args, vweb::DEFAULT_CONFIG_FILE, options, strError)) {
        std::fprintf(stderr, "velmar-web: %s\nTry 'velmar-web --help'.\n", strError.c_str());
        return vweb::EXIT_USAGE;
    }
    if (options.m_bHelp) {
        std::fputs(vweb::WebUsage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? vweb::EXIT_PASSED : vweb::EXIT_FAILED;
    }
    const std::string strWww = FindWww(options);
    if (strWww.empty()) {
        std::fprintf(stderr, "velmar-web: the page's folder %s is not there\n",
                     options.m_strWww.empty() ? VELMAR_WEB_WWW_INSTALLED : options.m_strWww.c_str());
        return vweb::EXIT_FAILED;
    }
    std::string strToken;
    if (!options.m_strTokenFile.empty() && !vweb::ReadTokenFile(options.m_strTokenFile, strToken, strError)) {
        std::fprintf(stderr, "velmar-web: %s\n", strError.c_str());
        return vweb::EXIT_FAILED;
    }
    if (options.m_bPrintLoginUrl)
        return PrintLoginUrl(options, strToken);
    std::vector<vweb::CTarget> vTargets = {{"", options.m_strHost, options.m_nPort}};
    if (!options.m_strTargetsFile.empty() && !vweb::ReadTargetsFile(options.m_strTargetsFile, vTargets, strError)) {
        std::fprintf(stderr, "velmar-web: %s\n", strError.c_str());
        return vweb::EXIT_FAILED;
    }
    return vweb::RunWebServer(options, strWww, strToken, vTargets);
}
