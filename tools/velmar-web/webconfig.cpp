// velmar-web's config file: read within bounds, each line made into the
// arguments the command line would give and taken by the command line's
// own parser, so that an option needs no code of its own to be set here.
#include "webconfig.h"

#include "tooloptions.h"
#include "webread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace vweb {

namespace {

constexpr const char* BLANKS = " \t";
constexpr char DELETE_CHARACTER = 0x7F;

// What the file itself is, or a task instead of serving: a file that said
// these would read differently on every command line.
const char* const kNotInFile[] = {"config", "no-config", "help", "print-login-url"};

std::string Trim(const std::string& str)
{
    const size_t nFirst = str.find_first_not_of(BLANKS);
    if (nFirst == std::string::npos)
        return "";
    return str.substr(nFirst, str.find_last_not_of(BLANKS) - nFirst + 1);
}

// '#' starts a comment at the line's start or after a blank only, so that
// a value may hold one ("/srv/velmar#2").
std::string WithoutComment(const std::string& strLine)
{
    for (size_t i = 0; i < strLine.size(); ++i)
        if (strLine[i] == '#' && (i == 0 || strLine[i - 1] == ' ' || strLine[i - 1] == '\t'))
            return strLine.substr(0, i);
    return strLine;
}

// A NUL would cut a path short where it reaches the system.
bool HasControlCharacter(const std::string& str)
{
    for (const char c : str)
        if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == DELETE_CHARACTER)
            return true;
    return false;
}

// One option's arguments as the command line gives them; false, with the
// reason, for a name the parser does not take or a value where it takes
// none.
bool OptionArgs(const std::string& strName, const std::string& strValue, std::vector<std::string>& vArgs,
                std::string& strError)
{
    for (const char* pszName : kNotInFile) {
        if (strName == pszName) {
            strError = strName + " has no place in a config file";
            return false;
        }
    }
    const std::string strOption = "--" + strName;
    if (WebOptionTakesValue(strOption)) {
        vArgs = {strOption, strValue};
        if (strValue.empty())
            strError = strName + " needs a value";
        return !strValue.empty();
    }
    // A flag or no option at all: the parser knows which.
    CWebOptions probe;
    std::string strUnknown;
    if (!TakeWebOptions({strOption}, probe, strUnknown)) {
        strError = "unknown option '" + strName + "'";
        return false;
    }
    vArgs = {strOption};
    if (!strValue.empty())
        strError = strName + " takes no value";
    return strValue.empty();
}

// One line into line.m_vArgs (none for a blank line or a comment), taken
// into options with the lines before it.
bool TakeLine(const std::string& strLine, CConfigLine& line, CWebOptions& options, std::string& strError)
{
    if (strLine.size() > MAX_CONFIG_LINE_BYTES) {
        strError = "longer than " + std::to_string(MAX_CONFIG_LINE_BYTES) + " bytes";
        return false;
    }
    if (HasControlCharacter(strLine)) {
        strError = "it holds a control character";
        return false;
    }
    const std::string strText = Trim(WithoutComment(strLine));
    if (strText.empty())
        return true;
    const size_t nNameEnd = strText.find_first_of(" \t=");
    const std::string strName = strText.substr(0, nNameEnd);
    std::string strValue = nNameEnd == std::string::npos ? "" : Trim(strText.substr(nNameEnd));
    if (!strValue.empty() && strValue.front() == '=')
        strValue = Trim(strValue.substr(1));
    if (strName.empty()) {
        strError = "a value without an option's name";
        return false;
    }
    line.m_strOption = "--" + strName;
    return OptionArgs(strName, strValue, line.m_vArgs, strError) && TakeWebOptions(line.m_vArgs, options, strError);
}

// Whoever may write the file chooses the hosts the terminals reach and the
// token that admits browsers: root or the server's own user only.
bool CheckConfigFile(int fd, const std::string& strPath, std::string& strError)
{
    struct stat st {};
    constexpr uid_t ROOT = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ROOT || st.st_uid == geteuid()) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    strError = strPath + " must be a regular file of root or of this user that no one else may write to (chmod go-w)";
    return false;
}

// The names of the options the command line gives ("--listen"), read as
// the parser reads them.
std::set<std::string> GivenOptions(const std::vector<std::string>& args)
{
    std::set<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        const vtools::COptionArg arg = vtools::SplitOptionArg(args[i], vtools::SPLIT_LONG_OPTIONS);
        names.insert(arg.m_strName);
        if (!arg.m_bInline && WebOptionTakesValue(arg.m_strName))
            ++i;
    }
    return names;
}

// The lines of the config file the command line asks for (strFile empty
// for none).
bool ConfigLines(const CWebOptions& commandLine, const std::string& strDefault, std::vector<CConfigLine>& vLines,
                 std::string& strFile, std::string& strError)
{
    if (commandLine.m_bNoConfig && !commandLine.m_strConfigFile.empty()) {
        strError = "--config and --no-config go without each other";
        return false;
    }
    if (commandLine.m_bHelp || commandLine.m_bNoConfig)
        return true;
    strFile = commandLine.m_strConfigFile;
    struct stat st {};
    if (strFile.empty() && stat(strDefault.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return true;  // no config file installed: the command line alone
    if (strFile.empty())
        strFile = strDefault;
    return ReadConfigFile(strFile, vLines, strError);
}

}  // namespace

bool ParseConfigText(const std::string& strText, const std::string& strFile, std::vector<CConfigLine>& vLines,
                     std::string& strError)
{
    vLines.clear();
    CWebOptions taken;  // all lines together, for the bound of a repeated option
    size_t nStart = 0;
    for (int nLine = 1; nStart < strText.size(); ++nLine) {
        const size_t nEnd = std::min(strText.find('\n', nStart), strText.size());
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();  // a file edited on another system
        CConfigLine line;
        line.m_nLine = nLine;
        std::string strWhy;
        if (!TakeLine(strLine, line, taken, strWhy)) {
            strError = strFile + " line " + std::to_string(nLine) + ": " + strWhy;
            return false;
        }
        if (!line.m_vArgs.empty())
            vLines.push_back(line);
    }
    return true;
}

bool ReadConfigFile(const std::string& strPath, std::vector<CConfigLine>& vLines, std::string& strError)
{
    // Not waiting on a FIFO; a link is followed, as an administrator may
    // point the installed name at one of several files, and the file it
    // leads to is checked.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        strError = "cannot read the config file " + strPath + ": " + std::strerror(errno);
        return false;
    }
    std::string strText;
    const bool bRead =
        CheckConfigFile(fd, strPath, strError) && ReadAtMost(fd, strPath, MAX_CONFIG_FILE_BYTES, strText, strError);
    close(fd);
    return bRead && ParseConfigText(strText, strPath, vLines, strError);
}

bool ParseWebCommandLine(const std::vector<std::string>& args, const std::string& strDefaultConfig,
                         CWebOptions& options, std::string& strError)
{
    CWebOptions commandLine;
    if (!TakeWebOptions(args, commandLine, strError))
        return false;
    std::vector<CConfigLine> vLines;
    std::string strFile;
    if (!ConfigLines(commandLine, strDefaultConfig, vLines, strFile, strError))
        return false;
    const std::set<std::string> given = GivenOptions(args);
    options = CWebOptions();
    // Each line was taken once already, with all the file's lines before it:
    // a part of them is taken as well.
    for (const CConfigLine& line : vLines)
        if (given.count(line.m_strOption) == 0 && !TakeWebOptions(line.m_vArgs, options, strError))
            return false;
    if (!TakeWebOptions(args, options, strError))
        return false;
    if (CheckWebOptions(options, strError))
        return true;
    if (!strFile.empty())
        strError += " (with the options of " + strFile + ")";
    return false;
}

}  // namespace vweb
