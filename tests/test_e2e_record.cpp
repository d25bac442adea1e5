// End-to-end tests of the session recording: a session keyed through the X
// server into the real terminal with VELMAR_RECORD set becomes a velmar-drive
// script; replayed without a display against the same host it passes, and
// against a changed form it fails with exit 1 and shows the difference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hostscript.h"
#include "support_e2e.h"
#include "support_process.h"

namespace {

// Generous bounds for a busy machine; a passing wait ends at once.
constexpr int SCREEN_TIMEOUT_MS = 20000;
constexpr int EXIT_TIMEOUT_MS = 15000;
constexpr int REPLAY_LIMIT_MS = 60000;
constexpr int REPLAY_EXIT_TIMEOUT_MS = REPLAY_LIMIT_MS + 10000;

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_EXPECTATION_FAILED = 1;

const char* const RECORD_VARIABLE = "VELMAR_RECORD";
const std::string kName = "Ada Lovelace";
const std::string kCompany = "Analytical Engines";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The script's commands, comments left out; the quiet time after a transmit
// depends on how fast the host answered, so it is shown as "N".
std::string Commands(const std::string& script)
{
    static const std::regex kQuiet("^wait-quiet [0-9]+ timeout [0-9]+$");
    std::string text;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        text += (std::regex_match(line, kQuiet) ? std::string("wait-quiet N timeout N") : line) + "\n";
    }
    return text;
}

class RecordEndToEnd : public CEndToEndTest {
protected:
    RecordEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    void SetUp() override
    {
        CEndToEndTest::SetUp();
        char name[] = "/tmp/velmar-recording-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_strRecording = name;
    }

    void TearDown() override
    {
        CEndToEndTest::TearDown();
        m_host.Stop();
        unlink(m_strRecording.c_str());
        for (const std::string& path : m_strFiles)
            unlink(path.c_str());
    }

    // The terminal started with VELMAR_RECORD set to recording, connected to the host.
    bool StartRecordingTerminal(const std::string& recording, CVelmarProcess** velmar, unsigned long* window)
    {
        setenv(RECORD_VARIABLE, recording.c_str(), 1);
        const bool started = StartWithWindow(
            {"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes"}, velmar, window);
        unsetenv(RECORD_VARIABLE);
        return started;
    }

    // The operator fills two fields of the demo form, transmits, and on the
    // confirmation transmits again to bring the form back; then closes the window.
    void RecordDemoSession()
    {
        ASSERT_TRUE(m_host.Start({})) << m_host.Output();
        CVelmarProcess* velmar = nullptr;
        unsigned long id = 0;
        ASSERT_TRUE(StartRecordingTerminal(m_strRecording, &velmar, &id)) << velmar->StdErr();
        ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
        const CXWindow window = Window(id);
        ASSERT_TRUE(window.Focus());

        ASSERT_TRUE(window.Type(kName));
        std::vector<std::string> toCompany = {"Down", "Down"};
        toCompany.insert(toCompany.end(), kName.size(), "Left");
        ASSERT_TRUE(window.Keys(toCompany));
        ASSERT_TRUE(window.Type(kCompany));
        ASSERT_TRUE(window.Keys({"Escape"}));
        ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 2 of 2", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
        ASSERT_TRUE(window.Keys({"Escape"}));
        ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of 2", 2, SCREEN_TIMEOUT_MS)) << m_host.Output();

        ASSERT_TRUE(window.RequestClose());
        int status = -1;
        ASSERT_TRUE(velmar->WaitExit(EXIT_TIMEOUT_MS, &status)) << "still running after the close request";
        EXPECT_EQ(status, 0) << velmar->StdErr();
    }

    // Runs the recording with velmar-drive against a host; returns its exit
    // code and its output in *output.
    int Replay(int port, std::string* output)
    {
        CToolProcess drive;
        if (!drive.Start({VELMAR_DRIVE_BIN, "--host", "127.0.0.1", "--port", std::to_string(port), "--timeout-ms",
                          std::to_string(REPLAY_LIMIT_MS), "--script", m_strRecording}))
            return -1;
        int status = -1;
        const bool ended = drive.WaitExit(REPLAY_EXIT_TIMEOUT_MS, &status);
        *output = drive.Output();
        return ended ? status : -1;
    }

    std::string TempFile(const std::string& text)
    {
        char name[] = "/tmp/velmar-changed-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_strFiles.push_back(name);
        WriteFile(name, text);
        return name;
    }

    CHostProcess m_host;
    std::string m_strRecording;
    std::vector<std::string> m_strFiles;
};

// A changed demo: one text replaced, and what the failed replay must show.
struct ChangeCase {
    const char* what;
    const char* from;
    const char* to;
    const char* wantExpected;  // the recorded text the replay expected
    const char* wantShown;     // the changed text it shows instead
};

const ChangeCase kChanges[] = {
    {"the confirmation's title", "Order received", "Order accepted", "expected \"Order received\"", "Order accepted"},
    // The form comes back at the end of the session with another title.
    {"the form's title", "Order entry form", "Order entry sheet", "expected \"Order entry form\"",
     "Order entry sheet"},
};

TEST_F(RecordEndToEnd, KeyedSessionReplaysAgainstTheSameHostAndFailsAgainstAChangedForm)
{
    ASSERT_NO_FATAL_FAILURE(RecordDemoSession());
    const std::string script = ReadFile(m_strRecording);
    EXPECT_NE(script.find("velmar-drive --host 127.0.0.1 --port " + std::to_string(m_host.Port()) + " --script " +
                          m_strRecording),
              std::string::npos)
        << script;
    std::string want = "wait-text \"VELMAR DEMO HOST\" at 0 0 timeout 10000\n"
                       "type \"" + kName + "\"\n"
                       "key down\nkey down\n";
    for (size_t i = 0; i < kName.size(); ++i)
        want += "key left\n";
    want += "type \"" + kCompany + "\"\n"
            "key transmit\n"
            "wait-quiet N timeout N\n"
            "expect-text 0 64 \"Order received\"\n"
            "key transmit\n"
            "wait-quiet N timeout N\n"
            "expect-text 0 62 \"Order entry form\"\n";
    EXPECT_EQ(Commands(script), want) << script;

    std::string output;
    EXPECT_EQ(Replay(m_host.Port(), &output), EXIT_PASSED) << output << "\n" << script;
    EXPECT_TRUE(m_host.WaitForOutput("field 2, steady: \"" + kCompany + "\"", 2, SCREEN_TIMEOUT_MS))
        << "the replay did not send the recorded fields\n"
        << m_host.Output();

    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.what);
        const std::string changed = Replaced(vhost::DemoScriptText(), c.from, c.to);
        ASSERT_NE(changed, vhost::DemoScriptText());
        CHostProcess host;
        ASSERT_TRUE(host.Start({TempFile(changed)})) << host.Output();
        EXPECT_EQ(Replay(host.Port(), &output), EXIT_EXPECTATION_FAILED) << output;
        EXPECT_NE(output.find(c.wantExpected), std::string::npos) << output;
        EXPECT_NE(output.find(c.wantShown), std::string::npos) << output;
    }
}

// The driver makes "{n}" the terminal's number: a screen that shows "{n}"
// and typed text that holds it are recorded as that text, and replay.
TEST_F(RecordEndToEnd, ScreenAndTypedTextHoldingTheNumberMarkReplay)
{
    const std::string form = TempFile("screen inline code\n"
                                      "{clear}{protect}Code {{n} entry{at 2 0}Value : {field}{sp 12}{at 2 8}{field}{som}\n"
                                      "end\n");
    ASSERT_TRUE(m_host.Start({form})) << m_host.Output();
    CVelmarProcess* velmar = nullptr;
    unsigned long id = 0;
    ASSERT_TRUE(StartRecordingTerminal(m_strRecording, &velmar, &id)) << velmar->StdErr();
    ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of 1", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
    const CXWindow window = Window(id);
    ASSERT_TRUE(window.Focus());
    ASSERT_TRUE(window.Type("a{n}"));
    ASSERT_TRUE(window.Keys({"Escape"}));
    ASSERT_TRUE(m_host.WaitForOutput("field 1, steady: \"a{n}\"", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
    ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of 1", 2, SCREEN_TIMEOUT_MS)) << m_host.Output();
    ASSERT_TRUE(window.RequestClose());
    int status = -1;
    ASSERT_TRUE(velmar->WaitExit(EXIT_TIMEOUT_MS, &status)) << "still running after the close request";

    const std::string script = ReadFile(m_strRecording);
    EXPECT_NE(Commands(script).find("wait-text \"Code \\{n} entry\" at 0 0 timeout 10000\ntype \"a\\{n}\"\n"),
              std::string::npos)
        << script;
    std::string output;
    EXPECT_EQ(Replay(m_host.Port(), &output), EXIT_PASSED) << output << "\n" << script;
    EXPECT_TRUE(m_host.WaitForOutput("field 1, steady: \"a{n}\"", 2, SCREEN_TIMEOUT_MS))
        << "the replay did not type the text as recorded\n"
        << m_host.Output();
}

TEST_F(RecordEndToEnd, RecordingThatCannotBeWrittenLeavesTheTerminalWorking)
{
    ASSERT_TRUE(m_host.Start({})) << m_host.Output();
    CVelmarProcess* velmar = nullptr;
    unsigned long id = 0;
    ASSERT_TRUE(StartRecordingTerminal("/nonexistent-directory/session.vd", &velmar, &id)) << velmar->StdErr();
    ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
    const CXWindow window = Window(id);
    ASSERT_TRUE(window.Focus());
    ASSERT_TRUE(window.Type(kName));
    ASSERT_TRUE(window.Keys({"Escape"}));
    EXPECT_TRUE(m_host.WaitForOutput("field 1, steady: \"" + kName + "\"", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
    EXPECT_TRUE(velmar->IsRunning());
    EXPECT_NE(velmar->StdErr().find("cannot write the recording /nonexistent-directory/session.vd"),
              std::string::npos)
        << velmar->StdErr();
}

}  // namespace
