// Helpers for end-to-end tests: a private X server, the real program started
// as a child process, its window as the X server shows it (title, pixels,
// keys), and a host on a loopback port that speaks the line protocol.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <wx/gdicmn.h>
#include <wx/image.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support_frames.h"

// The line's bytes as the host sends them, in their own namespace so that a
// test may also include the program's headers.
namespace line {
constexpr unsigned char SOH = 0x01;
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char HT = 0x09;
constexpr unsigned char LF = 0x0A;
constexpr unsigned char VT = 0x0B;
constexpr unsigned char FF = 0x0C;
constexpr unsigned char DC1 = 0x11;  // protect steady
constexpr unsigned char DC2 = 0x12;  // protect flash
constexpr unsigned char DC3 = 0x13;  // unprotect flash
constexpr unsigned char DC4 = 0x14;  // unprotect steady
constexpr unsigned char NAK = 0x15;
constexpr unsigned char SYN = 0x16;
constexpr unsigned char ESC = 0x1B;
// Cursor addresses are biased so that the space addresses row or column 0.
constexpr unsigned char ADDRESS_BIAS = 0x20;
}  // namespace line

// Waits and addresses that the end-to-end tests of the line share.
namespace e2e {
constexpr int WINDOW_TIMEOUT_MS = 30000;
constexpr int ACCEPT_AFTER_WINDOW_MS = 1000;
constexpr int REPLY_TIMEOUT_MS = 10000;
// Long enough for a reply that was due to have arrived.
constexpr int SILENCE_MS = 400;
constexpr unsigned char QLSA = 0x2C;  // -qlsa 44: the poll addresses 0x2C to 0x2F
constexpr unsigned char KEYBOARD_STATION = 0x01;  // a message selects the keyboard's station with it
constexpr unsigned char POLL_B = 0x01;            // any second heading byte but 0x00
constexpr unsigned char RESET_B = 0x00;
}  // namespace e2e

// The program's colours as they reach the screen.
constexpr unsigned char E2E_NORMAL_RGB[3] = {0, 190, 0};
constexpr unsigned char E2E_BRIGHT_RGB[3] = {20, 240, 20};

// ---------------------------------------------------------------------------
// Processes

// The strings as an exec argument or environment vector, null at the end;
// valid while the strings live.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// Runs a command-line tool on the given display and waits for it, at most
// timeoutMs; a tool still running then is killed. Its standard output goes
// to *out when out is not null. Returns the exit status, or -1 when the tool
// could not start, was killed or ran out of time.
int RunTool(const std::vector<std::string>& args, const std::string& display, int timeoutMs,
            std::string* out = nullptr);

// A private X server for one test, so that windows, focus and pixels of
// tests running side by side never meet.
class CPrivateDisplay {
public:
    CPrivateDisplay() = default;
    ~CPrivateDisplay();
    CPrivateDisplay(const CPrivateDisplay&) = delete;
    CPrivateDisplay& operator=(const CPrivateDisplay&) = delete;

    bool Start(int timeoutMs);
    void Stop();
    const std::string& Name() const { return m_strName; }

private:
    bool WaitUntilServing(const std::string& name, long long endMs);

    pid_t m_nPid = -1;
    std::string m_strName;
};

// The real program as a child process, its standard error in a temporary file.
class CVelmarProcess {
public:
    CVelmarProcess() = default;
    ~CVelmarProcess();
    CVelmarProcess(const CVelmarProcess&) = delete;
    CVelmarProcess& operator=(const CVelmarProcess&) = delete;

    bool Start(const std::string& program, const std::string& display, const std::vector<std::string>& args);
    pid_t Pid() const { return m_nPid; }
    bool IsRunning();
    // True when the program ended within timeoutMs; *status gets its exit
    // status, or 128 + the signal number when a signal ended it.
    bool WaitExit(int timeoutMs, int* status);
    // SIGTERM, then SIGKILL when it does not end within a few seconds.
    void Stop();
    std::string StdErr() const;

    // The program's visible top-level window (the toolkit's leader window is
    // never mapped, so it is passed over); 0 when none shows within timeoutMs.
    unsigned long FindWindow(int timeoutMs);
    // True when the program has a visible window right now.
    bool HasVisibleWindow();

private:
    std::string m_strDisplay;
    pid_t m_nPid = -1;
    int m_nExitStatus = -1;
    std::string m_strErrFile;
};

// ---------------------------------------------------------------------------
// The window as the X server shows it

class CXWindow {
public:
    CXWindow(std::string display, unsigned long id) : m_strDisplay(std::move(display)), m_nId(id) {}

    unsigned long Id() const { return m_nId; }
    // The UTF-8 title (_NET_WM_NAME); empty when it cannot be read.
    std::string Title() const;
    // Polls the title until it equals want or timeoutMs passes; returns the last title read.
    std::string WaitForTitle(const std::string& want, int timeoutMs) const;
    // The window's pixels.
    bool Capture(wxImage* image) const;
    // Gives the window the input focus and clicks into it, so that keys from
    // the X server reach it.
    bool Focus() const;
    // Real key events through the X server to the focused window, xdotool key names.
    bool Keys(const std::vector<std::string>& keys) const;
    // Types text as key presses.
    bool Type(const std::string& text) const;
    // The window manager's close request (WM_DELETE_WINDOW), as a close box sends it.
    bool RequestClose() const;

private:
    std::string m_strDisplay;
    unsigned long m_nId;
};

// ---------------------------------------------------------------------------
// Pixels

bool IsColour(const wxImage& image, int x, int y, const unsigned char rgb[3], int tolerance);
// Pixels within the rectangle (clipped to the image) of the colour, give or take tolerance per channel.
int CountColour(const wxImage& image, const wxRect& rect, const unsigned char rgb[3], int tolerance);
// Sum over the rectangle of the absolute channel differences between a's and b's pixels at the same offsets.
long ImageDistance(const wxImage& a, const wxRect& ra, const wxImage& b, const wxRect& rb);

// Cell geometry of the screen, taken from the drawn cursor: two bright lines
// along the top and bottom rows of the cursor cell, each from the cell's left
// edge to the next cell's.
struct CCellGeometry {
    int nCharWidth = 0;
    int nRowHeight = 0;
    int nLeft = 0;  // left edge of column 0
    int nTop = 0;   // top of row 0
    wxRect Cell(int row, int column) const;
    wxRect Cells(int row, int column, int count) const;
};
bool FindCellGeometry(const wxImage& image, int cursorRow, int cursorColumn, CCellGeometry* geometry);
// The text area starts this many pixels in from the window's top-left corner.
constexpr int E2E_TEXT_ORIGIN = 4;
// Captures the window until the cursor shows at (row, column), which tells
// that the screen has been repainted; false when it does not within timeoutMs.
bool CaptureWithCursorAt(const CXWindow& window, int row, int column, int timeoutMs, wxImage* image,
                         CCellGeometry* geometry);

// ---------------------------------------------------------------------------
// The host

// The host's end of the line: listens on 127.0.0.1, accepts the terminal's
// connections and talks to the latest one. Every wait is bounded.
class CLoopbackHost {
public:
    CLoopbackHost() = default;
    ~CLoopbackHost();
    CLoopbackHost(const CLoopbackHost&) = delete;
    CLoopbackHost& operator=(const CLoopbackHost&) = delete;

    // Port 0 picks a free port.
    bool Listen(int port = 0);
    int Port() const { return m_nPort; }
    // Accepts one connection; it becomes the current one.
    bool Accept(int timeoutMs);
    // Accepts every connection that arrives within ms, keeping them all open
    // (a closed one would make the terminal try again); returns how many.
    int CountAccepts(int ms);
    bool Send(const std::string& bytes);
    // Everything that arrives within ms.
    std::string ReadFor(int ms);
    // Reads until n bytes have arrived or timeoutMs passes.
    std::string ReadExactly(size_t n, int timeoutMs);
    // Reads until the terminal closes the connection or timeoutMs passes;
    // true when it closed. What arrived on the way goes to *bytes.
    bool WaitForClose(int timeoutMs, std::string* bytes);
    void CloseConnection();
    void CloseListener();
    bool PeerClosed() const { return m_bPeerClosed; }

private:
    int ReadSome(std::string* bytes, int timeoutMs);

    int m_nListen = -1;
    int m_nPort = 0;
    int m_nConnection = -1;
    std::vector<int> m_kept;
    bool m_bPeerClosed = false;
};

// A port number that nothing listens on right now: bound, read and released.
int UnusedLoopbackPort();

// A listener on a loopback port whose queue is full: the kernel drops a
// connection attempt's SYN, so the attempt waits unanswered, where
// PendingAttempts sees it, until Close; then its next SYN is refused and the
// attempt fails as against a port where nothing listens.
class CStalledListener {
public:
    CStalledListener() = default;
    ~CStalledListener();
    CStalledListener(const CStalledListener&) = delete;
    CStalledListener& operator=(const CStalledListener&) = delete;

    bool Listen(int port);
    void Close();

private:
    int m_nListen = -1;
    int m_nFiller = -1;  // the connection that fills the queue
};

// Connection attempts to the loopback port that wait for an answer (the
// kernel's SYN_SENT), from any process of this machine.
int PendingAttempts(int port);

// ---------------------------------------------------------------------------
// Fixture: a private display per test; programs started through it are
// stopped in teardown, before the display. A test file derives its own
// fixture and names the program, whose path its executable is compiled with.
class CEndToEndTest : public ::testing::Test {
protected:
    explicit CEndToEndTest(std::string program) : m_strProgram(std::move(program)) {}
    void SetUp() override;
    void TearDown() override;

    // Starts the program with args on the private display.
    CVelmarProcess& StartVelmar(const std::vector<std::string>& args);
    // Starts the program and waits for its window.
    bool StartWithWindow(const std::vector<std::string>& args, CVelmarProcess** process, unsigned long* window);
    CXWindow Window(unsigned long id) const { return CXWindow(m_display.Name(), id); }
    const std::string& Display() const { return m_display.Name(); }

    std::string m_strProgram;
    CPrivateDisplay m_display;
    std::vector<std::unique_ptr<CVelmarProcess>> m_processes;
};

// Milliseconds on the monotonic clock, for timing what the host sees.
long long E2ENowMs();
