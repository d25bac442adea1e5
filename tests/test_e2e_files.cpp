// The window's link, files and clipboard, with the real parts: the window in
// this process on the test's X server, a host on loopback, xclip owning the
// selection, real files, and a private mount namespace where a test needs a
// full disk of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/mstream.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desk.h"
#include "linewords.h"
#include "logutils.h"
#include "support_e2e.h"
#include "support_files.h"
#include "support_frames.h"
#include "support_namespace.h"
#include "support_wx.h"
#include "velmarFrame.h"

// Drives the terminal window through its link, clipboard, log, recording and picture paths and
// judges the outcome by the status bar, the host's bytes and the files left behind. Most tests
// build the frame in this process through the FilesTest fixture, so the test must pump events
// itself for the window to make progress; one test starts the real program instead. Waits are
// bounded by the steady clock, and helper processes or threads play clipboard owners that stall or
// drip. Environment variables have to be set before the setup or start call that reads them. Tests
// that need a special mount are disabled here and run by a partner test inside a namespace.
extern char** environ;

namespace {

// 0x2C is 44 in decimal, the number the setups pass as "-qlsa", so a poll built with this constant
// is addressed to the window under test. Change both together.
constexpr unsigned char QLSA = 0x2C;
constexpr unsigned char POLL_B = 0x01;
constexpr int WAIT_MS = 5000;
constexpr int QUIET_MS = 250;
constexpr int NAMESPACE_RUN_MS = 60000;
// The short reply expected for a poll. Its size, four bytes, also tells the reading calls when
// they have enough.
const std::string kAck = Bytes({0x16, 0x16, 0x60, 0x06});

long long NowMs()
{
    // The steady clock does not jump when the system time is set, so differences between two calls
    // are fit for deadlines.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

wxCommandEvent DataEvent(const std::string& bytes)
{
    wxCommandEvent event(EVT_COMMS_DATARX, 0);
    // One character is made per byte, and the length is passed explicitly. Bytes above 0x7F
    // therefore pass without any decoding, and a zero byte does not cut the data short.
    event.SetString(wxString::From8BitData(bytes.data(), bytes.size()));
    return event;
}

bool IsLink(const std::string& path)
{
    struct stat info {};
    // lstat looks at the name itself and not at what it points to, so a link to a missing file
    // still counts as a link. A name that does not exist gives false.
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int ModeOf(const std::string& path)
{
    struct stat info {};
    // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
    // sticky. A missing file gives -1, which cannot equal an expected mode such as 0600.
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    // Names come in the order readdir gives them, unsorted. A folder that cannot be opened gives
    // the same empty list as an empty folder, so a test that expects no entries should create the
    // folder itself.
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

// A program in a child process, its pid known; killed at the end.
class CChild {
public:
    ~CChild() { Kill(); }
    // Looks the program up in PATH and hands it this process's environment as it is at the moment
    // of the call. Variables such as DISPLAY must therefore be set before Start. The list needs at
    // least the program's name.
    bool Start(const std::vector<std::string>& args)
    {
        // argv holds pointers into these strings, because the spawn call wants writable char
        // pointers. The copy must not be changed once the pointers are taken.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& arg : copy)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        return posix_spawnp(&m_nPid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    pid_t Pid() const { return m_nPid; }
    void Kill()
    {
        // The guard makes a second call harmless and keeps -1 away from kill, which would take it
        // as every process this user may signal.
        if (m_nPid <= 0)
            return;
        kill(m_nPid, SIGCONT);
        kill(m_nPid, SIGKILL);
        // Collects the exit status so that no zombie stays behind, and returns once the child is
        // really gone. After that the number may be reused by the system, hence the reset.
        waitpid(m_nPid, nullptr, 0);
        m_nPid = -1;
    }

private:
    pid_t m_nPid = -1;
};

// An owner of CLIPBOARD on a connection of its own that answers every request
// in parts (INCR) and never sends the empty part that ends the answer: a new
// part every gapMs. It stops after forMs, so a reader that waits for it
// fails a test in bounded time.
class CEndlessOwner {
public:
    ~CEndlessOwner()
    {
        // Run looks at this flag on each turn of its loop, which waits at most 10 ms for events,
        // so the join returns soon. The join has to finish before the members go, since the thread
        // uses them.
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Start(int gapMs, int forMs)
    {
        // Both times are stored before the thread exists, so plain integers are enough; what
        // changes later is atomic.
        m_nGapMs = gapMs;
        m_nForMs = forMs;
        m_thread = std::thread(&CEndlessOwner::Run, this);
        // Ends on ownership, on a thread that has already given up (no display), or after WAIT_MS.
        // Only confirmed ownership is a success, so a test does not paste from some other owner by
        // mistake.
        for (const long long end = NowMs() + WAIT_MS; !m_bOwning && !m_bDone && NowMs() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_bOwning;
    }

private:
    // The reader's window goes once it gives up; writing to it then is an
    // error this owner expects.
    static int IgnoreError(Display*, XErrorEvent*) { return 0; }

    void Run()
    {
        // A connection of its own, used by this thread alone, keeps the owner independent of the
        // window's event loop. The display is the one DISPLAY names.
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            m_bDone = true;
            return;
        }
        // Xlib keeps one error handler for the whole process, not one per connection, so the old
        // one is kept and put back when the loop is over.
        const auto oldHandler = XSetErrorHandler(&IgnoreError);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        XSync(display, False);
        // Setting an owner reports no result, so ownership is read back from the server, after the
        // sync has made sure the request was handled.
        m_bOwning = XGetSelectionOwner(display, clipboard) == window;
        // The reader being served. A later request overwrites both values, so parts go to the
        // latest requestor.
        Window requestor = None;
        Atom property = None;
        bool taken = false;  // the reader took the announcement: parts may come
        long long nextPart = 0;
        for (const long long end = NowMs() + m_nForMs; !m_bStop && NowMs() < end;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionRequest)
                    AnswerInParts(display, event.xselectionrequest, &requestor, &property);
                // In an INCR transfer the reader deletes the property to say it is ready. The
                // first deletion sets taken for good; after that the parts follow the clock rather
                // than further deletions. nextPart starts at 0, so the first part goes out at once
                // and, with a gap of 1000, the next about a second later.
                if (event.type == PropertyNotify && event.xproperty.atom == property &&
                    event.xproperty.state == PropertyDelete)
                    taken = true;
            }
            if (taken && NowMs() >= nextPart) {
                // Four bytes, not zero: a part of length zero would tell the reader that the
                // answer is complete.
                XChangeProperty(display, requestor, property, XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>("part"), 4);
                XFlush(display);
                nextPart = NowMs() + m_nGapMs;
            }
            // Waits up to 10 ms for the server. This keeps the loop from spinning while it still
            // notices the stop flag and the next part's time. Events Xlib has already queued were
            // drained above, so none is left waiting behind this call.
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 10);
        }
        XDestroyWindow(display, window);
        // Errors from earlier requests arrive late. The sync brings them in while IgnoreError is
        // still installed; with the next line first, they would reach the old handler.
        XSync(display, False);
        XSetErrorHandler(oldHandler);
        XCloseDisplay(display);
        m_bDone = true;
    }

    static void AnswerInParts(Display* display, const XSelectionRequestEvent& request, Window* requestor,
                              Atom* property)
    {
        *requestor = request.requestor;
        *property = request.property;
        // Deletions of the property are reported only to clients that asked for them. This comes
        // before the announcement, because a quick reader could otherwise delete the property
        // unseen and no part would follow.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        // The announcement carries a size, here 1048576. Xlib takes data of format 32 as an array
        // of long, even where a long has 64 bits, so the type matters.
        const long size = 1L << 20;
        XChangeProperty(display, request.requestor, request.property, XInternAtom(display, "INCR", False), 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        // The notice repeats the request's selection, target, property and time, by which the
        // reader matches it to what it asked for. The target is not examined: each request gets
        // the INCR answer.
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = request.requestor;
        notify.xselection.selection = request.selection;
        notify.xselection.target = request.target;
        notify.xselection.property = request.property;
        notify.xselection.time = request.time;
        XSendEvent(display, request.requestor, False, NoEventMask, &notify);
        XFlush(display);
    }

    std::thread m_thread;
    int m_nGapMs = 0;
    int m_nForMs = 0;
    // These three are shared between the test's thread and Run: the destructor writes the first,
    // Run writes the other two.
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bOwning{false};
    std::atomic<bool> m_bDone{false};
};

int FailThreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    // The error pthread_create returns when resources run out. The thread functions return their
    // error instead of setting errno.
    return EAGAIN;
}

// The user's user-dirs.dirs in a config folder of the test's own
// (XDG_CONFIG_HOME), naming the pictures folder as the format writes it:
// in double quotes, with a backslash before ", \\, $ and `.
class CUserDirsFile {
public:
    explicit CUserDirsFile(const std::string& scratch)
        : m_strConfig(scratch + "/config"), m_config("XDG_CONFIG_HOME", scratch + "/config")
    {
        // The result is not checked. The scratch folder must exist already, as only the last level
        // is made here.
        mkdir(m_strConfig.c_str(), 0700);
    }
    void Answer(const std::string& folder)
    {
        // Puts the backslash in front of the four special characters and copies other bytes
        // unchanged, including ones that are not UTF-8. For example, /a "b" $c becomes /a \"b\"
        // \$c between the outer quotes.
        std::string quoted;
        for (const char c : folder) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                quoted += '\\';
            quoted += c;
        }
        WriteFile(m_strConfig + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"" + quoted + "\"\n");
    }

private:
    std::string m_strConfig;
    CEnvVar m_config;
};

// Puts the file's bytes on a selection with xclip and waits, within a bound,
// until its owner hands them out: xclip takes the selection only after it
// has gone to the background. The owner stays until another program takes
// the selection, so it must not hold the test's output open: the test
// runner waits for that output to end.
bool OwnSelection(const std::string& selection, const std::string& file, const std::string& scratch)
{
    const std::string want = ReadWholeFile(file);
    // The file name stands in single quotes in a shell command, so it must not contain a single
    // quote itself.
    if (std::system(("xclip -selection " + selection + " -i '" + file + "' </dev/null >/dev/null 2>&1").c_str()) != 0)
        return false;
    const std::string out = scratch + "/selection-out";
    for (const long long end = NowMs() + WAIT_MS; NowMs() < end;) {
        // Success needs a clean exit and the same bytes as the file, so neither a previous owner's
        // different text nor a partial answer ends the wait early.
        if (std::system(("xclip -selection " + selection + " -o > '" + out + "' 2>/dev/null").c_str()) == 0 &&
            ReadWholeFile(out) == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Stops the owner of a selection. Should the window wait for it, the owner
// goes on after limitMs, so that the test fails in bounded time instead of
// hanging; it goes on at the latest when this ends.
class CStoppedOwner {
public:
    // The stop signal goes out before the rescue thread exists, so the thread's SIGCONT cannot
    // overtake it. A limit of 8000 means 80 sleeps of 100 ms. Both ways out of the loop send
    // SIGCONT, so the owner is not left stopped. Declare this after the CChild it stops: it is
    // then destroyed first, while that child's number is still valid.
    CStoppedOwner(pid_t pid, int limitMs)
        : m_pid(pid), m_bOk(kill(pid, SIGSTOP) == 0), m_rescue([this, limitMs] {
              for (int waited = 0; waited < limitMs && !m_bDone; waited += 100)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              kill(m_pid, SIGCONT);
          })
    {
    }
    ~CStoppedOwner()
    {
        // The join takes about 100 ms at the most, the length of one sleep in the rescue thread.
        m_bDone = true;
        m_rescue.join();
    }
    bool Ok() const { return m_bOk; }

private:
    pid_t m_pid;
    bool m_bOk;
    std::atomic<bool> m_bDone{false};
    // Must stay the last member. The thread starts while the object is being built and uses m_pid
    // and m_bDone, which are initialized before it only because they are declared before it.
    std::thread m_rescue;
};

// Holds one frame at a time. SetUp makes it without arguments, and each test then picks
// SetupOffline, SetupConnected or Setup once its environment variables are in place. A test that
// wants a fresh frame calls Drop and assigns a new one to m_pFrame, which TearDown then destroys.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.Ok());
        m_pFrame = new VelmarFrame();
    }
    void TearDown() override { Drop(); }
    // A test may drop the frame itself, and TearDown drops again afterwards, so DestroyFrame has
    // to bear a second call with the same member.
    void Drop() { DestroyFrame(m_pFrame); }

    void Setup(const std::vector<std::wstring>& args)
    {
        // A failed ASSERT leaves only the function it stands in. The calling test goes on to its
        // next line after the failure is recorded.
        ASSERT_TRUE(SetupFrameFromArgs(*m_pFrame, args));
    }
    void SetupOffline()
    {
        // No "-connect yes" here and a port m_host is not listening on, so the tests that use this
        // feed bytes through Rx instead of a socket.
        Setup({L"-qlsa", L"44", L"-h", L"127.0.0.1", L"-p", std::to_wstring(UnusedLoopbackPort())});
    }
    // Connected to m_host, which has accepted the connection.
    void SetupConnected()
    {
        // The host listens first because its port goes into the window's arguments. After the
        // accept, the window still has to handle its side of the connection, and it does so only
        // while events are pumped.
        ASSERT_TRUE(m_host.Listen());
        Setup({L"-qlsa", L"44", L"-h", L"127.0.0.1", L"-p", std::to_wstring(m_host.Port()), L"-connect", L"yes"});
        ASSERT_TRUE(m_host.Accept(WAIT_MS));
        ASSERT_TRUE(PumpUntil([&] { return m_pFrame->IsConnected(); }, WAIT_MS));
    }
    // Pumps the window's events until the host has read want; what it read.
    std::string HostReads(size_t want, int timeoutMs)
    {
        // The window and the host share this thread, so reading alone would block the window that
        // has to answer. Each check reads for 5 ms and then lets events run. On a timeout the
        // bytes so far are returned, which makes a failed comparison show them.
        std::string got;
        PumpUntil(
            [&] {
                got += m_host.ReadFor(5);
                return got.size() >= want;
            },
            timeoutMs);
        return got;
    }
    wxString StatusField(int field) { return m_pFrame->GetStatusBar()->GetStatusText(field); }
    // Field 0 of the status bar is where the tests read the outcome of pastes, connections, logs
    // and pictures.
    std::string Note() { return StatusField(0).utf8_str().data(); }
    void Rx(const std::string& bytes)
    {
        // Calls the handler directly, so the bytes are handled before this returns and no
        // connection is needed.
        wxCommandEvent event = DataEvent(bytes);
        m_pFrame->OnDataRx(event);
    }

    CScratchFolder m_scratch;
    CLoopbackHost m_host;
    VelmarFrame* m_pFrame = nullptr;
};

// ---------------------------------------------------------------------------
// The clipboard

TEST_F(FilesTest, AStoppedClipboardOwnerNeitherHoldsTheWindowNorPastesLate)
{
    SetupConnected();
    const std::string text = m_scratch.Path() + "/clip";
    ASSERT_TRUE(WriteFile(text, "late text"));
    CChild owner;
    // With -quiet xclip stays in the foreground, so the number CChild knows is the process that
    // owns the selection. Without it, the stop signal would hit a parent that has already gone.
    ASSERT_TRUE(owner.Start({"xclip", "-quiet", "-selection", "primary", "-i", text}));
    std::string shown;
    // The owner may be stopped only after it has been seen to answer. Stopped earlier, it might
    // not own the selection yet, and the paste would meet another case than the one tested.
    for (const long long end = NowMs() + WAIT_MS; shown != "late text" && NowMs() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string out = m_scratch.Path() + "/out";
        if (std::system(("xclip -selection primary -o > '" + out + "' 2>/dev/null").c_str()) == 0)
            shown = ReadWholeFile(out);
    }
    ASSERT_EQ(shown, "late text") << "xclip did not take the primary selection";
    CStoppedOwner stopped(owner.Pid(), 8000);
    ASSERT_TRUE(stopped.Ok());

    const long long start = NowMs();
    // The argument true means the primary selection. The clock started above covers both this call
    // and the poll, so a paste that blocked here would show up in the time to the reply.
    m_pFrame->PasteFrom(true);
    ASSERT_TRUE(m_host.Send(HostPoll(QLSA, POLL_B)));
    EXPECT_EQ(Hex(HostReads(kAck.size(), WAIT_MS)), Hex(kAck));
    const long long answered = NowMs() - start;
    EXPECT_LT(answered, SELECTION_DEADLINE_MS) << "the poll waited for the clipboard";
    EXPECT_TRUE(PumpUntil([&] { return Note() == "The clipboard did not answer"; }, WAIT_MS)) << Note();
    // The extra 1000 ms is slack for a busy machine, not part of the deadline.
    EXPECT_LE(NowMs() - start, SELECTION_DEADLINE_MS + 1000);

    // The owner answers at last: nothing of it reaches the screen.
    kill(owner.Pid(), SIGCONT);
    // Gives a late answer time to come in through the event loop. A paste that was still accepted
    // would replace the note.
    PumpFor(QUIET_MS);
    EXPECT_EQ(Note(), "The clipboard did not answer");
}

// The real program, a real middle click, and the owner of PRIMARY stopped.
class FilesEndToEnd : public CEndToEndTest {
protected:
    FilesEndToEnd() : CEndToEndTest(VELMAR_BIN) {}
};

TEST_F(FilesEndToEnd, AMiddleClickWhileTheSelectionOwnerIsStoppedLeavesPollsAnsweredAndTheWindowClosing)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    CLoopbackHost host;
    ASSERT_TRUE(host.Listen());
    CVelmarProcess& velmar = StartVelmar(
        {"-h", "127.0.0.1", "-p", std::to_string(host.Port()), "-connect", "yes", "-qlsa", "44"});
    const unsigned long id = velmar.FindWindow(e2e::WINDOW_TIMEOUT_MS);
    ASSERT_NE(id, 0u) << velmar.StdErr();
    ASSERT_TRUE(host.Accept(e2e::ACCEPT_AFTER_WINDOW_MS));
    const CXWindow window = Window(id);

    const std::string text = scratch.Path() + "/clip";
    ASSERT_TRUE(WriteFile(text, "stuck"));
    CChild owner;
    {
        // The window's display is put in the environment just around the start, because xclip
        // inherits what is set at that moment.
        CEnvVar display("DISPLAY", Display());
        ASSERT_TRUE(owner.Start({"xclip", "-quiet", "-selection", "primary", "-i", text}));
    }
    std::string shown;
    for (const long long end = NowMs() + WAIT_MS; shown != "stuck" && NowMs() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown.clear();
        window.Tool({"xclip", "-selection", "primary", "-o"}, &shown);
    }
    ASSERT_EQ(shown, "stuck") << "xclip did not take the primary selection";
    CStoppedOwner stopped(owner.Pid(), 10000);
    ASSERT_TRUE(stopped.Ok());

    // Button 2 is the middle one, which asks for the primary selection in the running program.
    ASSERT_TRUE(window.Click(wxPoint(400, 300), 2));
    const long long start = NowMs();
    ASSERT_TRUE(host.Send(HostPoll(QLSA, POLL_B)));
    EXPECT_EQ(Hex(host.ReadExactly(kAck.size(), SELECTION_DEADLINE_MS)), Hex(kAck))
        << "the poll was not answered while the clipboard's owner was stopped";
    EXPECT_LT(NowMs() - start, SELECTION_DEADLINE_MS);

    // The close is asked for while the owner is still stopped: its rescue is set to 10000 ms. The
    // status starts at -1, so a program that does not exit fails the last check as well.
    ASSERT_TRUE(window.RequestClose());
    int status = -1;
    EXPECT_TRUE(velmar.WaitExit(SELECTION_DEADLINE_MS + 3000, &status)) << "the window did not close";
    EXPECT_EQ(status, 0);
}

TEST_F(FilesTest, AnOwnerThatAnswersIsPastedAsBefore)
{
    SetupOffline();
    const std::string text = m_scratch.Path() + "/clip";
    struct Case {
        const char* selection;
        std::string text;
        const char* note;
    };
    // In the second case the literal is split so that the 2 is not read as part of the escape
    // \xA3. Its six bytes are 1, a pound sign of two bytes, 2, a tab and 0xFF: three characters
    // are pasted, the tab and the stray byte are left out. In the third, 300000 less the 2000
    // pasted leaves 298000.
    const Case cases[] = {
        {"primary", "12", "Pasted 2 characters"},
        {"clipboard", "1\xC2\xA3" "2\t\xFF", "Pasted 3 characters; 2 left out"},
        {"clipboard", std::string(300000, 'x'), "Pasted 2000 characters; 298000 left out"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(text, c.text));
        ASSERT_TRUE(OwnSelection(c.selection, text, m_scratch.Path()));
        m_pFrame->PasteFrom(std::string(c.selection) == "primary");
        // The three notes differ, so the note of one case cannot satisfy the wait of the next.
        EXPECT_TRUE(PumpUntil([&] { return Note() == c.note; }, WAIT_MS)) << c.note << ": " << Note();
    }
}

TEST_F(FilesTest, TheWindowClosesWhileTheClipboardOwnerIsStopped)
{
    SetupOffline();
    const std::string text = m_scratch.Path() + "/clip";
    ASSERT_TRUE(WriteFile(text, "x"));
    CChild owner;
    ASSERT_TRUE(owner.Start({"xclip", "-quiet", "-selection", "clipboard", "-i", text}));
    // A fixed wait for xclip to take the selection before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CStoppedOwner stopped(owner.Pid(), 8000);
    ASSERT_TRUE(stopped.Ok());
    m_pFrame->PasteFrom(false);
    const long long start = NowMs();
    // Closing is what is timed: a reader still waiting for the stopped owner may delay it by its
    // deadline and some slack, not until the rescue at 8000 ms.
    Drop();
    EXPECT_LE(NowMs() - start, SELECTION_DEADLINE_MS + 1000);
}

// An owner that drips a part every second, within the deadline for each
// part, is given up on at the deadline for the whole answer.
TEST_F(FilesTest, AnOwnerThatDripsPartsForEverIsGivenUpOnAtTheWholeDeadline)
{
    SetupConnected();
    CEndlessOwner owner;
    // A part each second for five seconds longer than the whole deadline: the owner is still
    // sending when the window gives up, so the end cannot come from the owner.
    ASSERT_TRUE(owner.Start(1000, SELECTION_TOTAL_DEADLINE_MS + 5000)) << "the test's owner did not take CLIPBOARD";
    const long long start = NowMs();
    m_pFrame->PasteFrom(false);
    EXPECT_TRUE(PumpUntil([&] { return Note() == "The clipboard did not answer"; },
                          SELECTION_TOTAL_DEADLINE_MS + 1000))
        << Note();
    EXPECT_LE(NowMs() - start, SELECTION_TOTAL_DEADLINE_MS + 1000);
}

TEST_F(FilesTest, APasteAskedForWhileOneWaitsSaysSo)
{
    SetupOffline();
    CEndlessOwner owner;
    ASSERT_TRUE(owner.Start(1000, SELECTION_TOTAL_DEADLINE_MS + 5000)) << "the test's owner did not take CLIPBOARD";
    m_pFrame->PasteFrom(false);
    // Lets the first paste get under way. The second asks for the other selection and is refused
    // all the same, and its note is checked without pumping, so it must be set within the call.
    PumpFor(QUIET_MS);
    m_pFrame->PasteFrom(true);
    EXPECT_EQ(Note(), "A paste is still waiting for the clipboard");
}

// No thread to read with: the clipboard did not answer, and the program
// goes on (a thread that could not be made used to end it).
TEST_F(FilesTest, AReaderThreadThatCannotBeMadeIsAClipboardThatDidNotAnswer)
{
    SetupOffline();
    // The pointer is static and so shared by all readers. It is put back right after the call,
    // before any event is pumped, so that only this one paste meets the failure.
    const CSelectionReader::ThreadCreateFn old = CSelectionReader::s_pfnThreadCreate;
    CSelectionReader::s_pfnThreadCreate = &FailThreadCreate;
    m_pFrame->PasteFrom(true);
    CSelectionReader::s_pfnThreadCreate = old;
    EXPECT_TRUE(PumpUntil([&] { return Note() == "The clipboard did not answer"; }, WAIT_MS)) << Note();
    // The next paste is read as usual.
    m_pFrame->PasteFrom(true);
    EXPECT_TRUE(PumpUntil([&] { return Note() != "The clipboard did not answer"; }, WAIT_MS)) << Note();
}

// ---------------------------------------------------------------------------
// Connecting

// Inside the namespace: a name no resolver answers for.
TEST_F(FilesTest, DISABLED_AnUnansweredNameFailsConnectNowWithinTheLimitAndSaysWhy)
{
    // The DISABLED_ prefix keeps this out of an ordinary run; the test below starts it by name
    // where the name server stays silent. ConnectNow returns its result directly, so the time is
    // taken around the call without pumping.
    Setup({L"-h", L"velmar-unanswered.example", L"-p", L"10001"});
    const long long start = NowMs();
    EXPECT_FALSE(m_pFrame->ConnectNow());
    EXPECT_LE(NowMs() - start, COMMS_CONNECT_LIMIT_MS + 500);
    EXPECT_EQ(Note(), "Could not connect to velmar-unanswered.example:10001: The name lookup timed out");
}

TEST_F(FilesTest, AnUnansweredNameFailsConnectNowWithinTheLimitAndSaysWhy)
{
    std::string skip;
    // The filter must go on matching the disabled test's name, so rename both together. A reason
    // in skip means the surroundings could not be set up, which is not a failure of the window.
    const int status = RunTestsBehindSilentNameServer(m_scratch.Path(), "FilesTest.DISABLED_AnUnansweredName*",
                                                      NAMESPACE_RUN_MS, &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(status, 0) << "the test inside the namespace failed (its output is above)";
}

// ---------------------------------------------------------------------------
// The operator's Disconnect

TEST_F(FilesTest, DisconnectChosenAfterTheHostDroppedTheLinkStopsTheRetry)
{
    SetupConnected();
    // The host drops the link while the menu is open: the window sees the
    // drop before the operator's choice.
    m_host.CloseConnection();
    // The order matters: the window must have noticed the drop and started its retry timer, or
    // there would be nothing for Disconnect to stop.
    ASSERT_TRUE(PumpUntil([&] { return !m_pFrame->IsConnected(); }, WAIT_MS));
    ASSERT_TRUE(m_pFrame->ConnectTimerRunning()) << "the automatic retry is due";
    wxCommandEvent choice(wxEVT_MENU, ID_DESK_DISCONNECT);
    m_pFrame->OnDeskCommand(choice);
    EXPECT_FALSE(m_pFrame->ConnectTimerRunning());
    // Waits past the time a retry would have been made, so that a connection attempt would show up
    // in the count that follows.
    PumpFor(CONNECT_DELAY_MS + 500);
    EXPECT_EQ(m_host.CountAccepts(QUIET_MS), 0) << "the retry reconnected";
    EXPECT_FALSE(m_pFrame->IsConnected());
}

// ---------------------------------------------------------------------------
// Private files

TEST_F(FilesTest, TheLineLogFromTheEnvironmentIsPrivateAndNeverWrittenThroughALink)
{
    const std::string victim = m_scratch.Path() + "/victim";
    ASSERT_TRUE(WriteFile(victim, "keep me"));
    struct Case {
        const char* what;
        bool link;         // a symbolic link to the victim at the name
        int existingMode;  // a file of this user there already; 0: none
        bool opens;
    };
    const Case cases[] = {
        {"a new file", false, 0, true},
        {"a link at the name", true, 0, false},
        {"a file of this user that others could read", false, 0644, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a name of its own, log-1 to log-3, so what one leaves behind does not
        // affect the next.
        const std::string path = m_scratch.Path() + "/log-" + std::to_string(++n);
        if (c.link) {
            ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
        }
        if (c.existingMode != 0) {
            ASSERT_TRUE(WriteFile(path, "old"));
            // Set with chmod because the mode a file is created with is reduced by the umask. The
            // case needs 0644 exactly, to show that it is narrowed to 0600.
            ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(c.existingMode)));
        }
        Drop();
        m_pFrame = new VelmarFrame();
        CEnvVar variable("VELMAR_LOG", path);
        SetupOffline();
        m_pFrame->StartLineLogFromEnvironment();
        EXPECT_EQ(m_pFrame->LineLogOn(), c.opens) << c.what;
        if (c.opens) {
            EXPECT_EQ(ModeOf(path), 0600) << c.what;
        } else {
            // The link must still be there: replacing it with a file would be a different outcome
            // from refusing to open it.
            EXPECT_TRUE(IsLink(path)) << c.what;
        }
        EXPECT_EQ(ReadWholeFile(victim), "keep me") << c.what;
    }

    // The reason is named.
    Drop();
    m_pFrame = new VelmarFrame();
    // A path below a regular file. The system refuses it with ENOTDIR, whose text ends the note.
    const std::string under = victim + "/velmar.log";
    CEnvVar variable("VELMAR_LOG", under);
    SetupOffline();
    m_pFrame->StartLineLogFromEnvironment();
    EXPECT_EQ(Note(), "Could not write the line log " + under + ": Not a directory");
}

TEST_F(FilesTest, AStateFolderOfSomeoneElseOrWritableByOthersIsRefused)
{
    const std::string state = m_scratch.Path() + "/state";
    const std::string folder = state + "/velmar";
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    CEnvVar variable("XDG_STATE_HOME", state);
    SetupOffline();

    // mkdir would not do for this mode: with a umask of 022 it turns 0777 into 0755, which others
    // cannot write to.
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
    EXPECT_FALSE(m_pFrame->StartLineLog());
    EXPECT_EQ(Note(), "Could not write the line log in " + folder + ": others may write to it");
    EXPECT_TRUE(FolderEntries(folder).empty());

    ASSERT_EQ(0, chmod(folder.c_str(), 0700));
    // Giving a folder away takes root, so the check of the owner runs only then. The folder is
    // handed back to root afterwards, because the success below depends on it.
    if (geteuid() == 0) {
        constexpr uid_t NOBODY = 65534;
        ASSERT_EQ(0, chown(folder.c_str(), NOBODY, NOBODY));
        EXPECT_FALSE(m_pFrame->StartLineLog());
        EXPECT_EQ(Note(), "Could not write the line log in " + folder + ": it belongs to someone else");
        ASSERT_EQ(0, chown(folder.c_str(), 0, 0));
    }

    // Same frame, same folder, now private and owned by this user: the refusals above came from
    // the folder's state alone.
    ASSERT_TRUE(m_pFrame->StartLineLog());
    EXPECT_EQ(ModeOf(m_pFrame->LineLogPath()), 0600);
}

TEST_F(FilesTest, AGeneratedLogNameTakenByALinkGoesToTheNextName)
{
    const std::string state = m_scratch.Path() + "/state";
    const std::string folder = state + "/velmar";
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string victim = m_scratch.Path() + "/victim";
    // Links to nothing at the names of this second and the next few.
    const time_t now = std::time(nullptr);
    // The generated name depends on the second. Taking now, now + 1 and now + 2 keeps the test
    // valid if the clock ticks between here and the start of the log.
    for (int s = 0; s < 3; ++s) {
        const std::string name = NewLineLogPath(folder, now + s);
        ASSERT_EQ(0, symlink(victim.c_str(), name.c_str()));
    }
    CEnvVar variable("XDG_STATE_HOME", state);
    SetupOffline();
    ASSERT_TRUE(m_pFrame->StartLineLog()) << Note();
    EXPECT_FALSE(IsLink(m_pFrame->LineLogPath()));
    EXPECT_EQ(ModeOf(m_pFrame->LineLogPath()), 0600);
    struct stat info {};
    // The victim was not created by the test. Opening one of the links for writing with creation
    // would have made it, so its absence is the proof.
    EXPECT_NE(0, lstat(victim.c_str(), &info)) << "the log was written through a link";
}

TEST_F(FilesTest, TheRecordingIsPrivateAndNeverWrittenThroughALink)
{
    const std::string victim = m_scratch.Path() + "/victim";
    ASSERT_TRUE(WriteFile(victim, "keep me"));
    const std::string linked = m_scratch.Path() + "/linked.script";
    ASSERT_EQ(0, symlink(victim.c_str(), linked.c_str()));
    {
        CEnvVar variable("VELMAR_RECORD", linked);
        SetupOffline();
    }
    // The frame goes before the victim is read, so anything written while closing is counted too.
    Drop();
    EXPECT_EQ(ReadWholeFile(victim), "keep me");

    const std::string plain = m_scratch.Path() + "/plain.script";
    m_pFrame = new VelmarFrame();
    {
        CEnvVar variable("VELMAR_RECORD", plain);
        SetupOffline();
    }
    EXPECT_EQ(ModeOf(plain), 0600);
}

// The descriptors of this process without close-on-exec, with what they are.
std::vector<std::string> InheritableDescriptors()
{
    std::vector<std::string> found;
    // The listing includes the descriptor that opendir itself used. It is closed by now, so fcntl
    // fails on it and it is skipped.
    for (const std::string& entry : FolderEntries("/proc/self/fd")) {
        const int fd = std::atoi(entry.c_str());
        const int flags = fcntl(fd, F_GETFD);
        if (fd <= STDERR_FILENO || flags < 0 || (flags & FD_CLOEXEC) != 0)
            continue;
        char target[256] = {};
        // readlink adds no terminating zero and returns the length, or -1 on failure. The string
        // is therefore built from n, and a failure gives an empty target.
        const ssize_t n = readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof target - 1);
        found.push_back(entry + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    }
    return found;
}

// No program is started for the pictures folder any more; whatever the
// window starts later inherits none of its descriptors: the link, the line
// log and everything else the window opens are close-on-exec. (What this
// test program was given by whoever started it is left out.)
TEST_F(FilesTest, EveryDescriptorOfTheWindowIsCloseOnExec)
{
    // Taken before anything is set up. Entries are compared as number and target together, so a
    // number reused for another file counts as new.
    const std::vector<std::string> before = InheritableDescriptors();
    CUserDirsFile tool(m_scratch.Path());
    const std::string pictures = m_scratch.Path() + "/pictures";
    ASSERT_EQ(0, mkdir(pictures.c_str(), 0700));
    tool.Answer(pictures);
    const std::string log = m_scratch.Path() + "/line.log";
    CEnvVar variable("VELMAR_LOG", log);
    // The link, the log and the picture are all exercised before the second listing, so
    // descriptors left open by them are seen.
    SetupConnected();
    m_pFrame->StartLineLogFromEnvironment();
    ASSERT_TRUE(m_pFrame->LineLogOn());
    wxString shown;
    ASSERT_TRUE(m_pFrame->SavePicture(&shown)) << Note();
    EXPECT_EQ(FolderEntries(pictures).size(), 1u) << "the picture went to the folder the file names";

    std::string inherited;
    for (const std::string& fd : InheritableDescriptors())
        if (std::find(before.begin(), before.end(), fd) == before.end())
            inherited += fd + "\n";
    EXPECT_EQ(inherited, "");
}

// ---------------------------------------------------------------------------
// Pictures

TEST_F(FilesTest, APicturesFolderWhoseNameIsNotUtf8OrHoldsQuotesAndDollarsIsUsedAsItIs)
{
    CUserDirsFile tool(m_scratch.Path());
    // The shell of xdg-user-dir joined runs of blanks into one space.
    const std::string kFolders[] = {"/Bild\xE9r \"mine\" $HOME 'x'", "/Two  spaces\tand a tab `x` \\"};
    for (const std::string& name : kFolders) {
        const std::string folder = m_scratch.Path() + name;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << name;
        tool.Answer(folder);
        SetupOffline();
        wxString shown;
        ASSERT_TRUE(m_pFrame->SavePicture(&shown)) << Note();
        const std::vector<std::string> names = FolderEntries(folder);
        // Exactly one entry also rules out a temporary file left beside the picture.
        ASSERT_EQ(names.size(), 1u) << "a picture and nothing else in " << name;
        EXPECT_EQ(names[0].rfind("velmar-", 0), 0u);
        EXPECT_EQ(ModeOf(folder + "/" + names[0]), 0600);
        wxImage picture;
        const std::string png = ReadWholeFile(folder + "/" + names[0]);
        // The stream reads straight from the string's memory without copying, so png must outlive
        // it.
        wxMemoryInputStream stream(png.data(), png.size());
        EXPECT_TRUE(picture.LoadFile(stream, wxBITMAP_TYPE_PNG));
        EXPECT_EQ(Note(), "Saved " + DisplayName(folder + "/" + names[0]));
    }
}

// Fills a file system to the last byte.
void Fill(const std::string& folder)
{
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Whole blocks go first for speed. When no more of a block can be written, the second loop
    // takes what room is left a byte at a time. If the file could not be opened, both loops are
    // skipped.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

// Inside the namespace, with a small file system at VELMAR_TEST_FULL.
TEST_F(FilesTest, DISABLED_OnAFullDiskNeitherThePictureNorTheLineLogIsReportedWritten)
{
    // Set by the partner test below, which also mounts the small file system there.
    const char* full = std::getenv("VELMAR_TEST_FULL");
    ASSERT_NE(full, nullptr);
    const std::string folder = full;
    CUserDirsFile tool(m_scratch.Path());
    tool.Answer(folder + "/pictures");
    const std::string log = folder + "/line.log";
    CEnvVar variable("VELMAR_LOG", log);
    SetupOffline();
    // The log is opened and the pictures folder made before the disk is filled, since both need
    // room. What fails afterwards is then the writing, not the opening.
    m_pFrame->StartLineLogFromEnvironment();
    ASSERT_TRUE(m_pFrame->LineLogOn()) << Note();
    ASSERT_EQ(0, mkdir((folder + "/pictures").c_str(), 0700));
    Fill(folder);

    wxString shown;
    EXPECT_FALSE(m_pFrame->SavePicture(&shown));
    EXPECT_EQ(Note().rfind("Could not write ", 0), 0u) << Note();
    EXPECT_NE(Note().find("No space left on device"), std::string::npos) << Note();
    // The failed save must clean up after itself: a truncated file under a picture's name would
    // look like a saved one.
    EXPECT_TRUE(FolderEntries(folder + "/pictures").empty()) << "a part of a picture was left";

    // The line log's next entry cannot be written: it stops and says so.
    for (int i = 0; i < 50 && m_pFrame->LineLogOn(); ++i)
        Rx(HostPoll(QLSA, POLL_B));
    EXPECT_FALSE(m_pFrame->LineLogOn());
    // The note may come only with a later event, after the log has already stopped, so it is
    // waited for by pumping.
    EXPECT_TRUE(PumpUntil([&] { return Note().find("stopped") != std::string::npos; }, WAIT_MS)) << Note();
    EXPECT_EQ(Note(), "The line log " + log + " stopped: No space left on device");
}

TEST_F(FilesTest, OnAFullDiskNeitherThePictureNorTheLineLogIsReportedWritten)
{
    const std::string refusal = MountNamespaceRefusal();
    if (!refusal.empty())
        GTEST_SKIP() << refusal;
    const std::string full = m_scratch.Path() + "/full";
    ASSERT_EQ(0, mkdir(full.c_str(), 0700));
    // The child that runs the disabled test inherits this and finds the folder by it.
    CEnvVar variable("VELMAR_TEST_FULL", full);
    // The file system holds 256 KiB, which Fill uses up quickly. It is mounted in the namespace of
    // the child run, so the folder seen by this process stays an ordinary one.
    const int status = RunTestsInMountNamespace("mount -t tmpfs -o size=256k velmar-full " + ShellQuote(full),
                                                "FilesTest.DISABLED_OnAFullDisk*", NAMESPACE_RUN_MS);
    EXPECT_EQ(status, 0) << "the test inside the namespace failed (its output is above)";
}

// ---------------------------------------------------------------------------
// The line log's size bound

TEST_F(FilesTest, TheLineLogStopsAtItsSizeBoundAndSaysSo)
{
    const std::string log = m_scratch.Path() + "/line.log";
    CEnvVar variable("VELMAR_LOG", log);
    // The k stands for 1000 here, not 1024: the limit in the last note is 4000 bytes.
    CEnvVar bound("VELMAR_LOG_MAX", "4k");
    SetupOffline();
    m_pFrame->StartLineLogFromEnvironment();
    ASSERT_TRUE(m_pFrame->LineLogOn());
    // The count only keeps a log without a bound from looping for ever. 200 polls reach 4000 bytes
    // if each adds 20 or more.
    for (int i = 0; i < 200 && m_pFrame->LineLogOn(); ++i)
        Rx(HostPoll(QLSA, POLL_B));
    EXPECT_FALSE(m_pFrame->LineLogOn()) << "the log went on past its bound";
    struct stat info {};
    ASSERT_EQ(0, stat(log.c_str(), &info));
    // The bound, the line that says so, and the trailer.
    EXPECT_LE(info.st_size, 4000 + 200);
    // A log that stops by itself must still be closed properly, with the trailer as its end; the
    // 200 bytes allowed above leave room for it.
    EXPECT_TRUE(EndsWithLogTrailer(log));
    EXPECT_TRUE(PumpUntil([&] { return Note().find("stopped") != std::string::npos; }, WAIT_MS)) << Note();
    EXPECT_EQ(Note(), "The line log " + log + " stopped: it reached its size limit of 4000 bytes");
}

}  // namespace
