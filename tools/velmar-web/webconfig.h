// velmar-web's config file: the options of its command line, one a line,
// for a server that runs as a service. Each line goes through the same
// parser as the command line, so every option works in the file; the
// command line goes over the file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "weboptions.h"

namespace vweb {

// Read when the command line names no --config and says no --no-config,
// and only when it exists.
constexpr const char* DEFAULT_CONFIG_FILE = "/etc/velmar/web.conf";
constexpr size_t MAX_CONFIG_FILE_BYTES = 65536;
constexpr size_t MAX_CONFIG_LINE_BYTES = 4096;

// One option of the file, as the command line gives it.
struct CConfigLine {
    int m_nLine = 0;
    std::string m_strOption;           // "--listen"
    std::vector<std::string> m_vArgs;  // {"--listen", "0.0.0.0:8181"}
};

// The options of a config file's text: a line "NAME VALUE" or
// "NAME = VALUE" for an option that takes a value, "NAME" alone for a flag,
// NAME being the long option without its dashes; blank lines and comments
// ('#' at the start or after a blank) left out. False, with "FILE line N:"
// and the reason, for a line too long or with a control character, an
// option the command line does not take or not with that value, one that
// has no place in a file (config, no-config, help, print-login-url), or
// options that together go beyond a bound of their own (a 17th
// server-name).
bool ParseConfigText(const std::string& strText, const std::string& strFile, std::vector<CConfigLine>& vLines,
                     std::string& strError);

// The file's options: it must be a regular file of at most
// MAX_CONFIG_FILE_BYTES, of root or of this user, that no one else may
// write to (it names the hosts the terminals reach and the token's file).
bool ReadConfigFile(const std::string& strPath, std::vector<CConfigLine>& vLines, std::string& strError);

// The command line over the config file: the file named by --config, else
// strDefaultConfig when it exists, none with --no-config or --help. An
// option the command line gives replaces the file's (all of the file's
// lines of it: the command line's --server-name list replaces the file's
// list); then the whole is checked as ParseWebOptions checks it.
bool ParseWebCommandLine(const std::vector<std::string>& args, const std::string& strDefaultConfig,
                         CWebOptions& options, std::string& strError);

}  // namespace vweb
