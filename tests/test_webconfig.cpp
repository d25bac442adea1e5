// velmar-web's config file: which files it takes and which it refuses (with
// the line), the bounds of the file, and the command line over it. Real
// files in a scratch folder; never the machine's own /etc.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_files.h"
#include "webconfig.h"

namespace {

using Args = std::vector<std::string>;

// The lines' arguments, one after another, as the command line would give them.
Args AllArgs(const std::vector<vweb::CConfigLine>& vLines)
{
    // Flattening drops which line each argument came from but keeps file order, so a comparison
    // with the result also checks the order of the options.
    Args all;
    for (const vweb::CConfigLine& line : vLines)
        all.insert(all.end(), line.m_vArgs.begin(), line.m_vArgs.end());
    return all;
}

// Zero times gives an empty string. The text is joined as it stands, so a caller that wants
// separate lines ends strLine with a line break.
std::string Repeated(const std::string& strLine, size_t nTimes)
{
    std::string str;
    for (size_t i = 0; i < nTimes; ++i)
        str += strLine;
    return str;
}

// Callers write out Args{...} because a bare pair of literals in braces could also build a
// std::string from two pointers, which would make the call ambiguous with the overload above.
Args Repeated(const Args& vArgs, size_t nTimes)
{
    Args all;
    for (size_t i = 0; i < nTimes; ++i)
        all.insert(all.end(), vArgs.begin(), vArgs.end());
    return all;
}

// One accepted text and the flat argument list it must turn into; pszWhat only labels a failure.
struct CGoodFile {
    const char* pszWhat;
    std::string strText;
    Args vWant;
};

// File lines name options without dashes, and the parser adds them: "port=10002" becomes "--port",
// "10002". The value stays one argument even with a blank inside, and a '#' starts a comment only
// at the start of a line or after a blank in these cases.
const CGoodFile kGoodFiles[] = {
    {"empty", "", {}},
    {"name and value", "listen 0.0.0.0:8181\n", {"--listen", "0.0.0.0:8181"}},
    {"with '=' and blanks", "  listen\t=  0.0.0.0:8181  \n", {"--listen", "0.0.0.0:8181"}},
    {"'=' without blanks, no line end", "port=10002", {"--port", "10002"}},
    {"comments and blank lines", "# velmar-web\n\n   # indented\nqlsa 0x2C # the station\n\n",
     {"--qlsa", "0x2C"}},
    {"a '#' inside a value", "www /srv/velmar#2/www\n", {"--www", "/srv/velmar#2/www"}},
    {"a value with a blank inside", "line-log /var/lib/velmar web/logs\n", {"--line-log", "/var/lib/velmar web/logs"}},
    {"lines ending in CR LF", "max-sessions 5\r\nidle-timeout 60\r\n",
     {"--max-sessions", "5", "--idle-timeout", "60"}},
    {"a repeated option, each line in turn", "server-name a.example.org\nserver-name b.example.org:8181\n",
     {"--server-name", "a.example.org", "--server-name", "b.example.org:8181"}},
    // The whole together is checked only with the command line: the token
    // may come from there.
    {"beyond loopback without a token", "listen 0.0.0.0:8181\n", {"--listen", "0.0.0.0:8181"}},
    {"16 server names", Repeated("server-name n.example.org\n", 16),
     Repeated(Args{"--server-name", "n.example.org"}, 16)},
};

// ASSERT_TRUE leaves the whole test at the first file refused, so later cases do not run; a wrong
// argument list is only recorded and the loop goes on.
TEST(WebConfigText, GoodFilesGiveTheCommandLinesArguments)
{
    for (const CGoodFile& good : kGoodFiles) {
        std::vector<vweb::CConfigLine> vLines;
        std::string strError;
        ASSERT_TRUE(vweb::ParseConfigText(good.strText, "web.conf", vLines, strError))
            << good.pszWhat << ": " << strError;
        EXPECT_EQ(AllArgs(vLines), good.vWant) << good.pszWhat;
    }
}

TEST(WebConfigText, LinesAreNumberedAsAnEditorNumbersThem)
{
    std::vector<vweb::CConfigLine> vLines;
    std::string strError;
    ASSERT_TRUE(vweb::ParseConfigText("# one\n\nport 1\r\n\nhost h\n", "web.conf", vLines, strError)) << strError;
    ASSERT_EQ(vLines.size(), 2u);
    EXPECT_EQ(vLines[0].m_nLine, 3);
    EXPECT_EQ(vLines[0].m_strOption, "--port");
    EXPECT_EQ(vLines[1].m_nLine, 5);
}

// nLine counts from 1. pszWhy needs to be only a part of the message, so the wording around it may
// change.
struct CBadFile {
    std::string strText;
    int nLine;
    const char* pszWhy;  // in the message after "web.conf line N: "
};

const CBadFile kBadFiles[] = {
    {"listne 0.0.0.0:8181\n", 1, "unknown option 'listne'"},
    {"--listen 0.0.0.0:8181\n", 1, "unknown option '--listen'"},
    {"# the port\nport\n", 2, "port needs a value"},
    {"port =\n", 1, "port needs a value"},
    {"= 10002\n", 1, "without an option's name"},
    {"config /etc/velmar/other.conf\n", 1, "config has no place in a config file"},
    {"no-config\n", 1, "no-config has no place"},
    {"help\n", 1, "help has no place"},
    {"print-login-url\n", 1, "print-login-url has no place"},
    {"port 10002\nport 0\n", 2, "--port takes a number from 1 to 65535, not '0'"},
    {"listen localhost:8181\n", 1, "--listen takes ADDRESS:PORT"},
    {"host a b\n", 1, "--host takes a host name"},
    {"www /srv/a\tb\x01\n", 1, "control character"},
    {std::string("www /srv/a\0b\n", 13), 1, "control character"},
    {"\n" + Repeated("server-name n.example.org\n", 17), 18, "at most 16 times"},
    {"# " + std::string(vweb::MAX_CONFIG_LINE_BYTES, 'x') + "\n", 1, "longer than 4096 bytes"},
};

// The label "web.conf" passed to the parser is what the message starts with; no file of that name
// is opened here.
TEST(WebConfigText, RefusedFilesNameTheLineAndWhy)
{
    for (const CBadFile& bad : kBadFiles) {
        std::vector<vweb::CConfigLine> vLines;
        std::string strError;
        EXPECT_FALSE(vweb::ParseConfigText(bad.strText, "web.conf", vLines, strError)) << bad.pszWhy;
        const std::string strWhere = "web.conf line " + std::to_string(bad.nLine) + ": ";
        EXPECT_EQ(strError.rfind(strWhere, 0), 0u) << strError;
        EXPECT_NE(strError.find(bad.pszWhy), std::string::npos) << strError;
    }
}

// The accepted side of the line bound; the comment line of 4098 bytes among the refused files is
// the other side.
TEST(WebConfigText, ALineOfTheBoundIsTaken)
{
    // "www /" is 5 bytes, so the filler brings the line to exactly the bound. The line end added
    // below does not count towards it.
    const std::string strLine = "www /" + std::string(vweb::MAX_CONFIG_LINE_BYTES - 5, 'w');
    std::vector<vweb::CConfigLine> vLines;
    std::string strError;
    ASSERT_EQ(strLine.size(), vweb::MAX_CONFIG_LINE_BYTES);
    EXPECT_TRUE(vweb::ParseConfigText(strLine + "\n", "web.conf", vLines, strError)) << strError;
}

// A scratch folder with a config file in it.
class WebConfigFile : public ::testing::Test {
protected:
    // Only builds the path and creates nothing, so tests also use it to name files that must be
    // missing.
    std::string Path(const std::string& strName) const { return m_folder.Path() + "/" + strName; }

    // The file with the text and the mode; its path.
    std::string Write(const std::string& strName, const std::string& strText, mode_t nMode = 0644)
    {
        // Tests write the same name more than once, so the new text has to replace the old. The
        // checks here are EXPECT ones because ASSERT cannot be used in a function that returns a
        // value.
        const std::string strPath = Path(strName);
        EXPECT_TRUE(WriteFile(strPath, strText));
        // chmod sets the mode exactly, whereas a mode given at creation is cut by the umask: with
        // 022, a 0664 file would come out as 0644 and the refusal tests would see a good file. It
        // also resets the mode of a file written before.
        EXPECT_EQ(chmod(strPath.c_str(), nMode), 0);
        return strPath;
    }

    // The parsed lines are dropped, as these tests ask only whether the file is taken and what the
    // error says.
    bool Read(const std::string& strPath, std::string& strError)
    {
        std::vector<vweb::CConfigLine> vLines;
        return vweb::ReadConfigFile(strPath, vLines, strError);
    }

    // The test framework builds a new fixture for each test, so each has its own folder object.
    // Tests check Ok() before they use a path in it.
    CScratchFolder m_folder;
};

TEST_F(WebConfigFile, OnlyARegularFileOfBoundedSizeThatNoOneElseMayWrite)
{
    ASSERT_TRUE(m_folder.Ok());
    std::string strError;
    EXPECT_TRUE(Read(Write("plain.conf", "port 10002\n"), strError)) << strError;
    EXPECT_TRUE(Read(Write("private.conf", "port 10002\n", 0600), strError)) << strError;
    // The link's target passes every check, so the type and mode that count must be those of the
    // file it leads to, not of the link itself.
    ASSERT_EQ(symlink(Path("plain.conf").c_str(), Path("link.conf").c_str()), 0);
    EXPECT_TRUE(Read(Path("link.conf"), strError)) << "a link to a good file: " << strError;

    struct CRefused {
        std::string strPath;
        const char* pszWhy;
    };
    // The modes of the fifo and the folder give no one else write access, so only their type can
    // be the reason for refusal. A reader that waited for a writer would hang the test, as nothing
    // opens the other end.
    ASSERT_EQ(mkfifo(Path("fifo.conf").c_str(), 0644), 0);  // read without waiting for a writer
    ASSERT_EQ(mkdir(Path("folder.conf").c_str(), 0755), 0);
    // Each line is 2 + 1022 + 1 = 1025 bytes; 64 of them and the last line break make 65601, just
    // over 65536. They are all short comments, so nothing but the size can be refused.
    const std::string strBig = Repeated("# " + std::string(1022, '.') + "\n", 64) + "\n";
    // The Write calls run while this array is built, so the files exist before the loop starts.
    // 0664 opens writing to the group alone and 0646 to others alone, so each bit is tested by
    // itself.
    const CRefused kRefused[] = {
        {Write("group.conf", "port 10002\n", 0664), "no one else may write to"},
        {Write("world.conf", "port 10002\n", 0646), "no one else may write to"},
        {Path("fifo.conf"), "must be a regular file"},
        {Path("folder.conf"), "must be a regular file"},
        {Write("big.conf", strBig), "is over 65536 bytes"},
        {Path("missing.conf"), "cannot read the config file"},
    };
    for (const CRefused& refused : kRefused) {
        // Cleared so that a reason left by the case before cannot satisfy the checks below.
        strError.clear();
        EXPECT_FALSE(Read(refused.strPath, strError)) << refused.strPath;
        EXPECT_NE(strError.find(refused.strPath), std::string::npos) << strError;
        EXPECT_NE(strError.find(refused.pszWhy), std::string::npos) << strError;
    }
    // The first 65536 bytes of the same text end inside the 64th comment line, without a line end,
    // and are still taken: the bound itself is allowed.
    EXPECT_TRUE(Read(Write("bound.conf", strBig.substr(0, vweb::MAX_CONFIG_FILE_BYTES)), strError)) << strError;
}

TEST_F(WebConfigFile, AFileOfAnotherUserIsRefused)
{
    ASSERT_TRUE(m_folder.Ok());
    // As root, "root" and "this user" are the same owner, so a file given to any other id must be
    // refused. Root can read it regardless of its mode, which leaves the owner as the reason.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const std::string strPath = Write("other.conf", "port 10002\n");
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(chown(strPath.c_str(), NOBODY, NOBODY), 0);
    std::string strError;
    EXPECT_FALSE(Read(strPath, strError));
    EXPECT_NE(strError.find("of root or of this user"), std::string::npos) << strError;
}

// The command line over a file: each case a file, a command line and what
// the options are then.
struct COverCase {
    // nWantPort is the value of --port and nWantListenPort the port inside --listen, two separate
    // settings. Where neither source gives one, the cases expect the defaults 10001 and 8181, and
    // no server names.
    const char* pszWhat;
    std::string strFile;
    Args vArgs;
    int nWantPort;
    int nWantListenPort;
    std::vector<std::string> vWantNames;
};

// Replacing goes option by option: a new --listen leaves the file's port 10002 in force. What
// counts is that an option was given, not that it differs from its default: --listen with 8181
// must beat the file's 9001. Lists are replaced whole, so 16 names in each source end as 16 and do
// not run into the limit as 32 would.
const COverCase kOverCases[] = {
    {"the file alone", "port 10002\nlisten 127.0.0.1:9001\nserver-name a\nserver-name b\n", {}, 10002, 9001,
     {"a", "b"}},
    {"a value of the command line replaces the file's",
     "port 10002\nlisten 127.0.0.1:9001\n", {"--listen", "127.0.0.1:9002"}, 10002, 9002, {}},
    {"also after '='", "port 10002\nlisten 127.0.0.1:9001\n", {"--port=10003"}, 10003, 9001, {}},
    {"also the default value, given", "listen 127.0.0.1:9001\n", {"--listen", "127.0.0.1:8181"}, 10001, 8181, {}},
    {"the command line's list replaces the file's list", "server-name a\nserver-name b\n", {"--server-name", "c"},
     10001, 8181, {"c"}},
    {"the file's list stays when the command line gives none", "server-name a\nserver-name b\n",
     {"--port", "7"}, 7, 8181, {"a", "b"}},
    {"16 names in the file, 16 on the command line", Repeated("server-name f\n", 16),
     Repeated(Args{"--server-name", "c"}, 16), 10001, 8181, std::vector<std::string>(16, "c")},
};

// none.conf is never created, so the installed-file path adds nothing and the values come from the
// named file, the command line or the defaults. The options are new for each case, so none carry
// over.
TEST_F(WebConfigFile, TheCommandLineWins)
{
    ASSERT_TRUE(m_folder.Ok());
    for (const COverCase& over : kOverCases) {
        Args vArgs = {"--config", Write("web.conf", over.strFile)};
        vArgs.insert(vArgs.end(), over.vArgs.begin(), over.vArgs.end());
        vweb::CWebOptions options;
        std::string strError;
        ASSERT_TRUE(vweb::ParseWebCommandLine(vArgs, Path("none.conf"), options, strError))
            << over.pszWhat << ": " << strError;
        EXPECT_EQ(options.m_nPort, over.nWantPort) << over.pszWhat;
        EXPECT_EQ(options.m_nListenPort, over.nWantListenPort) << over.pszWhat;
        EXPECT_EQ(options.m_vServerNames, over.vWantNames) << over.pszWhat;
    }
}

TEST_F(WebConfigFile, TheWholeIsCheckedWithTheFileAndTheFileWhole)
{
    ASSERT_TRUE(m_folder.Ok());
    struct CRefused {
        const char* pszWhat;
        std::string strFile;
        Args vArgs;
        const char* pszWhy;
    };
    // Rules between options hold across both sources, so targets in the file clash with a host on
    // the command line. Each line is also checked by itself: "port 0" fails although --port 10002
    // would replace it. The last case lists only --no-config because the loop puts --config in
    // front of every case.
    const CRefused kRefused[] = {
        {"beyond loopback without a token, the address in the file", "listen 0.0.0.0:8181\n", {},
         "needs --token-file (with the options of "},
        {"beyond loopback without a token, the address on the command line", "port 10002\n",
         {"--listen", "0.0.0.0:8181"}, "needs --token-file (with the options of "},
        {"targets in the file, a host on the command line", "targets targets.txt\n", {"--host", "10.0.0.1"},
         "--host and --port go without it"},
        {"a line the command line replaces is still read", "port 0\n", {"--port", "10002"}, "web.conf line 1: "},
        {"a bad command line is refused before the file is read", "port 10002\n", {"--port", "x"},
         "--port takes a number"},
        {"--config and --no-config", "port 10002\n", {"--no-config"}, "go without each other"},
    };
    for (const CRefused& refused : kRefused) {
        Args vArgs = {"--config", Write("web.conf", refused.strFile)};
        vArgs.insert(vArgs.end(), refused.vArgs.begin(), refused.vArgs.end());
        vweb::CWebOptions options;
        std::string strError;
        EXPECT_FALSE(vweb::ParseWebCommandLine(vArgs, Path("none.conf"), options, strError)) << refused.pszWhat;
        EXPECT_NE(strError.find(refused.pszWhy), std::string::npos) << refused.pszWhat << ": " << strError;
    }
    // With the token in the file, the address beyond loopback is taken.
    vweb::CWebOptions options;
    std::string strError;
    // The test creates no token file, so parsing has to accept the path by itself.
    const Args vArgs = {"--config", Write("web.conf", "token-file /etc/velmar/web-token\n"), "--listen",
                        "0.0.0.0:8181"};
    EXPECT_TRUE(vweb::ParseWebCommandLine(vArgs, Path("none.conf"), options, strError)) << strError;
}

TEST_F(WebConfigFile, TheInstalledFileOnlyWhenItIsThereAndNoneIsNamed)
{
    ASSERT_TRUE(m_folder.Ok());
    // The installed file's path is a parameter, which lets a scratch path stand in for the real
    // one. It is not yet written at the first call.
    const std::string strInstalled = Path("web.conf");
    vweb::CWebOptions options;
    std::string strError;
    EXPECT_TRUE(vweb::ParseWebCommandLine({}, strInstalled, options, strError)) << "none installed: " << strError;
    EXPECT_EQ(options.m_nPort, 10001);

    Write("web.conf", "port 10002\n");
    EXPECT_TRUE(vweb::ParseWebCommandLine({}, strInstalled, options, strError)) << strError;
    EXPECT_EQ(options.m_nPort, 10002);
    // Both files exist at this point with different ports, so 10003 shows which one was read.
    EXPECT_TRUE(vweb::ParseWebCommandLine({"--config", Write("other.conf", "port 10003\n")}, strInstalled, options,
                                          strError))
        << strError;
    EXPECT_EQ(options.m_nPort, 10003) << "the file named, and not the installed one besides";
    // The same options object goes through all these calls. Getting 10001 after 10003 needs each
    // parse to start again from the defaults instead of keeping earlier values.
    EXPECT_TRUE(vweb::ParseWebCommandLine({"--no-config"}, strInstalled, options, strError)) << strError;
    EXPECT_EQ(options.m_nPort, 10001);

    // A broken installed file stops the start, but neither --no-config nor --help.
    Write("web.conf", "listne 0.0.0.0:8181\n");
    // The error names the full path that was passed in, so the message tells which file to mend
    // even though the command line named none.
    EXPECT_FALSE(vweb::ParseWebCommandLine({}, strInstalled, options, strError));
    EXPECT_NE(strError.find(strInstalled + " line 1: unknown option 'listne'"), std::string::npos) << strError;
    EXPECT_TRUE(vweb::ParseWebCommandLine({"--no-config"}, strInstalled, options, strError)) << strError;
    EXPECT_TRUE(vweb::ParseWebCommandLine({"--help"}, strInstalled, options, strError)) << strError;
    EXPECT_TRUE(options.m_bHelp);

    // An installed file that cannot be read is not taken for a missing one.
    Write("web.conf", "port 10002\n", 0666);
    // The text is good again and replaces the broken line, so only the mode 0666 can cause the
    // refusal. Falling back to the defaults here would hide that the settings were ignored.
    EXPECT_FALSE(vweb::ParseWebCommandLine({}, strInstalled, options, strError));
    EXPECT_NE(strError.find("no one else may write to"), std::string::npos) << strError;
}

// Unlike the installed file, one named with --config must exist. The '=' form is used here, and
// the message must give the path followed by the system's reason.
TEST_F(WebConfigFile, AMissingNamedFileIsRefused)
{
    ASSERT_TRUE(m_folder.Ok());
    vweb::CWebOptions options;
    std::string strError;
    EXPECT_FALSE(vweb::ParseWebCommandLine({"--config=" + Path("missing.conf")}, Path("none.conf"), options, strError));
    EXPECT_NE(strError.find(Path("missing.conf") + ": No such file"), std::string::npos) << strError;
}

}  // namespace
