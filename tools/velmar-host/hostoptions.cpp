// Command-line options of velmar-host.
#include "hostoptions.h"

#include <cstdlib>

#include "tooloptions.h"

namespace vhost {

namespace {

// Fills a CHostOptions from the command line by way of a table that ties each option name to the
// member it sets. ParseHostOptions builds the table around the caller's struct, runs it over the
// arguments, and then checks the one rule that spans two settings. Numbers go through the host's
// own reader, which is set into the table's style, while the range comes from each option's row.
// The usage text is written out by hand, so a changed option, range or default has to be carried
// over there as well.
constexpr int MAX_QLSA = 0xFF;
constexpr int MIN_INTERVAL_MS = 10;
constexpr int MAX_INTERVAL_MS = 60000;
constexpr int MAX_TIMEOUT_MS = 24 * 3600 * 1000;
constexpr int MAX_SESSIONS = 100000;

// Decimal, or hexadecimal with 0x, as strtol reads it. This takes a little
// more than the other tools' reading (ParseNumberText): blanks before the
// number with a sign after them, and leading zeros past twelve characters.
// The host has always taken these, and the command lines that start it may
// give them.
bool ReadHostNumber(const std::string& str, int nMin, int nMax, int& nValue)
{
    // This looks at the first character only: strtol skips blanks and then takes a sign, so " +5"
    // reads as 5, while " -5" is left to the range test.
    if (str.empty() || str[0] == '-' || str[0] == '+')
        return false;
    // Base 16 needs the prefix and at least one character after it. Everything else is base 10, so
    // "010" is 10 and not octal 8, and a bare "0x" stops at the x and is refused.
    const bool bHex = str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X');
    char* pEnd = nullptr;
    const long n = std::strtol(str.c_str(), &pEnd, bHex ? 16 : 10);
    // Blanks alone convert nothing and leave pEnd at the first blank, so they fail here. A number
    // too long for long comes back as its largest or smallest value, which the ranges in the table
    // exclude. nValue is written only on success.
    if (*pEnd != '\0' || n < nMin || n > nMax)
        return false;
    nValue = static_cast<int>(n);
    return true;
}

vtools::COptionStyle HostStyle()
{
    vtools::COptionStyle style;
    style.m_readNumber = ReadHostNumber;
    return style;
}

std::string SecondScript(const std::string&, const std::string&)
{
    return "only one script can be given";
}

vtools::COptionTable HostOptionTable(CHostOptions& options)
{
    const vtools::TakeText takeScript = vtools::OnceOnly(options.m_strScript, SecondScript);
    return vtools::COptionTable(
        HostStyle(),
        {
            vtools::FlagOption("--check", options.m_bCheck),
            vtools::FlagOption("--trace", options.m_bTrace),
            vtools::FlagOption("--watch", options.m_bWatch),
            vtools::FlagOption("--help", options.m_bHelp),
            vtools::FlagOption("-h", options.m_bHelp),
            vtools::NumberOption("--port", options.m_nPort, 0, vtools::MAX_PORT),
            vtools::NumberOption("--qlsa", options.m_nQLSA, 0, MAX_QLSA),
            vtools::NumberOption("--poll-ms", options.m_nPollMs, MIN_INTERVAL_MS, MAX_INTERVAL_MS),
            vtools::NumberOption("--reply-ms", options.m_nReplyMs, MIN_INTERVAL_MS, MAX_INTERVAL_MS),
            vtools::NumberOption("--timeout-ms", options.m_nTimeoutMs, MIN_INTERVAL_MS, MAX_TIMEOUT_MS),
            vtools::NumberOption("--sessions", options.m_nSessions, 1, MAX_SESSIONS),
            vtools::Marking(vtools::TextOption("--listen", options.m_strListen), options.m_bListenGiven),
        },
        takeScript);
}

}  // namespace

bool ParseHostOptions(const std::vector<std::string>& args, CHostOptions& options, std::string& strError)
{
    if (!HostOptionTable(options).Parse(args, strError))
        return false;
    // Tested after the whole parse because --watch may stand before the script. By then options is
    // already filled in, so callers must go by the return value.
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
