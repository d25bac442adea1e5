// The line log: frames of the host and replies of the terminal in hex and in
// plain words, so that a record taken at an operator's desk can be read
// without the protocol tables at hand.
#include "linewords.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "charset.h"

namespace {

constexpr unsigned char SEVEN_BITS = 0x7F;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DEL = 0x7F;
// SYN SYN status ACK/NAK.
constexpr size_t SHORT_REPLY_LENGTH = 4;

const char* const kControlNames[] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// Beyond this many files of the same second a folder is taken as unusable.
constexpr int MAX_SAME_SECOND = 1000;

// Entry prefixes, one width, so that hex and words line up under each other.
const char HOST_PREFIX[] = "host  ";
const char REPLY_PREFIX[] = "reply ";
const char LINK_PREFIX[] = "link  ";

std::string Hex2(unsigned char value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

unsigned char At(const std::string& bytes, size_t i)
{
    return static_cast<unsigned char>(bytes[i]);
}

// Cursor addresses are biased so that the space addresses row or column 0.
constexpr unsigned char ADDRESS_BIAS = 0x20;

// Controls whose next byte is their parameter, whatever its value, as the
// reader of the text takes it: ESC in both directions (a function number
// may be 3, the value of ETX), the cursor addresses in host text only.
bool TakesParameter(unsigned char c, bool hostText)
{
    return c == ESC || (hostText && (c == HT || c == VT));
}

// Reads a frame's text from first up to its ETX; returns the index after the
// ETX, or npos when the text never ends.
size_t TextUpToEtx(const std::string& bytes, size_t first, std::string& text, bool hostText)
{
    for (size_t i = first; i < bytes.size(); ++i) {
        const unsigned char c = At(bytes, i);
        if (c == ETX)
            return i + 1;
        text.push_back(bytes[i]);
        if (TakesParameter(c, hostText) && i + 1 < bytes.size())
            text.push_back(bytes[++i]);
    }
    return std::string::npos;
}

// A cursor address as the row or column it calls for.
std::string AddressInWords(unsigned char control, unsigned char parameter)
{
    const char* name = control == VT ? "row" : "column";
    if (parameter < ADDRESS_BIAS)
        return std::string("<") + name + " " + Hex2(parameter) + ", off the screen>";
    return std::string("<") + name + " " + std::to_string(parameter - ADDRESS_BIAS) + ">";
}

// A frame's text as the reader on the other end takes it: the function
// number of a function key, cursor addresses, pound and dollar signs and
// line ends as the screen shows them, other controls by name.
std::string FrameTextInWords(const std::string& text, bool hostText)
{
    if (!hostText && text.size() == 2 && At(text, 0) == ESC)
        return "function " + std::to_string(At(text, 1));
    std::string words;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = At(text, i);
        const bool parameter = TakesParameter(c, hostText) && i + 1 < text.size();
        if (parameter && c != ESC)
            words += AddressInWords(c, At(text, ++i));
        // The terminal sends the pound and dollar signs with the host's
        // codes, so both directions read them alike.
        else if (HostToScreen(c) != c)
            AppendScreenUtf8(words, HostToScreen(c));
        else if (c == LF)
            AppendScreenUtf8(words, PILCROW);
        else
            words += TextInWords(std::string(1, static_cast<char>(c)));
        if (parameter && c == ESC)
            words += TextInWords(std::string(1, text[++i]));
    }
    return "\"" + words + "\"";
}

// The check covers STX, the text and ETX; a right block check character
// makes it come out as 0.
std::string CheckInWords(const std::string& text, const std::string& bytes, size_t at)
{
    if (at >= bytes.size())
        return "no block check character";
    unsigned char want = STX ^ ETX;
    for (char c : text)
        want ^= static_cast<unsigned char>(c);
    const unsigned char got = At(bytes, at);
    if (got == want)
        return "block check ok";
    return "block check WRONG (" + Hex2(got) + ", the text calls for " + Hex2(want) + ")";
}

// A poll: A, B and the byte whose arrival sets it off. Returns the index after it.
size_t DescribePoll(const std::string& bytes, size_t i, std::string& words)
{
    if (i + 2 >= bytes.size()) {
        words += "poll cut short (" + std::to_string(bytes.size() - i) + " of its 3 bytes after EOT)";
        return bytes.size();
    }
    words += "poll of address " + Hex2(At(bytes, i)) + ", second byte " + Hex2(At(bytes, i + 1));
    return i + 3;
}

// A message: A, B, STX, text, ETX, BCC. Returns the index after it.
size_t DescribeMessage(const std::string& bytes, size_t i, std::string& words)
{
    size_t stx = i;
    while (stx < bytes.size() && At(bytes, stx) != STX)
        ++stx;
    if (stx >= bytes.size()) {
        words += "message heading without STX";
        return bytes.size();
    }
    const std::string heading = bytes.substr(i, stx - i);
    words += "message to address " + (heading.empty() ? std::string("(none)") : Hex2(At(heading, 0)));
    if (heading.size() > 1)
        words += ", second byte " + Hex2(At(heading, 1));
    std::string text;
    const size_t end = TextUpToEtx(bytes, stx + 1, text, true);
    if (end == std::string::npos) {
        words += ", text without ETX: " + FrameTextInWords(text, true);
        return bytes.size();
    }
    words += ", " + CheckInWords(text, bytes, end) + ": " + FrameTextInWords(text, true);
    return end + 1;
}

// One frame from its first SYN on; returns the index after it.
size_t DescribeFrame(const std::string& bytes, size_t i, std::string& words)
{
    ++i;  // the first SYN
    while (i < bytes.size() && At(bytes, i) == SYN)
        ++i;
    if (i >= bytes.size()) {
        words += "SYN without a frame";
        return i;
    }
    const unsigned char kind = At(bytes, i);
    if (kind == EOT)
        return DescribePoll(bytes, i + 1, words);
    if (kind == SOH)
        return DescribeMessage(bytes, i + 1, words);
    words += "SYN then " + TextInWords(std::string(1, static_cast<char>(kind)));
    return i + 1;
}

// One entry, so one write and one flush, however many lines: a read of 4096
// bytes is 129 lines, and the window must keep up with a flooding host while
// it logs. The lines after the first are indented by the width of the stamp
// that the first one gets.
void LogLines(CVT7181Core& terminal, const char* prefix, const std::vector<std::string>& lines)
{
    const std::string indent(LINE_LOG_STAMP_WIDTH, ' ');
    std::string entry;
    for (size_t i = 0; i < lines.size(); ++i)
        entry += (i == 0 ? std::string() : indent) + prefix + lines[i] + "\n";
    terminal.Vlog(LINE_LOG_LEVEL, CString(entry.c_str()));
}

}  // namespace

std::vector<std::string> HexRows(const std::string& bytes)
{
    // Digit by digit, not through printf: a flood logs 4096 bytes a read.
    static const char kDigits[] = "0123456789ABCDEF";
    std::vector<std::string> rows;
    for (size_t first = 0; first < bytes.size(); first += LINE_HEX_PER_ROW) {
        std::string row;
        row.reserve(LINE_HEX_PER_ROW * 3);
        for (size_t i = first; i < bytes.size() && i < first + LINE_HEX_PER_ROW; ++i) {
            if (i != first)
                row.push_back(' ');
            row.push_back(kDigits[At(bytes, i) >> 4]);
            row.push_back(kDigits[At(bytes, i) & 0x0F]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string TextInWords(const std::string& text)
{
    std::string words;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < FIRST_PRINTABLE)
            words += std::string("<") + kControlNames[c] + ">";
        else if (c == DEL)
            words += "<DEL>";
        else if (c > DEL)
            words += "<" + Hex2(c) + ">";
        else
            words.push_back(ch);
    }
    return words;
}

std::string DescribeHostRead(const std::string& bytes)
{
    std::string words;
    size_t stray = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        if (At(bytes, i) != SYN) {
            ++stray;
            ++i;
            continue;
        }
        if (!words.empty())
            words += "; ";
        i = DescribeFrame(bytes, i, words);
    }
    if (stray > 0)
        words += std::string(words.empty() ? "" : "; ") + std::to_string(stray) + " byte(s) outside any frame";
    return words;
}

std::string DescribeReply(const std::string& bytes)
{
    const bool synced = bytes.size() >= 3 && At(bytes, 0) == SYN && At(bytes, 1) == SYN;
    if (synced && bytes.size() == SHORT_REPLY_LENGTH && (At(bytes, 3) == ACK || At(bytes, 3) == NAK))
        return std::string(At(bytes, 3) == ACK ? "ACK" : "NAK") + ", status " + Hex2(At(bytes, 2));
    if (!synced || At(bytes, 2) != SOH || bytes.size() < 5 || At(bytes, 4) != STX)
        return std::to_string(bytes.size()) + " byte(s) of no known reply";
    std::string text;
    const size_t end = TextUpToEtx(bytes, 5, text, false);
    std::string words = "data block from address " + Hex2(At(bytes, 3));
    if (end == std::string::npos)
        return words + ", text without ETX: " + FrameTextInWords(text, false);
    return words + ", " + CheckInWords(text, bytes, end) + ": " + FrameTextInWords(text, false);
}

void LogHostRead(CVT7181Core& terminal, const std::string& bytes)
{
    if (!terminal.m_log.IsOpen())
        return;  // a flood costs nothing while no one records it
    std::string masked(bytes);
    for (char& c : masked)
        c = static_cast<char>(static_cast<unsigned char>(c) & SEVEN_BITS);
    LogMaskedHostRead(terminal, masked);
}

void LogMaskedHostRead(CVT7181Core& terminal, const std::string& masked)
{
    if (!terminal.m_log.IsOpen())
        return;
    std::vector<std::string> lines = HexRows(masked);
    lines.push_back(DescribeHostRead(masked));
    LogLines(terminal, HOST_PREFIX, lines);
}

void LogReply(CVT7181Core& terminal, const std::string& bytes)
{
    if (!terminal.m_log.IsOpen())
        return;
    std::vector<std::string> lines = HexRows(bytes);
    lines.push_back(DescribeReply(bytes));
    LogLines(terminal, REPLY_PREFIX, lines);
}

void LogLinkEvent(CVT7181Core& terminal, const std::string& text)
{
    if (!terminal.m_log.IsOpen())
        return;
    LogLines(terminal, LINK_PREFIX, {text});
}

std::string LineLogFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/velmar";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : "";
    }
    return std::string(home) + "/.local/state/velmar";
}

bool MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string NewLineLogPath(const std::string& folder, time_t when)
{
    tm local{};
    localtime_r(&when, &local);
    char stem[32];
    std::strftime(stem, sizeof stem, "velmar-%Y%m%d-%H%M%S", &local);
    const std::string base = folder + "/" + stem;
    std::string path = base + ".log";
    // lstat, not access: a link at the name, even one to nothing, takes it.
    struct stat taken {};
    for (int n = 2; lstat(path.c_str(), &taken) == 0; ++n) {
        if (n > MAX_SAME_SECOND)
            return std::string();
        path = base + "-" + std::to_string(n) + ".log";
    }
    return path;
}
