// The tools' common library without any display: the ordered deadlines, the
// loop's wait, the stop signal that ends it, and the frame of the trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "eventloop.h"
#include "stopsignal.h"
#include "tooltrace.h"

namespace {

using vtools::CDeadlineSet;
using vtools::CEventLoop;

constexpr int64_t NONE = CDeadlineSet::NONE;

struct CSetDeadline {
    size_t nItem;
    int64_t nWhenMs;
};

struct DeadlineCase {
    const char* name;
    std::vector<CSetDeadline> sets;  // in this order
    int64_t nNowMs;
    std::vector<size_t> wantDue;     // earliest first
    int64_t nWantEarliest;
};

const DeadlineCase kDeadlineCases[] = {
    {"earliest first, whatever the order they were set in", {{3, 300}, {1, 100}, {2, 200}}, 250, {1, 2}, 100},
    {"a deadline equal to now is due", {{0, 100}}, 100, {0}, 100},
    {"nothing is due before its time", {{0, 101}}, 100, {}, 101},
    {"a later deadline replaces the earlier one", {{5, 100}, {5, 400}}, 200, {}, 400},
    {"an earlier deadline replaces the later one", {{5, 400}, {5, 100}}, 200, {5}, 100},
    {"NONE takes the item out", {{2, 100}, {2, NONE}}, 1000, {}, NONE},
    {"taking out an item never set is nothing", {{9, NONE}}, 1000, {}, NONE},
    {"the same time for two items keeps both, by item", {{4, 100}, {2, 100}}, 100, {2, 4}, 100},
    {"setting the same deadline again keeps one entry", {{1, 100}, {1, 100}}, 100, {1}, 100},
};

TEST(ToolsDeadlinesTest, DueItemsComeEarliestFirstAndEachOnce)
{
    for (const DeadlineCase& c : kDeadlineCases) {
        SCOPED_TRACE(c.name);
        CDeadlineSet deadlines;
        for (const CSetDeadline& set : c.sets)
            deadlines.Set(set.nItem, set.nWhenMs);
        EXPECT_EQ(deadlines.Due(c.nNowMs), c.wantDue);
        EXPECT_EQ(deadlines.Earliest(), c.nWantEarliest);
        EXPECT_EQ(deadlines.Empty(), c.nWantEarliest == NONE);
        EXPECT_EQ(deadlines.Of(c.sets.back().nItem), c.sets.back().nWhenMs);
    }
}

// Serving an item moves its deadline on; the list taken before serving still
// names each due item once, and one moved to a time already due waits for
// the next call.
TEST(ToolsDeadlinesTest, AnItemServedAndDueAgainWaitsForTheNextWake)
{
    CDeadlineSet deadlines;
    deadlines.Set(0, 100);
    deadlines.Set(1, 150);
    const std::vector<size_t> due = deadlines.Due(200);
    ASSERT_EQ(due, (std::vector<size_t>{0, 1}));
    deadlines.Set(0, 180);  // due again at once
    deadlines.Set(1, 500);
    EXPECT_EQ(deadlines.Due(200), (std::vector<size_t>{0}));
    EXPECT_EQ(deadlines.Of(1), 500);
}

struct WaitCase {
    const char* name;
    int64_t nDeadlineMs;  // item 0's, NONE for none
    int64_t nNowMs;
    int64_t nMaxWaitMs;
    int nWantMs;
};

const WaitCase kWaitCases[] = {
    {"no deadline: the longest sleep", NONE, 1000, 250, 250},
    {"a deadline sooner than the longest sleep", 1040, 1000, 250, 40},
    {"a deadline later than the longest sleep", 5000, 1000, 250, 250},
    {"a deadline past is no wait at all", 900, 1000, 250, 0},
    {"a longest sleep already past is no wait", NONE, 1000, -30, 0},
    {"a longest sleep beyond an int is cut to one", NONE, 0, INT64_MAX, INT32_MAX},
};

TEST(ToolsLoopTest, TheWaitEndsAtTheEarliestDeadlineOrTheLongestSleep)
{
    for (const WaitCase& c : kWaitCases) {
        SCOPED_TRACE(c.name);
        CEventLoop loop;
        ASSERT_TRUE(loop.IsOpen());
        loop.Deadlines().Set(0, c.nDeadlineMs);
        EXPECT_EQ(loop.WaitMs(c.nNowMs, c.nMaxWaitMs), c.nWantMs);
    }
}

TEST(ToolsLoopTest, AReadyDescriptorComesBackWithItsTag)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    CEventLoop loop;
    ASSERT_TRUE(loop.Add(fds[0], EPOLLIN, 77));
    EXPECT_EQ(loop.Wait(0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(loop.Wait(1000), 1);
    EXPECT_EQ(loop.Tag(0), 77u);
    EXPECT_NE(loop.Events(0) & EPOLLIN, 0u);
    ASSERT_TRUE(loop.Change(fds[0], 0, 77));
    EXPECT_EQ(loop.Wait(0), 0) << "a descriptor watched for nothing woke the loop";
    loop.Remove(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

// In a child of its own, which the signal handlers and the stop flag are
// for: a thread that takes SIGTERM while the loop's thread has it blocked,
// as the lookup's thread of velmar-drive may. The loop must wake at once,
// not at the end of its wait; and a descriptor that is ready beside the stop
// still comes back, without the loop's own.
constexpr int LONG_WAIT_MS = 20000;
constexpr int STOP_BOUND_MS = 2000;
constexpr int CHILD_BOUND_MS = 10000;

enum EChildResult { CHILD_OK = 0, CHILD_NOT_STOPPED = 10, CHILD_TOO_LATE, CHILD_EVENT_LOST, CHILD_SETUP };

void* SleepWithSignalsOpen(void*)
{
    for (;;)
        pause();
    return nullptr;
}

int StoppedChild(int fdReady)
{
    vtools::InstallStopSignals();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return CHILD_SETUP;
    CEventLoop loop;
    if (!loop.IsOpen() || !loop.Add(fds[0], EPOLLIN, 5))
        return CHILD_SETUP;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SleepWithSignalsOpen, nullptr) != 0)
        return CHILD_SETUP;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (write(fdReady, "r", 1) != 1)
        return CHILD_SETUP;
    const int64_t nStart = vtools::NowMs();
    const int n = loop.Wait(LONG_WAIT_MS);
    const int64_t nTook = vtools::NowMs() - nStart;
    if (n != 0 || !vtools::StopRequested())
        return CHILD_NOT_STOPPED;
    if (nTook > STOP_BOUND_MS)
        return CHILD_TOO_LATE;
    if (write(fds[1], "x", 1) != 1)
        return CHILD_SETUP;
    if (loop.Wait(LONG_WAIT_MS) != 1 || loop.Tag(0) != 5)
        return CHILD_EVENT_LOST;
    return CHILD_OK;
}

TEST(ToolsStopTest, AStopSignalOnAnotherThreadEndsTheWaitAtOnce)
{
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        _exit(StoppedChild(ready[1]));
    }
    close(ready[1]);
    pollfd pfd {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, CHILD_BOUND_MS), 1) << "the child never got ready";
    close(ready[0]);
    kill(pid, SIGTERM);
    int status = 0;
    const int64_t nEnd = vtools::NowMs() + CHILD_BOUND_MS;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && vtools::NowMs() < nEnd)
        usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the loop did not end within " << CHILD_BOUND_MS << " ms of the signal";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the signal killed the child: " << status;
    EXPECT_EQ(WEXITSTATUS(status), CHILD_OK) << "10 not stopped, 11 too late, 12 event lost, 13 set-up";
}

TEST(ToolsTraceTest, AnEntryIsTheTimeTheDirectionTheMeaningThenHex24ALine)
{
    constexpr size_t TIME_WIDTH = 12;
    std::string bytes;
    for (int i = 0; i < 50; ++i)
        bytes += static_cast<char>(i == 0 ? 0xFF : i);
    const std::vector<std::string> lines = vtools::TraceLines(true, bytes, "meaning");
    ASSERT_EQ(lines.size(), 4u);
    // HH:MM:SS.mmm, then the direction and the meaning.
    const std::string first = lines[0];
    ASSERT_GE(first.size(), TIME_WIDTH);
    for (size_t i = 0; i < TIME_WIDTH; ++i)
        EXPECT_TRUE(i == 2 || i == 5 ? first[i] == ':' : i == 8 ? first[i] == '.' : std::isdigit(first[i]) != 0)
            << first;
    EXPECT_EQ(first.substr(TIME_WIDTH), " host > term meaning");
    EXPECT_EQ(lines[1], "             FF 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17");
    EXPECT_EQ(lines[3], "             30 31");
    EXPECT_NE(vtools::TraceLines(false, "", "ACK")[0].find(" term > host ACK"), std::string::npos);
    EXPECT_EQ(vtools::TraceLines(false, "", "x").size(), 1u);
}

}  // namespace
