// velmar-drive against the real windowed terminal: the same form from a host
// on loopback, the same keys (through the X server into the window, and as
// script commands to the driver), and the blocks that come back compared
// byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support_e2e.h"

using namespace e2e;
using namespace line;

namespace {

constexpr int BLOCK_TIMEOUT_MS = 20000;
constexpr int POLL_GAP_MS = 100;
constexpr size_t SHORT_REPLY_LENGTH = 4;
constexpr size_t TEXT_START = 5;  // SYN SYN SOH address STX

// A label, a steady field of twelve with the SOM at its start, a second
// field after a protected mark, and the cursor back in the first field;
// typed text takes the unprotected steady attribute.
std::string FormText()
{
    std::string text = Bytes({ESC, '5'});
    text += CursorTo(4, 0) + Bytes({DC1}) + "Name:";
    text += Bytes({DC4, ESC, '6'}) + std::string(12, ' ') + Bytes({DC1}) + "|";
    text += Bytes({DC3}) + std::string(6, ' ') + Bytes({DC1}) + "|";
    text += Bytes({DC4}) + CursorTo(4, 5);
    return text;
}

// One key or typed text: as xdotool sends it to the window, and as a
// command of the driver's script.
struct Step {
    bool typed;
    const char* window;
    const char* script;
};

Step T(const char* text)
{
    return Step{true, text, nullptr};
}

Step K(const char* xkey, const char* scriptLine)
{
    return Step{false, xkey, scriptLine};
}

struct KeyCase {
    const char* name;
    std::vector<Step> steps;
};

// The steps, then a key pressed count times, then transmit.
std::vector<Step> Steps(std::vector<Step> steps, const Step& key, int count)
{
    steps.insert(steps.end(), static_cast<size_t>(count), key);
    steps.push_back(K("Escape", "key transmit"));
    return steps;
}

std::string ScriptFor(const KeyCase& c)
{
    std::string script = "wait-text \"Name:\" at 4 0\n";
    for (const Step& step : c.steps)
        script += step.typed ? "type \"" + std::string(step.window) + "\"\n" : std::string(step.script) + "\n";
    // The driver stays on the line until the block has been collected.
    return script + "sleep 60000\n";
}

// The form goes out and is acknowledged; the reset poll starts the QLSA
// round, so the next repeated poll collects a block.
bool SendForm(CLoopbackHost& host)
{
    if (!host.Send(HostMessage(KEYBOARD_STATION, POLL_B, FormText())))
        return false;
    if (Hex(host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS)) != "16 16 60 06")
        return false;
    return host.Send(HostPoll(QLSA, RESET_B)) && host.ReadFor(SILENCE_MS).empty();
}

// Polls until something other than a short reply comes, and reads it up to
// its check byte.
std::string CollectBlock(CLoopbackHost& host)
{
    const long long end = E2ENowMs() + BLOCK_TIMEOUT_MS;
    std::string reply;
    while (E2ENowMs() < end) {
        if (!host.Send(HostPoll(QLSA, POLL_B)))
            return "(send failed)";
        reply = host.ReadExactly(SHORT_REPLY_LENGTH, REPLY_TIMEOUT_MS);
        if (reply.size() == SHORT_REPLY_LENGTH && reply[2] == static_cast<char>(SOH))
            break;
        // Until the transmit key has been handled, polls get short replies.
        if (reply.size() != SHORT_REPLY_LENGTH || reply[3] != static_cast<char>(ACK))
            return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_GAP_MS));
    }
    while (E2ENowMs() < end && !host.PeerClosed()) {
        const size_t etx = reply.find(static_cast<char>(ETX), TEXT_START);
        if (etx != std::string::npos && reply.size() > etx + 1)
            break;
        reply += host.ReadExactly(1, static_cast<int>(end - E2ENowMs()));
    }
    return reply;
}

class DriveMatchesWindow : public CEndToEndTest {
protected:
    DriveMatchesWindow() : CEndToEndTest(VELMAR_BIN) {}

    void SetUp() override
    {
        CEndToEndTest::SetUp();
        ASSERT_TRUE(m_windowHost.Listen());
        CVelmarProcess& velmar = StartVelmar(
            {"-h", "127.0.0.1", "-p", std::to_string(m_windowHost.Port()), "-connect", "yes", "-qlsa", "44"});
        const unsigned long id = velmar.FindWindow(WINDOW_TIMEOUT_MS);
        ASSERT_NE(id, 0u) << velmar.StdErr();
        ASSERT_TRUE(m_windowHost.Accept(ACCEPT_AFTER_WINDOW_MS));
        m_window = std::make_unique<CXWindow>(Display(), id);
        ASSERT_TRUE(m_window->Focus());
    }

    std::string WindowBlock(const KeyCase& c)
    {
        if (!SendForm(m_windowHost))
            return "(the window did not take the form)";
        // The form is shown before keys arrive: the window takes a message
        // before any key event queued after it.
        for (const Step& step : c.steps) {
            const bool sent = step.typed ? m_window->Type(step.window) : m_window->Keys({step.window});
            if (!sent)
                return "(xdotool failed)";
        }
        return CollectBlock(m_windowHost);
    }

    std::string DriveBlock(const KeyCase& c)
    {
        CLoopbackHost host;
        if (!host.Listen())
            return "(no port)";
        const std::string script = ::testing::TempDir() + "e2e-drive.script";
        std::ofstream(script) << ScriptFor(c);
        CVelmarProcess drive;
        if (!drive.Start(VELMAR_DRIVE_BIN, Display(),
                         {"--port", std::to_string(host.Port()), "--qlsa", "44", "--script", script}))
            return "(velmar-drive did not start)";
        if (!host.Accept(REPLY_TIMEOUT_MS) || !SendForm(host))
            return "(the driver did not take the form) " + drive.StdErr();
        const std::string block = CollectBlock(host);
        drive.Stop();
        return block;
    }

    CLoopbackHost m_windowHost;
    std::unique_ptr<CXWindow> m_window;
};

TEST_F(DriveMatchesWindow, SameKeysGiveTheSameBlocksByteForByte)
{
    const KeyCase cases[] = {
        {"typed text", {T("abc"), K("Escape", "key transmit")}},
        {"function key", {K("ctrl+e", "function 5")}},
        {"editing in the field",
         {T("a#cd"), K("Left", "key left"), K("Left", "key left"), K("Delete", "key delete"),
          K("Insert", "key insert"), T("x"), K("End", "key end"), K("Right", "key right"),
          K("Escape", "key transmit")}},
        {"line end and moves",
         {T("ab"), K("Return", "key return"), K("Up", "key up"), K("Prior", "key page-up"),
          K("Down", "key down"), K("Right", "key right"), K("BackSpace", "key backspace"),
          K("Escape", "key transmit")}},
        {"ctrl+home sets the SOM",
         {K("Right", "key right"), K("ctrl+Home", "key ctrl+home"), K("Right", "key right"),
          K("Right", "key right"), K("Escape", "key transmit")}},
        {"ctrl+insert blanks the whole run",
         Steps({T("ab"), K("Left", "key left"), K("Left", "key left"), K("ctrl+Insert", "key ctrl+insert")},
               K("Right", "key right"), 3)},
        {"ctrl+delete closes up the whole run",
         Steps({T("abc"), K("Left", "key left"), K("Left", "key left"), K("Left", "key left"),
                K("ctrl+Delete", "key ctrl+delete")},
               K("Right", "key right"), 3)},
        // The flashing field after the first one: cleared by Ctrl+End, kept by End.
        {"ctrl+end clears to the end of the screen",
         Steps({T("zz"), K("Left", "key left"), K("ctrl+End", "key ctrl+end")}, K("Right", "key right"), 14)},
        {"end clears to the end of the field",
         Steps({T("zz"), K("Left", "key left"), K("End", "key end")}, K("Right", "key right"), 14)},
        {"home clears the screen", {T("k"), K("Home", "key home"), T("h~"), K("Escape", "key transmit")}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fromWindow = WindowBlock(c);
        const std::string fromDrive = DriveBlock(c);
        ASSERT_GT(fromWindow.size(), TEXT_START) << Hex(fromWindow);
        EXPECT_EQ(static_cast<unsigned char>(fromWindow[2]), SOH) << Hex(fromWindow);
        EXPECT_EQ(Hex(fromDrive), Hex(fromWindow));
    }
}

}  // namespace
