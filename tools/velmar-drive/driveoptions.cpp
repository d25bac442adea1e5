// Command-line options of velmar-drive, in the companion host's style.
#include "driveoptions.h"

#include "drivescript.h"
#include "tooloptions.h"

namespace vdrive {

namespace {

// Both addresses are one byte. The QLSA is cast to unsigned char when a session is set up, so
// without this limit 256 would silently become 0.
constexpr int MAX_ADDRESS = 0xFF;
// A time limit of 0 is out of range, so it cannot be given to mean no limit.
constexpr int MIN_TIMEOUT_MS = 10;
// Also sets the highest first number below: 999999999 - 100000 + 1 = 999900000, from which 100000
// terminals end exactly at 999999999. Raising this one lowers that one.
constexpr int MAX_TERMINALS = 100000;
// Numbers of at most 9 digits, which the JSON lines of --stdio --terminals
// read: the first of them and the last of MAX_TERMINALS.
constexpr int MAX_FIRST_TERMINAL = 999999999 - MAX_TERMINALS + 1;

// "-h=1" is -h given a value, and an unknown option points to --help.
vtools::COptionStyle DriveStyle()
{
    vtools::COptionStyle style;
    style.m_eSplit = vtools::SPLIT_ALL_OPTIONS;
    style.m_eFlagValue = vtools::FLAG_VALUE_REFUSED_SHOWN;
    style.m_pszUnknownHint = " (--help lists the options)";
    return style;
}

// Names both scripts, because one may have come from --script and the other from a lone argument
// that the user did not mean as a script.
std::string SecondScript(const std::string& strFirst, const std::string& strSecond)
{
    return "only one script can be given: " + strFirst + " and " + strSecond;
}

// The table's entries write into the fields of options, so options must live as long as the table
// is in use; ParseDriveOptions builds the table and parses with it in one statement.
vtools::COptionTable DriveOptionTable(CDriveOptions& options)
{
    // A lone FILE argument is the script, as --script FILE is.
    const vtools::TakeText takeScript = vtools::OnceOnly(options.m_strScript, SecondScript);
    // takeScript goes in twice, for --script and for the lone argument, so that "a.script --script
    // b.script" meets the same once-only check. The minimum of 1 for --terminals keeps 0 free to
    // mean that the option was not given.
    return vtools::COptionTable(
        DriveStyle(),
        {
            vtools::FlagOption("--trace", options.m_bTrace),
            vtools::FlagOption("--stdio", options.m_bStdio),
            vtools::FlagOption("--help", options.m_bHelp),
            vtools::FlagOption("-h", options.m_bHelp),
            vtools::NumberOption("--port", options.m_nPort, 1, vtools::MAX_PORT),
            vtools::NumberOption("--qlsa", options.m_nQLSA, 0, MAX_ADDRESS),
            vtools::NumberOption("--address", options.m_nAddress, 0, MAX_ADDRESS),
            vtools::NumberOption("--timeout-ms", options.m_nTimeoutMs, MIN_TIMEOUT_MS, MAX_MS),
            vtools::NumberOption("--terminals", options.m_nTerminals, 1, MAX_TERMINALS),
            vtools::NumberOption("--first-terminal", options.m_nFirstTerminal, 1, MAX_FIRST_TERMINAL),
            vtools::TextOption("--host", options.m_strHost),
            vtools::TextOption("--script", takeScript),
        },
        takeScript);
}

}  // namespace

bool ParseDriveOptions(const std::vector<std::string>& args, CDriveOptions& options, std::string& strError)
{
    if (!DriveOptionTable(options).Parse(args, strError))
        return false;
    // Tested before the script check, so that --help alone is not refused for want of a script. A
    // caller must therefore look at m_bHelp first: true with help set does not promise a script or
    // --stdio.
    if (options.m_bHelp)
        return true;
    // True when exactly one of the two is given: --stdio with no script compares true with true, a
    // script alone false with false. An empty script name counts as no script.
    if (options.m_bStdio == options.m_strScript.empty())
        return true;
    // Past the test above the two are both given or both absent, so m_bStdio alone tells which
    // message fits.
    strError = options.m_bStdio ? "give a script or --stdio, not both: --stdio and the script " + options.m_strScript
                                : "give a script (--script FILE) or --stdio";
    return false;
}

// The defaults in this text are written out by hand and repeat the initial values in
// CDriveOptions, such as port 10001 and 30000 ms; a change to one needs the same change here.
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
