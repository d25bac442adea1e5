// Command-line options of velmar-drive, in the companion host's style.
#include "driveoptions.h"

#include "drivescript.h"

namespace vdrive {

namespace {

constexpr int MAX_PORT = 65535;
constexpr int MAX_ADDRESS = 0xFF;
constexpr int MIN_TIMEOUT_MS = 10;
constexpr int MAX_TERMINALS = 100000;
// Numbers of at most 9 digits, which the JSON lines of --stdio --terminals
// read: the first of them and the last of MAX_TERMINALS.
constexpr int MAX_FIRST_TERMINAL = 999999999 - MAX_TERMINALS + 1;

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
    {"--first-terminal", &CDriveOptions::m_nFirstTerminal, 1, MAX_FIRST_TERMINAL},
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
        strError = "only one script can be given: " + options.m_strScript + " and " + strName;
        return false;
    }
    options.m_strScript = strName;
    return true;
}

bool IsValueOption(const std::string& strName)
{
    if (strName == "--host" || strName == "--script")
        return true;
    for (const CNumberOption& option : kNumberOptions)
        if (strName == option.pszName)
            return true;
    return false;
}

// An option with its value, "--port 10001" or "--port=10001".
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& strName, bool bInline,
               std::string& strValue, std::string& strError)
{
    if (bInline) {
        strValue = args[i].substr(strName.size() + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        strError = strName + " needs a value";
        return false;
    }
    strValue = args[++i];
    return true;
}

bool SetValue(const std::string& strName, const std::string& strValue, CDriveOptions& options,
              std::string& strError)
{
    if (strName == "--host") {
        options.m_strHost = strValue;
        return true;
    }
    if (strName == "--script")
        return SetScript(strValue, options, strError);
    for (const CNumberOption& option : kNumberOptions) {
        if (strName != option.pszName)
            continue;
        if (ParseNumberText(strValue, option.nMin, option.nMax, options.*(option.pMember)))
            return true;
        strError = strName + " needs a number from " + std::to_string(option.nMin) + " to " +
                   std::to_string(option.nMax) + ", not '" + strValue + "'";
        return false;
    }
    return false;
}

// One argument, with the next when it is the option's value. The option is
// known before a value is taken, so an unknown one is named as unknown and
// never takes the argument after it.
bool ParseOne(const std::vector<std::string>& args, size_t& i, CDriveOptions& options, std::string& strError)
{
    const std::string& strArg = args[i];
    if (strArg.empty() || strArg[0] != '-')
        return SetScript(strArg, options, strError);
    const size_t nEq = strArg.find('=');
    const std::string strName = strArg.substr(0, nEq);
    for (const CFlagOption& flag : kFlagOptions) {
        if (strName != flag.pszName)
            continue;
        if (nEq != std::string::npos) {
            strError = strName + " takes no value, not '" + strArg.substr(nEq + 1) + "'";
            return false;
        }
        options.*(flag.pMember) = true;
        return true;
    }
    if (!IsValueOption(strName)) {
        strError = "unknown option " + strName + " (--help lists the options)";
        return false;
    }
    std::string strValue;
    return TakeValue(args, i, strName, nEq != std::string::npos, strValue, strError) &&
           SetValue(strName, strValue, options, strError);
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
    strError = options.m_bStdio ? "give a script or --stdio, not both: --stdio and the script " + options.m_strScript
                                : "give a script (--script FILE) or --stdio";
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
           "  --first-terminal N the first terminal's number (default 1): with --terminals M\n"
           "                     the terminals are N to N+M-1, in {n}, in the [N] of each\n"
           "                     report and in the \"t\" of the JSON lines\n"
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
