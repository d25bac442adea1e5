// Command-line options of velmar-host.
#include "hostoptions.h"

#include <cstdlib>

namespace vhost {

namespace {

constexpr int MAX_PORT = 65535;
constexpr int MAX_QLSA = 0xFF;
constexpr int MIN_INTERVAL_MS = 10;
constexpr int MAX_INTERVAL_MS = 60000;
constexpr int MAX_TIMEOUT_MS = 24 * 3600 * 1000;
constexpr int MAX_SESSIONS = 100000;

// Decimal, or hexadecimal with 0x.
bool ParseInt(const std::string& str, int nMin, int nMax, int& nValue)
{
    if (str.empty() || str[0] == '-' || str[0] == '+')
        return false;
    const bool bHex = str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X');
    char* pEnd = nullptr;
    const long n = std::strtol(str.c_str(), &pEnd, bHex ? 16 : 10);
    if (*pEnd != '\0' || n < nMin || n > nMax)
        return false;
    nValue = static_cast<int>(n);
    return true;
}

struct CNumberOption {
    const char* pszName;
    int CHostOptions::*pMember;
    int nMin;
    int nMax;
};

const CNumberOption kNumberOptions[] = {
    {"--port", &CHostOptions::m_nPort, 0, MAX_PORT},
    {"--qlsa", &CHostOptions::m_nQLSA, 0, MAX_QLSA},
    {"--poll-ms", &CHostOptions::m_nPollMs, MIN_INTERVAL_MS, MAX_INTERVAL_MS},
    {"--reply-ms", &CHostOptions::m_nReplyMs, MIN_INTERVAL_MS, MAX_INTERVAL_MS},
    {"--timeout-ms", &CHostOptions::m_nTimeoutMs, MIN_INTERVAL_MS, MAX_TIMEOUT_MS},
    {"--sessions", &CHostOptions::m_nSessions, 1, MAX_SESSIONS},
};

}  // namespace

bool ParseHostOptions(const std::vector<std::string>& args, CHostOptions& options, std::string& strError)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string strArg = args[i];
        std::string strValue;
        bool bHasValue = false;
        const size_t nEq = strArg.find('=');
        if (strArg.compare(0, 2, "--") == 0 && nEq != std::string::npos) {
            strValue = strArg.substr(nEq + 1);
            strArg = strArg.substr(0, nEq);
            bHasValue = true;
        }
        if (strArg == "--check" || strArg == "--trace" || strArg == "--watch" || strArg == "--help" ||
            strArg == "-h") {
            if (bHasValue) {
                strError = strArg + " takes no value";
                return false;
            }
            if (strArg == "--check")
                options.m_bCheck = true;
            else if (strArg == "--trace")
                options.m_bTrace = true;
            else if (strArg == "--watch")
                options.m_bWatch = true;
            else
                options.m_bHelp = true;
            continue;
        }
        if (strArg.compare(0, 1, "-") != 0) {
            if (!options.m_strScript.empty()) {
                strError = "only one script can be given";
                return false;
            }
            options.m_strScript = strArg;
            continue;
        }
        const CNumberOption* pNumber = nullptr;
        for (const CNumberOption& option : kNumberOptions) {
            if (strArg == option.pszName)
                pNumber = &option;
        }
        if (pNumber == nullptr && strArg != "--listen") {
            strError = "unknown option " + strArg;
            return false;
        }
        if (!bHasValue) {
            if (i + 1 >= args.size()) {
                strError = strArg + " needs a value";
                return false;
            }
            strValue = args[++i];
        }
        if (pNumber == nullptr) {
            options.m_strListen = strValue;
            options.m_bListenGiven = true;
            continue;
        }
        if (!ParseInt(strValue, pNumber->nMin, pNumber->nMax, options.*(pNumber->pMember))) {
            strError = strArg + " needs a number from " + std::to_string(pNumber->nMin) + " to " +
                       std::to_string(pNumber->nMax) + ", not '" + strValue + "'";
            return false;
        }
    }
    if (options.m_bWatch && options.m_strScript.empty()) {
        strError = "--watch needs a script or screen file to watch";
        return false;
    }
    return true;
}

std::string HostUsage()
{
    return "usage: velmar-host [options] [SCRIPT]\n"
           "Plays the host for velmar terminals, one at a time unless --sessions says more.\n"
           "SCRIPT is a .script file or a single .screen file; without one the built-in\n"
           "demo runs.\n"
           "  --listen ADDR      address to listen on (default 127.0.0.1 and ::1, on one\n"
           "                     port)\n"
           "  --port N           TCP port (default 10001; 0 picks a free one)\n"
           "  --qlsa N           the terminal's QLSA address, decimal or 0x.. (default 0)\n"
           "  --poll-ms N        interval of the repeated poll (default 300)\n"
           "  --reply-ms N       how long to wait for each reply (default 1000)\n"
           "  --check            run the script once, compare the replies with its\n"
           "                     expect lines, exit 0 when all match, 1 otherwise\n"
           "  --timeout-ms N     overall limit of a --check run (default 30000; exit 3)\n"
           "  --sessions N       serve up to N terminals at once, each with its own run of\n"
           "                     the script; report lines start with [K], the session\n"
           "                     (default 1)\n"
           "  --watch            send the screen again to the connected terminals whenever\n"
           "                     SCRIPT, or a screen file it names, is saved (taken up\n"
           "                     once the files have not changed for 1 s)\n"
           "  --trace            print every frame in both directions\n"
           "  --help             this text\n";
}

}  // namespace vhost
