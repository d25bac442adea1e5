// Command-line options of velmar-drive, in the companion host's style.
#include "driveoptions.h"

#include "drivescript.h"

namespace vdrive {

namespace {

constexpr int MAX_PORT = 65535;
constexpr int MAX_ADDRESS = 0xFF;
constexpr int MIN_TIMEOUT_MS = 10;
constexpr int MAX_TERMINALS = 100000;

struct CNumberOption {
    const char* pszName;
    int CDriveOptions::*pMember;
    int nMin;
    int nMax;
};

const CNumberOption kNumberOptions[] = {
    {"--port", &CDriveOptions::m_nPort, 1, MAX_PORT},
    {"--qlsa", &CDriveOptions::m_nQLSA, 0, MAX_ADDRESS},
    {"--address", &CDriveOptions::m_nAddress, 0, MAX_ADDRESS},
    {"--timeout-ms", &CDriveOptions::m_nTimeoutMs, MIN_TIMEOUT_MS, MAX_MS},
    {"--terminals", &CDriveOptions::m_nTerminals, 1, MAX_TERMINALS},
};

struct CFlagOption {
    const char* pszName;
    bool CDriveOptions::*pMember;
};

const CFlagOption kFlagOptions[] = {
    {"--trace", &CDriveOptions::m_bTrace},
    {"--stdio", &CDriveOptions::m_bStdio},
    {"--help", &CDriveOptions::m_bHelp},
    {"-h", &CDriveOptions::m_bHelp},
};

bool SetScript(const std::string& strName, CDriveOptions& options, std::string& strError)
{
    if (!options.m_strScript.empty()) {
        strError = "only one script can be given";
        return false;
    }
    options.m_strScript = strName;
    return true;
}

// An option with its value, "--port 10001" or "--port=10001".
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& strArg, std::string& strValue,
               std::string& strError)
{
    const size_t nEq = strArg.find('=');
    if (nEq != std::string::npos) {
        strValue = strArg.substr(nEq + 1);
        strArg = strArg.substr(0, nEq);
        return true;
    }
    if (i + 1 >= args.size()) {
        strError = strArg + " needs a value";
        return false;
    }
    strValue = args[++i];
    return true;
}

bool SetNumber(const std::string& strArg, const std::string& strValue, CDriveOptions& options,
               std::string& strError)
{
    for (const CNumberOption& option : kNumberOptions) {
        if (strArg != option.pszName)
            continue;
        if (ParseNumberText(strValue, option.nMin, option.nMax, options.*(option.pMember)))
            return true;
        strError = strArg + " needs a number from " + std::to_string(option.nMin) + " to " +
                   std::to_string(option.nMax) + ", not '" + strValue + "'";
        return false;
    }
    strError = "unknown option " + strArg;
    return false;
}

bool ParseOne(const std::vector<std::string>& args, size_t& i, CDriveOptions& options, std::string& strError)
{
    std::string strArg = args[i];
    if (strArg.empty() || strArg[0] != '-')
        return SetScript(strArg, options, strError);
    for (const CFlagOption& flag : kFlagOptions) {
        if (strArg == flag.pszName) {
            options.*(flag.pMember) = true;
            return true;
        }
    }
    std::string strValue;
    if (!TakeValue(args, i, strArg, strValue, strError))
        return false;
    if (strArg == "--host") {
        options.m_strHost = strValue;
        return true;
    }
    if (strArg == "--script")
        return SetScript(strValue, options, strError);
    return SetNumber(strArg, strValue, options, strError);
}

}  // namespace

bool ParseDriveOptions(const std::vector<std::string>& args, CDriveOptions& options, std::string& strError)
{
    for (size_t i = 0; i < args.size(); ++i)
        if (!ParseOne(args, i, options, strError))
            return false;
    if (options.m_bHelp)
        return true;
    if (options.m_bStdio == options.m_strScript.empty())
        return true;
    strError = options.m_bStdio ? "give a script or --stdio, not both" : "give a script (--script FILE) or --stdio";
    return false;
}

std::string DriveUsage()
{
    return "usage: velmar-drive [options] --script FILE\n"
           "       velmar-drive [options] --stdio\n"
           "       velmar-drive [options] --stdio --terminals N\n"
           "The velmar terminal without a window, driven by a script or by commands on\n"
           "standard input (one JSON reply a line).\n"
           "  --host HOST        host to connect to (default 127.0.0.1)\n"
           "  --port N           TCP port (default 10001)\n"
           "  --qlsa N           the terminal's QLSA address, decimal or 0x.. (default 0)\n"
           "  --address N        the device address shown in reports (default 0)\n"
           "  --timeout-ms N     overall limit of a script, looking up the host's name and\n"
           "                     connecting included; with --stdio the limit of each\n"
           "                     command and of the lookup and connecting (default 30000)\n"
           "  --terminals N      run the script on N terminals at once, each with its own\n"
           "                     connection; print each one's result and the response times.\n"
           "                     With --stdio: N terminals, each line {\"t\": T, \"cmd\": \"...\"}\n"
           "                     for terminal T (1 to N), which connects on its first command;\n"
           "                     each reply starts {\"t\":T, and replies come as they complete\n"
           "  --trace            print every frame in both directions on standard error\n"
           "  --script FILE      run the commands in FILE (a lone FILE argument does too)\n"
           "  --stdio            take commands on standard input, reply in JSON\n"
           "  --help             this text\n"
           "Exit codes: 0 every expectation held, 1 one failed, 2 script or usage error,\n"
           "3 time-out or lost connection. With --terminals and a script: 0 only when every\n"
           "terminal passed; else 2 when one could not save, 1 when one failed an\n"
           "expectation, else 3. --stdio ends with 0 at the end of its input.\n";
}

}  // namespace vdrive
