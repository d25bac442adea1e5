// Tests of the TCP link against a real listener on 127.0.0.1, with the
// link's events delivered through the toolkit's event queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commssocket-wx.h"
#include "support_files.h"
#include "support_namespace.h"
#include "support_net.h"
#include "support_wx.h"

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr int EVENT_WAIT_MS = 5000;
constexpr int PEER_WAIT_MS = 5000;
// Long enough for a stray event to be delivered if one had been posted.
constexpr int QUIET_MS = 150;

// ---------------------------------------------------------------------------
// The far end of the link.

// One accepted connection, seen from the host's side.
class CPeer {
public:
    explicit CPeer(int fd = -1) : m_nSocket(fd) {}
    ~CPeer() { Close(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    CPeer(CPeer&& other) noexcept : m_nSocket(other.m_nSocket) { other.m_nSocket = -1; }
    CPeer& operator=(CPeer&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_nSocket = other.m_nSocket;
            other.m_nSocket = -1;
        }
        return *this;
    }

    bool IsOpen() const { return m_nSocket >= 0; }
    int Fd() const { return m_nSocket; }

    bool SendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_nSocket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until want bytes have come, the stream ends or timeoutMs passes.
    std::string Read(size_t want, int timeoutMs)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want) {
            const int left = MsUntil(end);
            if (left <= 0)
                break;
            pollfd pfd{m_nSocket, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = recv(m_nSocket, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // True when the stream ends (orderly close or reset) within timeoutMs;
    // bytes that arrive first are discarded.
    bool WaitForEnd(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = MsUntil(end);
            if (left <= 0)
                return false;
            pollfd pfd{m_nSocket, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char buffer[4096];
            if (recv(m_nSocket, buffer, sizeof(buffer), 0) <= 0)
                return true;
        }
    }

    // True when nothing at all arrives within ms.
    bool StaysSilent(int ms)
    {
        pollfd pfd{m_nSocket, POLLIN, 0};
        return poll(&pfd, 1, ms) == 0;
    }

    // Closes with a reset instead of an orderly end of stream.
    void Reset()
    {
        linger lin{1, 0};
        setsockopt(m_nSocket, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
        Close();
    }

    void Close()
    {
        if (m_nSocket >= 0)
            close(m_nSocket);
        m_nSocket = -1;
    }

    static int MsUntil(std::chrono::steady_clock::time_point end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return static_cast<int>(left.count());
    }

private:
    int m_nSocket;
};

// A socket bound to a free loopback port; listening unless asked not to, in
// which case it only reserves the port so that connecting there is refused.
class CTestListener {
public:
    explicit CTestListener(bool listening = true)
    {
        m_nSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        inet_pton(AF_INET, LOOPBACK, &addr.sin_addr);
        if (bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return;
        socklen_t len = sizeof(addr);
        getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        if (listening)
            listen(m_nSocket, 64);
    }
    ~CTestListener() { close(m_nSocket); }
    CTestListener(const CTestListener&) = delete;
    CTestListener& operator=(const CTestListener&) = delete;

    unsigned short Port() const { return m_nPort; }

    CPeer Accept(int timeoutMs = PEER_WAIT_MS)
    {
        pollfd pfd{m_nSocket, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return CPeer();
        return CPeer(accept(m_nSocket, nullptr, nullptr));
    }

private:
    int m_nSocket = -1;
    unsigned short m_nPort = 0;
};

// ---------------------------------------------------------------------------
// The link's owner.

struct CRecordedEvent {
    std::string strType;
    int nId;
    std::string strBytes;  // the payload, one byte per character
    bool bLatin1;          // every character of the payload was below 256
    wxCommandEvent event{};  // as it came, for ReadHandled
};

class CRecorder : public wxEvtHandler {
public:
    CRecorder()
    {
        Bind(EVT_COMMS_CONNECT, [this](wxCommandEvent& e) { Record("CONNECT", e); });
        Bind(EVT_COMMS_DISCONNECT, [this](wxCommandEvent& e) { Record("DISCONNECT", e); });
        Bind(EVT_COMMS_DATARX, [this](wxCommandEvent& e) { Record("DATARX", e); });
    }

    std::vector<CRecordedEvent> m_events;

    std::vector<std::string> Types() const
    {
        std::vector<std::string> types;
        for (const CRecordedEvent& e : m_events)
            types.push_back(e.strType);
        return types;
    }

    size_t Count(const std::string& type) const
    {
        size_t n = 0;
        for (const CRecordedEvent& e : m_events)
            n += e.strType == type ? 1 : 0;
        return n;
    }

    std::string ReceivedBytes() const
    {
        std::string all;
        for (const CRecordedEvent& e : m_events) {
            if (e.strType == "DATARX")
                all += e.strBytes;
        }
        return all;
    }

private:
    void Record(const char* type, wxCommandEvent& event)
    {
        CRecordedEvent rec{type, event.GetId(), std::string(), true, event};
        for (wxUniChar ch : event.GetString()) {
            const auto code = ch.GetValue();
            rec.bLatin1 = rec.bLatin1 && code < 256;
            rec.strBytes.push_back(static_cast<char>(code));
        }
        m_events.push_back(rec);
    }
};

class CommsSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_listener.Port(), 0);
        m_link.SetHandler(&m_recorder);
    }

    // Connects the link and accepts the connection on the host's side.
    CPeer ConnectPeer()
    {
        EXPECT_TRUE(m_link.Connect(LOOPBACK, m_listener.Port()));
        CPeer peer = m_listener.Accept();
        EXPECT_TRUE(peer.IsOpen());
        return peer;
    }

    // Returns once the receive thread has delivered a first read, so that it
    // is known to be reading rather than still starting up.
    void PrimeReader(CPeer& peer)
    {
        const size_t before = m_recorder.Count("DATARX");
        ASSERT_TRUE(peer.SendAll("x"));
        ASSERT_TRUE(PumpUntil([&] { return m_recorder.Count("DATARX") > before; }, EVENT_WAIT_MS));
    }

    bool WaitForEvents(const std::string& type, size_t count)
    {
        return PumpUntil([&] { return m_recorder.Count(type) >= count; }, EVENT_WAIT_MS);
    }

    // Destroyed in reverse order: the link, and with it the receive thread,
    // goes before the handler it posts to.
    CRecorder m_recorder;
    CTestListener m_listener;
    CCommsSocket m_link;
};

using Events = std::vector<std::string>;

std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Runs action, which ends a connection and joins its receive thread. If it
// has not returned within ms, closes the peer: a receive thread still
// blocked in recv then ends, the join returns and the test fails instead of
// hanging. Returns whether action returned on its own.
bool FinishesWithin(const std::function<void()>& action, CPeer& peer, int ms)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool bDone = false;
    bool bRescued = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, std::chrono::milliseconds(ms), [&] { return bDone; })) {
            peer.Close();
            bRescued = true;
        }
    });
    action();
    {
        std::lock_guard<std::mutex> lock(mutex);
        bDone = true;
    }
    finished.notify_one();
    watchdog.join();
    return !bRescued;
}

size_t ThreadCount()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    size_t n = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    return n;
}

// ---------------------------------------------------------------------------
// Connecting

TEST_F(CommsSocketTest, ConnectToPortWithoutListenerFailsAndPostsNothing)
{
    CTestListener reserved(false);

    EXPECT_FALSE(m_link.Connect(LOOPBACK, reserved.Port()));

    EXPECT_FALSE(m_link.IsConnected());
    PumpFor(QUIET_MS);
    EXPECT_TRUE(m_recorder.m_events.empty());
    EXPECT_EQ(m_link.Send("abc", 3), 0);
}

TEST_F(CommsSocketTest, HostThatNeverAnswersFailsTheAttemptAtTheLimitAsARefusalDoes)
{
    CUnansweringHost host;
    ASSERT_TRUE(host.IsFull()) << "the accept queue did not fill";
    const size_t threadsBefore = ThreadCount();

    const auto start = std::chrono::steady_clock::now();
    const bool connected = m_link.Connect(LOOPBACK, static_cast<unsigned short>(host.Port()));
    const auto spent = std::chrono::steady_clock::now() - start;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();

    EXPECT_FALSE(connected);
    // Not cut short, and not the system's own time-out of minutes either.
    EXPECT_GE(ms, COMMS_CONNECT_LIMIT_MS - 500);
    EXPECT_LE(ms, COMMS_CONNECT_LIMIT_MS + 1000);
    EXPECT_FALSE(m_link.IsConnected());
    PumpFor(QUIET_MS);
    EXPECT_TRUE(m_recorder.m_events.empty());
    EXPECT_EQ(m_link.Send("abc", 3), 0);
    EXPECT_LE(ThreadCount(), threadsBefore);

    // The link is as a refused attempt leaves it: the next attempt connects.
    CPeer peer = ConnectPeer();
    EXPECT_TRUE(peer.IsOpen());
}

TEST_F(CommsSocketTest, EventsComeAsConnectThenDataThenOneDisconnectWhenPeerCloses)
{
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(peer.SendAll("first"));
    ASSERT_TRUE(WaitForEvents("DATARX", 1));
    ASSERT_TRUE(peer.SendAll("second"));
    peer.Close();

    ASSERT_TRUE(WaitForEvents("DISCONNECT", 1));
    PumpFor(QUIET_MS);

    const std::vector<CRecordedEvent>& events = m_recorder.m_events;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().strType, "CONNECT");
    EXPECT_EQ(events.back().strType, "DISCONNECT");
    EXPECT_EQ(m_recorder.Count("CONNECT"), 1u);
    EXPECT_EQ(m_recorder.Count("DISCONNECT"), 1u);
    for (const CRecordedEvent& e : events) {
        EXPECT_EQ(e.nId, 0) << e.strType;
        if (e.strType != "DATARX") {
            EXPECT_TRUE(e.strBytes.empty()) << e.strType;
        }
    }
    EXPECT_EQ(m_recorder.ReceivedBytes(), "firstsecond");
}

TEST_F(CommsSocketTest, ReadsWaitInTheHostOnceTheBoundOfPendingReadsIsReached)
{
    m_link.SetMaxPendingReads(2);
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(peer.SendAll("a"));
    ASSERT_TRUE(WaitForEvents("DATARX", 1));
    ASSERT_TRUE(peer.SendAll("b"));
    ASSERT_TRUE(WaitForEvents("DATARX", 2));

    // Two reads are posted and none handled: the third stays in the socket.
    ASSERT_TRUE(peer.SendAll("c"));
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.Count("DATARX"), 2u);

    m_link.ReadHandled();
    ASSERT_TRUE(WaitForEvents("DATARX", 3));
    EXPECT_EQ(m_recorder.ReceivedBytes(), "abc");

    // A link waiting for room still closes at once, without an event.
    m_link.ReadHandled();
    ASSERT_TRUE(peer.SendAll("d"));
    ASSERT_TRUE(WaitForEvents("DATARX", 4));
    ASSERT_TRUE(peer.SendAll("e"));
    PumpFor(QUIET_MS);
    m_link.Close();
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.Count("DATARX"), 4u);
    EXPECT_FALSE(m_link.IsConnected());
}

TEST_F(CommsSocketTest, LinkDroppedByPeerNoLongerSends)
{
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(m_link.IsConnected());
    peer.Close();
    ASSERT_TRUE(WaitForEvents("DISCONNECT", 1));

    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_EQ(m_link.Send("abc", 3), 0);
}

TEST_F(CommsSocketTest, ConnectOnConnectedLinkDeliversOldDisconnectBeforeNewConnect)
{
    CPeer first = ConnectPeer();
    PrimeReader(first);

    CPeer second;
    EXPECT_TRUE(FinishesWithin([&] { second = ConnectPeer(); }, first, PEER_WAIT_MS))
        << "the old receive thread was not woken";
    ASSERT_TRUE(WaitForEvents("CONNECT", 2));
    PumpFor(QUIET_MS);

    EXPECT_EQ(m_recorder.Types(), (Events{"CONNECT", "DATARX", "DISCONNECT", "CONNECT"}));
    EXPECT_TRUE(first.WaitForEnd(PEER_WAIT_MS)) << "the old connection stays open";
    EXPECT_TRUE(m_link.IsConnected());
    EXPECT_EQ(m_link.Send("new", 3), 3);
    EXPECT_EQ(second.Read(3, PEER_WAIT_MS), "new");
}

TEST_F(CommsSocketTest, LinkWithoutHandlerConnectsSendsAndNoticesDrop)
{
    CCommsSocket link;
    ASSERT_TRUE(link.Connect(LOOPBACK, m_listener.Port()));
    CPeer peer = m_listener.Accept();
    ASSERT_TRUE(peer.IsOpen());

    EXPECT_EQ(link.Send("ping", 4), 4);
    EXPECT_EQ(peer.Read(4, PEER_WAIT_MS), "ping");
    ASSERT_TRUE(peer.SendAll("lost"));
    peer.Close();

    EXPECT_TRUE(PumpUntil([&] { return !link.IsConnected(); }, EVENT_WAIT_MS));
    EXPECT_EQ(link.Send("late", 4), 0);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(CommsSocketTest, BurstLargerThanOneReadArrivesCompleteInReadsOfAtMost4096Bytes)
{
    const std::string burst = Pattern(5 * COMMS_RX_BUFFER + 123);
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(peer.SendAll(burst));
    peer.Close();

    ASSERT_TRUE(WaitForEvents("DISCONNECT", 1));

    size_t largest = 0;
    for (const CRecordedEvent& e : m_recorder.m_events) {
        if (e.strType != "DATARX")
            continue;
        EXPECT_GE(e.strBytes.size(), 1u);
        EXPECT_LE(e.strBytes.size(), static_cast<size_t>(COMMS_RX_BUFFER));
        largest = std::max(largest, e.strBytes.size());
    }
    // With the whole burst pending, reads fill the buffer.
    EXPECT_EQ(largest, static_cast<size_t>(COMMS_RX_BUFFER));
    EXPECT_TRUE(m_recorder.ReceivedBytes() == burst) << "bytes lost, duplicated or reordered";
}

TEST_F(CommsSocketTest, EveryByteValueArrivesUnchangedOneCharacterPerByte)
{
    // NUL first and last, so that a payload cut at a NUL shows.
    const std::string bytes = AllByteValues() + AllByteValues() + std::string(1, '\0');
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(peer.SendAll(bytes));

    ASSERT_TRUE(PumpUntil([&] { return m_recorder.ReceivedBytes().size() >= bytes.size(); }, EVENT_WAIT_MS));

    for (const CRecordedEvent& e : m_recorder.m_events)
        EXPECT_TRUE(e.bLatin1) << "a byte became a character above 255";
    EXPECT_TRUE(m_recorder.ReceivedBytes() == bytes);
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(CommsSocketTest, SendDeliversEveryByteEvenWhenTheSocketBufferFills)
{
    const std::string data = Pattern(4 * 1024 * 1024);
    CPeer peer = ConnectPeer();
    std::string got;
    std::thread reader([&] { got = peer.Read(data.size(), 20000); });

    const int sent = m_link.Send(data.data(), static_cast<int>(data.size()));
    reader.join();

    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_TRUE(got == data) << "peer got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(CommsSocketTest, SendWithoutDataOrLengthSendsNothingAndReturnsZero)
{
    CPeer peer = ConnectPeer();
    const char text[] = "abc";
    struct Case {
        const char* name;
        int (*send)(CCommsSocket&, const char*);
    };
    const Case cases[] = {
        {"zero length", [](CCommsSocket& l, const char* d) { return l.Send(d, 0); }},
        {"negative length", [](CCommsSocket& l, const char* d) { return l.Send(d, -1); }},
        {"null bytes", [](CCommsSocket& l, const char*) { return l.Send(static_cast<const char*>(nullptr), 3); }},
        {"null data", [](CCommsSocket& l, const char*) { return l.Send(static_cast<const void*>(nullptr), 3); }},
        {"zero length, untyped", [](CCommsSocket& l, const char* d) { return l.Send(static_cast<const void*>(d), 0); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.send(m_link, text), 0) << c.name;

    EXPECT_TRUE(peer.StaysSilent(QUIET_MS));
    EXPECT_TRUE(m_link.IsConnected());
    EXPECT_EQ(m_link.Send(text, 3), 3);
    EXPECT_EQ(peer.Read(3, PEER_WAIT_MS), "abc");
}

std::atomic<int> g_nSigpipes{0};

void CountSigpipe(int)
{
    g_nSigpipes.fetch_add(1);
}

// Counts SIGPIPE instead of letting it end the test program.
class CSigpipeCounter {
public:
    CSigpipeCounter()
    {
        struct sigaction action {};
        action.sa_handler = &CountSigpipe;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &m_old);
        g_nSigpipes = 0;
    }
    ~CSigpipeCounter() { sigaction(SIGPIPE, &m_old, nullptr); }
    CSigpipeCounter(const CSigpipeCounter&) = delete;
    CSigpipeCounter& operator=(const CSigpipeCounter&) = delete;

private:
    struct sigaction m_old {};
};

TEST_F(CommsSocketTest, PeerResetDuringSendEndsTheSendWithoutSigpipe)
{
    CSigpipeCounter sigpipes;
    // More than the two socket buffers hold, so Send is still blocked in the
    // middle of it when the peer resets.
    const std::string data = Pattern(16 * 1024 * 1024);
    // Once both ends' queues are full, the reset comes while Send waits.
    // Send's next call fails on a broken pipe, the case that raises SIGPIPE,
    // only when the receive thread has taken the reset error first; that
    // race goes either way, so several rounds make sure it is met.
    for (int round = 0; round < 10; ++round) {
        CPeer peer = ConnectPeer();
        std::thread resetter([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_WAIT_MS);
            int pending = 0;
            while (std::chrono::steady_clock::now() < end) {
                ioctl(peer.Fd(), FIONREAD, &pending);
                if (pending >= 64 * 1024)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            peer.Reset();
        });

        const int sent = m_link.Send(data.data(), static_cast<int>(data.size()));
        resetter.join();

        EXPECT_GE(sent, 0) << "round " << round;
        EXPECT_LT(sent, static_cast<int>(data.size())) << "round " << round;
        ASSERT_TRUE(WaitForEvents("DISCONNECT", static_cast<size_t>(round) + 1)) << "round " << round;
    }
    EXPECT_EQ(g_nSigpipes.load(), 0);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(CommsSocketTest, CloseOnLinkThatNeverConnectedDoesNothing)
{
    m_link.Close();
    m_link.Close();

    PumpFor(QUIET_MS);
    EXPECT_TRUE(m_recorder.m_events.empty());
    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_EQ(m_link.Send("abc", 3), 0);
}

TEST_F(CommsSocketTest, CloseEndsConnectionWithOneDisconnectAndSecondCloseAddsNothing)
{
    CPeer peer = ConnectPeer();
    PrimeReader(peer);

    EXPECT_TRUE(FinishesWithin([&] { m_link.Close(); }, peer, PEER_WAIT_MS))
        << "the receive thread was not woken";
    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_TRUE(peer.WaitForEnd(PEER_WAIT_MS));
    ASSERT_TRUE(WaitForEvents("DISCONNECT", 1));

    m_link.Close();
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.Types(), (Events{"CONNECT", "DATARX", "DISCONNECT"}));
    EXPECT_EQ(m_link.Send("abc", 3), 0);
}

TEST_F(CommsSocketTest, DestroyingConnectedLinkEndsTheConnection)
{
    CPeer peer;
    {
        CCommsSocket link;
        ASSERT_TRUE(link.Connect(LOOPBACK, m_listener.Port()));
        peer = m_listener.Accept();
        ASSERT_TRUE(peer.IsOpen());
    }
    EXPECT_TRUE(peer.WaitForEnd(PEER_WAIT_MS));
}

TEST_F(CommsSocketTest, RepeatedConnectAndCloseLeaveNoReceiveThreadBehind)
{
    // One cycle first, so threads the toolkit or the resolver start on first
    // use are not counted against the link.
    {
        CPeer peer = ConnectPeer();
        m_link.Close();
    }
    const size_t before = ThreadCount();
    ASSERT_GT(before, 0u);

    for (int i = 0; i < 50; ++i) {
        CPeer peer = ConnectPeer();
        ASSERT_TRUE(peer.IsOpen()) << "cycle " << i;
        ASSERT_NO_FATAL_FAILURE(PrimeReader(peer)) << "cycle " << i;
        if (i % 2 == 0)
            ASSERT_TRUE(FinishesWithin([&] { m_link.Close(); }, peer, PEER_WAIT_MS)) << "cycle " << i;
        else
            peer.Close();  // the link drops; the next Connect collects its thread
    }
    m_link.Close();

    EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= before; }, EVENT_WAIT_MS))
        << ThreadCount() << " threads, " << before << " before";
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.Count("CONNECT"), 51u);
}

// ---------------------------------------------------------------------------
// A receive thread that cannot be started

int FailThreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

// Swaps in a failing thread start for one scope.
class CThreadStartFailure {
public:
    CThreadStartFailure() : m_pfnOld(CCommsSocket::s_pfnThreadCreate) { CCommsSocket::s_pfnThreadCreate = &FailThreadCreate; }
    ~CThreadStartFailure() { CCommsSocket::s_pfnThreadCreate = m_pfnOld; }
    CThreadStartFailure(const CThreadStartFailure&) = delete;
    CThreadStartFailure& operator=(const CThreadStartFailure&) = delete;

private:
    CCommsSocket::ThreadCreateFn m_pfnOld;
};

TEST_F(CommsSocketTest, FailedReceiveThreadStartLeavesLinkClosedAfterConnectAndDisconnect)
{
    CPeer peer;
    {
        CThreadStartFailure failure;
        EXPECT_FALSE(m_link.Connect(LOOPBACK, m_listener.Port()));
        peer = m_listener.Accept();
    }

    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_EQ(m_link.Send("abc", 3), 0);
    ASSERT_TRUE(peer.IsOpen());
    EXPECT_TRUE(peer.WaitForEnd(PEER_WAIT_MS)) << "the socket was left open";
    ASSERT_TRUE(WaitForEvents("DISCONNECT", 1));
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.Types(), (Events{"CONNECT", "DISCONNECT"}));

    // Nothing is left to join, and the link connects again as usual.
    m_link.Close();
    CPeer again = ConnectPeer();
    ASSERT_TRUE(again.IsOpen());
    EXPECT_EQ(m_link.Send("ok", 2), 2);
    EXPECT_EQ(again.Read(2, PEER_WAIT_MS), "ok");
}

// ---------------------------------------------------------------------------
// Reads of an earlier connection

TEST_F(CommsSocketTest, ReadsOfAnEarlierConnectionFreeNoRoomInTheNextOnesBound)
{
    m_link.SetMaxPendingReads(2);
    CPeer first = ConnectPeer();
    ASSERT_TRUE(first.SendAll("a"));
    ASSERT_TRUE(WaitForEvents("DATARX", 1));
    ASSERT_TRUE(first.SendAll("b"));
    ASSERT_TRUE(WaitForEvents("DATARX", 2));
    m_link.Close();

    // The next connection fills its own bound while the first one's reads
    // still wait to be handled.
    CPeer second = ConnectPeer();
    ASSERT_TRUE(second.SendAll("c"));
    ASSERT_TRUE(WaitForEvents("DATARX", 3));
    ASSERT_TRUE(second.SendAll("d"));
    ASSERT_TRUE(WaitForEvents("DATARX", 4));

    // The owner handles the old reads as the window does, event by event:
    // the new connection's bound still holds.
    m_link.ReadHandled(m_recorder.m_events[1].event);
    m_link.ReadHandled(m_recorder.m_events[2].event);
    ASSERT_TRUE(second.SendAll("e"));
    PumpFor(QUIET_MS);
    ASSERT_TRUE(second.SendAll("f"));
    PumpFor(QUIET_MS);
    EXPECT_EQ(m_recorder.ReceivedBytes(), "abcd") << "reads past the bound of 2";

    // A read of its own makes room for one more.
    m_link.ReadHandled(m_recorder.m_events.back().event);
    ASSERT_TRUE(WaitForEvents("DATARX", 5));
    EXPECT_EQ(m_recorder.ReceivedBytes().substr(0, 5), "abcde");
}

// ---------------------------------------------------------------------------
// Several addresses, the reason of a failure, and name lookup

// A loopback address of either family with a port.
CLinkAddress LoopbackAddress(int family, unsigned short port)
{
    CLinkAddress address;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        address.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        inet_pton(AF_INET, LOOPBACK, &in4->sin_addr);
        address.length = sizeof(sockaddr_in);
    }
    return address;
}

bool Ipv6LoopbackWorks()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const CLinkAddress any = LoopbackAddress(AF_INET6, 0);
    const bool works = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&any.address), any.length) == 0;
    if (fd >= 0)
        close(fd);
    return works;
}

TEST_F(CommsSocketTest, EachAddressIsTriedInTurnUntilOneAccepts)
{
    if (!Ipv6LoopbackWorks())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    // Nothing listens on ::1 at the host's port; the host is on 127.0.0.1.
    const std::vector<CLinkAddress> addresses = {LoopbackAddress(AF_INET6, m_listener.Port()),
                                                 LoopbackAddress(AF_INET, m_listener.Port())};
    ASSERT_TRUE(m_link.ConnectToAny(addresses, COMMS_CONNECT_LIMIT_MS)) << m_link.LastError();
    CPeer peer = m_listener.Accept();
    ASSERT_TRUE(peer.IsOpen());
    EXPECT_EQ(m_link.Send("ok", 2), 2);
    EXPECT_EQ(peer.Read(2, PEER_WAIT_MS), "ok");
    ASSERT_TRUE(WaitForEvents("CONNECT", 1));

    // When none accepts, the reason is the last address's.
    CTestListener reserved(false);
    const std::vector<CLinkAddress> none = {LoopbackAddress(AF_INET6, reserved.Port()),
                                            LoopbackAddress(AF_INET, reserved.Port())};
    EXPECT_FALSE(m_link.ConnectToAny(none, COMMS_CONNECT_LIMIT_MS));
    EXPECT_EQ(m_link.LastError(), "Connection refused");
}

TEST_F(CommsSocketTest, AFailedAttemptNamesItsReason)
{
    CTestListener reserved(false);
    EXPECT_FALSE(m_link.Connect(LOOPBACK, reserved.Port()));
    EXPECT_EQ(m_link.LastError(), "Connection refused");

    // An address that never answers has the time-out for its reason, and
    // takes only its share of the time when another follows.
    CUnansweringHost host;
    ASSERT_TRUE(host.IsFull()) << "the accept queue did not fill";
    const unsigned short silent = static_cast<unsigned short>(host.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_link.ConnectToAny({LoopbackAddress(AF_INET, silent), LoopbackAddress(AF_INET, m_listener.Port())},
                                    2000))
        << m_link.LastError();
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 1500)
        << "the first address took the second's time";
    m_link.Close();

    EXPECT_FALSE(m_link.ConnectToAny({LoopbackAddress(AF_INET, silent)}, 300));
    EXPECT_EQ(m_link.LastError(), "Connection timed out");
}

// The host socket is not handed to programs the terminal starts.
TEST_F(CommsSocketTest, TheHostSocketIsCloseOnExec)
{
    CPeer peer = ConnectPeer();
    ASSERT_TRUE(peer.IsOpen());
    int socketsWithoutCloexec = 0;
    DIR* dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] == '.' || readlink(link.c_str(), target, sizeof target - 1) <= 0)
            continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        sockaddr_storage remote{};
        socklen_t remoteLength = sizeof remote;
        // The link's socket: connected to the listener's port from this side.
        if (std::string(target).rfind("socket:", 0) != 0 || fd == peer.Fd() ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
            remote.ss_family != AF_INET ||
            ntohs(reinterpret_cast<sockaddr_in*>(&remote)->sin_port) != m_listener.Port())
            continue;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            ++socketsWithoutCloexec;
    }
    closedir(dir);
    EXPECT_EQ(socketsWithoutCloexec, 0);
}

constexpr int NAMESPACE_RUN_MS = 60000;

// Inside the namespace: a resolver that never answers. The whole attempt
// ends within the connect limit, and says why.
TEST(CommsSocketInNamespace, DISABLED_UnansweredNameLookupEndsWithinTheLimit)
{
    CCommsSocket link;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.Connect("velmar-unanswered.example", 10001));
    const auto spent = std::chrono::steady_clock::now() - start;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
    EXPECT_LE(ms, COMMS_CONNECT_LIMIT_MS + 500);
    EXPECT_GE(ms, COMMS_CONNECT_LIMIT_MS - 500) << "the lookup did not wait for the resolver";
    EXPECT_EQ(link.LastError(), "The name lookup timed out");
}

// Inside the namespace: localhost is ::1 first, then 127.0.0.1.
TEST(CommsSocketInNamespace, DISABLED_LocalhostOfBothFamiliesReachesAHostOn127001)
{
    std::vector<CLinkAddress> addresses;
    std::string error;
    ASSERT_TRUE(ResolveWithin("localhost", 1, COMMS_CONNECT_LIMIT_MS, &addresses, &error)) << error;
    ASSERT_GE(addresses.size(), 2u);
    ASSERT_EQ(addresses[0].address.ss_family, AF_INET6) << "localhost does not come to ::1 first here";

    CTestListener listener;
    CCommsSocket link;
    ASSERT_TRUE(link.Connect("localhost", listener.Port())) << link.LastError();
    CPeer peer = listener.Accept();
    ASSERT_TRUE(peer.IsOpen());
    EXPECT_EQ(link.Send("ok", 2), 2);
    EXPECT_EQ(peer.Read(2, PEER_WAIT_MS), "ok");
}

TEST(CommsSocketNameLookup, AResolverThatNeverAnswersHoldsTheAttemptNoLongerThanTheLimit)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    // With the C library's own patience the lookup alone takes about 10 s;
    // the silent server's resolver is set to 3 tries of 6 s, longer than the limit.
    std::string skip;
    const int status = RunTestsBehindSilentNameServer(folder.Path(), "CommsSocketInNamespace.DISABLED_Unanswered*",
                                                      NAMESPACE_RUN_MS, &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(status, 0) << "the test inside the namespace failed (its output is above)";
}

// Test programs run side by side (ctest -j2), and a machine may have its own
// resolver on 127.0.0.1:53: neither keeps a silent server from starting, so
// the tests behind it run instead of skipping.
TEST(CommsSocketNameLookup, SilentNameServersSideBySideAndBesideAResolverOn127001AllStart)
{
    CScratchFolder first, second;
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(second.Ok());
    // A resolver of the machine on 127.0.0.1:53 (or one is there already).
    const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    if (!bound && bindError != EADDRINUSE) {
        close(resolver);
        GTEST_SKIP() << "cannot take UDP port 53: " << std::strerror(bindError);
    }
    {
        CSilentNameServer one(first.Path());
        CSilentNameServer two(second.Path());
        EXPECT_TRUE(one.Ok()) << one.Why();
        EXPECT_TRUE(two.Ok()) << two.Why();
        EXPECT_NE(one.Address(), two.Address());
        EXPECT_NE(one.Address(), "127.0.0.1");
    }
    close(resolver);
}

TEST(CommsSocketNameLookup, LocalhostOfBothFamiliesIsReachedAt127001)
{
    const std::string refusal = MountNamespaceRefusal();
    if (!refusal.empty())
        GTEST_SKIP() << refusal;
    if (!Ipv6LoopbackWorks())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string hosts = folder.Path() + "/hosts";
    // As a standard Debian /etc/hosts has it.
    ASSERT_TRUE(WriteFile(hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"));
    const int status = RunTestsInMountNamespace("mount --bind " + ShellQuote(hosts) + " /etc/hosts",
                                                "CommsSocketInNamespace.DISABLED_Localhost*", NAMESPACE_RUN_MS);
    EXPECT_EQ(status, 0) << "the test inside the namespace failed (its output is above)";
}

}  // namespace
