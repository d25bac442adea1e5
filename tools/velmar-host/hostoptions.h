// Command-line options of velmar-host.
#pragma once

#include <string>
#include <vector>

namespace vhost {

struct CHostOptions {
    std::string m_strListen = "127.0.0.1";
    bool m_bListenGiven = false;  // without --listen: both loopback addresses, 127.0.0.1 and ::1
    int m_nPort = 10001;        // 0 lets the system choose a free port
    int m_nQLSA = 0;            // first address of the terminal's QLSA range
    int m_nPollMs = 300;        // interval of the repeated QLSA poll
    int m_nReplyMs = 1000;      // how long to wait for one reply
    bool m_bCheck = false;      // run the script once, compare, exit
    int m_nTimeoutMs = 30000;   // overall limit of a --check run
    bool m_bTrace = false;
    int m_nSessions = 1;        // terminals served at once, each with its own run of the script
    bool m_bWatch = false;      // send the screens again whenever the file on the command line changes
    bool m_bHelp = false;
    std::string m_strScript;    // empty: the built-in demo
};

// Parses the arguments after the program name. Returns false with a message
// in strError for an unknown option, a missing value or a value out of range,
// and for --watch without a file to watch.
bool ParseHostOptions(const std::vector<std::string>& args, CHostOptions& options, std::string& strError);

std::string HostUsage();

}  // namespace vhost
