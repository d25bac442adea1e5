// Helpers for end-to-end tests: private X server, the program as a child
// process, the window through the X server's own tools, a loopback host.
#include "support_e2e.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

constexpr int TOOL_TIMEOUT_MS = 10000;
// Private X servers take numbers from this range.
constexpr int FIRST_PRIVATE_DISPLAY = 200;
constexpr int PRIVATE_DISPLAYS = 800;
constexpr int DISPLAY_ATTEMPTS = 8;

// Either trace is enough, because a server may leave or create one without the other. The answer
// holds only for this moment: if another server takes the number afterwards,
// CPrivateDisplay::Start notices and tries a different one.
bool DisplayTaken(int number)
{
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
    return access(lock.c_str(), F_OK) == 0 || access(socketPath.c_str(), F_OK) == 0;
}
constexpr int STOP_GRACE_MS = 3000;
constexpr int POLL_STEP_MS = 5;
constexpr int WINDOW_POLL_MS = 100;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The inherited environment with the display and the toolkit's quiet
// settings replaced. The xvfb-run cookie belongs to another server.
std::vector<std::string> ChildEnvironment(const std::string& display)
{
    // Each name keeps its equals sign so that the prefix test matches whole variable names:
    // DISPLAY= does not remove a variable called DISPLAY_MODE. XAUTHORITY is the one that is
    // dropped and not set again below.
    static const char* const kReplaced[] = {"DISPLAY=", "GDK_BACKEND=", "NO_AT_BRIDGE=", "XAUTHORITY=", "LC_ALL="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const bool replaced = std::any_of(std::begin(kReplaced), std::end(kReplaced),
                                          [&](const char* p) { return entry.rfind(p, 0) == 0; });
        if (!replaced)
            env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    // xprop prints a UTF-8 title as UTF-8 only in a UTF-8 locale.
    env.push_back("LC_ALL=C.UTF-8");
    return env;
}


// Waits for a child, at most timeoutMs; true when it ended (*status as waitpid gives it).
bool WaitPidFor(pid_t pid, int timeoutMs, int* status)
{
    // The deadline is tested after the first waitpid, so a timeout of 0 is a plain question
    // whether the child has ended. A true result means the child is reaped, and its pid must not
    // be signalled again.
    const long long end = E2ENowMs() + timeoutMs;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended. *status is
        // then untouched, so the callers set it to 0 beforehand.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (E2ENowMs() >= end)
            return false;
        SleepMs(POLL_STEP_MS);
    }
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives 128 + 9 =
// 137.
int DecodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The program's path: as given when it holds a slash, else found on PATH.
std::string ResolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory, as it does in the shell.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Starts args with the display's environment; stdin and stderr from and to
// /dev/null unless errFile is given; stdout to outFd when it is not -1;
// extraFd is handed on as descriptor extraTarget.
pid_t Spawn(const std::vector<std::string>& args, const std::string& display, int outFd, const std::string& errFile,
            int extraFd = -1, int extraTarget = -1)
{
    // The path search, the environment and both pointer arrays are made before the fork, because
    // they allocate memory, and another thread may hold the allocator's lock at that moment. argv
    // and envp point into argStrings and envStrings, so these must stay unchanged until execve.
    const std::string program = ResolveProgram(args.at(0));
    if (program.empty())
        return -1;
    std::vector<std::string> argStrings = args;
    std::vector<std::string> envStrings = ChildEnvironment(display);
    std::vector<char*> argv = CStrings(argStrings);
    std::vector<char*> envp = CStrings(envStrings);
    const std::string err = errFile.empty() ? std::string("/dev/null") : errFile;
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child of a threaded process: nothing but system calls until exec.
    // It dies with the test, so that no program or server outlives a test
    // process that was killed; its own process group keeps a terminal's
    // signals to the test away from it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come any more. The child
    // then has a new parent, which differs from the pid noted before the fork, and it ends itself.
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    // dup2 gives a copy without the close-on-exec flag. So 0, 1 and 2 (and extraTarget) survive
    // execve, while the descriptors they were copied from close by themselves when opened with
    // O_CLOEXEC.
    dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    dup2(outFd >= 0 ? outFd : open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
    if (extraFd >= 0)
        dup2(extraFd, extraTarget);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The caller already has a valid pid by then, so it learns of
    // the failure as exit status 127. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
}

// Ends a child: SIGTERM, then SIGKILL after the grace time.
int StopChild(pid_t pid)
{
    // A child that has already ended is reaped without a signal and keeps its own status. One that
    // ignores SIGTERM is killed after STOP_GRACE_MS and normally reports 137.
    int status = 0;
    if (WaitPidFor(pid, 0, &status))
        return DecodeStatus(status);
    kill(pid, SIGTERM);
    if (!WaitPidFor(pid, STOP_GRACE_MS, &status)) {
        kill(pid, SIGKILL);
        WaitPidFor(pid, STOP_GRACE_MS, &status);
    }
    return DecodeStatus(status);
}

// Turns the octal escapes that xprop may print back into bytes.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The first digit may be at most 3, which keeps the value within a byte: \377 is 255. For
        // example \303\251 becomes the two bytes C3 A9, the UTF-8 form of an accented e. The step
        // of 3 plus the loop's own step passes all four characters.
        const bool octal = text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3';
        if (octal) {
            out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            // Any other escape loses its backslash and keeps the next character, so an escaped
            // quote becomes a plain quote.
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string WindowArg(unsigned long id)
{
    return std::to_string(id);
}

// The few X library calls the tests make themselves, loaded at run time: the
// toolkit brings the library onto the machine, but the tests do not link it.
struct CXlib {
    Display* (*openDisplay)(const char*) = nullptr;
    Atom (*internAtom)(Display*, const char*, Bool) = nullptr;
    Status (*sendEvent)(Display*, Window, Bool, long, XEvent*) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    int (*closeDisplay)(Display*) = nullptr;
    bool bLoaded = false;
};

const CXlib& Xlib()
{
    // Loaded once, at the first call, and kept: the handle is not closed, so the function pointers
    // stay valid until the process ends.
    static const CXlib lib = [] {
        CXlib l;
        void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return l;
        l.openDisplay = reinterpret_cast<decltype(l.openDisplay)>(dlsym(handle, "XOpenDisplay"));
        l.internAtom = reinterpret_cast<decltype(l.internAtom)>(dlsym(handle, "XInternAtom"));
        l.sendEvent = reinterpret_cast<decltype(l.sendEvent)>(dlsym(handle, "XSendEvent"));
        l.sync = reinterpret_cast<decltype(l.sync)>(dlsym(handle, "XSync"));
        l.closeDisplay = reinterpret_cast<decltype(l.closeDisplay)>(dlsym(handle, "XCloseDisplay"));
        // Set only when all five functions were found. Callers test this flag before they use a
        // pointer, since a failed load leaves null ones.
        l.bLoaded = l.openDisplay && l.internAtom && l.sendEvent && l.sync && l.closeDisplay;
        return l;
    }();
    return lib;
}

}  // namespace

std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    // The pointers lead into the caller's strings and are good only while those are neither
    // changed nor destroyed. The closing null pointer is how execve finds the end of the list.
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(&s[0]);
    result.push_back(nullptr);
    return result;
}

long long E2ENowMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so deadlines computed from it
    // hold. Only differences between two values have a meaning.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Processes

int RunTool(const std::vector<std::string>& args, const std::string& display, int timeoutMs, std::string* out)
{
    int fds[2];
    // Close-on-exec keeps the pipe's ends out of other children started meanwhile. A stray copy of
    // the write end would hold back the end of file that the read loop waits for.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = Spawn(args, display, fds[1], std::string());
    // The test's own write end has to go for the same reason: while it is open, read would not
    // report the end of the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    const long long end = E2ENowMs() + timeoutMs;
    std::string text;
    char buf[65536];
    // The output is drained while the tool runs; a tool that writes more than the pipe holds would
    // otherwise block and never exit. The loop ends at end of file, at a read error or at the
    // deadline.
    for (;;) {
        const long long left = end - E2ENowMs();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout and an interrupted poll both lead back to the top, where the time left is
        // computed anew and decides whether to go on.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Reading and exiting share one time limit: with 10000 ms allowed and 9400 spent on reading,
    // the tool has 600 ms left to end. After that it is killed, the result is -1 and *out stays as
    // it was.
    const long long left = std::max(0LL, end - E2ENowMs());
    if (!WaitPidFor(pid, static_cast<int>(left), &status)) {
        kill(pid, SIGKILL);
        WaitPidFor(pid, STOP_GRACE_MS, &status);
        return -1;
    }
    // The output is handed over whatever the exit code, so a caller that ignores the code must
    // cope with an empty text.
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CPrivateDisplay::~CPrivateDisplay()
{
    Stop();
}

bool CPrivateDisplay::Start(int timeoutMs)
{
    // A number picked at random, never the lowest free one: a number that
    // another test's server gave up a moment ago can still have that dying
    // server's socket behind it, and the program would reach the wrong one.
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(E2ENowMs()));
    const long long end = E2ENowMs() + timeoutMs;
    // A number found taken uses up an attempt too, so at most 8 numbers are looked at. The
    // remainder of the division by 800 gives displays from 200 to 999.
    for (int attempt = 0; attempt < DISPLAY_ATTEMPTS && E2ENowMs() < end; ++attempt) {
        const int number = FIRST_PRIVATE_DISPLAY + static_cast<int>(random() % PRIVATE_DISPLAYS);
        if (DisplayTaken(number))
            continue;
        const std::string name = ":" + std::to_string(number);
        // Without -noreset the server resets whenever its last client leaves,
        // and a client that connects during the reset is turned away.
        m_nPid = Spawn({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, ":0", -1,
                       std::string());
        // Spawn fails when Xvfb is not found or the fork fails; another display number would not
        // help, so the search ends here.
        if (m_nPid < 0)
            return false;
        if (WaitUntilServing(name, end)) {
            m_strName = name;
            return true;
        }
        Stop();  // another test took the number first, or the server failed
    }
    return false;
}

bool CPrivateDisplay::WaitUntilServing(const std::string& name, long long endMs)
{
    constexpr int PROBE_TIMEOUT_MS = 3000;
    constexpr int PROBE_GAP_MS = 50;
    while (E2ENowMs() < endMs) {
        int status = 0;
        // The server's end is checked before the probe. If another server won the number, ours
        // exits, and a probe alone would succeed against the wrong one. The pid is cleared because
        // the child is reaped and the number may be given to a new process.
        if (WaitPidFor(m_nPid, 0, &status)) {
            m_nPid = -1;
            return false;
        }
        // xdpyinfo succeeds only when the server accepts a connection and answers, which proves
        // more than the presence of its socket file. On a timeout the server is still running, and
        // Start ends it through Stop.
        if (RunTool({"xdpyinfo"}, name, PROBE_TIMEOUT_MS) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(PROBE_GAP_MS));
    }
    return false;
}

void CPrivateDisplay::Stop()
{
    if (m_nPid > 0)
        StopChild(m_nPid);
    // Cleared so that a second call, such as the destructor's after TearDown, signals nothing.
    m_nPid = -1;
}

CVelmarProcess::~CVelmarProcess()
{
    // The program is ended before its error file is removed. Until then StdErr can still read what
    // a stopped program wrote.
    Stop();
    if (!m_strErrFile.empty())
        unlink(m_strErrFile.c_str());
}

bool CVelmarProcess::Start(const std::string& program, const std::string& display,
                           const std::vector<std::string>& args)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/velmar-e2e-stderr-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    // Only the name is needed: the child opens the file again itself, and empties it, in Spawn.
    close(fd);
    m_strErrFile = name;
    m_strDisplay = display;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    m_nPid = Spawn(argv, display, -1, m_strErrFile);
    // True says that a child was forked, not that the program runs. A failed execve shows later as
    // exit status 127.
    return m_nPid > 0;
}

bool CVelmarProcess::IsRunning()
{
    int status = 0;
    // Asking also reaps: when the program has ended, WaitExit stores its status and clears the
    // pid.
    return !WaitExit(0, &status);
}

bool CVelmarProcess::WaitExit(int timeoutMs, int* status)
{
    // Once the program has been reaped, the stored status answers repeated calls, since waitpid
    // gives it only once.
    if (m_nPid <= 0) {
        *status = m_nExitStatus;
        return true;
    }
    int raw = 0;
    if (!WaitPidFor(m_nPid, timeoutMs, &raw))
        return false;
    m_nExitStatus = DecodeStatus(raw);
    m_nPid = -1;
    *status = m_nExitStatus;
    return true;
}

void CVelmarProcess::Stop()
{
    if (m_nPid <= 0)
        return;
    m_nExitStatus = StopChild(m_nPid);
    m_nPid = -1;
}

std::string CVelmarProcess::StdErr() const
{
    // The file is read from its start at each call, so this works during the run as well as after
    // it.
    std::ifstream in(m_strErrFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CVelmarProcess::HasVisibleWindow()
{
    if (m_nPid <= 0)
        return false;
    std::string out;
    RunTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_nPid)}, m_strDisplay, TOOL_TIMEOUT_MS,
            &out);
    // The tool's exit code is not needed: with no match the text is empty and strtoul gives 0,
    // which is not a window's number.
    return std::strtoul(out.c_str(), nullptr, 10) != 0;
}

unsigned long CVelmarProcess::FindWindow(int timeoutMs)
{
    const long long end = E2ENowMs() + timeoutMs;
    while (m_nPid > 0) {
        std::string out;
        RunTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_nPid)}, m_strDisplay,
                TOOL_TIMEOUT_MS, &out);
        // The tool prints one number per line and strtoul stops at the first line's end, so the
        // first window listed is taken.
        const unsigned long id = std::strtoul(out.c_str(), nullptr, 10);
        if (id != 0)
            return id;
        // Tested after the search, so even a timeout of 0 searches once. A program that has ended
        // stops the wait early instead of using up the whole time.
        if (E2ENowMs() >= end || !IsRunning())
            return 0;
        SleepMs(WINDOW_POLL_MS);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The window

std::string CXWindow::Title() const
{
    std::string out;
    if (RunTool({"xprop", "-id", WindowArg(m_nId), "_NET_WM_NAME"}, m_strDisplay, TOOL_TIMEOUT_MS, &out) != 0)
        return std::string();
    // _NET_WM_NAME(UTF8_STRING) = "the title"
    const size_t open = out.find('"');
    // Searching from the end keeps quotes inside the title. With a single quote in the text both
    // positions are equal, and the result is empty.
    const size_t close = out.rfind('"');
    if (open == std::string::npos || close <= open)
        return std::string();
    return Unescape(out.substr(open + 1, close - open - 1));
}

std::string CXWindow::WaitForTitle(const std::string& want, int timeoutMs) const
{
    const long long end = E2ENowMs() + timeoutMs;
    std::string title = Title();
    while (title != want && E2ENowMs() < end) {
        SleepMs(WINDOW_POLL_MS);
        title = Title();
    }
    // The last title seen is returned whether it matched or not, so a failing test can show what
    // stood there instead.
    return title;
}

bool CXWindow::Capture(wxImage* image) const
{
    std::string png;
    if (RunTool({"import", "-window", WindowArg(m_nId), "png:-"}, m_strDisplay, TOOL_TIMEOUT_MS, &png) != 0)
        return false;
    // The handler is registered once per process; wxImage takes ownership of it and deletes it at
    // clean-up.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    // The stream reads straight from png without a copy, so the string has to outlive the loading.
    wxMemoryInputStream stream(png.data(), png.size());
    return image->LoadFile(stream, wxBITMAP_TYPE_PNG) && image->IsOk();
}

bool CXWindow::Focus() const
{
    const std::string win = WindowArg(m_nId);
    // With no window manager the focus is set directly; the click makes the
    // toolkit take it as the user's own.
    if (RunTool({"xdotool", "windowfocus", "--sync", win}, m_strDisplay, TOOL_TIMEOUT_MS) != 0)
        return false;
    return RunTool({"xdotool", "mousemove", "--window", win, "20", "20", "click", "1"}, m_strDisplay,
                   TOOL_TIMEOUT_MS) == 0;
}

bool CXWindow::Keys(const std::vector<std::string>& keys) const
{
    // No window is named here, nor in Type: the keys go to whichever window has the focus, so
    // Focus comes first. The delay of 30 ms separates the keystrokes.
    std::vector<std::string> args = {"xdotool", "key", "--delay", "30"};
    args.insert(args.end(), keys.begin(), keys.end());
    return RunTool(args, m_strDisplay, TOOL_TIMEOUT_MS) == 0;
}

bool CXWindow::Type(const std::string& text) const
{
    return RunTool({"xdotool", "type", "--delay", "30", text}, m_strDisplay, TOOL_TIMEOUT_MS) == 0;
}

bool CXWindow::RequestClose() const
{
    const CXlib& x = Xlib();
    Display* dpy = x.bLoaded ? x.openDisplay(m_strDisplay.c_str()) : nullptr;
    if (!dpy)
        return false;
    // This is the message a window manager sends when the user closes a window. The program gets
    // to run its own close handling, unlike with the SIGTERM that Stop sends.
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = m_nId;
    ev.xclient.message_type = x.internAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(x.internAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. The result says only that the event was sent; whether the program closes has to be
    // seen through WaitExit.
    const bool sent = x.sendEvent(dpy, m_nId, False, NoEventMask, &ev) != 0;
    // Waits until the server has processed the request, so that it is not lost when the connection
    // closes.
    x.sync(dpy, False);
    x.closeDisplay(dpy);
    return sent;
}

// ---------------------------------------------------------------------------
// Pixels

bool IsColour(const wxImage& image, int x, int y, const unsigned char rgb[3], int tolerance)
{
    // Each channel is compared on its own: with a tolerance of 40, 200 matches 240 but not 241.
    // The point must lie inside the image; CountColour clips for that reason.
    return std::abs(image.GetRed(x, y) - rgb[0]) <= tolerance && std::abs(image.GetGreen(x, y) - rgb[1]) <= tolerance &&
           std::abs(image.GetBlue(x, y) - rgb[2]) <= tolerance;
}

int CountColour(const wxImage& image, const wxRect& rect, const unsigned char rgb[3], int tolerance)
{
    // A rectangle wholly outside the image becomes empty; its bottom then lies above its top and
    // the count is 0.
    const wxRect r = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int count = 0;
    for (int y = r.GetTop(); y <= r.GetBottom(); ++y)
        for (int x = r.GetLeft(); x <= r.GetRight(); ++x)
            if (IsColour(image, x, y, rgb, tolerance))
                ++count;
    return count;
}

long ImageDistance(const wxImage& a, const wxRect& ra, const wxImage& b, const wxRect& rb)
{
    long sum = 0;
    // Only the size common to both rectangles is compared, from their top left corners. Nothing is
    // clipped to the images, so both must lie inside them. Equal areas give 0, and a black pixel
    // against a white one adds 3 * 255 = 765.
    const int w = std::min(ra.GetWidth(), rb.GetWidth());
    const int h = std::min(ra.GetHeight(), rb.GetHeight());
    for (int dy = 0; dy < h; ++dy)
        for (int dx = 0; dx < w; ++dx) {
            const int ax = ra.GetLeft() + dx, ay = ra.GetTop() + dy;
            const int bx = rb.GetLeft() + dx, by = rb.GetTop() + dy;
            sum += std::abs(a.GetRed(ax, ay) - b.GetRed(bx, by)) + std::abs(a.GetGreen(ax, ay) - b.GetGreen(bx, by)) +
                   std::abs(a.GetBlue(ax, ay) - b.GetBlue(bx, by));
        }
    return sum;
}

wxRect CCellGeometry::Cell(int row, int column) const
{
    return Cells(row, column, 1);
}

wxRect CCellGeometry::Cells(int row, int column, int count) const
{
    // For example, with an origin of 5, 5 and cells of 10 by 20, row 2 and column 3 start at x =
    // 35 and y = 45. Rows and columns count from 0.
    return wxRect(nLeft + column * nCharWidth, nTop + row * nRowHeight, count * nCharWidth, nRowHeight);
}

bool FindCellGeometry(const wxImage& image, int cursorRow, int cursorColumn, CCellGeometry* geometry)
{
    // The cursor lines run from the cell's left edge to the next cell's left
    // edge, both ends included; the end pixels come out half covered, hence
    // the wide tolerance. The first such run from the top is the top line,
    // the next one below it at the same x the bottom line.
    constexpr int LINE_TOLERANCE = 40;
    constexpr int MIN_RUN = 4;
    auto isLine = [&](int x, int y) { return IsColour(image, x, y, E2E_BRIGHT_RGB, LINE_TOLERANCE); };
    int runLen = 0, runX = 0, runY = -1;
    for (int y = 0; y < image.GetHeight() && runY < 0; ++y) {
        int run = 0;
        // x runs one past the last column so that a run touching the right edge is ended and
        // judged as well; the width test keeps isLine from reading outside the image.
        for (int x = 0; x <= image.GetWidth() && runY < 0; ++x) {
            if (x < image.GetWidth() && isLine(x, y)) {
                ++run;
                continue;
            }
            if (run >= MIN_RUN) {
                runLen = run;
                runX = x - run;
                runY = y;
            }
            run = 0;
        }
    }
    if (runY < 0)
        return false;
    int bottom = -1;
    // The bottom line must cover the top line's full width at the same x. Parts of a bright
    // character between the two lines are shorter than that and are passed over.
    for (int y = runY + 2; y < image.GetHeight() && bottom < 0; ++y) {
        int run = 0;
        for (int x = runX; x < runX + runLen && isLine(x, y); ++x)
            ++run;
        if (run == runLen)
            bottom = y;
    }
    if (bottom < 0)
        return false;
    // Both ends belong to the line, so a run of 11 pixels means a width of 10. Lines at y = 45 and
    // y = 64 give a height of 20. A run starting at x = 75 in column 7 then puts the left origin
    // at 75 - 70 = 5.
    geometry->nCharWidth = runLen - 1;
    geometry->nRowHeight = bottom - runY + 1;
    geometry->nLeft = runX - cursorColumn * geometry->nCharWidth;
    geometry->nTop = runY - cursorRow * geometry->nRowHeight;
    return true;
}

bool CaptureWithCursorAt(const CXWindow& window, int row, int column, int timeoutMs, wxImage* image,
                         CCellGeometry* geometry)
{
    const long long end = E2ENowMs() + timeoutMs;
    for (;;) {
        const bool found = window.Capture(image) && FindCellGeometry(*image, row, column, geometry);
        // Another bright run can pass for the cursor, and the cursor may not be at the wanted cell
        // yet. Either would normally put the computed origin elsewhere, so a known origin confirms
        // the match. On failure image and geometry hold whatever the last try left.
        if (found && geometry->nLeft == E2E_TEXT_ORIGIN && geometry->nTop == E2E_TEXT_ORIGIN)
            return true;
        if (E2ENowMs() >= end)
            return false;
        SleepMs(WINDOW_POLL_MS);
    }
}

// ---------------------------------------------------------------------------
// The host

CLoopbackHost::~CLoopbackHost()
{
    CloseConnection();
    CloseListener();
    for (int fd : m_kept)
        close(fd);
}

bool CLoopbackHost::Listen(int port)
{
    CloseListener();
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0)
        return false;
    const int yes = 1;
    // Lets a test listen again on a port whose earlier connections are still in their closing
    // wait; bind would otherwise refuse it.
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_nListen, 8) != 0) {
        CloseListener();
        return false;
    }
    socklen_t len = sizeof addr;
    // With port 0 the system picks a free port, and this is where its number is learned.
    getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_nPort = ntohs(addr.sin_port);
    return true;
}

bool CLoopbackHost::Accept(int timeoutMs)
{
    if (m_nListen < 0)
        return false;
    pollfd p{m_nListen, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // An earlier connection is kept open until the destructor, so the program does not see it
    // close merely because a new one came. Sending and reading use the newest one.
    if (m_nConnection >= 0)
        m_kept.push_back(m_nConnection);
    m_nConnection = fd;
    m_bPeerClosed = false;
    return true;
}

int CLoopbackHost::CountAccepts(int ms)
{
    const long long end = E2ENowMs() + ms;
    int count = 0;
    // Waits out the whole period instead of stopping at the first connection, so that unwanted
    // extra attempts are counted too.
    for (long long left = ms; left > 0; left = end - E2ENowMs())
        if (Accept(static_cast<int>(left)))
            ++count;
    return count;
}

bool CLoopbackHost::Send(const std::string& bytes)
{
    size_t done = 0;
    while (m_nConnection >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; the SIGPIPE would otherwise end the test process.
        const ssize_t n = send(m_nConnection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return done == bytes.size();
}

// One read of what is there, waiting at most timeoutMs: bytes read, 0 on
// close (PeerClosed), -1 when nothing came.
int CLoopbackHost::ReadSome(std::string* bytes, int timeoutMs)
{
    if (m_nConnection < 0 || m_bPeerClosed)
        return -1;
    pollfd p{m_nConnection, POLLIN, 0};
    if (poll(&p, 1, std::max(0, timeoutMs)) <= 0)
        return -1;
    char buf[4096];
    const ssize_t n = recv(m_nConnection, buf, sizeof buf, 0);
    // A reset connection counts as closed, the same as an orderly end. Later calls return -1 at
    // once until Accept clears the flag.
    if (n <= 0) {
        m_bPeerClosed = true;
        return 0;
    }
    bytes->append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

std::string CLoopbackHost::ReadFor(int ms)
{
    const long long end = E2ENowMs() + ms;
    std::string bytes;
    for (long long left = ms; left > 0 && !m_bPeerClosed; left = end - E2ENowMs())
        ReadSome(&bytes, static_cast<int>(left));
    return bytes;
}

std::string CLoopbackHost::ReadExactly(size_t n, int timeoutMs)
{
    const long long end = E2ENowMs() + timeoutMs;
    std::string bytes;
    // n is the amount to wait for, not a limit: one read takes up to 4096 bytes, so with n = 2 and
    // 5 bytes waiting the result has 5. At the deadline or on a close it may have fewer.
    for (long long left = timeoutMs; left > 0 && bytes.size() < n && !m_bPeerClosed; left = end - E2ENowMs())
        ReadSome(&bytes, static_cast<int>(left));
    return bytes;
}

bool CLoopbackHost::WaitForClose(int timeoutMs, std::string* bytes)
{
    const long long end = E2ENowMs() + timeoutMs;
    // Data that came before the close has to be read before the close can be seen; it is appended
    // to *bytes.
    for (long long left = timeoutMs; left > 0 && !m_bPeerClosed; left = end - E2ENowMs())
        ReadSome(bytes, static_cast<int>(left));
    return m_bPeerClosed;
}

void CLoopbackHost::CloseConnection()
{
    if (m_nConnection >= 0)
        close(m_nConnection);
    m_nConnection = -1;
}

void CLoopbackHost::CloseListener()
{
    if (m_nListen >= 0)
        close(m_nListen);
    // m_nPort keeps its value, so a test can listen on the same port again after a pause.
    m_nListen = -1;
}

int UnusedLoopbackPort()
{
    CLoopbackHost probe;
    if (!probe.Listen(0))
        return 0;
    // The probe stops listening when it goes out of scope, so a connection to the port is then
    // refused. The number is unused only until some process takes it; 0 means that none was found.
    return probe.Port();
}

CStalledListener::~CStalledListener()
{
    Close();
}

bool CStalledListener::Listen(int port)
{
    Close();
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0)
        return false;
    const int yes = 1;
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A backlog of 0 holds one connection that nobody accepts: the filler.
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_nListen, 0) != 0) {
        Close();
        return false;
    }
    // The filler takes the only place in the queue. Linux then leaves further connection requests
    // unanswered, so they hang in the state that PendingAttempts counts. The filler connects to
    // the number given, so port must be a real one and not 0.
    m_nFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nFiller < 0 || connect(m_nFiller, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Close();
        return false;
    }
    return true;
}

void CStalledListener::Close()
{
    if (m_nFiller >= 0)
        close(m_nFiller);
    if (m_nListen >= 0)
        close(m_nListen);
    m_nFiller = m_nListen = -1;
}

int PendingAttempts(int port)
{
    constexpr const char* SYN_SENT = "02";
    int count = 0;
    // A connection made through an IPv6 socket appears only in the second table, even when its
    // target is an IPv4 address.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "sl local_address rem_address st ...", addresses as HEX:PORT.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state))
                continue;
            const size_t colon = remote.rfind(':');
            if (colon == std::string::npos || state != SYN_SENT)
                continue;
            // Ports are in hexadecimal: 0100007F:2711 is port 10001. The count takes in attempts
            // by other processes as well, so a test needs a port of its own.
            if (std::strtol(remote.c_str() + colon + 1, nullptr, 16) == port)
                ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Fixture

void CEndToEndTest::SetUp()
{
    constexpr int DISPLAY_START_MS = 30000;
    ASSERT_TRUE(m_display.Start(DISPLAY_START_MS)) << "no private X server (Xvfb) could be started";
}

void CEndToEndTest::TearDown()
{
    // The programs end before their display does; losing the X server first would make them fail
    // with errors of their own. Clearing the list runs the destructors, which also remove the
    // error files.
    m_processes.clear();
    m_display.Stop();
}

CVelmarProcess& CEndToEndTest::StartVelmar(const std::vector<std::string>& args)
{
    // Held by pointer, so the returned reference stays valid when the list grows with further
    // programs.
    m_processes.push_back(std::make_unique<CVelmarProcess>());
    CVelmarProcess& process = *m_processes.back();
    EXPECT_TRUE(process.Start(m_strProgram, m_display.Name(), args))
        << "the program could not be started: " << m_strProgram;
    return process;
}

bool CEndToEndTest::StartWithWindow(const std::vector<std::string>& args, CVelmarProcess** process,
                                    unsigned long* window)
{
    constexpr int WINDOW_TIMEOUT_MS = 30000;
    *process = &StartVelmar(args);
    *window = (*process)->FindWindow(WINDOW_TIMEOUT_MS);
    // *process is set even when no window came, so the test can still read the program's error
    // output and status.
    return *window != 0;
}
