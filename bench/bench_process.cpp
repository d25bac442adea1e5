// The terminal as a running process, beside the X terminal that ships with
// the system: the CPU an idle terminal costs with a form on screen (with and
// without a flashing field) beside the reference's blinking cursor, and the
// start-up to the first painted background with the CPU spent and the memory
// held then. Both programs run as real children on the current display; the
// pixels are read back from the X server. CPU is the process's own time over
// a span, which other work on the machine barely moves.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forms.h"
#include "procfs.h"
#include "spawn.h"

namespace {

// ---------------------------------------------------------------------------
// Line protocol bytes as the host sends them

using namespace benchforms;

constexpr size_t REPLY_SIZE = 4;  // SYN SYN status ACK

// ---------------------------------------------------------------------------
// Measurement settings

// Spans of idle time side by side; each figure is the median over them.
constexpr int IDLE_SPANS = 5;
constexpr int IDLE_SPAN_S = 10;
// Start-up work (fonts, first paints, the reply) is over by then.
constexpr int SETTLE_MS = 3000;
constexpr int STARTUP_RUNS = 5;
constexpr int FIRST_PAINT_TIMEOUT_MS = 30000;
constexpr int FIRST_PAINT_POLL_MS = 1;
constexpr int ACCEPT_TIMEOUT_MS = 30000;
constexpr int REPLY_TIMEOUT_MS = 10000;
constexpr int WINDOW_TIMEOUT_MS = 30000;
constexpr int WINDOW_POLL_MS = 20;
constexpr int FORM_SHOWN_TIMEOUT_MS = 10000;
constexpr int STOP_GRACE_MS = 3000;
constexpr int KILL_WAIT_MS = 5000;
constexpr int REAP_POLL_MS = 5;

// The terminal's window is nearly as large as the screen, so the two
// terminals overlap: the flashing one keeps the top, the steady one is moved
// down below it and the reference terminal sits on top in the bottom-right
// corner. Each form check looks only at what stays visible.
constexpr int STEADY_TOP = 420;
constexpr int FORM_CHECK_WIDTH = 760;
constexpr int FORM_CHECK_HEIGHT = 360;
constexpr int FORM_MIN_TEXT_PIXELS = 200;
// Samples over more than two flash periods of either program.
constexpr int FLASH_SAMPLES = 24;
constexpr int FLASH_SAMPLE_MS = 90;

const char* const LOOPBACK = "127.0.0.1";
const char* const QLSA = "44";  // polls address 0x2C to 0x2F
const char* const REFERENCE_TERMINAL = "xterm";
const char* const REFERENCE_TITLE = "ReferenceXterm";
const char* const VELMAR_TITLE_PREFIX = "Velmar";

struct CRgb {
    int r, g, b;
};
constexpr CRgb BACKGROUND_RGB = {24, 43, 20};
constexpr CRgb NORMAL_TEXT_RGB = {0, 190, 0};
constexpr int COLOUR_TOLERANCE = 2;

// Inside the text area of both programs, clear of the cursor in the home cell.
constexpr int PAINT_PROBE_X = 10;
constexpr int PAINT_PROBE_Y = 10;
constexpr int PAINT_PROBE_SIZE = 8;
// The reference terminal's first line: its cursor in the home cell.
constexpr int BLINK_PROBE_WIDTH = 120;
constexpr int BLINK_PROBE_HEIGHT = 18;

constexpr double KB_PER_MB = 1024.0;

// ---------------------------------------------------------------------------
// Clocks

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double NowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// ---------------------------------------------------------------------------
// Child processes

// The fields of /proc/PID/stat from the state (field 3) on; empty when the
// process is gone. The command name before them may hold spaces and
// parentheses, so they start after its last closing parenthesis.
std::vector<std::string> StatFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::vector<std::string> fields;
    if (!std::getline(in, line))
        return fields;
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream words(line.substr(close + 1));
    for (std::string word; words >> word;)
        fields.push_back(word);
    return fields;
}
constexpr size_t STAT_PARENT = 1;  // field 4

pid_t ReadParent(pid_t pid)
{
    const std::vector<std::string> fields = StatFields(pid);
    if (fields.size() <= STAT_PARENT)
        return -1;
    return static_cast<pid_t>(std::strtol(fields[STAT_PARENT].c_str(), nullptr, 10));
}

// Waits for the child to end, at most timeoutMs; true when it has been reaped.
bool ReapWithin(pid_t pid, int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (NowMs() >= end)
            return false;
        SleepMs(REAP_POLL_MS);
    }
}

// One program run as a child on the current display; stopped and reaped when
// the object goes, so that a failed measurement leaves nothing behind.
class CChild {
public:
    CChild() = default;
    ~CChild() { Stop(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    bool Start(const std::vector<std::string>& args);
    pid_t Pid() const { return m_nPid; }
    bool IsRunning();
    // SIGTERM, then SIGKILL when it has not ended within a grace period.
    void Stop();

private:
    pid_t m_nPid = -1;
};

bool CChild::Start(const std::vector<std::string>& args)
{
    Stop();
    const pid_t pid = benchspawn::Spawn(args, -1, -1, true);
    if (pid < 0)
        return false;
    m_nPid = pid;
    return true;
}

bool CChild::IsRunning()
{
    if (m_nPid <= 0)
        return false;
    if (waitpid(m_nPid, nullptr, WNOHANG) == 0)
        return true;
    m_nPid = -1;
    return false;
}

// Processes whose parent is pid, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t candidate = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (candidate > 0 && ReadParent(candidate) == pid)
            children.push_back(candidate);
    }
    closedir(proc);
    return children;
}

void CChild::Stop()
{
    if (!IsRunning())
        return;
    // The reference terminal's own child (the command it runs) does not
    // always end with it; it goes first.
    for (pid_t grandchild : ChildrenOf(m_nPid))
        kill(grandchild, SIGTERM);
    kill(m_nPid, SIGTERM);
    if (!ReapWithin(m_nPid, STOP_GRACE_MS)) {
        kill(m_nPid, SIGKILL);
        ReapWithin(m_nPid, KILL_WAIT_MS);
    }
    m_nPid = -1;
}

// Set up for one benchmark's children, and their end. The toolkit of the
// terminal under test talks to X directly and keeps the accessibility bus
// out, as in every run of it here. Commands that a child started and left
// behind are handed to this process rather than to init, so that they can
// be ended and reaped here when the benchmark is over.
class CChildrenScope {
public:
    CChildrenScope();
    ~CChildrenScope();
    CChildrenScope(const CChildrenScope&) = delete;
    CChildrenScope& operator=(const CChildrenScope&) = delete;
};

CChildrenScope::CChildrenScope()
{
    setenv("GDK_BACKEND", "x11", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

CChildrenScope::~CChildrenScope()
{
    for (pid_t orphan : ChildrenOf(getpid())) {
        kill(orphan, SIGTERM);
        if (!ReapWithin(orphan, STOP_GRACE_MS)) {
            kill(orphan, SIGKILL);
            ReapWithin(orphan, KILL_WAIT_MS);
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<std::string> VelmarArgs(int port, bool connectAtOnce)
{
    std::vector<std::string> args = {VELMAR_BIN, "-h", LOOPBACK, "-p", std::to_string(port)};
    if (connectAtOnce)
        args.insert(args.end(), {"-connect", "yes"});
    args.insert(args.end(), {"-qlsa", QLSA});
    return args;
}

// The reference terminal in the same colours as the terminal under test,
// with nothing on its screen but the cursor; for the idle figure the cursor
// blinks on the on/off timing it has out of the box (it blinks only while
// the window has the focus).
std::vector<std::string> ReferenceArgs(bool blinkingCursor)
{
    std::vector<std::string> args = {
        REFERENCE_TERMINAL, "-geometry", "80x25-0-0", "-title", REFERENCE_TITLE, "-bg", "#182b14", "-fg", "#00be00"};
    if (blinkingCursor)
        args.insert(args.end(), {"-bc", "-xrm", "XTerm*cursorOnTime: 600", "-xrm", "XTerm*cursorOffTime: 300"});
    args.insert(args.end(), {"-e", "sleep", "100000"});
    return args;
}

// ---------------------------------------------------------------------------
// The host's end of the line

// A full 80 x 25 form of about 2 KB: protected labels and unprotected
// fields. The flashing variant writes one field, high on the screen where it
// stays visible, as unprotect flashing.
constexpr int FLASHING_ROW = 4;
constexpr int FIELD_COLUMN = 21;
constexpr size_t FIELD_WIDTH = 56;

std::string FormText(bool flashing)
{
    static const char* const kLabels[] = {"Customer name  ", "Account number ", "Delivery street",
                                          "Town / postcode", "Order reference", "Quantity       "};
    std::string text = {char(ESC), char(CLEAR_SCREEN), char(DC1)};
    text += At(0, 24) + "ORDER ENTRY - IDLE SCREEN";
    for (int row = 2; row < 24; ++row) {
        const bool flashes = flashing && row == FLASHING_ROW;
        text += At(row, 2) + char(DC1) + kLabels[row % 6] + " : ";
        text += At(row, FIELD_COLUMN) + char(flashes ? DC3 : DC4);
        text += std::string(FIELD_WIDTH, char('a' + row));
        text += char(DC1);
    }
    text += At(24, 2) + "F1 help  F2 lookup  F5 send  F10 leave";
    return text;
}

// Listens on 127.0.0.1 and holds the one connection the terminal makes.
class CHost {
public:
    CHost() = default;
    ~CHost();
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    bool Listen();
    int Port() const { return m_nPort; }
    bool Accept(int timeoutMs);
    bool Send(const std::string& bytes);
    // Reads until n bytes have arrived, the peer closes or timeoutMs passes.
    std::string ReadExactly(size_t n, int timeoutMs);

private:
    int m_nListen = -1;
    int m_nConnection = -1;
    int m_nPort = 0;
};

CHost::~CHost()
{
    if (m_nConnection >= 0)
        close(m_nConnection);
    if (m_nListen >= 0)
        close(m_nListen);
}

bool CHost::Listen()
{
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_nListen, 1) != 0)
        return false;
    socklen_t len = sizeof addr;
    if (getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    m_nPort = ntohs(addr.sin_port);
    return true;
}

bool CHost::Accept(int timeoutMs)
{
    pollfd p{m_nListen, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    m_nConnection = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_nConnection >= 0;
}

bool CHost::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(m_nConnection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string CHost::ReadExactly(size_t n, int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    std::string bytes;
    char buf[256];
    for (long long left = timeoutMs; left > 0 && bytes.size() < n; left = end - NowMs()) {
        pollfd p{m_nConnection, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t got = recv(m_nConnection, buf, std::min(sizeof buf, n - bytes.size()), 0);
        if (got <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(got));
    }
    return bytes;
}

bool IsAck(const std::string& reply)
{
    return reply.size() == REPLY_SIZE && static_cast<unsigned char>(reply[0]) == SYN &&
           static_cast<unsigned char>(reply[1]) == SYN && static_cast<unsigned char>(reply[3]) == ACK;
}

// ---------------------------------------------------------------------------
// Windows and pixels through the X server

// Windows come and go while they are searched and read; such errors are
// expected answers, not reasons to end the program.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class CXDisplay {
public:
    CXDisplay() : m_pDisplay(XOpenDisplay(nullptr)) { XSetErrorHandler(IgnoreXError); }
    ~CXDisplay()
    {
        if (m_pDisplay)
            XCloseDisplay(m_pDisplay);
    }
    CXDisplay(const CXDisplay&) = delete;
    CXDisplay& operator=(const CXDisplay&) = delete;

    Display* Get() const { return m_pDisplay; }

private:
    Display* m_pDisplay;
};

long WindowPid(Display* dpy, Window w)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
        Success)
        return -1;
    long pid = -1;
    if (data && format == 32 && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return pid;
}

// The UTF-8 title, or the plain one when a program sets only that.
std::string WindowTitle(Display* dpy, Window w)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom nameAtom = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    std::string title;
    if (XGetWindowProperty(dpy, w, nameAtom, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    if (!title.empty())
        return title;
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

bool IsShown(Display* dpy, Window w)
{
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

// The process's mapped top-level window whose title starts with prefix; 0
// when there is none yet. The toolkit's leader window is never mapped.
Window FindTopLevel(Display* dpy, pid_t pid, const std::string& titlePrefix)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        const Window w = children[i];
        if (WindowPid(dpy, w) == pid && IsShown(dpy, w) && WindowTitle(dpy, w).rfind(titlePrefix, 0) == 0)
            found = w;
    }
    if (children)
        XFree(children);
    return found;
}

Window WaitForTopLevel(Display* dpy, CChild& child, const std::string& titlePrefix, int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    while (child.IsRunning()) {
        const Window w = FindTopLevel(dpy, child.Pid(), titlePrefix);
        if (w || NowMs() >= end)
            return w;
        SleepMs(WINDOW_POLL_MS);
    }
    return 0;
}

struct CRect {
    int x, y, width, height;
};

int Channel(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<int>((pixel >> shift) & mask);
}

bool PixelIs(const XImage* image, unsigned long pixel, const CRgb& rgb, int tolerance)
{
    return std::abs(Channel(pixel, image->red_mask) - rgb.r) <= tolerance &&
           std::abs(Channel(pixel, image->green_mask) - rgb.g) <= tolerance &&
           std::abs(Channel(pixel, image->blue_mask) - rgb.b) <= tolerance;
}

// Pixels of the colour within the window's rectangle (which must be on
// screen); -1 when the window cannot be read.
int CountColour(Display* dpy, Window w, const CRect& rect, const CRgb& rgb)
{
    XImage* image = XGetImage(dpy, w, rect.x, rect.y, static_cast<unsigned>(rect.width),
                              static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
    if (!image)
        return -1;
    int count = 0;
    for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x)
            if (PixelIs(image, XGetPixel(image, x, y), rgb, COLOUR_TOLERANCE))
                ++count;
    XDestroyImage(image);
    return count;
}

bool ShowsBackground(Display* dpy, Window w)
{
    const CRect probe = {PAINT_PROBE_X, PAINT_PROBE_Y, PAINT_PROBE_SIZE, PAINT_PROBE_SIZE};
    return CountColour(dpy, w, probe, BACKGROUND_RGB) == PAINT_PROBE_SIZE * PAINT_PROBE_SIZE;
}

// Waits until the rectangle shows enough text in the normal colour: the
// form has been drawn and, after a move, drawn again where it shows now.
bool WaitForForm(Display* dpy, Window w, int timeoutMs)
{
    const CRect area = {0, 0, FORM_CHECK_WIDTH, FORM_CHECK_HEIGHT};
    const long long end = NowMs() + timeoutMs;
    while (CountColour(dpy, w, area, NORMAL_TEXT_RGB) < FORM_MIN_TEXT_PIXELS) {
        if (NowMs() >= end)
            return false;
        SleepMs(WINDOW_POLL_MS);
    }
    return true;
}

// True when the amount of normal-coloured text in the rectangle changes
// over a few flash periods: something in it flashes.
bool Flashes(Display* dpy, Window w, const CRect& area)
{
    int least = -1, most = -1;
    for (int i = 0; i < FLASH_SAMPLES; ++i) {
        const int count = CountColour(dpy, w, area, NORMAL_TEXT_RGB);
        if (count < 0)
            return false;
        least = least < 0 ? count : std::min(least, count);
        most = std::max(most, count);
        SleepMs(FLASH_SAMPLE_MS);
    }
    return most > least;
}

bool MoveAndRaise(Display* dpy, Window w, int x, int y)
{
    XMoveWindow(dpy, w, x, y);
    XRaiseWindow(dpy, w);
    XSync(dpy, False);
    const long long end = NowMs() + WINDOW_TIMEOUT_MS;
    for (;;) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy, w, &attrs) && attrs.x == x && attrs.y == y)
            return true;
        if (NowMs() >= end)
            return false;
        SleepMs(WINDOW_POLL_MS);
    }
}

// ---------------------------------------------------------------------------
// Idle cost

// A terminal under test with its host: connected, the form acknowledged,
// then left alone on an open line.
struct CVelmarWithForm {
    CHost host;
    CChild child;
    Window window = 0;
};

bool StartWithForm(Display* dpy, bool flashing, CVelmarWithForm* v)
{
    if (!v->host.Listen() || !v->child.Start(VelmarArgs(v->host.Port(), true)))
        return false;
    if (!v->host.Accept(ACCEPT_TIMEOUT_MS) || !v->host.Send(Message(FormText(flashing))))
        return false;
    if (!IsAck(v->host.ReadExactly(REPLY_SIZE, REPLY_TIMEOUT_MS)))
        return false;
    v->window = WaitForTopLevel(dpy, v->child, VELMAR_TITLE_PREFIX, WINDOW_TIMEOUT_MS);
    return v->window != 0;
}

// The reference terminal on top, with the focus it needs to blink.
Window StartReference(Display* dpy, CChild* child)
{
    if (!child->Start(ReferenceArgs(true)))
        return 0;
    const Window w = WaitForTopLevel(dpy, *child, REFERENCE_TITLE, WINDOW_TIMEOUT_MS);
    if (!w)
        return 0;
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    return w;
}

// The three children in place: the flashing terminal at the top, the steady
// one below it, the reference terminal on top in its corner with the focus.
bool PlaceWindows(Display* dpy, CVelmarWithForm* flashing, CVelmarWithForm* steady, CChild* reference,
                  Window* referenceWindow)
{
    if (!MoveAndRaise(dpy, flashing->window, 0, 0) || !MoveAndRaise(dpy, steady->window, 0, STEADY_TOP))
        return false;
    *referenceWindow = StartReference(dpy, reference);
    return *referenceWindow != 0;
}

// What each window shows before the spans begin: both forms, the flashing
// field flashing and nothing else changing, the reference terminal's cursor
// blinking.
const char* CheckScreens(Display* dpy, const CVelmarWithForm& flashing, const CVelmarWithForm& steady,
                         Window referenceWindow)
{
    if (!WaitForForm(dpy, flashing.window, FORM_SHOWN_TIMEOUT_MS) ||
        !WaitForForm(dpy, steady.window, FORM_SHOWN_TIMEOUT_MS))
        return "a terminal's window does not show the form";
    const CRect form = {0, 0, FORM_CHECK_WIDTH, FORM_CHECK_HEIGHT};
    if (!Flashes(dpy, flashing.window, form))
        return "the flashing field does not flash";
    if (Flashes(dpy, steady.window, form))
        return "the steady form changes on screen";
    if (!Flashes(dpy, referenceWindow, {0, 0, BLINK_PROBE_WIDTH, BLINK_PROBE_HEIGHT}))
        return "the reference terminal's cursor does not blink";
    return nullptr;
}

// The idle processes, in the order of their counters' names.
constexpr int IDLE_PROCESSES = 3;
const char* const kIdleNames[IDLE_PROCESSES] = {"flash", "steady", "xterm"};

struct CCpuSample {
    double dSeconds = 0;
    double dCpu[IDLE_PROCESSES] = {};
};

bool SampleCpu(const pid_t (&pids)[IDLE_PROCESSES], CCpuSample* sample)
{
    sample->dSeconds = NowSeconds();
    for (int i = 0; i < IDLE_PROCESSES; ++i) {
        sample->dCpu[i] = benchproc::ProcessCpuSeconds(pids[i]);
        if (sample->dCpu[i] < 0)
            return false;
    }
    return true;
}

// Percent of one core that each process used in each of the consecutive
// spans: its CPU time over the span's wall time.
bool IdleSpans(const pid_t (&pids)[IDLE_PROCESSES], std::vector<double> (&percents)[IDLE_PROCESSES])
{
    CCpuSample start;
    if (!SampleCpu(pids, &start))
        return false;
    for (int span = 0; span < IDLE_SPANS; ++span) {
        SleepMs(IDLE_SPAN_S * 1000);
        CCpuSample end;
        if (!SampleCpu(pids, &end))
            return false;
        const double wall = end.dSeconds - start.dSeconds;
        for (int i = 0; i < IDLE_PROCESSES; ++i)
            percents[i].push_back((end.dCpu[i] - start.dCpu[i]) / wall * 100.0);
        start = end;
    }
    return true;
}

// Idle CPU over the same spans, side by side: the terminal with a flashing
// field, the same form without one, and the reference terminal blinking its
// cursor. The hosts stay connected and silent, so the figure is what an idle
// terminal costs on its own. Percent of one core, the median of the spans
// with the least and the most beside it.
void BM_IdleCpu(benchmark::State& state)
{
    CChildrenScope children;
    CXDisplay x;
    Display* dpy = x.Get();
    if (!dpy) {
        state.SkipWithError("no X display");
        return;
    }
    CVelmarWithForm flashing, steady;
    CChild reference;
    Window referenceWindow = 0;
    if (!StartWithForm(dpy, true, &flashing) || !StartWithForm(dpy, false, &steady)) {
        state.SkipWithError("the terminal did not acknowledge the form or showed no window");
        return;
    }
    if (!PlaceWindows(dpy, &flashing, &steady, &reference, &referenceWindow)) {
        state.SkipWithError("the windows could not be placed or the reference terminal showed none");
        return;
    }
    if (const char* fault = CheckScreens(dpy, flashing, steady, referenceWindow)) {
        state.SkipWithError(fault);
        return;
    }
    SleepMs(SETTLE_MS);
    const pid_t pids[IDLE_PROCESSES] = {flashing.child.Pid(), steady.child.Pid(), reference.Pid()};
    std::vector<double> percents[IDLE_PROCESSES];
    bool sampled = false;
    for (auto _ : state)
        sampled = IdleSpans(pids, percents);
    if (!sampled || !flashing.child.IsRunning() || !steady.child.IsRunning() || !reference.IsRunning()) {
        state.SkipWithError("a process ended during the spans");
        return;
    }
    for (int i = 0; i < IDLE_PROCESSES; ++i) {
        const std::string name = kIdleNames[i];
        state.counters[name + "_percent"] = Median(percents[i]);
        state.counters[name + "_percent_min"] = *std::min_element(percents[i].begin(), percents[i].end());
        state.counters[name + "_percent_max"] = *std::max_element(percents[i].begin(), percents[i].end());
    }
    state.counters["spans"] = IDLE_SPANS;
    state.counters["load_1m"] = benchproc::LoadAverage();
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// Start-up

struct CStartup {
    double dFirstPaintMs = 0;
    double dCpuMs = 0;
    double dRssMb = 0;
};

// From just before the fork to the first poll that finds the process's
// window painted with the screen background, and the CPU time the process
// had used and the resident memory it held then. The CPU time does not
// grow while the process waits for a core, as the wall time does.
bool MeasureStartup(Display* dpy, const std::vector<std::string>& args, const std::string& titlePrefix,
                    CStartup* result)
{
    CChild child;
    const double started = NowSeconds();
    if (!child.Start(args))
        return false;
    const long long end = NowMs() + FIRST_PAINT_TIMEOUT_MS;
    Window w = 0;
    while (child.IsRunning() && NowMs() < end) {
        if (!w)
            w = FindTopLevel(dpy, child.Pid(), titlePrefix);
        if (w && ShowsBackground(dpy, w)) {
            result->dFirstPaintMs = (NowSeconds() - started) * 1000.0;
            result->dCpuMs = benchproc::ProcessCpuSeconds(child.Pid()) * 1000.0;
            const long rssKb = benchproc::ReadRssKb(child.Pid());
            result->dRssMb = static_cast<double>(rssKb) / KB_PER_MB;
            return rssKb > 0;
        }
        SleepMs(FIRST_PAINT_POLL_MS);
    }
    return false;
}

// Medians over the runs; false when any run failed.
bool MedianStartup(Display* dpy, const std::vector<std::string>& args, const std::string& titlePrefix,
                   CStartup* median)
{
    std::vector<double> paints, cpu, rss;
    for (int run = 0; run < STARTUP_RUNS; ++run) {
        CStartup one;
        if (!MeasureStartup(dpy, args, titlePrefix, &one))
            return false;
        paints.push_back(one.dFirstPaintMs);
        cpu.push_back(one.dCpuMs);
        rss.push_back(one.dRssMb);
    }
    median->dFirstPaintMs = Median(paints);
    median->dCpuMs = Median(cpu);
    median->dRssMb = Median(rss);
    return true;
}

// Start-up of the terminal with no host to reach (its first attempt waits
// 5 s, well after the first paint) beside the reference terminal.
void BM_Startup(benchmark::State& state)
{
    CChildrenScope children;
    CXDisplay x;
    Display* dpy = x.Get();
    if (!dpy) {
        state.SkipWithError("no X display");
        return;
    }
    constexpr int UNUSED_PORT = 9;
    CStartup velmar, reference;
    bool velmarPainted = false, referencePainted = false;
    for (auto _ : state) {
        velmarPainted = MedianStartup(dpy, VelmarArgs(UNUSED_PORT, false), VELMAR_TITLE_PREFIX, &velmar);
        referencePainted = MedianStartup(dpy, ReferenceArgs(false), REFERENCE_TITLE, &reference);
    }
    if (!velmarPainted || !referencePainted) {
        state.SkipWithError(velmarPainted ? "the reference terminal's window was not painted in time"
                                          : "the terminal's window was not painted in time");
        return;
    }
    state.counters["velmar_first_paint_ms"] = velmar.dFirstPaintMs;
    state.counters["velmar_startup_cpu_ms"] = velmar.dCpuMs;
    state.counters["velmar_rss_mb"] = velmar.dRssMb;
    state.counters["xterm_first_paint_ms"] = reference.dFirstPaintMs;
    state.counters["xterm_startup_cpu_ms"] = reference.dCpuMs;
    state.counters["xterm_rss_mb"] = reference.dRssMb;
    state.counters["load_1m"] = benchproc::LoadAverage();
}
BENCHMARK(BM_Startup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
