// The tools' common library without any display: the ordered deadlines, the
// loop's wait, the stop signal that ends it, the frame of the trace, and the
// command line's mechanics under the programs' different styles.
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
#include "tooloptions.h"
#include "tooltrace.h"

namespace {

using vtools::CDeadlineSet;
using vtools::CEventLoop;

// Serves in two roles below: passed to Set it takes an item out, and expected from Earliest or Of
// it means there is no deadline.
constexpr int64_t NONE = CDeadlineSet::NONE;

struct CSetDeadline {
    size_t nItem;
    int64_t nWhenMs;
};

struct DeadlineCase {
    const char* name;
    std::vector<CSetDeadline> sets;  // in this order
    // The time is an argument of Due, so the rows need no real clock and no sleeping.
    int64_t nNowMs;
    std::vector<size_t> wantDue;     // earliest first
    // NONE here also makes the test expect Empty() to be true, so one field covers both answers.
    int64_t nWantEarliest;
};

// In the first row, at 250, items 1 (100) and 2 (200) are due and item 3 (300) is not, so the list
// is {1, 2}. Items with equal times come in order of item number, not in the order they were set.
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
        // Asking what is due must not take anything out: in the first row Earliest, called after
        // this, still answers 100 although that deadline has passed.
        EXPECT_EQ(deadlines.Due(c.nNowMs), c.wantDue);
        EXPECT_EQ(deadlines.Earliest(), c.nWantEarliest);
        EXPECT_EQ(deadlines.Empty(), c.nWantEarliest == NONE);
        // The last Set of a row decides its item's deadline, so the expected value can be read
        // from the row itself. For the rows ending in NONE, Of must answer NONE for an item the
        // set does not hold. Each row needs at least one entry, since back() on an empty vector is
        // undefined.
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
    // At 200 the new 180 has already passed and 500 has not, so item 0 alone comes back.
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

// The wait is the smaller of the time left and the longest sleep, held between 0 and INT32_MAX. A
// deadline of 1040 at 1000 leaves 40, below 250; one of 900 would give -100 and becomes 0.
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
        // The loop is new for each row, so setting NONE leaves it without deadlines and those rows
        // need no branch of their own.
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
    // Nothing has been written yet, so a wait of zero must return without an event.
    EXPECT_EQ(loop.Wait(0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The byte is already in the pipe; the 1000 ms only limit how long a failing test takes.
    ASSERT_EQ(loop.Wait(1000), 1);
    EXPECT_EQ(loop.Tag(0), 77u);
    EXPECT_NE(loop.Events(0) & EPOLLIN, 0u);
    // The byte is still unread, so the pipe stays readable and silence can come only from the
    // changed mask. The write end has to be open here, because epoll reports a hang-up even for an
    // empty mask.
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
// Far below LONG_WAIT_MS, so a wait that simply ran its full length cannot pass for one the signal
// ended.
constexpr int STOP_BOUND_MS = 2000;
// Shorter than LONG_WAIT_MS: a loop that sleeps through the signal is killed by the parent before
// its wait runs out. A child that wakes between the two bounds reports CHILD_TOO_LATE itself.
constexpr int CHILD_BOUND_MS = 10000;

// Counting on from 10 gives 11, 12 and 13, the numbers the parent's failure message spells out; a
// new value in the middle would shift them.
enum EChildResult { CHILD_OK = 0, CHILD_NOT_STOPPED = 10, CHILD_TOO_LATE, CHILD_EVENT_LOST, CHILD_SETUP };

// pause() returns once a handler has run, so the loop puts the thread back to sleep; it ends with
// the child process.
void* SleepWithSignalsOpen(void*)
{
    for (;;)
        pause();
    return nullptr;
}

// Runs in the forked child and returns its exit code. The order is handlers, thread, signal mask,
// ready byte, and only then the timed wait.
int StoppedChild(int fdReady)
{
    // Has to come before the ready byte: without a handler, the parent's SIGTERM would end the
    // child by default.
    vtools::InstallStopSignals();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return CHILD_SETUP;
    CEventLoop loop;
    if (!loop.IsOpen() || !loop.Add(fds[0], EPOLLIN, 5))
        return CHILD_SETUP;
    pthread_t thread;
    // A new thread inherits its creator's signal mask, so it must be started before SIGTERM is
    // blocked below; otherwise neither thread could take the signal.
    if (pthread_create(&thread, nullptr, SleepWithSignalsOpen, nullptr) != 0)
        return CHILD_SETUP;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Lets the parent send the signal. It may arrive before the wait below has begun, and the wait
    // must still end within the bound.
    if (write(fdReady, "r", 1) != 1)
        return CHILD_SETUP;
    const int64_t nStart = vtools::NowMs();
    const int n = loop.Wait(LONG_WAIT_MS);
    const int64_t nTook = vtools::NowMs() - nStart;
    // A wait ended by the stop counts no events, so 0 must come together with the stop flag; the
    // flag tells it from a plain time-out.
    if (n != 0 || !vtools::StopRequested())
        return CHILD_NOT_STOPPED;
    if (nTook > STOP_BOUND_MS)
        return CHILD_TOO_LATE;
    if (write(fds[1], "x", 1) != 1)
        return CHILD_SETUP;
    // The stop is still set, so this wait must return at once as well, now with the pipe's event
    // under the tag 5 given to Add.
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
        // _exit leaves without returning into the test runner or running exit handlers copied from
        // the parent.
        _exit(StoppedChild(ready[1]));
    }
    // With the parent's copy closed, a child that ends early hangs up the pipe and wakes the poll
    // at once; its exit code then tells what went wrong.
    close(ready[1]);
    pollfd pfd {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, CHILD_BOUND_MS), 1) << "the child never got ready";
    close(ready[0]);
    kill(pid, SIGTERM);
    int status = 0;
    const int64_t nEnd = vtools::NowMs() + CHILD_BOUND_MS;
    pid_t done = 0;
    // Asks every 10 ms without blocking, so a child that never ends cannot hold up the whole test
    // run.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && vtools::NowMs() < nEnd)
        usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child before FAIL leaves the test, so that no zombie stays behind.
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
    // The first byte is 0xFF, negative where char is signed, so a dump that widened it with its
    // sign would not print a plain FF.
    for (int i = 0; i < 50; ++i)
        bytes += static_cast<char>(i == 0 ? 0xFF : i);
    const std::vector<std::string> lines = vtools::TraceLines(true, bytes, "meaning");
    // One heading line and 50 bytes at 24 a line, split as 24, 24 and 2, make four lines.
    ASSERT_EQ(lines.size(), 4u);
    // HH:MM:SS.mmm, then the direction and the meaning.
    const std::string first = lines[0];
    ASSERT_GE(first.size(), TIME_WIDTH);
    for (size_t i = 0; i < TIME_WIDTH; ++i)
        EXPECT_TRUE(i == 2 || i == 5 ? first[i] == ':' : i == 8 ? first[i] == '.' : std::isdigit(first[i]) != 0)
            << first;
    EXPECT_EQ(first.substr(TIME_WIDTH), " host > term meaning");
    EXPECT_EQ(lines[1], "             FF 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17");
    // The last two bytes are numbers 48 and 49, which are 30 and 31 in hex.
    EXPECT_EQ(lines[3], "             30 31");
    EXPECT_NE(vtools::TraceLines(false, "", "ACK")[0].find(" term > host ACK"), std::string::npos);
    // Without bytes there is the heading and no empty hex line after it.
    EXPECT_EQ(vtools::TraceLines(false, "", "x").size(), 1u);
}

// A program's options of each kind, as a table binds them, and the lone
// arguments it was given.
struct CSampleOptions {
    bool m_bTrace = false;
    // This default turns up in the expected state of each row that leaves the port alone or has
    // its value refused.
    int m_nPort = 10001;
    bool m_bPortGiven = false;
    std::string m_strListen = "lo";
    std::vector<std::string> m_vArgs;

    // Puts all the options into one string, so a row checks them in a single comparison. The
    // brackets make an empty argument visible: "b", "" and "a=1" give [b][][a=1].
    std::string Describe() const
    {
        std::string str = "trace=" + std::to_string(m_bTrace) + " port=" + std::to_string(m_nPort) +
                          " given=" + std::to_string(m_bPortGiven) + " listen=" + m_strListen + " args=";
        for (const std::string& strArg : m_vArgs)
            str += "[" + strArg + "]";
        return str;
    }
};

// The three ways the tools have with a command line.
enum ESampleStyle { LONG_SPLIT, ANY_SPLIT, FLAGS_ALONE };

// LONG_SPLIT changes nothing, so its rows also pin down the library's default style.
vtools::COptionStyle SampleStyle(ESampleStyle eStyle)
{
    vtools::COptionStyle style;
    if (eStyle == ANY_SPLIT) {
        style.m_eSplit = vtools::SPLIT_ALL_OPTIONS;
        style.m_eFlagValue = vtools::FLAG_VALUE_REFUSED_SHOWN;
        style.m_pszUnknownHint = " (--help lists the options)";
    }
    if (eStyle == FLAGS_ALONE) {
        style.m_eFlagValue = vtools::FLAG_VALUE_UNKNOWN;
        style.m_pszUnknownQuote = "'";
        style.m_pszNumberVerb = "takes";
    }
    return style;
}

// The table writes into options while parsing, so options must outlive it. --trace and -t are
// bound to the same flag.
vtools::COptionTable SampleTable(ESampleStyle eStyle, CSampleOptions& options)
{
    std::vector<vtools::COption> vOptions = {
        vtools::FlagOption("--trace", options.m_bTrace),
        vtools::FlagOption("-t", options.m_bTrace),
        vtools::Marking(vtools::NumberOption("--port", options.m_nPort, 1, vtools::MAX_PORT), options.m_bPortGiven),
        vtools::TextOption("--listen", options.m_strListen),
    };
    vtools::TakeText takeArgument = [&options](const std::string& strArg, std::string&) {
        options.m_vArgs.push_back(strArg);
        return true;
    };
    // Without a function to take them, lone arguments are refused as unknown options.
    return vtools::COptionTable(SampleStyle(eStyle), vOptions, eStyle == FLAGS_ALONE ? nullptr : takeArgument);
}

struct COptionCase {
    const char* pszWhat;
    ESampleStyle eStyle;
    std::vector<std::string> args;
    std::string strError;  // empty: taken
    std::string strState;  // the options after it
};

// In the first row 0x20 is read as hex, giving port 32, and --listen takes "--trace" as its text,
// so trace stays 0. A refusal does not undo what came before it: {"--trace", ""} fails and still
// leaves trace=1.
const COptionCase kOptionCases[] = {
    {"a value after '=' or as the next argument, even one that starts with a dash", LONG_SPLIT,
     {"--port=0x20", "--listen", "--trace"}, "", "trace=0 port=32 given=1 listen=--trace args="},
    {"an empty value after '=' is a value", LONG_SPLIT, {"--listen="}, "", "trace=0 port=10001 given=0 listen= args="},
    {"lone arguments, the empty one too, go to the program in order", ANY_SPLIT, {"b", "", "a=1"}, "",
     "trace=0 port=10001 given=0 listen=lo args=[b][][a=1]"},
    {"an unknown option never takes the argument after it", LONG_SPLIT, {"--bogus", "--trace"},
     "unknown option --bogus", "trace=0 port=10001 given=0 listen=lo args="},
    {"an unknown option is named without its value", ANY_SPLIT, {"--bogus=7"},
     "unknown option --bogus (--help lists the options)", "trace=0 port=10001 given=0 listen=lo args="},
    {"only a long option splits at '='", LONG_SPLIT, {"-t=1"}, "unknown option -t=1",
     "trace=0 port=10001 given=0 listen=lo args="},
    {"every option splits at '='", ANY_SPLIT, {"-t=1"}, "-t takes no value, not '1'",
     "trace=0 port=10001 given=0 listen=lo args="},
    {"a flag with a value is refused", LONG_SPLIT, {"--trace=yes"}, "--trace takes no value",
     "trace=0 port=10001 given=0 listen=lo args="},
    {"a flag is known only alone", FLAGS_ALONE, {"--trace=yes"}, "unknown option '--trace'",
     "trace=0 port=10001 given=0 listen=lo args="},
    {"without a program's own use, a lone argument is unknown", FLAGS_ALONE, {"--trace", ""}, "unknown option ''",
     "trace=1 port=10001 given=0 listen=lo args="},
    {"a value missing at the end", FLAGS_ALONE, {"--port"}, "--port needs a value",
     "trace=0 port=10001 given=0 listen=lo args="},
    {"a number out of range keeps the old value and leaves the option not given", FLAGS_ALONE,
     {"--port", "0"}, "--port takes a number from 1 to 65535, not '0'", "trace=0 port=10001 given=0 listen=lo args="},
    {"a later option goes over an earlier one", ANY_SPLIT, {"--port=2", "--port", "3"}, "",
     "trace=0 port=3 given=1 listen=lo args="},
};

TEST(ToolsOptionsTest, EachStyleTakesAndRefusesItsOwnForms)
{
    for (const COptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.pszWhat);
        CSampleOptions options;
        std::string strError;
        // Parse must succeed exactly when the row expects no error text; strError is checked next,
        // so a success must also leave it empty.
        EXPECT_EQ(SampleTable(c.eStyle, options).Parse(c.args, strError), c.strError.empty());
        EXPECT_EQ(strError, c.strError);
        EXPECT_EQ(options.Describe(), c.strState);
    }
}

// velmar-web's config file asks the table which of its names take a value.
TEST(ToolsOptionsTest, NumbersAndTextsTakeAValueFlagsAndUnknownNamesDoNot)
{
    CSampleOptions options;
    const vtools::COptionTable table = SampleTable(LONG_SPLIT, options);
    EXPECT_TRUE(table.TakesValue("--port"));
    EXPECT_TRUE(table.TakesValue("--listen"));
    EXPECT_FALSE(table.TakesValue("--trace"));
    EXPECT_FALSE(table.TakesValue("--bogus"));
    // Names are matched whole, so a caller has to cut off "=1" before it asks.
    EXPECT_FALSE(table.TakesValue("--port=1"));
}

}  // namespace
