// Command-line options of velmar-web.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "toolexit.h"

namespace vweb {

// A host a terminal may connect to, by the name a page asks for it.
struct CTarget {
    std::string m_strName;
    std::string m_strHost;
    int m_nPort = 0;
};

struct CWebOptions {
    std::string m_strListenAddress = "127.0.0.1";
    int m_nListenPort = 8181;
    std::string m_strHost = "127.0.0.1";
    int m_nPort = 10001;
    int m_nQLSA = 0;
    int m_nAddress = 44;  // the window's: shown in the title as 54, in octal
    std::string m_strWww;  // empty: the installed folder, else the source tree's
    int m_nMaxSessions = 100;
    int m_nIdleSeconds = 3600;
    // How long a terminal whose page went away (a reload, a dropped
    // network) waits for a page of the same tab to take it up again; 0:
    // it ends with its page.
    int m_nResumeSeconds = 60;
    // Names besides the listening address under which the page is reached
    // (the Host header), each "name" or "name:port".
    std::vector<std::string> m_vServerNames;
    std::string m_strTokenFile;  // empty: no token asked for (loopback only)
    // The login codes used, shared by the servers of one token; empty: the
    // token file's name and ".used".
    std::string m_strUsedCodesFile;
    // Both or neither: HTTPS and WSS on the one listener.
    std::string m_strTlsCert;  // PEM certificate chain, the server's first
    std::string m_strTlsKey;   // PEM private key, a private file
    std::string m_strTargetsFile;  // empty: the one target of --host and --port
    std::string m_strLineLogDir;   // empty: no line logs; else a file a session in it
    bool m_bHostGiven = false;     // --host or --port on the command line
    // The config file the options of the command line go over; empty: the
    // installed one, when it exists, unless m_bNoConfig.
    std::string m_strConfigFile;
    bool m_bNoConfig = false;
    bool m_bHelp = false;
    bool m_bPrintLoginUrl = false;  // print a one-time login address and exit
};

// Exit codes, those of every tool: 0 stopped by a signal, 1 could not start
// (could not listen, no page folder, a file it needs), 2 a command line or
// config file it does not take.
using vtools::EXIT_FAILED;
using vtools::EXIT_PASSED;
using vtools::EXIT_USAGE;

// False, with the reason, for a command line it does not take: each
// option as TakeWebOptions takes it, then the whole as CheckWebOptions.
bool ParseWebOptions(const std::vector<std::string>& args, CWebOptions& options, std::string& strError);

// Each option of args into options, later ones over earlier ones (a
// repeatable one such as --server-name adds to its list); false, with the
// reason, for an option it does not know or a value it does not take.
bool TakeWebOptions(const std::vector<std::string>& args, CWebOptions& options, std::string& strError);

// The options taken together: false, with the reason, for options that go
// against each other, or listening beyond loopback without a token.
bool CheckWebOptions(const CWebOptions& options, std::string& strError);

// The option ("--listen") takes a value, as the next argument or after '='.
bool WebOptionTakesValue(const std::string& strOption);
std::string WebUsage();

// The targets of a file of lines "NAME HOST:PORT" ("[V6ADDR]:PORT"), with
// blank lines and lines from '#' left out. False, with the reason and the
// line number, for a line of another form, a name twice, none at all, or
// more than MAX_TARGETS.
constexpr size_t MAX_TARGETS = 256;
bool ReadTargetsFile(const std::string& strPath, std::vector<CTarget>& vTargets, std::string& strError);

// A numeric address of the loopback interface: 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& strAddress);

// ASCII letters in lower case, as host names compare.
std::string LowerCase(std::string str);

// The Host headers the page is reached under, in lower case: the listening
// address with its port, localhost with it on loopback, the --server-names;
// on the scheme's own port (80, or 443 with TLS) the address and localhost
// also without it, as browsers leave it out there.
std::set<std::string> HostNames(const CWebOptions& options, const std::string& strAddress, int nPort, bool bTls);

// "ADDR:PORT" or "[V6ADDR]:PORT"; the address a numeric one.
bool ParseListen(const std::string& strValue, std::string& strAddress, int& nPort);

}  // namespace vweb
