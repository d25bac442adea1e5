// The session recorder: turns what the host sends and what the operator does
// into a velmar-drive script, written as it goes so that a crash loses little.
#include "recorder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>

#include "charset.h"
#include "keytable.h"
#include "logutils.h"
#include "vt7181core.h"

namespace {

constexpr unsigned char SHOWN_BLANK = ' ';
// Shorter text is too likely to turn up by chance; two blanks end a phrase.
constexpr size_t MIN_MARK_LENGTH = 3;
constexpr int PHRASE_GAP = 2;
// Typed runs this short (a quantity "5") would rule out too much.
constexpr size_t MIN_TYPED_LENGTH = 3;
constexpr int QUIET_STEP_MS = 100;

// Gives the monotonic tick count the signature of the Clock pointer, so answer times are
// differences that a change of the wall clock cannot distort.
unsigned long long DefaultClock()
{
    return GetTickCount();
}

// Keeps rulings such as "-----" from serving as marks. The cast is needed because isalnum is
// undefined for negative values, which a plain char above 127 can be.
bool HasAlnum(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Compares the mark with the same cells of the earlier screen. An empty previous screen has no
// rows, so on the first screen every mark counts as new.
bool WasOnPrevious(const CRecordedScreen& previous, const CScreenMark& mark)
{
    if (mark.nRow >= static_cast<int>(previous.rows.size()))
        return false;
    const std::string& row = previous.rows[static_cast<size_t>(mark.nRow)];
    // std::string::compare throws when the start lies past the end of the string, so a column
    // outside the row is answered here.
    if (static_cast<size_t>(mark.nColumn) >= row.size())
        return false;
    return row.compare(static_cast<size_t>(mark.nColumn), mark.strText.size(), mark.strText) == 0;
}

// Echoed input is no mark of the screen: the next run types something else.
bool ShowsTyped(const std::string& text, const std::vector<std::string>& typed)
{
    for (const std::string& run : typed) {
        if (run.size() < MIN_TYPED_LENGTH)
            continue;
        // Tested in both directions: with "12345" typed, the phrase "ORDER 12345" is refused
        // because it contains the run, and "234" because it is a part of it.
        if (text.find(run) != std::string::npos || run.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The phrases of one row: runs of non-blank text among the eligible cells,
// two blanks or a cell that is not eligible ending one.
void CollectPhrases(const CRecordedScreen& screen, int row, bool protectedOnly, std::vector<CScreenMark>& out)
{
    // The row must exist in both vectors, and its protection flags must be as many as its
    // characters, as Snapshot builds them; nothing is checked here.
    const std::string& text = screen.rows[static_cast<size_t>(row)];
    const std::vector<bool>& prot = screen.protectedCells[static_cast<size_t>(row)];
    const int n = static_cast<int>(text.size());
    auto eligible = [&](int c) { return !protectedOnly || prot[static_cast<size_t>(c)]; };
    int c = 0;
    while (c < n) {
        if (!eligible(c) || static_cast<unsigned char>(text[static_cast<size_t>(c)]) == SHOWN_BLANK) {
            ++c;
            continue;
        }
        const int start = c;
        int end = c;
        int blanks = 0;
        // For "AB CD  EF" the single blank is passed over, the second of the two blanks stops the
        // loop with c at 7, and the phrase is "AB CD"; the next round starts at "EF". The first
        // cell is known to be eligible and not blank, so c moves on at least once and the outer
        // loop ends.
        for (; c < n && eligible(c) && blanks < PHRASE_GAP; ++c) {
            if (static_cast<unsigned char>(text[static_cast<size_t>(c)]) == SHOWN_BLANK) {
                ++blanks;
                continue;
            }
            blanks = 0;
            // Follows the last non-blank cell only, so blanks that ended the phrase are not part
            // of its text.
            end = c + 1;
        }
        CScreenMark mark;
        mark.bFound = true;
        mark.nRow = row;
        mark.nColumn = start;
        mark.strText = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
        out.push_back(mark);
    }
}

std::string TimeOfRecording()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

CSessionRecorder::CSessionRecorder() : m_pClock(DefaultClock) {}

CSessionRecorder::~CSessionRecorder()
{
    Close();
}

bool CSessionRecorder::Open(const std::string& path, const std::string& host, int port, unsigned char qlsa)
{
    // A recording still open gets its pending lines and its end first. The new path may be the
    // same file, which opening empties.
    Close();
    // What the operator types goes in: a private file, never written
    // through a link.
    std::string reason;
    m_pFile = OpenPrivateStream(path, &reason);
    if (!m_pFile) {
        std::fprintf(stderr, "velmar: cannot write the recording %s: %s; the session is not recorded\n",
                     path.c_str(), reason.c_str());
        return false;
    }
    m_strPath = path;
    std::string replay = "velmar-drive --host " + host + " --port " + std::to_string(port);
    if (qlsa != 0)
        replay += " --qlsa " + std::to_string(qlsa);
    WriteLine("# A velmar session against " + host + ":" + std::to_string(port) + ", recorded " +
              TimeOfRecording() + ".");
    WriteLine("# Replay it against the same host:");
    WriteLine("#   " + replay + " --script " + path);
    WriteLine("# Each screen the host sent is waited for by text that identifies it; after");
    WriteLine("# each transmit the screen that came back is checked. Add expect-text lines");
    WriteLine("# from the screens shown in the comments to check more.");
    // WriteLine drops the file when a write fails, so a header that could not be written also
    // makes this false.
    return IsOpen();
}

void CSessionRecorder::Close()
{
    if (!m_pFile)
        return;
    FlushTyped();
    FlushScreen();
    WriteLine("# end of the session");
    // Any of the writes above may have failed, and WriteLine has then closed the file already.
    if (m_pFile)
        std::fclose(m_pFile);
    m_pFile = nullptr;
}

// Only keeps the screen; FlushScreen writes it later. Messages that arrive before the operator
// acts replace one another, so the script waits for the last of them only.
void CSessionRecorder::ScreenReceived(const CVDUCore& screen)
{
    if (!m_pFile)
        return;
    // The run belongs before this screen in the script, and it must be in m_typed when Identify
    // looks for echoed input.
    FlushTyped();
    m_current = Snapshot(screen);
    m_bScreenPending = true;
    // Only the first screen after a transmit sets the answer time; later ones find it no longer
    // negative.
    if (m_bExpectPending && m_nAnswerMs < 0)
        m_nAnswerMs = static_cast<long long>(m_pClock() - m_nTransmitMs);
}

void CSessionRecorder::CursorPlaced(unsigned char row, unsigned char column)
{
    if (!m_pFile)
        return;
    FlushTyped();
    FlushScreen();
    WriteLine("cursor " + std::to_string(row) + " " + std::to_string(column));
}

// Unlike the other operator events, this leaves the typed run open, so that successive characters
// gather into one type line. The screen is written first, since the text was typed on it.
void CSessionRecorder::CharTyped(int value)
{
    if (!m_pFile)
        return;
    FlushScreen();
    if (!IsTypedKey(value)) {
        FlushTyped();
        WriteLine("# typed character " + std::to_string(value) + ": a script cannot type it");
        return;
    }
    m_strTyped += static_cast<char>(value);
}

void CSessionRecorder::Key(unsigned char code, bool ctrl)
{
    if (!m_pFile)
        return;
    const char* name = KeyName(code, ctrl);
    // A key without a script name leaves no trace: it neither ends the typed run nor causes the
    // pending screen to be written.
    if (!*name)
        return;
    FlushTyped();
    FlushScreen();
    WriteLine(std::string("key ") + name);
    if (code != KB_TRANSMIT)
        return;
    // Set after FlushScreen, which clears this flag when it writes a screen. Set earlier, it would
    // turn the screen the operator transmitted from into the expected answer.
    m_bExpectPending = true;
    m_nTransmitMs = m_pClock();
    m_nAnswerMs = -1;
}

void CSessionRecorder::Function(int number)
{
    if (!m_pFile)
        return;
    FlushTyped();
    FlushScreen();
    WriteLine("function " + std::to_string(number));
    // A function is a transmit too, so the next screen is written as its answer, timed from here.
    m_bExpectPending = true;
    m_nTransmitMs = m_pClock();
    m_nAnswerMs = -1;
}

// Copies the cells row by row, so later changes to the terminal do not touch the shot. Without
// cells the shot is empty, and Identify then finds no mark.
CRecordedScreen CSessionRecorder::Snapshot(const CVDUCore& screen)
{
    CRecordedScreen shot;
    const CCharCell* cells = screen.Cells();
    if (!cells)
        return shot;
    const int rows = screen.Rows();
    const int columns = screen.Columns();
    for (int r = 0; r < rows; ++r) {
        std::string text(static_cast<size_t>(columns), ' ');
        std::vector<bool> prot(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            const CCharCell& cell = cells[r * columns + c];
            // Read as velmar-drive reads the screen when it replays: a line
            // end or a control shows as a blank, and is none of a mark's text.
            text[static_cast<size_t>(c)] = static_cast<char>(ShownCode(static_cast<unsigned char>(cell.GetChar())));
            prot[static_cast<size_t>(c)] = cell.IsProtected() != 0;
        }
        shot.rows.push_back(std::move(text));
        shot.protectedCells.push_back(std::move(prot));
    }
    return shot;
}

CScreenMark CSessionRecorder::Identify(const CRecordedScreen& screen, const CRecordedScreen& previous,
                                       const std::vector<std::string>& typed)
{
    std::vector<CScreenMark> marks;
    // The second pass admits every cell, and runs only when the protected text gave no acceptable
    // mark.
    for (int pass = 0; pass < 2 && marks.empty(); ++pass) {
        const bool protectedOnly = pass == 0;
        std::vector<CScreenMark> phrases;
        for (int r = 0; r < static_cast<int>(screen.rows.size()); ++r)
            CollectPhrases(screen, r, protectedOnly, phrases);
        for (CScreenMark& mark : phrases)
            if (mark.strText.size() >= MIN_MARK_LENGTH && HasAlnum(mark.strText) && !ShowsTyped(mark.strText, typed))
                marks.push_back(mark);
    }
    if (marks.empty())
        return CScreenMark();
    // New text first, then the topmost, the longest, the leftmost.
    auto rank = [&previous](const CScreenMark& m) {
        // Tuples compare from left to right and false sorts before true, so new text wins. The
        // length is negated to put longer text first: of two new phrases in row 2, "CUSTOMER" at
        // column 20 gives (false, 2, -8, 20) and beats "MENU" at column 0 with (false, 2, -4, 0).
        return std::make_tuple(WasOnPrevious(previous, m), m.nRow, -static_cast<int>(m.strText.size()), m.nColumn);
    };
    return *std::min_element(marks.begin(), marks.end(),
                             [&rank](const CScreenMark& a, const CScreenMark& b) { return rank(a) < rank(b); });
}

std::string CSessionRecorder::Quote(const std::string& shown)
{
    static const std::string kNumberMark = "{n}";
    std::string out = "\"";
    // A number mark uses up only its brace in one round; the "n" and the "}" go through the loop
    // as ordinary characters.
    for (size_t i = 0; i < shown.size(); ++i) {
        const char ch = shown[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        // The driver makes "{n}" the terminal's number: "\{n}" is the text.
        if (shown.compare(i, kNumberMark.size(), kNumberMark) == 0)
            out += "\\{";
        else if (c == POUND || c == PILCROW)
            AppendScreenUtf8(out, c);
        else if (c == '"' || c == '\\')
            out += std::string("\\") + ch;
        else if (IsTypedKey(c))
            out += ch;
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out + "\"";
}

const char* CSessionRecorder::KeyName(unsigned char code, bool ctrl)
{
    return KeyScriptName(code, ctrl);
}

// Flushes each line to the file at once. After a failure m_pFile is null and further calls do
// nothing, so callers can write several lines without checking between them.
void CSessionRecorder::WriteLine(const std::string& line)
{
    if (!m_pFile)
        return;
    const bool written = std::fputs(line.c_str(), m_pFile) >= 0 && std::fputc('\n', m_pFile) != EOF &&
                         std::fflush(m_pFile) == 0;
    if (written)
        return;
    // Reported before the fclose, which could replace the errno of the failed write.
    std::fprintf(stderr, "velmar: cannot write the recording %s: %s; the rest of the session is not recorded\n",
                 m_strPath.c_str(), std::strerror(errno));
    std::fclose(m_pFile);
    m_pFile = nullptr;
}

// Ends the typed run. It is also kept in m_typed, because the host may echo it on the next screen.
void CSessionRecorder::FlushTyped()
{
    if (m_strTyped.empty())
        return;
    WriteLine("type " + Quote(m_strTyped));
    m_typed.push_back(m_strTyped);
    m_strTyped.clear();
}

// Written when the operator first acts on a new screen, or at the end: by
// then the host has finished it, and the text that identifies it is known.
void CSessionRecorder::FlushScreen()
{
    // With no new screen, a transmit's expectation stays pending until one arrives.
    if (!m_bScreenPending)
        return;
    // Must come before m_previous and m_typed are updated below: it needs the screen written
    // before this one and the runs typed since then.
    const CScreenMark mark = Identify(m_current, m_previous, m_typed);
    const std::string at = std::to_string(mark.nRow) + " " + std::to_string(mark.nColumn);
    // After a transmit the script lets the screen settle and then checks the mark, so a changed
    // answer fails the check. A screen that came unasked is waited for by its text, or by quiet
    // alone when it has no mark.
    if (m_bExpectPending) {
        const int quiet = QuietMs();
        WriteLine("wait-quiet " + std::to_string(quiet) + " timeout " + std::to_string(quiet + REC_WAIT_TIMEOUT_MS));
        if (mark.bFound)
            WriteLine("expect-text " + at + " " + Quote(mark.strText));
    } else if (mark.bFound) {
        WriteLine("wait-text " + Quote(mark.strText) + " at " + at + " timeout " + std::to_string(REC_WAIT_TIMEOUT_MS));
    } else {
        WriteLine("wait-quiet " + std::to_string(REC_MIN_QUIET_MS) + " timeout " +
                  std::to_string(REC_MIN_QUIET_MS + REC_WAIT_TIMEOUT_MS));
    }
    if (!mark.bFound)
        WriteLine("# (no text on this screen identifies it)");
    WriteScreenComment(m_current);
    m_previous = m_current;
    m_typed.clear();
    m_bScreenPending = false;
    m_bExpectPending = false;
}

void CSessionRecorder::WriteScreenComment(const CRecordedScreen& screen)
{
    WriteLine("# the screen as it came:");
    for (size_t r = 0; r < screen.rows.size(); ++r) {
        const std::string& row = screen.rows[r];
        const size_t end = row.find_last_not_of(static_cast<char>(SHOWN_BLANK));
        if (end == std::string::npos)
            continue;
        // Quote escapes control codes, so a row cannot break out of its comment line; the
        // surrounding quotes are cut off below.
        const std::string quoted = Quote(row.substr(0, end + 1));
        char label[32];
        // Blank rows are skipped but still counted, so the label is the zero-based row that an
        // expect-text line needs.
        std::snprintf(label, sizeof label, "# %2zu|", r);
        WriteLine(label + quoted.substr(1, quoted.size() - 2));
    }
}

// Twice what the host took in the recording, so that a replay on a slower
// machine still waits for the whole answer.
int CSessionRecorder::QuietMs() const
{
    if (m_nAnswerMs < 0)
        return REC_MIN_QUIET_MS;
    long long quiet = 2 * m_nAnswerMs;
    // Rounds up to the next step: an answer after 640 ms gives 1280, then 1300.
    quiet = (quiet + QUIET_STEP_MS - 1) / QUIET_STEP_MS * QUIET_STEP_MS;
    // Clamped while still a long long, so that a very long answer time cannot overflow the int. An
    // answer after 120 ms gives 300 and is raised to 1000; one after 6000 ms gives 12000 and is
    // cut to 10000.
    return static_cast<int>(std::clamp<long long>(quiet, REC_MIN_QUIET_MS, REC_MAX_QUIET_MS));
}
