// velmar-web without a display: the page's messages and the screen's
// changes as the server writes them, the page's files kept in their folder,
// and the server itself between WebSocket clients written here and
// velmar-host on 127.0.0.1: the blocks typed keys make (compared with
// velmar-drive's for the same keys), the origin check, the limits, and bad
// messages closing only their own session.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/src.hpp>
#include <algorithm>
#include <chrono>
#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support_e2e.h"
#include "support_files.h"
#include "support_process.h"
#include "keytable.h"
#include "vt7181core.h"
#include "webfiles.h"
#include "weboptions.h"
#include "webproto.h"
#include "webtoken.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr int START_MS = 10000;
constexpr int WAIT_MS = 10000;
const std::string kWebListening = "listening on http://127.0.0.1:";
const std::string kBlockLine = "term > host block";
const std::string kToken = "s3cret-token-0123456789";

// ---------------------------------------------------------------------------
// The page's messages

struct CGoodMessage {
    const char* pszJson;
    vweb::EPageMessage eType;
};

TEST(WebMessages, TheMessagesThePageSends)
{
    const CGoodMessage kGood[] = {
        {R"({"type":"key","name":"transmit"})", vweb::PAGE_KEY},
        {R"( { "name" : "ctrl+home" , "type" : "key" } )", vweb::PAGE_KEY},
        {R"({"type":"text","text":"Ada #1 \u00a3"})", vweb::PAGE_TEXT},
        {R"({"type":"paste","text":"a\r\nb"})", vweb::PAGE_PASTE},
        {R"({"type":"function","n":9})", vweb::PAGE_FUNCTION},
        {R"({"type":"cursor","row":24,"col":79})", vweb::PAGE_CURSOR},
        {R"({"type":"connect"})", vweb::PAGE_CONNECT},
        {R"({"type":"disconnect"})", vweb::PAGE_DISCONNECT},
    };
    for (const CGoodMessage& good : kGood) {
        vweb::CPageMessage message;
        std::string strError;
        EXPECT_TRUE(vweb::ParsePageMessage(good.pszJson, message, strError)) << good.pszJson << ": " << strError;
        EXPECT_EQ(message.eType, good.eType) << good.pszJson;
    }
    vweb::CPageMessage message;
    std::string strError;
    ASSERT_TRUE(vweb::ParsePageMessage(R"({"type":"key","name":"ctrl+end"})", message, strError));
    EXPECT_EQ(message.nKeyCode, KB_END);
    EXPECT_TRUE(message.bCtrl);
    // The keys the window passes on to the terminal, which does nothing with them.
    const std::pair<const char*, unsigned char> kPassedOn[] = {
        {"page-down", KB_PAGEDOWN}, {"f1", KB_F1}, {"f9", KB_F1 + 8}, {"f10", KB_F10}, {"f12", KB_F12}};
    for (const auto& [pszName, nCode] : kPassedOn) {
        const std::string strJson = std::string(R"({"type":"key","name":")") + pszName + "\"}";
        ASSERT_TRUE(vweb::ParsePageMessage(strJson, message, strError)) << strJson << ": " << strError;
        EXPECT_EQ(message.nKeyCode, nCode) << pszName;
        EXPECT_FALSE(message.bCtrl) << pszName;
    }
    ASSERT_TRUE(vweb::ParsePageMessage(R"({"type":"text","text":"\u00a3\ud83d\ude00"})", message, strError));
    EXPECT_EQ(message.strText, "\xC2\xA3\xF0\x9F\x98\x80");
    ASSERT_TRUE(vweb::ParsePageMessage(R"({"type":"cursor","row":3,"col":12})", message, strError));
    EXPECT_EQ(message.nRow, 3);
    EXPECT_EQ(message.nColumn, 12);
}

// A click names a cell of the terminal's screen: one off it never reaches
// the terminal.
TEST(WebMessages, ACursorOffTheScreenIsRefused)
{
    struct CCase {
        int nRow;
        int nColumn;
        bool bTaken;
    };
    const CCase kCases[] = {{0, 0, true}, {24, 79, true}, {25, 0, false}, {0, 80, false}, {255, 255, false}};
    for (const CCase& c : kCases) {
        const std::string strJson =
            R"({"type":"cursor","row":)" + std::to_string(c.nRow) + R"(,"col":)" + std::to_string(c.nColumn) + "}";
        vweb::CPageMessage message;
        std::string strError;
        EXPECT_EQ(vweb::ParsePageMessage(strJson, message, strError, 25, 80), c.bTaken) << strJson;
    }
}

TEST(WebMessages, AnythingElseIsRefused)
{
    const char* const kBad[] = {
        "",
        "not json",
        "[]",
        R"({"type":"key"})",
        R"({"type":"key","name":"self-destruct"})",
        R"({"type":"key","name":"f13"})",
        R"({"type":"key","name":"f0"})",
        R"({"type":"key","name":""})",
        R"({"type":"key","name":"transmit","shift":1})",
        R"({"type":"key","name":"transmit"} x)",
        R"({"type":"key","name":"transmit",})",
        R"({"type":"key","type":"key"})",
        R"({"type":"reboot"})",
        R"({"type":1})",
        R"({"type":"function","n":0})",
        R"({"type":"function","n":10})",
        R"({"type":"function","n":"1"})",
        R"({"type":"function","n":1.5})",
        R"({"type":"function","n":01})",
        R"({"type":"cursor","row":-1,"col":0})",
        R"({"type":"cursor","row":99999999,"col":0})",
        R"({"type":"text","text":{"a":1}})",
        R"({"type":"text","text":"\ud800"})",
        R"({"type":"text","text":"\q"})",
        "{\"type\":\"text\",\"text\":\"\xFF\"}",
        "{\"type\":\"text\",\"text\":\"a\nb\"}",
        // The page never names a target: the connection is the server's.
        R"({"type":"connect","host":"10.0.0.1","port":22})",
    };
    for (const char* pszJson : kBad) {
        vweb::CPageMessage message;
        std::string strError;
        EXPECT_FALSE(vweb::ParsePageMessage(pszJson, message, strError)) << pszJson;
        EXPECT_FALSE(strError.empty()) << pszJson;
    }
    const std::string strLong = R"({"type":"text","text":")" + std::string(vweb::MAX_TEXT_BYTES + 1, 'a') + "\"}";
    vweb::CPageMessage message;
    std::string strError;
    EXPECT_FALSE(vweb::ParsePageMessage(strLong, message, strError));
}

// ---------------------------------------------------------------------------
// The screen's changes

TEST(WebScreen, TheWholeScreenFirstThenOnlyWhatChanged)
{
    CVT7181Core core;
    core.Init();
    core.VDU_Setup(CString(""));
    core.GotoRowCol(2, 5);
    core.WriteString("Name\xA3", false);
    vweb::CScreenWatch watch;
    vweb::CPageState state;
    state.strLink = "Disconnected";
    state.strTitle = "Velmar";

    const json::object first = json::parse(watch.Changes(core, state, "")).as_object();
    EXPECT_EQ(first.at("type"), "screen");
    EXPECT_EQ(first.at("full"), true);
    EXPECT_EQ(first.at("rows"), 25);
    EXPECT_EQ(first.at("cols"), 80);
    // Every cell goes out once; runs of one look are joined within a row.
    size_t nCells = 0;
    bool bName = false;
    for (const json::value& run : first.at("cells").as_array()) {
        const json::array& cell = run.as_array();
        const std::string strText(cell.at(2).as_string());
        for (const char c : strText)
            nCells += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // characters, not bytes
        if (cell.at(0) == 2 && strText.find("Name\xC2\xA3") != std::string::npos)
            bName = true;
    }
    EXPECT_EQ(nCells, 25u * 80u);
    EXPECT_TRUE(bName);
    EXPECT_EQ(first.at("cursor"), json::parse("[2,10]"));
    EXPECT_EQ(first.at("link"), "Disconnected");
    EXPECT_EQ(first.at("status"), 0);

    EXPECT_EQ(watch.Changes(core, state, ""), "") << "nothing changed";

    core.WriteChar('X', false);
    state.nStatus = 0x60;
    const json::object next = json::parse(watch.Changes(core, state, "a note")).as_object();
    EXPECT_FALSE(next.contains("full"));
    EXPECT_EQ(next.at("cells"), json::parse("[[2,10,\"X\",0]]"));
    EXPECT_EQ(next.at("cursor"), json::parse("[2,11]"));
    EXPECT_EQ(next.at("status"), 0x60);
    EXPECT_EQ(next.at("note"), "a note");
    EXPECT_FALSE(next.contains("link")) << "the link did not change";
    EXPECT_FALSE(next.contains("title"));
}

// ---------------------------------------------------------------------------
// The page's files

TEST(WebFiles, OnlyFilesInTheFolder)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strWww = scratch.Path() + "/www";
    ASSERT_EQ(mkdir(strWww.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((strWww + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(strWww + "/index.html", "<p>page</p>"));
    ASSERT_TRUE(WriteFile(strWww + "/sub/a.js", "1;"));
    ASSERT_TRUE(WriteFile(strWww + "/.hidden.txt", "hidden"));
    ASSERT_TRUE(WriteFile(scratch.Path() + "/secret.txt", "secret"));
    ASSERT_EQ(mkdir((scratch.Path() + "/outside").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(scratch.Path() + "/outside/b.js", "secret"));
    ASSERT_EQ(symlink((scratch.Path() + "/secret.txt").c_str(), (strWww + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink((scratch.Path() + "/outside").c_str(), (strWww + "/out").c_str()), 0);
    const std::string strRoot = vweb::ResolveFolder(strWww);
    ASSERT_FALSE(strRoot.empty());

    struct CCase {
        const char* pszTarget;
        vweb::EFileResult eResult;
        const char* pszBody;
    };
    const CCase kCases[] = {
        {"/", vweb::FILE_OK, "<p>page</p>"},
        {"/index.html?x=1", vweb::FILE_OK, "<p>page</p>"},
        {"/sub/a.js", vweb::FILE_OK, "1;"},
        {"/../secret.txt", vweb::FILE_REFUSED, ""},
        {"/sub/../../secret.txt", vweb::FILE_REFUSED, ""},
        {"/%2e%2e/secret.txt", vweb::FILE_REFUSED, ""},
        {"/.hidden.txt", vweb::FILE_REFUSED, ""},
        {"//etc/passwd", vweb::FILE_REFUSED, ""},
        {"/sub\\a.js", vweb::FILE_REFUSED, ""},
        {"relative.txt", vweb::FILE_REFUSED, ""},
        {"/link.txt", vweb::FILE_REFUSED, ""},
        {"/out/b.js", vweb::FILE_REFUSED, ""},
        {"/missing.txt", vweb::FILE_MISSING, ""},
        {"/sub", vweb::FILE_MISSING, ""},
    };
    for (const CCase& c : kCases) {
        std::string strBody, strType;
        EXPECT_EQ(vweb::StaticFile(strRoot, c.pszTarget, strBody, strType), c.eResult) << c.pszTarget;
        if (c.eResult == vweb::FILE_OK)
            EXPECT_EQ(strBody, c.pszBody) << c.pszTarget;
        else
            EXPECT_EQ(strBody.find("secret"), std::string::npos) << c.pszTarget;
    }
}

// ---------------------------------------------------------------------------
// The token

TEST(WebToken, WhereARequestBringsIt)
{
    const std::string strToken = "s3cret-token-0123456789";
    EXPECT_TRUE(vweb::TokenInCookies("velmar_token=" + strToken, strToken));
    EXPECT_TRUE(vweb::TokenInCookies("a=1; velmar_token=" + strToken + "; b=2", strToken));
    EXPECT_FALSE(vweb::TokenInCookies("velmar_token=" + strToken + "x", strToken));
    EXPECT_FALSE(vweb::TokenInCookies("xvelmar_token=" + strToken, strToken));
    EXPECT_FALSE(vweb::TokenInCookies("velmar_token=", strToken));
    EXPECT_FALSE(vweb::TokenInCookies("", strToken));
    EXPECT_TRUE(vweb::TokenInAuthorization("Bearer " + strToken, strToken));
    EXPECT_FALSE(vweb::TokenInAuthorization("Basic " + strToken, strToken));
    EXPECT_FALSE(vweb::TokenInAuthorization("Bearer " + strToken.substr(1), strToken));
    std::string strValue, strPath;
    EXPECT_TRUE(vweb::QueryToken("/?a=1&token=abc&b=2", strValue, strPath));
    EXPECT_EQ(strValue, "abc");
    EXPECT_EQ(strPath, "/");
    EXPECT_FALSE(vweb::QueryToken("/index.html?tokens=abc", strValue, strPath));
    EXPECT_FALSE(vweb::QueryToken("/index.html", strValue, strPath));
    EXPECT_FALSE(vweb::SameToken("", ""));
}

// A login's credential is the token's in no part: each cookie has a key of
// its own, its expiry is kept, and a new token ends it.
TEST(WebToken, ACredentialOfItsOwn)
{
    const std::string strToken = "s3cret-token-0123456789";
    const long long nNow = 1800000000;
    const std::string strId = vweb::RandomHex(16);
    const std::string strSession = vweb::NewCredential(strToken, vweb::SESSION_COOKIE, nNow + 60, strId);
    ASSERT_FALSE(strSession.empty());
    EXPECT_EQ(strSession.find(strToken), std::string::npos);
    std::string strAltered = strSession;
    strAltered.back() = strAltered.back() == '0' ? '1' : '0';
    struct CCase {
        std::string strValue;
        const char* pszCookie;
        std::string strToken;
        bool bGood;
    };
    const CCase kCases[] = {
        {strSession, vweb::SESSION_COOKIE, strToken, true},
        {strSession, vweb::PAGE_COOKIE, strToken, false},  // a session's cookie is no page's
        {vweb::NewCredential(strToken, vweb::PAGE_COOKIE, nNow + 60, strId), vweb::SESSION_COOKIE, strToken, false},
        {strSession, vweb::SESSION_COOKIE, "another-token-0123456789", false},  // the token was changed
        {vweb::NewCredential(strToken, vweb::SESSION_COOKIE, nNow, strId), vweb::SESSION_COOKIE, strToken, false},
        {strAltered, vweb::SESSION_COOKIE, strToken, false},
        {"9" + strSession, vweb::SESSION_COOKIE, strToken, false},  // a later expiry
        {"", vweb::SESSION_COOKIE, strToken, false},
        {"..", vweb::SESSION_COOKIE, strToken, false},
        {"99999999999999999999." + strId + ".00", vweb::SESSION_COOKIE, strToken, false},
    };
    for (const CCase& c : kCases)
        EXPECT_EQ(vweb::CheckCredential(c.strValue, c.strToken, c.pszCookie, nNow), c.bGood) << c.strValue;
    // Under either name, among other cookies, and beside a forged one of the same name.
    for (const std::string& strCookies : {"velmar_session=" + strSession, "a=1; __Host-velmar_session=" + strSession,
                                         "velmar_session=forged; velmar_session=" + strSession})
        EXPECT_TRUE(vweb::CredentialInCookies(strCookies, strToken, vweb::SESSION_COOKIE, nNow)) << strCookies;
    EXPECT_FALSE(vweb::CredentialInCookies("velmar_page=" + strSession, strToken, vweb::SESSION_COOKIE, nNow));
    EXPECT_FALSE(vweb::CredentialInCookies("__Secure-velmar_session=" + strSession, strToken, vweb::SESSION_COOKIE, nNow));
}

TEST(WebToken, OnlyAPrivateFileOfAPlainToken)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strGood = scratch.Path() + "/good";
    ASSERT_TRUE(WriteFile(strGood, "  s3cret-token-0123456789 \nsecond line\n"));
    ASSERT_EQ(chmod(strGood.c_str(), 0600), 0);
    std::string strToken, strError;
    ASSERT_TRUE(vweb::ReadTokenFile(strGood, strToken, strError)) << strError;
    EXPECT_EQ(strToken, "s3cret-token-0123456789");

    struct CCase {
        const char* pszName;
        const char* pszText;
        mode_t nMode;
    };
    const CCase kCases[] = {
        {"shared", "s3cret-token-0123456789\n", 0644},
        {"short", "short\n", 0600},
        {"spaces", "s3cret token 0123456789\n", 0600},
        {"quote", "s3cret-token-0123456789\"\n", 0600},
    };
    for (const CCase& c : kCases) {
        const std::string strPath = scratch.Path() + "/" + c.pszName;
        ASSERT_TRUE(WriteFile(strPath, c.pszText));
        ASSERT_EQ(chmod(strPath.c_str(), c.nMode), 0);
        EXPECT_FALSE(vweb::ReadTokenFile(strPath, strToken, strError)) << c.pszName;
    }
    const std::string strLink = scratch.Path() + "/link";
    ASSERT_EQ(symlink(strGood.c_str(), strLink.c_str()), 0);
    EXPECT_FALSE(vweb::ReadTokenFile(strLink, strToken, strError)) << "never through a symbolic link";
    EXPECT_FALSE(vweb::ReadTokenFile(scratch.Path(), strToken, strError)) << "a folder";
}

// ---------------------------------------------------------------------------
// The command line

TEST(WebOptions, CommandLinesTakenAndRefused)
{
    const std::vector<std::vector<std::string>> kGood = {
        {},
        {"--listen", "[::1]:0"},
        {"--listen=127.0.0.2:8181", "--port=10002", "--qlsa", "0x2C", "--address", "7"},
        {"--targets", "targets.txt", "--max-sessions", "10000", "--idle-timeout", "60"},
        {"--listen", "0.0.0.0:80", "--token-file", "token", "--server-name", "terminals.example.org"},
        {"--help"},
    };
    for (const std::vector<std::string>& args : kGood) {
        vweb::CWebOptions options;
        std::string strError;
        EXPECT_TRUE(vweb::ParseWebOptions(args, options, strError)) << strError;
    }
    vweb::CWebOptions options;
    std::string strError;
    ASSERT_TRUE(vweb::ParseWebOptions({"--listen", "[::1]:0", "--qlsa", "0x2C"}, options, strError));
    EXPECT_EQ(options.m_strListenAddress, "::1");
    EXPECT_EQ(options.m_nListenPort, 0);
    EXPECT_EQ(options.m_nQLSA, 0x2C);

    const std::vector<std::vector<std::string>> kBad = {
        {"--port", "0"},
        {"--port"},
        {"--bogus"},
        {"script.txt"},
        {"--listen", "localhost:8181"},
        {"--listen", "::1:8181"},
        {"--listen", "127.0.0.1"},
        {"--listen", "0.0.0.0:8181"},  // beyond loopback without a token
        {"--targets", "targets.txt", "--host", "10.0.0.1"},
        {"--www", ""},
        {"--max-sessions", "0"},
        {"--max-sessions", "10001"},
        {"--idle-timeout", "-1"},
        {"--host", "a b"},
    };
    for (const std::vector<std::string>& args : kBad) {
        vweb::CWebOptions refused;
        EXPECT_FALSE(vweb::ParseWebOptions(args, refused, strError)) << args.front();
        EXPECT_FALSE(strError.empty());
    }
}

// ---------------------------------------------------------------------------
// The targets a page may ask for

// The names the page is reached under: a browser leaves the scheme's own
// port (80, 443 with TLS) out of Host, so there the name alone is the
// server's too; elsewhere the port must be there.
TEST(WebHosts, TheSchemesOwnPortMayBeLeftOut)
{
    vweb::CWebOptions options;
    options.m_vServerNames = {"Terminals.Example.org"};
    struct CCase {
        const char* pszAddress;
        int nPort;
        bool bTls;
        const char* pszHost;
        bool bServed;
    };
    const CCase kCases[] = {
        {"127.0.0.1", 80, false, "127.0.0.1", true},
        {"127.0.0.1", 80, false, "localhost", true},
        {"127.0.0.1", 80, false, "127.0.0.1:80", true},
        {"127.0.0.1", 80, true, "127.0.0.1", false},
        {"127.0.0.1", 443, true, "127.0.0.1", true},
        {"127.0.0.1", 443, false, "127.0.0.1", false},
        {"127.0.0.1", 8181, false, "127.0.0.1", false},
        {"127.0.0.1", 8181, false, "127.0.0.1:8181", true},
        {"127.0.0.1", 8181, false, "localhost:8181", true},
        {"::1", 443, true, "[::1]", true},
        {"::1", 8181, false, "[::1]:8181", true},
        {"10.1.2.3", 80, false, "localhost", false},
        {"10.1.2.3", 80, false, "terminals.example.org", true},
    };
    for (const CCase& c : kCases)
        EXPECT_EQ(vweb::HostNames(options, c.pszAddress, c.nPort, c.bTls).count(c.pszHost) == 1, c.bServed)
            << c.pszAddress << " port " << c.nPort << (c.bTls ? " TLS" : "") << ": " << c.pszHost;
}

TEST(WebTargets, AFileOfNamesAndAddresses)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strGood = scratch.Path() + "/good";
    ASSERT_TRUE(WriteFile(strGood, "# the site's hosts\n\norders 10.1.2.3:10001   # the order host\n"
                                   "stock-2 [fd00::7]:23\n  test_host localhost:1\n"));
    std::vector<vweb::CTarget> vTargets;
    std::string strError;
    ASSERT_TRUE(vweb::ReadTargetsFile(strGood, vTargets, strError)) << strError;
    ASSERT_EQ(vTargets.size(), 3u);
    EXPECT_EQ(vTargets[0].m_strName, "orders");
    EXPECT_EQ(vTargets[0].m_strHost, "10.1.2.3");
    EXPECT_EQ(vTargets[0].m_nPort, 10001);
    EXPECT_EQ(vTargets[1].m_strHost, "fd00::7");
    EXPECT_EQ(vTargets[2].m_strName, "test_host");

    const char* const kBad[] = {
        "",
        "# nothing but a comment\n",
        "orders\n",
        "orders 10.1.2.3\n",
        "orders 10.1.2.3:0\n",
        "orders 10.1.2.3:65536\n",
        "orders fd00::7:23\n",
        "orders 10.1.2.3:10001 extra\n",
        "or/ders 10.1.2.3:10001\n",
        "orders 10.1.2.3:10001\norders 10.1.2.4:10001\n",
        "orders host;rm:1\n",
    };
    for (const char* pszText : kBad) {
        const std::string strPath = scratch.Path() + "/bad";
        ASSERT_TRUE(WriteFile(strPath, pszText));
        EXPECT_FALSE(vweb::ReadTargetsFile(strPath, vTargets, strError)) << pszText;
    }
    std::string strMany;
    for (size_t i = 0; i <= vweb::MAX_TARGETS; ++i)
        strMany += "t" + std::to_string(i) + " 127.0.0.1:1\n";
    ASSERT_TRUE(WriteFile(scratch.Path() + "/many", strMany));
    EXPECT_FALSE(vweb::ReadTargetsFile(scratch.Path() + "/many", vTargets, strError));
    EXPECT_FALSE(vweb::ReadTargetsFile(scratch.Path(), vTargets, strError)) << "a folder";
}

// ---------------------------------------------------------------------------
// The server, with clients written here

// A browser tab as the server sees it: a WebSocket with the page's Host and
// Origin, and the screen it is told about; over TLS (HTTPS and WSS) with a
// TlsStream and the context that trusts the server. Every wait is bounded.
template <class Stream>
class CPageClientOf {
public:
    template <class... Tls>
    explicit CPageClientOf(int nPort, Tls&... tls) : m_nPort(nPort), m_ws(m_io, tls...)
    {
    }

    // The upgrade's HTTP status: 101 when the session opened.
    int Open(const std::string& strOrigin = "", const std::string& strTarget = "/ws", const std::string& strCookie = "")
    {
        constexpr bool bTls = std::is_same_v<Stream, TlsStream>;
        const std::string strHost = "127.0.0.1:" + std::to_string(m_nPort);
        const std::string strSentOrigin = strOrigin.empty() ? (bTls ? "https://" : "http://") + strHost : strOrigin;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(WAIT_MS));
        beast::get_lowest_layer(m_ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                            static_cast<unsigned short>(m_nPort)), ec);
        if (ec)
            return -1;
        if constexpr (bTls) {
            bool bShaken = false;
            m_ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
                ec = e;
                bShaken = true;
            });
            Run(bShaken);
            if (!bShaken || ec)
                return -1;
        }
        const std::string strProtocols = m_strProtocols;
        m_ws.set_option(websocket::stream_base::decorator([strSentOrigin, strCookie, strProtocols](websocket::request_type& request) {
            request.set(http::field::origin, strSentOrigin);
            if (!strCookie.empty())
                request.set(http::field::cookie, strCookie);
            if (!strProtocols.empty())
                request.set(http::field::sec_websocket_protocol, strProtocols);
        }));
        websocket::response_type response;
        bool bDone = false;
        m_ws.async_handshake(response, strHost, strTarget, [&](beast::error_code e) {
            ec = e;
            bDone = true;
        });
        Run(bDone);
        m_strProtocol = std::string(response[http::field::sec_websocket_protocol]);
        return static_cast<int>(response.result_int());
    }

    // The WebSocket protocols the next Open offers, as a page's
    // Sec-WebSocket-Protocol header; and the one the server chose.
    void Offer(const std::string& strProtocols) { m_strProtocols = strProtocols; }
    const std::string& Protocol() const { return m_strProtocol; }
    // What the first message said: the key that takes the terminal up
    // again, and whether a key offered did (-1: none was offered).
    const std::string& ResumeKey() const { return m_strResumeKey; }
    int Resumed() const { return m_nResumed; }

    bool Send(const std::string& strMessage, bool bText = true)
    {
        m_ws.text(bText);
        beast::error_code ec;
        bool bDone = false;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(WAIT_MS));
        m_ws.async_write(asio::buffer(strMessage), [&](beast::error_code e, size_t) {
            ec = e;
            bDone = true;
        });
        Run(bDone);
        m_lastError = ec;
        return bDone && !ec;
    }

    // One text message in pieces: the head, nEmpty empty continuations, the tail.
    bool SendFragments(const std::string& strHead, int nEmpty, const std::string& strTail)
    {
        m_ws.text(true);
        bool bOk = WriteSome(false, strHead);
        for (int i = 0; i < nEmpty && bOk; ++i)
            bOk = WriteSome(false, "");
        return bOk && WriteSome(true, strTail);
    }

    bool Ping()
    {
        beast::error_code ec;
        bool bDone = false;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(WAIT_MS));
        m_ws.async_ping({}, [&](beast::error_code e) {
            ec = e;
            bDone = true;
        });
        Run(bDone);
        return bDone && !ec;
    }

    // The next message; false when the session ended (the close reason is
    // then in CloseReason) or none came in time.
    bool Read(std::string& strMessage, int nTimeoutMs = WAIT_MS)
    {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool bDone = false;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(nTimeoutMs));
        m_ws.async_read(buffer, [&](beast::error_code e, size_t) {
            ec = e;
            bDone = true;
        });
        Run(bDone);
        m_lastError = ec;
        if (!bDone || ec)
            return false;
        strMessage = beast::buffers_to_string(buffer.data());
        Apply(strMessage);
        return true;
    }

    // Reads until the screen shows text in row, or the time is up.
    bool WaitForRow(int nRow, const std::string& strText)
    {
        const long long nEnd = E2ENowMs() + WAIT_MS;
        std::string strMessage;
        while (Row(nRow).find(strText) == std::string::npos) {
            const long long nLeft = nEnd - E2ENowMs();
            if (nLeft <= 0 || !Read(strMessage, static_cast<int>(nLeft)))
                return false;
        }
        return true;
    }

    // Reads until the session ends; true when it did, with a close frame.
    bool WaitForClose()
    {
        std::string strMessage;
        const long long nEnd = E2ENowMs() + WAIT_MS;
        while (E2ENowMs() < nEnd)
            if (!Read(strMessage, WAIT_MS))
                return m_ws.reason().code != websocket::close_code::none;
        return false;
    }

    std::string Row(int nRow) const { return nRow < static_cast<int>(m_vRows.size()) ? m_vRows[nRow] : ""; }
    websocket::close_reason CloseReason() const { return m_ws.reason(); }
    const json::object& Last() const { return m_last; }
    // Why the last read ended, when it failed.
    std::string LastError() const { return m_lastError.message(); }

private:
    bool WriteSome(bool bLast, const std::string& strBytes)
    {
        beast::error_code ec;
        bool bDone = false;
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(WAIT_MS));
        m_ws.async_write_some(bLast, asio::buffer(strBytes), [&](beast::error_code e, size_t) {
            ec = e;
            bDone = true;
        });
        Run(bDone);
        return bDone && !ec;
    }

    void Run(const bool& bDone)
    {
        m_io.restart();
        while (!bDone && m_io.run_one() > 0) {
        }
    }

    // The screen as the page would show it: runs of cells written in.
    void Apply(const std::string& strMessage)
    {
        json::error_code ec;
        const json::value value = json::parse(strMessage, ec);
        if (ec || !value.is_object())
            return;
        m_last = value.as_object();
        if (m_last.contains("resume"))
            m_strResumeKey = std::string(m_last.at("resume").as_string());
        if (m_last.contains("resumed"))
            m_nResumed = m_last.at("resumed").as_bool() ? 1 : 0;
        if (m_last.contains("full"))
            m_vRows.assign(static_cast<size_t>(m_last.at("rows").as_int64()),
                           std::string(static_cast<size_t>(m_last.at("cols").as_int64()), ' '));
        if (!m_last.contains("cells"))
            return;
        for (const json::value& run : m_last.at("cells").as_array()) {
            const json::array& cell = run.as_array();
            const size_t r = static_cast<size_t>(cell.at(0).as_int64());
            size_t c = static_cast<size_t>(cell.at(1).as_int64());
            const std::string strText(cell.at(2).as_string());
            for (size_t i = 0; i < strText.size() && r < m_vRows.size(); ++c) {
                // Screen codes are Latin-1: one or two bytes of UTF-8 each.
                unsigned ch = static_cast<unsigned char>(strText[i]);
                if (ch >= 0xC0 && i + 1 < strText.size()) {
                    ch = ((ch & 0x1F) << 6) | (static_cast<unsigned char>(strText[i + 1]) & 0x3F);
                    i += 2;
                } else
                    ++i;
                if (c < m_vRows[r].size())
                    m_vRows[r][c] = static_cast<char>(ch);
            }
        }
    }

    int m_nPort;
    asio::io_context m_io;
    websocket::stream<Stream> m_ws;
    std::vector<std::string> m_vRows;  // screen codes
    json::object m_last;
    beast::error_code m_lastError;
    std::string m_strProtocols;
    std::string m_strProtocol;
    std::string m_strResumeKey;
    int m_nResumed = -1;
};

using CPageClient = CPageClientOf<beast::tcp_stream>;
using CTlsPageClient = CPageClientOf<TlsStream>;

// A request written as bytes, so that nothing rewrites its target; the
// response as bytes, read until the server closes (at most WAIT_MS). Over
// TLS when given the context that trusts the server.
std::string RawHttp(int nPort, const std::string& strRequest, asio::ssl::context* pTls = nullptr)
{
    asio::io_context io;
    asio::ssl::context unused(asio::ssl::context::tls_client);
    TlsStream stream(io, pTls ? *pTls : unused);
    beast::tcp_stream& tcpStream = stream.next_layer();
    beast::error_code ec;
    tcpStream.expires_after(std::chrono::milliseconds(WAIT_MS));
    tcpStream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(nPort)), ec);
    if (ec)
        return "";
    bool bDone = false;
    if (pTls) {
        stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
            ec = e;
            bDone = true;
        });
        while (!bDone && io.run_one() > 0) {
        }
        if (!bDone || ec)
            return "";
        bDone = false;
    }
    std::string strResponse;
    auto buffer = asio::dynamic_buffer(strResponse);
    auto Done = [&](beast::error_code, size_t) { bDone = true; };
    if (pTls) {
        asio::async_write(stream, asio::buffer(strRequest), [&](beast::error_code, size_t) {});
        asio::async_read(stream, buffer, Done);
    } else {
        asio::async_write(tcpStream, asio::buffer(strRequest), [&](beast::error_code, size_t) {});
        asio::async_read(tcpStream, buffer, Done);
    }
    while (!bDone && io.run_one() > 0) {
    }
    return strResponse;
}

std::string StatusLine(const std::string& strResponse)
{
    return strResponse.substr(0, strResponse.find("\r\n"));
}

// The names of the files in a folder (the session line logs velmar-web wrote).
std::vector<std::string> FilesIn(const std::string& strFolder)
{
    std::vector<std::string> vFiles;
    if (DIR* pDir = opendir(strFolder.c_str())) {
        while (const dirent* pEntry = readdir(pDir))
            if (pEntry->d_name[0] != '.')
                vFiles.push_back(pEntry->d_name);
        closedir(pDir);
    }
    return vFiles;
}

// velmar-host's demo (a session of its own for every connection) and
// velmar-web in front of it, both on free loopback ports.
class WebServerTest : public ::testing::Test {
protected:
    // The host, and velmar-web in front of it.
    void Start(std::vector<std::string> extra = {})
    {
        ASSERT_TRUE(m_host.Start({"--trace", "--sessions", "16"}));
        extra.insert(extra.begin(), {"--port", std::to_string(m_host.Port())});
        StartWeb(extra);
    }

    void StartWeb(const std::vector<std::string>& extra) { StartWebProcess(m_web, extra, m_nPort); }

    // A velmar-web process on a free loopback port, given in nPort.
    void StartWebProcess(CToolProcess& web, const std::vector<std::string>& extra, int& nPort)
    {
        std::vector<std::string> argv = {VELMAR_WEB_BIN, "--listen", "127.0.0.1:0", "--www",
                                         VELMAR_SOURCE_DIR "/tools/velmar-web/www"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(web.Start(argv));
        ASSERT_TRUE(web.WaitForOutput(m_strListening, 1, START_MS)) << web.Output();
        const std::string strOut = web.Output();
        nPort = std::atoi(strOut.c_str() + strOut.find(m_strListening) + m_strListening.size());
        ASSERT_GT(nPort, 0);
    }

    // A private file of kToken in the folder.
    static std::string TokenFile(const CScratchFolder& scratch)
    {
        const std::string strFile = scratch.Path() + "/token";
        EXPECT_TRUE(WriteFile(strFile, kToken + "\n"));
        EXPECT_EQ(chmod(strFile.c_str(), 0600), 0);
        return strFile;
    }

    // The bytes, in hexadecimal, of the nth block velmar-host received: the
    // lines of bytes under the block's line of the trace, each after "[3] "
    // (the host's session) when it serves several.
    std::string Block(int n)
    {
        if (!m_host.WaitForOutput(kBlockLine, n, WAIT_MS))
            return "no block " + std::to_string(n);
        std::istringstream lines(m_host.Output());
        std::string strLine, strHex;
        for (int nSeen = 0; nSeen < n && std::getline(lines, strLine);)
            nSeen += strLine.find(kBlockLine) != std::string::npos;
        while (std::getline(lines, strLine)) {
            const size_t nClose = strLine[0] == '[' ? strLine.find(']') : std::string::npos;
            const size_t nBytes = strLine.find_first_not_of(' ', nClose == std::string::npos ? 0 : nClose + 1);
            if (nBytes == std::string::npos || nBytes == 0 || !std::isxdigit(static_cast<unsigned char>(strLine[nBytes])) ||
                strLine.find_first_not_of("0123456789ABCDEF ", nBytes) != std::string::npos)
                break;
            strHex += (strHex.empty() ? "" : " ") + strLine.substr(nBytes);
        }
        return strHex;
    }

    // velmar-drive against the same host with a script.
    void Drive(const std::string& strScript)
    {
        CScratchFolder scratch;
        ASSERT_TRUE(scratch.Ok());
        const std::string strPath = scratch.Path() + "/keys.script";
        ASSERT_TRUE(WriteFile(strPath, strScript));
        std::string strOut;
        EXPECT_EQ(RunTool({VELMAR_DRIVE_BIN, "--port", std::to_string(m_host.Port()), "--script", strPath}, "",
                          3 * WAIT_MS, &strOut),
                  0)
            << strOut;
    }

    // A page whose demo form is on its screen, the terminal having taken it.
    std::unique_ptr<CPageClient> OpenPage()
    {
        auto page = std::make_unique<CPageClient>(m_nPort);
        EXPECT_EQ(page->Open(), 101);
        EXPECT_TRUE(page->WaitForRow(5, "Name"));
        return page;
    }

    // A page of the page's protocol, offering strKey to take up a terminal
    // again when given; its first screen is there.
    std::unique_ptr<CPageClient> OpenResumable(const std::string& strKey = "")
    {
        auto page = std::make_unique<CPageClient>(m_nPort);
        page->Offer(std::string(vweb::PAGE_PROTOCOL) +
                    (strKey.empty() ? "" : std::string(", ") + vweb::RESUME_PROTOCOL_PREFIX + strKey));
        EXPECT_EQ(page->Open(), 101);
        EXPECT_TRUE(page->WaitForRow(5, "Name"));
        return page;
    }

    CHostProcess m_host;
    CToolProcess m_web;
    int m_nPort = 0;
    std::string m_strListening = kWebListening;
};

// The window's keyboard scenarios, as the page sends them and as
// velmar-drive's script types them: the same block, byte for byte.
TEST_F(WebServerTest, TypedKeysGiveTheBlockVelmarDriveGives)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct CScenario {
        std::vector<std::string> vMessages;
        std::string strScript;
    };
    const CScenario kScenarios[] = {
        {{R"({"type":"cursor","row":5,"col":13})", R"({"type":"text","text":"Ada #1"})",
          R"({"type":"key","name":"transmit"})"},
         "cursor 5 13\ntype \"Ada #1\"\nkey transmit\n"},
        {{R"({"type":"function","n":3})"}, "function 3\n"},
        {{R"({"type":"key","name":"down"})", R"({"type":"key","name":"down"})", R"({"type":"key","name":"home"})",
          R"({"type":"key","name":"right"})", R"({"type":"key","name":"ctrl+home"})", R"({"type":"key","name":"end"})",
          R"({"type":"text","text":"Ada"})", R"({"type":"key","name":"return"})",
          R"({"type":"text","text":"Engines"})", R"({"type":"key","name":"down"})", R"({"type":"text","text":"7"})",
          R"({"type":"key","name":"up"})", R"({"type":"key","name":"left"})", R"({"type":"key","name":"transmit"})"},
         "key down\nkey down\nkey home\nkey right\nkey ctrl+home\nkey end\ntype \"Ada\"\nkey return\n"
         "type \"Engines\"\nkey down\ntype \"7\"\nkey up\nkey left\nkey transmit\n"},
        {{R"({"type":"paste","text":"Ada\r\nLovelace \u00a3"})", R"({"type":"key","name":"transmit"})"},
         "type \"Ada\"\nkey return\ntype \"Lovelace #\"\nkey transmit\n"},
    };
    int nBlock = 0;
    for (const CScenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.strScript);
        {
            std::unique_ptr<CPageClient> page = OpenPage();
            ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1", nBlock + 1, WAIT_MS));
            for (const std::string& strMessage : scenario.vMessages)
                ASSERT_TRUE(page->Send(strMessage));
            const std::string strWeb = Block(++nBlock);
            Drive("wait-text \"Name\"\n" + scenario.strScript + "wait-quiet 500\nquit\n");
            const std::string strDrive = Block(++nBlock);
            EXPECT_EQ(strWeb, strDrive);
            EXPECT_EQ(strWeb.compare(0, 5, "16 16"), 0) << strWeb;
            EXPECT_GT(strWeb.size(), std::string("16 16 01 00 02 03 01").size()) << "a block with text";
        }
    }
}

// Only the server's own page opens a session, on /ws only: no other
// origin, no target of the page's choosing, no other name for the server.
TEST_F(WebServerTest, TheUpgradeChecksOriginAndTarget)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string strPort = std::to_string(m_nPort);
    struct CCase {
        std::string strOrigin;
        std::string strTarget;
        int nStatus;
    };
    const CCase kCases[] = {
        {"http://127.0.0.1:" + strPort, "/ws", 101},
        {"http://evil.example", "/ws", 403},
        {"http://localhost:" + strPort, "/ws", 403},
        {"https://127.0.0.1:" + strPort, "/ws", 403},
        {"null", "/ws", 403},
        {"http://127.0.0.1:" + strPort, "/ws?host=10.0.0.1&port=22", 404},
        {"http://127.0.0.1:" + strPort, "/ws/10.0.0.1", 404},
        {"http://127.0.0.1:" + strPort, "/ws?target=a", 404},
    };
    for (const CCase& c : kCases) {
        CPageClient page(m_nPort);
        EXPECT_EQ(page.Open(c.strOrigin, c.strTarget), c.nStatus) << c.strOrigin << " " << c.strTarget;
    }
    const std::string strUpgrade = "GET /ws HTTP/1.1\r\nHost: %HOST%\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    auto WithHost = [&](const std::string& strHost) {
        std::string str = strUpgrade;
        return str.replace(str.find("%HOST%"), 6, strHost);
    };
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, WithHost("127.0.0.1:" + strPort) + "\r\n")), "HTTP/1.1 403 Forbidden")
        << "no Origin at all";
    // A name the server is not reached under: another site's page reaching
    // it through a name that resolves to the loopback address.
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, WithHost("evil.example:" + strPort) +
                                              "Origin: http://evil.example:" + strPort + "\r\n\r\n")),
              "HTTP/1.1 421 Misdirected Request");
}

// Behind a proxy the page is reached under a --server-name, perhaps over
// TLS: that name and its origin open a session, and still no other.
TEST_F(WebServerTest, BehindAProxyTheNameGivenOpensASession)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--server-name", "Terminals.Example.org"}));
    struct CCase {
        const char* pszHost;
        const char* pszOrigin;
        const char* pszStatus;
    };
    const CCase kCases[] = {
        {"terminals.example.org", "https://terminals.example.org", "HTTP/1.1 101 Switching Protocols"},
        {"terminals.example.org", "http://terminals.example.org", "HTTP/1.1 101 Switching Protocols"},
        {"terminals.example.org", "https://evil.example", "HTTP/1.1 403 Forbidden"},
        {"terminals.example.org:8443", "https://terminals.example.org:8443", "HTTP/1.1 421 Misdirected Request"},
        {"evil.example", "https://evil.example", "HTTP/1.1 421 Misdirected Request"},
    };
    for (const CCase& c : kCases) {
        const std::string strRequest = std::string("GET /ws HTTP/1.1\r\nHost: ") + c.pszHost +
                                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                       "Origin: " + c.pszOrigin + "\r\n\r\n";
        // A session stays open: only its status line is waited for.
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::milliseconds(WAIT_MS));
        beast::error_code ec;
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_nPort)), ec);
        ASSERT_FALSE(ec);
        asio::write(stream.socket(), asio::buffer(strRequest), ec);
        std::string strResponse;
        bool bDone = false;
        asio::async_read_until(stream, asio::dynamic_buffer(strResponse), "\r\n",
                               [&](beast::error_code, size_t) { bDone = true; });
        while (!bDone && io.run_one() > 0) {
        }
        EXPECT_EQ(StatusLine(strResponse), c.pszStatus) << c.pszHost << " " << c.pszOrigin;
    }
}

TEST_F(WebServerTest, ThePageFilesAndNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string strHost = "Host: 127.0.0.1:" + std::to_string(m_nPort) + "\r\nConnection: close\r\n\r\n";
    const std::string strPage = RawHttp(m_nPort, "GET / HTTP/1.1\r\n" + strHost);
    EXPECT_EQ(StatusLine(strPage), "HTTP/1.1 200 OK");
    EXPECT_NE(strPage.find("<title>Velmar</title>"), std::string::npos);
    EXPECT_NE(strPage.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    struct CCase {
        const char* pszRequest;
        const char* pszStatus;
    };
    const CCase kCases[] = {
        {"GET /main.js HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
        {"GET /../CMakeLists.txt HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /%2e%2e/CMakeLists.txt HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /..%2fCMakeLists.txt HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /nothing.html HTTP/1.1\r\n", "HTTP/1.1 404 Not Found"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed"},
        // Two names: this server and a proxy before it could each read another.
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const CCase& c : kCases)
        EXPECT_EQ(StatusLine(RawHttp(m_nPort, c.pszRequest + strHost)), c.pszStatus) << c.pszRequest;
}

// The page's own files are no more served under a name the server is not
// reached by than the WebSocket is: another site's page, through a name that
// resolves to the loopback address, reads none of them.
TEST_F(WebServerTest, ThePageFilesOnlyUnderTheServersOwnName)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string strForeign = "Host: evil.example:" + std::to_string(m_nPort) + "\r\nConnection: close\r\n\r\n";
    for (const char* pszFile : {"/", "/index.html", "/main.js", "/screen.js", "/keys.js", "/style.css"}) {
        const std::string strRequest = std::string("GET ") + pszFile + " HTTP/1.1\r\n";
        EXPECT_EQ(StatusLine(RawHttp(m_nPort, strRequest + strForeign)), "HTTP/1.1 421 Misdirected Request")
            << pszFile;
    }
}

// A page that sends garbage or too much loses its own session, with a
// reason; the server and the other sessions go on.
TEST_F(WebServerTest, BadMessagesCloseOnlyTheirSession)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> bystander = OpenPage();
    struct CCase {
        std::vector<std::string> vMessages;
        bool bText;
        websocket::close_code eCode;
        const char* pszReason;
    };
    const CCase kCases[] = {
        {{"not json"}, true, websocket::close_code::bad_payload, "malformed message"},
        {{R"({"type":"connect","host":"10.0.0.1","port":22})"}, true, websocket::close_code::bad_payload,
         "malformed message"},
        {{R"({"type":"key","name":"self-destruct"})"}, true, websocket::close_code::bad_payload, "malformed message"},
        {{R"({"type":"cursor","row":255,"col":255})"}, true, websocket::close_code::bad_payload, "malformed message"},
        {{"{\"type\":\"key\",\"name\":\"transmit\"}"}, false, websocket::close_code::unknown_data, "text messages only"},
        {{R"({"type":"paste","text":")" + std::string(256 * 1024, 'a') + "\"}"}, true,
         websocket::close_code::too_big, "a message over 16384 bytes"},
    };
    int nTyped = 0;
    for (const CCase& c : kCases) {
        SCOPED_TRACE(c.vMessages.front().substr(0, 60));
        std::unique_ptr<CPageClient> page = OpenPage();
        std::string strSendError;
        for (const std::string& strMessage : c.vMessages)
            if (!page->Send(strMessage, c.bText)) {
                strSendError = page->LastError();
                break;  // closed already
            }
        ASSERT_TRUE(page->WaitForClose()) << page->LastError() << "; sending: " << strSendError;
        EXPECT_EQ(page->CloseReason().code, c.eCode);
        EXPECT_EQ(std::string(page->CloseReason().reason.c_str()).rfind(c.pszReason, 0), 0u)
            << page->CloseReason().reason.c_str();
        // The other session still types.
        ASSERT_TRUE(bystander->Send(R"({"type":"text","text":"Z"})"));
        ++nTyped;
        EXPECT_TRUE(bystander->WaitForRow(5, std::string(nTyped, 'Z')));
    }
    int nStatus = 0;
    EXPECT_FALSE(m_web.WaitExit(0, &nStatus)) << "the server lives";
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", static_cast<int>(std::size(kCases)), WAIT_MS))
        << "each closed session's host connection is closed";
}

TEST_F(WebServerTest, SessionsAreLimited)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--max-sessions", "2"}));
    std::unique_ptr<CPageClient> first = OpenPage();
    std::unique_ptr<CPageClient> second = OpenPage();
    CPageClient third(m_nPort);
    EXPECT_EQ(third.Open(), 503);
    // A tab closed leaves room, and its host connection goes with it.
    first.reset();
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", 1, WAIT_MS));
    const long long nEnd = E2ENowMs() + WAIT_MS;
    int nStatus = 0;
    while (E2ENowMs() < nEnd) {
        CPageClient again(m_nPort);
        nStatus = again.Open();
        if (nStatus == 101)
            break;
        usleep(50000);
    }
    EXPECT_EQ(nStatus, 101);
}

// Connect now and Disconnect, as the window's: the operator's disconnect
// stays until Connect now, and the page hears the link's state.
TEST_F(WebServerTest, ConnectNowAndDisconnect)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> page = OpenPage();
    ASSERT_TRUE(page->Send(R"({"type":"disconnect"})"));
    std::string strMessage;
    while (page->Read(strMessage) && !page->Last().contains("link")) {
    }
    EXPECT_EQ(page->Last().at("link"), "Disconnected");
    EXPECT_NE(std::string(page->Last().at("title").as_string()).find("[offline]"), std::string::npos);
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", 1, WAIT_MS));
    ASSERT_TRUE(page->Send(R"({"type":"connect"})"));
    while (page->Read(strMessage) && !page->Last().contains("link")) {
    }
    EXPECT_EQ(page->Last().at("link"), "Connected");
    EXPECT_TRUE(m_host.WaitForOutput("terminal connected", 2, WAIT_MS));
}

// Keys are never a reason to end a session: a page that sends faster than
// the server reads it is read more slowly, and every message is handled,
// in order.
TEST_F(WebServerTest, AFloodOfKeysIsReadSlowerNeverClosed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> page = OpenPage();
    constexpr int FLOOD = 450;  // more than the burst the server takes at once
    for (int i = 0; i < FLOOD; ++i)
        ASSERT_TRUE(page->Send(R"({"type":"cursor","row":5,"col":13})")) << i;
    const std::string strName = "Ada Lovelace";
    for (const char c : strName)
        ASSERT_TRUE(page->Send(std::string(R"({"type":"text","text":")") + c + "\"}"));
    EXPECT_TRUE(page->WaitForRow(5, strName)) << page->Row(5);
    EXPECT_EQ(page->CloseReason().code, websocket::close_code::none);
    EXPECT_EQ(m_web.Output().find("closing"), std::string::npos) << m_web.Output();
}

// A page of the page's protocol gets a resume key; when it goes (a reload,
// a dropped network) its terminal waits, and a page that brings the key
// takes it up again: the same screen and the same host connection. A page
// that resumes a terminal another page shows takes it over.
TEST_F(WebServerTest, APageThatComesBackTakesUpItsTerminal)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--resume-seconds", "30"}));
    auto first = OpenResumable();
    EXPECT_EQ(first->Protocol(), vweb::PAGE_PROTOCOL);
    EXPECT_EQ(first->Resumed(), -1);
    const std::string strKey = first->ResumeKey();
    ASSERT_FALSE(strKey.empty());
    ASSERT_TRUE(first->Send(R"({"type":"cursor","row":5,"col":13})"));
    ASSERT_TRUE(first->Send(R"({"type":"text","text":"Ada"})"));
    ASSERT_TRUE(first->WaitForRow(5, "Ada"));
    first.reset();  // the connection is cut, with no close frame
    ASSERT_TRUE(m_web.WaitForOutput("the page went away", 1, WAIT_MS)) << m_web.Output();

    auto second = OpenResumable(strKey);
    EXPECT_EQ(second->Resumed(), 1);
    EXPECT_NE(second->Row(5).find("Ada"), std::string::npos) << second->Row(5);
    EXPECT_EQ(second->ResumeKey(), strKey);
    ASSERT_TRUE(second->Send(R"({"type":"text","text":" L"})"));
    ASSERT_TRUE(second->WaitForRow(5, "Ada L"));

    auto third = OpenResumable(strKey);
    EXPECT_EQ(third->Resumed(), 1);
    ASSERT_TRUE(second->WaitForClose());
    EXPECT_EQ(static_cast<int>(second->CloseReason().code), 4000);
    EXPECT_EQ(std::string(second->CloseReason().reason.c_str()), "another page took this terminal over");
    EXPECT_NE(third->Row(5).find("Ada L"), std::string::npos) << third->Row(5);
    EXPECT_EQ(Occurrences(m_host.Output(), "terminal connected"), 1) << "the host saw one connection";
    EXPECT_EQ(Occurrences(m_host.Output(), "terminal disconnected"), 0) << m_host.Output();
    EXPECT_EQ(m_web.Output().find(strKey.substr(strKey.find('.') + 1)), std::string::npos) << "the key is not logged";
}

// Only a terminal's own key, while it waits, takes it up: another
// terminal's number with this one's secret, a made-up key and the key of a
// terminal whose time ran out get a new terminal, and say so. A terminal
// left alone ends when its time is up, and so does its host connection; a
// client that does not speak the page's protocol never leaves one behind.
TEST_F(WebServerTest, OnlyItsOwnKeyTakesUpATerminalWhileItWaits)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--resume-seconds", "1"}));
    auto kept = OpenResumable();
    auto other = OpenResumable();
    const std::string strKept = kept->ResumeKey();
    const std::string strOther = other->ResumeKey();
    const std::string strMixed = strOther.substr(0, strOther.find('.')) + strKept.substr(strKept.find('.'));
    other.reset();
    ASSERT_TRUE(m_web.WaitForOutput("no page came back within 1 seconds", 1, WAIT_MS)) << m_web.Output();
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", 1, WAIT_MS)) << "its host connection ended with it";
    const std::string kRefused[] = {strMixed, "1." + std::string(32, '0'), "not a key", strOther};
    for (const std::string& strKey : kRefused) {
        SCOPED_TRACE(strKey);
        auto page = OpenResumable(strKey);
        EXPECT_EQ(page->Resumed(), 0);
        EXPECT_NE(page->ResumeKey(), strKey);
        EXPECT_NE(page->ResumeKey(), strKept);
        EXPECT_EQ(page->Row(5).find("Ada"), std::string::npos);
    }
    // Without the page's protocol: no key, and nothing waits once it goes.
    std::unique_ptr<CPageClient> plain = OpenPage();
    EXPECT_TRUE(plain->Protocol().empty());
    EXPECT_TRUE(plain->ResumeKey().empty());
    const int nBefore = Occurrences(m_host.Output(), "terminal disconnected");
    plain.reset();
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", nBefore + 1, WAIT_MS));
}

// A full server names itself: the upgrade's answer, the page's question
// after it, and the server's log.
TEST_F(WebServerTest, AFullServerSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--max-sessions", "1"}));
    std::unique_ptr<CPageClient> first = OpenPage();
    CPageClient second(m_nPort);
    EXPECT_EQ(second.Open(), 503);
    const std::string strHost = "Host: 127.0.0.1:" + std::to_string(m_nPort) + "\r\n";
    const std::string strAnswer = RawHttp(m_nPort, "GET /ws HTTP/1.1\r\n" + strHost + "\r\n");
    EXPECT_EQ(StatusLine(strAnswer), "HTTP/1.1 503 Service Unavailable");
    const std::string strFull = "velmar-web serves 1 terminal at once; try again later";
    EXPECT_NE(strAnswer.find(strFull), std::string::npos) << strAnswer;
    EXPECT_TRUE(m_web.WaitForOutput("refused a session from 127.0.0.1", 1, WAIT_MS)) << m_web.Output();
    first.reset();
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", 1, WAIT_MS));
    const long long nEnd = E2ENowMs() + WAIT_MS;
    std::string strLater;
    while (E2ENowMs() < nEnd && StatusLine(strLater) != "HTTP/1.1 426 Upgrade Required") {
        strLater = RawHttp(m_nPort, "GET /ws HTTP/1.1\r\n" + strHost + "\r\n");
        usleep(50000);
    }
    EXPECT_EQ(StatusLine(strLater), "HTTP/1.1 426 Upgrade Required") << "room again";
}

// The status line says why the link is down until it changes: a host that
// takes one terminal only, a host that is not there. A paste says what it
// typed and what it left out, as the window's does.
TEST_F(WebServerTest, ThePageHearsWhyTheLinkWentDownAndWhatAPasteLeftOut)
{
    ASSERT_TRUE(m_host.Start({"--trace"}));
    ASSERT_NO_FATAL_FAILURE(StartWeb({"--port", std::to_string(m_host.Port())}));
    std::unique_ptr<CPageClient> first = OpenPage();
    CPageClient second(m_nPort);
    ASSERT_EQ(second.Open(), 101);
    ASSERT_TRUE(m_host.WaitForOutput("refused a second terminal", 1, WAIT_MS));
    std::string strMessage, strReason;
    const long long nEnd = E2ENowMs() + WAIT_MS;
    while (strReason.find("closed the connection") == std::string::npos && E2ENowMs() < nEnd &&
           second.Read(strMessage, WAIT_MS))
        if (second.Last().contains("reason"))
            strReason = std::string(second.Last().at("reason").as_string());
    EXPECT_EQ(second.Last().at("link"), "Disconnected");
    EXPECT_NE(strReason.find("closed the connection at once; the host may take one terminal only"), std::string::npos)
        << strReason;
    // The window's device address by default: 44, shown in octal.
    EXPECT_NE(std::string(second.Last().at("title").as_string()).find(" addr=54 [offline]"), std::string::npos);

    ASSERT_TRUE(first->Send(R"({"type":"cursor","row":5,"col":13})"));
    ASSERT_TRUE(first->Send(R"({"type":"paste","text":"Ab\té","omitted":3})"));
    std::string strNote;
    while (strNote.empty() && first->Read(strMessage))
        if (first->Last().contains("note"))
            strNote = std::string(first->Last().at("note").as_string());
    EXPECT_EQ(strNote, "Pasted 2 characters; 5 left out");

    m_host.Stop();
    strReason.clear();
    while (strReason.find("Could not connect") == std::string::npos && first->Read(strMessage))
        if (first->Last().contains("reason"))
            strReason = std::string(first->Last().at("reason").as_string());
    EXPECT_NE(strReason.find("Connection refused; choose Connect now to try again"), std::string::npos) << strReason;
}

// A stop tells every page why its terminal went, and closes the host
// connections.
TEST_F(WebServerTest, AStopTellsThePages)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> page = OpenPage();
    m_web.Stop();
    ASSERT_TRUE(page->WaitForClose());
    EXPECT_EQ(page->CloseReason().code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(page->CloseReason().reason.c_str()), "velmar-web stopped");
    EXPECT_TRUE(m_host.WaitForOutput("terminal disconnected", 1, WAIT_MS));
}

// However often a page asks, the host sees at most one connection attempt a
// second from its terminal: Connect now and Disconnect in a loop neither
// flood the host nor use up this machine's ports.
TEST_F(WebServerTest, ConnectNowAsksTheHostAtMostOnceASecond)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> page = OpenPage();
    const long long nStart = E2ENowMs();
    constexpr int ASKS = 40;
    for (int i = 0; i < ASKS; ++i) {
        ASSERT_TRUE(page->Send(R"({"type":"disconnect"})"));
        ASSERT_TRUE(page->Send(R"({"type":"connect"})"));
    }
    // The last Connect now is kept: the terminal ends connected.
    std::string strMessage;
    while (!(page->Last().contains("link") && page->Last().at("link") == "Connected") && page->Read(strMessage)) {
    }
    EXPECT_EQ(page->Last().at("link"), "Connected");
    const long long nSeconds = (E2ENowMs() - nStart) / 1000 + 1;
    EXPECT_LE(Occurrences(m_host.Output(), "terminal connected"), 1 + nSeconds + 1) << m_host.Output();
}

// Pings and the fragments of a message cost a page what messages do: a
// flood of empty fragments is read more slowly, and a flood of pings, which
// no browser sends itself, closes the page with its reason.
TEST_F(WebServerTest, PingsAndFragmentsCountAgainstTheRate)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::unique_ptr<CPageClient> page = OpenPage();
    // Each empty fragment costs the page six bytes of what it may send a
    // second (256 KiB): the message is read a few seconds later, where the
    // fragments alone would cost the server next to nothing to take in.
    constexpr int FRAGMENTS = 200000;
    ASSERT_TRUE(page->Send(R"({"type":"cursor","row":5,"col":13})"));
    const long long nStart = E2ENowMs();
    ASSERT_TRUE(page->SendFragments(R"({"type":"text",)", FRAGMENTS, R"("text":"Q"})"));
    ASSERT_TRUE(page->Send(R"({"type":"text","text":"Z"})"));
    EXPECT_TRUE(page->WaitForRow(5, "QZ")) << page->Row(5);
    EXPECT_GE(E2ENowMs() - nStart, 2000) << "the fragments were read at the rate";

    std::unique_ptr<CPageClient> pinger = OpenPage();
    constexpr int PINGS = 2000;
    for (int i = 0; i < PINGS && pinger->Ping(); ++i) {
    }
    ASSERT_TRUE(pinger->WaitForClose());
    EXPECT_EQ(pinger->CloseReason().code, websocket::close_code::policy_error);
    EXPECT_EQ(std::string(pinger->CloseReason().reason.c_str()), "too many control frames");
}

// Connections that send nothing lock no one out: with more idle sockets
// open than the server keeps places for, an authorised request is served
// at once, and an idle socket is closed within seconds.
TEST_F(WebServerTest, IdleConnectionsLockNoOneOut)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch)}));
    constexpr int IDLE = 300;  // more than the places for connections without a session
    std::vector<int> vIdle;
    for (int i = 0; i < IDLE; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        vIdle.push_back(fd);
    }
    const std::string strRequest = "GET /main.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                                   "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, strRequest)), "HTTP/1.1 200 OK");
    // The last idle socket opened is still waiting its turn; it is closed
    // all the same once it has sent nothing for a few seconds.
    pollfd waiting {vIdle.back(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, WAIT_MS), 1) << "closed within the bound";
    char c = 0;
    EXPECT_LE(recv(vIdle.back(), &c, 1, 0), 0) << "an end, not an answer";
    for (const int fd : vIdle)
        close(fd);
}

// A socket to 127.0.0.1:nPort from the loopback address pszFrom; -1 when none.
int LoopbackSocketFrom(const char* pszFrom, int nPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    sockaddr_in to = from;
    to.sin_port = htons(static_cast<uint16_t>(nPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || inet_pton(AF_INET, pszFrom, &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// One address that opens socket after socket and sends nothing closes only
// its own: a browser of another address in the middle of its request, which
// came first, is still answered.
TEST_F(WebServerTest, ManyIdleSocketsOfOneAddressCloseNoOneElses)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch)}));
    const int fdBrowser = LoopbackSocketFrom("127.0.0.2", m_nPort);
    ASSERT_GE(fdBrowser, 0);
    const std::string strRequest = "GET /main.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                                   "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
    const size_t nHalf = strRequest.size() / 2;
    ASSERT_EQ(send(fdBrowser, strRequest.data(), nHalf, MSG_NOSIGNAL), static_cast<ssize_t>(nHalf));
    std::vector<int> vIdle;
    for (int i = 0; i < 300; ++i) {
        const int fd = LoopbackSocketFrom("127.0.0.1", m_nPort);
        ASSERT_GE(fd, 0);
        vIdle.push_back(fd);
    }
    const size_t nRest = strRequest.size() - nHalf;
    ASSERT_EQ(send(fdBrowser, strRequest.data() + nHalf, nRest, MSG_NOSIGNAL), static_cast<ssize_t>(nRest));
    std::string strAnswer;
    char buffer[4096];
    pollfd readable {fdBrowser, POLLIN, 0};
    while (poll(&readable, 1, WAIT_MS) == 1) {
        const ssize_t nRead = recv(fdBrowser, buffer, sizeof buffer, 0);
        if (nRead <= 0)
            break;
        strAnswer.append(buffer, static_cast<size_t>(nRead));
    }
    EXPECT_EQ(StatusLine(strAnswer), "HTTP/1.1 200 OK");
    close(fdBrowser);
    for (const int fd : vIdle)
        close(fd);
}

// A load balancer learns without the token that the server is up and
// whether the host answered the last attempt to connect to it.
TEST_F(WebServerTest, HealthSaysWhetherTheHostWasReachable)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch)}));
    const std::string strRequest =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) + "\r\nConnection: close\r\n\r\n";
    auto Health = [&]() {
        const std::string strAnswer = RawHttp(m_nPort, strRequest);
        EXPECT_EQ(StatusLine(strAnswer), "HTTP/1.1 200 OK");
        return strAnswer.substr(strAnswer.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(Health(), "{\"status\":\"up\",\"sessions\":0,\"host\":\"unknown\"}\n");
    CPageClient page(m_nPort);
    ASSERT_EQ(page.Open("", "/ws", "velmar_token=" + kToken), 101);
    ASSERT_TRUE(page.WaitForRow(5, "Name"));
    EXPECT_EQ(Health(), "{\"status\":\"up\",\"sessions\":1,\"host\":\"reachable\"}\n");
    m_host.Stop();
    // The terminal tries again 5 s after the host went, and fails.
    const long long nEnd = E2ENowMs() + 2 * WAIT_MS;
    std::string strHealth;
    while (E2ENowMs() < nEnd && strHealth.find("unreachable") == std::string::npos) {
        strHealth = Health();
        usleep(100000);
    }
    EXPECT_EQ(strHealth, "{\"status\":\"up\",\"sessions\":1,\"host\":\"unreachable\"}\n");
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n")),
              "HTTP/1.1 421 Misdirected Request");
}

// The samples of a Prometheus text, as Prometheus' own parser reads them:
// "NAME{LABEL=VALUE,...} VALUE" a line; empty when it could not.
std::string ParsedMetrics(const std::string& strText)
{
    CScratchFolder scratch;
    const std::string strFile = scratch.Path() + "/metrics";
    if (!scratch.Ok() || !WriteFile(strFile, strText))
        return "";
    const char* const pszParse = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
        print("%s{%s} %g" % (sample.name, labels, sample.value))
)";
    std::string strOut;
    if (RunTool({"/usr/bin/python3", "-c", pszParse, strFile}, "", WAIT_MS, &strOut) != 0)
        return "";
    return strOut;
}

// /metrics, behind the token, in Prometheus' text format: what is open,
// the host's connections and their failures by reason, the time from a
// transmit to the host's answer, pages closed for a message refused, by
// reason, and bytes each way.
TEST_F(WebServerTest, MetricsForPrometheus)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch)}));
    const std::string strRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                                   "\r\nConnection: close\r\n";
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, strRequest + "\r\n")), "HTTP/1.1 401 Unauthorized");
    auto Metrics = [&]() {
        const std::string strAnswer = RawHttp(m_nPort, strRequest + "Authorization: Bearer " + kToken + "\r\n\r\n");
        EXPECT_EQ(StatusLine(strAnswer), "HTTP/1.1 200 OK");
        EXPECT_NE(strAnswer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << strAnswer;
        return strAnswer.substr(strAnswer.find("\r\n\r\n") + 4);
    };
    // Bounded: what the server counts as it happens.
    auto WaitFor = [&](const std::string& strSample) {
        const long long nEnd = E2ENowMs() + 2 * WAIT_MS;
        std::string strText = Metrics();
        while (strText.find(strSample) == std::string::npos && E2ENowMs() < nEnd) {
            usleep(100 * 1000);
            strText = Metrics();
        }
        return strText;
    };

    CPageClient page(m_nPort);
    ASSERT_EQ(page.Open("", "/ws", "velmar_token=" + kToken), 101);
    ASSERT_TRUE(page.WaitForRow(5, "Name"));
    ASSERT_TRUE(page.Send(R"({"type":"cursor","row":5,"col":13})"));
    ASSERT_TRUE(page.Send(R"({"type":"text","text":"Ada"})"));
    ASSERT_TRUE(page.Send(R"({"type":"key","name":"transmit"})"));
    EXPECT_NE(WaitFor("velmar_web_round_trip_seconds_count 1\n").find("velmar_web_round_trip_seconds_count 1\n"),
              std::string::npos)
        << "the host answered the block";
    CPageClient bad(m_nPort);
    ASSERT_EQ(bad.Open("", "/ws", "velmar_token=" + kToken), 101);
    ASSERT_TRUE(bad.WaitForRow(5, "Name"));
    ASSERT_TRUE(bad.Send("{"));
    ASSERT_TRUE(bad.WaitForClose());
    m_host.Stop();  // the terminals try again 5 s later, and are refused
    const std::string strText = WaitFor("velmar_web_host_connect_failures_total{reason=\"refused\"}");

    const std::string strParsed = ParsedMetrics(strText);
    ASSERT_FALSE(strParsed.empty()) << "Prometheus' parser (python3-prometheus-client) did not read:\n" << strText;
    for (const char* pszSample : {"velmar_web_sessions{} 1\n", "velmar_web_sessions_detached{} 0\n",
                                  "velmar_web_pages{} 1\n", "velmar_web_host_connects_total{} 2\n",
                                  "velmar_web_messages_refused_total{reason=malformed} 1\n",
                                  "velmar_web_round_trip_seconds_count{} 1\n",
                                  "velmar_web_round_trip_seconds_bucket{le=+Inf} 1\n"})
        EXPECT_NE(strParsed.find(pszSample), std::string::npos) << pszSample << " in\n" << strParsed;
    EXPECT_NE(strParsed.find("velmar_web_host_connect_failures_total{reason=refused} "), std::string::npos) << strParsed;
    for (const char* pszBytes : {"velmar_web_host_received_bytes_total{} 0\n", "velmar_web_host_sent_bytes_total{} 0\n",
                                 "velmar_web_page_received_bytes_total{} 0\n", "velmar_web_page_sent_bytes_total{} 0\n"})
        EXPECT_EQ(strParsed.find(pszBytes), std::string::npos) << pszBytes;
}

// SIGHUP reads the token file and the targets file again without dropping a
// terminal: a new token ends the old login's cookies and starts its own; a
// target added is there; a token file that cannot be read changes nothing.
TEST_F(WebServerTest, AHangUpReadsTheTokenAndTargetsAgain)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_TRUE(m_host.Start({"--sessions", "4"}));
    const std::string strTargets = scratch.Path() + "/targets";
    const std::string strTarget = "127.0.0.1:" + std::to_string(m_host.Port());
    ASSERT_TRUE(WriteFile(strTargets, "first " + strTarget + "\n"));
    const std::string strFile = TokenFile(scratch);
    ASSERT_NO_FATAL_FAILURE(StartWeb({"--token-file", strFile, "--targets", strTargets}));
    const std::string strWhere = "127.0.0.1:" + std::to_string(m_nPort);
    const std::string strLogin =
        RawHttp(m_nPort, "GET /?token=" + vweb::NewLoginCode(kToken, std::time(nullptr) + 60, strWhere) +
                             " HTTP/1.1\r\nHost: " + strWhere + "\r\nConnection: close\r\n\r\n");
    const size_t nValue = strLogin.find("velmar_session=");
    ASSERT_NE(nValue, std::string::npos) << strLogin;
    const std::string strCookie = strLogin.substr(nValue, strLogin.find(';', nValue) - nValue);
    CPageClient page(m_nPort);
    ASSERT_EQ(page.Open("", "/ws", strCookie), 101);
    ASSERT_TRUE(page.WaitForRow(5, "Name"));
    auto Get = [&](const std::string& strHeader) {
        return StatusLine(RawHttp(m_nPort, "GET / HTTP/1.1\r\nHost: " + strWhere + "\r\n" + strHeader +
                                               "\r\nConnection: close\r\n\r\n"));
    };

    const std::string strNewToken = "n3w-token-abcdefghijklmnop";
    ASSERT_TRUE(WriteFile(strFile, strNewToken + "\n"));
    ASSERT_TRUE(WriteFile(strTargets, "first " + strTarget + "\nsecond " + strTarget + "\n"));
    ASSERT_TRUE(m_web.Signal(SIGHUP));
    ASSERT_TRUE(m_web.WaitForOutput("SIGHUP: a new token", 1, WAIT_MS)) << m_web.Output();
    EXPECT_EQ(Get("Cookie: " + strCookie), "HTTP/1.1 401 Unauthorized") << "the old token's cookie";
    EXPECT_EQ(Get("Authorization: Bearer " + strNewToken), "HTTP/1.1 200 OK");
    ASSERT_TRUE(page.Send(R"({"type":"cursor","row":5,"col":13})"));
    ASSERT_TRUE(page.Send(R"({"type":"text","text":"Ada"})"));
    EXPECT_TRUE(page.WaitForRow(5, "Ada")) << "the open terminal goes on";
    CPageClient second(m_nPort);
    EXPECT_EQ(second.Open("", "/ws?target=second", "velmar_token=" + strNewToken), 101);

    ASSERT_EQ(chmod(strFile.c_str(), 0644), 0);
    ASSERT_TRUE(m_web.Signal(SIGHUP));
    ASSERT_TRUE(m_web.WaitForOutput("the token and the targets stay as they were", 1, WAIT_MS)) << m_web.Output();
    EXPECT_EQ(Get("Authorization: Bearer " + strNewToken), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_web.Output().find(strNewToken), std::string::npos) << "the token is not logged";
}

// Nothing the operator types reaches the server's log.
TEST_F(WebServerTest, TypingIsNotLogged)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    {
        std::unique_ptr<CPageClient> page = OpenPage();
        ASSERT_TRUE(page->Send(R"({"type":"text","text":"Secret42"})"));
        ASSERT_TRUE(page->Send(R"({"type":"key","name":"transmit"})"));
        ASSERT_NE(Block(1).find("53 65 63"), std::string::npos);  // "Sec"
    }
    EXPECT_TRUE(m_web.WaitForOutput("closed", 1, WAIT_MS));
    EXPECT_EQ(m_web.Output().find("Secret42"), std::string::npos);
    EXPECT_EQ(m_web.Output().find("53 65 63"), std::string::npos);
}

// With --line-log each session, and only then, writes the window's line log
// to a private file of its own, typed text included, closed with the
// session; the server's own log still holds nothing typed. A folder others
// may write to is refused at the start.
TEST_F(WebServerTest, ALineLogOfEachSessionOnlyWhenAsked)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(Start({"--line-log", scratch.Path()}));
    {
        std::unique_ptr<CPageClient> page = OpenPage();
        ASSERT_TRUE(page->Send(R"({"type":"text","text":"Secret42"})"));
        ASSERT_TRUE(page->Send(R"({"type":"key","name":"transmit"})"));
        ASSERT_NE(Block(1).find("53 65 63"), std::string::npos);  // "Sec"
    }
    ASSERT_TRUE(m_web.WaitForOutput("closed", 1, WAIT_MS));
    const std::vector<std::string> vFiles = FilesIn(scratch.Path());
    ASSERT_EQ(vFiles.size(), 1u);
    const std::string& strName = vFiles.front();
    EXPECT_EQ(strName.rfind("velmar-web-", 0), 0u) << strName;
    EXPECT_EQ(strName.substr(strName.size() - 6), "-1.log") << strName;
    const std::string strPath = scratch.Path() + "/" + strName;
    struct stat info {};
    ASSERT_EQ(lstat(strPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string strLog = ReadWholeFile(strPath);
    EXPECT_NE(strLog.find("Secret42"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("block check ok"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("connected to 127.0.0.1:"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("link  session closed: "), std::string::npos) << strLog;
    EXPECT_TRUE(EndsWithLogTrailer(strPath));
    EXPECT_NE(m_web.Output().find(strPath), std::string::npos) << "the server's log names the file";
    EXPECT_EQ(m_web.Output().find("Secret42"), std::string::npos);

    ASSERT_EQ(chmod(scratch.Path().c_str(), 0777), 0);
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--listen", "127.0.0.1:0", "--port", std::to_string(m_host.Port()), "--www",
                       VELMAR_SOURCE_DIR "/tools/velmar-web/www", "--line-log", scratch.Path()},
                      "", WAIT_MS),
              1);
}

// A poll for a block when none is prepared (the host set send, the operator
// transmitted nothing) puts nothing on the line, and the session's line log
// shows the poll with no reply after it.
TEST_F(WebServerTest, APollWithNoBlockPreparedIsNeitherAnsweredNorLoggedAsAReply)
{
    constexpr unsigned char QLSA = 0x2C, KEYBOARD_STATION = 0x01, POLL_B = 0x01;
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0700), 0);
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    ASSERT_NO_FATAL_FAILURE(StartWeb({"--port", std::to_string(host.Port()), "--qlsa", std::to_string(QLSA),
                                      "--line-log", scratch.Path()}));
    {
        CPageClient page(m_nPort);
        ASSERT_EQ(page.Open(), 101);
        ASSERT_TRUE(host.Accept(WAIT_MS));
        ASSERT_TRUE(host.Send(HostMessage(KEYBOARD_STATION, POLL_B, "Form" + Bytes({ESC, '4'}))));
        const std::string acknowledged = host.ReadExactly(4, WAIT_MS);
        ASSERT_EQ(acknowledged.size(), 4u);
        ASSERT_EQ(acknowledged[3], static_cast<char>(ACK));
        // The first poll of the address acknowledges; the same poll again asks for the block.
        ASSERT_TRUE(host.Send(HostPoll(QLSA, POLL_B)));
        ASSERT_EQ(host.ReadExactly(4, WAIT_MS).size(), 4u);
        ASSERT_TRUE(host.Send(HostPoll(QLSA, POLL_B)));
        const std::string strReply = host.ReadFor(500);
        EXPECT_TRUE(strReply.empty()) << "a reply to the poll for the block: " << Hex(strReply);
    }
    ASSERT_TRUE(m_web.WaitForOutput("closed", 1, WAIT_MS));
    const std::vector<std::string> vFiles = FilesIn(scratch.Path());
    ASSERT_EQ(vFiles.size(), 1u);
    const std::vector<std::string> vLines = UnstampedLogLines(scratch.Path() + "/" + vFiles.front());
    // The entry after the last poll's words.
    const auto next = std::find(vLines.rbegin(), vLines.rend(), "host  poll of address 0x2C, second byte 0x01").base();
    ASSERT_NE(next, vLines.begin());
    ASSERT_NE(next, vLines.end());
    EXPECT_EQ(next->rfind("link  ", 0), 0u) << *next;
}

// With --token-file only a browser that brings the token gets in: once in
// the address it opens, from then on in the cookie that address sets.
TEST_F(WebServerTest, ATokenIsNeededWhenOneIsGiven)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strToken = kToken;
    const std::string strFile = TokenFile(scratch);
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", strFile}));
    const std::string strHost = "Host: 127.0.0.1:" + std::to_string(m_nPort) + "\r\nConnection: close\r\n";
    const std::string strCookie = "Cookie: velmar_token=" + strToken + "\r\n";
    struct CCase {
        std::string strRequest;
        const char* pszStatus;
    };
    const CCase kCases[] = {
        {"GET / HTTP/1.1\r\n" + strHost, "HTTP/1.1 401 Unauthorized"},
        {"GET /main.js HTTP/1.1\r\n" + strHost, "HTTP/1.1 401 Unauthorized"},
        {"GET /?token=wrong-token-0123456789 HTTP/1.1\r\n" + strHost, "HTTP/1.1 401 Unauthorized"},
        {"GET / HTTP/1.1\r\n" + strHost + "Cookie: velmar_token=wrong-token-0123456789\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"GET / HTTP/1.1\r\n" + strHost + strCookie, "HTTP/1.1 200 OK"},
        {"GET /main.js HTTP/1.1\r\n" + strHost + "Authorization: Bearer " + strToken + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /main.js HTTP/1.1\r\n" + strHost + "Authorization: bearer " + strToken + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /main.js HTTP/1.1\r\n" + strHost + "Authorization: Basic " + strToken + "\r\n",
         "HTTP/1.1 401 Unauthorized"},
    };
    for (const CCase& c : kCases)
        EXPECT_EQ(StatusLine(RawHttp(m_nPort, c.strRequest + "\r\n")), c.pszStatus) << c.strRequest;
    const std::string strLogin = RawHttp(m_nPort, "GET //elsewhere.example/?token=" + strToken + " HTTP/1.1\r\n" + strHost + "\r\n");
    EXPECT_EQ(StatusLine(strLogin), "HTTP/1.1 303 See Other");
    EXPECT_NE(strLogin.find("\r\nLocation: /\r\n"), std::string::npos) << strLogin;
    // The cookies hold a credential of their own, never the token: a
    // browser sends them to every port of the address.
    EXPECT_EQ(strLogin.find(strToken), std::string::npos) << strLogin;
    const std::string strSet = "Set-Cookie: velmar_session=";
    const size_t nValue = strLogin.find(strSet) + strSet.size();
    ASSERT_GE(nValue, strSet.size()) << strLogin;
    const std::string strSession = strLogin.substr(nValue, strLogin.find(';', nValue) - nValue);
    EXPECT_EQ(strLogin.compare(nValue + strSession.size(), 50, "; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict"), 0)
        << strLogin;

    CPageClient without(m_nPort);
    EXPECT_EQ(without.Open(), 401);
    CPageClient with(m_nPort);
    EXPECT_EQ(with.Open("", "/ws", "velmar_token=" + strToken), 101) << "a program may still send the token";
    CPageClient withLogin(m_nPort);
    EXPECT_EQ(withLogin.Open("", "/ws", "velmar_session=" + strSession), 101);
    EXPECT_EQ(m_web.Output().find(strToken), std::string::npos) << "the token is not logged";
}

// A login address works once: it sets the cookie and sends the browser on
// to its path and target; its second use, a code made with another token,
// an expired or altered code, are refused. The cookie and the header go on.
TEST_F(WebServerTest, ALoginAddressWorksOnce)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strToken = kToken;
    const std::string strFile = TokenFile(scratch);
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", strFile}));
    const std::string strWhere = "127.0.0.1:" + std::to_string(m_nPort);
    std::string strUrl;
    ASSERT_EQ(RunTool({VELMAR_WEB_BIN, "--print-login-url", "--token-file", strFile, "--listen", strWhere}, "", WAIT_MS,
                      &strUrl),
              0);
    const std::string strStart = "http://" + strWhere + "/?token=";
    ASSERT_EQ(strUrl.compare(0, strStart.size(), strStart), 0) << strUrl;
    const std::string strCode = strUrl.substr(strStart.size(), strUrl.find('\n') - strStart.size());
    EXPECT_EQ(strCode.find(strToken), std::string::npos) << "the address does not hold the token";

    const std::string strHost = " HTTP/1.1\r\nHost: " + strWhere + "\r\nConnection: close\r\n";
    auto Get = [&](const std::string& strTarget, const std::string& strMore = "") {
        return RawHttp(m_nPort, "GET " + strTarget + strHost + strMore + "\r\n");
    };
    const std::string strLogin = Get("/index.html?token=" + strCode + "&target=second");
    EXPECT_EQ(StatusLine(strLogin), "HTTP/1.1 303 See Other");
    EXPECT_NE(strLogin.find("\r\nLocation: /index.html?target=second\r\n"), std::string::npos) << strLogin;
    EXPECT_NE(strLogin.find("Set-Cookie: velmar_session="), std::string::npos) << strLogin;

    std::string strAltered = strCode;
    strAltered.back() = strAltered.back() == '0' ? '1' : '0';
    const std::string kRefused[] = {
        strCode,  // the second use
        strAltered,
        vweb::NewLoginCode(strToken, std::time(nullptr) - 1, strWhere),
        vweb::NewLoginCode("another-token-0123456789", std::time(nullptr) + 60, strWhere),
        vweb::NewLoginCode(strToken, std::time(nullptr) + 60, "terminals.example.org"),  // another server's
    };
    for (const std::string& strRefused : kRefused)
        EXPECT_EQ(StatusLine(Get("/?token=" + strRefused)), "HTTP/1.1 401 Unauthorized") << strRefused;
    EXPECT_EQ(StatusLine(Get("/?token=" + vweb::NewLoginCode(strToken, std::time(nullptr) + 60, strWhere))),
              "HTTP/1.1 303 See Other")
        << "another code made with the token";
    EXPECT_EQ(StatusLine(Get("/?token=" + strToken)), "HTTP/1.1 303 See Other") << "the token itself, once";
    EXPECT_EQ(StatusLine(Get("/?token=" + strToken)), "HTTP/1.1 401 Unauthorized") << "the token itself, twice";
    EXPECT_EQ(StatusLine(Get("/", "Cookie: velmar_token=" + strToken + "\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Get("/", "Authorization: Bearer " + strToken + "\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_web.Output().find(strCode), std::string::npos) << "the code is not logged";

    struct CRedirect {
        const char* pszTarget;
        const char* pszLocation;
    };
    const CRedirect kRedirects[] = {
        {"/?token=x", "/"},
        {"//elsewhere.example/?token=x", "/"},
        {"/\\elsewhere.example?token=x", "/"},
        {"/?token=x&target=first", "/?target=first"},
        {"/?target=a%2F%2Fb&token=x", "/"},
        {"https://elsewhere.example/?token=x", "/"},
    };
    for (const CRedirect& r : kRedirects)
        EXPECT_EQ(vweb::LoginRedirect(r.pszTarget), r.pszLocation) << r.pszTarget;
    std::string strOut;
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--print-login-url"}, "", WAIT_MS, &strOut), 2) << "it needs --token-file";
}

// A login address clicked on another site reaches the page: its answer
// sets besides the token's SameSite=Strict cookie one that such a
// navigation carries (Lax), which fetches the page's files but opens no
// terminal, and holds nothing of the token.
TEST_F(WebServerTest, TheClickedLoginsCookieShowsThePageButOpensNoTerminal)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strToken = kToken;
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch)}));
    const std::string strWhere = "127.0.0.1:" + std::to_string(m_nPort);
    const std::string strLogin =
        RawHttp(m_nPort, "GET /?token=" + vweb::NewLoginCode(strToken, std::time(nullptr) + 60, strWhere) + " HTTP/1.1\r\nHost: " +
                             strWhere + "\r\nConnection: close\r\n\r\n");
    const std::string strSet = "Set-Cookie: " + std::string(vweb::PAGE_COOKIE) + "=";
    const size_t nSet = strLogin.find(strSet);
    ASSERT_NE(nSet, std::string::npos) << strLogin;
    const size_t nValue = nSet + strSet.size();
    const std::string strValue = strLogin.substr(nValue, strLogin.find(';', nValue) - nValue);
    EXPECT_NE(strLogin.find("; Path=/; HttpOnly; SameSite=Lax\r\n", nValue), std::string::npos) << strLogin;
    EXPECT_EQ(strValue.find(strToken), std::string::npos);
    const std::string strCookie = std::string(vweb::PAGE_COOKIE) + "=" + strValue;
    for (const char* pszFile : {"/", "/main.js", "/style.css"})
        EXPECT_EQ(StatusLine(RawHttp(m_nPort, std::string("GET ") + pszFile + " HTTP/1.1\r\nHost: " + strWhere +
                                                  "\r\nCookie: " + strCookie + "\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 200 OK")
            << pszFile;
    CPageClient page(m_nPort);
    EXPECT_EQ(page.Open("", "/ws", strCookie), 401);
    CPageClient forged(m_nPort);
    EXPECT_EQ(forged.Open("", "/ws", std::string(vweb::PAGE_COOKIE) + "=" + strToken), 401);
}

// Behind a proxy that speaks HTTPS to the browser and says so, the cookies
// are Secure and take the __Host- prefix, so that the browser never sends
// them over plain HTTP (to another port of the same name, say); the header
// counts only under a --server-name.
TEST_F(WebServerTest, BehindAnHttpsProxyTheCookiesAreSecure)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", TokenFile(scratch), "--server-name", "terminals.example.org"}));
    const std::string strDirect = "127.0.0.1:" + std::to_string(m_nPort);
    struct CCase {
        std::string strHost;
        const char* pszProto;
        bool bSecure;
    };
    const CCase kCases[] = {
        {"terminals.example.org", "https", true},
        {"terminals.example.org", "HTTPS", true},
        {"terminals.example.org", "", false},
        {"terminals.example.org", "http", false},
        {strDirect, "https", false},
    };
    for (const CCase& c : kCases) {
        const std::string strProto = *c.pszProto ? std::string("X-Forwarded-Proto: ") + c.pszProto + "\r\n" : "";
        const std::string strLogin =
            RawHttp(m_nPort, "GET /?token=" + vweb::NewLoginCode(kToken, std::time(nullptr) + 60, c.strHost) +
                                 " HTTP/1.1\r\nHost: " + c.strHost + "\r\n" + strProto + "Connection: close\r\n\r\n");
        ASSERT_EQ(StatusLine(strLogin), "HTTP/1.1 303 See Other") << c.strHost << " " << c.pszProto;
        const std::string strSet = c.bSecure ? "Set-Cookie: __Host-velmar_session=" : "Set-Cookie: velmar_session=";
        const size_t nSet = strLogin.find(strSet);
        ASSERT_NE(nSet, std::string::npos) << strLogin;
        const std::string strLine = strLogin.substr(nSet, strLogin.find("\r\n", nSet) - nSet);
        EXPECT_EQ(strLine.find("; Secure") != std::string::npos, c.bSecure) << strLine;
        EXPECT_EQ(strLogin.find("Set-Cookie: __Host-velmar_page=") != std::string::npos, c.bSecure) << strLogin;
        if (!c.bSecure)
            continue;
        const std::string strCookie = strLine.substr(12, strLine.find(';') - 12);
        EXPECT_EQ(StatusLine(RawHttp(m_nPort, "GET / HTTP/1.1\r\nHost: " + c.strHost + "\r\nCookie: " + strCookie +
                                                  "\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 200 OK");
    }
}

// The servers of one token share its store of used codes: a login code
// works once across them, the store beside the token file unless
// --used-codes names another. A store others may write stops the start.
TEST_F(WebServerTest, ALoginCodeWorksOnceAcrossTheServersOfOneToken)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strFile = TokenFile(scratch);
    ASSERT_NO_FATAL_FAILURE(Start({"--token-file", strFile, "--server-name", "terminals.example.org"}));
    CToolProcess second;
    int nSecond = 0;
    ASSERT_NO_FATAL_FAILURE(StartWebProcess(second, {"--token-file", strFile, "--server-name", "terminals.example.org",
                                                     "--port", std::to_string(m_host.Port())},
                                            nSecond));
    auto Login = [](int nPort, const std::string& strCode) {
        return StatusLine(RawHttp(nPort, "GET /?token=" + strCode +
                                             " HTTP/1.1\r\nHost: terminals.example.org\r\nConnection: close\r\n\r\n"));
    };
    const std::string strCode = vweb::NewLoginCode(kToken, std::time(nullptr) + 60, "terminals.example.org");
    EXPECT_EQ(Login(nSecond, strCode), "HTTP/1.1 303 See Other");
    EXPECT_EQ(Login(m_nPort, strCode), "HTTP/1.1 401 Unauthorized") << "used on the other server";
    EXPECT_EQ(Login(nSecond, strCode), "HTTP/1.1 401 Unauthorized");
    struct stat st {};
    ASSERT_EQ(lstat((strFile + ".used").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string strShared = scratch.Path() + "/shared";
    ASSERT_TRUE(WriteFile(strShared, ""));
    ASSERT_EQ(chmod(strShared.c_str(), 0666), 0);
    CToolProcess refused;
    ASSERT_TRUE(refused.Start({VELMAR_WEB_BIN, "--listen", "127.0.0.1:0", "--token-file", strFile, "--used-codes", strShared}));
    int nStatus = -1;
    ASSERT_TRUE(refused.WaitExit(WAIT_MS, &nStatus));
    EXPECT_EQ(nStatus, 1);
    EXPECT_NE(refused.Output().find("others may not write"), std::string::npos) << refused.Output();
}

// Beyond loopback a token is needed, and its file must be private.
TEST_F(WebServerTest, ListeningBeyondLoopbackNeedsAPrivateTokenFile)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strShared = scratch.Path() + "/token";
    ASSERT_TRUE(WriteFile(strShared, "s3cret-token-0123456789\n"));
    ASSERT_EQ(chmod(strShared.c_str(), 0644), 0);
    std::string strOut;
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--listen", "0.0.0.0:0"}, "", WAIT_MS, &strOut), 2);
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--listen", "[::1]:0", "--token-file", strShared}, "", WAIT_MS, &strOut), 1);
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--port", "0"}, "", WAIT_MS, &strOut), 2) << "ports are 1 to 65535";
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--listen", "localhost:8181"}, "", WAIT_MS, &strOut), 2)
        << "a numeric address";
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--help"}, "", WAIT_MS, &strOut), 0);
    EXPECT_EQ(strOut.rfind("Usage: velmar-web", 0), 0u) << strOut;
}

// With --targets a page asks for one of the file's hosts by its name, and
// for no other.
TEST_F(WebServerTest, APageAsksForATargetOfTheFileByName)
{
    CHostProcess second;
    ASSERT_TRUE(second.Start({"--sessions", "4"}));
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string strFile = scratch.Path() + "/targets";
    ASSERT_TRUE(m_host.Start({"--sessions", "4"}));
    ASSERT_TRUE(WriteFile(strFile, "first 127.0.0.1:" + std::to_string(m_host.Port()) + "\nsecond 127.0.0.1:" +
                                       std::to_string(second.Port()) + "\n"));
    ASSERT_NO_FATAL_FAILURE(StartWeb({"--targets", strFile}));

    CPageClient page(m_nPort);
    ASSERT_EQ(page.Open("", "/ws?target=second"), 101);
    EXPECT_TRUE(page.WaitForRow(5, "Name"));
    EXPECT_TRUE(second.WaitForOutput("terminal connected", 1, WAIT_MS));
    CPageClient plain(m_nPort);
    ASSERT_EQ(plain.Open(), 101) << "/ws is the first target";
    EXPECT_TRUE(plain.WaitForRow(5, "Name"));
    EXPECT_TRUE(m_host.WaitForOutput("terminal connected", 1, WAIT_MS));
    for (const char* pszTarget : {"/ws?target=third", "/ws?target=", "/ws?target=127.0.0.1:22", "/ws?target=second&x=1"}) {
        CPageClient other(m_nPort);
        EXPECT_EQ(other.Open("", pszTarget), 404) << pszTarget;
    }
    std::string strOut;
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--targets", strFile, "--port", "10001"}, "", WAIT_MS, &strOut), 2)
        << "--targets or --host and --port, not both";
}

// ---------------------------------------------------------------------------
// TLS

// velmar-web with a self-signed certificate for 127.0.0.1 made here by
// openssl, and clients that trust it.
class WebTlsTest : public WebServerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.Ok());
        m_strCert = m_scratch.Path() + "/cert.pem";
        m_strKey = m_scratch.Path() + "/key.pem";
        std::string strOut;
        ASSERT_EQ(RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", m_strKey, "-out", m_strCert, "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1"},
                          "", WAIT_MS, &strOut),
                  0)
            << strOut;
        ASSERT_EQ(chmod(m_strKey.c_str(), 0600), 0);
        m_client.set_verify_mode(asio::ssl::verify_peer);
        m_client.load_verify_file(m_strCert);
        m_strListening = "listening on https://127.0.0.1:";
    }

    void StartTls(std::vector<std::string> extra = {})
    {
        extra.insert(extra.end(), {"--tls-cert", m_strCert, "--tls-key", m_strKey});
        Start(extra);
    }

    CScratchFolder m_scratch;
    std::string m_strCert;
    std::string m_strKey;
    asio::ssl::context m_client{asio::ssl::context::tls_client};
};

// A WSS session types, transmits and the host gets the block; the Origin
// must be the https:// one; a plain-HTTP client on the same port gets no page.
TEST_F(WebTlsTest, ASessionOverWssAndNoPlainHttp)
{
    ASSERT_NO_FATAL_FAILURE(StartTls());
    {
        CTlsPageClient page(m_nPort, m_client);
        ASSERT_EQ(page.Open(), 101);
        ASSERT_TRUE(page.WaitForRow(5, "Name"));
        ASSERT_TRUE(page.Send(R"({"type":"cursor","row":5,"col":13})"));
        ASSERT_TRUE(page.Send(R"({"type":"text","text":"Ada #1"})"));
        ASSERT_TRUE(page.Send(R"({"type":"key","name":"transmit"})"));
        const std::string strBlock = Block(1);
        EXPECT_EQ(strBlock.compare(0, 5, "16 16"), 0) << strBlock;
        EXPECT_NE(strBlock.find("41 64 61"), std::string::npos) << "Ada in the block: " << strBlock;
    }
    CTlsPageClient plainOrigin(m_nPort, m_client);
    EXPECT_EQ(plainOrigin.Open("http://127.0.0.1:" + std::to_string(m_nPort)), 403);

    const std::string strGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                               "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(StatusLine(RawHttp(m_nPort, strGet, &m_client)), "HTTP/1.1 200 OK");
    const std::string strPlain = RawHttp(m_nPort, strGet);
    EXPECT_EQ(strPlain.find("HTTP/1.1 200"), std::string::npos) << strPlain;
    EXPECT_EQ(strPlain.find("<"), std::string::npos) << "no page over plain HTTP: " << strPlain;
    CPageClient plain(m_nPort);
    EXPECT_NE(plain.Open(), 101) << "no WebSocket without TLS";
}

// Over TLS the token's cookie is only sent back over HTTPS.
TEST_F(WebTlsTest, TheTokenCookieIsSecure)
{
    const std::string strToken = kToken;
    ASSERT_NO_FATAL_FAILURE(StartTls({"--token-file", TokenFile(m_scratch)}));
    const std::string strLogin = RawHttp(m_nPort,
                                         "GET /?token=" + strToken + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(m_nPort) + "\r\nConnection: close\r\n\r\n",
                                         &m_client);
    EXPECT_EQ(StatusLine(strLogin), "HTTP/1.1 303 See Other");
    EXPECT_NE(strLogin.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << strLogin;
    EXPECT_NE(strLogin.find("Set-Cookie: __Host-velmar_session="), std::string::npos) << strLogin;
}

// Both files or neither; a key others may read, or none to read, stops the
// start with a message.
TEST_F(WebTlsTest, CertificateAndPrivateKeyOrNeither)
{
    std::string strOut;
    const std::string strWww = VELMAR_SOURCE_DIR "/tools/velmar-web/www";
    // The exit status, and what it wrote on standard error to strOut.
    auto Run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {VELMAR_WEB_BIN, "--listen", "127.0.0.1:0", "--www", strWww};
        argv.insert(argv.end(), extra.begin(), extra.end());
        CToolProcess web;
        int nStatus = -1;
        if (!web.Start(argv) || !web.WaitExit(WAIT_MS, &nStatus))
            return -1;
        strOut = web.Output();
        return nStatus;
    };
    EXPECT_EQ(Run({"--tls-cert", m_strCert}), 2);
    EXPECT_NE(strOut.find("--tls-cert and --tls-key go together"), std::string::npos) << strOut;
    // The address printed for a TLS server is https://, and printing it
    // needs only the certificate's option: the key stays with the server.
    const std::string strTokenFile = TokenFile(m_scratch);
    std::string strUrl;
    EXPECT_EQ(RunTool({VELMAR_WEB_BIN, "--print-login-url", "--token-file", strTokenFile, "--listen",
                       "127.0.0.1:8443", "--tls-cert", m_strCert},
                      "", WAIT_MS, &strUrl),
              0)
        << strUrl;
    EXPECT_EQ(strUrl.rfind("https://127.0.0.1:8443/?token=", 0), 0u) << strUrl;
    EXPECT_EQ(Run({"--tls-key", m_strKey}), 2);

    struct CCase {
        std::string strKey;
        const char* pszMessage;
    };
    const std::string strShared = m_scratch.Path() + "/shared-key.pem";
    const std::string strLink = m_scratch.Path() + "/link-key.pem";
    std::ifstream keyFile(m_strKey);
    std::stringstream pem;
    pem << keyFile.rdbuf();
    const std::string strPem = pem.str();
    ASSERT_FALSE(strPem.empty());
    ASSERT_TRUE(WriteFile(strShared, strPem));
    ASSERT_EQ(chmod(strShared.c_str(), 0640), 0);
    ASSERT_EQ(symlink(m_strKey.c_str(), strLink.c_str()), 0);
    const std::string strNotAKey = m_scratch.Path() + "/not-a-key.pem";
    ASSERT_TRUE(WriteFile(strNotAKey, "not a key\n"));
    ASSERT_EQ(chmod(strNotAKey.c_str(), 0600), 0);
    const CCase kCases[] = {
        {strShared, "readable by its owner only"},            // mode 0640
        {m_strCert, "readable by its owner only"},            // the certificate, 0644, given as the key
        {m_scratch.Path() + "/missing.pem", "cannot read"},
        {strLink, "cannot read"},                             // never through a symbolic link
        {strNotAKey, "cannot use the key"},
    };
    for (const CCase& c : kCases) {
        EXPECT_EQ(Run({"--tls-cert", m_strCert, "--tls-key", c.strKey}), 1) << c.strKey;
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << c.strKey << ": " << strOut;
    }
}

// ---------------------------------------------------------------------------
// Two processes behind nginx

// The README's sample nginx configuration, made to run here: nginx on
// 127.0.0.1:nPort without TLS, the upstream the two processes, everything
// of its own under strDir. Each change must find its line, so that the test
// follows the sample.
bool NginxConfig(const std::string& strDir, int nPort, int nFirst, int nSecond, std::string& strConfig)
{
    std::ifstream sample(VELMAR_SOURCE_DIR "/tools/velmar-web/examples/nginx-velmar-web.conf");
    std::stringstream text;
    text << sample.rdbuf();
    strConfig = text.str();
    const std::pair<std::string, std::string> kChanges[] = {
        {"server 127.0.0.1:8181;", "server 127.0.0.1:" + std::to_string(nFirst) + ";"},
        {"server 127.0.0.1:8182;", "server 127.0.0.1:" + std::to_string(nSecond) + ";"},
        {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nPort) + ";"},
        {"server_name terminals.example.org;", "server_name 127.0.0.1;"},
        {"ssl_certificate     /etc/ssl/certs/terminals.example.org.pem;", ""},
        {"ssl_certificate_key /etc/ssl/private/terminals.example.org.key;", ""},
        {"access_log /var/log/nginx/velmar-web.access.log", "access_log " + strDir + "/access.log"},
    };
    for (const auto& change : kChanges) {
        const size_t nAt = strConfig.find(change.first);
        if (nAt == std::string::npos)
            return false;
        strConfig.replace(nAt, change.first.size(), change.second);
    }
    std::string strTop = "worker_processes 1;\nevents { worker_connections 64; }\n";
    // Run by root, nginx's workers would otherwise be nobody, who cannot
    // write in the test's private folder.
    if (geteuid() == 0)
        strTop += "user root;\n";
    std::string strHttp = "http {\naccess_log " + strDir + "/other-access.log;\n";
    for (const char* pszTemp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        strHttp += std::string(pszTemp) + "_temp_path " + strDir + "/" + pszTemp + ";\n";
    strConfig = strTop + strHttp + strConfig + "}\n";
    return true;
}

// Two velmar-web processes of one token behind nginx as the README's sample
// configures it. A login address through the proxy works once across both
// processes and stays out of nginx's log; each tab's id sends it to one
// process, so tabs spread over both, and a tab whose network dropped comes
// back through the proxy to its own terminal; each process takes a block.
TEST_F(WebServerTest, TwoProcessesBehindNginx)
{
    const char* const pszNginx = "/usr/sbin/nginx";
    if (access(pszNginx, X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed (Debian's nginx-light): the proxy test is skipped";
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    ASSERT_TRUE(m_host.Start({"--trace", "--sessions", "16"}));
    const int nProxy = UnusedLoopbackPort();
    ASSERT_GT(nProxy, 0);
    const std::string strProxy = "127.0.0.1:" + std::to_string(nProxy);
    const std::vector<std::string> vWebArgs = {"--server-name", strProxy, "--port", std::to_string(m_host.Port()),
                                               "--token-file", TokenFile(scratch), "--used-codes",
                                               scratch.Path() + "/used-login-codes", "--resume-seconds", "30"};
    ASSERT_NO_FATAL_FAILURE(StartWeb(vWebArgs));
    const int nFirst = m_nPort;
    CToolProcess second;
    int nSecond = 0;
    ASSERT_NO_FATAL_FAILURE(StartWebProcess(second, vWebArgs, nSecond));

    std::string strConfig;
    ASSERT_TRUE(NginxConfig(scratch.Path(), nProxy, nFirst, nSecond, strConfig))
        << "the sample configuration no longer has the lines the test changes";
    const std::string strConfigFile = scratch.Path() + "/nginx.conf";
    ASSERT_TRUE(WriteFile(strConfigFile, strConfig));
    CToolProcess nginx;
    ASSERT_TRUE(nginx.Start({pszNginx, "-p", scratch.Path(), "-e", "stderr", "-c", strConfigFile, "-g",
                             "daemon off; pid " + scratch.Path() + "/nginx.pid; error_log stderr;"}));
    auto Get = [&](int nPort, const std::string& strTarget) {
        return RawHttp(nPort, "GET " + strTarget + " HTTP/1.1\r\nHost: " + strProxy + "\r\nConnection: close\r\n\r\n");
    };
    const long long nEnd = E2ENowMs() + START_MS;
    std::string strHealth;
    while (StatusLine(strHealth) != "HTTP/1.1 200 OK" && E2ENowMs() < nEnd) {
        strHealth = Get(nProxy, "/healthz");
        if (StatusLine(strHealth) != "HTTP/1.1 200 OK")
            usleep(50 * 1000);
    }
    ASSERT_EQ(StatusLine(strHealth), "HTTP/1.1 200 OK") << nginx.Output();

    const std::string strCode = vweb::NewLoginCode(kToken, std::time(nullptr) + 60, strProxy);
    const std::string strLogin = Get(nProxy, "/?token=" + strCode);
    ASSERT_EQ(StatusLine(strLogin), "HTTP/1.1 303 See Other") << strLogin;
    const size_t nValue = strLogin.find("velmar_session=");
    ASSERT_NE(nValue, std::string::npos) << strLogin;
    const std::string strCookie = strLogin.substr(nValue, strLogin.find(';', nValue) - nValue);
    for (const int nPort : {nProxy, nFirst, nSecond})
        EXPECT_EQ(StatusLine(Get(nPort, "/?token=" + strCode)), "HTTP/1.1 401 Unauthorized") << "a second use on " << nPort;
    EXPECT_EQ(StatusLine(Get(nProxy, "/?token=" + vweb::NewLoginCode(kToken, std::time(nullptr) + 60, strProxy))),
              "HTTP/1.1 303 See Other");
    std::ifstream accessLog(scratch.Path() + "/access.log");
    std::stringstream logged;
    logged << accessLog.rdbuf();
    EXPECT_NE(logged.str().find("\"GET / HTTP/1.1\" 303"), std::string::npos) << logged.str();
    EXPECT_EQ(logged.str().find("token="), std::string::npos) << logged.str();

    // Tabs of new ids until each process serves one; the others go.
    auto Opened = [](const CToolProcess& web) { return Occurrences(web.Output(), " opened ("); };
    std::unique_ptr<CPageClient> tabs[2];
    std::string strIds[2];
    for (int nTry = 0; nTry < 32 && (!tabs[0] || !tabs[1]); ++nTry) {
        const int nBefore = Opened(m_web);
        const std::string strId = vweb::RandomHex(16);
        auto tab = std::make_unique<CPageClient>(nProxy);
        tab->Offer(std::string(vweb::PAGE_PROTOCOL) + ", velmar-tab." + strId);
        ASSERT_EQ(tab->Open("", "/ws", strCookie), 101) << nginx.Output();
        ASSERT_TRUE(tab->WaitForRow(5, "Name"));
        const int nServer = Opened(m_web) > nBefore ? 0 : 1;
        if (tabs[nServer])
            continue;
        tabs[nServer] = std::move(tab);
        strIds[nServer] = strId;
    }
    ASSERT_TRUE(tabs[0] && tabs[1]) << "every tab went to one process";

    const std::string strKey = tabs[0]->ResumeKey();
    ASSERT_TRUE(tabs[0]->Send(R"({"type":"cursor","row":5,"col":13})"));
    ASSERT_TRUE(tabs[0]->Send(R"({"type":"text","text":"Ada"})"));
    ASSERT_TRUE(tabs[0]->WaitForRow(5, "Ada"));
    const int nGone = Occurrences(m_web.Output(), "the page went away");
    tabs[0] = std::make_unique<CPageClient>(nProxy);  // the connection is cut
    ASSERT_TRUE(m_web.WaitForOutput("the page went away", nGone + 1, WAIT_MS)) << m_web.Output();
    tabs[0]->Offer(std::string(vweb::PAGE_PROTOCOL) + ", " + vweb::RESUME_PROTOCOL_PREFIX + strKey + ", velmar-tab." +
                   strIds[0]);
    ASSERT_EQ(tabs[0]->Open("", "/ws", strCookie), 101);
    ASSERT_TRUE(tabs[0]->WaitForRow(5, "Ada"));
    EXPECT_EQ(tabs[0]->Resumed(), 1) << "the tab came back to its own terminal";

    int nBlock = 0;
    for (const auto& tab : tabs) {
        ASSERT_TRUE(tab->Send(R"({"type":"cursor","row":5,"col":13})"));
        ASSERT_TRUE(tab->Send(R"({"type":"text","text":"Ada"})"));
        ASSERT_TRUE(tab->Send(R"({"type":"key","name":"transmit"})"));
        const std::string strBlock = Block(++nBlock);
        EXPECT_EQ(strBlock.compare(0, 5, "16 16"), 0) << strBlock;
        EXPECT_NE(strBlock.find("41 64 61"), std::string::npos) << strBlock;
    }
    nginx.Stop();
}

}  // namespace
