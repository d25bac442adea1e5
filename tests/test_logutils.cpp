// Tests of the support types and the diagnostic log: CString's formatting
// limits, the monotonic clocks, and CLogger writing real files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logutils.h"
#include "vt7181core.h"

namespace {

// Comes to 44 bytes: a newline, a form feed, 40 carets and two newlines. Its leading newline means
// that text logged without a line end still stands on a line of its own, while text that does end
// its line is followed by an empty one.
const std::string kTrailer = "\n\f" + std::string(40, '^') + "\n\n";
// A time stamp: the microsecond count right-aligned in a field of at least
// 12 characters, then the wall-clock time of day, each followed by a space.
std::string StampPattern()
{
    // Builds twelve alternatives, one for each possible amount of padding: n spaces followed by at
    // least 12 - n digits. A count of 12345 matches the one with 7 spaces and 5 digits, and a
    // 13-digit count matches the one without spaces. Padding and digits therefore have to fill the
    // field together.
    std::string field;
    for (int spaces = 0; spaces < 12; ++spaces)
        field += (spaces ? "|" : "") + std::string(spaces, ' ') + "[0-9]{" + std::to_string(12 - spaces) + ",}";
    // The group confines the alternatives to the count field. It is non-capturing so that a
    // pattern built on the stamp can number its own groups from 1, as the thread test does.
    return "(?:" + field + ") [0-2][0-9]:[0-5][0-9]:[0-5][0-9] ";
}
const std::string kStamp = StampPattern();

// A directory of its own under /tmp, removed with everything in it.
class CTempDir {
public:
    // An empty path is the sign that the directory could not be made. The constructor reports
    // nothing itself, so each test asserts Ok() before it uses a path.
    CTempDir()
    {
        // Has to be a writable array, since mkdtemp replaces the X characters in place with the
        // name it chose.
        char pattern[] = "/tmp/velmar-log-XXXXXX";
        if (mkdtemp(pattern))
            m_strPath = pattern;
    }
    // Deletes one level only: a subdirectory with content would survive and make the final rmdir
    // fail, so tests put nothing but plain entries here. Links are removed as links, without
    // touching what they point to. Tests declare the directory before the logger, so the logger is
    // destroyed first and can still write its trailer.
    ~CTempDir()
    {
        if (m_strPath.empty())
            return;
        if (DIR* dir = opendir(m_strPath.c_str())) {
            while (dirent* entry = readdir(dir)) {
                // Copied because the next readdir call may overwrite the entry.
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    std::remove((m_strPath + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(m_strPath.c_str());
    }
    // A copy would hold the same path, and whichever object was destroyed first would delete the
    // directory under the other.
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    bool Ok() const { return !m_strPath.empty(); }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Binary mode keeps each byte as written. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Splits at newlines and drops them. Empty lines in the middle are kept, but a final newline adds
// no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// CString

TEST(CString, NullPointersGiveOrKeepTheText)
{
    CString fromNull(nullptr);
    EXPECT_EQ("", fromNull.m_str);

    CString text("abc");
    text = static_cast<const char*>(nullptr);
    EXPECT_EQ("", text.m_str);

    text = "def";
    text.Append(nullptr);
    EXPECT_EQ("def", text.m_str);
    text.Append("gh");
    EXPECT_EQ("defgh", text.m_str);

    // The append goes to the copy, so text sharing between the two objects would show up in the
    // original.
    CString copy(text);
    copy.Append("!");
    EXPECT_EQ("defgh", text.m_str) << "a copy has its own text";
    EXPECT_EQ("defgh!", copy.m_str);
}

// The lengths stand on both sides of the limit: 4095 characters pass whole, and 4096 is the first
// length to lose one. Longer output is cut without an error, and the earlier text is replaced
// rather than extended.
TEST(CString, FormatKeepsAtMost4095Characters)
{
    struct Case {
        size_t length, kept;
    };
    const Case cases[] = {{0, 0}, {10, 10}, {4095, 4095}, {4096, 4095}, {5000, 4095}};
    for (const Case& c : cases) {
        const std::string source(c.length, 'x');
        CString text("old text is replaced");
        text.Format("%s", source.c_str());
        EXPECT_EQ(std::string(c.kept, 'x'), text.m_str) << c.length;
    }

    CString numbers;
    numbers.Format("%d-%02X-%s", 42, 10, "z");
    EXPECT_EQ("42-0A-z", numbers.m_str);
}

// The limit of 4095 applies to the newly formatted piece, not to the total. Plain Append is not
// limited at all, so 5000 characters plus "42" make 5002, and "ab" plus a cut piece makes 4097.
TEST(CString, AppendFormatLimitsOnlyThePieceItFormats)
{
    CString text;
    text.Append(std::string(5000, 'a').c_str());
    text.AppendFormat("%d", 42);
    EXPECT_EQ(5002u, text.m_str.size());
    EXPECT_EQ("42", text.m_str.substr(5000));

    CString shortText("ab");
    shortText.AppendFormat("%s", std::string(5000, 'b').c_str());
    EXPECT_EQ("ab" + std::string(4095, 'b'), shortText.m_str);
}

// The %c with value 0 puts a NUL in the middle of the output. What follows it is lost, in Format
// as in AppendFormat, because the result is taken as a C string: "x", NUL, "y" adds just the "x".
TEST(CString, FormattedNulEndsTheText)
{
    CString text;
    text.Format("ab%cde", 0);
    EXPECT_EQ("ab", text.m_str);
    text.AppendFormat("x%cy", 0);
    EXPECT_EQ("abx", text.m_str);
}

// ---------------------------------------------------------------------------
// Clocks

TEST(Clocks, ReadingsNeverGoBackwards)
{
    LARGE_INTEGER previous;
    EXPECT_EQ(1, QueryPerformanceCounter(&previous));
    unsigned long long previousTick = GetTickCount();
    // Many readings in a tight loop, each compared with the one before. Equal values are allowed,
    // since the tick count changes only once a millisecond. ASSERT ends the test at the first step
    // back instead of reporting thousands.
    for (int i = 0; i < 10000; ++i) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const unsigned long long tick = GetTickCount();
        ASSERT_GE(now.QuadPart, previous.QuadPart);
        ASSERT_GE(tick, previousTick);
        previous = now;
        previousTick = tick;
    }
}

// The tick is read between two counter readings, so it must lie between their whole milliseconds.
// Integer division drops the fraction: readings of 7999999 and 8000001 ns give 7 and 8, and a tick
// of either value passes.
TEST(Clocks, TicksAreMillisecondsOfTheNanosecondCounter)
{
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    const unsigned long long tick = GetTickCount();
    QueryPerformanceCounter(&after);
    EXPECT_GE(tick, static_cast<unsigned long long>(before.QuadPart / 1000000));
    EXPECT_LE(tick, static_cast<unsigned long long>(after.QuadPart / 1000000));

    // A sleep of 50 ms shows as at least that much, and far less than a minute.
    QueryPerformanceCounter(&before);
    const unsigned long long tickBefore = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QueryPerformanceCounter(&after);
    const unsigned long long tickAfter = GetTickCount();
    EXPECT_GE(after.QuadPart - before.QuadPart, 50000000);
    EXPECT_LT(after.QuadPart - before.QuadPart, 60000000000LL);
    // One millisecond below the sleep, as slack for a count that drops fractions. The upper bounds
    // are wide because a busy machine may wake the thread late.
    EXPECT_GE(tickAfter - tickBefore, 49u);
    EXPECT_LT(tickAfter - tickBefore, 60000u);
}

// ---------------------------------------------------------------------------
// CLogger

struct LevelCase {
    unsigned int setTo;  // after SetLevel(2)
    unsigned int entry;
    unsigned int inForce;
    bool written;
};

// An entry's level is reduced to its lowest three bits, 0 to 7, and the entry is written when that
// is not above the level in force. Level 10 is 1010 in binary, so it counts as 2 and passes at
// level 2. Since no entry can exceed 7, a setting of 7 or 8 lets everything through.
TEST(Logger, EntriesAreFilteredByTheirLowestThreeBits)
{
    const LevelCase cases[] = {
        {0, 0, 0, true},   // level 0 entries are always written
        {0, 3, 0, false},
        {0, 8, 0, true},   // 8 acts as 0
        {2, 2, 2, true},
        {2, 3, 2, false},
        {2, 10, 2, true},  // 10 acts as 2
        {7, 7, 7, true},
        {7, 15, 7, true},
        {8, 7, 8, true},   // 8 writes every entry
        {8, 6, 8, true},
        {9, 3, 2, false},  // 9 is refused: level 2 stays in force
        {9, 1, 2, true},
    };
    for (const LevelCase& c : cases) {
        CTempDir dir;
        ASSERT_TRUE(dir.Ok());
        const std::string path = dir.File("level.log");
        {
            CLogger log;
            ASSERT_TRUE(log.Open(path.c_str(), false));
            // Starts from a known level other than 0, so that a refused setting can be told apart
            // from a reset.
            log.SetLevel(2);
            log.SetLevel(c.setTo);
            EXPECT_EQ(c.inForce, log.GetLevel());
            log.Log(c.entry, "entry\n");
            log.Close();
        }
        // Both SetLevel calls leave a confirmation, whatever level results. It names the level in
        // force, not the one asked for: after SetLevel(9) the second line still says 2.
        const std::string want = "Log level now 2\nLog level now " + std::to_string(c.inForce) + "\n" +
                                 (c.written ? "entry\n" : "") + kTrailer;
        EXPECT_EQ(want, ReadFile(path)) << "level " << c.setTo << ", entry " << c.entry;
    }
}

// OpenLog sets the level first and turns stamping on second, which fixes the order of the opening
// lines. The stamp stands alone on the second line because the notice itself begins with a
// newline.
TEST(Logger, TerminalOpenLogBeginsWithLevelStampAndTimestampNotice)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("terminal.log");
    CVT7181Core terminal;
    terminal.OpenLog(path, 5);
    EXPECT_EQ(5, terminal.m_nLogLevel);
    terminal.Vlog(3, "written\n");
    terminal.Vlog(6, "dropped\n");
    terminal.m_log.Close();

    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("Log level now 5", lines[0]) << "no stamp: time stamping starts off";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kStamp + "$"))) << "[" << lines[1] << "]";
    EXPECT_EQ("Timestamping on using divisor of 1000", lines[2]);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + kStamp + "written$"))) << lines[3];
    EXPECT_EQ(std::string::npos, ReadFile(path).find("dropped"));
}

TEST(Logger, CloseWritesTheTrailerOnce)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("close.log");
    CLogger log;
    ASSERT_TRUE(log.Open(path.c_str(), false));
    log.Log(0, "text");
    // The second call must find the logger closed and add nothing, otherwise the trailer would
    // appear twice.
    log.Close();
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ("text" + kTrailer, ReadFile(path));
}

// The inner blocks end the logger's life before the file is read. The destructor has to close an
// open log by itself, but must not repeat a trailer that Close has already written.
TEST(Logger, DestroyingAnOpenLoggerWritesTheTrailer)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string open = dir.File("open.log");
    const std::string closed = dir.File("closed.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(open.c_str(), false));
        log.Log(0, "left open\n");
    }
    EXPECT_EQ("left open\n" + kTrailer, ReadFile(open));
    {
        CLogger log;
        ASSERT_TRUE(log.Open(closed.c_str(), false));
        log.Close();
    }
    EXPECT_EQ(kTrailer, ReadFile(closed)) << "a closed logger writes nothing more";
}

// Each block is one session that ends through the destructor. Appending puts the second session
// after the first one's trailer, so the file shows where each ended; opening without append
// discards both.
TEST(Logger, AppendKeepsTheEarlierLogAndOverwriteEmptiesIt)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("append.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), false));
        log.Log(0, "first\n");
    }
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), true));
        log.Log(0, "second\n");
    }
    EXPECT_EQ("first\n" + kTrailer + "second\n" + kTrailer, ReadFile(path));
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), false));
        log.Log(0, "third\n");
    }
    EXPECT_EQ("third\n" + kTrailer, ReadFile(path));
}

// Entries and confirmations made while closed are dropped, not kept for the next Open: neither
// "before" nor "Log level now 3" turns up later. The level itself does persist across Open.
TEST(Logger, EntriesWhileClosedWriteNothingButSettingsHold)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("closed.log");
    WriteFile(path, "earlier\n");
    CLogger log;
    log.Log(0, "before\n");
    log.SetLevel(3);  // takes effect, but its confirmation goes nowhere
    log.Flush();
    EXPECT_EQ("earlier\n", ReadFile(path));

    ASSERT_TRUE(log.Open(path.c_str(), true));
    // Reaches the file only because level 3, set while the logger was closed, is still in force.
    log.Log(3, "during\n");
    log.Close();
    log.Log(0, "after\n");
    log.SetTimeStamping(false);
    EXPECT_EQ("earlier\nduring\n" + kTrailer, ReadFile(path));
}

// The notice for switching on carries a stamp, as stamping is already active when it is written.
// Switching off takes effect before its notice, so that one has none. Both notices begin with a
// newline, which leaves an empty line between them.
TEST(Logger, SwitchingStampsOffWritesItsNoticeWithoutAStamp)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("stamps.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), false));
        log.SetTimeStamping(true);
        log.SetTimeStamping(false);
        log.Log(0, "plain\n");
    }
    const std::string text = ReadFile(path);
    // Matches the whole file, trailer included, so an extra stamp anywhere would fail the test.
    // The carets are escaped because a bare one is an anchor in a regular expression.
    const std::regex whole("^" + kStamp +
                           "\nTimestamping on using divisor of 1000\n\nNo Timestamping\nplain\n\n\f\\^{40}\n\n$");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

// Log text may contain percent signs from outside. If it were passed on as a format string, %s and
// %n would read or write through arguments that do not exist. Both the plain and the stamped path
// are tried.
TEST(Logger, TextIsWrittenLiterallyNeverAsAFormat)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("literal.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), false));
        log.Log(0, "%s %n %x\n");
        log.SetTimeStamping(true);
        log.Log(0, "%s %n %x\n");
    }
    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("%s %n %x", lines[0]);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + kStamp + "%s %n %x$"))) << lines[3];
}

// Stamp and text must go out as one unit under concurrent calls. A broken entry fails the pattern,
// a mixed one shows a foreign letter, a lost or doubled one upsets the per-thread sequence or the
// total of 1600.
TEST(Logger, EntriesFromManyThreadsNeverInterleave)
{
    constexpr int THREADS = 8;
    constexpr int ENTRIES = 200;
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("threads.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(path.c_str(), false));
        log.SetFlush(true);
        log.SetTimeStamping(true);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&log, t] {
                for (int e = 0; e < ENTRIES; ++e) {
                    CString text;
                    // Each thread fills its entries with its own letter, 60 times: thread 2 writes
                    // "c". Text that slipped in from another thread is thus visible even where the
                    // line still has the right shape.
                    text.Format("thread %d entry %d %s\n", t, e, std::string(60, static_cast<char>('a' + t)).c_str());
                    log.Log(0, text);
                }
            });
        // All threads must be joined inside this block, because they use the logger by reference
        // and it is destroyed at the closing brace.
        for (std::thread& thread : threads)
            thread.join();
    }

    const std::regex entry("^" + kStamp + "thread ([0-7]) entry ([0-9]+) ([a-h]{60})$");
    // The entry number expected next from each thread. Order between threads is left open; only
    // the order within one thread is checked.
    int next[THREADS] = {};
    int count = 0;
    for (const std::string& line : Lines(ReadFile(path))) {
        std::smatch m;
        // Skips the lines that are not entries: the stamping notice with its stamp, and the
        // trailer.
        if (line.find("thread") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "broken entry: " << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::string(60, static_cast<char>('a' + t)), m[3].str()) << line;
        EXPECT_EQ(next[t], std::stoi(m[2])) << "each thread's entries in its own order";
        next[t] = std::stoi(m[2]) + 1;
        ++count;
    }
    EXPECT_EQ(THREADS * ENTRIES, count);
}

// Two ways to fail: a parent directory that does not exist, and a path that is itself a directory.
// Both must fail with and without append, and the calls made afterwards on the closed logger must
// do nothing.
TEST(Logger, OpenFailureLeavesTheLoggerClosed)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string paths[] = {dir.File("missing/sub/x.log"), dir.Path()};
    for (const std::string& path : paths) {
        CLogger log;
        EXPECT_FALSE(log.Open(path.c_str(), false)) << path;
        EXPECT_FALSE(log.Open(path.c_str(), true)) << path;
        EXPECT_FALSE(log.IsOpen());
        log.Log(0, "lost\n");
        log.Close();
    }
}

// Open on an open logger closes the earlier file as Close would, so no explicit Close is needed
// when switching files.
TEST(Logger, OpeningAnOpenLoggerEndsTheOldFileWithItsTrailer)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string first = dir.File("first.log");
    const std::string second = dir.File("second.log");
    {
        CLogger log;
        ASSERT_TRUE(log.Open(first.c_str(), false));
        log.Log(0, "one\n");
        ASSERT_TRUE(log.Open(second.c_str(), false));
        log.Log(0, "two\n");
    }
    EXPECT_EQ("one\n" + kTrailer, ReadFile(first));
    EXPECT_EQ("two\n" + kTrailer, ReadFile(second));
}

// The earlier session must be fully closed, trailer included, before the file is opened again.
// Otherwise a late trailer could land in the emptied file or after "again".
TEST(Logger, ReopeningTheSameFileStartsItAfreshOrAppendsAfterTheTrailer)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("same.log");
    const struct {
        bool append;
        std::string want;
    } cases[] = {
        {false, "again\n" + kTrailer},
        {true, "before\n" + kTrailer + "again\n" + kTrailer},
    };
    for (const auto& c : cases) {
        {
            CLogger log;
            ASSERT_TRUE(log.Open(path.c_str(), false));
            log.Log(0, "before\n");
            ASSERT_TRUE(log.Open(path.c_str(), c.append));
            log.Log(0, "again\n");
        }
        EXPECT_EQ(c.want, ReadFile(path)) << (c.append ? "append" : "overwrite");
    }
}

// The earlier file is ended before the new one is tried, so a failed Open does not fall back to
// it: the logger is left closed and "lost" goes nowhere.
TEST(Logger, FailedOpenOfAnOpenLoggerStillEndsTheOldFile)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("kept.log");
    CLogger log;
    ASSERT_TRUE(log.Open(path.c_str(), false));
    log.Log(0, "one\n");
    EXPECT_FALSE(log.Open(dir.File("missing/x.log").c_str(), false));
    EXPECT_FALSE(log.IsOpen());
    log.Log(0, "lost\n");
    // Read while the logger still exists, so the trailer must already be on disk and not wait for
    // the destructor.
    EXPECT_EQ("one\n" + kTrailer, ReadFile(path));
}

// ---------------------------------------------------------------------------
// Private files and the size bound

namespace {

// Gives the permission bits without the file type, or -1 on failure, which equals no real mode.
// lstat looks at a link itself instead of its target.
int ModeOf(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

}  // namespace

// The flags passed here only add to what OpenPrivateFile uses itself: "new" is created although
// O_CREAT is not given. A refusal returns a negative descriptor and a reason, and success leaves
// the reason empty.
TEST(PrivateFile, CreatedOnlyForThisUserAndNeverThroughALinkOrIntoAFifo)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string victim = dir.File("victim");
    WriteFile(victim, "keep");
    ASSERT_EQ(0, symlink(victim.c_str(), dir.File("link").c_str()));
    // Nothing reads from this FIFO. A plain blocking open for writing would wait for a reader, so
    // the refusal must also come without hanging.
    ASSERT_EQ(0, mkfifo(dir.File("fifo").c_str(), 0600));
    WriteFile(dir.File("taken"), "x");
    struct Case {
        const char* name;
        int flags;
        bool opens;
        const char* reason;
    };
    const Case cases[] = {
        {"new", O_TRUNC, true, ""},
        {"link", O_TRUNC, false, "it is a symbolic link"},
        {"fifo", O_TRUNC, false, "it is not a regular file"},
        {"taken", O_EXCL, false, "File exists"},
        {"taken", O_APPEND, true, ""},
    };
    for (const Case& c : cases) {
        std::string reason;
        const int fd = OpenPrivateFile(dir.File(c.name), c.flags, &reason);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        if (fd < 0)
            continue;
        // For "taken" this also covers a file that existed before: WriteFile left its mode to the
        // umask, often 0644, and opening it must narrow that to 0600.
        EXPECT_EQ(ModeOf(dir.File(c.name)), 0600) << c.name;
        // With this flag the descriptor is closed on exec, so a program started later does not
        // inherit the log.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
        close(fd);
    }
    // O_TRUNC was asked for through the link, so intact text shows that the target was not
    // emptied.
    EXPECT_EQ(ReadFile(victim), "keep");
    std::remove(dir.File("link").c_str());
    std::remove(dir.File("fifo").c_str());
}

// A file of someone else that this user may write to is refused as it was
// found, never emptied first. Only root can give a file away.
TEST(PrivateFile, AFileOfSomeoneElseIsRefusedUntouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a file of someone else";
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string theirs = dir.File("theirs");
    WriteFile(theirs, "their text");
    ASSERT_EQ(0, chown(theirs.c_str(), 12345, 12345));
    // Everyone may write, so ownership is the only ground left for the refusal.
    ASSERT_EQ(0, chmod(theirs.c_str(), 0666));
    // O_TRUNC is the critical case: passed straight to open, it would empty the file before its
    // owner could be checked. Truncation has to follow the check.
    for (const int flags : {O_TRUNC, O_APPEND}) {
        std::string reason;
        EXPECT_LT(OpenPrivateFile(theirs, flags, &reason), 0) << flags;
        EXPECT_EQ(reason, "it belongs to someone else") << flags;
        EXPECT_EQ(ReadFile(theirs), "their text") << flags;
    }
    // A file of this user is still emptied when asked.
    const std::string mine = dir.File("mine");
    WriteFile(mine, "old text");
    std::string reason;
    const int fd = OpenPrivateFile(mine, O_TRUNC, &reason);
    ASSERT_GE(fd, 0) << reason;
    close(fd);
    EXPECT_EQ(ReadFile(mine), "");
}

// An empty string means the folder is accepted. mkdtemp creates it with mode 0700, so the first
// check passes; 0770 adds write access for the group, which is enough for a refusal.
TEST(PrivateFile, AFolderOfSomeoneElseOrWritableByOthersIsRefused)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    EXPECT_EQ(PrivateFolderRefusal(dir.Path()), "");
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0770));
    EXPECT_EQ(PrivateFolderRefusal(dir.Path()), "others may write to it");
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0700));
    // The root directory normally belongs to root, so the expected answer depends on who runs the
    // test.
    EXPECT_EQ(PrivateFolderRefusal("/"), geteuid() == 0 ? "" : "it belongs to someone else");
}

// On reaching the bound the logger writes a closing line and its trailer, closes itself and passes
// the reason to the handler. Later entries are dropped like those of any closed logger.
TEST(Logger, StopsAtItsSizeBoundSaysSoAndCallsItsHandler)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("bounded.log");
    CLogger log;
    ASSERT_TRUE(log.Open(path.c_str(), false));
    std::string stopped;
    log.SetStopHandler([&](const std::string& reason) { stopped = reason; });
    log.SetLevel(1);
    log.SetMaxBytes(1000);
    const std::string entry(100, 'e');
    // Offers up to 10000 bytes, ten times the bound. The fixed count ends the loop even if the
    // logger never closes, and the check after it then fails.
    for (int i = 0; i < 100 && log.IsOpen(); ++i)
        log.Log(1, entry.c_str());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(stopped, "it reached its size limit of 1000 bytes");
    const std::string text = ReadFile(path);
    // The file may pass the bound a little, since the closing line of 65 characters and the
    // trailer of 44 bytes are still added. The 200 bytes leave room for them.
    EXPECT_LE(text.size(), 1000u + 200u);
    EXPECT_NE(text.find("The line log stops here: it reached its size limit of 1000 bytes."), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - kTrailer.size()), kTrailer);
}

// An appended log counts what the file already holds: the bound is on the
// file, not on what this run wrote.
TEST(Logger, AnAppendedLogCountsWhatTheFileHoldsAgainstItsBound)
{
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("appended.log");
    // With 900 bytes present and 16 more for the level confirmation, the first entry of 100 would
    // already bring the file to 1016. Counting from zero would let it grow to about 1900, well
    // past the size accepted below.
    WriteFile(path, std::string(900, 'o'));
    CLogger log;
    ASSERT_TRUE(log.Open(path.c_str(), true));
    log.SetLevel(1);
    log.SetMaxBytes(1000);
    const std::string entry(100, 'e');
    for (int i = 0; i < 100 && log.IsOpen(); ++i)
        log.Log(1, entry.c_str());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_LE(ReadFile(path).size(), 1000u + 200u);
}

// Suffixes are decimal: 4k is 4000, not 4096. An unset or empty variable gives the default
// silently. Zero, a negative number, an unknown suffix or a value too large for 64 bits also gives
// the default, but with a warning.
TEST(Logger, SizeBoundFromTheEnvironment)
{
    struct Case {
        const char* value;  // nullptr: unset
        unsigned long long bytes;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, LOG_MAX_BYTES_DEFAULT, false}, {"", LOG_MAX_BYTES_DEFAULT, false},
        {"5000", 5000, false},                   {"4k", 4000, false},
        {"20M", 20000000ULL, false},             {"2G", 2000000000ULL, false},
        {"0", LOG_MAX_BYTES_DEFAULT, true},      {"-5", LOG_MAX_BYTES_DEFAULT, true},
        {"12x", LOG_MAX_BYTES_DEFAULT, true},    {"99999999999999999999G", LOG_MAX_BYTES_DEFAULT, true},
    };
    const char* old = std::getenv(LOG_MAX_VARIABLE);
    // Copied at once, because setenv and unsetenv may invalidate the pointer from getenv.
    // Afterwards that pointer only tells whether the variable was set, so that an empty value is
    // restored as empty and not removed.
    const std::string kept = old ? old : "";
    for (const Case& c : cases) {
        if (c.value)
            setenv(LOG_MAX_VARIABLE, c.value, 1);
        else
            unsetenv(LOG_MAX_VARIABLE);
        std::string warning;
        EXPECT_EQ(LogLimitFromEnvironment(&warning), c.bytes) << (c.value ? c.value : "unset");
        EXPECT_EQ(!warning.empty(), c.warned) << (c.value ? c.value : "unset");
    }
    if (old)
        setenv(LOG_MAX_VARIABLE, kept.c_str(), 1);
    else
        unsetenv(LOG_MAX_VARIABLE);
}
