// Command-line options of velmar-drive.
#pragma once

#include <string>
#include <vector>

namespace vdrive {

struct CDriveOptions {
    std::string m_strHost = "127.0.0.1";
    int m_nPort = 10001;
    int m_nQLSA = 0;            // first address of the terminal's QLSA range
    int m_nAddress = 0;         // the device address, shown in reports
    int m_nTimeoutMs = 30000;   // a script's overall limit; with --stdio each command's
    int m_nTerminals = 0;       // --terminals N; 0 when not given: one terminal, no summary
    int m_nFirstTerminal = 1;   // the first terminal's number: {n}, [N] and "t" of the JSON lines
    bool m_bTrace = false;
    bool m_bStdio = false;
    bool m_bHelp = false;
    std::string m_strScript;
};

// Parses the arguments after the program name. Returns false with a message
// for an unknown option, a missing value, a value out of range, or neither
// or both of a script and --stdio.
bool ParseDriveOptions(const std::vector<std::string>& args, CDriveOptions& options, std::string& strError);

std::string DriveUsage();

}  // namespace vdrive
