// Command-line options of velmar-web, GNU style: "--port 10001" or
// "--port=10001".
#include "weboptions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "tooloptions.h"
#include "tooltext.h"

namespace vweb {

namespace {

// The bounds below are what the option table and the parsers refuse values by. This one covers
// both --qlsa and --address, so each stays within 0 to 255.
constexpr int MAX_ADDRESS = 0xFF;
constexpr int MAX_SESSIONS = 10000;
constexpr int MAX_IDLE_SECONDS = 7 * 24 * 3600;
// 86400 seconds, the figure WebUsage gives for --resume-seconds: a change here needs one there, as
// with MAX_SESSIONS.
constexpr int MAX_RESUME_SECONDS = 24 * 3600;
constexpr size_t MAX_SERVER_NAMES = 16;
constexpr size_t MAX_NAME_BYTES = 255;
constexpr size_t MAX_TARGET_NAME_BYTES = 32;
// Caps what ReadSmallFile loads in one piece. With MAX_TARGETS at 256 it leaves 256 bytes a line
// on average.
constexpr size_t MAX_TARGETS_FILE_BYTES = 65536;
using vtools::MAX_PORT;

// Asks inet_pton for either family and keeps only the verdict, so the buffer is sized for IPv6,
// the larger. Brackets must be gone before the call ("::1" passes, "[::1]" does not), and a name
// such as "localhost" fails since nothing is looked up.
bool IsNumericAddress(const std::string& str)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

// A host name or a numeric address, of the characters a Host header holds.
bool IsName(const std::string& str)
{
    // Bounds the length before the characters are looked at. Only the alphabet is checked, not the
    // form: a name that passes need not resolve.
    if (str.empty() || str.size() > MAX_NAME_BYTES)
        return false;
    for (const char c : str)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']'))
            return false;
    return true;
}

// "--help=1" is an unknown option, the flags being known only alone, and
// numbers are "taken", as every refusal of a value here says.
vtools::COptionStyle WebStyle()
{
    vtools::COptionStyle style;
    style.m_eFlagValue = vtools::FLAG_VALUE_UNKNOWN;
    style.m_pszUnknownQuote = "'";
    style.m_pszNumberVerb = "takes";
    return style;
}

// A file or folder: any name but the empty one.
vtools::COption PathOption(const char* pszName, std::string& strPath)
{
    // The lambda outlives this call, so it holds a pointer to the caller's string, which must live
    // as long as the option does. pszName is held as a bare pointer too, hence a literal in the
    // table.
    std::string* pPath = &strPath;
    return vtools::TextOption(pszName, [pszName, pPath](const std::string& strValue, std::string& strError) {
        if (strValue.empty()) {
            strError = std::string(pszName) + " takes a path";
            return false;
        }
        *pPath = strValue;
        return true;
    });
}

// Leaves the splitting to ParseListen, which fills address and port together. The lambda refers to
// options, so the option must not be used after them.
vtools::COption ListenOption(CWebOptions& options)
{
    return vtools::TextOption("--listen", [&options](const std::string& strValue, std::string& strError) {
        if (ParseListen(strValue, options.m_strListenAddress, options.m_nListenPort))
            return true;
        strError = "--listen takes ADDRESS:PORT with a numeric address, not '" + strValue + "'";
        return false;
    });
}

vtools::COption HostOption(CWebOptions& options)
{
    return vtools::TextOption("--host", [&options](const std::string& strValue, std::string& strError) {
        if (!IsName(strValue)) {
            strError = "--host takes a host name or address, not '" + strValue + "'";
            return false;
        }
        options.m_strHost = strValue;
        return true;
    });
}

// Repeatable: each one adds a name.
vtools::COption ServerNameOption(CWebOptions& options)
{
    return vtools::TextOption("--server-name", [&options](const std::string& strValue, std::string& strError) {
        // The count is tested before the name is added: the 16th is taken, the 17th refused. A
        // name given twice counts twice here, though the set in HostNames folds it into one.
        if (!IsName(strValue) || options.m_vServerNames.size() >= MAX_SERVER_NAMES) {
            strError = "--server-name takes NAME or NAME:PORT, at most " + std::to_string(MAX_SERVER_NAMES) + " times";
            return false;
        }
        options.m_vServerNames.push_back(strValue);
        return true;
    });
}

// Ties each option to its field in options, which therefore has to outlive the table. A value's
// range is set here, while rules between options are left to CheckWebOptions. --host and --port
// are both wrapped to mark m_bHostGiven, since a default host and a given one look alike
// afterwards and --targets goes only with the former.
vtools::COptionTable WebOptionTable(CWebOptions& options)
{
    return vtools::COptionTable(
        WebStyle(),
        {
            vtools::FlagOption("--help", options.m_bHelp),
            vtools::FlagOption("-h", options.m_bHelp),
            vtools::FlagOption("--print-login-url", options.m_bPrintLoginUrl),
            vtools::FlagOption("--no-config", options.m_bNoConfig),
            vtools::Marking(vtools::NumberOption("--port", options.m_nPort, 1, MAX_PORT), options.m_bHostGiven),
            vtools::NumberOption("--qlsa", options.m_nQLSA, 0, MAX_ADDRESS),
            vtools::NumberOption("--address", options.m_nAddress, 0, MAX_ADDRESS),
            vtools::NumberOption("--max-sessions", options.m_nMaxSessions, 1, MAX_SESSIONS),
            vtools::NumberOption("--idle-timeout", options.m_nIdleSeconds, 1, MAX_IDLE_SECONDS),
            vtools::NumberOption("--resume-seconds", options.m_nResumeSeconds, 0, MAX_RESUME_SECONDS),
            PathOption("--www", options.m_strWww),
            PathOption("--token-file", options.m_strTokenFile),
            PathOption("--used-codes", options.m_strUsedCodesFile),
            PathOption("--targets", options.m_strTargetsFile),
            PathOption("--tls-cert", options.m_strTlsCert),
            PathOption("--tls-key", options.m_strTlsKey),
            PathOption("--line-log", options.m_strLineLogDir),
            PathOption("--config", options.m_strConfigFile),
            ListenOption(options),
            vtools::Marking(HostOption(options), options.m_bHostGiven),
            ServerNameOption(options),
        });
}

}  // namespace

// Asks the very table that parses, so a new option is known here as soon as it is added there.
bool WebOptionTakesValue(const std::string& strArg)
{
    CWebOptions unused;  // the table's places; only the names are asked for
    return WebOptionTable(unused).TakesValue(strArg);
}

namespace {

// Stricter than IsName: no dots, colons or brackets, so a target's name can stand in the page's
// ?target=NAME as it is, without escaping.
bool IsTargetName(const std::string& str)
{
    if (str.empty() || str.size() > MAX_TARGET_NAME_BYTES)
        return false;
    for (const char c : str)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// "HOST:PORT" or "[V6ADDR]:PORT", split; the brackets go.
bool SplitHostPort(const std::string& str, std::string& strHost, std::string& strPort)
{
    // The last colon, because an IPv6 address has colons of its own: "[::1]:8181" splits into
    // "[::1]" and "8181". A colon in first place would leave no host and is refused.
    const size_t nColon = str.rfind(':');
    if (nColon == std::string::npos || nColon == 0)
        return false;
    strHost = str.substr(0, nColon);
    strPort = str.substr(nColon + 1);
    // "[::1]" becomes "::1", the form inet_pton reads. Without brackets "::1:8181" could be an
    // address alone or an address and a port, so any colon left in the host refuses it. The port
    // is not looked at here and may be empty; the callers parse it.
    if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    else if (strHost.find(':') != std::string::npos)
        return false;  // a v6 address goes in brackets
    return true;
}

// IsName sees the host after its brackets are gone and allows colons, so IPv6 addresses pass as
// well as names. The port starts at 1, unlike in ParseListen: there is no connecting to port 0.
// The outputs may be written even when this returns false.
bool ParseTarget(const std::string& str, std::string& strHost, int& nPort)
{
    std::string strPort;
    return SplitHostPort(str, strHost, strPort) && IsName(strHost) &&
           vtools::ParseNumberText(strPort, 1, MAX_PORT, nPort);
}

bool ReadSmallFile(const std::string& strPath, std::string& strText, std::string& strError)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
    // turns it away.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        strError = "cannot read " + strPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the file read, even if
    // the path is replaced in between. The size is bounded before it is used to allocate.
    bool bRead = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(MAX_TARGETS_FILE_BYTES);
    if (bRead) {
        strText.assign(static_cast<size_t>(st.st_size), '\0');
        // A read that returns fewer bytes than fstat gave counts as a failure, so half a file is
        // never parsed. An empty file reads 0 of 0 bytes and succeeds.
        bRead = read(fd, &strText[0], strText.size()) == static_cast<ssize_t>(strText.size());
    }
    // Reached whether or not the checks passed, so the descriptor is closed on either path.
    close(fd);
    if (!bRead)
        strError = strPath + " is not a regular file of at most " + std::to_string(MAX_TARGETS_FILE_BYTES) + " bytes";
    return bRead;
}

}  // namespace

// Reads line by line and stops at the first bad one. vTargets is untouched if the file cannot be
// read, but after a bad line it holds the targets before it, so a caller that wants to keep its
// old list should pass a fresh vector.
bool ReadTargetsFile(const std::string& strPath, std::vector<CTarget>& vTargets, std::string& strError)
{
    std::string strText;
    if (!ReadSmallFile(strPath, strText, strError))
        return false;
    vTargets.clear();
    std::set<std::string> names;
    std::istringstream lines(strText);
    std::string strLine;
    // The count goes up in the loop's header, so blank and comment lines are counted too and the
    // number in an error matches the file.
    for (int nLine = 1; std::getline(lines, strLine); ++nLine) {
        // Cuts from '#' wherever it stands, so a remark may follow a target on its line. Without a
        // '#', find gives npos and the whole line stays.
        strLine = strLine.substr(0, strLine.find('#'));
        std::istringstream words(strLine);
        std::string strName, strAddress, strMore;
        if (!(words >> strName))
            continue;
        CTarget target;
        target.m_strName = strName;
        const std::string strWhere = strPath + " line " + std::to_string(nLine) + ": ";
        // Exactly two words: a missing address fails the first test, a third word the second. Both
        // come before ParseTarget, which needs strAddress filled.
        if (!(words >> strAddress) || (words >> strMore) || !IsTargetName(strName) ||
            !ParseTarget(strAddress, target.m_strHost, target.m_nPort)) {
            strError = strWhere + "not NAME HOST:PORT (a name of letters, digits, - and _)";
            return false;
        }
        // insert tells whether the name is new. Case counts, so "Main" and "main" are two targets.
        // With 256 targets held, the next line fails with the message about the number, even if
        // its name is also a repeat.
        if (!names.insert(strName).second || vTargets.size() >= MAX_TARGETS) {
            strError = strWhere + (vTargets.size() >= MAX_TARGETS ? "more than " + std::to_string(MAX_TARGETS) + " targets"
                                                                  : "the name " + strName + " twice");
            return false;
        }
        vTargets.push_back(target);
    }
    // A file that is empty or all comments gets here without an error, and is refused so that a
    // server is not left with nothing to connect to.
    if (vTargets.empty())
        strError = strPath + " names no target";
    return !vTargets.empty();
}

bool IsLoopbackAddress(const std::string& strAddress)
{
    unsigned char v4[sizeof(struct in_addr)];
    struct in6_addr v6 {};
    constexpr unsigned char LOOPBACK_NET = 127;
    if (inet_pton(AF_INET, strAddress.c_str(), v4) == 1)
        return v4[0] == LOOPBACK_NET;
    return inet_pton(AF_INET6, strAddress.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string LowerCase(std::string str)
{
    // The cast to unsigned char is needed: tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    for (char& c : str)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

std::set<std::string> HostNames(const CWebOptions& options, const std::string& strAddress, int nPort, bool bTls)
{
    constexpr int HTTP_PORT = 80;
    constexpr int HTTPS_PORT = 443;
    const bool bDefaultPort = nPort == (bTls ? HTTPS_PORT : HTTP_PORT);
    std::set<std::string> names;
    auto Add = [&](const std::string& strName) {
        names.insert(LowerCase(strName + ":" + std::to_string(nPort)));
        if (bDefaultPort)
            names.insert(LowerCase(strName));
    };
    // Puts back the brackets that SplitHostPort took off, as a Host header carries them.
    Add(strAddress.find(':') != std::string::npos ? "[" + strAddress + "]" : strAddress);
    if (IsLoopbackAddress(strAddress))
        Add("localhost");
    // These go in as given, past Add: a name without a port matches only a Host header without
    // one, so a server on another port needs NAME:PORT.
    for (const std::string& strName : options.m_vServerNames)
        names.insert(LowerCase(strName));
    return names;
}

// Port 0 is allowed here, for a free port of the system's choosing. strAddress is set only once
// all three checks have passed.
bool ParseListen(const std::string& strValue, std::string& strAddress, int& nPort)
{
    std::string strHost, strPort;
    if (!SplitHostPort(strValue, strHost, strPort) || !IsNumericAddress(strHost) ||
        !vtools::ParseNumberText(strPort, 0, MAX_PORT, nPort))
        return false;
    strAddress = strHost;
    return true;
}

bool ParseWebOptions(const std::vector<std::string>& args, CWebOptions& options, std::string& strError)
{
    // The check comes last because it judges the options as a whole: a pair such as --tls-cert and
    // --tls-key may come in either order. Options taken in several steps need CheckWebOptions
    // after the last of them.
    return TakeWebOptions(args, options, strError) && CheckWebOptions(options, strError);
}

bool TakeWebOptions(const std::vector<std::string>& args, CWebOptions& options, std::string& strError)
{
    // Values go straight into options through the table, and nothing here puts them back on
    // failure.
    return WebOptionTable(options).Parse(args, strError);
}

bool CheckWebOptions(const CWebOptions& options, std::string& strError)
{
    if (options.m_bHostGiven && !options.m_strTargetsFile.empty()) {
        strError = "--targets names the hosts: --host and --port go without it";
        return false;
    }
    if (options.m_bPrintLoginUrl && options.m_strTokenFile.empty()) {
        strError = "--print-login-url needs --token-file";
        return false;
    }
    // Printing a login address needs only to know that the server speaks
    // TLS: the key stays with the server.
    const bool bCertAlone = !options.m_strTlsCert.empty() && options.m_strTlsKey.empty();
    // A key alone is refused even with --print-login-url; only the certificate alone is let
    // through there, by the next test.
    const bool bKeyAlone = options.m_strTlsCert.empty() && !options.m_strTlsKey.empty();
    if (bKeyAlone || (bCertAlone && !options.m_bPrintLoginUrl)) {
        strError = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!IsLoopbackAddress(options.m_strListenAddress) && options.m_strTokenFile.empty() && !options.m_bHelp) {
        strError = "listening beyond loopback (" + options.m_strListenAddress + ") needs --token-file";
        return false;
    }
    return true;
}

// The defaults and limits are typed out here, apart from CWebOptions and the bounds above, and
// have to be kept in step by hand. --address is stored as 44 and shown as 54, because 5 * 8 + 4 =
// 44.
std::string WebUsage()
{
    return "Usage: velmar-web [OPTION]...\n"
           "Serves the terminal to web browsers: each browser tab gets its own terminal\n"
           "and its own connection to the host.\n"
           "\n"
           "  --listen ADDR:PORT   where the page is served (default 127.0.0.1:8181;\n"
           "                       [::1]:PORT for IPv6; port 0 picks a free one)\n"
           "  --host HOST          the host every terminal connects to (default 127.0.0.1)\n"
           "  --port N             its TCP port (default 10001)\n"
           "  --qlsa N             the terminal's QLSA address, decimal or 0x.. (default 0)\n"
           "  --address N          the device address shown in the title, in octal\n"
           "                       (default 44, shown as 54, as the window's)\n"
           "  --www DIR            the page's folder (default: the installed one)\n"
           "  --max-sessions N     browser tabs served at once, 1 to 10000 (default 100)\n"
           "  --idle-timeout S     seconds without a message from the page (a key, a\n"
           "                       click, a paste) before a tab is closed (default 3600)\n"
           "  --resume-seconds S   how long a terminal whose page went away (a reload, a\n"
           "                       dropped network) waits for that tab to come back to it,\n"
           "                       0 to 86400 (default 60; 0: it ends with its page)\n"
           "  --server-name NAME   a further name the page is reached under, NAME or\n"
           "                       NAME:PORT (the browser's Host header); repeatable\n"
           "  --targets FILE       the hosts a page may ask for, one \"NAME HOST:PORT\" a line\n"
           "                       (open http://SERVER/?target=NAME); instead of --host\n"
           "  --token-file FILE    admit only browsers that bring the token in FILE's first\n"
           "                       line (see --print-login-url); needed to\n"
           "                       listen beyond loopback\n"
           "  --print-login-url    print an address with a one-time login code for\n"
           "                       --token-file (good for 24 hours) and exit; give it\n"
           "                       the server's --listen, --server-name and --tls-cert\n"
           "                       (the key is not needed for this)\n"
           "  --used-codes FILE    where the login codes already used are kept, shared by\n"
           "                       the servers of one token so that a code works once\n"
           "                       across them (default: TOKENFILE.used, beside the\n"
           "                       --token-file)\n"
           "  --tls-cert FILE      serve HTTPS and WSS with this PEM certificate (chain)\n"
           "  --tls-key FILE       and this PEM private key, a file of mode 0600 or 0400;\n"
           "                       both or neither\n"
           "  --line-log DIR       write each tab's line log (the host's reads and the\n"
           "                       terminal's replies, typed text included) to a private\n"
           "                       file of its own in DIR, a folder of this user only\n"
           "  --config FILE        take options from FILE, one a line (\"listen 0.0.0.0:8181\"),\n"
           "                       under those of the command line (default:\n"
           "                       /etc/velmar/web.conf, when it exists)\n"
           "  --no-config          read no config file, not even /etc/velmar/web.conf\n"
           "  -h, --help           this text\n"
           "\n"
           "SIGHUP reads --token-file and --targets again; open terminals stay.\n"
           "Exit codes: 0 stopped by SIGINT or SIGTERM, 1 could not start, 2 bad command line\n"
           "or config file.\n";
}

}  // namespace vweb
